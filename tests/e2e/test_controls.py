"""Depth slider and keys, the Stats and AOT boxes, and closing the window."""

import pytest
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from conftest import WmStateWatcher, free_port, wait_until
from gateway_script import ASK, UPDATE, LADDER, contract, depth, script


def press(app, *keys, ctrl=False):
    actions = ActionChains(app.driver)
    if ctrl:
        actions.key_down(Keys.CONTROL)
    for key in keys:
        actions.send_keys(key)
    if ctrl:
        actions.key_up(Keys.CONTROL)
    actions.perform()


def blur(app):
    app.js("document.activeElement.blur()")


# (start depth, [(key, slider value afterwards, depth sent or None)])
DEPTH_KEY_RUNS = [
    (7, [("+", 8, 8), ("=", 9, 9), ("-", 8, 8)]),
    (49, [("+", 50, 50), ("+", 50, None), ("=", 50, None), ("-", 49, 49)]),
    (2, [("-", 1, 1), ("-", 1, None), ("=", 2, 2)]),
]


@pytest.mark.parametrize("start, steps", DEPTH_KEY_RUNS, ids=["middle", "top", "bottom"])
def test_depth_keys_step_and_stop_at_the_ends(app_factory, start, steps):
    app = app_factory(free_port(), "--depth", str(start))
    assert app.snapshot()["depthValue"] == str(start)
    blur(app)
    for key, value, sent in steps:
        press(app, key)
        s = app.snapshot()
        assert (key, s["depth"], s["depthValue"]) == (key, str(value), str(value))
        assert app.sent() == ([("set_depth", {"depth": sent})] if sent else []), key


def test_depth_slider_sends_every_change(app_factory):
    app = app_factory(free_port())
    slider = app.element("depth-slider")
    slider.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_LEFT)
    assert app.snapshot()["depthValue"] == "8"
    assert app.sent() == [("set_depth", {"depth": d}) for d in (8, 9, 8)]


def test_keys_typed_into_the_symbol_input_stay_there(app_factory):
    app = app_factory(free_port())
    app.element("symbol-input").click()
    press(app, "+", "=", "-")
    press(app, "w", ctrl=True)
    s = app.snapshot()
    assert (s["symbol"], s["depthValue"]) == ("+=-", "7")
    assert app.sent() == []
    assert app.process_alive()


def close_by_ctrl_w(app):
    blur(app)
    try:
        press(app, "w", ctrl=True)
    except WebDriverException:
        pass  # the window may be gone before the driver has finished the key sequence
    wait_until(lambda: not app.process_alive(), "the viewer to exit")


def test_ctrl_w_closes_the_window(app_factory):
    close_by_ctrl_w(app_factory(free_port()))


def test_stats_box_hides_the_bar_while_values_keep_updating(sim_factory, app_factory):
    sim = sim_factory(script({
        "contract_details": contract(),
        "mkt_depth": LADDER,
        # Ask volume 400 -> 100: pressure 650 / 100.
        "thin_ask": [depth(0, "EDGX", ASK, 10.51, 100, UPDATE)],
    }))
    app = app_factory(sim.port)
    app.connect("ABAT")
    app.wait(lambda s: s["stats"]["stat-pressure"][0] == "1.63", "the first statistics")
    app.sent()

    app.element("stats-checkbox").click()
    assert not app.snapshot()["statsShown"]
    sim.play("thin_ask")
    s = app.wait(lambda s: s["stats"]["stat-pressure"][0] == "6.50", "statistics while hidden")
    assert not s["statsShown"]

    app.element("stats-checkbox").click()
    s = app.snapshot()
    assert s["statsShown"] and s["stats"]["stat-pressure"] == ["6.50", "stat-value stat-bull"]
    assert app.js("return document.getElementById('stats-bar').style.display") == "flex"
    # Kept for the next run, nothing more: the bar is the page's own business.
    assert app.sent() == [("set_stats", {"enabled": False}), ("set_stats", {"enabled": True})]


def test_aot_box_switches_always_on_top(app_factory):
    app = app_factory(free_port())
    window_manager = WmStateWatcher(app.display)
    try:
        box = app.element("aot-checkbox")
        box.click()
        window_manager.wait_for(("add", "_NET_WM_STATE_ABOVE"))
        box.click()
        window_manager.wait_for(("remove", "_NET_WM_STATE_ABOVE"))
    finally:
        window_manager.close()
    assert app.sent() == [("set_always_on_top", {"enabled": True}),
                          ("set_always_on_top", {"enabled": False})]
