#!/usr/bin/env python3
"""100 "probe" requests on a 10-second 1080p H.264 clip in one helper session,
against 100 runs of `ffprobe -show_streams` on the same clip."""

import os
import subprocess

from common import Helper, compare, ffmpeg, workdir

COUNT = 100


def main():
    clip = os.path.join(workdir(), "clip-1080p.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=10", "-c:v", "libx264", "-preset", "ultrafast",
           "-g", "50", "-pix_fmt", "yuv420p", clip)

    def helper_side():
        helper = Helper()
        for _ in range(COUNT):
            header, _ = helper.request(op="probe", path=clip)
            assert header["ok"], header
        helper.close()

    def ffprobe_side():
        for _ in range(COUNT):
            subprocess.run(["ffprobe", "-v", "error", "-show_streams", clip], check=True, stdout=subprocess.DEVNULL)

    compare("probe x%d" % COUNT, helper_side, ffprobe_side, goal=0.03)


if __name__ == "__main__":
    main()
