"""End to end with the tunnel devices' offloads: the real client and varux-node, both
with segmentation offload on their devices, carry a large file over TCP through the
tunnel in each direction; what arrives hashes the same as what was sent, and both
devices really exchanged packets larger than the MTU with the kernel both ways.

Usage: offload_test.py CLIENT_BINARY NODE_BINARY [unittest arguments]
"""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import node_test  # noqa: E402
import tunnel_test  # noqa: E402

MTU = 1300
SIZE = 64 << 20
NODE_TUN = "vxnode0"
NODE_TUNNEL_ADDR = "10.8.0.1"

# serve: accepts an upload and hashes what arrives, then a download it sends and hashes.
# connect: the other end of both. Each prints one line per transfer: SHA-256 and length.
TRANSFER = """
import hashlib, os, socket, sys
role, host, port, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

def send(sock):
    digest, left = hashlib.sha256(), size
    while left:
        chunk = os.urandom(min(left, 1 << 20))
        sock.sendall(chunk)
        digest.update(chunk)
        left -= len(chunk)
    sock.shutdown(socket.SHUT_WR)
    sock.recv(1)  # the receiver's close: everything arrived
    return f"{digest.hexdigest()} {size}"

def receive(sock):
    digest, length = hashlib.sha256(), 0
    while chunk := sock.recv(1 << 20):
        digest.update(chunk)
        length += len(chunk)
    return f"{digest.hexdigest()} {length}"

if role == "serve":
    listener = socket.create_server((host, 0))
    print(listener.getsockname()[1], flush=True)
    for transfer in (receive, send):
        conn, _ = listener.accept()
        with conn:
            print(transfer(conn), flush=True)
else:
    for transfer in (send, receive):
        with socket.create_connection((host, port), timeout=60) as conn:
            print(transfer(conn), flush=True)
"""


class OffloadTest(tunnel_test.Harness):

    tokens_file = node_test.NodeTest.tokens_file
    start_node = node_test.NodeTest.start_node

    def device_stats(self, ns, dev):
        read = lambda name: int(self.ns.run(ns, "cat", f"/sys/class/net/{dev}/statistics/{name}").stdout)
        return {name: read(name) for name in ("tx_bytes", "tx_packets", "rx_bytes", "rx_packets")}

    def assert_offloads_on(self, ns, dev):
        features = self.ns.run(ns, "ethtool", "-k", dev).stdout
        for feature in ("tx-checksumming: on", "tcp-segmentation-offload: on"):
            self.assertIn(feature, features, dev)

    def test_a_large_file_crosses_the_tunnel_intact_both_ways_in_super_packets(self):
        node, port = self.start_node("--mtu", str(MTU))
        self.start_client(f"ws://{node_test.SERVER_ADDR}:{port}/server/great/con", token="secret")
        self.wait_for_log("connected as ")
        self.assert_offloads_on(self.ns.client, tunnel_test.CLIENT_TUN)
        self.assert_offloads_on(self.ns.server, NODE_TUN)
        before = {side: self.device_stats(*side) for side in ((self.ns.client, tunnel_test.CLIENT_TUN),
                                                               (self.ns.server, NODE_TUN))}

        server = tunnel_test.Process(self.ns.command(self.ns.server, tunnel_test.PYTHON, "-c", TRANSFER, "serve",
                                                     NODE_TUNNEL_ADDR, "0", str(SIZE)))
        self.peers.append(server)
        server_port = server.first_line()
        client = subprocess.run(self.ns.command(self.ns.client, tunnel_test.PYTHON, "-c", TRANSFER, "connect",
                                                NODE_TUNNEL_ADDR, server_port, str(SIZE)),
                                capture_output=True, text=True, timeout=240)
        self.assertEqual(client.returncode, 0, client.stderr)
        sent_up, received_down = client.stdout.split("\n")[:2]
        received_up, sent_down = server.proc.stdout.readline().strip(), server.proc.stdout.readline().strip()
        self.assertEqual(received_up, sent_up)
        self.assertEqual(received_down, sent_down)
        self.assertTrue(sent_up.endswith(f" {SIZE}") and sent_down.endswith(f" {SIZE}"))

        # What the kernel handed each device (its transmit side) and what each device wrote
        # (its receive side): TCP packets of many segments, split and merged by the devices.
        for side, old in before.items():
            now = self.device_stats(*side)
            for direction in ("tx", "rx"):
                packets = now[f"{direction}_packets"] - old[f"{direction}_packets"]
                average = (now[f"{direction}_bytes"] - old[f"{direction}_bytes"]) / max(packets, 1)
                self.assertGreater(average, 2 * MTU, f"{side[1]} {direction}: {packets} packets")

        # After the load, both ends still stop cleanly.
        status, _ = self.interrupt_client()
        self.assertEqual((status, self.log_lines()[-1]), (0, "disconnected"))
        node.proc.send_signal(signal.SIGINT)
        self.assertEqual(node.proc.wait(10), 0)


if __name__ == "__main__":
    tunnel_test.BINARY = sys.argv.pop(1)
    node_test.NODE = sys.argv.pop(1)
    unittest.main()
