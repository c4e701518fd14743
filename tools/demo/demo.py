"""The demo: varux-node (node and coordinator) serving wss:// in its own network
namespace, the client in another, trusting a throwaway certificate authority
through SSL_CERT_FILE; a sealed tunnel between them, a ping and a transfer through it.
With --tui the terminal interface opens in the client namespace instead.

Usage: demo.py CLIENT NODE [--tui]   (run as root; scripts/demo builds both first)
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

CLIENT = NODE = ""  # the binaries, from the command line
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from netns import SERVER_ADDR, NamespacePair  # noqa: E402
from tls_files import make_node_certificate  # noqa: E402

NODE_TUN_ADDR = "10.8.0.1"
TOKEN = "demo-token"
CLIENT_TUN = "varux-vpn"


def say(text):
    print(f"\n== {text}", flush=True)


class Demo:
    """Everything the demo starts, ended by PID on the way out."""

    def __init__(self, ns, folder):
        self.ns = ns
        self.folder = folder
        self.procs = []
        self.log = os.path.join(folder, "client.log")
        self.log_shown = 0

    def start(self, ns, *args, **kw):
        proc = subprocess.Popen(self.ns.command(ns, *args), stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def stop_all(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    def show(self, *args):
        print("$ " + " ".join(args), flush=True)
        subprocess.run(self.ns.command(self.ns.client, *args), stdin=subprocess.DEVNULL)

    def show_log(self):
        """Prints the client's activity log lines written since the last call."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            lines = f.read().splitlines()
        for line in lines[self.log_shown:]:
            print(f"  client | {line}", flush=True)
        self.log_shown = len(lines)
        return lines

    def wait_for_log(self, text, timeout=25):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.show_log()):
                return
            time.sleep(0.1)
        raise SystemExit(f"the client logged no {text!r} within {timeout} s")

    def start_node(self, log=None):
        ca, cert, key = make_node_certificate(self.folder, SERVER_ADDR)
        tokens = os.path.join(self.folder, "tokens")
        with open(tokens, "w") as f:
            f.write(f"{TOKEN} demo-user\n")
        node = self.start(self.ns.server, NODE, "--listen", f"{SERVER_ADDR}:0", "--tun", "vxdemo0",
                          "--tokens", tokens, "--cert", cert, "--key", key, stdout=subprocess.PIPE, stderr=log,
                          text=True)
        port = int(node.stdout.readline().split()[1])
        say(f"varux-node serves the coordinator and the node on wss://{SERVER_ADDR}:{port} in namespace "
            f"{self.ns.server}, with a certificate from a throwaway CA made in {self.folder}")
        return ca, f"wss://{SERVER_ADDR}:{port}/server/great/con"

    def client_env(self, ca):
        say(f"the client trusts that CA through SSL_CERT_FILE={ca}")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.folder, "config"), SSL_CERT_FILE=ca)
        env.pop("VARUX_E2EE_REQUIRED", None)
        return env

    def headless(self):
        ca, url = self.start_node()
        env = self.client_env(ca)
        self.start(self.ns.server, "iperf3", "-s", "-B", NODE_TUN_ADDR, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        cmd = [CLIENT, "-no-ui", "-autoconnect", "-server", url, "-token", TOKEN, "-log-file", self.log]
        say("client, headless: " + " ".join(cmd))
        client = self.start(self.ns.client, *cmd, env=env)
        self.wait_for_log("connected as ")

        say("the client namespace while connected")
        self.show("ip", "-4", "addr", "show", "dev", CLIENT_TUN)
        self.show("ip", "-4", "route")
        say("ping through the sealed tunnel")
        self.show("ping", "-c", "3", "-i", "0.3", NODE_TUN_ADDR)
        say("5 seconds of iperf3 through the tunnel (TLS, then sealed frames)")
        self.show("iperf3", "-c", NODE_TUN_ADDR, "-t", "5", "-f", "m")

        say("Ctrl+C: the client disconnects and removes its routes")
        client.send_signal(signal.SIGINT)
        client.wait(10)
        self.show_log()
        self.show("ip", "-4", "route")

    def interface(self):
        # The node's log waits in a file: lines on the terminal would cut through the interface.
        node_log = open(os.path.join(self.folder, "node.log"), "w+")
        ca, url = self.start_node(log=node_log)
        env = self.client_env(ca)
        say("the terminal interface opens in the client namespace with the server URL and token filled in:\n"
            "   c connects, d disconnects, q quits. While connected, from another terminal:\n"
            f"   ip netns exec {self.ns.client} ping {NODE_TUN_ADDR}")
        input("   Press Enter to open it. ")
        try:
            subprocess.run(self.ns.command(self.ns.client, CLIENT, "-server", url, "-token", TOKEN), env=env)
        finally:
            say("the node's log meanwhile")
            node_log.seek(0)
            print(node_log.read(), end="", flush=True)
            node_log.close()


def main(tui):
    # SIGTERM and SIGHUP leave through the same clean-up as Ctrl+C.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.default_int_handler)
    with tempfile.TemporaryDirectory(prefix="varux-demo-") as folder, \
            NamespacePair(tag=f"d{os.getpid() % 10000}") as ns:
        demo = Demo(ns, folder)
        try:
            demo.interface() if tui else demo.headless()
        except KeyboardInterrupt:
            print("\ninterrupted", flush=True)
        finally:
            demo.stop_all()
    say("the namespaces, the processes and the temporary folder are gone")


if __name__ == "__main__":
    args = sys.argv[1:]
    tui = "--tui" in args
    args = [a for a in args if a != "--tui"]
    if len(args) != 2:
        raise SystemExit(__doc__)
    CLIENT, NODE = args
    main(tui)
