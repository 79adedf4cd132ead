#!/usr/bin/env bash
# The Debian package as an administrator lives with it: installed, the timer
# stays off (also after systemctl preset-all); enabled, then removed, the timer
# is stopped and disabled (no link left in timers.target.wants) while the
# images stay; purged, the images and their folder go, and nothing of the
# package is left.   usage: package_test.sh DEB   (as root, with apt)
set -euo pipefail
deb=$(realpath "$1")
source "$(dirname "$0")/check.sh"
wants=/etc/systemd/system/timers.target.wants/vumo-capture.timer
export DEBIAN_FRONTEND=noninteractive

apt-get install -y -q "$deb" >/dev/null
check "installed" test -x /usr/bin/vumo
check "the timer is off after install" test ! -e "$wants" -a ! -L "$wants"
systemctl preset-all >/dev/null 2>&1 || true
check "the timer stays off after preset-all" test ! -e "$wants" -a ! -L "$wants"
systemctl enable vumo-capture.timer >/dev/null 2>&1
check "enabled by hand" test -L "$wants"
mkdir -p -m 0700 /var/lib/vumo
vumo-capture /var/lib/vumo/vumo-20261216T000000Z.img
check "an image kept" test -s /var/lib/vumo/vumo-20261216T000000Z.img

apt-get remove -y -q vumo >/dev/null
check "removed: no link left behind" test ! -e "$wants" -a ! -L "$wants"
check "removed: the images stay" test -s /var/lib/vumo/vumo-20261216T000000Z.img
check "removed: the programs are gone" test ! -e /usr/bin/vumo

apt-get purge -y -q vumo >/dev/null
check "purged: the images and their folder are gone" test ! -e /var/lib/vumo
left=$(find /etc /lib/systemd /usr/lib/systemd /usr/share /var/lib/systemd -name '*vumo*' 2>/dev/null || true)
check "purged: nothing left (${left:-nothing})" test -z "$left"
checked "package"
