#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) in
# build-fuzz, makes the seeds and merges them into each target's working
# corpus, runs each target for the given time, prints executions per second
# and coverage, and keeps every finding (crash, exit, leak, timeout over 2 s,
# memory over 512 MB) minimised as a regression fixture under
# tests/fuzz-regressions/<target>/.  Exits 1 when anything was found.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]      (default: all 60)
#
# Environment: ZORV_FUZZ_DIR build folder (default build-fuzz),
# ZORV_FUZZ_PARALLEL targets fuzzed at a time (default 1; one core each),
# ZORV_FUZZ_NOBUILD=1 uses the build and seeds as they are (for runs in
# parallel), ZORV_FUZZ_JOBS build jobs, ZORV_CORPUS_DIR the shared corpus.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-all}
seconds=${2:-60}
dir=${ZORV_FUZZ_DIR:-$top/build-fuzz}
corpus_src=${ZORV_CORPUS_DIR:-$top/../shared/corpus}
jobs=${ZORV_FUZZ_JOBS:-$(nproc)}
# One input: at most 2 s and 512 MB; inputs up to 64 KB.
limits=(-timeout=2 -rss_limit_mb=512 -malloc_limit_mb=512 -max_len=65536)

if [ "${ZORV_FUZZ_NOBUILD:-0}" != 1 ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORV_FUZZ=ON -DZORV_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { tail -30 "$dir/build.log"; exit 2; }
  rm -rf "$dir/seeds"
  python3 "$top/fuzz/make_seeds.py" "$dir/seeds" "$corpus_src" >"$dir/seeds.log"
fi

if [ "$target" = all ]; then
  mapfile -t targets <"$dir/fuzz/targets.txt"
else
  targets=("$target")
fi

# A 32 MB quarantine still catches a use after free within one input, and
# lets the allocator reuse memory between inputs: with the default 256 MB
# every input runs on fresh pages, several times slower, and the quarantine
# counts against the 512 MB limit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=32}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

dict_of() {
  case $1 in
    pdf_read|pdf_copy|krux_walk|filter_*) echo "-dict=$top/fuzz/pdf.dict" ;;
    xmp) echo "-dict=$top/fuzz/xmp.dict" ;;
    optlist) echo "-dict=$top/fuzz/optlist.dict" ;;
    krux_path) echo "-dict=$top/fuzz/krux.dict" ;;
  esac
}

# One target: merge the seeds in (first run only), fuzz, keep what it finds.
# Writes the target's summary line to logs/<target>.summary; returns 1 when
# anything was found.
fuzz_one() {
  local t=$1 bin=$dir/fuzz/$1 work=$dir/corpus/$1 art=$dir/findings/$1 log=$dir/logs/$1.log
  local keep=$top/tests/fuzz-regressions/$1 dict before rc execs runs cov ft status a kind small sum
  mkdir -p "$work" "$art" "$dir/logs" "$dir/seeds/$t"
  dict=$(dict_of "$t")
  before=$(ls "$art" | wc -l)
  # The seeds enter the working corpus once, minimised to what adds coverage;
  # a seed that fails on the way is a finding like any other.
  if [ -z "$(ls -A "$work")" ]; then
    "$bin" -merge=1 "${limits[@]}" $dict -artifact_prefix="$art/" "$work" "$dir/seeds/$t" \
      >"$dir/logs/$t.merge.log" 2>&1 || true
  fi
  # The kept findings are read as a second corpus folder: the clang build
  # replays them first (its sanitizers see more than the g++ replay's).
  local extra=()
  [ -d "$keep" ] && extra=("$keep")
  set +e
  "$bin" "${limits[@]}" $dict -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$art/" "$work" "${extra[@]}" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  status=ok
  if [ "$rc" != 0 ] || [ "$(ls "$art" | wc -l)" != "$before" ]; then
    status="FINDING (exit $rc)"
    grep -h -m1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|FUZZ FINDING' \
      "$dir/logs/$t.merge.log" "$log" >&2 || true
    # Keep each finding, minimised where it reproduces, as a fixture.
    mkdir -p "$keep"
    for a in "$art"/*; do
      [ -f "$a" ] || continue
      kind=$(basename "$a" | cut -d- -f1)
      small=$a.min
      # at most two minutes of minimising (it goes on while it gains)
      timeout 120 "$bin" "${limits[@]}" -minimize_crash=1 -max_total_time=30 \
        -exact_artifact_path="$small" "$a" >"$log.min" 2>&1 || true
      [ -s "$small" ] || small=$a
      sum=$(sha1sum "$small" | cut -c1-12)
      cp "$small" "$keep/$kind-$sum"
      echo "$t: kept $keep/$kind-$sum ($(stat -c %s "$small") bytes)" >&2
      rm -f "$a" "$a.min"
    done
  fi
  printf '%-18s %8s exec/s %10s runs  cov %6s  ft %6s  %s\n' "$t" "${execs:-?}" \
    "${runs:-?}" "${cov:-?}" "${ft:-?}" "$status" >"$dir/logs/$t.summary"
  echo "$t: ${execs:-?} exec/s, cov ${cov:-?}, $status"
  [ "$status" = ok ]
}

# Targets run $parallel at a time (one fuzzing process each).
parallel=${ZORV_FUZZ_PARALLEL:-1}
running=0
for t in "${targets[@]}"; do
  [ -x "$dir/fuzz/$t" ] || { echo "no fuzz target $t" >&2; exit 2; }
  rm -f "$dir/logs/$t.summary"
done
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait || true

npass=0
nfail=0
summary=""
for t in "${targets[@]}"; do
  line=$(cat "$dir/logs/$t.summary" 2>/dev/null || printf '%-18s did not finish' "$t")
  summary+=$line$'\n'
  case $line in *" ok") npass=$((npass + 1)) ;; *) nfail=$((nfail + 1)) ;; esac
done
found=0
[ "$nfail" = 0 ] || found=1

echo "---- fuzzing, $seconds s per target ----"
printf '%s' "$summary"
echo "fuzz: $npass passed, $nfail failed"
if [ "$found" = 1 ]; then
  echo "fuzzing found faults; the inputs are kept under tests/fuzz-regressions/" >&2
  exit 1
fi
