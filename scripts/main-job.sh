#!/usr/bin/env bash
# The main job: install the packages, build the library and the example
# hosts in build (no test program: ZORV_TESTS=OFF; scripts/test.sh turns
# them on in the same tree), then write an
# optimized copy of a PDF (the shipped sample, made by
# scripts/make-sample.py, unless a file is named) and report what the copy
# did: main-job.sh [input.pdf [output.pdf]].
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
input=${1:-$top/examples/sample.pdf}
output=${2:-$top/out/$(basename "${input%.pdf}")-optimized.pdf}
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$top/build" -DZORV_TESTS=OFF
mkdir -p "$(dirname "$output")"
"$top/build/zorv_copy" "$input" "$output" "optimize=all"
echo "Optimized copy of $input written to $output"
