"""The settings panel: the colour-blind palette with its arrows, and the large prints on the tape."""

import subprocess

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from conftest import depth_payload, free_port
from test_controls import close_by_ctrl_w

# The two palettes' bid and ask colours, as the page's style sheet gives them.
GREEN, RED = (0, 200, 80), (220, 50, 50)
BLUE, ORANGE = (86, 180, 233), (230, 159, 0)


def trade(n, price, size):
    return {"time": f"14:50:{n:02d}", "price": price, "size": size, "exchange": "ARCA"}


# Each tape row, newest first: size, colour class, whether it is a large print, and the mark drawn
# before its price ("none" when there is none).
_TAPE_LOOK_JS = """
return [...document.getElementById('tas-body').rows].map((r) => [
  r.cells[2].textContent, r.cells[1].className, r.classList.contains('tas-big'),
  getComputedStyle(r.cells[1], '::before').content]);
"""

_STAT_MARKS_JS = """
return ['stat-pressure', 'stat-delta', 'stat-zscore'].map((id) =>
  getComputedStyle(document.getElementById(id), '::before').content);
"""


def panel_open(app):
    return app.js("return !document.getElementById('settings-panel').hidden")


def test_the_panel_sets_the_palette_and_the_large_prints_and_both_are_kept(app_factory,
                                                                          tmp_path):
    config = tmp_path / "shared-config"
    app = app_factory(free_port(), config_home=config)
    assert app.js("return document.getElementById('settings-btn').textContent") == "\u2699"
    assert not panel_open(app)
    app.element("settings-btn").click()
    assert panel_open(app)

    Select(app.element("palette-select")).select_by_value("colour-blind")
    threshold = app.element("large-print-input")
    # Typed into the panel, "-" and digits are the threshold's, not the depth's.
    threshold.send_keys(Keys.CONTROL, "a")
    threshold.send_keys("-5" + Keys.ENTER)  # not a number of shares: the threshold in use stays
    assert threshold.get_attribute("value") == "1000"
    threshold.send_keys(Keys.CONTROL, "a")
    threshold.send_keys("500" + Keys.ENTER)
    assert app.snapshot()["depthValue"] == "7"
    assert app.sent() == [("set_palette", {"palette": "colour-blind"}),
                          ("set_large_print_threshold", {"shares": 500})]

    # Flat, up and a large print, down just under the threshold, up and large again.
    for n, (price, size) in enumerate([(10.5, 100), (10.52, 500), (10.49, 499), (10.6, 2000)]):
        app.deliver("trade-update", trade(n, price, size))
    up, down = '"\u25b2\u00a0"', '"\u25bc\u00a0"'
    assert app.js(_TAPE_LOOK_JS) == [["2000", "tas-up", True, up],
                                     ["499", "tas-down", False, down],
                                     ["500", "tas-up", True, up],
                                     ["100", "tas-flat", False, "none"]]
    app.deliver("depth-update", depth_payload(pressure=2.0, cumulative_delta=-3.0, pressure_z=0.5))
    assert app.js(_STAT_MARKS_JS) == [up, down, "none"]  # bull, bear, neutral
    assert app.js("return getComputedStyle(document.getElementById('tob-bid')).color") == (
        "rgb(%d, %d, %d)" % BLUE)

    # A new threshold applies to the rows already on the tape.
    threshold.send_keys(Keys.CONTROL, "a")
    threshold.send_keys("2000" + Keys.ENTER)
    assert [big for _, _, big, _ in app.js(_TAPE_LOOK_JS)] == [True, False, False, False]
    threshold.send_keys(Keys.ESCAPE)
    assert not panel_open(app)

    close_by_ctrl_w(app)
    kept = (config / "quillmark" / "settings.ini").read_text().splitlines()
    assert "palette=colour-blind" in kept and "large_print_threshold=2000" in kept, kept

    again = app_factory(free_port(), config_home=config)
    assert again.js("return [document.documentElement.dataset.palette,"
                    " document.getElementById('palette-select').value,"
                    " document.getElementById('large-print-input').value]") == [
        "colour-blind", "colour-blind", "2000"]
    state = again.native_state()
    assert (state["palette"], state["large_print_threshold"]) == ("colour-blind", 2000)
    # Without the arrows the normal palette tells rises and falls by colour alone, as it always has.
    again.element("settings-btn").click()
    Select(again.element("palette-select")).select_by_value("normal")
    again.deliver("trade-update", trade(0, 10.5, 100))
    again.deliver("trade-update", trade(1, 10.6, 3000))
    assert again.js(_TAPE_LOOK_JS)[0] == ["3000", "tas-up", True, "none"]
    assert again.js("return getComputedStyle(document.getElementById('tob-bid')).color") == (
        "rgb(%d, %d, %d)" % GREEN)


def screen_pixels(display):
    """The X screen's pixels as (r, g, b) tuples, read from a binary PPM."""
    ppm = subprocess.run(["import", "-display", display, "-window", "root", "-depth", "8", "PPM:-"],
                         capture_output=True, check=True).stdout
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maximum value
        while ppm[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    data = ppm[pos + 1:]
    return [tuple(data[i:i + 3]) for i in range(0, len(data) - 2, 3)]


def near(pixel, colour, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def test_the_colour_blind_palette_shows_the_market_in_blue_and_orange(sim_factory, app_factory,
                                                                      tmp_path):
    config = tmp_path / "shared-config"
    (config / "quillmark").mkdir(parents=True)
    (config / "quillmark" / "settings.ini").write_text("[view]\npalette=colour-blind\n")
    sim = sim_factory(None)
    app = app_factory(sim.port, "ABAT", config_home=config)
    app.wait(lambda s: len(s["book"]) >= 7 and len(s["tape"]) >= 3, "a ladder and a tape")
    pixels = screen_pixels(app.display)
    subprocess.run(["import", "-display", app.display, "-window", "root",
                    str(tmp_path / "colour-blind.png")], check=True)  # to look at by hand
    count = {name: sum(1 for p in pixels if near(p, colour))
             for name, colour in [("blue", BLUE), ("orange", ORANGE), ("green", GREEN),
                                  ("red", RED)]}
    assert count["blue"] > 100 and count["orange"] > 100, count
    assert count["green"] == 0 and count["red"] == 0, count
