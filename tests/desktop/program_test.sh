#!/bin/bash
# orim-agent-desktop as a program: headless mode, the server-only refusal,
# the self-check in a window under Xvfb, and the single-instance hand-over.
set -u
BIN=$1
XSESSION=$2  # tests/fakes/x/xsession
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
# The end of a program's error output, or the whole sanitizer report when
# there is one (its cause is at the top).
errtail() {
  if grep -q "ERROR: .*Sanitizer" "$1" 2>/dev/null; then
    sed -n '/ERROR: .*Sanitizer/,$p' "$1" | head -80
  else
    tail -5 "$1"
  fi
}
# n scaled by ORIM_TEST_TIME_SCALE (at least 1): every wait below is bounded
# by it, so that a loaded machine can be given more time.
scaled() { awk -v n="$1" -v s="${ORIM_TEST_TIME_SCALE:-1}" 'BEGIN { if (s + 0 < 1) s = 1; printf "%d", n * s }'; }

fresh() {
  local h="$WORK/$1"
  mkdir -p "$h"
  echo "HOME=$h XDG_CONFIG_HOME=$h/.config XDG_DATA_HOME=$h/.local/share XDG_CACHE_HOME=$h/.cache XDG_STATE_HOME=$h/.local/state"
}
QUIET="ORIM_AGENT_SKIP_ENGINE=1 ORIM_AGENT_SKIP_BUNDLE=1 ORIM_AGENT_API_PORT=0 ORIM_AGENT_MCP_PORT=0"

# Headless: no display at all.
env $(fresh headless) $QUIET env -u DISPLAY -u WAYLAND_DISPLAY "$BIN" >"$WORK/headless.out" 2>"$WORK/headless.err" &
pid=$!
for _ in $(seq 1 "$(scaled 300)"); do
  grep -q "^Orim AI is running at " "$WORK/headless.out" && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
line=$(head -n1 "$WORK/headless.out")
[[ $line =~ ^Orim\ AI\ is\ running\ at\ http://127\.0\.0\.1:([0-9]+)/$ ]] || bad "headless printed: $line"
port=${BASH_REMATCH[1]:-0}
if [ "$port" -gt 0 ]; then
  curl -sf "http://127.0.0.1:$port/health" >/dev/null || bad "headless /health did not answer"
fi
kill -TERM $pid
wait $pid
rc=$?
[ $rc -eq 0 ] || bad "headless ended with $rc"

# install: refused, a usage-class exit.
env $(fresh install) "$BIN" install >"$WORK/install.out" 2>&1
rc=$?
[ $rc -eq 2 ] || bad "install ended with $rc"
grep -q "only the orim-agent server binary manages the service" "$WORK/install.out" || bad "install: $(cat "$WORK/install.out")"

# The self-check in a real window, over the real in-process server: while
# it runs the process listens on no TCP port, and its daemon.json records
# no API port and the local socket.
cat >"$WORK/smoke.sh" <<SH
ORIM_AGENT_DESKTOP_SMOKE=1 "$BIN" >"$WORK/smoke.out" 2>"$WORK/smoke.err" &
echo \$! >"$WORK/smoke.pid"
wait \$!
SH
# The TCP sockets of a process that listen (state 0A).
listeners() {
  local pid=$1 inodes
  inodes=$(ls -l /proc/"$pid"/fd 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p' | sort -u)
  [ -n "$inodes" ] || return 0
  awk 'NR > 1 && $4 == "0A" { print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u |
    comm -12 - <(echo "$inodes")
}
SMOKE_HOME=$(fresh smoke)
env $SMOKE_HOME $QUIET timeout "$(scaled 60)" "$XSESSION" bash "$WORK/smoke.sh" >/dev/null 2>&1 &
runner=$!
checked=0
for _ in $(seq 1 "$(scaled 600)"); do
  kill -0 $runner 2>/dev/null || break
  pid=$(cat "$WORK/smoke.pid" 2>/dev/null)
  inst=$(find "$WORK/smoke" -name daemon.json 2>/dev/null | head -n1)
  if [ -n "$pid" ] && [ -n "$inst" ] && kill -0 "$pid" 2>/dev/null; then
    l=$(listeners "$pid")
    [ -z "$l" ] || bad "the window process listens on TCP (socket inodes $l)"
    cp "$inst" "$WORK/daemon.json" 2>/dev/null && checked=1
  fi
  sleep 0.1
done
wait $runner
rc=$?
[ $rc -eq 0 ] || bad "smoke ended with $rc: $(errtail "$WORK/smoke.err")"
grep -Eq "^smoke: userns-child=(ok|denied: .*)$" "$WORK/smoke.out" || bad "no userns line: $(cat "$WORK/smoke.out")"
[ "$(tail -n1 "$WORK/smoke.out")" = "smoke: ok" ] || bad "smoke did not end with ok: $(cat "$WORK/smoke.out")"
if [ $checked -eq 1 ]; then
  grep -Eq '"api_port": ?0[,}]' "$WORK/daemon.json" || bad "daemon.json has an API port: $(cat "$WORK/daemon.json")"
  grep -Eq '"socket": ?"[^"]+"' "$WORK/daemon.json" || bad "daemon.json has no socket: $(cat "$WORK/daemon.json")"
else
  bad "no daemon.json while the window ran: $(errtail "$WORK/smoke.err")"
fi

# A second start hands over to the first, which hears of it (and shows its
# window), and ends with 0; a terminate signal is a quit (exit 0).
# ORIM_AGENT_DESKTOP_SMOKE=2: no self-check.
cat >"$WORK/second.sh" <<SH
"$BIN" >"$WORK/first.out" 2>"$WORK/first.err" &
first=\$!
for _ in \$(seq 1 $(scaled 300)); do grep -q "serving in-process" "$WORK/first.err" 2>/dev/null && break; sleep 0.1; done
timeout $(scaled 30) "$BIN" >"$WORK/second.out" 2>&1
echo "second=\$?" >"$WORK/codes"
# The first heard of the second start (and showed its window).
for _ in \$(seq 1 $(scaled 100)); do grep -q "handed over to this one" "$WORK/first.err" 2>/dev/null && break; sleep 0.1; done
grep -q "handed over to this one" "$WORK/first.err" && echo "heard=1" >>"$WORK/codes"
kill -TERM \$first
wait \$first
echo "first=\$?" >>"$WORK/codes"
SH
env $(fresh second) $QUIET ORIM_AGENT_DESKTOP_SMOKE=2 "$XSESSION" bash "$WORK/second.sh" >/dev/null 2>&1
grep -q "^second=0$" "$WORK/codes" || bad "second start: $(cat "$WORK/codes") $(cat "$WORK/second.out")"
grep -q "^heard=1$" "$WORK/codes" || bad "the first never heard of the second start: $(errtail "$WORK/first.err")"
grep -q "^first=0$" "$WORK/codes" || bad "first after a terminate signal: $(cat "$WORK/codes") $(errtail "$WORK/first.err")"
grep -q "smoke:" "$WORK/first.out" && bad "ORIM_AGENT_DESKTOP_SMOKE=2 ran the self-check"

[ $fail -eq 0 ] && echo "ok"
exit $fail
