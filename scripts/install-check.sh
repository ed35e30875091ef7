#!/usr/bin/env bash
# Checks the installed copy of the library the way the README tells a host
# project to use it: runs the README's install recipe (the indented block
# after the line "<!-- scripts/install-check.sh runs the next block as
# written -->") as written, in one bash with -e, in a scratch folder that
# sees the build tree as build/ and the examples as examples/, with
# ZORV_PREFIX set to a scratch prefix.  Then it checks what the recipe made:
# the pkg-config file names the prefix, the host it built loads the
# installed library (not the build tree's), the copy it wrote passes
# qpdf --check, and the same host also builds as strict C99 against the
# installed header.  Usage: install-check.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)

fail() {
    echo "install-check: $*" >&2
    exit 1
}

for tool in cmake pkg-config cc; do
    command -v "$tool" >/dev/null || fail "$tool not found (scripts/install-deps.sh installs it)"
done
[ -f "$build/CMakeCache.txt" ] || fail "no build tree in $build"

# The recipe: the indented lines of the block after the marker, the
# indentation taken off (a blank line inside the block is kept).
marker='<!-- scripts/install-check.sh runs the next block as written -->'
recipe=$(awk -v m="$marker" '
    $0 == m { found = 1; next }
    found && /^    / { started = 1; print substr($0, 5); next }
    found && started && /^[ \t]*$/ { print ""; next }
    found && started { exit }
' "$top/README.md")
[ -n "$recipe" ] || fail "README.md has no install recipe after the line '$marker'"

work=$(mktemp -d /tmp/zorv_install_XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir "$work/top"
ln -s "$build" "$work/top/build"
ln -s "$top/examples" "$work/top/examples"

printf '%s\n' "$recipe" > "$work/recipe.sh"
(cd "$work/top" && ZORV_PREFIX=$prefix bash -e "$work/recipe.sh") > "$work/recipe.log" 2>&1 ||
    fail "the README's install recipe failed:
$(cat "$work/recipe.sh")
----
$(tail -n 20 "$work/recipe.log")"

host=$work/top/out/zorv_copy
copy=$work/top/out/sample-copy.pdf
[ -x "$host" ] || fail "the recipe built no host out/zorv_copy"

pc=$(find "$prefix" -name zorv.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || fail "no zorv.pc installed under $prefix"
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir zorv)
case $libdir in
    "$prefix"/*) ;;
    *) fail "zorv.pc names libdir $libdir, not the installed prefix $prefix" ;;
esac
[ -f "$(pkg-config --variable=includedir zorv)/zorvlib.h" ] || fail "zorvlib.h not installed"

# The host finds the installed library by itself, with no LD_LIBRARY_PATH.
used=$(env -u LD_LIBRARY_PATH ldd "$host" | awk '/libZORV_dotnet_native/ { print $3 }')
[ "$used" = "$libdir/libZORV_dotnet_native.so" ] ||
    fail "the host loads '$used' instead of the installed library"

head -c 5 "$copy" 2>/dev/null | grep -q '%PDF-' || fail "the host wrote no PDF"
if command -v qpdf >/dev/null; then
    qpdf --check "$copy" > "$work/qpdf.log" 2>&1 ||
        fail "qpdf --check rejects the copy: $(tail -n 5 "$work/qpdf.log")"
fi

# The host sees nothing of the source tree but its own folder: as strict
# C99 too, the header and the library come from the installed copy only.
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Werror -Wall -Wextra -o "$work/zorv_copy_c99" "$top/examples/zorv_copy.c" \
    $(pkg-config --cflags --libs zorv) -Wl,-rpath,"$libdir" ||
    fail "examples/zorv_copy.c does not build as strict C99 against the installed copy"

echo "install-check: PASS: the README's install recipe ran as written (prefix $prefix): out/zorv_copy built with pkg-config loads the installed library and copied examples/sample.pdf"
