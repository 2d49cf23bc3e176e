#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest: once on the normal build
# (with the valgrind memcheck run), once more on a build with AddressSanitizer
# and UndefinedBehaviorSanitizer, and the tests of the writer, exporter and
# sound-decoding threads on a build with ThreadSanitizer; last, the fuzz targets run for
# a minute between them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# setup.sh names every switch, so build/ gets its tests even when the run
# command configured it without them; a CTest run that finds no test fails.
./scripts/setup.sh build
(cd build && ctest --output-on-failure --no-tests=error -j"$jobs")

./scripts/setup.sh build-asan -DQNM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
  export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-asan && ctest --output-on-failure --no-tests=error -j"$jobs"
)

./scripts/setup.sh build-tsan -DQNM_THREAD_SANITIZE=ON
(
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:print_suppressions=0
  cd build-tsan && ctest --output-on-failure --no-tests=error -j"$jobs" -R 'MovieWriter|MovieExporter|Process\.|Encode\.|ResolveSource|Audio|FrameSource|FrameCache|EditorAccess'
)

./scripts/fuzz.sh 60
