#!/usr/bin/env bash
# Prints the path of the pinned real engine binary, installing it from npm
# into a cache keyed by its version when it is not there yet.
#
#   real-engine.sh VERSION_FILE
#
# Exit 0 with the path on stdout; exit 3 with the reason on stderr when npm or
# the registry is not available (tests then skip, unless the environment asks
# for the engine to be there: ORIM_REQUIRE_REAL_ENGINE=1).
set -euo pipefail
version=$(tr -d ' \n\r\t' < "$1")
[ -n "$version" ] || { echo "real-engine: no version in $1" >&2; exit 2; }
cache=${ORIM_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orim-agent-tests}/claude-code-$version
bin=$cache/node_modules/@anthropic-ai/claude-code-linux-x64/claude

if [ ! -x "$bin" ]; then
  command -v npm >/dev/null 2>&1 || { echo "real-engine: npm is not installed" >&2; exit 3; }
  mkdir -p "$(dirname "$cache")"
  # One installer at a time: test programs start side by side under ctest.
  exec 9>"$cache.lock"
  flock 9
  if [ ! -x "$bin" ]; then
    tmp=$(mktemp -d "$cache.XXXXXX")
    if ! npm install --prefix "$tmp" --no-audit --no-fund --loglevel=error \
        "@anthropic-ai/claude-code@$version" >"$tmp.log" 2>&1; then
      echo "real-engine: npm install @anthropic-ai/claude-code@$version failed:" >&2
      tail -5 "$tmp.log" >&2
      rm -rf "$tmp" "$tmp.log"
      exit 3
    fi
    rm -f "$tmp.log"
    rm -rf "$cache"
    mv "$tmp" "$cache"
  fi
fi
# With install scripts skipped the wrapper's bin is a stub; the platform
# package's binary is the real program either way.
[ -x "$bin" ] || { echo "real-engine: $bin missing after install" >&2; exit 3; }
echo "$bin"
