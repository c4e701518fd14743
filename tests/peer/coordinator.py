#!/usr/bin/python3
"""A scriptable coordinator for tests: answers GET /client/api/resolve-node.

It never runs the client's code. Certificates for HTTPS come from
`node.py certs` (a throwaway CA the client trusts through SSL_CERT_FILE).

Command
  coordinator.py --script FILE --record FILE [--host 127.0.0.1] [--port 0]
                 [--tls-cert PEM --tls-key KEY]
      Listens (http://, or https:// with a certificate), prints "port N" on
      stdout once listening, and serves until it is terminated.

Script (a JSON list of answers; request number i gets answer i, the last
answer serves every later request; every key optional)
  "status": 200                   the status code
  "body": ""                      the body, sent as it stands
  "location": "..."               a Location header (for redirects)
  "content_length": N             the Content-Length to declare (default: the body's length)
  "delay": seconds                wait before answering
  "never_answer": true            accept the request and never answer
  "hold_open": true               after the answer, keep the connection open
                                  (with a larger content_length: a body that never ends)

Record (JSON lines, one per request, written before the answer)
  {"method": "GET", "target": "/client/api/resolve-node?selector=great",
   "headers": [[name, value], ...], "client": "127.0.0.1"}
"""

import argparse
import http.server
import json
import socket
import ssl
import sys
import threading
import time

# Connections that are told to hang wait on this until the process ends.
forever = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.lock:
            index = server.requests
            server.requests += 1
            server.record.write(json.dumps({
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "client": self.client_address[0],
            }) + "\n")
            server.record.flush()
        answer = server.script[min(index, len(server.script) - 1)] if server.script else {}
        self.answer(answer)

    # Anything else that arrives (a CONNECT, say) is recorded and answered alike.
    do_CONNECT = do_POST = do_HEAD = do_GET

    def answer(self, answer):
        if answer.get("never_answer"):
            forever.wait()
        time.sleep(answer.get("delay", 0))
        body = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(answer.get("content_length", len(body))))
        if "location" in answer:
            self.send_header("Location", answer["location"])
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if answer.get("hold_open"):
            forever.wait()
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, script, record, tls):
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, Handler)
        self.script = script
        self.record = record
        self.lock = threading.Lock()
        self.requests = 0
        if tls:
            # The handshake runs in the connection's own thread, on its first read.
            self.socket = tls.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        # A client that rejects our certificate, or hangs up, is what some tests want.
        if not isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    with open(args.script) as f:
        script = json.load(f)
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
    record = open(args.record, "a")
    server = Server((args.host, args.port), script, record, tls)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
