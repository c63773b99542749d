"""Daemon IPC of browser-harness, as reviewed and installed by Orim AI.

Each harness daemon serves one endpoint per daemon name (bu-<name> in the
runtime folder) and answers one JSON request per connection.

* On systems other than Windows the endpoint is a Unix-domain socket
  bu-<name>.sock, created with permission 0600.
* On Windows it is a message-mode named pipe whose name is new at every
  daemon start (\\\\.\\pipe\\orim-bh- and 32 random hex digits). The daemon
  writes {"pipe": name, "token": 64 hex digits} to bu-<name>.port through a
  temporary file and an atomic rename, and removes it when it ends. Every
  connection starts with a mutual HMAC challenge keyed with the token, and
  every request carries the token again.

No TCP socket is ever opened, and a pipe failure is an error: there is no
fallback.
"""

import hashlib
import hmac
import json
import os
import re
import secrets
import socket
import sys
import threading
import time

MAX_REQUEST = 64 << 20
REQUEST_TIMEOUT = 60.0
PIPE_PREFIX = "\\\\.\\pipe\\orim-bh-"
PIPE_RE = re.compile(r"^\\\\\.\\pipe\\orim-bh-[0-9a-f]{32}$")
TOKEN_RE = re.compile(r"^[0-9a-f]{64}$")
NONCE_BYTES = 32
IS_WINDOWS = sys.platform == "win32"


class IPCError(Exception):
    pass


def runtime_dir():
    d = os.environ.get("BH_RUNTIME_DIR") or os.path.join(os.path.expanduser("~"), ".browser-harness", "run")
    os.makedirs(d, mode=0o700, exist_ok=True)
    return d


def base_path(name):
    if not re.match(r"^[A-Za-z0-9_-]{1,64}$", name or ""):
        raise IPCError("invalid daemon name %r" % (name,))
    return os.path.join(runtime_dir(), "bu-" + name)


def sock_path(name):
    return base_path(name) + ".sock"


def port_path(name):
    return base_path(name) + ".port"


# ---- the Windows pipe's pure parts ------------------------------------------


def new_pipe_name():
    return PIPE_PREFIX + secrets.token_hex(16)


def new_token():
    return secrets.token_hex(32)


def valid_port_record(obj):
    """The (pipe, token) of a .port record, or None when either is malformed."""
    if not isinstance(obj, dict):
        return None
    pipe, token = obj.get("pipe"), obj.get("token")
    if not isinstance(pipe, str) or not PIPE_RE.match(pipe):
        return None
    if not isinstance(token, str) or not TOKEN_RE.match(token):
        return None
    return pipe, token


def write_port_file(path, pipe, token):
    tmp = "%s.%s.tmp" % (path, secrets.token_hex(4))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, json.dumps({"pipe": pipe, "token": token}).encode())
    finally:
        os.close(fd)
    os.replace(tmp, path)


def read_port_file(path):
    try:
        with open(path, "rb") as f:
            data = f.read(4097)
    except OSError:
        return None
    if len(data) > 4096:
        return None
    try:
        return valid_port_record(json.loads(data.decode()))
    except ValueError:
        return None


def _mac(token, label, a, b):
    return hmac.new(bytes.fromhex(token), label + a + b, hashlib.sha256).digest()


def handshake_server(conn, token):
    """Run the daemon's side over conn (send_msg/recv_msg); False closes it."""
    nonce_s = secrets.token_bytes(NONCE_BYTES)
    conn.send_msg(nonce_s)
    got = conn.recv_msg(NONCE_BYTES + 32)
    if not got or len(got) != NONCE_BYTES + 32:
        return False
    nonce_c, mac_c = got[:NONCE_BYTES], got[NONCE_BYTES:]
    if not hmac.compare_digest(mac_c, _mac(token, b"client", nonce_s, nonce_c)):
        return False
    conn.send_msg(_mac(token, b"server", nonce_c, nonce_s))
    return True


def handshake_client(conn, token):
    nonce_s = conn.recv_msg(NONCE_BYTES)
    if not nonce_s or len(nonce_s) != NONCE_BYTES:
        return False
    nonce_c = secrets.token_bytes(NONCE_BYTES)
    conn.send_msg(nonce_c + _mac(token, b"client", nonce_s, nonce_c))
    mac_s = conn.recv_msg(32)
    return bool(mac_s) and hmac.compare_digest(mac_s, _mac(token, b"server", nonce_c, nonce_s))


# ---- requests ---------------------------------------------------------------------


def _answer(handler, line, token=None):
    try:
        req = json.loads(line.decode("utf-8"))
    except ValueError:
        return {"ok": False, "error": "bad request"}
    if not isinstance(req, dict):
        return {"ok": False, "error": "bad request"}
    if token is not None and not hmac.compare_digest(str(req.get("token", "")), token):
        return {"ok": False, "error": "bad token"}
    req.pop("token", None)
    if req.get("meta") == "ping":
        return {"pong": True, "pid": os.getpid()}
    try:
        return handler(req)
    except Exception as e:  # the daemon outlives a failing request
        return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}


def _read_line(sock, deadline):
    buf = bytearray()
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise IPCError("request timed out")
        sock.settimeout(left)
        chunk = sock.recv(1 << 16)
        if not chunk:
            break
        buf += chunk
        if len(buf) > MAX_REQUEST + 1:
            raise IPCError("request too large")
    return bytes(buf)


def _serve_unix_conn(conn, handler):
    try:
        line = _read_line(conn, time.monotonic() + REQUEST_TIMEOUT)
        conn.settimeout(REQUEST_TIMEOUT)
        conn.sendall(json.dumps(_answer(handler, line)).encode() + b"\n")
    except (OSError, IPCError):
        pass
    finally:
        conn.close()


def serve(name, handler, ready=None, stop=None):
    """Serve requests for the daemon name until stop (an Event) is set."""
    if IS_WINDOWS:
        return _serve_pipe(name, handler, ready, stop)
    path = sock_path(name)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old = os.umask(0o177)
    try:
        srv.bind(path)
    finally:
        os.umask(old)
    os.chmod(path, 0o600)
    srv.listen(16)
    srv.settimeout(0.2)
    if ready:
        ready()
    try:
        while not (stop and stop.is_set()):
            try:
                conn, _ = srv.accept()
            except socket.timeout:
                continue
            threading.Thread(target=_serve_unix_conn, args=(conn, handler), daemon=True).start()
    finally:
        srv.close()
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def request(name, obj, timeout=REQUEST_TIMEOUT):
    """Send one request to the daemon of name and return its answer."""
    if IS_WINDOWS:
        return _request_pipe(name, obj, timeout)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.connect(sock_path(name))
        s.sendall(json.dumps(obj).encode() + b"\n")
        line = _read_line(s, time.monotonic() + timeout)
    finally:
        s.close()
    if not line:
        raise IPCError("daemon closed the connection")
    return json.loads(line.decode("utf-8"))


def ping(name, timeout=2.0):
    """The daemon's pid when it answers as one (pong true), else None."""
    try:
        ans = request(name, {"meta": "ping"}, timeout)
    except (OSError, IPCError, ValueError):
        return None
    if not isinstance(ans, dict) or ans.get("pong") is not True:
        return None
    pid = ans.get("pid")
    if isinstance(pid, int) and not isinstance(pid, bool) and 1 <= pid <= 2**31 - 1:
        return pid
    return 0


# ---- the Windows pipe --------------------------------------------------------------


class _PipeConn:
    """One message-mode pipe instance (kernel32 through ctypes)."""

    def __init__(self, k32, handle):
        self.k32, self.h = k32, handle

    def send_msg(self, data):
        import ctypes
        n = ctypes.c_ulong(0)
        if not self.k32.WriteFile(self.h, data, len(data), ctypes.byref(n), None) or n.value != len(data):
            raise IPCError("pipe write failed")

    def recv_msg(self, limit):
        import ctypes
        buf = ctypes.create_string_buffer(min(limit, 1 << 16) + 1)
        out = bytearray()
        while True:
            n = ctypes.c_ulong(0)
            ok = self.k32.ReadFile(self.h, buf, len(buf), ctypes.byref(n), None)
            out += buf.raw[: n.value]
            if len(out) > limit:
                raise IPCError("message too large")
            if ok:
                return bytes(out)
            if ctypes.get_last_error() != 234:  # ERROR_MORE_DATA
                raise IPCError("pipe read failed")

    def close(self):
        self.k32.CloseHandle(self.h)


def _kernel32():
    import ctypes
    return ctypes.WinDLL("kernel32", use_last_error=True)


def _serve_pipe(name, handler, ready, stop):
    import ctypes
    k32 = _kernel32()
    k32.CreateNamedPipeW.restype = ctypes.c_void_p
    pipe, token = new_pipe_name(), new_token()
    PIPE_ACCESS_DUPLEX, FIRST = 0x3, 0x00080000
    MODE = 0x4 | 0x2 | 0x8  # message type, message read, reject remote clients
    invalid = ctypes.c_void_p(-1).value
    first = True
    port = port_path(name)

    def one(h):
        conn = _PipeConn(k32, h)
        try:
            if not handshake_server(conn, token):
                return
            data = conn.recv_msg(MAX_REQUEST + 1)
            if not data.endswith(b"\n") or len(data) > MAX_REQUEST + 1:
                return
            conn.send_msg(json.dumps(_answer(handler, data, token)).encode())
        except IPCError:
            pass
        finally:
            k32.DisconnectNamedPipe(h)
            conn.close()

    try:
        while not (stop and stop.is_set()):
            h = k32.CreateNamedPipeW(pipe, PIPE_ACCESS_DUPLEX | (FIRST if first else 0), MODE, 255, 1 << 16, 1 << 16, 0, None)
            if h is None or h == invalid:
                raise IPCError("CreateNamedPipe failed (%d)" % ctypes.get_last_error())
            if first:
                write_port_file(port, pipe, token)
                first = False
                if ready:
                    ready()
            if not k32.ConnectNamedPipe(h, None) and ctypes.get_last_error() != 535:  # ERROR_PIPE_CONNECTED
                k32.CloseHandle(h)
                continue
            threading.Thread(target=one, args=(h,), daemon=True).start()
    finally:
        try:
            os.unlink(port)
        except FileNotFoundError:
            pass


def _request_pipe(name, obj, timeout):
    import ctypes
    rec = read_port_file(port_path(name))
    if rec is None:
        raise IPCError("no valid daemon endpoint for %s" % name)
    pipe, token = rec
    k32 = _kernel32()
    k32.CreateFileW.restype = ctypes.c_void_p
    if not k32.WaitNamedPipeW(pipe, int(timeout * 1000)):
        raise IPCError("daemon pipe unavailable (%d)" % ctypes.get_last_error())
    h = k32.CreateFileW(pipe, 0xC0000000, 0, None, 3, 0, None)
    if h is None or h == ctypes.c_void_p(-1).value:
        raise IPCError("daemon pipe open failed (%d)" % ctypes.get_last_error())
    k32.SetNamedPipeHandleState(h, ctypes.byref(ctypes.c_ulong(0x2)), None, None)
    conn = _PipeConn(k32, h)
    try:
        if not handshake_client(conn, token):
            raise IPCError("daemon handshake failed")
        req = dict(obj)
        req["token"] = token
        conn.send_msg(json.dumps(req).encode() + b"\n")
        return json.loads(conn.recv_msg(MAX_REQUEST).decode("utf-8"))
    finally:
        conn.close()


def detach_kwargs():
    """subprocess.Popen arguments that start a daemon apart from the caller's console."""
    if IS_WINDOWS:
        return {"creationflags": 0x00000200 | 0x08000000}  # new process group, no window
    return {"start_new_session": True}
