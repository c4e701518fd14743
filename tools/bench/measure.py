"""One measurement pass over a link that is up: idle memory, ping, four iperf3 runs with the
CPU the tunnel processes spent on each, and the client's peak memory afterwards."""
import contextlib
import json
import math
import os
import statistics
import subprocess
import time
from dataclasses import dataclass

from failures import MeasureFailed

QUIET_IDLE = 0.90  # share of idle CPU time over a one-second sample
PINGS = ["-c", "50", "-i", "0.02", "-W", "2"]
# (measurement, iperf3 -R, iperf3 -P)
RUNS = [("up1", False, 1), ("down1", True, 1), ("up4", False, 4), ("down4", True, 4)]
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
IPERF_PORT = 5201


@dataclass
class Sample:
    measurement: str
    value: float
    quiet: bool | None = None  # whether the machine was quiet before it; None where not asked


def cpu_times():
    """(idle, total) jiffies of the whole machine, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:9]]  # user … steal; guest is inside user
    return fields[3] + fields[4], sum(fields)


def wait_for_quiet(timeout):
    """Waits, at most timeout seconds, until one second passes with the CPU mostly idle."""
    deadline = time.monotonic() + timeout
    while True:
        idle0, total0 = cpu_times()
        time.sleep(1)
        idle1, total1 = cpu_times()
        if total1 > total0 and (idle1 - idle0) / (total1 - total0) >= QUIET_IDLE:
            return True
        if time.monotonic() >= deadline:
            return False


def process_cpu_seconds(pids):
    """User plus system time of the processes, all their threads included."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()  # the name in parentheses may hold spaces
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLOCK_TICKS


def memory_mib(pid, field):
    """VmRSS or VmHWM of a process, in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise MeasureFailed(f"no {field} for process {pid}")


@contextlib.contextmanager
def iperf_server(ns, procs):
    """A fresh one-off iperf3 server for each run, so that a run that stalled and left its
    server busy spoils no later run."""
    with procs.running(ns.command(ns.server, "iperf3", "-s", "-1", "-p", str(IPERF_PORT)),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as server:
        deadline = time.monotonic() + 5
        while not ns.run(ns.server, "ss", "-Hltn", f"sport = :{IPERF_PORT}").stdout.strip():
            if server.poll() is not None or time.monotonic() > deadline:
                raise MeasureFailed("the iperf3 server did not start listening")
            time.sleep(0.05)
        yield


def iperf(ns, procs, target, seconds, reverse, streams):
    """Runs iperf3 from the client namespace; returns (Mbit/s, bytes) as the receiver counted them."""
    args = ["iperf3", "-c", target, "-p", str(IPERF_PORT), "-t", str(seconds), "-P", str(streams), "-J"] + \
        (["-R"] if reverse else [])
    with iperf_server(ns, procs):
        out = subprocess.run(ns.command(ns.client, *args), capture_output=True, text=True, timeout=seconds + 30)
    try:
        report = json.loads(out.stdout)
    except json.JSONDecodeError:
        raise MeasureFailed(f"iperf3 {' '.join(args[5:])}: no report ({out.stderr.strip()[:200]})") from None
    if out.returncode != 0 or "error" in report:
        raise MeasureFailed(f"iperf3 {' '.join(args[5:])}: {str(report.get('error', out.returncode))[:200]}")
    received = report["end"]["sum_received"]
    return received["bits_per_second"] / 1e6, received["bytes"]


@contextlib.contextmanager
def through_tunnel(ns, link):
    """Fails a measurement whose traffic did not take the tunnel all along: when a session
    ends, its routes go, and the tunnel's addresses are then reached over the bare veth."""
    def check(when):
        route = json.loads(ns.run(ns.client, "ip", "-j", "route", "get", link.target).stdout)
        if link.device and route[0].get("dev") != link.device:
            raise MeasureFailed(f"{when}, traffic to {link.target} does not take the tunnel {link.device}")
    check("before the run")
    yield
    check("after the run")


def percentile(values, share):
    """Nearest-rank percentile of sorted values."""
    return values[max(0, math.ceil(share * len(values)) - 1)]


def ping(ns, target):
    """Returns (median, p99) round-trip time in ms."""
    out = subprocess.run(ns.command(ns.client, "ping", *PINGS, target), capture_output=True, text=True, timeout=60)
    times = sorted(float(part.split("=")[1]) for line in out.stdout.splitlines()
                   for part in line.split() if part.startswith("time="))
    if not times:
        raise MeasureFailed(f"ping {target}: no replies")
    return statistics.median(times), percentile(times, 0.99)


def measure_link(ns, procs, link, seconds, quiet_timeout, failures, name):
    """Every sample of one setup in one round; a failed run is left out and recorded."""
    samples = []
    if link.client_pid:
        samples.append(Sample("rss_idle", memory_mib(link.client_pid, "VmRSS")))
    quiet = wait_for_quiet(quiet_timeout)
    with failures.caught(f"{name}, ping"):
        with through_tunnel(ns, link):
            median, p99 = ping(ns, link.target)
        samples += [Sample("ping_median", median, quiet), Sample("ping_p99", p99, quiet)]
    for run, reverse, streams in RUNS:
        quiet = wait_for_quiet(quiet_timeout)
        cpu_before = process_cpu_seconds(link.pids)
        with failures.caught(f"{name}, iperf3 {run}"):
            with through_tunnel(ns, link):
                mbits, moved = iperf(ns, procs, link.target, seconds, reverse, streams)
            samples.append(Sample(run, mbits, quiet))
            if link.pids and moved:
                cpu = process_cpu_seconds(link.pids) - cpu_before
                samples.append(Sample("cpu_" + run, cpu / (moved / 1e9), quiet))
    if link.client_pid:
        with failures.caught(f"{name}, peak RSS"):
            samples.append(Sample("rss_peak", memory_mib(link.client_pid, "VmHWM")))
    return samples
