"""The demo: a local node in its own network namespace, the client in another,
a sealed tunnel between them and traffic through it.

Usage: demo.py BINARY   (run as root; scripts/demo builds the binary first)
"""
import base64
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from nacl.bindings import crypto_scalarmult_base

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from netns import SERVER_ADDR, NamespacePair  # noqa: E402

PYTHON = "/usr/bin/python3"
PEER = os.path.join(ROOT, "tests", "peer")


def say(text):
    print(f"\n== {text}", flush=True)


def start_peer(ns, folder, program, *args):
    proc = subprocess.Popen(ns.command(ns.server, PYTHON, os.path.join(PEER, program), *args),
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if line[:1] != ["port"]:
        raise SystemExit(f"{program} did not start")
    return proc, int(line[1])


def main(binary):
    node_private = os.urandom(32)
    node_pub = base64.b64encode(crypto_scalarmult_base(node_private)).decode().rstrip("=")
    with tempfile.TemporaryDirectory(prefix="varux-demo-") as folder, NamespacePair(tag=f"d{os.getpid() % 10000}") as ns:
        procs = []
        try:
            auth_ok = json.dumps({"type": "auth_ok", "client_ip": "10.8.0.2", "server_ip": "10.8.0.1",
                                  "mtu": 1400, "authenticated_by": "demo-user", "server_pub": "$SERVER_PUB"})
            script = {"server_private": node_private.hex(), "steps": [
                {"do": "wait_message"}, {"do": "send_text", "text": auth_ok},
                {"do": "relay_tun", "name": "vxdemo0", "address": "10.8.0.1/24"}]}
            with open(os.path.join(folder, "node.json"), "w") as f:
                json.dump(script, f)
            node, node_port = start_peer(ns, folder, "node.py", "serve", "--host", SERVER_ADDR,
                                         "--script", os.path.join(folder, "node.json"),
                                         "--record", os.path.join(folder, "node.jsonl"))
            procs.append(node)
            answer = {"ok": True, "ws_url": f"ws://{SERVER_ADDR}:{node_port}/node/con", "node_id": "demo-node",
                      "node_pubkey": node_pub}
            with open(os.path.join(folder, "coordinator.json"), "w") as f:
                json.dump([{"status": 200, "body": json.dumps(answer)}], f)
            coordinator, coord_port = start_peer(ns, folder, "coordinator.py", "--host", SERVER_ADDR,
                                                 "--script", os.path.join(folder, "coordinator.json"),
                                                 "--record", os.path.join(folder, "coordinator.jsonl"))
            procs.append(coordinator)

            say(f"node and coordinator listen on {SERVER_ADDR} in namespace {ns.server}")
            server_url = f"ws://{SERVER_ADDR}:{coord_port}/server/great/con"
            cmd = [binary, "-no-ui", "-autoconnect", "-server", server_url, "-token", "demo-token"]
            say("client: " + " ".join(cmd))
            env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
            client = subprocess.Popen(ns.command(ns.client, *cmd), env=env)
            procs.append(client)
            time.sleep(2)

            say("the client namespace while connected")
            for args in (["ip", "-4", "addr", "show", "dev", "varux-vpn"], ["ip", "-4", "route"]):
                print("$ " + " ".join(args), flush=True)
                subprocess.run(ns.command(ns.client, *args))
            say("ping through the sealed tunnel")
            subprocess.run(ns.command(ns.client, "ping", "-c", "3", "-i", "0.3", "10.8.0.1"))

            say("Ctrl+C: the client disconnects and removes its routes")
            client.send_signal(signal.SIGINT)
            client.wait(5)
            subprocess.run(ns.command(ns.client, "ip", "-4", "route"))
        finally:
            for proc in procs:
                if proc.poll() is None:
                    proc.terminate()
                    proc.wait()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    main(sys.argv[1])
