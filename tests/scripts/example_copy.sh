#!/usr/bin/env bash
# Runs the example host on the shipped sample as the main job does: the
# optimized copy must be smaller than the sample, pass qpdf --check and
# report merged duplicates.  A copy whose output cannot be written whole
# (a file-size limit, a full device) must exit nonzero and leave no output.
# Also checks that the sample is what its generator writes.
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
# A copy whose last block cannot be written fails and leaves no output: a
# file-size limit (ulimit -f counts 1024-byte blocks) just below the
# output's size cuts only the block that stdio writes at the close; SIGXFSZ
# is ignored, so the write fails with EFBIG instead of ending the host.
limit=$(( (out - 1) / 1024 ))
if ( trap '' XFSZ; ulimit -f "$limit" && exec "$host" "$sample" "$work/cut.pdf" "optimize=all" ) \
        > "$work/cut.txt" 2>&1; then
    cat "$work/cut.txt" >&2
    echo "example_copy: a copy whose last block could not be written exits 0" >&2
    fail=1
elif ! grep -q "error 1057 .*'$work/cut.pdf'" "$work/cut.txt"; then
    cat "$work/cut.txt" >&2
    echo "example_copy: a copy whose last block could not be written does not report 1057" >&2
    fail=1
elif [ -e "$work/cut.pdf" ]; then
    echo "example_copy: a copy whose last block could not be written left its output" >&2
    fail=1
fi

# The same on a device that is always full, named as the output and as
# standard output (root only: made in the scratch folder, never the real
# one); the device stays.
if mknod "$work/full" c 1 7 2>/dev/null && (: > "$work/full") 2>/dev/null; then
    if "$host" "$sample" "$work/full" > /dev/null 2>&1; then
        echo "example_copy: a copy into a full device exits 0" >&2
        fail=1
    fi
    if "$host" "$sample" - > "$work/full" 2>/dev/null; then
        echo "example_copy: a copy to standard output on a full device exits 0" >&2
        fail=1
    fi
    if [ ! -c "$work/full" ]; then
        echo "example_copy: the full device is gone" >&2
        fail=1
    fi
else
    echo "example_copy: no device can be made here, full-device rows skipped"
fi

[ $fail -eq 0 ] && echo "example_copy: ok"
exit $fail
