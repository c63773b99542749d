#!/bin/bash
# Writes the list of the functions an idle start of orim-agent runs, for the
# linker to place together (cmake/Orim.cmake, orim_startup_layout): the
# program runs under callgrind for a first start of a fresh folder and a
# second start of it, each until 3 s after its first answer to /health, and
# the list is every function of the program itself that ran, sorted.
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
python3 - "$(basename "$bin")" "$dir"/cg.*.1 <<'PY'
import re, sys
obj, names = sys.argv[1], set()
for path in sys.argv[2:]:
    objs, fns, ob = {}, {}, None
    for line in open(path, errors="replace"):
        m = re.match(r"(c?ob|c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        kind, i, name = m.groups()
        table = objs if kind.endswith("ob") else fns
        if name:
            table[i] = name
        if kind == "ob":
            ob = objs.get(i)
        elif kind == "fn" and ob is not None and ob.endswith("/" + obj):
            names.add(fns[i])
for n in sorted(names):
    if re.match(r"[A-Za-z_]", n):
        print(n)
PY
