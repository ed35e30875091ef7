/* Part of the example hosts: makes the installed CMap files reachable.
 * A CJK font names a predefined CMap (such as 90ms-RKSJ-V) whose file the
 * library reads from the folders of the global option searchpath; without
 * them every document-level font query of such a document fails.  Debian's
 * poppler-data installs one folder per character collection under
 * /usr/share/poppler/cMap; when that exists, the host adds its folders.
 * Needs glob(): the including file defines _POSIX_C_SOURCE first. */
#ifndef ZORV_CMAPS_H
#define ZORV_CMAPS_H

#include <glob.h>
#include <stdlib.h>
#include <string.h>

#include "zorvlib.h"

#define ZORV_CMAP_FOLDERS "/usr/share/poppler/cMap/*"

/* Sets searchpath to the installed CMap folders, if any; call it inside a
 * try block (ZORV_set_option raises on a bad list). */
static void zorv_use_installed_cmaps(ZORV *p)
{
    glob_t g;
    if (glob(ZORV_CMAP_FOLDERS, GLOB_MARK, NULL, &g) != 0) return;
    size_t size = sizeof "searchpath={}";
    for (size_t i = 0; i < g.gl_pathc; i++) size += strlen(g.gl_pathv[i]) + 3;
    char *option = (char *)malloc(size);
    if (option != NULL) {
        size_t n = 0, dirs = 0;
        strcpy(option, "searchpath={");
        n = strlen(option);
        for (size_t i = 0; i < g.gl_pathc; i++) {
            /* GLOB_MARK ends folders with a slash; the library adds its own */
            size_t len = strlen(g.gl_pathv[i]);
            if (len < 2 || g.gl_pathv[i][len - 1] != '/') continue;
            option[n++] = '{';
            memcpy(option + n, g.gl_pathv[i], len - 1);
            n += len - 1;
            option[n++] = '}';
            option[n++] = ' ';
            dirs++;
        }
        strcpy(option + n, "}");
        if (dirs > 0) ZORV_set_option(p, option);
        free(option);
    }
    globfree(&g);
}

#endif
