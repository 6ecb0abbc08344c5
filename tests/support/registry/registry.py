#!/usr/bin/python3
"""A test app registry served over HTTPS on loopback.

    registry.py --dir DIR --cert server.pem --key server.key [--port 0]

Prints the port it listens on as the first line of standard output. Everything it serves comes from
DIR, read anew for every request, so a test changes the registry by writing files:

    apps                 body of GET /apps (the catalogue, YAML or JSON, served as is)
    version              body of GET /sys/version/agent (default {"version": "0.0.1"})
    agent                body of GET /sys/agent?spec=... (the agent executable)
    faults.json          {"<route>": {...}} with route one of "apps", "version", "agent", "icons",
                         "*"; keys: "status" (answer with that status, body still served),
                         "delay" (seconds before answering), "close" (drop the connection without
                         an answer), "cut" (send only that many bytes of the body, then close),
                         "stall" (send half the body, then wait that many seconds),
                         "trickle" (send the body one byte at a time, that many seconds apart)
    requests.log         written by the registry: one line per request, the raw request target
    trickles.log         written by the registry: one line per trickled answer once it ends,
                         "<target> <bytes sent> sent|closed <unix time>" (closed: the client
                         closed the connection first, seen within a gap between two bytes)
"""
import argparse
import json
import os
import select
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    state = a.dir

    def read(name, default=None):
        try:
            with open(os.path.join(state, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return default

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            with open(os.path.join(state, "requests.log"), "a") as log:
                log.write(self.path + "\n")
            path = self.path.split("?", 1)[0]
            if path == "/apps":
                route, body = "apps", read("apps", b"{}")
            elif path == "/sys/version/agent":
                route, body = "version", read("version", b'{"version": "0.0.1"}')
            elif path == "/sys/agent":
                route, body = "agent", read("agent", b"")
            elif path.startswith("/icons/"):
                route, body = "icons", b"icon"
            else:
                route, body = None, b"Not Found"
            faults = json.loads(read("faults.json", b"{}"))
            fault = faults.get(route, faults.get("*", {}))
            status = fault.get("status", 200 if route else 404)
            time.sleep(fault.get("delay", 0))
            if fault.get("close"):
                self.close_connection = True
                return
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if "cut" in fault:
                self.wfile.write(body[: fault["cut"]])
                self.wfile.flush()
                self.close_connection = True
                return
            if "stall" in fault:
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                time.sleep(fault["stall"])
                self.close_connection = True
                return
            if "trickle" in fault:
                self.trickle(body, fault["trickle"])
                return
            self.wfile.write(body)

        def trickle(self, body, gap):
            sent, how = 0, "sent"
            self.wfile.flush()
            try:
                for byte in body:
                    # The client sends nothing more while it reads an answer: a readable socket
                    # means it has closed the connection.
                    if select.select([self.connection], [], [], gap)[0]:
                        how = "closed"
                        break
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    sent += 1
            except OSError:
                how = "closed"
            self.close_connection = True
            with open(os.path.join(state, "trickles.log"), "a") as log:
                log.write(f"{self.path} {sent} {how} {time.time():.3f}\n")

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            # A client that goes away mid-answer is the agent's right (a cut or stalled download,
            # a fetch whose request has gone). Anything else is a fault of this registry: its
            # traceback on standard error fails the sandbox's command (scripts/sandbox.sh).
            if issubclass(sys.exc_info()[0], (ConnectionError, TimeoutError, ssl.SSLError)):
                return
            super().handle_error(request, client_address)

    server = Server(("127.0.0.1", a.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
