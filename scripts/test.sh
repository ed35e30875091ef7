#!/usr/bin/env bash
# The test command: builds and runs every test, first in the normal build
# (followed by the check of the installed copy), then with AddressSanitizer
# and UndefinedBehaviorSanitizer.  The corpus tests judge a fixed set of
# files per corpus group, each group its own ctest entry: the normal build
# the full set, the slower sanitizer build the smaller fixed selection that
# ZORV_QUICK=1 names (ZORV_QUICK=0 bash scripts/test.sh judges the full set
# there too).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$top/scripts/build.sh" "$top/build" -DZORV_TESTS=ON
(cd "$top/build" && ctest --output-on-failure -j "$jobs")
# The installed copy, used by a host through pkg-config.
bash "$top/scripts/install-check.sh" "$top/build"
export ZORV_QUICK=${ZORV_QUICK-1}
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
bash "$top/scripts/build.sh" "$top/build-asan" -DZORV_TESTS=ON -DZORV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd "$top/build-asan" && ctest --output-on-failure -j "$jobs")
