#!/usr/bin/env python3
"""The functions an idle start runs (the linker's order list) lie together
in the server program, in a stretch far shorter than its code: spread over
the code, each would bring the kernel's 64 KiB around it into every idle
server's memory.

    startup_layout_test.py <program> <order list>
"""
import subprocess
import sys

program, order = sys.argv[1], sys.argv[2]
want = set(open(order).read().split())
text = 0
for line in subprocess.run(["readelf", "-SW", program], capture_output=True, text=True, check=True).stdout.splitlines():
    fields = line.replace("[ ", "[").split()
    if len(fields) > 5 and fields[1].startswith(".text"):
        text += int(fields[5], 16)
# The 64 KiB windows of the file the listed functions meet: what the kernel
# maps when each is first run.
seen, windows, total = set(), set(), 0
for line in subprocess.run(["nm", "-S", program], capture_output=True, text=True, check=True).stdout.splitlines():
    fields = line.split()
    if len(fields) != 4 or fields[2] not in "tTwW" or fields[3] not in want or fields[3] in seen:
        continue
    seen.add(fields[3])
    addr, size = int(fields[0], 16), int(fields[1], 16)
    windows.update(range(addr >> 16, ((addr + max(size, 1) - 1) >> 16) + 1))
    total += size
reach = len(windows) * 64
print(f"{len(seen)} listed functions ({total // 1024} KiB) meet {reach} KiB of the {text // 1024} KiB of code")
if text == 0 or len(seen) < 500:
    sys.exit(f"FAIL: {len(seen)} functions of the list found in {program}")
if reach * 1024 > text // 3:
    sys.exit("FAIL: the start-up functions are spread over the code")
