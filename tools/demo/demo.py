"""The demo: varux-node (node and coordinator) in its own network namespace, the
client in another, a sealed tunnel between them and traffic through it.

Usage: demo.py CLIENT NODE   (run as root; scripts/demo builds both first)
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from netns import SERVER_ADDR, NamespacePair  # noqa: E402


def say(text):
    print(f"\n== {text}", flush=True)


def show(ns, *args):
    print("$ " + " ".join(args), flush=True)
    subprocess.run(ns.command(ns.client, *args))


def main(client, node):
    with tempfile.TemporaryDirectory(prefix="varux-demo-") as folder, \
            NamespacePair(tag=f"d{os.getpid() % 10000}") as ns:
        procs = []
        try:
            tokens = os.path.join(folder, "tokens")
            with open(tokens, "w") as f:
                f.write("demo-token demo-user\n")
            node_proc = subprocess.Popen(ns.command(ns.server, node, "--listen", f"{SERVER_ADDR}:0",
                                                    "--tun", "vxdemo0", "--tokens", tokens),
                                         stdout=subprocess.PIPE, text=True)
            procs.append(node_proc)
            port = int(node_proc.stdout.readline().split()[1])
            say(f"varux-node serves the coordinator and the node on {SERVER_ADDR}:{port} "
                f"in namespace {ns.server}")

            cmd = [client, "-no-ui", "-autoconnect", "-server", f"ws://{SERVER_ADDR}:{port}/server/great/con",
                   "-token", "demo-token"]
            say("client: " + " ".join(cmd))
            env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
            client_proc = subprocess.Popen(ns.command(ns.client, *cmd), env=env)
            procs.append(client_proc)
            time.sleep(2)

            say("the client namespace while connected")
            show(ns, "ip", "-4", "addr", "show", "dev", "varux-vpn")
            show(ns, "ip", "-4", "route")
            say("ping through the sealed tunnel")
            show(ns, "ping", "-c", "3", "-i", "0.3", "10.8.0.1")

            say("Ctrl+C: the client disconnects and removes its routes")
            client_proc.send_signal(signal.SIGINT)
            client_proc.wait(5)
            show(ns, "ip", "-4", "route")
        finally:
            for proc in procs:
                if proc.poll() is None:
                    proc.terminate()
                    proc.wait()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2])
