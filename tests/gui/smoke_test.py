"""Smoke test of the real program: under a private Xvfb, the viewer starts against the gateway
simulator with a symbol, its page loads from the embedded origin, and depth updates reach the
page through the bridge. Driven through WebKitWebDriver; every wait is for a condition, with a
deadline that only matters when something is broken."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import WebDriverException

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import (Capabilities, child_pids, free_port, port_open, start_xvfb,  # noqa: E402
                     stop_process, wait_until)

DEADLINE = 30.0


CHECKS = {}


def check(fn):
    CHECKS[fn.__name__] = fn
    return fn


@check
def page_loads_from_the_application_origin(driver, log):
    assert driver.current_url == "quillmark://app/index.html", driver.current_url
    assert driver.title == "Quillmark"
    assert driver.execute_script("return typeof window.__TAVRIN__.invoke") == "function"


@check
def depth_updates_reach_the_page(driver, log):
    payload = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.__TAVRIN__.listen('depth-update', (e) => done(e.payload));""")
    assert isinstance(payload["bids"], list) and payload["update_count"] > 0, payload
    state = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.__TAVRIN__.invoke('get_state').then(done, (e) => done({error: e}));""")
    assert state["connected"] is True and state["symbol"] == "ABAT", state


@check
def bridge_refuses_unknown_commands_with_a_plain_string(driver, log):
    error = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        window.__TAVRIN__.invoke('Connect', {}).then(() => done('resolved'), done);""")
    assert error == 'Unknown command "Connect"', error


@check
def policy_blocks_inline_scripts(driver, log):
    ran = driver.execute_script("""
        const s = document.createElement('script');
        s.textContent = 'window.__inline = true;';
        document.body.appendChild(s);
        return window.__inline === true;""")
    assert ran is False, "an inline script ran despite the content-security policy"



def exit_status_of(pid):
    """The process's state letter, or None once it is gone (reaped or never existed)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--sim", required=True)
    opts = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="quillmark-smoke-")
    app_log_path = os.path.join(workdir, "app.log")
    xvfb = sim = webdriver_proc = driver = None
    passed = failed = 0
    try:
        xvfb, display = start_xvfb()
        sim_port = free_port()
        sim = subprocess.Popen([opts.sim, "--port", str(sim_port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.STDOUT, env=dict(os.environ, NO_COLOR="1"))
        wait_until(lambda: port_open(sim_port), "the simulator to listen")

        # Settings of this run's own, never the real ~/.config.
        env = dict(os.environ, DISPLAY=display, TAVRIN_AUTOMATION="1", NO_COLOR="1",
                   GDK_BACKEND="x11", XDG_CONFIG_HOME=os.path.join(workdir, "config"))
        env.pop("WAYLAND_DISPLAY", None)
        driver_port = free_port()
        app_log = open(app_log_path, "w")
        webdriver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={driver_port}"], env=env,
                                          stdout=app_log, stderr=subprocess.STDOUT)
        wait_until(lambda: port_open(driver_port), "WebKitWebDriver")
        caps = {"webkitgtk:browserOptions": {
            "binary": opts.app, "args": ["abat", "--port", str(sim_port)]}}
        driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{driver_port}",
                                  options=Capabilities(caps))
        driver.set_script_timeout(DEADLINE)

        def log():
            app_log.flush()
            with open(app_log_path, errors="replace") as f:
                return f.read()

        wait_until(lambda: re.search(r"INFO tavrin_gui: Starting Tavrin GUI \(GTK 3\.", log()),
                   "the start line")
        app_pid = wait_until(lambda: next(iter(child_pids(webdriver_proc.pid)), None),
                             "the viewer process")
        for name, fn in CHECKS.items():
            try:
                fn(driver, log)
                print(f"ok {name}")
                passed += 1
            except Exception as e:  # report every check, then fail the run
                print(f"FAILED {name}: {e}")
                failed += 1
        # Last: the close_window command ends the program, which is the only window.
        try:
            # The window may be gone before the answer reaches the page: nobody waits for it.
            try:
                driver.execute_script("window.__TAVRIN__.invoke('close_window');")
            except WebDriverException:
                pass  # the session may lose its window while the script call returns
            wait_until(lambda: exit_status_of(app_pid) in (None, "Z"), "the viewer to exit")
            print("ok close_window_ends_the_program")
            passed += 1
        except Exception as e:
            print(f"FAILED close_window_ends_the_program: {e}")
            failed += 1
        if failed:
            print(log()[-4000:])
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        for proc in (webdriver_proc, sim, xvfb):
            stop_process(proc)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
