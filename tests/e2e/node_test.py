"""End to end: varux-node in a server namespace, the real client, headless, in a
client namespace; the client finds the node through the node's own coordinator
answer, pings through the tunnel and ends on an interrupt, sealed and bare.

Usage: node_test.py CLIENT_BINARY NODE_BINARY [unittest arguments]
"""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_test  # noqa: E402
from netns import SERVER_ADDR  # noqa: E402

NODE = ""


class NodeTest(tunnel_test.Harness):

    def start_node(self, *extra):
        tokens = os.path.join(self.dir, "tokens")
        with open(tokens, "w") as f:
            f.write("secret varux-node\n")
        node = tunnel_test.Process(self.ns.command(self.ns.server, NODE, "--listen", f"{SERVER_ADDR}:0",
                                                   "--tun", "vxnode0", "--tokens", tokens, *extra))
        self.peers.append(node)
        line = node.first_line()
        self.assertTrue(line.startswith("port "), line)
        return node, int(line.split()[1])

    def test_client_connects_through_the_node_pings_and_disconnects(self):
        for name, extra, e2ee_line in (("sealed", [], "ws e2ee: enabled"), ("bare", ["--no-e2ee"], "ws e2ee: disabled")):
            with self.subTest(name):
                self.fresh_world()
                node, port = self.start_node("--mtu", "1380", *extra)
                self.start_client(f"ws://{SERVER_ADDR}:{port}/server/great/con", token="secret")
                self.wait_for_log("connected as ")
                lines = self.log_lines()
                self.assertIn("coordinator selected node: varux-node", lines)
                self.assertIn(e2ee_line, lines)
                self.assertEqual(lines[-1], "connected as varux- (10.8.0.2)")
                self.assertIn("mtu 1380", self.client_ns("ip", "-o", "link", "show", "dev", tunnel_test.CLIENT_TUN).stdout)

                result = self.ping()
                self.assertEqual(result.returncode, 0, result.stdout)
                big = self.client_ns("ping", "-c", "1", "-s", "1300", "-W", "2", "10.8.0.1", check=False)
                self.assertEqual(big.returncode, 0, big.stdout)

                status, _ = self.interrupt_client()
                self.assertEqual(status, 0)
                self.assertEqual(self.log_lines()[-1], "disconnected")
                self.assert_torn_down()
                node.proc.send_signal(signal.SIGINT)
                self.assertEqual(node.proc.wait(10), 0)

    def test_wrong_token_is_refused(self):
        _, port = self.start_node()
        # The coordinator answers 401, the client falls back to the configured URL, and the
        # node refuses the auth message.
        self.start_client(f"ws://{SERVER_ADDR}:{port}/node/con", token="wrong")
        self.wait_for_log("connection failed: ")
        self.assertEqual(self.log_lines()[-1], "connection failed: invalid token")
        self.assert_torn_down()


if __name__ == "__main__":
    tunnel_test.BINARY = sys.argv.pop(1)
    NODE = sys.argv.pop(1)
    unittest.main()
