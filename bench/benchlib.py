"""What the bench scripts that run the real tap and the real TideLark on a JACK graph share: the
tap's state for jalv, the processes a run starts, JACK clients on a server of the run's own (or on
PipeWire's JACK library), an Xvfb, TideLark's sandbox and jack_delay's readings.

A "server" below is either a JACK server's name (its clients get JACK_DEFAULT_SERVER) or the
whole environment the clients run with (PipeWire's JACK library, which has no server name).
"""

import os
import re
import signal
import statistics
import subprocess
import sys
import time

LV2_URI = "https://example.org/tidelark/tap"
SYSTEM_PLAYBACK = ("system:playback_1", "system:playback_2")


class SetupError(Exception):
    pass


#==============================================================================
def juce_base64(data):
    """JUCE's MemoryBlock::toBase64Encoding: the size, a dot, then the bits six at a time from
    the lowest, in JUCE's own alphabet (a host stores the plug-in's state so)."""
    table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
    number = int.from_bytes(data, "little")
    chars = (len(data) * 8 + 5) // 6
    return f"{len(data)}." + "".join(table[(number >> (6 * i)) & 63] for i in range(chars))


def write_tap_state(folder, id_text, name, role):
    state = f'<TideLarkTap version="1" id="{id_text}" name="{name}" role="{role}"/>'.encode()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "manifest.ttl"), "w") as f:
        f.write("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
                f"<state.ttl> a pset:Preset ;\n    lv2:appliesTo <{LV2_URI}> ;\n    rdfs:seeAlso <state.ttl> .\n")
    with open(os.path.join(folder, "state.ttl"), "w") as f:
        f.write("@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
                f"<> a pset:Preset ;\n    lv2:appliesTo <{LV2_URI}> ;\n    state:state [\n        <{LV2_URI}:StateString> \""
                + juce_base64(state) + "\"\n    ] .\n")


#==============================================================================
class Processes:
    """What a case starts; stopped again in reverse order, however the case ends."""

    def __init__(self, folder, niceness=0):
        self.folder = folder
        self.niceness = niceness
        self.running = []

    def start(self, name, argv, env=None, stdin=None, cwd=None):
        out = open(os.path.join(self.folder, f"{name}.log"), "wb")
        if self.niceness:
            argv = ["nice", "-n", str(self.niceness)] + list(argv)
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=stdin, env=env, cwd=cwd, start_new_session=True)
        self.running.append((name, p))
        return p

    def stop(self, p, timeout=5.0):
        if p.poll() is None:
            try:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p.stdin:
            p.stdin.close()

    def stop_all(self):
        for _, p in reversed(self.running):
            self.stop(p)
        self.running = []


def wait_until(predicate, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def enter_network_namespace(script, mark):
    """Runs `script` again inside a network namespace of its own, with its own loopback, so that
    TideLark's fixed ports meet no other TideLark. Returns once inside."""
    if os.environ.get(mark) != "1":
        argv = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-n"]
        os.execvpe(argv[0], argv + [sys.executable, os.path.abspath(script)] + sys.argv[1:], dict(os.environ, **{mark: "1"}))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


#==============================================================================
def jack_env(server, base=None):
    env = dict(base or os.environ)
    env["JACK_DEFAULT_SERVER"] = server
    env["JACK_NO_START_SERVER"] = "1"
    return env


def client_env(server):
    return dict(server) if isinstance(server, dict) else jack_env(server)


def jack(server, *argv, timeout=8, tries=3):
    # libjack can leave a client hanging in its close when another client comes or goes at that
    # moment; the tool has answered by then, so a hung one is ended and asked again.
    for _ in range(tries):
        try:
            return subprocess.run(list(argv), env=client_env(server), capture_output=True, text=True, timeout=timeout).stdout
        except subprocess.TimeoutExpired:
            pass
    return ""


def realtime_allowed():
    """Whether the servers run with real-time scheduling, as on a streamer's desk: where the system
    allows it, unless TIDELARK_BENCH_REALTIME=0 asks for the servers without."""
    if os.environ.get("TIDELARK_BENCH_REALTIME", "1") == "0":
        return False
    return subprocess.run(["chrt", "-f", "1", "true"], capture_output=True).returncode == 0


REALTIME = realtime_allowed()
SCHEDULING = "real-time" if REALTIME else "not real-time"


def start_jackd(procs, name, block):
    mode = "-R" if REALTIME else "--no-realtime"
    procs.start(f"jackd-{name}", ["jackd", "-n", name, mode, "-d", "dummy", "-r", "48000", "-p", str(block), "-P", "2", "-C", "0"])
    if not wait_until(lambda: "system:playback_1" in jack(name, "jack_lsp"), 10):
        raise SetupError(f"jackd {name} did not start")


def connect(server, source, dest, timeout=10):
    return wait_until(lambda: subprocess.run(["jack_connect", source, dest], env=client_env(server), capture_output=True).returncode == 0
                      or f"   {dest}\n" in jack(server, "jack_lsp", "-c", source), timeout, 0.2)


def playing_ports(server, sinks=SYSTEM_PLAYBACK):
    """TideLark's ports that play into each of `sinks`, in that order; empty until all do."""
    ports, current = {}, None
    for line in jack(server, "jack_lsp", "-c").splitlines():
        if not line.startswith(" "):
            current = line.strip()
        elif current and current.startswith("TideLark:") and line.strip() in sinks:
            ports.setdefault(line.strip(), current)
    return [ports[s] for s in sinks] if all(s in ports for s in sinks) else []


def jack_delay_readings(server, out_port, in_port, seconds=8):
    """Round trips from jack_delay, in frames."""
    try:
        out = subprocess.run(["timeout", "-s", "INT", str(seconds), "stdbuf", "-oL", "jack_delay", "-O", out_port, "-I", in_port],
                             env=client_env(server), capture_output=True, text=True, timeout=seconds + 10).stdout
    except subprocess.TimeoutExpired:
        return []
    return [float(m.group(1)) for m in re.finditer(r"([\d.]+) frames\s+[\d.]+ ms", out)]


#==============================================================================
def start_xvfb(procs, first=160):
    display = first
    while os.path.exists(f"/tmp/.X11-unix/X{display}") or os.path.exists(f"/tmp/.X{display}-lock"):
        display += 1
    procs.start("xvfb", ["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-noreset", "-nolisten", "tcp"])
    env = dict(os.environ, DISPLAY=f":{display}")
    if not wait_until(lambda: subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode == 0, 10):
        raise SetupError("Xvfb did not come up")
    return f":{display}"


def app_sandbox(folder, display):
    """TideLark's settings, temporary and runtime folders inside `folder` (a first start with
    empty settings, a lock of its own), and the environment that points it there."""
    for sub in ("config", "tmp"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    os.makedirs(os.path.join(folder, "runtime"), mode=0o700, exist_ok=True)
    return {"DISPLAY": display, "XDG_CONFIG_HOME": os.path.join(folder, "config"), "TMPDIR": os.path.join(folder, "tmp"),
            "XDG_RUNTIME_DIR": os.path.join(folder, "runtime")}


def audio_log_path(folder):
    """The audio log of a TideLark started in app_sandbox(folder)."""
    return os.path.join(folder, "tmp", f"tidelark-{os.geteuid()}", "tidelark_audio_diag.log")


#==============================================================================
TAP_CLOCK = re.compile(r"TAP_CLOCK id=(?P<id>[0-9a-f]{8}) mode=(?P<mode>\w+) rate=(?P<rate>[\d.]+) drift_ppm=(?P<drift>[-+\d.]+) "
                       r"jitter_ms=(?P<jitter>[\d.]+) target_ms=(?P<target>[\d.]+) depth_ms=(?P<depth>[\d.]+) "
                       r"underruns=(?P<underruns>\d+) trims=(?P<trims>\d+)")


def tap_clock_lines(log_text):
    """{id: [reading, ...]} from the audio log's TAP_CLOCK lines."""
    readings = {}
    for line in log_text.splitlines():
        m = TAP_CLOCK.search(line)
        if m:
            r = m.groupdict()
            for k in ("rate", "drift", "jitter", "target", "depth"):
                r[k] = float(r[k])
            for k in ("underruns", "trims"):
                r[k] = int(r[k])
            readings.setdefault(r["id"], []).append(r)
    return readings


def depth_summary(readings, band_ms=1.5):
    # The first readings fall in the tap's first seconds, while its depth is still being found.
    steady = readings[3:] if len(readings) > 5 else readings
    depths = [r["depth"] for r in steady]
    inside = sum(abs(r["depth"] - r["target"]) <= band_ms for r in steady)
    last = readings[-1]
    return {
        "readings": len(readings),
        "mode": last["mode"],
        "drift_ppm": last["drift"],
        "jitter_ms": last["jitter"],
        "target_ms": last["target"],
        "depth_median_ms": statistics.median(depths),
        "depth_min_ms": min(depths),
        "depth_max_ms": max(depths),
        "within_band": inside / len(steady),
        "underruns": last["underruns"],
        "trims": last["trims"],
    }
