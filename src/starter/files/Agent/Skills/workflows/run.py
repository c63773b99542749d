#!/usr/bin/env python3
"""Run the reviewed command steps of a version-1 workflow manifest.

No model is called. Each step is an argument list (never shell text) run
with a time limit in the manifest's folder; its output is captured and
checked against the step's expectations. The result is one JSON object on
standard output:

    {"name": ..., "ok": true|false, "steps": [{"name", "ok", "code",
     "output", "error"}], "started": ..., "seconds": ...}

Usage: python3 run.py MANIFEST [--step NAME] [--quiet]
Exit code: 0 when every step passed, 1 when one failed, 2 for a bad
manifest.
"""
import json
import os
import re
import subprocess
import sys
import time

MAX_OUTPUT = 4000
DEFAULT_TIMEOUT = 60
MAX_TIMEOUT = 900


class ManifestError(Exception):
    pass


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as e:
        raise ManifestError(f"cannot read {path}: {e.strerror}")
    except ValueError as e:
        raise ManifestError(f"{path} is not JSON: {e}")
    if not isinstance(data, dict):
        raise ManifestError("the manifest must be a JSON object")
    if data.get("version") != 1:
        raise ManifestError("only version 1 manifests are supported")
    name = data.get("name")
    if not isinstance(name, str) or not re.fullmatch(r"[a-z0-9][a-z0-9-]{0,63}", name):
        raise ManifestError("the manifest needs a name of lower-case letters, digits and -")
    steps = data.get("steps")
    if not isinstance(steps, list) or not steps:
        raise ManifestError("the manifest needs a non-empty list of steps")
    seen = set()
    for i, step in enumerate(steps):
        if not isinstance(step, dict):
            raise ManifestError(f"step {i} must be an object")
        sname = step.get("name")
        if not isinstance(sname, str) or not sname:
            raise ManifestError(f"step {i} needs a name")
        if sname in seen:
            raise ManifestError(f"step name {sname!r} is used twice")
        seen.add(sname)
        run = step.get("run")
        if not isinstance(run, list) or not run or not all(isinstance(a, str) for a in run):
            raise ManifestError(f"step {sname}: run must be a non-empty list of strings")
        timeout = step.get("timeout", DEFAULT_TIMEOUT)
        if not isinstance(timeout, (int, float)) or not 0 < timeout <= MAX_TIMEOUT:
            raise ManifestError(f"step {sname}: timeout must be 1-{MAX_TIMEOUT} seconds")
        expect = step.get("expect", {})
        if not isinstance(expect, dict):
            raise ManifestError(f"step {sname}: expect must be an object")
    return data


def clip(text):
    text = text.strip()
    if len(text) > MAX_OUTPUT:
        return "…" + text[-MAX_OUTPUT:]
    return text


def check(step, code, output):
    expect = step.get("expect", {})
    want = expect.get("code", 0)
    if code != want:
        return f"exit code {code}, expected {want}"
    contains = expect.get("contains")
    if isinstance(contains, str) and contains not in output:
        return f"output lacks {contains!r}"
    absent = expect.get("absent")
    if isinstance(absent, str) and absent in output:
        return f"output contains {absent!r}"
    pattern = expect.get("match")
    if isinstance(pattern, str) and not re.search(pattern, output):
        return f"output does not match {pattern!r}"
    if expect.get("json"):
        try:
            json.loads(output)
        except ValueError:
            return "output is not JSON"
    return None


def run_step(step, folder):
    timeout = step.get("timeout", DEFAULT_TIMEOUT)
    env = dict(os.environ)
    env.setdefault("LANG", "C.UTF-8")
    try:
        proc = subprocess.run(
            step["run"],
            cwd=folder,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=timeout,
            check=False,
        )
    except FileNotFoundError:
        return {"name": step["name"], "ok": False, "code": 127, "output": "",
                "error": f"{step['run'][0]}: not found"}
    except subprocess.TimeoutExpired as e:
        out = e.output.decode("utf-8", "replace") if e.output else ""
        return {"name": step["name"], "ok": False, "code": 124, "output": clip(out),
                "error": f"timed out after {timeout} s"}
    output = proc.stdout.decode("utf-8", "replace")
    problem = check(step, proc.returncode, output)
    return {"name": step["name"], "ok": problem is None, "code": proc.returncode,
            "output": clip(output), "error": problem}


def run_manifest(path, only=None):
    data = load(path)
    folder = os.path.dirname(os.path.abspath(path))
    started = time.time()
    results = []
    ok = True
    for step in data["steps"]:
        if only is not None and step["name"] != only:
            continue
        r = run_step(step, folder)
        results.append(r)
        if not r["ok"]:
            ok = False
            if not step.get("continue_on_failure"):
                break
    if only is not None and not results:
        raise ManifestError(f"no step named {only!r}")
    return {"name": data["name"], "ok": ok, "steps": results,
            "started": round(started, 3), "seconds": round(time.time() - started, 3)}


def main(argv):
    args = list(argv)
    only = None
    quiet = False
    path = None
    while args:
        a = args.pop(0)
        if a == "--step" and args:
            only = args.pop(0)
        elif a == "--quiet":
            quiet = True
        elif path is None:
            path = a
        else:
            print("usage: run.py MANIFEST [--step NAME] [--quiet]", file=sys.stderr)
            return 2
    if path is None:
        print("usage: run.py MANIFEST [--step NAME] [--quiet]", file=sys.stderr)
        return 2
    try:
        result = run_manifest(path, only)
    except ManifestError as e:
        print(json.dumps({"ok": False, "error": str(e)}))
        return 2
    if quiet:
        for s in result["steps"]:
            if not s["ok"]:
                print(f"{s['name']}: {s['error']}")
    else:
        print(json.dumps(result, ensure_ascii=False, sort_keys=True))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
