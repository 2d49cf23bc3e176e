#!/usr/bin/env bash
# scripts/fuzz.sh [seconds-per-target] [target...]
#
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) into build-fuzz/ and runs each (or those named: line, media) for
# the given number of seconds (default 30). Fails when any target reports a finding: a crash, a hang, a
# leak, runaway memory, or (line target) a request without exactly one
# well-formed reply. Findings land in build-fuzz/fuzz-findings/<target>/.
#
# Seed inputs are made here: tiny media files from the ffmpeg program's
# synthetic sources, and a few request lines naming them; besides them, the
# media files in tests/fuzz/regressions.
# The corpus each run grows is kept in build-fuzz/fuzz-corpus/<target>/ and
# taken up again by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(line media)
root=$PWD
build=$root/build-fuzz

./scripts/setup.sh build-fuzz -DQNM_FUZZ=ON -DQNM_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++-14

# The targets write their scratch files under TMPDIR; all of it goes at exit.
TMPDIR=$(mktemp -d)
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

media=$build/fuzz-seeds/media
seed() { # seed NAME FFMPEG-ARGUMENTS...
  local name=$1
  shift
  [[ -s $media/$name ]] && return
  ffmpeg -nostdin -y -v error "$@" "$TMPDIR/$name" >/dev/null 2>&1
  mv "$TMPDIR/$name" "$media/$name"
}
video=(-f lavfi -i testsrc2=s=32x24:r=10:d=0.3)
sound=(-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.3)
mkdir -p "$media"
seed v.mp4 "${video[@]}" "${sound[@]}" -c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 16k
seed v.mov "${video[@]}" "${sound[@]}" -c:v prores_ks -profile:v 0 -c:a pcm_s16le -metadata:s:v:0 rotate=90
seed v.mkv "${video[@]}" "${sound[@]}" -c:v libx265 -x265-params log-level=none -c:a flac
seed v.webm "${video[@]}" "${sound[@]}" -c:v libvpx-vp9 -c:a libopus -ar 48000 -b:a 8k
seed s.png -f lavfi -i testsrc2=s=24x16 -frames:v 1 -pix_fmt rgba
seed s.jpg -f lavfi -i testsrc2=s=24x16 -frames:v 1
seed s.gif -f lavfi -i testsrc2=s=24x16 -frames:v 1
seed a.mp3 "${sound[@]}" -c:a libmp3lame -b:a 8k
seed a.wav "${sound[@]}" -c:a pcm_s16le
seed a.ogg "${sound[@]}" -c:a libvorbis
# Other pixel formats, containers and channel layouts, each a path of its own
# through decoding, drawing and resampling.
seed v444.mkv "${video[@]}" -f lavfi -i sine=sample_rate=8000:duration=0.3 -c:v libx264 -pix_fmt yuv444p \
  -c:a ac3 -ac 6 -b:a 96k
seed va.mov "${video[@]}" -vf format=yuva444p10le -c:v prores_ks -profile:v 4 -frames:v 2 -c:a pcm_f32le
seed va.webm "${video[@]}" -vf format=yuva420p -c:v libvpx-vp9 -frames:v 2
seed v.avi "${video[@]}" "${sound[@]}" -c:v mpeg4 -c:a pcm_u8 -ac 1
seed v.ts "${video[@]}" "${sound[@]}" -c:v mpeg2video -c:a mp2 -ar 16000
seed v.ogv "${video[@]}" "${sound[@]}" -c:v libtheora -c:a libvorbis
# HDR: PQ with light-level messages (tone mapping, side data read per frame).
seed hdr.mp4 "${video[@]}" -pix_fmt yuv420p10le -c:v libx265 -x265-params \
  'log-level=none:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,400' \
  -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc
seed s16.png -f lavfi -i testsrc2=s=24x16 -frames:v 1 -pix_fmt rgba64be
seed sgray.png -f lavfi -i testsrc2=s=24x16 -frames:v 1 -pix_fmt gray
seed s.bmp -f lavfi -i testsrc2=s=16x8 -frames:v 1 -pix_fmt pal8
seed s.tiff -f lavfi -i testsrc2=s=24x16 -frames:v 1 -pix_fmt rgb48le
seed s.webp -f lavfi -i testsrc2=s=24x16 -frames:v 1 -c:v libwebp
seed a.m4a -f lavfi -i sine=sample_rate=44100:duration=0.2 -c:a alac
# HEIF stills, coded by libheif's example encoder from the pictures above:
# HEVC and AV1, with alpha (s.png has it), and 10 and 12 bits.
heif() { # heif NAME PICTURE HEIF-ENC-ARGUMENTS...
  local name=$1 picture=$2
  shift 2
  [[ -s $media/$name ]] && return
  heif-enc "$@" "$media/$picture" -o "$TMPDIR/$name" >/dev/null 2>&1
  mv "$TMPDIR/$name" "$media/$name"
}
heif s.heic s.png -q 50
heif s.avif s.png -q 50
heif s10.heic s16.png -q 50 -b 10
heif s12.avif s16.png -q 50 -b 12
seed a.flac -f lavfi -i sine=sample_rate=22050:duration=0.2 -ac 2 -c:a flac
# Files that once made the helper fail (colour codes no standard names, a
# container claiming hours over a few frames ...), kept in the repository.
cp tests/fuzz/regressions/media-* "$media/"

lines=$build/fuzz-seeds/line
mkdir -p "$lines"
n=0
while IFS= read -r line; do
  printf '%s' "$line" >"$lines/request-$((n += 1))"
done <<'REQUESTS'
{"op":"probe","path":"v.mp4"}
{"op":"frame","path":"v.mov","time":0.1}
{"op":"frame","path":"v.webm","time":-1}
{"op":"image","path":"s.png"}
{"op":"image","path":"s.jpg","time":1e400}
{"op":"audio","path":"a.mp3","output":"o.wav"}
{"op":"audio","path":"v.mkv","output":"a.wav"}
{"op":"audio","path":"a.ogg","output":"o.wav"}
{"op":"encode","source":"v.mp4","sourceFrames":2,"width":16,"height":16,"codec":"prores422","output":"o.mov"}
{"op":"encode","frames":["s.png","s.gif"],"width":16,"height":8,"fps":29.97,"codec":"h264","audio":"a.wav","output":"o.mp4"}
{"op":"encode","frames":["s.jpg"],"width":17,"height":9,"codec":"prores4444","audio":"v.mov","audioCodec":"pcm","output":"o.mov"}
{"op":"resolve-source","path":"v.mp4","output":"r.mov"}
{"op":"resolve-source","path":"v.mkv","output":"r.mov","constantFrames":true}
{"op":"probe","path":"v.mp4","extra":[1,2.5,{"nested":null}]}
["op","probe"]
{"op":"zoom"}
{"op":"audio"}
REQUESTS

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
export QNM_FUZZ_MEDIA=$media

# Limits per input: 60 seconds, 2 GB in one allocation, 3 GB resident. A
# picture at the decoders' own bound (2^27 pixels) needs 512 MB as RGBA; a
# broken movie declaring one just below it (a 1623 x 51000 VP9, say) takes
# each of the media target's eight requests a few seconds of decoding
# attempts, nearly 30 seconds in all under the sanitizers.
run() { # run TARGET SEEDS [OPTIONS...]
  local target=$1 seeds=$2
  shift 2
  local corpus=$build/fuzz-corpus/$target findings=$build/fuzz-findings/$target log=$build/fuzz-$target.log
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $target for ${seconds}s" >&2
  if ! "$build/tests/fuzz/qnm_fuzz_$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=3072 \
    -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$@" "$corpus" "$seeds" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz: $target reported a finding (whole log: $log)" >&2
    return 1
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|Done )' "$log" >&2 || true
}

passed=0 failed=0
for target in "${targets[@]}"; do
  case $target in
  line) options=(-dict="$root/tests/fuzz/line.dict" -max_len=4096) seeds=$lines ;;
  media) options=(-dict="$root/tests/fuzz/media.dict" -max_len=65536) seeds=$media ;;
  *) echo "fuzz: no target named $target" >&2; exit 2 ;;
  esac
  if run "$target" "$seeds" "${options[@]}"; then ((passed += 1)); else ((failed += 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
