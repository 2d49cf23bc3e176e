#!/usr/bin/env python3
"""HEIF stills: a 12-megapixel HEIC as phones write it (4032 x 3024, a grid
of 512 x 512 HEVC tiles, 4:2:0) through "image", against libheif's own
decoding of the same file (its decoders and default settings, into the
interleaved RGB that heif-convert writes out; bench/heif_decode.c), and
against the heif-convert program writing a JPEG, for reference."""

import os
import subprocess
import sys

from common import Helper, compare, ffmpeg, timed, workdir
from heif_grid import grid_heic

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TILE, COLUMNS, ROWS, WIDTH, HEIGHT = 512, 8, 6, 4032, 3024


def photo(folder):
    """The grid HEIC, from a noisy test picture (noise costs the decoder as a
    photo's texture does)."""
    whole = os.path.join(folder, "whole.png")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=%dx%d" % (TILE * COLUMNS, TILE * ROWS), "-frames:v", "1",
           "-vf", "noise=alls=12:allf=u", whole)
    tiles = []
    for row in range(ROWS):
        for column in range(COLUMNS):
            png = os.path.join(folder, "tile-%d-%d.png" % (row, column))
            heic = png[:-4] + ".heic"
            ffmpeg("-i", whole, "-vf", "crop=%d:%d:%d:%d" % (TILE, TILE, column * TILE, row * TILE), png)
            subprocess.run(["heif-enc", "-q", "85", png, "-o", heic], check=True, stdout=subprocess.DEVNULL)
            with open(heic, "rb") as f:
                tiles.append(f.read())
    path = os.path.join(folder, "photo.heic")
    with open(path, "wb") as f:
        f.write(grid_heic(tiles, COLUMNS, ROWS, TILE, WIDTH, HEIGHT))
    return path


def decoder(folder):
    program = os.path.join(folder, "heif_decode")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libheif"], check=True, capture_output=True,
                           text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", program, os.path.join(ROOT, "bench", "heif_decode.c"), *flags], check=True)
    return program


def main():
    folder = workdir()
    path = photo(folder)
    program = decoder(folder)
    helper = Helper()

    def helper_side():
        header, payload = helper.request(op="image", path=path)
        assert header["ok"] and header["w"] == WIDTH and header["h"] == HEIGHT and len(payload) == WIDTH * HEIGHT * 4

    def libheif_side():
        subprocess.run([program, path, "1"], check=True, stdout=subprocess.DEVNULL)

    jpeg = os.path.join(folder, "photo.jpg")

    def heif_convert():
        subprocess.run(["heif-convert", "--quiet", "-q", "90", path, jpeg], check=True, stdout=subprocess.DEVNULL)

    helper_side()  # the first request sets up libheif and the scaler
    # The "ffmpeg" column of the line printed is libheif's own decoding here.
    compare("12 MP HEIC grid: image (helper) against libheif's own decoding", helper_side, libheif_side, goal=1.5)
    convert_times = sorted(timed(heif_convert) for _ in range(5))
    print("heif-convert to JPEG (decoding and JPEG writing): %.3fs (median of 5)" % convert_times[2])
    helper.close()


if __name__ == "__main__":
    sys.exit(main())
