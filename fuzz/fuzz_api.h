/* Helpers shared by the fuzz targets that drive the public interface: an
 * input read from the fuzzer's bytes through the read/seek callbacks of an
 * opened document, and a fatal-exception handler that reports a finding.
 * Header-only; calls the public header only. */
#ifndef ZORV_FUZZ_API_H
#define ZORV_FUZZ_API_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zorvlib.h"

/* The fuzzer's bytes as a document read through callbacks. */
typedef struct memin_s {
    const uint8_t *data;
    size_t size;
    size_t pos;
} memin;

static long long mem_read(void *opaque, void *buffer, size_t size)
{
    memin *m = (memin *)opaque;
    size_t n = m->size - m->pos;
    if (n > size) n = size;
    memcpy(buffer, m->data + m->pos, n);
    m->pos += n;
    return (long long)n;
}

static int mem_seek(void *opaque, long long offset)
{
    memin *m = (memin *)opaque;
    if (offset < 0 || (unsigned long long)offset > m->size) return -1;
    m->pos = (size_t)offset;
    return 0;
}

/* A fatal exception never reaches a host: it is a finding. */
static void api_fatal(ZORV *p, const char *message)
{
    (void)p;
    fprintf(stderr, "FUZZ FINDING: fatal exception: %s\n", message);
    abort();
}

#endif
