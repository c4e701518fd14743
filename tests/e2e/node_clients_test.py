"""End to end: one varux-node over wss:// and several real clients at once, each in
its own namespace on a bridge to the node's namespace.

Usage: node_clients_test.py CLIENT_BINARY NODE_BINARY [unittest arguments]
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import SERVER_ADDR, NamespaceStar, sh  # noqa: E402
from tls_files import make_node_certificate  # noqa: E402
from tunnel_test import STAMP, Process  # noqa: E402

CLIENT = ""
NODE = ""
CLIENT_TUN = "vxtun0"
NODE_ADDR = "10.8.0.1"
TOKENS = "# token, label\nalpha-token alpha-user\nbeta-token  beta-user\n"


class Client:
    """One headless client in its namespace, with its own configuration folder and log."""

    def __init__(self, test, ns, token, ca):
        self.ns = ns
        self.log = os.path.join(test.dir, f"{ns}.log")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(test.dir, ns), SSL_CERT_FILE=ca)
        env.pop("VARUX_E2EE_REQUIRED", None)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, CLIENT, "-no-ui", "-autoconnect", "-server",
             f"wss://{SERVER_ADDR}:{test.port}/server/great/con", "-token", token, "-ifname", CLIENT_TUN,
             "-log-file", self.log],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.end)

    def end(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)

    def lines(self):
        try:
            with open(self.log) as f:
                return [STAMP.sub("", line) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def wait_for(self, prefix, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [line for line in self.lines() if line.startswith(prefix)]
            if found:
                return found[-1]
            time.sleep(0.05)
        raise AssertionError(f"{self.ns}: no log line {prefix!r} within {timeout}s; log: {self.lines()}")

    def run(self, *args):
        return sh("ip", "netns", "exec", self.ns, *args, check=False)

    def ping(self, addr, count=5):
        return self.run("ping", "-c", str(count), "-i", "0.2", "-W", "1", addr)

    def packets_from_node(self):
        """Packets the client has written into its tunnel device, i.e. received from the node."""
        link = json.loads(self.run("ip", "-s", "-j", "link", "show", "dev", CLIENT_TUN).stdout)
        return link[0]["stats64"]["rx"]["packets"]


class NodeClientsTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=f"varux-e2e-{os.getpid()}-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.ns = NamespaceStar(3, tag=f"{os.getpid() % 100000}")
        self.ns.__enter__()
        self.addCleanup(self.ns.remove)
        # The node's host forwards nothing: a packet written into its tunnel device that is
        # addressed to another client is the host's to route, and this host does not.
        sh("ip", "netns", "exec", self.ns.server, "sysctl", "-q", "-w", "net.ipv4.ip_forward=0")
        self.ca, cert, key = make_node_certificate(self.dir, SERVER_ADDR)
        tokens = os.path.join(self.dir, "tokens")
        with open(tokens, "w") as f:
            f.write(TOKENS)
        self.node = Process(["ip", "netns", "exec", self.ns.server, NODE, "--listen", f"{SERVER_ADDR}:0",
                             "--tun", "vxnc0", "--tokens", tokens, "--cert", cert, "--key", key])
        self.addCleanup(self.node.stop)
        line = self.node.first_line()
        self.assertTrue(line.startswith("port "), line)
        self.port = int(line.split()[1])

    def client(self, k, token):
        return Client(self, self.ns.clients[k], token, self.ca)

    def test_clients_get_their_own_addresses_and_only_their_own_packets(self):
        alpha = self.client(0, "alpha-token")
        self.assertEqual(alpha.wait_for("connected as "), "connected as alpha- (10.8.0.2)")
        beta = self.client(1, "beta-token")
        self.assertEqual(beta.wait_for("connected as "), "connected as beta-u (10.8.0.3)")
        for c in (alpha, beta):
            self.assertIn("ws e2ee: enabled", c.lines())
            self.assertIn("coordinator selected node: varux-node", c.lines())

        seen_by_beta = beta.packets_from_node()
        result = alpha.ping(NODE_ADDR)
        self.assertEqual(result.returncode, 0, result.stdout)
        # The node routes by destination: alpha's echo replies go to alpha alone, and its
        # packets for beta's address stop at the node's host, which does not forward them.
        self.assertNotEqual(alpha.ping("10.8.0.3", count=3).returncode, 0)
        self.assertEqual(beta.packets_from_node(), seen_by_beta)
        result = beta.ping(NODE_ADDR)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(beta.packets_from_node(), seen_by_beta + 5)

    def test_a_token_in_use_is_refused_until_its_client_leaves(self):
        alpha = self.client(0, "alpha-token")
        alpha.wait_for("connected as ")
        second = self.client(2, "alpha-token")
        self.assertEqual(second.wait_for("connection failed: "), "connection failed: token already in use")
        second.end()

        alpha.proc.send_signal(signal.SIGINT)
        self.assertEqual(alpha.proc.wait(10), 0)
        again = self.client(2, "alpha-token")
        self.assertEqual(again.wait_for("connected as "), "connected as alpha- (10.8.0.2)")
        result = again.ping(NODE_ADDR, count=2)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    CLIENT = sys.argv.pop(1)
    NODE = sys.argv.pop(1)
    unittest.main()
