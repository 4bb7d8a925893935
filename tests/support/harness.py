"""Process plumbing shared by the scripts that drive the real viewer: a private Xvfb, free
loopback ports, child processes, WebKitWebDriver capabilities, and condition waits whose deadline
only matters when something is broken."""

import atexit
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time

from selenium.webdriver.common.options import ArgOptions

DEADLINE = 20.0  # seconds; generous on a loaded two-core machine, only reached on failure


def wait_until(condition, what, timeout=DEADLINE, interval=0.02):
    """Polls condition until it returns a truthy value, which is returned."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def empty_settings():
    """A settings directory of its own for one viewer (its XDG_CONFIG_HOME), removed at exit. A
    viewer starts from the settings it kept last time (a feed that was running starts again, the
    zoom and the palette come back), so a measurement must not share them with another run or
    with the person running it."""
    path = tempfile.mkdtemp(prefix="quillmark-settings-")
    atexit.register(shutil.rmtree, path, True)
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def child_pids(pid):
    pids = []
    for task in pathlib.Path(f"/proc/{pid}/task").glob("*"):
        try:
            pids += [int(p) for p in (task / "children").read_text().split()]
        except OSError:
            pass
    return pids


def name_of(pid):
    """The process's name, or "" once it has gone: a short-lived helper of the viewer can exit
    between being listed and being looked at."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def family(pid):
    pids = [pid]
    for child in child_pids(pid):
        pids += family(child)
    return pids


def web_process(viewer_pid, timeout=60, other_than=None):
    """The pid of the viewer's WebKit web process, once it has started (and, when other_than is
    given, once one other than that pid runs)."""
    # /proc shows names cut to 15 characters.
    return wait_until(lambda: next((p for p in family(viewer_pid)
                                    if p != other_than and name_of(p).startswith("WebKitWebProc")),
                                   None),
                      "the web process", timeout=timeout)


def start_xvfb(size="1280x800"):
    """Starts a private Xvfb; -displayfd lets the server pick a free display number.
    Returns the process and its DISPLAY value."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size + "x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


def stop_process(proc):
    """Terminates proc (None is allowed) and reaps it, killing it if it will not go."""
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Capabilities(ArgOptions):
    """Capabilities written out by hand: Selenium's WebKitGTK options would add
    browserName "MiniBrowser", which WebKitWebDriver refuses for any other browser."""

    def __init__(self, caps):
        super().__init__()
        self._caps = caps

    def to_capabilities(self):
        return self._caps

    @property
    def default_capabilities(self):
        return {}
