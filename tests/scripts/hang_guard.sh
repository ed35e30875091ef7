#!/usr/bin/env bash
# Every test of the build tree has the one wall-clock limit the README
# names, the hang guard (README: "TIMEOUT N"), and that guard is an hour or
# more: no test's verdict may depend on how busy the machine is.
# Usage: hang_guard.sh SOURCE_DIR BUILD_DIR [LIBRARY]
set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 SOURCE_DIR BUILD_DIR [LIBRARY]" >&2
    exit 2
fi
src=$1
build=$2

guard=$(grep -o 'TIMEOUT [0-9]\+' "$src/README.md" | head -n 1 | awk '{ print $2 }')
if [ -z "$guard" ]; then
    echo "hang_guard: README.md names no hang guard ('TIMEOUT N')" >&2
    exit 1
fi
if [ "$guard" -lt 3600 ]; then
    echo "hang_guard: README.md names a hang guard of $guard s, less than an hour" >&2
    exit 1
fi

json=$(cd "$build" && ctest --show-only=json-v1) || {
    echo "hang_guard: ctest cannot list the tests of $build" >&2
    exit 1
}
# One line per test whose TIMEOUT is missing or differs from the guard.
bad=$(python3 -c '
import json, sys
guard = float(sys.argv[1])
tests = json.load(sys.stdin)["tests"]
for t in tests:
    limits = [p["value"] for p in t.get("properties", []) if p["name"] == "TIMEOUT"]
    if limits != [guard]:
        print("%s: %s" % (t["name"], limits[0] if limits else "no TIMEOUT"))
' "$guard" <<<"$json") || {
    echo "hang_guard: could not read ctest's list" >&2
    exit 1
}
if [ -n "$bad" ]; then
    echo "hang_guard: tests whose wall-clock limit is not the README's hang guard of $guard s:" >&2
    echo "$bad" >&2
    exit 1
fi
echo "hang_guard: the wall-clock limit of every test is the hang guard of $guard s"
