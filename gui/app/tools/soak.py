"""Memory soak: runs the viewer against a busy simulated stock under a private Xvfb and samples
the resident memory of `tavrin` and of its web process, to show whether either grows with the
events delivered. Not part of the test run; it takes as long as it is told to.

    /usr/bin/python3 gui/app/tools/soak.py --build build --minutes 60 \\
        [--rate 18000] [--trade-rate 100] [--every 30] [--window 5]

The simulator's --rate counts depth events, about 1.1 row changes each, so 18,000 is about 20,000
depth changes a second. Prints one line per sample and, at the end, each process's lowest and
highest resident memory per --window minutes, and its resident memory after the first minute and
at the end, with the change in per cent.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from harness import (empty_settings, free_port, port_open, start_xvfb, stop_process,  # noqa: E402
                     wait_until)
from measure import cpu_seconds, rss_kib, web_process  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--rate", type=float, default=18000.0, help="depth events per second")
    parser.add_argument("--trade-rate", type=float, default=100.0, help="trades per second")
    parser.add_argument("--every", type=float, default=30.0, help="seconds between samples")
    parser.add_argument("--log", default=os.devnull, help="file for the viewer's log")
    parser.add_argument("--window", type=float, default=5.0,
                        help="minutes per low-high line of the summary")
    opts = parser.parse_args()
    app = os.path.abspath(os.path.join(opts.build, "gui", "app", "tavrin"))
    sim_bin = os.path.abspath(os.path.join(opts.build, "sim", "tavrin-sim"))

    xvfb, display = start_xvfb()
    sim_port = free_port()
    sim = subprocess.Popen([sim_bin, "--port", str(sim_port), "--rate", str(opts.rate),
                            "--trade-rate", str(opts.trade_rate)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    viewer = None
    try:
        wait_until(lambda: port_open(sim_port), "the simulator")
        env = dict(os.environ, DISPLAY=display, NO_COLOR="1", GDK_BACKEND="x11",
                   XDG_CONFIG_HOME=empty_settings())
        log = open(opts.log, "w")
        viewer = subprocess.Popen([app, "ABAT", "--port", str(sim_port)], env=env,
                                  stdout=log, stderr=subprocess.STDOUT)
        web = web_process(viewer.pid)
        start = time.monotonic()
        cpu_start = {p: cpu_seconds(p) for p in (viewer.pid, web)}
        print(f"soak: {opts.minutes:g} min, {opts.rate:g} depth events/s, "
              f"{opts.trade_rate:g} trades/s; tavrin pid {viewer.pid}, web process pid {web}",
              flush=True)
        print("minute  tavrin RSS MiB  web RSS MiB  load", flush=True)
        samples = []
        end = start + opts.minutes * 60
        next_sample = start
        while True:
            now = time.monotonic()
            if viewer.poll() is not None:
                raise RuntimeError(f"the viewer exited during the soak ({viewer.returncode}); "
                                   f"Xvfb {'exited' if xvfb.poll() is not None else 'running'}")
            if now >= next_sample:
                with open("/proc/loadavg") as f:
                    load = f.read().split()[0]
                sample = ((now - start) / 60, rss_kib(viewer.pid) / 1024, rss_kib(web) / 1024)
                samples.append(sample)
                print(f"{sample[0]:6.1f}  {sample[1]:14.1f}  {sample[2]:11.1f}  {load}", flush=True)
                next_sample += opts.every
            if now >= end:
                break
            time.sleep(max(0.0, min(next_sample, end) - time.monotonic()))
        elapsed = time.monotonic() - start
        cpu = {p: 100 * (cpu_seconds(p) - cpu_start[p]) / elapsed for p in cpu_start}

        # Garbage collection makes the web process a saw-tooth, so one sample says little: each
        # window's low and high show whether the process settles or keeps climbing.
        print(f"per {opts.window:g} min: tavrin low-high MiB, web process low-high MiB")
        windows = {}
        for sample in samples:
            windows.setdefault(int(sample[0] // opts.window), []).append(sample)
        for index, window in sorted(windows.items()):
            lows_highs = [f"{min(s[i] for s in window):7.1f}-{max(s[i] for s in window):<7.1f}"
                          for i in (1, 2)]
            print(f"  {index * opts.window:5g}-{(index + 1) * opts.window:<5g} "
                  f"{lows_highs[0]}  {lows_highs[1]}")
        first = next((s for s in samples if s[0] >= 1.0), samples[-1])
        last = samples[-1]
        for i, name in ((1, "tavrin"), (2, "WebKitWebProcess")):
            change = 100 * (last[i] - first[i]) / first[i]
            print(f"{name}: {first[i]:.1f} MiB after {first[0]:.1f} min, {last[i]:.1f} MiB after "
                  f"{last[0]:.1f} min: {change:+.1f} %")
        print(f"CPU over the soak: tavrin {cpu[viewer.pid]:.1f} %, web process {cpu[web]:.1f} % "
              "of one core")
    finally:
        stop_process(viewer)
        stop_process(sim)
        stop_process(xvfb)


if __name__ == "__main__":
    main()
