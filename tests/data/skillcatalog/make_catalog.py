#!/usr/bin/env python3
"""Writes the project's stand-in catalogue and signs it.

Reads the skills under src/skillcatalog/data/skills/, writes
src/skillcatalog/data/catalog.json with their pinned files, signs its exact
bytes with catalog_key.pem (the project's own key pair; not for release)
into catalog.sig and writes the public half to public_key.txt. A release
swaps in the publisher's catalog.json, catalog.sig and public_key.txt.
"""
import hashlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "..", "src", "skillcatalog", "data")
KEY = os.path.join(HERE, "catalog_key.pem")


def files_of(slug):
    root = os.path.join(DATA, "skills", slug)
    out = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            full = os.path.join(dirpath, n)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            data = open(full, "rb").read()
            out.append({"path": rel, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    out.sort(key=lambda f: f["path"])
    return out


def tree_sha(files):
    text = b"".join(f["path"].encode() + b"\0" + f["sha256"].encode() + b"\n"
                    for f in sorted(files, key=lambda f: f["path"].encode()))
    return hashlib.sha256(text).hexdigest()


def main():
    files = files_of("report-design")
    entry = {
        "slug": "report-design",
        "name": "",
        "title_fa": "طراحی گزارش",
        "description": "Lay out a clear, printable report from Markdown.",
        "description_fa": "گزارشی مرتب و قابل چاپ از متن مارک‌داون بسازید.",
        "category": "files",
        "version": "1.0.0",
        "permissions": ["files", "shell"],
        "license": "MIT",
        "source": {"repo": "https://kelmo.example", "commit": "in-tree"},
        "files": files,
        "sha256": tree_sha(files),
        "size": sum(f["size"] for f in files),
        "pack": "kelmo",
        "scripts": [{"path": "kit/make_report.py", "caps": ["python"]}],
        "requires": ["python3"],
    }
    pack = {
        "slug": "kelmo",
        "group": "kelmo",
        "title_fa": "مهارت‌های کلمو",
        "description_fa": "مهارت‌های خود سازنده.",
        "category": "files",
        "version": "1.0.0",
        "license": "MIT",
        "source": {"repo": "https://kelmo.example", "commit": "in-tree"},
        "requires": ["python3"],
        "recommended": True,
        "members": ["report-design"],
    }
    doc = {"schema": 1, "packs": [pack], "entries": [entry], "bundles": {"default": ["report-design"]}}
    text = json.dumps(doc, ensure_ascii=False, indent=1).encode() + b"\n"
    path = os.path.join(DATA, "catalog.json")
    open(path, "wb").write(text)
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", KEY, "-in", path],
                         check=True, capture_output=True).stdout
    open(os.path.join(DATA, "catalog.sig"), "w").write(sig.hex() + "\n")
    der = subprocess.run(["openssl", "pkey", "-in", KEY, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    open(os.path.join(DATA, "public_key.txt"), "w").write(der[-32:].hex() + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
