#!/usr/bin/env bash
# Compiles a small C host against the public header as strict C99
# (-pedantic -Werror, no feature macro such as _POSIX_C_SOURCE) and links it
# with the shared library; the host then runs the try/catch macros once.
# Usage: c99_header.sh SOURCE_DIR BUILD_DIR PATH_TO_LIBRARY
set -u

if [ $# -ne 3 ]; then
    echo "usage: $0 SOURCE_DIR BUILD_DIR LIBRARY" >&2
    exit 2
fi
src=$1
lib=$3
if [ ! -f "$lib" ]; then
    echo "c99_header: library '$lib' not found" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/host.c" <<'CEOF'
#include <stdio.h>
#include <string.h>
#include "zorvlib.h"

int main(void)
{
    const ZORV_api *api = ZORV_get_api();
    ZORV *p = ZORV_new();
    volatile int caught = 0;
    if (p == NULL || api->sizeof_ZORV_api != sizeof(ZORV_api)) return 1;
    ZORV_TRY(p)
    {
        ZORV_set_option(p, "nosuchoption=true");
    }
    ZORV_CATCH(p)
    {
        caught = ZORV_get_errnum(p);
    }
    printf("caught %d: %s\n", caught, ZORV_get_errmsg(p));
    ZORV_delete(p);
    return caught == 1400 ? 0 : 1;
}
CEOF

# A sanitizer build of the library needs its runtime first in the host too.
san=""
if ldd "$lib" 2>/dev/null | grep -q libasan; then
    san="-fsanitize=address,undefined"
fi
if ! cc -std=c99 -pedantic -Werror -Wall -Wextra -I"$src/include" $san \
        -o "$work/host" "$work/host.c" "$lib" -Wl,-rpath,"$(dirname "$lib")"; then
    echo "c99_header: the public header does not compile as C99" >&2
    exit 1
fi
if ! "$work/host"; then
    echo "c99_header: the C host failed" >&2
    exit 1
fi
echo "c99_header: ok"
exit 0
