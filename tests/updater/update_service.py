#!/usr/bin/env python3
"""A local update service for the updater tests: HTTPS on 127.0.0.1 with a
certificate the test made, serving the files of a folder.

    update_service.py --cert server.pem --key server.key --root DIR [--log FILE] [--lifetime SECONDS] [--port PORT]

Listens on PORT (default: any free one) and prints that port as its first line. A path is a file under DIR,
unless it begins with one of these controls:

    /nolength/<path>       the file without a Content-Length (the body ends when the connection closes)
    /short/<path>          the full Content-Length, then half the body and the connection closes
    /slow/<path>           the file in eight pieces, a quarter of a second apart
    /endless               a body that never ends (no Content-Length)
    /status/<code>         that status with an empty body
    /redirect/<path>       302 to https://127.0.0.1:<port>/<path>
    /redirect-http/<path>  302 to http://127.0.0.1:<port>/<path>

Each request is logged as one JSON line {"path", "headers"} to --log. The
service ends by itself after --lifetime seconds (default 120), or as soon as
its standard input closes (the test that started it has gone).
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log")
    parser.add_argument("--lifetime", type=float, default=120.0)
    parser.add_argument("--port", type=int, default=0)
    options = parser.parse_args()
    root = os.path.realpath(options.root)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def record(self):
            if not options.log:
                return
            with log_lock, open(options.log, "a") as log:
                log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")

        def file_bytes(self, path):
            full = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not full.startswith(root + os.sep) or not os.path.isfile(full):
                return None
            with open(full, "rb") as f:
                return f.read()

        def send_body(self, body, length=True, status=200):
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            if length:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.record()
            path = self.path.split("?", 1)[0]
            port = self.server.server_address[1]
            try:
                if path.startswith("/status/"):
                    self.send_response(int(path[len("/status/"):]))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif path.startswith("/redirect/"):
                    self.redirect("https://127.0.0.1:%d/%s" % (port, path[len("/redirect/"):]))
                elif path.startswith("/redirect-http/"):
                    self.redirect("http://127.0.0.1:%d/%s" % (port, path[len("/redirect-http/"):]))
                elif path == "/endless":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.end_headers()
                    chunk = b"\0" * 65536
                    while True:
                        self.wfile.write(chunk)
                elif path.startswith("/nolength/"):
                    body = self.file_bytes(path[len("/nolength"):])
                    self.send_body(body, length=False) if body is not None else self.missing()
                elif path.startswith("/slow/"):
                    body = self.file_bytes(path[len("/slow"):])
                    if body is None:
                        return self.missing()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    piece = -(-len(body) // 8)
                    for at in range(0, len(body), piece):
                        self.wfile.write(body[at : at + piece])
                        self.wfile.flush()
                        time.sleep(0.25)
                elif path.startswith("/short/"):
                    body = self.file_bytes(path[len("/short"):])
                    if body is None:
                        return self.missing()
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body[: len(body) // 2])
                else:
                    body = self.file_bytes(path)
                    self.send_body(body) if body is not None else self.missing()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def redirect(self, location):
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def missing(self):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop_when_stdin_closes():
        try:
            sys.stdin.buffer.read()
        finally:
            os._exit(0)

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    threading.Timer(options.lifetime, lambda: os._exit(0)).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
