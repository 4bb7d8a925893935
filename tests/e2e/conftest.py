"""Fixtures that run the real viewer against the gateway simulator under a private X display.

Every test gets its own simulator (on its own ports) and its own viewer process, driven through
WebKitWebDriver. Waiting is always for a condition in the page, the logs or a process, with a
generous deadline that only matters when something is broken.
"""

import ctypes
import json
import os
import select
import pathlib
import re
import socket
import subprocess
import sys

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.support.ui import WebDriverWait

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from harness import (DEADLINE, Capabilities, child_pids, free_port, port_open,  # noqa: E402
                     start_xvfb, stop_process, wait_until)


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=os.environ.get("TAVRIN_BUILD_DIR", str(REPO / "build")),
                     help="build directory holding gui/app/tavrin and sim/tavrin-sim")


@pytest.fixture(scope="session")
def binaries(request):
    build = pathlib.Path(request.config.getoption("--build-dir")).resolve()
    app = build / "gui" / "app" / "tavrin"
    sim = build / "sim" / "tavrin-sim"
    missing = [str(p) for p in (app, sim) if not os.access(p, os.X_OK)]
    if missing:
        pytest.skip("binaries not built: " + ", ".join(missing))
    return app, sim


def depth_payload(**members):
    """A "depth-update" payload as the native side writes it: every member present."""
    base = {"bids": [], "asks": [], "spread": None, "best_bid": None, "best_ask": None,
            "update_count": 1, "pressure": 1.0, "pressure_z": None, "cumulative_delta": 0.0,
            "upticks": 0, "downticks": 0}
    return dict(base, **members)


def alive(pid):
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


@pytest.fixture(scope="session")
def xdisplay():
    xvfb, display = start_xvfb()
    yield display
    stop_process(xvfb)


class WmStateWatcher:
    """Sees the window-state requests a client sends to the window manager.

    There is no window manager on the virtual display, so a window's always-on-top state only
    ever exists as the client's _NET_WM_STATE request to the root window. This listens on the
    root window as a window manager would and reports each request as ("add" | "remove", atom).
    """

    _SUBSTRUCTURE_NOTIFY = 1 << 19
    _CLIENT_MESSAGE = 33
    _ACTIONS = {0: "remove", 1: "add", 2: "toggle"}

    class _ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class _Event(ctypes.Union):
        _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]

    def __init__(self, display):
        x = self._x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetAtomName.restype = ctypes.c_void_p
        x.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._dpy = x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise RuntimeError("cannot open display " + display)
        x.XSelectInput(self._dpy, x.XDefaultRootWindow(self._dpy), self._SUBSTRUCTURE_NOTIFY)
        x.XFlush(self._dpy)
        self._net_wm_state = x.XInternAtom(self._dpy, b"_NET_WM_STATE", 0)
        self.requests = []

    def _atom_name(self, atom):
        if not atom:
            return None
        name = self._x.XGetAtomName(self._dpy, atom)
        text = ctypes.string_at(name).decode()
        self._x.XFree(name)
        return text

    def _drain(self):
        event = self._Event()
        while self._x.XPending(self._dpy):
            self._x.XNextEvent(self._dpy, ctypes.byref(event))
            if event.type != self._CLIENT_MESSAGE:
                continue
            msg = ctypes.cast(ctypes.byref(event), ctypes.POINTER(self._ClientMessage)).contents
            if msg.message_type == self._net_wm_state:
                action = self._ACTIONS.get(msg.data[0], str(msg.data[0]))
                for atom in msg.data[1:3]:
                    if atom:
                        self.requests.append((action, self._atom_name(atom)))

    def wait_for(self, request, timeout=DEADLINE):
        def seen():
            select.select([self._x.XConnectionNumber(self._dpy)], [], [], 0.05)
            self._drain()
            return request in self.requests
        wait_until(seen, f"the window-manager request {request}", timeout, interval=0)

    def close(self):
        self._x.XCloseDisplay(self._dpy)


class Sim:
    """One tavrin-sim: scripted when given a script, else its live market. It picks its own free
    ports (port 0) and names them in its log, unless a port is given."""

    def __init__(self, binary, workdir, script=None, port=0, extra=()):
        self.log_path = workdir / f"sim-{len(list(workdir.glob('sim-*.log')))}.log"
        args = [str(binary), "--port", str(port), *extra]
        if script is not None:
            script_path = self.log_path.with_suffix(".script")
            script_path.write_text(script)
            args += ["--script", str(script_path), "--control-port", "0"]
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, stdout=self._log, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, NO_COLOR="1"))
        self.port = self._logged_port("Gateway simulator listening on ")
        if script is not None:
            self.control_port = self._logged_port("Control port listening on ")

    def _logged_port(self, prefix):
        def find():
            if self.proc.poll() is not None:
                raise RuntimeError("tavrin-sim exited:\n" + self.log())
            match = re.search(re.escape(prefix) + r"[0-9.]+:(\d+)", self.log())
            return match and int(match.group(1))
        return wait_until(find, "the simulator to listen")

    def play(self, block):
        """Plays the script's `on control:<block>` to every session; returns once it is sent."""
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=DEADLINE) as s:
            s.sendall(block.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(64)
                if not chunk:
                    break
                answer += chunk
        assert answer == b"ok\n", f"control {block!r} answered {answer!r}"

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        stop_process(self.proc)
        self._log.close()


# One request returns the whole visible state, which keeps tests fast and their checks atomic.
_SNAPSHOT_JS = """
const text = (id) => document.getElementById(id).textContent;
const cls = (id) => document.getElementById(id).className;
const rows = (id) => [...document.getElementById(id).rows].map((r) => ({
  cls: r.className, cells: [...r.cells].map((c) => c.textContent),
  cellCls: [...r.cells].map((c) => c.className)}));
const btn = document.getElementById('connect-btn');
return {
  symbol: document.getElementById('symbol-input').value,
  button: btn.textContent, buttonCls: btn.className, buttonDisabled: btn.disabled,
  dot: cls('status-dot'), status: text('status-text'),
  statusTitle: document.getElementById('status-text').title,
  depth: document.getElementById('depth-slider').value, depthValue: text('depth-value'),
  company: text('company-info'),
  stats: Object.fromEntries(['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks']
    .map((id) => [id, [text(id), cls(id)]])),
  statsShown: getComputedStyle(document.getElementById('stats-bar')).display !== 'none',
  tob: [text('tob-bid'), text('tob-spread'), text('tob-ask')],
  spread: text('spread-display'), updates: text('update-count'), health: text('feed-health'),
  stale: document.getElementById('book-side').classList.contains('stale'),
  book: rows('book-body'), tape: rows('tas-body'),
  inputFocused: document.activeElement === document.getElementById('symbol-input'),
};
"""


# Records every command the page sends, by wrapping the bridge's message channel. The page keeps
# its own reference to invoke, so the channel underneath is the one place left to listen.
_SPY_JS = """
const channel = window.webkit.messageHandlers.tavrin;
if (!window.__sent) {
  window.__sent = [];
  const post = channel.postMessage;
  channel.postMessage = function (message) {
    window.__sent.push(JSON.parse(message));
    return post.call(this, message);
  };
}
window.__sent.length = 0;
"""

# Records every text the status line shows, so that short-lived states can be checked too.
_STATUS_RECORDER_JS = """
const status = document.getElementById('status-text');
window.__statusSeen = [];
new MutationObserver(() => window.__statusSeen.push(status.textContent))
  .observe(status, {childList: true, characterData: true, subtree: true});
"""


class App:
    """The real viewer under WebKitWebDriver, with its standard output captured."""

    def __init__(self, binary, display, workdir, args, attach=False, config_home=None):
        self.display = display
        index = len(list(workdir.glob('app-*.log')))
        self.log_path = workdir / f"app-{index}.log"
        self._log = open(self.log_path, "w")
        # The settings the viewer keeps between runs: a directory of this viewer's own unless a
        # test shares one between runs, and never the real ~/.config.
        self.config_home = pathlib.Path(config_home or workdir / f"config-{index}")
        self.config_home.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, DISPLAY=display, TAVRIN_AUTOMATION="1", NO_COLOR="1",
                   GDK_BACKEND="x11", XDG_CONFIG_HOME=str(self.config_home))
        env.pop("WAYLAND_DISPLAY", None)
        port = free_port()
        self._viewer_proc = None
        driver_args = ["WebKitWebDriver", f"--port={port}"]
        caps = {"webkitgtk:browserOptions": {"binary": str(binary), "args": [str(a) for a in args]}}
        if attach:
            # Started here and attached to through its inspector server, so that a new session
            # can attach again to the same viewer: WebKit ends a session whose page's web
            # process dies.
            inspector = free_port()
            self._viewer_proc = subprocess.Popen(
                [str(binary), *[str(a) for a in args]], stdout=self._log, stderr=subprocess.STDOUT,
                env=dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}"))
            wait_until(lambda: port_open(inspector), "the viewer's inspector server")
            driver_args.append(f"--target=127.0.0.1:{inspector}")
            caps = {"webkitgtk:browserOptions": {}}
        # Otherwise the driver starts the viewer as its child, and its log lands in this file too.
        self._driver_proc = subprocess.Popen(driver_args, env=env, stdout=self._log,
                                             stderr=subprocess.STDOUT)
        wait_until(lambda: port_open(port), "WebKitWebDriver")
        self._new_session = lambda: webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                                     options=Capabilities(caps))
        self.driver = self._new_session()
        self.driver.set_script_timeout(DEADLINE)
        self.pid = self._viewer_proc.pid if attach else wait_until(
            lambda: next(iter(child_pids(self._driver_proc.pid)), None), "the viewer process")
        self.page_loaded()

    def attach_again(self):
        """A new session on the same viewer (started with attach=True), once one can be had: the
        old one ends with the web process of its page."""
        try:
            self.driver.quit()
        except WebDriverException:
            pass

        def attached():
            try:
                return self._new_session()
            except WebDriverException:
                return None
        self.driver = wait_until(attached, "a new WebDriver session")
        self.driver.set_script_timeout(DEADLINE)

    def page_loaded(self):
        """Waits for the page's start-up, then starts recording what it sends and shows."""
        # Start-up ends with the focus in the symbol input unless the state says connected.
        self.wait(lambda s: s["inputFocused"] or s["button"] == "Disconnect", "page start-up")
        self.js(_SPY_JS)
        self.js(_STATUS_RECORDER_JS)

    # -- page access ----------------------------------------------------------------------------

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def snapshot(self):
        return self.js(_SNAPSHOT_JS)

    def drawn(self):
        """The snapshot once the page has drawn two more frames: the figures outside the ladder
        are written in the frame after the ladder's, so an event handed over just before has
        reached all of the page."""
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));")
        return self.snapshot()

    def wait(self, predicate, what, timeout=DEADLINE):
        """Waits until predicate(snapshot) holds and returns that snapshot."""
        found = {}

        def check(_driver):
            found["s"] = self.snapshot()
            return predicate(found["s"])

        try:
            WebDriverWait(self.driver, timeout, poll_frequency=0.02).until(check)
        except Exception as e:
            raise AssertionError(f"timed out waiting for {what}; page: {found.get('s')}\n"
                                 f"app log:\n{self.log()[-3000:]}") from e
        return found["s"]

    def sent(self):
        """Commands sent since the last call, as (name, arguments) pairs."""
        sent = self.js("const s = window.__sent.slice(); window.__sent.length = 0; return s;")
        return [(name, json.loads(args)) for name, args in sent]

    def status_seen(self):
        return self.js("return window.__statusSeen")

    def native_state(self):
        """The native side's state as get_state reports it, asked through the page's bridge."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__TAVRIN__.invoke('get_state').then(done, (e) => done({error: String(e)}));")

    def deliver(self, event, payload):
        """Hands an event to the page's own handlers, exactly as the native side does."""
        self.js("window.__TAVRIN__.deliver(arguments[0], arguments[1])", event, json.dumps(payload))

    def connect(self, symbol):
        """Types the symbol and presses Enter, then waits for the live feed's report."""
        symbol_input = self.element("symbol-input")
        symbol_input.clear()
        symbol_input.send_keys(symbol + "\ue007")  # Enter
        return self.wait(lambda s: s["status"] == symbol.strip().upper()
                         and s["button"] == "Disconnect", "the live feed of " + symbol)

    def reload(self):
        self.driver.refresh()
        self.page_loaded()

    def element(self, element_id):
        return self.driver.find_element("id", element_id)

    def log(self):
        self._log.flush()
        return self.log_path.read_text(errors="replace")

    def wait_log(self, needle, what=None, timeout=DEADLINE):
        wait_until(lambda: needle in self.log(), what or repr(needle), timeout)

    def window_titles(self):
        """Titles of the viewer's full-size X windows, as the native side set them (the
        document's title does not show there). Small helper windows that GTK keeps, which
        may carry the product name too, are left out."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                              env=dict(os.environ, DISPLAY=self.display)).stdout
        titles = []
        for line in tree.splitlines():
            named = re.match(r'\s*0x[0-9a-f]+ "([^"]*)".*?\s(\d+)x(\d+)[+-]', line)
            if named and "Quillmark" in named.group(1) and int(named.group(2)) >= 700:
                titles.append(named.group(1))
        return titles

    def process_alive(self):
        return alive(self.pid)

    def close(self):
        try:
            self.driver.quit()
        except WebDriverException:
            pass  # the viewer may already have closed its window itself
        stop_process(self._driver_proc)
        stop_process(self._viewer_proc)
        if alive(self.pid):
            os.kill(self.pid, 9)
        self._log.close()


@pytest.fixture
def sim_factory(binaries, tmp_path):
    sims = []

    def start(script, port=0):
        sim = Sim(binaries[1], tmp_path, script, port)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def app_factory(binaries, xdisplay, tmp_path):
    apps = []

    def start(sim_port, *args, attach=False, config_home=None):
        app = App(binaries[0], xdisplay, tmp_path, ["--host", "127.0.0.1", "--port", sim_port, *args],
                  attach, config_home)
        apps.append(app)
        return app

    yield start
    for app in apps:
        app.close()
