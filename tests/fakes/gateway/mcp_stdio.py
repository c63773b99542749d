#!/usr/bin/env python3
import json, sys, time, os
log = open(os.environ.get("MCP_LOG", "/dev/null"), "a")
def send(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    log.write(json.dumps(m) + "\n"); log.flush()
    meth, mid = m.get("method"), m.get("id")
    if mid is None: continue
    if meth == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": m["params"]["protocolVersion"], "capabilities": {"tools": {}}, "serverInfo": {"name": "fake", "version": "1"}}})
    elif meth == "tools/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [
            {"name": "slow", "description": "waits", "inputSchema": {"type": "object", "properties": {"seconds": {"type": "number"}}}},
            {"name": "blocks", "description": "answers in blocks", "inputSchema": {"type": "object", "properties": {}}}]}})
    elif meth == "tools/call":
        name = m["params"]["name"]; args = m["params"].get("arguments") or {}
        tok = (m["params"].get("_meta") or {}).get("progressToken")
        if name == "slow":
            secs = float(args.get("seconds", 1))
            if tok is not None:
                send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progressToken": tok, "progress": 1, "total": 2, "message": "half"}})
            time.sleep(secs)
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "slow done"}]}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "block one"}, {"type": "text", "text": "block two"}]}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
