#!/usr/bin/python3
"""A scriptable VPN node for tests: the server end of the client's WebSocket.

It never runs the client's code: the WebSocket server side is written here
(RFC 6455, raw frames, so that the FIN, RSV and mask bits the client sends are
recorded as they arrived), the frame encryption with python3-nacl.

Commands
  node.py certs DIR NAME=SAN[,SAN...]...
      Makes a throwaway CA (DIR/ca.pem) and, per NAME, a server certificate
      DIR/NAME.pem with key DIR/NAME.key for the subject alternative names
      given in openssl syntax, e.g. good=DNS:localhost,IP:127.0.0.1
  node.py serve --script FILE --record FILE [--host 127.0.0.1] [--port 0]
                [--tls-cert PEM --tls-key KEY]
                [--label-c2s L --label-s2c L --frame-ad AD]
      Listens (ws://, or wss:// with a certificate), prints "port N" on stdout
      once listening, and serves until it is terminated. The labels and the
      frame AD are the build settings the client was built with.

Script (a JSON object; every key optional)
  "handshake": {"status": 101, "accept": "right" | "wrong", "delay": seconds}
      the answer to the upgrade request, after the delay (any status but 101
      ends the connection); a request without "Upgrade: websocket", such as a
      coordinator query, gets 404 at once
  "server_private": hex of the node's 32-byte X25519 key (random when absent);
      "$SERVER_PUB" in a sent text becomes its public key in base64 (no padding)
  "answer_close": true   echo the client's close frame (its code only) and hang up
  "read": true           false: after the upgrade, never read (the client's writes back up)
  "next_steps": the steps for every connection after the first (default: "steps")
  "steps": run in order on every connection, each {"do": NAME, ...}:
      wait_message                 wait for the client's next data message
      send_text {"text"}           a text message, sent as it stands
      send_binary {"hex", "times": 1}
                                   a bare binary message: the bytes, repeated
      send_sealed {"hex"}          a packet sealed as the next server frame
      send_frame {"opcode", "hex", "fin": true, "rsv": 0, "mask": false}
                                   one raw frame (pings, fragments, malformed frames)
      send_raw {"hex"}             bytes as they stand, e.g. a frame header that
                                   announces more payload than follows
      close {"code", "reason": ""} a close frame
      sleep {"seconds"}
      repeat {"count", "steps"}    the nested steps, count times
      wait_close                   wait until the client sends close or hangs up
      hangup                       close the TCP connection
      relay_tun {"name", "address"}
                                   from now on, carry packets between this
                                   connection and a tunnel device of the node
                                   (created once, given the address, brought
                                   up), sealed when a key was agreed; the
                                   later steps run meanwhile
  After the last step the node stays connected, silent, and keeps recording.

Record (JSON lines, one event per line, flushed at once; "conn" numbers the
connections from 0, "t" is seconds since that connection was accepted)
  {"event": "request", "line": "GET / HTTP/1.1", "headers": [[name, value], ...],
   "tls": "TLSv1.3" | null}
  {"event": "frame", "fin", "rsv", "opcode", "masked", "payload": hex}
  {"event": "message", "opcode": 1 | 2, "payload": hex}    reassembled
  {"event": "opened", "counter", "packet": hex}            a sealed client frame
  {"event": "open_failed", "error"}
  {"event": "eof"}                                         the client hung up
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import secrets
import signal
import ssl
import struct
import subprocess
import sys
import time

from nacl.bindings import (
    crypto_aead_chacha20poly1305_ietf_decrypt,
    crypto_aead_chacha20poly1305_ietf_encrypt,
    crypto_scalarmult,
    crypto_scalarmult_base,
)
from nacl.exceptions import CryptoError
from websockets.utils import accept_key, apply_mask

from tun import Tun

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10
MAX_REQUEST_HEAD = 64 * 1024


class FrameCipher:
    """The node's side of the frame encryption: seals with the server-to-client
    key, opens with the client-to-server key, counters from 0."""

    def __init__(self, server_private, client_public, labels, frame_ad):
        shared = crypto_scalarmult(server_private, client_public)
        self.send_key = hashlib.sha256(labels[1] + shared).digest()
        self.recv_key = hashlib.sha256(labels[0] + shared).digest()
        self.ad = frame_ad
        self.send_ctr = 0
        self.recv_ctr = 0

    @staticmethod
    def nonce(counter):
        return b"\0" * 4 + counter.to_bytes(8, "big")

    def seal(self, packet):
        ctr = self.send_ctr
        self.send_ctr += 1
        sealed = crypto_aead_chacha20poly1305_ietf_encrypt(packet, self.ad, self.nonce(ctr), self.send_key)
        return b"\x01" + ctr.to_bytes(8, "big") + sealed

    def open(self, frame):
        if len(frame) < 9 or frame[0] != 1:
            raise ValueError("invalid encrypted frame")
        ctr = int.from_bytes(frame[1:9], "big")
        if ctr != self.recv_ctr:
            raise ValueError(f"out of order: got={ctr} want={self.recv_ctr}")
        try:
            packet = crypto_aead_chacha20poly1305_ietf_decrypt(frame[9:], self.ad, self.nonce(ctr), self.recv_key)
        except CryptoError as e:
            raise ValueError(f"authentication failed: {e}") from e
        self.recv_ctr += 1
        return ctr, packet


def encode_frame(opcode, payload, fin=True, rsv=0, mask=False):
    head = bytes([(0x80 if fin else 0) | (rsv & 7) << 4 | opcode])
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 1 << 16:
        head += bytes([mask_bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", n)
    if mask:
        key = secrets.token_bytes(4)
        return head + key + apply_mask(payload, key)
    return head + payload


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def write(self, event):
        self.file.write(json.dumps(event) + "\n")
        self.file.flush()


class Connection:
    """One client connection: the upgrade, a reader that records every frame,
    and a behaviour that decides what the node sends."""

    def __init__(self, node, index, reader, writer):
        self.node = node
        self.index = index
        self.reader = reader
        self.writer = writer
        self.started = time.monotonic()
        self.messages = asyncio.Queue()
        self.closed = asyncio.Event()  # the client sent close or hung up
        self.close_sent = False
        self.close_received = False
        self.cipher = None
        self.relaying = False
        self.key_offered = False  # the node sent its key: relayed packets are sealed

    def record(self, event, **fields):
        self.node.recorder.write({"event": event, "conn": self.index,
                                  "t": round(time.monotonic() - self.started, 3), **fields})

    async def send_frame(self, opcode, payload, **bits):
        self.writer.write(encode_frame(opcode, payload, **bits))
        await self.writer.drain()

    async def send_close(self, code=None, reason=b""):
        self.close_sent = True
        await self.send_frame(OP_CLOSE, b"" if code is None else struct.pack("!H", code) + reason)
        if self.close_received:
            self.hang_up()  # both close frames have passed: the server ends the TCP connection

    def hang_up(self):
        self.writer.close()

    async def serve(self):
        try:
            if await self.upgrade():
                if not self.node.script.get("read", True):
                    await self.node.behaviour.run(self)
                    await asyncio.Event().wait()  # until the node is stopped
                reading = asyncio.ensure_future(self.read_frames())
                behaving = asyncio.ensure_future(self.node.behaviour.run(self))
                await reading
                behaving.cancel()
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError):
            self.record("eof")
        finally:
            self.hang_up()

    async def upgrade(self):
        head = await self.reader.readuntil(b"\r\n\r\n")
        if len(head) > MAX_REQUEST_HEAD:
            return False
        lines = head.decode("latin-1").split("\r\n")[:-2]
        headers = [[k.strip(), v.strip()] for k, _, v in (line.partition(":") for line in lines[1:])]
        tls = self.writer.get_extra_info("ssl_object")
        self.record("request", line=lines[0], headers=headers, tls=tls.version() if tls else None)

        handshake = self.node.script.get("handshake", {})
        status = handshake.get("status", 101)
        if any(k.lower() == "upgrade" and v.lower() == "websocket" for k, v in headers):
            await asyncio.sleep(handshake.get("delay", 0))
        else:
            status = 404
        if status != 101:
            self.writer.write(f"HTTP/1.1 {status} Refused\r\nContent-Length: 0\r\n\r\n".encode())
            await self.writer.drain()
            return False
        key = next((v for k, v in headers if k.lower() == "sec-websocket-key"), "")
        accept = accept_key(key) if handshake.get("accept", "right") == "right" else accept_key(key + "x")
        self.writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        await self.writer.drain()
        return True

    async def read_frame(self):
        b0, b1 = await self.reader.readexactly(2)
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", await self.reader.readexactly(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", await self.reader.readexactly(8))
        masked = bool(b1 & 0x80)
        key = await self.reader.readexactly(4) if masked else b""
        payload = await self.reader.readexactly(n)
        if masked:
            payload = apply_mask(payload, key)
        fin, rsv, opcode = bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0x0F
        self.record("frame", fin=fin, rsv=rsv, opcode=opcode, masked=masked, payload=payload.hex())
        return fin, opcode, payload

    async def read_frames(self):
        parts, message_opcode = [], None
        try:
            while True:
                fin, opcode, payload = await self.read_frame()
                if opcode == OP_CLOSE:
                    await self.on_close(payload)
                    continue
                if opcode == OP_PING:
                    await self.send_frame(OP_PONG, payload)
                    continue
                if opcode == OP_PONG:
                    continue
                if opcode != OP_CONT:
                    message_opcode = opcode
                parts.append(payload)
                if fin:
                    self.on_message(message_opcode, b"".join(parts))
                    parts = []
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            self.record("eof")
        finally:
            self.closed.set()

    async def on_close(self, payload):
        self.close_received = True
        self.closed.set()
        if self.close_sent:
            self.hang_up()
        elif self.node.script.get("answer_close", True):
            await self.send_close(struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None)

    def on_message(self, opcode, payload):
        self.record("message", opcode=opcode, payload=payload.hex())
        if opcode == OP_TEXT:
            self.maybe_start_cipher(payload)
        elif opcode == OP_BINARY and self.cipher is not None:
            try:
                ctr, packet = self.cipher.open(payload)
                self.record("opened", counter=ctr, packet=packet.hex())
            except ValueError as e:
                self.record("open_failed", error=str(e))
                packet = None
            if self.relaying and self.key_offered and packet:
                self.node.tun.write(packet)
        if opcode == OP_BINARY and self.relaying and not self.key_offered and payload:
            self.node.tun.write(payload)
        self.messages.put_nowait((opcode, payload))

    def relay_packet(self, packet):
        """A packet from the node's tunnel device, out to the client."""
        if not self.closed.is_set():
            self.writer.write(encode_frame(OP_BINARY, self.cipher.seal(packet) if self.key_offered else packet))

    def maybe_start_cipher(self, payload):
        try:
            msg = json.loads(payload)
            client_pub = base64.b64decode(msg["client_pub"] + "=") if msg.get("type") == "auth" else None
        except (ValueError, KeyError, TypeError):
            return
        if client_pub is not None and len(client_pub) == 32:
            self.cipher = FrameCipher(self.node.server_private, client_pub, self.node.labels, self.node.frame_ad)


class ScriptedBehaviour:
    """Runs the script's steps on a connection."""

    def __init__(self, steps, next_steps=None):
        self.steps = steps
        self.next_steps = steps if next_steps is None else next_steps

    async def run(self, conn):
        await self.run_steps(conn, self.steps if conn.index == 0 else self.next_steps)

    async def run_steps(self, conn, steps):
        for step in steps:
            await getattr(self, "do_" + step["do"])(conn, step)

    async def do_wait_message(self, conn, step):
        await conn.messages.get()

    async def do_send_text(self, conn, step):
        conn.key_offered = conn.key_offered or "$SERVER_PUB" in step["text"]
        text = step["text"].replace("$SERVER_PUB", conn.node.server_pub_b64)
        await conn.send_frame(OP_TEXT, text.encode())

    async def do_send_binary(self, conn, step):
        await conn.send_frame(OP_BINARY, bytes.fromhex(step["hex"]) * step.get("times", 1))

    async def do_send_raw(self, conn, step):
        conn.writer.write(bytes.fromhex(step["hex"]))
        await conn.writer.drain()

    async def do_send_sealed(self, conn, step):
        await conn.send_frame(OP_BINARY, conn.cipher.seal(bytes.fromhex(step["hex"])))

    async def do_send_frame(self, conn, step):
        await conn.send_frame(step["opcode"], bytes.fromhex(step.get("hex", "")), fin=step.get("fin", True),
                              rsv=step.get("rsv", 0), mask=step.get("mask", False))

    async def do_close(self, conn, step):
        await conn.send_close(step["code"], step.get("reason", "").encode())

    async def do_sleep(self, conn, step):
        await asyncio.sleep(step["seconds"])

    async def do_repeat(self, conn, step):
        for _ in range(step["count"]):
            await self.run_steps(conn, step["steps"])

    async def do_wait_close(self, conn, step):
        await conn.closed.wait()

    async def do_hangup(self, conn, step):
        conn.hang_up()

    async def do_relay_tun(self, conn, step):
        conn.node.open_tunnel(step["name"], step["address"])
        conn.node.tunnel_conn = conn
        conn.relaying = True


class Node:
    """The listening node; the behaviour decides what each connection sees."""

    def __init__(self, script, recorder, labels, frame_ad, behaviour=None):
        self.script = script
        self.recorder = recorder
        self.labels = labels
        self.frame_ad = frame_ad
        self.behaviour = behaviour or ScriptedBehaviour(script.get("steps", []), script.get("next_steps"))
        private = script.get("server_private")
        self.server_private = bytes.fromhex(private) if private else secrets.token_bytes(32)
        self.server_pub_b64 = base64.b64encode(crypto_scalarmult_base(self.server_private)).decode().rstrip("=")
        self.connections = 0
        self.tun = None
        self.tunnel_conn = None

    def open_tunnel(self, name, address):
        if self.tun is not None:
            return
        self.tun = Tun(name)
        for args in (["ip", "addr", "add", address, "dev", self.tun.name], ["ip", "link", "set", self.tun.name, "up"]):
            subprocess.run(args, check=True, capture_output=True)
        asyncio.get_running_loop().add_reader(self.tun.fileno(), self.on_tunnel_readable)

    def on_tunnel_readable(self):
        packet = self.tun.read()
        if self.tunnel_conn is not None:
            self.tunnel_conn.relay_packet(packet)

    async def accept(self, reader, writer):
        index = self.connections
        self.connections += 1
        await Connection(self, index, reader, writer).serve()


def make_certs(folder, wanted):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=varux test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for certificate in wanted:
        name, _, sans = certificate.partition("=")
        with open(os.path.join(folder, name + ".ext"), "w", encoding="ascii") as ext:
            ext.write(f"subjectAltName={sans}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")


async def serve(args):
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    labels = (args.label_c2s.encode(), args.label_s2c.encode())
    node = Node(script, Recorder(args.record), labels, args.frame_ad.encode())
    tls = None
    if args.tls_cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    server = await asyncio.start_server(node.accept, args.host, args.port, ssl=tls, limit=MAX_REQUEST_HEAD)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    certs = sub.add_parser("certs")
    certs.add_argument("folder")
    certs.add_argument("certificates", nargs="+")
    run = sub.add_parser("serve")
    run.add_argument("--script", required=True)
    run.add_argument("--record", required=True)
    run.add_argument("--host", default="127.0.0.1")
    run.add_argument("--port", type=int, default=0)
    run.add_argument("--tls-cert")
    run.add_argument("--tls-key")
    run.add_argument("--label-c2s", default="varux-ws-e2ee-c2s-1")
    run.add_argument("--label-s2c", default="varux-ws-e2ee-s2c-1")
    run.add_argument("--frame-ad", default="varux-ws")
    args = parser.parse_args()
    if args.command == "certs":
        make_certs(args.folder, args.certificates)
    else:
        # Tests stop the node with SIGTERM; the record is already on disk.
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
        asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
