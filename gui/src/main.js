"use strict";

// Every name the page shares with the native side lives here, so a rename on
// either side is a one-line change and a typo cannot hide in a call site.
const IPC = Object.freeze({
  cmd: Object.freeze({
    connect: "connect",
    disconnect: "disconnect",
    setDepth: "set_depth",
    setAlwaysOnTop: "set_always_on_top",
    getState: "get_state",
    closeWindow: "close_window",
  }),
  event: Object.freeze({
    depthUpdate: "depth-update",
    connectionStatus: "connection-status",
    companyInfo: "company-info",
    tradeUpdate: "trade-update",
  }),
});

const MAX_TAS_ROWS = 200;
const DEPTH_MIN = 1;

const bridge = window.__TAVRIN__;
const invoke = bridge.invoke;
const listen = bridge.listen;

const el = (id) => document.getElementById(id);
const symbolInput = el("symbol-input");
const connectBtn = el("connect-btn");
const statusDot = el("status-dot");
const statusText = el("status-text");
const depthSlider = el("depth-slider");
const depthValue = el("depth-value");
const statsCheckbox = el("stats-checkbox");
const aotCheckbox = el("aot-checkbox");
const companyInfo = el("company-info");
const statsBar = el("stats-bar");
const statPressure = el("stat-pressure");
const statZscore = el("stat-zscore");
const statDelta = el("stat-delta");
const statTicks = el("stat-ticks");
const tobBid = el("tob-bid");
const tobSpread = el("tob-spread");
const tobAsk = el("tob-ask");
const bookBody = el("book-body");
const tasBody = el("tas-body");
const spreadDisplay = el("spread-display");
const updateCount = el("update-count");

let connected = false;
let lastTradePrice = null;

// Absent values arrive as null (the native side also turns NaN into null), so
// every fixed-point format falls back to "--" rather than throwing mid-redraw.
function fixed(value, decimals) {
  return typeof value === "number" ? value.toFixed(decimals) : "--";
}

function signed(value, decimals) {
  if (typeof value !== "number") return "--";
  const text = value.toFixed(decimals);
  return value >= 0 ? "+" + text : text;
}

function plain(value) {
  return value === null || value === undefined ? "" : String(value);
}

// The bridge rejects with the command's message as a plain string; anything
// else reaching here is a bridge fault, shown as best we can.
function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

function ignoreFailure() {}

// Cloning a prepared row is much cheaper than building seven cells with
// createElement and setting classes one by one on every redraw.
function makeRowTemplate(cellClasses) {
  const tr = document.createElement("tr");
  for (const cls of cellClasses) {
    const td = document.createElement("td");
    if (cls) td.className = cls;
    tr.appendChild(td);
  }
  return tr;
}

const bookRowTemplate = makeRowTemplate(
  ["bid-size", "", "bid-price", "", "ask-price", "", "ask-size"]);
bookRowTemplate.cells[3].textContent = "\u2502";
const tapeRowTemplate = makeRowTemplate(["", "", "", ""]);

function setConnectedLook(symbol) {
  statusDot.className = "connected";
  statusText.textContent = symbol ? symbol : "Connected";
  connectBtn.textContent = "Disconnect";
  connectBtn.className = "connected";
}

function setDisconnectedLook() {
  statusDot.className = "disconnected";
  statusText.textContent = "Disconnected";
  connectBtn.textContent = "Connect";
  connectBtn.className = "";
}

function showCompany(info) {
  const industry = info.industry ?? "";
  const category = info.category ?? "";
  let text = info.long_name ?? "";
  if (industry !== "" || category !== "") {
    text += " | " + industry + " / " + category;
  }
  companyInfo.textContent = text;
}

function clearTape() {
  lastTradePrice = null;
  tasBody.replaceChildren();
}

function resetStats() {
  for (const value of [statPressure, statZscore, statDelta, statTicks]) {
    value.textContent = "--";
    value.className = "stat-value";
  }
}

async function connectAction() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (symbol === "") return;
  symbolInput.value = symbol;
  statusText.textContent = "Connecting\u2026";
  connectBtn.disabled = true;
  // A new feed starts a new tape: colouring the first trade against the
  // previous symbol's last price would show a move that never happened.
  clearTape();
  resetStats();
  // The native side forgets the previous company at every feed start and sends the new one
  // only when the gateway knows it; a stale name here would label the new symbol wrongly.
  companyInfo.textContent = "";
  try {
    await invoke(IPC.cmd.connect, { symbol, depth: parseInt(depthSlider.value, 10) });
  } catch (err) {
    statusText.textContent = "Error: " + errorText(err);
    connectBtn.disabled = false;
  }
  // On success the feed's "connection-status" event sets labels and button.
}

async function disconnectAction() {
  connectBtn.disabled = true;
  try {
    await invoke(IPC.cmd.disconnect);
  } catch (err) {
    statusText.textContent = "Error: " + errorText(err);
  }
  connectBtn.disabled = false;
}

function showDepth(depth) {
  depthSlider.value = String(depth);
  depthValue.textContent = String(depth);
}

function stepDepth(step) {
  const current = parseInt(depthSlider.value, 10);
  const max = parseInt(depthSlider.max, 10);
  const next = Math.min(Math.max(current + step, DEPTH_MIN), max);
  if (next === current) return;
  showDepth(next);
  invoke(IPC.cmd.setDepth, { depth: next }).catch(ignoreFailure);
}

symbolInput.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.isComposing) connectAction();
});

connectBtn.addEventListener("click", () => {
  if (connected) disconnectAction();
  else connectAction();
});

depthSlider.addEventListener("input", () => {
  const depth = parseInt(depthSlider.value, 10);
  depthValue.textContent = String(depth);
  invoke(IPC.cmd.setDepth, { depth }).catch(ignoreFailure);
});

statsCheckbox.addEventListener("change", () => {
  statsBar.style.display = statsCheckbox.checked ? "flex" : "none";
});

aotCheckbox.addEventListener("change", () => {
  invoke(IPC.cmd.setAlwaysOnTop, { enabled: aotCheckbox.checked }).catch(ignoreFailure);
});

document.addEventListener("keydown", (e) => {
  // Keys typed into the symbol belong to the symbol, including Ctrl+W.
  if (document.activeElement === symbolInput) return;
  if (e.key === "+" || e.key === "=") {
    stepDepth(1);
  } else if (e.key === "-") {
    stepDepth(-1);
  } else if (e.key === "w" && e.ctrlKey) {
    e.preventDefault();
    invoke(IPC.cmd.closeWindow).catch(ignoreFailure);
  }
});

// Rows are clones of an empty template, so each cell gets its text appended: on a fresh cell
// that is measurably cheaper in WebKit than the textContent setter, and walking siblings is
// cheaper than indexing the row's live cells collection. It adds up over hundreds of cells.
function fillSide(sizeCell, exchangeCell, exchange) {
  if (!exchange) return;
  sizeCell.append(plain(exchange[1]));
  exchangeCell.append(exchange[0] === "" ? "L1" : plain(exchange[0]));
}

function drawBook(bids, asks) {
  const fragment = document.createDocumentFragment();
  const levels = Math.max(bids.length, asks.length);
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidExchanges = bid ? bid.exchanges : [];
    const askExchanges = ask ? ask.exchanges : [];
    const rows = Math.max(bidExchanges.length, askExchanges.length, 1);
    const band = i % 2 === 0 ? "level-even" : "level-odd";
    for (let s = 0; s < rows; s++) {
      const tr = bookRowTemplate.cloneNode(true);
      tr.className = band;
      const bidSize = tr.firstChild;
      const bidExchange = bidSize.nextSibling;
      const bidPrice = bidExchange.nextSibling;
      const askPrice = bidPrice.nextSibling.nextSibling;
      const askExchange = askPrice.nextSibling;
      const askSize = askExchange.nextSibling;
      fillSide(bidSize, bidExchange, bidExchanges[s]);
      fillSide(askSize, askExchange, askExchanges[s]);
      if (s === 0) {
        if (bid) bidPrice.append(bid.price.toFixed(4));
        if (ask) askPrice.append(ask.price.toFixed(4));
      }
      fragment.appendChild(tr);
    }
  }
  // One swap, so the ladder is never seen half drawn.
  bookBody.replaceChildren(fragment);
}

function setStat(element, text, bull, bear) {
  element.textContent = text;
  element.className = bull ? "stat-value stat-bull" : bear ? "stat-value stat-bear" : "stat-value";
}

function drawStats(p) {
  // Strict comparisons: a value sitting on a threshold is neutral.
  setStat(statPressure, fixed(p.pressure, 2), p.pressure > 1.05, p.pressure < 0.95);
  const z = p.pressure_z;
  if (typeof z === "number") setStat(statZscore, signed(z, 2), z > 1, z < -1);
  else setStat(statZscore, "--", false, false);
  const delta = p.cumulative_delta;
  setStat(statDelta, signed(delta, 1), delta > 0.5, delta < -0.5);
  const up = p.upticks;
  const down = p.downticks;
  setStat(statTicks, "\u2191" + up + " \u2193" + down, up - down > 2, down - up > 2);
}

function onDepthUpdate(event) {
  const p = event.payload;
  drawBook(p.bids, p.asks);
  tobBid.textContent = fixed(p.best_bid, 4);
  tobAsk.textContent = fixed(p.best_ask, 4);
  tobSpread.textContent = fixed(p.spread, 4);
  updateCount.textContent = "Updates: " + plain(p.update_count);
  spreadDisplay.textContent = typeof p.spread === "number"
    ? "Spread: $" + p.spread.toFixed(4) : "Spread: --";
  drawStats(p);
}

function onTradeUpdate(event) {
  const t = event.payload;
  // A price the native side could not write as a number arrives as null: the trade still
  // gets its row, shown flat, and the next trade is coloured against the last real price.
  let colour = "tas-flat";
  if (typeof t.price === "number") {
    if (lastTradePrice !== null && t.price !== lastTradePrice) {
      colour = t.price > lastTradePrice ? "tas-up" : "tas-down";
    }
    lastTradePrice = t.price;
  }

  const tr = tapeRowTemplate.cloneNode(true);
  const time = tr.firstChild;
  const price = time.nextSibling;
  const size = price.nextSibling;
  const exchange = size.nextSibling;
  time.append(plain(t.time));
  price.append(fixed(t.price, 4));
  price.className = colour;
  size.append(plain(t.size));
  size.className = colour;
  exchange.append(plain(t.exchange));
  tasBody.insertBefore(tr, tasBody.firstChild);
  // Trimming on every insert keeps the tape, and the page's memory, bounded
  // however long the feed runs.
  while (tasBody.childElementCount > MAX_TAS_ROWS) tasBody.lastElementChild.remove();
}

function onConnectionStatus(event) {
  const p = event.payload;
  connected = p.connected === true;
  if (connected) setConnectedLook(p.symbol);
  else setDisconnectedLook();
  connectBtn.disabled = false;
}

function onCompanyInfo(event) {
  showCompany(event.payload);
}

async function init() {
  try {
    const state = await invoke(IPC.cmd.getState);
    if (state.symbol) symbolInput.value = state.symbol;
    showDepth(state.depth);
    if (state.connected) {
      connected = true;
      setConnectedLook(state.symbol);
    }
    if (state.company_info != null) showCompany(state.company_info);
  } catch (err) {
    console.error("init failed:", err);
  }
  if (!connected) symbolInput.focus();
}

listen(IPC.event.depthUpdate, onDepthUpdate);
listen(IPC.event.connectionStatus, onConnectionStatus);
listen(IPC.event.companyInfo, onCompanyInfo);
listen(IPC.event.tradeUpdate, onTradeUpdate);
init();
