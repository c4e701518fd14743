"""The run's results: a table of medians with min–max, the ratios of our setups to
wireguard-go, the raw numbers as CSV and a chart drawn by gnuplot."""
import csv
import os
import shutil
import statistics
import subprocess
from dataclasses import dataclass

from measure import RUNS, Sample
from setups import MTU


@dataclass
class Measurement:
    key: str
    label: str
    unit: str
    digits: int


def per_run(prefix, label, unit, digits):
    return [Measurement(prefix + name, f"{label} {'down' if reverse else 'up'}, {streams} stream{'s' * (streams > 1)}",
                        unit, digits)
            for name, reverse, streams in RUNS]


THROUGHPUT = per_run("", "throughput", "Mbit/s", 0)
PING = [Measurement("ping_median", "ping median", "ms", 3), Measurement("ping_p99", "ping p99", "ms", 3)]
CPU = per_run("cpu_", "CPU", "s/GB", 2)
MEMORY = [Measurement("rss_idle", "client RSS idle-connected", "MiB", 1),
          Measurement("rss_peak", "client peak RSS under load", "MiB", 1)]
MEASUREMENTS = THROUGHPUT + PING + CPU + MEMORY
CHART_PANELS = [("throughput, Mbit/s (log scale)", THROUGHPUT, True), ("ping round trip, ms", PING, False),
                ("CPU seconds per GB, both tunnel processes", CPU, False), ("client memory, MiB", MEMORY, False)]
REFERENCE = "E"  # wireguard-go, what our setups are compared with
OURS = "BCD"


@dataclass
class Result:
    round: int
    setup: object  # setups.Setup
    sample: Sample


class Results:
    def __init__(self, setups):
        self.setups = setups
        self.results = []

    def add(self, round_, setup, samples):
        self.results += [Result(round_, setup, s) for s in samples]

    def samples(self, setup, key):
        return [r.sample for r in self.results if r.setup is setup and r.sample.measurement == key]

    def median(self, setup, key):
        values = [s.value for s in self.samples(setup, key)]
        return statistics.median(values) if values else None

    def cell(self, setup, m):
        samples = self.samples(setup, m.key)
        if not samples:
            return "–"
        values = [s.value for s in samples]
        text = f"{statistics.median(values):.{m.digits}f}"
        if len(values) > 1:
            text += f" ({min(values):.{m.digits}f}–{max(values):.{m.digits}f})"
        return text + ("*" if any(s.quiet is False for s in samples) else "")

    def setup(self, key):
        return next(s for s in self.setups if s.key == key)


def print_table(header, rows):
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(text.ljust(widths[0]) if i == 0 else text.rjust(widths[i]) for i, text in enumerate(row)))


def print_summary(results, rounds, seconds, failures):
    print(f"\nMedians (min–max) over {rounds} round(s); iperf3 TCP {seconds} s per run, tunnel MTU {MTU}:\n")
    print_table(["", "unit"] + [f"{s.key} {s.label}" for s in results.setups],
                [[m.label, m.unit] + [results.cell(s, m) for s in results.setups] for m in MEASUREMENTS])
    if any(r.sample.quiet is False for r in results.results):
        print("* the machine was not quiet (under 90 % idle) before at least one of these runs")
    reference = results.setup(REFERENCE)
    print(f"\nRatio to {reference.key} {reference.label} (medians; throughput: higher is better, "
          "ping and CPU: lower is better):\n")
    rows = []
    for m in THROUGHPUT + PING + CPU:
        base = results.median(reference, m.key)
        row = [m.label]
        for key in OURS:
            ours = results.median(results.setup(key), m.key)
            row.append("–" if ours is None or not base else f"{ours / base:.2f}×")
        rows.append(row)
    print_table([""] + [f"{key}/{REFERENCE}" for key in OURS], rows)
    for failure in failures:
        print(f"failed: {failure}")


def write_csv(results, path):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["round", "setup", "name", "measurement", "unit", "value", "quiet"])
        units = {m.key: m.unit for m in MEASUREMENTS}
        for r in results.results:
            quiet = "" if r.sample.quiet is None else "yes" if r.sample.quiet else "no"
            out.writerow([r.round, r.setup.key, r.setup.label, r.sample.measurement, units[r.sample.measurement],
                          f"{r.sample.value:.6g}", quiet])


def write_chart_data(results, path):
    """One line per setup: its label, then median, min and max of every measurement."""
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["# setup"] + [f"{m.key} {stat}" for m in MEASUREMENTS for stat in ("median", "min", "max")])
        for setup in results.setups:
            row = [f"{setup.key} {setup.label}"]
            for m in MEASUREMENTS:
                values = [s.value for s in results.samples(setup, m.key)]
                row += [f"{v:.6g}" for v in (statistics.median(values), min(values), max(values))] if values \
                    else ["NaN"] * 3
            out.writerow(row)


def write_chart(data, path):
    """Draws the medians as bars with min–max whiskers, one panel per kind of measurement."""
    if not shutil.which("gnuplot"):
        return "gnuplot is not installed (scripts/setup-deps installs gnuplot-nox)"
    column = {m.key: 2 + 3 * i for i, m in enumerate(MEASUREMENTS)}
    lines = ["set terminal svg size 1200,800 dynamic font 'sans,11'", f"set output '{path}'",
             "set datafile separator ','", "set datafile missing 'NaN'",
             "set style data histogram", "set style histogram errorbars gap 1 lw 1",
             "set style fill solid 0.7 border -1", "set key below font ',9'", "set grid ytics",
             "set xtics font ',9'", "set multiplot layout 2,2"]
    for title, measurements, log in CHART_PANELS:
        lines += [f"set title '{title}'", "set logscale y" if log else "unset logscale y",
                  "set yrange [1:*]" if log else "set yrange [0:*]"]
        plots = [f"'{data}' using {column[m.key]}:{column[m.key] + 1}:{column[m.key] + 2}"
                 f"{':xtic(1)' if i == 0 else ''} title '{m.label}'" for i, m in enumerate(measurements)]
        lines.append("plot " + ", ".join(plots))
    lines.append("unset multiplot")
    out = subprocess.run(["gnuplot"], input="\n".join(lines) + "\n", capture_output=True, text=True)
    return None if out.returncode == 0 else f"gnuplot failed: {out.stderr.strip()[:300]}"


def write_files(results, folder, stem):
    """Writes the raw CSV, the chart's data and the chart; prints where they are."""
    raw, data, chart = (os.path.join(folder, f"{stem}{suffix}") for suffix in (".csv", "-summary.csv", ".svg"))
    write_csv(results, raw)
    write_chart_data(results, data)
    problem = write_chart(data, chart)
    print(f"\nraw numbers: {raw}\nmedians, min and max: {data}")
    print(f"chart: {chart}" if problem is None else f"no chart: {problem}")
