"""Settings kept between runs, and the zoom of the whole page."""

import struct
import subprocess
import zlib

from conftest import free_port
from test_controls import blur, close_by_ctrl_w, press


def test_the_last_feed_comes_back_live_with_its_depth_and_stats(sim_factory, app_factory,
                                                                 tmp_path):
    config = tmp_path / "shared-config"
    sim = sim_factory(None)
    app = app_factory(sim.port, config_home=config)
    app.js("const s = document.getElementById('depth-slider');"
           "s.value = '12'; s.dispatchEvent(new Event('input'));")
    app.element("stats-checkbox").click()
    app.connect("quil")
    app.wait(lambda s: len(s["book"]) > 0, "the QUIL ladder")
    close_by_ctrl_w(app)

    settings = (config / "quillmark" / "settings.ini").read_text()
    for line in ("symbol=QUIL", "running=true", "depth=12", "stats=false"):
        assert line in settings.splitlines(), settings

    again = app_factory(sim.port, config_home=config)  # no symbol, no depth
    s = again.wait(lambda s: s["status"] == "QUIL" and s["button"] == "Disconnect"
                   and len(s["book"]) > 0, "QUIL live again")
    assert (s["symbol"], s["depth"], s["depthValue"], s["statsShown"]) == ("QUIL", "12", "12",
                                                                            False)
    assert not again.js("return document.getElementById('stats-checkbox').checked")
    state = again.native_state()
    assert (state["symbol"], state["connected"], state["depth"], state["stats"]) == (
        "QUIL", True, 12, False)


def test_a_stopped_feed_is_shown_but_not_started(app_factory, tmp_path):
    config = tmp_path / "shared-config"
    (config / "quillmark").mkdir(parents=True)
    (config / "quillmark" / "settings.ini").write_text(
        "[feed]\nsymbol=QUIL\nrunning=false\n[view]\nalways_on_top=true\n")
    app = app_factory(free_port(), config_home=config)
    s = app.snapshot()
    assert (s["symbol"], s["button"], s["status"]) == ("QUIL", "Connect", "Disconnected")
    assert app.js("return document.getElementById('aot-checkbox').checked")


def test_a_malformed_file_gives_defaults_one_warning_and_stays_as_it_was(app_factory, tmp_path):
    config = tmp_path / "shared-config"
    (config / "quillmark").mkdir(parents=True)
    path = config / "quillmark" / "settings.ini"
    path.write_text("depth=12\n")
    app = app_factory(free_port(), "--depth", "9", config_home=config)
    app.wait_log("is not a key file")
    warnings = [line for line in app.log().splitlines() if str(path) in line]
    assert len(warnings) == 1 and " WARN " in warnings[0], warnings
    s = app.snapshot()
    assert (s["depthValue"], s["statsShown"]) == ("9", True)  # the command line still wins
    close_by_ctrl_w(app)
    assert path.read_text() == "depth=12\n"  # nothing changed, nothing written


def png_left_columns(png, columns, max_rows):
    """The (r, g, b) of the first `columns` pixels of each of the first `max_rows` rows of an
    8-bit RGB or RGBA PNG. A row's filters reach only leftwards and upwards, so its beginning
    decodes on its own."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, data, header = 8, b"", None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        chunk = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            data += chunk
        pos += 12 + length
    width, height, bit_depth, colour, _, _, interlace = header
    assert bit_depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(data), width * channels
    span = columns * channels
    rows, previous = [], bytearray(span)
    for y in range(min(height, max_rows)):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + span])
        for i in range(span):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(columns)])
        previous = line
    return rows


def toolbar_height(app):
    """The toolbar's height in screen pixels, as drawn: the run of its background colour down
    the window's left edge, inside its padding. Taken from the X screen, where the window sits
    at the top left corner (the virtual display has no window manager to place it)."""
    png = subprocess.run(["import", "-display", app.display, "-window", "root", "PNG24:-"],
                         capture_output=True, check=True).stdout
    rows = png_left_columns(png, 4, 300)
    colour = rows[1][3]
    height = 0
    while height < len(rows) and rows[height][3] == colour:
        height += 1
    return height


def test_zoom_keys_scale_the_whole_page_and_are_remembered(app_factory, tmp_path):
    config = tmp_path / "shared-config"
    app = app_factory(free_port(), config_home=config)
    blur(app)
    width = app.js("return window.innerWidth")
    plain = toolbar_height(app)

    press(app, "=", ctrl=True)
    press(app, "+", ctrl=True)
    app.wait(lambda s: app.js("return window.innerWidth") == round(width / 1.25), "zoom 125 %")
    zoomed = toolbar_height(app)
    assert abs(zoomed - plain * 1.25) <= 1.5, (plain, zoomed)
    assert app.snapshot()["depthValue"] == "7"  # Ctrl with "=" and "+" is zoom, not depth

    press(app, "-", ctrl=True)
    app.wait(lambda s: app.js("return window.innerWidth") == round(width / 1.1), "zoom 110 %")
    press(app, "0", ctrl=True)
    app.wait(lambda s: app.js("return window.innerWidth") == width, "zoom 100 %")
    assert toolbar_height(app) == plain
    # The depth keys without Ctrl are as they were.
    press(app, "=")
    assert app.snapshot()["depthValue"] == "8"
    assert [name for name, _ in app.sent()] == ["zoom"] * 4 + ["set_depth"]

    press(app, "=", ctrl=True)
    press(app, "=", ctrl=True)
    app.wait(lambda s: app.js("return window.innerWidth") == round(width / 1.25), "zoom 125 %")
    close_by_ctrl_w(app)
    assert "zoom=1.25" in (config / "quillmark" / "settings.ini").read_text().splitlines()

    again = app_factory(free_port(), config_home=config)
    assert again.js("return window.innerWidth") == round(width / 1.25)
    assert toolbar_height(again) == zoomed
