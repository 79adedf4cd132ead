#!/usr/bin/env bash
# Every example of the README and of the manual pages, run as it is written,
# in a machine of its own (a mount namespace: /var/lib/vumo and /var/tmp are
# empty folders of the test's, the images the examples name lie where they
# name them, and ssh is a stand-in that runs the command on this machine).
# vumo-query's examples run in query_test.sh, against their expected output.
#
# An example runs when it ends with status 0, or 1 where 1 is an answer
# (vumo-diff found a difference, grep found nothing), prints no usage line and
# is not killed by a signal. What is no example but a synopsis (a line with
# FILE, OLD or an option list) is passed over; what builds, installs or sets
# up the machine or another one (make, cmake, apt-get, systemctl, psql,
# ssh-keygen, ssh-keyscan, a line of authorized_keys) is run by other tests
# (CI itself, the install, package, units, PostgreSQL and collector tests)
# and named here as such.
#   usage: examples_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(realpath "$1") build=$(realpath "$2")
source "$src/tests/check.sh"
[ "$(id -u)" = 0 ] || { echo "needs root, for a mount namespace of its own: skipped"; exit 77; }
command -v unshare >/dev/null || { echo "unshare (util-linux) is needed: skipped"; exit 77; }

# The examples, one a line: each of the README's indented code blocks is one
# (its lines run in one shell, in order, so that a `cd` holds for the lines
# after it), each of a manual page's examples another. Lines within one are
# kept apart by a record separator.
examples() {
  {
    awk '/^    / { sub(/^    /, ""); block = block (block == "" ? "" : "\036") $0; next }
         { if (block != "") print block; block = "" }
         END { if (block != "") print block }' "$src/README.md"
    # The manual pages' examples: .B "..." under EXAMPLES, and .EX blocks.
    for page in vumo vumo-capture vumo-replay vumo-diff vumo-collect; do
      awk '/^\.SH EXAMPLES/ {on = 1; next} /^\.SH/ {on = 0} on && /^\.B "/ {sub(/^\.B "/, ""); sub(/"$/, ""); print}
           /^\.EX$/ {ex = 1; next} /^\.EE$/ {ex = 0; next} ex' "$src/docs/man/$page.1"
    done
  } | sed -e 's/\\-/-/g' -e 's/\\(dq/"/g' -e 's/\\e/\\/g'
}

# Why an example is not run here, or nothing. Its first word says what it is.
notRunHere() {
  case "$1" in
    make\ *|cmake\ *|apt-get\ *) echo "the build, install and package: CI and the install and package tests" ;;
    systemctl\ *) echo "enables the timer on the machine: the package test does it in a throwaway root" ;;
    psql\ *|createdb\ *|*"| psql"*) echo "a PostgreSQL server: the PostgreSQL test runs it against its own" ;;
    ssh-keygen\ *|*ssh-keyscan\ *|restrict,*|Host\ *|User\ *|IdentityFile\ *|IdentitiesOnly\ *|StrictHostKeyChecking\ *)
      echo "sets ssh up: the collector's test does as much against a real sshd" ;;
    \#*) echo "a comment" ;;
    vumo*:\ *) echo "output shown, not a command" ;;
    vumo-top*) echo "a full-screen view: the vumo-top test runs it, under tmux and without a terminal" ;;
    *FILE*|*OLD\ NEW*|*\[-?adfghlmnpst\]*) echo "a synopsis" ;;
    vumo*|for\ *|cd\ *|ssh\ *) return 1 ;;
    "") echo "an empty line" ;;
    *) echo "output shown, not a command" ;;
  esac
}

# The run hides /var/lib and /var/tmp, so what it needs lies in /tmp (not
# $TMPDIR, which may be one of them), the programs copied there wherever the
# build lies.
work=$(mktemp -d /tmp/vumo-examples-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/here/images" "$work/here/fleet" "$work/here/app1" "$work/lib" "$work/tmp"
for program in vumo vumo-capture vumo-replay vumo-diff vumo-collect vumo-query; do
  cp "$build/$program" "$work/bin/$program"
done
# ssh: the options up to the host (after "--" where it is given), then the
# command, run here.
cat > "$work/bin/ssh" <<'SSH'
#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    -o|-F|-p|-i|-l) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
shift  # the host
exec sh -c "$*"
SSH
chmod 0755 "$work/bin/ssh"
# The images the examples name: this machine's, kept as each example expects it.
images=$work/here/images
"$build/vumo-capture" "$images/web1-20261216T100000Z.img"
for name in web1-20261216T100500Z web1-20261216T210000Z db1-20261216T210000Z; do
  cp "$images/web1-20261216T100000Z.img" "$images/$name.img"
done
cp "$images/web1-20261216T100000Z.img" "$work/here/web1.img"
cp "$images/web1-20261216T100000Z.img" "$work/here/before.img"
cp "$images/web1-20261216T100000Z.img" "$work/here/after.img"
printf 'web1\ndb1\n' > "$work/here/hosts.txt"
chmod 0700 "$work/here" "$images"

examples > "$work/examples"
check "the README and the manual pages have their examples" test "$(grep -c '^vumo' "$work/examples")" -ge 12

# In a mount namespace of its own: /var/lib and /var/tmp are the test's.
cat > "$work/run.sh" <<'RUN'
set -u
work=$1
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mkdir -m 0700 /var/lib/vumo
mount -t tmpfs -o mode=1777 tmpfs /var/tmp
for t in 080000 080500 081000; do cp "$work/here/before.img" "/var/lib/vumo/vumo-20261216T${t}Z.img"; done
export PATH="$work/bin:/usr/bin:/bin"
cd "$work/here"
while IFS= read -r example; do
  status=0
  ( eval "$(tr '\036' '\n' <<< "$example")" ) > "$work/out" 2> "$work/err" < /dev/null || status=$?
  printf '%s\t%s\t%s\n' "$status" "$(grep -c 'usage:' "$work/err" || true)" "$example"
done < "$work/examples.run"
RUN
: > "$work/examples.run"
while IFS= read -r block; do
  # Line by line: a line whose quotes are open goes on in the next one.
  script="" pending=""
  while IFS= read -r line; do
    line="${line#"${line%%[! ]*}"}"
    pending="${pending:+$pending }$line"
    quotes="${pending//[^\"]/}"
    [ $(( ${#quotes} % 2 )) -eq 0 ] || continue
    if why=$(notRunHere "$pending"); then
      [ -z "$pending" ] || echo "not run here ($why): $(cut -c1-100 <<< "$pending")"
    else
      script="${script:+$script$'\036'}$pending"
    fi
    pending=""
  done < <(tr '\036' '\n' <<< "$block")
  [ -z "$script" ] || echo "$script" >> "$work/examples.run"
done < "$work/examples"
results=$(unshare --mount --propagation private bash "$work/run.sh" "$work")
while IFS=$'\t' read -r status usage example; do
  check "runs as written (status $status): $(tr '\036' ';' <<< "$example")" test "$status" -le 1 -a "$usage" = 0
done <<< "$results"
checked "examples"
