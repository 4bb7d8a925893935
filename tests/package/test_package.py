"""The Debian packages as a user gets them: what they hold, their launcher entry and AppStream
metadata, and the installed programs running under a virtual display, removed again without a
trace.

Run by `make package-test` after `make package`. The packages are installed into a private dpkg
root, which leaves the machine as it was; with QUILLMARK_SYSTEM_INSTALL=1 (as root) they are
installed into the system with apt instead and purged at the end.
"""

import configparser
import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = pathlib.Path(os.environ.get("QUILLMARK_PACKAGE_DIR", REPO / "build/package")).resolve()
SYSTEM_INSTALL = os.environ.get("QUILLMARK_SYSTEM_INSTALL") == "1"
ICON_SIZES = ("32x32", "128x128", "256x256")

sys.path.insert(0, str(REPO / "tests" / "support"))
from harness import start_xvfb, stop_process  # noqa: E402


def e2e_fixtures():
    """The end-to-end tests' simulator and viewer drivers, which take any binary."""
    source = importlib.util.spec_from_file_location("e2e_fixtures", REPO / "tests/e2e/conftest.py")
    module = importlib.util.module_from_spec(source)
    source.loader.exec_module(module)
    return module


def run(*args, **kwargs):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{' '.join(map(str, args))} failed:\n{done.stdout}{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def debs():
    found = {}
    for name in ("quillmark", "quillmark-sim"):
        paths = sorted(PACKAGES.glob(f"{name}_*.deb"))
        if not paths:
            pytest.fail(f"no {name} package in {PACKAGES}; run `make package` first")
        found[name] = paths[-1]
    return found


def regular_files(deb):
    """Paths of the package's regular files, without the leading './'."""
    listing = run("dpkg-deb", "--contents", deb).splitlines()
    return {line.split()[-1][2:] for line in listing if line.startswith("-")}


def app_id(deb):
    entries = [p for p in regular_files(deb) if p.startswith("usr/share/applications/")]
    assert len(entries) == 1, entries
    return pathlib.PurePath(entries[0]).name.removesuffix(".desktop")


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path)
    return parser["Desktop Entry"]


def test_packages_hold_the_programs_and_their_desktop_integration(debs):
    ident = app_id(debs["quillmark"])
    assert regular_files(debs["quillmark"]) == {
        "usr/bin/tavrin",
        f"usr/share/applications/{ident}.desktop",
        f"usr/share/metainfo/{ident}.metainfo.xml",
        *(f"usr/share/icons/hicolor/{size}/apps/{ident}.png" for size in ICON_SIZES),
        "usr/share/man/man1/tavrin.1.gz",
        "usr/share/doc/quillmark/copyright",
        "usr/share/doc/quillmark/changelog.gz",
    }
    assert regular_files(debs["quillmark-sim"]) == {
        "usr/bin/tavrin-sim",
        "usr/share/man/man1/tavrin-sim.1.gz",
        "usr/share/doc/quillmark-sim/copyright",
        "usr/share/doc/quillmark-sim/changelog.gz",
    }
    # The dependencies come from the libraries the programs link: the simulator needs no GUI.
    viewer_depends = run("dpkg-deb", "--field", debs["quillmark"], "Depends")
    sim_depends = run("dpkg-deb", "--field", debs["quillmark-sim"], "Depends")
    for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libbrotli1", "libspdlog1"):
        assert re.search(rf"\b{library}\b", viewer_depends), (library, viewer_depends)
    assert re.search(r"\blibc6\b", sim_depends)
    assert "gtk" not in sim_depends and "webkit" not in sim_depends, sim_depends


def test_launcher_entry_and_metainfo_validate_and_agree(debs, tmp_path):
    run("dpkg-deb", "-x", debs["quillmark"], tmp_path)
    ident = app_id(debs["quillmark"])
    desktop_path = tmp_path / f"usr/share/applications/{ident}.desktop"
    metainfo_path = tmp_path / f"usr/share/metainfo/{ident}.metainfo.xml"
    run("desktop-file-validate", desktop_path)
    run("appstreamcli", "validate", "--no-net", metainfo_path)

    entry = desktop_entry(desktop_path)
    assert entry["Name"] == "Quillmark"
    assert entry["Exec"] == "tavrin"
    assert entry["Icon"] == ident
    assert entry["StartupWMClass"] == ident
    assert {"Office", "Finance"} <= set(entry["Categories"].rstrip(";").split(";"))

    component = ET.parse(metainfo_path).getroot()
    assert component.findtext("id") == ident
    assert component.findtext("launchable") == f"{ident}.desktop"
    assert component.find("screenshots/screenshot/image").text.startswith("https://")
    newest = component.find("releases/release")
    version = run("dpkg-deb", "--field", debs["quillmark"], "Version").strip()
    assert newest.get("version") == version
    assert newest.find("description") is not None, "the release has no notes"


class PrivateRoot:
    """A directory with its own dpkg database: a real install and purge that leave the
    machine alone. The packages' dependencies are not in that database, so they are checked
    against the system with apt's simulation instead."""

    def __init__(self, path):
        self.path = path
        admin = path / "var/lib/dpkg"
        for sub in ("info", "updates"):
            (admin / sub).mkdir(parents=True)
        (admin / "status").touch()

    def dpkg(self, *args):
        return run("dpkg", f"--root={self.path}", "--force-not-root", "--force-script-chrootless",
                   *args)

    def install(self, debs):
        run("apt-get", "--simulate", "--quiet", "install", *debs)
        self.dpkg("--force-depends", "--install", *debs)

    def purge(self, names):
        self.dpkg("--purge", *names)

    def status(self, name):
        return self.dpkg("--status", name)


class SystemRoot(PrivateRoot):
    def __init__(self):
        self.path = pathlib.Path("/")

    def dpkg(self, *args):
        return run("dpkg", *args)

    def install(self, debs):
        run("apt-get", "install", "--yes", "--quiet", *debs,
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))

    def purge(self, names):
        run("apt-get", "purge", "--yes", "--quiet", *names,
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def launcher_view(root, ident):
    """The entry as a desktop's application list sees it, through GIO, with the installed data
    directory first in XDG_DATA_DIRS and the installed programs first in PATH (GIO lists no
    entry whose program it cannot find)."""
    script = """
import sys
from gi.repository import Gio
info = Gio.DesktopAppInfo.new(sys.argv[1] + ".desktop")
print(info.get_name(), info.should_show(), info.get_icon().to_string(), info.get_filename(),
      sep="\\n")
"""
    data_dirs = [str(root / "usr/share"), "/usr/local/share", "/usr/share"]
    env = dict(os.environ, XDG_DATA_DIRS=":".join(data_dirs), XDG_DATA_HOME="/nonexistent",
               PATH=f"{root / 'usr/bin'}:/usr/bin:/bin")
    return run("/usr/bin/python3", "-c", script, ident, env=env).splitlines()


def wm_class(display, window_id):
    out = run("xprop", "-id", window_id, "WM_CLASS", env=dict(os.environ, DISPLAY=display))
    return re.findall(r'"([^"]*)"', out)


def viewer_window(display):
    """The id of the viewer's full-size top-level window."""
    tree = run("xwininfo", "-root", "-tree", env=dict(os.environ, DISPLAY=display))
    for line in tree.splitlines():
        match = re.match(r'\s*(0x[0-9a-f]+) "[^"]*Quillmark".*?\s(\d+)x(\d+)[+-]', line)
        if match and int(match.group(2)) >= 700:
            return match.group(1)
    raise AssertionError("no Quillmark window:\n" + tree)


def test_installed_programs_run_and_are_removed_without_a_trace(debs, tmp_path):
    if SYSTEM_INSTALL and os.geteuid() != 0:
        pytest.skip("QUILLMARK_SYSTEM_INSTALL=1 needs root")
    root = SystemRoot() if SYSTEM_INSTALL else PrivateRoot(tmp_path / "root")
    ident = app_id(debs["quillmark"])
    files = {name: regular_files(deb) for name, deb in debs.items()}
    # What belongs to the packages alone: every file, and the directories only they create.
    owned = [root.path / f for name in files for f in files[name]]
    owned += [root.path / "usr/share/doc" / name for name in files]

    root.install(debs.values())
    try:
        for name in debs:
            assert "Status: install ok installed" in root.status(name)
        for path in owned:
            assert path.exists(), path

        name, shown, icon, source = launcher_view(root.path, ident)
        assert (name, shown, icon) == ("Quillmark", "True", ident)
        assert source == str(root.path / f"usr/share/applications/{ident}.desktop")
        for size in ICON_SIZES:
            assert (root.path / f"usr/share/icons/hicolor/{size}/apps/{ident}.png").is_file()
        for page in ("tavrin", "tavrin-sim"):
            rendered = subprocess.run(["man", "--warnings", "-l",
                                       root.path / f"usr/share/man/man1/{page}.1.gz"],
                                      capture_output=True, text=True,
                                      env=dict(os.environ, MANWIDTH="80"))
            assert rendered.returncode == 0 and not rendered.stderr, rendered.stderr
            assert f"{page} - " in rendered.stdout

        e2e = e2e_fixtures()
        workdir = tmp_path / "run"
        workdir.mkdir()
        xvfb, display = start_xvfb()
        sim = app = None
        try:
            sim = e2e.Sim(root.path / "usr/bin/tavrin-sim", workdir)
            app = e2e.App(root.path / "usr/bin/tavrin", display, workdir,
                          ["--host", "127.0.0.1", "--port", sim.port])
            app.connect("ABAT")
            shown = app.wait(lambda s: len(s["book"]) >= 10 and len(s["tape"]) >= 10,
                             "a filled ladder and tape")
            assert "ABATON" in shown["company"], shown
            assert wm_class(display, viewer_window(display)) == [ident, ident]
            # For a person to look at; the display lags the page a little, so it comes last.
            run("import", "-display", display, "-window", "root", PACKAGES / "installed.png")
        finally:
            if app is not None:
                app.close()
            if sim is not None:
                sim.stop()
            stop_process(xvfb)
    finally:
        root.purge(debs.keys())

    for name in debs:
        status = subprocess.run(["dpkg-query", f"--admindir={root.path}/var/lib/dpkg", "-W",
                                 "-f=${Status}", name], capture_output=True, text=True).stdout
        assert "installed" not in status.replace("not-installed", ""), (name, status)
    left = [str(path) for path in owned if path.exists()]
    assert not left, left
    if not SYSTEM_INSTALL:
        # Nothing at all outside dpkg's own database.
        stray = [str(p) for p in root.path.rglob("*") if not p.is_relative_to(root.path / "var")]
        assert not stray, stray
