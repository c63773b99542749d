"""The browser-harness program: one call hands a script to the daemon of BU_NAME.

Sub-commands of the stand-in: --reload (stop the daemon), env (print the
environment as JSON), args (print the arguments as JSON), exit N.
A script comes with -c or on standard input (no arguments, or --debug-clicks).
"""
import json
import os
import subprocess
import sys
import time

from browser_harness import _ipc


def name():
    n = os.environ.get("BU_NAME", "")
    import re
    return n if re.match(r"^[A-Za-z0-9_-]{1,64}$", n) else "default"


def ensure_daemon(n):
    if _ipc.ping(n) is not None:
        return
    tmp = os.environ.get("BH_TMP_DIR") or "."
    os.makedirs(tmp, exist_ok=True)
    lock = _ipc.base_path(n) + ".spawnlock"
    open(lock, "a").close()
    log = open(os.path.join(tmp, "bu-%s.log" % n), "ab")
    daemon = os.path.join(os.path.dirname(os.path.abspath(__file__)), "daemon.py")
    subprocess.Popen([sys.executable, daemon, n], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                     close_fds=True, **_ipc.detach_kwargs())
    log.close()
    deadline = time.monotonic() + 20
    while _ipc.ping(n) is None:
        if time.monotonic() > deadline:
            sys.stderr.write("browser-harness: daemon did not start\n")
            sys.exit(3)
        time.sleep(0.05)


def main():
    args = sys.argv[1:]
    n = name()
    if args == ["--reload"]:
        if _ipc.ping(n) is not None:
            try:
                _ipc.request(n, {"op": "shutdown"}, 5)
            except Exception:
                pass
            deadline = time.monotonic() + 10
            while os.path.exists(_ipc.sock_path(n)) and time.monotonic() < deadline:
                time.sleep(0.02)
        print("stopped %s" % n)
        return 0
    if args[:1] == ["env"]:
        print(json.dumps(dict(os.environ), sort_keys=True))
        return 0
    if args[:1] == ["args"]:
        print(json.dumps(args))
        return 0
    if args[:1] == ["exit"]:
        return int(args[1])
    if args[:1] == ["-c"]:
        script = args[1] if len(args) > 1 else ""
    elif args in ([], ["--debug-clicks"]):
        script = sys.stdin.read()
    else:
        sys.stderr.write("browser-harness: unknown command %s\n" % args[0])
        return 2
    ensure_daemon(n)
    ans = _ipc.request(n, {"op": "run", "script": script})
    sys.stdout.write(ans.get("stdout", ""))
    sys.stderr.write(ans.get("stderr", ""))
    sys.stdout.flush()
    return int(ans.get("code", 1))
