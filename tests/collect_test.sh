#!/usr/bin/env bash
# vumo-collect against a real sshd on 127.0.0.1 (its own host key, user key,
# configuration and ports; aliases in an ssh configuration file): two good
# hosts, one that sends something that is not an image, one that refuses,
# one that accepts and never answers, and hostile lines in the host list.
#   usage: collect_test.sh BUILD_DIR SILENT_SERVER
set -euo pipefail
build=$(realpath "$1") silent=$(realpath "$2")
[ "$(id -u)" = 0 ] || { echo "needs root, to run sshd: skipped"; exit 77; }
sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd" ] && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null ||
  { echo "openssh-server and openssh-client are needed: skipped"; exit 77; }

work=$(mktemp -d)
chmod 0700 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/check.sh"
# A port nothing uses, as far as the kernel knows now: taken below the
# range the kernel hands out to outgoing connections (hundreds of which this
# test and whatever else runs here make), and free in every state, not only
# among listeners.
free_port() {
  local low p
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 12000 ] || low=61000  # an odd range: fall back to above it
  for p in $(shuf -i 10000-$((low - 1)) -n 50); do
    [ -z "$(ss -tanH "sport = :$p" 2>/dev/null)" ] && { echo "$p"; return; }
  done
  return 1
}
# Whether process $2 itself listens on 127.0.0.1:$1.
listening() { ss -ltnpH "src 127.0.0.1:$1" 2>/dev/null | grep -q "pid=$2,"; }
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/fleet_key"
# As the README sets a host up: the collector's key may only take a snapshot
# (a forced command, no terminal or forwarding), whatever it asks for. The
# fleet's stand-in hosts below send a copy of an image instead, with a key of
# their own.
{ printf 'restrict,command="%s -" ' "$build/vumo-capture"; cat "$work/user_key.pub"
  printf 'restrict '; cat "$work/fleet_key.pub"; } > "$work/authorized_keys"
# The test's sshd sees an empty shell start-up file for root, in a mount
# namespace of its own: what the machine's root has in ~/.bashrc (which
# bash reads for every command run over ssh) would otherwise run for each
# of the hundreds of sessions below, and their time would be the machine's,
# not the collector's. Nothing outside the namespace changes.
: > "$work/empty"
home=$(getent passwd root | cut -d: -f6)
mkdir -p /run/sshd
# sshd is started on ports chosen just before; should something take one
# of them in between (sshd then listens on fewer, or not at all), it is
# started again on others, so that the verdict is about the collector.
start_sshd() {
  good=$(free_port) && liar=$(free_port) && refused=$(free_port) || return 1
  [ "$good" != "$liar" ] && [ "$refused" != "$good" ] && [ "$refused" != "$liar" ] || return 1
  cat > "$work/sshd_config" <<CONFIG
Port $good
Port $liar
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel VERBOSE
SetEnv PATH=$build:/usr/bin:/bin
Match LocalPort $liar
  ForceCommand printf 'this is not an image'
CONFIG
  "$sshd" -t -f "$work/sshd_config" || return 1
  unshare --mount --propagation private /bin/sh -c \
    '[ ! -e "$1/.bashrc" ] || mount --bind "$2" "$1/.bashrc"; shift 2; exec "$@"' \
    sh "$home" "$work/empty" "$sshd" -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  pids+=("$sshd_pid")
  for _ in $(seq 300); do
    listening "$good" "$sshd_pid" && listening "$liar" "$sshd_pid" && return 0
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sed 's/^/  sshd said: /' "$work/sshd.log" | tail -5
  return 1
}
started=
for attempt in 1 2 3 4 5; do start_sshd && { started=1; break; }; echo "sshd not listening on both ports (try $attempt)"; done
[ -n "$started" ] || { echo "FAILED: sshd could not be started on free ports"; exit 1; }
coproc SILENT { exec "$silent"; }
pids+=("$SILENT_PID")
read -r hang <&"${SILENT[0]}"

cat > "$work/ssh_config" <<CONFIG
Host good1 good2
  HostName 127.0.0.1
  Port $good
Host liar
  HostName 127.0.0.1
  Port $liar
Host refuser
  HostName 127.0.0.1
  Port $refused
Host hanger
  HostName 127.0.0.1
  Port $hang
Host fleet*
  HostName 127.0.0.1
  Port $good
  IdentityFile $work/fleet_key
Host forced
  HostName 127.0.0.1
  Port $good
Host *
  User root
  IdentityFile $work/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking accept-new
  LogLevel ERROR
CONFIG
cat > "$work/hosts.txt" <<'LIST'
# the fleet
good1
good2    # with a comment behind it

liar
refuser
hanger
web1;touch pwned;#
-oProxyCommand=touch pwned2
web2 # comment$(touch pwned3)
"quoted host
good1
LIST
mkdir "$work/images"
start=$(date +%s)
set +e
(cd "$work" && umask 022 && "$build/vumo-collect" -F "$work/ssh_config" -c 3 -t 8 -j 4 -o "$work/images" "$work/hosts.txt") \
  >"$work/report" 2>"$work/errors"
status=$?
set -e
elapsed=$(( $(date +%s) - start ))
report=$(cat "$work/report")
echo "$report"

check "status 1: some hosts failed" test "$status" = 1
check "good1 ok" grep -q '^good1: ok (' <<<"$report"
check "good2 ok" grep -q '^good2: ok (' <<<"$report"
check "liar: not an image" grep -q '^liar: not an image (' <<<"$report"
check "refuser: refused" grep -q '^refuser: refused (' <<<"$report"
check "hanger: timed out" grep -q '^hanger: timed out (' <<<"$report"
check "the shell-like line is no host" grep -q '^line 8: skipped' <<<"$report"
check "an ssh option is no host" grep -q "^line 9: skipped: begins with '-'" <<<"$report"
check "a comment ends a host" grep -q '^web2: ' <<<"$report"
check "a quote is no host" grep -q '^line 11: skipped' <<<"$report"
check "a host listed again is taken once" grep -q '^line 12: good1: listed before' <<<"$report"
check "nothing ran here" test -z "$(find "$work" / -maxdepth 1 -name 'pwned*' 2>/dev/null)"
check "bounded in time (${elapsed}s)" test "$elapsed" -lt 30
images=$(cd "$work/images" && ls -A)
check "only whole images, two of them" test "$(echo "$images" | grep -c '^good[12]-[0-9]\{8\}T[0-9]\{6\}Z\.img$')" = 2 -a \
  "$(echo "$images" | wc -l)" = 2
for image in "$work"/images/*.img; do
  check "$(basename "$image") is 0600" test "$(stat -c %a "$image")" = 600
  check "$(basename "$image") replays" sh -c '"$0" "$1" -g -n >/dev/null' "$build/vumo-replay" "$image"
done

# The key may do nothing but take a snapshot: asked to run anything else,
# the host still sends its image.
echo forced > "$work/forced.txt"
mkdir "$work/forced"
set +e
"$build/vumo-collect" -F "$work/ssh_config" -r "cat /etc/passwd" -o "$work/forced" "$work/forced.txt" \
  >"$work/forced.report" 2>&1
status=$?
set -e
check "a forced command wins over what is asked (status $status)" grep -q '^forced: ok (' "$work/forced.report"
[ "$status" = 0 ] || sed 's/^/  said: /' "$work/forced.report"

# 200 healthy hosts at once (-j 256) on this small machine: the connections'
# handshakes are paced, and a connection sshd turns away all the same (its
# count of connections not yet logged in lags behind ours) is asked again, so
# that none is reported failed for our own haste.
seq -f 'fleet%g' 200 > "$work/fleet.txt"
mkdir "$work/fleet"
one=$(ls "$work"/images/good1-*.img)
start=$(date +%s)
set +e
"$build/vumo-collect" -F "$work/ssh_config" -j 256 -c 10 -t 120 -r "cat '$one'" -o "$work/fleet" "$work/fleet.txt" \
  >"$work/fleet.report" 2>&1
status=$?
set -e
elapsed=$(( $(date +%s) - start ))
echo "sshd turned away $(grep -c 'past MaxStartups' "$work/sshd.log" || true) connections, which were asked again"
grep -v ': ok (' "$work/fleet.report" | sed 's/^[^:]*: //' | sort | uniq -c | sort -rn | head -5 || true
check "200 healthy hosts at -j 256: all ok (status $status, ${elapsed}s)" \
  test "$status" = 0 -a "$(grep -c ': ok (' "$work/fleet.report")" = 200
if [ "$failed" -gt 0 ]; then  # what the other side saw, for the failure's cause
  sed 's/^/  collector said: /' "$work/errors" | tail -20
  sed 's/^/  sshd said: /' "$work/sshd.log" | tail -40
fi
checked "collect"
