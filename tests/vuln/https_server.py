#!/usr/bin/env python3
"""A misbehaving HTTPS server on 127.0.0.1 for the download tests.

Makes a throw-away certificate authority and a server certificate for 127.0.0.1 with the openssl tool in
the folder given as the only argument, then serves HTTPS (and plain HTTP, as a redirect target) on free
ports. Prints one JSON line {"https": port, "http": port, "ca": path} once ready, and exits when its
standard input closes, so it never outlives the test that started it.

Paths:
  /bytes/N             200 with N bytes and their length
  /unsized/N           200 with N bytes, no length; the end of the body is the closed connection
  /status/CODE         that status with a short body
  /stall               200 announcing 100 bytes, sends 10 and then nothing more
  /truncated           200 announcing 100 bytes, sends 50 and closes
  /redirect?to=URL     302 to URL
  /file/NAME           the file NAME from the folder's "files" subfolder
  /cookie              200 that sets a cookie
  /echo                200 with the request's headers as JSON
  /counter             200 with the number of /counter requests so far, marked cacheable for an hour
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

FOLDER = sys.argv[1]
counter = 0
counter_lock = threading.Lock()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=FOLDER)


def make_certificates():
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=Larkspin Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(os.path.join(FOLDER, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, headers=()):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        global counter
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")[1:]
        head = parts[0] if parts else ""
        arg = parts[1] if len(parts) > 1 else ""
        if head == "bytes":
            self.send_body(200, b"x" * int(arg))
        elif head == "unsized":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"x" * int(arg))
        elif head == "status":
            self.send_body(int(arg), b"not this")
        elif head == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            # Long past any deadline the tests set; the thread is a daemon and dies with the server.
            time.sleep(60)
            self.close_connection = True
        elif head == "truncated":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 50)
        elif head == "redirect":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            self.send_body(302, b"", [("Location", to)])
        elif head == "file":
            name = os.path.basename(arg)
            try:
                with open(os.path.join(FOLDER, "files", name), "rb") as f:
                    body = f.read()
            except OSError:
                self.send_body(404, b"no such file")
                return
            self.send_body(200, body)
        elif head == "cookie":
            self.send_body(200, b"ok", [("Set-Cookie", "session=secret; Path=/")])
        elif head == "echo":
            self.send_body(200, json.dumps({k.lower(): v for k, v in self.headers.items()}).encode())
        elif head == "counter":
            with counter_lock:
                counter += 1
                value = counter
            self.send_body(200, str(value).encode(), [("Cache-Control", "public, max-age=3600")])
        else:
            self.send_body(404, b"unknown")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    os.makedirs(os.path.join(FOLDER, "files"), exist_ok=True)
    make_certificates()
    secure = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, "server.pem"), os.path.join(FOLDER, "server.key"))
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    plain = Server(("127.0.0.1", 0), Handler)
    for server in (secure, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"https": secure.server_address[1], "http": plain.server_address[1],
                      "ca": os.path.join(FOLDER, "ca.pem")}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
