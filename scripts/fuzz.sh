#!/usr/bin/env bash
# scripts/fuzz.sh [seconds] [target...]
#
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) into build-fuzz/ and runs each (or those named: line, media,
# still, movie, sound), sharing the given number of seconds among them
# (default 60) by the weights below: `./scripts/fuzz.sh 60` gives media 20
# seconds and each other target 10; `./scripts/fuzz.sh 600 still` gives one
# target all 600. Fails when any target reports a finding: a crash, a hang, a
# leak, runaway memory, or (line target) a request without exactly one
# well-formed reply. Findings land in build-fuzz/fuzz-findings/<target>/.
#
# line and media go through the request handlers, with files in a scratch
# folder; still, movie and sound call the platform's readers on the bytes in
# memory, hundreds of inputs a second; media tries one or two hundred.
#
# Seed inputs are made here: tiny media files from the ffmpeg program's
# synthetic sources and the picture tools, sorted by kind for the still,
# movie and sound targets (media takes them all), and a few request lines
# naming them; besides them, the files in tests/fuzz/regressions: those
# named <target>-* seed that target, and media-* (whole files that once
# failed some operation) seed media, still, movie and sound alike.
# The corpus each run grows is kept in build-fuzz/fuzz-corpus/<target>/ and
# taken up again by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(line media still movie sound)
root=$PWD
build=$root/build-fuzz

# Each target's share of the time. media tries the fewest inputs a second
# (every operation, an encode among them, through files), so it gets two.
declare -A weight=([line]=1 [media]=2 [still]=1 [movie]=1 [sound]=1)
weights=0
for target in "${targets[@]}"; do
  [[ -n ${weight[$target]:-} ]] || { echo "fuzz: no target named $target" >&2; exit 2; }
  ((weights += weight[$target]))
done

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
# Stills of the TIFF, WebP, TGA, icon, Photoshop, ICNS and camera RAW
# readers, made by their own tools: a TIFF of each compression libtiff has,
# tiled, planar, BigTIFF, 1- and 2-bit, CMYK, L*a*b*, 16-bit with alpha; an
# animated WebP; a TGA; an icon whose transparency is its mask; a PSD with
# PackBits rows and alpha; an ICNS of classic entries; a small DNG.
tool() { # tool NAME COMMAND... ({out} in COMMAND is the file to write)
  local name=$1 out=$TMPDIR/$1
  shift
  [[ -s $media/$name ]] && return
  "${@//\{out\}/$out}" >/dev/null 2>&1
  mv "$out" "$media/$name"
}
seed t.tif -f lavfi -i testsrc2=s=24x16 -frames:v 1 -pix_fmt rgb24 -compression_algo raw
for compression in lzw zip packbits lzma zstd webp; do
  tool "t_$compression.tif" tiffcp -c "$compression" "$media/t.tif" {out}
done
tool t_jpeg.tif tiffcp -c jpeg -r 16 "$media/t.tif" {out}
tool t_tiles.tif tiffcp -c lzw -t -w 16 -l 16 "$media/t.tif" {out}
tool t_planar.tif tiffcp -c zip -p separate "$media/t.tif" {out}
tool t_big.tif tiffcp -8 "$media/t.tif" {out}
tool t_g4.tif convert "$media/s.png" -monochrome -compress Group4 {out}
tool t_grey2.tif convert "$media/s.png" -colorspace gray -depth 2 {out}
tool t_cmyk.tif convert "$media/s.png" -colorspace cmyk -compress lzw {out}
tool t_lab16.tif convert "$media/s16.png" -colorspace Lab -depth 16 {out}
tool t_alpha16.tif convert "$media/s16.png" -depth 16 -define tiff:tile-geometry=16x16 {out}
tool anim.webp img2webp -lossy "$media/s.png" -lossless "$media/sgray.png" -o {out}
tool s.ico convert "$media/s.png" -type PaletteAlpha {out}
tool s.psd convert "$media/s.png" -compress RLE {out}
# png2icns writes classic icon entries (RGB and mask) for 32 × 32 pictures.
seed icon32.png -f lavfi -i testsrc2=s=32x32 -frames:v 1 -pix_fmt rgba
tool s.icns png2icns {out} "$media/icon32.png"
seed s.tga -f lavfi -i testsrc2=s=24x16 -frames:v 1 -pix_fmt bgra
# Scene-linear and netpbm stills: OpenEXR (half with alpha, and tiled copies
# in PIZ and DWAA by OpenEXR's own tool), Radiance HDR (run-length coded), a
# float map, an RGBA PAM and a 16-bit PGM.
seed s.exr -f lavfi -i testsrc2=s=24x16 -frames:v 1 -pix_fmt gbrapf32le -c:v exr -format half -compression zip1
tool s_piz.exr exrmaketiled -z piz -t 8 8 "$media/s.exr" {out}
tool s_dwaa.exr exrmaketiled -z dwaa -t 16 8 "$media/s.exr" {out}
tool s.hdr convert "$media/s.png" {out}
tool s.pfm convert "$media/s.png" {out}
tool s.pam convert "$media/s.png" {out}
tool s16.pgm convert "$media/s16.png" -colorspace gray {out}
# JPEG and PNG paths of their own libraries: arithmetic coding (cjpeg reads
# PPM), YCCK inks, a PNG whose colour is gAMA and cHRM alone, an animated
# PNG, an interlaced one with a palette and transparency.
seed s.ppm -f lavfi -i testsrc2=s=24x16 -frames:v 1
tool s_arith.jpg cjpeg -arithmetic -progressive -outfile {out} "$media/s.ppm"
tool s_ycck.jpg convert "$media/s.png" -colorspace cmyk {out}
tool s_gamma.png convert "$media/s.png" -set gamma 0.5 -define png:exclude-chunk=sRGB,iCCP,bKGD,date,tIME {out}
seed s_anim.png "${video[@]}" -f apng -plays 0
tool s_adam7.png convert "$media/s.png" -colors 16 -interlace PNG png8:{out}
# A DNG as phones write them: an RGGB colour filter array of 16-bit samples
# with the DNG tags LibRaw needs.
[[ -s $media/s.dng ]] || python3 - "$media/s.dng" <<'DNG'
import struct, sys
w, h = 32, 24
data = b"".join(struct.pack("<H", (x * 4000 + y * 3000) % 60000) for y in range(h) for x in range(w))
matrix = (3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570)
tags = [(254, 4, 1, struct.pack("<I", 0)), (256, 4, 1, struct.pack("<I", w)), (257, 4, 1, struct.pack("<I", h)),
        (258, 3, 1, struct.pack("<H", 16)), (259, 3, 1, struct.pack("<H", 1)), (262, 3, 1, struct.pack("<H", 32803)),
        (271, 2, 6, b"Fuzz\0\0"), (273, 4, 1, None), (277, 3, 1, struct.pack("<H", 1)),
        (278, 4, 1, struct.pack("<I", h)), (279, 4, 1, struct.pack("<I", len(data))),
        (33421, 3, 2, struct.pack("<HH", 2, 2)), (33422, 1, 4, bytes([0, 1, 1, 2])), (50706, 1, 4, bytes([1, 4, 0, 0])),
        (50717, 4, 1, struct.pack("<I", 60000)),
        (50721, 10, 9, b"".join(struct.pack("<ii", round(v * 10000), 10000) for v in matrix)),
        (50728, 5, 3, struct.pack("<IIIIII", 1, 1, 1, 1, 1, 1)), (50778, 3, 1, struct.pack("<H", 21))]
values_at = 8 + 2 + 12 * len(tags) + 4
values = b""
entries = b""
for tag, kind, count, value in tags:
    if value is None:
        entries += struct.pack("<HHI", tag, kind, count) + b"DATA"
    elif len(value) <= 4:
        entries += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\0")
    else:
        entries += struct.pack("<HHII", tag, kind, count, values_at + len(values))
        values += value
entries = entries.replace(b"DATA", struct.pack("<I", values_at + len(values)))
with open(sys.argv[1], "wb") as out:
    out.write(b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", len(tags)) + entries + b"\0\0\0\0" + values + data)
DNG
# JPEG XL, SVG and PDF: a lossy JPEG XL (XYB, alpha from s.png), a drawing
# with a translucent shape, and cairo's PDF of that drawing.
tool s.jxl cjxl --quiet -d 1 "$media/s.png" {out}
[[ -s $media/s.svg ]] || printf '%s' '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="16" viewBox="0 0 12 8"><rect width="8" height="6" fill="#d02010"/><circle cx="8" cy="4" r="3" fill="#1050e0" fill-opacity="0.5"/></svg>' >"$media/s.svg"
tool s.pdf rsvg-convert -f pdf "$media/s.svg" -o {out}
# Files that once made the helper fail (colour codes no standard names, a
# container claiming hours over a few frames ...), kept in the repository.
cp tests/fuzz/regressions/media-* "$media/"

# The seeds of the targets that read one kind of file, linked from those
# above by name, with the regressions of their own.
sort_seeds() { # sort_seeds TARGET NAME-PATTERN...
  local target=$1 folder=$build/fuzz-seeds/$1 name
  shift
  rm -rf "$folder"
  mkdir -p "$folder"
  for name in "$@"; do ln -f "$media"/$name "$folder/"; done
  for name in tests/fuzz/regressions/"$target"-* tests/fuzz/regressions/media-*; do
    [[ -e $name ]] && cp "$name" "$folder/"
  done
}
sort_seeds still 's*.png' 's*.jpg' s.gif s.bmp s.tiff 's*.webp' anim.webp 's*.heic' 's*.avif' 't*.tif' s.ico s.tga s.dng \
  s.psd s.icns \
  's*.exr' s.hdr s.pfm s.pam s16.pgm \
  s.jxl s.svg s.pdf
sort_seeds movie 'v*.*' 'va.*' hdr.mp4
sort_seeds sound 'a.*' v.mp4 v.mov v.mkv v.webm v444.mkv va.mov v.avi v.ts v.ogv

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
# LibRaw's OpenMP regions on one thread, as the decoders are (see
# tests/fuzz/one_input.h): a team of a thread a core, started and spun down
# around a fuzzed file's few pixels, costs more than reading them.
export OMP_NUM_THREADS=1

# Limits per input: 60 seconds, 2 GB in one allocation, 3 GB resident. A
# picture at the decoders' own bound (2^27 pixels) needs 512 MB as RGBA; a
# broken movie declaring one just below it (a 1623 x 51000 VP9, say) takes
# each of the media target's eight requests a few seconds of decoding
# attempts, nearly 30 seconds in all under the sanitizers.
run() { # run TARGET SECONDS SEEDS [OPTIONS...]
  local target=$1 share=$2 seeds=$3
  shift 3
  local corpus=$build/fuzz-corpus/$target findings=$build/fuzz-findings/$target log=$build/fuzz-$target.log
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $target for ${share}s" >&2
  if ! "$build/tests/fuzz/qnm_fuzz_$target" -max_total_time="$share" -timeout=60 -rss_limit_mb=3072 \
    -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$@" "$corpus" "$seeds" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz: $target reported a finding (whole log: $log)" >&2
    return 1
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec|Done )' "$log" >&2 || true
}

# Inputs of the targets that read from memory are kept small: the seeds fit,
# and each input costs milliseconds, not a decoding of megabytes.
passed=0 failed=0
for target in "${targets[@]}"; do
  dict=$root/tests/fuzz/$target.dict seeds=$build/fuzz-seeds/$target
  case $target in
  line) options=(-max_len=4096) ;;
  media) options=(-max_len=65536) ;;
  still | movie | sound) options=(-max_len=16384) ;;
  esac
  share=$((seconds * weight[$target] / weights))
  ((share > 0)) || share=1
  if run "$target" "$share" "$seeds" -dict="$dict" "${options[@]}"; then ((passed += 1)); else ((failed += 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
