#!/usr/bin/env python3
"""Writes fernet_cases.txt: Fernet tokens built independently of the C++ code
(HMAC from hashlib, AES-128-CBC from the openssl command line).

Each line: name, expect ("ok" or "bad"), key, token, plaintext as hex;
fields separated by one tab.
"""
import base64, hashlib, hmac, struct, subprocess

KEY = base64.urlsafe_b64decode("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=")
OTHER = bytes(range(32))
IV = bytes(range(16))


def aes(key, iv, data, pad=True):
    cmd = ["openssl", "enc", "-aes-128-cbc", "-K", key[16:].hex(), "-iv", iv.hex()]
    if not pad:
        cmd.append("-nopad")
    return subprocess.run(cmd, input=data, capture_output=True, check=True).stdout


def token(key, ts, iv, ct, version=0x80, mac_key=None):
    body = bytes([version]) + struct.pack(">Q", ts) + iv + ct
    mac = hmac.new((mac_key or key)[:16], body, hashlib.sha256).digest()
    return base64.urlsafe_b64encode(body + mac).decode()


def key_text(key):
    return base64.urlsafe_b64encode(key).decode()


rows = []
def ok(name, key, tok, plain):
    rows.append((name, "ok", key_text(key), tok, plain.hex()))
def bad(name, key, tok):
    rows.append((name, "bad", key_text(key), tok, ""))

T = 499162800
ok("plain hello", KEY, token(KEY, T, IV, aes(KEY, IV, b"hello")), b"hello")
ok("empty plaintext", KEY, token(KEY, T, IV, aes(KEY, IV, b"")), b"")
ok("one full block", KEY, token(KEY, T, IV, aes(KEY, IV, b"0123456789abcdef")), b"0123456789abcdef")
ok("time zero", KEY, token(KEY, 0, IV, aes(KEY, IV, b"old")), b"old")
ok("far future time", KEY, token(KEY, 2**63 + 5, IV, aes(KEY, IV, b"later")), b"later")
ok("json text", OTHER, token(OTHER, T, IV, aes(OTHER, IV, b'{"a": "\\u00e9"}')), b'{"a": "\\u00e9"}')

good = token(KEY, T, IV, aes(KEY, IV, b"hello"))
raw = bytearray(base64.urlsafe_b64decode(good))
raw[-1] ^= 1
bad("incorrect mac", KEY, base64.urlsafe_b64encode(bytes(raw)).decode())
raw = bytearray(base64.urlsafe_b64decode(good))
raw[30] ^= 1
bad("changed ciphertext", KEY, base64.urlsafe_b64encode(bytes(raw)).decode())
bad("other key", OTHER, good)
bad("signed with other key", KEY, token(KEY, T, IV, aes(KEY, IV, b"hello"), mac_key=OTHER))
bad("version 0x81", KEY, token(KEY, T, IV, aes(KEY, IV, b"hello"), version=0x81))
bad("no ciphertext", KEY, token(KEY, T, IV, b""))
bad("ciphertext not whole blocks", KEY, token(KEY, T, IV, aes(KEY, IV, b"hello")[:15]))
bad("padding error", KEY, token(KEY, T, IV, aes(KEY, IV, b"0123456789abcdef", pad=False)))
bad("incorrect iv", KEY, token(KEY, T, bytes(16), aes(KEY, IV, b"hello")))
bad("too short", KEY, base64.urlsafe_b64encode(base64.urlsafe_b64decode(good)[:40]).decode())
bad("invalid base64", KEY, good[:10] + "%" + good[11:])
bad("missing padding", KEY, good.rstrip("="))
bad("empty", KEY, "")

with open("fernet_cases.txt", "w") as f:
    for r in rows:
        f.write("\t".join(r) + "\n")
