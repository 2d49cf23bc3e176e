#!/usr/bin/python3
"""Frames and stills: the helper against the ffmpeg program, same work, same run.

  bench/frames.py [path/to/quillbeck-native-media] [--rounds N]

On a 10-second 1080p25 H.264 clip with 2-second GOPs:
  sequential  250 "frame" requests at i/25 in one session
              vs one `ffmpeg -i clip -frames:v 250 -f rawvideo -pix_fmt rgba -`
  random      30 "frame" requests at random times in one session
              vs 30 `ffmpeg -ss T -i clip -frames:v 1 -f rawvideo -pix_fmt rgba -`
  stills      30 "image" requests of 1080p PNG files
              vs 30 `ffmpeg -i file.png -f rawvideo -pix_fmt rgba -`
On a 10-second 1080p25 HLG HEVC clip (10-bit 4:2:0, BT.2020), tone-mapped:
  hdr-sequential, hdr-random
              the same requests vs the ffmpeg program's zscale + tonemap chain
              doing the same conversion (to linear light with reference white
              at 203 cd/m², BT.2020 to BT.709, a roll-off, the sRGB curve)
  hdr-vs-sdr-sequential, hdr-vs-sdr-random
              the HDR clip against the same bitstream tagged BT.709 SDR: the
              cost of the tone mapping over the SDR path, same decoding
Playing forward, each "frame" request against decoding alone (`ffmpeg
-threads 0 -i clip -f null -`, the time per frame), p50 per request:
  play-4k-portrait  a 2-second 4K60 H.264 clip at 50 Mb/s as phones record it
                    held upright (3840 × 2160 stored, turned 90° by its display
                    matrix), 119 requests at i/60
  play-hlg          the HLG clip above, 249 requests at i/25
              with the CPU time of each side per frame (helper: user + sys of
              the helper process; decoding: of the ffmpeg process), which a
              machine shared with other work disturbs less than the wall clock
Both sides read all their output through a pipe. Prints the median of each
side over the rounds and the ratio helper / ffmpeg (lower is better).
"""
import argparse, json, os, random, resource, statistics, subprocess, sys, time

import common
from common import BUFFER, compare, drain, ffmpeg, workdir

parser = argparse.ArgumentParser()
parser.add_argument("helper", nargs="?", default=common.HELPER)
parser.add_argument("--rounds", type=int, default=5)
options = parser.parse_args()
HELPER = options.helper
ROUNDS = options.rounds
WORK = workdir()
CLIP = os.path.join(WORK, "clip.mp4")
HLG = os.path.join(WORK, "hlg.mp4")
SDR_TWIN = os.path.join(WORK, "sdr-twin.mp4")
PORTRAIT = os.path.join(WORK, "portrait-4k60.mp4")
# Linear light with 1 = 203 cd/m², BT.709 primaries, Möbius roll-off to the
# 1000 cd/m² peak (4.93 × reference white), sRGB curve, RGBA.
TONEMAP = ("zscale=t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=mobius:peak=4.926:desat=0,"
           "zscale=t=iec61966-2-1:m=bt709:r=full,format=gbrp,format=rgba")


def make_fixtures():
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=10", "-c:v", "libx264", "-preset", "fast",
           "-g", "50", "-bf", "2", "-pix_fmt", "yuv420p", CLIP)
    stills = []
    for i in range(30):
        path = os.path.join(WORK, f"still{i:02d}.png")
        ffmpeg("-ss", str(i / 3), "-i", CLIP, "-frames:v", "1", path)
        stills.append(path)
    # The HDR clip from the same pattern; its twin is the same bitstream with
    # BT.709 tags, so both decode alike and differ only in the conversion.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=10", "-vf",
           "format=gbrpf32le,zscale=tin=709:pin=709:t=arib-std-b67:p=2020:m=2020_ncl:r=tv:npl=203,format=yuv420p10le",
           "-c:v", "libx265", "-preset", "fast", "-x265-params", "log-level=error:keyint=50:bframes=2",
           "-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc", HLG)
    ffmpeg("-i", HLG, "-c", "copy", "-bsf:v",
           "hevc_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1", SDR_TWIN)
    # Fine noise keeps the bit rate, and so the decoding, where a camera's is.
    upright = os.path.join(WORK, "upright-4k60.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=3840x2160:r=60:d=2", "-vf", "noise=alls=12:allf=t", "-c:v", "libx264",
           "-preset", "veryfast", "-b:v", "50M", "-maxrate", "60M", "-bufsize", "60M", "-bf", "0", "-g", "60",
           "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", upright)
    ffmpeg("-i", upright, "-c", "copy", "-metadata:s:v:0", "rotate=90", PORTRAIT)
    return stills


def helper_session(requests):
    helper = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for request in requests:
        helper.stdin.write((json.dumps(request) + "\n").encode())
        helper.stdin.flush()
        header = json.loads(helper.stdout.readline())
        if not header.get("ok"):
            raise RuntimeError(f"helper failed: {header}")
        drain(helper.stdout, header["bytes"])
    helper.stdin.close()
    helper.wait()


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def play(path, fps, count):
    """count "frame" requests in order after a first one; the median time per
    request and the helper's CPU time per frame."""
    helper = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    cpu_before = children_cpu()
    times = []
    for i in range(count + 1):
        start = time.perf_counter()
        helper.stdin.write((json.dumps({"op": "frame", "path": path, "time": i / fps}) + "\n").encode())
        helper.stdin.flush()
        header = json.loads(helper.stdout.readline())
        if not header.get("ok"):
            raise RuntimeError(f"helper failed: {header}")
        drain(helper.stdout, header["bytes"])
        if i:
            times.append(time.perf_counter() - start)
    helper.stdin.close()
    helper.wait()
    return statistics.median(times), (children_cpu() - cpu_before) / (count + 1)


def decoding_alone(path):
    """The time and CPU time per frame of the ffmpeg program decoding path and
    nothing else (the display matrix left alone)."""
    frames = int(subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=nb_frames", "-of", "default=noprint_wrappers=1:nokey=1", path],
                                check=True, capture_output=True, text=True).stdout.split()[0])
    cpu_before = children_cpu()
    start = time.perf_counter()
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-threads", "0", "-noautorotate", "-i", path, "-f", "null",
                    "-"], check=True)
    return (time.perf_counter() - start) / frames, (children_cpu() - cpu_before) / frames


def compare_play(name, path, fps, count, goal):
    ratios, p50s, decodes, helper_cpus, decode_cpus = [], [], [], [], []
    for _ in range(ROUNDS):
        p50, helper_cpu = play(path, fps, count)
        decode, decode_cpu = decoding_alone(path)
        ratios.append(p50 / decode)
        p50s.append(p50)
        decodes.append(decode)
        helper_cpus.append(helper_cpu)
        decode_cpus.append(decode_cpu)
    ratio = statistics.median(ratios)
    print("%s: p50 per request %.1f ms, decoding alone %.1f ms a frame, ratio %.2f (goal <= %.2f: %s); "
          "CPU a frame: helper %.1f ms, decoding %.1f ms" % (
              name, 1000 * statistics.median(p50s), 1000 * statistics.median(decodes), ratio, goal,
              "met" if ratio <= goal else "MISSED", 1000 * statistics.median(helper_cpus),
              1000 * statistics.median(decode_cpus)))
    sys.stdout.flush()


def ffmpeg_runs(commands):
    for command in commands:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        while process.stdout.readinto(BUFFER):
            pass
        process.wait()


def raw(*input_arguments):
    return ["ffmpeg", "-nostdin", "-v", "error", *input_arguments, "-f", "rawvideo", "-pix_fmt", "rgba", "-"]


def main():
    stills = make_fixtures()
    rng = random.Random(7)
    times = [round(rng.uniform(0, 9.9), 3) for _ in range(30)]
    cases = {
        "sequential": ([{"op": "frame", "path": CLIP, "time": i / 25} for i in range(250)],
                       [raw("-i", CLIP, "-frames:v", "250")]),
        "random": ([{"op": "frame", "path": CLIP, "time": t} for t in times],
                   [raw("-ss", str(t), "-i", CLIP, "-frames:v", "1") for t in times]),
        "stills": ([{"op": "image", "path": p} for p in stills], [raw("-i", p) for p in stills]),
    }
    hdr_frames = {
        "sequential": [{"op": "frame", "path": HLG, "time": i / 25} for i in range(250)],
        "random": [{"op": "frame", "path": HLG, "time": t} for t in times],
    }
    cases["hdr-sequential"] = (hdr_frames["sequential"], [raw("-i", HLG, "-frames:v", "250", "-vf", TONEMAP)])
    cases["hdr-random"] = (hdr_frames["random"],
                           [raw("-ss", str(t), "-i", HLG, "-frames:v", "1", "-vf", TONEMAP) for t in times])
    goals = {"sequential": 0.7, "random": 0.15, "stills": 0.6, "hdr-sequential": None, "hdr-random": None}
    for name, (requests, commands) in cases.items():
        helper_session(requests[:2])  # warm the file cache
        compare(name, lambda: helper_session(requests), lambda: ffmpeg_runs(commands), rounds=ROUNDS,
                goal=goals[name])
    play(PORTRAIT, 60, 1)  # warm the file cache
    compare_play("play-4k-portrait", PORTRAIT, 60, 119, goal=1.3)
    compare_play("play-hlg", HLG, 25, 249, goal=1.3)
    for kind, requests in hdr_frames.items():
        twin = [dict(request, path=SDR_TWIN) for request in requests]
        helper_session(twin[:2])
        compare("hdr-vs-sdr-" + kind, lambda: helper_session(requests), lambda: helper_session(twin), rounds=ROUNDS,
                goal=1.5, sides=("HDR", "SDR"))


if __name__ == "__main__":
    try:
        main()
    finally:
        subprocess.run(["rm", "-rf", WORK])
