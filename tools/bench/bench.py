"""Measures the client's tunnel beside the bare link and wireguard-go, between two network
namespaces, in one interleaved run: every round brings up setups A to E in turn and measures
each the same way. Started by scripts/bench, as root."""
import argparse
import os
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from netns import SERVER_ADDR, NamespacePair  # noqa: E402
from tls_files import make_node_certificate  # noqa: E402

import report  # noqa: E402
import syscalls  # noqa: E402
from failures import Failures
from measure import measure_link  # noqa: E402
from processes import Processes  # noqa: E402
from setups import SETUPS, TOKEN, Rig  # noqa: E402

LEAVING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def count(minimum):
    def parse(text):
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"want a whole number ≥ {minimum}, got {text}")
        return value
    return parse


def parse_args():
    parser = argparse.ArgumentParser(prog="scripts/bench", description=__doc__)
    parser.add_argument("client", help="the varux-vpn binary")
    parser.add_argument("node", help="the varux-node binary")
    parser.add_argument("--rounds", type=count(1), default=3, help="rounds of setups A to E (default 3)")
    parser.add_argument("--seconds", type=count(1), default=8, help="length of each iperf3 run (default 8)")
    parser.add_argument("--quiet-wait", type=count(0), default=20,
                        help="seconds to wait at most for a quiet machine before each run (default 20)")
    parser.add_argument("--out", default=os.path.join(ROOT, "bench-results"),
                        help="folder for the CSV files and the chart (default bench-results/ in the repository)")
    parser.add_argument("--syscalls", action="store_true",
                        help="instead of the rounds, count system calls per packet of setups B to E with perf")
    return parser.parse_args()


def leave_on_signals():
    """Ctrl+C, SIGTERM and SIGHUP all leave through the same clean-up; once leaving, further
    signals are ignored so that the clean-up runs to its end."""
    def leave(signum, frame):
        for sig in LEAVING_SIGNALS:
            signal.signal(sig, signal.SIG_IGN)
        raise KeyboardInterrupt
    for sig in LEAVING_SIGNALS:
        signal.signal(sig, leave)


def run_rounds(rig, args, failures):
    results = report.Results(SETUPS)
    for round_ in range(1, args.rounds + 1):
        for setup in SETUPS:
            name = f"round {round_}/{args.rounds}, {setup.key} {setup.label}"
            print(name, flush=True)
            with failures.caught(name), setup.open(rig) as link:
                samples = measure_link(rig.ns, rig.procs, link, args.seconds, args.quiet_wait, failures, name)
                results.add(round_, setup, samples)
    return results


def prepare(folder):
    """The node's token file and a throwaway certificate authority for wss://."""
    with open(os.path.join(folder, "tokens"), "w") as f:
        f.write(f"{TOKEN} bench\n")
    make_node_certificate(folder, SERVER_ADDR)


def main():
    args = parse_args()
    leave_on_signals()
    if args.syscalls and (problem := syscalls.perf_problem()):
        raise SystemExit(f"--syscalls is skipped: {problem}")
    stem = time.strftime("bench-%Y%m%d-%H%M%S")
    os.makedirs(args.out, exist_ok=True)
    procs = Processes()
    failures = Failures()
    try:
        with tempfile.TemporaryDirectory(prefix="varux-bench-") as folder, \
                NamespacePair(tag=f"b{os.getpid() % 10000}") as ns:
            try:
                prepare(folder)
                rig = Rig(ns, procs, folder, args.client, args.node, tag=str(os.getpid()))
                if args.syscalls:
                    # The tunnels only: the bare veth has no process of its own.
                    syscalls.run(rig, SETUPS[1:], args.seconds, args.quiet_wait, failures,
                                 os.path.join(args.out, f"{stem}-syscalls.csv"))
                    return 1 if failures.lines else 0
                results = run_rounds(rig, args, failures)
            finally:
                procs.stop_all()
    except KeyboardInterrupt:
        print("\ninterrupted: the processes, namespaces and files the benchmark made are removed", file=sys.stderr)
        return 130
    report.print_summary(results, args.rounds, args.seconds, failures.lines)
    report.write_files(results, args.out, stem)
    return 1 if failures.lines else 0


if __name__ == "__main__":
    sys.exit(main())
