"""The daemon of one name: holds the browser connection and runs scripts."""
import contextlib
import io
import json
import os
import sys
import threading
import traceback

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from browser_harness import _ipc, helpers  # noqa: E402


def main():
    name = sys.argv[1]
    base = _ipc.base_path(name)
    stop = threading.Event()
    lock = threading.Lock()
    namespace = {}

    def fresh_namespace():
        ns = {"__name__": "__bh_script__"}
        for k in ("cdp", "js", "click_at_xy", "capture_screenshot", "goto", "new_tab"):
            ns[k] = getattr(helpers, k)
        return ns

    def handler(req):
        op = req.get("op")
        if op == "shutdown":
            stop.set()
            return {"ok": True}
        if op != "run":
            return {"ok": False, "error": "unknown op"}
        out, err = io.StringIO(), io.StringIO()
        code = 0
        with lock:
            ns = fresh_namespace()
            namespace.clear()
            namespace.update(ns)
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                try:
                    exec(compile(req.get("script", ""), "<script>", "exec"), ns)
                except SystemExit as e:
                    code = e.code if isinstance(e.code, int) else 0
                except BaseException:
                    traceback.print_exc()
                    code = 1
        return {"ok": True, "stdout": out.getvalue(), "stderr": err.getvalue(), "code": code}

    with open(base + ".pid", "w") as f:
        f.write(json.dumps({"pid": os.getpid()}))
    print("daemon %s started (pid %d)" % (name, os.getpid()), flush=True)
    try:
        _ipc.serve(name, handler, stop=stop)
    finally:
        helpers.close()
        for suffix in (".pid", ".spawnlock"):
            try:
                os.unlink(base + suffix)
            except FileNotFoundError:
                pass


if __name__ == "__main__":
    main()
