/* Example host: opens a PDF and writes a copy of it, with an option list for
 * the output (and optionally one for the input) given on the command line.
 *
 *     zorv_copy input.pdf output.pdf ["create options" ["open options"]]
 *
 * e.g. zorv_copy in.pdf out.pdf "linearize=true optimize={all}".
 * Every library exception arrives in the ZORV_CATCH block. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zorvlib.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s input.pdf output.pdf [\"create options\" [\"open options\"]]\n",
                argv[0]);
        return 2;
    }
    const char *input = argv[1];
    const char *output = argv[2];
    const char *createopts = argc > 3 ? argv[3] : "";
    const char *openopts = argc > 4 ? argv[4] : "";

    ZORV *p = ZORV_new();
    if (p == NULL) {
        fprintf(stderr, "zorv_copy: could not create the library object\n");
        return 1;
    }

    /* Read in the catch block after a jump: volatile. */
    volatile int status = 1;
    size_t size = strlen(createopts) + 32;
    char *options = (char *)malloc(size);
    if (options == NULL) {
        ZORV_delete(p);
        return 1;
    }

    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, input, 0, openopts);
        if (doc == -1) {
            fprintf(stderr, "zorv_copy: %s\n", ZORV_get_errmsg(p));
        } else {
            snprintf(options, size, "input=%d %s", doc, createopts);
            if (ZORV_create_document(p, output, 0, options) == -1) {
                fprintf(stderr, "zorv_copy: %s\n", ZORV_get_errmsg(p));
            } else {
                status = 0;
            }
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p)
    {
        fprintf(stderr, "zorv_copy: [%d] %s: %s\n", ZORV_get_errnum(p), ZORV_get_apiname(p),
                ZORV_get_errmsg(p));
        status = 1;
    }

    free(options);
    ZORV_delete(p);
    return status;
}
