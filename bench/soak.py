#!/usr/bin/python3
"""Soak: one helper session of many mixed requests, watching its memory and descriptors.

  bench/soak.py [path/to/quillbeck-native-media] [--requests N] [--every N] [--seed N]

Sends N requests (default 10000) in one session, drawn at random (fixed seed) from:
  frame     a frame of one of 12 small movies (several codecs and containers), at a random
            time; more than nine paths, so the helper's cache of open movies (nine, emptied
            whole on the tenth) keeps turning over
  probe     one of the movies
  image     one of five stills (PNG, JPEG, WebP, GIF, TIFF)
  audio     one of five sounds to a fresh WAVE file (Opus and Ogg through the converter)
  encode    3 frames at 32 x 24, H.264, HEVC, ProRes 422 or 4444, from a movie (with its
            sound) or from stills
  resolve   resolve-source of a 1-second movie, export or constant-frame path
Every output is removed as soon as its reply is in. Every --every requests (default 250)
the helper's resident memory (VmRSS), open descriptors (/proc/<pid>/fd) and threads are
sampled. Prints the curve, then whether memory and descriptors level off after warm-up:
the growth over the last quarter of the run against the first quarter's.
"""
import argparse, os, random, subprocess, sys, time

import common
from common import ffmpeg, remove, workdir

parser = argparse.ArgumentParser()
parser.add_argument("helper", nargs="?", default=common.HELPER)
parser.add_argument("--requests", type=int, default=10000)
parser.add_argument("--every", type=int, default=250)
parser.add_argument("--seed", type=int, default=11)
options = parser.parse_args()
common.HELPER = options.helper
WORK = workdir()

PATTERN = "testsrc2=s=64x48:r=25:d=2"
SINE = "sine=frequency=440:sample_rate=44100:duration=2"
# name, video encoder arguments, with sound
MOVIES = [
    ("h264.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p"], True),
    ("h264.mov", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "3", "-g", "12"], True),
    ("h264-vfr.mp4", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-vf", "setpts='(N*0.04+gt(N,20)*0.3)/TB'",
                      "-fps_mode", "passthrough"], False),
    ("hevc.mp4", ["-c:v", "libx265", "-x265-params", "log-level=none", "-tag:v", "hvc1", "-pix_fmt", "yuv420p"],
     True),
    ("prores.mov", ["-c:v", "prores_ks", "-c:a", "pcm_s16le"], True),
    ("prores4444.mov", ["-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"], False),
    ("vp9.webm", ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"], True),
    ("vp9-alpha.webm", ["-vf", "format=yuva420p", "-c:v", "libvpx-vp9", "-deadline", "realtime",
                        "-pix_fmt", "yuva420p"], False),
    ("h264.mkv", ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "flac"], True),
    ("h264.ts", ["-c:v", "libx264", "-pix_fmt", "yuv420p"], True),
    ("mpeg4.avi", ["-c:v", "mpeg4"], True),
    ("mjpeg.mov", ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p"], False),
]
STILLS = ["still.png", "still.jpg", "still.webp", "still.gif", "still.tiff"]
SOUNDS = [("sound.wav", []), ("sound.mp3", ["-c:a", "libmp3lame"]), ("sound.flac", []),
          ("sound.m4a", ["-c:a", "aac"]), ("sound.opus", ["-c:a", "libopus"])]
CODECS = ["h264", "hevc", "prores422", "prores4444"]
WEIGHTS = {"frame": 40, "probe": 12, "image": 14, "audio": 10, "encode": 12, "resolve": 12}


def make_sources():
    movies = []
    for name, arguments, sound in MOVIES:
        path = os.path.join(WORK, name)
        inputs = ["-f", "lavfi", "-i", PATTERN] + (["-f", "lavfi", "-i", SINE] if sound else [])
        ffmpeg(*inputs, *arguments, path)
        movies.append((path, sound))
    stills = []
    for name in STILLS:
        path = os.path.join(WORK, name)
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=64x48:d=0.04", "-frames:v", "1", path)
        stills.append(path)
    sounds = []
    for name, arguments in SOUNDS:
        path = os.path.join(WORK, name)
        ffmpeg("-f", "lavfi", "-i", SINE, *arguments, path)
        sounds.append(path)
    return movies, stills, sounds


def request_for(kind, rng, movies, stills, sounds, output):
    """The request and the output it writes, if any."""
    movie, sound = rng.choice(movies)
    if kind == "frame":
        return {"op": "frame", "path": movie, "time": round(rng.uniform(0, 2.2), 3)}, None
    if kind == "probe":
        return {"op": "probe", "path": movie}, None
    if kind == "image":
        return {"op": "image", "path": rng.choice(stills)}, None
    if kind == "audio":
        return {"op": "audio", "path": rng.choice(sounds), "output": output + ".wav"}, output + ".wav"
    if kind == "encode":
        codec = rng.choice(CODECS)
        path = output + (".mov" if codec.startswith("prores") or rng.random() < 0.5 else ".mp4")
        request = {"op": "encode", "codec": codec, "width": 32, "height": 24, "fps": 25, "output": path}
        if rng.random() < 0.5:
            request.update(source=movie, sourceFrames=3)
            if sound:
                request["audio"] = movie
        else:
            request["frames"] = [rng.choice(stills) for _ in range(3)]
            if rng.random() < 0.5:
                request["audio"] = rng.choice(sounds)
        return request, path
    constant = rng.random() < 0.5
    return {"op": "resolve-source", "path": movie, "output": output + ".mov", "constantFrames": constant}, \
        output + ".mov"


def sample(pid):
    with open("/proc/%d/status" % pid) as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return rss / 1024, len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))


def quarter_report(name, samples, index, unit, tolerance):
    """Growth over the first and the last quarter of the run, and whether the
    last quarter stays within the peak reached before it (plus tolerance)."""
    values = [s[index] for s in samples]
    q = max(1, (len(values) - 1) // 4)
    first, last = values[q] - values[0], values[-1] - values[-1 - q]
    before = max(values[:-q])
    after = max(values[-q:])
    level = after <= before + tolerance
    print("%s: start %.1f%s, after the first quarter %.1f%s (growth %+.1f), last quarter %+.1f%s growth, "
          "peak before the last quarter %.1f%s, in it %.1f%s: %s" % (
              name, values[0], unit, values[q], unit, first, last, unit, before, unit, after, unit,
              "levels off" if level else "STILL GROWING"))
    return level


def main():
    movies, stills, sounds = make_sources()
    rng = random.Random(options.seed)
    kinds = [k for k, w in WEIGHTS.items() for _ in range(w)]
    helper = common.Helper()
    pid = helper.process.pid
    samples = [(0,) + sample(pid)]
    counts = {kind: 0 for kind in WEIGHTS}
    failures = []
    start = time.perf_counter()
    print("%8s %9s %6s %8s %8s" % ("requests", "VmRSS MB", "fds", "threads", "seconds"))
    print("%8d %9.1f %6d %8d %8.1f" % (samples[0] + (0.0,)))
    for i in range(1, options.requests + 1):
        kind = rng.choice(kinds)
        request, output = request_for(kind, rng, movies, stills, sounds, os.path.join(WORK, "out%d" % i))
        header, _ = helper.request(**request)
        counts[kind] += 1
        if not header["ok"]:
            failures.append((request, header))
        if output:
            remove(output)
        if i % options.every == 0:
            samples.append((i,) + sample(pid))
            print("%8d %9.1f %6d %8d %8.1f" % (samples[-1] + (time.perf_counter() - start,)))
            sys.stdout.flush()
    helper.close()
    print("requests:", ", ".join("%s %d" % item for item in counts.items()),
          "in %.0f s; exit status %d" % (time.perf_counter() - start, helper.process.returncode))
    for request, header in failures[:10]:
        print("FAILED:", request, header)
    print("failed requests: %d" % len(failures))
    memory = quarter_report("resident memory", samples, 1, " MB", 4.0)
    descriptors = quarter_report("open descriptors", samples, 2, "", 0)
    quarter_report("threads", samples, 3, "", 0)
    return 0 if memory and descriptors and not failures else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        subprocess.run(["rm", "-rf", WORK])
