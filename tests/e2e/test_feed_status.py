"""Whether the page tells a live feed from one that is not: the status dot and text, the dimmed
ladder, the feed's health in the footer, and the events of the viewer's first second."""

import re
import socket

import pytest
from selenium.webdriver.common.keys import Keys

from conftest import depth_payload, free_port
from gateway_script import LADDER, contract, script

ABAT = script({"contract_details": contract(), "mkt_depth": LADDER})
NO_DEFINITION = "No security definition has been found for the request"
HEALTH = re.compile(r"\d+ msg/s \u00b7 \d+\.\d s")

ONE_BID = [{"price": 10.5, "total_size": 300, "exchanges": [["ARCA", 300]]}]


def feed_status(state, reason=None, rate=0.0, age=None):
    return {"symbol": "ABAT", "live": state == "live", "state": state, "reason": reason,
            "message_rate": rate, "last_message_age_ms": age}


def look(s):
    return {k: s[k] for k in ("dot", "status", "button", "stale", "health")}


LOST = "Reconnecting in 2 s \u2014 connection lost: gateway closed the connection"
TAPE_REFUSED = "trades not available (10189)"
ENDED = NO_DEFINITION + " (code 200)"

# Each step's events, then the look they leave: dot, status text, button, dimmed book, health.
STEPS = [
    ([("connection-status", {"connected": True, "symbol": "ABAT", "ibkr_rows": 10}),
      ("depth-update", depth_payload(bids=ONE_BID, best_bid=10.5, update_count=1))],
     ("connected", "ABAT", "Disconnect", False, "")),
    ([("feed-status", feed_status("live", rate=312.4, age=249))],
     ("connected", "ABAT", "Disconnect", False, "312 msg/s \u00b7 0.2 s")),
    ([("feed-status", feed_status("live", rate=0.0, age=None))],
     ("connected", "ABAT", "Disconnect", False, "0 msg/s \u00b7 --")),
    # The feed heals itself: not live, with the reason; Disconnect stays at hand.
    ([("feed-status", feed_status("reconnecting", LOST))],
     ("disconnected", LOST, "Disconnect", True, "")),
    # A re-subscription's emptied book, drawn before the feed is live again, is no fresh data.
    ([("depth-update", depth_payload(update_count=1))],
     ("disconnected", LOST, "Disconnect", True, "")),
    ([("feed-status", feed_status("live", rate=5.0, age=1000))],
     ("connected", "ABAT", "Disconnect", True, "5 msg/s \u00b7 1.0 s")),
    ([("depth-update", depth_payload(bids=ONE_BID, best_bid=10.5, update_count=2))],
     ("connected", "ABAT", "Disconnect", False, "5 msg/s \u00b7 1.0 s")),
    ([("feed-status", feed_status("live", TAPE_REFUSED, rate=5.0, age=0))],
     ("connected", "ABAT \u2014 " + TAPE_REFUSED, "Disconnect", False, "5 msg/s \u00b7 0.0 s")),
    # The feed ends for good: the stop, then its reason.
    ([("connection-status", {"connected": False, "symbol": "ABAT", "ibkr_rows": 10}),
      ("feed-status", feed_status("ended", ENDED))],
     ("disconnected", ENDED, "Connect", True, "")),
    # A new feed starts afresh, its book dimmed until its own first update.
    ([("connection-status", {"connected": True, "symbol": "ABAT", "ibkr_rows": 10})],
     ("connected", "ABAT", "Disconnect", True, "")),
    ([("feed-status", feed_status("interrupted", "Gateway lost its connection to the broker (1100)"))],
     ("disconnected", "Gateway lost its connection to the broker (1100)", "Disconnect", True, "")),
    # The user's Disconnect: no reason follows.
    ([("connection-status", {"connected": False, "symbol": "ABAT", "ibkr_rows": 10})],
     ("disconnected", "Disconnected", "Connect", True, "")),
]


def test_dot_text_stale_look_and_health_follow_the_feed(app_factory):
    app = app_factory(free_port())
    for events, expected in STEPS:
        for name, payload in events:
            app.deliver(name, payload)
        s = app.snapshot()
        assert tuple(look(s).values()) == expected, events
        assert s["statusTitle"] == s["status"], events  # the whole text on hover
    # The statistics, the top of book, the session's figures and the spread are dimmed with the
    # ladder, and all of them come back with it.
    dimmed = ("return ['stats-bar', 'book-container', 'session-line', 'spread-display'].map((id) =>"
              " document.getElementById(id).closest('.stale') !== null)")
    assert app.js(dimmed) == [True] * 4
    app.deliver("connection-status", {"connected": True, "symbol": "ABAT", "ibkr_rows": 10})
    app.deliver("feed-status", feed_status("live", rate=5.0, age=0))
    app.deliver("depth-update", depth_payload(bids=ONE_BID, best_bid=10.5, update_count=3))
    assert app.js(dimmed) == [False] * 4


def test_a_failed_connect_keeps_its_error_whatever_order_the_reports_come_in(app_factory):
    app = app_factory(free_port())  # nothing listens: the connect fails
    app.element("symbol-input").send_keys("abat" + Keys.ENTER)
    s = app.wait(lambda s: s["status"].startswith("Error: "), "the error")
    error = s["status"]
    # The feed's own report of the failed start, late: the action's error stays.
    app.deliver("connection-status", {"connected": False, "symbol": "ABAT", "ibkr_rows": 10})
    app.deliver("feed-status", feed_status("ended", error[len("Error: "):]))
    s = app.snapshot()
    assert (s["status"], s["dot"], s["button"], s["buttonDisabled"]) == (
        error, "disconnected", "Connect", False)


def test_a_refused_connect_over_a_live_feed_gives_way_to_the_feeds_trouble(app_factory):
    app = app_factory(free_port())
    app.deliver("connection-status", {"connected": True, "symbol": "ABAT", "ibkr_rows": 10})
    app.element("symbol-input").send_keys("A" * 33 + Keys.ENTER)  # refused before any gateway
    error = app.wait(lambda s: s["status"].startswith("Error: "), "the refusal")["status"]
    steps = [(feed_status("live", rate=5.0, age=0), ("connected", error)),
             (feed_status("reconnecting", LOST), ("disconnected", LOST)),
             (feed_status("live", rate=5.0, age=0), ("connected", "ABAT"))]
    for payload, expected in steps:
        app.deliver("feed-status", payload)
        s = app.snapshot()
        assert (s["dot"], s["status"]) == expected, payload["state"]


def test_a_drop_and_reconnection(sim_factory, app_factory):
    sim = sim_factory(ABAT)
    app = app_factory(sim.port)
    app.connect("abat")
    live = app.wait(lambda s: s["updates"] == "Updates: 5" and HEALTH.fullmatch(s["health"]),
                    "the ladder and the feed's health")
    assert not live["stale"]

    sim.stop()
    s = app.wait(lambda s: s["dot"] == "disconnected", "the not-live state")
    assert any(text.startswith("Reconnecting in 1 s \u2014 connection lost: ")
               for text in app.status_seen())
    assert (s["button"], s["buttonDisabled"], s["stale"], s["health"]) == (
        "Disconnect", False, True, "")
    assert s["book"] == live["book"]  # still shown, dimmed, until fresh data replaces it

    sim_factory(ABAT, port=sim.port)  # the gateway is back
    app.wait(lambda s: s["dot"] == "connected" and not s["stale"], "the feed live again")
    s = app.drawn()  # the footer follows the ladder a frame later
    assert (s["status"], s["button"]) == ("ABAT", "Disconnect")
    # The re-subscription rebuilt the same book from empty; the count carried on.
    assert (s["book"], s["updates"]) == (live["book"], "Updates: 10")
    assert "Disconnected" not in app.status_seen()


def test_a_stalled_gateway_ends_in_an_error_within_the_watchdog(app_factory):
    # Accepts the connection (the kernel does, from the backlog) and never says a word.
    with socket.socket() as gateway:
        gateway.bind(("127.0.0.1", 0))
        gateway.listen()
        port = gateway.getsockname()[1]
        app = app_factory(port)
        app.element("symbol-input").send_keys("abat" + Keys.ENTER)
        s = app.wait(lambda s: s["status"].startswith("Error: "), "the watchdog", timeout=40)
    assert s["status"] == (
        f"Error: Gateway at 127.0.0.1:{port} did not complete the handshake within 10 s")
    assert (s["dot"], s["button"], s["buttonDisabled"]) == ("disconnected", "Connect", False)


REFUSED = f"frame 4|2|$req|200|{NO_DEFINITION}|"


@pytest.mark.parametrize("blocks", [
    {"contract_details": [REFUSED]},
    {"contract_details": contract(), "mkt_depth": [REFUSED.replace("$req", "$depth")]},
], ids=["contract-details", "depth"])
def test_an_unknown_symbol_ends_the_feed_with_the_gateways_message(sim_factory, app_factory,
                                                                   blocks):
    sim = sim_factory(script(blocks))
    app = app_factory(sim.port)
    app.element("symbol-input").send_keys("zzzz" + Keys.ENTER)
    s = app.wait(lambda s: NO_DEFINITION in s["status"], "the gateway's refusal")
    # Ended for good: the button offers a new start rather than stopping retries.
    assert (s["dot"], s["button"], s["buttonDisabled"], s["health"]) == (
        "disconnected", "Connect", False, "")
    assert s["book"] == []


def test_the_first_events_of_an_auto_connect_reach_the_page(sim_factory, app_factory):
    # The command line's feed starts while the page is still loading; its ladder is sent once.
    sim = sim_factory(ABAT)
    app = app_factory(sim.port, "ABAT")
    s = app.wait(lambda s: s["updates"] == "Updates: 5", "the first depth update")
    assert (s["dot"], s["status"], s["button"]) == ("connected", "ABAT", "Disconnect")
    assert s["company"].startswith("AMERICAN BATTERY TECHNOLOGY")
    assert len(s["book"]) == 4


def test_a_failed_auto_connect_shows_its_reason(app_factory):
    app = app_factory(free_port(), "ABAT")  # nothing listens there
    s = app.wait(lambda s: s["status"] not in ("Disconnected", ""), "the reason")
    assert s["status"].startswith("IBKR connect failed: ")
    assert (s["dot"], s["button"], s["buttonDisabled"]) == ("disconnected", "Connect", False)


def test_a_recovering_status_says_what_happens_next_within_the_default_width(app_factory):
    # The status line is cut at its width: what the viewer does next comes first, and a refused
    # reconnection's whole text fits the toolbar of a window at its default size.
    app = app_factory(free_port())
    refused = "Reconnecting in 4 s \u2014 cannot connect to 127.0.0.1:30401: connection refused"
    app.deliver("connection-status", {"connected": True, "symbol": "ABAT", "ibkr_rows": 10})
    app.deliver("feed-status", feed_status("reconnecting", refused))
    s = app.snapshot()
    assert (s["status"], s["statusTitle"]) == (refused, refused)
    width, cut = app.js("const e = document.getElementById('status-text');"
                        "return [window.innerWidth, e.scrollWidth > e.clientWidth];")
    assert (width, cut) == (1100, False)
