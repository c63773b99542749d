#!/usr/bin/env python3
"""Run a workflow manifest and report only what changed.

The watcher runs run.py on a manifest that is marked "safe_to_watch", keeps
the last result in a state file beside the manifest, and prints a line only
when something is worth telling:

    FAILED   a step failed (first time)
    RECOVERED the workflow passes again after a failure
    CHANGED  a step's output differs from the last run
    STILL FAILING  with --remind HOURS: the failure has lasted another
             HOURS since it was first reported or last reminded

Nothing is printed when the result is the same as last time, so a rule
that notifies on output stays quiet; --remind keeps a long failure from
hiding behind that silence. Usage:

    python3 watch.py MANIFEST [--state FILE] [--ignore REGEX] [--remind HOURS]

Exit code: 0 with nothing or a recovery to report, 1 on a failure, 2 for
a bad manifest or state file.
"""
import hashlib
import json
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import run  # noqa: E402


def digest(text, ignore):
    if ignore is not None:
        text = ignore.sub("", text)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def read_state(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def write_state(path, state):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".watch-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(state, f, indent=2, sort_keys=True)
            f.write("\n")
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def since(stamp):
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(stamp))


def compare(old, result, ignore, remind=None):
    lines = []
    now = {s["name"]: digest(s.get("output") or "", ignore) for s in result["steps"]}
    was_ok = old.get("ok", True)
    if not result["ok"]:
        failed = [s for s in result["steps"] if not s["ok"]]
        if was_ok or old.get("failed") != [s["name"] for s in failed]:
            for s in failed:
                lines.append(f"FAILED {result['name']}/{s['name']}: {s['error']}")
        elif remind and old.get("failing_since"):
            last = old.get("reminded_at") or old["failing_since"]
            if result["started"] - last >= remind * 3600:
                lines.append(f"STILL FAILING {result['name']} since {since(old['failing_since'])}")
    elif not was_ok:
        lines.append(f"RECOVERED {result['name']}")
    else:
        before = old.get("outputs", {})
        for name, h in now.items():
            if name in before and before[name] != h:
                lines.append(f"CHANGED {result['name']}/{name}")
    state = {
        "ok": result["ok"],
        "failed": [s["name"] for s in result["steps"] if not s["ok"]],
        "outputs": now,
        "last_run": result["started"],
    }
    if not result["ok"]:
        # The first failed run starts the episode; a reminder restarts the
        # count towards the next one.
        going_on = not was_ok and old.get("failing_since")
        state["failing_since"] = old["failing_since"] if going_on else result["started"]
        if any(line.startswith("STILL FAILING") for line in lines):
            state["reminded_at"] = result["started"]
        elif going_on and old.get("reminded_at"):
            state["reminded_at"] = old["reminded_at"]
    return lines, state


def main(argv):
    args = list(argv)
    manifest = None
    state_path = None
    ignore = None
    remind = None
    usage = "usage: watch.py MANIFEST [--state FILE] [--ignore REGEX] [--remind HOURS]"
    while args:
        a = args.pop(0)
        if a == "--state" and args:
            state_path = args.pop(0)
        elif a == "--ignore" and args:
            try:
                ignore = re.compile(args.pop(0))
            except re.error as e:
                print(f"bad --ignore pattern: {e}", file=sys.stderr)
                return 2
        elif a == "--remind" and args:
            try:
                remind = float(args.pop(0))
            except ValueError:
                remind = -1
            if not remind > 0:
                print("--remind needs a positive number of hours", file=sys.stderr)
                return 2
        elif manifest is None:
            manifest = a
        else:
            print(usage, file=sys.stderr)
            return 2
    if manifest is None:
        print(usage, file=sys.stderr)
        return 2
    try:
        data = run.load(manifest)
    except run.ManifestError as e:
        print(f"bad manifest: {e}", file=sys.stderr)
        return 2
    if data.get("safe_to_watch") is not True:
        print(f"{data['name']} is not marked safe_to_watch", file=sys.stderr)
        return 2
    if state_path is None:
        base = os.path.splitext(os.path.abspath(manifest))[0]
        state_path = base + ".state.json"
    old = read_state(state_path)
    result = run.run_manifest(manifest)
    lines, state = compare(old, result, ignore, remind)
    write_state(state_path, state)
    for line in lines:
        print(line)
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
