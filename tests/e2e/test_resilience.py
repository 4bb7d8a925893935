"""What the viewer does when things around it fail: the page's web process dies under it, and a
command line asks for what the page's own checks would refuse."""

import os
import signal
import time

from selenium.common.exceptions import WebDriverException

from conftest import Sim, free_port
from gateway_script import LADDER, contract, script
from harness import DEADLINE, wait_until, web_process

ABAT = script({"contract_details": contract(), "mkt_depth": LADDER})


def updates(s):
    return int(s["updates"].rsplit(" ", 1)[-1])


def live_ladder(s, symbol):
    return (s["status"] == symbol and s["dot"] == "connected" and not s["stale"]
            and len(s["book"]) > 0)


def test_a_killed_web_process_comes_back_live_with_the_same_symbol(binaries, app_factory,
                                                                   tmp_path):
    sim = Sim(binaries[1], tmp_path)  # its live market: the book changes all the time
    try:
        app = app_factory(sim.port, "abat", attach=True)
        before = app.wait(lambda s: live_ladder(s, "ABAT") and updates(s) > 0, "the live ladder")
        web = web_process(app.pid)
        os.kill(web, signal.SIGKILL)
        killed = time.monotonic()

        def back_live():
            try:
                s = app.snapshot()
            except WebDriverException:
                app.attach_again()  # the session ended with the page's web process
                return None
            return s if live_ladder(s, "ABAT") and updates(s) > updates(before) else None

        s = wait_until(back_live, "the ladder live again", DEADLINE)
        took = time.monotonic() - killed
        assert took < 3.0, f"the ladder was live again only after {took:.1f} s"
        assert s["symbol"] == "ABAT"
        assert web_process(app.pid, other_than=web) != web
        assert "The page's web process crashed or was killed; loading the page again" in app.log()
        # The feed ran on: it was never stopped or subscribed again.
        assert app.log().count("Subscribing to market depth for ABAT") == 1
        assert "IBKR background task shutting down" not in app.log()
    finally:
        sim.stop()


def test_a_web_process_that_dies_again_soon_is_not_reloaded_for_ever(app_factory):
    app = app_factory(free_port(), attach=True)
    first = web_process(app.pid)
    os.kill(first, signal.SIGKILL)
    app.wait_log("loading the page again")
    # Killed only once it has loaded the page again: WebKit itself aborts the viewer when a web
    # process dies before it has even reported its start.
    app.attach_again()
    app.page_loaded()
    second = web_process(app.pid, other_than=first)
    os.kill(second, signal.SIGKILL)
    app.wait_log("The page's web process crashed or was killed within 30 s of the last reload; "
                 "the page is not loaded again, the window says so")
    assert app.process_alive()
    assert app.log().count("loading the page again") == 1


def test_a_symbol_on_the_command_line_passes_the_checks_of_connect(sim_factory, app_factory):
    sim = sim_factory(ABAT)
    app = app_factory(sim.port, "A" * 33)
    app.wait_log("The symbol on the command line is refused, nothing is connected: "
                 "Symbol is too long: at most 32 characters")
    state = app.native_state()
    assert (state["symbol"], state["connected"]) == (None, False)
    s = app.snapshot()
    assert (s["status"], s["button"]) == ("Disconnected", "Connect")
