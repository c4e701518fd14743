"""End to end: the real varux-vpn, headless, in a client namespace, against the
test peer (coordinator and node with a tunnel device) in a server namespace.

Usage: tunnel_test.py BINARY SESSION_CYCLES [unittest arguments]
The build settings come from the environment (VARUX_E2EE_LABEL_C2S,
VARUX_E2EE_LABEL_S2C, VARUX_FRAME_AD), as the client was built with them.
"""
import base64
import glob
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from nacl.bindings import crypto_scalarmult_base

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import CLIENT_ADDR, SERVER_ADDR, NamespacePair  # noqa: E402

BINARY = ""
CYCLES_PROGRAM = ""
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer")
PYTHON = "/usr/bin/python3"
STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

# A binary frame header announcing 2^40 bytes, and one byte of them.
OVERSIZE_FRAME = "827f000001000000000000"
TOO_BIG = "websocket: message larger than the 1 MiB limit"

NODE_PRIVATE = bytes(range(1, 33))
NODE_PUB = base64.b64encode(crypto_scalarmult_base(NODE_PRIVATE)).decode().rstrip("=")
CLIENT_TUN = "vxtun0"
PEER_TUN = "vxpeer0"


def auth_ok(**fields):
    reply = {"type": "auth_ok", "client_ip": "10.8.0.2", "server_ip": "10.8.0.1", "authenticated_by": "abcdefgh"}
    reply.update(fields)
    return json.dumps({k: v for k, v in reply.items() if v is not None})


def relay_steps(reply):
    return [{"do": "wait_message"}, {"do": "send_text", "text": reply},
            {"do": "relay_tun", "name": PEER_TUN, "address": "10.8.0.1/24"}]


class Process:
    """A child process whose output lines we read; always ended on cleanup."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, text=True)

    def first_line(self):
        return self.proc.stdout.readline().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class Harness(unittest.TestCase):
    """Namespaces, peers and the client, all removed after each test."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=f"varux-e2e-{os.getpid()}-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.ns = NamespacePair(tag=f"{os.getpid() % 100000}")
        self.ns.__enter__()
        self.addCleanup(self.ns.remove)
        self.log_path = os.path.join(self.dir, "client.log")
        self.client = None
        self.peers = []
        self.addCleanup(lambda: [p.stop() for p in self.peers])

    def fresh_world(self):
        """Ends the peers, recreates the namespaces and starts a new log, for one more case."""
        for proc in self.peers:
            proc.stop()
        self.peers = []
        self.ns.remove()
        self.ns.__enter__()
        if os.path.exists(self.log_path):
            os.remove(self.log_path)

    # --- the peer -------------------------------------------------------------------

    def start_node(self, steps, **script):
        script = {"server_private": NODE_PRIVATE.hex(), "steps": steps, **script}
        path = os.path.join(self.dir, "node.json")
        with open(path, "w") as f:
            json.dump(script, f)
        self.node_record = os.path.join(self.dir, "node.jsonl")
        node = Process(self.ns.command(self.ns.server, PYTHON, os.path.join(PEER, "node.py"), "serve",
                                       "--script", path, "--record", self.node_record, "--host", SERVER_ADDR,
                                       "--label-c2s", os.environ["VARUX_E2EE_LABEL_C2S"],
                                       "--label-s2c", os.environ["VARUX_E2EE_LABEL_S2C"],
                                       "--frame-ad", os.environ["VARUX_FRAME_AD"]))
        self.peers.append(node)
        line = node.first_line()
        self.assertTrue(line.startswith("port "), line)
        self.node_port = int(line.split()[1])
        return self.node_port

    def start_coordinator(self, answers):
        path = os.path.join(self.dir, "coordinator.json")
        with open(path, "w") as f:
            json.dump(answers, f)
        self.coordinator_record = os.path.join(self.dir, "coordinator.jsonl")
        coordinator = Process(self.ns.command(self.ns.server, PYTHON, os.path.join(PEER, "coordinator.py"),
                                              "--script", path, "--record", self.coordinator_record,
                                              "--host", SERVER_ADDR))
        self.peers.append(coordinator)
        line = coordinator.first_line()
        self.assertTrue(line.startswith("port "), line)
        return int(line.split()[1])

    def node_with_coordinator(self, steps, node_pubkey=NODE_PUB, **script):
        """A node behind a coordinator that names it; returns the server URL to configure."""
        port = self.start_node(steps, **script)
        answer = {"ok": True, "ws_url": f" ws://{SERVER_ADDR}:{port}/node/con ", "node_id": "node-7"}
        if node_pubkey is not None:
            answer["node_pubkey"] = node_pubkey
        cport = self.start_coordinator([{"status": 200, "body": json.dumps(answer)}])
        return f"ws://{SERVER_ADDR}:{cport}/server/great/con"

    def wait_for_record(self, event, timeout=10):
        deadline = time.monotonic() + timeout
        while not self.records(event):
            if time.monotonic() > deadline:
                self.fail(f"the node recorded no {event!r} within {timeout}s")
            time.sleep(0.05)

    def close_payloads(self):
        """The payloads of the close frames the client sent, in order."""
        return [e["payload"] for e in self.records("frame") if e["opcode"] == 8]

    def records(self, event=None):
        with open(self.node_record) as f:
            events = [json.loads(line) for line in f if line.strip()]
        return [e for e in events if event is None or e["event"] == event]

    # --- the client -----------------------------------------------------------------

    def start_client(self, server_url, token="tok&en", extra_env=None, stderr=subprocess.DEVNULL, ifname=CLIENT_TUN):
        """The headless client; with stderr given, its process log goes there instead of the log file."""
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        env.pop("VARUX_E2EE_REQUIRED", None)
        env.update(extra_env or {})
        log = ["-log-file", self.log_path] if stderr == subprocess.DEVNULL else []
        self.client = subprocess.Popen(
            self.ns.command(self.ns.client, BINARY, "-no-ui", "-autoconnect", "-server", server_url,
                            "-token", token, "-ifname", ifname, *log),
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        self.addCleanup(self.end_client)

    def end_client(self):
        # Ended as a user would, so that it takes back its routes and state files; killed if stuck.
        if self.client.poll() is None:
            self.client.terminate()
            try:
                self.client.wait(5)
            except subprocess.TimeoutExpired:
                self.client.kill()
        self.client.wait()

    def interrupt_client(self, sig=signal.SIGINT):
        started = time.monotonic()
        self.client.send_signal(sig)
        status = self.client.wait(10)
        return status, time.monotonic() - started

    def log_lines(self):
        try:
            with open(self.log_path) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return [STAMP.sub("", line) for line in text.splitlines()]

    def wait_for_log(self, prefix, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(line.startswith(prefix) for line in self.log_lines()):
                return
            time.sleep(0.05)
        self.fail(f"no log line {prefix!r} within {timeout}s; log: {self.log_lines()}")

    def assert_one_outcome(self, want):
        """The session was reported once, and with want."""
        outcomes = [line for line in self.log_lines() if line.startswith(("connection failed: ", "disconnected"))]
        self.assertEqual(outcomes, [want])

    def client_ns(self, *args, check=True):
        return self.ns.run(self.ns.client, *args, check=check)

    def ping(self, count=3):
        return self.client_ns("ping", "-c", str(count), "-i", "0.2", "-W", "2", "10.8.0.1", check=False)

    def routes(self):
        return self.client_ns("ip", "-4", "route", "show").stdout

    def assert_torn_down(self):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            links = self.client_ns("ip", "link", "show").stdout
            if CLIENT_TUN not in links and "0.0.0.0/1" not in self.routes():
                break
            time.sleep(0.05)
        routes = self.routes()
        self.assertNotIn(CLIENT_TUN, self.client_ns("ip", "link", "show").stdout)
        self.assertNotIn("0.0.0.0/1", routes)
        self.assertNotIn("128.0.0.0/1", routes)
        self.assertNotIn(f"{SERVER_ADDR} via", routes)



class TunnelTest(Harness):

    def test_sealed_tunnel_carries_pings_and_tears_down_on_interrupt(self):
        url = self.node_with_coordinator(relay_steps(auth_ok(server_pub="$SERVER_PUB")))
        self.start_client(url)
        self.wait_for_log("connected as ")

        self.assertEqual(self.log_lines(), [
            "ready (main)", "headless mode enabled", "connecting...", "coordinator selected node: node-7",
            f"endpoint: {SERVER_ADDR}", "ws e2ee: enabled", "connected as abcdef (10.8.0.2)"])

        addr = self.client_ns("ip", "-4", "-o", "addr", "show", "dev", CLIENT_TUN).stdout
        self.assertIn("inet 10.8.0.2/24", addr)
        link = self.client_ns("ip", "-o", "link", "show", "dev", CLIENT_TUN).stdout
        self.assertIn("mtu 1300", link)
        self.assertRegex(link, r"<[^>]*\bUP\b")
        routes = self.routes()
        self.assertIn("0.0.0.0/1 via 10.8.0.1", routes)
        self.assertIn("128.0.0.0/1 via 10.8.0.1", routes)
        self.assertRegex(routes, rf"{SERVER_ADDR} via {SERVER_ADDR} dev \S+ metric 1")

        result = self.ping()
        self.assertEqual(result.returncode, 0, result.stdout)
        counters = [e["counter"] for e in self.records("opened")]
        self.assertGreaterEqual(len(counters), 3)
        self.assertEqual(counters, list(range(len(counters))))
        auth = json.loads(bytes.fromhex(self.records("message")[0]["payload"]))
        self.assertEqual(auth["token"], "tok&en")

        status, elapsed = self.interrupt_client()
        self.assertEqual(status, 0)
        self.assertLess(elapsed, 3)
        self.assertEqual(self.close_payloads(), ["03e8" + b"disconnect".hex()])
        self.assertEqual(self.log_lines()[-1], "disconnected")
        self.assert_torn_down()

    def test_bare_tunnel_with_given_mtu_ends_on_server_error(self):
        steps = relay_steps(auth_ok(mtu=1280))
        steps += [{"do": "sleep", "seconds": 1.5},
                  {"do": "send_text", "text": '{"type":"error","message":"kicked out"}'}]
        url = self.node_with_coordinator(steps, node_pubkey=None)
        self.start_client(url)
        self.wait_for_log("connected as ")
        self.assertIn("ws e2ee: disabled", self.log_lines())
        self.assertIn("mtu 1280", self.client_ns("ip", "-o", "link", "show", "dev", CLIENT_TUN).stdout)
        result = self.ping(count=2)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.records("opened"), [])

        self.wait_for_log("connection failed: ")
        self.assertEqual(self.log_lines()[-1], "connection failed: kicked out")
        self.assert_torn_down()
        self.assertIsNone(self.client.poll(), "headless mode goes on waiting for a signal")
        status, _ = self.interrupt_client(signal.SIGTERM)
        self.assertEqual(status, 0)

    def test_session_failures_end_in_a_clean_host(self):
        cases = [
            ("bare packet on a sealed session",
             relay_steps(auth_ok(server_pub="$SERVER_PUB"))[:2] + [
                 {"do": "sleep", "seconds": 1}, {"do": "send_binary", "hex": "4500001c"}],
             {}, "connection failed: decrypt frame: invalid encrypted frame"),
            ("server hangs up",
             relay_steps(auth_ok())[:2] + [{"do": "sleep", "seconds": 1}, {"do": "hangup"}],
             {}, "connection failed: ws read: "),
            ("route step fails",
             relay_steps(auth_ok(server_ip="10.9.9.9"))[:2],
             {}, "connection failed: ip -4 route add 0.0.0.0/1 via 10.9.9.9 failed: exit status 2 ("),
            ("encryption demanded, none offered",
             relay_steps(auth_ok())[:2], {"VARUX_E2EE_REQUIRED": " On "},
             "connection failed: server did not provide ws e2ee key"),
            ("pinned node key, none offered",
             relay_steps(auth_ok())[:2], {}, "connection failed: server did not provide ws e2ee key"),
            ("pinned node key, another offered",
             relay_steps(auth_ok(server_pub="$SERVER_PUB"))[:2], {}, "connection failed: node public key mismatch"),
            ("oversize message while waiting for auth",
             [{"do": "wait_message"}, {"do": "send_raw", "hex": OVERSIZE_FRAME}], {},
             f"connection failed: {TOO_BIG}"),
            ("oversize message during the relay",
             relay_steps(auth_ok(server_pub="$SERVER_PUB"))[:2] + [
                 {"do": "sleep", "seconds": 1}, {"do": "send_raw", "hex": OVERSIZE_FRAME}],
             {}, f"connection failed: ws read: {TOO_BIG}"),
        ]
        pins = {"pinned node key, none offered": NODE_PUB,
                "pinned node key, another offered": base64.b64encode(bytes(32)).decode()}
        for name, steps, env, want in cases:
            with self.subTest(name):
                self.fresh_world()
                pinned = pins.get(name)
                url = self.node_with_coordinator(steps, node_pubkey=pinned)
                self.start_client(url, extra_env=env)
                self.wait_for_log("connection failed: ", timeout=20)
                self.assertTrue(self.log_lines()[-1].startswith(want), self.log_lines())
                self.assert_one_outcome(self.log_lines()[-1])
                self.assert_torn_down()
                status, _ = self.interrupt_client()
                self.assertEqual(status, 0)

    def test_carrier_through_an_off_link_proxy_stays_out_of_the_tunnel(self):
        # The proxy sits behind the client's gateway, on an address of its own: only a host
        # route for the proxy keeps the carrier off the half routes into the tunnel.
        proxy_addr = "198.51.100.1"
        self.ns.run(self.ns.server, "ip", "address", "add", f"{proxy_addr}/32", "dev", "lo")
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port 3128\nListen {proxy_addr}\nTimeout 30\nMaxClients 20\n"
                    f"LogFile \"{os.path.join(self.dir, 'proxy.log')}\"\nLogLevel Connect\n")
        self.peers.append(Process(self.ns.command(self.ns.server, "/usr/bin/tinyproxy", "-d", "-c", conf)))
        deadline = time.monotonic() + 10
        while not self.ns.run(self.ns.server, "ss", "-Htln", "sport = :3128").stdout.strip():
            self.assertLess(time.monotonic(), deadline, "tinyproxy did not start")
            time.sleep(0.05)

        url = self.node_with_coordinator(relay_steps(auth_ok(server_pub="$SERVER_PUB")))
        self.start_client(url, extra_env={"HTTP_PROXY": f"http://{proxy_addr}:3128"})
        self.wait_for_log("connected as ")
        self.assertIn(f"endpoint: {SERVER_ADDR}", self.log_lines())
        routes = self.routes()
        self.assertRegex(routes, rf"{proxy_addr} via {SERVER_ADDR} dev \S+ metric 1")
        self.assertNotIn(f"{SERVER_ADDR} via", routes)
        with open(os.path.join(self.dir, "proxy.log")) as f:
            self.assertIn(f"CONNECT {SERVER_ADDR}:{self.node_port}", f.read())

        result = self.ping()
        self.assertEqual(result.returncode, 0, result.stdout)
        status, _ = self.interrupt_client()
        self.assertEqual(status, 0)
        self.assertEqual(self.log_lines()[-1], "disconnected")
        self.assert_torn_down()
        self.assertNotIn(f"{proxy_addr} via", self.routes())

    def test_server_addresses_other_than_dotted_ipv4_are_refused_before_any_change(self):
        # The last case is valid and fails later, at its route: it shows that the watch sees the device.
        cases = [("client_ip", "-f"), ("client_ip", "10.8.0.2 "), ("client_ip", "01.8.0.2"),
                 ("server_ip", "::1"), ("server_ip", "10.8.0.1/24"), ("server_ip", "10.9.9.9")]
        for field, value in cases:
            with self.subTest(f"{field}={value!r}"):
                self.fresh_world()
                watch_path = os.path.join(self.dir, "links")
                with open(watch_path, "w") as out:
                    watch = subprocess.Popen(self.ns.command(self.ns.client, "ip", "-o", "monitor", "link"),
                                             stdout=out, stderr=subprocess.STDOUT)
                self.addCleanup(lambda w=watch: (w.kill(), w.wait()))
                time.sleep(0.3)  # the watch subscribes before the client starts
                url = self.node_with_coordinator(relay_steps(auth_ok(**{field: value}))[:2], node_pubkey=None)
                self.start_client(url)
                self.wait_for_log("connection failed: ", timeout=20)
                last = self.log_lines()[-1]
                self.interrupt_client()
                watch.kill()
                watch.wait()
                with open(watch_path) as f:
                    device_seen = CLIENT_TUN in f.read()
                if value == "10.9.9.9":
                    self.assertTrue(last.startswith("connection failed: ip -4 route add"), last)
                    self.assertTrue(device_seen)
                else:
                    self.assertEqual(last, "connection failed: invalid auth response")
                    self.assertFalse(device_seen, "the tunnel device was created")
                self.assert_torn_down()

    def test_a_stalled_log_destination_delays_neither_the_close_nor_the_exit(self):
        # The node floods broadcasts while the client's stderr is a pipe nobody reads.
        broadcast = json.dumps({"type": "admin_broadcast", "id": 1, "title": "t", "message": "x" * 1000})
        steps = relay_steps(auth_ok()) + [
            {"do": "repeat", "count": 20000, "steps": [{"do": "send_text", "text": broadcast}]}]
        url = self.node_with_coordinator(steps, node_pubkey=None)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.start_client(url, stderr=write_end)
        os.close(write_end)
        deadline = time.monotonic() + 15
        while "0.0.0.0/1" not in self.routes():
            self.assertLess(time.monotonic(), deadline, "the session did not connect")
            time.sleep(0.05)
        time.sleep(2)  # the flood has long filled the pipe

        status, elapsed = self.interrupt_client(signal.SIGTERM)
        self.assertEqual(status, 0)
        self.assertLess(elapsed, 3.5)
        self.assertEqual(self.close_payloads(), ["03e8" + b"disconnect".hex()])
        self.assert_torn_down()
        print(f"\nexit {elapsed:.2f} s after SIGTERM with a stalled stderr", file=sys.stderr)

    def test_a_node_that_stops_reading_ends_the_session_within_the_unacknowledged_limit(self):
        url = self.node_with_coordinator([{"do": "send_text", "text": auth_ok()}], node_pubkey=None, read=False)
        self.start_client(url)
        self.wait_for_log("connected as ")
        # Traffic into the tunnel fills the node's window; from then on nothing sent is taken.
        flood = subprocess.Popen(self.ns.command(self.ns.client, PYTHON, "-c", (
            "import socket, time\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "end = time.monotonic() + 5\n"
            "while time.monotonic() < end: s.sendto(bytes(1200), ('10.8.0.9', 9))\n")),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(flood.wait)
        started = time.monotonic()
        self.wait_for_log("connection failed: ", timeout=60)
        took = time.monotonic() - started
        self.assertRegex(self.log_lines()[-1], r"^connection failed: (ws read|ws write|ping failed): Connection timed out$")
        self.assert_one_outcome(self.log_lines()[-1])
        self.assertGreater(took, 25)
        self.assertLess(took, 50)
        self.assert_torn_down()
        status, _ = self.interrupt_client()
        self.assertEqual(status, 0)
        print(f"\nsilent node detected after {took:.1f} s", file=sys.stderr)

    def test_interrupt_while_waiting_for_auth_closes_the_link_under_the_wait(self):
        url = self.node_with_coordinator([{"do": "wait_message"}], node_pubkey=None)
        self.start_client(url)
        self.wait_for_record("message")
        status, elapsed = self.interrupt_client()
        self.assertEqual(status, 0)
        self.assertLess(elapsed, 3)
        self.assertTrue(self.log_lines()[-1].startswith("connection failed: "), self.log_lines())
        self.assertEqual(self.close_payloads(), ["03e8" + b"disconnect".hex()])

    def test_interrupt_during_the_dial_ends_within_the_wait_limit(self):
        # The node takes 10 seconds to answer the upgrade.
        url = self.node_with_coordinator([], node_pubkey=None, handshake={"delay": 10})
        self.start_client(url)
        self.wait_for_record("request")
        status, elapsed = self.interrupt_client()
        self.assertEqual(status, 0)
        self.assertLess(elapsed, 3)
        self.assertEqual(self.close_payloads(), [])

    def test_a_start_after_kill_9_removes_what_the_killed_client_left(self):
        # An interface name of this test's own, so that no other run shares its state files.
        tun = f"vxk{os.getpid() % 100000}"
        state_files = f"/run/varux-vpn/{tun}@*"
        self.addCleanup(lambda: [os.remove(f) for f in glob.glob(state_files)])
        host_route = rf"{SERVER_ADDR} via {SERVER_ADDR} dev \S+ metric 1"
        url = self.node_with_coordinator(relay_steps(auth_ok(server_pub="$SERVER_PUB")))
        self.start_client(url, ifname=tun)
        self.wait_for_log("connected as ")
        self.assertRegex(self.routes(), host_route)

        self.client.kill()
        self.client.wait()
        # The kernel takes the device and the half routes through it; the host route stays.
        self.assertRegex(self.routes(), host_route)
        self.assertEqual(len(glob.glob(f"{state_files}.json")), 1, "the killed client's pending reverts")

        killed_lines = len(self.log_lines())
        self.start_client(url, ifname=tun)
        deadline = time.monotonic() + 15
        while "connected as abcdef (10.8.0.2)" not in self.log_lines()[killed_lines:]:
            self.assertLess(time.monotonic(), deadline, self.log_lines())
            time.sleep(0.05)
        started = self.log_lines()[killed_lines:]
        replayed = "removed the network changes a previous run left behind (1 of 3)"
        self.assertIn(replayed, started)
        self.assertLess(started.index(replayed), started.index("connected as abcdef (10.8.0.2)"))
        self.assertEqual(len(re.findall(host_route, self.routes())), 1, "its own host route, once")
        result = self.ping()
        self.assertEqual(result.returncode, 0, result.stdout)

        status, _ = self.interrupt_client()
        self.assertEqual(status, 0)
        self.assertEqual(self.log_lines()[-1], "disconnected")
        self.assertNotRegex(self.routes(), host_route)
        self.assertEqual(glob.glob(state_files), [])

    def test_fifty_sessions_in_one_process_leave_threads_and_memory_flat(self):
        url = self.node_with_coordinator(relay_steps(auth_ok(server_pub="$SERVER_PUB")))
        # A fixed mmap threshold hands each session's 4 MiB read batch back to the system
        # when the session ends; otherwise the allocator keeps it cached per thread arena,
        # which is reuse, not a leak, and would hide a real leak's few kilobytes.
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                   GLIBC_TUNABLES="glibc.malloc.mmap_threshold=1048576")
        result = subprocess.run(self.ns.command(self.ns.client, CYCLES_PROGRAM, url, CLIENT_TUN, "50"),
                                env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stderr)
        numbers = dict((line.split()[0], [int(v) for v in line.split()[1:]]) for line in result.stdout.splitlines())
        threads_before, threads_after = numbers["threads"]
        rss_before, rss_after = numbers["rss_kb"]
        self.assertLessEqual(threads_after, threads_before)
        if not os.environ.get("VARUX_SANITIZER"):  # a sanitizer's own allocator says nothing about ours
            self.assertLess(rss_after - rss_before, 512, f"RSS grew from {rss_before} kB to {rss_after} kB")
        self.assertEqual(len(self.records("request")), 50)  # the node saw every session
        self.assert_torn_down()


class InteractiveTest(Harness):
    """The terminal interface in tmux, inside the client namespace, against the node."""

    def start_interface(self, url):
        self.tmux = ["tmux", "-L", f"varux-e2e-{os.getpid()}"]
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"), TERM="xterm-256color")
        env.pop("TMUX", None)
        command = " ".join([BINARY, "-server", url, "-token", "abc", "-ifname", CLIENT_TUN,
                            "-log-file", self.log_path])
        subprocess.run(self.ns.command(self.ns.client, *self.tmux, "new-session", "-d", "-x", "120", "-y", "40",
                                       command), env=env, check=True)
        self.addCleanup(subprocess.run, [*self.tmux, "kill-server"], capture_output=True)
        self.wait_screen("Status: Disconnected")

    def press(self, key):
        subprocess.run([*self.tmux, "send-keys", key], check=True)

    def screen(self):
        return subprocess.run([*self.tmux, "capture-pane", "-p"], capture_output=True, text=True).stdout

    def wait_screen(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.screen():
                return
            time.sleep(0.1)
        self.fail(f"{text!r} not on screen:\n{self.screen()}")

    def test_connect_broadcast_and_disconnect_from_the_interface(self):
        steps = relay_steps(auth_ok(server_pub="$SERVER_PUB")) + [
            {"do": "sleep", "seconds": 0.5},
            {"do": "send_text", "text": '{"type":"admin_broadcast","id":7,"title":"Notice","message":"hello"}'}]
        self.start_interface(self.node_with_coordinator(steps))
        self.press("c")
        self.wait_screen("Status: Connected | by abcdef | ip 10.8.0.2")
        self.wait_for_log("broadcast#7 [Notice]: hello")
        time.sleep(0.6)  # one more refresh of the log on screen
        self.assertNotIn("broadcast", self.screen())
        self.assertIn("connected as abcdef (10.8.0.2)", self.screen())

        self.press("d")
        self.wait_screen("Status: Disconnected | by abcdef | ip 10.8.0.2")
        self.assertEqual(self.log_lines()[-1], "disconnected")
        self.assert_torn_down()

    def client_threads(self):
        """The number of threads of the client process running in the pane."""
        pane = subprocess.run([*self.tmux, "list-panes", "-F", "#{pane_pid}"], capture_output=True, text=True)
        pid = int(pane.stdout.split()[0])
        if os.path.realpath(f"/proc/{pid}/exe") != os.path.realpath(BINARY):  # the pane's shell did not exec it
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                pid = int(f.read().split()[0])
        return len(os.listdir(f"/proc/{pid}/task"))

    def test_a_hostile_node_leaves_the_process_able_to_connect_again(self):
        oversize = {"do": "send_raw", "hex": OVERSIZE_FRAME}
        cases = [
            ("while waiting for auth", [{"do": "wait_message"}, oversize], f"connection failed: {TOO_BIG}"),
            ("during the relay", relay_steps(auth_ok())[:2] + [{"do": "sleep", "seconds": 1}, oversize],
             f"connection failed: ws read: {TOO_BIG}"),
        ]
        for name, steps, want in cases:
            with self.subTest(name):
                self.fresh_world()
                url = self.node_with_coordinator(steps, node_pubkey=None, next_steps=relay_steps(auth_ok()))
                self.start_interface(url)
                threads = self.client_threads()
                self.press("c")
                self.wait_for_log("connection failed: ")
                self.assertEqual(self.log_lines()[-1], want)
                self.assert_torn_down()
                deadline = time.monotonic() + 3
                while self.client_threads() > threads and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.client_threads(), threads)

                # The view refreshes twice a second: a stale "Connected" must not pass for the new session.
                self.wait_screen("Status: Disconnected")
                self.press("c")
                self.wait_screen("Status: Connected")
                self.press("d")
                self.wait_for_log("disconnected")
                self.assertEqual([line for line in self.log_lines() if line.startswith(("connection failed", "disc"))],
                                 [want, "disconnected"])
                self.assert_torn_down()
                subprocess.run([*self.tmux, "kill-server"], capture_output=True)

    def test_disconnect_during_the_dial_ends_the_session_before_it_changes_anything(self):
        # The node answers the upgrade 4 seconds late; disconnect does not wait for it.
        url = self.node_with_coordinator(relay_steps(auth_ok()), node_pubkey=None, handshake={"delay": 4})
        self.start_interface(url)
        self.press("c")
        self.wait_for_log("endpoint: ")
        started = time.monotonic()
        self.press("d")
        self.wait_for_log("disconnected", timeout=15)
        self.assertLess(time.monotonic() - started, 3.5, "the dial is cut short")
        self.assertEqual(self.log_lines()[-2:], [f"endpoint: {SERVER_ADDR}", "disconnected"])
        self.assertEqual(self.close_payloads(), [], "no close frame")
        self.wait_screen("Status: Disconnected")
        self.assert_torn_down()

    def test_closing_the_terminal_ends_the_process_after_the_teardown(self):
        self.start_interface(self.node_with_coordinator(relay_steps(auth_ok(server_pub="$SERVER_PUB"))))
        self.press("c")
        self.wait_screen("Status: Connected")
        self.assertIn(f"{SERVER_ADDR} via", self.routes(), "the endpoint host route is set")
        pane = int(subprocess.run([*self.tmux, "display-message", "-p", "#{pane_pid}"], capture_output=True,
                                  text=True, check=True).stdout)
        client = pane
        if os.readlink(f"/proc/{pane}/exe") != os.path.realpath(BINARY):  # a shell runs it
            with open(f"/proc/{pane}/task/{pane}/children") as f:
                client = int(f.read().split()[0])
        started = time.monotonic()
        subprocess.run([*self.tmux, "kill-server"], check=True)  # the terminal goes away: SIGHUP
        while running(client) and time.monotonic() - started < 10:
            time.sleep(0.02)
        self.assertLess(time.monotonic() - started, 3.5)
        self.assertNotIn(f"{SERVER_ADDR} via", self.routes(), "the endpoint host route outlived the process")
        self.assertEqual(self.log_lines()[-1], "disconnected")
        self.assert_torn_down()


def running(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CYCLES_PROGRAM = sys.argv.pop(1)
    unittest.main()
