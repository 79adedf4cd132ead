#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR and checks that every file is in
# its place and that the installed vumo runs.   usage: install_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" --prefix /usr/local --strip >/dev/null
expected="bin/vumo
bin/vumo-capture
bin/vumo-collect
bin/vumo-diff
bin/vumo-query
bin/vumo-replay
bin/vumo-top
lib/systemd/system-preset/90-vumo.preset
lib/systemd/system/vumo-capture.service
lib/systemd/system/vumo-capture.timer
share/bash-completion/completions/vumo
share/bash-completion/completions/vumo-capture
share/bash-completion/completions/vumo-collect
share/bash-completion/completions/vumo-diff
share/bash-completion/completions/vumo-query
share/bash-completion/completions/vumo-replay
share/bash-completion/completions/vumo-top
share/doc/vumo/changelog.gz
share/doc/vumo/copyright
share/man/man1/vumo-capture.1.gz
share/man/man1/vumo-collect.1.gz
share/man/man1/vumo-diff.1.gz
share/man/man1/vumo-query.1.gz
share/man/man1/vumo-replay.1.gz
share/man/man1/vumo-top.1.gz
share/man/man1/vumo.1.gz"
found=$(cd "$dest/usr/local" && find . -type f | sed 's|^\./||' | sort)
if [ "$found" != "$expected" ]; then
  echo "installed files differ:"; diff <(echo "$expected") <(echo "$found") || true; exit 1
fi
for program in vumo vumo-capture vumo-replay vumo-diff vumo-collect vumo-query vumo-top; do
  [ -x "$dest/usr/local/bin/$program" ] || { echo "$program is not executable"; exit 1; }
  # As the README's install command leaves it: stripped.
  ! readelf -S "$dest/usr/local/bin/$program" | grep -q '\.symtab' || { echo "$program is not stripped"; exit 1; }
done
"$dest/usr/local/bin/vumo" -g -n | grep -q '^ Processes: '
zcat "$dest/usr/local/share/man/man1/vumo.1.gz" | grep -q '^\.TH VUMO 1'
if command -v dpkg-parsechangelog >/dev/null; then  # the changelog names the version being installed
  [ "$(zcat "$dest/usr/local/share/doc/vumo/changelog.gz" | dpkg-parsechangelog -l - -S Version)" = "$version" ] ||
    { echo "the changelog's version is not $version"; exit 1; }
fi
bash -c "source '$dest/usr/local/share/bash-completion/completions/vumo'; complete -p vumo vumo-replay vumo-capture vumo-diff vumo-collect vumo-query vumo-top" >/dev/null
echo "install: 1 passed, 0 failed"
