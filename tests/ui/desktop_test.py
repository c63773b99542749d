#!/usr/bin/env python3
"""orim-agent-desktop shows the embedded web UI, and the page's writes carry
the window token.

Run as `desktop_test.py BIN SHOTS_DIR`: it starts itself again under
xvfb-run and a session bus. Inside, the desktop program runs on a fresh home
with the fake engine; the test waits until the screen shows the app (its
header with the current view's accent), takes a screenshot, switches the
language with a click, ticks the first checklist step from the keyboard
(Tab, Tab, Space: a POST the in-process API refuses without the window's
token), waits for the step in the program's database, takes another
screenshot and checks that no bar says the live updates are cut off. Exit 77 when Xvfb or the program is missing.
"""
import ctypes
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

W, H = 1280, 900
ACCENT = (27, 94, 138)  # the active view's pill in the light theme
WARN_BG = (253, 241, 214)  # the bar that says live updates are cut off


def grab(path=None):
    """The screen as raw RGB bytes (and a PNG at path)."""
    disp = os.environ["DISPLAY"]
    raw = subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", f"{W}x{H}", "-i", disp,
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        check=True, capture_output=True).stdout
    if path:
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", f"{W}x{H}",
                        "-i", disp, "-frames:v", "1", path], check=True)
    return raw


def accent_pixels(raw, rows=120, x0=0, x1=W, colour=ACCENT):
    """How many pixels of the top rows between x0 and x1 have the colour."""
    n = 0
    for y in range(rows):
        for x in range(x0, x1):
            i = 3 * (y * W + x)
            r, g, b = raw[i], raw[i + 1], raw[i + 2]
            if abs(r - colour[0]) < 14 and abs(g - colour[1]) < 14 and abs(b - colour[2]) < 14:
                n += 1
    return n


class X:
    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.d = self.x11.XOpenDisplay(None)
        assert self.d, "no X display"

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.d, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.d, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.d, 1, 0, 0)
        self.x11.XFlush(self.d)

    def key(self, keysym):
        code = self.x11.XKeysymToKeycode(self.d, keysym)
        self.xtst.XTestFakeKeyEvent(self.d, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.d, code, 0, 0)
        self.x11.XFlush(self.d)


XK_Tab, XK_space = 0xFF09, 0x0020


def until(what, pred, limit=90.0):
    """Polls pred (a check of the screen or a file) until it holds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.2)
    raise AssertionError(f"waited {limit:.0f} s for {what}")


def inner(binary, shots, source):
    home = tempfile.mkdtemp(prefix="orim-ui-desktop-")
    proc = None
    try:
        engine = os.path.join(home, "claude")
        scenario = os.path.join(home, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"version": "2.1.358 (Claude Code)"}, f)
        with open(engine, "w") as f:
            f.write(f"#!/bin/sh\nFAKE_ENGINE_SCENARIO='{scenario}' exec /usr/bin/python3 "
                    f"'{source}/tests/fakes/engine/engine.py' \"$@\"\n")
        os.chmod(engine, 0o755)
        # The first-run question and the trayless notice are answered: no
        # dialog stands over the window.
        data = f"{home}/.local/share/orim-agent"
        os.makedirs(data, mode=0o700)
        with open(f"{data}/desktop-state.json", "w") as f:
            json.dump({"first_run_done": True, "trayless_notice_shown": True}, f)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
                   XDG_CACHE_HOME=f"{home}/.cache", XDG_STATE_HOME=f"{home}/.local/state",
                   ORIM_AGENT_SKIP_ENGINE="1", ORIM_AGENT_SKIP_BUNDLE="1", ORIM_AGENT_API_PORT="0",
                   ORIM_AGENT_MCP_PORT="0", ORIM_AGENT_DESKTOP_SMOKE="2", ORIM_AGENT_CLAUDE_BIN=engine,
                   ORIM_AGENT_AUTO_UPDATE="off", GTK_THEME="Adwaita")
        env.pop("WAYLAND_DISPLAY", None)
        log = open(os.path.join(home, "desktop.log"), "w")
        proc = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
        # The current view's pill: on the right in Persian, on the left in English.
        until("the app on the screen", lambda: proc.poll() is None and accent_pixels(grab(), x0=W // 2) > 400)
        grab(os.path.join(shots, "desktop-fa.png"))
        x = X()
        # The language button: the header's far left in a right-to-left page
        # (under the window's own title bar).
        x.click(57, 52)
        until("the English layout", lambda: accent_pixels(grab(), x0=0, x1=W // 2) > 400)
        # From the language button: the engine check, then the first step's box.
        x.key(XK_Tab)
        x.key(XK_Tab)
        x.key(XK_space)

        def stored():
            db = f"{data}/orim-agent.db"
            if not os.path.exists(db):
                return None
            try:
                with sqlite3.connect(db, timeout=5) as c:
                    row = c.execute("select value from settings where key = 'setup.progress'").fetchone()
            except sqlite3.Error:
                return None
            return row and "engine" in json.loads(row[0])

        until("the ticked step in the database (a POST with the window token)", stored)
        shot = grab(os.path.join(shots, "desktop-en.png"))
        # The live events come over the window's own stream (no websockets
        # there): no bar says they are cut off.
        assert accent_pixels(shot, rows=100, colour=WARN_BG) < 200, "the page says its live updates are cut off"
        print("ok")
        return 0
    except AssertionError as e:
        print(f"FAIL: {e}")
        grab(os.path.join(shots, "desktop-failed.png"))
        try:
            print(open(os.path.join(home, "desktop.log")).read()[-3000:])
        except OSError:
            pass
        return 1
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
        if os.environ.get("KEEP"): print("kept", home)
        else: shutil.rmtree(home, ignore_errors=True)


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2], sys.argv[3], sys.argv[4]))
    binary, shots = sys.argv[1], sys.argv[2]
    source = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    for tool in ("xvfb-run", "dbus-run-session", "ffmpeg"):
        if not shutil.which(tool):
            print(f"skip: no {tool}")
            sys.exit(77)
    if not os.path.exists(binary):
        print(f"skip: no {binary}")
        sys.exit(77)
    os.makedirs(shots, exist_ok=True)
    r = subprocess.run(["xvfb-run", "-a", "-s", f"-screen 0 {W}x{H}x24", "dbus-run-session", sys.executable,
                        os.path.abspath(__file__), "--inner", binary, shots, source])
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
