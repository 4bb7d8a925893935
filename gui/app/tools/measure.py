"""Measures the viewer against the gateway simulator under a private Xvfb: the time from the
process start to the first depth update drawn in the page, and CPU use and resident memory of
the viewer, its WebKit helper processes and the X server while it shows a live feed (or, with
--idle, no feed at all). CPU is CPU-seconds consumed per wall-second, in % of one core, which
holds up better on a shared machine than a sampled percentage.

    /usr/bin/python3 gui/app/tools/measure.py --build build [--runs 5] [--seconds 30] [--repeat 3]
        [--idle] [--sim-arg=--rate=2000 --sim-arg=--trade-rate=100]
"""

import argparse
import contextlib
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from harness import (Capabilities, child_pids, empty_settings, family, free_port,  # noqa: E402
                     name_of, port_open, start_xvfb, stop_process, wait_until, web_process)

from selenium import webdriver  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def process_start_epoch(pid):
    with open(f"/proc/{pid}/stat") as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return time.time() - uptime + start_ticks / TICKS


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@contextlib.contextmanager
def driven_viewer(app, display, args):
    """The viewer started through WebKitWebDriver under automation, for scripts that need to look
    into its page; yields the session and the viewer's pid, and ends both."""
    env = dict(os.environ, DISPLAY=display, TAVRIN_AUTOMATION="1", NO_COLOR="1", GDK_BACKEND="x11",
               XDG_CONFIG_HOME=empty_settings())
    port = free_port()
    drv = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: port_open(port), "WebKitWebDriver")
        caps = {"webkitgtk:browserOptions": {"binary": app, "args": args}}
        driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                  options=Capabilities(caps))
        pid = wait_until(lambda: next(iter(child_pids(drv.pid)), None), "the viewer")
        try:
            yield driver, pid
        finally:
            try:
                driver.quit()
            except Exception:
                pass  # closing the session closes the window, which ends the viewer
    finally:
        stop_process(drv)


def startup_run(app, display, sim_port):
    with driven_viewer(app, display, ["ABAT", "--port", str(sim_port)]) as (driver, pid):
        started = process_start_epoch(pid)
        wait_until(lambda: driver.execute_script(
            "const e = document.getElementById('update-count');"
            "return e && e.textContent !== 'Updates: 0';"), "the first depth update")
        return time.time() - started


def steady_run(app, display, sim_port, seconds, xvfb_pid, idle):
    env = dict(os.environ, DISPLAY=display, NO_COLOR="1", GDK_BACKEND="x11",
               XDG_CONFIG_HOME=empty_settings())
    args = [app, "--port", str(sim_port)] + ([] if idle else ["ABAT"])
    proc = subprocess.Popen(args, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        # Let the page load and the feed settle before counting.
        wait_until(lambda: len(family(proc.pid)) >= 3, "the WebKit helper processes")
        time.sleep(5)
        pids = family(proc.pid) + [xvfb_pid]
        before = {p: cpu_seconds(p) for p in pids}
        t0 = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - t0
        rows = []
        for p in pids:
            rows.append((name_of(p), 100.0 * (cpu_seconds(p) - before[p]) / elapsed, rss_kib(p)))
        return rows
    finally:
        stop_process(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5, help="start-up runs (0: none)")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--repeat", type=int, default=1, help="steady runs, each a fresh viewer")
    parser.add_argument("--idle", action="store_true", help="start the viewer without a symbol")
    parser.add_argument("--sim-arg", action="append", default=[],
                        help="extra simulator option, e.g. --sim-arg=--trade-rate=0 (repeatable)")
    opts = parser.parse_args()
    app = os.path.abspath(os.path.join(opts.build, "gui", "app", "tavrin"))
    sim_bin = os.path.abspath(os.path.join(opts.build, "sim", "tavrin-sim"))

    xvfb, display = start_xvfb()
    sim_port = free_port()
    sim = subprocess.Popen([sim_bin, "--port", str(sim_port), *opts.sim_arg], stdout=subprocess.DEVNULL,
                           stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: port_open(sim_port), "the simulator")
        times = [startup_run(app, display, sim_port) for _ in range(opts.runs)]
        if times:
            print("start-up to first depth update drawn (s): " +
                  ", ".join(f"{t:.3f}" for t in times) + f"; median {statistics.median(times):.3f}")
        totals = []
        for run in range(opts.repeat):
            with open("/proc/loadavg") as f:
                load = f.read().split()[0]
            print(f"-- steady run {run + 1} ({'no feed' if opts.idle else 'ABAT'}, "
                  f"{opts.seconds:.0f} s, load average {load})")
            rows = steady_run(app, display, sim_port, opts.seconds, xvfb.pid, opts.idle)
            for name, cpu, rss in rows:
                print(f"{name:20s} CPU {cpu:5.1f} %   RSS {rss / 1024:6.1f} MiB")
            totals.append(sum(cpu for _, cpu, _ in rows))
            print(f"{'all of the above':20s} CPU {totals[-1]:5.1f} %")
        print("total CPU per run (% of one core): " + ", ".join(f"{t:.1f}" for t in totals) +
              f"; median {statistics.median(totals):.1f}")
    finally:
        stop_process(sim)
        stop_process(xvfb)


if __name__ == "__main__":
    main()
