#!/usr/bin/env python3
"""A limited IMAP server for the receiver's tests: an IMAP-over-TLS proxy in
front of the test's private Dovecot that hides capabilities (MOVE, UIDPLUS)
from every CAPABILITY answer and refuses the commands behind them, as an
older server would. Every command it passes on (logins left out) is written
to the log, one per line, so that a test can see what the client asked.

    imap_limited_proxy.py --port P --upstream-port D --cert C --key K
                          --log FILE [--hide MOVE,UIDPLUS]

It listens on 127.0.0.1:P with the certificate C (the one Dovecot uses, so
that the client's --ca-file trusts both) and talks TLS to 127.0.0.1:D.
"""

import argparse
import asyncio
import re
import ssl

LITERAL = re.compile(rb"\{(\d+)\+?\}\r\n$")


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--upstream-port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--hide", default="MOVE")
    return p.parse_args()


def main():
    args = parse()
    hidden = [h.encode() for h in args.hide.split(",") if h]
    hide = re.compile(rb" (?:" + b"|".join(re.escape(h) for h in hidden) + rb")(?=[ \]\r])", re.I)
    refused = {b"MOVE", b"UID MOVE"} if b"MOVE" in hidden else set()
    if b"UIDPLUS" in hidden:
        refused |= {b"UID EXPUNGE"}
    log = open(args.log, "ab", buffering=0)

    server_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_tls.load_cert_chain(args.cert, args.key)
    upstream_tls = ssl.create_default_context(cafile=args.cert)

    def rewrite(line):
        if b"CAPABILITY" in line.upper():
            return hide.sub(b"", line)
        return line

    async def pump_down(upstream, client):
        # Server to client: lines, each literal passed on as it is.
        while True:
            line = await upstream.readline()
            if not line:
                break
            client.write(rewrite(line))
            m = LITERAL.search(line)
            if m:
                client.write(await upstream.readexactly(int(m.group(1))))
            await client.drain()
        client.close()

    async def handle(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(
                "127.0.0.1", args.upstream_port, ssl=upstream_tls, server_hostname="localhost",
                limit=1 << 26)
        except OSError:
            writer.close()
            return
        down = asyncio.ensure_future(pump_down(up_reader, writer))
        secret_follows = False
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                if secret_follows:
                    # The answer to an AUTHENTICATE challenge: passed on, never logged.
                    secret_follows = False
                    up_writer.write(line)
                    await up_writer.drain()
                    continue
                parts = line.rstrip(b"\r\n").split(b" ")
                command = b" ".join(parts[1:3]).upper() if len(parts) > 2 and parts[1].upper() == b"UID" \
                    else (parts[1].upper() if len(parts) > 1 else b"")
                if command in refused:
                    log.write(b"REFUSED " + line.rstrip(b"\r\n") + b"\n")
                    writer.write(parts[0] + b" BAD Unknown command\r\n")
                    await writer.drain()
                    continue
                if command not in (b"LOGIN", b"AUTHENTICATE"):
                    log.write(line.rstrip(b"\r\n") + b"\n")
                elif command == b"AUTHENTICATE" and len(parts) == 3:
                    secret_follows = True
                up_writer.write(line)
                m = LITERAL.search(line)
                if m:
                    up_writer.write(await reader.readexactly(int(m.group(1))))
                await up_writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError):
            pass
        finally:
            up_writer.close()
            await asyncio.gather(down, return_exceptions=True)

    async def serve():
        server = await asyncio.start_server(handle, "127.0.0.1", args.port, ssl=server_tls, limit=1 << 26)
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
