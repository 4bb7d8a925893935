"""Rendering cost of the page inside the real viewer's web view (not part of the test run).

Measures, with performance.now inside the page, one "depth-update" of 50 levels a side with
three exchanges per level and one "trade-update" against a full tape; then feeds a long run of
events and checks that the tape, the document and the processes' memory stay bounded.

    /usr/bin/python3 tests/e2e/bench_render.py --build-dir build
"""

import argparse
import os
import pathlib
import sys
import tempfile

from conftest import App, child_pids, free_port, start_xvfb, stop_process

HERE = pathlib.Path(__file__).resolve().parent

# Feeds `count` events of one kind with varying content; returns nothing, so the run is cheap.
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
}
document.body.offsetHeight;
return {tapeRows: document.getElementById('tas-body').rows.length,
        bookRows: document.getElementById('book-body').rows.length,
        nodes: document.getElementsByTagName('*').length};
"""


def pss_kib(pid):
    """Proportional memory of a process and all its descendants (the web view runs in child
    processes); shared pages count once across them, unlike resident sizes."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            for line in pathlib.Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            continue
        todo += child_pids(p)
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--long-trades", type=int, default=50000)
    parser.add_argument("--long-depth", type=int, default=3000)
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
        runs = [app.js(measure, opts.rounds) for _ in range(opts.repeats)]

        def best_and_median(kind, key):
            values = sorted(r[kind][key] for r in runs)
            return values[0], values[len(values) // 2]

        print(f"load average before: {os.getloadavg()[0]:.2f}")
        print(f"timer step in the page: {runs[0]['timerStep']:.3f} ms; "
              f"{opts.repeats} runs of {opts.rounds} events each")
        for kind, label in (("depth", "depth-update, 50 levels x 2 sides x 3 exchanges"),
                            ("trade", "trade-update, tape full (200 rows)")):
            h_best, h_med = best_and_median(kind, "handlerMean")
            l_best, l_med = best_and_median(kind, "withLayoutMedian")
            p_best, p_med = best_and_median(kind, "parseMean")
            print(f"{label}:\n  handler mean per event  best {h_best:.3f} ms, median {h_med:.3f} ms"
                  f"\n  JSON parse by the bridge best {p_best:.3f} ms, median {p_med:.3f} ms"
                  f"\n  handler + style/layout (median per event) best {l_best:.1f} ms, "
                  f"median of runs {l_med:.1f} ms")
        print(f"rows after the runs: book {runs[-1]['bookRows']}, tape {runs[-1]['tapeRows']}")

        # Long run: memory and document size must settle, not grow with the number of events.
        samples = []
        offset = 0
        for step in range(5):
            trades = app.js(LONG_RUN_JS, "trade-update", opts.long_trades // 5, offset)
            depth = app.js(LONG_RUN_JS, "depth-update", opts.long_depth // 5, offset)
            offset += opts.long_trades // 5
            samples.append((offset, trades["tapeRows"], depth["nodes"], pss_kib(app.pid)))
        print("long run (trades fed, tape rows, document elements, PSS of the viewer and its "
              "web processes):")
        for fed, rows, nodes, pss in samples:
            print(f"  {fed:>7} trades  {rows:>4} rows  {nodes:>5} elements  {pss / 1024:7.1f} MiB")
        print(f"load average after: {os.getloadavg()[0]:.2f}")
        bounded = all(rows == 200 for _, rows, _, _ in samples) and \
            len({nodes for _, _, nodes, _ in samples}) == 1
        print("bounded:", "yes" if bounded else "NO")
        return 0 if bounded else 1
    finally:
        if app:
            app.close()
        stop_process(xvfb)


if __name__ == "__main__":
    sys.exit(main())
