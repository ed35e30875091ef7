/* Helpers shared by the fuzz targets: the exit guard (a library never ends
 * its host, so an exit from inside a target call is reported as a crash), a
 * core context whose fatal handler aborts, and a small PDF built around one
 * stream for the filter targets.  Header-only; compiled into the libFuzzer
 * binaries (clang) and into the replay drivers of the normal build (g++).
 * Calls the core spine (vkc.h). */
#ifndef ZORV_FUZZ_SUPPORT_H
#define ZORV_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vkc.h"

/* Set while a target runs the library.  An exit (the library's fatal path
 * ends the process with 99) reaches zf_exit_hook through atexit and is
 * turned into an abort, which libFuzzer and the replay driver both report
 * as a crash with the input kept. */
static volatile int zf_in_target = 0;

static void zf_exit_hook(void)
{
    if (!zf_in_target) return;
    fputs("FUZZ FINDING: the library ended the process (exit) from inside a call\n", stderr);
    abort();
}

static inline void zf_enter(void)
{
    static int registered = 0;
    if (!registered) {
        atexit(zf_exit_hook);
        registered = 1;
    }
    zf_in_target = 1;
}

static inline void zf_leave(void) { zf_in_target = 0; }

/* Fatal handler of the core: an exception no try level caught, or an error
 * number no table holds.  Both are library faults here, since every call of
 * a target runs under a try level. */
static void zf_fatal(void *opaque, const char *message)
{
    (void)opaque;
    fprintf(stderr, "FUZZ FINDING: fatal exception: %s\n", message);
    abort();
}

/* A core with the C library's allocator in self-check mode, without string
 * pools; NULL when it cannot be made. */
static inline vkc_core *zf_core_new(void)
{
    vkc_core *core = vkc_new_core(zf_fatal, NULL, NULL, NULL, NULL, "ZORV", "5", "5.5");
    if (core == NULL) return NULL;
    VKC_TRY(core) { vkc_new_core_init(core); }
    if (VKC_CATCH(core)) {
        vkc_delete_core(core);
        return NULL;
    }
    core->kqzrun = 1; /* fixed times and identifiers: a finding replays alike */
    /* String headers each from the allocator, not from pooled blocks: the
     * sanitizer then sees every header's bounds and lifetime, and a run
     * does not touch a fresh pool block per input. */
    core->disablepool = 1;
    return core;
}

/* Splits a filter-target input into the extra dictionary text (the bytes up
 * to the first newline, when one comes within the first 256 bytes) and the
 * stream data (the rest). */
static inline void zf_split_dict(const uint8_t *data, size_t size, std::string *dict,
                                 std::string *body)
{
    size_t lim = size < 256 ? size : 256;
    const void *nl = size > 0 ? memchr(data, '\n', lim) : NULL;
    if (nl == NULL) {
        dict->clear();
        body->assign(size > 0 ? (const char *)data : "", size);
        return;
    }
    size_t k = (size_t)((const uint8_t *)nl - data);
    dict->assign((const char *)data, k);
    body->assign((const char *)data + k + 1, size - k - 1);
}

/* A PDF whose object 1 is the stream with the given dictionary entries and
 * data, with a catalog (2) and an empty page tree (3). */
static inline std::string zf_stream_pdf(const std::string &dictextra, const std::string &body)
{
    std::string d = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    long off[4] = {0, 0, 0, 0};
    off[1] = (long)d.size();
    d += "1 0 obj\n<< /Length " + std::to_string(body.size()) + " " + dictextra +
         " >>\nstream\n" + body + "\nendstream\nendobj\n";
    off[2] = (long)d.size();
    d += "2 0 obj\n<< /Type /Catalog /Pages 3 0 R >>\nendobj\n";
    off[3] = (long)d.size();
    d += "3 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    long x = (long)d.size();
    d += "xref\n0 4\n0000000000 65535 f\r\n";
    for (int i = 1; i < 4; i++) {
        char line[32];
        snprintf(line, sizeof line, "%010ld 00000 n\r\n", off[i]);
        d += line;
    }
    d += "trailer\n<< /Size 4 /Root 2 0 R >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
    return d;
}

#endif
