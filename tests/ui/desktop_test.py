#!/usr/bin/env python3
"""orim-agent-desktop end to end under Xvfb with a session bus: the window
shows the embedded web UI, the page's writes carry the window token, links
leave through the window's events, a chat message gets its reply from the
fake engine, and the live view of the agent's browser runs over the window's
browser stream.

Run as `desktop_test.py BIN FAKES SEED SHOTS_DIR` (BIN the end-to-end build
of the program, FAKES the stand-ins program of the UI tests, SEED the data
folder seeder): it starts itself again under tests/fakes/x/xsession (an X
server and a session bus of its own).
Inside, the program runs on a fresh home with the fake engine and the
stand-in account service. The system browser there is a recorder: the
home's default handler of http and https links is a desktop entry whose
program writes the address to a file and opens nothing. The input is the X
server's (XTest); the page's probe socket (ORIM_AGENT_DESKTOP_PROBE, the
end-to-end build's) only says where the controls are and what the page shows.

First start: the app on the screen, the language switched with a click, the
first checklist step ticked from the keyboard (a POST the in-process API
refuses without the window's token), no bar saying the live updates are cut
off; the maker's sign-in button sends its sign-in page to the recorder.
Second start, signed in and with the agent's browser (a headless chromium on
a local page): a message typed into the chat gets the fake engine's reply,
whose outside link goes to the recorder while the window stays on the app;
the live view draws the agent's page and a click on it reaches that page.
Screenshots of each step go to SHOTS_DIR. Exit 77 when a tool is missing.
"""
import ctypes
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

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

    def type(self, text):
        """Lower-case letters, digits and blanks."""
        for ch in text:
            self.key(ord(ch))


XK_Tab, XK_space, XK_Return, XK_Escape = 0xFF09, 0x0020, 0xFF0D, 0xFF1B


class Probe:
    """The end-to-end program's page probe: one script a line, its value as JSON."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buf = b""

    def eval(self, script):
        if self.sock is None:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(30)
            s.connect(self.path)
            self.sock = s
        self.sock.sendall(script.replace("\n", " ").encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the page probe closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line) if line.strip() else None

    def where(self, selector, has=""):
        """The screen point at the middle of the first element that matches
        (and holds the text `has`), scrolled into view; None when none does."""
        return self.eval(f"""(function () {{
          var l = Array.prototype.slice.call(document.querySelectorAll({json.dumps(selector)}));
          var e = l.filter(function (x) {{ return x.textContent.indexOf({json.dumps(has)}) >= 0; }})[0];
          if (!e) return null;
          e.scrollIntoView({{block: "center", inline: "center"}});
          var r = e.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) return null;
          return {{x: Math.round(window.screenX + window.outerWidth - window.innerWidth + r.left + r.width / 2),
                   y: Math.round(window.screenY + window.outerHeight - window.innerHeight + r.top + r.height / 2),
                   w: r.width, h: r.height, left: r.left, top: r.top}};
        }})()""")

    def go(self, hash_):
        self.eval(f"location.hash = {json.dumps(hash_)}")

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock = None


def until(what, pred, limit=90.0):
    """Polls pred (a check of the screen or a file) until it holds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.2)
    raise AssertionError(f"waited {limit:.0f} s for {what}")


COUNTER = """<!doctype html><html><head><title>Counter</title></head><body style="margin:0">
<button id="b" style="position:absolute;left:0;top:0;width:400px;height:300px;font-size:40px">clicks: 0</button>
<script>var n=0;document.getElementById('b').onclick=function(){n++;
document.getElementById('b').textContent='clicks: '+n;document.title='clicked '+n;};</script>
</body></html>"""

REPLY = "The page you asked for: [the outside page](https://example.com/outside)"


def recorder(home):
    """The home's system browser: a desktop entry for http and https whose
    program appends each address to opened.txt."""
    opened = os.path.join(home, "opened.txt")
    prog = os.path.join(home, "opener")
    with open(prog, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
    os.chmod(prog, 0o755)
    apps = f"{home}/.local/share/applications"
    os.makedirs(apps, exist_ok=True)
    with open(f"{apps}/orim-test-opener.desktop", "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={prog} %u\nNoDisplay=true\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    os.makedirs(f"{home}/.config", exist_ok=True)
    with open(f"{home}/.config/mimeapps.list", "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=orim-test-opener.desktop\n"
                "x-scheme-handler/https=orim-test-opener.desktop\n")

    def lines():
        try:
            with open(opened) as f:
                return [l.strip() for l in f if l.strip()]
        except OSError:
            return []
    return lines


def agent_chromium(home):
    """A headless chromium on the counter page, reached over DevTools: its
    port, and the process."""
    page = os.path.join(home, "counter.html")
    with open(page, "w") as f:
        f.write(COUNTER)
    profile = os.path.join(home, "agent-chromium")
    args = ["chromium", "--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
            "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", f"--user-data-dir={profile}",
            "--window-size=800,600", f"file://{page}"]
    if os.getuid() == 0:
        args.insert(1, "--no-sandbox")
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home))
    port_file = os.path.join(profile, "DevToolsActivePort")
    until("the agent's chromium", lambda: os.path.exists(port_file) and open(port_file).read().split("\n")[0].strip())
    return int(open(port_file).read().split("\n")[0]), proc


def page_titles(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as r:
            return [t.get("title", "") for t in json.load(r) if t.get("type") == "page"]
    except OSError:
        return []


class Program:
    """One run of the desktop program on the test's home."""

    def __init__(self, binary, home, env):
        self.log_path = os.path.join(home, "desktop.log")
        self.probe_path = os.path.join(home, "probe.sock")
        if os.path.exists(self.probe_path):
            os.unlink(self.probe_path)
        log = open(self.log_path, "a")
        self.proc = subprocess.Popen([binary], env=dict(env, ORIM_AGENT_DESKTOP_PROBE=self.probe_path),
                                     stdout=log, stderr=subprocess.STDOUT)
        self.probe = Probe(self.probe_path)

    def alive(self):
        return self.proc.poll() is None

    def ready(self, what, script, limit=90.0):
        """Waits until the page's script gives a true value."""
        def check():
            if not self.alive():
                raise AssertionError(f"the program ended (code {self.proc.returncode}) before {what}")
            if not os.path.exists(self.probe_path):
                return None
            try:
                return self.probe.eval(script)
            except OSError:
                self.probe.close()
                return None
        return until(what, check, limit)

    def find(self, what, selector, has=""):
        """Where the element is once the page around it has settled: the
        same place twice in a row."""
        self.ready(what, f"document.querySelector({json.dumps(selector)}) && 1")
        last = [None]

        def settled():
            at = self.probe.where(selector, has)
            same = at is not None and at == last[0]
            last[0] = at
            return at if same else None
        return until(what, settled)

    def stop(self):
        self.probe.close()
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def fresh_home(home):
    """The program's data folder in a fresh home and its environment there.
    The first-run question and the trayless notice count as answered: no
    dialog stands over the window."""
    data = f"{home}/.local/share/orim-agent"
    os.makedirs(data, mode=0o700)
    with open(f"{data}/desktop-state.json", "w") as f:
        json.dump({"first_run_done": True, "trayless_notice_shown": True}, f)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", XDG_STATE_HOME=f"{home}/.local/state",
               ORIM_AGENT_SKIP_ENGINE="1", ORIM_AGENT_SKIP_BUNDLE="1", ORIM_AGENT_API_PORT="0",
               ORIM_AGENT_MCP_PORT="0", ORIM_AGENT_DESKTOP_SMOKE="2", ORIM_AGENT_AUTO_UPDATE="off",
               GTK_THEME="Adwaita", ORIM_AGENT_E2E="1")
    env.pop("WAYLAND_DISPLAY", None)
    return data, env


def skip_first_run(prog, x):
    """A fresh agent opens its set-up guide over the app: skip it with a
    click, as an owner would; the server keeps that, so later starts open
    straight into the app."""
    at = prog.find("the set-up guide's skip", '[data-view="first-run"][open] [data-action="skip-all"]')
    x.click(at["x"], at["y"])
    prog.ready("the set-up guide closed", "document.querySelector('[data-view=\"first-run\"][open]') ? null : 1")


def failed(err, shots, shot, home):
    """Reports a failed check with a screenshot and the program's log: 1."""
    print(f"FAIL: {err}")
    grab(os.path.join(shots, shot))
    try:
        print(open(os.path.join(home, "desktop.log")).read()[-3000:])
    except OSError:
        pass
    return 1


def inner(binary, fakes_bin, seed, shots, source):
    home = tempfile.mkdtemp(prefix="orim-ui-desktop-")
    prog = None
    fakes = None
    agent = None
    try:
        engine = os.path.join(home, "claude")
        scenario = os.path.join(home, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"version": "2.1.358 (Claude Code)"}, f)
        with open(engine, "w") as f:
            f.write(f"#!/bin/sh\nFAKE_ENGINE_SCENARIO='{scenario}' exec /usr/bin/python3 "
                    f"'{source}/tests/fakes/engine/engine.py' \"$@\"\n")
        os.chmod(engine, 0o755)
        opened = recorder(home)
        # The stand-in account service (and Bot API): its first line says
        # where it is and how to point the program at it.
        fakes = subprocess.Popen([fakes_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        hello = json.loads(fakes.stdout.readline())
        kelmo_url = hello["kelmo"]["url"]
        data, env = fresh_home(home)
        env.update(ORIM_AGENT_CLAUDE_BIN=engine,
                   # The seeder's key: the secrets it stores are read with it.
                   ORIM_AGENT_KEY_FILE=f"{data}/secret.key", **hello["kelmo"]["env"])
        env.pop("BROWSER", None)

        # ---- first start -------------------------------------------------
        prog = Program(binary, home, env)
        x = X()
        skip_first_run(prog, x)
        # The current view's pill: on the right in Persian, on the left in English.
        until("the app on the screen", lambda: prog.alive() and accent_pixels(grab(), x0=W // 2) > 400)
        grab(os.path.join(shots, "desktop-fa.png"))
        # The language is in the options menu at the foot of the side bar.
        at = prog.find("the options menu", '[data-action="menu"]')
        x.click(at["x"], at["y"])
        at = prog.find("English in the menu", '[data-lang="en"]')
        x.click(at["x"], at["y"])
        until("the English layout", lambda: accent_pixels(grab(), x0=0, x1=W // 2) > 400)
        # Escape closes the menu; then the first optional set-up step's
        # "not now", which the server keeps in setup.progress.
        x.key(XK_Escape)
        at = prog.find("an optional set-up step's not-now", '[data-view="checklist"] [data-action="skip"]')
        x.click(at["x"], at["y"])

        def stored():
            db = f"{data}/orim-agent.db"
            if not os.path.exists(db):
                return None
            try:
                with sqlite3.connect(db, timeout=5) as c:
                    row = c.execute("select value from settings where key = 'setup.progress'").fetchone()
            except sqlite3.Error:
                return None
            return row and len(json.loads(row[0])) > 0

        until("the ticked step in the database (a POST with the window token)", stored)
        shot = grab(os.path.join(shots, "desktop-en.png"))
        # The live events come over the window's own stream (no websockets
        # there): no bar says they are cut off.
        assert accent_pixels(shot, rows=100, colour=WARN_BG) < 200, "the page says its live updates are cut off"

        # The maker's sign-in: its page goes to the system browser through
        # the window's link event, never into the window.
        prog.ready("the probe", "1")
        # The app's own answers reach the page with their policy header (no
        # page may frame the app), and the app runs under it.
        prog.probe.eval("fetch('/').then(function (r) { window.__policy = [r.headers.get('Content-Security-Policy'),"
                        " r.headers.get('X-Frame-Options')].join('|'); }) && 1")
        policy = prog.ready("the policy of the app's own answer", "window.__policy || null")
        assert "frame-ancestors 'none'" in policy and policy.endswith("|DENY"), f"the app's answer: {policy}"
        prog.probe.go("#/account")
        at = prog.find("the sign-in button", '[data-view="account"][data-signed-in="false"] [data-action="kelmo-signin"]')
        x.click(at["x"], at["y"])
        signin = until("the sign-in page in the system browser",
                       lambda: [u for u in opened() if u.startswith(kelmo_url + "/oauth/authorize?")])
        assert len(signin) == 1, f"opened: {opened()}"
        assert prog.probe.eval("location.protocol + '//' + location.host") == "orim-app://localhost", \
            "the window left the app"
        grab(os.path.join(shots, "desktop-signin.png"))
        assert prog.stop() == 0, "the first start did not end with 0"

        # ---- second start: signed in, with the agent's browser -----------
        subprocess.run([seed, data], check=True)
        with open(scenario, "w") as f:
            json.dump({"version": "2.1.358 (Claude Code)",
                       "turn": [[{"init": "s1"}, {"text": REPLY}, {"result": {}}]]}, f)
        port, agent = agent_chromium(home)
        prog = Program(binary, home, dict(env, ORIM_AGENT_CDP_URL=f"http://127.0.0.1:{port}"))
        prog.ready("the app", "document.querySelector('main') && 1")
        prog.probe.go("#/chat")
        at = prog.find("the composer", '[data-view="chat"][data-ready] #composer-text')
        x.click(at["x"], at["y"])
        prog.ready("the composer's focus", "document.activeElement && document.activeElement.id === 'composer-text'")
        x.type("hello agent")
        x.key(XK_Return)
        link = prog.find("the engine's reply with its link", '[data-role="assistant"] .md a[href="https://example.com/outside"]')
        assert prog.probe.eval("Array.prototype.some.call(document.querySelectorAll('[data-role=\"user\"]'),"
                               " function (e) { return e.textContent.indexOf('hello agent') >= 0; })"), \
            "the sent message is not in the chat"
        grab(os.path.join(shots, "desktop-chat.png"))
        before = len(opened())
        x.click(link["x"], link["y"])
        until("the outside link in the system browser", lambda: "https://example.com/outside" in opened()[before:])
        assert prog.probe.eval("location.protocol + '//' + location.host") == "orim-app://localhost", \
            "the window left the app"

        # The live view of the agent's page over the window's browser stream.
        prog.probe.go("#/browser")
        at = prog.find("the agent's tab", '[data-view="tabs"] [data-tab] button', has="Counter")
        x.click(at["x"], at["y"])
        frame = prog.find("the live view's frame", '[data-view="live-surface"] img')
        src = "(document.querySelector('[data-view=\"live-surface\"] img') || {}).src"
        drawn = prog.probe.eval(src)
        # The button fills the page's top-left corner.
        x.click(int(frame["x"] - frame["w"] * 0.4), int(frame["y"] - frame["h"] / 2 + 20))
        until("the click in the agent's page", lambda: "clicked 1" in page_titles(port))
        # The view draws the page as the click left it.
        prog.ready("a new frame", f"{src} !== {json.dumps(drawn)}")
        grab(os.path.join(shots, "desktop-live.png"))
        print("ok")
        return 0
    except AssertionError as e:
        return failed(e, shots, "desktop-failed.png", home)
    finally:
        if prog:
            prog.stop()
        if agent:
            agent.terminate()
            agent.wait(30)
        if fakes:
            fakes.stdin.close()
            fakes.wait(30)
        if os.environ.get("KEEP"): print("kept", home)
        else: shutil.rmtree(home, ignore_errors=True)


def main():
    if len(sys.argv) >= 7 and sys.argv[1] == "--inner":
        sys.exit(inner(*sys.argv[2:7]))
    binary, fakes, seed, shots = sys.argv[1:5]
    source = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    for tool in ("Xvfb", "dbus-run-session", "ffmpeg", "chromium"):
        if not shutil.which(tool):
            print(f"skip: no {tool}")
            sys.exit(77)
    for f in (binary, fakes, seed):
        if not os.path.exists(f):
            print(f"skip: no {f}")
            sys.exit(77)
    os.makedirs(shots, exist_ok=True)
    xsession = os.path.join(source, "tests", "fakes", "x", "xsession")
    r = subprocess.run([xsession, "--screen", f"{W}x{H}x24", sys.executable,
                        os.path.abspath(__file__), "--inner", binary, fakes, seed, shots, source])
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
