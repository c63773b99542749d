#!/bin/bash
# Writes the list of the functions an idle start of orim-agent runs, for the
# linker to place together (cmake/Orim.cmake, orim_startup_layout): the
# program runs under callgrind for a first start of a fresh folder and a
# second start of it, each until 3 s after its first answer to /health, and
# the list is every function of the program itself that ran, sorted (by
# name: a function of a library with the same name as one of the program's
# is listed too, which costs nothing).
#
#   cmake/startup-order.sh build/cmd/orim-agent/orim-agent > cmake/startup-order.txt
#
# Needs valgrind, curl and python3; nothing leaves the loopback address.
set -euo pipefail
bin=$(readlink -f "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home"
for start in first second; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env -i PATH=/usr/bin:/bin HOME="$dir/home" TMPDIR="$dir" ORIM_AGENT_DATA_DIR="$dir/data" \
    ORIM_AGENT_CONFIG="$dir/none.toml" ORIM_AGENT_SKIP_ENGINE=1 ORIM_AGENT_SKIP_BUNDLE=1 ORIM_AGENT_ALLOW_NONROOT=1 \
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$dir/cg.$start" \
    "$bin" serve --api-port "$port" --mcp-port 0 >"$dir/log.$start" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/health" && break
    sleep 0.1
  done
  sleep 3
  curl -sf -o /dev/null "http://127.0.0.1:$port/health"
  # The profile up to here (cg.<start>.1); the stop is left out.
  TMPDIR="$dir" callgrind_control -d "$pid" >/dev/null 2>&1
  kill -TERM "$pid"
  wait "$pid" || true
done
python3 - "$bin" "$dir"/cg.*.1 <<'PY'
import re, subprocess, sys
program, names = sys.argv[1], set()
# The program's own functions by name; callgrind may not tie a function of
# the program to its file ("???"), so every function it names is looked up.
nm = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout
own = {f[2] for f in (line.split() for line in nm.splitlines()) if len(f) == 3 and f[1] in "tTwW"}
for path in sys.argv[2:]:
    fns = {}
    for line in open(path, errors="replace"):
        m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if m and m.group(3):
            fns[m.group(2)] = m.group(3)
    # A recursive cycle's later entries carry "'2", "'3"...
    names.update(re.sub(r"'\d+$", "", n) for n in fns.values())
for n in sorted(names & own):
    print(n)
PY
