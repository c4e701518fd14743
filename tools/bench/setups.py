"""The compared links between the two namespaces. Each setup is a context manager that brings
its link up, yields a Link, and takes down everything it made, whichever way it is left."""
import contextlib
import json
import os
import select
import subprocess
import time
from dataclasses import dataclass

from failures import SetupFailed
from netns import SERVER_ADDR, NamespacePair, sh
from processes import Processes

MTU = 1300
NODE_ADDR = "10.8.0.1"  # the node's own address in its default pool
WG_SERVER_ADDR, WG_CLIENT_ADDR, WG_PORT = "10.9.0.1", "10.9.0.2", 51820
WG_SOCKETS = "/var/run/wireguard"
TOKEN = "bench-token"
CONNECT_TIMEOUT = 20  # seconds


@dataclass
class Rig:
    """What every setup works with: the namespaces, the processes, a private folder, the binaries."""
    ns: NamespacePair
    procs: Processes
    folder: str
    client: str
    node: str
    tag: str  # makes interface names unique to this run

    def path(self, name):
        return os.path.join(self.folder, name)


@dataclass
class Link:
    target: str  # the server side's address, where iperf3 and ping go
    client_pid: int | None = None  # the tunnel processes; none on the bare veth
    server_pid: int | None = None
    device: str | None = None  # the client's tunnel interface, which traffic to the target must take

    @property
    def pids(self):
        return [pid for pid in (self.client_pid, self.server_pid) if pid]


@dataclass
class Setup:
    key: str
    label: str
    open: object  # Rig -> context manager yielding a Link


def tail(path, lines=5):
    """The last lines of a log, for a failure message."""
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        text = f.read().splitlines()[-lines:]
    return "".join(ch if ch.isprintable() else "?" for ch in " | ".join(text))


@contextlib.contextmanager
def veth(rig):
    """The bare veth pair at the tunnels' MTU; its MTU is given back afterwards."""
    devices = []
    for ns in (rig.ns.client, rig.ns.server):
        link = json.loads(rig.ns.run(ns, "ip", "-j", "link", "show", "type", "veth").stdout)[0]
        devices.append((ns, link["ifname"], str(link["mtu"])))
    try:
        for ns, name, _ in devices:
            rig.ns.run(ns, "ip", "link", "set", "dev", name, "mtu", str(MTU))
        yield Link(SERVER_ADDR)
    finally:
        for ns, name, mtu in devices:
            rig.ns.run(ns, "ip", "link", "set", "dev", name, "mtu", mtu, check=False)


def read_port(proc, log, timeout=10):
    """varux-node prints "port N" once it listens."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    line = proc.stdout.readline() if ready else ""
    if not line.startswith("port "):
        raise SetupFailed(f"varux-node did not start: {tail(log)}")
    return int(line.split()[1])


def wait_until(done, what, log, timeout=CONNECT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if done():
            return
        time.sleep(0.05)
    raise SetupFailed(f"{what} within {timeout} s: {tail(log)}")


def logged(path, text):
    if not os.path.exists(path):
        return False
    with open(path, errors="replace") as f:
        return any(text in line for line in f)


def our_tunnel(tls, e2ee):
    @contextlib.contextmanager
    def open_tunnel(rig):
        name = f"{'wss' if tls else 'ws'}-{'sealed' if e2ee else 'bare'}"
        node_log, client_log = rig.path(f"node-{name}.log"), rig.path(f"client-{name}.log")
        node_args = [rig.node, "--listen", f"{SERVER_ADDR}:0", "--tun", f"vxbn{rig.tag}", "--mtu", str(MTU),
                     "--tokens", rig.path("tokens")]
        env = dict(os.environ, XDG_CONFIG_HOME=rig.path("config"))
        env.pop("VARUX_E2EE_REQUIRED", None)
        if tls:
            node_args += ["--cert", rig.path("node.pem"), "--key", rig.path("node.key")]
            env["SSL_CERT_FILE"] = rig.path("ca.pem")
        if not e2ee:
            node_args.append("--no-e2ee")
        with open(node_log, "w") as node_err, \
                rig.procs.running(rig.ns.command(rig.ns.server, *node_args), stdout=subprocess.PIPE,
                                  stderr=node_err, text=True) as node:
            port = read_port(node, node_log)
            url = f"{'wss' if tls else 'ws'}://{SERVER_ADDR}:{port}/server/great/con"
            device = f"vxbc{rig.tag}"
            client_args = [rig.client, "-no-ui", "-autoconnect", "-server", url, "-token", TOKEN,
                           "-ifname", device, "-log-file", client_log]
            open(client_log, "w").close()  # the client appends: an earlier round's "connected" must not count
            with rig.procs.running(rig.ns.command(rig.ns.client, *client_args), env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as client:
                wait_until(lambda: logged(client_log, "connected as ") or client.poll() is not None,
                           "the client did not connect", client_log)
                if client.poll() is not None:
                    raise SetupFailed(f"the client ended: {tail(client_log)}")
                yield Link(NODE_ADDR, client.pid, node.pid, device)
    return open_tunnel


def remove_if_present(path):
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)


def wg_keys(rig, name):
    private = sh("wg", "genkey").stdout.strip()
    public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True,
                            check=True).stdout.strip()
    path = rig.path(f"{name}.key")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(private + "\n")
    return path, public


@contextlib.contextmanager
def wireguard(rig):
    """wireguard-go in each namespace. The interface names differ: the control sockets in
    /var/run/wireguard are shared by all namespaces."""
    server = (rig.ns.server, f"vxws{rig.tag}", WG_SERVER_ADDR)
    client = (rig.ns.client, f"vxwc{rig.tag}", WG_CLIENT_ADDR)
    with contextlib.ExitStack() as stack:
        pids = []
        for ns, ifname, _ in (server, client):
            sock = os.path.join(WG_SOCKETS, f"{ifname}.sock")
            # Removed after the process has ended: a killed wireguard-go leaves its socket behind.
            stack.callback(remove_if_present, sock)
            log = rig.path(f"{ifname}.log")
            out = stack.enter_context(open(log, "w"))
            proc = stack.enter_context(rig.procs.running(rig.ns.command(ns, "wireguard-go", "-f", ifname),
                                                         stdout=out, stderr=subprocess.STDOUT))
            wait_until(lambda: os.path.exists(sock) or proc.poll() is not None,
                       f"wireguard-go made no {sock}", log)
            if proc.poll() is not None:
                raise SetupFailed(f"wireguard-go ended: {tail(log)}")
            pids.append(proc.pid)
        (server_key, server_pub), (client_key, client_pub) = wg_keys(rig, "wg-server"), wg_keys(rig, "wg-client")
        rig.ns.run(server[0], "wg", "set", server[1], "private-key", server_key, "listen-port", str(WG_PORT),
                   "peer", client_pub, "allowed-ips", f"{WG_CLIENT_ADDR}/32")
        rig.ns.run(client[0], "wg", "set", client[1], "private-key", client_key,
                   "peer", server_pub, "endpoint", f"{SERVER_ADDR}:{WG_PORT}", "allowed-ips", f"{WG_SERVER_ADDR}/32")
        for ns, ifname, addr in (server, client):
            rig.ns.run(ns, "ip", "addr", "add", f"{addr}/24", "dev", ifname)
            rig.ns.run(ns, "ip", "link", "set", "dev", ifname, "mtu", str(MTU), "up")
        # Connected means handshaken: the first packet brings the handshake about.
        if rig.ns.run(client[0], "ping", "-c", "1", "-W", "5", WG_SERVER_ADDR, check=False).returncode != 0:
            raise SetupFailed(f"no ping through wireguard-go: {tail(rig.path(client[1] + '.log'))}")
        yield Link(WG_SERVER_ADDR, pids[1], pids[0], client[1])


SETUPS = [
    Setup("A", "veth", veth),
    Setup("B", "wss sealed", our_tunnel(tls=True, e2ee=True)),
    Setup("C", "ws sealed", our_tunnel(tls=False, e2ee=True)),
    Setup("D", "ws bare", our_tunnel(tls=False, e2ee=False)),
    Setup("E", "wireguard-go", wireguard),
]
