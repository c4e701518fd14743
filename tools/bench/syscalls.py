"""System calls per packet of both tunnel processes, counted with perf's system call
tracepoints during one single-stream iperf3 run in each direction."""
import csv
import shutil
import subprocess
import time
from collections import Counter

from failures import MeasureFailed
from measure import iperf, through_tunnel, wait_for_quiet
from setups import MTU

EVENTS = "syscalls:sys_enter_*"
EVENT_PREFIX = "syscalls:sys_enter_"
PERF_ATTACH = 1.0  # seconds perf is given to open its counters before the load starts
PERF_STOP = 60  # seconds perf is given to write its counts and end
TOP = 5


def perf_problem():
    """Why perf cannot count system calls here, or None when it can."""
    if not shutil.which("perf"):
        return "perf is not installed (scripts/setup-deps installs linux-perf)"
    out = subprocess.run(["perf", "stat", "-x", ",", "-e", EVENT_PREFIX + "write", "true"],
                         capture_output=True, text=True)
    counted = any(line.split(",")[0].isdigit() for line in out.stderr.splitlines())
    if out.returncode != 0 or not counted:
        return f"perf stat cannot count the {EVENT_PREFIX}write tracepoint: {out.stderr.strip()[:300]}"
    return None


def read_counts(path):
    """perf stat's CSV output as {system call: count}."""
    counts = Counter()
    with open(path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) >= 3 and fields[0].isdigit() and int(fields[0]) and fields[2].startswith(EVENT_PREFIX):
                counts[fields[2][len(EVENT_PREFIX):]] += int(fields[0])
    return counts


def count_during_run(rig, link, seconds, reverse):
    """Runs iperf3 once with perf counting on both tunnel processes; returns bytes moved and
    the counts of the client end and of the server end."""
    paths = [rig.path(f"perf-{pid}.csv") for pid in (link.client_pid, link.server_pid)]
    perfs = [rig.procs.start(["perf", "stat", "-x", ",", "-o", path, "-e", EVENTS, "-p", str(pid)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for pid, path in zip((link.client_pid, link.server_pid), paths)]
    try:
        time.sleep(PERF_ATTACH)
        with through_tunnel(rig.ns, link):
            _, moved = iperf(rig.ns, rig.procs, link.target, seconds, reverse, 1)
    finally:
        # SIGINT makes perf write its counts; closing its thousands of counters can take seconds.
        rig.procs.stop(*perfs, timeout=PERF_STOP)
    counts = [read_counts(path) for path in paths]
    if not all(counts):
        raise MeasureFailed("perf counted no system calls")
    return moved, counts


def per_packet(count, packets):
    return count / packets if packets else 0.0


def print_end(name, counts, packets):
    top = "  ".join(f"{call} {per_packet(n, packets):.2f}" for call, n in counts.most_common(TOP))
    print(f"    {name:<7} {per_packet(sum(counts.values()), packets):6.2f} per packet   top: {top}")


def run(rig, setups, seconds, quiet_timeout, failures, csv_path):
    """Measures each setup in both directions, prints the counts and writes them as CSV."""
    print(f"\nSystem calls per packet (packets = bytes iperf3 moved ÷ {MTU}; both tunnel processes, "
          f"all their threads; one {seconds} s single-stream run per direction):")
    with open(csv_path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["setup", "name", "direction", "end", "system call", "count", "packets"])
        for setup in setups:
            name = f"{setup.key} {setup.label}"
            with failures.caught(name), setup.open(rig) as link:
                for direction, reverse in (("up", False), ("down", True)):
                    quiet = wait_for_quiet(quiet_timeout)
                    with failures.caught(f"{name}, {direction}"):
                        moved, (client, server) = count_during_run(rig, link, seconds, reverse)
                        packets = moved / MTU
                        print(f"\n  {name}, {direction}: {packets:.0f} packets"
                              f"{'' if quiet else ' (the machine was not quiet before this run)'}")
                        for end, counts in (("client", client), ("server", server), ("total", client + server)):
                            print_end(end, counts, packets)
                            if end != "total":
                                out.writerows([setup.key, setup.label, direction, end, call, n, f"{packets:.0f}"]
                                              for call, n in sorted(counts.items()))
    print(f"\nsystem call counts: {csv_path}")
