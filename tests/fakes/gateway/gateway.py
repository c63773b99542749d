#!/usr/bin/env python3
"""A local stand-in for the model gateway the engine talks to.

It listens on 127.0.0.1 only and answers `POST /v1/messages` with a stream of
server-sent events, the way the engine expects a Messages API to answer. What
each answer holds comes from a script, a JSON file holding a list of replies:

    {"text": "Hello"}                                  a text block
    {"tool_use": {"name": "Bash", "input": {...}}}     a tool call (stop_reason tool_use)
    {"text": "...", "tool_use": {...}}                 both, text first
    {"status": 500, "body": {...}}                     an error answer, not a stream
    {"status": 429, "headers": {...}}                  ... with these response headers
    {"drop": true}                                     the connection is closed unanswered
    {"when": "marker", ...}                            used only for a request whose
                                                       last user text contains marker
    {"text": "...", "hold": 30}                        the stream stops after the text's
                                                       first delta for up to 30 s (or
                                                       until the client goes), then ends
    {"text": "...", "hold_until": "/path"}             ... stops there until the file exists
                                                       (or the client goes), then goes on
    {"chunks": ["a", "b"], "delay": 0.5}               a slow text block: one delta a chunk,
                                                       0.5 s apart (the text is their sum)

Replies are taken in order; a reply with "when" is taken ahead of the order by
the first request that matches it. When the script has run out the gateway
answers {"text": "ok"}. Set as the engine's HTTPS proxy it logs and refuses
every CONNECT (an attempt to reach an outside host). Every request is appended to the log file as one JSON
line: {"path", "headers", "body"}.

    gateway.py --port-file F --script S --log L

The chosen port is written to the port file once the socket listens. With
--upstream URL every request that is not a model call is passed on to that
address unchanged (the account service's fake, which shares the gateway's
origin in end-to-end runs), and its answer is passed back.
"""

import argparse
import json
import os
import socket
import sys
import threading
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Script:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.replies = []
        self.count = 0
        if path:
            with open(path, encoding="utf-8") as f:
                self.replies = json.load(f)

    def next_reply(self, last_user_text):
        with self.lock:
            self.count += 1
            for i, reply in enumerate(self.replies):
                when = reply.get("when")
                if when is not None and when in last_user_text:
                    return self.replies.pop(i)
            for i, reply in enumerate(self.replies):
                if "when" not in reply:
                    return self.replies.pop(i)
            return {"text": "ok"}


def last_user_text(body):
    """The text of the newest user message, blocks joined."""
    for message in reversed(body.get("messages") or []):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            return content
        parts = []
        for block in content or []:
            if isinstance(block, dict):
                if block.get("type") == "text":
                    parts.append(block.get("text", ""))
                elif block.get("type") == "tool_result":
                    inner = block.get("content")
                    if isinstance(inner, str):
                        parts.append(inner)
                    elif isinstance(inner, list):
                        parts.extend(b.get("text", "") for b in inner if isinstance(b, dict))
        return "\n".join(parts)
    return ""


def sse(event, data):
    return f"event: {event}\ndata: {json.dumps(data)}\n\n".encode()


def stream_events(reply, model, serial):
    blocks = []
    if "chunks" in reply:
        blocks.append(("text", list(reply["chunks"])))
    elif "text" in reply:
        blocks.append(("text", [reply["text"]]))
    if "tool_use" in reply:
        blocks.append(("tool_use", reply["tool_use"]))
    stop = "tool_use" if "tool_use" in reply else "end_turn"
    usage = reply.get("usage") or {"input_tokens": 12, "output_tokens": 1}
    out = [sse("message_start", {
        "type": "message_start",
        "message": {"id": f"msg_fake_{serial}", "type": "message", "role": "assistant",
                    "model": model, "content": [], "stop_reason": None,
                    "stop_sequence": None,
                    "usage": {"input_tokens": usage.get("input_tokens", 12),
                              "output_tokens": 1}}})]
    for index, (kind, value) in enumerate(blocks):
        if kind == "text":
            out.append(sse("content_block_start", {
                "type": "content_block_start", "index": index,
                "content_block": {"type": "text", "text": ""}}))
            for chunk in value:
                out.append(sse("content_block_delta", {
                    "type": "content_block_delta", "index": index,
                    "delta": {"type": "text_delta", "text": chunk}}))
        else:
            out.append(sse("content_block_start", {
                "type": "content_block_start", "index": index,
                "content_block": {"type": "tool_use",
                                  "id": value.get("id", f"toolu_fake_{serial}_{index}"),
                                  "name": value["name"], "input": {}}}))
            out.append(sse("content_block_delta", {
                "type": "content_block_delta", "index": index,
                "delta": {"type": "input_json_delta",
                          "partial_json": json.dumps(value.get("input", {}))}}))
        out.append(sse("content_block_stop", {"type": "content_block_stop", "index": index}))
    out.append(sse("message_delta", {
        "type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
        "usage": {"output_tokens": usage.get("output_tokens", 5)}}))
    out.append(sse("message_stop", {"type": "message_stop"}))
    return out


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-gateway"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def _record(self, body):
        entry = {"path": self.path, "method": self.command,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body}
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def _send_json(self, status, payload, headers=None):
        data = json.dumps(payload).encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, str(value))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _forward(self, raw):
        """Passes the request on to the upstream service and relays its answer."""
        url = self.server.upstream + self.path
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("host", "content-length", "connection", "accept-encoding")}
        req = urllib.request.Request(url, data=raw if self.command != "GET" else None,
                                     headers=headers, method=self.command)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), NoRedirect())
        try:
            with opener.open(req, timeout=30) as resp:
                status, body, rheaders = resp.status, resp.read(), resp.headers.items()
        except urllib.error.HTTPError as err:
            status, body, rheaders = err.code, err.read(), err.headers.items()
        self.send_response(status)
        for k, v in rheaders:
            if k.lower() not in ("content-length", "connection", "transfer-encoding", "date", "server"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_HEAD(self):
        self._record(None)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_CONNECT(self):
        # Set as the proxy, the gateway sees every attempt to reach an outside
        # host; it refuses them.
        self._record(None)
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        self._record(None)
        if self.server.upstream:
            self._forward(b"")
            return
        self._send_json(404, {"type": "error",
                              "error": {"type": "not_found_error", "message": "not here"}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        if self.server.upstream and not path.endswith("/v1/messages") and not path.endswith("/count_tokens"):
            self._record(raw.decode("utf-8", "replace"))
            self._forward(raw)
            return
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            self._record(raw.decode("utf-8", "replace"))
            self._send_json(400, {"type": "error",
                                  "error": {"type": "invalid_request_error",
                                            "message": "body is not JSON"}})
            return
        self._record(body)
        if path.endswith("/count_tokens"):
            self._send_json(200, {"input_tokens": 12})
            return
        if not path.endswith("/v1/messages"):
            self._send_json(404, {"type": "error",
                                  "error": {"type": "not_found_error", "message": path}})
            return
        reply = self.server.script.next_reply(last_user_text(body))
        if reply.get("drop"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if "status" in reply:
            self._send_json(reply["status"], reply.get("body") or {
                "type": "error", "error": {"type": "api_error", "message": "scripted failure"}},
                reply.get("headers"))
            return
        model = body.get("model") or "fake-model"
        events = stream_events(reply, model, self.server.script.count)
        if not body.get("stream"):
            # A plain answer: the same content as one JSON message.
            content = []
            if "chunks" in reply or "text" in reply:
                content.append({"type": "text",
                                "text": "".join(reply["chunks"]) if "chunks" in reply else reply["text"]})
            if "tool_use" in reply:
                tool = reply["tool_use"]
                content.append({"type": "tool_use", "id": tool.get("id", "toolu_fake"),
                                "name": tool["name"], "input": tool.get("input", {})})
            self._send_json(200, {
                "id": f"msg_fake_{self.server.script.count}", "type": "message",
                "role": "assistant", "model": model, "content": content,
                "stop_reason": "tool_use" if "tool_use" in reply else "end_turn",
                "stop_sequence": None, "usage": {"input_tokens": 12, "output_tokens": 5}})
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        hold = float(reply.get("hold") or 0)
        hold_until = reply.get("hold_until") or ""
        # The text deltas of a slow block: every delta after the first waits.
        delay = float(reply.get("delay") or 0)
        deltas = 0
        try:
            for i, chunk in enumerate(events):
                if delay and b'"text_delta"' in chunk:
                    deltas += 1
                    if deltas > 1 and not self._hold(delay):
                        break
                self.wfile.write(chunk)
                self.wfile.flush()
                if i == 2:  # message_start, block start, first delta
                    if hold:
                        self._hold(hold)
                    if hold_until and not self._hold_until(hold_until):
                        break
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def _hold(self, seconds):
        """Waits until the client closes the connection or the time is up;
        true when the client is still there."""
        self.connection.settimeout(seconds)
        try:
            while self.connection.recv(4096):
                pass
            return False  # the client closed its side
        except socket.timeout:
            return True
        except OSError:
            return False
        finally:
            self.connection.settimeout(None)

    def _hold_until(self, path):
        """Waits until the file exists (true) or the client goes (false)."""
        while not os.path.exists(path):
            if not self._hold(0.02):
                return False
        return True


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that drops its connection (the engine when it is
        # interrupted or ended) is not an error of the gateway's.
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--script", default="")
    parser.add_argument("--log", required=True)
    parser.add_argument("--upstream", default="")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.script = Script(args.script)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.upstream = args.upstream.rstrip("/")
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
