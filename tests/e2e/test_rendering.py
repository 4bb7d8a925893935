"""The ladder, top of book, footer, statistics bar and tape as drawn from the viewer's events."""

from selenium.webdriver.common.keys import Keys

from conftest import depth_payload, free_port
from gateway_script import (ASK, BID, DELETE, LADDER, T0, contract, depth, script, trade)

SEP = "\u2502"
BOOK_CLASSES = ["bid-size", "", "bid-price", "", "ask-price", "", "ask-size"]


def book(snapshot):
    return [(r["cls"], r["cells"]) for r in snapshot["book"]]


def tape(snapshot):
    return [(r["cells"], r["cellCls"][1]) for r in snapshot["tape"]]


def test_ladder_top_of_book_and_footer(sim_factory, app_factory):
    sim = sim_factory(script({
        "contract_details": contract(),
        "mkt_depth": LADDER,
        "no_asks": [depth(0, "EDGX", ASK, 10.51, 400, DELETE)],
        # The second bid level leaves, then the rest of the best one: an empty book.
        "empty": [depth(3, "ARCA", BID, 10.49, 50, DELETE)] +
                 [depth(0, "", BID, 10.5, 0, DELETE)] * 3,
    }))
    app = app_factory(sim.port)
    app.connect("ABAT")
    s = app.wait(lambda s: s["updates"] == "Updates: 5", "the scripted book")
    assert book(s) == [
        ("level-even", ["300", "ARCA", "10.5000", SEP, "10.5100", "EDGX", "400"]),
        ("level-even", ["200", "L1", "", SEP, "", "", ""]),
        ("level-even", ["100", "NSDQ", "", SEP, "", "", ""]),
        ("level-odd", ["50", "ARCA", "10.4900", SEP, "", "", ""]),
    ]
    assert all(r["cellCls"] == BOOK_CLASSES for r in s["book"])
    assert s["tob"] == ["10.5000", "0.0100", "10.5100"]
    assert s["spread"] == "Spread: $0.0100"

    sim.play("no_asks")
    s = app.wait(lambda s: s["updates"] == "Updates: 6", "the book without asks")
    assert book(s)[0] == ("level-even", ["300", "ARCA", "10.5000", SEP, "", "", ""])
    assert (s["tob"], s["spread"]) == (["10.5000", "--", "--"], "Spread: --")

    sim.play("empty")
    s = app.wait(lambda s: s["updates"] == "Updates: 10", "the empty book")
    assert (book(s), s["tob"], s["spread"]) == ([], ["--", "--", "--"], "Spread: --")


def test_statistics_from_the_live_book(sim_factory, app_factory):
    # Bid volume 650 against ask volume 400, best bid never moving. How the five opening
    # changes fall into publications is up to timing, so only values that depend on the
    # final book alone are checked here; the formats have their own table below.
    sim = sim_factory(script({"contract_details": contract(), "mkt_depth": LADDER}))
    app = app_factory(sim.port)
    app.connect("ABAT")
    s = app.wait(lambda s: s["updates"] == "Updates: 5", "the scripted book")
    assert s["stats"]["stat-pressure"] == ["1.63", "stat-value stat-bull"]
    assert s["stats"]["stat-ticks"] == ["\u21910 \u21930", "stat-value"]


# (element, payload members, text, colour class); thresholds are strict.
STAT_CASES = [
    ("stat-pressure", {"pressure": 1.05}, "1.05", ""),
    ("stat-pressure", {"pressure": 1.0501}, "1.05", "bull"),
    ("stat-pressure", {"pressure": 0.95}, "0.95", ""),
    ("stat-pressure", {"pressure": 0.9499}, "0.95", "bear"),
    ("stat-zscore", {"pressure_z": None}, "--", ""),
    ("stat-zscore", {"pressure_z": 0.0}, "+0.00", ""),
    ("stat-zscore", {"pressure_z": 1.0}, "+1.00", ""),
    ("stat-zscore", {"pressure_z": 1.004}, "+1.00", "bull"),
    ("stat-zscore", {"pressure_z": -1.0}, "-1.00", ""),
    ("stat-zscore", {"pressure_z": -1.5}, "-1.50", "bear"),
    ("stat-delta", {"cumulative_delta": 0.5}, "+0.5", ""),
    ("stat-delta", {"cumulative_delta": 0.51}, "+0.5", "bull"),
    ("stat-delta", {"cumulative_delta": -0.04}, "-0.0", ""),
    ("stat-delta", {"cumulative_delta": -0.5}, "-0.5", ""),
    ("stat-delta", {"cumulative_delta": -0.51}, "-0.5", "bear"),
    ("stat-ticks", {"upticks": 5, "downticks": 3}, "\u21915 \u21933", ""),
    ("stat-ticks", {"upticks": 6, "downticks": 3}, "\u21916 \u21933", "bull"),
    ("stat-ticks", {"upticks": 3, "downticks": 6}, "\u21913 \u21936", "bear"),
    ("stat-ticks", {"upticks": 20, "downticks": 18}, "\u219120 \u219318", ""),
]


def test_statistics_formats_and_thresholds(app_factory):
    app = app_factory(free_port())
    seen = []
    for element, members, text, colour in STAT_CASES:
        app.deliver("depth-update", depth_payload(**members))
        seen.append(app.snapshot()["stats"][element])
    expected = [[text, "stat-value" + (f" stat-{colour}" if colour else "")]
                for _, _, text, colour in STAT_CASES]
    assert seen == expected


def test_a_level_without_exchanges_and_more_asks_than_bids(app_factory):
    app = app_factory(free_port())
    app.deliver("depth-update", depth_payload(
        bids=[{"price": 12.0, "total_size": 0, "exchanges": []}],
        asks=[{"price": 12.01, "total_size": 10, "exchanges": [["IEX", 10]]},
              {"price": 12.02, "total_size": 5, "exchanges": [["", 5]]}],
        best_bid=12.0, best_ask=12.01, spread=0.009999999999999787, update_count=3))
    s = app.drawn()
    assert book(s) == [
        ("level-even", ["", "", "12.0000", SEP, "12.0100", "IEX", "10"]),
        ("level-odd", ["", "", "", SEP, "12.0200", "L1", "5"]),
    ]
    assert (s["tob"], s["spread"], s["updates"]) == (
        ["12.0000", "0.0100", "12.0100"], "Spread: $0.0100", "Updates: 3")


TAPE_SCRIPT = script({
    "contract_details": contract(),
    "mkt_depth": LADDER,
    # Every trade subscription opens with one trade, so a feed restart shows itself on the tape.
    "tick_by_tick": [trade(10.5, 100, "ARCA", T0)],
    "up": [trade(10.52, 200, "NSDQ", T0 + 1)],
    "down": [trade(10.49, 300, "", T0 + 2)],
    "same": [trade(10.49, 50, "IEX", T0 + 3)],
    "burst": [trade(10.5, size, "ARCA", T0 + 10) for size in range(1, 202)],
})


def test_tape_colours_order_and_length(sim_factory, app_factory):
    sim = sim_factory(TAPE_SCRIPT)
    app = app_factory(sim.port)
    app.connect("ABAT")
    app.wait(lambda s: len(s["tape"]) == 1, "the first trade")
    for block in ("up", "down", "same"):
        sim.play(block)
    s = app.wait(lambda s: len(s["tape"]) == 4, "four trades")
    assert tape(s) == [
        (["14:50:03", "10.4900", "50", "IEX"], "tas-flat"),
        (["14:50:02", "10.4900", "300", ""], "tas-down"),
        (["14:50:01", "10.5200", "200", "NSDQ"], "tas-up"),
        (["14:50:00", "10.5000", "100", "ARCA"], "tas-flat"),
    ]
    assert all(r["cellCls"][1] == r["cellCls"][2] and r["cellCls"][0] == r["cellCls"][3] == ""
               for r in s["tape"])

    sim.play("burst")
    s = app.wait(lambda s: s["tape"][0]["cells"][2] == "201", "the burst")
    sizes = [r["cells"][2] for r in s["tape"]]
    assert sizes == [str(n) for n in range(201, 1, -1)]  # 200 rows; the oldest fell off


def test_a_trade_without_a_numeric_price_keeps_its_row(app_factory):
    app = app_factory(free_port())
    for price, size in ((10.5, 1), (None, 2), (10.4, 3)):
        app.deliver("trade-update", {"time": "14:50:00", "price": price, "size": size,
                                     "exchange": "ARCA"})
    assert tape(app.snapshot()) == [
        (["14:50:00", "10.4000", "3", "ARCA"], "tas-down"),  # against 10.5, the last real price
        (["14:50:00", "--", "2", "ARCA"], "tas-flat"),
        (["14:50:00", "10.5000", "1", "ARCA"], "tas-flat"),
    ]


def test_connect_starts_a_new_tape_but_a_native_restart_keeps_it(sim_factory, app_factory):
    sim = sim_factory(TAPE_SCRIPT)
    app = app_factory(sim.port, "--ibkr-rows", "7")
    app.connect("ABAT")
    app.wait(lambda s: len(s["tape"]) == 1, "the first trade")
    sim.play("up")
    app.wait(lambda s: len(s["tape"]) == 2, "the second trade")

    # Depth 8 outgrows the 7 rows requested: the native side restarts the feed by itself.
    app.js("document.activeElement.blur()")
    app.element("depth-slider").send_keys(Keys.ARROW_RIGHT)
    s = app.wait(lambda s: len(s["tape"]) == 3, "the restarted feed's first trade")
    # Coloured against the last trade drawn before the restart (10.52), not drawn flat.
    assert tape(s)[0] == (["14:50:00", "10.5000", "100", "ARCA"], "tas-down")

    # A Connect action starts afresh: empty tape, first trade flat.
    app.connect("abat")
    s = app.wait(lambda s: len(s["tape"]) == 1, "the new feed's first trade")
    assert tape(s) == [(["14:50:00", "10.5000", "100", "ARCA"], "tas-flat")]
