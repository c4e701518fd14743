#!/usr/bin/python3
"""varux-vpn.exe under wine: what a Windows user sees at start, and a connect over
wss:// against the Python peer. Wine has no Wintun, so the connect ends at the device,
after TLS 1.3 and the auth exchange.

  smoke_test.py VARUX_VPN_EXE TRUST_ROOT_EXE     (WINEPREFIX: a prefix for this run)
VARUX_LINUX_BINARY, when set, is the Linux build whose usage listing must match.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "peer")
PYTHON = "/usr/bin/python3"
EXE, TRUST_ROOT = sys.argv[1], sys.argv[2]
# Wine passes the Unix environment on: no proxy may stand between the client and the peer.
ENV = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
ENV["WINEDEBUG"] = "-all"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    """One Windows program under wine. Its output goes to files: a pipe from wine
    stays open while wineserver lives."""

    def __init__(self, args, folder):
        self.out = os.path.join(folder, "stdout")
        self.err = os.path.join(folder, "stderr")
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.process = subprocess.Popen(["wine", *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            env=ENV)

    def finish(self, timeout=60):
        status = self.process.wait(timeout)
        subprocess.run(["wineserver", "-w"], env=ENV, check=True)
        return status, self.read(self.out), self.read(self.err)

    def stderr_once(self, text, timeout=60):
        """Waits until standard error holds text; returns all of it."""
        deadline = time.monotonic() + timeout
        while text not in self.read(self.err):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError(f"no {text!r} on standard error:\n{self.read(self.err)}")
            time.sleep(0.2)
        return self.read(self.err)

    def kill(self):
        # Ends every process of this run's own prefix, and only those.
        subprocess.run(["wineserver", "-k"], env=ENV)
        self.process.wait(30)
        subprocess.run(["wineserver", "-w"], env=ENV)

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def with_app_data(value, *args):
    """cmd's arguments that run the client with AppData set to value, or removed when None:
    wine gives every program its own AppData, whatever the Unix environment holds."""
    assignment = "set AppData=" + (value or "")
    return ["cmd", "/c", assignment + "&& " + " ".join([windows_path(EXE), *args])]


class SmokeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varux-wine-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def test_usage_listing_is_the_same_bytes_as_on_linux(self):
        status, out, err = Wine([EXE, "-h"], self.dir).finish()
        self.assertEqual((status, out), (0, ""))
        first, _, rest = err.partition("\n")
        self.assertRegex(first, r"^Usage of .*varux-vpn\.exe:$")
        self.assertNotIn("\r", err)
        self.assertIn("  -no-ui\n", rest)
        linux = os.environ.get("VARUX_LINUX_BINARY")
        if linux:
            want = subprocess.run([linux, "-h"], capture_output=True, text=True)
            self.assertEqual(want.returncode, status)
            self.assertEqual(want.stderr.partition("\n")[2], rest)

    def test_headless_connect_saves_the_settings_in_app_data(self):
        app_data = os.path.join(self.dir, "roaming")
        os.mkdir(app_data)
        client = Wine(with_app_data(windows_path(app_data), "-no-ui", "-autoconnect",
                                    "-server", "ws://127.0.0.1:9/plain", "-token", "tok"), self.dir)
        try:
            log = client.stderr_once("connection failed")
        finally:
            client.kill()
        self.assertIn("headless mode enabled", log)
        with open(os.path.join(app_data, "varux-vpn-desktop", "main.json")) as f:
            saved = json.load(f)
        self.assertEqual(saved["server_url"], "ws://127.0.0.1:9/plain")
        self.assertEqual(saved["token"], "tok")

    def test_without_app_data_headless_starts_and_a_connect_cannot_save(self):
        status, _, err = Wine(with_app_data(None, "-no-ui", "-autoconnect", "-server", "ws://127.0.0.1:9/x",
                                            "-token", "t"),
                              self.dir).finish()
        self.assertEqual(status, 1)
        self.assertIn("ready (", err)
        self.assertIn("headless mode enabled", err)
        self.assertIn("connect failed: save config: %AppData% is not defined\n", err)

    def test_connect_over_tls_authenticates_then_needs_wintun(self):
        subprocess.run([PYTHON, os.path.join(PEER, "node.py"), "certs", self.dir, "node=DNS:localhost"], check=True)
        status, _, err = Wine([TRUST_ROOT, windows_path(os.path.join(self.dir, "ca.pem"))], self.dir).finish()
        self.assertEqual(status, 0, err)

        script = os.path.join(self.dir, "script.json")
        record = os.path.join(self.dir, "record.jsonl")
        reply = {"type": "auth_ok", "client_ip": "10.8.0.2", "server_ip": "10.8.0.1", "authenticated_by": "wine"}
        with open(script, "w") as f:
            json.dump({"steps": [{"do": "wait_message"}, {"do": "send_text", "text": json.dumps(reply)}]}, f)
        node = subprocess.Popen([PYTHON, os.path.join(PEER, "node.py"), "serve", "--script", script,
                                 "--record", record, "--tls-cert", os.path.join(self.dir, "node.pem"),
                                 "--tls-key", os.path.join(self.dir, "node.key")],
                                stdout=subprocess.PIPE, text=True)
        try:
            port = int(node.stdout.readline().split()[1])
            url = f"wss://localhost:{port}/node"
            client = Wine(with_app_data(windows_path(self.dir), "-no-ui", "-autoconnect", "-server", url,
                                        "-token", "secret-token"), self.dir)
            try:
                log = client.stderr_once("create tun: ")
            finally:
                client.kill()
        finally:
            node.terminate()
            node.wait()
            node.stdout.close()
        with open(record) as f:
            events = [json.loads(line) for line in f if line.strip()]
        # The node also sees the coordinator query the client derives from the URL.
        upgrades = [e for e in events if e["event"] == "request" and e["line"].startswith("GET /node ")]
        self.assertEqual(len(upgrades), 1, log)
        self.assertEqual(upgrades[0]["tls"], "TLSv1.3")
        auth = json.loads(bytes.fromhex(next(e for e in events if e["event"] == "message")["payload"]))
        self.assertEqual(auth["token"], "secret-token")
        self.assertIn("ws e2ee: ", log)  # the auth reply was read and accepted
        self.assertIn("create tun: Error creating interface: ", log)
        self.assertNotIn("secret-token", log)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
