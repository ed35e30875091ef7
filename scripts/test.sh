#!/usr/bin/env bash
# The test command: builds and runs every test, first in the normal build
# (followed by the check of the installed copy), then with AddressSanitizer
# and UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$top/scripts/build.sh" "$top/build"
(cd "$top/build" && ctest --output-on-failure -j "$jobs")
# The installed copy, used by a host through pkg-config.
bash "$top/scripts/install-check.sh" "$top/build"
# Corpus-wide tests take a smaller sample in the slower sanitizer build.
export ZORV_QUICK=1
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
bash "$top/scripts/build.sh" "$top/build-asan" -DZORV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd "$top/build-asan" && ctest --output-on-failure -j "$jobs")
