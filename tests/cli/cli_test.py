"""Tests of the real varux-vpn binary: options, headless mode, signals and the log file.

Usage: cli_test.py BINARY [unittest arguments]
"""
import os
import queue
import re
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = ""
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def usage(program):
    default_host = os.environ["VARUX_DEFAULT_HOST"]
    return (
        f"Usage of {program}:\n"
        "  -autoconnect\n"
        "    \tconnect immediately on startup\n"
        "  -ifname string\n"
        "    \ttunnel interface name (default \"varux-vpn\")\n"
        "  -log-file string\n"
        "    \tappend logs to file\n"
        "  -no-ui\n"
        "    \trun without TUI (for GUI wrappers/services)\n"
        "  -server string\n"
        f"    \tVPN websocket URL (default \"wss://{default_host}/server/great/con\")\n"
        "  -token string\n"
        "    \taccess token\n"
    )


class PrivateFolder(unittest.TestCase):
    """Each test gets its own configuration folder, so no saved file leaks in."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=f"varux-cli-{os.getpid()}-")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stderr.close()
        subprocess.run(["rm", "-rf", self.dir], check=True)

    def run_once(self, *args):
        return subprocess.run([BINARY, *args], env=self.env, capture_output=True, timeout=10, text=True)

    def start(self, *args):
        """Starts the binary; its standard error lines arrive in the returned queue."""
        proc = subprocess.Popen([BINARY, *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        lines = queue.Queue()

        def pump():
            for line in proc.stderr:
                lines.put(line)
            lines.put(None)

        threading.Thread(target=pump, daemon=True).start()
        return proc, lines

    def read_lines(self, lines, count):
        got = []
        for _ in range(count):
            line = lines.get(timeout=10)
            self.assertIsNotNone(line, f"standard error ended after {got}")
            got.append(line)
        return got

    def assert_exits_on_signal(self, proc, *signals):
        for sig in signals:
            proc.send_signal(sig)
        # The process ends within a second of the signal.
        self.assertEqual(proc.wait(timeout=1.0), 0)


class OptionsTest(PrivateFolder):
    def test_help_prints_the_listing_and_succeeds(self):
        for flag in ("-h", "-help", "--help"):
            result = self.run_once(flag)
            self.assertEqual(result.returncode, 0, flag)
            self.assertEqual(result.stderr, usage(BINARY), flag)
            self.assertEqual(result.stdout, "", flag)

    def test_each_option_error_prints_its_line_and_the_listing(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["-no-ui", "-token"], "flag needs an argument: -token"),
            (["-no-ui=maybe"], 'invalid boolean value "maybe" for -no-ui: parse error'),
            (["---token", "t"], "bad flag syntax: ---token"),
            (["-=x"], "bad flag syntax: -=x"),
        ]
        for args, line in cases:
            result = self.run_once(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stderr, line + "\n" + usage(BINARY), args)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "config")), "start-up never writes the configuration")


class HeadlessTest(PrivateFolder):
    def test_waits_for_a_signal_and_ends_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            proc, lines = self.start("-no-ui")
            ready, headless = self.read_lines(lines, 2)
            self.assertRegex(ready, "^" + STAMP + r"ready \(main\)\n$")
            self.assertRegex(headless, "^" + STAMP + "headless mode enabled\n$")
            time.sleep(0.3)
            self.assertIsNone(proc.poll(), "headless mode waits for a signal")
            self.assert_exits_on_signal(proc, sig)

    def test_a_second_signal_changes_nothing(self):
        proc, lines = self.start("-no-ui")
        self.read_lines(lines, 2)
        self.assert_exits_on_signal(proc, signal.SIGTERM, signal.SIGINT, signal.SIGINT)

    def test_autoconnect_without_a_token_is_fatal(self):
        result = self.run_once("-no-ui", "-autoconnect")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.splitlines()[-1], "^" + STAMP + "connect failed: empty token$")


class LogFileTest(PrivateFolder):
    def test_records_are_appended_to_a_private_file(self):
        log = os.path.join(self.dir, "logs", "sub", "varux.log")
        for run in range(2):
            proc, lines = self.start("-no-ui", "-log-file", " " + log + " ")
            deadline = time.monotonic() + 10
            while open_lines(log) < 2 * (run + 1) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assert_exits_on_signal(proc, signal.SIGINT)
            self.assertIsNone(lines.get(timeout=5), "nothing reaches standard error")
        with open(log) as f:
            text = f.read()
        record = STAMP + r"ready \(main\)\n" + STAMP + "headless mode enabled\n"
        self.assertRegex(text, "^" + record + record + "$")
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(log)).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, "logs")).st_mode), 0o700)

    def test_a_folder_that_cannot_be_created_leaves_the_log_on_standard_error(self):
        blocker = os.path.join(self.dir, "plain-file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        proc, lines = self.start("-no-ui", "-log-file", os.path.join(blocker, "sub", "varux.log"))
        ready, headless = self.read_lines(lines, 2)
        self.assertRegex(ready, "^" + STAMP + r"ready \(main\)\n$")
        self.assertRegex(headless, "^" + STAMP + "headless mode enabled\n$")
        self.assert_exits_on_signal(proc, signal.SIGTERM)
        self.assertIsNone(lines.get(timeout=5), "no error is shown")


def open_lines(path):
    try:
        with open(path) as f:
            return len(f.readlines())
    except FileNotFoundError:
        return 0


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
