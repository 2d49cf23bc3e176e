#!/usr/bin/python3
"""Encoding: the helper against the ffmpeg program, same work, same run.

  bench/encode.py [path/to/quillbeck-native-media] [--rounds N] [--real FILE] [--only NAME ...]

  frames-h264   100 rendered 1080p PNG frames (a test pattern) to H.264 at 10 Mb/s, against
                `ffmpeg -framerate 25 -i f%04d.png -c:v libx264 -preset P -b:v 10M -pix_fmt yuv420p`
                for each stock preset P (medium, the default, fast, faster, veryfast): the frontier;
                goal: SSIM within 0.001 of medium in no more time than faster
  frames-hevc   the same to HEVC against libx265's presets medium to superfast
  real-h264     real camera footage (--real, looped to 231 frames) in source mode at the default
                bit rate, against the same presets on the same footage: the frontier on real pictures;
                goal: SSIM within 0.003 of medium in no more time than faster
  real-hevc     the same for HEVC
  source-prores 250 frames of a busy 1080p25 H.264 source (a test pattern) in source mode to
                ProRes 422 vs `ffmpeg -i src -an -c:v prores_ks -profile:v 2` (its defaults)
  real          the real footage with each codec at default settings: quality, data rate, speed
  memory        peak resident memory of a 1080p source-mode H.264 encode, 250 against 1000 frames,
                and of a 4K one (goal: 700 MB)
  memory-largest  peak resident memory of a source-mode encode at the largest size each codec
                takes: H.264 8192 x 4352, HEVC 8192 x 4352, ProRes 8192 x 8192 (goal: about 1.5 GB;
                HEVC 2.5 GB)

Frontier times are processor time (user + system) of each side, which a machine busy with
other work disturbs far less than the time on the clock; medians over the rounds; ratio =
helper / ffmpeg at its default preset (lower is better), the median of the rounds' ratios. SSIM is of each output against the frames it was
made from, frame n against frame n, in the output's own Y'CbCr: rendered PNGs are first
converted to 4:2:0 with the matrix the output is tagged with (ITU-R 709 for the helper's,
601 for the ffmpeg program's untagged outputs).
"""
import argparse, json, os, resource, statistics, subprocess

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

PRESETS = {
    "libx264": ["medium", "fast", "faster", "veryfast"],
    "libx265": ["medium", "fast", "faster", "veryfast", "superfast"],
}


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
    if not os.path.isdir(folder):
        os.makedirs(folder)
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=4", os.path.join(folder, "f%04d.png"))
    return folder, [os.path.join(folder, "f%04d.png" % (i + 1)) for i in range(100)]


def real_source():
    """The real footage looped to 231 frames, or none when it is not there."""
    if not os.path.exists(options.real):
        print("real: no footage at %s, skipped" % options.real)
        return None
    source = os.path.join(WORK, "real.mp4")
    if not os.path.exists(source):
        ffmpeg("-stream_loop", "2", "-i", options.real, "-c", "copy", source)
    probe = common.Helper()
    info, _ = probe.request(op="probe", path=source)
    probe.close()
    return source, info["fps"], int(info["duration"] * info["fps"] + 0.5)


def processor_time(action):
    """User and system time of the child processes that action runs and waits for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    action()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def frontier(name, ffmpeg_codec, helper_encode, ffmpeg_arguments, measure, goal):
    """Times every stock preset of the encoder through the ffmpeg program and
    the helper, round after round in turn, and prints each as (processor time
    against the default preset, SSIM); then whether any preset is both faster
    and better than the helper. goal: (most SSIM below medium, ratio or the
    name of the preset whose time the helper must not exceed)."""
    presets = PRESETS[ffmpeg_codec]
    outputs = {p: os.path.join(WORK, "preset-%s.mp4" % p) for p in presets}
    ours = os.path.join(WORK, "ours.mov")
    times = {p: [] for p in presets + ["helper"]}
    for _ in range(options.rounds):
        for p in presets:
            remove(outputs[p])
            quiet = ["-x265-params", "log-level=none"] if ffmpeg_codec == "libx265" else []
            times[p].append(processor_time(lambda: ffmpeg(*ffmpeg_arguments(p, quiet), outputs[p])))
        times["helper"].append(processor_time(lambda: helper_encode(ours)))
    ratio = {p: statistics.median(t / m for t, m in zip(times[p], times["medium"])) for p in times}
    quality = {p: measure(outputs[p], False) for p in presets}
    quality["helper"] = measure(ours, True)
    print("%s: frontier (processor time against ffmpeg's default preset, SSIM)" % name)
    for p in presets + ["helper"]:
        print("  %-10s %6.2fs  ratio %.3f  SSIM %.5f (%+.5f)" % (
            p, statistics.median(times[p]), ratio[p], quality[p], quality[p] - quality["medium"]))
    better = [p for p in presets if ratio[p] < ratio["helper"] and quality[p] > quality["helper"]]
    difference = quality["helper"] - quality["medium"]
    if goal is not None:
        below, most = goal
        limit = ratio[most] if isinstance(most, str) else most
        print("  helper: ratio %.3f (goal <= %.3f%s: %s), SSIM %+.5f (goal >= %+.4f: %s)" % (
            ratio["helper"], limit, " (%s)" % most if isinstance(most, str) else "",
            "met" if ratio["helper"] <= limit else "MISSED", difference, -below,
            "met" if difference >= -below else "MISSED"))
    print("  presets both faster and better than the helper: %s" % (", ".join(better) or "none"))


def frames_frontier(name, codec, ffmpeg_codec, goal):
    folder, frames = rendered_frames()
    pattern = os.path.join(folder, "f%04d.png")
    frames_input = ["-framerate", "25"]

    def helper_encode(output):
        encode_once(frames=frames, width=1920, height=1080, fps=25, codec=codec, bitrate=10000000, output=output)

    def arguments(preset, quiet):
        return [*frames_input, "-i", pattern, "-c:v", ffmpeg_codec, "-preset", preset, *quiet, "-b:v", "10M",
                "-pix_fmt", "yuv420p"]

    def measure(output, helper):
        return ssim(output, pattern, frames_input, reference_matrix="bt709" if helper else "bt601")

    frontier(name, ffmpeg_codec, helper_encode, arguments, measure, goal)


def real_frontier(name, codec, ffmpeg_codec, goal):
    found = real_source()
    if not found:
        return
    source, fps, count = found
    bitrate = 1920 * 1080 * int(fps) // 6

    def helper_encode(output):
        encode_once(source=source, sourceFrames=count, width=1920, height=1080, fps=fps, codec=codec, output=output)

    def arguments(preset, quiet):
        return ["-i", source, "-an", "-frames:v", str(count), "-c:v", ffmpeg_codec, "-preset", preset, *quiet,
                "-b:v", str(bitrate), "-pix_fmt", "yuv420p"]

    frontier(name, ffmpeg_codec, helper_encode, arguments, lambda output, helper: ssim(output, source), goal)


def source_prores():
    source = os.path.join(WORK, "source.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=10", "-c:v", "libx264", "-preset", "veryfast",
           "-g", "50", "-pix_fmt", "yuv420p", source)
    ours, theirs = os.path.join(WORK, "ours.mov"), os.path.join(WORK, "theirs.mov")
    helper_times = []

    def helper_side():
        helper_times.append(common.timed(lambda: encode_once(
            source=source, sourceFrames=250, width=1920, height=1080, fps=25, codec="prores422", output=ours)))

    def ffmpeg_side():
        ffmpeg("-i", source, "-an", "-c:v", "prores_ks", "-profile:v", "2", theirs)

    compare("source-prores", helper_side, ffmpeg_side, rounds=options.rounds)
    fps = 250 / statistics.median(helper_times)
    a, b = ssim(ours, source), ssim(theirs, source)
    rate = bit_rate(ours) / bit_rate(theirs)
    print("  helper %.1f frames/s (goal >= 25: %s); SSIM helper %.5f, ffmpeg %.5f, difference %+.5f "
          "(goal >= -0.0005: %s); data rate x%.2f (goal <= 1.5: %s)" % (
              fps, "met" if fps >= 25 else "MISSED", a, b, a - b, "met" if a - b >= -0.0005 else "MISSED", rate,
              "met" if rate <= 1.5 else "MISSED"))


def real_footage():
    found = real_source()
    if not found:
        return
    source, fps, count = found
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
        t_theirs = common.timed(lambda: ffmpeg("-i", source, "-an", "-frames:v", str(count), *ffmpeg_args, theirs))
        a, b = ssim(ours, source), ssim(theirs, source)
        ra, rb = bit_rate(ours), bit_rate(theirs)
        print("real %s: helper %.1f frames/s SSIM %.5f at %.1f Mb/s; ffmpeg %.1f frames/s SSIM %.5f at %.1f Mb/s;"
              " SSIM difference %+.5f, data rate x%.2f" % (codec, count / t_ours, a, ra / 1e6, count / t_theirs, b,
                                                             rb / 1e6, a - b, ra / rb))


def peak_of(request):
    """Peak resident memory (MB) of a helper that serves request alone, and the reply."""
    remove(request["output"])
    process = subprocess.Popen([common.HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    process.stdin.write((json.dumps(dict(op="encode", **request)) + "\n").encode())
    process.stdin.close()
    reply = process.stdout.read()
    _, _, usage = os.wait4(process.pid, 0)
    assert b'"ok":true' in reply, reply
    return usage.ru_maxrss / 1024


def pattern_source(name, width, height, seconds):
    path = os.path.join(WORK, name)
    if not os.path.exists(path):
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=%dx%d:r=25:d=%s" % (width, height, seconds), "-c:v", "libx264",
               "-preset", "ultrafast", "-pix_fmt", "yuv420p", path)
    return path


def memory():
    source = pattern_source("memory-source.mp4", 1920, 1080, 40)
    output = os.path.join(WORK, "memory.mp4")
    peaks = {frames: peak_of(dict(source=source, sourceFrames=frames, width=1920, height=1080, fps=25, codec="h264",
                                  output=output)) for frames in (250, 1000)}
    print("memory: peak resident %.0f MB at 250 frames, %.0f MB at 1000 frames (goal: no growth)" % (
        peaks[250], peaks[1000]))
    uhd = pattern_source("memory-4k.mp4", 3840, 2160, 4.4)
    peak = peak_of(dict(source=uhd, sourceFrames=108, width=3840, height=2160, fps=25, codec="h264", output=output))
    print("memory: 4K source-mode H.264, 108 frames: peak resident %.0f MB (goal <= 700: %s)" % (
        peak, "met" if peak <= 700 else "MISSED"))


def memory_largest():
    for codec, width, height, frames, goal in (("h264", 8192, 4352, 25, 1536), ("hevc", 8192, 4352, 16, 2560),
                                               ("prores422", 8192, 8192, 10, 1536),
                                               ("prores4444", 8192, 8192, 10, 1536)):
        source = pattern_source("memory-%dx%d.mp4" % (width, height), width, height, 1)
        output = os.path.join(WORK, "largest." + ("mov" if codec.startswith("prores") else "mp4"))
        peak = peak_of(dict(source=source, sourceFrames=frames, width=width, height=height, fps=25, codec=codec,
                            output=output))
        print("memory-largest: %s %d x %d, %d frames: peak resident %.0f MB (goal about %d: %s)" % (
            codec, width, height, frames, peak, goal, "met" if peak <= goal else "MISSED"))


CASES = {
    "frames-h264": lambda: frames_frontier("frames-h264", "h264", "libx264", (0.001, "faster")),
    "frames-hevc": lambda: frames_frontier("frames-hevc", "hevc", "libx265", (0.001, 0.7)),
    "real-h264": lambda: real_frontier("real-h264", "h264", "libx264", (0.003, "faster")),
    "real-hevc": lambda: real_frontier("real-hevc", "hevc", "libx265", None),
    "source-prores": source_prores,
    "real": real_footage,
    "memory": memory,
    "memory-largest": memory_largest,
}

if __name__ == "__main__":
    try:
        for name, case in CASES.items():
            if not options.only or name in options.only:
                case()
    finally:
        subprocess.run(["rm", "-rf", WORK])
