"""How events reach the page when they come in batches: trades delivered together land exactly as
one at a time would, the ladder updated in place is exactly a fresh drawing, and a live feed's
snapshots never go back."""

import json

from conftest import Sim, depth_payload, free_port
from test_rendering import BOOK_CLASSES, SEP, book, tape

# Cell texts and classes of every cell of both tables, with how many child nodes each cell has:
# a cell updated in place must hold exactly what a freshly drawn one would (no text node at all
# when empty, else one).
_CELLS_JS = """
return ['book-body', 'tas-body'].map((id) => [...document.getElementById(id).rows].map((r) =>
  [r.className, [...r.cells].map((c) => [c.className, c.textContent, c.childNodes.length])]));
"""


def trade_payload(n, price):
    return {"time": f"14:50:{n % 60:02d}", "price": price, "size": n, "exchange": "ARCA"}


# Rises, falls, repeats, a price that is not a number, and enough trades to overflow the tape.
TRADES = [trade_payload(n, p) for n, p in enumerate(
    [10.5, 10.5, 10.52, 10.49, None, 10.49, 10.6] + [10.5 + (n % 7) / 100 for n in range(230)])]


def deliver_all(app, events):
    app.js("return window.__TAVRIN__.deliverAll(arguments[0])", json.dumps(events))


def test_batched_trades_keep_order_and_colours_of_one_at_a_time_delivery(app_factory):
    app = app_factory(free_port())
    for t in TRADES:
        app.deliver("trade-update", t)
    one_at_a_time = tape(app.snapshot())
    assert len(one_at_a_time) == 200 and one_at_a_time[0][0][2] == str(len(TRADES) - 1)

    app.reload()
    # Batches of assorted sizes, with other events between them, as the native side sends them.
    cuts = [0, 1, 4, 5, 9, 120, 121, len(TRADES)]
    for a, b in zip(cuts, cuts[1:]):
        deliver_all(app, [["trade-update", t] for t in TRADES[a:b]] +
                    [["depth-update", depth_payload(update_count=b)]])
    s = app.drawn()
    assert tape(s) == one_at_a_time
    assert s["updates"] == f"Updates: {len(TRADES)}"


# The tape's nodes, counted by identity: every row, cell and text node on the tape now that was
# not there when the tape was last marked.
_TAPE_NODES_NEW_SINCE_MARK_JS = """
const nodes = [];
for (const r of document.getElementById('tas-body').rows) {
  nodes.push(r);
  for (const c of r.cells) nodes.push(c, ...c.childNodes);
}
if (arguments[0]) window.__tapeMark = new WeakSet(nodes);
return nodes.filter((n) => !window.__tapeMark.has(n)).length;
"""


def expected_tape(trades):
    """The tape as the rendering rules draw it: newest on top, coloured against the last price."""
    rows, last = [], None
    for t in trades:
        colour = "tas-flat"
        if t["price"] is not None:
            if last is not None and t["price"] != last:
                colour = "tas-up" if t["price"] > last else "tas-down"
            last = t["price"]
        rows.append(([t["time"], fixed4(t["price"]), str(t["size"]), t["exchange"]], colour))
    return rows[::-1][:200]


def test_a_full_tape_takes_new_trades_without_new_nodes(app_factory):
    # Nodes made per trade outlive their rows until a full garbage collection, so the web
    # process's memory would climb with the trade rate; a full tape must reuse what it has, and
    # a reused row must read exactly as a fresh one.
    app = app_factory(free_port())
    deliver_all(app, [["trade-update", t] for t in TRADES[:200]])
    app.js(_TAPE_NODES_NEW_SINCE_MARK_JS, True)
    sent = list(TRADES[:200])
    for a, b in [(200, 201), (201, 230), (230, len(TRADES))]:
        deliver_all(app, [["trade-update", t] for t in TRADES[a:b]])
        app.deliver("trade-update", TRADES[a])
        sent += TRADES[a:b] + [TRADES[a]]
    assert app.js(_TAPE_NODES_NEW_SINCE_MARK_JS, False) == 0
    assert tape(app.snapshot()) == expected_tape(sent)
    assert all(n == 1 for _, cells in app.js(_CELLS_JS)[1] for _, _, n in cells)


def level(price, *exchanges):
    return {"price": price, "total_size": sum(size for _, size in exchanges),
            "exchanges": [list(e) for e in exchanges]}


def drawn(bids, asks):
    """The ladder's rows as the rendering rules draw them from scratch."""
    rows = []
    for i in range(max(len(bids), len(asks))):
        bid = bids[i] if i < len(bids) else None
        ask = asks[i] if i < len(asks) else None
        bid_ex = bid["exchanges"] if bid else []
        ask_ex = ask["exchanges"] if ask else []
        for s in range(max(len(bid_ex), len(ask_ex), 1)):
            def side(exchanges):
                if s >= len(exchanges):
                    return "", ""
                name, size = exchanges[s]
                return str(size), name or "L1"
            bid_size, bid_name = side(bid_ex)
            ask_size, ask_name = side(ask_ex)
            rows.append(("level-even" if i % 2 == 0 else "level-odd",
                         [bid_size, bid_name, f"{bid['price']:.4f}" if bid and s == 0 else "", SEP,
                          f"{ask['price']:.4f}" if ask and s == 0 else "", ask_name, ask_size]))
    return rows


# Each book follows the previous one on the same page: levels come and go, exchange rows grow and
# shrink, a side empties, names go missing, and the book empties and refills.
BOOKS = [
    ([level(10.5, ("ARCA", 300), ("", 200), ("NSDQ", 100)), level(10.49, ("ARCA", 50))],
     [level(10.51, ("EDGX", 400))]),
    ([level(10.5, ("ARCA", 300))],
     [level(10.51, ("EDGX", 400), ("IEX", 20)), level(10.52, ("", 5)), level(10.53, ("BATS", 1))]),
    ([level(10.48, ("ARCA", 1), ("NSDQ", 2))], []),
    ([], []),
    ([level(10.0)], [level(10.01, ("IEX", 10)), level(10.02)]),
    ([level(10.5 - i / 100, ("ARCA", 100 + i), ("NSDQ", i)) for i in range(12)],
     [level(10.51 + i / 100, ("EDGX", 7)) for i in range(9)]),
    ([level(10.5, ("ARCA", 300), ("", 200), ("NSDQ", 100)), level(10.49, ("ARCA", 50))],
     [level(10.51, ("EDGX", 400))]),
]


def fixed4(value):
    return "--" if value is None else f"{value:.4f}"


def test_the_ladder_updated_in_place_is_exactly_a_fresh_drawing(app_factory):
    app = app_factory(free_port())
    for n, (bids, asks) in enumerate(BOOKS):
        best_bid = bids[0]["price"] if bids else None
        best_ask = asks[0]["price"] if asks else None
        spread = round(best_ask - best_bid, 4) if bids and asks else None
        app.deliver("depth-update", depth_payload(bids=bids, asks=asks, update_count=n + 1,
                                                  best_bid=best_bid, best_ask=best_ask,
                                                  spread=spread))
        s = app.drawn()
        assert book(s) == drawn(bids, asks), f"book {n}"
        # The texts around the ladder are written only when they change; each must still be
        # what this book alone gives, whatever the previous book showed.
        assert s["tob"] == [fixed4(best_bid), fixed4(spread), fixed4(best_ask)], f"book {n}"
        assert s["spread"] == ("Spread: --" if spread is None else f"Spread: ${spread:.4f}")
        assert s["updates"] == f"Updates: {n + 1}"
        assert all(r["cellCls"] == BOOK_CLASSES for r in s["book"])
        rows = app.js(_CELLS_JS)[0]
        assert all(count == (1 if text else 0) for _, cells in rows for _, text, count in cells)


# Every node that ever joins the ladder, by identity: while __ladderPhase is "learn" each one is
# remembered, after that each one not seen before is counted.
_WATCH_LADDER_NODES_JS = """
const body = document.getElementById('book-body');
window.__ladderSeen = new WeakSet();
window.__ladderNew = 0;
window.__ladderPhase = 'learn';
const note = (n) => {
  if (window.__ladderPhase === 'learn') window.__ladderSeen.add(n);
  else if (!window.__ladderSeen.has(n)) window.__ladderNew++;
  for (const c of n.childNodes) note(c);
};
const take = (records) => { for (const r of records) r.addedNodes.forEach(note); };
window.__ladderWatch = new MutationObserver(take);
window.__ladderWatch.observe(body, {childList: true, subtree: true});
window.__ladderTake = () => take(window.__ladderWatch.takeRecords());
"""


def test_a_ladder_that_has_drawn_a_book_draws_it_again_without_new_nodes(app_factory):
    # A node the page has touched outlives its place in the document until a garbage collection,
    # which the document's nodes do not hasten: cells that empty and fill again with every update
    # must take back the nodes they had, or a page whose collections are minutes apart piles them up.
    app = app_factory(free_port())
    app.js(_WATCH_LADDER_NODES_JS)
    for cycle in range(2):
        for n, (bids, asks) in enumerate(BOOKS):
            app.deliver("depth-update", depth_payload(bids=bids, asks=asks, update_count=n + 1))
            assert book(app.snapshot()) == drawn(bids, asks), f"cycle {cycle}, book {n}"
        app.js("window.__ladderTake(); window.__ladderPhase = 'count';")
    assert app.js("window.__ladderTake(); return window.__ladderNew") == 0


# Counts the nodes that join the given elements from now on.
_WATCH_FIGURES_JS = """
window.__figuresNew = 0;
const count = (records) => { for (const r of records) window.__figuresNew += r.addedNodes.length; };
window.__figuresWatch = new MutationObserver(count);
for (const id of arguments[0]) {
  window.__figuresWatch.observe(document.getElementById(id), {childList: true});
}
window.__figuresTake = () => count(window.__figuresWatch.takeRecords());
"""

FIGURES = ["tob-bid", "tob-spread", "tob-ask", "update-count", "spread-display",
           "stat-pressure", "stat-zscore", "stat-delta", "stat-ticks"]


def test_the_figures_around_the_ladder_change_without_new_nodes(app_factory):
    # Setting an element's textContent replaces its text node, and WebKit then adds to a table of
    # its own that is never emptied while the page lives: figures that change with every update
    # must be written into the text node they already have.
    def update(n):
        return depth_payload(best_bid=10 + n / 100, best_ask=10.5 + n / 100, spread=0.5,
                             update_count=n, pressure=1 + n / 10, pressure_z=n - 3.0,
                             cumulative_delta=1.5 * n - 4, upticks=n, downticks=2 * n)

    app = app_factory(free_port())
    app.deliver("depth-update", update(1))
    app.js(_WATCH_FIGURES_JS, FIGURES)
    for n in range(2, 8):
        app.deliver("depth-update", update(n))
        app.drawn()
    s = app.snapshot()
    assert s["tob"] == ["10.0700", "0.5000", "10.5700"]
    assert (s["updates"], s["spread"]) == ("Updates: 7", "Spread: $0.5000")
    assert [s["stats"][f"stat-{k}"][0] for k in ["pressure", "zscore", "delta", "ticks"]] == [
        "1.70", "+4.00", "+6.5", "\u21917 \u219314"]
    assert app.js("window.__figuresTake(); return window.__figuresNew") == 0


# Hands a depth update to the page, then notes what it shows when handed over and at the start of
# each of the two frames after: the top of book (part of the ladder) and the footer's two figures.
# A frame callback asked for after the page's own sees what that frame paints.
_FRAMES_AFTER_AN_UPDATE_JS = """
const done = arguments[arguments.length - 1];
const text = (id) => document.getElementById(id).textContent;
const seen = [];
const look = () => seen.push([text('tob-bid'), text('update-count'), text('spread-display')]);
window.__TAVRIN__.deliver('depth-update', arguments[0]);
look();
requestAnimationFrame(() => { look(); requestAnimationFrame(() => { look(); done(seen); }); });
"""


def test_the_footer_follows_the_ladder_one_frame_later(app_factory):
    # Drawing without a GPU, a footer figure changed in the ladder's frame stretches that frame's
    # repaint over the tape; written in the next frame, it repaints alone.
    app = app_factory(free_port())
    app.deliver("depth-update", depth_payload(best_bid=10.0, best_ask=10.5, spread=0.5,
                                              update_count=1))
    before = app.drawn()
    assert (before["tob"][0], before["updates"], before["spread"]) == (
        "10.0000", "Updates: 1", "Spread: $0.5000")
    seen = app.driver.execute_async_script(_FRAMES_AFTER_AN_UPDATE_JS, json.dumps(depth_payload(
        best_bid=10.1, best_ask=10.3, spread=0.2, update_count=2)))
    old = ["Updates: 1", "Spread: $0.5000"]
    new = ["Updates: 2", "Spread: $0.2000"]
    assert seen == [["10.1000", *old], ["10.1000", *old], ["10.1000", *new]]


def test_a_live_feeds_snapshots_never_go_back(binaries, app_factory, tmp_path):
    # A busy stock, so that snapshots wait for the page and newer ones replace waiting ones.
    sim = Sim(binaries[1], tmp_path, extra=["--rate", "20000", "--trade-rate", "200"])
    try:
        app = app_factory(sim.port)
        app.js("""
            window.__counts = [];
            const e = document.getElementById('update-count');
            new MutationObserver(() => window.__counts.push(parseInt(e.textContent.slice(9), 10)))
              .observe(e, {childList: true, characterData: true, subtree: true});""")
        app.connect("ABAT")
        # Live trades: the tape starts full from history.
        app.wait(lambda s: sum("tas-history" not in r["cls"] for r in s["tape"]) >= 150,
                 "a busy tape")
        counts = app.js("return window.__counts")
        assert len(counts) >= 3
        assert all(a < b for a, b in zip(counts, counts[1:])), counts
    finally:
        sim.stop()


def test_history_and_marker_rows_share_the_tape_and_its_length(app_factory):
    app = app_factory(free_port())
    history = [trade_payload(n, p) for n, p in enumerate([10.5, 10.6, 10.55])]
    deliver_all(app, [["tape-history", {"trades": history}],
                      ["trade-update", trade_payload(3, 10.55)],
                      ["tape-marker", {"time": "14:50:04", "text": "Trading halted"}]])
    s = app.snapshot()
    # History is coloured in the same chain as live trades, and the live trade against it.
    assert [(r["cls"], r["cells"], r["cellCls"]) for r in s["tape"]] == [
        ("tas-marker", ["14:50:04", "Trading halted"], ["", ""]),
        ("", ["14:50:03", "10.5500", "3", "ARCA"], ["", "tas-flat", "tas-flat", ""]),
        ("tas-history", ["14:50:02", "10.5500", "2", "ARCA"], ["", "tas-down", "tas-down", ""]),
        ("tas-history", ["14:50:01", "10.6000", "1", "ARCA"], ["", "tas-up", "tas-up", ""]),
        ("tas-history", ["14:50:00", "10.5000", "0", "ARCA"], ["", "tas-flat", "tas-flat", ""]),
    ]

    # A marker counts within the tape's 200 rows, and leaves it at the bottom like any row; a row
    # reused for a live trade keeps no trace of history.
    deliver_all(app, [["trade-update", t] for t in TRADES[:195]])
    s = app.snapshot()
    assert len(s["tape"]) == 200 and s["tape"][195]["cls"] == "tas-marker"
    deliver_all(app, [["tape-marker", {"time": "14:51:00", "text": "Trading resumed"}]] +
                     [["trade-update", t] for t in TRADES[195:200]])
    s = app.snapshot()
    assert len(s["tape"]) == 200
    assert [i for i, r in enumerate(s["tape"]) if r["cls"] == "tas-marker"] == [5]
    assert all(r["cls"] == "" for r in s["tape"] if r["cls"] != "tas-marker")
    assert all(len(r["cells"]) == 4 for r in s["tape"] if r["cls"] == "")
