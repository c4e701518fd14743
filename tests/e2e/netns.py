"""Two network namespaces joined by a veth pair, for end-to-end tests.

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


class NamespacePair:
    def __init__(self, tag=None):
        tag = tag or str(os.getpid())
        self.client = f"vxc{tag}"
        self.server = f"vxs{tag}"
        self._veth_c = f"vc{tag}"[:15]
        self._veth_s = f"vs{tag}"[:15]

    def __enter__(self):
        try:
            self._create()
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()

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

    @staticmethod
    def run(ns, *args, check=True):
        return sh("ip", "netns", "exec", ns, *args, check=check)

    @staticmethod
    def command(ns, *args):
        return ["ip", "netns", "exec", ns, *args]
