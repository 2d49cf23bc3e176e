#!/usr/bin/env python3
"""Stills through "image".

HEIF: a 12-megapixel HEIC as phones write it (4032 x 3024, a grid of
512 x 512 HEVC tiles, 4:2:0), against libheif's own decoding of the same file
(its decoders and default settings, into the interleaved RGB that
heif-convert writes out; bench/heif_decode.c), and against the heif-convert
program writing a JPEG, for reference.

TIFF: a 24-megapixel 16-bit RGB TIFF with LZW and the horizontal predictor
(as photo editors export them) and a 12-megapixel tiled JPEG TIFF (256 x 256
tiles, YCbCr 4:2:0), each against ImageMagick reading the same file into
RGBA (`convert FILE rgba:/dev/null`).

JPEG XL: a 12-megapixel lossy JPEG XL (cjxl's default distance 1), each
request in a fresh helper to the reply's last byte, against `vips avg FILE`
(libvips decoding the same file with libjxl on every core).

`bench/stills.py tiff` and `bench/stills.py jxl` run those cases alone."""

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


def tiff_cases(folder, helper):
    """The two TIFF cases, each made from a noisy test picture."""
    source16 = os.path.join(folder, "photo16.png")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=6000x4000", "-frames:v", "1", "-vf", "noise=alls=12:allf=u",
           "-pix_fmt", "rgb48be", source16)
    plain16 = os.path.join(folder, "photo16.tif")
    subprocess.run(["convert", source16, "-depth", "16", "-compress", "none", plain16], check=True)
    lzw16 = os.path.join(folder, "photo16_lzw.tif")
    subprocess.run(["tiffcp", "-c", "lzw:2", plain16, lzw16], check=True)
    os.remove(plain16)
    source8 = os.path.join(folder, "photo8.png")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=4000x3000", "-frames:v", "1", "-vf", "noise=alls=12:allf=u",
           "-pix_fmt", "rgb24", source8)
    plain8 = os.path.join(folder, "photo8.tif")
    subprocess.run(["convert", source8, "-compress", "none", plain8], check=True)
    tiled = os.path.join(folder, "photo8_jpeg_tiles.tif")
    subprocess.run(["tiffcp", "-c", "jpeg:90", "-t", "-w", "256", "-l", "256", plain8, tiled], check=True)
    os.remove(plain8)

    for name, path, width, height in (("24 MP 16-bit LZW TIFF", lzw16, 6000, 4000),
                                      ("12 MP tiled JPEG TIFF", tiled, 4000, 3000)):
        def helper_side():
            header, payload = helper.request(op="image", path=path)
            assert header["ok"] and header["w"] == width and header["h"] == height, header
            assert len(payload) == width * height * 4

        def magick_side():
            subprocess.run(["convert", path, "rgba:/dev/null"], check=True)

        helper_side()
        compare(name + ": image (helper) against convert FILE rgba:/dev/null", helper_side, magick_side, goal=1.0,
                sides=("helper", "convert"))


def jxl_case(folder):
    """The JPEG XL case, from a noisy test picture."""
    source = os.path.join(folder, "photo_jxl.png")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=4000x3000", "-frames:v", "1", "-vf", "noise=alls=12:allf=u",
           "-pix_fmt", "rgb24", source)
    path = os.path.join(folder, "photo.jxl")
    subprocess.run(["cjxl", "--quiet", "-d", "1", source, path], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

    def helper_side():
        helper = Helper()
        header, payload = helper.request(op="image", path=path)
        assert header["ok"] and header["w"] == 4000 and header["h"] == 3000 and len(payload) == 4000 * 3000 * 4
        helper.close()

    def vips_side():
        subprocess.run(["vips", "avg", path], check=True, stdout=subprocess.DEVNULL)

    compare("12 MP lossy JPEG XL: image (fresh helper) against vips avg FILE", helper_side, vips_side, goal=1.1,
            sides=("helper", "vips"))


def main():
    folder = workdir()
    if sys.argv[1:] == ["jxl"]:
        jxl_case(folder)
        return
    if sys.argv[1:] == ["tiff"]:
        helper = Helper()
        tiff_cases(folder, helper)
        helper.close()
        return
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
    tiff_cases(folder, helper)
    helper.close()
    jxl_case(folder)


if __name__ == "__main__":
    sys.exit(main())
