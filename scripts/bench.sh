#!/usr/bin/env bash
# Benchmark of whole-document rewrites: every file of the corpus folder
# large/ is written by the example host (zorv_copy) with default options,
# with object streams and with optimize=all, and beside each by a reference
# tool (qpdf plain, qpdf --object-streams=generate, mutool clean -gggg).
# Prints wall time, peak memory (GNU time -v) and output size of both and
# the ratios library / reference.
#
#     scripts/bench.sh [build-dir] [corpus-dir]
#
# The build directory must hold zorv_copy (cmake --build <dir> --target
# zorv_copy); the corpus defaults to ../shared/corpus next to the sources.
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
corpus=${2:-$src/../shared/corpus}
copy=$build/zorv_copy

for tool in /usr/bin/time qpdf mutool; do
    if ! command -v "$tool" >/dev/null; then
        echo "bench.sh: $tool not found (scripts/install-deps.sh installs it)" >&2
        exit 2
    fi
done
if [ ! -x "$copy" ]; then
    echo "bench.sh: $copy not found; build the zorv_copy target first" >&2
    exit 2
fi
if [ ! -d "$corpus/large" ]; then
    echo "bench.sh: corpus folder $corpus/large not found" >&2
    exit 2
fi

work=$(mktemp -d /tmp/zorv_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT

# measure <label> <command...>: runs the command under GNU time; sets
# secs, kb and rc.
measure() {
    local log=$work/time.log
    /usr/bin/time -v -o "$log" "$@" >/dev/null 2>"$work/stderr.log"
    rc=$?
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {
        n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$log")
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
    [ -n "$secs" ] || secs=0
    [ -n "$kb" ] || kb=0
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'
}

# The library's three modes and the reference tool each is set against.
modes=("default|" "objstm|objectstreams=all" "optimize|optimize={all}")
refs=("qpdf" "qpdf-objstm" "mutool-gggg")

printf '%-44s %-9s %8s %8s %10s  %-12s %8s %8s %10s  %6s %6s %6s\n' \
    file mode "time s" "mem MB" "size" reference "time s" "mem MB" "size" t-rat m-rat s-rat
failures=0
for in in "$corpus"/large/*.pdf; do
    name=$(basename "$in")
    # encrypted files are opened with the owner password of the manifest
    pw=$(awk -F'\t' -v p="large/$name" '$1 == p { print $6 }' "$corpus/MANIFEST.tsv" 2>/dev/null |
        tr -d '\r' | sed -n 's/.*owner=\([^ ]*\).*/\1/p')
    openopts="" qpw=() mpw=()
    if [ -n "$pw" ]; then
        openopts="password={$pw}" qpw=(--password="$pw") mpw=(-p "$pw")
    fi
    for i in 0 1 2; do
        label=${modes[$i]%%|*}
        opts=${modes[$i]#*|}
        out=$work/zorv.pdf
        rm -f "$out"
        measure "$copy" "$in" "$out" "$opts" "$openopts"
        zs=$secs zk=$kb zrc=$rc
        zsize=$(stat -c %s "$out" 2>/dev/null || echo 0)

        ref=$work/ref.pdf
        rm -f "$ref"
        case ${refs[$i]} in
        qpdf) measure qpdf "${qpw[@]}" "$in" "$ref" ;;
        qpdf-objstm) measure qpdf "${qpw[@]}" --object-streams=generate "$in" "$ref" ;;
        mutool-gggg) measure mutool clean "${mpw[@]}" -gggg "$in" "$ref" ;;
        esac
        rs=$secs rk=$kb
        rsize=$(stat -c %s "$ref" 2>/dev/null || echo 0)

        status=""
        if [ "$zrc" != 0 ]; then
            status="  (zorv_copy failed: $(head -c 120 "$work/stderr.log" | tr '\n' ' '))"
            failures=$((failures + 1))
        fi
        printf '%-44s %-9s %8.2f %8.1f %10s  %-12s %8.2f %8.1f %10s  %6s %6s %6s%s\n' \
            "${name:0:44}" "$label" "$zs" "$(awk -v k="$zk" 'BEGIN{print k/1024}')" "$zsize" \
            "${refs[$i]}" "$rs" "$(awk -v k="$rk" 'BEGIN{print k/1024}')" "$rsize" \
            "$(ratio "$zs" "$rs")" "$(ratio "$zk" "$rk")" "$(ratio "$zsize" "$rsize")" "$status"
    done
done
exit $((failures > 0))
