/* The document source of an input document: input procedures over a core file
 * or host callbacks, the two read buffers, the open sequence (header, trailer,
 * cross-reference, linearization, decryption set-up, catalog facts), object
 * access (locations, objects, references, typed values, dictionaries, arrays,
 * internal paths) and loaded object streams.  Calls the lexer (qex_utils),
 * the cross-reference (qex_xref), the input streams (qex_istream), the
 * conformance cache (qex_pdfcons), the security handlers (vkx_crypt),
 * certificate security for public-key decryption, the writer's version
 * codes and the core. */
#define VKC_UNIT "qex_source"
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "qev.h"
#include "qex_istream.h"
#include "qex_pdfcons.h"
#include "sign/ds_sign.h"
#include "vkx_crypt.h"
#include "vkx_output.h"

/* Nesting of object streams whose loading needs another object stream. */
#define QEV_COS_MAXDEPTH 16
/* Largest decoded object stream accepted. */
#define QEV_COS_MAXDATA ((int64_t) 1 << 28)
/* Links followed by qev_src_deref. */
#define QEV_MAX_REFCHAIN 100
/* Bytes read from the start when looking for the header. */
#define QEV_HEADER_SCAN 32768

/* ===================================================================== */
/* Input procedures and read buffers                                       */
/* ===================================================================== */

static int64_t file_read(qev_source *s, void *buffer, size_t length)
{
    return (int64_t) vkc_fread(buffer, 1, length, s->file);
}

static int file_seek(qev_source *s, int64_t position)
{
    return vkc_fseek(s->file, position, SEEK_SET) == 0 ? 0 : -1;
}

static void file_close(qev_source *s)
{
    if (s->file != NULL) vkc_fclose(s->file);
    s->file = NULL;
}

static int64_t host_read(qev_source *s, void *buffer, size_t length)
{
    size_t n = s->hostread(s->q->hostdata, buffer, length);
    if (n > length) return -1;
    return (int64_t) n;
}

static int host_seek(qev_source *s, int64_t position)
{
    return s->hostseek(s->q->hostdata, (long long) position) == -1 ? -1 : 0;
}

[[noreturn]] static void seek_error(qev *q, int64_t position)
{
    vkc_error(q->core, 4222, q->src->filename,
              vkc_errprintf(q->core, "0x%08llX", (unsigned long long) position), NULL, NULL);
}

static void do_seek(qev *q, int64_t position)
{
    if (position < 0 || q->src->seekproc(q->src, position) == -1) seek_error(q, position);
}

/* Points the reading pointers at buffer b, the current byte at position. */
static void use_buffer(qev_source *s, qev_rbuf *b, int64_t position)
{
    s->curbuf = b;
    s->lockind = QEV_LOC_FILE;
    s->rd_start = b->data + 1;
    s->rd_end = s->rd_start + (b->end - b->start);
    s->rd_cur = s->rd_start + (position - b->start);
    s->rd_pos = b->start;
}

void qev_src_seek_raw(qev *q, int64_t position)
{
    qev_source *s = q->src;
    s->has_pre = 0;
    qev_rbuf *b = s->curbuf;
    if (position >= b->start && position <= b->end) {
        use_buffer(s, b, position);
        return;
    }
    if (s->nbufs == 2 && position >= b->next->start && position <= b->next->end) {
        use_buffer(s, b->next, position);
        s->positioned = 0;
        return;
    }
    do_seek(q, position);
    if (s->nbufs == 1) {
        s->bufs[1] = (qev_rbuf *) vkc_calloc(q->core, sizeof(qev_rbuf), "zorv_qev_src_seek_raw");
        s->bufs[0]->next = s->bufs[1];
        s->bufs[1]->next = s->bufs[0];
        s->nbufs = 2;
    }
    b = b->next;
    b->start = b->end = position;
    use_buffer(s, b, position);
    s->positioned = 1;
}

int qev_src_fill(qev *q)
{
    qev_source *s = q->src;
    qev_rbuf *b = s->curbuf;
    int64_t pos = s->rd_pos + (s->rd_end - s->rd_start);
    if (pos >= s->props.filesize) return -1;
    if (!s->positioned || pos != b->end) do_seek(q, pos);
    int64_t n = s->props.filesize - pos;
    if (n > s->chunk) n = s->chunk;
    if (s->rd_end > s->rd_start) b->data[0] = s->rd_end[-1];
    int64_t got = s->readproc(s, b->data + 1, (size_t) n);
    if (got < 0) qev_format_error(q);
    b->start = pos;
    b->end = pos + got;
    use_buffer(s, b, pos);
    s->positioned = 1;
    if (got == 0) return -1;
    return *s->rd_cur++;
}

int64_t qev_src_read_raw(qev *q, void *buffer, size_t length)
{
    qev_source *s = q->src;
    VKC_ASSERT(q->core, s->lockind == QEV_LOC_FILE);
    size_t avail = (size_t) (s->rd_end - s->rd_cur);
    if (avail >= length) {
        memcpy(buffer, s->rd_cur, length);
        s->rd_cur += length;
        return (int64_t) length;
    }
    memcpy(buffer, s->rd_cur, avail);
    qev_rbuf *b = s->curbuf;
    int64_t pos = s->rd_pos + (s->rd_end - s->rd_start);
    int wasat = s->positioned && pos == b->end;
    b->start = b->end = pos;
    use_buffer(s, b, pos);
    if (!wasat) do_seek(q, pos);
    int64_t got = s->readproc(s, (char *) buffer + avail, length - avail);
    if (got < 0) qev_format_error(q);
    b->start = b->end = pos + got;
    use_buffer(s, b, pos + got);
    s->positioned = 1;
    return (int64_t) avail + got;
}

int64_t qev_src_tell_raw(qev *q)
{
    qev_source *s = q->src;
    VKC_ASSERT(q->core, s->lockind == QEV_LOC_FILE);
    return s->rd_pos + (s->rd_cur - s->rd_start);
}

/* ===================================================================== */
/* Creating and deleting the source                                        */
/* ===================================================================== */

static void imo_release(void *context, void *item)
{
    (void) context;
    qev_imo *imo = (qev_imo *) item;
    if (imo->bs != NULL) vkc_bs_delete(imo->bs);
    imo->bs = NULL;
}

static const vkc_ced qev_imo_ced = {sizeof(qev_imo), NULL, imo_release, NULL};

static int iimap_cmp(const qev_streamloc *a, const qev_streamloc *b)
{
    return qev_cmp_streamloc(a->id, a->offset, b->id, b->offset);
}

static void props_defaults(qev_props *p, const char *filename, int repair)
{
    memset(p, 0, sizeof *p);
    p->filename = filename;
    p->version = 170;
    p->root_id = -1;
    p->info_id = -1;
    p->encrypt_method = 0;
    p->keylength = 0;
    p->permissions = -4;
    p->stream_method = 1;
    p->string_method = 1;
    p->empty_owner_pw = 1;
    p->empty_user_pw = 1;
    p->plainmeta = 1;
    p->xrefstm_id = -1;
    p->repair_mode = repair;
}

/* The source record with its buffers; the open sequence follows. */
static qev_source *src_create(qev *q, const char *filename, int repair)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, q->src == NULL);
    qev_source *s = (qev_source *) vkc_calloc(core, sizeof(qev_source), "zorv_qev_src_make");
    q->src = s;
    s->q = q;
    s->core = core;
    s->filename = vkc_strdup(core, filename);
    props_defaults(&s->props, s->filename, repair);
    s->bufs[0] = (qev_rbuf *) vkc_calloc(core, sizeof(qev_rbuf), "zorv_qev_src_make");
    s->bufs[0]->next = s->bufs[0];
    s->nbufs = 1;
    use_buffer(s, s->bufs[0], 0);
    s->positioned = 0;
    s->chunk = QEV_CHUNK;
    s->crypt_on = 1;
    s->tok.type = QEV_T_EOF;
    s->encrypt_num = -1;
    s->encrypt_gen = 0;
    s->pages_id = -1;
    return s;
}

void qev_src_delete(qev *q)
{
    q->pagenums_loaded = 0;
    qev_source *s = q->src;
    if (s == NULL) return;
    vkc_core *core = q->core;
    qev_src_delete_standards(q);
    if (s->closeproc != NULL) s->closeproc(s);
    if (s->imos != NULL) vkc_vtr_delete(s->imos);
    if (s->iimap != NULL) vkc_rbmap_delete(s->iimap);
    for (int i = 0; i < 2; i++)
        if (s->texts[i] != NULL) vkc_bs_delete(s->texts[i]);
    if (s->pretext != NULL) vkc_bs_delete(s->pretext);
    if (s->scratch != NULL) vkc_bs_delete(s->scratch);
    if (s->cryptdata != NULL) vkc_cryptdata_delete(core, s->cryptdata);
    if (s->cryptctx != NULL) vkc_cryptctx_delete(s->cryptctx);
    vkc_free(core, s->cryptbuf);
    if (s->docid != NULL) vkc_bs_delete(s->docid);
    if (s->zs_init) inflateEnd(&s->zs);
    if (q->xref != NULL) qev_xref_delete(q, q->xref);
    q->xref = NULL;
    vkc_free(core, q->stm_lengths);
    q->stm_lengths = NULL;
    q->nstm_lengths = 0;
    vkc_free(core, q->stm_repair_lengths);
    q->stm_repair_lengths = NULL;
    q->nstm_repair_lengths = 0;
    vkc_free(core, s->redir);
    vkc_free(core, s->excl);
    for (int i = 0; i < s->nbufs; i++) vkc_free(core, s->bufs[i]);
    vkc_free(core, s->filename);
    vkc_free(core, s);
    q->src = NULL;
}

static int qev_init_source(qev *q, const char *password, cu_cs_decrypt_params *certsec, int repair);

int qev_src_make(qev *q, vkc_file *file, const char *password, cu_cs_decrypt_params *certsec, int repair)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, file != NULL);
    VKC_TRY(core)
    {
        qev_source *s = src_create(q, vkc_file_name(file), repair);
        s->file = file;
        s->readproc = file_read;
        s->seekproc = file_seek;
        s->closeproc = file_close;
        s->props.filesize = vkc_file_size(file);
    }
    if (VKC_CATCH(core)) {
        if (q->src != NULL) q->src->file = NULL;
        vkc_fclose(file);
        vkc_rethrow(core);
    }
    return qev_init_source(q, password, certsec, repair);
}

int qev_src_make_callback(qev *q, void *hostdata, int64_t filesize, qev_host_read_fn readfn,
                          qev_host_seek_fn seekfn, const char *password, cu_cs_decrypt_params *certsec,
                          int repair)
{
    q->hostdata = hostdata;
    qev_source *s = src_create(q, "-- callback --", repair);
    s->hostread = readfn;
    s->hostseek = seekfn;
    s->readproc = host_read;
    s->seekproc = host_seek;
    s->props.filesize = filesize < 0 ? 0 : filesize;
    return qev_init_source(q, password, certsec, repair);
}

/* ===================================================================== */
/* The open sequence                                                       */
/* ===================================================================== */

static int64_t find_header(qev *q, int *version)
{
    unsigned char *area = (unsigned char *) vkc_malloc(q->core, QEV_HEADER_SCAN, "zorv_qev_init_source");
    volatile int64_t found = -1;
    VKC_TRY(q->core)
    {
        qev_src_seek_raw(q, 0);
        int64_t n = qev_src_read_raw(q, area, QEV_HEADER_SCAN);
        if (n <= 0) qev_error(q, 4200, NULL, NULL);
        for (int64_t i = 0; i + 8 < n; i++) {
            if (memcmp(area + i, "%PDF-", 5) == 0) {
                found = i;
                break;
            }
        }
        if (found >= 0) {
            const unsigned char *v = area + found + 5;
            *version = 170;
            if (v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9') {
                char text[4] = {(char) v[0], '.', (char) v[2], 0};
                *version = vkc_set_fullversion(text, 0);
            }
        }
    }
    if (VKC_CATCH(q->core)) {
        vkc_free(q->core, area);
        vkc_rethrow(q->core);
    }
    vkc_free(q->core, area);
    if (found < 0) vkc_error(q->core, 1054, q->src->filename, "PDF", NULL, NULL);
    return found;
}

static void open_xref(qev *q, int64_t hdr, const char *password, cu_cs_decrypt_params *certsec,
                      int repair)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    if (repair == QEV_REPAIR_FORCE) {
        VKC_TRY(core)
        {
            search_trailer(q, hdr);
        }
        if (VKC_CATCH(core)) vkc_check_rethrow(core);
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tstarting forced xref rebuild\n");
        rebuild_xref(q, hdr, password, certsec);
        return;
    }
    if (repair == QEV_REPAIR_NONE) {
        search_trailer(q, hdr);
        read_xref(q, hdr, repair);
        return;
    }
    VKC_TRY(core)
    {
        search_trailer(q, hdr);
        read_xref(q, hdr, repair);
    }
    if (VKC_CATCH(core)) {
        s->props.xrefoffset = 0;
        s->props.xrefsize = 0;
        vkc_check_rethrow(core);
        vkc_logg_cond(core, 1, VKC_LC_QEV,
                      "\treading xref failed, starting automatic xref rebuild (error number %d, "
                      "error message \"%s\")\n",
                      vkc_get_errnum(core), vkc_get_errmsg(core));
        rebuild_xref(q, hdr, password, certsec);
    }
}

static void open_info(qev *q)
{
    qev_source *s = q->src;
    if (!qev_src_go_trailer(q) || qev_src_ctok(q) != QEV_T_DICTBEG) return;
    if (qev_src_search_dict_raw(q, "Info") && qev_src_ctok(q) == QEV_T_REF)
        s->props.info_id = qev_src_ival(q);
}

static void open_linearization(qev *q, int64_t hdr)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    VKC_TRY(core)
    {
        qev_src_seek_raw(q, hdr);
        s->curr_id = 0;
        int64_t n = -1;
        if (qev_src_ntok(q) == QEV_T_INT && qev_src_ival_valid(q)) n = qev_src_off_t_val(q);
        if (n > 0 && n < qev_xref_size(q) && qev_src_ntok(q) == QEV_T_INT &&
            qev_src_ntok(q) == QEV_T_OBJ && qev_src_ntok(q) == QEV_T_DICTBEG &&
            qev_src_search_dict_raw(q, "Linearized") && qev_src_goto_obj(q, n) &&
            qev_src_ctok(q) == QEV_T_DICTBEG && qev_src_search_dict(q, "L") &&
            qev_src_ctok(q) == QEV_T_INT && qev_src_ival_valid(q) &&
            qev_src_off_t_val(q) == s->props.filesize)
            s->props.linearized_id = n;
    }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
}

static int64_t ref_number(qev *q)
{
    if (qev_src_ctok(q) != QEV_T_REF) qev_error(q, 4348, NULL, NULL);
    return qev_src_ival(q);
}

static void open_catalog(qev *q)
{
    qev_source *s = q->src;
    qev_props *p = &s->props;

    /* version */
    int code = 0;
    if (qev_src_go_root(q) && qev_src_ctok(q) == QEV_T_DICTBEG && qev_src_search_dict(q, "Version") &&
        qev_src_ctok(q) == QEV_T_NAME)
        code = vkc_set_fullversion(qev_src_sval(q), 0);
    if (qev_src_goto_path(q, "/Root/Extensions/ADBE/ExtensionLevel") && qev_src_ctok(q) == QEV_T_INT) {
        int level = qev_src_ival(q);
        char base[16] = "";
        if (qev_src_goto_path(q, "/Root/Extensions/ADBE/BaseVersion") && qev_src_ctok(q) == QEV_T_NAME)
            snprintf(base, sizeof base, "%s", qev_src_sval(q));
        code = vkc_set_fullversion(base, level);
    }
    if (code > 0 && code > p->version) p->version = code;

    /* pages */
    if (!qev_src_go_root(q) || qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict_raw(q, "Pages"))
        qev_error(q, 4366, "Pages", "/Root");
    s->pages_id = ref_number(q);

    /* metadata */
    qev_src_go_root(q);
    if (qev_src_search_dict_raw(q, "Metadata")) p->metadata_id = ref_number(q);

    /* page count */
    if (qev_src_goto_path(q, "/Root/Pages/Count")) {
        int count = qev_src_eat_int(q);
        p->pagecount = count < 0 ? 0 : count;
    }

    /* XFA */
    p->xfa = 0;
    if (qev_src_goto_path(q, "/Root/AcroForm/XFA")) {
        int t = qev_src_ctok(q);
        p->xfa = 1;
        if ((t == QEV_T_ARRBEG || t == QEV_T_DICTBEG) && qev_src_goto_path(q, "/Root/NeedsRendering") &&
            qev_src_ctok(q) == QEV_T_TRUE)
            p->xfa = 2;
    }
}

static void open_catalog_locked(qev *q)
{
    qev_props *p = &q->src->props;
    if (!p->plainmeta || qev_xref_get_type(q, p->root_id, -1) != QEV_XE_FILE) return;
    if (!qev_src_go_root(q) || qev_src_ctok(q) != QEV_T_DICTBEG) return;
    if (!qev_src_search_dict_raw(q, "Metadata")) return;
    p->metadata_id = ref_number(q);
    if (p->metadata_id <= 0 || p->metadata_id >= qev_xref_size(q) ||
        qev_xref_get_type(q, p->metadata_id, -1) != QEV_XE_FILE)
        p->metadata_id = 0;
}

static int qev_init_source(qev *q, const char *password, cu_cs_decrypt_params *certsec, int repair)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;

    s->texts[0] = vkc_bs_new(core);
    s->texts[1] = vkc_bs_new(core);
    s->pretext = vkc_bs_new(core);
    s->scratch = vkc_bs_new(core);
    s->imos = vkc_vtr_new(core, &qev_imo_ced, core, NULL);
    s->iimap = vkc_rbmap_new<qev_streamloc, qev_fileloc>(core, iimap_cmp, NULL, NULL,
                                                         "zorv_qev_init_source",
                                                         "zorv_vkc__rvt_fileloc_map_node_new");
    qev_init_zs(q, &s->zs);
    s->zs_init = 1;

    int version = 170;
    int64_t hdr = find_header(q, &version);
    s->props.version = version;
    s->props.header_offset_nonzero = hdr > 0;

    open_xref(q, hdr, password, certsec, repair);
    if (vkc_logg_is_enabled(core, 5, VKC_LC_QEV)) qev_xref_logg_xref(q);

    open_info(q);
    open_linearization(q, hdr);

    if (!qev_src_loc_valid(&s->encrypt_loc) && qev_src_go_trailer(q) &&
        qev_src_ctok(q) == QEV_T_DICTBEG && qev_src_search_dict_raw(q, "Encrypt"))
        qev_src_record_encrypt_location(q);
    if (!qev_src_setup_decrypt_params(q, password, certsec)) return 0;

    if (!qev_src_go_trailer(q) || qev_src_ctok(q) != QEV_T_DICTBEG ||
        !qev_src_search_dict_raw(q, "Root"))
        qev_error(q, 4366, "Root", "trailer");
    s->props.root_id = ref_number(q);

    if (s->props.access != QEV_ACCESS_NONE)
        open_catalog(q);
    else
        open_catalog_locked(q);
    return 1;
}

/* ===================================================================== */
/* Decryption set-up                                                       */
/* ===================================================================== */

void qev_src_record_encrypt_location(qev *q)
{
    qev_source *s = q->src;
    if (qev_src_ctok(q) == QEV_T_REF) {
        int64_t n = qev_src_off_t_val(q);
        if (n < INT32_MIN || n > INT32_MAX)
            qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", (double) n), "integer number");
        s->encrypt_num = n;
        s->encrypt_gen = q->src->tok.gen;
        qev_src_goto_obj(q, s->encrypt_num);
    } else {
        s->encrypt_num = -1;
        s->encrypt_gen = 0;
    }
    qev_src_get_loc(q, &s->encrypt_loc);
}

/* Reads the first /ID string of the trailer. */
static void read_docid(qev *q)
{
    qev_source *s = q->src;
    if (!qev_src_go_trailer(q) || qev_src_ctok(q) != QEV_T_DICTBEG)
        qev_error(q, 4354, NULL, NULL);
    int t = qev_src_ntok(q);
    while (t == QEV_T_NAME) {
        if (strcmp(qev_src_sval(q), "ID") != 0) {
            qev_src_skip_entry(q);
            t = qev_src_ctok(q);
            continue;
        }
        qev_src_ntok(q);
        qev_fileloc behind;
        qev_src_deref(q, &behind);
        if (qev_src_ctok(q) == QEV_T_ARRBEG && qev_src_search_arr(q, 0) &&
            qev_src_ctok(q) == QEV_T_STRING) {
            if (s->docid != NULL) {
                if (vkc_logg_is_enabled(q->core, 1, VKC_LC_QEV)) {
                    qev_fileloc here;
                    qev_src_get_loc(q, &here);
                    qev_logg_loc(q, &here, "\tduplicate /ID in trailer, using last one (", ")!\n");
                }
            } else {
                s->docid = vkc_bs_new(q->core);
            }
            vkc_bs_rewrite(s->docid);
            vkc_bs_write(s->docid, qev_src_sval(q), qev_src_sval_len(q));
        }
        t = qev_src_set_loc(q, &behind);
    }
    if (t != QEV_T_DICTEND && t != QEV_T_EOF && t != QEV_T_ILLEGAL) qev_error(q, 4342, NULL, NULL);
}

/* Security handlers named by /Filter. */
enum { HANDLER_STANDARD, HANDLER_PUBKEY, HANDLER_APS, HANDLER_EBX, HANDLER_UNKNOWN };

/* The entries of the encryption dictionary.  String values are kept in
 * zero-filled buffers with their lengths (at most the buffer size). */
typedef struct encdict_s {
    int handler;
    int v;
    int r;
    int has_r, has_o, has_u, has_p;
    int length_given;
    int32_t p;
    unsigned char o[48], u[48], oe[32], ue[32], perms[16];
    int olen, ulen, oelen, uelen, permslen;
} encdict;

/* An integer value (a real is truncated) that fits into 32 bits. */
static int enc_int(qev *q)
{
    int t = qev_src_ctok(q);
    double d = 0.0;
    if (t == QEV_T_INT) {
        if (qev_src_ival_valid(q)) return qev_src_ival(q);
        d = qev_src_rval(q);
    } else if (t == QEV_T_REAL) {
        d = qev_src_rval(q);
        if (d > (double) INT32_MIN - 1.0 && d < (double) INT32_MAX + 1.0) return (int) d;
    } else {
        qev_error(q, 4338, NULL, NULL);
    }
    qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", d), "integer number");
}

/* Copies a string value into buf (size bytes, zero-filled); with exact,
 * only a value of exactly size bytes is kept.  Returns the length kept. */
static int enc_string(qev *q, unsigned char *buf, int size, int exact)
{
    if (qev_src_ctok(q) != QEV_T_STRING) qev_error(q, 4344, NULL, NULL);
    size_t n = qev_src_sval_len(q);
    memset(buf, 0, (size_t) size);
    if (exact && n != (size_t) size) return 0;
    if (n > (size_t) size) n = (size_t) size;
    memcpy(buf, qev_src_sval(q), n);
    return (int) n;
}

/* One entry of the encryption dictionary; the value is the current token. */
static void enc_entry(qev *q, encdict *d, const char *key)
{
    qev_props *p = &q->src->props;
    int t = qev_src_ctok(q);
    if (strcmp(key, "Filter") == 0) {
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        const char *name = qev_src_sval(q);
        if (strcmp(name, "Standard") == 0)
            d->handler = HANDLER_STANDARD;
        else if (strcmp(name, "Adobe.PPKLite") == 0 || strcmp(name, "Adobe.PubSec") == 0)
            d->handler = HANDLER_PUBKEY;
        else if (strcmp(name, "Adobe.APS") == 0)
            d->handler = HANDLER_APS;
        else if (strcmp(name, "EBX_HANDLER") == 0)
            d->handler = HANDLER_EBX;
        else
            d->handler = HANDLER_UNKNOWN;
    } else if (strcmp(key, "SubFilter") == 0) {
        if (t != QEV_T_NAME) return;
        const char *name = qev_src_sval(q);
        if (strcmp(name, "adbe.pkcs7.s3") == 0)
            p->subfilter = 1;
        else if (strcmp(name, "adbe.pkcs7.s4") == 0)
            p->subfilter = 2;
        else if (strcmp(name, "adbe.pkcs7.s5") == 0)
            p->subfilter = 3;
    } else if (strcmp(key, "Length") == 0) {
        int bits = enc_int(q);
        if (bits % 8 != 0) qev_format_error(q);
        p->keylength = bits;
        d->length_given = 1;
    } else if (strcmp(key, "O") == 0) {
        d->olen = enc_string(q, d->o, 48, 0);
        d->has_o = 1;
    } else if (strcmp(key, "OE") == 0) {
        d->oelen = enc_string(q, d->oe, 32, 1);
    } else if (strcmp(key, "U") == 0) {
        d->ulen = enc_string(q, d->u, 48, 0);
        d->has_u = 1;
    } else if (strcmp(key, "UE") == 0) {
        d->uelen = enc_string(q, d->ue, 32, 1);
    } else if (strcmp(key, "Perms") == 0) {
        d->permslen = enc_string(q, d->perms, 16, 1);
    } else if (strcmp(key, "V") == 0) {
        d->v = enc_int(q);
    } else if (strcmp(key, "R") == 0) {
        d->r = enc_int(q);
        d->has_r = 1;
    } else if (strcmp(key, "P") == 0) {
        if (t != QEV_T_INT && t != QEV_T_REAL) qev_error(q, 4338, NULL, NULL);
        int64_t v = t == QEV_T_INT ? qev_src_off_t_val(q) : (int64_t) qev_src_rval(q);
        d->p = (int32_t) (uint32_t) (uint64_t) v;
        p->permissions = d->p;
        d->has_p = 1;
    } else if (strcmp(key, "EFF") == 0) {
        if (t == QEV_T_NAME && strcmp(qev_src_sval(q), "StdCF") == 0) p->attachments_only = 1;
    } else if (strcmp(key, "EncryptMetadata") == 0) {
        if (t == QEV_T_FALSE)
            p->plainmeta = 1;
        else if (t != QEV_T_TRUE)
            qev_format_error(q);
    }
}

/* Walks the encryption dictionary (its << is at the recorded location).
 * Values may be references, followed one level, except for the entries
 * that must be direct. */
static void read_encdict(qev *q, encdict *d)
{
    qev_source *s = q->src;
    qev_src_set_loc(q, &s->encrypt_loc);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    int t = qev_src_ntok(q);
    if (t != QEV_T_NAME) {
        if (t != QEV_T_DICTEND) qev_error(q, 4356, NULL, NULL);
        qev_error(q, 4366, "R", "encrypt");
    }
    while (t == QEV_T_NAME) {
        char key[32];
        size_t klen = qev_src_sval_len(q);
        if (klen < sizeof key) {
            memcpy(key, qev_src_sval(q), klen);
            key[klen] = 0;
        } else {
            key[0] = 0;
        }
        t = qev_src_ntok(q);
        int direct = strcmp(key, "EFF") == 0 || strcmp(key, "EncryptMetadata") == 0;
        qev_fileloc ref;
        int followed = 0;
        if (t == QEV_T_REF && !direct) {
            int64_t n = qev_src_off_t_val(q);
            if (n < INT32_MIN || n > INT32_MAX)
                qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", (double) n), "integer number");
            qev_src_get_loc(q, &ref);
            qev_src_goto_obj(q, n);
            followed = 1;
        }
        enc_entry(q, d, key);
        if (followed) qev_src_set_loc(q, &ref);
        t = qev_src_ctok(q);
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
        t = qev_src_ntok(q);
    }
    if (t != QEV_T_DICTEND) qev_error(q, 4356, NULL, NULL);
}

/* Follows up to three keys from the encryption dictionary (references are
 * followed); the last value becomes the current token.  0 when a key is
 * missing or a value on the way is no dictionary. */
static int enc_lookup(qev *q, const char *k1, const char *k2, const char *k3)
{
    const char *keys[3] = {k1, k2, k3};
    qev_src_set_loc(q, &q->src->encrypt_loc);
    for (int i = 0; i < 3 && keys[i] != NULL; i++) {
        if (qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
        if (!qev_src_search_dict(q, keys[i])) return 0;
    }
    return 1;
}

/* A name value at the end of the keys: 1 with its text copied, 0 absent,
 * -1 present but no name. */
static int enc_lookup_name(qev *q, const char *k1, const char *k2, const char *k3, char *name,
                           size_t size)
{
    name[0] = 0;
    if (!enc_lookup(q, k1, k2, k3)) return 0;
    if (qev_src_ctok(q) != QEV_T_NAME) return -1;
    snprintf(name, size, "%s", qev_src_sval(q));
    return 1;
}

static int is_rc4_method(int method)
{
    return method == VKC_ENCALGO_RC4_40 || method == VKC_ENCALGO_RC4_V2 ||
           method == VKC_ENCALGO_RC4_CF;
}

static int is_aes256_method(int method)
{
    return method == VKC_ENCALGO_AES256_R5 || method == VKC_ENCALGO_AES256_R6;
}

/* The method of the standard security handler with the stream and string
 * methods and the key length in the props; 0 when it is not supported. */
static int standard_method(qev *q, const encdict *d)
{
    qev_props *p = &q->src->props;
    if (!d->has_r) qev_error(q, 4366, "R", "encrypt");
    if (!d->has_o) qev_error(q, 4366, "O", "encrypt");
    if (!d->has_u) qev_error(q, 4366, "U", "encrypt");
    if (!d->has_p) qev_error(q, 4366, "P", "encrypt");
    if (d->v == 1) p->keylength = 40;

    /* Revisions 5 and 6 carry 48-byte /O and /U and 32-byte /OE and /UE;
     * the older ones a 32-byte /O. */
    int r56 = d->r == 5 || d->r == 6;
    if (r56 && (d->olen != 48 || d->ulen != 48 || d->oelen != 32 || d->uelen != 32)) return 0;
    if (!(d->v == 5 && r56) && d->olen != 32) return 0;
    if (p->keylength < 40 || p->keylength > 256) return 0;

    int method;
    int stm = 2, str = 2;
    if ((d->v == 1 && (d->r == 2 || d->r == 3)) || (d->v == 2 && d->r == 2 && p->keylength == 40)) {
        method = VKC_ENCALGO_RC4_40;
    } else if (d->v == 2 && d->r == 3) {
        method = VKC_ENCALGO_RC4_V2;
    } else if ((d->r == 5 && d->v != 1) || (d->v == 4 && d->r == 4) || (d->v == 5 && d->r == 6)) {
        char cfm[64];
        int found = enc_lookup_name(q, "CF", "StdCF", "CFM", cfm, sizeof cfm);
        if (found == 0) {
            method = VKC_ENCALGO_RC4_CF;
        } else if (found < 0) {
            return 0;
        } else if (d->v == 5) {
            method = d->r == 6 ? VKC_ENCALGO_AES256_R6 : VKC_ENCALGO_AES256_R5;
            p->keylength = 256;
        } else if (strcmp(cfm, pdf_names[QEV_N_AESV2]) == 0) {
            method = VKC_ENCALGO_AES128;
            p->keylength = 128;
        } else if (strcmp(cfm, pdf_names[QEV_N_V2]) == 0) {
            method = VKC_ENCALGO_RC4_CF;
        } else {
            return 0;
        }
        if (found > 0) {
            const char *keys[2] = {"StmF", "StrF"};
            int *out[2] = {&stm, &str};
            for (int i = 0; i < 2; i++) {
                char name[64];
                int f = enc_lookup_name(q, keys[i], NULL, NULL, name, sizeof name);
                if (f <= 0 || strcmp(name, pdf_names[QEV_N_Identity]) == 0)
                    *out[i] = 1;
                else if (strcmp(name, pdf_names[QEV_N_StdCF]) == 0)
                    *out[i] = 2;
                else
                    return 0;
            }
        }
        /* The crypt filter V2 is RC4 with a 128-bit key unless /Length says
         * otherwise; revision 4 does not need /Length. */
        if (method == VKC_ENCALGO_RC4_CF && !d->length_given) p->keylength = 128;
    } else {
        return 0;
    }

    /* RC4 keys have 40 to 128 bits, AES-256 belongs to revisions 5 and 6
     * only, and the values must fit what the revision derives keys from. */
    if (is_rc4_method(method) && p->keylength > 128) return 0;
    if (r56 != is_aes256_method(method)) return 0;
    vkc_encrypt_values values = {d->u, d->ulen, d->ue, d->uelen, d->o, d->olen,
                                 d->oe, d->oelen, d->perms, d->permslen};
    if (!vkc_crypt_values_supported(d->r, p->keylength / 8, &values)) return 0;

    p->encrypt_method = method;
    p->stream_method = stm;
    p->string_method = str;
    return 1;
}

/* ---- public-key security handler ---- */

#define QEV_MAX_RECIPIENTS 100000

typedef struct certsec_cbdata_s {
    qev *q;
    qev_source *src;
    int subfilter;
    cu_cs_decrypt_params *params;
} certsec_cbdata;

/* Entry i of the recipient list becomes the current token; 0 when there is
 * no such string. */
static int goto_recipient(qev *q, int subfilter, unsigned i)
{
    int found = subfilter == 3 ? enc_lookup(q, "CF", "DefaultCryptFilter", "Recipients")
                               : enc_lookup(q, "Recipients", NULL, NULL);
    if (!found || qev_src_ctok(q) != QEV_T_ARRBEG) return 0;
    if (!qev_src_search_arr(q, (int) i)) return 0;
    return qev_src_ctok(q) == QEV_T_STRING;
}

static void recipients_exceeded(vkc_core *core)
{
    vkc_error(core, 4391, vkc_errprintf(core, "%d", QEV_MAX_RECIPIENTS), NULL, NULL, NULL);
}

/* The file key of the public-key security handler: the seed from the first
 * recipient entry the digital ID opens, digested with all entries. */
static int qev_crypt_certsec_cb(vkc_core *core, void *opaque, int keylen, int plainmeta,
                                unsigned char *key, int *permissions)
{
    certsec_cbdata *cb = (certsec_cbdata *) opaque;
    qev *q = cb->q;
    VKC_ASSERT(core, cb->subfilter >= 1 && cb->subfilter <= 3);
    VKC_ASSERT(core, keylen >= 1 && keylen <= 32);
    unsigned char seed[20];
    volatile int found = 0;
    volatile int perms = 0;
    vkc_bs *volatile entry = vkc_bs_new(core);
    VKC_TRY(core)
    {
        for (unsigned i = 0;; i++) {
            if (i >= QEV_MAX_RECIPIENTS) recipients_exceeded(core);
            if (!goto_recipient(q, cb->subfilter, i)) break;
            vkc_bs_rewrite(entry);
            vkc_bs_write(entry, qev_src_sval(q), qev_src_sval_len(q));
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tTrying recipient entry %u\n", i);
            if (vkc_logg_is_enabled(core, 5, VKC_LC_QEV))
                vkc_logg_hexdump(core, "recipient", "\t", vkc_bs_get_cptr(entry), entry->len);
            cb->params->tried++;
            int pw = 0;
            if (cu_cs_recipient_decrypt(cb->params, (const unsigned char *) vkc_bs_get_cptr(entry),
                                        entry->len, seed, &pw)) {
                vkc_logg_cond(core, 1, VKC_LC_QEV,
                              "\tSuccessfully retrieved seed from recipient entry %u\n", i);
                perms = pw;
                found = 1;
                break;
            }
        }
        if (found) {
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256_CTX c256;
            SHA_CTX c1;
            int wide = keylen == 32;
            vkc_logg_cond(core, 1, VKC_LC_QEV, wide ? "\tComputing encryption key with SHA-256 function\n"
                                                    : "\tComputing encryption key with SHA-1 function\n");
            if (wide) {
                SHA256_Init(&c256);
                SHA256_Update(&c256, seed, sizeof seed);
            } else {
                SHA1_Init(&c1);
                SHA1_Update(&c1, seed, sizeof seed);
            }
            for (unsigned i = 0;; i++) {
                if (i >= QEV_MAX_RECIPIENTS) recipients_exceeded(core);
                if (!goto_recipient(q, cb->subfilter, i)) break;
                if (wide)
                    SHA256_Update(&c256, qev_src_sval(q), qev_src_sval_len(q));
                else
                    SHA1_Update(&c1, qev_src_sval(q), qev_src_sval_len(q));
            }
            static const unsigned char ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            if (wide) {
                if (plainmeta) SHA256_Update(&c256, ff, 4);
                SHA256_Final(digest, &c256);
            } else {
                if (plainmeta) SHA1_Update(&c1, ff, 4);
                SHA1_Final(digest, &c1);
            }
            VKC_ASSERT(core, keylen <= (wide ? SHA256_DIGEST_LENGTH : SHA_DIGEST_LENGTH));
            memcpy(key, digest, (size_t) keylen);
            OPENSSL_cleanse(digest, sizeof digest);
            OPENSSL_cleanse(&c256, sizeof c256);
            OPENSSL_cleanse(&c1, sizeof c1);
            vkc_logg_cond(core, 5, VKC_LC_QEV, "\tComputed PDF encryption key of length %d\n", keylen);
        }
    }
    if (VKC_CATCH(core)) {
        OPENSSL_cleanse(seed, sizeof seed);
        vkc_bs_delete(entry);
        vkc_rethrow(core);
    }
    OPENSSL_cleanse(seed, sizeof seed);
    vkc_bs_delete(entry);
    *permissions = perms;
    return found;
}

/* The method of the public-key security handler (-1 when the combination
 * is not recognised), with the key length and the metadata flag. */
static int pubkey_method(qev *q, const encdict *d)
{
    qev_props *p = &q->src->props;
    int sf = p->subfilter;
    if (sf == 0) vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tunknown /SubFilter in /Encrypt dictionary\n");
    int method = -1;
    if (d->v == 4 || d->v == 5) {
        char cfm[64];
        int found = enc_lookup_name(q, "CF", "DefaultCryptFilter", "CFM", cfm, sizeof cfm);
        if (d->v == 5 && found > 0 && strcmp(cfm, "AESV3") == 0 && sf == 3) {
            method = VKC_ENCALGO_PK_AES256;
            p->keylength = 256;
        } else if (d->v == 4 && found > 0 && sf == 3) {
            if (strcmp(cfm, pdf_names[QEV_N_V2]) == 0)
                method = VKC_ENCALGO_PK_RC4_CF;
            else if (strcmp(cfm, pdf_names[QEV_N_AESV2]) == 0)
                method = VKC_ENCALGO_PK_AES128;
            if (method != -1) p->keylength = 128;
        }
        if (enc_lookup(q, "CF", "DefaultCryptFilter", "EncryptMetadata") &&
            qev_src_ctok(q) == QEV_T_FALSE)
            p->plainmeta = 1;
    } else if (d->v == 2 && p->keylength >= 40 && p->keylength <= 128 && (sf == 1 || sf == 2)) {
        method = VKC_ENCALGO_PK_RC4;
    }
    return method;
}

static void drop_crypt_state(qev *q)
{
    qev_source *s = q->src;
    if (s->cryptdata != NULL) vkc_cryptdata_delete(q->core, s->cryptdata);
    s->cryptdata = NULL;
    vkc_cryptctx_delete(s->cryptctx);
    s->cryptctx = NULL;
    vkc_free(q->core, s->cryptbuf);
    s->cryptbuf = NULL;
    s->cryptbuf_size = 0;
    if (s->docid != NULL) vkc_bs_delete(s->docid);
    s->docid = NULL;
}

/* Everything after reading the dictionary: the handler's method, the key
 * and the access.  0 for an unsupported method of the standard handler. */
static int setup_keys(qev *q, const encdict *d, const char *password, cu_cs_decrypt_params *certsec)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    qev_props *p = &s->props;

    switch (d->handler) {
    case HANDLER_APS:
        p->encrypt_method = VKC_ENCALGO_APS;
        p->unsupported = 1;
        break;
    case HANDLER_EBX:
        p->encrypt_method = VKC_ENCALGO_EBX;
        p->unsupported = 1;
        break;
    case HANDLER_UNKNOWN:
        p->unsupported = 1;
        break;
    case HANDLER_PUBKEY: {
        p->unsupported = 1;
        int method = pubkey_method(q, d);
        if (method == -1) break;
        p->encrypt_method = method;
        p->unsupported = 0;
        p->stream_method = 2;
        p->string_method = 2;
        if (certsec == NULL) break;
        /* The API layer hands the certificate-decryption parameters of the
         * open call (digital ID and attempt counts) through this argument. */
        certsec_cbdata cb = {q, s, p->subfilter, certsec};
        s->cryptdata = vkc_init_decrypt_callback(core, p->keylength / 8, qev_crypt_certsec_cb, &cb,
                                                 p->plainmeta, p->attachments_only, s->encrypt_num,
                                                 s->encrypt_gen, method);
        if (s->cryptdata != NULL) p->permissions = vkc_encrypt_get_permissions(s->cryptdata);
        break;
    }
    default: {
        if (!standard_method(q, d)) {
            p->encrypt_method = -1;
            p->unsupported = 1;
            vkc_set_errmsg(core, 4224, s->filename, vkc_errprintf(core, "%d", d->v),
                           vkc_errprintf(core, "%d", d->r), NULL);
            return 0;
        }
        vkc_encrypt_values values = {d->u, d->ulen, d->ue, d->uelen, d->o, d->olen,
                                     d->oe, d->oelen, d->perms, d->permslen};
        int keylen = p->keylength / 8;
        p->empty_owner_pw = vkc_empty_owner(core, d->r, keylen, &values, d->p, s->docid, p->plainmeta);
        p->empty_user_pw = vkc_empty_user(core, d->r, keylen, &values, d->p, s->docid, p->plainmeta);
        s->cryptdata = vkc_init_decrypt(core, password, d->r, keylen, &values, d->p, s->docid,
                                        p->plainmeta, p->attachments_only, s->encrypt_num,
                                        s->encrypt_gen, p->encrypt_method);
        p->unsupported = 0;
        break;
    }
    }

    if (s->cryptdata != NULL) {
        if (p->attachments_only) {
            p->access = QEV_ACCESS_ATTACHMENTS;
        } else {
            s->cryptctx = vkc_cryptctx_new(core);
            p->access = vkc_master_access(s->cryptdata) ? QEV_ACCESS_MASTER : QEV_ACCESS_USER;
        }
    } else if (p->attachments_only) {
        if (password != NULL && *password != 0) qev_error(q, 4542, NULL, NULL);
        /* The document's own content is readable, but nothing has shown
         * the owner password: the permissions of /P apply. */
        p->access = QEV_ACCESS_USER;
    }
    return 1;
}

int qev_src_setup_decrypt_params(qev *q, const char *password, cu_cs_decrypt_params *certsec)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    qev_props *p = &s->props;

    /* A rebuild that repaired object streams may have run the set-up
     * already; it starts from scratch. */
    drop_crypt_state(q);
    read_docid(q);
    p->attachments_only = 0;
    p->plainmeta = 0;
    if (!qev_src_loc_valid(&s->encrypt_loc)) {
        p->access = QEV_ACCESS_PLAIN;
        p->encrypt_method = 0;
        p->unsupported = 0;
        p->keylength = 0;
        p->permissions = -4;
        p->subfilter = 0;
        p->empty_owner_pw = 1;
        p->empty_user_pw = 1;
        p->plainmeta = 1;
        return 1;
    }

    p->access = QEV_ACCESS_NONE;
    p->encrypt_method = -1;
    p->unsupported = 0;
    p->keylength = 40;
    p->permissions = 0;
    p->subfilter = 0;
    p->empty_owner_pw = 0;
    p->empty_user_pw = 0;
    p->stream_method = 1;
    p->string_method = 1;

    s->cryptbuf = (unsigned char *) vkc_malloc(core, 1000, "zorv_qev_src_setup_decrypt_params");
    s->cryptbuf_size = 1000;
    encdict *volatile d = (encdict *) vkc_calloc(core, sizeof(encdict), "zorv_qev_src_setup_decrypt_params");
    volatile int result = 0;
    qev_src_disable_crypt(q);
    VKC_TRY(core)
    {
        read_encdict(q, d);
        qev_src_enable_crypt(q);
        result = setup_keys(q, d, password, certsec);
    }
    if (VKC_CATCH(core)) {
        qev_src_enable_crypt(q);
        OPENSSL_cleanse(d, sizeof(encdict));
        vkc_free(core, d);
        vkc_rethrow(core);
    }
    OPENSSL_cleanse(d, sizeof(encdict));
    vkc_free(core, d);
    vkc_logg_cond(core, 1, VKC_LC_QEV,
                  "\tencryption: method %d, key length %d, access %d, streams %d, strings %d\n",
                  p->encrypt_method, p->keylength, p->access, p->stream_method, p->string_method);
    return result;
}

vkc_cryptdata *qev_src_get_cryptdata(qev *q)
{
    return q->src != NULL ? q->src->cryptdata : NULL;
}

int qev_src_begin_decrypt(qev *q, vkc_cryptctx *ctx, const unsigned char *data, int64_t length)
{
    qev_source *s = q->src;
    int64_t id = s->curr_id;
    int gen = qev_xref_get_type(q, id, -1) == QEV_XE_FILE ? qev_xref_get_gen(q, id) : 0;
    return vkc_begin_decrypt(ctx, s->cryptdata, id, gen, data, length);
}

/* ===================================================================== */
/* Locations                                                               */
/* ===================================================================== */

void qev_src_get_loc(qev *q, qev_fileloc *loc)
{
    qev_source *s = q->src;
    loc->type = s->lockind | (s->tok_indirect ? QEV_LOC_INDIRECT : 0);
    loc->id = s->lockind == QEV_LOC_IMO ? s->imo_idx : s->curr_id;
    loc->offset = s->tok.offset;
}

void qev_src_loc_reset(qev_fileloc *loc)
{
    loc->type = 0;
    loc->id = 0;
    loc->offset = 0;
}

int qev_src_loc_valid(const qev_fileloc *loc)
{
    return (loc->type & QEV_LOC_KINDMASK) != QEV_LOC_INVALID;
}

void qev_src_make_type1_loc(qev_fileloc *loc, int64_t id, int64_t offset)
{
    loc->type = QEV_LOC_FILE;
    loc->id = id;
    loc->offset = offset;
}

int64_t qev_src_loc_get_id(qev *q, const qev_fileloc *loc)
{
    int kind = loc->type & QEV_LOC_KINDMASK;
    VKC_ASSERT(q->core, kind == QEV_LOC_FILE || kind == QEV_LOC_COS);
    return loc->id;
}

int qev_src_equ_loc(const qev_fileloc *a, const qev_fileloc *b)
{
    int ka = a->type & QEV_LOC_KINDMASK, kb = b->type & QEV_LOC_KINDMASK;
    if (ka != kb) return 0;
    if (ka == QEV_LOC_INVALID) return 1;
    return a->id == b->id && a->offset == b->offset;
}

int64_t qev_src_curr_id(qev *q)
{
    return q->src->curr_id;
}

int64_t qev_src_curr_id2(qev *q)
{
    return q->src->tok_indirect ? q->src->curr_id : -1;
}

/* ===================================================================== */
/* Object streams                                                          */
/* ===================================================================== */

static void cos_delete(qev *q, void *item)
{
    qev_cos *c = (qev_cos *) item;
    if (q->src != NULL && q->src->cos == c) q->src->cos = NULL;
    vkc_free(q->core, c->data);
    vkc_free(q->core, c->offsets);
    vkc_free(q->core, c);
}

static const qev_rtti qev_cos_rtti = {QEV_CACHE_COS, NULL, cos_delete, NULL};

/* Reads reading into the object stream c: object idx from offset on. */
static void cos_position(qev *q, qev_cos *c, int idx, int64_t offset)
{
    qev_source *s = q->src;
    int64_t len = c->end - c->data;
    int64_t objend = len;
    if (idx >= 0 && idx + 1 < c->n && c->offsets[idx + 1] >= offset) objend = c->offsets[idx + 1];
    if (offset < 0 || offset > len) qev_format_error(q);
    s->lockind = QEV_LOC_COS;
    s->cos = c;
    s->cos_id = c->id;
    s->rd_start = c->data;
    s->rd_cur = c->data + offset;
    s->rd_end = c->data + objend;
    s->has_pre = 0;
}

static qev_cos *cos_load(qev *q, int64_t sid)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    qev_cos *c = (qev_cos *) qev_src_get_cache(q, sid, QEV_CACHE_COS);
    if (c != NULL) {
        /* A stream whose /Length or filter parameters lie inside itself
         * (or inside a stream that needs this one) cannot be loaded. */
        if (c->loading) qev_format_error(q);
        return c;
    }
    if (s->cos_depth >= QEV_COS_MAXDEPTH) qev_format_error(q);

    c = (qev_cos *) vkc_calloc(core, sizeof(qev_cos), "zorv_cos_load");
    c->rtti = &qev_cos_rtti;
    c->id = sid;
    c->loading = 1;
    qev_src_put_cache(q, sid, c);
    s->cos_depth++;

    qev_istr *volatile st = NULL;
    VKC_TRY(core)
    {
        if (!qev_src_goto_obj(q, sid) || qev_src_ctok(q) != QEV_T_DICTBEG)
            qev_error(q, 4366, "N", "object stream");
        if (!qev_src_search_dict_no_cos(q, "N")) qev_error(q, 4366, "N", "object stream");
        int n = qev_src_eat_int(q);
        qev_src_goto_obj(q, sid);
        if (!qev_src_search_dict_no_cos(q, "First")) qev_error(q, 4366, "First", "object stream");
        int first = qev_src_eat_int(q);
        if (n < 0 || first < 0) qev_format_error(q);

        qev_src_goto_obj(q, sid);
        st = qev_istr_open(q, 0);
        if (st == NULL) qev_error(q, 4367, NULL, NULL);
        int64_t len = 0, cap = 0;
        for (;;) {
            if (len == cap) {
                if (cap >= QEV_COS_MAXDATA) qev_format_error(q);
                cap += 32768;
                c->data = (unsigned char *) vkc_realloc(core, c->data, (size_t) cap, "zorv_cos_load");
            }
            int64_t got = qev_istr_read(st, c->data + len, cap - len);
            VKC_ASSERT(core, got >= 0);
            if (got == 0) break;
            len += got;
        }
        qev_istr_close(st);
        st = NULL;
        if (len == 0) {
            vkc_free(core, c->data);
            c->data = NULL;
        } else {
            c->data = (unsigned char *) vkc_realloc(core, c->data, (size_t) len, "zorv_cos_load");
        }
        c->end = c->data + len;
        /* Every pair of the header takes at least two bytes of /First. */
        if (first > len || n > first) qev_format_error(q);

        c->n = n;
        if (n > 0) c->offsets = (int64_t *) vkc_malloc(core, (size_t) n * sizeof(int64_t), "zorv_cos_load");
        cos_position(q, c, -1, 0);
        s->rd_end = c->data + first;
        s->curr_id = sid;
        for (int i = 0; i < n; i++) {
            if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
            if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
            int64_t off = (int64_t) first + qev_src_ival(q);
            if (off < 0 || off >= len) qev_format_error(q);
            c->offsets[i] = off;
        }
        c->loading = 0;
    }
    if (VKC_CATCH(core)) {
        s->cos_depth--;
        if (st != NULL) qev_istr_close(st);
        qev_xref_cache_delete_objnum(q, sid);
        vkc_rethrow(core);
    }
    s->cos_depth--;
    return c;
}

/* ===================================================================== */
/* Objects                                                                 */
/* ===================================================================== */

int qev_src_set_loc(qev *q, const qev_fileloc *loc)
{
    qev_source *s = q->src;
    int kind = loc->type & QEV_LOC_KINDMASK;
    s->has_pre = 0;
    switch (kind) {
    case QEV_LOC_FILE:
        qev_src_seek_raw(q, loc->offset);
        s->curr_id = loc->id;
        break;
    case QEV_LOC_COS: {
        int64_t sid = qev_xref_cosid(q, loc->id);
        qev_cos *c = cos_load(q, sid);
        int idx = qev_xref_t2idx(q, loc->id);
        s->curr_id = loc->id;
        vkc_intr_run_callback(q->core, &q->core->intr, NULL, 1);
        cos_position(q, c, idx < c->n ? idx : -1, loc->offset);
        break;
    }
    case QEV_LOC_IMO: {
        VKC_ASSERT(q->core, loc->id >= 0 && loc->id < vkc_vtr_size(s->imos));
        qev_imo *imo = &vkc_vtr_at(s->imos, (int) loc->id, qev_imo);
        VKC_ASSERT(q->core, loc->offset >= 0 && loc->offset <= imo->end - imo->start);
        s->lockind = QEV_LOC_IMO;
        s->imo_idx = (int) loc->id;
        s->rd_start = imo->start;
        s->rd_cur = imo->start + loc->offset;
        s->rd_end = imo->end;
        s->curr_id = loc->id;
        break;
    }
    default:
        VKC_ASSERT(q->core, 0);
    }
    int t = qev_src_ntok(q);
    s->tok_indirect = (loc->type & QEV_LOC_INDIRECT) != 0;
    return t;
}

void qev_src_make_null(qev *q)
{
    qev_source *s = q->src;
    s->textidx ^= 1;
    vkc_bs_rewrite(s->texts[s->textidx]);
    vkc_bs_puts(s->texts[s->textidx], "null");
    s->tok.type = QEV_T_NULL;
    s->tok.ival = 0;
    s->tok.rval = 0.0;
    s->tok.ival_valid = 1;
}

int qev_src_goto_obj(qev *q, int64_t n)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    s->tok_indirect = 0;
    if (q->xref == NULL || n < 1 || n >= q->xref->size) {
        vkc_logg_cond(core, 5, VKC_LC_QEV, "\tqev_src_goto_obj: index %d out of range\n", (int) n);
        qev_src_make_null(q);
        s->curr_id = n;
        return 0;
    }
    int64_t m = qev_src_redirect(q, n);
    if (m != n) {
        vkc_logg_cond(core, 5, VKC_LC_QEV, "\tqev_src_goto_obj: redirecting %d to %d\n", (int) n, (int) m);
        n = m;
    }
    switch (qev_xref_get_type(q, n, -1)) {
    case QEV_XE_FILE: {
        int64_t pos = qev_xref_get_pos(q, n);
        s->curr_id = n;
        if (pos == 0) {
            qev_src_make_null(q);
            return 0;
        }
        qev_src_seek_raw(q, pos);
        s->curr_id = n;
        if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
        if (!s->tok.ival_valid || s->tok.ival != n)
            qev_error(q, 4398, vkc_errprintf(core, "%lld", (long long) n),
                      vkc_errprintf(core, "%lld", (long long) s->tok.ival));
        if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
        if (qev_src_ntok(q) != QEV_T_OBJ) qev_error(q, 4358, NULL, NULL);
        qev_src_ntok(q);
        s->tok_indirect = 1;
        return 1;
    }
    case QEV_XE_COS: {
        int64_t sid = qev_xref_cosid(q, n);
        qev_cos *c = cos_load(q, sid);
        s->curr_id = n;
        vkc_intr_run_callback(core, &core->intr, NULL, 0);
        int idx = qev_xref_t2idx(q, n);
        if (idx < 0 || idx >= c->n) qev_format_error(q);
        cos_position(q, c, idx, c->offsets[idx]);
        qev_src_ntok(q);
        s->tok_indirect = 1;
        return 1;
    }
    case QEV_XE_UNSET:
    case QEV_XE_FREE:
        vkc_logg_cond(core, 5, VKC_LC_QEV, "\tqev_src_goto_obj: object %d has type 0\n", (int) n);
        qev_src_make_null(q);
        s->curr_id = n;
        return 0;
    default:
        VKC_ASSERT(core, 0);
        return 0;
    }
}

void qev_src_enter_obj(qev *q)
{
    if (qev_src_ctok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
    int id = qev_src_ival(q);
    q->src->curr_id = id;
    if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
    if (qev_src_ntok(q) != QEV_T_OBJ) qev_error(q, 4358, NULL, NULL);
}

int qev_src_go_root(qev *q)
{
    return qev_src_goto_obj(q, q->src->props.root_id);
}

int qev_src_go_info(qev *q)
{
    if (q->src->props.info_id <= 0) return 0;
    return qev_src_goto_obj(q, q->src->props.info_id);
}

int qev_src_go_trailer(qev *q)
{
    if (!qev_src_loc_valid(&q->src->trailer_loc)) return 0;
    qev_src_set_loc(q, &q->src->trailer_loc);
    return 1;
}

int64_t qev_src_get_pages_id(qev *q)
{
    return q->src->pages_id;
}

static int64_t ref_target(qev *q)
{
    if (!qev_src_ival_valid(q))
        qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", q->src->tok.rval), "integer number");
    return q->src->tok.ival;
}

void qev_src_deref(qev *q, qev_fileloc *behind)
{
    if (behind != NULL) {
        qev_fileloc here;
        qev_src_get_loc(q, &here);
        if (qev_src_ctok(q) == QEV_T_REF) {
            qev_src_ntok(q);
            qev_src_get_loc(q, behind);
        } else {
            qev_src_skip_obj(q, NULL);
            qev_src_get_loc(q, behind);
        }
        qev_src_set_loc(q, &here);
    }
    int links = 0;
    while (qev_src_ctok(q) == QEV_T_REF && links < QEV_MAX_REFCHAIN) {
        qev_src_goto_obj(q, ref_target(q));
        links++;
    }
    if (qev_src_ctok(q) == QEV_T_REF) {
        if (vkc_logg_is_enabled(q->core, 1, VKC_LC_QEV)) {
            qev_fileloc here;
            qev_src_get_loc(q, &here);
            vkc_logg(q->core,
                     "\tindirect object chain exceeds maximum length of %d, assuming null object (",
                     QEV_MAX_REFCHAIN);
            qev_logg_loc(q, &here, NULL, ")\n");
        }
        qev_src_make_null(q);
    }
}

/* ---- typed values ---- */

typedef struct eat_state_s {
    qev_fileloc ref;
    int followed;
} eat_state;

static void eat_begin(qev *q, eat_state *e)
{
    e->followed = 0;
    if (qev_src_ctok(q) == QEV_T_REF) {
        qev_src_get_loc(q, &e->ref);
        int64_t n = ref_target(q);
        if (n < INT32_MIN || n > INT32_MAX)
            qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", (double) n), "integer number");
        qev_src_goto_obj(q, n);
        e->followed = 1;
    }
}

static void eat_end(qev *q, eat_state *e)
{
    if (e->followed) qev_src_set_loc(q, &e->ref);
    qev_src_ntok(q);
}

int qev_src_eat_int(qev *q)
{
    eat_state e;
    eat_begin(q, &e);
    int v;
    if (qev_src_ctok(q) == QEV_T_INT) {
        v = qev_src_ival(q);
    } else if (qev_src_ctok(q) == QEV_T_REAL) {
        double d = qev_src_rval(q);
        if (!(d > (double) INT32_MIN - 1.0 && d < (double) INT32_MAX + 1.0))
            qev_error(q, 4300, vkc_errprintf(q->core, "%.0f", d), "integer number");
        v = (int) d;
    } else {
        qev_error(q, 4338, NULL, NULL);
    }
    eat_end(q, &e);
    return v;
}

int64_t qev_src_eat_uint(qev *q)
{
    eat_state e;
    eat_begin(q, &e);
    int64_t v;
    if (qev_src_ctok(q) == QEV_T_INT || qev_src_ctok(q) == QEV_T_REAL)
        v = q->src->tok.ival;
    else
        qev_error(q, 4338, NULL, NULL);
    eat_end(q, &e);
    return v;
}

double qev_src_eat_number(qev *q)
{
    eat_state e;
    eat_begin(q, &e);
    if (!qev_isnumber(qev_src_ctok(q))) qev_error(q, 4339, NULL, NULL);
    double v = qev_src_rval(q);
    eat_end(q, &e);
    return v;
}

int qev_src_eat_bool(qev *q)
{
    eat_state e;
    eat_begin(q, &e);
    int t = qev_src_ctok(q);
    if (t != QEV_T_TRUE && t != QEV_T_FALSE) qev_error(q, 4340, NULL, NULL);
    eat_end(q, &e);
    return t == QEV_T_TRUE;
}

/* Copies the current token's text into the scratch string. */
static const char *keep_text(qev *q, size_t *length)
{
    vkc_bs *bs = q->src->scratch;
    vkc_bs_rewrite(bs);
    vkc_bs_write(bs, qev_src_sval(q), qev_src_sval_len(q));
    if (length != NULL) *length = bs->len;
    return vkc_bs_get_cptr(bs);
}

const char *qev_src_eat_string(qev *q, size_t *length)
{
    eat_state e;
    eat_begin(q, &e);
    if (qev_src_ctok(q) != QEV_T_STRING) qev_error(q, 4344, NULL, NULL);
    const char *r = keep_text(q, length);
    eat_end(q, &e);
    return r;
}

const char *qev_src_eat_string_native(qev *q, size_t *length)
{
    eat_state e;
    eat_begin(q, &e);
    if (qev_src_ctok(q) != QEV_T_STRING) qev_error(q, 4344, NULL, NULL);
    const char *r = qev_src_sval_native(q, length);
    eat_end(q, &e);
    return r;
}

const char *qev_src_eat_string_utf8(qev *q, size_t *length)
{
    return qev_src_eat_string_native(q, length);
}

const char *qev_src_eat_name(qev *q, size_t *length)
{
    eat_state e;
    eat_begin(q, &e);
    if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
    const char *r = keep_text(q, length);
    eat_end(q, &e);
    return r;
}

const char *qev_src_eat_name_native(qev *q, size_t *length)
{
    eat_state e;
    eat_begin(q, &e);
    if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
    const char *r = qev_src_sval_native(q, length);
    eat_end(q, &e);
    return r;
}

int qev_src_eat_name_id(qev *q)
{
    eat_state e;
    eat_begin(q, &e);
    if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
    int id = qev_src_nameid(q);
    eat_end(q, &e);
    return id;
}

int qev_src_eat_name_id_no_cos(qev *q)
{
    if (qev_src_ctok(q) == QEV_T_REF) {
        int64_t n = ref_target(q);
        if (qev_xref_get_type(q, qev_src_redirect(q, n), -1) == QEV_XE_COS) {
            vkc_logg_cond(q->core, 1, VKC_LC_QEV,
                          "\tFound indirect COS object %d when searching for name object that must "
                          "not reside in a COS\n",
                          (int) n);
            qev_error(q, 4342, NULL, NULL);
        }
    }
    return qev_src_eat_name_id(q);
}

int qev_src_get_int(qev *q, int *out)
{
    eat_state e;
    eat_begin(q, &e);
    if (qev_src_ctok(q) != QEV_T_INT) {
        if (e.followed) qev_src_set_loc(q, &e.ref);
        return 0;
    }
    int v = qev_src_ival(q);
    eat_end(q, &e);
    if (out != NULL) *out = v;
    return 1;
}

double qev_src_read_number(qev *q)
{
    qev_fileloc behind;
    qev_src_deref(q, &behind);
    if (!qev_isnumber(qev_src_ctok(q))) qev_error(q, 4339, NULL, NULL);
    double v = qev_src_rval(q);
    qev_src_set_loc(q, &behind);
    return v;
}

static void read_numbers(qev *q, double *v, int n)
{
    qev_fileloc behind, arr;
    qev_src_deref(q, &behind);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    qev_src_get_loc(q, &arr);
    for (int i = 0; i < n; i++) {
        qev_src_set_loc(q, &arr);
        if (!qev_src_search_arr(q, i) || !qev_isnumber(qev_src_ctok(q)))
            qev_error(q, 4339, NULL, NULL);
        v[i] = qev_src_rval(q);
    }
    qev_src_set_loc(q, &behind);
}

void qev_src_read_box(qev *q, double *rect)
{
    vkc_rect r;
    read_numbers(q, rect, 4);
    r.llx = rect[0];
    r.lly = rect[1];
    r.urx = rect[2];
    r.ury = rect[3];
    vkc_rect_normalize(&r);
    rect[0] = r.llx;
    rect[1] = r.lly;
    rect[2] = r.urx;
    rect[3] = r.ury;
}

void qev_src_read_matrix(qev *q, double *matrix)
{
    read_numbers(q, matrix, 6);
}

const char *qev_src_sval_native(qev *q, size_t *length)
{
    vkc_core *core = q->core;
    int isname = qev_src_ctok(q) == QEV_T_NAME;
    int flags = q->strconv_flags | (isname ? 0x80000 : 0);
    int outlen = 0;
    vkc_bs *bs = q->src->scratch;
    vkc_bs_rewrite(bs);
    if (qev_src_sval_len(q) > 0) {
        char *r = vkc_get_pdfstring(core, qev_src_sval(q), (int) qev_src_sval_len(q), 5, flags,
                                    &outlen);
        if (r != NULL) {
            vkc_bs_write(bs, r, (size_t) outlen);
            vkc_free(core, r);
        }
    }
    if (length != NULL) *length = bs->len;
    return vkc_bs_get_cptr(bs);
}

const char *qev_src_sval_utf8(qev *q, size_t *length)
{
    return qev_src_sval_native(q, length);
}

/* ---- dictionaries and arrays ---- */

enum { SEARCH_FOLLOW = 0, SEARCH_NO_COS = 1, SEARCH_RAW = 2 };

static int search_dict(qev *q, const char *key, int mode)
{
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    size_t klen = strlen(key);
    for (;;) {
        int t = qev_src_ntok(q);
        if (t == QEV_T_DICTEND) return 0;
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        int match = qev_src_sval_len(q) == klen && memcmp(qev_src_sval(q), key, klen) == 0;
        if (!match) {
            t = qev_src_ntok2(q);
            if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
            continue;
        }
        t = qev_src_ntok(q);
        if (t == QEV_T_NULL) continue;
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG || t != QEV_T_REF || mode == SEARCH_RAW)
            return 1;
        int64_t n = ref_target(q);
        if (mode == SEARCH_NO_COS && qev_xref_get_type(q, qev_src_redirect(q, n), -1) == QEV_XE_COS) {
            vkc_logg_cond(q->core, 1, VKC_LC_QEV,
                          "\tFound indirect COS object %d when searching for dictionary entry "
                          "'%a', returned as 'null' object\n",
                          (int) n, key);
            continue;
        }
        qev_fileloc ref;
        qev_src_get_loc(q, &ref);
        qev_src_goto_obj(q, n);
        if (qev_src_ctok(q) != QEV_T_NULL) return 1;
        qev_src_set_loc(q, &ref);
    }
}

int qev_src_search_dict(qev *q, const char *key)
{
    return search_dict(q, key, SEARCH_FOLLOW);
}

int qev_src_search_dict_native(qev *q, const char *key)
{
    return search_dict(q, key, SEARCH_FOLLOW);
}

int qev_src_search_dict_no_cos(qev *q, const char *key)
{
    return search_dict(q, key, SEARCH_NO_COS);
}

int qev_src_search_dict_raw(qev *q, const char *key)
{
    int found = search_dict(q, key, SEARCH_RAW);
    vkc_logg_cond(q->core, 5, VKC_LC_KRUX, "\t\tsearch dictionary entry: '%s': %sfound\n", key,
                  found ? "" : "not ");
    return found;
}

int qev_src_dict_length(qev *q)
{
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    int count = 0;
    for (;;) {
        int t = qev_src_ntok(q);
        if (t == QEV_T_DICTEND) return count;
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        t = qev_src_ntok(q);
        if (t != QEV_T_NULL) count++;
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
    }
}

int qev_src_search_arr(qev *q, int i)
{
    if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    for (int k = 0;; k++) {
        int t = qev_src_ntok(q);
        if (qev_src_end_arr(q)) return 0;
        if (k == i) {
            qev_src_deref(q, NULL);
            return 1;
        }
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
    }
}

void qev_src_skip_obj(qev *q, qev_fileloc *loc)
{
    vkc_logg_cond(q->core, 6, VKC_LC_QEV, "  skipping object at offset=%lld (0x%08llX)\n",
                  (long long) q->src->tok.offset, (unsigned long long) q->src->tok.offset);
    if (loc != NULL) {
        if (qev_src_ctok(q) == QEV_T_REF) {
            qev_fileloc here;
            qev_src_get_loc(q, &here);
            qev_src_deref(q, NULL);
            qev_src_get_loc(q, loc);
            qev_src_set_loc(q, &here);
        } else {
            qev_src_get_loc(q, loc);
        }
    }
    int t = qev_src_ctok(q);
    if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
    qev_src_ntok(q);
}

void qev_src_skip_entry(qev *q)
{
    int t = qev_src_ntok2(q);
    if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
    qev_src_ntok(q);
}

/* ---- internal paths ---- */

/* Moves to entry i of the dictionary at the current token, counting only
 * entries whose value is not null; suffix: 0 value, 1 key. */
static int path_dict_index(qev *q, int64_t i, int want_key)
{
    int64_t k = 0;
    for (;;) {
        int t = qev_src_ntok(q);
        if (t == QEV_T_DICTEND) return 0;
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        qev_fileloc key;
        qev_src_get_loc(q, &key);
        t = qev_src_ntok(q);
        if (t == QEV_T_NULL) continue;
        if (k == i) {
            if (want_key) qev_src_set_loc(q, &key);
            return 1;
        }
        k++;
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
    }
}

static int has_byterange(qev *q)
{
    qev_fileloc here;
    qev_src_get_loc(q, &here);
    int found = qev_src_search_dict_raw(q, "ByteRange");
    qev_src_set_loc(q, &here);
    return found;
}

/* Searches the dictionary for key; with plain, string decryption was
 * switched off by the caller and is switched on again in every case. */
static int search_dict_plain(qev *q, const char *key, int plain)
{
    volatile int found = 0;
    VKC_TRY(q->core)
    {
        found = qev_src_search_dict(q, key);
    }
    if (VKC_CATCH(q->core)) {
        if (plain) qev_src_enable_crypt(q);
        vkc_rethrow(q->core);
    }
    if (plain) qev_src_enable_crypt(q);
    return found;
}

static int goto_path(qev *q, const char *path)
{
    qev_source *s = q->src;
    const char *p = path;
    if (*p == '/') {
        if (!qev_src_go_trailer(q)) return 0;
    }
    int first = 1;
    while (*p != 0) {
        qev_src_deref(q, NULL);
        if (*p == '/') {
            p++;
            if (*p == 0) return 1;
        } else if (*p != '[' && !first) {
            return 0;
        }
        first = 0;
        if (*p == '[') {
            int64_t i = 0;
            int digits = 0;
            p++;
            while (*p >= '0' && *p <= '9') {
                if (++digits > 9) return 0;
                i = i * 10 + (*p - '0');
                p++;
            }
            if (*p != ']' || digits == 0) return 0;
            p++;
            int want_key = 0;
            if (*p == '.') {
                if (strncmp(p, ".key", 4) == 0)
                    want_key = 1;
                else if (strncmp(p, ".val", 4) != 0)
                    return 0;
                p += 4;
            }
            if (qev_src_ctok(q) == QEV_T_DICTBEG) {
                if (!path_dict_index(q, i, want_key)) return 0;
                if (want_key) return 1;
                qev_src_deref(q, NULL);
            } else if (qev_src_ctok(q) == QEV_T_ARRBEG) {
                if (want_key || !qev_src_search_arr(q, (int) i)) return 0;
            } else {
                return 0;
            }
            continue;
        }
        if (qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
        const char *rest = p;
        p = qev_skip_and_normalize_native_name(&q->scratch, p);
        int plain = 0;
        if (strcmp(rest, "Contents") == 0 && s->cryptdata != NULL && s->props.string_method == 2 &&
            s->lockind == QEV_LOC_FILE && has_byterange(q)) {
            plain = 1;
            qev_src_disable_crypt(q);
        }
        if (!search_dict_plain(q, vkc_bs_get_cptr(&q->scratch), plain)) return 0;
    }
    return 1;
}

int qev_src_goto_path(qev *q, const char *path)
{
    int found = goto_path(q, path);
    if (vkc_logg_is_enabled(q->core, 5, VKC_LC_KRUX))
        vkc_logg(q->core, "\t\tgoto kRUX path: '%s': %sfound\n", path, found ? "" : "not ");
    return found;
}
