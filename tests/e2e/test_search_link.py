"""Symbol search under the symbol box, and the link to the workstation's colour groups."""

import socket
import struct

from conftest import DEADLINE, wait_until
from test_controls import press

_SUGGESTIONS_JS = """
const list = document.getElementById('symbol-suggestions');
return {hidden: list.hidden, items: [...list.children].map((li) => ({
  symbol: li.dataset.symbol, text: li.textContent, selected: li.classList.contains('selected')}))};
"""


def suggestions(app):
    return app.js(_SUGGESTIONS_JS)


def wait_suggestions(app, symbols):
    return wait_until(lambda: (lambda s: not s["hidden"] and
                               [i["symbol"] for i in s["items"]] == symbols and s)(
                                   suggestions(app)), f"the suggestions {symbols}")


def test_typing_lists_the_matching_symbols_and_enter_connects_the_chosen(sim_factory,
                                                                       app_factory):
    sim = sim_factory(None)
    app = app_factory(sim.port)  # no feed yet: the search opens a connection of its own
    box = app.element("symbol-input")
    box.send_keys("tw")
    s = wait_suggestions(app, ["TWIN", "TWIN"])
    assert [i["selected"] for i in s["items"]] == [True, False]
    assert "NYSE" in s["items"][0]["text"] and "ARCA" in s["items"][1]["text"]
    press(app, "\ue015")  # ArrowDown
    assert [i["selected"] for i in suggestions(app)["items"]] == [False, True]
    press(app, "\ue00c")  # Escape
    assert suggestions(app)["hidden"]

    box.clear()
    box.send_keys("QU")
    s = wait_suggestions(app, ["QUIL"])
    item = s["items"][0]
    for part in ("QUIL", "NASDAQ", "USD", "QUILLON SEMICONDUCTOR CORP"):
        assert part in item["text"], item
    assert item["selected"]
    press(app, "\ue007")  # Enter picks the first
    s = app.wait(lambda s: s["status"] == "QUIL" and s["button"] == "Disconnect",
                 "the QUIL feed")
    assert s["symbol"] == "QUIL" and suggestions(app)["hidden"]


class GroupClient:
    """A second API client of the gateway, following colour group `group` as the workstation's
    own windows would."""

    def __init__(self, port, group, client_id=4242):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.buffer = b""
        versions = b"v176..193"
        self.sock.sendall(b"API\0" + struct.pack(">I", len(versions)) + versions)
        self.frame()  # the version reply
        self.send("71", "2", str(client_id), "")
        self.send("68", "1", "1", str(group))

    def send(self, *fields):
        body = b"".join(f.encode() + b"\0" for f in fields)
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def frame(self):
        while True:
            if len(self.buffer) >= 4:
                (n,) = struct.unpack(">I", self.buffer[:4])
                if len(self.buffer) >= 4 + n:
                    body, self.buffer = self.buffer[4:4 + n], self.buffer[4 + n:]
                    return body.split(b"\0")[:-1]
            chunk = self.sock.recv(65536)
            assert chunk, "the gateway closed the connection"
            self.buffer += chunk

    def wait_shows(self, contract_info):
        """Reads until displayGroupUpdated says the group shows `contract_info`."""
        while True:
            fields = self.frame()
            if fields[0] == b"68" and fields[3].decode() == contract_info:
                return

    def close(self):
        self.sock.close()


def link_to(app, group):
    app.js("const s = document.getElementById('link-select');"
           f"s.value = '{group}'; s.dispatchEvent(new Event('change'));")


def test_the_feed_follows_the_group_and_a_connect_moves_the_group(sim_factory, app_factory):
    sim = sim_factory(None, extra=("--control-port", "0"))
    app = app_factory(sim.port)
    other = GroupClient(sim.port, 1)
    try:
        other.wait_shows("500000001@SMART")  # ABAT, what group 1 shows at first
        link_to(app, 1)
        app.wait(lambda s: s["status"] == "ABAT" and s["symbol"] == "ABAT", "ABAT from the group")

        assert sim.control("group 1 QUIL") == "ok"
        app.wait(lambda s: s["status"] == "QUIL" and s["symbol"] == "QUIL"
                 and s["button"] == "Disconnect", "QUIL from the group")

        app.connect("HRBR")
        other.wait_shows("500000003@SMART")  # the workstation follows the viewer
        app.wait_log("Colour group 1 told to show HRBR")
        assert app.snapshot()["status"] == "HRBR"  # and the viewer does not bounce back
        assert "Colour group 1 shows HRBR; following" not in app.log()
    finally:
        other.close()


def test_a_gateway_without_groups_turns_the_link_off_and_says_why(sim_factory, app_factory,
                                                                 tmp_path):
    sim = sim_factory(None, extra=("--no-display-groups",))
    app = app_factory(sim.port)
    link_to(app, 3)
    wait_until(lambda: app.js("return document.getElementById('link-note').textContent")
               == "no colour groups on this gateway", "the link's reason")
    assert app.js("return document.getElementById('link-select').value") == "0"
    app.wait_log("Colour group link off: no colour groups on this gateway")
