#!/usr/bin/env python3
"""Local stand-in for the public-address echo services.

Usage: echo_server.py FOLDER

Serves HTTPS on 127.0.0.1 at a free port, with a self-signed certificate for 127.0.0.1 that it
first makes with the openssl program (cert.pem, key.pem in FOLDER). Writes the port to FOLDER/port
once it listens and appends every requested path to FOLDER/requests.log. A second port, written
to FOLDER/silent_port, accepts connections and never sends a byte (not even a TLS handshake). Ends by itself when
FOLDER disappears (the test removed it) or after ten minutes.

Paths:
  /v4           200, "203.0.113.7" and a line break
  /v6           200, an IPv6 address with white space around it
  /garbage      200, a text that is not an address
  /unavailable  503 whose body is an address (must not be taken)
  /slow         an address after 3 s (beyond the client's time-out)
  /redirect     302 to /v4 (must not be followed)
  /large        200, an address followed by 1 MiB of blanks (a body far over any answer's size)
  /sized/N      200, an address followed by blanks, N bytes in all (a body at a size limit)
  /trickle      200 with an address, sent one byte a second (every byte comes well within any
                per-step time-out; only a limit on the whole request ends it)
"""
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

FOLDER = sys.argv[1]
LOG = os.path.join(FOLDER, "requests.log")
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with log_lock, open(LOG, "a") as log:
            log.write(self.path + "\n")
        if self.path == "/v4":
            self.answer(200, "203.0.113.7\n")
        elif self.path == "/v6":
            self.answer(200, " \t2001:db8::7\r\n")
        elif self.path == "/garbage":
            self.answer(200, "your address is 203.0.113.7")
        elif self.path == "/unavailable":
            self.answer(503, "203.0.113.9")
        elif self.path == "/slow":
            time.sleep(3)
            self.answer(200, "203.0.113.8")
        elif self.path == "/trickle":
            answer = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n203.0.113.8"
            try:
                for i in range(len(answer)):
                    self.wfile.write(answer[i:i + 1])
                    time.sleep(1)
            except OSError:
                pass  # the client gave up, as it should
            self.close_connection = True
        elif self.path == "/large":
            try:
                self.answer(200, "203.0.113.11" + " " * (1 << 20))
            except OSError:
                pass  # the client stopped reading at its limit, as it should
        elif self.path.startswith("/sized/") and self.path[len("/sized/"):].isdigit():
            address = "203.0.113.12"
            try:
                self.answer(200, address.ljust(int(self.path[len("/sized/"):]), " "))
            except OSError:
                pass  # a client with a smaller limit stopped reading
        elif self.path == "/redirect":
            self.answer(302, "203.0.113.10", [("Location", "/v4")])
        else:
            self.answer(404, "not found")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and clients that gave up are part of the tests


def serve_silently(listener):
    held = []  # kept open, never answered
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    cert = os.path.join(FOLDER, "cert.pem")
    key = os.path.join(FOLDER, "key.pem")
    # The name 127.0.0.1 is also given as a DNS entry: some WinHTTP versions match the host
    # only against DNS names and the common name, not against IP entries.
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake happens in the request's own thread, so a stalled client blocks nobody.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    threading.Thread(target=serve_silently, args=(silent,), daemon=True).start()
    with open(os.path.join(FOLDER, "silent_port"), "w") as f:
        f.write(str(silent.getsockname()[1]))

    port_file = os.path.join(FOLDER, "port")
    with open(port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".part", port_file)

    ends = time.monotonic() + 600
    while os.path.isdir(FOLDER) and time.monotonic() < ends:
        time.sleep(0.2)


if __name__ == "__main__":
    main()
