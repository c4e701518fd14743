#!/usr/bin/python3
"""varux-vpn.exe's terminal interface under wine, driven inside tmux: the start screen,
typing with an arrow key between, Tab, Ctrl+S, and q, which ends the program normally;
and Ctrl+C, which ends a headless connect after its teardown.

  console_test.py VARUX_VPN_EXE

Wine started from a terminal uses that terminal as its console and hands the program
key records, as a Windows console does. The run gets a wine prefix of its own, so ending
its wineserver touches nothing else.
"""
import glob
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tui"))
from tui_test import Pane, default_url  # noqa: E402

EXE = ""
TITLE = "varux VPN Desktop [MAIN]"
# Wine sets up a fresh prefix before the program starts: most of a minute on a busy machine.
START_LIMIT = 300


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=f"varux-wine-console-{os.getpid()}-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir], check=True)
        self.env = dict(os.environ, WINEPREFIX=os.path.join(self.dir, "prefix"), WINEDEBUG="-all")
        # Runs before the folder goes: ends this prefix's wine processes, and only those.
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        self.pane = Pane(self.dir, 100, 40)
        self.addCleanup(self.pane.kill)

    def start_client(self, *args, shows=re.escape(TITLE)):
        command = shlex.join(["env", f"WINEPREFIX={self.env['WINEPREFIX']}", "WINEDEBUG=-all", "wine", EXE, *args])
        self.pane.type(f"{command}; echo \"exit=$?\"")
        self.pane.keys("Enter")
        self.pane.wait_for_line(shows, timeout=START_LIMIT)

    def test_ctrl_c_ends_a_headless_connect_after_its_teardown(self):
        # A node that takes the connection and never answers holds the session in its start.
        with socket.create_server(("127.0.0.1", 0)) as node:
            port = node.getsockname()[1]
            self.start_client("-no-ui", "-autoconnect", "-server", f"ws://127.0.0.1:{port}/x", "-token", "t",
                              shows=r".* headless mode enabled")
            node.settimeout(START_LIMIT)
            link, _ = node.accept()
            with link:
                self.pane.keys("C-c")
                # Only the program's own handler tears the session down and logs it; wine's
                # default would end the process at once.
                self.pane.wait_for_line(r".* (disconnected|connection failed: .+)", timeout=60)
                lines = self.pane.wait_for_line(r"(\^C)?exit=\d+", timeout=60)
        self.assertTrue(any(re.fullmatch(r"(\^C)?exit=0", l) for l in lines), "\n".join(lines))

    def saved_settings(self):
        """The settings file in the prefix's own AppData (wine sets AppData per program)."""
        found = glob.glob(os.path.join(self.env["WINEPREFIX"], "drive_c", "users", "*", "AppData", "Roaming",
                                       "varux-vpn-desktop", "main.json"))
        self.assertEqual(len(found), 1, "one settings file in the prefix")
        with open(found[0]) as f:
            return json.load(f)

    def test_start_screen_then_edit_with_an_arrow_key_save_and_q(self):
        self.start_client()
        # Wine's console repaints the fields' lines only in part (a wine fault: the same
        # bytes paint whole lines in a VT terminal), so only the lines it shows whole are
        # read, and the edits are read back from the saved file.
        for want in [re.escape("Commands: Ctrl+S save | c connect | d disconnect | Tab switch field | q quit"),
                     "Logs:", r"\[\d\d:\d\d:\d\d\] ready \(main\)"]:
            self.pane.wait_for_line(want)
        self.pane.type("/ab")
        self.pane.keys("Left")
        self.pane.type("X")
        self.pane.keys("Tab")
        self.pane.type("tok")
        self.pane.keys("C-s")
        self.pane.wait_for_line(r"\[\d\d:\d\d:\d\d\] config updated", timeout=60)
        self.assertEqual(self.saved_settings(),
                         {"server_url": default_url() + "/aXb", "token": "tok", "if_name": "varux-vpn"})
        self.pane.type("q")
        lines = self.pane.wait_for_line(r"exit=\d+", timeout=60)
        self.assertIn("exit=0", lines, "q quit the interface normally")

if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()
