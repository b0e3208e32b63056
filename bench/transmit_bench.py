#!/usr/bin/env python3
"""emailClient --transmit-now on a generated machine-log tree (about 300 MB)
against a loopback SMTP server, next to Python's zipfile packing the same
tree. Reports wall time and peak memory (max RSS) of each, medians of the
rounds, and their ratios. Rounds are interleaved so that a busy machine slows
both alike.

  bench/run-transmit-bench.sh [--rounds N] [--quick]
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_bench  # noqa: E402  the tree generator and the zipfile runner

MiB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def time_v(cmd, cwd=None):
    """Runs cmd under /usr/bin/time -v: (wall seconds, max RSS MiB, output)."""
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, cwd=cwd, capture_output=True, text=True)
    wall = time.perf_counter() - start
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    rss = int(m.group(1)) / 1024 if m else float("nan")
    if p.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s\n%s" % (cmd[0], p.returncode, p.stdout[-2000:], p.stderr[-2000:]))
    return wall, rss, p.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--client", required=True, help="the emailClient program")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a small tree, to try the script")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="emailclient-transmit-bench-")
    server = None
    try:
        root = os.path.join(work, "machine")
        content = archive_bench.Content(random.Random(7), scale=0.25 if args.quick else 1.0)
        small, big = (800, [12 * MiB]) if args.quick else (6000, [50 * MiB, 75 * MiB, 100 * MiB])
        archive_bench.make_machine_tree(root, content, small, big)
        size, files = archive_bench.tree_bytes(root)
        print("tree: %d files, %.1f MB" % (files, size / 1e6), flush=True)

        port = free_port()
        mail_dir = os.path.join(work, "mail")
        server = subprocess.Popen([sys.executable, "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:%d" % port,
                                   "-s", "2000000000", "-c", "aiosmtpd.handlers.Sink"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        os.makedirs(mail_dir, exist_ok=True)

        data = os.path.join(work, "data")
        results = {"transmit-now": {"wall": [], "rss": []}, "python zipfile": {"wall": [], "rss": []}}
        sizes = {}
        for rnd in range(args.rounds):
            order = ["transmit-now", "python zipfile"] if rnd % 2 == 0 else ["python zipfile", "transmit-now"]
            for name in order:
                if name == "transmit-now":
                    shutil.rmtree(data, ignore_errors=True)
                    os.makedirs(data)
                    with open(os.path.join(data, "emailClient.ini"), "w", newline="\r\n") as f:
                        f.write("[GENERAL]\nCustomer Name=Bench\n[RECIPIENTS]\nAddress00 Active=1\n"
                                "Address00 Email=ops@example.com\n[SINGLE MACHINE]\nUse Sub Folders=1\n"
                                "Folder_00=%s\n[MACHINE ACCOUNT]\nHost=127.0.0.1\nPort=%d\nTLS=off\n" % (root, port))
                    wall, rss, _ = time_v([args.client, "--data-dir", data, "--transmit-now"])
                    sizes[name] = os.path.getsize(os.path.join(data, "Bench - CTP1.zip"))
                else:
                    out = os.path.join(work, "py.zip")
                    wall, rss, _ = time_v([sys.executable, "-c",
                                           "import sys; sys.path.insert(0, %r); import archive_bench; "
                                           "archive_bench.py_zip(%r, %r)" % (os.path.dirname(os.path.abspath(__file__)),
                                                                            out, root)])
                    sizes[name] = os.path.getsize(out)
                    os.remove(out)
                results[name]["wall"].append(wall)
                results[name]["rss"].append(rss)
                print("  round %d  %-15s %7.2f s  %7.1f MiB  archive %d bytes" % (rnd + 1, name, wall, rss,
                                                                                 sizes[name]), flush=True)

        t = {k: statistics.median(v["wall"]) for k, v in results.items()}
        m = {k: statistics.median(v["rss"]) for k, v in results.items()}
        print()
        print("medians over %d rounds:" % args.rounds)
        print("  --transmit-now (pack, encode, two deliveries over SMTP): %.2f s, max RSS %.1f MiB"
              % (t["transmit-now"], m["transmit-now"]))
        print("  python zipfile (pack only):                             %.2f s, max RSS %.1f MiB"
              % (t["python zipfile"], m["python zipfile"]))
        print("  wall ratio transmit-now / zipfile: %.2f" % (t["transmit-now"] / t["python zipfile"]))
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
