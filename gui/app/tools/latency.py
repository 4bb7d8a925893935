"""Gateway-to-page latency of the real viewer, for depth and for trades.

A small gateway of its own speaks the TWS API to the viewer and sends depth changes and trades at
random (Poisson) times, each with a price never used before, and logs when it sent each one. An
observer in the page (installed through WebKitWebDriver) notes when each price first appears in the
document. Reported per rate: p50/p95/p99 of

- depth: for every change sent, the time until the ladder shows that change or a later one (the
  viewer publishes whole snapshots at most every 100 ms, so a change can be overtaken; what counts
  is how far the ladder is behind the gateway);
- trades: for every trade, the time until its own row is on the tape; trades missing from the tape
  or out of order are counted.

"Appears" is, by default, the start of the first frame after the page's document took it (the
frame that paints it), as `requestAnimationFrame` reports it; with --stamp dom, the moment the
document took it.

    /usr/bin/python3 gui/app/tools/latency.py --build build [--seconds 30] [--hog 2]
        [--rates 300:20,2000:100] [--stamp frame|dom]

--hog N runs N busy shell loops (one per core is a machine under full load) for the measurement.
"""

import argparse
import heapq
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "e2e"))
from harness import (Capabilities, child_pids, empty_settings, free_port, port_open,  # noqa: E402
                     start_xvfb, stop_process, wait_until)
from gateway_script import contract  # noqa: E402

from selenium import webdriver  # noqa: E402

SERVER_VERSION = 193
DEPTH_BASE = 10.0    # the moving best bid: DEPTH_BASE + seq / 10^4, always above the rest
TRADE_BASE = 500.0   # trade prices: TRADE_BASE + seq / 10^4
WARM_UP = 3.0        # seconds of each run left out: page load, first snapshot


def frame(*fields):
    body = b"".join(str(f).encode() + b"\0" for f in fields)
    return struct.pack(">I", len(body)) + body


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


class PoissonGateway:
    """One client at a time; depth and trades of any symbol, at Poisson times."""

    def __init__(self, depth_rate, trade_rate):
        self.depth_rate = depth_rate
        self.trade_rate = trade_rate
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent = {"depth": [], "trade": []}  # (seq, epoch seconds when sent)
        self.started = None
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._sock = None
        self._depth_req = None
        self._trade_req = None
        threading.Thread(target=self._serve, daemon=True).start()

    def stop(self):
        self._stop.set()
        self.listener.close()
        if self._sock:
            self._sock.close()

    def _send(self, data):
        with self._lock:
            self._sock.sendall(data)

    def _serve(self):
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        self._sock = sock
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            assert read_exact(sock, 4) == b"API\0"
            read_exact(sock, struct.unpack(">I", read_exact(sock, 4))[0])
            self._send(frame(SERVER_VERSION, time.strftime("%Y%m%d %H:%M:%S UTC", time.gmtime())))
            while not self._stop.is_set():
                size = struct.unpack(">I", read_exact(sock, 4))[0]
                fields = read_exact(sock, size).split(b"\0")
                self._request([f.decode() for f in fields])
        except (ConnectionError, OSError):
            pass

    def _request(self, f):
        if f[0] == "71":  # startApi
            self._send(frame(15, 1, "DU1234567") + frame(9, 1, 1))
        elif f[0] == "9":  # reqContractDetails
            for line in contract(symbol=f[4]):
                self._send(frame(*line.removeprefix("frame ").replace("$req", f[2]).split("|")))
        elif f[0] == "10":  # reqMktDepth: a fixed book under the moving best bid
            req = f[2]
            book = b"".join(frame(13, 1, req, p, mm, 0, 1, f"{9.0 - p / 100:.2f}", 100 * (p + 1), 1)
                            for p, mm in enumerate(["ARCA", "NSDQ", "EDGX", "IEX", "BATS"]))
            book += b"".join(frame(13, 1, req, p, mm, 0, 0, f"{50.0 + p / 100:.2f}", 100 * (p + 1), 1)
                             for p, mm in enumerate(["ARCA", "NSDQ", "EDGX", "IEX", "BATS"]))
            book += frame(13, 1, req, 0, "ARCA", 0, 1, f"{DEPTH_BASE:.4f}", 100, 1)
            self._send(book)
            self._depth_req = req
            self._maybe_start()
        elif f[0] == "96":  # reqHistoricalTicks: no past, at once, so live trades are not held
            self._send(frame(98, f[1], 0, 1))
        elif f[0] == "97":  # reqTickByTickData
            self._trade_req = f[1]
            self._maybe_start()

    def _maybe_start(self):
        if self._depth_req and self._trade_req and self.started is None:
            self.started = time.time()
            threading.Thread(target=self._stream, daemon=True).start()

    def _stream(self):
        rng = random.Random(12345)
        now = time.monotonic()
        due = []
        if self.depth_rate > 0:
            due.append((now + rng.expovariate(self.depth_rate), "depth"))
        if self.trade_rate > 0:
            due.append((now + rng.expovariate(self.trade_rate), "trade"))
        heapq.heapify(due)
        seq = {"depth": 0, "trade": 0}
        while not self._stop.is_set() and due:
            at, kind = heapq.heappop(due)
            wait = at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            seq[kind] += 1
            n = seq[kind]
            if kind == "depth":
                data = frame(13, 1, self._depth_req, 0, "ARCA", 1, 1, f"{DEPTH_BASE + n / 1e4:.4f}",
                             100, 1)
                rate = self.depth_rate
            else:
                data = frame(99, self._trade_req, 2, int(time.time()), f"{TRADE_BASE + n / 1e4:.4f}",
                             100, 0, "ARCA", "")
                rate = self.trade_rate
            try:
                self._send(data)
            except OSError:
                return
            self.sent[kind].append((n, time.time()))
            heapq.heappush(due, (at + rng.expovariate(rate), kind))


# Notes, in epoch milliseconds, the frame that first paints the best bid's new price and each new
# tape row: mutations are collected as they happen and stamped by the next animation frame.
OBSERVER_JS = """
window.__seen = {depth: [], trade: []};
const book = document.getElementById('book-body');
const tape = document.getElementById('tas-body');
let best = -1;
let unstamped = [];
function stamp() {
  if (unstamped.length === 0) (window.__stampAtFrame ? requestAnimationFrame : queueMicrotask)(() => {
    const t = performance.timeOrigin + performance.now();
    for (const [kind, price] of unstamped) window.__seen[kind].push([price, t]);
    unstamped = [];
  });
}
new MutationObserver(() => {
  const row = book.rows[0];
  if (!row) return;
  const price = parseFloat(row.cells[2].textContent);
  if (price > best) { best = price; stamp(); unstamped.push(['depth', price]); }
}).observe(book, {childList: true, subtree: true, characterData: true});
new MutationObserver((records) => {
  // Insertions come oldest first; the rows of one insertion are newest first.
  for (const r of records) {
    const added = [...r.addedNodes].filter((n) => n.cells);
    for (let i = added.length - 1; i >= 0; i--) {
      stamp();
      unstamped.push(['trade', parseFloat(added[i].cells[1].textContent)]);
    }
  }
}).observe(tape, {childList: true});
"""


def percentiles(values):
    if not values:
        return "no samples"
    q = statistics.quantiles(values, n=100, method="inclusive")
    return (f"p50 {statistics.median(values):6.1f} ms  p95 {q[94]:6.1f} ms  p99 {q[98]:6.1f} ms  "
            f"max {max(values):6.1f} ms  (n={len(values)})")


def measure(app, display, depth_rate, trade_rate, seconds, stamp):
    gateway = PoissonGateway(depth_rate, trade_rate)
    env = dict(os.environ, DISPLAY=display, TAVRIN_AUTOMATION="1", NO_COLOR="1", GDK_BACKEND="x11",
               XDG_CONFIG_HOME=empty_settings())
    port = free_port()
    drv = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    driver = None
    try:
        wait_until(lambda: port_open(port), "WebKitWebDriver")
        caps = {"webkitgtk:browserOptions": {
            "binary": app, "args": ["--port", str(gateway.port)]}}
        driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                  options=Capabilities(caps))
        wait_until(lambda: driver.execute_script(
            "return document.activeElement === document.getElementById('symbol-input')"),
            "the page")
        driver.execute_script(f"window.__stampAtFrame = {'true' if stamp == 'frame' else 'false'};" +
                              OBSERVER_JS)
        # Connect from the page, so that the first events already find it listening.
        driver.execute_script("const i = document.getElementById('symbol-input');"
                              "i.value = 'ABAT'; document.getElementById('connect-btn').click();")
        wait_until(lambda: gateway.started, "the subscriptions", timeout=30)
        time.sleep(WARM_UP + seconds)
        seen = driver.execute_script("return window.__seen")
    finally:
        gateway.stop()
        if driver:
            try:
                driver.quit()
            except Exception:
                pass
        stop_process(drv)

    begin = gateway.started + WARM_UP
    # Depth: the first time the ladder showed this change or a later one.
    shown = [(round((p - DEPTH_BASE) * 1e4), t / 1000) for p, t in seen["depth"]]
    depth_lat = []
    j = 0
    for n, sent in gateway.sent["depth"]:
        while j < len(shown) and shown[j][0] < n:
            j += 1
        if j == len(shown):
            break  # sent after the last snapshot was taken
        if sent >= begin:
            depth_lat.append(1000 * (shown[j][1] - sent))
    # Trades: each by its own row.
    rows = [(round((p - TRADE_BASE) * 1e4), t / 1000) for p, t in seen["trade"]]
    order = [n for n, _ in rows]
    out_of_order = sum(1 for a, b in zip(order, order[1:]) if b != a + 1)
    when = dict(rows)
    last_seen = max(order, default=0)
    sent_trades = [(n, s) for n, s in gateway.sent["trade"] if n <= last_seen]
    missing = sum(1 for n, _ in sent_trades if n not in when)
    trade_lat = [1000 * (when[n] - s) for n, s in sent_trades if n in when and s >= begin]
    return depth_lat, trade_lat, missing, out_of_order, len(gateway.sent["depth"]), len(sent_trades)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--rates", default="300:20,2000:100",
                        help="depth-changes:trades per second, comma-separated runs")
    parser.add_argument("--hog", type=int, default=0, help="busy loops running meanwhile")
    parser.add_argument("--stamp", choices=("frame", "dom"), default="frame",
                        help="time an appearance by the frame that paints it or by the document")
    opts = parser.parse_args()
    app = os.path.abspath(os.path.join(opts.build, "gui", "app", "tavrin"))

    xvfb, display = start_xvfb()
    hogs = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(opts.hog)]
    try:
        for pair in opts.rates.split(","):
            depth_rate, trade_rate = (float(x) for x in pair.split(":"))
            with open("/proc/loadavg") as f:
                load = f.read().split()[0]
            depth, trades, missing, disorder, n_depth, n_trades = measure(
                app, display, depth_rate, trade_rate, opts.seconds, opts.stamp)
            print(f"== {depth_rate:g} depth changes/s, {trade_rate:g} trades/s, {opts.seconds:g} s, "
                  f"{opts.hog} busy loops, stamped by {opts.stamp}, load average at start {load}")
            print(f"depth  ({n_depth} changes sent): {percentiles(depth)}")
            print(f"trades ({n_trades} sent): {percentiles(trades)}; "
                  f"missing {missing}, out of order {disorder}", flush=True)
    finally:
        for hog in hogs:
            stop_process(hog)
        stop_process(xvfb)


if __name__ == "__main__":
    main()
