#!/usr/bin/env bash
# Runs the example host on the shipped sample as the main job does: the
# optimized copy must be smaller than the sample, pass qpdf --check and
# report merged duplicates.  Also checks that the sample is what its
# generator writes.
# Usage: example_copy.sh SOURCE_DIR BUILD_DIR PATH_TO_LIBRARY
set -u

if [ $# -ne 3 ]; then
    echo "usage: $0 SOURCE_DIR BUILD_DIR LIBRARY" >&2
    exit 2
fi
src=$1
build=$2
sample=$src/examples/sample.pdf
host=$build/zorv_copy
if [ ! -x "$host" ]; then
    echo "example_copy: example host '$host' not built" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

if ! python3 "$src/scripts/make-sample.py" "$work/made.pdf" >/dev/null; then
    echo "example_copy: the sample generator failed" >&2
    fail=1
elif ! cmp -s "$work/made.pdf" "$sample"; then
    echo "example_copy: examples/sample.pdf differs from what scripts/make-sample.py writes" >&2
    fail=1
fi

if ! "$host" "$sample" "$work/out.pdf" "optimize=all" > "$work/report.txt"; then
    echo "example_copy: the example host failed" >&2
    exit 1
fi
cat "$work/report.txt"
in=$(stat -c %s "$sample")
out=$(stat -c %s "$work/out.pdf")
if [ "$out" -ge "$in" ]; then
    echo "example_copy: the optimized copy ($out bytes) is not smaller than the sample ($in bytes)" >&2
    fail=1
fi
if ! grep -q "output: .*, $out bytes" "$work/report.txt"; then
    echo "example_copy: the report does not give the output size $out" >&2
    fail=1
fi
merged=$(sed -n 's/.* \([0-9][0-9]*\) duplicates merged$/\1/p' "$work/report.txt")
if [ -z "$merged" ] || [ "$merged" -eq 0 ]; then
    echo "example_copy: no merged duplicates reported" >&2
    fail=1
fi
if command -v qpdf >/dev/null; then
    if ! qpdf --check "$work/out.pdf" > "$work/qpdf.txt" 2> "$work/qpdf.err"; then
        cat "$work/qpdf.txt" "$work/qpdf.err" >&2
        echo "example_copy: qpdf --check fails on the optimized copy" >&2
        fail=1
    fi
else
    echo "example_copy: qpdf not installed, structure check skipped"
fi
[ $fail -eq 0 ] && echo "example_copy: ok"
exit $fail
