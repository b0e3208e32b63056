#!/usr/bin/env python3
"""Times statusReceiver on real mails and on a seeded fleet (run as root: the
private PostgreSQL runs as the user postgres, Dovecot drops to its users).

  receiver_bench.py --build build/bench [--machines M] [--days D]
                    [--attachment-kb K] [--seed-machines N] [--seed-days D]
                    [--skip-postgres] [--skip-imap] [--workdir DIR] [--json FILE]

1. `receiver_bench mails` writes M machines x D days of mails made by the
   client's own builder (archive writer, container encoder, info block, mail
   builder) into a Maildir.
2. `statusReceiver ingest` reads copies of it from Maildir (SQLite and
   PostgreSQL) and over IMAP from a private Dovecot over TLS (SQLite):
   mails per second of the one receiver process (it uses one core) and per
   CPU second, and the index's growth per mail.
3. `receiver_bench seed` puts N machines x D days of accepted transmissions
   straight into a fresh index (SQLite and PostgreSQL), shaped as ingest
   writes them; `machines --json` and `show SERIAL --json` are timed there
   (median of 5 runs, the whole command as the service team starts it).
The index size is extrapolated to 10,000 machines x 365 days from the
measured growth per mail.
"""

import argparse
import json
import os
import resource
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

PG_BIN = "/usr/lib/postgresql/15/bin/"
FLEET_MAILS = 10000 * 365


def sh(command, **kw):
    return subprocess.run(command, shell=isinstance(command, str), check=True, **kw)


def timed(argv):
    """Runs argv; wall seconds and CPU seconds (user + system) of it."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (result.returncode, " ".join(argv), result.stdout, result.stderr))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, result.stdout


def median_times(argv, runs=5):
    """Median wall and median CPU seconds of several runs."""
    runs = [timed(argv)[:2] for _ in range(runs)]
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    def __init__(self, root):
        self.dir = os.path.join(root, "pg")
        os.makedirs(self.dir)
        os.chmod(root, 0o755)
        os.chmod(self.dir, 0o755)
        shutil.chown(self.dir, "postgres")
        sh(["runuser", "-u", "postgres", "--", PG_BIN + "initdb", "-D", self.dir + "/data", "--auth=trust",
            "-U", "postgres"], stdout=subprocess.DEVNULL)
        sh(["runuser", "-u", "postgres", "--", PG_BIN + "pg_ctl", "-D", self.dir + "/data", "-o",
            "-k %s -c listen_addresses=''" % self.dir, "-w", "-l", self.dir + "/server.log", "start"],
           stdout=subprocess.DEVNULL)

    def new_database(self, name):
        sh(["runuser", "-u", "postgres", "--", PG_BIN + "createdb", "-h", self.dir, name])
        return "postgresql://postgres@/%s?host=%s" % (name, self.dir)

    def size(self, name):
        sh(["runuser", "-u", "postgres", "--", PG_BIN + "psql", "-h", self.dir, "-d", name, "-qAtc", "CHECKPOINT"])
        out = subprocess.run(["runuser", "-u", "postgres", "--", PG_BIN + "psql", "-h", self.dir, "-d", name,
                              "-qAtc", "SELECT pg_database_size(current_database())"],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        return int(out.strip())

    def vacuum(self, name):
        # What autovacuum does for a living index: statistics and the
        # visibility map that lets counts come from the index alone.
        sh(["runuser", "-u", "postgres", "--", PG_BIN + "psql", "-h", self.dir, "-d", name, "-qAtc",
            "VACUUM ANALYZE"])

    def stop(self):
        subprocess.run(["runuser", "-u", "postgres", "--", PG_BIN + "pg_ctl", "-D", self.dir + "/data", "-m",
                        "fast", "-w", "stop"], stdout=subprocess.DEVNULL)


class Dovecot:
    def __init__(self, root):
        t = self.dir = os.path.join(root, "dovecot")
        for sub in ("run", "state", "home/status/Maildir/new", "home/status/Maildir/cur",
                    "home/status/Maildir/tmp"):
            os.makedirs(os.path.join(t, sub))
        os.chmod(t, 0o755)
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout '%s/key.pem' -out '%s/cert.pem' -days 2 "
           "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1" % (t, t))
        with open(t + "/passwd", "w") as f:
            f.write("status:{PLAIN}bench\n")
        with open(t + "/password", "w") as f:
            f.write("bench\n")
        self.port = free_port()
        with open(t + "/dovecot.conf", "w") as f:
            f.write(f"""protocols = imap
listen = 127.0.0.1
base_dir = {t}/run
state_dir = {t}/state
log_path = {t}/dovecot.log
ssl = required
ssl_cert = <{t}/cert.pem
ssl_key = <{t}/key.pem
auth_mechanisms = plain
default_internal_user = dovecot
default_internal_group = dovecot
default_login_user = dovenull
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {t}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={t}/home/%u
}}
mail_location = maildir:~/Maildir
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {self.port}
    ssl = yes
  }}
}}
""")
        self.process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", t + "/dovecot.conf"])
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("Dovecot did not start")
                time.sleep(0.05)

    def deliver(self, maildir):
        target = self.dir + "/home/status/Maildir/new"
        for name in os.listdir(maildir + "/new"):
            shutil.copy(os.path.join(maildir, "new", name), target)
        sh(["chown", "-R", "nobody:nogroup", self.dir + "/home"])

    def options(self):
        return ["--imap", "imaps://localhost:%d/INBOX" % self.port, "--user", "status", "--password-file",
                self.dir + "/password", "--ca-file", self.dir + "/cert.pem"]

    def stop(self):
        self.process.terminate()
        self.process.wait()


def sqlite_size(path):
    connection = sqlite3.connect(path)
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    connection.close()
    return os.path.getsize(path)


def sqlite_objects(path):
    """Bytes per table and index (SQLite's dbstat), largest first."""
    connection = sqlite3.connect(path)
    try:
        rows = connection.execute("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC").fetchall()
    except sqlite3.Error:
        rows = []
    connection.close()
    return dict(rows)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="build tree with receiver/statusReceiver and bench/receiver_bench")
    p.add_argument("--machines", type=int, default=20)
    p.add_argument("--days", type=int, default=5)
    p.add_argument("--attachment-kb", type=int, default=1024)
    p.add_argument("--seed-machines", type=int, default=10000)
    p.add_argument("--seed-days", type=int, default=30)
    p.add_argument("--skip-postgres", action="store_true")
    p.add_argument("--skip-imap", action="store_true")
    p.add_argument("--seed-only", action="store_true", help="only the seeded fleet (no mails)")
    p.add_argument("--workdir")
    p.add_argument("--json")
    args = p.parse_args()

    receiver = os.path.abspath(os.path.join(args.build, "receiver", "statusReceiver"))
    bench = os.path.abspath(os.path.join(args.build, "bench", "receiver_bench"))
    root = tempfile.mkdtemp(prefix="receiver-bench-", dir=args.workdir)
    results = {"load_average_start": os.getloadavg(), "cpus": os.cpu_count(),
               "machines": args.machines, "days": args.days, "attachment_kb": args.attachment_kb}
    postgres = None
    dovecot = None
    try:
        empty = os.path.join(root, "empty")
        os.makedirs(empty + "/new")
        os.makedirs(empty + "/cur")
        if not args.seed_only:
            mails = os.path.join(root, "mails")
            wall, _, out = timed([bench, "mails", mails, "--machines", str(args.machines), "--days", str(args.days),
                                  "--attachment-kb", str(args.attachment_kb)])
            made = json.loads(out)
            results["generated"] = made
            count = made["mails"]
            print("generated %d mails, %.0f KiB attachments on average, %.0f KiB mails, in %.1f s"
                  % (count, made["attachment_bytes"] / count / 1024, made["mail_bytes"] / count / 1024, wall))

            def ingest(name, source_args, db=None, expected=count):
                store = os.path.join(root, "store-" + name)
                argv = [receiver, "ingest"] + source_args + ["--store", store, "--config", "/dev/null"]
                if db:
                    argv += ["--db", db]
                wall, cpu, out = timed(argv)
                if ("%d mails: %d accepted" % (expected, expected)) not in out:
                    sys.exit("%s: unexpected outcome: %s" % (name, out))
                entry = {"mails": expected, "wall_s": round(wall, 2), "cpu_s": round(cpu, 2),
                         "mails_per_s": round(expected / wall, 1), "mails_per_cpu_s": round(expected / cpu, 1)}
                results["ingest_" + name] = entry
                print("%-22s %5d mails in %6.1f s: %6.1f mails/s (one process), %6.1f mails per CPU second"
                      % (name, expected, wall, expected / wall, expected / cpu))
                return store

            def copy_maildir(name):
                target = os.path.join(root, "maildir-" + name)
                sh(["cp", "-al", mails, target])  # the run renames the links; the originals stay
                return target

            # An empty index first: what the schema itself takes.
            timed([receiver, "ingest", "--maildir", empty, "--store", root + "/store-empty", "--config", "/dev/null"])
            base_sqlite = sqlite_size(root + "/store-empty/index.sqlite")

            store = ingest("maildir_sqlite", ["--maildir", copy_maildir("sqlite")])
            grown = sqlite_size(store + "/index.sqlite") - base_sqlite
            results["index_bytes_per_mail_sqlite"] = round(grown / count)

            if not args.skip_postgres:
                postgres = Postgres(root)
                db = postgres.new_database("ingest")
                timed([receiver, "ingest", "--maildir", empty, "--db", db, "--store", root + "/store-empty-pg",
                       "--config", "/dev/null"])
                base = postgres.size("ingest")
                ingest("maildir_postgresql", ["--maildir", copy_maildir("postgresql")], db)
                grown_pg = postgres.size("ingest") - base
                results["index_bytes_per_mail_postgresql"] = round(grown_pg / count)

            if not args.skip_imap:
                dovecot = Dovecot(root)
                dovecot.deliver(mails)
                ingest("imap_sqlite", dovecot.options())

        if postgres is None and not args.skip_postgres:
            postgres = Postgres(root)

        # The fleet, seeded.
        rows = args.seed_machines * args.seed_days
        seeds = [("sqlite", os.path.join(root, "seed", "index.sqlite"))]
        os.makedirs(os.path.join(root, "seed"))
        if postgres:
            seeds.append(("postgresql", postgres.new_database("seed")))
        serial = "SN-%06d" % (args.seed_machines // 2)
        for name, db in seeds:
            common = ["--db", db, "--store", root + "/seed", "--config", "/dev/null"]
            # The schema alone first, to measure what the rows add.
            timed([receiver, "ingest", "--maildir", empty] + common)
            base = sqlite_size(db) if name == "sqlite" else postgres.size("seed")
            wall, _, _ = timed([bench, "seed", db, "--machines", str(args.seed_machines), "--days",
                                str(args.seed_days)])
            if name == "postgresql":
                postgres.vacuum("seed")
            machines, machines_cpu = median_times([receiver, "machines", "--json"] + common)
            show, show_cpu = median_times([receiver, "show", serial, "--json"] + common)
            size = (sqlite_size(db) if name == "sqlite" else postgres.size("seed")) - base
            results["seed_" + name] = {"rows": rows, "seed_s": round(wall, 1), "machines_s": round(machines, 3),
                                       "machines_cpu_s": round(machines_cpu, 3), "show_s": round(show, 3),
                                       "show_cpu_s": round(show_cpu, 3), "index_bytes": size,
                                       "index_bytes_per_row": round(size / rows)}
            if name == "sqlite":
                results["sqlite_objects"] = sqlite_objects(db)
            print("%-22s %d machines x %d days seeded in %.0f s; machines --json %.0f ms (%.0f ms CPU), "
                  "show %.0f ms (%.0f ms CPU); %.0f bytes per transmission"
                  % ("seeded_" + name, args.seed_machines, args.seed_days, wall, machines * 1000,
                     machines_cpu * 1000, show * 1000, show_cpu * 1000, size / rows))

        for name in ("sqlite", "postgresql"):
            for kind, per_mail in (("ingested", results.get("index_bytes_per_mail_" + name)),
                                   ("seeded", results.get("seed_" + name, {}).get("index_bytes_per_row"))):
                if per_mail:
                    results["fleet_year_gb_%s_%s" % (name, kind)] = round(per_mail * FLEET_MAILS / 1e9, 2)
                    print("index for 10,000 machines x 365 days (%s, from the %s size per mail, %d bytes): %.2f GB"
                          % (name, kind, per_mail, per_mail * FLEET_MAILS / 1e9))
        if results.get("sqlite_objects"):
            print("SQLite index by table and index: " + ", ".join(
                "%s %.0f B/row" % (k, v / rows) for k, v in results["sqlite_objects"].items() if v / rows >= 1))
        results["load_average_end"] = os.getloadavg()
        print("load average at start %s, at end %s" % (
            " ".join("%.2f" % x for x in results["load_average_start"]),
            " ".join("%.2f" % x for x in results["load_average_end"])))
    finally:
        if dovecot:
            dovecot.stop()
        if postgres:
            postgres.stop()
        shutil.rmtree(root, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
