"""Shared pieces of the benchmark scripts: making sources with ffmpeg, talking
to the helper, and timing alternating rounds."""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HELPER = os.environ.get("QNM_HELPER", os.path.join(ROOT, "build", "quillbeck-native-media"))


def workdir():
    """A scratch folder for sources and outputs, kept for the run."""
    return tempfile.mkdtemp(prefix="qnm-bench-")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


# Pictures are read into one reused buffer, as a host keeps its frame
# memory, so that the reading costs the same on every side and little.
BUFFER = memoryview(bytearray(1 << 20))


def drain(stream, count):
    left = count
    while left:
        got = stream.readinto(BUFFER[:min(left, len(BUFFER))])
        if not got:
            raise RuntimeError("output ended early")
        left -= got


class Helper:
    """One helper session: requests out, replies (and payloads) in."""

    def __init__(self):
        self.process = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def request(self, **members):
        header = self.send(members)
        payload = self.process.stdout.read(header["bytes"]) if header["bytes"] else b""
        return header, payload

    def request_drained(self, **members):
        """The reply's header, its payload read to the last byte into one
        reused buffer, as a host keeps its picture memory: what the reading
        costs is the same little on every request."""
        header = self.send(members)
        drain(self.process.stdout, header["bytes"])
        return header

    def send(self, members):
        self.process.stdin.write((json.dumps(members) + "\n").encode())
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def compare(name, helper_side, ffmpeg_side, rounds=5, goal=None, sides=("helper", "ffmpeg"), prepare=None):
    """Runs both sides in turn for several rounds and prints the median times
    and the median of the per-round ratios helper / ffmpeg (or the first of
    sides over the second, when two runs of the helper are compared).
    prepare, when given, runs untimed before each round's helper side (to
    start a fresh helper, say)."""
    ratios, helper_times, ffmpeg_times = [], [], []
    for _ in range(rounds):
        if prepare:
            prepare()
        h = timed(helper_side)
        f = timed(ffmpeg_side)
        helper_times.append(h)
        ffmpeg_times.append(f)
        ratios.append(h / f)
    ratio = statistics.median(ratios)
    verdict = "" if goal is None else (" (goal <= %.2f: %s)" % (goal, "met" if ratio <= goal else "MISSED"))
    print("%s: %s %.3fs, %s %.3fs, ratio %.3f%s" % (
        name, sides[0], statistics.median(helper_times), sides[1], statistics.median(ffmpeg_times), ratio, verdict))
    sys.stdout.flush()
    return ratio


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def stereo_noise(path, seconds, rate, codec_arguments):
    """Two different noise colours, one per channel: audio that keeps the
    decoder as busy as real sound does."""
    graph = ("anoisesrc=d={s}:c=pink:r={r}:a=0.2:seed=1[l];anoisesrc=d={s}:c=brown:r={r}:a=0.2:seed=2[r];"
             "[l][r]amerge=inputs=2").format(s=seconds, r=rate)
    ffmpeg("-filter_complex", graph, *codec_arguments, path)


def compare_audio(name, folder, source, ffmpeg_codec, rounds, goal):
    """One "audio" request per helper session against ffmpeg writing the same
    kind of WAVE file from the same source; outputs are removed between runs."""
    helper_out = os.path.join(folder, "helper.wav")
    ffmpeg_out = os.path.join(folder, "ffmpeg.wav")

    def helper_side():
        remove(helper_out)
        helper = Helper()
        header, _ = helper.request(op="audio", path=source, output=helper_out)
        assert header["ok"], header
        helper.close()

    def ffmpeg_side():
        remove(ffmpeg_out)
        ffmpeg("-i", source, "-ar", "48000", "-ac", "2", "-c:a", ffmpeg_codec, ffmpeg_out)

    compare(name, helper_side, ffmpeg_side, rounds=rounds, goal=goal)
    for path in (source, helper_out, ffmpeg_out):
        remove(path)


def ssim(distorted, reference, reference_input=(), reference_matrix=None):
    """SSIM of distorted against reference, frame n against frame n (not by
    time stamps: outputs keep their times in ticks of their own clock), in the
    stored Y'CbCr of distorted. reference_matrix, for R'G'B' references such as
    rendered PNG frames, converts the reference into 4:2:0 limited-range
    Y'CbCr with the matrix the output is tagged with ("bt709"; "bt601" for the
    ffmpeg program's untagged outputs), so that the encoder alone is measured,
    not a difference of matrices."""
    convert = ("scale=out_color_matrix={m}:out_range=tv,format=yuv420p,".format(m=reference_matrix)
               if reference_matrix else "")
    graph = "[0]settb=1,setpts=N[a];[1]{c}settb=1,setpts=N[b];[a][b]ssim".format(c=convert)
    text = subprocess.run(["ffmpeg", "-nostdin", "-i", distorted, *reference_input, "-i", reference,
                           "-lavfi", graph, "-f", "null", "-"], capture_output=True, text=True).stderr
    return float(re.search(r"All:([0-9.]+)", text).group(1))
