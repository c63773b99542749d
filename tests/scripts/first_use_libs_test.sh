#!/bin/bash
# The libraries the server opens on first use (base/dynlib.h) are not among
# those a program needs at start: a module that links one again would load
# it, and all it brings, into every idle server.
set -u
fail=0
for bin in "$@"; do
  needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  if [ -z "$needed" ]; then
    echo "FAIL: no needed libraries read from $bin"
    fail=1
    continue
  fi
  for lib in libcurl libpq librnp libarchive; do
    if grep -q "^$lib\." <<<"$needed"; then
      echo "FAIL: $bin needs $lib at start"
      fail=1
    fi
  done
done
exit $fail
