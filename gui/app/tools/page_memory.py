"""Which kind of document change makes the viewer's web process keep memory: starts the viewer
without a feed under a private Xvfb, lets a script change the page every frame in one of a few
ways, and prints the web process's resident memory every 15 s. Not part of the test run.

    /usr/bin/python3 gui/app/tools/page_memory.py --build build --mode MODE [--minutes 5]
        [--style 'text-rendering:optimizeSpeed']

Modes (each frame; a 200-cell table and a 200-row table added to the page):
  bounded     every cell's text node gets one of 97 texts
  unique      every cell's text node gets a text never shown before
  made        every cell's text node gets one of 97 texts, each made anew (same texts, new strings)
  js-only     the same new texts, made and dropped without touching the document
  class       every cell's class becomes one of three
  move        ten rows move from the bottom of their table to the top
  fragment    ten document fragments made and dropped, nothing else
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "support"))
from harness import start_xvfb, stop_process  # noqa: E402
from measure import driven_viewer, rss_kib, web_process  # noqa: E402

# The page forbids evaluating strings, so every mode's step is written out in the page's script.
MODES = ["bounded", "unique", "made", "js-only", "class", "move", "fragment"]

SETUP_JS = """
const cellTable = document.createElement('table');
const cells = [];
for (let r = 0; r < 20; r++) {
  const tr = cellTable.insertRow();
  for (let c = 0; c < 10; c++) { const td = tr.insertCell(); td.append('x'); cells.push(td); }
}
const rowTable = document.createElement('table');
const rows = rowTable.createTBody();
for (let r = 0; r < 200; r++) {
  const tr = rows.insertRow();
  for (let c = 0; c < 4; c++) tr.insertCell().append(String(c + r % 10));
}
for (const t of [cellTable, rowTable]) {
  t.style.cssText = 'position:fixed;top:120px;z-index:9;background:#111;color:#eee;' +
    'font:12px monospace;height:400px;overflow:hidden;display:block;' + arguments[1];
  document.body.appendChild(t);
}
rowTable.style.right = '0';
const mode = arguments[0];
const classes = ['up', 'down', 'flat'];
let n = 0;
function frame() {
  switch (mode) {
    case 'bounded': for (const td of cells) td.firstChild.data = String((n++) % 97); break;
    case 'unique': for (const td of cells) td.firstChild.data = String(n++); break;
    case 'made': for (const td of cells) td.firstChild.data = 'p' + ((n++) % 97); break;
    case 'class': for (const td of cells) td.className = classes[(n++) % 3]; break;
    case 'js-only': for (let i = 0; i < cells.length; i++) window.__sink = String(n++); break;
    case 'move':
      for (let k = 0; k < 10; k++) rows.insertBefore(rows.lastElementChild, rows.firstChild);
      break;
    case 'fragment':
      for (let k = 0; k < 10; k++) window.__sink = document.createDocumentFragment();
      break;
  }
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--mode", choices=MODES, required=True)
    parser.add_argument("--minutes", type=float, default=5.0)
    parser.add_argument("--style", default="",
                        help="CSS declarations added to both tables, "
                        "e.g. 'text-rendering:optimizeSpeed'")
    opts = parser.parse_args()
    app = os.path.abspath(os.path.join(opts.build, "gui", "app", "tavrin"))

    xvfb, display = start_xvfb()
    try:
        with driven_viewer(app, display, []) as (driver, viewer):
            web = web_process(viewer)
            driver.execute_script(SETUP_JS, opts.mode, opts.style)
            print(f"mode {opts.mode} style '{opts.style}': web process pid {web}\n"
                  "minute  web RSS MiB", flush=True)
            start = time.monotonic()
            while True:
                minute = (time.monotonic() - start) / 60
                print(f"{minute:6.2f}  {rss_kib(web) / 1024:11.1f}", flush=True)
                if minute >= opts.minutes:
                    break
                time.sleep(15)
    finally:
        stop_process(xvfb)


if __name__ == "__main__":
    main()
