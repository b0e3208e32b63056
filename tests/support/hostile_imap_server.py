#!/usr/bin/env python3
"""A misbehaving IMAP-over-TLS server for the receiver's tests. It speaks as
much IMAP4rev1 as the receiver's client uses (CAPABILITY, LOGIN, STATUS,
CREATE, SELECT/EXAMINE, UID SEARCH, UID FETCH, UID MOVE/COPY/STORE/EXPUNGE,
EXPUNGE, LOGOUT) over one folder, INBOX, holding the mails given, and
misbehaves as told when a mail's body is fetched:

    cut           half of the literal, then the connection is broken
    stall         half of the literal, then nothing more (the connection open)
    silent        no answer at all to the FETCH
    short         a literal with fewer bytes than it announced, then the
                  rest of the answer as if all were sent
    huge          RFC822.SIZE says 1000, the literal is --huge-bytes long
                  (made as it is sent, never held whole)
    vanish        the server stops listening and breaks every connection
    flood         UID SEARCH is answered with --huge-bytes of untagged
                  lines before its end
    new-validity  the mail is sent whole, then the folder's UIDVALIDITY
                  changes (the folder was recreated, as by a restore);
                  once only
    late-validity the folder's UIDVALIDITY changes right after the first
                  STATUS is answered, before the client lists the folder
    impossible    the listing gives the mail a UID and a size that fit no
                  number (20 digits, 2^70)
    normal        no misbehaviour

Only the fetches of the UIDs named by --bad-uids misbehave (all by
default), each time they are asked for; the others are answered normally. Mails moved or copied go to the folder
named; the state of every folder is written to --state after each change
as lines "FOLDER UID NAME", so that a test sees where each mail ended.
Every command is written to --log (logins left out).

    hostile_imap_server.py --port P --cert C --key K --mode MODE
        --state FILE --log FILE [--internaldate TEXT] [--bad-uids 1,3]
        [--huge-bytes N] MAIL...
"""

import argparse
import asyncio
import os
import re
import signal
import ssl
import sys

TAG = re.compile(rb"^(\S+) (.*?)\r?\n$", re.S)


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--mode", default="normal")
    p.add_argument("--state", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--internaldate", default="17-Dec-2026 11:47:14 +0000")
    p.add_argument("--bad-uids", default="")
    p.add_argument("--huge-bytes", type=int, default=300 << 20)
    p.add_argument("mails", nargs="*")
    return p.parse_args()


class Folders:
    def __init__(self, args):
        self.args = args
        self.validity = 7
        self.next_uid = 1
        self.folders = {"INBOX": []}  # name -> [(uid, name, bytes)]
        for path in args.mails:
            with open(path, "rb") as f:
                self.folders["INBOX"].append((self.next_uid, os.path.basename(path), f.read()))
            self.next_uid += 1
        self.misbehaved = 0
        self.write_state()

    def write_state(self):
        lines = []
        for folder, mails in sorted(self.folders.items()):
            for uid, name, _ in mails:
                lines.append("%s %d %s\n" % (folder, uid, name))
        tmp = self.args.state + ".tmp"
        with open(tmp, "w") as f:
            f.writelines(lines)
        os.replace(tmp, self.args.state)

    def uids(self, text, mails):
        """The mails of INBOX a UID set names (n, n:m, n:*, comma lists)."""
        wanted = []
        top = max([m[0] for m in mails], default=0)
        for part in text.split(","):
            if ":" in part:
                a, b = part.split(":")
                a = top if a == "*" else int(a)
                b = top if b == "*" else int(b)
                lo, hi = min(a, b), max(a, b)
                wanted += [m for m in mails if lo <= m[0] <= hi]
            else:
                wanted += [m for m in mails if m[0] == int(part)]
        return wanted


def unquote(word):
    if word.startswith('"') and word.endswith('"'):
        return re.sub(r'\\(.)', r'\1', word[1:-1])
    return word


def words(text):
    return [unquote(w) for w in re.findall(r'"(?:[^"\\]|\\.)*"|\([^)]*\)|\S+', text)]


async def main():
    args = parse()
    state = Folders(args)
    log = open(args.log, "ab", buffering=0)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    writers = set()
    server = None

    bad = {int(u) for u in args.bad_uids.split(",") if u}

    def misbehave_now(uid):
        if args.mode == "normal" or (bad and uid not in bad):
            return False
        if args.mode == "new-validity" and state.misbehaved:
            return False
        state.misbehaved += 1
        return True

    async def send_body(writer, seq, uid, body, mode):
        if mode == "huge":
            head = b"From: a@b\r\nSubject: big\r\n\r\n"
            writer.write(b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, uid, args.huge_bytes))
            writer.write(head)
            left = args.huge_bytes - len(head)
            chunk = b"x" * 76 + b"\r\n"
            block = chunk * 4096
            while left > 0:
                if writer.transport.is_closing():
                    raise ConnectionResetError("the client stopped reading")
                piece = block[:left]
                writer.write(piece)
                left -= len(piece)
                await writer.drain()
            writer.write(b")\r\n")
            return
        if mode == "short":
            writer.write(b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, uid, len(body)))
            writer.write(body[: len(body) // 2] + b")\r\n")
            return
        writer.write(b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, uid, len(body)))
        if mode in ("cut", "stall"):
            writer.write(body[: len(body) // 2])
            await writer.drain()
            if mode == "cut":
                writer.transport.abort()
                raise ConnectionResetError("cut")
            await asyncio.Event().wait()
        writer.write(body + b")\r\n")

    async def handle(reader, writer):
        writers.add(writer)
        selected = None
        try:
            writer.write(b"* OK [CAPABILITY IMAP4rev1] hostile test server ready\r\n")
            await writer.drain()
            while True:
                line = await reader.readline()
                if not line:
                    break
                m = TAG.match(line)
                if not m:
                    writer.write(b"* BAD no tag\r\n")
                    continue
                tag, text = m.group(1), m.group(2).decode("utf-8", "replace")
                parts = words(text)
                command = parts[0].upper() if parts else ""
                if command == "UID" and len(parts) > 1:
                    command = "UID " + parts[1].upper()
                    parts = parts[1:]
                if command != "LOGIN":
                    log.write(text.encode() + b"\n")
                ok = tag + b" OK done\r\n"
                inbox = state.folders["INBOX"]
                if command == "CAPABILITY":
                    writer.write(b"* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n" + ok)
                elif command == "LOGIN":
                    writer.write(ok)
                elif command == "LOGOUT":
                    writer.write(b"* BYE\r\n" + ok)
                    await writer.drain()
                    break
                elif command == "NOOP":
                    writer.write(ok)
                elif command == "STATUS":
                    folder = parts[1]
                    if folder not in state.folders:
                        writer.write(tag + b" NO no such folder\r\n")
                    else:
                        writer.write(b"* STATUS %s (UIDVALIDITY %d)\r\n" % (folder.encode(), state.validity) + ok)
                        if args.mode == "late-validity" and not state.misbehaved:
                            state.misbehaved += 1
                            state.validity += 1
                elif command == "CREATE":
                    folder = parts[1]
                    if folder in state.folders:
                        writer.write(tag + b" NO [ALREADYEXISTS] exists\r\n")
                    else:
                        state.folders[folder] = []
                        state.write_state()
                        writer.write(ok)
                elif command in ("SELECT", "EXAMINE"):
                    selected = parts[1]
                    if selected != "INBOX":
                        writer.write(tag + b" NO only INBOX\r\n")
                        selected = None
                    else:
                        writer.write(b"* FLAGS (\\Seen \\Deleted)\r\n* %d EXISTS\r\n* 0 RECENT\r\n"
                                     b"* OK [UIDVALIDITY %d] UIDs valid\r\n* OK [UIDNEXT %d] next\r\n"
                                     % (len(inbox), state.validity, state.next_uid))
                        writer.write(tag + b" OK [READ-WRITE] selected\r\n")
                elif selected is None:
                    writer.write(tag + b" BAD select first\r\n")
                elif command == "UID SEARCH" and args.mode == "flood":
                    line = b"* SEARCH" + b" 1" * 4000 + b"\r\n"
                    for _ in range(args.huge_bytes // len(line)):
                        if writer.transport.is_closing():
                            raise ConnectionResetError("the client stopped reading")
                        writer.write(line)
                        await writer.drain()
                    writer.write(ok)
                elif command == "UID SEARCH":
                    if len(parts) >= 3 and parts[1].upper() == "UID":
                        found = state.uids(parts[2], inbox)
                    else:
                        found = inbox
                    writer.write(b"* SEARCH" + b"".join(b" %d" % u for u, _, _ in found) + b"\r\n" + ok)
                elif command == "UID FETCH":
                    chosen = state.uids(parts[1], inbox)
                    items = parts[2].upper()
                    if "BODY[]" in items:
                        for uid, name, body in chosen:
                            seq = inbox.index((uid, name, body)) + 1
                            mode = args.mode if misbehave_now(uid) else "normal"
                            if mode == "silent":
                                await asyncio.Event().wait()
                            if mode == "vanish":
                                server.close()
                                for w in list(writers):
                                    w.transport.abort()
                                return
                            await send_body(writer, seq, uid, body, mode)
                            if mode == "new-validity":
                                # The folder is made anew: a session that has
                                # it selected cannot go on (RFC 3501, 2.3.1.1).
                                state.validity += 1
                                writer.write(ok + b"* BYE the folder was made anew\r\n")
                                await writer.drain()
                                return
                    else:
                        for uid, name, body in chosen:
                            seq = inbox.index((uid, name, body)) + 1
                            size = 1000 if args.mode == "huge" else len(body)
                            if args.mode == "impossible" and misbehave_now(uid):
                                uid, size = 99999999999999999999, 2 ** 70
                            writer.write(b'* %d FETCH (UID %d RFC822.SIZE %d INTERNALDATE "%s")\r\n'
                                         % (seq, uid, size, args.internaldate.encode()))
                    writer.write(ok)
                elif command in ("UID MOVE", "UID COPY"):
                    chosen = state.uids(parts[1], inbox)
                    target = parts[2]
                    if target not in state.folders:
                        writer.write(tag + b" NO [TRYCREATE] no such folder\r\n")
                    else:
                        for mail in chosen:
                            state.folders[target].append(mail)
                            if command == "UID MOVE":
                                writer.write(b"* %d EXPUNGE\r\n" % (inbox.index(mail) + 1))
                                inbox.remove(mail)
                        state.write_state()
                        writer.write(ok)
                elif command in ("UID STORE", "UID EXPUNGE", "EXPUNGE"):
                    # \Deleted then EXPUNGE: the mails copied out leave INBOX.
                    if command != "UID STORE":
                        for mail in [m for m in inbox if any(m in f for n, f in state.folders.items() if n != "INBOX")]:
                            inbox.remove(mail)
                        state.write_state()
                    writer.write(ok)
                else:
                    writer.write(tag + b" BAD unknown command\r\n")
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, OSError):
            pass
        finally:
            writers.discard(writer)
            writer.transport.abort()

    server = await asyncio.start_server(handle, "127.0.0.1", args.port, ssl=tls)
    try:
        await server.serve_forever()
    except asyncio.CancelledError:
        pass
    # After "vanish" the process stays, listening no more, until it is ended.
    await asyncio.Event().wait()


if __name__ == "__main__":
    # The test ends the server with SIGTERM, wherever it is.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
