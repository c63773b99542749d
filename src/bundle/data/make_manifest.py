#!/usr/bin/env python3
"""Writes manifest.json, the built-in tool manifest.

The download addresses, SHA-256 values and sizes are placeholders until the
pinned releases are filled in: each address names the release file on the
project's release page, its SHA-256 is the digest of the address text and
the size an estimate, so the document validates and nothing matches a real
download."""
import hashlib, json, os

def asset(url, size, fmt, exe):
    return {"url": url, "sha256": hashlib.sha256(url.encode()).hexdigest(), "size": size,
            "format": fmt, "exec": exe}

def rtk():
    v = "1.1.0"
    base = f"https://github.com/rtk-ai/rtk/releases/download/v{v}/"
    musl = asset(base + "rtk-x86_64-unknown-linux-musl.tar.gz", 5058221, "tar.gz", ["{dir}/rtk"])
    return {"id": "rtk", "name": "RTK (Rust Token Killer), Apache-2.0 edition", "version": v,
            "license": "Apache-2.0", "homepage": "https://github.com/rtk-ai/rtk", "command": "rtk",
            "assets": {
                "darwin-arm64": asset(base + "rtk-aarch64-apple-darwin.tar.gz", 4812345, "tar.gz", ["{dir}/rtk"]),
                "darwin-x64": asset(base + "rtk-x86_64-apple-darwin.tar.gz", 5001234, "tar.gz", ["{dir}/rtk"]),
                "linux-x64": musl,
                "linux-x64-musl": musl,
                "linux-arm64": asset(base + "rtk-aarch64-unknown-linux-gnu.tar.gz", 4923456, "tar.gz", ["{dir}/rtk"]),
                "win32-x64": asset(base + "rtk-x86_64-pc-windows-msvc.zip", 5234567, "zip", ["{dir}/rtk.exe"]),
            }}

def codegraph():
    v = "1.6.2"
    base = f"https://github.com/colbymchenry/codegraph/releases/download/v{v}/"
    def unix(p, size):
        return asset(base + f"codegraph-{p}.tar.gz", size, "tar.gz", [f"{{dir}}/codegraph-{p}/bin/codegraph"])
    def win(p, size):
        return asset(base + f"codegraph-{p}.zip", size, "zip",
                     [f"{{dir}}/codegraph-{p}/node.exe", "--liftoff-only", "--disable-warning=ExperimentalWarning",
                      f"{{dir}}/codegraph-{p}/lib/dist/bin/codegraph.js"])
    return {"id": "codegraph", "name": "CodeGraph", "version": v, "license": "MIT",
            "homepage": "https://github.com/colbymchenry/codegraph", "command": "codegraph",
            "assets": {
                "darwin-arm64": unix("darwin-arm64", 38123456), "darwin-x64": unix("darwin-x64", 39234567),
                "linux-x64": unix("linux-x64", 41345678), "linux-arm64": unix("linux-arm64", 40456789),
                "win32-x64": win("win32-x64", 36567890), "win32-arm64": win("win32-arm64", 35678901),
            }}

def uv():
    v = "0.13.4"
    base = f"https://github.com/astral-sh/uv/releases/download/{v}/"
    def unix(target, size):
        return asset(base + f"uv-{target}.tar.gz", size, "tar.gz", [f"{{dir}}/uv-{target}/uv"])
    def win(target, size):
        return asset(base + f"uv-{target}.zip", size, "zip", ["{dir}/uv.exe"])
    return {"id": "uv", "name": "uv (Python package and project manager)", "version": v,
            "license": "MIT OR Apache-2.0", "homepage": "https://github.com/astral-sh/uv", "command": "uv",
            "assets": {
                "darwin-arm64": unix("aarch64-apple-darwin", 17123456),
                "darwin-x64": unix("x86_64-apple-darwin", 18234567),
                "linux-x64": unix("x86_64-unknown-linux-gnu", 19345678),
                "linux-x64-musl": unix("x86_64-unknown-linux-musl", 19456789),
                "linux-arm64": unix("aarch64-unknown-linux-gnu", 18567890),
                "linux-arm64-musl": unix("aarch64-unknown-linux-musl", 18678901),
                "win32-x64": win("x86_64-pc-windows-msvc", 19789012),
                "win32-arm64": win("aarch64-pc-windows-msvc", 18890123),
            }}

def chromium():
    v = "158.0.8127.36"
    win_base = f"https://github.com/ungoogled-software/ungoogled-chromium-windows/releases/download/{v}-1.1/"
    mac_base = "https://github.com/ungoogled-software/ungoogled-chromium-macos/releases/download/157.0.8096.112-1.1/"
    mac_exe = ["{dir}/Chromium.app/Contents/MacOS/Chromium"]
    def win(arch, size):
        top = f"ungoogled-chromium_{v}-1.1_windows_{arch}"
        return asset(win_base + top + ".zip", size, "zip", [f"{{dir}}/{top}/chrome.exe"])
    return {"id": "chromium", "name": "Ungoogled Chromium", "version": v,
            "license": "BSD-3-Clause and third-party licenses",
            "homepage": "https://github.com/ungoogled-software/ungoogled-chromium", "command": "chromium",
            "assets": {
                "darwin-arm64": asset(mac_base + "ungoogled-chromium_157.0.8096.112-1.1_arm64-macos.dmg", 178123456, "dmg", mac_exe),
                "darwin-x64": asset(mac_base + "ungoogled-chromium_157.0.8096.112-1.1_x86-64-macos.dmg", 183234567, "dmg", mac_exe),
                "win32-x64": win("x64", 195345678),
                "win32-arm64": win("arm64", 187456789),
            }}

doc = {"tools": [rtk(), codegraph(), uv(), chromium()]}
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "manifest.json"), "w") as f:
    json.dump(doc, f, indent=2)
    f.write("\n")
