#!/usr/bin/env bash
# Keeps the layers: core < output < reader < rewrite < query, sign < api
# (query and sign are siblings).  Three checks, none with exceptions:
#  - symbols: no undefined symbol of a static library (nm -u, less what the
#    library defines itself) may be defined by a library of a higher or
#    sibling layer;
#  - includes: a source file of a layer folder includes headers of its own
#    folder and of lower layers only (include/ belongs to the api layer);
#  - include paths: the compilations of a layer and of its tests
#    (compile_commands.json) see of the source tree only their own folder
#    and lower ones, so no bridge in the build outlives the calls it serves.
# Usage: layers.sh SOURCE_DIR BUILD_DIR [PATH_TO_LIBRARY]
set -u
export LC_ALL=C

if [ $# -lt 2 ]; then
    echo "usage: $0 SOURCE_DIR BUILD_DIR [LIBRARY]" >&2
    exit 2
fi
src=$1
build=$2

# Layer of each folder; libraries are named zorv_<folder>.
layers="core output reader rewrite query sign api"
declare -A level=([core]=0 [output]=1 [reader]=2 [rewrite]=3 [query]=4 [sign]=4 [api]=5)
# 0 when a unit of layer $1 may use one of layer $2 (its own or a lower one).
may_use() {
    [ "$1" = "$2" ] || [ "${level[$2]}" -lt "${level[$1]}" ]
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bad=0

# ---- symbols -------------------------------------------------------------
for name in $layers; do
    lib=$build/libzorv_$name.a
    if [ ! -f "$lib" ]; then
        echo "layers: static library '$lib' not found" >&2
        exit 1
    fi
    # Defined external symbols (weak ones too: a weak definition above is
    # still code the lower library needs).
    if ! nm -g --defined-only -P "$lib" > "$work/$name.nmdef" 2>/dev/null; then
        echo "layers: nm failed on '$lib'" >&2
        exit 1
    fi
    awk 'NF >= 2 && $2 !~ /^[Uwv]$/ { print $1 }' "$work/$name.nmdef" | sort -u > "$work/$name.def"
    # Undefined symbols with the member that needs them: "symbol member".
    if ! nm -u -A -P "$lib" > "$work/$name.nmund" 2>/dev/null; then
        echo "layers: nm -u failed on '$lib'" >&2
        exit 1
    fi
    awk 'NF >= 2 {
             m = $1; sub(/:$/, "", m); sub(/.*\[/, "", m); sub(/\]$/, "", m)
             print $2, m
         }' "$work/$name.nmund" | sort -u > "$work/$name.und"
done

nsym=0
ndown=0
for low in $layers; do
    # What the library needs from outside itself.
    join -v 1 "$work/$low.und" "$work/$low.def" > "$work/$low.ext"
    for high in $layers; do
        if may_use "$low" "$high"; then
            [ "$low" = "$high" ] ||
                ndown=$((ndown + $(join "$work/$low.ext" "$work/$high.def" | wc -l)))
            continue
        fi
        while read -r sym member; do
            [ -n "$sym" ] || continue
            echo "layers: $low ($member) uses $(echo "$sym" | c++filt) of $high"
            nsym=$((nsym + 1))
        done < <(join "$work/$low.ext" "$work/$high.def")
    done
done
# The libraries above core do call the ones below: seeing none means the
# symbol tables were not read.
if [ $ndown -eq 0 ]; then
    echo "layers: no library uses a lower one: nm output not understood" >&2
    exit 1
fi
echo "layers: $nsym upward or sibling symbol uses ($ndown downward ones)"
[ $nsym -eq 0 ] || bad=1

# ---- includes ------------------------------------------------------------
# Folders holding a header of each name (include/ is the api layer's).
declare -A home
for dir in core output reader rewrite query sign api include; do
    [ -d "$src/$dir" ] || continue
    for h in "$src/$dir"/*.h; do
        [ -f "$h" ] || continue
        n=$(basename "$h")
        t=$dir
        [ "$t" = include ] && t=api
        home[$n]="${home[$n]:-} $t"
    done
done
ninc=0
for dir in $layers; do
    [ -d "$src/$dir" ] || continue
    for f in "$src/$dir"/*.c "$src/$dir"/*.cpp "$src/$dir"/*.h; do
        [ -f "$f" ] || continue
        while read -r inc; do
            case $inc in
                */*) targets=${inc%%/*} ;;
                *) targets=${home[$inc]:-} ;;
            esac
            [ -n "$targets" ] || continue # a system or generated header
            # A name also found in the own folder is the own header; of
            # several folders the compiler may take any, so one allowed
            # folder is enough.
            ok=0
            for t in $targets; do
                if may_use "$dir" "$t"; then
                    ok=1
                fi
            done
            if [ $ok -eq 0 ]; then
                echo "layers: $dir/$(basename "$f") includes \"$inc\" (${targets# }/)"
                ninc=$((ninc + 1))
            fi
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
    done
done
echo "layers: $ninc upward or sibling includes"
[ $ninc -eq 0 ] || bad=1

# ---- include paths -------------------------------------------------------
# Every compilation of a layer's unit or test sees, of the source tree, only
# its own folder, lower layers' folders, include/ for the api layer and
# tests/ for a test: no source root, no folder above.
if [ ! -f "$build/compile_commands.json" ]; then
    echo "layers: $build/compile_commands.json not found" >&2
    exit 1
fi
if ! python3 - "$src" "$build" <<'PYEOF'
import json, os, shlex, sys
src, build = (os.path.realpath(p) for p in sys.argv[1:3])
level = {'core': 0, 'output': 1, 'reader': 2, 'rewrite': 3, 'query': 4, 'sign': 4, 'api': 5}
def may_use(a, b):
    return a == b or level[b] < level[a]
seen = {}  # (folder of the unit, offending path) -> number of units
for entry in json.load(open(os.path.join(build, 'compile_commands.json'))):
    f = os.path.realpath(os.path.join(entry['directory'], entry['file']))
    rel = os.path.relpath(f, src).split(os.sep)
    test = rel[0] == 'tests'
    layer = rel[1] if test and len(rel) > 2 else rel[0]
    if layer not in level:
        continue
    args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    dirs = []
    for i, a in enumerate(args):
        for flag in ('-I', '-isystem', '-iquote'):
            if a == flag and i + 1 < len(args):
                dirs.append(args[i + 1])
            elif a.startswith(flag) and len(a) > len(flag):
                dirs.append(a[len(flag):])
    for d in dirs:
        d = os.path.realpath(os.path.join(entry['directory'], d))
        if d == build or d.startswith(build + os.sep):
            continue
        if d != src and not d.startswith(src + os.sep):
            continue
        r = os.path.relpath(d, src).split(os.sep)
        ok = (len(r) == 1 and r[0] in level and may_use(layer, r[0])) or \
             (r == ['include'] and layer == 'api') or (r == ['tests'] and test)
        if not ok:
            key = (os.path.dirname(os.path.relpath(f, src)), os.path.relpath(d, src))
            seen[key] = seen.get(key, 0) + 1
for (folder, d), n in sorted(seen.items()):
    print(f"layers: {n} units of {folder}/ are compiled with -I{d}")
print(f"layers: {len(seen)} include paths outside the layer")
sys.exit(1 if seen else 0)
PYEOF
then
    bad=1
fi

if [ $bad -ne 0 ]; then
    echo "layers: FAILED" >&2
    exit 1
fi
echo "layers: ok"
exit 0
