/* Weak stand-ins for functions the reader calls whose units are still being
 * written: the cross-reference rebuild, the writer's version codes and the
 * input streams (here only unfiltered data).  A real definition always
 * replaces them. */
#define VKC_UNIT "reader_stubs"
#include <string.h>

#include "qev.h"
#include "qex_istream.h"
#include "vkx_output.h"

#define WEAK __attribute__((weak))

/* Without the rebuild, an open that needs it fails with the error that
 * made it necessary (or 4210 when none is recorded). */
WEAK void rebuild_xref(qev *q, int64_t, const char *, cu_cs_certsec *)
{
    if (vkc_get_errnum(q->core) != 0) vkc_rethrow(q->core);
    vkc_error(q->core, 4210, qev_src_fname(q), NULL, NULL, NULL);
}

WEAK vkc_compatibility vkc_set_fullversion(const char *text, int level)
{
    if (text == NULL || strlen(text) <= 2) return 0;
    if (text[0] < '0' || text[0] > '9' || text[2] < '0' || text[2] > '9') return 0;
    return 100 * (text[0] - '0') + 10 * (text[2] - '0') + level;
}

typedef struct stub_raw_s {
    int64_t pos;
    int64_t left;
} stub_raw;

static int64_t stub_read(qev_istr *st, unsigned char *buffer, int64_t n)
{
    stub_raw *r = (stub_raw *) st->state;
    if (n > r->left) n = r->left;
    if (n <= 0) return 0;
    qev_fileloc here;
    qev_src_get_loc(st->q, &here);
    qev_src_seek_raw(st->q, r->pos);
    int64_t got = qev_src_read_raw(st->q, buffer, (size_t) n);
    qev_src_set_loc(st->q, &here);
    r->pos += got;
    r->left -= got;
    return got;
}

static void stub_close(qev_istr *st)
{
    vkc_free(st->q->core, st->state);
}

WEAK int qev_istr_get_length(qev *q)
{
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    int len = -1;
    if (qev_src_search_dict(q, "Length") && qev_src_ctok(q) == QEV_T_INT) len = qev_src_ival(q);
    qev_src_set_loc(q, &dict);
    return len;
}

WEAK qev_istr *qev_istr_native(qev *q)
{
    vkc_core *core = q->core;
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    int len = qev_istr_get_length(q);
    qev_src_skip_obj(q, NULL);
    if (qev_src_ctok(q) != QEV_T_STREAM) qev_error(q, 4346, NULL, NULL);
    int64_t pos = qev_src_tell_raw(q);
    qev_src_set_loc(q, &dict);
    qev_istr *st = (qev_istr *) vkc_calloc(core, sizeof(qev_istr), "zorv_qev_istr_native");
    stub_raw *r = (stub_raw *) vkc_calloc(core, sizeof(stub_raw), "zorv_qev_istr_native");
    r->pos = pos;
    r->left = len < 0 ? 0 : len;
    st->q = q;
    st->id = qev_src_curr_id(q);
    st->refcount = 1;
    st->state = r;
    st->read = stub_read;
    st->close = stub_close;
    return st;
}

WEAK qev_istr *qev_istr_open(qev *q, int)
{
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    int filtered = qev_src_search_dict(q, "Filter");
    qev_src_set_loc(q, &dict);
    if (filtered) return NULL;
    return qev_istr_native(q);
}

WEAK int64_t qev_istr_read(qev_istr *s, void *buffer, int64_t n)
{
    return s->read(s, (unsigned char *) buffer, n);
}

WEAK void qev_istr_close(qev_istr *s)
{
    if (s == NULL) return;
    if (--s->refcount > 0) return;
    s->close(s);
    vkc_free(s->q->core, s);
}
