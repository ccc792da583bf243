#!/usr/bin/env python3
"""A small identity provider for the web sign-in tests, over HTTPS on loopback.

    web_idp.py CERT KEY [PORT [FOLDER]]

Prints "PORT <n>" once it listens (on PORT, else a free port). GET /login?redirect_uri=R&marker=M&code=C
serves a login page that first loads R with a forged code in a sub-frame, and once that frame has
loaded sends the whole page to R?M=C (the provider's redirect). With cookie=1 as well, the login
page signs its user in at the provider: it sets the cookie idp-session, and a request that carries
that cookie gets the title "已登录" instead of "登录". With FOLDER, GET /files/NAME serves the file
NAME of that folder (a plain name only). Every other path serves an empty page.
"""
import html
import http.server
import json
import os
import ssl
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        signs_in = False
        if url.path == "/login" and all(k in q for k in ("redirect_uri", "marker", "code")):
            target = q["redirect_uri"][0]
            marker = q["marker"][0]
            forged = target + "?" + urllib.parse.urlencode({marker: "forged-in-frame"})
            final = target + "?" + urllib.parse.urlencode({"q" + marker: "forged-name", marker: q["code"][0]})
            title = "登录"
            signs_in = q.get("cookie", ["0"])[0] == "1"
            if signs_in:
                cookies = [c.strip() for c in self.headers.get("Cookie", "").split(";")]
                if any(c.startswith("idp-session=") for c in cookies):
                    title = "已登录"
            body = (
                "<!doctype html><meta charset=utf-8><title>%s</title>"
                "<body style='font-family:sans-serif;text-align:center;padding-top:80px'>"
                "<h2>测试身份提供方</h2><p id=state>正在登录…</p>"
                "<iframe id=f style='display:none' src=\"%s\"></iframe>"
                "<script>document.getElementById('f').onload=function(){"
                "setTimeout(function(){location.replace(%s);}, %d);};</script>"
                % (title, html.escape(forged), json.dumps(final), int(q.get("hold", ["0"])[0]))
            )
        elif url.path.startswith("/files/") and FOLDER:
            name = urllib.parse.unquote(url.path[len("/files/"):])
            path = os.path.join(FOLDER, name)
            if not name or "/" in name or name.startswith(".") or not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        else:
            body = "<!doctype html><title>ok</title>"
        data = body.encode()
        self.send_response(200)
        if signs_in:
            self.send_header("Set-Cookie", "idp-session=signed-in; Path=/; Secure; HttpOnly; Max-Age=2592000")
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


FOLDER = None


def main():
    global FOLDER
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    FOLDER = sys.argv[4] if len(sys.argv) > 4 else None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
