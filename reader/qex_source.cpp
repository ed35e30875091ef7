/* The document source of an input document: input procedures over a core file
 * or host callbacks, the two read buffers, the open sequence (header, trailer,
 * cross-reference, linearization, decryption set-up, catalog facts), object
 * access (locations, objects, references, typed values, dictionaries, arrays,
 * internal paths) and loaded object streams.  Calls the lexer (qex_lexer),
 * the cross-reference (qex_xref), the decryption set-up (qex_decrypt), the
 * input streams (qex_istream), the page tree (qex_page: counting the pages
 * of an impossible /Count), the conformance cache (qex_pdfcons), the
 * security handlers (vkx_crypt), the writer's version codes and the core. */
#define VKC_UNIT "qex_source"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qev.h"
#include "qex_istream.h"
#include "qex_page.h"
#include "qex_pdfcons.h"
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
    /* a read elsewhere than in the bytes of the object being read is no
     * part of it */
    if (s->objbound && (position < s->objfrom || position >= s->objend)) s->objbound = 0;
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
    /* Nothing lies past the end: the input is not asked to seek there (a
     * host's seek may refuse it), and reading from there finds the end. */
    int past = position > s->props.filesize;
    if (!past) do_seek(q, position);
    if (s->nbufs == 1) {
        s->bufs[1] = (qev_rbuf *) vkc_calloc(q->core, sizeof(qev_rbuf), "zorv_qev_src_seek_raw");
        s->bufs[0]->next = s->bufs[1];
        s->bufs[1]->next = s->bufs[0];
        s->nbufs = 2;
    }
    b = b->next;
    b->start = b->end = position;
    use_buffer(s, b, position);
    s->positioned = !past;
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
    s->bytes_read += got;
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
    if (pos > s->props.filesize) return (int64_t) avail;
    if (!wasat) do_seek(q, pos);
    int64_t got = s->readproc(s, (char *) buffer + avail, length - avail);
    if (got < 0) qev_format_error(q);
    s->bytes_read += got;
    b->start = b->end = pos + got;
    use_buffer(s, b, pos + got);
    s->positioned = 1;
    return (int64_t) avail + got;
}

int64_t qev_src_read_at(qev *q, int64_t position, void *buffer, size_t length)
{
    qev_source *s = q->src;
    int64_t size = s->props.filesize;
    if (position < 0 || position >= size || length == 0) return 0;
    if ((int64_t) length > size - position) length = (size_t) (size - position);
    /* what the current buffer holds is copied, the rest fetched */
    const qev_rbuf *b = s->curbuf;
    size_t have = 0;
    if (s->lockind == QEV_LOC_FILE && position >= b->start && position < b->end) {
        have = (size_t) (b->end - position) < length ? (size_t) (b->end - position) : length;
        memcpy(buffer, b->data + 1 + (position - b->start), have);
        if (have == length) return (int64_t) have;
    }
    do_seek(q, position + (int64_t) have);
    int64_t got = s->readproc(s, (char *) buffer + have, length - have);
    if (got < 0) qev_format_error(q);
    s->bytes_read += got;
    /* the input stands elsewhere now: the next refill seeks */
    s->positioned = 0;
    return (int64_t) have + got;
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
    s->tok_kind = QEV_LOC_FILE;
    s->encrypt_num = -1;
    s->encrypt_gen = 0;
    s->pages_id = -1;
    s->pages_made = s->pages_made_page = 0;
    s->objend = -1;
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
    q->stm_repair_cap = 0;
    qev_idmap_free(core, &q->stm_repair_sparse);
    vkc_free(core, s->dictkeys);
    vkc_free(core, s->keyhash);
    vkc_free(core, s->redir);
    vkc_free(core, s->alias);
    vkc_free(core, s->places);
    vkc_free(core, s->place_node);
    for (int i = 0; i < 3; i++) qev_idmap_free(core, &s->place_at[i]);
    for (int i = 0; i < 2; i++) qev_idmap_free(core, &s->kids_end[i]);
    vkc_free(core, s->skipstk);
    vkc_free(core, s->skipbits);
    qev_idmap_free(core, &s->pagenums);
    vkc_free(core, s->excl);
    for (int i = 0; i < s->nbufs; i++) vkc_free(core, s->bufs[i]);
    vkc_free(core, s->filename);
    vkc_free(core, s);
    q->src = NULL;
}

static int qev_init_source(qev *q, const char *password, const qev_certsec *certsec, int repair);

int qev_src_make(qev *q, vkc_file *file, const char *password, const qev_certsec *certsec, int repair)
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
                          qev_host_seek_fn seekfn, const char *password, const qev_certsec *certsec,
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

/* The header version at v (three bytes), 170 when it is not digit, full
 * stop, digit. */
static int header_version(const unsigned char *v)
{
    if (v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9') {
        char text[4] = {(char) v[0], '.', (char) v[2], 0};
        return vkc_set_fullversion(text, 0);
    }
    return 170;
}

/* The first "%PDF-" in the n bytes at area that leaves 8 bytes after its
 * start, -1 when there is none. */
static int64_t header_in(const unsigned char *area, int64_t n)
{
    for (int64_t i = 0; i + 8 < n; i++)
        if (area[i] == '%' && memcmp(area + i, "%PDF-", 5) == 0) return i;
    return -1;
}

/* The header beyond the first block, for a repair: the rest of the file is
 * read block by block (overlapping by the header's length).  -1 when there
 * is none. */
static int64_t find_late_header(qev *q, unsigned char *area, int *version)
{
    int64_t size = q->src->props.filesize;
    for (int64_t pos = QEV_HEADER_SCAN - 8; pos + 8 < size; pos += QEV_HEADER_SCAN - 8) {
        qev_src_seek_raw(q, pos);
        int64_t n = qev_src_read_raw(q, area, QEV_HEADER_SCAN);
        if (n <= 8) break;
        int64_t i = header_in(area, n);
        if (i >= 0) {
            *version = header_version(area + i + 5);
            return pos + i;
        }
        if (n < QEV_HEADER_SCAN) break;
    }
    return -1;
}

/* The header's offset and version.  Outside repair mode none a file whose
 * first block holds no header is looked at further: the header is searched
 * in the whole file, and without one the offsets are taken from the start
 * of the file; *doubtful is then set, and the caller refuses the file
 * unless its cross-reference can be read or rebuilt. */
static int64_t find_header(qev *q, int *version, int repair, int *doubtful)
{
    unsigned char *area = (unsigned char *) vkc_malloc(q->core, QEV_HEADER_SCAN, "zorv_qev_init_source");
    volatile int64_t found = -1;
    *doubtful = 0;
    VKC_TRY(q->core)
    {
        qev_src_seek_raw(q, 0);
        int64_t n = qev_src_read_raw(q, area, QEV_HEADER_SCAN);
        if (n <= 0) qev_error(q, 4200, NULL, NULL);
        found = header_in(area, n);
        if (found >= 0) {
            *version = header_version(area + found + 5);
        } else if (repair != QEV_REPAIR_NONE) {
            *doubtful = 1;
            found = find_late_header(q, area, version);
            if (found >= 0) {
                vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\theader found late at offset 0x%08llX\n",
                              (unsigned long long) found);
            } else {
                vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tno header found, reading from the start of the file\n");
                *version = 170;
                found = 0;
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

/* Whether the cross-reference holds any object. */
static int xref_has_objects(qev *q)
{
    for (int64_t n = qev_xref_next_used(q, 0); n > 0; n = qev_xref_next_used(q, n)) {
        int t = qev_xref_get_type(q, n, -1);
        if (t == QEV_XE_FILE || t == QEV_XE_COS) return 1;
    }
    return 0;
}

static void open_xref(qev *q, int64_t hdr, const char *password, const qev_certsec *certsec,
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
        /* a table that does not lead to the catalog is as damaged as one
         * that does not read */
        if (!qev_src_go_trailer(q) || qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict_raw(q, "Root"))
            qev_error(q, 4366, "Root", "trailer");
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
    if (!qev_src_search_dict_raw(q, "Info")) return;
    /* The format asks for a reference, but writers put the dictionary
     * itself into the trailer too; readers take it, and so do the Info
     * list and every copy made from it. */
    if (qev_src_ctok(q) == QEV_T_REF)
        s->props.info_id = qev_src_ival(q);
    else if (qev_src_ctok(q) == QEV_T_DICTBEG)
        qev_src_get_loc(q, &s->info_loc);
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

    /* page count: the pages the kids lead to, not the /Count claimed; a
     * tree the count walk cannot follow keeps its claim unless every page
     * being an object of its own makes it a lie */
    int claimed = 0;
    p->pagecount = qev_pg_count_pages(q, qev_xref_size(q) - 1, &claimed);
    if (p->pagecount != claimed)
        vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tpage count %d repaired to %d\n", claimed, p->pagecount);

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

static int qev_init_source(qev *q, const char *password, const qev_certsec *certsec, int repair)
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

    int version = 170, doubtful = 0;
    int64_t hdr = find_header(q, &version, repair, &doubtful);
    s->hdr = hdr;
    s->props.version = version;
    s->props.header_offset_nonzero = hdr > 0;

    if (!doubtful) {
        open_xref(q, hdr, password, certsec, repair);
    } else {
        /* a file without a header where one belongs is a PDF file only
         * when objects can be found in it */
        VKC_TRY(core)
        {
            open_xref(q, hdr, password, certsec, repair);
        }
        if (VKC_CATCH(core)) {
            vkc_check_rethrow(core);
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tno header and no cross-reference (error %d: %s)\n",
                          vkc_get_errnum(core), vkc_get_errmsg(core));
            vkc_error(core, 1054, s->filename, "PDF", NULL, NULL);
        }
        if (!xref_has_objects(q)) vkc_error(core, 1054, s->filename, "PDF", NULL, NULL);
    }
    if (vkc_logg_is_enabled(core, 5, VKC_LC_QEV)) qev_xref_logg_xref(q);
    /* the table is complete: every read of an object ends within its bytes */
    s->objready = 1;
    /* a table read as the file gives it may still turn out to lead to
     * places where its objects are not */
    if (repair == QEV_REPAIR_AUTO && !s->props.repaired) s->late_repair = QEV_LATE_READY;
    /* the objects a table read from the file lists bound the data of its
     * streams; a table made by a scan found its objects by the same
     * boundaries the scan for stream ends looks for, so it adds none */
    if (!s->props.repaired) qev_xref_trust_positions(q);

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
/* Locations                                                               */
/* ===================================================================== */

void qev_src_get_loc(qev *q, qev_fileloc *loc)
{
    qev_source *s = q->src;
    loc->type = s->tok_kind | (s->tok_indirect ? QEV_LOC_INDIRECT : 0);
    loc->id = s->tok_kind == QEV_LOC_IMO ? s->tok_imo : s->curr_id;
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

uint64_t qev_src_loc_hash(const qev_fileloc *loc)
{
    uint64_t w[3] = {(uint64_t) (loc->type & QEV_LOC_KINDMASK), 0, 0};
    if (w[0] != QEV_LOC_INVALID) {
        w[1] = (uint64_t) loc->id;
        w[2] = (uint64_t) loc->offset;
    }
    return vkc_hash_bytes(w, sizeof w);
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
    vkc_free(q->core, c->objnums);
    vkc_free(q->core, c->bynum);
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
        /* The decoded length is known only at the end: the buffer grows
         * by a sixteenth once large (vkc_grow_buf), so that no more than
         * that is held past the data while it is read, and is trimmed to
         * the data after. */
        int64_t len = 0, cap = 0;
        for (;;) {
            if (len == cap) {
                if (cap >= QEV_COS_MAXDATA) qev_format_error(q);
                cap = vkc_grow_buf(cap, len + 1, 32768, QEV_COS_MAXDATA);
                c->data = (unsigned char *) vkc_realloc(core, c->data, (size_t) cap, "zorv_cos_load");
            }
            int64_t got = qev_istr_read(st, c->data + len, cap - len);
            VKC_ASSERT(core, got >= 0);
            if (got == 0) break;
            len += got;
        }
        qev_istr *done = st;
        st = NULL; /* before the close, which may raise */
        qev_istr_close(done);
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
        if (n > 0) {
            c->offsets = (int64_t *) vkc_malloc(core, (size_t) n * sizeof(int64_t), "zorv_cos_load");
            c->objnums = (int64_t *) vkc_malloc(core, (size_t) n * sizeof(int64_t), "zorv_cos_load");
        }
        cos_position(q, c, -1, 0);
        s->rd_end = c->data + first;
        s->curr_id = sid;
        for (int i = 0; i < n; i++) {
            if (qev_src_ntok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
            c->objnums[i] = s->tok.ival_valid ? s->tok.ival : -1;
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

static int cos_key_cmp(const void *a, const void *b)
{
    const qev_cos_key *x = (const qev_cos_key *) a, *y = (const qev_cos_key *) b;
    if (x->num != y->num) return x->num < y->num ? -1 : 1;
    return (x->idx > y->idx) - (x->idx < y->idx);
}

/* The first index at which the header of c lists object n, -1 when it
 * does not list it.  The sorted copy of the header is made on the first
 * lookup, so a stream of many objects costs one sort, not a search per
 * object. */
static int cos_find(qev *q, qev_cos *c, int64_t n)
{
    if (c->n <= 0) return -1;
    if (c->bynum == NULL) {
        qev_cos_key *k = (qev_cos_key *) vkc_malloc(q->core, (size_t) c->n * sizeof(qev_cos_key), "zorv_cos_find");
        for (int i = 0; i < c->n; i++) {
            k[i].num = c->objnums[i];
            k[i].idx = i;
        }
        qsort(k, (size_t) c->n, sizeof(qev_cos_key), cos_key_cmp);
        c->bynum = k;
    }
    int lo = 0, hi = c->n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (c->bynum[mid].num < n)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < c->n && c->bynum[lo].num == n ? c->bynum[lo].idx : -1;
}

/* The index of compressed object n inside c.  The cross-reference's index
 * is taken when the header names n there; otherwise (writers exist whose
 * indexes do not follow the header) n is looked up in the header and the
 * entry corrected, with a warning.  An object the header does not list is
 * missing (-1, its entry made free): the object standing at the index is
 * another one and is never returned in its place. */
static int cos_resolve(qev *q, qev_cos *c, int64_t n, int idx)
{
    vkc_core *core = q->core;
    if (idx >= 0 && idx < c->n && c->objnums[idx] == n) return idx;
    if (idx >= 0 && idx < c->n) {
        cos_position(q, c, idx, c->offsets[idx]);
        q->src->tok.offset = c->offsets[idx];
        q->src->tok_kind = QEV_LOC_COS;
        qev_warning(q, 4398, vkc_errprintf(core, "%lld", (long long) n),
                    vkc_errprintf(core, "%lld", (long long) c->objnums[idx]));
    } else {
        cos_position(q, c, -1, 0);
        q->src->tok.offset = 0;
        q->src->tok_kind = QEV_LOC_COS;
        qev_warning(q, 4302, VKC_UNIT, vkc_errprintf(core, "%d", __LINE__));
    }
    int found = cos_find(q, c, n);
    if (found >= 0) {
        vkc_logg_cond(core, 1, VKC_LC_QEV,
                      "\tobject %ld found at index %d of object stream %ld (cross-reference index %d)\n", (long) n,
                      found, (long) c->id, idx);
        q->src->props.repaired = 1;
    } else {
        vkc_logg_cond(core, 1, VKC_LC_QEV,
                      "\tobject %ld is not listed in object stream %ld, assuming null object\n", (long) n,
                      (long) c->id);
    }
    qev_xref_set_t2idx(q, n, found);
    return found;
}

/* ===================================================================== */
/* Objects                                                                 */
/* ===================================================================== */

/* Bounds the read of the object whose bytes hold file position pos: they
 * end at the first place after pos the table knows that holds what it
 * names (with a table read from the file an in-use entry's position or a
 * section's start; with one a scan made, where the scan found an object,
 * which is the next object header line after an object whose value does
 * not read to its end).  A string, array or dictionary left open in the
 * object then ends there, like at the end of the data, instead of taking
 * in every object after it.  Stream data are read by their own rules and
 * not bounded here. */
static void bound_object(qev *q, int64_t pos)
{
    qev_source *s = q->src;
    s->objbound = 0;
    if (!s->objready || s->rebuilding || q->xref == NULL) return;
    if (s->objend < 0 || pos < s->objfrom || pos >= s->objend) {
        int64_t from;
        int64_t end = qev_xref_place_after(q, pos, &from);
        if (end < 0) return;
        s->objfrom = from;
        s->objend = end;
    }
    s->objbound = 1;
}

int qev_src_object_ends(qev *q)
{
    qev_source *s = q->src;
    int64_t next = qev_xref_place_holding(q, s->objend);
    if (next == s->objend) return 1;
    s->objend = next;
    return 0;
}

int qev_src_set_loc(qev *q, const qev_fileloc *loc)
{
    qev_source *s = q->src;
    int kind = loc->type & QEV_LOC_KINDMASK;
    s->has_pre = 0;
    switch (kind) {
    case QEV_LOC_FILE:
        qev_src_seek_raw(q, loc->offset);
        bound_object(q, loc->offset);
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
    s->textoff[s->textidx] = 0;
    vkc_bs_rewrite(s->texts[s->textidx]);
    vkc_bs_puts(s->texts[s->textidx], "null");
    s->tok.type = QEV_T_NULL;
    s->tok.ival = 0;
    s->tok.rval = 0.0;
    s->tok.ival_valid = 1;
}

/* Reads the header "n g obj" at the current position of the file; 0 when
 * it is there, else the error it makes (the token at fault current). */
static int obj_header_error(qev *q, int64_t n)
{
    qev_source *s = q->src;
    if (qev_src_ntok(q) != QEV_T_INT) return 4338;
    if (!s->tok.ival_valid || s->tok.ival != n) return 4398;
    if (qev_src_ntok(q) != QEV_T_INT) return 4338;
    if (qev_src_ntok(q) != QEV_T_OBJ) return 4358;
    return 0;
}

/* Whether object stream sid of entry n can be loaded as far as the table
 * tells (qev_xref_cosid would raise otherwise). */
static int cos_entry_usable(qev *q, int64_t n)
{
    int64_t sid = qev_xref_peek(q->xref, n)->pos;
    return sid >= 0 && sid < q->xref->size && qev_xref_get_type(q, sid, -1) == QEV_XE_FILE;
}

/* Loads object stream sid.  When it cannot be loaded and the table may
 * still be repaired, it is (*retry set, nothing returned): the table may
 * have led to the wrong place. */
static qev_cos *cos_load_or_repair(qev *q, int64_t sid, int *retry)
{
    vkc_core *core = q->core;
    *retry = 0;
    if (!qev_xref_late_ready(q)) return cos_load(q, sid);
    qev_cos *volatile c = NULL;
    VKC_TRY(core)
    {
        c = cos_load(q, sid);
    }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        qev_src_recover(q);
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tobject stream %ld cannot be loaded (error %d: %s)\n", (long) sid,
                      vkc_get_errnum(core), vkc_get_errmsg(core));
        qev_xref_repair_late(q);
        *retry = 1;
        return NULL;
    }
    return c;
}

int qev_src_goto_obj(qev *q, int64_t n)
{
    vkc_core *core = q->core;
    qev_source *s = q->src;
    const int64_t asked = n;
    if (s->kids_relearn) qev_src_relearn_kids_ends(q);
    s->tok_indirect = 0;
    if (q->xref != NULL && n >= q->xref->size) qev_xref_check_beyond(q, n);
    if (q->xref == NULL || n < 1 || n >= q->xref->size) {
        vkc_logg_cond(core, 5, VKC_LC_QEV, "\tqev_src_goto_obj: index %d out of range\n", (int) n);
        qev_src_make_null(q);
        s->curr_id = n;
        return 0;
    }
    n = qev_src_alias_of(q, n);
    const qev_fileloc *place = qev_src_place_of(q, n, NULL);
    if (place != NULL) {
        /* a kid written in place: the dictionary where the file has it,
         * read (and decrypted) as part of the object that holds it */
        qev_fileloc at = *place;
        qev_src_set_loc(q, &at);
        return 1;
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
        bound_object(q, pos);
        s->curr_id = n;
        int err = obj_header_error(q, n);
        if (err != 0 && qev_xref_late_ready(q)) {
            /* the table leads elsewhere: once repaired, the object is
             * looked up again (at most once: the repair is done then) */
            qev_xref_repair_late(q);
            return qev_src_goto_obj(q, asked);
        }
        if (err == 4398)
            qev_error(q, 4398, vkc_errprintf(core, "%lld", (long long) n),
                      vkc_errprintf(core, "%lld", (long long) s->tok.ival));
        if (err != 0) qev_error(q, err, NULL, NULL);
        qev_src_ntok(q);
        s->tok_indirect = 1;
        return 1;
    }
    case QEV_XE_COS: {
        if (qev_xref_late_ready(q) && !cos_entry_usable(q, n)) {
            s->curr_id = n;
            qev_xref_repair_late(q);
            return qev_src_goto_obj(q, asked);
        }
        int64_t sid = qev_xref_cosid(q, n);
        int retry;
        qev_cos *c = cos_load_or_repair(q, sid, &retry);
        if (retry) return qev_src_goto_obj(q, asked);
        s->curr_id = n;
        vkc_intr_run_callback(core, &core->intr, NULL, 0);
        int idx = cos_resolve(q, c, n, qev_xref_t2idx(q, n));
        if (idx < 0) {
            qev_src_make_null(q);
            return 0;
        }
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
    if (q->src->props.info_id > 0) return qev_src_goto_obj(q, q->src->props.info_id);
    if (!qev_src_loc_valid(&q->src->info_loc)) return 0;
    qev_src_set_loc(q, &q->src->info_loc);
    return 1;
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

/* An entry of a dictionary search: where its value stands and, for a
 * reference followed, the object it names (-1 otherwise). */
typedef struct {
    qev_fileloc loc;
    int64_t target;
    int found;
} dict_hit;

/* Slots of the table of dictionaries known to name each key once. */
#define QEV_DICTKEYS 4096

/* Values from this size on are passed over directly in a dictionary known
 * to name each key once. */
#define QEV_DICTKEYS_BIG 4096

/* The slot of the dictionary at loc; locations of in-memory objects are
 * not kept (their places are reused). */
static qev_dictkeys *dictkeys_slot(qev_source *s, const qev_fileloc *loc)
{
    int kind = loc->type & QEV_LOC_KINDMASK;
    if (s->dictkeys == NULL || (kind != QEV_LOC_FILE && kind != QEV_LOC_COS)) return NULL;
    return &s->dictkeys[qev_src_loc_hash(loc) & (QEV_DICTKEYS - 1)];
}

/* The record of the dictionary at loc when it is known to name each key
 * once, else NULL. */
static const qev_dictkeys *dictkeys_known(qev_source *s, const qev_fileloc *loc)
{
    const qev_dictkeys *slot = dictkeys_slot(s, loc);
    if (slot == NULL || !qev_src_loc_valid(&slot->dict) || !qev_src_equ_loc(&slot->dict, loc)) return NULL;
    return slot;
}

/* Forgets every dictionary: a rebuilt cross-reference may give an object
 * stream's number to other data. */
void qev_src_forget_dictkeys(qev *q)
{
    qev_source *s = q->src;
    if (s == NULL) return;
    s->tablegen++;
    if (s->dictkeys != NULL) memset(s->dictkeys, 0, QEV_DICTKEYS * sizeof *s->dictkeys);
    qev_src_forget_kids_ends(q);
}

uint64_t qev_src_table_generation(qev *q)
{
    return q->src != NULL ? q->src->tablegen : 0;
}

static void keyhash_add(qev *q, const char *key, size_t len)
{
    qev_source *s = q->src;
    if (s->nkeyhash == s->keyhash_cap) {
        size_t cap = s->keyhash_cap ? s->keyhash_cap * 2 : 64;
        s->keyhash = (uint64_t *) vkc_realloc(q->core, s->keyhash, cap * sizeof *s->keyhash, "zorv_search_dict");
        s->keyhash_cap = cap;
    }
    s->keyhash[s->nkeyhash++] = vkc_hash_bytes(key, len);
}

static int cmp_hash(const void *a, const void *b)
{
    uint64_t x = *(const uint64_t *) a, y = *(const uint64_t *) b;
    return x < y ? -1 : x > y;
}

/* Reads the keys of the dictionary at loc and records it when they are
 * all different (two keys of one hash count as the same: the dictionary
 * is then searched to its end, as one that names a key twice), with the
 * places of its largest value.  Reads tokens only, so no other search runs
 * while the hashes are collected. */
static void dictkeys_learn(qev *q, const qev_fileloc *loc)
{
    qev_source *s = q->src;
    int kind = loc->type & QEV_LOC_KINDMASK;
    if (kind != QEV_LOC_FILE && kind != QEV_LOC_COS) return;
    if (s->dictkeys == NULL)
        s->dictkeys = (qev_dictkeys *) vkc_calloc(q->core, QEV_DICTKEYS * sizeof *s->dictkeys, "zorv_search_dict");
    qev_dictkeys rec;
    memset(&rec, 0, sizeof rec);
    rec.dict = *loc;
    int64_t bigsize = QEV_DICTKEYS_BIG - 1;
    s->nkeyhash = 0;
    qev_src_set_loc(q, loc);
    for (;;) {
        int t = qev_src_ntok(q);
        if (t == QEV_T_DICTEND) break;
        if (t != QEV_T_NAME) return;
        size_t klen;
        const char *k = qev_src_name_bytes(q, &klen);
        keyhash_add(q, k, klen);
        t = qev_src_ntok2(q);
        /* a last key without a value: the dictionary ends at its ">>" */
        if (t == QEV_T_DICTEND) break;
        if (t != QEV_T_DICTBEG && t != QEV_T_ARRBEG) continue;
        qev_fileloc at, end;
        qev_src_get_loc(q, &at);
        qev_src_skip_compound(q);
        qev_src_get_loc(q, &end);
        /* both ends in the same data, where offsets measure the value */
        if (end.type == at.type && end.id == at.id && end.offset - at.offset > bigsize) {
            bigsize = end.offset - at.offset;
            rec.big = at;
            rec.big_end = end;
        }
    }
    /* an empty dictionary has no hash array yet, and nothing to sort */
    if (s->nkeyhash > 1) qsort(s->keyhash, s->nkeyhash, sizeof *s->keyhash, cmp_hash);
    for (size_t i = 1; i < s->nkeyhash; i++)
        if (s->keyhash[i] == s->keyhash[i - 1]) return;
    *dictkeys_slot(s, loc) = rec;
}

/* Reads the entries of the dictionary from the current token on and
 * records in hit each entry of key that has a value (a null, or in
 * SEARCH_FOLLOW a reference to a null object, counts as absent; a key
 * right before ">>" has none, and the dictionary ends at that ">>").  With
 * first_only it stops on the first such entry, else at the dictionary's
 * end.  known (a dictionary that names each key once) gives a value to
 * pass over directly. */
static void scan_entries(qev *q, const char *key, size_t klen, int mode, dict_hit *hit, int first_only,
                         const qev_dictkeys *known)
{
    int jump = known != NULL && qev_src_loc_valid(&known->big);
    for (;;) {
        int t = qev_src_ntok(q);
        if (t == QEV_T_DICTEND) return;
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        size_t nlen;
        const char *name = qev_src_name_bytes(q, &nlen);
        int match = nlen == klen && memcmp(name, key, klen) == 0;
        if (!match) {
            t = qev_src_ntok2(q);
            if (t == QEV_T_DICTEND) return;
            if (t != QEV_T_DICTBEG && t != QEV_T_ARRBEG) continue;
            qev_fileloc here;
            if (jump) qev_src_get_loc(q, &here);
            if (jump && qev_src_equ_loc(&here, &known->big))
                qev_src_set_loc(q, &known->big_end);
            else
                qev_src_skip_compound(q);
            continue;
        }
        t = qev_src_ntok(q);
        if (t == QEV_T_DICTEND) return;
        if (t == QEV_T_NULL) continue;
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG || t != QEV_T_REF || mode == SEARCH_RAW) {
            qev_src_get_loc(q, &hit->loc);
            hit->target = -1;
            hit->found = 1;
            if (first_only) return;
            if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
            continue;
        }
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
        int target_null = qev_src_ctok(q) == QEV_T_NULL;
        qev_src_set_loc(q, &ref);
        if (target_null) continue;
        hit->loc = ref;
        hit->target = n;
        hit->found = 1;
        if (first_only) return;
    }
}

/* The value of key in the dictionary at the current token.  A key named
 * more than once gives its last entry that has a value, the entry qpdf,
 * viewers and this library's copies keep.  The entries after the first
 * one found are read only to find such a later entry: where they are
 * damaged, the entry found before stands, so a lookup succeeds wherever
 * it did when the dictionary was read only up to the key.  A dictionary
 * read to its end once is remembered when it names each key once, and
 * later lookups in it stop at the key. */
static int search_dict(qev *q, const char *key, size_t klen, int mode)
{
    vkc_core *core = q->core;
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    /* a copy: a search made while this one reads (a reference followed)
     * may take the slot for another dictionary */
    const qev_dictkeys *slot = dictkeys_known(q->src, &dict);
    qev_dictkeys rec;
    if (slot != NULL) rec = *slot;
    const qev_dictkeys *known = slot != NULL ? &rec : NULL;
    const int once = known != NULL;
    dict_hit hit, later;
    hit.found = 0;
    later.found = 0;
    scan_entries(q, key, klen, mode, &hit, 1, known);
    qev_fileloc end;
    qev_src_get_loc(q, &end);
    if (once && hit.found) {
        qev_src_set_loc(q, &hit.loc);
        if (hit.target >= 0) qev_src_goto_obj(q, hit.target);
        return 1;
    }
    if (!once) {
        VKC_TRY(core)
        {
            if (hit.found) {
                int t = qev_src_ctok(q);
                if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
                scan_entries(q, key, klen, mode, &later, 0, NULL);
            }
            dictkeys_learn(q, &dict);
        }
        if (VKC_CATCH(core)) {
            qev_check_rethrow(q);
            qev_src_recover(q);
            later.found = 0;
        }
    }
    if (!hit.found) {
        /* a key not found leaves the reader at the dictionary's end */
        qev_src_set_loc(q, &end);
        return 0;
    }
    const dict_hit *use = later.found ? &later : &hit;
    qev_src_set_loc(q, &use->loc);
    if (use->target >= 0) qev_src_goto_obj(q, use->target);
    return 1;
}

int qev_src_search_dict(qev *q, const char *key)
{
    return search_dict(q, key, strlen(key), SEARCH_FOLLOW);
}

int qev_src_search_dict_bytes(qev *q, const char *key, size_t length)
{
    return search_dict(q, key, length, SEARCH_FOLLOW);
}

int qev_src_search_dict_native(qev *q, const char *key)
{
    return search_dict(q, key, strlen(key), SEARCH_FOLLOW);
}

int qev_src_search_dict_no_cos(qev *q, const char *key)
{
    return search_dict(q, key, strlen(key), SEARCH_NO_COS);
}

int qev_src_search_dict_raw(qev *q, const char *key)
{
    int found = search_dict(q, key, strlen(key), SEARCH_RAW);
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
        /* a last key without a value ends the dictionary, uncounted */
        if (t == QEV_T_DICTEND) return count;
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
    /* a key without a value: its dictionary's ">>" stays current */
    if (t == QEV_T_DICTEND) return;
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
        if (t == QEV_T_DICTEND) return 0;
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
static int search_dict_plain(qev *q, const char *key, size_t klen, int plain)
{
    volatile int found = 0;
    VKC_TRY(q->core)
    {
        found = search_dict(q, key, klen, SEARCH_FOLLOW);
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
        if (!search_dict_plain(q, vkc_bs_get_cptr(&q->scratch), q->scratch.len, plain)) return 0;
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
