#!/usr/bin/env python3
# An HTTPS server for the software store's download tests. Usage: store_https_server.py CERT KEY;
# prints its port on the first line. Every body is the same byte pattern of ?size= bytes (default
# 100000), byte i being (i * 7 + 3) % 256. Paths:
#   /files/NAME     the body with its length
#   /slow/NAME      the body in 4 KiB pieces, 20 ms apart
#   /chunked/NAME   the body chunked, without a length
#   /cut/NAME       the length announced, half the body sent, then the connection closed
#   /redirect/REST  302 to /files/REST
#   /suggest        the body with Content-Disposition naming ?name= as it stands (RFC 5987 form
#                   when it is not ASCII)
#   anything else   404 with a small HTML page
import http.server
import ssl
import sys
import time
import urllib.parse


def body(size):
    return bytes((i * 7 + 3) % 256 for i in range(size))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        data = body(int(query.get("size", ["100000"])[0]))
        mode = url.path.split("/")[1] if url.path.count("/") >= 1 else ""
        if mode == "files" or mode == "suggest":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            if mode == "suggest":
                name = query["name"][0]
                if name.isascii():
                    self.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
                else:
                    quoted = urllib.parse.quote(name)
                    self.send_header("Content-Disposition", "attachment; filename*=UTF-8''%s" % quoted)
            self.end_headers()
            self.wfile.write(data)
        elif mode == "slow":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            for i in range(0, len(data), 4096):
                self.wfile.write(data[i:i + 4096])
                self.wfile.flush()
                time.sleep(0.02)
        elif mode == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 5000):
                piece = data[i:i + 5000]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif mode == "cut":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif mode == "redirect":
            self.send_response(302)
            rest = url.path[len("/redirect"):]
            self.send_header("Location", "/files" + rest + ("?" + url.query if url.query else ""))
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            page = b"<html><body>not found</body></html>"
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
