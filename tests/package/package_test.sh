#!/usr/bin/env bash
# Makes the Debian package of a built tree, unpacks it into an empty folder
# and runs the helper from there: the example session, and an Ogg source that
# only the converter installed beside it can turn into WAVE. Checks what the
# package holds and that its dependencies name the media libraries.
# Everything it makes lives in a temporary folder, removed on the way out.
# Arguments: build folder, source folder, version, install folder (relative).
set -euo pipefail
build=$1 source=$2 version=$3 install_dir=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/qnm-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# CPack's own staging goes into the package folder (-B), not the build folder.
if ! (cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB"
fi
deb=$work/out/quillbeck-native-media_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $(basename "$deb") among: $(ls "$work/out")"

# Exactly the two programs, side by side.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected=$(printf './usr/%s/%s\n' "$install_dir" quillbeck-audio-convert "$install_dir" quillbeck-native-media)
[[ $files == "$expected" ]] || fail "the package holds:"$'\n'"$files"$'\n'"instead of:"$'\n'"$expected"

for field in Maintainer Section Description; do
  [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail "no $field field"
done
# Written by dpkg-shlibdeps from what the programs are linked to, and
# Poppler's library, which the helper loads when it reads its first PDF.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for package in 'libavcodec[0-9]+' 'libavformat[0-9]+' 'libavutil[0-9]+' 'libswscale[0-9]+' 'libswresample[0-9]+' \
  'liblcms2-[0-9]+' 'libheif[0-9]+' 'libtiff[0-9]+' 'libwebp[0-9]+' 'libwebpdemux[0-9]+' 'libraw[0-9]+' \
  'libjpeg62-turbo' 'libspng[0-9]+' 'libopenexr-[0-9-]+' 'libjxl[0-9.]+' 'librsvg2-[0-9]+' 'libpoppler-glib[0-9]+'; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends names no $package: $depends"
done

dpkg-deb -x "$deb" "$work/root"
folder=$work/root/usr/$install_dir
helper=$folder/quillbeck-native-media

# The example session, from the source folder, whose relative paths it uses.
(cd "$source" && "$helper" <examples/requests.jsonl >"$work/session.out" 2>"$work/session.err")
cat >"$work/session.expected" <<'REPLIES'
{"bytes":0,"codec":"avc1","duration":2,"fps":25,"h":48,"ok":true,"w":64}
{"bytes":0,"error":"message(\"No native video track\")","ok":false}
{"bytes":0,"error":"message(\"Missing path\")","ok":false}
{"bytes":0,"error":"message(\"Unknown native media operation\")","ok":false}
REPLIES
diff -u "$work/session.expected" "$work/session.out" >&2 || fail "example session"
[[ ! -s $work/session.err ]] || fail "the helper wrote to standard error: $(cat "$work/session.err")"

# Ogg sound goes through the converter beside the helper: a 32-bit float WAVE
# (format tag 3), which the helper's own route never writes.
ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a libvorbis \
  "$work/tone.ogg"
audio() { (cd "$work" && echo "{\"op\":\"audio\",\"path\":\"tone.ogg\",\"output\":\"$1\"}" | "$helper" 2>"$work/audio.err"); }
reply=$(audio tone.wav)
grep -Eq '^\{"bytes":0,"channels":2,"frames":4[0-9]{4},"ok":true,"path":"tone.wav","rate":48000\}$' <<<"$reply" ||
  fail "Ogg reply: $reply"
[[ $(od -An -tu2 -j20 -N2 "$work/tone.wav" | tr -d ' ') == 3 ]] || fail "tone.wav is not a float WAVE"
[[ ! -s $work/audio.err ]] || fail "the helper wrote to standard error: $(cat "$work/audio.err")"
# And it is that converter, not one of the build's: without it the route fails.
mv "$folder/quillbeck-audio-convert" "$work/converter-away"
reply=$(audio tone-again.wav)
[[ $reply == *'"ok":false'* ]] || fail "Ogg sound converted without the converter beside the helper: $reply"
echo "package $(basename "$deb") installs and runs"
