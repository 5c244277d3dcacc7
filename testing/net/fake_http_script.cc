#include "testing/net/fake_http_script.h"

namespace kshttp::testing::detail {

// Answers are written by hand rather than with http.server so that they can
// break the protocol on purpose. Every length read from a client is bounded.
const char kFakeHttpScript[] = R"PY(
import json, socket, socketserver, sys, time
from urllib.parse import urlsplit, parse_qs

HEAD_LIMIT = 64 * 1024
BODY_LIMIT = 64 * 1024 * 1024
REASONS = {200: "OK", 201: "Created", 204: "No Content", 302: "Found", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 413: "Content Too Large",
           429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
           503: "Service Unavailable", 504: "Gateway Timeout"}


def read_head(rfile):
    lines = []
    total = 0
    while True:
        line = rfile.readline(HEAD_LIMIT)
        if not line:
            return None
        total += len(line)
        if total > HEAD_LIMIT:
            return None
        if line in (b"\r\n", b"\n"):
            break
        lines.append(line.rstrip(b"\r\n").decode("latin-1"))
    if not lines:
        return None
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name.strip(), value.strip()])
    return parts[0], parts[1], parts[2], headers


def header(headers, name):
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


def number(query, name, default, limit):
    try:
        value = int(query.get(name, [str(default)])[0])
    except ValueError:
        return default
    return max(0, min(value, limit))


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        head = read_head(self.rfile)
        if head is None:
            return
        method, target, version, headers = head
        url = urlsplit(target)
        route = ROUTES.get(url.path)
        if route is None:
            self.answer(404, b"not found\n")
            return
        route(self, method, target, headers, parse_qs(url.query))

    def answer(self, status, body, extra=()):
        head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n" % (
            status, REASONS.get(status, "Status"), len(body))
        for name, value in extra:
            head += "%s: %s\r\n" % (name, value)
        self.wfile.write(head.encode("latin-1") + b"\r\n" + body)

    def read_body(self, headers):
        if (header(headers, "transfer-encoding") or "").lower() == "chunked":
            body = b""
            while True:
                size_line = self.rfile.readline(1024)
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(HEAD_LIMIT) not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                if len(body) + size > BODY_LIMIT:
                    return None
                body += self.rfile.read(size)
                self.rfile.readline(16)
        length = header(headers, "content-length")
        if length is None:
            return b""
        count = int(length)
        if count < 0 or count > BODY_LIMIT:
            return None
        return self.rfile.read(count)

    # What arrived, as JSON: method, target, version, headers as [name, value]
    # pairs in arrival order, the body with each byte as one code point, and
    # its length.
    def echo(self, method, target, headers, query):
        body = self.read_body(headers)
        if body is None:
            self.answer(413, b"too large\n")
            return
        text = json.dumps({"method": method, "target": target, "headers": headers,
                           "body": body.decode("latin-1"), "bodyLength": len(body)}).encode()
        self.answer(200, text, [("Content-Type", "application/json")])

    def chunked(self, method, target, headers, query):
        count = number(query, "chunks", 3, 10000)
        self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                         b"Content-Type: text/plain\r\n\r\n")
        for index in range(count):
            data = b"chunk %d\n" % index
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def delay(self, method, target, headers, query):
        time.sleep(number(query, "ms", 1000, 3600 * 1000) / 1000.0)
        self.answer(200, b"late\n", [("Content-Type", "text/plain")])

    def status(self, method, target, headers, query):
        code = number(query, "code", 200, 599)
        self.answer(code, b"status %d\n" % code, [("Content-Type", "text/plain")])

    def truncated(self, method, target, headers, query):
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/plain\r\n\r\n" +
                         b"x" * 100)
        self.wfile.flush()
        self.connection.shutdown(socket.SHUT_RDWR)

    def close_delimited(self, method, target, headers, query):
        self.wfile.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n"
                         b"until the connection closes\n")

    def endless(self, method, target, headers, query):
        self.wfile.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n\r\n")
        block = b"e" * 65536
        while True:
            self.wfile.write(block)

    def redirect_file(self, method, target, headers, query):
        self.answer(302, b"", [("Location", "file:///etc/passwd")])

    def redirect_ftp(self, method, target, headers, query):
        self.answer(302, b"", [("Location", "ftp://127.0.0.1:%d/file" % self.server.server_address[1])])

    # Reads whatever comes and never answers, until the client goes.
    def silent(self, method, target, headers, query):
        while self.rfile.read(1):
            pass


ROUTES = {
    "/echo": Handler.echo, "/chunked": Handler.chunked, "/delay": Handler.delay,
    "/status": Handler.status, "/truncated": Handler.truncated,
    "/close-delimited": Handler.close_delimited, "/endless": Handler.endless,
    "/redirect-file": Handler.redirect_file, "/redirect-ftp": Handler.redirect_ftp,
    "/silent": Handler.silent,
}


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    request_queue_size = 64

    # A client that goes away mid-answer is part of the game.
    def handle_error(self, request, client_address):
        pass


server = Server(("127.0.0.1", 0), Handler)
print("listening %d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace kshttp::testing::detail
