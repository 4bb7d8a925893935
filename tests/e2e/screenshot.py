"""Takes docs/screenshot.png: the viewer on the simulator's live market, once the ladder and the
tape have filled. Run by scripts/screenshot.sh."""

import argparse
import pathlib
import subprocess
import sys
import tempfile

from conftest import App, Sim, start_xvfb, stop_process

WINDOW = "1100x600"  # the window's initial size, so the root window shows exactly the window


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--symbol", default="ABAT")
    opts = parser.parse_args()
    build = pathlib.Path(opts.build_dir).resolve()
    app_bin, sim_bin = build / "gui" / "app" / "tavrin", build / "sim" / "tavrin-sim"

    xvfb, display = start_xvfb(WINDOW)
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="quillmark-shot-"))
    sim = app = None
    try:
        sim = Sim(sim_bin, workdir, extra=["--seed", "7"])
        app = App(app_bin, display, workdir,
                  ["--host", "127.0.0.1", "--port", sim.port, "--depth", "14", opts.symbol])
        app.wait(lambda s: len(s["book"]) >= 20 and len(s["tape"]) >= 30
                 and s["stats"]["stat-zscore"][0] != "--" and s["health"] != "",
                 "a full ladder and tape and the feed's health", timeout=60)
        subprocess.run(["import", "-display", display, "-window", "root", opts.out], check=True)
        print(f"wrote {opts.out}")
    finally:
        if app:
            app.close()
        if sim:
            sim.stop()
        stop_process(xvfb)


if __name__ == "__main__":
    sys.exit(main())
