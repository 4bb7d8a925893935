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
    setStats: "set_stats",
    zoom: "zoom",
    setPalette: "set_palette",
    setLargePrintThreshold: "set_large_print_threshold",
    searchSymbols: "search_symbols",
    setLink: "set_link",
  }),
  event: Object.freeze({
    depthUpdate: "depth-update",
    connectionStatus: "connection-status",
    companyInfo: "company-info",
    tradeUpdate: "trade-update",
    feedStatus: "feed-status",
    sessionFigures: "session-figures",
    tapeMarker: "tape-marker",
    tapeHistory: "tape-history",
    symbolMatches: "symbol-matches",
    linkStatus: "link-status",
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
const settingsBtn = el("settings-btn");
const settingsPanel = el("settings-panel");
const paletteSelect = el("palette-select");
const largePrintInput = el("large-print-input");
const companyInfo = el("company-info");
const statsBar = el("stats-bar");
const statPressure = el("stat-pressure");
const statZscore = el("stat-zscore");
const statDelta = el("stat-delta");
const statTicks = el("stat-ticks");
const tobBid = el("tob-bid");
const tobSpread = el("tob-spread");
const tobAsk = el("tob-ask");
const bookSide = el("book-side");
const sessionLine = el("session-line");
const bookBody = el("book-body");
const tasBody = el("tas-body");
const spreadDisplay = el("spread-display");
const updateCount = el("update-count");
const feedHealth = el("feed-health");
const sessLast = el("sess-last");
const sessChange = el("sess-change");
const sessVolume = el("sess-volume");
const sessVwap = el("sess-vwap");
const sessRange = el("sess-range");
const sessDelayed = el("sess-delayed");
const suggestions = el("symbol-suggestions");
const linkSelect = el("link-select");
const linkNote = el("link-note");

let connected = false;
let lastTradePrice = null;
// Trades of at least this many shares are large prints; the settings panel changes it.
let largePrint = 1000;
// The symbol of the running feed, as its start reported it.
let feedSymbol = null;
// The latest "feed-status" of the running feed; null until the first one, which counts as live.
let feedStatus = null;
// A Connect action waits until its command has answered and the feed start it made has reported;
// `actionError` is the text of the last action that failed. The feed reports every second, and
// neither the wait nor a failure may be painted over by a report that says nothing new about them.
let connecting = false;
let connectsWaiting = 0;
let startReported = false;
let actionError = null;
// Counts Connect and Disconnect actions, so that an answer can tell whether a later one came.
let actions = 0;
// The ladder, top of book and statistics were drawn by a feed that is not live any more; they
// stay dimmed until a depth update of a live feed replaces them.
let stale = false;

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
for (const td of tapeRowTemplate.cells) td.append("");

function feedIsLive() {
  return connected && (feedStatus === null || feedStatus.live === true);
}

// Trading is halted by the exchange: the feed is sound and the book is the last one there is.
function feedIsHalted() {
  return connected && feedStatus !== null && feedStatus.state === "halted";
}

// Texts and classes outside the ladder, written in the animation frame after the one that paints
// the ladder. Drawing without a GPU, the engine repaints the bounding box of a frame's changes once
// they are more than ten rectangles, as a busy ladder's always are; a figure changed in the same
// frame far from the ladder (the footer's count at the bottom right) stretches that box over the
// tape, which then repaints with every ladder update. A frame later each figure repaints on its
// own. Only the newest write per element waits; a direct write to an element drops its waiting one,
// being newer.
const nextFrameTexts = new Map();
const nextFrameClasses = new Map();
let nextFrameAsked = false;

function setTextNextFrame(element, text) {
  nextFrameTexts.set(element, text);
  askNextFrame();
}

function setClassNextFrame(element, cls) {
  nextFrameClasses.set(element, cls);
  askNextFrame();
}

// A callback asked for now would run before this frame paints; asked for from this frame's
// callback, it runs before the next one.
function askNextFrame() {
  if (nextFrameAsked) return;
  nextFrameAsked = true;
  requestAnimationFrame(askFrameAfter);
}

function askFrameAfter() {
  requestAnimationFrame(writeNextFrame);
}

// forEach hands over value and key without the entry array a for-of loop makes per element.
function writeNextFrame() {
  nextFrameAsked = false;
  nextFrameTexts.forEach(writeWaitingText);
  nextFrameClasses.forEach(writeWaitingClass);
  nextFrameTexts.clear();
  nextFrameClasses.clear();
}

function writeWaitingText(text, element) {
  writeText(element, text);
}

function writeWaitingClass(cls, element) {
  writeClass(element, cls);
}

// Writes only on change: an unchanged text or class rewritten is still laid out and repainted (the
// feed's health comes every second, the statistics and top of book with every ladder update), and
// every repainted spot counts towards the engine's choice to repaint the whole window instead.
//
// A changed text goes into the element's one text node. Setting textContent would replace that
// node with a new one every time, and WebKit then adds to a table of its own that is never emptied
// while the page lives: at a busy book it doubled every 25 minutes.
function setText(element, text) {
  nextFrameTexts.delete(element);
  writeText(element, text);
}

function writeText(element, text) {
  const node = element.firstChild;
  const onlyText = node !== null && node.nodeType === Node.TEXT_NODE && node.nextSibling === null;
  if (text !== "" && onlyText) {
    if (node.data !== text) node.data = text;
  } else if (element.textContent !== text) {
    element.textContent = text;
  }
}

function setClass(element, cls) {
  nextFrameClasses.delete(element);
  writeClass(element, cls);
}

function writeClass(element, cls) {
  if (element.className !== cls) element.className = cls;
}

// Every figure drawn from the feed's prices dims with the ladder: the session's figures and the
// footer's spread are no more current than the book once the feed stops.
function setStale(value) {
  stale = value;
  for (const element of [bookSide, sessionLine, spreadDisplay]) {
    element.classList.toggle("stale", value);
  }
}

function statusLine(live) {
  if (connecting) return "Connecting\u2026";
  const reason = feedStatus !== null && typeof feedStatus.reason === "string"
    ? feedStatus.reason : "";
  if (actionError !== null) return "Error: " + actionError;
  if (live) {
    const name = feedSymbol ? feedSymbol : "Connected";
    return reason === "" ? name : name + " \u2014 " + reason;
  }
  return feedStatus !== null && feedStatus.live !== true && reason !== "" ? reason : "Disconnected";
}

// The status line is cut at its width; the whole text is there on hover.
function showStatus(text) {
  setText(statusText, text);
  if (statusText.title !== text) statusText.title = text;
}

// Dot and status text say whether the ladder is fed live right now and, when it is not, why.
// The button follows the feed's start and stop alone, so Disconnect stays at hand while the
// feed heals itself.
function showFeedState() {
  const live = feedIsLive();
  const halted = feedIsHalted();
  setClass(statusDot, live ? "connected" : halted ? "halted" : "disconnected");
  showStatus(statusLine(live));
  if (!live && !halted && !stale) setStale(true);
  showFeedHealth();
}

function showFeedHealth() {
  let text = "";
  if (feedIsLive() && feedStatus !== null) {
    const rate = typeof feedStatus.message_rate === "number"
      ? String(Math.round(feedStatus.message_rate)) : "--";
    const age = feedStatus.last_message_age_ms;
    text = rate + " msg/s \u00b7 " + (typeof age === "number" ? (age / 1000).toFixed(1) + " s" : "--");
  }
  setText(feedHealth, text);
}

function setButton(isConnected) {
  connectBtn.textContent = isConnected ? "Disconnect" : "Connect";
  connectBtn.className = isConnected ? "connected" : "";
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

// Thousands separated by commas: 1287300 → "1,287,300".
function grouped(value) {
  return typeof value === "number" ? String(value).replace(/\B(?=(\d{3})+(?!\d))/g, ",") : "--";
}

// The session's figures go with the other figures outside the ladder, in the frame after the
// ladder's; only the newest of an element waits, and a text is written only when it changed.
function onSessionFigures(event) {
  drawSessionFigures(event.payload, setTextNextFrame, setClassNextFrame);
}

function drawSessionFigures(f, text, cls) {
  text(sessLast, fixed(f.last, 4));
  const change = f.change;
  text(sessChange, typeof change === "number"
    ? signed(change, 4) + " (" + signed(f.change_percent, 2) + "%)" : "--");
  cls(sessChange, "sess-value" + (change > 0 ? " sess-up" : change < 0 ? " sess-down" : ""));
  text(sessVolume, grouped(f.volume));
  text(sessVwap, fixed(f.vwap, 4));
  const known = typeof f.low === "number" || typeof f.high === "number";
  text(sessRange, known ? fixed(f.low, 4) + " \u2013 " + fixed(f.high, 4) : "--");
  text(sessDelayed, f.delayed === true ? "delayed" : "");
}

function clearTape() {
  lastTradePrice = null;
  newTapeRows = [];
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
  const action = ++actions;
  connecting = true;
  connectsWaiting++;
  startReported = false;
  actionError = null;
  showStatus("Connecting\u2026");
  connectBtn.disabled = true;
  // A new feed starts a new tape: colouring the first trade against the
  // previous symbol's last price would show a move that never happened.
  clearTape();
  resetStats();
  drawSessionFigures({}, setText, setClass);
  // The native side forgets the previous company at every feed start and sends the new one
  // only when the gateway knows it; a stale name here would label the new symbol wrongly.
  companyInfo.textContent = "";
  let failed = false;
  try {
    await invoke(IPC.cmd.connect, { symbol, depth: parseInt(depthSlider.value, 10) });
  } catch (err) {
    failed = true;
    // Only the latest action's failure is news: a start that a later Connect or a Disconnect
    // replaced was given up on purpose.
    if (action === actions) actionError = errorText(err);
  }
  // A later Connect still waits and tells the outcome that counts.
  if (--connectsWaiting > 0) return;
  if (failed) {
    connectBtn.disabled = false;
  } else if (!startReported) {
    return;  // the feed start's "connection-status" is still on its way and ends the wait
  }
  connecting = false;
  showFeedState();
}

async function disconnectAction() {
  connectBtn.disabled = true;
  actions++;
  actionError = null;
  try {
    await invoke(IPC.cmd.disconnect);
  } catch (err) {
    actionError = errorText(err);
    showFeedState();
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

// ---- symbol search: the native side paces the gateway's searches; the page shows the newest
// answer for what the box still holds.

let suggested = -1;  // the selected item of the open list, -1 when closed

function closeSuggestions() {
  suggested = -1;
  suggestions.hidden = true;
  suggestions.replaceChildren();
}

function selectSuggestion(index) {
  const items = suggestions.children;
  if (items.length === 0) return;
  suggested = (index + items.length) % items.length;
  for (let i = 0; i < items.length; i++) {
    items[i].classList.toggle("selected", i === suggested);
  }
  items[suggested].scrollIntoView({ block: "nearest" });
}

function suggestionItem(match) {
  const li = document.createElement("li");
  li.dataset.symbol = match.symbol;
  const parts = [
    ["sugg-symbol", match.symbol],
    ["sugg-exchange", match.primary_exchange],
    ["sugg-currency", match.currency],
    ["sugg-description", match.description],
  ];
  for (const [cls, text] of parts) {
    const span = document.createElement("span");
    span.className = cls;
    span.textContent = text;
    li.appendChild(span);
  }
  if (match.sec_type !== "STK") li.classList.add("not-stock");
  return li;
}

function pickSuggestion(symbol) {
  closeSuggestions();
  symbolInput.value = symbol;
  connectAction();
}

function onSymbolMatches(event) {
  const p = event.payload;
  // An answer for text the box no longer holds, or for a box the user has left, is stale.
  if (document.activeElement !== symbolInput || p.pattern !== symbolInput.value.trim()) return;
  closeSuggestions();
  if (p.matches.length === 0) return;
  const rect = symbolInput.getBoundingClientRect();
  suggestions.style.left = `${rect.left}px`;
  suggestions.style.top = `${rect.bottom}px`;
  suggestions.replaceChildren(...p.matches.map(suggestionItem));
  suggestions.hidden = false;
  selectSuggestion(0);
}

symbolInput.addEventListener("input", () => {
  const pattern = symbolInput.value.trim();
  if (pattern === "") closeSuggestions();
  invoke(IPC.cmd.searchSymbols, { pattern }).catch(ignoreFailure);
});

symbolInput.addEventListener("blur", () => closeSuggestions());

// A press on an item would take the focus from the box, which closes the list first.
suggestions.addEventListener("mousedown", (e) => e.preventDefault());
suggestions.addEventListener("click", (e) => {
  const item = e.target.closest("li[data-symbol]");
  if (item) pickSuggestion(item.dataset.symbol);
});

symbolInput.addEventListener("keydown", (e) => {
  if (e.isComposing) return;
  const open = !suggestions.hidden;
  if (open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
    e.preventDefault();
    selectSuggestion(suggested + (e.key === "ArrowDown" ? 1 : -1));
  } else if (open && e.key === "Escape") {
    e.preventDefault();
    closeSuggestions();
  } else if (e.key === "Enter") {
    if (open && suggested >= 0) pickSuggestion(suggestions.children[suggested].dataset.symbol);
    else connectAction();
  }
});

// ---- the link to one of the workstation's colour groups

linkSelect.addEventListener("change", () => {
  linkNote.textContent = "";
  linkSelect.className = `link-${linkSelect.value}`;
  invoke(IPC.cmd.setLink, { group: parseInt(linkSelect.value, 10) }).catch(ignoreFailure);
});

function onLinkStatus(event) {
  const p = event.payload;
  const group = p.state === "linked" ? p.group : 0;
  linkSelect.value = String(group);
  linkSelect.className = `link-${group}`;
  linkNote.textContent = p.state === "unavailable" ? p.text : "";
  linkNote.title = linkNote.textContent;
  if (p.symbol && p.symbol !== symbolInput.value) {
    // The group moved the feed: the box and the tape follow as after a Connect.
    closeSuggestions();
    symbolInput.value = p.symbol;
    clearTape();
    resetStats();
    companyInfo.textContent = "";
  }
}

connectBtn.addEventListener("click", () => {
  if (connected) disconnectAction();
  else connectAction();
});

depthSlider.addEventListener("input", () => {
  const depth = parseInt(depthSlider.value, 10);
  depthValue.textContent = String(depth);
  invoke(IPC.cmd.setDepth, { depth }).catch(ignoreFailure);
});

function showStats(shown) {
  statsCheckbox.checked = shown;
  statsBar.style.display = shown ? "flex" : "none";
}

statsCheckbox.addEventListener("change", () => {
  showStats(statsCheckbox.checked);
  invoke(IPC.cmd.setStats, { enabled: statsCheckbox.checked }).catch(ignoreFailure);
});

aotCheckbox.addEventListener("change", () => {
  invoke(IPC.cmd.setAlwaysOnTop, { enabled: aotCheckbox.checked }).catch(ignoreFailure);
});

// The settings panel: the palette and the large-print threshold, both kept by the native side.
function showSettings(open) {
  settingsPanel.hidden = !open;
  settingsBtn.setAttribute("aria-expanded", String(open));
  if (!open && settingsPanel.contains(document.activeElement)) settingsBtn.focus();
}

settingsBtn.addEventListener("click", () => showSettings(settingsPanel.hidden));

// A click anywhere else closes the panel, as a menu would.
document.addEventListener("mousedown", (e) => {
  if (!settingsPanel.hidden && !settingsPanel.contains(e.target) && !settingsBtn.contains(e.target)) {
    showSettings(false);
  }
});

const PALETTES = Object.freeze(["normal", "colour-blind"]);

function applyPalette(name) {
  const palette = PALETTES.includes(name) ? name : "normal";
  paletteSelect.value = palette;
  document.documentElement.dataset.palette = palette;
}

paletteSelect.addEventListener("change", () => {
  applyPalette(paletteSelect.value);
  invoke(IPC.cmd.setPalette, { palette: paletteSelect.value }).catch(ignoreFailure);
});

// The tape's rows as large prints or not, for the current threshold; marker rows have no size.
function markLargePrints() {
  for (const tr of tasBody.rows) {
    tr.classList.toggle("tas-big", Number(tr.cells[2]?.textContent) >= largePrint);
  }
}

function applyLargePrint(shares) {
  largePrint = shares;
  largePrintInput.value = String(shares);
  markLargePrints();
}

largePrintInput.addEventListener("change", () => {
  const shares = Number(largePrintInput.value);
  const max = Number(largePrintInput.max);
  // Anything but a whole number of shares in range puts back the threshold in use.
  if (!Number.isInteger(shares) || shares < 1 || shares > max) {
    largePrintInput.value = String(largePrint);
    return;
  }
  applyLargePrint(shares);
  invoke(IPC.cmd.setLargePrintThreshold, { shares }).catch(ignoreFailure);
});

// Ctrl with "=" or "+" (the same key, with or without Shift, or the keypad's), "-" or "0".
const ZOOM_KEYS = Object.freeze({ "=": "in", "+": "in", "-": "out", "0": "reset" });

document.addEventListener("keydown", (e) => {
  // Zoom works wherever the focus is: these keys type nothing into the symbol.
  if (e.ctrlKey && !e.altKey && !e.metaKey && Object.hasOwn(ZOOM_KEYS, e.key)) {
    e.preventDefault();
    invoke(IPC.cmd.zoom, { step: ZOOM_KEYS[e.key] }).catch(ignoreFailure);
    return;
  }
  if (e.key === "Escape" && !settingsPanel.hidden) {
    showSettings(false);
    return;
  }
  // Keys typed into the symbol or the settings belong to them, including Ctrl+W.
  if (document.activeElement === symbolInput || settingsPanel.contains(document.activeElement)) {
    return;
  }
  if (e.key === "+" || e.key === "=") {
    stepDepth(1);
  } else if (e.key === "-") {
    stepDepth(-1);
  } else if (e.key === "w" && e.ctrlKey) {
    e.preventDefault();
    invoke(IPC.cmd.closeWindow).catch(ignoreFailure);
  }
});

// The ladder's rows as drawn, in document order, each with its cells and the texts they show,
// so that an update touches only the cells whose text changes: a cell left alone is neither laid
// out nor repainted again, and most of the ladder stands still between two updates.
const ladder = [];
// Rows the ladder let go of, kept for the next time it grows: a busy book's row count goes up and
// down all day, and a row made anew each time would leave the old one, its cells and their layout
// allocated until the engine's next full garbage collection.
const spareLadderRows = [];

function ladderRow() {
  const tr = bookRowTemplate.cloneNode(true);
  const cells = [];
  for (let cell = tr.firstChild; cell; cell = cell.nextSibling) cells.push(cell);
  return {
    tr,
    cells,
    texts: cells.map((c) => c.textContent),
    textNodes: cells.map((c) => c.firstChild || document.createTextNode("")),
  };
}

// Leaves the cell exactly as a fresh one given `text` would be: no child when empty, else one
// text node. Each cell keeps its one text node for life, detached while the cell is empty. A node
// the script has touched lives on after removal until the garbage collector finds it unreachable,
// and the engine does not count the document's memory when it decides to collect, so a new node
// each time a cell filled again (exchange rows come and go with every update) piled up until then.
function setCell(row, i, text) {
  if (row.texts[i] === text) return;
  row.texts[i] = text;
  const node = row.textNodes[i];
  if (text === "") {
    node.remove();
  } else {
    node.data = text;
    if (!node.parentNode) row.cells[i].appendChild(node);
  }
}

function setSide(row, sizeIndex, exchangeIndex, exchange) {
  setCell(row, sizeIndex, exchange ? plain(exchange[1]) : "");
  setCell(row, exchangeIndex, exchange ? (exchange[0] === "" ? "L1" : plain(exchange[0])) : "");
}

// Rows joining the ladder or the tape gather here and go into the document in one insertion,
// which leaves the fragment empty for the next time. It is made once: a fragment per update is one
// more script-touched node per update (about 170 bytes) kept until the next garbage collection.
const staging = document.createDocumentFragment();

// All changes happen in this one call, so the ladder is never seen half drawn.
function drawBook(bids, asks) {
  const levels = Math.max(bids.length, asks.length);
  let r = 0;
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidExchanges = bid ? bid.exchanges : [];
    const askExchanges = ask ? ask.exchanges : [];
    const rows = Math.max(bidExchanges.length, askExchanges.length, 1);
    const band = i % 2 === 0 ? "level-even" : "level-odd";
    for (let s = 0; s < rows; s++, r++) {
      if (r === ladder.length) {
        ladder.push(spareLadderRows.pop() || ladderRow());
        staging.appendChild(ladder[r].tr);
      }
      const row = ladder[r];
      if (row.tr.className !== band) row.tr.className = band;
      setSide(row, 0, 1, bidExchanges[s]);
      setSide(row, 6, 5, askExchanges[s]);
      setCell(row, 2, s === 0 && bid ? bid.price.toFixed(4) : "");
      setCell(row, 4, s === 0 && ask ? ask.price.toFixed(4) : "");
    }
  }
  if (staging.firstChild) bookBody.appendChild(staging);
  while (ladder.length > r) {
    const row = ladder.pop();
    row.tr.remove();
    spareLadderRows.push(row);
  }
}

function setStat(element, text, bull, bear) {
  setText(element, text);
  setClass(element, bull ? "stat-value stat-bull" : bear ? "stat-value stat-bear" : "stat-value");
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
  if (stale && (feedIsLive() || feedIsHalted())) setStale(false);
  drawBook(p.bids, p.asks);
  setText(tobBid, fixed(p.best_bid, 4));
  setText(tobAsk, fixed(p.best_ask, 4));
  setText(tobSpread, fixed(p.spread, 4));
  setTextNextFrame(updateCount, "Updates: " + plain(p.update_count));
  setTextNextFrame(spreadDisplay,
    typeof p.spread === "number" ? "Spread: $" + p.spread.toFixed(4) : "Spread: --");
  drawStats(p);
}

// Tape rows taken in the current task, oldest first: trades as the texts and colour of their row,
// and marker rows. They go onto the tape together when the task ends, so what the native side
// delivers as one batch (a backfill of history, many trades) is inserted in one step.
let newTapeRows = [];

function queueTapeRow(row) {
  if (newTapeRows.length === 0) queueMicrotask(drawNewTapeRows);
  newTapeRows.push(row);
}

// `rowClass` marks trades that came from the gateway's history rather than the live stream.
function queueTrade(t, rowClass) {
  // A price the native side could not write as a number arrives as null: the trade still
  // gets its row, shown flat, and the next trade is coloured against the last real price.
  let colour = "tas-flat";
  if (typeof t.price === "number") {
    if (lastTradePrice !== null && t.price !== lastTradePrice) {
      colour = t.price > lastTradePrice ? "tas-up" : "tas-down";
    }
    lastTradePrice = t.price;
  }
  queueTapeRow({
    time: plain(t.time),
    price: fixed(t.price, 4),
    size: plain(t.size),
    exchange: plain(t.exchange),
    colour,
    rowClass,
    big: typeof t.size === "number" && t.size >= largePrint,
  });
}

function onTradeUpdate(event) {
  queueTrade(event.payload, "");
}

// Trades from history, oldest first, drawn as live trades are and coloured in the same chain.
function onTapeHistory(event) {
  const trades = event.payload.trades;
  if (!Array.isArray(trades)) return;
  for (const t of trades) queueTrade(t, "tas-history");
}

// A row that says something about the tape itself (a halt, trades left out or not available).
function onTapeMarker(event) {
  const m = event.payload;
  queueTapeRow({ marker: true, time: plain(m.time), text: plain(m.text) });
}

// The tape's bottom row when the tape is full, so the rows on it stay at most MAX_TAS_ROWS.
function leavingRow(taken) {
  return tasBody.childElementCount + taken >= MAX_TAS_ROWS ? tasBody.lastElementChild : null;
}

// Once the tape is full, the row that leaves at the bottom is the one that shows the newest trade.
// A new row per trade would leave every dropped row, its cells and their layout allocated until
// the engine's next full garbage collection, which a busy stock reaches only after tens of
// megabytes; reusing the rows keeps the tape's memory the same however long the feed runs.
// Marker rows are few and are not reused: one leaving the tape is removed.
function tapeRowFor(trade, taken) {
  let tr = leavingRow(taken);
  if (tr !== null && tr.className === "tas-marker") {
    tr.remove();
    tr = null;
  }
  if (tr === null) tr = tapeRowTemplate.cloneNode(true);
  if (tr.className !== trade.rowClass) tr.className = trade.rowClass;
  const time = tr.firstChild;
  const price = time.nextSibling;
  const size = price.nextSibling;
  const exchange = size.nextSibling;
  time.firstChild.data = trade.time;
  price.firstChild.data = trade.price;
  size.firstChild.data = trade.size;
  exchange.firstChild.data = trade.exchange;
  price.className = trade.colour;
  size.className = trade.colour;
  tr.classList.toggle("tas-big", trade.big);
  return tr;
}

function markerRowFor(marker, taken) {
  const leaving = leavingRow(taken);
  if (leaving !== null) leaving.remove();
  const tr = document.createElement("tr");
  tr.className = "tas-marker";
  const time = document.createElement("td");
  time.textContent = marker.time;
  const text = document.createElement("td");
  text.colSpan = 3;
  text.textContent = marker.text;
  tr.append(time, text);
  return tr;
}

function drawNewTapeRows() {
  const rows = newTapeRows;
  newTapeRows = [];
  if (rows.length === 0) return;
  // Newest on top; rows beyond the tape's length would leave it in this same step.
  const oldest = Math.max(0, rows.length - MAX_TAS_ROWS);
  for (let i = rows.length - 1, taken = 0; i >= oldest; i--, taken++) {
    const row = rows[i];
    staging.appendChild(row.marker ? markerRowFor(row, taken) : tapeRowFor(row, taken));
  }
  tasBody.insertBefore(staging, tasBody.firstChild);
}

function onConnectionStatus(event) {
  const p = event.payload;
  connected = p.connected === true;
  feedSymbol = p.symbol;
  // A start or a stop begins afresh: a stop's reason, if any, follows in its own "feed-status".
  feedStatus = null;
  startReported = true;
  if (connectsWaiting === 0) connecting = false;
  if (connected) actionError = null;
  setButton(connected);
  showFeedState();
  connectBtn.disabled = false;
}

function onFeedStatus(event) {
  const wasLive = feedIsLive();
  feedStatus = event.payload;
  // A live feed falling into trouble is newer news than a failed action; once that is told, the
  // failure must not come back when the feed is live again.
  if (wasLive && !feedIsLive()) actionError = null;
  showFeedState();
}

function onCompanyInfo(event) {
  showCompany(event.payload);
}

async function init() {
  try {
    const state = await invoke(IPC.cmd.getState);
    if (state.symbol) symbolInput.value = state.symbol;
    showDepth(state.depth);
    showStats(state.stats !== false);
    aotCheckbox.checked = state.always_on_top === true;
    applyPalette(state.palette);
    if (Number.isInteger(state.large_print_threshold)) applyLargePrint(state.large_print_threshold);
    if (state.connected) {
      connected = true;
      feedSymbol = state.symbol;
      setButton(true);
      showFeedState();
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
listen(IPC.event.feedStatus, onFeedStatus);
listen(IPC.event.sessionFigures, onSessionFigures);
listen(IPC.event.tapeMarker, onTapeMarker);
listen(IPC.event.tapeHistory, onTapeHistory);
listen(IPC.event.symbolMatches, onSymbolMatches);
listen(IPC.event.linkStatus, onLinkStatus);
init();
