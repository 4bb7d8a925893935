"""The toolbar's connection controls, the company line, the window title and reload."""

import pytest
from selenium.webdriver.common.keys import Keys

from conftest import depth_payload, free_port, wait_until
from gateway_script import LADDER, contract, script

ABAT = script({"contract_details": contract(), "mkt_depth": LADDER})


def connected_to(symbol):
    return lambda s: s["status"] == symbol and s["button"] == "Disconnect"


@pytest.mark.parametrize("how", ["enter", "button"])
def test_connect_normalises_the_symbol_and_shows_the_live_feed(sim_factory, app_factory, how):
    sim = sim_factory(ABAT)
    app = app_factory(sim.port)
    symbol_input = app.element("symbol-input")
    symbol_input.send_keys("  abat ")
    # Typed lower case already reads upper case, before the value itself is touched.
    assert app.js("return getComputedStyle(arguments[0]).textTransform", symbol_input) == "uppercase"
    assert app.snapshot()["symbol"] == "  abat "

    if how == "enter":
        symbol_input.send_keys(Keys.ENTER)
    else:
        app.element("connect-btn").click()

    s = app.wait(connected_to("ABAT"), "the connected state")
    assert app.sent() == [("connect", {"symbol": "ABAT", "depth": 7})]
    assert s["symbol"] == "ABAT"
    assert (s["dot"], s["buttonCls"], s["buttonDisabled"]) == ("connected", "connected", False)
    assert "Connecting\u2026" in app.status_seen()
    assert s["company"] == "AMERICAN BATTERY TECHNOLOGY | Industrial / Electrical Equipment"
    # The title follows the report to the page, so it may still be on its way.
    wait_until(lambda: app.window_titles() == ["ABAT Quillmark"], "the title ABAT Quillmark")


def test_a_blank_symbol_sends_nothing(sim_factory, app_factory):
    sim = sim_factory(ABAT)
    app = app_factory(sim.port)
    symbol_input = app.element("symbol-input")
    symbol_input.send_keys("   ")
    symbol_input.send_keys(Keys.ENTER)
    app.element("connect-btn").click()
    s = app.snapshot()
    assert app.sent() == []
    assert (s["symbol"], s["status"], s["button"], s["buttonDisabled"]) == (
        "   ", "Disconnected", "Connect", False)
    assert app.status_seen() == []


def test_an_unreachable_gateway_shows_the_error_and_frees_the_button(app_factory):
    app = app_factory(free_port())  # nothing listens there
    # What an earlier feed left on screen.
    app.deliver("depth-update", depth_payload(
        bids=[{"price": 9.5, "total_size": 100, "exchanges": [["IEX", 100]]}], best_bid=9.5,
        pressure=2.0, pressure_z=1.5, cumulative_delta=3.0, upticks=9, update_count=4))
    app.deliver("trade-update", {"time": "10:00:00", "price": 9.5, "size": 10, "exchange": "IEX"})
    before = app.snapshot()

    app.element("symbol-input").send_keys("abat" + Keys.ENTER)
    s = app.wait(lambda s: s["status"].startswith("Error: "), "the error")
    assert s["status"].startswith("Error: IBKR connect failed: ")
    assert (s["button"], s["buttonDisabled"], s["dot"]) == ("Connect", False, "disconnected")
    # The Connect action cleared the tape and the statistics, and left the book for the next
    # depth update to replace.
    assert s["tape"] == []
    assert all(value == ["--", "stat-value"] for value in s["stats"].values())
    assert (s["book"], s["tob"], s["updates"]) == (before["book"], before["tob"], before["updates"])
    # Still usable: the next attempt goes out as well.
    app.element("connect-btn").click()
    assert app.wait(lambda s: s["status"].startswith("Error: "), "the second error")
    assert [name for name, _ in app.sent()] == ["connect", "connect"]


def test_disconnect_and_switching_symbol_while_connected(sim_factory, app_factory):
    sim = sim_factory(ABAT)
    app = app_factory(sim.port)
    symbol_input = app.element("symbol-input")
    symbol_input.send_keys("abat" + Keys.ENTER)
    app.wait(connected_to("ABAT"), "ABAT")
    app.sent()
    app.js("window.__statusSeen.length = 0")

    # Enter while connected moves the feed to the new symbol without a disconnect in between.
    symbol_input.clear()
    symbol_input.send_keys("msft" + Keys.ENTER)
    app.wait(connected_to("MSFT"), "MSFT")
    assert app.sent() == [("connect", {"symbol": "MSFT", "depth": 7})]
    assert "Disconnected" not in app.status_seen()
    wait_until(lambda: app.window_titles() == ["MSFT Quillmark"], "the title MSFT Quillmark")

    # With a feed running, the button disconnects.
    app.element("connect-btn").click()
    s = app.wait(lambda s: s["status"] == "Disconnected", "the disconnected state")
    assert app.sent() == [("disconnect", None)]
    assert (s["button"], s["buttonCls"], s["dot"], s["buttonDisabled"]) == (
        "Connect", "", "disconnected", False)
    wait_until(lambda: app.window_titles() == ["Quillmark"], "the title Quillmark")


def test_enter_while_a_connect_waits_starts_another(sim_factory, app_factory):
    # A gateway that never answers the company lookup keeps the first feed start waiting.
    sim = sim_factory(script({"mkt_depth": LADDER}))
    app = app_factory(sim.port)
    symbol_input = app.element("symbol-input")
    symbol_input.send_keys("abat" + Keys.ENTER)
    app.wait(lambda s: s["buttonDisabled"], "the waiting connect")
    symbol_input.send_keys(Keys.ENTER)  # the disabled button does not hold the key back
    s = app.snapshot()
    assert app.sent() == [("connect", {"symbol": "ABAT", "depth": 7})] * 2
    assert (s["status"], s["buttonDisabled"]) == ("Connecting\u2026", True)


@pytest.mark.parametrize("industry, category, line", [
    ("Industrial", "Machinery", "ACME WIDGETS | Industrial / Machinery"),
    ("Industrial", "", "ACME WIDGETS | Industrial / "),
    ("", "Machinery", "ACME WIDGETS |  / Machinery"),
    ("", "", "ACME WIDGETS"),
])
def test_company_line(sim_factory, app_factory, industry, category, line):
    sim = sim_factory(script({"contract_details": contract("ACME WIDGETS", industry, category)}))
    app = app_factory(sim.port, "ACME")  # connected at start by the command line
    app.wait(connected_to("ACME"), "the auto-connect")
    assert app.wait(lambda s: s["company"] != "", "the company line")["company"] == line
    # The same line comes back from the native state after a reload.
    app.reload()
    assert app.snapshot()["company"] == line


def test_a_new_symbol_clears_the_previous_company(sim_factory, app_factory):
    sim = sim_factory(ABAT)
    app = app_factory(sim.port)
    symbol_input = app.element("symbol-input")
    symbol_input.send_keys("abat" + Keys.ENTER)
    app.wait(lambda s: s["company"].startswith("AMERICAN BATTERY"), "the company line")
    # Another gateway on the same address, which does not know the next symbol.
    app.element("connect-btn").click()
    app.wait(lambda s: s["status"] == "Disconnected", "the end of the feed")
    sim.stop()
    sim_factory(script({"contract_details": [
        "frame 4|2|$req|200|No security definition has been found for the request|"]}),
        port=sim.port)
    symbol_input.clear()
    symbol_input.send_keys("zzzz" + Keys.ENTER)
    s = app.wait(lambda s: "No security definition" in s["status"], "the refusal of ZZZZ")
    assert (s["company"], s["dot"], s["button"]) == ("", "disconnected", "Connect")


def test_reload_restores_symbol_depth_connection_and_company(sim_factory, app_factory):
    sim = sim_factory(ABAT)
    app = app_factory(sim.port)
    app.element("symbol-input").send_keys("abat" + Keys.ENTER)
    app.wait(connected_to("ABAT"), "ABAT")
    app.element("depth-slider").send_keys(Keys.ARROW_RIGHT)  # 8: set_depth, no feed restart
    wait_until(lambda: app.native_state()["depth"] == 8, "the native side to take depth 8")

    app.reload()
    s = app.snapshot()
    assert (s["symbol"], s["depth"], s["depthValue"]) == ("ABAT", "8", "8")
    assert (s["status"], s["dot"], s["button"], s["buttonCls"]) == (
        "ABAT", "connected", "Disconnect", "connected")
    assert s["company"].startswith("AMERICAN BATTERY TECHNOLOGY")
    assert not s["inputFocused"]

    app.element("connect-btn").click()
    app.wait(lambda s: s["status"] == "Disconnected", "the disconnect")
    app.reload()
    s = app.snapshot()
    assert (s["symbol"], s["status"], s["button"], s["inputFocused"]) == (
        "ABAT", "Disconnected", "Connect", True)


def test_start_up_depth_outside_the_slider_range(sim_factory, app_factory):
    sim = sim_factory(ABAT)
    app = app_factory(sim.port, "--depth", "80")
    s = app.snapshot()
    assert (s["depth"], s["depthValue"]) == ("50", "80")
