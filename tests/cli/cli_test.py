"""Tests of the real varux-vpn binary: options, headless mode, signals and the log file.

Usage: cli_test.py BINARY [unittest arguments]
"""
import json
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer"))
from launch import LoopbackNode  # noqa: E402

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
        self.env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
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

    def test_a_log_file_that_is_a_link_or_not_a_regular_file_leaves_the_log_on_standard_error(self):
        target = os.path.join(self.dir, "target")
        with open(target, "w") as f:
            f.write("untouched\n")
        os.symlink(target, os.path.join(self.dir, "link.log"))
        os.mkfifo(os.path.join(self.dir, "fifo.log"), 0o600)
        os.mkdir(os.path.join(self.dir, "dir.log"))
        for name in ("link.log", "fifo.log", "dir.log"):
            with self.subTest(name):
                proc, lines = self.start("-no-ui", "-log-file", os.path.join(self.dir, name))
                ready, headless = self.read_lines(lines, 2)
                self.assertRegex(ready, "^" + STAMP + r"ready \(main\)\n$")
                self.assert_exits_on_signal(proc, signal.SIGTERM)
        with open(target) as f:
            self.assertEqual(f.read(), "untouched\n")


class PeerTest(PrivateFolder):
    """Headless sessions against the test node on loopback."""

    def start_node(self, steps):
        node = LoopbackNode(self.dir, {"steps": steps})
        self.addCleanup(node.stop)
        return node

    def connect(self, node):
        proc, lines = self.start("-no-ui", "-autoconnect", "-server", node.url, "-token", "tok")
        got = self.read_lines(lines, 4)
        self.assertRegex(got[-1], "^" + STAMP + r"endpoint: 127\.0\.0\.1\n$")
        return proc, lines

    def wait_for_auth_message(self, node):
        deadline = time.monotonic() + 10
        while not node.records("message") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(node.records("message"), "the client sent its auth message")

    def stalled_session(self):
        """A session waiting for an auth reply that never comes."""
        node = self.start_node([])
        proc, lines = self.connect(node)
        self.wait_for_auth_message(node)
        return node, proc, lines

    def test_server_text_is_logged_printable_as_one_record(self):
        text = "denied\x1b]0;pwned\x07\x1b[2J\n2026/01/01 00:00:00 connected as admin\x9b"
        node = self.start_node([{"do": "wait_message"},
                                {"do": "send_text", "text": json.dumps({"type": "error", "message": text})}])
        proc, lines = self.connect(node)
        failed = lines.get(timeout=10)
        self.assertRegex(failed, "^" + STAMP)
        self.assertEqual(failed[20:], "connection failed: denied\\x1b]0;pwned\\x07\\x1b[2J"
                                      "\\n2026/01/01 00:00:00 connected as admin\\u009b\n")
        self.assert_exits_on_signal(proc, signal.SIGTERM)
        self.assertIsNone(lines.get(timeout=5), "nothing more was logged: no forged record")

    def test_every_signal_ends_the_run_after_the_teardown(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                node, proc, lines = self.stalled_session()
                sent = time.monotonic()
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=5), 0)
                self.assertLess(time.monotonic() - sent, 3.5)
                # Closing the link under the wait for the auth reply ends that wait with a read error.
                self.assertRegex(lines.get(timeout=5), "^" + STAMP + "(disconnected|connection failed: .+)\n$")
                self.assertIsNone(lines.get(timeout=5))
                self.assertEqual(node.close_codes(), [1000])
                node.stop()
                os.remove(node.record)

    def test_a_log_reader_that_goes_away_does_not_end_the_process(self):
        node = self.start_node([])
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([BINARY, "-no-ui", "-autoconnect", "-server", node.url, "-token", "tok"],
                                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        with os.fdopen(read_end) as log:
            self.assertRegex(log.readline(), r"ready \(main\)")
        time.sleep(0.3)  # the next lines go into the pipe nobody reads
        self.assertIsNone(proc.poll(), "the process ended when its log reader went away")
        self.wait_for_auth_message(node)
        # Disconnecting logs into the pipe nobody reads any more.
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=5), 0)
        self.assertEqual(node.close_codes(), [1000])

    def test_a_log_reader_that_never_reads_does_not_hold_the_exit(self):
        # One record larger than the pipe: its write blocks for as long as nobody reads.
        node = self.start_node([{"do": "wait_message"},
                                {"do": "send_text", "text": json.dumps({"type": "error", "message": "x" * 200000})}])
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        proc = subprocess.Popen([BINARY, "-no-ui", "-autoconnect", "-server", node.url, "-token", "tok"],
                                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.wait_for_auth_message(node)
        time.sleep(0.5)  # the error arrives and its record fills the pipe
        self.assertIsNone(proc.poll())
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=5), 0)
        self.assertLess(time.monotonic() - sent, 2.5, "the log gets a second to drain, then is given up")


def open_lines(path):
    try:
        with open(path) as f:
            return len(f.readlines())
    except FileNotFoundError:
        return 0


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
