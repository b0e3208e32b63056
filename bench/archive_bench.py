#!/usr/bin/env python3
"""Benchmark of the archive writer; run it through bench/run-archive-bench.sh.

Phases (all data generated in a scratch folder that is removed at the end):
  A. A machine-log tree of about 300 MB (thousands of small log, ini, txt and
     html files in nested folders, files without extension, empty and hidden
     files, three files of 50 to 100 MB) archived by our writer, by Python's
     zipfile (ZIP_DEFLATED, compresslevel 9: zlib level 9, window 15, memory
     level 8, as ours) and by Info-ZIP "zip -9 -r", interleaved, repeated.
  B. One 1 GiB log file: our writer's peak memory.
  C. 10,000 against 50,000 small files: cost per entry.
  D. EncodeEzipFile against cp on a 300 MB file.
Wall times are medians over the rounds; CPU seconds (user + system) show the
work done whatever else runs; peak memory is the maximum resident set size
that /usr/bin/time reports. The wall-time ratios mean something only on an
otherwise idle machine: the report warns when the load average says otherwise.
"""
import argparse
import filecmp
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

MiB = 1 << 20


# ---------------------------------------------------------------- content

MODULES = ["Exposer", "LaserDiode", "Loader", "Punch", "Drum", "Autoloader", "Controller",
           "Network", "Vacuum", "Focus", "Temperature", "PlateHandler"]
LEVELS = ["INFO"] * 12 + ["DEBUG"] * 6 + ["WARN"] * 2 + ["ERROR"]
MESSAGES = [
    "Plate {n} exposed in {t:.3f} s, resolution {r} dpi",
    "Laser power channel {c}: {p:.2f} mW (target {q:.2f})",
    "Drum speed {s} rpm, position {x}",
    "Vacuum pressure {v:.1f} kPa",
    "Job '{job}' received from {ip}, {n} pages",
    "Temperature sensor {c}: {d:.1f} C",
    "Focus calibration offset {o:+d} um",
    "Loader cassette {c} slot {n} empty",
    "Error code 0x{h:08X} in {mod}: retry {n}",
    "Heartbeat ok",
    "State change {a} -> {b}",
]
STATES = ["Idle", "Loading", "Exposing", "Unloading", "Punching", "Standby", "Error", "Calibrating"]


def log_text(rng, size):
    out, n, ts = [], 0, 1.6e9
    while n < size:
        ts += rng.random() * 3
        m = rng.choice(MESSAGES).format(
            n=rng.randrange(100000), t=rng.random() * 90, r=rng.choice([1200, 2400, 2540, 4000]),
            c=rng.randrange(64), p=rng.random() * 300, q=rng.random() * 300,
            s=rng.randrange(100, 1200), x=rng.randrange(10 ** 6), v=rng.random() * 100,
            job="JOB%06d" % rng.randrange(10 ** 6),
            ip="10.0.%d.%d" % (rng.randrange(256), rng.randrange(256)), d=rng.random() * 60,
            o=rng.randrange(-500, 500), h=rng.randrange(2 ** 32), mod=rng.choice(MODULES),
            a=rng.choice(STATES), b=rng.choice(STATES))
        line = "%s.%03d [%s] %-12s %s\r\n" % (
            time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ts)), rng.randrange(1000),
            rng.choice(LEVELS), rng.choice(MODULES), m)
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def ini_text(rng, size):
    out, n, s = [], 0, 0
    while n < size:
        s += 1
        block = ["[%s_%d]\r\n" % (rng.choice(MODULES), s)]
        for k in range(rng.randrange(3, 15)):
            block.append("%sParam%d=%s\r\n" % (rng.choice(MODULES), k, rng.choice(
                [str(rng.randrange(10000)), "%.4f" % (rng.random() * 100), rng.choice(["On", "Off", "Auto"]),
                 "0x%04X" % rng.randrange(65536)])))
        text = "".join(block)
        out.append(text)
        n += len(text)
    return "".join(out).encode()[:size]


def html_text(rng, size):
    out = ["<html><head><title>Plate report</title></head><body><table>\r\n"]
    n = len(out[0])
    while n < size:
        row = "<tr><td>%s</td><td>%s</td><td class=\"v\">%d</td><td>%.2f</td><td>%s</td></tr>\r\n" % (
            time.strftime("%Y-%m-%d %H:%M", time.gmtime(1.6e9 + rng.randrange(10 ** 7))),
            rng.choice(MODULES), rng.randrange(100000), rng.random() * 1000, rng.choice(STATES))
        out.append(row)
        n += len(row)
    return "".join(out).encode()[:size]


def binary_data(rng, size):
    # Records of a machine dump: a counter, a few measurements, noise.
    out, i = bytearray(), 0
    while len(out) < size:
        i += 1
        out += i.to_bytes(4, "little") + bytes([rng.randrange(4)] * 4)
        out += rng.randbytes(8) + (rng.randrange(1000)).to_bytes(4, "little") + bytes(12)
    return bytes(out[:size])


class Content:
    """Bases of each kind of text; files are slices of them. Repeats lie
    megabytes apart, far beyond deflate's 32 KiB window, so they compress like
    fresh text."""

    def __init__(self, rng, scale=1.0):
        self.rng = rng
        self.bases = {
            "log": log_text(rng, int(12 * MiB * scale)),
            "ini": ini_text(rng, int(1 * MiB * scale)),
            "html": html_text(rng, int(2 * MiB * scale)),
            "bin": binary_data(rng, int(2 * MiB * scale)),
        }

    def piece(self, kind, size):
        base = self.bases[kind]
        if size <= 0:
            return b""
        out = bytearray()
        while len(out) < size:
            take = min(size - len(out), len(base) // 2)
            start = self.rng.randrange(len(base) - take + 1)
            out += base[start:start + take]
        return bytes(out)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_big(path, content, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MiB)
            f.write(content.piece("log", n))
            left -= n


def make_machine_tree(root, content, small_files, big_sizes):
    rng = content.rng
    folders = []
    for line in range(1, 6):
        for sub in ["Logs", "Params", "Reports", "Trace", "Backup", "Config"]:
            base = os.path.join(root, "Line%d" % line, sub)
            folders.append(base)
            for month in range(1, 7):
                m = os.path.join(base, "2024-%02d" % month)
                folders.append(m)
                if sub in ("Logs", "Trace"):
                    folders += [os.path.join(m, "Day%02d" % d) for d in range(1, 6)]
    kinds = [("log", ".log", 46), ("ini", ".ini", 10), ("log", ".txt", 12), ("html", ".html", 10),
             ("log", "", 8), ("bin", ".dat", 6), ("empty", ".log", 5), ("hidden", ".ini", 3)]
    weights = [k[2] for k in kinds]
    for i in range(small_files):
        folder = rng.choice(folders)
        kind, ext, _ = rng.choices(kinds, weights)[0]
        size = int(min(2 * MiB, rng.lognormvariate(math.log(6000), 1.2)))
        if kind == "empty":
            write(os.path.join(folder, "empty%d%s" % (i, ext)), b"")
        elif kind == "hidden":
            write(os.path.join(folder, ".settings%d%s" % (i, ext)), content.piece("ini", size // 4))
        else:
            name = ("%s_%d%s" % (rng.choice(MODULES), i, ext)) if ext else rng.choice(
                ["README", "CHANGES", "trace", "journal", "state"]) + str(i)
            write(os.path.join(folder, name), content.piece(kind, size))
    for k, size in enumerate(big_sizes):
        write_big(os.path.join(root, "Line%d" % (2 * k + 1), "Logs", "exposer%d.log" % k), content, size)


def make_small_tree(root, content, count):
    rng = content.rng
    for i in range(count):
        folder = os.path.join(root, "L%02d" % (i // 5000), "F%03d" % (i // 100 % 50))
        write(os.path.join(folder, "f%05d.log" % i), content.piece("log", rng.randrange(200, 3000)))


def tree_bytes(root):
    total = files = 0
    for dirpath, _, names in os.walk(root):
        for n in names:
            total += os.path.getsize(os.path.join(dirpath, n))
            files += 1
    return total, files


# ---------------------------------------------------------------- runners

def py_zip(out, root):
    """Python's zipfile with the same entries as ours: every folder below the
    root, then its files, named relative to the root."""
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
        for dirpath, _, names in os.walk(root):
            rel = os.path.relpath(dirpath, root)
            if rel != ".":
                zf.write(dirpath, rel + "/")
            for n in names:
                zf.write(os.path.join(dirpath, n), n if rel == "." else os.path.join(rel, n))


def timed(cmd, cwd=None):
    """Wall seconds and max RSS (MiB) of one run under /usr/bin/time -v; its
    CPU seconds (user + system) are added to CPU_SECONDS[cmd[0]]."""
    os.sync()
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), p.stderr[-3000:]))
    rss = cpu = 0
    for line in p.stderr.splitlines():
        if "Maximum resident set size" in line:
            rss = int(line.split(":")[1]) / 1024
        elif "User time (seconds)" in line or "System time (seconds)" in line:
            cpu += float(line.split(":")[1])
    global LAST_CPU
    LAST_CPU = cpu
    return wall, rss


LAST_CPU = 0.0
LOAD_AT_START = 0.0


class Runner:
    def __init__(self, tool, work):
        self.tool = os.path.abspath(tool)
        self.work = work

    def ours(self, out, root, threads=0):
        cmd = [self.tool, "zip", out, root]
        if threads:
            cmd += ["--threads", str(threads)]
        return timed(cmd)

    def python(self, out, root):
        return timed([sys.executable, os.path.abspath(__file__), "--py-zip", out, root])

    def infozip(self, out, root):
        return timed(["zip", "-9", "-r", "-q", out, "."], cwd=root)


def median(values):
    return statistics.median(values)


def remove(path):
    if os.path.exists(path):
        os.remove(path)


# ---------------------------------------------------------------- phases

def phase_tree(r, content, args, report):
    root = os.path.join(r.work, "tree")
    small, big = (6000, [50 * MiB, 75 * MiB, 100 * MiB]) if not args.quick else (800, [12 * MiB])
    t = time.perf_counter()
    make_machine_tree(root, content, small, big)
    size, files = tree_bytes(root)
    print("A. tree: %d files, %.1f MB, generated in %.0f s" % (files, size / 1e6, time.perf_counter() - t),
          flush=True)
    tools = [("ours", lambda o: r.ours(o, root)),
             ("python zipfile", lambda o: r.python(o, root)),
             ("zip -9 -r", lambda o: r.infozip(o, root)),
             ("ours, 1 thread", lambda o: r.ours(o, root, threads=1))]
    results = {name: {"wall": [], "cpu": [], "rss": [], "size": 0} for name, _ in tools}
    for rnd in range(args.rounds):
        order = tools[rnd % len(tools):] + tools[:rnd % len(tools)]
        for name, run in order:
            out = os.path.join(r.work, "a-%s.zip" % name.split()[0])
            remove(out)
            wall, rss = run(out)
            results[name]["wall"].append(wall)
            results[name]["cpu"].append(LAST_CPU)
            results[name]["rss"].append(rss)
            results[name]["size"] = os.path.getsize(out)
            print("   round %d  %-15s %7.2f s  cpu %7.2f s  %6.1f MiB  %d bytes" % (
                rnd + 1, name, wall, LAST_CPU, rss, results[name]["size"]), flush=True)
            if name == "ours" and rnd == 0:
                check_archive(out, root)
            if name != "ours":
                remove(out)
    ours = results["ours"]
    py = results["python zipfile"]
    report.append("A. Machine tree: %d files, %.1f MB, %d rounds (medians)" % (files, size / 1e6, args.rounds))
    report.append("   %-15s %8s %10s %9s %10s %14s" % ("tool", "wall s", "wall/py", "cpu s", "maxRSS", "archive bytes"))
    for name, _ in tools:
        res = results[name]
        report.append("   %-15s %8.2f %9.3fx %9.2f %6.1f MiB %14d" % (
            name, median(res["wall"]), median(res["wall"]) / median(py["wall"]), median(res["cpu"]),
            max(res["rss"]), res["size"]))
    report.append("   wall ours / python zipfile: %.3f (target <= 0.55)" % (median(ours["wall"]) / median(py["wall"])))
    report.append("   size ours / python zipfile: %+.4f %% (target within 0.1 %%)" % (
        (ours["size"] - py["size"]) / py["size"] * 100))
    report.append("   max RSS ours: %.1f MiB (target < 64)" % max(ours["rss"]))
    remove(os.path.join(r.work, "a-ours.zip"))
    shutil.rmtree(root)


def check_archive(zip_path, root):
    """Our archive passes unzip -t and Python's testzip and holds every file."""
    p = subprocess.run(["unzip", "-tq", zip_path], capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("unzip -t failed:\n" + p.stdout + p.stderr)
    with zipfile.ZipFile(zip_path) as zf:
        bad = zf.testzip()
        if bad:
            sys.exit("testzip failed at " + bad)
        names = set(zf.namelist())
    _, files = tree_bytes(root)
    stored = len([n for n in names if not n.endswith("/")])
    if stored != files:
        sys.exit("archive holds %d files, the tree %d" % (stored, files))
    print("   our archive passes unzip -t and zipfile.testzip, %d files" % stored, flush=True)


def phase_big_file(r, content, args, report):
    size = (1 << 30) if not args.quick else 128 * MiB
    root = os.path.join(r.work, "big")
    write_big(os.path.join(root, "exposer.log"), content, size)
    out = os.path.join(r.work, "b.zip")
    runs = []
    for rnd in range(2 if not args.quick else 1):
        remove(out)
        runs.append(r.ours(out, root))
        print("B. %d MiB file, ours: %.2f s, cpu %.2f s, %.1f MiB" % (size // MiB, runs[-1][0], LAST_CPU,
                                                                     runs[-1][1]), flush=True)
    ours_size = os.path.getsize(out)
    remove(out)
    py = r.python(out, root)
    py_size = os.path.getsize(out)
    print("B. %d MiB file, python zipfile: %.2f s, cpu %.2f s, %.1f MiB" % (size // MiB, py[0], LAST_CPU, py[1]),
          flush=True)
    remove(out)
    report.append("B. Single file of %d MiB" % (size // MiB))
    report.append("   ours: %.2f s (median of %d), max RSS %.1f MiB (target < 64); archive %d bytes" % (
        median([w for w, _ in runs]), len(runs), max(m for _, m in runs), ours_size))
    report.append("   python zipfile: %.2f s, max RSS %.1f MiB; archive %d bytes (ours %+.4f %%)" % (
        py[0], py[1], py_size, (ours_size - py_size) / py_size * 100))
    shutil.rmtree(root)


def phase_entries(r, content, args, report):
    counts = (10000, 50000) if not args.quick else (2000, 10000)
    roots = {}
    for n in counts:
        roots[n] = os.path.join(r.work, "small%d" % n)
        make_small_tree(roots[n], content, n)
    walls = {(tool, n): [] for tool in ("ours", "python") for n in counts}
    out = os.path.join(r.work, "c.zip")
    for rnd in range(args.rounds):
        for n in (counts if rnd % 2 == 0 else counts[::-1]):
            for tool in (("ours", "python") if rnd % 2 == 0 else ("python", "ours")):
                remove(out)
                wall, rss = r.ours(out, roots[n]) if tool == "ours" else r.python(out, roots[n])
                walls[(tool, n)].append(wall)
                print("C. round %d  %-6s %6d files  %6.2f s  cpu %6.2f s  %6.1f MiB" % (
                    rnd + 1, tool, n, wall, LAST_CPU, rss), flush=True)
    remove(out)
    a, b = counts
    report.append("C. Small files (200 B to 3 KB of log text each), %d rounds (medians)" % args.rounds)
    for tool in ("ours", "python"):
        ta, tb = median(walls[(tool, a)]), median(walls[(tool, b)])
        report.append("   %-6s %d files %.2f s, %d files %.2f s: ratio %.2f%s" % (
            tool, a, ta, b, tb, tb / ta, " (target <= 5.5)" if tool == "ours" else ""))
    for n in counts:
        shutil.rmtree(roots[n])


def phase_encode(r, args, report):
    size = 300 * MiB if not args.quick else 64 * MiB
    src = os.path.join(r.work, "d.zip")
    with open(src, "wb") as f:
        for _ in range(size // (16 * MiB)):
            f.write(os.urandom(16 * MiB))
    dst = os.path.join(r.work, "d.out")
    cp, enc = [], []
    rss = 0
    for rnd in range(max(args.rounds, 5)):
        for tool in (("cp", "encode") if rnd % 2 == 0 else ("encode", "cp")):
            remove(dst)
            if tool == "cp":
                cp.append(timed(["cp", src, dst])[0])
            else:
                wall, m = timed([r.tool, "encode", src, dst])
                enc.append(wall)
                rss = max(rss, m)
    # The container decodes back to the archive.
    back = os.path.join(r.work, "d.back")
    timed([r.tool, "decode", dst, back])
    if not filecmp.cmp(src, back, shallow=False):
        sys.exit("decoded container differs from the archive")
    for p in (src, dst, back):
        remove(p)
    tc, te = median(cp), median(enc)
    report.append("D. EncodeEzipFile against cp, %d MiB, %d rounds (medians)" % (size // MiB, len(cp)))
    report.append("   cp %.3f s (%.0f MB/s), encode %.3f s (%.0f MB/s), max RSS %.1f MiB" % (
        tc, size / tc / 1e6, te, size / te / 1e6, rss))
    report.append("   encode speed / cp speed: %.2f (target >= 0.5); decode round trip identical" % (tc / te))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", help="the archive_bench program")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workdir", default=None, help="scratch folder (default: a new one in the temp folder)")
    parser.add_argument("--quick", action="store_true", help="small sizes, for trying the script")
    parser.add_argument("--py-zip", nargs=2, metavar=("OUT", "ROOT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.py_zip:
        py_zip(*args.py_zip)
        return
    if not args.tool:
        parser.error("--tool is required")

    work = tempfile.mkdtemp(prefix="archive-bench-", dir=args.workdir)
    started = time.perf_counter()
    report = []
    try:
        r = Runner(args.tool, work)
        global LOAD_AT_START
        LOAD_AT_START = os.getloadavg()[0]
        content = Content(random.Random(2024), 0.25 if args.quick else 1.0)
        report.append("machine: %d cores, load average at start %.2f; python %s" % (
            os.cpu_count(), os.getloadavg()[0], sys.executable))
        phase_tree(r, content, args, report)
        phase_big_file(r, content, args, report)
        phase_entries(r, content, args, report)
        phase_encode(r, args, report)
        report.append("load average at end %.2f; total %.0f s" % (os.getloadavg()[0], time.perf_counter() - started))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if max(os.getloadavg()[0], LOAD_AT_START) > (os.cpu_count() or 1) + 0.5:
        report.append("WARNING: other work kept the machine busy; the wall times include waiting for a core")
    print()
    print("\n".join(report))


if __name__ == "__main__":
    main()
