#!/usr/bin/env python3
"""Print the open, due or actionable items of a folder's open.md.

Read-only: the file is never changed. Usage:

    python3 drive_check.py [folder] [--now YYYY-MM-DD]

Items under a "done" section and ticked items are left out. An item whose
due marker lies on or before today is marked DUE.
"""
import datetime
import os
import re
import sys

ITEM = re.compile(r"^([-*+]) \[([ xX])\] ?(.*)$")
DUE = re.compile(r"\s*\U0001F4C5\s*(\d{4}-\d{2}-\d{2})(?:[ T](\d{1,2}:\d{2}))?")
DONE_WORDS = ("done", "finished", "انجام شد", "تمام", "تموم")
WAIT_WORDS = ("waiting", "blocked", "منتظر", "در انتظار")


def section_state(heading):
    text = heading.strip().lower()
    for word in DONE_WORDS:
        if text == word or text.startswith(word + " "):
            return "done"
    for word in WAIT_WORDS:
        if text == word or text.startswith(word + " "):
            return "waiting"
    return "open"


def parse(text):
    state = "open"
    for line in text.splitlines():
        if line.startswith("## "):
            state = section_state(line[3:])
            continue
        m = ITEM.match(line)
        if not m:
            continue
        ticked = m.group(2) in "xX"
        title = m.group(3)
        due = None
        d = DUE.search(title)
        if d:
            try:
                due = datetime.date.fromisoformat(d.group(1))
            except ValueError:
                due = None
            title = (title[: d.start()] + title[d.end():]).strip()
        yield state, ticked, title.strip(), due


def main(argv):
    folder = "."
    today = datetime.date.today()
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--now" and args:
            today = datetime.date.fromisoformat(args.pop(0))
        else:
            folder = a
    path = os.path.join(folder, "open.md")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        print(f"cannot read {path}: {e.strerror}", file=sys.stderr)
        return 1
    shown = 0
    for state, ticked, title, due in parse(text):
        if ticked or state == "done":
            continue
        mark = "DUE " if due is not None and due <= today else ""
        when = f" (due {due.isoformat()})" if due is not None else ""
        print(f"{mark}[{state}] {title}{when}")
        shown += 1
    if shown == 0:
        print("nothing open")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
