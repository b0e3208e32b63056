#!/usr/bin/env python3
"""A loopback SMTP server for the transport tests.

Listens on 127.0.0.1 on a free port, prints the port as the first line of its
standard output and serves until its standard input is closed. Each further
"--variant" starts the options of one more server in the same process, on a
port of its own (printed on the next line), writing to variant-N/. Every
connection writes a session log (session-N.log: one line per command, "closed"
at the end); every accepted message is written as message-N.eml, with its
reading by Python's email package in message-N.txt ("key=value" lines, \\ and
line breaks escaped) and each attachment's decoded bytes in message-N.part-K.

Options of a variant:
  --auth MECH,...     AUTH mechanisms offered (default LOGIN,PLAIN; "none")
  --require-auth      MAIL FROM is refused until AUTH succeeded
  --refuse-ehlo       EHLO is answered 502, HELO works
  --reject ADDRESS    RCPT TO this address gets 550 5.1.1 no such user
  --cert/--key FILE   offer STARTTLS with this certificate
  --silent            accept connections and never answer
  --size N            announce SIZE N and refuse larger messages (default
                      aiosmtpd's 33554432; 0: no SIZE, no limit)
  --refuse-larger N   without announcing it, answer 552 after DATA to a
                      message of more than N bytes
  --inject-before-tls send a planted reply line together with the 220 to
                      STARTTLS, before the TLS handshake (the STARTTLS command
                      injection attack, seen from the client)
  --long-line N       the EHLO reply starts with a line of N characters
  --endless-reply     the EHLO reply goes on with "250-more" lines for ever
  --trickle SECONDS   the greeting is an endless "220-wait" line every SECONDS
  --delay SECONDS     every reply line comes SECONDS late
  --refuse-sessions N the first N connections are greeted with 421 and closed
                      (a server that is down for a while); later ones work
  --slow-intake BYTES the server reads at most BYTES a second from the
                      connection (with a small receive buffer), so that a
                      large message takes long to go out although every
                      piece is taken soon enough
  --data-reply TEXT   the reply to an accepted message instead of "250 OK
                      queued"; "|" separates its lines
  --rcpt-reply TEXT   the reply to every RCPT TO instead of accepting it
  --maildir DIR       also deliver every accepted message into the Maildir
                      DIR as a local mail system would (tmp/, then new/)
  --stop-reading N    in the first N connections DATA is answered with 354,
                      then nothing more is read or answered (a server that
                      hangs in the middle of an upload); later ones work
  --stall BYTES:SECONDS
                      after every BYTES taken from the connection the server
                      reads nothing for SECONDS (a busy server or a congested
                      link), with a small receive buffer so that the client's
                      writes block in the middle
  --byte-at-a-time N  the first N bytes after DATA go to the reader one byte
                      at a time, with a small receive buffer that is not read
                      meanwhile, so that the client's writes are taken a few
                      bytes at a time once its own buffer is full
"""

import argparse
import asyncio
import email
import email.header
import email.policy
import email.utils
import os
import socket
import sys
import threading
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USER = b"machine"
PASSWORD = b"s3cret pass"


def escape(text):
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def describe(raw, out_dir, index):
    """The message as a mail program would read it."""
    lines = []

    def add(key, value):
        lines.append("%s=%s" % (key, escape(str(value))))

    msg = email.message_from_bytes(raw, policy=email.policy.default)
    for name in msg.keys():
        add("header", name)
    add("mime-version", msg.get("MIME-Version", ""))
    add("subject", msg.get("Subject", ""))
    add("date", msg.get("Date", ""))
    try:
        add("date-valid", 1 if email.utils.parsedate_to_datetime(msg["Date"]) else 0)
    except Exception:
        add("date-valid", 0)
    # Display names through the classic decoder: the newer address parser of
    # Python 3.11 keeps the blank between two adjacent encoded words, which
    # RFC 2047 says a reader must drop.
    legacy = email.message_from_bytes(raw)
    for header, key in (("From", "from"), ("To", "to")):
        for name, address in email.utils.getaddresses(legacy.get_all(header, [])):
            add(key + "-name", str(email.header.make_header(email.header.decode_header(name))))
            add(key + "-address", address)
    add("content-type", msg.get_content_type())
    add("longest-line", max(len(line) for line in raw.split(b"\r\n")))
    add("bare-lf", 1 if b"\n" in raw.replace(b"\r\n", b"") else 0)
    parts = list(msg.iter_parts()) if msg.is_multipart() else [msg]
    for k, part in enumerate(parts):
        add("part", k)
        add("part-type", part.get_content_type())
        add("part-encoding", part.get("Content-Transfer-Encoding", ""))
        add("part-disposition", part.get_content_disposition() or "")
        add("part-filename", part.get_filename() or "")
        if part.get_content_maintype() == "text" and part.get_content_disposition() != "attachment":
            add("part-text", part.get_content())
        else:
            data = part.get_payload(decode=True)
            path = os.path.join(out_dir, "message-%d.part-%d" % (index, k))
            write_atomically(path, data)
            add("part-file", path)
    return "\n".join(lines) + "\n"


def deliver_to_maildir(maildir, raw, n):
    """Written and synced under tmp/, then renamed into new/: a reader of the
    Maildir never sees half a mail."""
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    name = "%d.M%dP%dQ%d.mail.test" % (int(time.time()), time.time_ns() % 1000000, os.getpid(), n)
    tmp = os.path.join(maildir, "tmp", name)
    with open(tmp, "wb") as f:
        f.write(raw)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, os.path.join(maildir, "new", name))


class Recorder:
    def __init__(self, out_dir, reject, refuse_larger=0, data_reply="", maildir="", rcpt_reply=""):
        self.out_dir = out_dir
        self.rcpt_reply = rcpt_reply
        self.data_reply = data_reply
        self.maildir = maildir
        self.reject = reject
        self.refuse_larger = refuse_larger
        self.messages = 0
        self.sessions = 0
        self.refused = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.reject and address.lower() == self.reject.lower():
            return "550 5.1.1 no such user"
        if self.rcpt_reply:
            return self.rcpt_reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        if self.refuse_larger and len(raw) > self.refuse_larger:
            return "552 5.3.4 Message size exceeds fixed maximum message size"
        self.messages += 1
        n = self.messages
        base = os.path.join(self.out_dir, "message-%d" % n)
        write_atomically(base + ".eml", raw)
        info = "mail-from=%s\n" % escape(envelope.mail_from)
        for r in envelope.rcpt_tos:
            info += "rcpt=%s\n" % escape(r)
        info += "tls=%d\n" % (1 if session.ssl else 0)
        info += "authenticated=%d\n" % (1 if session.authenticated else 0)
        info += describe(raw, self.out_dir, n)
        write_atomically(base + ".txt", info.encode())
        if self.maildir:
            deliver_to_maildir(self.maildir, raw, n)
        if self.data_reply:
            return "\r\n".join(self.data_reply.split("|"))
        return "250 OK queued"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD
    server.log_line("auth-result %s %s" % (mechanism, "ok" if ok else "failed"))
    if isinstance(auth_data, LoginPassword):
        server.log_line("auth-login %s" % auth_data.login.decode(errors="replace"))
        server.log_line("auth-password %s" % auth_data.password.decode(errors="replace"))
    # handled=False makes aiosmtpd answer 535 itself.
    return AuthResult(success=ok, handled=False)


class LoggingSMTP(SMTP):
    def __init__(self, recorder, options, *args, **kwargs):
        super().__init__(recorder, *args, **kwargs)
        self.options = options
        self.refuse_ehlo = options.refuse_ehlo
        self.intake = bytearray()
        self.feeding = False
        self.taken = 0           # bytes passed on since the last stall
        self.stalled = False
        self.in_data = False
        self.trickled = 0        # bytes of DATA taken in small pieces
        self.intake_at = 0       # what of intake went to the reader one by one
        recorder.sessions += 1
        self.number = recorder.sessions
        self.log_path = os.path.join(recorder.out_dir, "session-%d.log" % recorder.sessions)
        self.log_line("connected")

    def log_line(self, text):
        with open(self.log_path, "a") as f:
            f.write(text + "\n")

    def connection_lost(self, error):
        self.log_line("closed")
        super().connection_lost(error)

    def connection_made(self, transport):
        receive_buffer = 0
        if self.options.slow_intake or self.options.stall or self.options.byte_at_a_time:
            receive_buffer = 32768
        if receive_buffer:
            sock = transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        super().connection_made(transport)

    def stall_for(self, seconds):
        self.stalled = True
        self.transport.pause_reading()
        asyncio.get_event_loop().call_later(seconds, self.end_stall)

    def end_stall(self):
        self.stalled = False
        held = bytes(self.intake)
        self.intake.clear()
        if held:
            super().data_received(held)
        if self.transport is not None and not self.transport.is_closing():
            self.transport.resume_reading()

    def data_received(self, data):
        if self.options.stall:
            if self.stalled:
                # The reader resumed the connection on its own: hold what
                # came and keep it paused.
                self.intake.extend(data)
                self.transport.pause_reading()
                return
            every, seconds = self.options.stall
            super().data_received(data)
            self.taken += len(data)
            if self.taken >= every and self.transport is not None:
                self.taken = 0
                self.log_line("stalled")
                self.stall_for(seconds)
            return
        if self.options.byte_at_a_time and self.in_data and self.trickled < self.options.byte_at_a_time:
            # What came in waits here and goes to the reader one byte per
            # turn of the event loop; the connection is not read meanwhile.
            self.intake.extend(data)
            self.transport.pause_reading()
            if not self.feeding:
                self.feeding = True
                asyncio.get_event_loop().call_soon(self.next_byte)
            return
        if not self.options.slow_intake:
            super().data_received(data)
            return
        # What came in waits here and goes to the reader in small pieces at
        # the set rate; the connection is not read while any waits.
        self.intake.extend(data)
        self.transport.pause_reading()
        if not self.feeding:
            self.feeding = True
            self.feed_intake()

    def next_byte(self):
        if self.transport is None or self.transport.is_closing():
            return
        if self.intake_at < len(self.intake) and self.trickled < self.options.byte_at_a_time:
            piece = bytes(self.intake[self.intake_at:self.intake_at + 1])
            self.intake_at += 1
            self.trickled += 1
            if self.trickled == self.options.byte_at_a_time:
                self.log_line("took %d bytes one at a time" % self.trickled)
            super().data_received(piece)
            asyncio.get_event_loop().call_soon(self.next_byte)
            return
        # The rest at full speed.
        rest = bytes(self.intake[self.intake_at:])
        self.intake.clear()
        self.intake_at = 0
        self.feeding = False
        if rest:
            super().data_received(rest)
        if self.transport is not None and not self.transport.is_closing():
            self.transport.resume_reading()

    def feed_intake(self):
        if self.transport is None or self.transport.is_closing():
            return
        piece = bytes(self.intake[:8192])
        del self.intake[:8192]
        super().data_received(piece)
        asyncio.get_event_loop().call_later(len(piece) / self.options.slow_intake,
                                            self.next_intake)

    def next_intake(self):
        if self.intake:
            self.feed_intake()
            return
        self.feeding = False
        if self.transport is not None and not self.transport.is_closing():
            self.transport.resume_reading()

    async def push(self, status):
        if self.options.delay:
            await asyncio.sleep(self.options.delay)
        if self.options.inject_before_tls and status.startswith("220 Ready to start TLS"):
            # One write: the planted line arrives with the 220, in the clear.
            status += "\r\n250 planted before the handshake"
            self.log_line("injected")
        await super().push(status)

    async def smtp_EHLO(self, arg):
        self.log_line("EHLO %s" % arg)
        if self.refuse_ehlo:
            await self.push("502 5.5.2 Error: command not recognized")
            return
        if self.options.long_line:
            await self.push("250-" + "x" * self.options.long_line)
        if self.options.endless_reply:
            while self.transport is not None and not self.transport.is_closing():
                await self.push("250-more")
                await asyncio.sleep(0)
            return
        await super().smtp_EHLO(arg)

    async def smtp_HELO(self, arg):
        self.log_line("HELO %s" % arg)
        await super().smtp_HELO(arg)

    async def smtp_STARTTLS(self, arg):
        self.log_line("STARTTLS")
        await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        self.log_line("AUTH %s" % (arg or "").split(" ")[0])
        await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        self.log_line("MAIL %s" % arg)
        await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self.log_line("RCPT %s" % arg)
        await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        self.log_line("DATA")
        self.in_data = bool(self.envelope.rcpt_tos)
        if self.number <= self.options.stop_reading and self.envelope.rcpt_tos:
            await super().push("354 End data with <CR><LF>.<CR><LF>")
            self.log_line("stopped reading")
            # The reader's buffer fills, the kernel's after it, and the client
            # can send no more.
            await asyncio.Event().wait()
        await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        self.log_line("QUIT")
        await super().smtp_QUIT(arg)


class Silent(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport  # keep it open, say nothing


class Refused(asyncio.Protocol):
    """A server that is not available yet: 421 and the connection closed."""

    def __init__(self, recorder):
        self.recorder = recorder

    def connection_made(self, transport):
        self.recorder.refused += 1
        transport.write(b"421 4.3.2 Service not available, try again later\r\n")
        transport.close()


class Trickle(asyncio.Protocol):
    """A greeting that never ends, one line at a time."""

    def __init__(self, interval, loop):
        self.interval = interval
        self.loop = loop

    def connection_made(self, transport):
        self.transport = transport
        self.loop.create_task(self.trickle())

    async def trickle(self):
        while not self.transport.is_closing():
            self.transport.write(b"220-wait\r\n")
            await asyncio.sleep(self.interval)


def stall_option(text):
    every, seconds = text.split(":")
    return int(every), float(seconds)


def variant_parser():
    parser = argparse.ArgumentParser()
    parser.add_argument("--auth", default="LOGIN,PLAIN")
    parser.add_argument("--require-auth", action="store_true")
    parser.add_argument("--refuse-ehlo", action="store_true")
    parser.add_argument("--reject", default="")
    parser.add_argument("--cert", default="")
    parser.add_argument("--key", default="")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--size", type=int, default=None)
    parser.add_argument("--refuse-larger", type=int, default=0)
    parser.add_argument("--inject-before-tls", action="store_true")
    parser.add_argument("--long-line", type=int, default=0)
    parser.add_argument("--endless-reply", action="store_true")
    parser.add_argument("--trickle", type=float, default=0)
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--refuse-sessions", type=int, default=0)
    parser.add_argument("--slow-intake", type=float, default=0)
    parser.add_argument("--data-reply", default="")
    parser.add_argument("--rcpt-reply", default="")
    parser.add_argument("--maildir", default="")
    parser.add_argument("--stop-reading", type=int, default=0)
    parser.add_argument("--stall", type=stall_option, default=None)
    parser.add_argument("--byte-at-a-time", type=int, default=0)
    return parser


def make_factory(args, out_dir, loop):
    if args.silent:
        return Silent
    if args.trickle:
        return lambda: Trickle(args.trickle, loop)
    recorder = Recorder(out_dir, args.reject, args.refuse_larger, args.data_reply, args.maildir,
                        args.rcpt_reply)
    offered = [] if args.auth == "none" else args.auth.upper().split(",")
    excluded = [m for m in ("LOGIN", "PLAIN") if m not in offered]
    tls_context = None
    if args.cert:
        import ssl
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.cert, args.key)

    def factory():
        if recorder.refused < args.refuse_sessions:
            return Refused(recorder)
        size = {} if args.size is None else {"data_size_limit": args.size or None}
        return LoggingSMTP(
            recorder,
            args,
            hostname="mail.test",
            **size,
            tls_context=tls_context,
            authenticator=authenticator,
            auth_required=args.require_auth,
            auth_require_tls=False,
            auth_exclude_mechanism=excluded,
            loop=loop,
        )

    return factory


def main():
    argv = sys.argv[1:]
    if len(argv) < 2 or argv[0] != "--out":
        sys.exit("usage: smtp_server.py --out DIR [options] [--variant options]...")
    out = argv[1]
    groups = [[]]
    for arg in argv[2:]:
        if arg == "--variant":
            groups.append([])
        else:
            groups[-1].append(arg)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    servers = []
    for n, group in enumerate(groups):
        out_dir = out if n == 0 else os.path.join(out, "variant-%d" % n)
        os.makedirs(out_dir, exist_ok=True)
        factory = make_factory(variant_parser().parse_args(group), out_dir, loop)
        server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
        servers.append(server)
        sys.stdout.write("%d\n" % server.sockets[0].getsockname()[1])
    sys.stdout.flush()

    def wait_for_eof():
        sys.stdin.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_for_eof, daemon=True).start()
    loop.run_forever()
    for server in servers:
        server.close()


if __name__ == "__main__":
    main()
