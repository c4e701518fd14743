"""Network namespaces for end-to-end tests. NamespacePair: two joined by a veth pair.

client ns: veth 192.0.2.2/24, default route via 192.0.2.1 (so the client's
           endpoint host route has a physical gateway to point at)
server ns: veth 192.0.2.1/24, where the peer node listens

Both namespaces have no route out of the machine. Everything is removed on exit,
whatever way the test leaves.
"""

import os
import subprocess

SERVER_ADDR = "192.0.2.1"
CLIENT_ADDR = "192.0.2.2"


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


class Namespaces:
    """Created on entry, removed on exit, whatever way the test leaves."""

    def __enter__(self):
        try:
            self._create()
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()

    @staticmethod
    def run(ns, *args, check=True):
        return sh("ip", "netns", "exec", ns, *args, check=check)

    @staticmethod
    def command(ns, *args):
        return ["ip", "netns", "exec", ns, *args]


class NamespacePair(Namespaces):
    """A client namespace and a server namespace, as described above."""

    def __init__(self, tag=None):
        tag = tag or str(os.getpid())
        self.client = f"vxc{tag}"
        self.server = f"vxs{tag}"
        self._veth_c = f"vc{tag}"[:15]
        self._veth_s = f"vs{tag}"[:15]

    def _create(self):
        sh("ip", "netns", "add", self.client)
        sh("ip", "netns", "add", self.server)
        sh("ip", "link", "add", self._veth_c, "netns", self.client, "type", "veth",
           "peer", "name", self._veth_s, "netns", self.server)
        for ns, dev, addr in ((self.client, self._veth_c, CLIENT_ADDR), (self.server, self._veth_s, SERVER_ADDR)):
            self.run(ns, "ip", "link", "set", "lo", "up")
            self.run(ns, "ip", "addr", "add", f"{addr}/24", "dev", dev)
            self.run(ns, "ip", "link", "set", dev, "up")
        self.run(self.client, "ip", "route", "add", "default", "via", SERVER_ADDR)

    def remove(self):
        # Deleting a namespace takes its interfaces and routes with it.
        for ns in (self.client, self.server):
            sh("ip", "netns", "del", ns, check=False)


class NamespaceStar(Namespaces):
    """A server namespace and several client namespaces on one bridge, for tests with
    more than one client.

    server ns: bridge 192.0.2.1/24, where the node listens
    client ns k: veth 192.0.2.(2+k)/24, default route via 192.0.2.1
    """

    def __init__(self, count, tag=None):
        tag = tag or str(os.getpid())
        self.server = f"vxs{tag}"
        self.clients = [f"vxc{tag}{chr(ord('a') + k)}" for k in range(count)]
        self._bridge = f"vb{tag}"[:15]

    def _create(self):
        sh("ip", "netns", "add", self.server)
        run = self.run
        run(self.server, "ip", "link", "set", "lo", "up")
        run(self.server, "ip", "link", "add", self._bridge, "type", "bridge")
        run(self.server, "ip", "addr", "add", f"{SERVER_ADDR}/24", "dev", self._bridge)
        run(self.server, "ip", "link", "set", self._bridge, "up")
        for k, ns in enumerate(self.clients):
            outer, inner = f"vp{k}{self._bridge}"[:15], f"vc{k}{self._bridge}"[:15]
            sh("ip", "netns", "add", ns)
            sh("ip", "link", "add", inner, "netns", ns, "type", "veth", "peer", "name", outer, "netns", self.server)
            run(self.server, "ip", "link", "set", outer, "master", self._bridge, "up")
            run(ns, "ip", "link", "set", "lo", "up")
            run(ns, "ip", "addr", "add", f"192.0.2.{2 + k}/24", "dev", inner)
            run(ns, "ip", "link", "set", inner, "up")
            run(ns, "ip", "route", "add", "default", "via", SERVER_ADDR)

    def remove(self):
        for ns in (self.server, *self.clients):
            sh("ip", "netns", "del", ns, check=False)
