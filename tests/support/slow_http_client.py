#!/usr/bin/env python3
"""Slow HTTP clients: many connections to one server that never finish a
request. Each group is MODE:COUNT, the modes being

  silent  send nothing at all (under --tls: after the handshake)
  lines   a request line, then one header line every --every seconds
  bytes   a request, one byte every --every seconds

All connections are opened first, in order (index 0, 1, ...; --pause
seconds between the groups); then the
script prints "open N" and keeps them going until the server has closed
every one or --max-seconds have passed. Its last line is a JSON summary:
per mode the number closed, the earliest and latest closing in seconds
after that connection opened, the status codes the server sent before
closing, and the indices of the connections still open at the end.
"""

import argparse
import json
import selectors
import socket
import ssl
import sys
import time

REQUEST = b"GET /login HTTP/1.1\r\nHost: slow.example\r\nUser-Agent: slow\r\nAccept: */*\r\n\r\n"


class Slow:
    def __init__(self, index, mode, sock):
        self.index = index
        self.mode = mode
        self.sock = sock
        self.opened = time.monotonic()
        self.sent = 0
        self.lines = 0
        self.received = b""
        self.closed_after = None

    def step(self):
        if self.mode == "lines":
            if self.lines == 0:
                data = b"GET /login HTTP/1.1\r\n"
            else:
                data = b"X-Slow-%d: %d\r\n" % (self.lines, self.lines)
            self.lines += 1
        elif self.mode == "bytes":
            data = REQUEST[self.sent % len(REQUEST):][:1]
            if self.sent >= len(REQUEST) - 2:
                data = b"X"  # never the blank line that ends the head
        else:
            return
        self.sock.sendall(data)
        self.sent += len(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--groups", required=True, help="MODE:COUNT[,MODE:COUNT...]")
    parser.add_argument("--every", type=float, default=1.0)
    parser.add_argument("--max-seconds", type=float, default=60.0)
    parser.add_argument("--pause", type=float, default=0.0, help="seconds between the groups' openings")
    args = parser.parse_args()

    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE

    clients = []
    index = 0
    for number, group in enumerate(args.groups.split(",")):
        if number > 0:
            time.sleep(args.pause)
        mode, count = group.split(":")
        if mode not in ("silent", "lines", "bytes"):
            sys.exit("unknown mode " + mode)
        for _ in range(int(count)):
            # The server's time runs from its accept, so ours from before
            # the connect (and before any handshake).
            opened = time.monotonic()
            sock = socket.create_connection((args.host, args.port), timeout=30)
            if context:
                sock = context.wrap_socket(sock, server_hostname=args.host)
            client = Slow(index, mode, sock)
            client.opened = opened
            clients.append(client)
            index += 1
            client.step()
    print("open %d" % len(clients), flush=True)

    selector = selectors.DefaultSelector()
    for client in clients:
        client.sock.setblocking(False)
        selector.register(client.sock, selectors.EVENT_READ, client)
    start = time.monotonic()
    next_step = start + args.every
    while any(c.closed_after is None for c in clients):
        now = time.monotonic()
        if now - start > args.max_seconds:
            break
        for key, _ in selector.select(timeout=max(0.0, min(next_step - now, 0.5))):
            client = key.data
            try:
                data = client.sock.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            except OSError:
                data = b""
            if data:
                client.received += data[:4096]
                continue
            client.closed_after = time.monotonic() - client.opened
            selector.unregister(client.sock)
            client.sock.close()
        if time.monotonic() >= next_step:
            next_step += args.every
            for client in clients:
                if client.closed_after is not None:
                    continue
                try:
                    client.sock.setblocking(True)
                    client.sock.settimeout(5)
                    client.step()
                    client.sock.setblocking(False)
                except OSError:
                    pass  # seen as closed by the next read

    summary = {"open": len(clients), "modes": {}, "still_open": []}
    for client in clients:
        mode = summary["modes"].setdefault(client.mode, {"count": 0, "closed": 0, "first": None, "last": None,
                                                         "statuses": {}, "closed_indices": []})
        mode["count"] += 1
        if client.closed_after is None:
            summary["still_open"].append(client.index)
            continue
        mode["closed"] += 1
        mode["closed_indices"].append(client.index)
        mode["first"] = client.closed_after if mode["first"] is None else min(mode["first"], client.closed_after)
        mode["last"] = client.closed_after if mode["last"] is None else max(mode["last"], client.closed_after)
        status = client.received.split(b"\r\n", 1)[0].decode("latin-1") if client.received else ""
        mode["statuses"][status] = mode["statuses"].get(status, 0) + 1
    print(json.dumps(summary, sort_keys=True), flush=True)


if __name__ == "__main__":
    main()
