#!/usr/bin/python3
"""Seeds a statusReceiver index with a fleet for the page's load test:
MACHINES machines, each with one accepted transmission a day for DAYS days
(most up, some late, some silent). Writes straight into the tables the
migrations made (run any statusReceiver command that opens the index first).

  web_seed.py --sqlite FILE [--machines 10000] [--days 365]
  web_seed.py --postgres URL ...   (through psql's COPY)
"""

import argparse
import hashlib
import random
import subprocess
import sys
import time

DAY = 86400


def fleet(machines, days, now):
    """Yields the rows of each table in turn: (table, columns, rows)."""
    rng = random.Random(22)
    customers = max(1, machines // 50)
    yield ("customers", ["id", "name"], ((c + 1, f"Customer {c + 1:04d}") for c in range(customers)))
    lines = customers * 5
    yield ("lines", ["id", "customer_id", "name"],
           ((l + 1, l // 5 + 1, f"Line {l % 5 + 1}") for l in range(lines)))
    gaps = []
    for m in range(machines):
        r = rng.random()
        gaps.append(0 if r < 0.9 else rng.randint(1, 2) if r < 0.95 else rng.randint(3, 30))

    # Each machine's sizes: a base and a day's spread around it; its row
    # keeps the last one.
    bases = [rng.randint(50_000, 5_000_000) for _ in range(machines)]
    spreads = [[rng.randint(-b // 10, b // 10) for _ in range(days)] for b in bases]
    last_sizes = [bases[m] + spreads[m][-1] for m in range(machines)]

    def machine_rows():
        for m in range(machines):
            line = m % lines
            last = now - gaps[m] * DAY - 3600
            yield (m + 1, f"M{m + 1:05d}", line // 5 + 1, line + 1, "CTP 800", "4.2.0.1", f"DISK-{m}", str(m),
                   last - (days - 1) * DAY, last, last_sizes[m], days)
    yield ("machines", ["id", "serial", "customer_id", "line_id", "ctp_type", "client_version", "disk_serial",
                        "teamviewer_id", "first_seen", "last_seen", "last_size", "accepted"], machine_rows())
    # The index keeps a mailbox and an info block once; digests are bytes and
    # a Message-ID has a key (the first eight bytes of its SHA-256, signed).
    yield ("sources", ["id", "name"], [(1, "bench")])
    yield ("info_blocks", ["id", "digest", "info"], [(1, hashlib.sha256(b"{}").digest(), "{}")])

    def transmission_rows():
        n = 0
        for m in range(machines):
            serial = f"M{m + 1:05d}"
            last = now - gaps[m] * DAY - 3600
            for d in range(days):
                n += 1
                received = last - (days - 1 - d) * DAY
                size = bases[m] + spreads[m][d]
                message_id = f"<{n}@bench>"
                key = int.from_bytes(hashlib.sha256(message_id.encode()).digest()[:8], "big", signed=True)
                # The client's Date, 3 s before the arrival, kept as ingest keeps it.
                yield (n, received, "", -3, 60, 1, f"{serial}-{d}", 1, n, message_id, key,
                       hashlib.sha256(f"raw-{n}".encode()).digest(), hashlib.sha256(f"zip-{n}".encode()).digest(),
                       size + 4000, size, 120, "", m + 1, 1, "", "accepted", "", "", received)
    yield ("transmissions", ["id", "received", "mail_date", "mail_offset", "mail_zone", "source_id", "source_key", "uidvalidity", "uid",
                             "message_id", "message_key", "raw_sha256", "zip_sha256", "raw_size", "zip_size",
                             "entries", "serial", "machine_id", "info_id", "stored_name", "status", "reason", "detail",
                             "recorded"],
           transmission_rows())


def seed_sqlite(path, machines, days, now):
    import sqlite3
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    with db:
        for table, columns, rows in fleet(machines, days, now):
            db.executemany(f"INSERT INTO {table} ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})",
                           rows)
    db.execute("ANALYZE")
    db.close()


def copy_value(value):
    text = "\\x" + value.hex() if isinstance(value, bytes) else str(value)
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def seed_postgres(url, machines, days, now):
    for table, columns, rows in fleet(machines, days, now):
        psql = subprocess.Popen(["psql", "-q", "-v", "ON_ERROR_STOP=1", url, "-c",
                                 f"COPY {table} ({', '.join(columns)}) FROM STDIN"],
                                stdin=subprocess.PIPE, text=True)
        for row in rows:
            psql.stdin.write("\t".join(copy_value(v) for v in row) + "\n")
        psql.stdin.close()
        if psql.wait() != 0:
            sys.exit(f"COPY into {table} failed")
    for table in ("customers", "lines", "machines", "sources", "info_blocks", "transmissions"):
        subprocess.run(["psql", "-q", url, "-c",
                        f"SELECT setval(pg_get_serial_sequence('{table}', 'id'), (SELECT MAX(id) FROM {table}))"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["psql", "-q", url, "-c", "ANALYZE"], check=True)


def main():
    parser = argparse.ArgumentParser()
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--sqlite")
    target.add_argument("--postgres")
    parser.add_argument("--machines", type=int, default=10000)
    parser.add_argument("--days", type=int, default=365)
    args = parser.parse_args()
    now = int(time.time())
    started = time.time()
    if args.sqlite:
        seed_sqlite(args.sqlite, args.machines, args.days, now)
    else:
        seed_postgres(args.postgres, args.machines, args.days, now)
    print(f"seeded {args.machines} machines x {args.days} days in {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
