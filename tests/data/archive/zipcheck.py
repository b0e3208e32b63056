"""Checks an archive with Python's zipfile, the reader on the receiving side.

usage: zipcheck.py ARCHIVE OUTDIR

Runs testzip, compares the deflated entries' sizes with what zlib makes of the
same data at level 9, as Python's zipfile writes them: files up to 8 MiB, which
the writer compresses whole with libdeflate, at most 2 % + 8 bytes larger
each; larger files, compressed in chunks with zlib, at most 0.1 % larger; all
together at most 0.1 % larger. Extracts everything into OUTDIR.
Prints one line per entry.
"""
import sys
import zipfile
import zlib

WHOLE = 8 << 20


def main():
    archive, out_dir = sys.argv[1], sys.argv[2]
    status = 0
    ours = zlib_total = 0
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
            ours += info.compress_size
            zlib_total += reference
            if info.file_size <= WHOLE and info.compress_size > reference * 1.02 + 8:
                print("more than 2 % above zlib:", info.filename, info.compress_size, reference)
                status = 2
            if info.file_size > WHOLE and info.compress_size > reference * 1.001:
                print("more than 0.1 % above zlib:", info.filename, info.compress_size, reference)
                status = 2
        if ours > zlib_total * 1.001 + 8:
            print("deflated entries larger than zlib's:", ours, zlib_total)
            status = 2
        zf.extractall(out_dir)
    return status


if __name__ == "__main__":
    sys.exit(main())
