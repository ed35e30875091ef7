#!/usr/bin/env bash
# Checks the dynamic symbol table of the shared library: only the exported
# interface may be visible (ZORV_*, the *_csharp entry points, the binding
# functions zorv_jbuf, zorv_exit_try, zorv_catch, zorv_rethrow, zorv_throw)
# plus the linker's own _init, _fini, _edata, _end and __bss_start.
# Usage: exports.sh SOURCE_DIR BUILD_DIR PATH_TO_LIBRARY
set -u

if [ $# -ne 3 ]; then
    echo "usage: $0 SOURCE_DIR BUILD_DIR LIBRARY" >&2
    exit 2
fi
lib=$3
if [ ! -f "$lib" ]; then
    echo "exports: library '$lib' not found" >&2
    exit 1
fi

if ! syms=$(nm -D --defined-only "$lib"); then
    echo "exports: nm failed on '$lib'" >&2
    exit 1
fi

bad=0
count=0
while read -r _addr _type name; do
    [ -n "${name:-}" ] || continue
    name=${name%%@*}            # drop a symbol version
    count=$((count + 1))
    case $name in
        ZORV_* | *_csharp) ;;
        zorv_jbuf | zorv_exit_try | zorv_catch | zorv_rethrow | zorv_throw) ;;
        _init | _fini | _edata | _end | __bss_start) ;;
        *)
            echo "exports: unexpected exported symbol: $name" >&2
            bad=1
            ;;
    esac
done <<< "$syms"

if [ $bad -ne 0 ]; then
    exit 1
fi
echo "exports: $count defined dynamic symbols, all allowed"
exit 0
