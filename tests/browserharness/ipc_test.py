"""Checks of the reviewed IPC module, run by the C++ test with its path.

The Windows pipe itself cannot run here; its pure parts (pipe name, token,
the .port record and the HMAC handshake over a socket pair) can.
"""
import importlib.util
import json
import os
import socket
import stat
import struct
import sys
import tempfile
import threading
import unittest

found = importlib.util.spec_from_file_location("_ipc", sys.argv.pop(1))
ipc = importlib.util.module_from_spec(found)
found.loader.exec_module(ipc)


class Framed:
    """Message framing over a stream socket, as a message-mode pipe gives it."""

    def __init__(self, sock):
        self.sock = sock

    def send_msg(self, data):
        self.sock.sendall(struct.pack(">I", len(data)) + data)

    def recv_msg(self, limit):
        head = self._exact(4)
        if head is None:
            return b""
        n = struct.unpack(">I", head)[0]
        if n > limit:
            return b""
        return self._exact(n) or b""

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf


class PurePipeParts(unittest.TestCase):
    def test_pipe_name_and_token(self):
        a, b = ipc.new_pipe_name(), ipc.new_pipe_name()
        self.assertNotEqual(a, b)
        self.assertRegex(a, r"^\\\\\.\\pipe\\orim-bh-[0-9a-f]{32}$")
        self.assertTrue(ipc.PIPE_RE.match(a))
        self.assertRegex(ipc.new_token(), r"^[0-9a-f]{64}$")

    def test_port_record_checks(self):
        pipe, token = ipc.new_pipe_name(), ipc.new_token()
        self.assertEqual(ipc.valid_port_record({"pipe": pipe, "token": token}), (pipe, token))
        for bad in [
            {"pipe": pipe},
            {"pipe": pipe, "token": token.upper()},
            {"pipe": pipe, "token": token[:-1]},
            {"pipe": "\\\\.\\pipe\\other-" + "0" * 32, "token": token},
            {"pipe": pipe + "0", "token": token},
            {"pipe": "\\\\remote\\pipe\\orim-bh-" + "0" * 32, "token": token},
            [pipe, token],
            None,
        ]:
            self.assertIsNone(ipc.valid_port_record(bad), bad)

    def test_port_file_round_trip(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bu-x.port")
            pipe, token = ipc.new_pipe_name(), ipc.new_token()
            ipc.write_port_file(path, pipe, token)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            self.assertEqual(os.listdir(d), ["bu-x.port"])
            self.assertEqual(ipc.read_port_file(path), (pipe, token))
            with open(path, "w") as f:
                f.write(json.dumps({"pipe": pipe, "token": token, "pad": "x" * 5000}))
            self.assertIsNone(ipc.read_port_file(path))
            self.assertIsNone(ipc.read_port_file(os.path.join(d, "none")))

    def handshake(self, server_token, client_token):
        a, b = socket.socketpair()
        result = {}

        def server():
            result["server"] = ipc.handshake_server(Framed(a), server_token)
            a.close()

        t = threading.Thread(target=server)
        t.start()
        try:
            result["client"] = ipc.handshake_client(Framed(b), client_token)
        finally:
            b.close()
            t.join()
        return result

    def test_handshake(self):
        token = ipc.new_token()
        self.assertEqual(self.handshake(token, token), {"server": True, "client": True})
        other = self.handshake(token, ipc.new_token())
        self.assertFalse(other["server"])
        self.assertFalse(other["client"])


class UnixSocket(unittest.TestCase):
    def test_serve_ping_request(self):
        with tempfile.TemporaryDirectory() as d:
            os.environ["BH_RUNTIME_DIR"] = d
            stop, ready = threading.Event(), threading.Event()
            t = threading.Thread(target=ipc.serve, args=("t1", lambda req: {"echo": req}), kwargs={"ready": ready.set, "stop": stop})
            t.start()
            try:
                self.assertTrue(ready.wait(10))
                path = ipc.sock_path("t1")
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                self.assertEqual(ipc.ping("t1"), os.getpid())
                self.assertEqual(ipc.request("t1", {"op": "x"}), {"echo": {"op": "x"}})
                self.assertIsNone(ipc.ping("other"))
            finally:
                stop.set()
                t.join()
            self.assertFalse(os.path.exists(path))
            with self.assertRaises(ipc.IPCError):
                ipc.base_path("../x")


if __name__ == "__main__":
    unittest.main()
