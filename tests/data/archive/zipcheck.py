"""Checks an archive with Python's zipfile, the reader on the receiving side.

usage: zipcheck.py ARCHIVE OUTDIR

Runs testzip, compares every deflated entry's size with what zlib makes of the
same data at level 9 (equal for files up to 1 MiB, which the writer compresses
in one piece; at most 0.1 % more for larger files, which it compresses in
chunks), and extracts everything into OUTDIR. Prints one line per entry.
"""
import sys
import zipfile
import zlib

CHUNK = 1 << 20


def main():
    archive, out_dir = sys.argv[1], sys.argv[2]
    status = 0
    with zipfile.ZipFile(archive) as zf:
        bad = zf.testzip()
        if bad is not None:
            print("testzip: bad entry", bad)
            return 1
        for info in zf.infolist():
            print(info.filename, info.compress_type, info.file_size, info.compress_size)
            if info.compress_type != zipfile.ZIP_DEFLATED:
                continue
            c = zlib.compressobj(9, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
            reference = len(c.compress(zf.read(info)) + c.flush())
            if info.file_size <= CHUNK and info.compress_size != reference:
                print("size differs from zlib:", info.filename, info.compress_size, reference)
                status = 2
            if info.file_size > CHUNK and info.compress_size > reference * 1.001:
                print("more than 0.1 % above zlib:", info.filename, info.compress_size, reference)
                status = 2
        zf.extractall(out_dir)
    return status


if __name__ == "__main__":
    sys.exit(main())
