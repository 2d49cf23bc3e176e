#!/usr/bin/python3
"""Encoding: the helper against the ffmpeg program, same work, same run.

  bench/encode.py [path/to/quillbeck-native-media] [--rounds N] [--real FILE] [--only NAME ...]

  frames-h264   100 rendered 1080p PNG frames (a test pattern) to H.264 MOV at 10 Mb/s
                vs `ffmpeg -framerate 25 -i f%04d.png -c:v libx264 -b:v 10M -pix_fmt yuv420p`
  frames-hevc   the same to HEVC vs ffmpeg's libx265 at its default preset and 10 Mb/s
  source-prores 250 frames of a 1080p25 H.264 source in source mode to ProRes 422
                vs `ffmpeg -i src -an -c:v prores_ks -profile:v 2`
  real          real camera footage (--real, looped to 231 frames) in source mode with each codec,
                at the default bit rate, vs ffmpeg's default settings: quality and data rate
  memory        peak resident memory of a 1080p source-mode H.264 encode, 250 against 1000 frames

Times are medians over the rounds; ratio = helper / ffmpeg (lower is better).
SSIM is of each output against the frames it was made from.
"""
import argparse, os, re, subprocess

import common
from common import compare, ffmpeg, remove, ssim, workdir

parser = argparse.ArgumentParser()
parser.add_argument("helper", nargs="?", default=common.HELPER)
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("--real", default=os.path.join(common.ROOT, "..", "shared", "media", "real-1080p60-h264.mp4"))
parser.add_argument("--only", nargs="*")
options = parser.parse_args()
common.HELPER = options.helper
WORK = workdir()


def bit_rate(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=bit_rate",
                          "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    return int(out.strip())


def encode_once(**request):
    remove(request["output"])
    helper = common.Helper()
    header, _ = helper.request(op="encode", **request)
    helper.close()
    assert header["ok"], header
    return header


def rendered_frames():
    folder = os.path.join(WORK, "frames")
    os.makedirs(folder, exist_ok=True)
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=4", os.path.join(folder, "f%04d.png"))
    return folder, [os.path.join(folder, "f%04d.png" % (i + 1)) for i in range(100)]


def frames_case(name, codec, ffmpeg_codec, goal):
    folder, frames = rendered_frames()
    pattern = os.path.join(folder, "f%04d.png")
    ours, theirs = os.path.join(WORK, "ours.mov"), os.path.join(WORK, "theirs.mov")

    def helper_side():
        encode_once(frames=frames, width=1920, height=1080, fps=25, codec=codec, bitrate=10000000, output=ours)

    def ffmpeg_side():
        ffmpeg("-framerate", "25", "-i", pattern, "-c:v", ffmpeg_codec, *(["-x265-params", "log-level=none"]
               if ffmpeg_codec == "libx265" else []), "-b:v", "10M", "-pix_fmt", "yuv420p", theirs)

    ratio = compare(name, helper_side, ffmpeg_side, rounds=options.rounds, goal=goal)
    frames_input = ["-framerate", "25"]
    a, b = ssim(ours, pattern, frames_input, rgb=True), ssim(theirs, pattern, frames_input, rgb=True)
    print("  SSIM helper %.5f, ffmpeg %.5f, difference %+.5f (goal >= -0.001)" % (a, b, a - b))
    return ratio


def source_prores():
    source = os.path.join(WORK, "source.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=10", "-c:v", "libx264", "-preset", "fast",
           "-g", "50", "-pix_fmt", "yuv420p", source)
    ours, theirs = os.path.join(WORK, "ours.mov"), os.path.join(WORK, "theirs.mov")
    helper_times = []

    def helper_side():
        helper_times.append(common.timed(lambda: encode_once(
            source=source, sourceFrames=250, width=1920, height=1080, fps=25, codec="prores422", output=ours)))

    def ffmpeg_side():
        ffmpeg("-i", source, "-an", "-c:v", "prores_ks", "-profile:v", "2", theirs)

    compare("source-prores", helper_side, ffmpeg_side, rounds=options.rounds, goal=0.5)
    fps = 250 / sorted(helper_times)[len(helper_times) // 2]
    print("  helper %.1f frames/s (goal >= 25)" % fps)
    a, b = ssim(ours, source), ssim(theirs, source)
    print("  SSIM helper %.5f, ffmpeg %.5f, difference %+.5f (goal >= -0.0005)" % (a, b, a - b))


def real_footage():
    if not os.path.exists(options.real):
        print("real: no footage at %s, skipped" % options.real)
        return
    source = os.path.join(WORK, "real.mp4")
    ffmpeg("-stream_loop", "2", "-i", options.real, "-c", "copy", source)
    probe = common.Helper()
    info, _ = probe.request(op="probe", path=source)
    probe.close()
    duration, fps = info["duration"], info["fps"]
    count = int(duration * fps + 0.5)
    bitrate = 1920 * 1080 * int(fps) // 6
    for codec, ffmpeg_args, extension in (
            ("h264", ["-c:v", "libx264", "-b:v", str(bitrate), "-pix_fmt", "yuv420p"], "mp4"),
            ("hevc", ["-c:v", "libx265", "-x265-params", "log-level=none", "-b:v", str(bitrate),
                      "-pix_fmt", "yuv420p"], "mp4"),
            ("prores422", ["-c:v", "prores_ks", "-profile:v", "2"], "mov")):
        ours, theirs = os.path.join(WORK, "ours." + extension), os.path.join(WORK, "theirs." + extension)
        t_ours = common.timed(lambda: encode_once(source=source, sourceFrames=count, width=1920, height=1080,
                                                  fps=fps, codec=codec, output=ours))
        remove(theirs)
        t_theirs = common.timed(lambda: ffmpeg("-i", source, "-an", *ffmpeg_args, theirs))
        a, b = ssim(ours, source), ssim(theirs, source)
        ra, rb = bit_rate(ours), bit_rate(theirs)
        print("real %s: helper %.1f frames/s SSIM %.5f at %.1f Mb/s; ffmpeg %.1f frames/s SSIM %.5f at %.1f Mb/s;"
              " SSIM difference %+.5f, data rate x%.2f" % (codec, count / t_ours, a, ra / 1e6, count / t_theirs, b,
                                                             rb / 1e6, a - b, ra / rb))


def memory():
    source = os.path.join(WORK, "memory-source.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=40", "-c:v", "libx264", "-preset", "ultrafast",
           "-pix_fmt", "yuv420p", source)
    peaks = {}
    for frames in (250, 1000):
        output = os.path.join(WORK, "memory.mp4")
        remove(output)
        request = '{"op":"encode","source":"%s","sourceFrames":%d,"width":1920,"height":1080,"fps":25,' \
                  '"codec":"h264","output":"%s"}\n' % (source, frames, output)
        process = subprocess.Popen([common.HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        process.stdin.write(request.encode())
        process.stdin.close()
        reply = process.stdout.read()
        _, _, usage = os.wait4(process.pid, 0)
        assert b'"ok":true' in reply, reply
        peaks[frames] = usage.ru_maxrss / 1024
    print("memory: peak resident %.0f MB at 250 frames, %.0f MB at 1000 frames (goal: no growth)" % (
        peaks[250], peaks[1000]))


CASES = {
    "frames-h264": lambda: frames_case("frames-h264", "h264", "libx264", 0.65),
    "frames-hevc": lambda: frames_case("frames-hevc", "hevc", "libx265", 0.6),
    "source-prores": source_prores,
    "real": real_footage,
    "memory": memory,
}

if __name__ == "__main__":
    try:
        for name, case in CASES.items():
            if not options.only or name in options.only:
                case()
    finally:
        subprocess.run(["rm", "-rf", WORK])
