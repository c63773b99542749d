#!/usr/bin/env bash
# scripts/check-deps over a small tree of three modules: clean, then with an
# include that CMakeLists.txt does not list, then with one against the layers.
set -euo pipefail
check=${1:?the check-deps script}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/docs" "$tree/src/low" "$tree/src/mid" "$tree/src/top/sub"
cat >"$tree/docs/ARCHITECTURE.md" <<'DOC'
```layers
bottom: low
upper: mid top
```
DOC
echo 'orim_module(low SOURCES a.cc)' >"$tree/src/low/CMakeLists.txt"
printf 'orim_module(mid\n  SOURCES m.cc  # DEPS top\n  DEPS low\n  LIBS fmt)\n' >"$tree/src/mid/CMakeLists.txt"
echo 'orim_module(top SOURCES t.cc DEPS mid low)' >"$tree/src/top/CMakeLists.txt"
printf '#include "low/a.h"\n#include "fmt/format.h"\n#include <mid/x.h>\n' >"$tree/src/mid/m.cc"
printf '#include "mid/m.h"\n#include "top/t.h"\n' >"$tree/src/top/sub/t.h"
"$check" "$tree" >"$tree/out" || { echo "a clean tree failed:"; cat "$tree/out"; exit 1; }

fail() { echo "$1"; cat "$tree/out"; exit 1; }
expect() {  # expect LINE: check-deps exits 1 and prints exactly LINE
  if "$check" "$tree" >"$tree/out" 2>/dev/null; then fail "no failure for: $1"; fi
  [ "$(cat "$tree/out")" = "$1" ] || fail "expected \"$1\", got:"
}
# An include of a module that CMakeLists.txt does not list (a comment does not list it).
printf '\n  #  include "top/t.h"\n' >>"$tree/src/mid/m.cc"
expect 'src/mid/m.cc:5: mid includes top, which src/mid/CMakeLists.txt does not list in DEPS'
# Listed, but a lower layer includes a higher one.
sed -i 's/#  include "top\/t.h"/#include "mid\/m.h"/' "$tree/src/mid/m.cc"
printf '#include "mid/m.h"\n' >"$tree/src/low/a.cc"
expect 'src/low/a.cc:1: low includes mid, which src/low/CMakeLists.txt does not list in DEPS
src/low/a.cc:1: low (layer 1, bottom) may not use mid (layer 2, upper)'
echo 'orim_module(low SOURCES a.cc DEPS mid)' >"$tree/src/low/CMakeLists.txt"
expect 'src/low/CMakeLists.txt:1: low (layer 1, bottom) may not use mid (layer 2, upper)
src/low/a.cc:1: low (layer 1, bottom) may not use mid (layer 2, upper)'
# A module that stands in no layer.
rm "$tree/src/low/a.cc"
echo 'orim_module(low SOURCES a.cc)' >"$tree/src/low/CMakeLists.txt"
mkdir "$tree/src/new" && echo 'orim_module(new SOURCES n.cc)' >"$tree/src/new/CMakeLists.txt"
expect 'docs/ARCHITECTURE.md: module new stands in no layer'
echo ok
