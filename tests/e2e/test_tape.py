"""A tape that starts full and has no holes: checked against the simulator's own record of every
trade its market made, which the live stream and the history are both drawn from."""

import json
import socket
import time

from conftest import DEADLINE, Sim


def control(sim, line):
    """One line to the simulator's control port, and its one-line answer."""
    with socket.create_connection(("127.0.0.1", sim.control_port), timeout=DEADLINE) as s:
        s.sendall(line.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            answer += chunk
    return answer.decode()


def start_sim(binaries, tmp_path, *extra):
    sim = Sim(binaries[1], tmp_path, extra=["--control-port", "0", "--trade-rate", "10", *extra])
    sim.control_port = sim._logged_port("Control port listening on ")
    return sim


def made(sim):
    """The simulator's trades of ABAT, oldest first, as tape rows show them."""
    rows = []
    for t, price, size, exchange in json.loads(control(sim, "trades ABAT")):
        rows.append([time.strftime("%H:%M:%S", time.gmtime(t)), f"{price:.4f}", str(size),
                     exchange])
    return rows


def kind(row):
    """A tape row as "live", "history" or "marker", whatever else marks it (a large print)."""
    classes = row["cls"].split()
    return "marker" if "tas-marker" in classes else "history" if "tas-history" in classes \
        else "live"


def assert_tape_is_a_run_of(tape, trades):
    """The tape, newest on top, is exactly a run of the market's trades: none twice, none missing,
    in order."""
    shown = [r["cells"] for r in reversed(tape)]
    n = len(shown)
    runs = [i for i in range(len(trades) - n + 1) if trades[i:i + n] == shown]
    assert runs, ("the tape is no run of the market's trades\ntape (oldest first): "
                  f"{shown}\nmarket (newest 300): {trades[-300:]}")


def test_the_tape_starts_with_history_and_joins_the_live_stream_once(binaries, app_factory,
                                                                    tmp_path):
    sim = start_sim(binaries, tmp_path)
    try:
        app = app_factory(sim.port)
        app.connect("ABAT")
        # The market ran before anyone watched it, so the tape starts full, from history.
        s = app.wait(lambda s: len(s["tape"]) == 200 and kind(s["tape"][0]) == "live",
                     "a full tape and a live trade")
        kinds = [kind(r) for r in s["tape"]]
        live = kinds.index("history")
        assert live > 0 and set(kinds[:live]) == {"live"} and set(kinds[live:]) == {"history"}
        assert_tape_is_a_run_of(s["tape"], made(sim))
    finally:
        sim.stop()


def test_after_a_drop_the_tape_has_no_hole(binaries, app_factory, tmp_path):
    # The gateway goes away for two seconds; its market does not.
    sim = start_sim(binaries, tmp_path, "--drop-after", "1500", "--down-for", "2000")
    try:
        app = app_factory(sim.port)
        app.connect("ABAT")
        app.wait(lambda s: s["dot"] != "connected", "the drop", timeout=60)

        def filled(s):
            # Live trades since the reconnection on top of history that filled the hole, on top
            # of the live trades from before it.
            kinds = [kind(r) for r in s["tape"]]
            runs = [k for i, k in enumerate(kinds) if i == 0 or kinds[i - 1] != k]
            return s["dot"] == "connected" and runs[:3] == ["live", "history", "live"]

        s = app.wait(filled, "live again, the hole filled", timeout=60)
        trades = made(sim)
        assert_tape_is_a_run_of(s["tape"], trades)
        gap = [r["cells"] for r in s["tape"] if kind(r) == "history"]
        assert gap, "nothing was missed: the drop left no hole to fill"
        assert "not available" not in json.dumps(s["tape"])
        assert "Reconnected to" in app.log()
    finally:
        sim.stop()


def test_a_refused_history_starts_the_tape_empty_with_a_marker(binaries, app_factory, tmp_path):
    sim = start_sim(binaries, tmp_path, "--refuse-history", "no-data")
    try:
        app = app_factory(sim.port)
        app.connect("ABAT")
        s = app.wait(lambda s: len(s["tape"]) >= 3, "live trades")
        marker = s["tape"][-1]
        assert kind(marker) == "marker"
        assert marker["cells"][1] == (
            "Trade history not available: Historical Market Data Service error message:HMDS "
            "query returned no data: ABAT@SMART Trades (code 162)")
        assert all(kind(r) == "live" for r in s["tape"][:-1])
    finally:
        sim.stop()
