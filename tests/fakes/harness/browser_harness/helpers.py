"""The harness's helper module: CDP over the browser WebSocket in BU_CDP_WS.

The first helper call opens a dedicated tab (logged as "created dedicated
tab (<target id>)") and attaches to it; page-level methods go to that tab.
"""
import base64
import json
import os
import socket
import struct
import sys
import time
from urllib.parse import urlparse

_conn = None
_session = None
_next_id = 0
_shots = 0


class _WebSocket:
    def __init__(self, url, timeout=30):
        u = urlparse(url)
        if u.scheme != "ws" or u.hostname not in ("127.0.0.1", "localhost", "::1"):
            raise RuntimeError("only a loopback ws:// endpoint is used: %r" % url)
        self.sock = socket.create_connection((u.hostname, u.port or 80), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        path = u.path or "/"
        req = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n") % (path, u.hostname, u.port or 80, key)
        self.sock.sendall(req.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("websocket handshake: connection closed")
            head += chunk
        head, self.buf = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("websocket handshake refused: %r" % head.split(b"\r\n", 1)[0])

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buf)))
            if not chunk:
                raise RuntimeError("websocket closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, text, opcode=1):
        data = text.encode() if isinstance(text, str) else text
        head = bytes([0x80 | opcode])
        n = len(data)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(head + mask + body)

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            data = self._read(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            if opcode == 8:
                raise RuntimeError("websocket closed by the browser")
            if opcode == 9:
                self.send(data, 10)
                continue
            if opcode == 10:
                continue
            message += data
            if b0 & 0x80:
                return message.decode("utf-8")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def _call(method, params, session):
    global _next_id
    _next_id += 1
    msg = {"id": _next_id, "method": method, "params": params}
    if session:
        msg["sessionId"] = session
    _conn.send(json.dumps(msg))
    while True:
        ans = json.loads(_conn.recv())
        if ans.get("id") == _next_id:
            if "error" in ans:
                raise RuntimeError("%s: %s" % (method, ans["error"].get("message")))
            return ans.get("result", {})


def _ensure():
    global _conn, _session
    if _conn is not None:
        return
    ws = os.environ.get("BU_CDP_WS")
    if not ws:
        raise RuntimeError("BU_CDP_WS is not set")
    _conn = _WebSocket(ws)
    target = _call("Target.createTarget", {"url": "about:blank"}, None)["targetId"]
    print("created dedicated tab (%s)" % target, file=sys.__stdout__, flush=True)
    _session = _call("Target.attachToTarget", {"targetId": target, "flatten": True}, None)["sessionId"]
    for domain in ("Page.enable", "Runtime.enable"):
        _call(domain, {}, _session)


def cdp(method, **params):
    _ensure()
    browser_level = method.startswith("Target.") or method.startswith("Browser.")
    return _call(method, params, None if browser_level else _session)


def js(expression):
    r = cdp("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
    if "exceptionDetails" in r:
        d = r["exceptionDetails"]
        raise RuntimeError(d.get("exception", {}).get("description") or d.get("text"))
    return r.get("result", {}).get("value")


def goto(url):
    cdp("Page.navigate", url=url)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if js("document.readyState") == "complete" and js("location.href") != "about:blank":
                return
        except RuntimeError:
            pass
        time.sleep(0.05)


def new_tab(url="about:blank"):
    return cdp("Target.createTarget", url=url)["targetId"]


def click_at_xy(x, y):
    for kind in ("mousePressed", "mouseReleased"):
        cdp("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)


def capture_screenshot(path=None):
    global _shots
    data = cdp("Page.captureScreenshot", format="png")["data"]
    if path is None:
        _shots += 1
        path = os.path.join(os.environ.get("BH_TMP_DIR", "."), "shot-%d-%d.png" % (os.getpid(), _shots))
    with open(path, "wb") as f:
        f.write(base64.b64decode(data))
    return path


def close():
    global _conn
    if _conn is not None:
        _conn.close()
        _conn = None
