#!/usr/bin/env bash
# Installs whatever the build and the tests need and is not there yet
# (Debian packages), then configures and builds into the folder given
# (default: build). Extra arguments go to CMake's configure step.
# Progress goes to standard error, so that standard output stays free.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config ffmpeg
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  liblcms2-dev libheif-dev libheif-examples libtiff-dev libwebp-dev libraw-dev libjpeg62-turbo-dev libspng-dev
  libopenexr-dev libjxl-dev librsvg2-dev libpoppler-glib-dev zlib1g-dev nlohmann-json3-dev libgtest-dev
  valgrind libtiff-tools webp imagemagick icnsutils openexr netpbm libjpeg-turbo-progs libjxl-tools librsvg2-bin poppler-utils
  libvips-tools # vips: plain CMYK JPEG fixtures, and the second anchor of bench/stills.py
  dpkg-dev file)
# dpkg-dev and file: the package test makes the Debian package (cpack -G DEB),
# whose dependencies dpkg-shlibdeps reads from the programs that file finds.
# A fuzzing build (-DQNM_FUZZ=ON) needs clang, its libFuzzer and sanitizer
# runtimes, LLVM's symbolizer for readable reports, and Python, which writes
# the DNG seed.
for argument in "$@"; do
  if [[ $argument == -DQNM_FUZZ=ON ]]; then packages+=(clang-14 libclang-rt-14-dev llvm-14 python3); fi
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

build_dir=${1:-build}
shift || true
# Every switch is named on every configure, the caller's arguments last: a
# folder configured once with other switches (the run command leaves the
# tests out) is configured as asked, not as the cache remembers.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNM_TESTS=ON -DQNM_SANITIZE=OFF \
  -DQNM_THREAD_SANITIZE=OFF -DQNM_FUZZ=OFF "$@" >&2
cmake --build "$build_dir" -j"$(nproc)" >&2
