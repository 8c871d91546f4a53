#!/usr/bin/env python3
"""Reads a screenshot (binary PPM, as ImageMagick's import writes it) and says whether the window in it
shows the plot drawing a run: the download's line and the latency probes, in the colours gui/plot.h gives
them, across many columns of the window, which the legend's small swatches alone never reach.

    gui_shot.py SHOT.ppm X Y WIDTH HEIGHT [--png OUT.png]

X, Y, WIDTH and HEIGHT are the window's rectangle on the screen. Prints what it counted; exits 0 when the
plot is drawn, 1 when it is not, 2 when the file cannot be read. --png writes the window's part of the
screenshot as a PNG, for people to look at.
"""
import struct
import sys
import zlib

# gui/plot.h: kDownloadColour, kProbeColour.
DOWNLOAD = bytes((31, 111, 197))
PROBE = bytes((22, 150, 120))
# The legend's line swatch is 18 px wide at 96 DPI and its probe dot 7: a line across a second of transfer
# and a dozen probes cover far more columns than that.
MIN_DOWNLOAD_COLUMNS = 60
MIN_PROBE_COLUMNS = 30


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, i = [], 0
    while len(fields) < 4:
        while i < len(data) and data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while i < len(data) and data[i:i + 1] != b"\n":
                i += 1
            continue
        j = i
        while j < len(data) and not data[j:j + 1].isspace():
            j += 1
        fields.append(data[i:j])
        i = j
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("not a binary PPM with 8-bit channels")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[i + 1:]
    if len(pixels) < width * height * 3:
        raise ValueError("the PPM is cut short")
    return width, height, pixels


def columns_with(colour, width, pixels, x0, y0, w, h):
    """The set of window columns that hold at least one pixel of exactly `colour`."""
    found = set()
    for y in range(y0, y0 + h):
        row = pixels[(y * width + x0) * 3:(y * width + x0 + w) * 3]
        at = row.find(colour)
        while at != -1:
            if at % 3 == 0:
                found.add(at // 3)
            at = row.find(colour, at + 1)
    return found


def write_png(path, width, pixels, x0, y0, w, h):
    raw = b"".join(b"\x00" + pixels[(y * width + x0) * 3:(y * width + x0 + w) * 3] for y in range(y0, y0 + h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def main(argv):
    if len(argv) not in (6, 8) or (len(argv) == 8 and argv[6] != "--png"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        width, height, pixels = read_ppm(argv[1])
    except (OSError, ValueError) as e:
        print(f"gui_shot: {argv[1]}: {e}", file=sys.stderr)
        return 2
    x0, y0, w, h = (int(v) for v in argv[2:6])
    # Only what is on the screen counts.
    x0, y0 = max(0, x0), max(0, y0)
    w, h = min(w, width - x0), min(h, height - y0)
    if w <= 0 or h <= 0:
        print("gui_shot: the window is off the screen")
        return 1
    download = columns_with(DOWNLOAD, width, pixels, x0, y0, w, h)
    probes = columns_with(PROBE, width, pixels, x0, y0, w, h)
    print(f"gui_shot: download line in {len(download)} columns (at least {MIN_DOWNLOAD_COLUMNS}), "
          f"latency probes in {len(probes)} columns (at least {MIN_PROBE_COLUMNS})")
    if len(argv) == 8:
        write_png(argv[7], width, pixels, x0, y0, w, h)
    return 0 if len(download) >= MIN_DOWNLOAD_COLUMNS and len(probes) >= MIN_PROBE_COLUMNS else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
