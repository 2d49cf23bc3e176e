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
import argparse, atexit, bisect, fcntl, json, os, random, shutil, statistics, subprocess, sys, tempfile, threading
import time

import common
from common import ffmpeg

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
HELPER = options.helper
MEDIA = options.media
CAMERA = "/work/shared/media/real-1080p60-h264.mp4"
F_SETPIPE_SZ = 1031
# SVT-AV1 prints its whole configuration to standard error unless told not to.
os.environ.setdefault("SVT_LOG", "1")
BUFFER = memoryview(bytearray(1 << 20))


# ---------------------------------------------------------------- movies

def footage(seconds, size):
    """Input arguments and a filter prefix for seconds of 60 fps picture at size."""
    if os.path.exists(CAMERA):
        return (["-stream_loop", "-1", "-i", CAMERA, "-t", str(seconds)],
                "fps=60,scale=%s:flags=bicubic" % size)
    return (["-f", "lavfi", "-i", "testsrc2=s=%s:r=60:d=%s" % (size, seconds)], "noise=alls=24:allf=t")


SINE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]


def make(name, seconds, size, codec, vf="", sound=False, extension="mp4"):
    path = os.path.join(MEDIA, name + "." + extension)
    if os.path.exists(path):
        return path
    inputs, base = footage(seconds, size)
    graph = base + ("," + vf if vf else "")
    audio = SINE + ["-map", "0:v", "-map", "1:a", "-c:a", "aac", "-shortest"] if sound else []
    print("making", path, flush=True)
    ffmpeg(*inputs, *audio, "-vf", graph, *codec, "-t", str(seconds), path + ".part." + extension)
    os.rename(path + ".part." + extension, path)
    return path


def all_movies():
    os.makedirs(MEDIA, exist_ok=True)
    found = {}
    found["hevc-gop250"] = make("hevc-gop250", 5, "1920x1080", [
        "-c:v", "libx265", "-preset", "superfast", "-crf", "22", "-pix_fmt", "yuv420p", "-tag:v", "hvc1",
        "-x265-params", "keyint=250:min-keyint=250:scenecut=0:bframes=4:log-level=error"])
    found["h264-gop250"] = make("h264-gop250", 5, "1920x1080", [
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-g", "250",
        "-keyint_min", "250", "-sc_threshold", "0", "-bf", "3"], sound=True)
    stored = make("h264-4k-stored", 3, "3840x2160", [
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-g", "60",
        "-keyint_min", "60", "-sc_threshold", "0", "-bf", "0"], sound=True)
    portrait = os.path.join(MEDIA, "h264-4k-portrait.mp4")
    if not os.path.exists(portrait):
        # The display matrix is written when the stream is copied.
        ffmpeg("-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=90", portrait)
    found["h264-4k-portrait"] = portrait
    found["hlg"] = make("hlg", 3, "1920x1080", [
        "-c:v", "libx265", "-preset", "superfast", "-x265-params", "keyint=60:min-keyint=60:bframes=3:log-level=error",
        "-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc"],
        vf="format=gbrpf32le,zscale=tin=709:pin=709:t=arib-std-b67:p=2020:m=2020_ncl:r=tv:npl=203,format=yuv420p10le")
    found["prores"] = make("prores", 2, "1920x1080", ["-c:v", "prores_ks", "-profile:v", "2"], extension="mov")
    found["vp9"] = make("vp9", 3, "1920x1080", [
        "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "8M", "-g", "120"],
        extension="webm")
    found["av1"] = make("av1", 3, "1920x1080", [
        "-c:v", "libsvtav1", "-preset", "10", "-crf", "35", "-g", "120", "-pix_fmt", "yuv420p"])
    found["dolby-vision"] = dolby_vision()
    if os.path.exists(CAMERA):
        found["camera"] = CAMERA
    return found


def movies():
    """The movies that --only names (all of them without it)."""
    only = [n for n in options.only.split(",") if n]
    return {n: p for n, p in all_movies().items() if not only or n in only}


def dolby_vision():
    """A PQ HEVC movie marked as Dolby Vision profile 5 by a 'dvcC' box in its
    sample entry, as files from streaming services are: the mark changes
    what a reader may take the file for, not the HEVC stream it decodes."""
    path = os.path.join(MEDIA, "dolby-vision.mp4")
    if os.path.exists(path):
        return path
    pq = make("pq", 3, "1920x1080", [
        "-c:v", "libx265", "-preset", "superfast", "-tag:v", "hvc1", "-x265-params",
        "keyint=60:min-keyint=60:bframes=3:hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
        "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400:"
        "log-level=error",
        "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"],
        vf="format=gbrpf32le,zscale=tin=709:pin=709:t=smpte2084:p=2020:m=2020_ncl:r=tv:npl=203,format=yuv420p10le")
    with open(pq, "rb") as source:
        data = bytearray(source.read())
    mark_dolby_vision_5(data, pq)
    with open(path + ".part", "wb") as target:
        target.write(data)
    os.rename(path + ".part", path)
    return path


def boxes(data, start, end):
    """(offset, size, type) of the ISO boxes in data[start:end]."""
    at = start
    while at + 8 <= end:
        size = int.from_bytes(data[at:at + 4], "big")
        if size == 1:
            size = int.from_bytes(data[at + 8:at + 16], "big")
        elif size == 0:
            size = end - at
        if size < 8 or at + size > end:
            return
        yield at, size, bytes(data[at + 4:at + 8])
        at += size


def child(data, start, end, kind):
    for at, size, found in boxes(data, start, end):
        if found == kind:
            return at, size
    return None


def mark_dolby_vision_5(data, name):
    """Inserts a 'dvcC' box after the 'hvcC' box of the HEVC sample entry at
    moov/trak/mdia/minf/stbl/stsd and grows every box that holds it. The
    chunk offsets point into 'mdat', so they stay right only if it comes
    before the movie header, as ffmpeg writes MP4 without +faststart."""
    moov = child(data, 0, len(data), b"moov")
    mdat = child(data, 0, len(data), b"mdat")
    if not moov or not mdat or mdat[0] > moov[0]:
        raise RuntimeError("%s: the movie header must come after the data" % name)
    for trak, trak_size, kind in boxes(data, moov[0] + 8, moov[0] + moov[1]):
        if kind != b"trak":
            continue
        # Each step: the box and where its children start (stsd: after its
        # version word and entry count).
        holders, start, end = [moov[0], trak], trak + 8, trak + trak_size
        for kind, header in ((b"mdia", 8), (b"minf", 8), (b"stbl", 8), (b"stsd", 16)):
            found = child(data, start, end, kind)
            if not found:
                break
            holders.append(found[0])
            start, end = found[0] + header, found[0] + found[1]
        else:
            entry = bytes(data[start + 4:start + 8])
            if entry not in (b"hvc1", b"hev1"):
                continue
            holders.append(start)
            # A visual sample entry has 78 bytes of fields after its header.
            hvcc = child(data, start + 86, start + int.from_bytes(data[start:start + 4], "big"), b"hvcC")
            if not hvcc:
                raise RuntimeError("%s: no hvcC box" % name)
            # Version 1.0; profile 5, level 1, an RPU and a base layer, no
            # enhancement layer; base-layer compatibility 0; the rest reserved.
            dvcc = (32).to_bytes(4, "big") + b"dvcC" + bytes([1, 0, 0x0A, 0x0D]) + bytes(20)
            data[hvcc[0] + hvcc[1]:hvcc[0] + hvcc[1]] = dvcc
            for at in holders:
                size = int.from_bytes(data[at:at + 4], "big")
                data[at:at + 4] = (size + len(dvcc)).to_bytes(4, "big")
            return
    raise RuntimeError("%s: no HEVC track" % name)


def frame_times(path):
    """Presentation times of the video frames from the first, in order."""
    text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                           "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    times = sorted(float(t) for t in text.split() if t and t != "N/A")
    return [t - times[0] for t in times]


def key_frames(path):
    text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags",
                           "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    rows = [line.split(",") for line in text.split()]
    times = sorted(float(r[0]) for r in rows if r[0] != "N/A")
    return sorted(float(r[0]) - times[0] for r in rows if r[0] != "N/A" and "K" in r[1])


# ---------------------------------------------------------------- sides

class Session:
    """One helper process; each request is timed to the last byte of its reply.
    A request that gets no whole reply within --timeout seconds stops the
    helper, so that a hang is reported instead of stopping the run."""

    def __init__(self, command=None, settle=0):
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command or [HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, bufsize=0)
        try:
            fcntl.fcntl(self.process.stdout.fileno(), F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass
        self.deadline = None
        self.hung = False
        threading.Thread(target=self.watch, daemon=True).start()
        # Starting the process and loading its libraries are not part of what
        # a request costs: an editor starts the helper long before it is used.
        time.sleep(settle)

    def watch(self):
        while self.process.poll() is None:
            time.sleep(0.25)
            deadline = self.deadline
            if deadline is not None and time.perf_counter() > deadline:
                self.hung = True
                self.process.kill()

    def ask(self, request):
        start = time.perf_counter()
        self.deadline = start + options.timeout
        try:
            self.process.stdin.write((json.dumps(request) + "\n").encode())
            line = b""
            while not line.endswith(b"\n"):
                chunk = self.process.stdout.read(1)
                if not chunk:
                    raise RuntimeError(self.ended())
                line += chunk
            header = json.loads(line)
            if not header.get("ok"):
                raise RuntimeError("error reply %s" % line.decode(errors="replace").strip())
            left = header["bytes"]
            while left:
                got = self.process.stdout.readinto(BUFFER[:min(left, len(BUFFER))])
                if not got:
                    raise RuntimeError(self.ended())
                left -= got
        except BrokenPipeError:
            raise RuntimeError(self.ended())
        finally:
            self.deadline = None
        return time.perf_counter() - start, header

    def ended(self):
        if self.hung:
            return "no reply within %g s (helper stopped)" % options.timeout
        return "helper ended (status %s)" % self.process.wait()

    def status(self, key):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return -1

    def close(self):
        """Ends the session; what went wrong on the way out, if anything: a
        status other than 0, or anything written to standard error (the
        helper writes nothing there)."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        status = self.process.wait()
        self.errors.seek(0)
        written = self.errors.read().decode(errors="replace").strip()
        self.errors.close()
        problems = []
        if status != 0 and not self.hung:
            problems.append("exit status %d" % status)
        if written:
            problems.append("standard error: %s" % written[:300])
        return "; ".join(problems)


PIPE_ALONE = r"""
import fcntl, os, sys
size = int(sys.argv[1])
payload = bytes(size)
try:
    fcntl.fcntl(1, 1031, 1 << 20)
except OSError:
    pass
header = ('{"bytes":%d,"ok":true}\n' % size).encode()
for line in sys.stdin.buffer:
    os.write(1, header)
    view = memoryview(payload)
    while view:
        view = view[os.write(1, view):]
"""


def pipe_alone(size, count=20):
    session = Session([sys.executable, "-c", PIPE_ALONE, str(size)])
    times = [session.ask({"op": "pipe"})[0] for _ in range(count)]
    session.close()
    return times


def run_ffmpeg(arguments):
    start = time.perf_counter()
    process = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *arguments], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    while process.stdout.readinto(BUFFER):
        pass
    process.wait()
    return time.perf_counter() - start


def ffmpeg_ss(path, t):
    return run_ffmpeg(["-ss", "%.6f" % t, "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"])


def decode_ss(path, t):
    return run_ffmpeg(["-noautorotate", "-ss", "%.6f" % t, "-i", path, "-frames:v", "1", "-f", "null", "-"])


def decode_run(path, t, count):
    """Seconds per frame of decoding count frames in one run from t."""
    one = min(run_ffmpeg(["-noautorotate", "-ss", "%.6f" % t, "-i", path, "-frames:v", "1", "-f", "null", "-"])
              for _ in range(2))
    many = min(run_ffmpeg(["-noautorotate", "-ss", "%.6f" % t, "-i", path, "-frames:v", str(count), "-f", "null",
                           "-"]) for _ in range(2))
    return max(0.0, many - one) / (count - 1)


# ---------------------------------------------------------------- patterns

def p(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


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
    second = os.path.join(MEDIA, "second-" + os.path.basename(path))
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


# ---------------------------------------------------------------- first touch

FIRST_FRAME = None


def first_frame_program():
    """bench/first_frame.c built into a scratch folder once a run."""
    global FIRST_FRAME
    if FIRST_FRAME is None:
        folder = tempfile.mkdtemp(prefix="qnm-first-frame-")
        atexit.register(shutil.rmtree, folder, True)
        FIRST_FRAME = os.path.join(folder, "first_frame")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libavformat", "libavcodec", "libavutil"],
                               capture_output=True, text=True, check=True).stdout.split()
        subprocess.run(["cc", "-O2", os.path.join(os.path.dirname(os.path.abspath(__file__)), "first_frame.c"),
                        "-o", FIRST_FRAME, *flags, "-lm"], check=True)
    return FIRST_FRAME


def first_frame(path, t, threads):
    """(open -> frame, seek -> frame) seconds of FFmpeg's libraries alone, in a
    fresh process."""
    run = subprocess.run([first_frame_program(), path, "%.6f" % t, threads], capture_output=True, text=True)
    if run.returncode != 0:
        print("  first_frame %s %.6f %s: %s" % (os.path.basename(path), t, threads, run.stderr.strip()))
        return None
    opened, sought = run.stdout.split()
    return float(opened), float(sought)


def frame_index(times, t):
    """The index of the frame shown at t."""
    return max(0, bisect.bisect_right(times, t + 1e-6) - 1)


def gops(times, keys):
    """(first, end) frame indices of each GOP, in order."""
    starts = sorted({frame_index(times, k) for k in keys} | {0})
    return list(zip(starts, starts[1:] + [len(times)]))


def touches(times, keys):
    """The frames of the first-touch table: the first frame at three places,
    a play of 15 frames from the middle of the GOP at the movie's middle with
    the step back after it, and a jump from frame 0 into the middle of a later
    GOP (the one nearest three quarters of the way, or, in a movie of one GOP,
    the frame there)."""
    n = len(times)
    spots = {"0%": 0, "50%": min(n - 1, n // 2), "90%": min(n - 1, int(n * 0.9))}
    groups = gops(times, keys)
    first, end = next(g for g in groups if g[0] <= n // 2 < g[1])
    play = max(0, min((first + end) // 2, n - 15))
    later = [g for g in groups if g[0] > 0]
    if later:
        first, end = min(later, key=lambda g: abs((g[0] + g[1]) / 2 - 0.75 * n))
        jump = (first + end) // 2
    else:
        jump = int(n * 0.75)
    return spots, play, jump


class Problems:
    """What went wrong in the helper during a table, printed under it."""

    def __init__(self):
        self.seen = []

    def add(self, text):
        if text and text not in self.seen:
            self.seen.append(text)

    def show(self):
        for text in self.seen:
            print("  helper: " + text)


def timed_requests(requests, problems):
    """Seconds of each request in a fresh helper, or None for all of them if
    one fails (what failed goes to problems)."""
    session = Session(settle=0.3)
    try:
        spent = [session.ask(request)[0] for request in requests]
    except RuntimeError as error:
        problems.add(str(error))
        spent = None
    problems.add(session.close())
    return spent


def reply_size(path, problems):
    """Bytes of a frame's reply for path, from its probe; 0 when it fails."""
    session = Session()
    try:
        _, facts = session.ask({"op": "probe", "path": path})
        size = facts["w"] * facts["h"] * 4
    except RuntimeError as error:
        problems.add(str(error))
        size = 0
    problems.add(session.close())
    return size


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ms(value):
    return "%.1f" % (value * 1000) if value is not None else "-"


def verdict(value, limit, factor, what):
    if value is None or limit is None:
        return "", "%s: no figure" % what
    ratio = value / limit
    return "%.2f" % ratio, "%s <= %g x: %s" % (what, factor, "met" if ratio <= factor else "MISSED")


def first_touch(name, path, rounds):
    times = frame_times(path)
    keys = key_frames(path)
    spots, play, jump = touches(times, keys)
    problems = Problems()
    probe = {"op": "probe", "path": path}

    def frame(i):
        return {"op": "frame", "path": path, "time": times[i]}

    helper = {spot: [] for spot in spots}
    plays, backs, jumps = [], [], []
    limits = {}  # (frame, threading) -> [(open -> frame, seek -> frame) or None]
    ss = {}
    # Each round runs every side once, so that a busy spell of the machine
    # falls on one round of all of them rather than on one side.
    for _ in range(rounds):
        for spot, i in spots.items():
            spent = timed_requests([probe, frame(i)], problems)
            helper[spot].append(spent)
        spent = timed_requests([probe] + [frame(i) for i in range(play, play + 15)] + [frame(play + 13)], problems)
        plays.append(p(spent[1:16], 0.5) if spent else None)
        backs.append(spent[16] if spent else None)
        spent = timed_requests([probe, frame(0), frame(jump)], problems)
        jumps.append(spent[2] if spent else None)
        for i in list(spots.values()) + [jump]:
            for threads in ("slice", "frame"):
                limits.setdefault((i, threads), []).append(first_frame(path, times[i], threads))
        for i in list(spots.values()) + [jump, play + 13]:
            ss.setdefault(i, []).append(ffmpeg_ss(path, times[i]))

    def limit(i, which):
        """The lower of the two threadings' medians, and which it was."""
        medians = [(median_or_none(r[which] if r else None for r in limits[(i, threads)]), threads)
                   for threads in ("slice", "frame")]
        return min(((m, t) for m, t in medians if m is not None), default=(None, "none"))

    print("\n%s: %d frames, key frames at %s s" % (
        name, len(times), ", ".join("%.2f" % k for k in keys[:6]) + (", ..." if len(keys) > 6 else "")))
    print("%-10s %7s %8s %8s %8s %8s %9s %6s  %s" % (
        "request", "at s", "probe", "frame", "sum", "limit", "ffmpeg-ss", "ratio", "goal"))
    for spot, i in spots.items():
        probe_ms = median_or_none(s[0] if s else None for s in helper[spot])
        frame_ms = median_or_none(s[1] if s else None for s in helper[spot])
        total = median_or_none(s[0] + s[1] if s else None for s in helper[spot])
        bound, threads = limit(i, 0)
        ratio, goal = verdict(total, bound, 1.25, "sum against open->frame (%s)" % threads)
        print("%-10s %7.3f %8s %8s %8s %8s %9s %6s  %s" % (
            "first " + spot, times[i], ms(probe_ms), ms(frame_ms), ms(total), ms(bound),
            ms(statistics.median(ss[i])), ratio, goal))
    bound, threads = limit(jump, 1)
    jumped = median_or_none(jumps)
    ratio, goal = verdict(jumped, bound, 1.25, "against seek->frame (%s)" % threads)
    print("%-10s %7.3f %8s %8s %8s %8s %9s %6s  %s" % (
        "jump", times[jump], "", ms(jumped), "", ms(bound), ms(statistics.median(ss[jump])), ratio, goal))
    played = median_or_none(plays)
    back = median_or_none(backs)
    ratio, goal = verdict(back, played, 2, "against play p50 %s ms (from %.3f s)" % (ms(played), times[play]))
    print("%-10s %7.3f %8s %8s %8s %8s %9s %6s  %s" % (
        "step back", times[play + 13], "", ms(back), "", "", ms(statistics.median(ss[play + 13])), ratio, goal))
    # What the limit leaves out and every reply pays: its bytes through the
    # pipe, here from a process that does nothing else.
    size = reply_size(path, problems)
    if size:
        print("%-10s %7s %8s %8s  (the reply's %.1f MB alone through the pipe, p50)" % (
            "pipe", "", "", ms(statistics.median(p(pipe_alone(size), 0.5) for _ in range(rounds))), size / 1e6))
    problems.show()
    sys.stdout.flush()


# ---------------------------------------------------------------- import

# 1080p kinds first, then the 4K movies, so that the helper's movie cache
# (9 entries) ends full of 4K movies: the most its peak and settled memory
# can hold after an import.
IMPORT_1080P = ["h264-gop250", "hevc-gop250", "camera", "hlg", "prores", "vp9", "av1", "dolby-vision"]
IMPORT_4K = 12
IMPORT_CLIPS = 30


def import_clips(found):
    """30 distinct files copied from the footage into --media/import."""
    folder = os.path.join(MEDIA, "import")
    os.makedirs(folder, exist_ok=True)
    kinds = [k for k in IMPORT_1080P if k in found]
    names = [kinds[i % len(kinds)] for i in range(IMPORT_CLIPS - IMPORT_4K)] + ["h264-4k-portrait"] * IMPORT_4K
    clips = []
    for number, kind in enumerate(names, 1):
        source = found[kind]
        clip = os.path.join(folder, "clip-%02d-%s%s" % (number, kind, os.path.splitext(source)[1]))
        if not os.path.exists(clip):
            shutil.copyfile(source, clip + ".part")
            os.rename(clip + ".part", clip)
        clips.append(clip)
    return clips


def import_requests(clips):
    """Per clip: a probe, then the frames at 0 %, 50 % and 90 % of it."""
    plan = []
    for clip in clips:
        times = frame_times(clip)
        n = len(times)
        plan.append((clip, [times[0], times[min(n - 1, n // 2)], times[min(n - 1, int(n * 0.9))]]))
    return plan


def import_helper(plan, problems):
    """Wall time of the whole import in one helper, its peak resident memory
    when the last reply is in and its resident memory one second later."""
    session = Session(settle=0.3)
    start = time.perf_counter()
    failed = 0
    for clip, spots in plan:
        for request in [{"op": "probe", "path": clip}] + [{"op": "frame", "path": clip, "time": t} for t in spots]:
            try:
                session.ask(request)
            except RuntimeError as error:
                failed += 1
                problems.add("%s: %s" % (os.path.basename(clip), error))
                if session.process.poll() is not None:
                    problems.add(session.close())
                    return None, None, None, failed
    spent = time.perf_counter() - start
    peak = session.status("VmHWM")
    time.sleep(1)
    settled = session.status("VmRSS")
    problems.add(session.close())
    return spent, peak, settled, failed


def import_ffmpeg(plan):
    start = time.perf_counter()
    for clip, spots in plan:
        subprocess.run(["ffprobe", "-v", "error", "-show_streams", clip], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        for t in spots:
            ffmpeg_ss(clip, t)
    return time.perf_counter() - start


def import_figure(found, rounds):
    clips = import_clips(found)
    plan = import_requests(clips)
    problems = Problems()
    helper, other, ratios, peaks, settles, failures = [], [], [], [], [], []
    for _ in range(rounds):
        spent, peak, settled, failed = import_helper(plan, problems)
        ffmpeg_spent = import_ffmpeg(plan)
        failures.append(failed)
        if spent is None:
            continue
        helper.append(spent)
        other.append(ffmpeg_spent)
        ratios.append(spent / ffmpeg_spent)
        peaks.append(peak)
        settles.append(settled)
    fours = sum("4k" in c for c in clips)
    print("\nimport: %d clips (%d of them 4K), probe + frames at 0 %%, 50 %%, 90 %% each, one helper session"
          % (len(clips), fours))
    if not helper:
        print("  no complete round")
    else:
        ratio = statistics.median(ratios)
        print("  helper %.2f s, ffprobe + ffmpeg -ss per frame %.2f s, ratio %.3f (goal <= 0.4: %s)" % (
            statistics.median(helper), statistics.median(other), ratio, "met" if ratio <= 0.4 else "MISSED"))
        peak, settled = max(peaks), statistics.median(settles)
        print("  peak resident %.0f MB (goal <= 2000: %s); one second after the last reply %.0f MB "
              "(goal <= 150 + 256: %s)" % (peak / 1e6, "met" if peak <= 2e9 else "MISSED", settled / 1e6,
                                         "met" if settled <= 406e6 else "MISSED"))
    if any(failures):
        print("  failed requests per round: %s" % ", ".join(map(str, failures)))
    problems.show()
    sys.stdout.flush()


# ---------------------------------------------------------------- memory

def still_of(path, name):
    still = os.path.join(MEDIA, name + ".png")
    if not os.path.exists(still):
        ffmpeg("-i", path, "-frames:v", "1", still)
    return still


def short_of(path, name, seconds=1):
    short = os.path.join(MEDIA, name + "-short.mp4")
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
