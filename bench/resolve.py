#!/usr/bin/python3
"""Export for grading applications: the helper against the ffmpeg program, same work, same run.

  bench/resolve.py [path/to/quillbeck-native-media] [--rounds N]

A 10-second 1080p25 H.264 + AAC clip exported by "resolve-source" (ProRes 422 + PCM)
vs `ffmpeg -i src -c:v prores_ks -profile:v 2 -c:a pcm_s16le out.mov`.
Prints the median times, the ratio helper / ffmpeg (lower is better), the helper's
frames per second (the 120-second limit makes it the longest clip a user can hand
over), and the SSIM of both outputs against the source.
"""
import argparse, os, subprocess

import common
from common import compare, ffmpeg, remove, ssim, workdir

parser = argparse.ArgumentParser()
parser.add_argument("helper", nargs="?", default=common.HELPER)
parser.add_argument("--rounds", type=int, default=3)
options = parser.parse_args()
common.HELPER = options.helper
WORK = workdir()


def main():
    source = os.path.join(WORK, "source.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=10", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "fast", "-g", "50",
           "-pix_fmt", "yuv420p", "-c:a", "aac", source)
    ours, theirs = os.path.join(WORK, "ours.mov"), os.path.join(WORK, "theirs.mov")
    helper_times = []

    def helper_side():
        remove(ours)
        helper = common.Helper()
        start = common.time.perf_counter()
        header, _ = helper.request(op="resolve-source", path=source, output=ours)
        helper_times.append(common.time.perf_counter() - start)
        helper.close()
        assert header["ok"], header

    def ffmpeg_side():
        remove(theirs)
        ffmpeg("-i", source, "-c:v", "prores_ks", "-profile:v", "2", "-c:a", "pcm_s16le", theirs)

    compare("export", helper_side, ffmpeg_side, rounds=options.rounds, goal=0.5)
    seconds = sorted(helper_times)[len(helper_times) // 2]
    print("  helper %.1f frames/s: within 120 s, about %.0f s of 1080p25 footage" % (250 / seconds,
                                                                                 120 / seconds * 10))
    a, b = ssim(ours, source), ssim(theirs, source)
    print("  SSIM helper %.5f, ffmpeg %.5f, difference %+.5f (goal >= -0.0005)" % (a, b, a - b))


if __name__ == "__main__":
    try:
        main()
    finally:
        subprocess.run(["rm", "-rf", WORK])
