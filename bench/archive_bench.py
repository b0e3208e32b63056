#!/usr/bin/env python3
"""Benchmark of the archive writer; run it through bench/run-archive-bench.sh.

Phases (all data generated in a scratch folder that is removed at the end):
  A. A machine-log tree of about 300 MB (thousands of small log, ini, txt and
     html files in nested folders, files without extension, empty and hidden
     files, three files of 50 to 100 MB) archived by our writer, by Python's
     zipfile (ZIP_DEFLATED, compresslevel 9: zlib level 9, window 15, memory
     level 8), by Info-ZIP "zip -9 -r" and by 7-Zip's ZIP writer at its best
     setting on two threads ("7z a -tzip -mx=9 -mmt=2"), interleaved, repeated.
  B. One 1 GiB log file: the same four tools; our writer's peak memory.
  C. 10,000 against 50,000 small files: cost per entry, the same four tools.
  D. EncodeEzipFile against cp on a 300 MB file.
  E. The foreground's slowdown: a CPU-bound job on both cores ("xz -T2 -9" in
     16 MiB blocks, so that it keeps both threads busy, of a
     fixed 64 MiB log file) and an I/O-bound one (reading a 1 GiB file with
     O_DIRECT, so always from the disk) timed alone and while our writer packs
     the tree over and over, with packing at background and at normal
     priority.
--phases picks some of them (e.g. --phases AE); the load average is printed
beside the figures, which mean little on a machine that is busy otherwise.
Every run is timed under /usr/bin/time -v: wall seconds, CPU seconds (user +
system: the work done, whatever else runs) and peak memory (maximum resident
set size). /proc/stat tells how much of the machine other programs used during
the run; a run is clean when that stays below a tenth. Wall times are medians
over the clean runs (over all runs, flagged, when none was clean); phases A and
C add rounds while too few runs were clean, for --extra-minutes at most.
"""
import argparse
import filecmp
import math
import os
import random
import shutil
import signal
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


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
UNCLEAN_FIGURES = False  # set when a reported median had no clean run
CORES = os.cpu_count() or 1


def busy_seconds():
    """CPU seconds the whole machine has spent busy since boot."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    return (user + nice + system + irq + softirq + steal) / CLOCK_TICKS


class Run:
    """One timed run: wall and CPU seconds, peak memory, and the share of the
    machine that other programs took meanwhile. A run is clean when that share
    stays below a tenth: only clean runs show what the cores can do."""

    def __init__(self, wall, cpu, rss, others):
        self.wall, self.cpu, self.rss, self.others = wall, cpu, rss, others

    @property
    def clean(self):
        return self.others < 0.10

    def __str__(self):
        return "%7.2f s  cpu %7.2f s  %6.1f MiB  others %3.0f %%" % (self.wall, self.cpu, self.rss,
                                                                       self.others * 100)


def timed(cmd, cwd=None):
    os.sync()
    busy = busy_seconds()
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    busy = busy_seconds() - busy
    if p.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), p.stderr[-3000:]))
    rss = cpu = 0
    for line in p.stderr.splitlines():
        if "Maximum resident set size" in line:
            rss = int(line.split(":")[1]) / 1024
        elif "User time (seconds)" in line or "System time (seconds)" in line:
            cpu += float(line.split(":")[1])
    others = max(0.0, busy - cpu) / (CORES * wall) if wall > 0 else 0.0
    return Run(wall, cpu, rss, others)


def wall_of(runs):
    """Median wall time over the clean runs, or over all when none is clean;
    and a note saying which."""
    global UNCLEAN_FIGURES
    clean = [r.wall for r in runs if r.clean]
    if clean:
        return statistics.median(clean), "%d/%d clean" % (len(clean), len(runs))
    UNCLEAN_FIGURES = True
    return statistics.median(r.wall for r in runs), "0/%d clean" % len(runs)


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

    def sevenzip(self, out, root):
        # Debian's 7zip package names the program 7zz.
        return timed([shutil.which("7zz") or "7z", "a", "-tzip", "-mx=9", "-mmt=2", "-bd", "-bso0", "-bsp0", out, "."], cwd=root)


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def enough_clean(runs_by_key, keys, wanted=2):
    return all(sum(r.clean for r in runs_by_key[k]) >= wanted for k in keys)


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
             ("7z -mx=9 -mmt=2", lambda o: r.sevenzip(o, root)),
             ("ours, 1 thread", lambda o: r.ours(o, root, threads=1))]
    runs = {name: [] for name, _ in tools}
    sizes = {}
    deadline = time.perf_counter() + args.extra_minutes * 60
    rnd = 0
    # The given rounds with every tool, then more rounds of ours against
    # Python while too few of their runs were clean and time is left.
    while rnd < args.rounds or (not enough_clean(runs, ["ours", "python zipfile"]) and
                                time.perf_counter() < deadline):
        chosen = tools if rnd < args.rounds else tools[:2]
        order = chosen[rnd % len(chosen):] + chosen[:rnd % len(chosen)]
        for name, run in order:
            out = os.path.join(r.work, "a-%s.zip" % name.split()[0])
            remove(out)
            result = run(out)
            runs[name].append(result)
            sizes[name] = os.path.getsize(out)
            print("   round %d  %-15s %s  %d bytes" % (rnd + 1, name, result, sizes[name]), flush=True)
            if name == "ours" and rnd == 0:
                check_archive(out, root)
            if name != "ours":
                remove(out)
        rnd += 1
    py_wall, _ = wall_of(runs["python zipfile"])
    ours_wall, ours_note = wall_of(runs["ours"])
    report.append("A. Machine tree: %d files, %.1f MB; medians over the clean runs" % (files, size / 1e6))
    report.append("   %-15s %8s %9s %12s %9s %10s %14s" % (
        "tool", "wall s", "wall/py", "runs", "cpu s", "maxRSS", "archive bytes"))
    for name, _ in tools:
        wall, note = wall_of(runs[name])
        report.append("   %-15s %8.2f %8.3fx %12s %9.2f %6.1f MiB %14d" % (
            name, wall, wall / py_wall, note, statistics.median(x.cpu for x in runs[name]),
            max(x.rss for x in runs[name]), sizes[name]))
    sz_wall, _ = wall_of(runs["7z -mx=9 -mmt=2"])
    report.append("   wall ours / python zipfile: %.3f (goal <= 0.20)" % (ours_wall / py_wall))
    report.append("   size ours / python zipfile: %+.4f %% (goal <= 0)" % (
        (sizes["ours"] - sizes["python zipfile"]) / sizes["python zipfile"] * 100))
    report.append("   wall ours / 7z: %.3f (goal < 1), size ours / 7z: %+.4f %% (goal <= 0)" % (
        ours_wall / sz_wall, (sizes["ours"] - sizes["7z -mx=9 -mmt=2"]) / sizes["7z -mx=9 -mmt=2"] * 100))
    report.append("   max RSS ours: %.1f MiB (target < 64)" % max(x.rss for x in runs["ours"]))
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
    for _ in range(2 if not args.quick else 1):
        remove(out)
        runs.append(r.ours(out, root))
        print("B. %d MiB file, ours:   %s" % (size // MiB, runs[-1]), flush=True)
    ours_size = os.path.getsize(out)
    remove(out)
    others = {}
    for name, run in (("python zipfile", r.python), ("zip -9", r.infozip), ("7z -mx=9 -mmt=2", r.sevenzip)):
        others[name] = (run(out, root), os.path.getsize(out))
        print("B. %d MiB file, %s: %s" % (size // MiB, name, others[name][0]), flush=True)
        remove(out)
    py, py_size = others["python zipfile"]
    wall, note = wall_of(runs)
    report.append("B. Single file of %d MiB" % (size // MiB))
    report.append("   ours: %.2f s (%s), cpu %.2f s, max RSS %.1f MiB (target < 64); archive %d bytes" % (
        wall, note, statistics.median(x.cpu for x in runs), max(x.rss for x in runs), ours_size))
    for name, (run, run_size) in others.items():
        report.append("   %s: %.2f s (%s; ours/it %.3f), cpu %.2f s, max RSS %.1f MiB; archive %d bytes (ours %+.4f %%)" % (
            name, run.wall, "clean" if run.clean else "not clean", wall / run.wall, run.cpu, run.rss, run_size,
            (ours_size - run_size) / run_size * 100))
    shutil.rmtree(root)


def phase_entries(r, content, args, report):
    counts = (10000, 50000) if not args.quick else (2000, 10000)
    roots = {}
    for n in counts:
        roots[n] = os.path.join(r.work, "small%d" % n)
        make_small_tree(roots[n], content, n)
    tools = {"ours": r.ours, "python": r.python, "zip -9": r.infozip, "7z": r.sevenzip}
    runs = {(tool, n): [] for tool in tools for n in counts}
    sizes = {}
    out = os.path.join(r.work, "c.zip")
    deadline = time.perf_counter() + args.extra_minutes * 60
    rnd = 0
    while rnd < args.rounds or (not enough_clean(runs, [("ours", n) for n in counts]) and
                                time.perf_counter() < deadline):
        for n in (counts if rnd % 2 == 0 else counts[::-1]):
            order = list(tools) if rnd % 2 == 0 else list(tools)[::-1]
            # Extra rounds (for clean runs of ours) only compare ours and python.
            if rnd >= args.rounds:
                order = [t for t in order if t in ("ours", "python")]
            for tool in order:
                remove(out)
                result = tools[tool](out, roots[n])
                runs[(tool, n)].append(result)
                sizes[(tool, n)] = os.path.getsize(out)
                print("C. round %d  %-6s %6d files  %s" % (rnd + 1, tool, n, result), flush=True)
        rnd += 1
    remove(out)
    a, b = counts
    report.append("C. Small files (200 B to 3 KB of log text each); medians over the clean runs")
    for tool in tools:
        (ta, na), (tb, nb) = wall_of(runs[(tool, a)]), wall_of(runs[(tool, b)])
        report.append("   %-6s %d files %.2f s (%s), %d files %.2f s (%s): ratio %.2f%s; %d files: "
                      "max RSS %.1f MiB, %d bytes" % (
            tool, a, ta, na, b, tb, nb, tb / ta, " (target <= 5.5)" if tool == "ours" else "",
            b, max(x.rss for x in runs[(tool, b)]), sizes[(tool, b)]))
    ours_b, _ = wall_of(runs[("ours", b)])
    py_b, _ = wall_of(runs[("python", b)])
    report.append("   %d files, wall ours / python zipfile: %.3f" % (b, ours_b / py_b))
    for n in counts:
        shutil.rmtree(roots[n])


def phase_encode(r, args, report):
    size = 300 * MiB if not args.quick else 64 * MiB
    src = os.path.join(r.work, "d.zip")
    with open(src, "wb") as f:
        for _ in range(size // (16 * MiB)):
            f.write(os.urandom(16 * MiB))
    dst = os.path.join(r.work, "d.out")
    runs = {"cp": [], "encode": []}
    for rnd in range(max(args.rounds, 7)):
        for tool in (("cp", "encode") if rnd % 2 == 0 else ("encode", "cp")):
            remove(dst)
            cmd = ["cp", src, dst] if tool == "cp" else [r.tool, "encode", src, dst]
            runs[tool].append(timed(cmd))
    # The container decodes back to the archive.
    back = os.path.join(r.work, "d.back")
    timed([r.tool, "decode", dst, back])
    if not filecmp.cmp(src, back, shallow=False):
        sys.exit("decoded container differs from the archive")
    for p in (src, dst, back):
        remove(p)
    (tc, nc), (te, ne) = wall_of(runs["cp"]), wall_of(runs["encode"])
    report.append("D. EncodeEzipFile against cp, %d MiB; medians over the clean runs" % (size // MiB))
    report.append("   cp %.3f s (%.0f MB/s, %s), encode %.3f s (%.0f MB/s, %s), max RSS %.1f MiB" % (
        tc, size / tc / 1e6, nc, te, size / te / 1e6, ne, max(x.rss for x in runs["encode"])))
    report.append("   encode speed / cp speed: %.2f (target >= 0.5); decode round trip identical" % (tc / te))


def phase_priority(r, content, args, report):
    """The foreground job's slowdown while we pack, at both priorities."""
    root = os.path.join(r.work, "tree-e")
    small, big = (6000, [50 * MiB, 75 * MiB, 100 * MiB]) if not args.quick else (800, [12 * MiB])
    make_machine_tree(root, content, small, big)
    xz_input = os.path.join(r.work, "xz-input.log")
    write_big(xz_input, content, 64 * MiB if not args.quick else 16 * MiB)
    cold = os.path.join(r.work, "cold.bin")
    with open(cold, "wb") as f:
        for _ in range((1 << 30) // (16 * MiB) if not args.quick else 8):
            f.write(os.urandom(16 * MiB))
    jobs = {
        "cpu: xz -T2 -9 (2 blocks)": lambda: timed(["sh", "-c", "xz -T2 -9 --block-size=16MiB -c '%s' > /dev/null" % xz_input]),
        "io: read with O_DIRECT": lambda: timed(["dd", "if=" + cold, "of=/dev/null", "bs=1M", "iflag=direct",
                                                 "status=none"]),
    }
    out = os.path.join(r.work, "e.zip")

    def while_packing(priority, job):
        # Packs again and again until the job has ended. A process group of
        # its own, to end it, but the job's session: with the kernel's
        # autogroups, each session gets an equal share of the processors
        # whatever its threads' nice values or policies, so a loop in a
        # session of its own would measure the sessions, not the priorities.
        loop = subprocess.Popen(["sh", "-c", 'while :; do "$0" zip "$1" "$2" --priority "$3" || exit 1; done',
                                 r.tool, out, root, priority],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=os.setpgrp)
        try:
            time.sleep(1.0)  # packing under way
            return job()
        finally:
            os.killpg(loop.pid, signal.SIGKILL)  # the loop and the writer it runs
            loop.wait()

    results = {}
    for rnd in range(args.rounds):
        for name, job in jobs.items():
            for mode in ("alone", "background", "normal"):
                run = job() if mode == "alone" else while_packing(mode, job)
                results.setdefault((name, mode), []).append(run.wall)
                print("E. round %d  %-24s %-10s %7.2f s  load %.2f" % (rnd + 1, name, mode, run.wall,
                                                                        os.getloadavg()[0]), flush=True)
    report.append("E. Foreground slowdown while packing the tree (medians over %d rounds)" % args.rounds)
    for name in jobs:
        alone = statistics.median(results[(name, "alone")])
        bg = statistics.median(results[(name, "background")])
        nm = statistics.median(results[(name, "normal")])
        report.append("   %-24s alone %.2f s; packing in background %+.1f %% (goal < 5 %% for cpu); "
                      "at normal priority %+.1f %%" % (name, alone, (bg / alone - 1) * 100, (nm / alone - 1) * 100))
    remove(out)
    for p in (xz_input, cold):
        remove(p)
    shutil.rmtree(root)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", help="the archive_bench program")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--extra-minutes", type=float, default=2.5,
                        help="per phase, how long to go on with more rounds while too few runs were clean")
    parser.add_argument("--workdir", default=None, help="scratch folder (default: a new one in the temp folder)")
    parser.add_argument("--quick", action="store_true", help="small sizes, for trying the script")
    parser.add_argument("--phases", default="ABCDE", help="which phases to run (default ABCDE)")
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
        content = Content(random.Random(2024), 0.25 if args.quick else 1.0)
        report.append("machine: %d cores, load average at start %.2f %.2f %.2f; python %s" % (
            (os.cpu_count(),) + os.getloadavg() + (sys.executable,)))
        phases = {"A": lambda: phase_tree(r, content, args, report),
                  "B": lambda: phase_big_file(r, content, args, report),
                  "C": lambda: phase_entries(r, content, args, report),
                  "D": lambda: phase_encode(r, args, report),
                  "E": lambda: phase_priority(r, content, args, report)}
        for key in args.phases.upper():
            phases[key]()
        report.append("load average at end %.2f %.2f %.2f; total %.0f s" % (
            os.getloadavg() + (time.perf_counter() - started,)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if UNCLEAN_FIGURES:
        report.append("WARNING: a median marked 0/N clean comes from runs during which other programs used "
                      "more than a tenth of the machine; its wall time includes waiting for a core")
    print()
    print("\n".join(report))


if __name__ == "__main__":
    main()
