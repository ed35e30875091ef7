#!/usr/bin/env bash
# Checks the installed copy of the library the way a host project uses it:
# installs a build tree into a scratch prefix (cmake --install), builds the
# example host examples/zorv_copy.c against that copy through
# pkg-config --cflags --libs, as strict C99, and copies the shipped sample
# PDF with it.  Usage: install-check.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}

fail() {
    echo "install-check: $*" >&2
    exit 1
}

for tool in cmake pkg-config cc; do
    command -v "$tool" >/dev/null || fail "$tool not found (scripts/install-deps.sh installs it)"
done
[ -f "$build/CMakeCache.txt" ] || fail "no build tree in $build"

work=$(mktemp -d /tmp/zorv_install_XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log" ||
    fail "cmake --install failed: $(tail -n 5 "$work/install.log")"

pc=$(find "$prefix" -name zorv.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "no zorv.pc installed under $prefix"
export PKG_CONFIG_PATH=$(dirname "$pc")
flags=$(pkg-config --cflags --libs zorv) || fail "pkg-config does not know zorv"
libdir=$(pkg-config --variable=libdir zorv)
case $libdir in
    "$prefix"/*) ;;
    *) fail "zorv.pc names libdir $libdir, not the installed prefix $prefix" ;;
esac
[ -f "$(pkg-config --variable=includedir zorv)/zorvlib.h" ] || fail "zorvlib.h not installed"

# The host sees nothing of the source tree: the header and the library come
# from the installed copy only.
# shellcheck disable=SC2086
cc -std=c99 -pedantic -Werror -Wall -Wextra -o "$work/zorv_copy" "$top/examples/zorv_copy.c" \
    $flags -Wl,-rpath,"$libdir" || fail "examples/zorv_copy.c does not build against the installed copy"
used=$(ldd "$work/zorv_copy" | awk '/libZORV_dotnet_native/ { print $3 }')
[ "$used" = "$libdir/libZORV_dotnet_native.so" ] ||
    fail "the example loads '$used' instead of the installed library"

"$work/zorv_copy" "$top/examples/sample.pdf" "$work/copy.pdf" > "$work/run.log" 2>&1 ||
    fail "the example failed: $(cat "$work/run.log")"
head -c 5 "$work/copy.pdf" | grep -q '%PDF-' || fail "the example wrote no PDF"
if command -v qpdf >/dev/null; then
    qpdf --check "$work/copy.pdf" > "$work/qpdf.log" 2>&1 ||
        fail "qpdf --check rejects the copy: $(tail -n 5 "$work/qpdf.log")"
fi
echo "install-check: PASS: zorv_copy built with pkg-config against the copy installed in a scratch prefix and copied examples/sample.pdf"
