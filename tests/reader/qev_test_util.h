/* Helpers shared by the reader tests and the qev_probe tool: a core context,
 * opening a document from a file or from memory, and printers of the
 * document properties, the cross-reference (in the layout of
 * "qpdf --show-xref"), objects and stream data.  The printers write to a
 * stdio stream and hold no C++ objects, so errors may unwind through them. */
#ifndef QEV_TEST_UTIL_H
#define QEV_TEST_UTIL_H

#include <stdio.h>
#include <string.h>

#include "qev.h"
#include "qex_istream.h"

static void qt_quiet_handler(void *, const char *) {}

/* A core with the C library's allocator; NULL when it cannot be made. */
static inline vkc_core *qt_core_new(void)
{
    vkc_core *core = vkc_new_core(qt_quiet_handler, NULL, NULL, NULL, NULL, "ZORV", "5", "5.5");
    if (core == NULL) return NULL;
    VKC_TRY(core) { vkc_new_core_init(core); }
    if (VKC_CATCH(core)) {
        vkc_delete_core(core);
        return NULL;
    }
    core->filenamehandling = VKC_FNH_UNICODE;
    return core;
}

/* Opens a file (data NULL) or a block of memory under the name, with a
 * password or certificate parameters when given; returns the open result
 * (1 opened, 0 unsupported encryption) or -1 with the error recorded in the
 * core. */
static inline int qt_open(qev *q, const char *name, const void *data, size_t size, int repair,
                          const char *password = NULL, const qev_certsec *certsec = NULL)
{
    vkc_core *core = q->core;
    volatile int result = -1;
    VKC_TRY(core)
    {
        vkc_file *f = vkc_fopen(core, name, "PDF ", data, size, VKC_FILE_READ | VKC_FILE_BINARY);
        if (f == NULL) vkc_rethrow(core);
        result = qev_src_make(q, f, password, certsec, repair);
    }
    if (VKC_CATCH(core)) return -1;
    return result;
}

static inline void qt_print_props(qev *q, FILE *f)
{
    const qev_props *p = qev_src_get_props(q);
    if (p == NULL) return;
    fprintf(f, "access=%d\nfilesize=%lld\nxrefsize=%d\npagecount=%d\nversion=%d\n", p->access,
            (long long) p->filesize, p->xrefsize, p->pagecount, p->version);
    fprintf(f, "xrefoffset=%lld\nlinearized_id=%lld\nmetadata_id=%lld\nroot_id=%lld\ninfo_id=%lld\n",
            (long long) p->xrefoffset, (long long) p->linearized_id, (long long) p->metadata_id,
            (long long) p->root_id, (long long) p->info_id);
    fprintf(f, "encrypt_method=%d\nunsupported=%d\nkeylength=%d\npermissions=%d\n",
            p->encrypt_method, p->unsupported, p->keylength, p->permissions);
    fprintf(f, "stream_method=%d\nstring_method=%d\nattachments_only=%d\nsubfilter=%d\n",
            p->stream_method, p->string_method, p->attachments_only, p->subfilter);
    fprintf(f, "empty_owner_pw=%d\nempty_user_pw=%d\nplainmeta=%d\nxrefstm_id=%lld\n",
            p->empty_owner_pw, p->empty_user_pw, p->plainmeta, (long long) p->xrefstm_id);
    fprintf(f, "repair_mode=%d\nrepaired=%d\nheader_offset_nonzero=%d\nxfa=%d\nrevisions=%d\n",
            p->repair_mode, p->repaired, p->header_offset_nonzero, p->xfa, qev_xref_revisions(q));
}

/* The in-use entries as "N/G: uncompressed; offset = X" and
 * "N/0: compressed; stream = S, index = I". */
static inline void qt_print_xref(qev *q, FILE *f)
{
    int size = qev_xref_size(q);
    for (int n = 0; n < size; n++) {
        int type = qev_xref_get_type(q, n, -1);
        if (type == QEV_XE_FILE) {
            if (qev_xref_get_pos(q, n) == 0) continue;
            fprintf(f, "%d/%d: uncompressed; offset = %lld\n", n, qev_xref_get_gen(q, n),
                    (long long) qev_xref_get_pos(q, n));
        } else if (type == QEV_XE_COS) {
            fprintf(f, "%d/0: compressed; stream = %lld, index = %d\n", n,
                    (long long) q->xref->entries[n].pos, qev_xref_t2idx(q, n));
        }
    }
}

/* Prints the value at the current token; the last token of the value
 * stays current. */
static inline void qt_print_value(qev *q, FILE *f, int depth)
{
    if (depth > 100) {
        fputs("...", f);
        return;
    }
    int t = qev_src_ctok(q);
    switch (t) {
    case QEV_T_INT:
    case QEV_T_REAL:
    case QEV_T_TRUE:
    case QEV_T_FALSE:
    case QEV_T_NULL:
        fputs(qev_src_sval(q), f);
        break;
    case QEV_T_REF:
        fprintf(f, "%lld %d R", (long long) qev_src_off_t_val(q), qev_src_ival1(q));
        break;
    case QEV_T_STRING: {
        const unsigned char *p = (const unsigned char *) qev_src_sval(q);
        size_t n = qev_src_sval_len(q);
        fputc('<', f);
        for (size_t i = 0; i < n; i++) fprintf(f, "%02x", p[i]);
        fputc('>', f);
        break;
    }
    case QEV_T_NAME: {
        const unsigned char *p = (const unsigned char *) qev_src_sval(q);
        size_t n = qev_src_sval_len(q);
        fputc('/', f);
        for (size_t i = 0; i < n; i++) {
            if (p[i] < 0x21 || p[i] > 0x7E || strchr("#()<>[]{}/%", p[i]) != NULL)
                fprintf(f, "#%02x", p[i]);
            else
                fputc(p[i], f);
        }
        break;
    }
    case QEV_T_ARRBEG:
        fputc('[', f);
        for (int i = 0; qev_src_ntok(q) != QEV_T_ARREND; i++) {
            if (qev_src_ctok(q) == QEV_T_EOF) qev_unxtok(q);
            if (i > 0) fputc(' ', f);
            qt_print_value(q, f, depth + 1);
        }
        fputc(']', f);
        break;
    case QEV_T_DICTBEG:
        fputs("<<", f);
        while (qev_src_ntok(q) != QEV_T_DICTEND) {
            if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
            fputc(' ', f);
            qt_print_value(q, f, depth + 1);
            fputc(' ', f);
            qev_src_ntok(q);
            qt_print_value(q, f, depth + 1);
        }
        fputs(" >>", f);
        break;
    default:
        fprintf(f, "{%s %s}", qev_src_token_name(t), qev_src_sval(q));
        break;
    }
}

/* Object n, followed by " stream" when it is a stream. */
static inline void qt_print_object(qev *q, int64_t n, FILE *f)
{
    if (!qev_src_goto_obj(q, n)) {
        fputs("null", f);
        return;
    }
    int isdict = qev_src_ctok(q) == QEV_T_DICTBEG;
    qt_print_value(q, f, 0);
    if (isdict && qev_src_ntok(q) == QEV_T_STREAM) fputs(" stream", f);
}

/* The data of stream n, raw or decoded, read in pieces of the given size
 * (at most 65536); 0 when it cannot be opened. */
static inline int qt_write_stream(qev *q, int64_t n, int decoded, FILE *f, int piece = 16384)
{
    if (!qev_src_goto_obj(q, n) || qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
    qev_istr *st = decoded ? qev_istr_open(q, 0) : qev_istr_native(q);
    if (st == NULL) return 0;
    qev_istr *volatile open = st;
    VKC_TRY(q->core)
    {
        unsigned char buf[65536];
        int64_t want = piece > 0 && piece < (int) sizeof buf ? piece : (int) sizeof buf;
        int64_t got;
        while ((got = qev_istr_read(st, buf, want)) > 0) fwrite(buf, 1, (size_t) got, f);
    }
    if (VKC_CATCH(q->core)) {
        qev_istr_close(open);
        vkc_rethrow(q->core);
    }
    qev_istr_close(st);
    return 1;
}

#endif
