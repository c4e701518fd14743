"""A Linux TUN device for the test peer: bare IP packets, no packet information header."""

import fcntl
import os
import struct

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


class Tun:
    """Opens /dev/net/tun as `name`; read() returns one packet, write() sends one."""

    def __init__(self, name):
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        ifr = struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI)
        result = fcntl.ioctl(self.fd, TUNSETIFF, ifr)
        self.name = result[:16].rstrip(b"\0").decode()

    def fileno(self):
        return self.fd

    def read(self):
        return os.read(self.fd, 65535)

    def write(self, packet):
        os.write(self.fd, packet)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
