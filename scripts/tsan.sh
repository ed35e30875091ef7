#!/usr/bin/env bash
# ThreadSanitizer run of the threaded tests: builds the library and the API
# test program with -fsanitize=thread in build-tsan and runs the tests of
# many library objects in many threads; any report fails the run.
# tsan.sh [gtest filter]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
filter=${1:-'ZvxThreads.*'}
cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_TSAN=ON >/dev/null
cmake --build "$top/build-tsan" -j "$(nproc)" --target test_api
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$top/build-tsan/tests/test_api" --gtest_filter="$filter"
