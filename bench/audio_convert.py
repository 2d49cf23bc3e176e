#!/usr/bin/env python3
""""audio" on the converter route: a 10-minute Opus file to a 32-bit float
WAVE file through the helper (which runs the converter that ships beside it),
against `ffmpeg -i src -ar 48000 -ac 2 -c:a pcm_f32le` (goal: ratio <= 1.2)."""

import os

from common import Helper, compare, ffmpeg, workdir

MINUTES = 10
ROUNDS = 5


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def main():
    folder = workdir()
    source = os.path.join(folder, "voice.opus")
    graph = ("anoisesrc=d={s}:c=pink:r=48000:a=0.2:seed=1[l];anoisesrc=d={s}:c=brown:r=48000:a=0.2:seed=2[r];"
             "[l][r]amerge=inputs=2").format(s=MINUTES * 60)
    ffmpeg("-filter_complex", graph, "-c:a", "libopus", "-b:a", "128k", source)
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
        ffmpeg("-i", source, "-ar", "48000", "-ac", "2", "-c:a", "pcm_f32le", ffmpeg_out)

    compare("audio %d-minute Opus -> float WAVE (converter)" % MINUTES, helper_side, ffmpeg_side, rounds=ROUNDS,
            goal=1.2)
    remove(source)
    remove(helper_out)
    remove(ffmpeg_out)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
