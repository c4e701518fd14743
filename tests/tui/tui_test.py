"""Tests of the real varux-vpn terminal interface, driven inside tmux.

Each test runs its own tmux server on a private socket and kills it afterwards.
Usage: tui_test.py BINARY [unittest arguments]
"""
import itertools
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer"))
from launch import LoopbackNode  # noqa: E402

BINARY = ""
SERVERS = itertools.count()
COMMANDS = "Commands: Ctrl+S save | c connect | d disconnect | Tab switch field | q quit"
TITLE = "varux VPN Desktop [MAIN]"
STAMP = r"\[\d\d:\d\d:\d\d\] "
REVERSE = "\x1b[7m"


def default_url():
    return f"wss://{os.environ['VARUX_DEFAULT_HOST']}/server/great/con"


class Pane:
    """One tmux server with one pane running a plain shell."""

    def __init__(self, folder, width, height):
        self.folder = folder
        self.socket = f"varux-tui-{os.getpid()}-{next(SERVERS)}"
        env = {k: v for k, v in os.environ.items() if k != "TMUX" and not k.lower().endswith("_proxy")}
        env.update(HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"), PS1="$ ")
        self.tmux("new-session", "-d", "-s", "main", "-x", str(width), "-y", str(height),
                  "bash --norc --noprofile", env=env)

    def tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], env=env,
                              capture_output=True, text=True, check=True, timeout=10).stdout

    def kill(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=10)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "main", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "main", "-l", text)

    def lines(self, styles=False):
        out = self.tmux("capture-pane", "-p", "-t", "main", *(["-e"] if styles else []))
        return out.split("\n")[:-1]

    def screen(self):
        return "\n".join(self.lines())

    def wait_for(self, predicate, what, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.lines()):
                return self.lines()
            time.sleep(0.05)
        raise AssertionError(f"screen never showed {what}:\n{self.screen()}")

    def wait_for_line(self, pattern, timeout=10):
        rx = re.compile(pattern)
        return self.wait_for(lambda lines: any(rx.fullmatch(l) for l in lines), repr(pattern), timeout)

    def shell_pid(self):
        return int(self.tmux("display-message", "-p", "-t", "main", "#{pane_pid}").strip())


class TerminalTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=f"varux-tui-{os.getpid()}-")
        self.log = os.path.join(self.dir, "process.log")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir], check=True)

    def open_pane(self, width=100, height=40):
        pane = Pane(self.dir, width, height)
        self.addCleanup(pane.kill)
        return pane

    def run_client(self, pane, *args, log_file=True):
        """Runs the binary in the pane between two stty snapshots and a marker line."""
        before, after = os.path.join(self.dir, "stty.before"), os.path.join(self.dir, "stty.after")
        for f in (before, after):
            if os.path.exists(f):
                os.remove(f)
        argv = [BINARY, *args] + (["-log-file", self.log] if log_file else [])
        pane.type(f"ulimit -c 0; stty -a > {before}; echo marker-before-run; "
                  f"{shlex.join(argv)}; echo \"exit=$?\"; stty -a > {after}")
        pane.keys("Enter")
        pane.wait_for_line("Logs:")  # the title may be cut off in a small window
        return before, after

    def client_pid(self, pane):
        shell = pane.shell_pid()
        with open(f"/proc/{shell}/task/{shell}/children") as f:
            children = f.read().split()
        self.assertEqual(len(children), 1, "the shell should run the client alone")
        return int(children[0])

    def wait_for_exit(self, pane, stty_files):
        lines = pane.wait_for_line(r"exit=\d+")
        # The typed command line may wrap so that one of its rows starts with "exit=" too.
        status = int(next(l for l in lines if re.fullmatch(r"exit=\d+", l))[5:])
        before, after = stty_files
        deadline = time.monotonic() + 5
        # The shell creates the file before stty has written to it.
        while not (os.path.exists(after) and os.path.getsize(after) > 0) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(before) as b, open(after) as a:
            self.assertEqual(b.read(), a.read(), "terminal mode differs after the run")
        return status, lines

    def read_log(self):
        with open(self.log) as f:
            return f.read()

    def start_node(self, steps):
        node = LoopbackNode(self.dir, {"steps": steps})
        self.addCleanup(node.stop)
        return node

    def wait_for_auth_message(self, node):
        deadline = time.monotonic() + 10
        while not node.records("message") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(node.records("message"), "the client sent its auth message")

    def focused_fields(self, pane):
        """Indexes of the fields whose line shows the reverse-video cursor."""
        lines = pane.lines(styles=True)
        return [i for i in range(3) if REVERSE in lines[2 + i]]


class ScreenTest(TerminalTest):
    def test_start_screen_is_the_view(self):
        pane = self.open_pane()
        self.run_client(pane)
        lines = pane.wait_for_line(STAMP + r"ready \(main\)")
        want = [TITLE, "", f"Server URL: {default_url()}", "Token     : token", "Interface : varux-vpn", "",
                "Status: Disconnected", "", COMMANDS, "", "Logs:"]
        self.assertEqual(lines[:11], want)
        self.assertRegex(lines[11], STAMP + r"ready \(main\)")
        self.assertEqual(lines[12:], [""] * (len(lines) - 12))
        styled = pane.lines(styles=True)
        self.assertIn("38;5;240m", styled[3], "the token placeholder is grey")
        self.assertEqual(self.focused_fields(pane), [0])
        self.assertIn(f"{default_url()}{REVERSE} ", styled[2], "the cursor follows the server URL")

    def test_typing_tab_shift_tab_and_save(self):
        pane = self.open_pane()
        self.run_client(pane, "-token", "abc", "-ifname", "tun-x")
        pane.wait_for_line(re.escape("Token     : ***"))
        pane.wait_for_line(re.escape("Interface : tun-x"))

        pane.type("/x")
        pane.wait_for_line(re.escape(f"Server URL: {default_url()}/x"))
        pane.keys("Tab")
        pane.wait_for(lambda _: self.focused_fields(pane) == [1], "the focus on the token")
        pane.type("ZZ")
        pane.wait_for_line(re.escape("Token     : *****"))
        pane.keys("BTab")
        pane.wait_for(lambda _: self.focused_fields(pane) == [0], "the focus back on the server URL")
        pane.type("y")
        pane.wait_for_line(re.escape(f"Server URL: {default_url()}/xy"))
        pane.keys("BTab")  # from the first field round to the last
        pane.wait_for(lambda _: self.focused_fields(pane) == [2], "the focus on the interface")
        pane.type("9")
        pane.wait_for_line(re.escape("Interface : tun-x9"))

        pane.keys("C-s")
        pane.wait_for_line(STAMP + "config updated")
        with open(os.path.join(self.dir, "config", "varux-vpn-desktop", "main.json")) as f:
            saved = json.load(f)
        self.assertEqual(saved, {"server_url": f"{default_url()}/xy", "token": "abcZZ", "if_name": "tun-x9"})
        self.assertIn("config updated", self.read_log())

    def test_connect_without_token_shows_the_error_until_disconnect(self):
        pane = self.open_pane()
        self.run_client(pane)
        # A bracketed paste is text for the field: its c, d and q run no command.
        pane.tmux("set-buffer", "-b", "paste", "cdq")
        pane.tmux("paste-buffer", "-p", "-b", "paste", "-t", "main")
        lines = pane.wait_for_line(re.escape(f"Server URL: {default_url()}cdq"))
        self.assertNotIn("Error: empty token", lines)
        pane.keys("C-u")  # empty again: the placeholder shows
        pane.wait_for_line(re.escape(f"Server URL: {default_url()}"))
        pane.type("c")
        lines = pane.wait_for_line("Error: empty token")
        at = lines.index("Error: empty token")
        self.assertEqual(lines[at - 1], "Status: Disconnected")
        self.assertEqual(lines[at + 2], COMMANDS)
        self.assertEqual(lines[2], f"Server URL: {default_url()}", "the c was not typed")
        pane.type("d")
        lines = pane.wait_for(lambda ls: "Error: empty token" not in ls, "the error line gone")
        self.assertEqual(lines[6:9], ["Status: Disconnected", "", COMMANDS])

    def test_small_window_shows_the_bottom_and_cuts_lines_then_follows_a_resize(self):
        pane = self.open_pane(width=60, height=12)
        self.run_client(pane)
        lines = pane.wait_for_line(STAMP + r"ready \(main\)")
        # 13 lines of text in 12 rows: the title is the first to go.
        self.assertEqual(lines[0], "")
        self.assertEqual(lines[1], f"Server URL: {default_url()}")
        self.assertEqual(lines[7], COMMANDS[:60])
        self.assertEqual(lines[11], "")
        pane.tmux("resize-window", "-t", "main", "-x", "100", "-y", "40")
        lines = pane.wait_for_line(re.escape(TITLE))
        self.assertEqual(lines[8], COMMANDS)


    def test_server_text_shows_as_text_and_never_drives_the_terminal(self):
        text = "no\x1b]2;pwned\x07\x1b[2J\x1b[1;1Hfake\nStatus: Connected"
        node = self.start_node([{"do": "wait_message"},
                                {"do": "send_text", "text": json.dumps({"type": "error", "message": text})}])
        pane = self.open_pane()
        self.run_client(pane, "-server", node.url, "-token", "tok")
        title = pane.tmux("display-message", "-p", "-t", "main", "#{pane_title}")
        pane.type("c")
        shown = STAMP + re.escape(r"connection failed: no\x1b]2;pwned\x07\x1b[2J\x1b[1;1Hfake\nStatus: Connected")
        lines = pane.wait_for_line(shown)
        self.assertEqual(lines[0], TITLE, "the screen was not cleared or painted over")
        self.assertEqual(lines[6], "Status: Disconnected")
        self.assertEqual([l for l in lines if l.startswith("Status:")], ["Status: Disconnected"])
        self.assertEqual(pane.tmux("display-message", "-p", "-t", "main", "#{pane_title}"), title)


class ExitTest(TerminalTest):
    def test_quit_gives_the_previous_screen_back(self):
        pane = self.open_pane()
        stty = self.run_client(pane, log_file=False)
        pane.type("q")
        status, lines = self.wait_for_exit(pane, stty)
        self.assertEqual(status, 0)
        self.assertIn("marker-before-run", lines)
        self.assertNotIn(TITLE, lines)
        # The process log went to the terminal: it was held back while the view was up.
        marker = lines.index("marker-before-run")
        self.assertRegex(lines[marker + 1], r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ready \(main\)")

    def test_every_way_out_restores_the_terminal(self):
        ways = [
            ("q", lambda pane, pid: pane.type("q"), 0, None),
            ("ctrl+c", lambda pane, pid: pane.keys("C-c"), 0, None),
            ("SIGTERM", lambda pane, pid: os.kill(pid, signal.SIGTERM), 0, None),
            ("SIGINT", lambda pane, pid: os.kill(pid, signal.SIGINT), 1, "ui error: program was interrupted"),
            ("SIGSEGV", lambda pane, pid: os.kill(pid, signal.SIGSEGV), 128 + signal.SIGSEGV, None),
        ]
        for name, end, want_status, want_log in ways:
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.remove(self.log)
                pane = self.open_pane()
                stty = self.run_client(pane)
                pane.wait_for_line(STAMP + r"ready \(main\)")
                end(pane, self.client_pid(pane))
                status, lines = self.wait_for_exit(pane, stty)
                self.assertEqual(status, want_status)
                self.assertIn("marker-before-run", lines)
                self.assertNotIn(TITLE, lines)
                if want_log:
                    self.assertRegex(self.read_log().splitlines()[-1], re.escape(want_log) + "$")

    def test_every_way_out_waits_for_the_session_teardown(self):
        ways = [
            ("q", lambda pane, pid: pane.type("q"), 0),
            ("ctrl+c", lambda pane, pid: pane.keys("C-c"), 0),
            ("SIGTERM", lambda pane, pid: os.kill(pid, signal.SIGTERM), 0),
            ("SIGHUP", lambda pane, pid: os.kill(pid, signal.SIGHUP), 0),
            ("SIGINT", lambda pane, pid: os.kill(pid, signal.SIGINT), 1),
        ]
        for name, end, want_status in ways:
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.remove(self.log)
                node = self.start_node([])  # never answers the auth message
                pane = self.open_pane()
                stty = self.run_client(pane, "-server", node.url, "-token", "tok")
                pane.type("c")
                self.wait_for_auth_message(node)
                sent = time.monotonic()
                end(pane, self.client_pid(pane))
                status, lines = self.wait_for_exit(pane, stty)
                self.assertLess(time.monotonic() - sent, 3.5)
                self.assertEqual(status, want_status)
                self.assertNotIn(TITLE, lines)
                ends = [l for l in self.read_log().splitlines() if re.match(r"\S+ \S+ (disconnected|connection failed: )", l)]
                self.assertEqual(len(ends), 1, "the session's teardown ended before the process")
                self.assertEqual(node.close_codes(), [1000])
                node.stop()
                os.remove(node.record)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
