"""Rendering cost of the page inside the real viewer's web view (not part of the test run).

Measures one "depth-update" of 50 levels a side with three exchanges per level and one
"trade-update" against a full tape: wall time per event with performance.now inside the page,
and CPU time per event of the viewer's processes (the better guide on a shared machine; it also
holds the bridge's JSON parsing and the WebDriver call, so it is an upper bound). Then
feeds a long run of events and checks that the tape, the document and memory stay bounded.

    /usr/bin/python3 tests/e2e/bench_render.py --build-dir build
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile

from conftest import App, child_pids, free_port, start_xvfb, stop_process

HERE = pathlib.Path(__file__).resolve().parent
TICK = os.sysconf("SC_CLK_TCK")

# Feeds `count` events of one kind with varying content and reports what the page holds.
LONG_RUN_JS = """
const [name, count, offset] = arguments;
for (let i = offset; i < offset + count; i++) {
  let payload;
  if (name === 'trade-update') {
    payload = {time: '14:50:00', price: 100 + (i % 7) * 0.01, size: i, exchange: 'ARCA'};
  } else {
    const level = (p, j) => ({price: p, total_size: 600,
      exchanges: [['ARCA', 300 + (i % 5)], ['NSDQ', 200], ['', 100 + j]]});
    const bids = [...Array(50).keys()].map((j) => level(100 - j * 0.01 + (i % 9) * 0.01, j));
    const asks = [...Array(50).keys()].map((j) => level(100.01 + j * 0.01 + (i % 9) * 0.01, j));
    payload = {bids, asks, spread: 0.01, best_bid: bids[0].price, best_ask: asks[0].price,
      update_count: i, pressure: 1, pressure_z: 0.5, cumulative_delta: i / 100, upticks: 3,
      downticks: 2};
  }
  window.__TAVRIN__.deliver(name, JSON.stringify(payload));
  if (i % 50 === 0) document.body.offsetHeight;
}
document.body.offsetHeight;
return {tapeRows: document.getElementById('tas-body').rows.length,
        bookRows: document.getElementById('book-body').rows.length,
        nodes: document.getElementsByTagName('*').length};
"""


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += child_pids(p)
    return found


def cpu_seconds(pid):
    """User + system CPU time of a process and its descendants (the web view's processes)."""
    total = 0
    for p in descendants(pid):
        try:
            fields = pathlib.Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICK


def pss_mib(pid):
    """Proportional memory of a process and its descendants: shared pages count once."""
    total = 0
    for p in descendants(pid):
        try:
            for line in pathlib.Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--rounds", type=int, default=500)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--long-trades", type=int, default=50000)
    parser.add_argument("--long-depth", type=int, default=5000)
    opts = parser.parse_args()
    app_bin = pathlib.Path(opts.build_dir).resolve() / "gui" / "app" / "tavrin"

    xvfb, display = start_xvfb("1100x600")
    app = None
    try:
        # No gateway is needed: events go straight to the page's handlers.
        app = App(app_bin, display, pathlib.Path(tempfile.mkdtemp(prefix="quillmark-bench-")),
                  ["--host", "127.0.0.1", "--port", free_port()])
        app.driver.set_script_timeout(600)
        measure = (HERE / "render_bench.js").read_text()
        print(f"load average before: {os.getloadavg()[0]:.2f}")
        print(f"{opts.repeats} runs of {opts.rounds} events each; medians over the runs "
              "(best run in brackets)")
        cases = [("depth-update", "depth-update, 50 levels a side x 3 exchanges"),
                 ("trade-update", "trade-update, tape full (200 rows)")]
        for event, label in cases:
            print(label)
            for with_layout, what in ((False, "handler"), (True, "handler + style/layout")):
                walls, cpus = [], []
                for _ in range(opts.repeats):
                    app.js(measure, event, opts.rounds, with_layout, "prepare")
                    cpu_before = cpu_seconds(app.pid)
                    walls.append(app.js(measure, event, opts.rounds, with_layout, "run"))
                    cpus.append((cpu_seconds(app.pid) - cpu_before) * 1000 / opts.rounds)
                print(f"  {what:<24} wall {statistics.median(walls):7.3f} ms "
                      f"({min(walls):.3f})   CPU {statistics.median(cpus):7.3f} ms "
                      f"({min(cpus):.3f})")

        # Long run: the tape, the document and memory must settle, not grow with the events.
        samples, offset = [], 0
        for _ in range(5):
            app.js(LONG_RUN_JS, "trade-update", opts.long_trades // 5, offset)
            page = app.js(LONG_RUN_JS, "depth-update", opts.long_depth // 5, offset)
            offset += opts.long_trades // 5
            samples.append((offset, page["tapeRows"], page["nodes"], pss_mib(app.pid)))
        print("long run: trades fed, tape rows, document elements, PSS of the viewer's processes")
        for fed, rows, nodes, pss in samples:
            print(f"  {fed:>7} trades  {rows:>4} rows  {nodes:>5} elements  {pss:7.1f} MiB")
        print(f"load average after: {os.getloadavg()[0]:.2f}")
        bounded = all(rows == 200 for _, rows, _, _ in samples) and \
            len({nodes for _, _, nodes, _ in samples}) == 1
        print("tape and document bounded:", "yes" if bounded else "NO")
        return 0 if bounded else 1
    finally:
        if app:
            app.close()
        stop_process(xvfb)


if __name__ == "__main__":
    sys.exit(main())
