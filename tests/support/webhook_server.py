#!/usr/bin/env python3
"""A loopback HTTP server for the watch's webhook tests. Every POST is kept
in --out as N.json (the body parsed and written back with sorted keys, or
the line "not JSON" and the raw body) and N.headers; it answers --status
(with --location for a redirect) after --delay seconds. The port it listens
on goes into --port-file once it listens.

  webhook_server.py --out DIR --port-file FILE [--status 200] [--location URL]
                    [--delay SECONDS]
"""

import argparse
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--location", default="")
    p.add_argument("--delay", type=float, default=0)
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    lock = threading.Lock()
    counter = [0]

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with lock:
                counter[0] += 1
                n = counter[0]
            try:
                text = json.dumps(json.loads(body.decode("utf-8")), sort_keys=True, indent=1)
            except ValueError:
                text = "not JSON\n" + body.decode("utf-8", "replace")
            with open(os.path.join(args.out, "%d.headers" % n), "w") as f:
                f.write("%s %s\n%s" % (self.command, self.path, self.headers))
            with open(os.path.join(args.out, "%d.json" % n), "w") as f:
                f.write(text)
            time.sleep(args.delay)
            self.send_response(args.status)
            if args.location:
                self.send_header("Location", args.location)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *a):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
