"""What the viewer repaints, display by display, while it shows a live feed (or, with --idle, none).

Without a GPU, WebKit paints every update into a fresh bitmap the size of the region's bounding box
and the viewer blends it into the window, so the CPU cost of drawing follows the area repainted
and the number of updates. This tool preloads a small logger (repaint_log.cpp, compiled here) into
the viewer that records each region WebKit hands to GTK, runs the viewer against the simulator
under a private Xvfb, and reports updates per second, pixels per second, and how the updates
split by size: the whole window (the statistics bar to the footer), the tape alone, or small.

    /usr/bin/python3 gui/app/tools/repaints.py --build build [--seconds 15] [--idle]
        [--sim-arg=--rate=20 --sim-arg=--trade-rate=2] [--log regions.txt]
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
from harness import (empty_settings, free_port, port_open, start_xvfb, stop_process,  # noqa: E402
                     wait_until)

SETTLE = 6.0  # seconds for the page to load and the tape to fill before counting


def build_logger(workdir):
    library = os.path.join(workdir, "repaint_log.so")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["c++", "-std=c++20", "-O2", "-shared", "-fPIC", "-o", library,
                    os.path.join(HERE, "repaint_log.cpp"), *flags, "-ldl"], check=True)
    return library


def read_regions(path):
    """(time, rectangles, area, x, y, width, height) per repaint."""
    with open(path) as f:
        return [(float(t), *map(int, rest)) for t, *rest in (line.split() for line in f)]


def report(regions, seconds, window_area):
    if not regions:
        print("no repaints")
        return
    total = sum(r[2] for r in regions)
    print(f"updates: {len(regions) / seconds:.1f}/s; pixels repainted: {total / seconds / 1e6:.2f} M/s")
    classes = collections.Counter()
    for _, count, area, *_ in regions:
        if area >= window_area // 2:
            classes["half the window or more"] += 1
        elif area >= window_area // 8:
            classes["an eighth to a half (the tape alone)"] += 1
        else:
            classes["less than an eighth"] += 1
    for name, n in classes.most_common():
        print(f"  {name:40s} {n / seconds:6.1f}/s")
    several = sum(1 for r in regions if r[1] > 1)
    print(f"  updates painted as several rectangles   {several / seconds:6.1f}/s")
    print("most frequent bounding boxes (x, y, width, height):")
    for box, n in collections.Counter(r[3:] for r in regions).most_common(5):
        print(f"  {box}  {n / seconds:.1f}/s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--idle", action="store_true", help="start the viewer without a symbol")
    parser.add_argument("--sim-arg", action="append", default=[],
                        help="extra simulator option, e.g. --sim-arg=--rate=20 (repeatable)")
    parser.add_argument("--log", help="keep the raw region log here")
    opts = parser.parse_args()
    app = os.path.abspath(os.path.join(opts.build, "gui", "app", "tavrin"))
    sim_bin = os.path.abspath(os.path.join(opts.build, "sim", "tavrin-sim"))

    with tempfile.TemporaryDirectory() as workdir:
        library = build_logger(workdir)
        log = opts.log or os.path.join(workdir, "regions.txt")
        xvfb, display = start_xvfb()
        sim = viewer = None
        try:
            sim_port = free_port()
            sim = subprocess.Popen([sim_bin, "--port", str(sim_port), *opts.sim_arg],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            wait_until(lambda: port_open(sim_port), "the simulator")
            env = dict(os.environ, DISPLAY=display, NO_COLOR="1", GDK_BACKEND="x11",
                       LD_PRELOAD=library, TAVRIN_REPAINT_LOG=log, XDG_CONFIG_HOME=empty_settings())
            args = [app, "--port", str(sim_port)] + ([] if opts.idle else ["ABAT"])
            viewer = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.STDOUT)
            time.sleep(SETTLE)
            start = time.monotonic()
            time.sleep(opts.seconds)
            stop_process(viewer)
            viewer = None
        finally:
            stop_process(viewer)
            stop_process(sim)
            stop_process(xvfb)
        everything = read_regions(log)
    # The first paint after loading covers the whole view; the logger and this script read the
    # same monotonic clock.
    window_area = max((r[5] * r[6] for r in everything), default=1)
    report([r for r in everything if start <= r[0] <= start + opts.seconds], opts.seconds,
           window_area)


if __name__ == "__main__":
    main()
