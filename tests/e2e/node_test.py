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

# Holds N connections to the node open, asks the coordinator, releases them on a line
# from standard input and asks again; prints each answer's status or failure.
HOLDER = """
import socket, sys, time, urllib.request
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
held = [socket.create_connection((host, port)) for _ in range(n)]
time.sleep(0.5)
def ask():
    url = f"http://{host}:{port}/client/api/resolve-node"
    try:
        return str(urllib.request.urlopen(urllib.request.Request(url, headers={"Authorization": "Bearer secret"}),
                                          timeout=4).status)
    except Exception as e:
        return type(e).__name__
print(ask(), flush=True)
sys.stdin.readline()
for s in held:
    s.close()
time.sleep(1.5)
print(ask(), flush=True)
"""

# Authenticates with the node, then closes with a reason holding a terminal command.
CLOSER = """
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1]) as ws:
        await ws.send(json.dumps({"type": "auth", "token": "secret"}))
        print(json.loads(await ws.recv())["type"], flush=True)
        await ws.close(code=1000, reason="\\x1b[2Jcleared")
asyncio.run(main())
"""


class NodeTest(tunnel_test.Harness):

    def tokens_file(self):
        tokens = os.path.join(self.dir, "tokens")
        with open(tokens, "w") as f:
            f.write("secret varux-node\n")
        return tokens

    def start_node(self, *extra):
        node = tunnel_test.Process(self.ns.command(self.ns.server, NODE, "--listen", f"{SERVER_ADDR}:0",
                                                   "--tun", "vxnode0", "--tokens", self.tokens_file(), *extra))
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

    def test_what_a_client_sends_reaches_the_nodes_log_printable(self):
        node, port = self.start_node("--no-e2ee")
        closer = subprocess.run(self.ns.command(self.ns.client, "/usr/bin/python3", "-c", CLOSER,
                                                f"ws://{SERVER_ADDR}:{port}/node/con"),
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(closer.stdout.strip(), "auth_ok", closer.stderr)
        node.proc.send_signal(signal.SIGINT)
        self.assertEqual(node.proc.wait(10), 0)
        log = node.proc.stdout.read()
        self.assertIn("gone: websocket: close 1000: \\x1b[2Jcleared\n", log)
        self.assertNotIn("\x1b", log)

    def cpu_seconds(self, pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def test_busy_node_refuses_or_waits_without_spinning_and_recovers(self):
        for name, limits, held in (("connection limit", ["--max-connections", "2"], 2),
                                   ("out of descriptors", [], 40)):
            with self.subTest(name):
                self.fresh_world()
                # prlimit execs the node, so the process is the node itself.
                node = tunnel_test.Process(self.ns.command(self.ns.server, "prlimit", "--nofile=24", NODE,
                                                           "--listen", f"{SERVER_ADDR}:0", "--tun", "vxnode0",
                                                           "--tokens", self.tokens_file(), *limits))
                self.peers.append(node)
                port = int(node.first_line().split()[1])
                holder = subprocess.Popen(self.ns.command(self.ns.client, "/usr/bin/python3", "-c", HOLDER,
                                                          SERVER_ADDR, str(port), str(held)),
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                self.addCleanup(holder.kill)
                cpu_before = self.cpu_seconds(node.proc.pid)
                self.assertNotEqual(holder.stdout.readline().strip(), "200")
                self.assertLess(self.cpu_seconds(node.proc.pid) - cpu_before, 0.5)
                holder.stdin.write("\n")
                holder.stdin.flush()
                self.assertEqual(holder.stdout.readline().strip(), "200")
                holder.wait(5)
                node.proc.send_signal(signal.SIGINT)
                self.assertEqual(node.proc.wait(10), 0)
                log = node.proc.stdout.read()
                if held > 2:
                    retries = log.count("next try in")
                    self.assertTrue(1 <= retries <= 20, log)
                else:
                    self.assertIn("refused: 2 connections already", log)


if __name__ == "__main__":
    tunnel_test.BINARY = sys.argv.pop(1)
    NODE = sys.argv.pop(1)
    unittest.main()
