#!/usr/bin/env python3
"""Cuts a rectangle out of an X window dump (XWD, as Xvfb -fbdir keeps the
screen) and writes it as PNG, with nothing but Python's standard library.

  xwd-crop-png.py SCREEN.xwd OUT.png X Y WIDTH HEIGHT
"""
import struct
import sys
import zlib


def read_xwd(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    (header_size, version, pixmap_format, _depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual, red_mask,
     green_mask, blue_mask, _bits_rgb, _entries, ncolors) = fields[:20]
    if version != 7 or pixmap_format != 2 or bits_per_pixel != 32:
        sys.exit("xwd-crop-png: only 32-bit ZPixmap dumps are read (got version %d, "
                 "format %d, %d bits per pixel)" % (version, pixmap_format, bits_per_pixel))
    start = header_size + 12 * ncolors
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        s = 0
        while mask and not mask & 1:
            mask >>= 1
            s += 1
        return s
    masks = [(red_mask, shift(red_mask)), (green_mask, shift(green_mask)),
             (blue_mask, shift(blue_mask))]
    return data, start, width, height, bytes_per_line, order, masks


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    data, start, width, height, stride, order, masks = read_xwd(sys.argv[1])
    x, y, w, h = (int(v) for v in sys.argv[3:7])
    x, y = max(0, x), max(0, y)
    w, h = min(w, width - x), min(h, height - y)
    if w <= 0 or h <= 0:
        sys.exit("xwd-crop-png: the rectangle lies outside the %dx%d screen" % (width, height))
    rows = bytearray()
    for row in range(y, y + h):
        rows.append(0)  # no filter
        base = start + row * stride + 4 * x
        for (pixel,) in struct.iter_unpack(order + "I", data[base:base + 4 * w]):
            rows.extend((pixel & m) >> s for m, s in masks)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))
    with open(sys.argv[2], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
