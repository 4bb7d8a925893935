// Times the page's event handlers inside the viewer's own web view. Runs as a WebDriver script
// with arguments (event, rounds, withLayout, phase): phase "prepare" builds the payloads and
// fills the tape, phase "run" delivers them and returns the mean wall time per event in ms, so
// that a caller measuring CPU time around "run" sees the handlers alone. Events go through the
// bridge's own delivery, exactly as the native side hands them over. Rounds are timed as one
// batch because the page's clock only ticks in whole milliseconds.
const [eventName, rounds, withLayout, phase] = arguments;
const deliver = (name, payload) => window.__TAVRIN__.deliver(name, payload);
const LEVELS = 50;
const EXCHANGES = ["ARCA", "NSDQ", ""];

function side(base, step, round) {
  const levels = [];
  for (let i = 0; i < LEVELS; i++) {
    const exchanges = EXCHANGES.map((name, e) => [name, 100 * (e + 1) + ((round + i) % 7)]);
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

if (phase === "prepare") {
  const makeText = eventName === "depth-update" ? depthText : tradeText;
  window.__benchTexts = Array.from({ length: rounds }, (_, i) => makeText(i));
  // The tape starts full, so every timed trade also trims the oldest row.
  for (let i = 0; i < 250; i++) deliver("trade-update", tradeText(i));
  for (let i = 0; i < 20; i++) deliver(eventName, window.__benchTexts[i % rounds]);  // warm-up
  document.body.offsetHeight;
  return 0;
}

const texts = window.__benchTexts;
const start = performance.now();
if (withLayout) {
  for (const text of texts) {
    deliver(eventName, text);
    document.body.offsetHeight;  // the style and layout work the update causes
  }
} else {
  for (const text of texts) deliver(eventName, text);
}
const elapsed = performance.now() - start;
document.body.offsetHeight;
return elapsed / texts.length;
