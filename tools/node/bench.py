"""Measures the client's tunnel between two network namespaces; run by scripts/bench.

Usage: bench.py CLIENT_BINARY NODE_BINARY   (as root)
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from netns import SERVER_ADDR, NamespacePair  # noqa: E402
from tls_files import make_node_certificate  # noqa: E402

TUNNEL_ADDR = "10.8.0.1"
SECONDS = 3  # per iperf3 run
PINGS = ["-c", "50", "-i", "0.05", "-W", "2"]


class Processes:
    """Every process the benchmark starts, ended by PID on the way out."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGINT):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc.stdout:
            proc.stdout.close()

    def stop_all(self):
        for proc in reversed(self.procs):
            self.stop(proc)


def iperf(ns, addr, reverse):
    args = ["iperf3", "-c", addr, "-t", str(SECONDS), "-J"] + (["-R"] if reverse else [])
    out = subprocess.run(ns.command(ns.client, *args), capture_output=True, text=True, timeout=SECONDS + 20)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout)["end"]["sum_received"]["bits_per_second"] / 1e6


def latency(ns, addr):
    out = subprocess.run(ns.command(ns.client, "ping", *PINGS, addr), capture_output=True, text=True, timeout=30)
    times = sorted(float(part.split("=")[1]) for line in out.stdout.splitlines()
                   for part in line.split() if part.startswith("time="))
    if not times:
        return None, None
    return sum(times) / len(times), times[min(len(times) - 1, int(len(times) * 0.99))]


def measure(ns, addr):
    up = iperf(ns, addr, reverse=False)
    down = iperf(ns, addr, reverse=True)
    avg, p99 = latency(ns, addr)
    return up, down, avg, p99


def wait_for_line(path, prefix, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                if any(prefix in line for line in f):
                    return True
        time.sleep(0.05)
    return False


def through_tunnel(ns, procs, folder, client, node, e2ee, tls):
    tokens = os.path.join(folder, "tokens")
    with open(tokens, "w") as f:
        f.write("bench bench\n")
    node_args = [node, "--listen", f"{SERVER_ADDR}:0", "--tun", "vxbnode0", "--tokens", tokens] + \
        ([] if e2ee else ["--no-e2ee"])
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
    env.pop("VARUX_E2EE_REQUIRED", None)
    if tls:
        ca, cert, key = make_node_certificate(folder, SERVER_ADDR)
        node_args += ["--cert", cert, "--key", key]
        env["SSL_CERT_FILE"] = ca
    node_proc = procs.start(ns.command(ns.server, *node_args), stdout=subprocess.PIPE, text=True)
    port = int(node_proc.stdout.readline().split()[1])
    log = os.path.join(folder, f"client-{e2ee}-{tls}.log")
    scheme = "wss" if tls else "ws"
    client_proc = procs.start(ns.command(ns.client, client, "-no-ui", "-autoconnect", "-server",
                                         f"{scheme}://{SERVER_ADDR}:{port}/server/great/con", "-token", "bench",
                                         "-ifname", "vxbench0", "-log-file", log),
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for_line(log, "connected as "):
            raise SystemExit("the client did not connect")
        return measure(ns, TUNNEL_ADDR)
    finally:
        procs.stop(client_proc)
        procs.stop(node_proc)


def fmt(value, unit):
    return "failed" if value is None else f"{value:8.1f} {unit}" if unit == "Mbit/s" else f"{value:6.3f} {unit}"


def main(client, node):
    # SIGTERM and SIGHUP leave through the same clean-up as Ctrl+C.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.default_int_handler)
    procs = Processes()
    rows = []
    with tempfile.TemporaryDirectory(prefix="varux-bench-") as folder, \
            NamespacePair(tag=f"b{os.getpid() % 10000}") as ns:
        try:
            procs.start(ns.command(ns.server, "iperf3", "-s"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            rows.append(("veth baseline", *measure(ns, SERVER_ADDR)))
            rows.append(("wss, e2ee on", *through_tunnel(ns, procs, folder, client, node, True, True)))
            rows.append(("ws, e2ee on", *through_tunnel(ns, procs, folder, client, node, True, False)))
            rows.append(("ws, e2ee off", *through_tunnel(ns, procs, folder, client, node, False, False)))
        finally:
            procs.stop_all()
    print(f"\n{'path':<18} {'client->server':>16} {'server->client':>16} {'ping avg':>10} {'ping p99':>10}")
    for name, up, down, avg, p99 in rows:
        print(f"{name:<18} {fmt(up, 'Mbit/s'):>16} {fmt(down, 'Mbit/s'):>16} {fmt(avg, 'ms'):>10} {fmt(p99, 'ms'):>10}")
    print(f"\n(iperf3 TCP, {SECONDS} s per direction; ping {' '.join(PINGS)}; tunnel MTU 1400)")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2])
