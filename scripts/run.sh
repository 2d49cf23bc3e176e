#!/usr/bin/env bash
# Sets up and builds, then runs the helper on this shell's standard input and
# output.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh build -DQNM_TESTS=OFF
exec ./build/quillbeck-native-media
