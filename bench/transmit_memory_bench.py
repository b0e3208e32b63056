#!/usr/bin/env python3
"""Peak memory and wall time of emailClient --transmit-now with large
attachments: a folder holding one 1 GiB file (random bytes, so the attachment
stays about 1 GiB) and the generated machine tree of about 300 MB. Each run
packs the folder and delivers the mail twice (recipient and status server) to
a loopback SMTP sink that announces SIZE and throws the data away, so that
only the client's memory is measured. With --baseline, a second client (for
example a build of an earlier commit) runs the same cases for comparison.

  bench/run-transmit-bench.sh --memory [--baseline CLIENT] [--rounds N] [--quick]
"""

import argparse
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_bench  # noqa: E402  the tree generator

MiB = 1024 * 1024
GiB = 1024 * MiB


class Sink:
    """A minimal SMTP server that counts each message's bytes and keeps none."""

    def __init__(self, size_limit):
        self.size_limit = size_limit
        self.messages = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        buf = b""

        def line():
            nonlocal buf
            while b"\r\n" not in buf:
                chunk = conn.recv(65536)
                if not chunk:
                    raise EOFError
                buf += chunk
            text, buf = buf.split(b"\r\n", 1)
            return text.decode("ascii", "replace")

        try:
            conn.sendall(b"220 sink\r\n")
            while True:
                cmd = line().upper()
                if cmd.startswith("EHLO"):
                    conn.sendall(b"250-sink\r\n250-SIZE %d\r\n250 8BITMIME\r\n" % self.size_limit)
                elif cmd.startswith("DATA"):
                    conn.sendall(b"354 go ahead\r\n")
                    size = 0
                    data, buf = buf, b""
                    while True:
                        end = data.find(b"\r\n.\r\n")
                        if end >= 0:
                            size += end + 2
                            buf = data[end + 5:]
                            break
                        # Keep the last bytes: the terminator may straddle two reads.
                        size += max(len(data) - 4, 0)
                        data = data[-4:] + conn.recv(1 << 18)
                    with self.lock:
                        self.messages.append(size)
                    conn.sendall(b"250 taken\r\n")
                elif cmd.startswith("QUIT"):
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except (EOFError, OSError):
            pass
        finally:
            conn.close()


def time_v(cmd):
    """Runs cmd under /usr/bin/time -v: (wall seconds, max RSS MiB, output)."""
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True)
    wall = time.perf_counter() - start
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    rss = int(m.group(1)) / 1024 if m else float("nan")
    return wall, rss, p.returncode, p.stdout + p.stderr


def write_ini(data, folder, port):
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "emailClient.ini"), "w", newline="\r\n") as f:
        f.write("[GENERAL]\nCustomer Name=Bench\n[RECIPIENTS]\nAddress00 Active=1\n"
                "Address00 Email=ops@example.com\n[SINGLE MACHINE]\nUse Sub Folders=1\n"
                "Folder_00=%s\n[MACHINE ACCOUNT]\nHost=127.0.0.1\nPort=%d\nTLS=off\n" % (folder, port))


def make_big_file(folder, size, rng):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "exposer-dump.bin"), "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MiB)
            f.write(rng.randbytes(n))
            left -= n


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--client", required=True, help="the emailClient program")
    parser.add_argument("--baseline", help="another emailClient program to compare with")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--quick", action="store_true", help="small inputs, to try the script")
    parser.add_argument("--single-mib", type=int, default=None,
                        help="size of the single incompressible file (default 1024; 64 with --quick); "
                             "200 is the goal's case: the whole transmission stays below 64 MiB")
    parser.add_argument("--no-tree", action="store_true", help="only the single file")
    args = parser.parse_args()
    single_mib = args.single_mib or (64 if args.quick else 1024)

    work = tempfile.mkdtemp(prefix="emailclient-memory-bench-")
    try:
        rng = random.Random(7)
        cases = {}
        single = os.path.join(work, "single")
        make_big_file(single, single_mib * MiB, rng)
        cases["%d MiB single file" % single_mib] = single
        print("load average at start: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
        tree = os.path.join(work, "tree")
        content = archive_bench.Content(random.Random(7), scale=0.25 if args.quick else 1.0)
        small, big = (800, [12 * MiB]) if args.quick else (6000, [50 * MiB, 75 * MiB, 100 * MiB])
        if not args.no_tree:
            archive_bench.make_machine_tree(tree, content, small, big)
            size, files = archive_bench.tree_bytes(tree)
            cases["generated tree (%d files, %.0f MB)" % (files, size / 1e6)] = tree

        sink = Sink(size_limit=4 * 10**9)
        clients = [("this build", args.client)]
        if args.baseline:
            clients.append(("baseline", args.baseline))
        results = {}
        for rnd in range(args.rounds):
            for case, folder in cases.items():
                for name, client in clients:
                    data = os.path.join(work, "data")
                    shutil.rmtree(data, ignore_errors=True)
                    write_ini(data, folder, sink.port)
                    before = len(sink.messages)
                    wall, rss, code, output = time_v([client, "--data-dir", data, "--transmit-now"])
                    mails = sink.messages[before:]
                    ezip = os.path.join(data, "Bench - CTP1.ezip")
                    attachment = os.path.getsize(ezip) if os.path.exists(ezip) else 0
                    if code != 0 or len(mails) != 2:
                        print("  %s / %s failed (exit %d, %d mails):\n%s" % (case, name, code, len(mails),
                                                                             output[-1500:]), flush=True)
                    results.setdefault((case, name), []).append((wall, rss))
                    print("  round %d  %-34s %-10s %7.1f s  max RSS %7.1f MiB  attachment %.1f MB, "
                          "mails %s MB" % (rnd + 1, case, name, wall, rss, attachment / 1e6,
                                           ", ".join("%.1f" % (m / 1e6) for m in mails)), flush=True)
        print()
        print("medians over %d round(s):" % args.rounds)
        for (case, name), runs in results.items():
            print("  %-34s %-10s %7.1f s  max RSS %7.1f MiB" % (
                case, name, statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)))
        print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
