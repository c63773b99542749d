#!/usr/bin/env python3
"""A stand-in for the agent engine, driven by a scenario file.

The scenario is a JSON file named by FAKE_ENGINE_SCENARIO:

  {
    "log": "/path/log.jsonl",      # one JSON line per record (argv, env, cwd, stdin lines, eof)
    "version": "2.1.358 (Claude Code)",
    "check": {...},                # the answer of the "--output-format json" check
    "start": [actions],            # before reading standard input
    "turn": [actions],             # after each input line (a list of lists: turn N uses item N,
                                   # the last one repeats)
    "eof": [actions],              # once standard input has ended
    "exit": 0                      # the exit code after "eof"
  }

Actions (one key each):
  {"init": "session-id"}             system/init line
  {"background": N}                  system/background_tasks_changed with N tasks
  {"text": "..."}                    assistant text block
  {"tool_use": {"id", "name", "input"}}
  {"usage": {...}}                   assistant line carrying only usage
  {"synthetic": "API Error: ..."}    assistant text line with model "<synthetic>"
  {"tool_result": {"tool_use_id", "content", "is_error"}}
  {"result": {...}}                  result line; fields override the success defaults
                                     ("origin": {"kind": ...} for an origin result)
  {"tool_progress": {}}
  {"raw": "not json"}                a line written as it is
  {"line_bytes": N}                  a JSON line of exactly N bytes (without its line feed)
  {"stderr": "text"}                 one line on standard error
  {"stderr_lines": N}                N numbered lines on standard error
  {"sleep": seconds}
  {"exit": code}                     exit at once
  {"ignore_signals": true}           SIGINT and SIGTERM are ignored from now on
  {"grandchild": {"hold": "stdout"|"stderr"|"both", "seconds": S, "pidfile": path}}
                                     a process that keeps the stream open for S seconds
  {"kill_self": signal}              ends this process with the signal
  {"pidfile": path}                  writes this process's id (relative paths: the task folder)
  {"wait_file": path}                waits until the file exists
  {"mcp_call": {"server": "agent", "tool": name, "arguments": {...}}}
                                     starts the server's stdio entry of --mcp-config (or posts to
                                     its http entry), initializes it, calls the tool and logs the
                                     answer (kind "mcp")
  {"stamped": {"rate": R, "count": N}}
                                     N tool-result lines at R lines a second, each content
                                     "stamp R <CLOCK_MONOTONIC ns>" taken just before its write
"""

import json
import os
import signal
import sys
import time

SCEN = {}
LOG = None


def log(kind, value):
    if LOG is None:
        return
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps({"kind": kind, "value": value}) + "\n")


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def assistant(content, model="fake-model", usage=None):
    msg = {"id": "msg_1", "type": "message", "role": "assistant", "model": model, "content": content}
    if usage is not None:
        msg["usage"] = usage
    return {"type": "assistant", "message": msg, "session_id": SCEN.get("session", "")}


def grandchild(opts):
    hold = opts.get("hold", "stdout")
    seconds = float(opts.get("seconds", 30))
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_RDWR)
        if hold not in ("stdout", "both"):
            os.dup2(devnull, 1)
        if hold not in ("stderr", "both"):
            os.dup2(devnull, 2)
        os.dup2(devnull, 0)
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.execv("/bin/sleep", ["sleep", str(seconds)])
    if opts.get("pidfile"):
        write_file(opts["pidfile"], str(pid))


def write_file(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def stamped(rate, count):
    step = 1.0 / rate
    due = time.monotonic()
    for _ in range(count):
        due += step
        left = due - time.monotonic()
        if left > 0:
            time.sleep(left)
        block = {"type": "tool_result", "tool_use_id": "tu_1", "is_error": False,
                 "content": "stamp %g %d" % (rate, time.clock_gettime_ns(time.CLOCK_MONOTONIC))}
        out({"type": "user", "message": {"role": "user", "content": [block]},
             "session_id": SCEN.get("session", "")})


def mcp_call(opts):
    args = sys.argv[1:]
    with open(args[args.index("--mcp-config") + 1], encoding="utf-8") as f:
        entry = json.load(f)["mcpServers"][opts.get("server", "agent")]
    if entry.get("type") == "http":
        return mcp_call_http(entry, opts)
    env = dict(os.environ)
    env.update(entry.get("env", {}))
    import subprocess
    proc = subprocess.Popen([entry["command"]] + entry.get("args", []), env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    calls = mcp_calls(opts)
    answers = []
    for c in calls:
        proc.stdin.write(json.dumps(c) + "\n")
        proc.stdin.flush()
        if "id" in c:
            answers.append(json.loads(proc.stdout.readline() or "null"))
    proc.stdin.close()
    proc.wait(timeout=30)
    log("mcp", {"answers": answers, "exit": proc.returncode})


def mcp_calls(opts):
    """The handshake and the one tool call, as both transports send them."""
    return [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "fake-engine", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": opts["tool"], "arguments": opts.get("arguments", {})}},
    ]


def mcp_call_http(entry, opts):
    """The same calls over the server's HTTP entry (a server with a TCP MCP port)."""
    import urllib.request
    session = None
    answers = []
    calls = mcp_calls(opts)
    for c in calls:
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        headers.update(entry.get("headers", {}))
        if session:
            headers["Mcp-Session-Id"] = session
        req = urllib.request.Request(entry["url"], data=json.dumps(c).encode(), headers=headers, method="POST")
        with urllib.request.urlopen(req, timeout=3600) as res:
            session = res.headers.get("Mcp-Session-Id") or session
            body = res.read().decode("utf-8", "replace")
        if "id" not in c:
            continue
        answer = None
        if body.lstrip().startswith("{"):
            answer = json.loads(body)
        else:
            # An event stream: the last data line that answers this call.
            for line in body.splitlines():
                if line.startswith("data:"):
                    v = json.loads(line[5:].strip())
                    if v.get("id") == c["id"]:
                        answer = v
        answers.append(answer)
    log("mcp", {"answers": answers, "exit": 0})


def run(actions):
    for a in actions or []:
        (key, val), = a.items()
        if key == "init":
            SCEN["session"] = val
            out({"type": "system", "subtype": "init", "session_id": val, "tools": [], "model": "fake-model"})
        elif key == "background":
            out({"type": "system", "subtype": "background_tasks_changed",
                 "tasks": [{"id": "bg%d" % i} for i in range(int(val))]})
        elif key == "text":
            out(assistant([{"type": "text", "text": val}],
                          usage={"input_tokens": 10, "output_tokens": 2}))
        elif key == "tool_use":
            block = {"type": "tool_use", "id": val.get("id", "tu_1"), "name": val.get("name", "Bash"),
                     "input": val.get("input", {})}
            out(assistant([block]))
        elif key == "usage":
            out(assistant([], usage=val))
        elif key == "synthetic":
            out(assistant([{"type": "text", "text": val}], model="<synthetic>"))
        elif key == "tool_result":
            block = {"type": "tool_result", "tool_use_id": val.get("tool_use_id", "tu_1"),
                     "content": val.get("content", ""), "is_error": bool(val.get("is_error", False))}
            out({"type": "user", "message": {"role": "user", "content": [block]},
                 "session_id": SCEN.get("session", "")})
        elif key == "result":
            res = {"type": "result", "subtype": "success", "is_error": False, "num_turns": 1,
                   "result": "ok", "session_id": SCEN.get("session", ""), "stop_reason": "end_turn",
                   "duration_ms": 5, "total_cost_usd": 0.001,
                   "usage": {"input_tokens": 10, "output_tokens": 2}}
            res.update(val)
            out(res)
        elif key == "tool_progress":
            out({"type": "tool_progress", "tool_use_id": "tu_1"})
        elif key == "raw":
            sys.stdout.write(val + "\n")
            sys.stdout.flush()
        elif key == "line_bytes":
            n = int(val)
            head, tail = '{"type":"padding","pad":"', '"}'
            sys.stdout.write(head + "a" * (n - len(head) - len(tail)) + tail + "\n")
            sys.stdout.flush()
        elif key == "stderr":
            sys.stderr.write(val + "\n")
            sys.stderr.flush()
        elif key == "stderr_lines":
            for i in range(1, int(val) + 1):
                sys.stderr.write("err line %d\n" % i)
            sys.stderr.flush()
        elif key == "sleep":
            time.sleep(float(val))
        elif key == "exit":
            sys.stdout.flush()
            os._exit(int(val))
        elif key == "ignore_signals":
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif key == "grandchild":
            grandchild(val)
        elif key == "kill_self":
            sys.stdout.flush()
            os.kill(os.getpid(), int(val))
            time.sleep(10)
        elif key == "pidfile":
            write_file(val, str(os.getpid()))
        elif key == "stamped":
            stamped(float(val.get("rate", 10)), int(val.get("count", 1)))
        elif key == "mcp_call":
            mcp_call(val)
        elif key == "wait_file":
            # A minute (times ORIM_TEST_TIME_SCALE) at most, so that a test
            # that never writes the file fails instead of hanging.
            try:
                scale = max(1.0, float(os.environ.get("ORIM_TEST_TIME_SCALE") or 1))
            except ValueError:
                scale = 1.0
            deadline = time.monotonic() + 60 * scale
            while not os.path.exists(val):
                if time.monotonic() > deadline:
                    sys.stderr.write("fake engine: %s never came\n" % val)
                    sys.exit(5)
                time.sleep(0.01)
        else:
            sys.stderr.write("fake engine: unknown action %r\n" % key)


def main():
    global SCEN, LOG
    path = os.environ.get("FAKE_ENGINE_SCENARIO", "")
    if path:
        with open(path, encoding="utf-8") as f:
            SCEN = json.load(f)
    LOG = SCEN.get("log")
    args = sys.argv[1:]
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_ENGINE_")}
    log("argv", args)
    log("env", env)
    log("cwd", os.getcwd())
    if args == ["--version"]:
        print(SCEN.get("version", "2.1.358 (Claude Code)"))
        return 0
    if "--output-format" in args and args[args.index("--output-format") + 1:][:1] == ["json"]:
        check = {"type": "result", "subtype": "success", "is_error": False, "result": "ok",
                 "session_id": "check"}
        check.update(SCEN.get("check", {}))
        print(json.dumps(check))
        return int(SCEN.get("check_exit", 0))
    run(SCEN.get("start"))
    turns = SCEN.get("turn", [[{"result": {}}]])
    n = 0
    for line in sys.stdin:
        line = line.rstrip("\n")
        try:
            value = json.loads(line)
        except ValueError:
            sys.stderr.write("Error: input line is not JSON\n")
            return 1
        log("stdin", line)
        run(turns[min(n, len(turns) - 1)] if turns else [])
        n += 1
    log("eof", n)
    run(SCEN.get("eof"))
    return int(SCEN.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
