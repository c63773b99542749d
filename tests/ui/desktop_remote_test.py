#!/usr/bin/env python3
"""The desktop program's remote access, reached from another machine's
network: the program runs in a network namespace of the test's own whose
only outside link is a veth pair to a second namespace, the "phone". Both
ends carry addresses inside those namespaces only (10.87.0.1 and 10.87.0.2);
nothing leaves the machine.

In the window (under Xvfb, driven by the X server's input and the
end-to-end build's page probe): the remote-access view offers this
computer's addresses, 127.0.0.1 first and selected (the listener's current
address), and the namespace's own; with that address chosen, the switch and
the confirmation dialog's default button turn the listener on, and the
second namespace reaches the agent's /health there. The same window says
that built-in HTTPS is not part of the desktop app and why, does not warn
that its page was opened without HTTPS, shows no address where nothing
listens on Home, and says on the System view that the app updates itself.

Run as `desktop_remote_test.py BIN SHOTS_DIR`; exit 77 when a tool is
missing or namespaces cannot be made here.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_test as dt  # noqa: E402

HERE, PHONE = "10.87.0.1", "10.87.0.2"


def sh(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw)


def dialog_at(title):
    """Where a mapped top-level window with this name is: x, y, width, height."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.search(r'"' + re.escape(title) + r'":.*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', line)
        if m:
            w, h, x, y = map(int, m.groups())
            return x, y, w, h
    return None


def from_phone(phone_pid, url):
    """GET url from the second namespace: (status, body) or None."""
    code = ("import sys, urllib.request\n"
            "try:\n"
            "  r = urllib.request.urlopen(sys.argv[1], timeout=5)\n"
            "  print(r.status); print(r.read().decode())\n"
            "except Exception as e:\n"
            "  print(0); print(e)\n")
    r = subprocess.run(["nsenter", f"--net=/proc/{phone_pid}/ns/net", sys.executable, "-c", code, url],
                       capture_output=True, text=True, timeout=30)
    lines = r.stdout.split("\n", 1)
    return (int(lines[0]) if lines[0].strip().isdigit() else 0), (lines[1] if len(lines) > 1 else r.stderr)


def inner(binary, shots, phone_pid):
    home = tempfile.mkdtemp(prefix="orim-ui-remote-")
    prog = None
    try:
        _, env = dt.fresh_home(home)
        prog = dt.Program(binary, home, env)
        prog.ready("the app", "document.querySelector('main') && 1")
        x = dt.X()
        dt.skip_first_run(prog, x)

        # Home: in the app nothing listens at the configured address.
        prog.probe.go("#/")
        prog.ready("Home's address", "document.querySelector('[data-view=\"bind-desktop\"]') && 1")
        assert not prog.ready("Home's text", "document.querySelector('main').textContent") \
            .count("127.0.0.1:"), "Home shows a loopback address in the app"

        # System: the app updates itself; the view does not say otherwise.
        prog.probe.go("#/system")
        prog.ready("the System view's updates", "document.querySelector('[data-view=\"update-desktop\"]') && 1")

        # Access: what the app supports, and why built-in HTTPS is not there.
        prog.probe.go("#/access")
        at = prog.find("the listener's address", '[data-view="remote"] #remote-bind')
        opts = prog.probe.eval("Array.prototype.map.call(document.querySelectorAll('#remote-bind option'),"
                               " function (o) { return o.value; })")
        assert opts == ["127.0.0.1", HERE], f"offered addresses: {opts}"
        assert prog.probe.eval("document.querySelector('#remote-bind').value") == "127.0.0.1", \
            "the listener's current address is not the one selected"
        assert prog.probe.eval("document.querySelector('#access-tls option[value=\"builtin\"]').disabled"), \
            "the window offers built-in HTTPS"
        assert prog.probe.eval("document.querySelector('[data-view=\"builtin-desktop\"]') && 1"), \
            "no word on why built-in HTTPS is not in the app"
        assert not prog.probe.eval("document.querySelector('[data-view=\"access\"] .notice.warn') && 1"), \
            "the window warns that its page was opened without HTTPS"
        dt.grab(os.path.join(shots, "desktop-remote-off.png"))

        # The namespace's address, then the switch and the dialog's default.
        prog.probe.eval(f"(function () {{ var s = document.querySelector('#remote-bind'); s.value = '{HERE}';"
                        " s.dispatchEvent(new Event('change', {bubbles: true})); return 1; })()")
        at = prog.find("the switch", '[data-view="remote"] #remote-on')
        x.click(at["x"], at["y"])
        dx, dy, dw, dh = dt.until("the confirmation dialog", lambda: dialog_at("Turn on remote access?"), limit=30)
        # Its buttons share the bottom row, "Turn On" first (on the left).
        x.click(dx + dw // 4, dy + dh - 16)
        text = prog.ready("remote access on", "(function () { var e = document.querySelector('[data-view=\"remote\"]');"
                          " var t = e ? e.textContent : ''; return t.indexOf('http://') >= 0 ? t : null; })()")
        m = re.search(r"http://" + re.escape(HERE) + r":(\d+)/", text)
        assert m, f"the listener's address is not {HERE}: {text}"
        url = m.group(0)
        dt.grab(os.path.join(shots, "desktop-remote-on.png"))

        # The other machine reaches it.
        status, body = dt.until("the agent from the second namespace",
                                lambda: (lambda r: r if r[0] == 200 else None)(from_phone(phone_pid, url + "health")),
                                limit=30)
        assert json.loads(body).get("ok") is True, f"/health from the second namespace: {body}"
        print("ok")
        return 0
    except AssertionError as e:
        return dt.failed(e, shots, "desktop-remote-failed.png", home)
    finally:
        if prog:
            prog.stop()
        shutil.rmtree(home, ignore_errors=True)


def namespaces(binary, shots, source):
    """Inside a new user and network namespace: a second network namespace
    linked by a veth pair, then the window test under its own X server."""
    phone = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
    try:
        net = f"/proc/{phone.pid}/ns/net"
        # The child's own namespace once it exists.
        dt.until("the second namespace", lambda: os.readlink(net) != os.readlink("/proc/self/ns/net"), limit=10)
        try:
            sh("ip", "link", "set", "lo", "up")
            sh("ip", "link", "add", "orim0", "type", "veth", "peer", "name", "orim1", "netns", str(phone.pid))
            sh("ip", "addr", "add", f"{HERE}/24", "dev", "orim0")
            sh("ip", "link", "set", "orim0", "up")
            for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", f"{PHONE}/24", "dev", "orim1"],
                        ["ip", "link", "set", "orim1", "up"]):
                sh("nsenter", f"--net={net}", *cmd)
        except subprocess.CalledProcessError as e:
            print(f"skip: cannot link two network namespaces here: {' '.join(e.cmd)}: {e.stderr.strip()}")
            return 77
        xsession = os.path.join(source, "tests", "fakes", "x", "xsession")
        r = subprocess.run([xsession, "--screen", f"{dt.W}x{dt.H}x24", sys.executable, os.path.abspath(__file__),
                            "--inner", binary, shots, str(phone.pid)])
        return r.returncode
    finally:
        phone.terminate()
        phone.wait(30)


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    if len(sys.argv) >= 5 and sys.argv[1] == "--ns":
        sys.exit(namespaces(*sys.argv[2:5]))
    binary, shots = sys.argv[1:3]
    source = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    for tool in ("Xvfb", "dbus-run-session", "ffmpeg", "unshare", "nsenter", "ip", "xwininfo"):
        if not shutil.which(tool):
            print(f"skip: no {tool}")
            sys.exit(77)
    if not os.path.exists(binary):
        print(f"skip: no {binary}")
        sys.exit(77)
    probe = subprocess.run(["unshare", "-Urn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"skip: no user and network namespace here: {probe.stderr.strip()}")
        sys.exit(77)
    os.makedirs(shots, exist_ok=True)
    r = subprocess.run(["unshare", "-Urn", sys.executable, os.path.abspath(__file__), "--ns", binary, shots, source])
    sys.exit(r.returncode)


if __name__ == "__main__":
    main()
