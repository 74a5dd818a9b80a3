#!/usr/bin/env python3
"""Measures the daemon of a build and prints the figures as a markdown table.

    bench/measure.py [--build DIR] [--runs N] [--window S] [ROW ...]

Rows (all of them when none is named):
  idle      "DvDaemon -e" with no session: CPU, wake-ups, RSS over a window
  session   the same with a session whose status poller runs (development backend, client gone),
            its CPU per status request and per request of any kind (its updates poll as well)
            beside curl's per kept-alive GET (the floor, over the same window) and beside
            bench/bench_roundtrip (a plain loopback round trip at the same pace: the machine's floor)
  tunnel    the same with a tunnel up to a local openvpn server (root); openvpn's own cost apart
  startup   from exec of "DvDaemon -e" to its client port accepting and greeting
  channel   bench/bench_channel: lines per second through the client channel
  vpn       bench/bench_vpn: connect to "hold release", disconnect to openvpn reaped, beside openvpn
            alone from its start to its management port listening (the floor), and their ratio
  reach     (root) "dvctl connect" to a ping answered through the tunnel, beside openvpn run directly
            (the floor) and their ratio; openvpn SIGKILLed to the tunnel usable again
  status    bench/run-status-bench: status requests per second and RSS growth
  outage    a session polling through a relay that refuses connections, accepts them and never
            answers, or passes them to a backend whose certificate does not verify: seconds from the
            fault's end to the next status request that the backend sees
  busstatus (root) the status on a bus of its own: the idle daemon's wake-ups with it, "dvctl status"
            from exec to exit while a tunnel is up (10 calls per round), and how long after the
            connector's log line of each tunnel state "dvctl watch" prints it

Each figure is the median of several runs. Every process started here is ended and every temporary
folder removed, also on Ctrl-C. As root, everything runs in a network namespace of its own, so the
client port 8712 and UDP 28282 of the machine are left alone; otherwise the tunnel row is skipped.

CPU comes from utime+stime of /proc/PID/stat (clock ticks) and, finer, from the run time that the
scheduler records for each thread (/proc/PID/task/*/schedstat); wake-ups are the voluntary and
involuntary context switches of all threads (/proc/PID/task/*/status); RSS is VmRSS at the window's
end. Threads that end within a window take their switches with them.
"""

import argparse
import base64
import ctypes
import json
import os
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENT_PORT = 8712
CLIENT_LISTEN_ENTRY = " 0100007F:2208 00000000:0000 0A "  # 127.0.0.1:8712 in LISTEN, /proc/net/tcp
TUNNEL_ADDRESS = re.compile(r"inet (10\.208\.0\.\d+)/")
TUNNEL_SERVER_ADDRESS = "10.208.0.1"
LOCAL_TUNNEL_ADDRESS = re.compile(r"\|-- (10\.208\.0\.\d+)\n\s+/32 host LOCAL")
CLK_TCK = os.sysconf("SC_CLK_TCK")
ROWS = ["idle", "session", "tunnel", "startup", "channel", "vpn", "reach", "recovery", "status"]


class BenchError(Exception):
    """A row that cannot be measured; the message says why."""


class Lab:
    """Owns what the measurements start: processes, temporary folders, shared-memory objects."""

    def __init__(self, build, private_network):
        self.build = build
        self.private_network = private_network
        self.processes = []
        self.folders = []
        self.shm_names = []
        self.serial = 0

    # ---- processes ----
    def start(self, args, env=None, cwd=None, output=None):
        out = open(output, "wb") if output else subprocess.DEVNULL
        try:
            # A session of its own: Ctrl-C reaches this script, which then ends everything in order.
            proc = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            if output:
                out.close()
        self.processes.append(proc)
        return proc

    def stop(self, proc, timeout=10):
        """SIGTERM, then SIGKILL; its own children (an openvpn the daemon left running) likewise."""
        if proc in self.processes:
            self.processes.remove(proc)
        children = descendants(proc.pid)
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for pid in children:
            end_pid(pid, timeout)

    def stop_all(self):
        for proc in reversed(list(self.processes)):
            self.stop(proc)
        if self.private_network:
            # Whatever still lives in this namespace was started from here.
            for pid in pids_in_my_network_namespace():
                end_pid(pid, 5)

    # ---- folders and names ----
    def folder(self):
        path = tempfile.mkdtemp(prefix="dravik-bench-")
        self.folders.append(path)
        for sub in ("data", "common", "config", "tmp", "backend"):
            os.mkdir(os.path.join(path, sub))
        return path

    def remove_folder(self, path):
        shutil.rmtree(path, ignore_errors=True)
        if path in self.folders:
            self.folders.remove(path)

    def daemon_env(self, folder, backend_url=None):
        self.serial += 1
        name = "DravikBench-%d-%d" % (os.getpid(), self.serial)
        self.shm_names.append(name)
        env = dict(os.environ)
        env.update({
            "XDG_DATA_HOME": os.path.join(folder, "data"),
            "XDG_CONFIG_HOME": os.path.join(folder, "config"),
            "DRAVIK_COMMON_APPDATA": os.path.join(folder, "common"),
            "TMPDIR": os.path.join(folder, "tmp"),
            "DRAVIK_TEST_CREDENTIAL_MAPPING": name,
            # Without a backend: a closed local port rather than a name lookup of the real host.
            "DRAVIK_BACKEND_URL": backend_url or "https://127.0.0.1:9",
            "DRAVIK_BACKEND_CA": os.path.join(self.build, "dev", "ca.crt"),
        })
        return env

    def clean(self):
        self.stop_all()
        for path in list(self.folders):
            self.remove_folder(path)
        for name in self.shm_names:
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except OSError:
                pass

    # ---- the product ----
    def program(self, name):
        path = os.path.join(self.build, name)
        if not os.access(path, os.X_OK):
            raise BenchError("%s is missing (build it first)" % path)
        return path

    def start_daemon(self, folder, backend_url=None):
        wait_port_free(CLIENT_PORT, 30)
        daemon = self.start([self.program("DvDaemon"), "-e"], env=self.daemon_env(folder, backend_url),
                            cwd=folder, output=os.path.join(folder, "daemon.out"))
        wait_until(lambda: client_port_listens() or daemon.poll() is not None, 15,
                   "the daemon did not listen on %d within 15 s" % CLIENT_PORT)
        if daemon.poll() is not None:
            raise BenchError("the daemon ended at start (exit %s): %s"
                             % (daemon.returncode, tail(os.path.join(folder, "daemon.out"))))
        return daemon

    def start_backend(self, folder, certs=None):
        out = os.path.join(folder, "backend.out")
        backend = self.start([self.program("dv-devbackend"), "--port", "0", "--admin-port", "0",
                              "--certs", certs or os.path.join(self.build, "dev"),
                              "--data", os.path.join(folder, "backend")], output=out)
        found = {}

        def ready():
            m = re.search(r"backend (https://127\.0\.0\.1:\d+) admin (http://127\.0\.0\.1:\d+)", read(out))
            if m:
                found["url"], found["admin"] = m.group(1), m.group(2)
            return bool(m) or backend.poll() is not None

        wait_until(ready, 15, "the development backend did not start within 15 s")
        if not found:
            raise BenchError("the development backend ended: " + tail(out))
        return backend, found["url"], found["admin"]

    def sign_in(self):
        """What a UI does at start: INITIALIZE as user 1, client 1, then it goes away."""
        result = subprocess.run([self.program("dvctl"), "init", "1", "1", "dev-password"],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise BenchError("dvctl init failed: " + (result.stderr or result.stdout).strip())


# ---- /proc ----
def read(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def tail(path, chars=300):
    return " ".join(read(path)[-chars:].split())


def parent_of(pid):
    stat = read("/proc/%d/stat" % pid)
    if not stat:
        return None
    return int(stat.rsplit(")", 1)[1].split()[1])


def all_pids():
    return [int(e) for e in os.listdir("/proc") if e.isdigit()]


def descendants(pid):
    children = {}
    for p in all_pids():
        parent = parent_of(p)
        if parent is not None:
            children.setdefault(parent, []).append(p)
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def children_named(pid, name):
    return [p for p in descendants(pid) if read("/proc/%d/comm" % p).strip() == name]


def pids_in_my_network_namespace():
    try:
        mine = os.readlink("/proc/self/ns/net")
    except OSError:
        return []
    found = []
    for p in all_pids():
        if p == os.getpid():
            continue
        try:
            if os.readlink("/proc/%d/ns/net" % p) == mine:
                found.append(p)
        except OSError:
            pass
    return found


def end_pid(pid, timeout):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive(pid):
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def alive(pid):
    # A zombie child of ours counts as gone; its parent reaps it.
    stat = read("/proc/%d/stat" % pid)
    return bool(stat) and stat.rsplit(")", 1)[1].split()[0] != "Z"


def sample(pid):
    """CPU seconds (ticks), CPU seconds (scheduler), context switches of all threads, VmRSS kB."""
    stat = read("/proc/%d/stat" % pid)
    if not stat:
        raise BenchError("process %d is gone" % pid)
    fields = stat.rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    switches = 0
    run_ns = 0
    task_dir = "/proc/%d/task" % pid
    for task in os.listdir(task_dir):
        for line in read(os.path.join(task_dir, task, "status")).splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                switches += int(line.split()[1])
        schedstat = read(os.path.join(task_dir, task, "schedstat")).split()
        if schedstat:
            run_ns += int(schedstat[0])
    rss = 0
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return {"cpu": ticks / CLK_TCK, "run": run_ns / 1e9, "switches": switches, "rss": rss,
            "at": time.monotonic()}


def idle_figures(before, after):
    seconds = after["at"] - before["at"]
    return {"cpu": (after["cpu"] - before["cpu"]) * 60 / seconds,
            "run": (after["run"] - before["run"]) * 60 / seconds,
            "wakeups": (after["switches"] - before["switches"]) / seconds,
            "rss": after["rss"]}


def client_port_listens():
    return CLIENT_LISTEN_ENTRY in read("/proc/net/tcp")


# ---- waiting ----
def wait_until(condition, seconds, message, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return
        if time.monotonic() >= deadline:
            raise BenchError(message)
        time.sleep(step)


def port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_port_free(port, seconds):
    wait_until(lambda: port_free(port), seconds, "port %d stayed busy for %d s" % (port, seconds), 0.2)


def admin(base, verb, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(base + path, data=data, method=verb,
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        text = reply.read().decode()
    return json.loads(text) if text.strip() else {}


def status_requests(base, client=None, path="/api/v1/status"):
    """Status requests the backend received (with `path` None, requests of any kind); with `client`,
    only those of that client ID."""
    query = "/admin/requests?limit=0" + ("&path=" + path if path else "")
    requests = admin(base, "GET", query)["requests"]
    if client is not None:
        requests = [r for r in requests if r.get("headers", {}).get("x-dv-client-id") == client]
    return len(requests)


def tunnel_addresses():
    out = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True,
                         timeout=10).stdout
    return [a for a in TUNNEL_ADDRESS.findall(out) if a != TUNNEL_SERVER_ADDRESS]


def network_namespace():
    """Moves this process into a network namespace of its own with loopback up; False if it cannot."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        return False
    return subprocess.run(["ip", "link", "set", "lo", "up"]).returncode == 0


# ---- rows ----
class Table:
    def __init__(self):
        self.lines = []

    def add(self, what, values, unit, command, digits=1):
        if not values:
            self.fail(what, "no runs", command)
            return
        fmt = "%%.%df" % digits
        median = statistics.median(values)
        spread = (fmt + "–" + fmt) % (min(values), max(values)) if len(values) > 1 else "—"
        self.lines.append("| %s | %s %s | %s | %d | `%s` |"
                          % (what, fmt % median, unit, spread, len(values), command))

    def fail(self, what, reason, command):
        reason = " ".join(str(reason).split()).replace("|", "/")
        self.lines.append("| %s | failed: %s | | | `%s` |" % (what, reason, command))

    def text(self):
        head = ["| Measurement | Median | Range | Runs | Command |", "|---|---|---|---|---|"]
        return "\n".join(head + self.lines)


def add_idle(table, title, runs, command):
    table.add(title + ": CPU (utime+stime)", [r["cpu"] for r in runs], "s/min", command, 3)
    table.add(title + ": CPU (scheduler run time)", [r["run"] for r in runs], "s/min", command, 4)
    table.add(title + ": wake-ups", [r["wakeups"] for r in runs], "/s", command, 1)
    table.add(title + ": RSS (VmRSS)", [r["rss"] for r in runs], "kB", command, 0)


def row_idle(lab, args, table, command):
    runs = []
    for _ in range(args.runs):
        folder = lab.folder()
        daemon = lab.start_daemon(folder)
        time.sleep(args.settle)
        before = sample(daemon.pid)
        time.sleep(args.window)
        runs.append(idle_figures(before, sample(daemon.pid)))
        lab.stop(daemon)
        lab.remove_folder(folder)
    add_idle(table, "Idle, no session", runs, command)


def start_session(lab, folder, url):
    """The daemon with a signed-in session that polls the backend; returns the daemon."""
    daemon = lab.start_daemon(folder, url)
    lab.sign_in()
    return daemon


def wait_for_polls(base, count, daemon):
    wait_until(lambda: status_requests(base) >= count or daemon.poll() is not None, 20,
               "the daemon did not poll the backend within 20 s")
    if daemon.poll() is not None:
        raise BenchError("the daemon ended (exit %s)" % daemon.returncode)


def row_session(lab, args, table, command):
    backend_folder = lab.folder()
    backend, url, base = lab.start_backend(backend_folder)
    runs, polls, per_request, floors, ratios, handshakes = [], [], [], [], [], []
    all_polls, per_any, any_ratios = [], [], []
    plain_spaced, plain_close = [], []
    roundtrip = lab.program("bench/bench_roundtrip")
    for _ in range(args.runs):
        folder = lab.folder()
        admin(base, "DELETE", "/admin/requests")
        daemon = start_session(lab, folder, url)
        wait_for_polls(base, 2, daemon)
        time.sleep(args.settle)
        admin(base, "DELETE", "/admin/requests")
        # The floor runs beside the window: curl, one keep-alive connection, a status GET a second,
        # measured as the daemon is: its CPU within the window (start-up and handshake before it)
        # against the requests that the backend saw from it in the window.
        curl = start_curl_floor(lab, url, int(args.window) + 10)
        wait_until(lambda: status_requests(base, client="2") >= 2 or curl.poll() is not None, 20,
                   "curl did not poll the backend within 20 s")
        admin(base, "DELETE", "/admin/requests")
        tls_before = admin(base, "GET", "/admin/tls")["handshakes"]
        before, curl_before = sample(daemon.pid), sample(curl.pid)
        time.sleep(args.window)
        after, curl_after = sample(daemon.pid), sample(curl.pid)
        count = status_requests(base, client="1")
        curl_count = status_requests(base, client="2")
        # The daemon polls for updates too (every third second), on the same stack and in the same
        # window: the floor is CPU per request, so the daemon's CPU is also set against all of its
        # requests.
        count_any = status_requests(base, client="1", path=None)
        handshakes.append(admin(base, "GET", "/admin/tls")["handshakes"] - tls_before)
        lab.stop(curl)
        if not curl_count:
            raise BenchError("curl made no request in the window")
        floor = max(0.001, (curl_after["run"] - curl_before["run"]) * 1000 / curl_count)
        polls.append(count / (after["at"] - before["at"]))
        all_polls.append(count_any / (after["at"] - before["at"]))
        runs.append(idle_figures(before, after))
        if count:
            per_request.append((after["run"] - before["run"]) * 1000 / count)
            floors.append(floor)
            ratios.append(per_request[-1] / floor)
            per_any.append((after["run"] - before["run"]) * 1000 / count_any)
            any_ratios.append(per_any[-1] / floor)
        lab.stop(daemon)
        lab.remove_folder(folder)
        out = run_tool(lab, [roundtrip, "--rounds", "10", "--gap-ms", "1000"], 60)
        plain_spaced.append(number(r"1000 ms apart: ([\d.]+) us", out, "bench_roundtrip") / 1000)
        plain_close.append(number(r"back to back: ([\d.]+) us", out, "bench_roundtrip") / 1000)
    lab.stop(backend)
    lab.remove_folder(backend_folder)
    add_idle(table, "Session polling", runs, command)
    table.add("Session polling: status requests seen by the backend", polls, "/s", command, 2)
    table.add("Session polling: requests of any kind seen by the backend (status and updates)", all_polls, "/s",
              command, 2)
    table.add("Session polling: daemon CPU per status request (all of its CPU in the window)", per_request,
              "ms", command, 3)
    table.add("Session polling: daemon CPU per request of any kind (all of its CPU in the window)", per_any,
              "ms", command, 3)
    table.add("Session polling: floor, curl CPU per keep-alive status GET (1/s)", floors, "ms", command, 3)
    table.add("Session polling: CPU per status request, daemon / floor (the updates polls counted as cost)",
              ratios, "x", command, 2)
    table.add("Session polling: CPU per request, daemon / floor (the updates polls counted as requests)",
              any_ratios, "x", command, 2)
    table.add("Session polling: TLS handshakes in the window (backend's count)", handshakes, "", command, 0)
    table.add("Session polling: machine floor, plain loopback TCP round trip 1 s apart (client CPU, no TLS)",
              plain_spaced, "ms", command, 3)
    table.add("Session polling: machine floor, the same round trip back to back", plain_close, "ms", command, 3)


def start_curl_floor(lab, url, count):
    """curl fetching the status document `count` times at one a second over one kept-alive connection,
    as the account's second client."""
    curl = shutil.which("curl")
    if not curl:
        raise BenchError("needs curl for the floor")
    password = base64.b64encode(b"dev-password").decode()
    ca = os.path.join(lab.build, "dev", "ca.crt")
    args = [curl, "-s", "--rate", "60/m", "--cacert", ca, "-H", "x-dv-user-id: 1", "-H", "x-dv-client-id: 2",
            "-H", "x-dv-password: " + password, "-H", "x-dv-status;"]
    for _ in range(count):
        args += ["-o", "/dev/null", url + "/api/v1/status"]
    return lab.start(args)


def row_tunnel(lab, args, table, command):
    server, server_folder = start_vpn_server(lab)
    backend, url, base = lab.start_backend(server_folder)

    runs, tunnels = [], []
    for _ in range(args.runs):
        folder = lab.folder()
        admin(base, "DELETE", "/admin/requests")
        daemon = start_session(lab, folder, url)
        wait_for_polls(base, 1, daemon)
        admin(base, "POST", "/admin/state",
              {"user_id": 1, "client_id": 1, "vpn_status": "on", "vpn_ip": "127.0.0.1"})
        wait_until(lambda: len(tunnel_addresses()) == 1 or daemon.poll() is not None, 60,
                   "no tunnel within 60 s: " + tail(os.path.join(folder, "daemon.out")), 0.25)
        if daemon.poll() is not None:
            raise BenchError("the daemon ended (exit %s)" % daemon.returncode)
        openvpn = children_named(daemon.pid, "openvpn")
        if len(openvpn) != 1:
            raise BenchError("expected one openvpn child of the daemon, found %d" % len(openvpn))
        time.sleep(args.settle)
        before, before_vpn = sample(daemon.pid), sample(openvpn[0])
        time.sleep(args.window)
        after, after_vpn = sample(daemon.pid), sample(openvpn[0])
        runs.append(idle_figures(before, after))
        tunnels.append(idle_figures(before_vpn, after_vpn))
        # Down again through the backend, as a session would end, so the next run starts alike.
        admin(base, "POST", "/admin/state", {"user_id": 1, "client_id": 1, "vpn_status": "off"})
        try:
            wait_until(lambda: not alive(openvpn[0]), 30, "openvpn still runs 30 s after \"off\"")
        finally:
            lab.stop(daemon)
            end_pid(openvpn[0], 10)
            lab.remove_folder(folder)
    lab.stop(backend)
    lab.stop(server)
    lab.remove_folder(server_folder)
    add_idle(table, "Tunnel up, daemon", runs, command)
    add_idle(table, "Tunnel up, its openvpn child", tunnels, command)


def client_tunnel_up():
    """Whether a client end of the tunnel (an address of 10.208.0.0/24 other than the server's) exists;
    read from /proc, so that it can be asked every few milliseconds."""
    return any(a != TUNNEL_SERVER_ADDRESS for a in LOCAL_TUNNEL_ADDRESS.findall(read("/proc/net/fib_trie")))


def wait_client_tunnel(up, started, seconds, what):
    """Milliseconds from `started` (perf_counter) until the client tunnel is up (or gone)."""
    deadline = started + seconds
    while client_tunnel_up() != up:
        if time.perf_counter() > deadline:
            raise BenchError("%s: no change within %d s" % (what, seconds))
        time.sleep(0.002)
    return (time.perf_counter() - started) * 1000


def start_vpn_server(lab):
    if not lab.private_network:
        raise BenchError("needs root for a network namespace and a tun device")
    if not os.path.exists("/dev/net/tun") or not shutil.which("openvpn"):
        raise BenchError("needs openvpn and /dev/net/tun")
    config = os.path.join(lab.build, "dev", "vpn", "server.conf")
    if not os.path.exists(config):
        raise BenchError("%s is missing (scripts/build makes it)" % config)
    server_folder = lab.folder()
    server_out = os.path.join(server_folder, "openvpn-server.out")
    wait_until(lambda: "127.0.0.1:28282" not in udp_listeners(), 30, "UDP 28282 stayed busy for 30 s")
    server = lab.start(["openvpn", "--config", config], cwd=server_folder, output=server_out)
    wait_until(lambda: "Initialization Sequence Completed" in read(server_out) or server.poll() is not None,
               30, "the openvpn server did not complete its start within 30 s")
    if server.poll() is not None:
        raise BenchError("the openvpn server ended: " + tail(server_out))
    return server, server_folder


def dvctl(lab, *words):
    result = subprocess.run([lab.program("dvctl")] + list(words), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise BenchError("dvctl %s failed: %s" % (" ".join(words), (result.stderr or result.stdout).strip()))


def row_reach(lab, args, table, command):
    server, server_folder = start_vpn_server(lab)
    vpn = os.path.join(lab.build, "dev", "vpn")
    # openvpn run directly with the daemon's command line, without its management channel.
    direct = ["openvpn", "--client", "--dev", "tun", "--proto", "udp", "--remote", "127.0.0.1", "28282",
              "--resolv-retry", "infinite", "--nobind", "--persist-key", "--persist-tun",
              "--ca", os.path.join(vpn, "ca.crt"), "--cert", os.path.join(vpn, "client.crt"),
              "--key", os.path.join(vpn, "client.key"), "--remote-cert-tls", "server", "--comp-lzo",
              "--verb", "3"]
    floors, connects, ratios, recoveries = [], [], [], []
    for _ in range(args.reach_rounds):
        started = time.perf_counter()
        alone = lab.start(direct, cwd=server_folder)
        floors.append(wait_client_tunnel(True, started, 30, "openvpn run directly"))
        lab.stop(alone)
        wait_client_tunnel(False, time.perf_counter(), 30, "openvpn run directly, ending")

    backend, url, base = lab.start_backend(server_folder)
    folder = lab.folder()
    daemon = start_session(lab, folder, url)
    wait_for_polls(base, 1, daemon)
    try:
        for _ in range(args.reach_rounds):
            started = time.perf_counter()
            dvctl(lab, "connect", "127.0.0.1")
            connects.append(wait_client_tunnel(True, started, 30, "dvctl connect"))
            ratios.append(connects[-1] / statistics.median(floors))
            # Up for longer than the first back-off step, as a tunnel in use is.
            time.sleep(1.5)
            openvpn = children_named(daemon.pid, "openvpn")
            if len(openvpn) != 1:
                raise BenchError("expected one openvpn child of the daemon, found %d" % len(openvpn))
            killed = time.perf_counter()
            os.kill(openvpn[0], signal.SIGKILL)
            wait_client_tunnel(False, killed, 10, "openvpn killed")
            recoveries.append(wait_client_tunnel(True, killed, 30, "recovery after SIGKILL"))
            dvctl(lab, "disconnect")
            wait_client_tunnel(False, time.perf_counter(), 30, "dvctl disconnect")
            wait_until(lambda: not children_named(daemon.pid, "openvpn"), 30, "openvpn still runs 30 s after "
                       "\"disconnect\"", 0.01)
    finally:
        lab.stop(daemon)
        lab.remove_folder(folder)
        lab.stop(backend)
        lab.stop(server)
        lab.remove_folder(server_folder)
    what = " (%d rounds)" % args.reach_rounds
    table.add("Tunnel reach: floor, openvpn run directly, exec to client tunnel up" + what, floors, "ms",
              command, 1)
    table.add("Tunnel reach: \"dvctl connect\" to client tunnel up" + what, connects, "ms", command, 1)
    table.add("Tunnel reach: connect, daemon / floor (each round against the floor's median)", ratios, "x",
              command, 2)
    table.add("Tunnel recovery: openvpn SIGKILLed to client tunnel up again" + what, recoveries, "ms",
              command, 1)


def udp_listeners():
    out = subprocess.run(["ss", "-Hnua"], capture_output=True, text=True, timeout=10).stdout
    return out


def row_startup(lab, args, table, command):
    folder = lab.folder()
    env = lab.daemon_env(folder)
    program = lab.program("DvDaemon")
    to_accept, to_greeting = [], []
    for _ in range(args.startup_runs):
        wait_port_free(CLIENT_PORT, 30)
        started = time.perf_counter()
        daemon = lab.start([program, "-e"], env=env, cwd=folder, output=os.path.join(folder, "daemon.out"))
        try:
            accepted, greeted = connect_and_greet(daemon, started)
        finally:
            lab.stop(daemon)
        to_accept.append(accepted * 1000)
        to_greeting.append(greeted * 1000)
    lab.remove_folder(folder)
    table.add("Start-up: exec to client port accepting", to_accept, "ms", command, 1)
    table.add("Start-up: exec to greeting received", to_greeting, "ms", command, 1)


def connect_and_greet(daemon, started):
    deadline = started + 15
    while True:
        if daemon.poll() is not None:
            raise BenchError("the daemon ended at start (exit %s)" % daemon.returncode)
        if time.perf_counter() > deadline:
            raise BenchError("the daemon did not accept within 15 s")
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.connect(("127.0.0.1", CLIENT_PORT))
        except OSError:
            s.close()
            time.sleep(0.001)
            continue
        accepted = time.perf_counter() - started
        with s:
            s.settimeout(15)
            greeting = b""
            while b"\n" not in greeting:
                chunk = s.recv(256)
                if not chunk:
                    raise BenchError("the daemon closed the connection before its greeting")
                greeting += chunk
        return accepted, time.perf_counter() - started


def run_tool(lab, args_list, seconds, env=None):
    """Runs a benchmark program to its end; its output. Ended with its children when it overruns."""
    name = os.path.basename(args_list[0])
    folder = lab.folder()
    out = os.path.join(folder, "output")
    try:
        proc = lab.start(args_list, env=env, cwd=ROOT, output=out)
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            raise BenchError("%s took longer than %d s" % (name, seconds))
        finally:
            lab.stop(proc)
        text = read(out)
    finally:
        lab.remove_folder(folder)
    if proc.returncode != 0:
        raise BenchError("%s exit %d: %s" % (name, proc.returncode, " ".join(text.split())[-300:]))
    return text


def number(pattern, text, tool):
    m = re.search(pattern, text)
    if not m:
        raise BenchError("no figure in the output of %s: %s" % (tool, " ".join(text.split())[-200:]))
    return float(m.group(1))


def row_channel(lab, args, table, command):
    program = lab.program("bench/bench_channel")
    rates, peaks = [], []
    for _ in range(args.runs):
        wait_port_free(CLIENT_PORT, 30)
        # The daemon that the benchmark starts inherits folders and a credential mapping of its own.
        # No extra certificates to load: the figures stay comparable with earlier runs of the program.
        folder = lab.folder()
        env = lab.daemon_env(folder)
        del env["DRAVIK_BACKEND_CA"]
        out = run_tool(lab, [program, "--lines", str(args.lines)], 300, env)
        lab.remove_folder(folder)
        rates.append(number(r"lines per second: (\d+)", out, "bench_channel"))
        peaks.append(number(r"peak RSS \(VmHWM\): (\d+) kB", out, "bench_channel"))
    table.add("Client channel: PING lines handled (%d lines)" % args.lines, rates, "lines/s", command, 0)
    table.add("Client channel: daemon's peak RSS (VmHWM)", peaks, "kB", command, 0)


def row_vpn(lab, args, table, command):
    program = lab.program("bench/bench_vpn")
    holds, reaps, floors, ratios = [], [], [], []
    for _ in range(args.runs):
        out = run_tool(lab, [program, "--runs", str(args.vpn_rounds)], 300)
        holds.append(number(r"\"hold release\" written\s+median\s+([\d.]+) ms", out, "bench_vpn"))
        reaps.append(number(r"openvpn reaped\s+median\s+([\d.]+) ms", out, "bench_vpn"))
        floors.append(number(r"management listening\s+median\s+([\d.]+) ms", out, "bench_vpn"))
        ratios.append(holds[-1] / floors[-1])
    what = " (each run the median of %d rounds)" % args.vpn_rounds
    table.add("Tunnel controller: connect to \"hold release\"" + what, holds, "ms", command, 1)
    table.add("Tunnel controller: disconnect to openvpn reaped" + what, reaps, "ms", command, 1)
    table.add("Tunnel controller: floor, openvpn alone from start to management listening" + what, floors,
              "ms", command, 1)
    table.add("Tunnel controller: connect to \"hold release\", daemon / floor", ratios, "x", command, 2)


class Relay:
    """A TCP relay on 127.0.0.1 between the daemon and a backend: passes connections to `target`,
    refuses them (nothing listens), or accepts them and never answers."""

    def __init__(self, target):
        self.target = target
        self.mode = "forward"
        self.lock = threading.Lock()
        self.sockets = []
        self.listener = None
        self.port = 0
        self._listen()

    def _listen(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(64)
        self.port = listener.getsockname()[1]
        self.listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def _keep(self, sock):
        with self.lock:
            self.sockets.append(sock)

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            self._keep(client)
            if self.mode == "hang":
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            self._keep(upstream)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=Relay._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def set(self, mode, target=None):
        """A change cuts the connections of the previous mode."""
        with self.lock:
            sockets, self.sockets = self.sockets, []
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        if target:
            self.target = target
        self.mode = mode
        if mode == "refuse" and self.listener:
            # shutdown() wakes the thread blocked in accept(); close() alone would not.
            self.listener.shutdown(socket.SHUT_RDWR)
            self.listener.close()
            self.listener = None
        elif mode != "refuse" and not self.listener:
            self._listen()

    def close(self):
        self.set("refuse")


def row_outage(lab, args, table, command):
    backend_folder = lab.folder()
    backend, url, base = lab.start_backend(backend_folder)
    backend_port = int(url.rsplit(":", 1)[1])
    # A backend whose certificate comes from another CA.
    impostor_folder = lab.folder()
    certs = os.path.join(impostor_folder, "certs")
    subprocess.run([os.path.join(ROOT, "scripts", "dev-certs"), certs], check=True, capture_output=True,
                   timeout=120)
    impostor, impostor_url, _ = lab.start_backend(impostor_folder, certs)
    impostor_port = int(impostor_url.rsplit(":", 1)[1])
    relay = Relay(backend_port)
    faults = {"refused": ("refuse", None), "accepted, never answered": ("hang", None),
              "wrong certificate": ("forward", impostor_port)}
    resumed = {name: [] for name in faults}
    try:
        for _ in range(args.runs):
            folder = lab.folder()
            daemon = start_session(lab, folder, "https://127.0.0.1:%d" % relay.port)
            wait_for_polls(base, 2, daemon)
            for name, (mode, target) in faults.items():
                relay.set(mode, target)
                # Long enough for a few failed polls and, when they hang, a connect time-out.
                time.sleep(6)
                seen = status_requests(base)
                relay.set("forward", backend_port)
                ended = time.monotonic()
                wait_until(lambda: status_requests(base) > seen or daemon.poll() is not None, 30,
                           "no status request within 30 s after the %s fault ended" % name, step=0.02)
                if daemon.poll() is not None:
                    raise BenchError("the daemon ended (exit %s)" % daemon.returncode)
                resumed[name].append(time.monotonic() - ended)
            lab.stop(daemon)
            lab.remove_folder(folder)
    finally:
        relay.close()
        lab.stop(impostor)
        lab.stop(backend)
    for name, values in resumed.items():
        table.add("Outage: polls resume after %s (fault's end to the next status request, polls 1/s)" % name,
                  values, "s", command, 2)


def row_status(lab, args, table, command):
    env = dict(os.environ, DRAVIK_BUILD_DIR=lab.build)
    lab.program("bench/bench_status_requests")
    lab.program("dv-devbackend")
    rates, growth = [], []
    for _ in range(args.runs):
        out = run_tool(lab, [os.path.join(ROOT, "bench", "run-status-bench"), "--sends", str(args.sends)],
                       600, env)
        rates.append(number(r"\(([\d.]+) requests/s after the first 1,000\)", out, "bench_status_requests"))
        growth.append(number(r"RSS growth from 1,000 to \d+ sends: (-?\d+) KiB", out,
                             "bench_status_requests"))
    table.add("Status requests to the development backend (%d sends)" % args.sends, rates, "req/s",
              command, 0)
    table.add("Status requests: RSS growth from 1,000 sends to the end", growth, "kB", command, 0)


def row_recovery(lab, args, table, command):
    if not lab.private_network:
        raise BenchError("needs root: network namespaces and tun devices")
    program = lab.program("bench/bench_recovery")
    out = run_tool(lab, [program, "--runs", str(args.recovery_rounds)], 900)
    what = " (median of %d rounds)" % args.recovery_rounds
    floor = number(r"SIGUSR1 to traffic, openvpn alone \(floor\)\s+median\s+(-?[\d.]+) ms", out,
                   "bench_recovery")
    restart = number(r"SIGUSR1 to traffic, under the connector\s+median\s+(-?[\d.]+) ms", out,
                     "bench_recovery")
    moved = number(r"link back with a new address to traffic\s+median\s+(-?[\d.]+) ms", out,
                   "bench_recovery")
    usr1_moved = number(r"link back with a new address, SIGUSR1 to openvpn alone, to traffic\s+median\s+(-?[\d.]+) ms",
                        out, "bench_recovery")
    stopped = number(r"stopped past the ping timeout, link back to traffic\s+median\s+(-?[\d.]+) ms", out,
                     "bench_recovery")
    table.add("Recovery: openvpn restarts itself (SIGUSR1) to traffic, daemon" + what, [restart], "ms",
              command, 0)
    table.add("Recovery: the same, openvpn alone without a hold (floor)" + what, [floor], "ms", command, 0)
    table.add("Recovery: SIGUSR1 to traffic, daemon / floor", [restart / floor], "x", command, 2)
    table.add("Recovery: link down 10 s, back with a new address: link up to traffic" + what, [moved], "ms",
              command, 0)
    table.add("Recovery: the same with openvpn's own restart (SIGUSR1), openvpn alone; -1: no traffic in 20 s"
              + what, [usr1_moved], "ms", command, 0)
    table.add("Recovery: openvpn stopped past the ping timeout, link flap: link up to traffic" + what,
              [stopped], "ms", command, 0)


ROW_FUNCTIONS = {"idle": row_idle, "session": row_session, "tunnel": row_tunnel, "startup": row_startup,
                 "channel": row_channel, "vpn": row_vpn, "reach": row_reach, "recovery": row_recovery, "status": row_status}


ROW_TITLES = {"idle": "Idle, no session", "session": "Session polling", "tunnel": "Tunnel up",
              "startup": "Start-up", "channel": "Client channel (bench_channel)",
              "vpn": "Tunnel controller (bench_vpn)", "reach": "Tunnel reach and recovery",
              "recovery": "Tunnel brought back (bench_recovery)", "status": "Status requests (run-status-bench)"}
ROW_OPTIONS = {"idle": ("runs", "window", "settle"), "session": ("runs", "window", "settle"),
               "tunnel": ("runs", "window", "settle"), "startup": ("startup_runs",),
               "channel": ("runs", "lines"), "vpn": ("runs", "vpn_rounds"), "reach": ("reach_rounds",), "recovery": ("recovery_rounds",),
               "status": ("runs", "sends")}


def row_command(args, row):
    """The command that reruns one row alone with the same settings."""
    build = os.path.relpath(args.build, ROOT) if args.build.startswith(ROOT + os.sep) else args.build
    parts = ["bench/measure.py", "--build", build]
    defaults = PARSER.parse_args([])
    for option in ROW_OPTIONS[row]:
        value = getattr(args, option)
        if value != getattr(defaults, option):
            parts += ["--" + option.replace("_", "-"), "%g" % value]
    return " ".join(shlex.quote(p) for p in parts + [row])


class LineClock(threading.Thread):
    """Reads a process's output line by line and notes when each line arrived (time.monotonic())."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = []
        self.lock = threading.Lock()
        self.start()

    def run(self):
        for raw in iter(self.stream.readline, b""):
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)


def start_private_bus(lab, folder):
    """A dbus-daemon of the session kind (anyone may own a name) in place of the system bus; its address."""
    if not shutil.which("dbus-daemon"):
        raise BenchError("needs dbus-daemon")
    out = os.path.join(folder, "bus.out")
    bus = lab.start(["dbus-daemon", "--session", "--nofork", "--print-address",
                     "--address=unix:path=" + os.path.join(folder, "bus")], output=out)
    wait_until(lambda: read(out).strip() or bus.poll() is not None, 10, "dbus-daemon did not start within 10 s")
    if bus.poll() is not None:
        raise BenchError("dbus-daemon ended: " + tail(out))
    return read(out).strip().splitlines()[0]


CONNECTOR_STATE = re.compile(r"\] INFO: VpnConnector: tunnel ([A-Z_]+)")
WATCH_STATE = re.compile(r" tunnel\.state=([A-Z_]+)")


def watch_latencies(daemon_lines, watch_lines):
    """For each state change that the connector logged: ms from its line to the watch line naming
    the same state (the first one after the previous match)."""
    latencies, at = [], 0
    for logged, line in daemon_lines:
        m = CONNECTOR_STATE.search(line)
        if not m:
            continue
        for i in range(at, len(watch_lines)):
            seen, text = watch_lines[i]
            w = WATCH_STATE.search(text)
            if w and w.group(1) == m.group(1):
                latencies.append((seen - logged) * 1000)
                at = i + 1
                break
    return latencies


def row_busstatus(lab, args, table, command):
    server, server_folder = start_vpn_server(lab)
    backend, url, base = lab.start_backend(server_folder)
    idle, answers, latencies = [], [], []
    dvctl_program = lab.program("dvctl")
    for _ in range(args.runs):
        folder = lab.folder()
        address = start_private_bus(lab, folder)
        env = lab.daemon_env(folder, url)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = address
        wait_port_free(CLIENT_PORT, 30)
        daemon = subprocess.Popen([lab.program("DvDaemon"), "-e"], env=env, cwd=folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        lab.processes.append(daemon)
        daemon_clock = LineClock(daemon.stdout)
        wait_until(lambda: client_port_listens() or daemon.poll() is not None, 15,
                   "the daemon did not listen on %d within 15 s" % CLIENT_PORT)
        # Idle with its status on the bus: no session, nobody asking.
        time.sleep(args.settle)
        before = sample(daemon.pid)
        time.sleep(args.window)
        idle.append(idle_figures(before, sample(daemon.pid)))

        watch = subprocess.Popen([dvctl_program, "watch"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        lab.processes.append(watch)
        watch_clock = LineClock(watch.stdout)
        wait_until(lambda: watch_clock.snapshot() or watch.poll() is not None, 10, "dvctl watch printed nothing")
        admin(base, "DELETE", "/admin/requests")
        result = subprocess.run([dvctl_program, "init", "1", "1", "dev-password"], env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30)
        if result.returncode != 0:
            raise BenchError("dvctl init failed: %s" % result.stderr.decode(errors="replace").strip())
        wait_for_polls(base, 1, daemon)
        for _ in range(2):
            daemon_from, watch_from = len(daemon_clock.snapshot()), len(watch_clock.snapshot())

            def watched():
                return [w.group(1) for w in (WATCH_STATE.search(l) for _, l in watch_clock.snapshot()[watch_from:])
                        if w]

            admin(base, "POST", "/admin/state",
                  {"user_id": 1, "client_id": 1, "vpn_status": "on", "vpn_ip": "127.0.0.1"})
            wait_until(lambda: "CONNECTED" in watched() and len(tunnel_addresses()) == 1, 60,
                       "no tunnel within 60 s", 0.05)
            # dvctl status while the tunnel is up: the whole program, from exec to exit.
            for _ in range(10):
                began = time.monotonic()
                result = subprocess.run([dvctl_program, "status"], env=env, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=30)
                answers.append((time.monotonic() - began) * 1000)
                if result.returncode != 0:
                    raise BenchError("dvctl status failed: %s" % result.stderr.decode(errors="replace").strip())
            admin(base, "POST", "/admin/state", {"user_id": 1, "client_id": 1, "vpn_status": "off"})
            wait_until(lambda: watched()[-1:] == ["STOPPED"] and not children_named(daemon.pid, "openvpn"), 30,
                       "the tunnel did not stop within 30 s", 0.05)
            latencies.extend(watch_latencies(daemon_clock.snapshot()[daemon_from:],
                                             watch_clock.snapshot()[watch_from:]))
        lab.stop(watch)
        lab.stop(daemon)
        lab.remove_folder(folder)
    lab.stop(backend)
    lab.stop(server)
    lab.remove_folder(server_folder)
    add_idle(table, "Status on the bus, idle daemon (no session)", idle, command)
    table.add("Status on the bus: dvctl status, exec to exit (tunnel up; %d calls)" % len(answers), answers, "ms",
              command, 1)
    table.add("Status on the bus: connector's log line to dvctl watch's line (%d state changes)" % len(latencies),
              latencies, "ms", command, 2)


# The status on the bus, after the others.
ROWS.append("busstatus")
ROW_FUNCTIONS["busstatus"] = row_busstatus
ROW_TITLES["busstatus"] = "Status on the bus (dvctl status, dvctl watch)"
ROW_OPTIONS["busstatus"] = ("runs", "window", "settle")


# The backend outage row, after the others.
ROWS.append("outage")
ROW_FUNCTIONS["outage"] = row_outage
ROW_TITLES["outage"] = "Backend outage recovery"
ROW_OPTIONS["outage"] = ("runs",)


PARSER = argparse.ArgumentParser(description=__doc__.split("\n")[0])
PARSER.add_argument("rows", nargs="*", metavar="ROW", help="any of: " + " ".join(ROWS))
PARSER.add_argument("--build", default="build-release", help="build folder (default build-release)")
PARSER.add_argument("--runs", type=int, default=3, help="runs per figure (default 3)")
PARSER.add_argument("--window", type=float, default=30, help="seconds measured per idle run (default 30)")
PARSER.add_argument("--settle", type=float, default=5, help="seconds before an idle window (default 5)")
PARSER.add_argument("--startup-runs", type=int, default=10, help="start-up runs (default 10)")
# The run ends when the marker line reaches the daily log file, which takes no more lines past its
# 50 MiB cap: 500,000 lines of about 90 bytes stay below it.
PARSER.add_argument("--lines", type=int, default=500000, help="lines per channel run (default 500000)")
PARSER.add_argument("--vpn-rounds", type=int, default=20, help="rounds per bench_vpn run (default 20)")
PARSER.add_argument("--reach-rounds", type=int, default=7, help="rounds of the reach row (default 7)")
PARSER.add_argument("--recovery-rounds", type=int, default=3,
                    help="rounds of the recovery row (default 3)")
PARSER.add_argument("--sends", type=int, default=5000, help="sends per status run (default 5000)")


def main():
    args = PARSER.parse_args()
    counts = (args.runs, args.startup_runs, args.lines, args.vpn_rounds, args.reach_rounds,
              args.recovery_rounds)
    if min(counts) < 1 or args.window <= 0 or args.settle < 0:
        PARSER.error("counts and the window must be positive")
    if args.sends <= 1000:
        PARSER.error("--sends must be above 1000 (the status benchmark measures after its first 1,000)")
    unknown = [row for row in args.rows if row not in ROWS]
    if unknown:
        PARSER.error("unknown row %s; rows: %s" % (", ".join(unknown), " ".join(ROWS)))
    args.build = os.path.abspath(os.path.join(ROOT, args.build))
    rows = args.rows or ROWS

    # Ctrl-C and a stop request both end the rows through the clean-up below.
    def stop_request(_signum, _frame):
        # Once: a second Ctrl-C does not cut the clean-up short.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        raise KeyboardInterrupt

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop_request)

    private = network_namespace()
    lab = Lab(args.build, private)
    table = Table()
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    load = read("/proc/loadavg").split()[:3]
    try:
        for row in rows:
            command = row_command(args, row)
            print("bench: %s ..." % row, file=sys.stderr, flush=True)
            began = time.monotonic()
            try:
                ROW_FUNCTIONS[row](lab, args, table, command)
            except (BenchError, OSError, subprocess.SubprocessError, ValueError) as error:
                table.fail(ROW_TITLES[row], error, command)
            finally:
                # Whatever a failed row left running or on disk goes before the next row.
                lab.clean()
            print("bench: %s took %.0f s" % (row, time.monotonic() - began), file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        lab.clean()
        print("bench: interrupted; everything it started has ended", file=sys.stderr)
        return 130
    finally:
        lab.clean()

    print("Commit %s%s, build %s, %d CPUs, load before %s%s"
          % (commit, " (with local changes)" if dirty else "", os.path.relpath(args.build, ROOT),
             os.cpu_count(), " ".join(load),
             "" if private else "; not root: the host network, no tunnel row"))
    print()
    print(table.text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
