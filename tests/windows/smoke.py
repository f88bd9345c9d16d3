#!/usr/bin/python3
"""The Windows build under Wine, from the outside: its window, its files, its single instance,
the plug-in link, a system-wide hotkey, web fetches without curl.exe, Windows Audio, and the
installer with its uninstaller.

Run by tools/test-windows, which provides the Wine prefix (WINEPREFIX), an X server (DISPLAY),
the program (TIDELARK_EXE) and the installer (TIDELARK_INSTALLER). Prints one line per test and a closing count."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

EXE = os.environ["TIDELARK_EXE"]
PREFIX = os.environ["WINEPREFIX"]
WORK = tempfile.mkdtemp(prefix="tidelark-wine-")
CONTROL_PORT = 47222
CONTENT_W, CONTENT_H = 1180, 600


def wine_user_folder():
    users = os.path.join(PREFIX, "drive_c", "users")
    names = [n for n in os.listdir(users) if n != "Public"]
    assert len(names) == 1, "one Wine user expected, found %r" % names
    return os.path.join(users, names[0])


def settings_folder():
    return os.path.join(wine_user_folder(), "AppData", "Roaming", "Corvane")


def temp_folder():
    # Wine's %TEMP% for the user
    return os.path.join(wine_user_folder(), "Temp")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def clean_settings():
    shutil.rmtree(settings_folder(), ignore_errors=True)


class App:
    """TideLark.exe under Wine; the wine process lasts as long as the program."""

    def __init__(self, *args, env=None):
        environment = dict(os.environ)
        environment.update(env or {})
        self.process = subprocess.Popen(["wine", EXE] + list(args), env=environment,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait(self, timeout):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def running(self):
        return self.process.poll() is None

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()


def find_windows(name, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                               capture_output=True, text=True).stdout.split()
        if found:
            return found
        time.sleep(0.25)
    return []


def visible_windows():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""], capture_output=True, text=True).stdout.split()


def main_window(timeout=60):
    windows = find_windows("^TideLark$", timeout)
    assert windows, "no window titled TideLark appeared"
    return windows[0]


#==============================================================================
# Pictures: ImageMagick turns a PNG or a window into raw RGB bytes.

class Picture:
    def __init__(self, path):
        size = subprocess.run(["convert", path, "-format", "%w %h", "info:"], capture_output=True, text=True, check=True)
        self.width, self.height = (int(v) for v in size.stdout.split())
        self.data = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def crop(self, x, y, w, h):
        return [[self.pixel(x + i, y + j) for i in range(w)] for j in range(h)]


def capture_window(window, path):
    subprocess.run(["import", "-window", window, path], check=True, capture_output=True)
    return Picture(path)


def near(a, b, tolerance=3):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def is_light(c):
    return min(c) > 128


def is_orange(c):
    return c[0] > 150 and 50 < c[1] < 150 and c[2] < 90


def content_origin(picture):
    """The content's top-left corner inside a capture of the whole window: the borders around
    the 1180 x 600 content are as wide on each side, and the title bar is above it."""
    border = (picture.width - CONTENT_W) // 2
    return border, picture.height - CONTENT_H - border


def lit_mode(picture, origin):
    """Which mode button shows its orange outline: "a", "b" or None. The buttons (120 wide, 128
    apart) follow the title, whose width depends on the face; their top outline is on row 18."""
    ox, oy = origin
    row = [picture.pixel(ox + x, oy + 18) for x in range(CONTENT_W)]
    edges = [x for x in range(100, 600) if is_orange(row[x]) or near(row[x], (0x24, 0x23, 0x23), 2)]
    if not edges:
        return None
    left = edges[0]
    lit = [name for name, x in (("a", left), ("b", left + 128))
           if sum(is_orange(row[x + i]) for i in range(6, 114)) > 80]
    return lit[0] if len(lit) == 1 else None


def glyph_cell(picture, x, y, w, h):
    """The first character of a caption: the 13 columns from its first column with ink, as lit
    pixels, or None when there is no ink."""
    columns = [i for i in range(w) if any(is_light(picture.pixel(x + i, y + j)) for j in range(h))]
    if not columns:
        return None
    start = x + columns[0]
    return [[is_light(picture.pixel(start + i, y + j)) for i in range(13)] for j in range(h)]


#==============================================================================
def test_screenshot_shows_the_header_and_chinese_text():
    shot = os.path.join(WORK, "shot.png")
    app = App("--screenshot", windows_path(shot))
    assert app.wait(90) is not None, "the program did not quit after its screenshot"
    assert os.path.isfile(shot), "no screenshot was written"
    picture = Picture(shot)
    assert (picture.width, picture.height) == (CONTENT_W, CONTENT_H), (picture.width, picture.height)

    # The header's gradient and the title: light "Tide", orange "Lark".
    assert near(picture.pixel(600, 0), (0x1b, 0x1a, 0x1a)), picture.pixel(600, 0)
    assert near(picture.pixel(600, 74), (0x0e, 0x0d, 0x0d)), picture.pixel(600, 74)
    title = [picture.pixel(x, y) for y in range(23, 53) for x in range(46, 140)]
    assert sum(map(is_light, title)) > 20 and sum(map(is_orange, title)) > 20, "the title is not drawn"
    assert lit_mode(picture, (0, 0)) == "b", "the program starts in B mode"

    # Chinese captions: every character drawn, and different characters look different (missing
    # glyphs would all be the same box, or nothing at all).
    captions = {"设置": 164, "自定义": 388, "直播同感": 444, "恢复默认": 220}
    cells = {}
    for text, right in captions.items():
        x = CONTENT_W - right + 2
        ink = sum(is_light(picture.pixel(x + i, 39 + j)) for i in range(46) for j in range(20))
        assert ink > 40 * min(len(text), 3) // 2, "caption %s has %d lit pixels" % (text, ink)
        cells[text] = glyph_cell(picture, x, 39, 46, 20)

    texts = list(cells)
    for i, a in enumerate(texts):
        for b in texts[i + 1:]:
            differing = sum(p != q for ra, rb in zip(cells[a], cells[b]) for p, q in zip(ra, rb))
            assert differing > 20, "the first characters of %s and %s look alike" % (a, b)


def test_settings_land_in_the_roaming_application_data_folder():
    clean_settings()
    app = App("--autostart-sim", "--auto-quit-after", "9000")
    assert app.wait(90) == 0, "the program did not quit cleanly"
    folder = settings_folder()
    assert os.path.isdir(folder), "no %s" % folder
    written = sorted(os.listdir(folder))
    assert any(name.endswith(".json") for name in written), written
    for name in written:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        assert b"\r\n" in data or len(data) < 3, "%s is not written with CR LF line ends" % name


def test_a_second_start_leaves_the_first_running():
    first = App("--auto-quit-after", "40000")
    try:
        main_window()
        started = time.time()
        second = App("--auto-quit-after", "30000")
        assert second.wait(25) is not None, "the second instance did not exit"
        assert time.time() - started < 25
        assert first.running(), "the first instance ended"
        assert len(find_windows("^TideLark$", 1)) == 1, "there is more than one window"
    finally:
        first.kill()


def test_the_link_answers_a_tap():
    app = App("--auto-quit-after", "40000")
    tap = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        main_window()
        tap.bind(("127.0.0.1", 0))
        tap.settimeout(0.5)
        port = tap.getsockname()[1]
        name = "NAME 0123456789abcdef0123456789abcdef WineTap %d" % port
        heard = set()
        deadline = time.time() + 30
        while time.time() < deadline and not {"SET_BLOCK", "APPALIVE"} <= heard:
            tap.sendto(name.encode(), ("127.0.0.1", CONTROL_PORT))
            try:
                while True:
                    message = tap.recv(4096).decode("utf-8", "replace").split()
                    if message:
                        heard.add(message[0])
            except socket.timeout:
                pass
        assert "SET_BLOCK" in heard, "no SET_BLOCK came back: %r" % heard
        assert "APPALIVE" in heard, "no APPALIVE came back: %r" % heard
    finally:
        tap.close()
        app.kill()


def test_a_global_hotkey_switches_the_mode_from_another_program():
    clean_settings()
    os.makedirs(settings_folder())
    # Ctrl+Shift+F8 for A mode, Ctrl+Shift+F9 for B mode: Windows' virtual-key codes.
    hotkeys = {"modeA": {"key": 0x10000 | 0x77, "mods": 3},
               "modeB": {"key": 0x10000 | 0x78, "mods": 3},
               "toggle": {"key": 0x10000 | 0x71, "mods": 0}}
    with open(os.path.join(settings_folder(), "hotkeys.json"), "w", newline="\r\n") as f:
        json.dump(hotkeys, f, indent=2)

    app = App("--auto-quit-after", "60000")
    notepad = subprocess.Popen(["wine", "notepad"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = main_window()
        editors = find_windows("Notepad", 60)
        assert editors, "notepad did not open"
        # Out of the way of the mode buttons: a capture of a window shows what covers it.
        subprocess.run(["xdotool", "windowsize", editors[0], "400", "150", "windowmove", editors[0], "800", "620"],
                       check=False, capture_output=True)
        capture = os.path.join(WORK, "window.png")
        time.sleep(2)
        assert lit_mode(*with_origin(capture_window(window, capture))) == "b"

        for keys, mode in (("ctrl+shift+F8", "a"), ("ctrl+shift+F9", "b")):
            subprocess.run(["xdotool", "windowfocus", "--sync", editors[0]], check=False, capture_output=True)
            time.sleep(0.5)
            focused = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
            assert focused != window, "TideLark has the focus: the key would prove nothing"
            subprocess.run(["xdotool", "key", keys], check=True)
            deadline = time.time() + 10
            shown = None
            while time.time() < deadline and shown != mode:
                time.sleep(0.5)
                shown = lit_mode(*with_origin(capture_window(window, capture)))
            assert shown == mode, "%s did not switch to mode %s (shows %s)" % (keys, mode, shown)
    finally:
        notepad.kill()
        notepad.wait()
        app.kill()
        clean_settings()


def with_origin(picture):
    return picture, content_origin(picture)


class VendorSite(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        VendorSite.requests.append(self.path)
        body = json.dumps([{"name": "Model", "url": "http://127.0.0.1/curve.txt"}]).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_without_curl_the_model_list_fails_cleanly():
    system32 = os.path.join(PREFIX, "drive_c", "windows", "system32")
    assert not os.path.exists(os.path.join(system32, "curl.exe")), "this Wine ships curl.exe"

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), VendorSite)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    vendor = "http://127.0.0.1:%d" % server.server_address[1]
    app = App("--auto-quit-after", "20000", env={"TIDELARK_VENDOR_HOST": vendor})
    try:
        window = main_window()
        picture, (ox, oy) = with_origin(capture_window(window, os.path.join(WORK, "before.png")))
        windows_before = len(visible_windows())
        # The toolbar's settings button opens the panel, which asks for the model list.
        subprocess.run(["xdotool", "mousemove", "--window", window, str(ox + CONTENT_W - 164 + 25), str(oy + 13 + 25),
                        "click", "1"], check=True)
        # Counted once seen: a count taken while Wine maps or unmaps a window can come out short.
        deadline = time.time() + 10
        opened = False
        while time.time() < deadline and not opened:
            time.sleep(0.25)
            opened = len(visible_windows()) > windows_before
        assert opened, "the settings panel did not open"
        started = time.time()
        assert app.wait(60) == 0, "the program did not quit on time"
        assert time.time() - started < 45
        assert VendorSite.requests == [], "something fetched %r" % VendorSite.requests
    finally:
        app.kill()
        server.shutdown()


def test_windows_audio_opens_on_the_null_device():
    log = os.path.join(temp_folder(), "tidelark_audio_diag.log")
    if os.path.exists(log):
        os.remove(log)
    app = App("--auto-quit-after", "5000")
    assert app.wait(90) == 0
    with open(log, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    startup = [line for line in lines if line.startswith("STARTUP ")]
    assert startup, "no STARTUP line: %r" % lines[:12]
    assert startup[0].startswith("STARTUP type=Windows Audio"), startup[0]
    assert "opened=" in "\n".join(lines) and "opened=\n" not in "\n".join(lines) + "\n"


def test_the_installer_puts_the_program_in_place_and_its_uninstaller_takes_it_away():
    installer = os.environ.get("TIDELARK_INSTALLER")
    assert installer, "no installer given (TIDELARK_INSTALLER)"
    drive = os.path.join(PREFIX, "drive_c")
    folder = os.path.join(drive, "Program Files", "TideLark")
    shortcut = os.path.join(drive, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "TideLark.lnk")

    installed = subprocess.run(["wine", installer, "/S"], capture_output=True, timeout=180)
    assert installed.returncode == 0, "the installer ended with %d" % installed.returncode
    for name in ("TideLark.exe", "LICENSE.txt", "README.txt", "Uninstall.exe"):
        assert os.path.isfile(os.path.join(folder, name)), "%s is not installed" % name
    assert os.path.isfile(shortcut), "no Start-menu entry"

    # The installed program starts, shows its window and quits on its own.
    app = subprocess.Popen(["wine", os.path.join(folder, "TideLark.exe"), "--auto-quit-after", "8000"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        main_window()
        assert app.wait(timeout=60) == 0, "the installed program did not quit cleanly"
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()

    # The uninstaller runs a copy of itself from %TEMP% and returns at once: wait for its files.
    subprocess.run(["wine", os.path.join(folder, "Uninstall.exe"), "/S"], capture_output=True, timeout=60)
    deadline = time.time() + 60
    while time.time() < deadline and (os.path.exists(folder) or os.path.exists(shortcut)):
        time.sleep(0.5)
    assert not os.path.exists(folder), "left behind: %r" % os.listdir(folder)
    assert not os.path.exists(shortcut), "the Start-menu entry is left behind"


#==============================================================================
def main():
    tests = [(name, function) for name, function in globals().items() if name.startswith("test_")]
    chosen = sys.argv[1:]
    passed = failed = 0

    for name, function in tests:
        if chosen and not any(c in name for c in chosen):
            continue
        started = time.time()
        try:
            function()
            passed += 1
            print("PASS %s (%.1f s)" % (name, time.time() - started), flush=True)
        except Exception as error:
            failed += 1
            print("FAIL %s (%.1f s): %s" % (name, time.time() - started, error), flush=True)
            traceback.print_exc()
        subprocess.run(["wineserver", "-k"], capture_output=True)

    shutil.rmtree(WORK, ignore_errors=True)
    print("wine: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
