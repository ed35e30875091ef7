/* Command-line probe of the reader: opens a PDF file and prints its
 * properties, its cross-reference (in the layout of "qpdf --show-xref"), an
 * object, or the raw or decoded data of a stream.  For developers; not part
 * of the library. */
#define VKC_UNIT "qev_probe"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reader/qev_test_util.h"

/* Object k, or the error it raises. */
static void print_object_guarded(vkc_core *core, qev *q, int64_t k)
{
    // An error while printing one object is caught here, and its number and message are printed in
    // place of the object, so print_objects goes on with the next entry.
    VKC_TRY(core) { qt_print_object(q, k, stdout); }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        printf("error [%d] %s", vkc_get_errnum(core), vkc_get_errmsg(core));
    }
}

static void print_objects(vkc_core *core, qev *q)
{
    // Entry 0 is skipped, and only entries of type QEV_XE_FILE or QEV_XE_COS are printed.
    for (int64_t k = 1; k < qev_xref_size(q); k++) {
        int t = qev_xref_get_type(q, k, -1);
        if (t != QEV_XE_FILE && t != QEV_XE_COS) continue;
        printf("%lld: ", (long long) k);
        print_object_guarded(core, q, k);
        fputc('\n', stdout);
    }
}

static int usage(void)
{
    fprintf(stderr,
            "usage: qev_probe [--repair=force|auto|none] FILE props|xref|objs|obj N|stream N [raw|decoded]\n");
    return 2;
}

int main(int argc, char **argv)
{
    /* read after the try levels below */
    volatile int repair = QEV_REPAIR_AUTO;
    int i = 1;
    // The option is taken only as the first argument. A mode other than force or none falls back
    // to auto, so "--repair=forc" gives QEV_REPAIR_AUTO.
    if (i < argc && strncmp(argv[i], "--repair=", 9) == 0) {
        const char *m = argv[i] + 9;
        repair = strcmp(m, "force") == 0 ? QEV_REPAIR_FORCE
                 : strcmp(m, "none") == 0 ? QEV_REPAIR_NONE
                                          : QEV_REPAIR_AUTO;
        i++;
    }
    if (argc - i < 2) return usage();
    const char *file = argv[i];
    const char *cmd = argv[i + 1];
    // N is 0 when absent, and strtoll also gives 0 for text that is not a number.
    int64_t n = argc - i > 2 ? strtoll(argv[i + 2], NULL, 10) : 0;
    // Data is decoded unless the fourth word is exactly "raw", so both "stream 5" and "stream 5 x"
    // decode.
    int decoded = !(argc - i > 3 && strcmp(argv[i + 3], "raw") == 0);

    vkc_core *core = qt_core_new();
    if (core == NULL) return 3;
    qev *q = NULL;
    VKC_TRY(core) { q = qev_new(core); }
    if (VKC_CATCH(core)) return 3;
    int rc = qt_open(q, file, NULL, 0, repair);
    // A negative result always fails. A zero result fails only for commands other than xref and
    // props. If a cross-reference was still built, the command runs anyway.
    if (rc < 0 || (rc == 0 && strcmp(cmd, "xref") != 0 && strcmp(cmd, "props") != 0)) {
        fprintf(stderr, "open failed: [%d] %s\n", vkc_get_errnum(core), vkc_get_errmsg(core));
        if (q->xref == NULL) {
            qev_delete(q);
            vkc_delete_core(core);
            return 1;
        }
    }
    // Set inside the try block and read after the catch.
    volatile int status = 0;
    VKC_TRY(core)
    {
        if (strcmp(cmd, "props") == 0)
            qt_print_props(q, stdout);
        else if (strcmp(cmd, "xref") == 0)
            qt_print_xref(q, stdout);
        else if (strcmp(cmd, "objs") == 0) {
            print_objects(core, q);
        } else if (strcmp(cmd, "obj") == 0) {
            qt_print_object(q, n, stdout);
            fputc('\n', stdout);
        } else if (strcmp(cmd, "stream") == 0) {
            if (!qt_write_stream(q, n, decoded, stdout)) {
                fprintf(stderr, "stream %lld cannot be opened\n", (long long) n);
                status = 1;
            }
        } else {
            // An unknown command is reported only after q and core are freed, at the end of main.
            status = 2;
        }
    }
    if (VKC_CATCH(core)) {
        fprintf(stderr, "error: [%d] %s\n", vkc_get_errnum(core), vkc_get_errmsg(core));
        status = 1;
    }
    qev_delete(q);
    vkc_delete_core(core);
    if (status == 2) return usage();
    return status;
}
