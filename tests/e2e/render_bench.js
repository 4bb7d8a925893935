// Measures the page's event handlers inside the viewer's own web view. Runs as a WebDriver
// script: arguments[0] is the number of timed rounds; returns the timings in milliseconds.
// Events go through the bridge's own delivery, exactly as the native side hands them over.
const rounds = arguments[0];
const deliver = (name, payload) => window.__TAVRIN__.deliver(name, payload);
const LEVELS = 50;
const EXCHANGES = [["ARCA", 0], ["NSDQ", 0], ["", 0]];

function side(base, step, round) {
  const levels = [];
  for (let i = 0; i < LEVELS; i++) {
    const exchanges = EXCHANGES.map(([name], e) => [name, 100 * (e + 1) + ((round + i) % 7)]);
    levels.push({
      price: base + step * i + round * 0.0001,
      total_size: exchanges.reduce((sum, [, size]) => sum + size, 0),
      exchanges,
    });
  }
  return levels;
}

function depthText(round) {
  const bids = side(100, -0.01, round);
  const asks = side(100.01, 0.01, round);
  return JSON.stringify({
    bids, asks, spread: asks[0].price - bids[0].price, best_bid: bids[0].price,
    best_ask: asks[0].price, update_count: round, pressure: 1 + (round % 10) / 100,
    pressure_z: round % 2 ? null : -0.5, cumulative_delta: round / 10, upticks: round % 20,
    downticks: 3,
  });
}

function tradeText(round) {
  return JSON.stringify({ time: "14:50:00", price: 100 + (round % 5) * 0.01, size: 100 + round,
                          exchange: "ARCA" });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Each case: payloads prepared first, then timed twice: handler alone (batched, so the timer's
// resolution does not matter) and handler followed by the style and layout it causes.
function measure(name, makeText) {
  const texts = Array.from({ length: rounds }, (_, i) => makeText(i));
  for (let i = 0; i < 20; i++) deliver(name, texts[i % rounds]);  // warm-up
  document.body.offsetHeight;

  let start = performance.now();
  for (const text of texts) deliver(name, text);
  const handlerMean = (performance.now() - start) / rounds;
  document.body.offsetHeight;

  start = performance.now();
  for (const text of texts) JSON.parse(text);
  const parseMean = (performance.now() - start) / rounds;

  const withLayout = [];
  for (const text of texts) {
    const t0 = performance.now();
    deliver(name, text);
    document.body.offsetHeight;
    withLayout.push(performance.now() - t0);
  }
  return {
    handlerMean: handlerMean - parseMean, parseMean, withLayoutMedian: median(withLayout),
    withLayoutMax: Math.max(...withLayout),
  };
}

// The tape starts full, so every trade also trims the oldest row.
for (let i = 0; i < 250; i++) deliver("trade-update", tradeText(i));

const depth = measure("depth-update", depthText);
const trade = measure("trade-update", tradeText);
return {
  depth, trade,
  bookRows: document.getElementById("book-body").rows.length,
  tapeRows: document.getElementById("tas-body").rows.length,
  nodes: document.getElementsByTagName("*").length,
  timerStep: (() => { const a = performance.now(); let b; do { b = performance.now(); } while (b === a); return b - a; })(),
};
