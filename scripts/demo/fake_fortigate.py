#!/usr/bin/env python3
"""A stand-in FortiGate for the demo: the few REST API v2 calls the daemon makes (address
objects filtered by name, one address group), kept in memory, over plain HTTP on the
address and port given. It checks the access token and prints each call it receives."""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

HOST, PORT, TOKEN, GROUP = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
objects = {}  # name -> {"subnet": "a.b.c.d 255.255.255.255", "comment": ...}
groups = {GROUP: []}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def route(self, method):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if query.get("access_token", [""])[0] != TOKEN:
            return self.reply(401, {"http_status": 401, "status": "error"})
        parts = [unquote(p) for p in url.path.strip("/").split("/")[2:]]  # after api/v2
        length = int(self.headers.get("Content-Length", 0))
        body = json.loads(self.rfile.read(length) or b"{}") if length else {}
        print(f"  fortigate: {method} /{'/'.join(parts)}", flush=True)
        ok = {"http_status": 200, "status": "success"}
        if parts[:3] == ["cmdb", "firewall", "address"]:
            if method == "GET":
                rows = [{"name": n, "subnet": o["subnet"], "comment": o["comment"]}
                        for n, o in objects.items()]
                return self.reply(200, dict(ok, results=rows))
            if method == "POST":
                ip = body["subnet"].split("/")[0]
                objects[body["name"]] = {"subnet": ip + " 255.255.255.255", "comment": body["comment"]}
                return self.reply(200, ok)
            if method == "DELETE" and len(parts) > 3:
                objects.pop(parts[3], None)
                return self.reply(200, ok)
        if parts[:3] == ["cmdb", "firewall", "addrgrp"] and len(parts) > 3 and parts[3] in groups:
            if method == "GET":
                members = [{"name": m} for m in groups[parts[3]]]
                return self.reply(200, dict(ok, vdom="root", version="v7.2.5", build=1517,
                                            results=[{"name": parts[3], "member": members}]))
            if method == "PUT":
                groups[parts[3]] = [m["name"] for m in body.get("member", [])]
                print(f"  fortigate: group {parts[3]} now holds {groups[parts[3]]}", flush=True)
                return self.reply(200, ok)
        return self.reply(404, {"http_status": 404, "status": "error", "error": -3, "cli_error": "not found"})

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PUT(self):
        self.route("PUT")

    def do_DELETE(self):
        self.route("DELETE")


ThreadingHTTPServer((HOST, PORT), Handler).serve_forever()
