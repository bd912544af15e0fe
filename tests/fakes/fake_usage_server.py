#!/usr/bin/python3
"""A loopback HTTP server standing in for the providers' usage endpoints and the price
list. Prints its port on the first line of standard output, then serves until killed.

Run as: fake_usage_server.py CASE_DIR. Every request is answered from CASE_DIR/routes.json,
read anew each time: {PATH: {"status": N, "body": TEXT}} (an unknown path: 404 "no
route"). Before answering, the request is appended to CASE_DIR/requests.jsonl as
{"method", "path", "headers": [[NAME, VALUE], ...]} in the order the headers came.
"""
import http.server
import json
import os
import sys

case = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        record = {"method": "GET", "path": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        with open(os.path.join(case, "requests.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")
        routes = {}
        if os.path.exists(os.path.join(case, "routes.json")):
            with open(os.path.join(case, "routes.json")) as f:
                routes = json.load(f)
        route = routes.get(self.path, {"status": 404, "body": "no route"})
        body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
