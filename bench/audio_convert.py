#!/usr/bin/env python3
""""audio" on the converter route: a 10-minute Opus file to a 32-bit float
WAVE file through the helper (which runs the converter that ships beside it),
against `ffmpeg -i src -ar 48000 -ac 2 -c:a pcm_f32le` (goal: ratio <= 1.2)."""

import os

from common import compare_audio, stereo_noise, workdir

MINUTES = 10
ROUNDS = 5


def main():
    folder = workdir()
    source = os.path.join(folder, "voice.opus")
    stereo_noise(source, MINUTES * 60, 48000, ["-c:a", "libopus", "-b:a", "128k"])
    compare_audio("audio %d-minute Opus -> float WAVE (converter)" % MINUTES, folder, source, "pcm_f32le",
                  rounds=ROUNDS, goal=1.2)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
