#!/usr/bin/python3
"""Runs every benchmark against sensorsim and prints one Markdown table.
Every figure is measured in this run: the median of at least three runs,
with the spread (lowest to highest) beside it."""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
SIM = BUILD / "sensorsim"
BENCH = BUILD / "bench_sensortool"
EXCHANGE_FLOOR = BUILD / "bench_exchangefloor"
POLLING_FLOOR = BUILD / "bench_pollingfloor"
CTL = BUILD / "sensorctl"
TCP_FLOOR = BUILD / "bench_tcpfloor"
READ_FLOOR = BUILD / "bench_readfloor"
PYMODBUS_SERVER = ROOT / "tests" / "e2e" / "pymodbus_server.py"
WINBUILD = ROOT / "build-windows"
# Wine 10 from the root scripts/windows makes, with the test harness's modem
# lines for a pty (without them no reply reaches a Windows program there).
WINE = str(WINBUILD / "wine")
WINESERVER = str(WINBUILD / "wineserver")
CAPTION = "TQ4820K"
ENV = dict(os.environ, QT_QPA_PLATFORM="offscreen")
RUNS = 3
SECONDS = 3.0
# Per exchange on the wire at B baud: 8 request and 11 reply bytes of `bits`
# bits each (10 for 8N1, 11 for 8E1 or 8N2), and two silences of 3.5
# characters (the one that ends the request before the sensor answers, the
# one after the reply before it takes the next).
def wire_limit(baud, bits=10):
    return baud / (bits * (8 + 11 + 2 * 3.5))


# Rows that broke a physical limit: the bench fails with them.
FAILED = []


def of_limit(rate, limit, row):
    """The ratio's note; a rate above what the wire allows fails the row."""
    ratio = rate / limit
    if ratio > 1.0:
        FAILED.append(f"row {row}: {ratio:.2f} of the wire limit")
        return f"{ratio:.2f} of the limit: ABOVE IT, FAILED"
    return f"{ratio:.2f} of the limit"


def of_least_time(seconds, least, row, what="the wire's least time"):
    """A time's note beside the least the wire allows; one below it fails the row."""
    ratio = seconds / least
    if ratio < 1.0:
        FAILED.append(f"row {row}: {ratio:.2f}× {what}")
        return f"{ratio:.2f}× {what}: BELOW IT, FAILED"
    return f"{ratio:.2f}× {what}"


class Sim:
    def __init__(self, *args):
        self.log = tempfile.NamedTemporaryFile(prefix="sensorsim-", suffix=".log", delete=False)
        self.proc = subprocess.Popen([str(SIM), "--log", self.log.name, *args],
                                     stdout=subprocess.PIPE, text=True)
        self.device = self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)

    def lines(self):
        return Path(self.log.name).read_text().splitlines()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        os.unlink(self.log.name)


def figures(output):
    """The key=value pairs of the last line that has any."""
    for line in reversed(output.strip().splitlines()):
        pairs = dict(re.findall(r"(\w+)=([-\d.]+)", line))
        if pairs:
            return {k: float(v) for k, v in pairs.items()}
    raise RuntimeError("no figures in: " + output[-500:])


def run(cmd, timeout=120, env=ENV):
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({done.returncode}): {done.stderr[-500:]}")
    return done.stdout


def rate(output):
    f = figures(output)
    return f["exchanges"] / f["seconds"]


def floor_rate(mode):
    return lambda device: rate(run([str(EXCHANGE_FLOOR), mode, device, str(SECONDS)]))


def path_rate(device, baud=19200):
    # The window's port opens at comm.set's rate; the paced simulator answers
    # only a line set to its own.
    return rate(run([str(BENCH), "path", device, str(SECONDS)],
                    env=dict(ENV, BENCH_BAUD=str(baud))))


def mbpoll_rate(device):
    proc = subprocess.Popen(["mbpoll", "-m", "rtu", "-a", "1", "-b", "19200", "-P", "none", "-0",
                             "-t", "4", "-r", "0", "-c", "3", "-l", "10", device],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    time.sleep(SECONDS)
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=10)
    return out.count("[2]: \t5000") / SECONDS


def pymodbus_rate(device):
    return rate(run(["/usr/bin/python3", str(ROOT / "bench" / "pymodbus_client.py"), device,
                     str(SECONDS)]))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def latencies(program, count=1000):
    """Reply written to its values painted, µs: median and 99th percentile.
    The simulator answers 3 ms after each request, as a sensor takes its time
    (an 11-byte reply alone is 5.7 ms on the wire at 19200 baud): answered at
    once, a reply would wait for the paint of the query's own red boxes."""
    with Sim("--stamp", "--latency", "1:3") as sim:
        out = run([*program, sim.device, str(count)], timeout=300)
        shown = [int(v) for v in re.findall(r"shown=(\d+)", out)]
        sent = [int(m.group(1)) for line in sim.lines()
                if (m := re.search(r"^TX .*@(\d+)$", line))]
    if len(shown) != count or len(sent) != count:
        raise RuntimeError(f"latency: {len(shown)} painted, {len(sent)} replies")
    us = [(s - t) / 1000 for s, t in zip(shown, sent)]
    return statistics.median(us), percentile(us, 99)


def polling(cmd, env=ENV, seconds=10):
    """One polling program at 50 ms against a simulator of its own: the
    figures it prints for `seconds` after one second to settle."""
    with Sim() as sim:
        return figures(run([*cmd, sim.device, str(seconds)], timeout=seconds + 60, env=env))


def polling_rows(where, env):
    """The real window and the polling floor, run in turn, `where` naming the display."""
    window, floor = [], []
    for _ in range(RUNS):
        window.append(polling([str(BENCH), "polling"], env))
        floor.append(polling([str(POLLING_FLOOR), "polling"], env))
    med = lambda runs, key: statistics.median(r[key] for r in runs)
    # A reply to the tick just before the span, or the one in flight at its
    # end, may fall either side of it.
    counted = all(abs(r["ticks"] - r["replies"]) <= 1 for r in window + floor)
    ratio = med(window, "cpu_us_per_tick") / med(floor, "cpu_us_per_tick")
    rows = [
        ("3", f"Polling 50 ms for 10 s, {where}: ticks / replies decoded and shown, "
              "real window", f"{med(window, 'ticks'):.0f} / {med(window, 'replies'):.0f}",
         "equal in every run, to the one in flight at either end" if counted
         else "DIFFER in a run"),
        ("3", f"Polling, {where}: CPU time per tick, µs, its own process: real window",
         fmt([r["cpu_us_per_tick"] for r in window]),
         f"{ratio:.2f} of the floor (target ≤ 1.20)"),
        ("3", f"Polling, {where}: CPU time per tick, µs: the polling floor",
         fmt([r["cpu_us_per_tick"] for r in floor]), "1.00"),
        ("3", f"Polling, {where}: CPU, % of one core: real window / floor",
         f"{fmt([r['cpu_percent'] for r in window], 2)} / {fmt([r['cpu_percent'] for r in floor], 2)}",
         ""),
    ]
    if "Xvfb" in where:
        rows.append(("3", f"Polling, {where}: the X server's CPU meanwhile, % of one core: "
                          "real window / floor",
                     f"{fmt([r['xserver_cpu_percent'] for r in window], 2)} / "
                     f"{fmt([r['xserver_cpu_percent'] for r in floor], 2)}", ""))
    rows.append(("3", f"Polling, {where}: resident memory at the end, kB: real window / floor",
                 f"{fmt([r['rss_kb'] for r in window])} / {fmt([r['rss_kb'] for r in floor])}",
                 ""))
    return rows


def xvfb_polling_rows():
    xvfb, display = start_xvfb()
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                   BENCH_XSERVER_PID=str(xvfb.pid))
        return polling_rows("on Xvfb", env)
    finally:
        xvfb.terminate()
        xvfb.wait()


def startup():
    with Sim() as sim, tempfile.TemporaryDirectory() as folder:
        shutil.copy(BENCH, folder)
        os.makedirs(f"{folder}/dosdevices")
        os.symlink(sim.device, f"{folder}/dosdevices/com4")
        Path(f"{folder}/comm.set").write_bytes(b"4,19200\r\n")
        begin = time.monotonic_ns()
        f = figures(run([f"{folder}/bench_sensortool", "startup"]))
        if f["painted"] < 1:
            raise RuntimeError("start-up stamped before the value boxes were painted")
        return (f["shown"] - begin) / 1e6, f["rss_kb"]


def processes_per_second(make_cmd, *sim_args, runs=20):
    """Whole processes run one after another against one simulator."""
    with Sim(*sim_args) as sim:
        return whole_processes(make_cmd(sim.device), runs)


def ctl_read_rate(*sim_args):
    return processes_per_second(lambda d: [str(CTL), "read", "--port", d, "--baud", "19200"],
                                *sim_args)


def read_floor_rate(*sim_args):
    return processes_per_second(lambda d: [str(READ_FLOOR), d], *sim_args)


def mbpoll_once_rate(*sim_args):
    # The same 300 ms timeout as sensorctl's.
    return processes_per_second(lambda d: ["mbpoll", "-m", "rtu", "-a", "1", "-b", "19200", "-P",
                                           "none", "-0", "-1", "-o", "0.3", "-t", "4", "-r", "0",
                                           "-c", "3", d], *sim_args)


def mbpoll_version_rate():
    """mbpoll's start-up and exit alone: no port opened, no sleep."""
    return whole_processes(["mbpoll", "-V"])


def ctl_poll_paced(seconds=SECONDS * 2):
    """poll --interval 0 on a line paced at 19200 baud: exchanges per second."""
    with Sim("--baud", "19200") as sim:
        return ctl_poll_rate([sim.device, "--baud", "19200"], seconds)


# The bus of the scan rows, the client tests' colliding bus: 48 stations (5,
# 10 ... 240) answering 5 to 80 ms after a request, on a paced simulator where
# replies that meet on the wire, or meet a request, are noise.
SCAN_BUS = {station: 5 + (station * 7) % 76 for station in range(5, 241, 5)}
FIXED_SCAN = ROOT / "bench" / "fixedscan.py"
TCP_PEERS = ROOT / "tests" / "e2e" / "tcp_peers.py"


def scan_wire_floor(baud=19200):
    """The wire's own least time for scan 1-247, a physical bound: every
    request (8 characters) and every reply (7) with the 3.5-character silence
    each needs after it, and nothing else. A scan that overlaps its requests
    with the stations' latencies could come near it; none can go below it."""
    char = 10 / baud
    return (247 * (8 + 3.5) + len(SCAN_BUS) * (7 + 3.5)) * char


def never_talk_over_limit(baud=19200):
    """The least a scan needs that never sends while a reply may still come,
    knowing the slowest station's latency: each empty address its request and
    silence and then the slowest latency waited out (no reply comes, no
    silence after one); each station its request and silence, its own
    latency, and its reply and the silence after it."""
    char = 10 / baud
    empty = 247 - len(SCAN_BUS)
    slowest = max(SCAN_BUS.values()) / 1000
    return (empty * ((8 + 3.5) * char + slowest)
            + sum((8 + 3.5) * char + ms / 1000 + (7 + 3.5) * char for ms in SCAN_BUS.values()))


def scan_bus_sim():
    stations = ",".join(str(s) for s in SCAN_BUS)
    latencies = [arg for s, ms in SCAN_BUS.items() for arg in ("--latency", f"{s}:{ms}")]
    return Sim("--baud", "19200", "--station", stations, *latencies)


def timed_scan(port, expected, *extra):
    """sensorctl scan on `port`: its wall time, failing unless exactly the
    stations `expected` were found."""
    begin = time.monotonic()
    done = subprocess.run([str(CTL), "scan", "--port", port, *extra], env=ENV,
                          capture_output=True, text=True, timeout=180)
    wall = time.monotonic() - begin
    found = sorted(int(m) for m in re.findall(r"^station (\d+)", done.stdout, re.M))
    if found != sorted(expected):
        raise RuntimeError(f"scan found {found}: {done.stderr[-300:]}")
    return wall


def ctl_scan_bus(baud="19200"):
    """scan 1-247 of the scan bus: seconds, and the replies the simulator
    sent that were noise on the wire (met another, or a request)."""
    with scan_bus_sim() as sim:
        wall = timed_scan(sim.device, SCAN_BUS, "--baud", baud)
        return wall, sum(line.startswith("NOISE") for line in sim.lines())


def fixed_scan_seconds():
    with scan_bus_sim() as sim:
        out = run(["/usr/bin/python3", str(FIXED_SCAN), sim.device, "19200", "100", "1", "247"],
                  timeout=120)
    if sorted(int(w) for w in out.split()[2:]) != sorted(SCAN_BUS):
        raise RuntimeError("fixed scan: " + out)
    return figures(out.splitlines()[0])["seconds"]


GATEWAY_UNITS = range(1, 248)
GATEWAY_MS = 40


def gateway_scan_seconds():
    """scan 1-247 over tcp:// through the gateway stand-in, every unit
    answering 40 ms after its turn on the gateway's serial line."""
    port = free_port()
    proc = subprocess.Popen(["/usr/bin/python3", str(TCP_PEERS), "gateway", str(port)],
                            stdout=subprocess.PIPE, text=True)
    try:
        if proc.stdout.readline().strip() != "listening":
            raise RuntimeError("the gateway stand-in did not start")
        return timed_scan(f"tcp://127.0.0.1:{port}", GATEWAY_UNITS)
    finally:
        proc.kill()
        proc.wait()


def scan_rows():
    med = statistics.median
    ours = repeat(ctl_scan_bus)
    seconds = [s for s, _ in ours]
    fixed = repeat(fixed_scan_seconds)
    limit, wire = never_talk_over_limit(), scan_wire_floor()
    auto = repeat(lambda: ctl_scan_bus("auto")[0])
    auto_target = 1.3 * med(seconds) + 1
    gateway = repeat(gateway_scan_seconds)
    gateway_floor = len(GATEWAY_UNITS) * GATEWAY_MS / 1000
    return [
        ("7s", "sensorctl scan 1-247 at 19200 baud, a paced bus where replies that meet (or "
               f"meet a request) are noise, {len(SCAN_BUS)} stations (5, 10 … 240) answering "
               f"{min(SCAN_BUS.values())} to {max(SCAN_BUS.values())} ms after a request; "
               "exactly those found in every run, s", fmt(seconds, 2),
         f"{med(seconds) / limit:.2f}× the never-talk-over limit (b), {med(seconds) / med(fixed):.2f}× "
         f"the fixed-timeout scan (a), "
         + of_least_time(med(seconds), wire, "7s", "the wire's least time (c)")
         + f"; replies turned to noise on the wire, heard and asked again: "
         f"{fmt([n for _, n in ours])}"),
        ("7s", "(a) A fixed-timeout scan of the same bus: every address given the whole 100 ms "
               "and a reply's time, then the silence (bench/fixedscan.py, pyserial), s",
         fmt(fixed, 2), of_least_time(med(fixed), wire, "7s (a)", "(c)")),
        ("7s", "(b) The least a scan needs that never sends while a reply may still come, the "
               f"slowest station ({max(SCAN_BUS.values())} ms) known: each of the "
               f"{247 - len(SCAN_BUS)} empty addresses its request and silence and that latency; "
               f"each of the {len(SCAN_BUS)} stations its request and silence, its own latency, "
               "its reply and silence; computed, s", f"{limit:.2f}", ""),
        ("7s", "(c) The wire's least time, a physical bound: 247 requests and the "
               f"{len(SCAN_BUS)} replies, each with the 3.5-character silence after it, nothing "
               "overlapping; computed, s", f"{wire:.2f}", ""),
        ("7s", "sensorctl scan --baud auto on the same bus (one rate: 19200), s", fmt(auto, 2),
         f"{med(auto) / med(seconds):.2f}× the single-rate scan (target ≤ 1.3× + 1 s = "
         f"{auto_target:.1f} s: {'met' if med(auto) <= auto_target else 'MISSED'})"),
        ("7s", "sensorctl scan 1-247 over tcp:// through a Modbus TCP gateway stand-in whose "
               "serial line takes one request at a time, every unit answering 40 ms after its "
               "turn (tests/e2e/tcp_peers.py gateway); all 247 found in every run, s",
         fmt(gateway, 2),
         f"{med(gateway) / gateway_floor:.2f}× the gateway's own bus time "
         f"(247 × 40 ms = {gateway_floor:.2f} s)"),
    ]


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_listener(port, what):
    """Returns once something accepts connections on the loopback port (5 s at most)."""
    import socket
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not start")


class TcpServer:
    """pymodbus's TCP server on a loopback port: "tcp" with its socket framer,
    "rtuovertcp" with its RTU framer."""
    def __init__(self, scheme):
        self.port = free_port()
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(["/usr/bin/python3", str(PYMODBUS_SERVER),
                                      f"{scheme}:{self.port}"], stdout=subprocess.DEVNULL)
        wait_for_listener(self.port, "pymodbus server")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def ctl_poll_rate(port, seconds=SECONDS):
    """poll --interval 0 for `seconds` on --port `port` (and what follows it):
    the exchanges that were ok, per second of the whole run."""
    begin = time.monotonic()
    done = subprocess.run([str(CTL), "poll", "--interval", "0", "--duration", str(seconds),
                           "--csv", os.devnull, "--port", *port], env=ENV, capture_output=True,
                          text=True, timeout=seconds + 30)
    wall = time.monotonic() - begin
    return int(re.search(r"ticks \d+, ok (\d+)", done.stderr).group(1)) / wall


def whole_processes(cmd, runs=20):
    """The same command run one process after another: processes/s."""
    begin = time.monotonic()
    for _ in range(runs):
        done = subprocess.run(cmd, env=ENV, capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"{cmd[0]} failed: {done.stderr[-300:]}")
    return runs / (time.monotonic() - begin)


def network_rows():
    rows = []
    for scheme, mode in (("tcp", "tcp"), ("rtuovertcp", "rtu")):
        with TcpServer(scheme) as server:
            floor_args = [str(TCP_FLOOR), mode, "127.0.0.1", str(server.port)]
            floor = repeat(lambda: rate(run(floor_args + ["2000"])))
            ours = repeat(lambda: ctl_poll_rate([server.url]))
            kept = ("" if scheme == "tcp" else
                    " (both keeping the 3.5-character silence of the server's serial line, "
                    "9600 baud unless --baud: 3.65 ms an exchange)")
            rows.append(("8", f"sensorctl poll --interval 0 over {scheme}:// to pymodbus's TCP "
                              f"server on loopback, exchanges/s{kept}", fmt(ours),
                         f"{statistics.median(ours) / statistics.median(floor):.2f}× the floor "
                         "(target ≥ 0.90)"))
            rows.append(("8", f"Floor: a bare QTcpSocket client, the same exchange over "
                              f"{scheme}://, exchanges/s", fmt(floor), ""))
            reads = repeat(lambda: whole_processes([str(CTL), "read", "--port", server.url]))
            floor_reads = repeat(lambda: whole_processes(floor_args + ["1"]))
            rows.append(("8", f"sensorctl read over {scheme}://, whole processes/s (20 in a row)",
                         fmt(reads, 1),
                         f"{statistics.median(reads) / statistics.median(floor_reads):.2f}× "
                         f"the floor's {statistics.median(floor_reads):.1f}"))
    return rows


def scrape_ms(interval, scrapes=200, idle=0):
    """Median and 99th percentile of a /metrics scrape of serve, three
    stations polled every `interval` ms meanwhile, `idle` connections opened
    to it and left idle throughout."""
    import socket
    import urllib.request
    port = free_port()
    with Sim("--station", "1,2,3") as sim:
        proc = subprocess.Popen([str(CTL), "serve", "--port", sim.device, "--station", "1-3",
                                 "--interval", str(interval), "--listen", f"127.0.0.1:{port}"],
                                env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            url = f"http://127.0.0.1:{port}/metrics"
            for _ in range(100):
                try:
                    if b'sensor_up{station="3"}' in urllib.request.urlopen(url).read():
                        break
                except OSError:
                    pass
                time.sleep(0.05)
            held = [socket.create_connection(("127.0.0.1", port)) for _ in range(idle)]
            times = []
            for _ in range(scrapes):
                begin = time.perf_counter()
                urllib.request.urlopen(url).read()
                times.append((time.perf_counter() - begin) * 1000)
            for connection in held:
                connection.close()
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    return statistics.median(times), percentile(times, 99)


def live_ticks_beside_dead(seconds=45):
    """Of a live station's ticks, the share it was read in, polled every
    500 ms beside three stations that never answer (the default timeout and
    retry): the unattended target is 0.90 at least."""
    with Sim() as sim, tempfile.TemporaryDirectory() as folder:
        csv = Path(folder) / "bus.csv"
        # Status 4: the three never answered.
        done = subprocess.run([str(CTL), "poll", "--port", sim.device, "--station", "1-4",
                               "--interval", "500", "--duration", str(seconds), "--csv", str(csv)],
                              env=ENV, capture_output=True, text=True, timeout=seconds + 60)
        if done.returncode != 4:
            raise RuntimeError(f"poll beside dead stations: status {done.returncode}")
        rows = [line.split(",") for line in csv.read_text().splitlines()[1:]]
    live = [r for r in rows if r[1] == "1"]
    return sum(1 for r in live if r[5] == "ok") / (seconds * 1000 / 500)


def serve_rows():
    busy = repeat(lambda: scrape_ms(50))
    held = repeat(lambda: scrape_ms(50, idle=4))
    idle = repeat(lambda: scrape_ms(86400000))
    med = [m for m, _ in busy]
    p99 = [p for _, p in busy]
    floor = statistics.median([m for m, _ in idle])
    return [("9", "sensorctl serve, a /metrics scrape while 3 stations are polled every 50 ms: "
                  "median ms (200 scrapes)", fmt(med, 2),
             f"{statistics.median(med) / floor:.2f}× the same server not polling"),
            ("9", "The same, 99th percentile ms", fmt(p99, 2), ""),
            ("9", "The same with four connections opened to it and left idle, median ms",
             fmt([m for m, _ in held], 2),
             f"{statistics.median([m for m, _ in held]) / floor:.2f}× the same server not "
             "polling; 99th percentile " + fmt([p for _, p in held], 2)),
            ("9", "Floor: the same scrape with no polling under way, median ms",
             fmt([m for m, _ in idle], 2), ""),
            ("9", "sensorctl poll --interval 500, a live station beside three that never "
                  "answer (default timeout and retry), the share of its 90 ticks it was read in",
             fmt(repeat(live_ticks_beside_dead), 2), "target ≥ 0.90")]


class Broker:
    """Debian's mosquitto on a free loopback port, anonymous, for the MQTT rows."""
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="bench-mosquitto-")
        self.port = free_port()
        config = Path(self.dir.name) / "mosquitto.conf"
        config.write_text(f"listener {self.port} 127.0.0.1\npersistence false\n"
                          f"allow_anonymous true\nuser {os.environ.get('USER') or 'root'}\n")
        self.proc = subprocess.Popen(["mosquitto", "-c", str(config)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_listener(self.port, "mosquitto")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.dir.cleanup()


def mqtt_subscriber(port, topic, arrivals):
    """A paho client on `topic` that notes each live message's arrival
    (steady clock, ns) and payload."""
    import paho.mqtt.client as mqtt
    client = mqtt.Client()
    client.on_message = lambda c, u, m: None if m.retain else arrivals.append(
        (time.monotonic_ns(), m.payload))
    client.connect("127.0.0.1", port)
    client.subscribe(topic, qos=0)
    client.loop_start()
    return client


def mqtt_state_ms(count=300, baud=None):
    """The simulator's reply written (its steady-clock stamp) to the state
    message of that exchange at a subscriber of the broker, ms: median and
    99th percentile, one station polled every 50 ms."""
    with Broker() as broker, Sim("--stamp") as sim:
        arrivals = []
        sub = mqtt_subscriber(broker.port, "bench/bus/1/state", arrivals)
        proc = subprocess.Popen([str(CTL), "serve", "--port", sim.device, "--interval", "50",
                                 "--listen", "none", "--mqtt", f"mqtt://127.0.0.1:{broker.port}",
                                 "--mqtt-topic", "bench", "--mqtt-id", "bus", "--no-discovery",
                                 *(["--baud", str(baud)] if baud else [])],
                                env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while len(arrivals) < count + 10 and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            sub.loop_stop()
        sent = sorted(int(m.group(1)) for line in sim.lines()
                      if (m := re.search(r"^TX .*@(\d+)$", line)))
    if len(arrivals) < count + 10:
        raise RuntimeError(f"mqtt: {len(arrivals)} states of {count + 10}")
    import bisect
    ms = []
    for arrived, _ in arrivals[10:count + 10]:
        i = bisect.bisect_left(sent, arrived) - 1  # the last reply written before it arrived
        ms.append((arrived - sent[i]) / 1e6)
    return statistics.median(ms), percentile(ms, 99)


def mqtt_floor_ms(count=300):
    """The broker's own round trip: a paho client's publish to another's
    arrival, one message every 20 ms, ms: median and 99th percentile."""
    import paho.mqtt.client as mqtt
    with Broker() as broker:
        arrivals = []
        sub = mqtt_subscriber(broker.port, "bench/floor", arrivals)
        pub = mqtt.Client()
        pub.connect("127.0.0.1", broker.port)
        pub.loop_start()
        time.sleep(0.5)
        sent = []
        for i in range(count):
            sent.append(time.monotonic_ns())
            pub.publish("bench/floor", str(i), qos=0, retain=True)
            time.sleep(0.02)
        time.sleep(0.5)
        pub.loop_stop()
        sub.loop_stop()
    got = {int(payload): arrived for arrived, payload in arrivals}
    ms = [(got[i] - sent[i]) / 1e6 for i in range(count) if i in got]
    return statistics.median(ms), percentile(ms, 99)


def mqtt_rows():
    state = repeat(mqtt_state_ms)
    fast = repeat(lambda: mqtt_state_ms(baud=19200))
    floor = repeat(mqtt_floor_ms)
    med = statistics.median
    # A reply's frame ends where the line has been silent 3.5 characters
    # after its last byte (Modbus RTU's own rule): only then is it a reply.
    silence = lambda baud: 3.5 * 10 / baud * 1000
    ours = lambda s, baud: med([m for m, _ in s]) - med([m for m, _ in floor]) - silence(baud)
    return [("10", "sensorctl serve --mqtt, a reply written to its state message at a "
                   "subscriber of the broker, one station every 50 ms, the line at 9600 baud: "
                   "median ms (300)",
             fmt([m for m, _ in state], 2),
             f"{med([m for m, _ in state]) / med([m for m, _ in floor]):.2f}× the broker's own; "
             f"of it the frame's ending silence {silence(9600):.2f} ms (3.5 characters), the "
             f"broker's round trip, and {ours(state, 9600):.2f} ms of ours"),
            ("10", "The same with the line at 19200 baud: median ms",
             fmt([m for m, _ in fast], 2),
             f"its silence {silence(19200):.2f} ms; {ours(fast, 19200):.2f} ms of ours"),
            ("10", "The same, 99th percentile ms", fmt([p for _, p in state], 2),
             f"{med([p for _, p in state]) / med([p for _, p in floor]):.2f}× the broker's own"),
            ("10", "Floor: the broker's own round trip, one paho client's publish to another's "
                   "arrival: median ms", fmt([m for m, _ in floor], 2), ""),
            ("10", "Floor: the same, 99th percentile ms", fmt([p for _, p in floor], 2), "")]


MBAP_READS = ROOT / "bench" / "mbapreads.py"


def mbusd_path():
    """mbusd as scripts/setup built it (the build's MBUSD_PATH)."""
    cache = (BUILD / "CMakeCache.txt").read_text()
    found = re.search(r"^MBUSD_PATH:[A-Z]*=(.+)$", cache, re.M)
    if not found or not Path(found.group(1)).exists():
        raise RuntimeError("no mbusd: run scripts/setup")
    return found.group(1)


# mbusd's defaults (100 ms between requests, 500 ms to wait, 3 retries) and
# tuned to this line: 1 ms between requests, 100 ms to wait, one retry.
MBUSD_TUNED = ["-R", "1", "-W", "100", "-N", "1"]


class Gateway:
    """A Modbus TCP gateway over the simulator's line: "ours" (sensorctl
    gateway) or mbusd with the options given."""
    def __init__(self, device, kind, *options):
        self.port = free_port()
        if kind == "ours":
            cmd = [str(CTL), "gateway", "--port", device, "--baud", "19200",
                   "--listen", f"127.0.0.1:{self.port}", *options]
        else:
            cmd = [mbusd_path(), "-d", "-L", os.devnull, "-v", "0", "-p", device, "-s", "19200",
                   "-A", "127.0.0.1", "-P", str(self.port), *options]
        self.proc = subprocess.Popen(cmd, env=ENV, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for_listener(self.port, kind)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def mbap_clients(port, unit, seconds, clients=3):
    """`clients` programs reading `unit` back to back at once: each one's
    figures (ok, failed, seconds, p50, p99)."""
    procs = [subprocess.Popen(["/usr/bin/python3", str(MBAP_READS), str(port), str(unit),
                               str(seconds)], stdout=subprocess.PIPE, text=True)
             for _ in range(clients)]
    return [figures(p.communicate(timeout=seconds + 60)[0]) for p in procs]


def shared_line(kind, *options, seconds=SECONDS * 2):
    """Three programs through a gateway on a line paced at 19200 baud: the
    exchanges/s in all, the lowest share, and the clients' median p50 and p99."""
    with Sim("--baud", "19200") as sim, Gateway(sim.device, kind, *options) as gateway:
        each = mbap_clients(gateway.port, 1, seconds)
    total = sum(f["ok"] for f in each) / max(f["seconds"] for f in each)
    shares = [f["ok"] / sum(g["ok"] for g in each) for f in each]
    return (total, min(shares), statistics.median([f["p50"] for f in each]),
            statistics.median([f["p99"] for f in each]))


def bare_paced(baud=19200):
    """A bare client alone on a line paced at `baud`: bench_exchangefloor's
    work mode (it keeps the 3.5-character silence the wire needs)."""
    with Sim("--baud", str(baud)) as sim:
        return rate(run([str(EXCHANGE_FLOOR), "work", sim.device, str(SECONDS)]))


def shared_line_rows():
    med = statistics.median
    ours = repeat(lambda: shared_line("ours"))
    bare = repeat(bare_paced)
    defaults = repeat(lambda: shared_line("mbusd"))
    tuned = repeat(lambda: shared_line("mbusd", *MBUSD_TUNED))
    limit = wire_limit(19200)
    total = [t for t, _, _, _ in ours]
    rows = [("11", "Three programs reading back to back through sensorctl gateway on a line "
                   "paced at 19200 baud (bench/mbapreads.py, Modbus TCP), exchanges/s in all",
             fmt(total, 1),
             f"{med(total) / med(bare):.2f} of the bare client's (target ≥ 0.90); "
             + of_limit(med(total), limit, "11") + "; "
             + (f"{med(total) / med([t for t, _, _, _ in tuned]):.2f}× mbusd tuned: "
                + ("ahead" if med(total) > med([t for t, _, _, _ in tuned]) else "NOT ahead"))),
            ("11", "The same: the lowest program's share of the total",
             fmt([s for _, s, _, _ in ours], 3), "target ≥ 0.25 (a third each is fair)"),
            ("11", "The same: each request's wait at its program, its turn in the queue and its "
                   "exchange, p50 / p99 ms",
             fmt([p for _, _, p, _ in ours], 1) + " / " + fmt([p for _, _, _, p in ours], 1),
             "the line's own exchange is 13.5 ms of wire and the sensor's 1 ms"),
            ("11", "Floor: a bare client alone on the paced line (bench_exchangefloor work), "
                   "exchanges/s", fmt(bare, 1), of_limit(med(bare), limit, "11 floor")),
            ("11", "mbusd at its defaults in the same place (-R 100 -W 500 -N 3), exchanges/s in "
                   "all; lowest share", fmt([t for t, _, _, _ in defaults], 1) + "; "
             + fmt([s for _, s, _, _ in defaults], 3),
             f"{med([t for t, _, _, _ in defaults]) / med(bare):.2f} of the bare client's; p50 "
             + fmt([p for _, _, p, _ in defaults], 1) + " ms"),
            ("11", "mbusd tuned (" + " ".join(MBUSD_TUNED) + "), exchanges/s in all; lowest "
                   "share", fmt([t for t, _, _, _ in tuned], 1) + "; "
             + fmt([s for _, s, _, _ in tuned], 3),
             f"{med([t for t, _, _, _ in tuned]) / med(bare):.2f} of the bare client's; "
             + of_limit(med([t for t, _, _, _ in tuned]), limit, "11 mbusd")),
            ]
    return rows


def dead_unit_line_ms(kind, *options, seconds=SECONDS * 2):
    """Requests to unit 9, which nobody answers, through a gateway for
    `seconds` (the first tries included): the line's time each cost, ms,
    from the simulator's count of the requests that reached the line and the
    gateway's wait for each (ours: --timeout 300; mbusd: its -W), and the
    requests answered."""
    wait = 0.3 if kind == "ours" else 0.5
    if "-W" in options:
        wait = int(options[options.index("-W") + 1]) / 1000
    with Sim("--baud", "19200") as sim, Gateway(sim.device, kind, *options) as gateway:
        f = mbap_clients(gateway.port, 9, seconds, clients=1)[0]
        on_line = sum(line.startswith("RX 09") for line in sim.lines())
    answered = f["ok"] + f["failed"]
    return on_line * (wait + 8 * 10 / 19200) / answered * 1000, answered, on_line


def dead_unit_rows():
    med = statistics.median
    ours = repeat(lambda: dead_unit_line_ms("ours"))
    mbusd = repeat(lambda: dead_unit_line_ms("mbusd"))
    return [("12", "A request to a unit nobody answers, through sensorctl gateway, requests "
                   f"sent back to back for {SECONDS * 2:.0f} s: line time each cost, ms",
             fmt([m for m, _, _ in ours], 3),
             f"{med([n for _, n, _ in ours]):.0f} answered, {med([t for _, _, t in ours]):.0f} "
             "of them on the line (the first tries; then 0B at once, the unit tried again in "
             "spare time after 1 s, 2 s, 4 s …)"),
            ("12", "The same through mbusd at its defaults, ms", fmt([m for m, _, _ in mbusd], 0),
             f"{med([n for _, n, _ in mbusd]):.0f} answered, every one on the line 4 times "
             "(-N 3) for 500 ms each (-W)")]


def doctor_seconds(sim_args, options, finding):
    """sensorctl doctor's wall time to its verdict, failing unless it names `finding`."""
    with Sim(*sim_args) as sim:
        begin = time.monotonic()
        done = subprocess.run([str(CTL), "doctor", "--json", "--port", sim.device, *options],
                              env=ENV, capture_output=True, text=True, timeout=180)
        wall = time.monotonic() - begin
    found = re.findall(r'"finding":"([a-z-]+)"', done.stdout.replace(" ", ""))
    if (finding and finding not in found) or (not finding and found):
        raise RuntimeError(f"doctor found {found}, not {finding or 'nothing'}: {done.stderr[-300:]}")
    return wall


def doctor_rows():
    rows = []
    med = statistics.median
    for rate in ("9600", "19200"):
        other = "19200" if rate == "9600" else "9600"
        cases = [
            ("a healthy whole bus (3 stations, one 15 ms late), no --station",
             ["--baud", rate, "--station", "1,2,5", "--latency", "2:15"], ["--baud", rate], None,
             30 if rate == "19200" else 60),
            ("a bus at another rate, 2 asked", ["--baud", other, "--station", "1,2"],
             ["--baud", rate, "--station", "1,2"], "wrong-rate", None),
            ("a station slower than the timeout, 3 asked",
             ["--baud", rate, "--station", "1,2,5", "--latency", "2:700"],
             ["--baud", rate, "--station", "1,2,5"], "slow-station", None),
            ("an echoing adapter, 3 asked", ["--baud", rate, "--station", "1,2,5", "--echo"],
             ["--baud", rate, "--station", "1,2,5"], "echo", None),
        ]
        for what, sim_args, options, finding, target in cases:
            s = repeat(lambda: doctor_seconds(sim_args, options, finding))
            note = (f"target ≤ {target} s: " + ("met" if med(s) <= target else "MISSED")
                    if target else "")
            rows.append(("13", f"sensorctl doctor at {rate} baud, {what}: s to the verdict "
                               f"({finding or 'nothing wrong'})", fmt(s, 1), note))
    return rows


def slow_station_share(seconds=30):
    """poll --interval 500 of station 1 (prompt) beside station 2, which
    answers 700 ms after each request, past its 300 ms timeout, on a paced
    line where a late reply meets the next request: the share of station 1's
    ticks it was read in."""
    with Sim("--baud", "19200", "--station", "1,2", "--latency", "2:700") as sim, \
            tempfile.TemporaryDirectory() as folder:
        csv = Path(folder) / "bus.csv"
        subprocess.run([str(CTL), "poll", "--port", sim.device, "--baud", "19200", "--station",
                        "1,2", "--interval", "500", "--duration", str(seconds), "--csv", str(csv)],
                       env=ENV, capture_output=True, text=True, timeout=seconds + 60)
        rows = [line.split(",") for line in csv.read_text().splitlines()[1:]]
    return sum(1 for r in rows if r[1] == "1" and r[5] == "ok") / (seconds * 1000 / 500)


def plant_file(folder, sims, interval=100, port=0):
    text = "buses:\n"
    for i, sim in enumerate(sims):
        text += (f"  - name: bus{i + 1}\n    port: {sim.device}\n    interval: {interval}\n"
                 "    stations: 1-3\n")
    text += f"listen: 127.0.0.1:{port}\n"
    path = Path(folder) / "serve.yml"
    path.write_text(text)
    return path


def plant_scrape_ms(buses, scrapes=200, path="/metrics"):
    """`path` of serve --config with `buses` buses of 3 stations each,
    polled every 100 ms: median and 99th percentile of a scrape, ms."""
    import contextlib
    import urllib.request
    port = free_port()
    with contextlib.ExitStack() as stack, tempfile.TemporaryDirectory() as folder:
        sims = [stack.enter_context(Sim("--station", "1,2,3")) for _ in range(buses)]
        proc = subprocess.Popen([str(CTL), "serve", "--config",
                                 str(plant_file(folder, sims, port=port))],
                                env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            url = f"http://127.0.0.1:{port}/metrics"
            last = f'sensor_up{{bus="bus{buses}",station="3"}} 1'.encode()
            for _ in range(200):
                try:
                    if last in urllib.request.urlopen(url).read():
                        break
                except OSError:
                    pass
                time.sleep(0.05)
            times = []
            url = f"http://127.0.0.1:{port}{path}"
            for _ in range(scrapes):
                begin = time.perf_counter()
                urllib.request.urlopen(url).read()
                times.append((time.perf_counter() - begin) * 1000)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    return statistics.median(times), percentile(times, 99)


def plant_lost_bus(seconds=5):
    """Two buses of serve --config, each station 1 every 100 ms: bus2's ok
    exchanges per second before and after bus1's line is pulled."""
    import urllib.request
    port = free_port()
    with Sim() as one, Sim() as two, tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "serve.yml"
        path.write_text("buses:\n"
                        f"  - {{name: bus1, port: {one.device}, interval: 100, stations: 1}}\n"
                        f"  - {{name: bus2, port: {two.device}, interval: 100, stations: 1}}\n"
                        f"listen: 127.0.0.1:{port}\n")
        proc = subprocess.Popen([str(CTL), "serve", "--config", str(path)], env=ENV,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        series = b'sensor_exchanges_total{bus="bus2",station="1",status="ok"} '

        def ok():
            for _ in range(100):
                try:
                    for line in urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics"):
                        if line.startswith(series):
                            return float(line[len(series):])
                except OSError:
                    pass
                time.sleep(0.05)
            raise RuntimeError("serve --config served no bus2")
        try:
            ok()
            time.sleep(1)
            a = ok()
            time.sleep(seconds)
            before = (ok() - a) / seconds
            one.stop()
            time.sleep(1)
            a = ok()
            time.sleep(seconds)
            after = (ok() - a) / seconds
        finally:
            proc.terminate()
            proc.wait(timeout=10)
    return before, after


def plant_rows():
    med = statistics.median
    one = repeat(lambda: plant_scrape_ms(1))
    eight = repeat(lambda: plant_scrape_ms(8))
    probe = repeat(lambda: plant_scrape_ms(8, path="/probe?bus=bus8"))
    lost = repeat(plant_lost_bus)
    ratio = med([m for m, _ in eight]) / med([m for m, _ in one])
    return [("15", "serve --config, a /metrics scrape with 8 buses of 3 stations each, all polled "
                   "every 100 ms: median ms (200 scrapes)", fmt([m for m, _ in eight], 2),
             f"{ratio:.2f}× one bus's (target ≤ 1.2: {'met' if ratio <= 1.2 else 'MISSED'}); "
             "p99 " + fmt([p for _, p in eight], 2)),
            ("15", "The same with one bus: median ms", fmt([m for m, _ in one], 2),
             "p99 " + fmt([p for _, p in one], 2)),
            ("15", "The same 8 buses, one of them at /probe?bus=bus8 (Prometheus' multi-target "
                   "pattern, a scrape a bus): median ms", fmt([m for m, _ in probe], 2),
             f"{med([m for m, _ in probe]) / med([m for m, _ in one]):.2f}× one bus's /metrics "
             "(target ≤ 1.2: "
             + ("met" if med([m for m, _ in probe]) <= 1.2 * med([m for m, _ in one]) else "MISSED")
             + "); p99 " + fmt([p for _, p in probe], 2)),
            ("15", "serve --config, two buses each polled every 100 ms: the other bus's ok "
                   "exchanges/s before and after one bus's line is pulled",
             fmt([b for b, _ in lost], 2) + " → " + fmt([a for _, a in lost], 2),
             f"{med([a for _, a in lost]) / med([b for b, _ in lost]):.2f}× (its ticks unchanged "
             "is 1.00)")]


def resident_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def program_in_folder(program, folder, com_link, sim):
    """A copy of the program in a folder of its own whose comm.set names
    COM11, published as the simulator; the command that runs it."""
    copy = Path(folder) / program.name
    shutil.copy(program, copy)
    Path(f"{folder}/comm.set").write_bytes(b"11,19200\r\n")
    link = com_link(folder)
    link.parent.mkdir(parents=True, exist_ok=True)
    if link.is_symlink():
        link.unlink()
    link.symlink_to(sim.device)
    return [WINE, str(copy)] if program.suffix == ".exe" else [str(copy)]


def window_startup(program, env, com_link):
    """Process start to the window mapped on an X server, found by its caption
    (every 5 ms), and the program's resident memory once shown. The program
    runs from a folder of its own whose comm.set names COM11, the simulator
    (Wine maps COM1 to COM4 onto the machine's own serial ports)."""
    with Sim() as sim, tempfile.TemporaryDirectory() as folder:
        cmd = program_in_folder(program, folder, com_link, sim)
        begin = time.monotonic()
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL,
                                stderr=open(f"{folder}/stderr", "w"))
        try:
            while subprocess.run(["xdotool", "search", "--onlyvisible", "--name", CAPTION],
                                 env=env, capture_output=True).returncode != 0:
                if time.monotonic() - begin > 60:
                    raise RuntimeError(f"{program.name}: no window in 60 s (exit {proc.poll()}): "
                                       + Path(f"{folder}/stderr").read_text()[-500:])
                time.sleep(0.005)
            shown = (time.monotonic() - begin) * 1000
            time.sleep(0.5)
            return shown, resident_kb(proc.pid)
        finally:
            proc.kill()
            proc.wait()


def cpu_seconds(pid):
    """User and system time of a process, all its threads, in seconds."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def window_polling(program, env, com_link, server_pid=None, seconds=10.0):
    """A polling program on Xvfb at 50 ms for `seconds`: the real window,
    clicked as an operator would, or the polling floor, which polls COM11 on
    its own. The CPU of its process (and of wineserver, which serves every
    call of a Windows program, where given), and the replies the simulator
    sent meanwhile. The X server's own CPU is counted for neither."""
    floor = program.stem == "bench_pollingfloor"
    with Sim() as sim, tempfile.TemporaryDirectory() as folder:
        cmd = program_in_folder(program, folder, com_link, sim) + (["11"] if floor else [])
        proc = subprocess.Popen(cmd, env=env, cwd=folder, stdout=subprocess.DEVNULL,
                                stderr=open(f"{folder}/stderr", "w"))
        xdo = lambda *a: subprocess.run(["xdotool", *a], env=env, capture_output=True, text=True)
        name = "polling floor" if floor else CAPTION
        try:
            begin = time.monotonic()
            while not (window := xdo("search", "--onlyvisible", "--name", name).stdout.split()):
                if time.monotonic() - begin > 60:
                    raise RuntimeError(f"{program.name}: no window in 60 s (exit {proc.poll()}): "
                                       + Path(f"{folder}/stderr").read_text()[-500:])
                time.sleep(0.05)
            time.sleep(1)
            win = window[0]
            if not floor:
                xdo("mousemove", "--window", win, "188", "465", "click", "1")  # txtTimerSet
                xdo("key", "--delay", "50", "ctrl+a")
                xdo("type", "--delay", "50", "50")
                xdo("mousemove", "--window", win, "512", "468", "click", "1")  # 循环
            time.sleep(1)
            pids = [proc.pid] + ([server_pid] if server_pid else [])
            replies = lambda: sum(line.startswith("TX") for line in sim.lines())
            cpu0, t0, tx0 = sum(map(cpu_seconds, pids)), time.monotonic(), replies()
            time.sleep(seconds)
            cpu1, t1, tx1 = sum(map(cpu_seconds, pids)), time.monotonic(), replies()
            if not floor:
                xdo("mousemove", "--window", win, "676", "468", "click", "1")  # 停止
            return 100 * (cpu1 - cpu0) / (t1 - t0), (tx1 - tx0) / (t1 - t0)
        finally:
            proc.kill()
            proc.wait()


def wine_exchange_rate(env, program="winprobe", mode="", count=1000):
    """Back-to-back measurement queries under Wine: winprobe.exe's, each
    through the operations, the port layer and the dispatcher, as row 1b's;
    or the plain Win32 floor's (`mode` bare or work); or ("qt") the Qt floor
    driven by the event loop, to tell Qt Serial Port's own share."""
    with Sim() as sim:
        link = WINBUILD / "wineprefix" / "dosdevices" / "com6"
        if link.is_symlink():
            link.unlink()
        link.symlink_to(sim.device)
        if program == "qt":
            cmd = [WINE, str(WINBUILD / "bench_exchangefloor.exe"), "events", "COM6", str(SECONDS)]
        elif program == "winprobe":
            cmd = [WINE, str(WINBUILD / "winprobe.exe"), "exchanges", "6", str(count)]
        else:
            cmd = [WINE, str(WINBUILD / "bench_winexchangefloor.exe"), mode, "6", str(count)]
        # Into a file, not a pipe: the first Windows program of a session starts
        # Wine's services, which keep a pipe open long after it has ended.
        with tempfile.TemporaryFile("w+") as out:
            subprocess.run(cmd, env=env, stdout=out, stderr=subprocess.DEVNULL, timeout=300)
            out.seek(0)
            text = out.read()
        if program == "qt":
            return rate(text)
        f = dict(re.findall(r"(\w+) (\d+)", text))
        done_count = int(f.get("decoded" if program == "winprobe" else "exchanges", 0))
        if done_count != count:
            raise RuntimeError(f"{program} exchanges: " + text[-300:])
        return count / (int(f["ms"]) / 1000)


def start_xvfb():
    """An X server that answers: the display a new Xvfb names is tried until a
    client connects, and another one is started when none does."""
    for _ in range(3):
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        display = ":" + xvfb.stdout.readline().strip()
        for _ in range(50):
            if subprocess.run(["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=display),
                              capture_output=True).returncode == 0:
                return xvfb, display
            time.sleep(0.1)
        xvfb.kill()
        xvfb.wait()
    raise RuntimeError("no X server answered")


def windows_rows(linux_path_rate):
    exe = WINBUILD / "sensortool.exe"
    prefix = WINBUILD / "wineprefix"
    if not exe.exists() or not (prefix / "dosdevices").is_dir():
        return [("6", "Windows build under Wine", "not measured", "run scripts/windows first")]
    def session(measure):
        """A fresh X server and Wine session (started once, as an operator's
        desktop has it) for one set of measurements."""
        xvfb, display = start_xvfb()
        env = dict(os.environ, DISPLAY=display, WINEPREFIX=str(prefix), WINEDEBUG="-all")
        env.pop("QT_QPA_PLATFORM", None)
        quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            subprocess.run([WINESERVER, "-k"], **quiet)
            subprocess.run([WINESERVER, "-w"], **quiet)
            subprocess.run([WINESERVER, "-p"], **quiet)
            server = subprocess.run(["pgrep", "-n", "-x", "wineserver(64)?"], capture_output=True,
                                    text=True).stdout.split()
            return measure(env, int(server[0]))
        finally:
            subprocess.run([WINESERVER, "-k"], **quiet)
            xvfb.terminate()
            xvfb.wait()

    linux_link = lambda f: Path(f) / "dosdevices" / "com11"
    wine_link = lambda f: prefix / "dosdevices" / "com11"
    linux, wine = session(lambda env, _: (
        repeat(lambda: window_startup(BUILD / "sensortool", env, linux_link), 5),
        repeat(lambda: window_startup(exe, env, wine_link), 5)))
    floor_exe = WINBUILD / "bench_pollingfloor.exe"
    linux_poll, wine_poll, wine_floor_poll = session(lambda env, server: (
        repeat(lambda: window_polling(BUILD / "sensortool", env, linux_link)),
        repeat(lambda: window_polling(exe, env, wine_link, server)),
        repeat(lambda: window_polling(floor_exe, env, wine_link, server))))
    exchanges, bare, work, qt = session(lambda env, _: (
        repeat(lambda: wine_exchange_rate(env)),
        repeat(lambda: wine_exchange_rate(env, "floor", "bare")),
        repeat(lambda: wine_exchange_rate(env, "floor", "work")),
        repeat(lambda: wine_exchange_rate(env, "qt"))))
    med = statistics.median
    return [
        ("6", "Start-up to window mapped on Xvfb, ms (median of 5): Linux build",
         fmt([s for s, _ in linux], 1), "1.00"),
        ("6", "Start-up to window mapped on Xvfb, ms (median of 5): sensortool.exe under Wine",
         fmt([s for s, _ in wine], 1),
         f"{statistics.median([s for s, _ in wine]) / statistics.median([s for s, _ in linux]):.2f}"),
        ("6", "Resident memory once shown, kB: Linux build", fmt([r for _, r in linux]), ""),
        ("6", "Resident memory once shown, kB: sensortool.exe under Wine (its own process; "
              "wineserver not counted)",
         fmt([r for _, r in wine]), ""),
        ("6", "Exchanges/s back to back under Wine, 1000 queries: the Windows build through "
              "the operations, port layer and dispatcher (winprobe.exe)", fmt(exchanges),
         f"{med(exchanges) / med(work):.2f} of the Win32 equal-work floor (target ≥ 0.80); "
         f"{med(exchanges) / med(linux_path_rate):.2f} of 1b"),
        ("6", "The same, Win32 floor: overlapped WriteFile, WaitCommEvent and ReadFile on COM6, "
              "nothing else (bench/winexchangefloor.cpp bare)", fmt(bare), ""),
        ("6", "The same, Win32 equal-work floor: the bare floor with the input emptied three "
              "times an exchange, the reply checked and decoded, and the 1.82 ms silence before "
              "each query (winexchangefloor.cpp work)",
         fmt(work), f"{med(work) / med(bare):.2f} of the bare floor"),
        ("6", "The same through Qt Serial Port alone: 1e's work driven by the event loop, the "
              "next query written from readyRead (bench/exchangefloor.cpp events, built for "
              "Windows)", fmt(qt), f"{med(qt) / med(work):.2f} of the Win32 equal-work floor; "
         f"winprobe.exe {med(exchanges) / med(qt):.2f} of it"),
        ("6", "Polling at 50 ms on Xvfb for 10 s, CPU % of one core: the Linux build's real "
              "window (its process; the X server not counted)", fmt([c for c, _ in linux_poll], 2),
         f"{med([r for _, r in linux_poll]):.1f} replies/s"),
        ("6", "The same: sensortool.exe under Wine (its process and wineserver)",
         fmt([c for c, _ in wine_poll], 2),
         f"{med([c for c, _ in wine_poll]) / med([c for c, _ in wine_floor_poll]):.2f}× "
         "the polling floor under Wine (target ≤ 1.20); "
         f"{med([r for _, r in wine_poll]):.1f} replies/s"),
        ("6", "The same: the polling floor built for Windows (bench_pollingfloor.exe) under Wine "
              "(its process and wineserver)", fmt([c for c, _ in wine_floor_poll], 2),
         f"{med([r for _, r in wine_floor_poll]):.1f} replies/s"),
        ("6", "Size of sensortool.exe (static, no DLLs beside it), kB",
         f"{exe.stat().st_size // 1024:,}",
         f"Linux build {(BUILD / 'sensortool').stat().st_size // 1024:,} kB, shared Qt"),
    ]


def repeat(measure, runs=RUNS):
    return [measure() for _ in range(runs)]


def with_sim(measure, *sim_args):
    def once():
        with Sim(*sim_args) as sim:
            return measure(sim.device)
    return once


def fmt(values, digits=0):
    med = statistics.median(values)
    return f"{med:,.{digits}f} ({min(values):,.{digits}f}–{max(values):,.{digits}f})"


def bus_rows():
    a = repeat(with_sim(floor_rate("bare")))
    e = repeat(with_sim(floor_rate("work")))
    ratio = lambda v: f"{statistics.median(v) / statistics.median(a):.2f}"
    rows = [("1a", "Exchanges/s, bare QSerialPort loop: write, wait for 11 bytes (floor)",
             fmt(a), "1.00"),
            ("1e", "Exchanges/s, equal-work floor: 1a with 1b's three input discards, "
                   "the reply checked (CRC included) and decoded, and the query held back "
                   "for the line's 3.5-character silence (1.82 ms) after the reply", fmt(e),
             f"{ratio(e)}: the silence is most of an exchange on a pseudo-terminal")]
    b = repeat(with_sim(path_rate))
    PATH_RATE.extend(b)
    rows.append(("1b", "Exchanges/s, our whole path (query, port layer with its silence before "
                       "the request, dispatcher, the reply's length checked and decoded with no "
                       "CRC check, as the window does, over a recording view)", fmt(b),
                 f"{ratio(b)}; {statistics.median(b) / statistics.median(e):.2f} of 1e "
                 "(target ≥ 0.90)"))
    c = repeat(with_sim(mbpoll_rate))
    rows.append(("1c", "Exchanges/s, mbpoll at its shortest poll interval (-l 10)", fmt(c),
                 "no ratio: mbpoll sleeps 10 ms every poll"))
    d = repeat(with_sim(pymodbus_rate))
    rows.append(("1d", "Exchanges/s, pymodbus synchronous client loop", fmt(d),
                 "no ratio: pymodbus 3.0 sleeps a 3.5-character silence (1.8 ms at 19200 baud) "
                 "before every request"))
    return rows


# Row 1b's figures, for the Windows rows' comparison (measured there when row 1 is not run).
PATH_RATE = []


def latency_rows(runs=5):
    """Row 2 run interleaved with its floor, `runs` pairs, so that what the
    machine does meanwhile falls on both alike: each pair's ratios, and their
    spread."""
    lat, lat_floor = [], []
    for _ in range(runs):
        lat.append(latencies([str(BENCH), "latency"]))
        lat_floor.append(latencies([str(POLLING_FLOOR), "latency"]))
    med = statistics.median
    median_ratios = [m / f for (m, _), (f, _) in zip(lat, lat_floor)]
    p99_ratios = [p / q for (_, p), (_, q) in zip(lat, lat_floor)]
    return [("2", "Reply written to its values painted in black, real window offscreen, the "
                  "simulator answering 3 ms after each request: median µs (1000 each, "
                  f"{runs} runs interleaved with the floor's)", fmt([m for m, _ in lat]),
             f"{fmt(median_ratios, 2)}× the floor, pair by pair"),
            ("2", "The same, 99th percentile µs", fmt([p for _, p in lat]),
             f"{fmt(p99_ratios, 2)}× the floor's, pair by pair (target ≤ 1.20: "
             + ("met" if med(p99_ratios) <= 1.2 else "MISSED") + ")"),
            ("2", "Floor: the polling floor, readyRead, decoded, set, painted: median µs",
             fmt([m for m, _ in lat_floor]), ""),
            ("2", "Floor: the same, 99th percentile µs", fmt([p for _, p in lat_floor]), "")]


def polling_group_rows():
    return polling_rows("offscreen", ENV) + xvfb_polling_rows()


def paced_rows():
    rows = []
    med = statistics.median
    for baud in (19200, 4800):
        paced = repeat(with_sim(lambda d, b=baud: path_rate(d, b), "--baud", str(baud)))
        bare = repeat(lambda b=baud: bare_paced(b)) if baud == 19200 else None
        limit = wire_limit(baud)
        rows.append(("4", f"Exchanges/s of 1b on a line paced at {baud} baud "
                          f"(wire limit {limit:.1f})", fmt(paced, 1),
                     of_limit(med(paced), limit, "4")
                     + (f"; {med(paced) / med(bare):.2f} of a bare client on the same line "
                        f"({fmt(bare, 1)}, bench_exchangefloor work)" if bare else "")))
    return rows


def startup_rows():
    starts = repeat(startup, 10)
    return [("5", "Start-up to window first painted, ms (median of 10, offscreen)",
             fmt([s for s, _ in starts], 1), ""),
            ("5", "Resident memory once painted, kB", fmt([r for _, r in starts]), "")]


def read_rows():
    rows = []
    med = statistics.median
    libraries = run(["ldd", str(CTL)])
    alone = "yaml-cpp" not in libraries and "mosquitto" not in libraries
    for label, sim_args in (("", ()), (" on a line paced at 19200 baud", ("--baud", "19200"))):
        ctl = repeat(lambda: ctl_read_rate(*sim_args))
        floor = repeat(lambda: read_floor_rate(*sim_args))
        mb = repeat(lambda: mbpoll_once_rate(*sim_args))
        rows.append(("7", f"sensorctl read{label}, whole processes/s (20 in a row)", fmt(ctl, 1),
                     f"{med(ctl) / med(floor):.2f}× the floor (target ≥ 0.80); "
                     + ("faster" if med(ctl) > med(mb) else "NOT faster") + " than mbpoll -1; "
                     + ("yaml-cpp and libmosquitto not among its libraries (the network "
                        "module's only)" if alone else "LOADS serve's libraries")))
        rows.append(("7", f"Floor: one QCoreApplication and QSerialPort read{label} "
                          "(bench/readfloor.cpp), processes/s", fmt(floor, 1), ""))
        rows.append(("7", f"mbpoll -1 -o 0.3 for the same three registers{label}, processes/s "
                          "(no ratio: mbpoll sleeps 20 ms after opening the port)", fmt(mb, 1),
                     ""))
    mbv = repeat(mbpoll_version_rate)
    rows.append(("7", "mbpoll -V, start-up and exit alone, processes/s (what mbpoll costs "
                      "without the port and the sleep)", fmt(mbv, 1), ""))
    qt = repeat(lambda: whole_processes([str(READ_FLOOR), "start"]))
    version = repeat(lambda: whole_processes([str(CTL), "--version"]))
    rows.append(("7", "Qt's own start-up: bench_readfloor start, its QCoreApplication made and "
                      "nothing else (Qt Core, Qt Serial Port and their libraries loaded), "
                      "processes/s", fmt(qt, 1), f"{med(qt) / med(mbv):.2f}× mbpoll -V"))
    rows.append(("7", "sensorctl --version, start-up and exit, processes/s", fmt(version, 1),
                 f"{med(version) / med(qt):.2f}× Qt's own start-up"))
    # 11 bits a character as 8E1 has them: 8N2 (a pseudo-terminal carries no
    # parity bit, so sensorctl refuses 8E1 there; the wire's time is the same).
    for framing, sim_args, options, bits in (
            ("8N1", (), (), 10), ("8N2", ("--stop-bits", "2"), ("--stop-bits", "2"), 11)):
        paced = repeat(lambda: ctl_poll_paced_framed(sim_args, options))
        limit = wire_limit(19200, bits)
        rows.append(("7", f"sensorctl poll --interval 0 at 19200 baud {framing}, exchanges/s "
                          f"(wire limit {limit:.1f}, {bits} bits a character)", fmt(paced, 1),
                     of_limit(med(paced), limit, "7 " + framing)))
    return rows


def ctl_poll_paced_framed(sim_args, options, seconds=SECONDS * 2):
    """poll --interval 0 on a line paced at 19200 baud in a framing: exchanges per second."""
    with Sim("--baud", "19200", *sim_args) as sim:
        return ctl_poll_rate([sim.device, "--baud", "19200", *options], seconds)


def slow_station_rows():
    return [("14", "sensorctl poll --interval 500 at 19200 baud, a prompt station beside one that "
                   "answers 700 ms late (past its 300 ms timeout, its late replies meeting the "
                   "next request on the paced line): the share of the prompt one's 60 ticks it "
                   "was read in", fmt(repeat(slow_station_share), 2), "target ≥ 0.90")]


def windows_group_rows():
    return windows_rows(PATH_RATE or repeat(with_sim(path_rate)))


# The bench's rows by the number their lines begin with, in the order they
# are run: `scripts/bench 11 15` runs those alone.
GROUPS = [
    ("1", bus_rows), ("2", latency_rows), ("3", polling_group_rows), ("4", paced_rows),
    ("5", startup_rows), ("7", read_rows), ("7s", scan_rows), ("8", network_rows),
    ("9", serve_rows), ("10", mqtt_rows), ("11", shared_line_rows), ("12", dead_unit_rows),
    ("13", doctor_rows), ("14", slow_station_rows), ("15", plant_rows),
    ("6", windows_group_rows),
]


def main(argv):
    started = time.monotonic()
    known = [name for name, _ in GROUPS]
    wanted = argv or known
    unknown = [w for w in wanted if w not in known]
    if unknown:
        print(f"bench: no rows {', '.join(unknown)}; the rows are {' '.join(known)} "
              "(6: the Windows build's, under Wine)", file=sys.stderr)
        return 2
    rows = []
    for name, group in GROUPS:
        if name in wanted:
            rows.extend(group())

    print(f"| # | measure | median (spread) | ratio / note |")
    print(f"|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print(f"\n{os.cpu_count()} cores; {time.monotonic() - started:.0f} s in all.")
    if FAILED:
        print("FAILED: " + "; ".join(FAILED), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
