#!/usr/bin/env bash
# The Debian package as an administrator lives with it: installed, the timer
# stays off (also after systemctl preset-all); it runs and its manual pages are
# found; enabled, then removed, the timer is stopped and disabled (no link
# left in timers.target.wants) while the images stay; purged, the images and
# their folder go, and nothing of the package is left.
#
# All of it happens in a throwaway root: a private mount namespace in which a
# copy-on-write view of this system (an overlay whose writes go to a tmpfs) is
# the root of a chroot. This machine's packages, unit links and /var/lib/vumo
# are never touched, which the test checks at the end.
#   usage: package_test.sh DEB   (as root, with apt, unshare and overlayfs)
set -euo pipefail
here=$(dirname "$(realpath "$0")")

if [ "${1:-}" != --inside ]; then
  deb=$(realpath "$1")
  [ "$(id -u)" = 0 ] || { echo "package_test.sh: needs root"; exit 1; }
  # What must be the same afterwards: the package's state, the images and
  # every unit link of this machine.
  machine() {
    dpkg-query -W -f '${Status} ${Version}\n' vumo 2>/dev/null || echo "vumo: not installed"
    find /var/lib/vumo -printf '%p %s %T@\n' 2>/dev/null | sort || true
    find /etc/systemd /lib/systemd /usr/lib/systemd -type l -printf '%p -> %l\n' 2>/dev/null | sort
  }
  before=$(machine)
  work=$(mktemp -d /tmp/vumo-package-XXXXXX)
  trap 'rmdir "$work" 2>/dev/null || true' EXIT
  status=0
  unshare --mount --propagation private bash "$0" --inside "$deb" "$work" || status=$?
  after=$(machine)
  if [ "$before" != "$after" ]; then
    echo "FAILED: the machine was changed:"; diff <(echo "$before") <(echo "$after") || true; exit 1
  fi
  echo "package: this machine is as it was"
  exit "$status"
fi

# In the private mount namespace: the throwaway root.
deb=$2 work=$3
mount -t tmpfs -o mode=0700 vumo-package "$work"
mkdir "$work/upper" "$work/work" "$work/root"
mount -t overlay vumo-package -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
root=$work/root
for fs in proc sys dev; do mount --rbind "/$fs" "$root/$fs"; done
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp "$deb" "$here/check.sh" "$root/tmp/"

chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  bash -s "/tmp/$(basename "$deb")" <<'INSIDE'
set -euo pipefail
deb=$1
source /tmp/check.sh
wants=/etc/systemd/system/timers.target.wants/vumo-capture.timer

apt-get install -y -q "$deb" >/dev/null
check "installed" test -x /usr/bin/vumo
check "it runs" sh -c '/usr/bin/vumo -g -n | grep -q "^ Processes: "'
check "its manual pages are found" sh -c "man -w vumo vumo-capture vumo-replay vumo-diff vumo-collect vumo-query vumo-top >/dev/null"
check "vumo-query asks this machine" sh -c 'vumo-query -o jsonl "SELECT count(*) > 1 AS n FROM processes" | grep -qx "{\"n\":1}"'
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
INSIDE
