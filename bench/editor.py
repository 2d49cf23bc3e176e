#!/usr/bin/python3
"""Editor feel: the helper under the access patterns of a person in an editor,
per request, against the `ffmpeg -ss T ... -frames:v 1` per frame that an editor
would otherwise run, against decoding alone, and against the pipe alone; then
the helper's resident memory in every operation; then the first touch of a
movie nothing has opened yet, and the import of a folder of clips.

  bench/editor.py [path/to/quillbeck-native-media] [--rounds N] [--media DIR]
                  [--only NAME,...] [--samples N] [--no-patterns] [--no-memory]
                  [--no-first-touch] [--no-import] [--first-touch] [--import]
                  [--timeout SECONDS]

The footage and the sides timed are in bench/editor_sides.py, the first-touch
and import parts in bench/first_touch.py.

--first-touch and --import run those parts alone (both when both are given);
--only picks the movies of the patterns, the memory part and the first-touch
table. A request that has no whole reply within --timeout seconds (default
120) stops that helper and is reported as a hang.

Movies (made once with the ffmpeg program into --media, default
/tmp/qnm-editor-media, from the camera footage in /work/shared/media when it is
there, else from a noisy test pattern):
  hevc-gop250      1080p60 HEVC, 250-frame GOP, B-frames
  h264-gop250      1080p60 H.264, 250-frame GOP, 3 B-frames, AAC sound
  h264-4k-portrait 4K60 H.264 as phones write it: 60-frame GOP, no B-frames,
                   stored landscape with a 90-degree display matrix, AAC sound
  hlg              1080p HLG HEVC, 10-bit BT.2020, 60-frame GOP
  prores           1080p ProRes 422
  vp9              1080p VP9, 120-frame GOP
  av1              1080p60 AV1 (SVT-AV1, fast preset), 120-frame GOP
  dolby-vision     1080p60 PQ HEVC, 10-bit BT.2020, 60-frame GOP, marked as
                   Dolby Vision profile 5 by a 'dvcC' box after the 'hvcC' box
                   of its sample entry (the movie header after the data, so
                   that growing it leaves the chunk offsets right)
  camera           the camera footage itself (1080p60 H.264, one key frame)

Patterns, each in one helper session per round, per request from writing the
request to having read the last byte of the reply:
  play       60 frames in order
  back       40 steps of one frame backwards from late in a GOP (the first
             step, which decodes the GOP, is left out of the figures)
  scrub      slowly back and forth, one frame a request, within +-10 frames
  again      the same frame asked again, 10 times
  jumps      15 frames at random times
  layers     two movies (the same file under two paths) played alternately
  thumbs     a strip of 10 frames spread over the movie, asked twice
Other sides, per request of the same pattern:
  ffmpeg -ss   `ffmpeg -ss T -i movie -frames:v 1 -f rawvideo -pix_fmt rgba -`
               (on the first --samples requests of the pattern, default 8)
  decode       the same with `-f null`, no rotation: seeking and decoding alone;
               for play, the per-frame time of decoding the 60 frames in one run
  pipe         a process that only answers each request with as many bytes
Figures are medians over the rounds of each round's p50 and p95, in ms.
Goals: back and scrub p50 <= 2 x play p50; again p50 <= 1.5 x pipe; 4K and
HLG play p50 <= 1.3 x decode.

Memory: for the 1080p and the 4K movie, each operation in a fresh helper
(probe, frame: play then steps back, image of a still of that size, audio of
the movie's sound, encode: source-mode H.264, resolve-source: export to
ProRes): peak resident memory (VmHWM) when the reply is in, and resident
memory (VmRSS) one second after it. Goal: one second after any reply, at most
150 MB plus what the frame cache holds (256 MB at most).

First touch, per movie, each request list in a fresh helper (started, then
0.3 s untimed for it to settle), every figure the median of --rounds rounds:
  first 0%, 50%, 90%  a probe, then the frame at that place (exact frame
             times): the probe's ms, the frame's and their sum
  jump       after the frame at 0 s, the frame in the middle of a later GOP
             (the one nearest three quarters of the way; in a movie of one
             GOP the frame there)
  step back  15 frames played in order from the middle of the GOP at the
             movie's middle, then the frame before the last one shown; the
             play's p50 (of the 15) beside it
Limits, measured in the same run, each a fresh process: bench/first_frame.c
(FFmpeg's libraries opening, seeking and decoding, nothing converted; the
lower of its medians with slice and with frame threading) and `ffmpeg -ss T
-i movie -frames:v 1 -f rawvideo -pix_fmt rgba -` per frame.
Goals: first frame (probe + frame) <= 1.25 x first_frame's open -> frame at
that place; jump <= 1.25 x its seek -> frame for the target (a seek by a
decoder that has shown a frame); step back <= 2 x the play's p50.

Import: 30 clips copied once into --media/import under distinct names, the
1080p kinds in turn and then 12 4K portrait movies, so that the helper's
movie cache (9 entries) ends full of 4K movies. In one helper session, per
clip: a probe, then the frames at 0 %, 50 % and 90 % (exact frame times).
Against, in the same round, `ffprobe -v error -show_streams` per clip and
`ffmpeg -ss T ... -frames:v 1` per frame, one after another. Goals: the
median of the rounds' ratios helper / ffmpeg <= 0.4; the helper's peak
resident memory (VmHWM, the largest over the rounds) when the last reply is
in <= 2 GB, and its resident memory one second later (VmRSS) <= 150 MB + 256
MB of frame cache.
"""
import argparse, os, random, shutil, statistics, tempfile, time

import common
import editor_sides
from editor_sides import (Session, all_movies, decode_run, decode_ss, ffmpeg, ffmpeg_ss, frame_times, key_frames,
                          movies, p, pipe_alone)
from first_touch import first_touch, import_figure

parser = argparse.ArgumentParser()
parser.add_argument("helper", nargs="?", default=common.HELPER)
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("--media", default="/tmp/qnm-editor-media")
parser.add_argument("--only", default="")
parser.add_argument("--samples", type=int, default=8, help="requests of each pattern the other sides run")
parser.add_argument("--no-patterns", action="store_true")
parser.add_argument("--no-memory", action="store_true")
parser.add_argument("--no-first-touch", action="store_true")
parser.add_argument("--no-import", action="store_true")
parser.add_argument("--first-touch", action="store_true", help="only the first-touch table (with --import: both)")
parser.add_argument("--import", dest="import_clips", action="store_true",
                    help="only the import of 30 clips (with --first-touch: both)")
parser.add_argument("--timeout", type=float, default=120, help="seconds a reply may take before the helper is stopped")
options = parser.parse_args()
editor_sides.configure(options.helper, options.media, options.only, options.timeout)


# ---------------------------------------------------------------- patterns

def patterns(times):
    """Lists of (path index, frame index) requests and how many of the first
    requests of each are left out of the figures."""
    n = len(times)
    # Late in the movie, and so late in a long GOP: stepping back decodes
    # the most there.
    late = min(n - 1, max(40, int(n * 0.8)))
    rng = random.Random(7)
    scrub_center = max(12, late - 60)
    scrub = [scrub_center]
    for sweep in range(3):
        ends = (scrub_center + 10, scrub_center - 10) if sweep % 2 == 0 else (scrub_center - 10, scrub_center + 10)
        for end in ends:
            step = 1 if end > scrub[-1] else -1
            scrub += list(range(scrub[-1] + step, end + step, step))
    thumbs = [int(i * (n - 1) / 9) for i in range(10)]
    return {
        "play": ([(0, i) for i in range(min(60, n))], 1),
        "back": ([(0, late - i) for i in range(41)], 2),
        "scrub": ([(0, i) for i in scrub], 1),
        "again": ([(0, late)] * 11, 1),
        "jumps": ([(0, rng.randrange(n)) for _ in range(16)], 1),
        "layers": ([(k % 2, k // 2) for k in range(min(80, 2 * n))], 2),
        "thumbs": ([(0, i) for i in thumbs] * 2, 0),
    }


def measure(name, path, rounds):
    times = frame_times(path)
    keys = key_frames(path)
    second = os.path.join(editor_sides.MEDIA, "second-" + os.path.basename(path))
    if not os.path.exists(second):
        shutil.copyfile(path, second)
    paths = [path, second]
    cases = patterns(times)
    # One frame, to know the reply's size.
    session = Session()
    _, header = session.ask({"op": "frame", "path": path, "time": 0})
    session.close()
    size = header["bytes"]
    print("\n%s: %d frames, %dx%d, key frames at %s s" % (
        name, len(times), header["w"], header["h"], ", ".join("%.2f" % k for k in keys[:6])), flush=True)
    pipe = statistics.median(p(pipe_alone(size), 0.5) for _ in range(rounds))
    results = {}
    for pattern, (requests, warmup) in cases.items():
        p50s, p95s = [], []
        for _ in range(rounds):
            session = Session()
            spent = [session.ask({"op": "frame", "path": paths[k], "time": times[i]})[0] for k, i in requests]
            session.close()
            p50s.append(p(spent[warmup:], 0.5))
            p95s.append(p(spent[warmup:], 0.95))
        results[pattern] = (statistics.median(p50s), statistics.median(p95s))
    # The other sides, on the first requests of each pattern.
    others = {}
    for pattern, (requests, warmup) in cases.items():
        sample = [times[i] for _, i in requests[warmup:]][:options.samples]
        ss = statistics.median(ffmpeg_ss(path, t) for t in sample)
        if pattern == "play":
            decode = decode_run(path, times[requests[0][1]], len(requests))
        else:
            decode = statistics.median(decode_ss(path, t) for t in sample)
        others[pattern] = (ss, decode)
    print("%-8s %10s %10s %10s %10s  %s" % ("pattern", "p50 ms", "p95 ms", "ffmpeg-ss", "decode", "goal"))
    play = results["play"][0]
    for pattern, (p50, p95) in results.items():
        goal = ""
        if pattern in ("back", "scrub"):
            goal = "p50 <= 2 x play (%.1f): %s" % (2 * play * 1000, "met" if p50 <= 2 * play else "MISSED")
        elif pattern == "again":
            goal = "p50 <= 1.5 x pipe (%.1f): %s" % (1.5 * pipe * 1000, "met" if p50 <= 1.5 * pipe else "MISSED")
        elif pattern == "play" and (header["w"] * header["h"] > 4e6 or name == "hlg"):
            decode = others["play"][1]
            goal = "p50 <= 1.3 x decode (%.1f): %s" % (1.3 * decode * 1000, "met" if p50 <= 1.3 * decode else "MISSED")
        ss, decode = others[pattern]
        print("%-8s %10.1f %10.1f %10.1f %10.1f  %s" % (pattern, p50 * 1000, p95 * 1000, ss * 1000, decode * 1000, goal))
    print("%-8s %10.1f" % ("pipe", pipe * 1000), flush=True)


# ---------------------------------------------------------------- memory

def still_of(path, name):
    still = os.path.join(editor_sides.MEDIA, name + ".png")
    if not os.path.exists(still):
        ffmpeg("-i", path, "-frames:v", "1", still)
    return still


def short_of(path, name, seconds=1):
    short = os.path.join(editor_sides.MEDIA, name + "-short.mp4")
    if not os.path.exists(short):
        ffmpeg("-i", path, "-t", str(seconds), "-c", "copy", short)
    return short


def memory(found):
    print("\nresident memory, MB: peak when the reply is in / one second after it", flush=True)
    folder = tempfile.mkdtemp(prefix="qnm-editor-")
    try:
        for name in ("h264-gop250", "h264-4k-portrait"):
            if name not in found:
                continue
            path = found[name]
            times = frame_times(path)
            short = short_of(path, name)
            fps = round(len(times) / (times[-1] + times[1]))
            frames = [{"op": "frame", "path": path, "time": t} for t in times[:60]]
            frames += [{"op": "frame", "path": path, "time": t} for t in reversed(times[30:59])]
            operations = {
                "probe": [{"op": "probe", "path": path}],
                "frame": frames,
                "image": [{"op": "image", "path": still_of(path, name)}],
                "audio": [{"op": "audio", "path": path, "output": os.path.join(folder, "a.wav")}],
                "encode": [{"op": "encode", "source": path, "sourceFrames": 108 if "4k" not in name else 60,
                            "width": 0, "height": 0, "fps": fps, "codec": "h264", "audio": "",
                            "output": os.path.join(folder, "e.mp4")}],
                "resolve-source": [{"op": "resolve-source", "path": short, "output": os.path.join(folder, "r.mov")}],
            }
            idle = Session()
            time.sleep(1)
            print("%s (idle helper: %.0f):" % (name, idle.status("VmRSS") / 1e6))
            idle.close()
            for operation, requests in operations.items():
                for request in requests:
                    if request["op"] == "encode":
                        probe = Session()
                        _, facts = probe.ask({"op": "probe", "path": path})
                        probe.close()
                        request["width"], request["height"] = facts["w"], facts["h"]
                session = Session()
                for request in requests:
                    session.ask(request)
                peak = session.status("VmHWM")
                time.sleep(1)
                after = session.status("VmRSS")
                session.close()
                for leftover in os.listdir(folder):
                    os.remove(os.path.join(folder, leftover))
                print("  %-15s %7.0f / %.0f" % (operation, peak / 1e6, after / 1e6), flush=True)
    finally:
        shutil.rmtree(folder)


def main():
    # --first-touch and --import run those parts alone; otherwise every part
    # runs that is not turned off.
    chosen = options.first_touch or options.import_clips
    found = movies()
    if not chosen and not options.no_patterns:
        for name, path in found.items():
            measure(name, path, options.rounds)
    if not chosen and not options.no_memory:
        memory(found)
    if options.first_touch or not chosen and not options.no_first_touch:
        print("\nfirst touch: ms, medians of %d rounds, each request list in a fresh helper; limit: "
              "bench/first_frame.c, the lower median of slice and frame threading" % options.rounds)
        for name, path in found.items():
            first_touch(name, path, options.rounds)
    if options.import_clips or not chosen and not options.no_import:
        import_figure(all_movies(), options.rounds)


if __name__ == "__main__":
    main()
