#!/usr/bin/env python3
""""audio" on the native route: a 10-minute stereo AAC file to a 16-bit WAVE
file through the helper, against `ffmpeg -i src -ar 48000 -ac 2 -c:a pcm_s16le`
(goal: ratio <= 0.6), at 44.1 kHz (resampled) and at 48 kHz; then the helper's
peak memory (maximum resident set size from /usr/bin/time -v) while it decodes
a 1-hour source (goal: under 64 MB)."""

import os
import re
import subprocess

from common import HELPER, compare_audio, remove, stereo_noise, workdir

MINUTES = 10
ROUNDS = 5


def speed(folder, rate):
    source = os.path.join(folder, "music-%d.m4a" % rate)
    stereo_noise(source, MINUTES * 60, rate, ["-c:a", "aac", "-b:a", "192k"])
    compare_audio("audio %d-minute AAC %d Hz -> WAVE" % (MINUTES, rate), folder, source, "pcm_s16le",
                  rounds=ROUNDS, goal=0.6)


def peak_memory(folder):
    source = os.path.join(folder, "hour.m4a")
    stereo_noise(source, 3600, 48000, ["-c:a", "aac", "-b:a", "128k"])
    output = os.path.join(folder, "hour.wav")
    request = '{"op":"audio","path":"%s","output":"%s"}\n' % (source, output)
    run = subprocess.run(["/usr/bin/time", "-v", HELPER], input=request.encode(), capture_output=True, check=True)
    assert b'"ok":true' in run.stdout, run.stdout
    kilobytes = int(re.search(rb"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
    megabytes = kilobytes / 1024
    print("audio 1-hour AAC -> WAVE (%.0f MB written): helper peak memory %.1f MB (goal < 64 MB: %s)" % (
        os.path.getsize(output) / 1e6, megabytes, "met" if megabytes < 64 else "MISSED"))
    remove(source)
    remove(output)


def main():
    folder = workdir()
    speed(folder, 44100)
    speed(folder, 48000)
    peak_memory(folder)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
