"""The market around the book in the real web view against the simulator's own market: the
session's figures, a trading halt and its end, and the gateway's farm outage and competing
session, each with what the page shows while it lasts and after."""

import re

import pytest

from conftest import Sim

FIGURES_AT_HALT = re.compile(
    r"ABAT at the halt: last (?P<last>[\d.]+), previous close (?P<close>[\d.]+), "
    r"volume (?P<shares>\d+) shares \((?P<lots>\d+) lots\), VWAP (?P<vwap>[\d.]+), "
    r"low (?P<low>[\d.]+), high (?P<high>[\d.]+)")
TIME = re.compile(r"^\d\d:\d\d:\d\d$")

_SESSION_JS = """
const text = (id) => document.getElementById(id).textContent;
return {last: text('sess-last'), change: text('sess-change'),
        changeCls: document.getElementById('sess-change').className,
        volume: text('sess-volume'), vwap: text('sess-vwap'), range: text('sess-range'),
        delayed: text('sess-delayed')};
"""


def session_line(app):
    return app.js(_SESSION_JS)


def markers(s):
    return [r["cells"] for r in s["tape"] if r["cls"] == "tas-marker"]


def live(s):
    return s["dot"] == "connected" and s["status"] == "ABAT" and not s["stale"]


def updates(s):
    return int(s["updates"].rsplit(" ", 1)[-1])


def test_session_figures_and_a_trading_halt(binaries, app_factory, tmp_path):
    sim = Sim(binaries[1], tmp_path,
              extra=["--trading-halt-after", "600", "--trading-halt-for", "4000", "--rate", "200",
                     "--trade-rate", "20"])
    try:
        app = app_factory(sim.port, "abat")
        app.wait(lambda s: live(s) and updates(s) > 0, "the live ladder")
        halted = app.wait(lambda s: s["dot"] == "halted", "the halt")
        # Amber, the kind of halt in words, the book not dimmed: the feed is sound.
        assert halted["status"] == "ABAT: trading halted"
        assert not halted["stale"]
        assert len(halted["book"]) > 0
        assert halted["tape"][0]["cls"] == "tas-marker"
        time, text = halted["tape"][0]["cells"]
        assert TIME.match(time) and text == "Trading halted"

        # The market stands still: the page shows exactly the figures the simulator reports.
        figures = FIGURES_AT_HALT.search(sim.log())
        assert figures, sim.log()
        f = {k: float(v) for k, v in figures.groupdict().items()}
        change = f["last"] - f["close"]
        expected = {
            "last": f"{f['last']:.4f}",
            "change": f"{'+' if change >= 0 else ''}{change:.4f} "
                      f"({'+' if change >= 0 else ''}{change / f['close'] * 100:.2f}%)",
            "volume": f"{int(f['lots']) * 100:,}",
            "vwap": f"{f['vwap']:.4f}",
            "range": f"{f['low']:.4f} \u2013 {f['high']:.4f}",
            "delayed": "",
        }

        def shown(_s):
            line = session_line(app)
            return {k: line[k] for k in expected} == expected

        app.wait(shown, "the simulator's figures on the session line")
        line = session_line(app)
        # Coloured like a tick up or down.
        assert line["changeCls"] == ("sess-value sess-up" if change > 0 else
                                     "sess-value sess-down" if change < 0 else "sess-value")
        # Nothing trades during the halt.
        assert app.snapshot()["tape"][0]["cls"] == "tas-marker"

        resumed = app.wait(lambda s: live(s) and markers(s)[0][1] == "Trading resumed",
                           "trading resumed")
        assert [m[1] for m in markers(resumed)][:2] == ["Trading resumed", "Trading halted"]
        # A halt is no fault: nothing was asked for again.
        log = app.log()
        assert log.count("Subscribing to market depth for ABAT") == 1
        assert log.count("Subscribing to market data for ABAT") == 1
        assert "ABAT: Trading halted" in log and "ABAT: Trading resumed" in log
    finally:
        sim.stop()


@pytest.mark.parametrize("fault, reason, depth_anew", [
    ("farm-outage", "Market data farm connection is broken (usfarm)", True),
    ("competing-session", "No market data during competing live session", False),
])
def test_the_gateways_own_outages(binaries, app_factory, tmp_path, fault, reason, depth_anew):
    sim = Sim(binaries[1], tmp_path,
              extra=[f"--{fault}-after", "600", f"--{fault}-for", "3000", "--rate", "200"])
    try:
        app = app_factory(sim.port, "abat")
        app.wait(lambda s: live(s) and updates(s) > 0, "the live ladder")
        down = app.wait(lambda s: s["dot"] == "disconnected", "the outage")
        # Red with the gateway's own words, the book dimmed; the feed is not ended.
        assert down["status"] == reason
        assert down["stale"]
        assert down["button"] == "Disconnect"
        back = app.wait(lambda s: live(s) and updates(s) > updates(down), "live again")
        assert len(back["book"]) > 0
        log = app.log()
        assert log.count("Subscribing to market depth for ABAT") == (2 if depth_anew else 1)
        assert "Connecting to IBKR" in log and log.count("Connecting to IBKR") == 1
    finally:
        sim.stop()
