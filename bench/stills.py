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

JPEG and PNG: a 24-megapixel JPEG (6000 x 4000, 4:2:0, quality 92, as
cameras write them) and a 24-megapixel 16-bit RGB PNG, each through a fresh
helper (started and settled untimed; the time runs from the request to the
last byte of the reply, read into one reused buffer as a host keeps its
picture memory, as a host opening one picture sees it), against
ImageMagick reading the file into RGBA and against libvips decoding it
(`vips avg FILE`, which reads every pixel; libvips-tools).

Every large file is also timed against `vips avg FILE`, a second anchor
beside ImageMagick and libheif.

JPEG XL: a 12-megapixel lossy JPEG XL (cjxl's default distance 1), each
request in a fresh helper to the reply's last byte, against `vips avg FILE`
(libvips decoding the same file with libjxl on every core).

`bench/stills.py tiff` (or heif, jpeg, png, jxl, several at once) runs those
cases alone."""

import os
import subprocess
import sys
import time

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


def vips_avg(path):
    """libvips decoding every pixel of path (and averaging them, which costs
    little beside the decoding)."""
    subprocess.run(["vips", "avg", path], check=True, stdout=subprocess.DEVNULL)


def magick_rgba(path):
    subprocess.run(["convert", path, "rgba:/dev/null"], check=True)


def noisy_source(folder, name, width, height, pixel_format):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=%dx%d" % (width, height), "-frames:v", "1", "-vf",
               "noise=alls=12:allf=u", "-pix_fmt", pixel_format, path)
    return path


def fresh_helper_cases(name, path, width, height, goal):
    """path through a fresh helper per round, against ImageMagick and vips."""
    current = {}

    def prepare():
        if "helper" in current:
            current["helper"].close()
        current["helper"] = Helper()
        time.sleep(0.3)  # loaded and waiting on its input, as a host's helper is

    def helper_side():
        header = current["helper"].request_drained(op="image", path=path)
        assert header["ok"] and header["w"] == width and header["h"] == height, header
        assert header["bytes"] == width * height * 4

    compare(name + ": image (fresh helper) against convert FILE rgba:/dev/null", helper_side,
            lambda: magick_rgba(path), sides=("helper", "convert"), prepare=prepare)
    compare(name + ": image (fresh helper) against vips avg FILE", helper_side, lambda: vips_avg(path), goal=goal,
            sides=("helper", "vips"), prepare=prepare)
    current["helper"].close()


def jpeg_cases(folder):
    source = noisy_source(folder, "photo8.ppm", 6000, 4000, "rgb24")
    jpeg = os.path.join(folder, "photo24.jpg")
    subprocess.run(["cjpeg", "-quality", "92", "-outfile", jpeg, source], check=True)
    fresh_helper_cases("24 MP JPEG", jpeg, 6000, 4000, goal=1.0)


def png_cases(folder):
    png16 = noisy_source(folder, "photo16.png", 6000, 4000, "rgb48be")
    fresh_helper_cases("24 MP 16-bit PNG", png16, 6000, 4000, goal=1.1)


def tiff_cases(folder, helper):
    """The two TIFF cases, each made from a noisy test picture."""
    source16 = noisy_source(folder, "photo16.png", 6000, 4000, "rgb48be")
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

        helper_side()
        compare(name + ": image (helper) against convert FILE rgba:/dev/null", helper_side,
                lambda: magick_rgba(path), goal=1.0, sides=("helper", "convert"))
        compare(name + ": image (helper) against vips avg FILE", helper_side, lambda: vips_avg(path),
                sides=("helper", "vips"))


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
        header = helper.request_drained(op="image", path=path)
        assert header["ok"] and header["w"] == 4000 and header["h"] == 3000 and header["bytes"] == 4000 * 3000 * 4
        helper.close()

    def vips_side():
        subprocess.run(["vips", "avg", path], check=True, stdout=subprocess.DEVNULL)

    compare("12 MP lossy JPEG XL: image (fresh helper) against vips avg FILE", helper_side, vips_side, goal=1.1,
            sides=("helper", "vips"))


def heif_cases(folder):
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
    compare("12 MP HEIC grid: image (helper) against vips avg FILE", helper_side, lambda: vips_avg(path),
            sides=("helper", "vips"))
    convert_times = sorted(timed(heif_convert) for _ in range(5))
    print("heif-convert to JPEG (decoding and JPEG writing): %.3fs (median of 5)" % convert_times[2])
    helper.close()


def main():
    folder = workdir()
    parts = sys.argv[1:] or ["heif", "tiff", "jpeg", "png", "jxl"]
    if "heif" in parts:
        heif_cases(folder)
    if "tiff" in parts:
        helper = Helper()
        tiff_cases(folder, helper)
        helper.close()
    if "jpeg" in parts:
        jpeg_cases(folder)
    if "png" in parts:
        png_cases(folder)
    if "jxl" in parts:
        jxl_case(folder)


if __name__ == "__main__":
    sys.exit(main())
