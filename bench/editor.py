#!/usr/bin/python3
"""Editor feel: the helper under the access patterns of a person in an editor,
per request, against the `ffmpeg -ss T ... -frames:v 1` per frame that an editor
would otherwise run, against decoding alone, and against the pipe alone; then
the helper's resident memory in every operation.

  bench/editor.py [path/to/quillbeck-native-media] [--rounds N] [--media DIR]
                  [--only NAME,...] [--samples N] [--no-patterns] [--no-memory]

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
"""
import argparse, fcntl, json, os, random, shutil, statistics, subprocess, sys, tempfile, time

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
options = parser.parse_args()
HELPER = options.helper
MEDIA = options.media
CAMERA = "/work/shared/media/real-1080p60-h264.mp4"
F_SETPIPE_SZ = 1031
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


def movies():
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
    if os.path.exists(CAMERA):
        found["camera"] = CAMERA
    only = [n for n in options.only.split(",") if n]
    return {n: p for n, p in found.items() if not only or n in only}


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
    """One helper process; each request is timed to the last byte of its reply."""

    def __init__(self, command=None):
        self.process = subprocess.Popen(command or [HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, bufsize=0)
        try:
            fcntl.fcntl(self.process.stdout.fileno(), F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass

    def ask(self, request):
        start = time.perf_counter()
        self.process.stdin.write((json.dumps(request) + "\n").encode())
        line = b""
        while not line.endswith(b"\n"):
            chunk = self.process.stdout.read(1)
            if not chunk:
                raise RuntimeError("helper ended")
            line += chunk
        header = json.loads(line)
        if not header.get("ok"):
            raise RuntimeError("helper failed: %s" % header)
        left = header["bytes"]
        while left:
            got = self.process.stdout.readinto(BUFFER[:min(left, len(BUFFER))])
            if not got:
                raise RuntimeError("reply ended early")
            left -= got
        return time.perf_counter() - start, header

    def status(self, key):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return -1

    def close(self):
        self.process.stdin.close()
        self.process.wait()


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
    found = movies()
    if not options.no_patterns:
        for name, path in found.items():
            measure(name, path, options.rounds)
    if not options.no_memory:
        memory(found)


if __name__ == "__main__":
    main()
