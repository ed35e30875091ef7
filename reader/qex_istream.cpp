/* Decoded input streams: the qev_istr record and its chain (raw stream with
 * decryption, one decoder per filter), stream lengths with repair, the filter
 * test and DecodeParms records, page-contents streams, the output cap, and
 * the decoders ASCIIHex, ASCII85, RunLength, LZW, Flate (zlib), the PNG and
 * TIFF predictors, CCITTFax (the fax decoder) and DCT (libjpeg).  JPX lives
 * in qex_jpx.cpp.  Calls the reader's source and lexer, the cipher and the core. */
#define VKC_UNIT "qex_istream"
#include <limits.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>
#include <zlib.h>

#include "jp_util.h"
#include "qex_istream.h"
#include "vkx_crypt.h"

// Block size used for encrypted reads, for the Flate input buffer and for the libjpeg source
// buffer; CCITTFax, DCT and Flate records also take it as their chunk.
#define ISTR_BLOCK 512
/* interrupt poll reason of stream reads */
#define ISTR_INTR_REASON 4

/* ===================================================================== */
/* Vocabulary                                                              */
/* ===================================================================== */

/* Filters by name: the kind they create (-1 none: Crypt, handled by the raw
 * stream) and whether they belong to the ASCII filters. */
typedef struct {
    const char *name;
    // A QEV_ISTR_ kind, or FILTER_CRYPT for the Crypt filter, which gets no decoder of its own in
    // the chain.
    int kind;
    // ASCII filters never decide the filter test: get_filterinfo skips them when it picks the
    // filter whose support is checked.
    int ascii;
} istr_filtername;

// Crypt entries are skipped when qev_istr_open2 builds the chain, because istr_crypt_mode and the
// raw stream already handle decryption.
#define FILTER_CRYPT (-1)
// Kind given to names missing from istr_filternames; check_filter reports such a filter as
// unsupported.
#define FILTER_UNKNOWN (-2)

// Both the short and the full names map to the same kind. Matching is exact and case-sensitive,
// and the NULL entry ends the linear search in istr_lookup_filter.
static const istr_filtername istr_filternames[] = {
    {"A85", QEV_ISTR_ASCII85, 1},
    {"AHx", QEV_ISTR_ASCIIHEX, 1},
    {"ASCII85Decode", QEV_ISTR_ASCII85, 1},
    {"ASCIIHexDecode", QEV_ISTR_ASCIIHEX, 1},
    {"CCF", QEV_ISTR_CCITTFAX, 0},
    {"CCITTFaxDecode", QEV_ISTR_CCITTFAX, 0},
    {"Crypt", FILTER_CRYPT, 0},
    {"DCT", QEV_ISTR_DCT, 0},
    {"DCTDecode", QEV_ISTR_DCT, 0},
    {"Fl", QEV_ISTR_FLATE, 0},
    {"FlateDecode", QEV_ISTR_FLATE, 0},
    {"JPXDecode", QEV_ISTR_JPX, 0},
    {"LZW", QEV_ISTR_LZW, 0},
    {"LZWDecode", QEV_ISTR_LZW, 0},
    {"RL", QEV_ISTR_RUNLENGTH, 0},
    {"RunLengthDecode", QEV_ISTR_RUNLENGTH, 0},
    {NULL, 0, 0},
};

/* Factor by which a filter of each kind is assumed to enlarge its input. */
static const double istr_inflation[QEV_ISTR_JPX + 1] = {
    1.0,  /* raw */
    1.85, /* ASCII85 */
    0.5,  /* ASCIIHex */
    280,  /* CCITTFax */
    15,   /* DCT */
    3.5,  /* Flate */
    2.3,  /* LZW */
    2.3,  /* RunLength */
    20,   /* JPX */
};

/* DecodeParms keys. */
enum {
    // Codes that vkc_get_keycode returns for the names in istr_dpkeys; several spellings share one
    // code, so BPC and BitsPerComponent fill the same field.
    DP_BPC, DP_COLORS, DP_COLUMNS, DP_PREDICTOR, DP_EARLYCHANGE, DP_COLORTRANSFORM, DP_K, DP_ROWS,
    DP_DAMAGED, DP_BLACKIS1, DP_BYTEALIGN, DP_ENDOFBLOCK, DP_ENDOFLINE
};

// A key whose code matches no case in qev_get_dp is skipped there as a whole object.
static const vkc_keylist istr_dpkeys[] = {
    {"BPC", DP_BPC},
    {"BitsPerComponent", DP_BPC},
    {"Colors", DP_COLORS},
    {"Columns", DP_COLUMNS},
    {"Predictor", DP_PREDICTOR},
    {"EarlyChange", DP_EARLYCHANGE},
    {"ColorTransform", DP_COLORTRANSFORM},
    {"K", DP_K},
    {"Rows", DP_ROWS},
    {"DamagedRowsBeforeError", DP_DAMAGED},
    {"BlackIs1", DP_BLACKIS1},
    {"EncodedByteAlign", DP_BYTEALIGN},
    {"EndOfBlock", DP_ENDOFBLOCK},
    {"EndOfLine", DP_ENDOFLINE},
    {NULL, 0},
};

/* ===================================================================== */
/* Small helpers                                                           */
/* ===================================================================== */

static const istr_filtername *istr_lookup_filter(const char *name)
{
    // Linear scan up to the NULL sentinel; NULL means the name is unknown, and the caller turns
    // that into FILTER_UNKNOWN.
    for (const istr_filtername *f = istr_filternames; f->name != NULL; f++)
        if (strcmp(f->name, name) == 0) return f;
    return NULL;
}

/* The overflow callback of checked size arithmetic: 4393 with the text. */
static void istr_overflow_cb(vkc_core *, const char *text, void *data)
{
    // Passed with the qev as its data pointer to the checked multiplications in qev_pred_init and
    // istr_init_dct; those paths also call it directly when a product exceeds their own limits.
    qev_error((qev *) data, 4393, text, NULL);
}

static const char *istr_itoa(vkc_core *core, long long v)
{
    // The text comes from vkc_errprintf, so it can be handed straight to qev_error as the value
    // part of a message.
    return vkc_errprintf(core, "%lld", v);
}

/* Looks up key in the dictionary at dictloc (one reference level followed);
 * 1 with the value current. */
static int istr_dict_lookup(qev *q, const qev_fileloc *dictloc, const char *key)
{
    // The source is moved to the dictionary first, so the lookup does not depend on where earlier
    // reads left it; on success the value is the current token, which callers inspect with
    // qev_src_ctok.
    qev_src_set_loc(q, dictloc);
    return qev_src_search_dict(q, key);
}

static qev_istr *istr_alloc(qev *q, int kind, int64_t id, const char *caller)
{
    // vkc_calloc zeroes every other field: no unget bytes, position 0, cap 0 (no limit), no
    // upstream, state or close procedure. A refcount of 1 is the creator's reference, which one
    // qev_istr_close releases.
    qev_istr *s = (qev_istr *) vkc_calloc(q->core, sizeof(qev_istr), caller);
    s->kind = kind;
    s->q = q;
    s->id = id;
    s->refcount = 1;
    s->chunk = 1;
    return s;
}

// Frees only the record and its unget buffer, not the state or the upstream. qev_istr_new uses it
// after the decoder's close procedure has already released the state.
static void istr_free_record(qev_istr *s)
{
    vkc_core *core = s->q->core;
    vkc_free(core, s->unget);
    vkc_free(core, s);
}

/* ===================================================================== */
/* Reading, unget, close                                                   */
/* ===================================================================== */

static void istr_poll(qev *q)
{
    // Both the core-wide and the per-document interrupt callbacks run on every read, even for a
    // request of zero bytes.
    vkc_core *core = q->core;
    vkc_intr_run_callback(core, &core->intr, &core->intr_tl, ISTR_INTR_REASON);
    vkc_intr_run_callback(core, &q->intr, q->hostdata, ISTR_INTR_REASON);
}

// Delivers ungot bytes first, then asks the kind's read procedure for the rest, clipped to the
// output cap; position counts the bytes handed out. A single call to s->read is made, so a short
// count does not mean the end of data; callers loop, as istr_fill and qev_istr_drain do.
int64_t qev_istr_read(qev_istr *s, void *buffer, int64_t n)
{
    qev *q = s->q;
    unsigned char *buf = (unsigned char *) buffer;
    int64_t got = 0;

    istr_poll(q);
    if (n <= 0) return 0;

    if (s->nunget > 0) {
        // Takes at most what was asked for. Example: 3 ungot bytes and n = 2 gives take 2, leaving
        // one byte on the stack.
        int take = s->nunget < n ? s->nunget : (int) n;
        /* the unget buffer is a stack: the bytes pushed last come first */
        for (int i = 0; i < take; i++) buf[i] = s->unget[s->nunget - 1 - i];
        s->nunget -= take;
        got = take;
        s->position += take;
        // A contents stream stops after its ungot bytes, because its read procedure may return -1
        // (a part boundary), and that marker must never follow bytes already placed in the buffer;
        // the assertion below relies on this.
        if (got == n || s->kind == QEV_ISTR_CONTENTS) return got;
    }

    int64_t want = n - got;
    // Example: cap 1000, position 990, request 50 gives want 10; the next request finds room 0.
    if (s->cap > 0) {
        /* the cap holds for every request, also when one read would cross it
         * from below in a single step */
        int64_t room = s->cap - s->position;
        if (room <= 0) {
            // At the cap, one probe byte shows whether the decoded data really go on; the
            // truncation is logged only then, and capped makes sure the probe and the log happen
            // once per stream.
            if (!s->capped) {
                unsigned char probe;
                if (s->read(s, &probe, 1) > 0)
                    vkc_logg_cond(q->core, 1, VKC_LC_QEV,
                                  "\tStream with excessive length after decompression is truncated\n");
                s->capped = 1;
            }
            return got;
        }
        if (want > room) want = room;
    }
    // Only the contents reader returns a negative count, and only when nothing has been taken from
    // the unget stack, as the assertion checks.
    int64_t r = s->read(s, buf + got, want);
    if (r < 0) {
        VKC_ASSERT(q->core, s->kind == QEV_ISTR_CONTENTS && got == 0);
        return r;
    }
    got += r;
    s->position += r;
    return got;
}

// The QEV_ISTR_UNGET_SIZE limit covers all bytes pushed and not yet read again. The buffer is
// allocated on first use, and position moves back so it keeps counting net bytes delivered.
void qev_istr_unget(qev_istr *s, const void *bytes, int n)
{
    vkc_core *core = s->q->core;
    VKC_ASSERT(core, n >= 0 && s->nunget + n <= QEV_ISTR_UNGET_SIZE);
    if (n == 0) return;
    if (s->unget == NULL)
        s->unget = (unsigned char *) vkc_malloc(core, QEV_ISTR_UNGET_SIZE, "qev_istr_unget");
    /* pushed in reverse so that the stack delivers them in their order */
    const unsigned char *b = (const unsigned char *) bytes;
    // Example: ungetting "ab" stores b then a, and since reads pop from the top, they return a
    // then b, in the original order.
    for (int i = n - 1; i >= 0; i--) s->unget[s->nunget++] = b[i];
    s->position -= n;
}

// Each qev_istr_close releases one reference (from istr_alloc or qev_istr_addref). When the last
// goes, the unget buffer, the state (through the close procedure) and the record are freed, and
// then the upstream loses the reference this record held.
void qev_istr_close(qev_istr *s)
{
    if (s == NULL) return;
    if (--s->refcount > 0) return;
    vkc_core *core = s->q->core;
    vkc_free(core, s->unget);
    s->unget = NULL;
    // The upstream pointer is saved before the record is freed; volatile keeps its value across
    // the longjmp of VKC_CATCH.
    qev_istr *volatile up = s->upstream;
    /* a close procedure may raise (a libjpeg error while finishing): the
     * record and the rest of the chain are released all the same */
    volatile int failed = 0;
    if (s->close != NULL) {
        VKC_TRY(core) { s->close(s); }
        if (VKC_CATCH(core)) failed = 1;
    }
    vkc_free(core, s);
    // When the close procedure raised, the upstream is still closed; an error from that goes
    // through vkc_check_rethrow, and then the first error is raised again.
    if (failed) {
        VKC_TRY(core) { qev_istr_close(up); }
        if (VKC_CATCH(core)) vkc_check_rethrow(core);
        vkc_rethrow(core);
    }
    qev_istr_close(up);
}

/* Read size of qev_istr_drain. */
#define QEV_ISTR_DRAIN_SIZE 32768

// Reads the stream to its end and returns the byte count, discarding the data. It consumes the
// caller's reference: the stream is closed on success and on error alike.
int64_t qev_istr_drain(qev_istr *s)
{
    vkc_core *core = s->q->core;
    unsigned char *volatile buf = (unsigned char *) vkc_malloc(core, QEV_ISTR_DRAIN_SIZE, "qev_istr_drain");
    volatile int64_t total = 0;
    VKC_TRY(core)
    {
        int64_t got;
        while ((got = qev_istr_read(s, buf, QEV_ISTR_DRAIN_SIZE)) > 0) total = total + got;
    }
    if (VKC_CATCH(core)) {
        qev_istr_close(s);
        vkc_free(core, buf);
        vkc_rethrow(core);
    }
    qev_istr_close(s);
    vkc_free(core, buf);
    return total;
}

// Every added reference needs its own qev_istr_close, since the record is freed only when the
// count reaches zero.
qev_istr *qev_istr_addref(qev_istr *s)
{
    s->refcount++;
    return s;
}

int64_t qev_istr_curr_id(const qev_istr *s)
{
    return s->id;
}

/* Estimate of the decoded size: the raw length times the inflation factors
 * of the chain, saturating at 2^64-1. */
uint64_t qev_istr_estimate_length(const qev_istr *s)
{
    // Walks from this record towards the raw stream, multiplying the inflation factor of every
    // record that has an upstream; the raw record itself adds no factor. Example: Flate over
    // ASCII85 over 1000 raw bytes gives 3.5 x 1.85 = 6.475, an estimate of 6475.
    double x = 1.0;
    const qev_istr *t = s;
    while (t != NULL && t->upstream != NULL) {
        if (t->kind >= 0 && t->kind <= QEV_ISTR_JPX) x *= istr_inflation[t->kind];
        t = t->upstream;
    }
    // Reached only when s itself is NULL.
    if (t == NULL) return 0;
    uint64_t e = t->rawlength;
    // An empty raw stream gives 0, which istr_set_cap turns into cap 0, meaning no limit.
    if (e == 0) return 0;
    double est = x * (double) e;
    // The double literal rounds to 2^64, so any estimate that passes this test fits a uint64_t
    // when converted.
    if (est >= 18446744073709551615.0) return UINT64_MAX;
    return (uint64_t) est;
}

// The cap is a thousand times the estimate. Example: an estimate of 6475 gives a cap of 6,475,000
// decoded bytes; an estimate above INT64_MAX/1000 gives INT64_MAX instead of overflowing.
static void istr_set_cap(qev_istr *s)
{
    uint64_t est = qev_istr_estimate_length(s);
    if (est > (uint64_t) INT64_MAX / 1000)
        s->cap = INT64_MAX;
    else
        s->cap = (int64_t) (est * 1000);
}

/* ===================================================================== */
/* Stream length                                                           */
/* ===================================================================== */

/* Whether a declared length len of the stream whose dictionary is current
 * ends where the data does (QEV_STMEND_KEYWORD): after that many bytes
 * from the start of the data, optional white space and the keyword
 * endstream must follow.  A keyword damaged in one or two bytes on a
 * line of its own after the data gives QEV_STMEND_DAMAGED: the data up to
 * the length are intact, and scanning for the keyword would run into the
 * next stream or to the end of the file.  A length pointing short of the
 * data, into the next object or past the end of the file fails
 * (QEV_STMEND_NONE).  A dictionary not followed by stream passes (the
 * caller reports the missing keyword).  The damaged keyword goes to
 * damaged.  Raises on read errors. */
static int istr_length_reaches_end(qev *q, int64_t len, char damaged[10])
{
    // Skipping the dictionary leaves the token after it current. Without a stream keyword, or for
    // data that are not read straight from the file, the length cannot be checked here, so the
    // check passes.
    qev_src_skip_obj(q, NULL);
    if (qev_src_ctok(q) != QEV_T_STREAM || (q->src->lockind & QEV_LOC_KINDMASK) != QEV_LOC_FILE)
        return QEV_STMEND_KEYWORD;
    // qev_src_tell_raw gives the file offset after the stream keyword, where the data begin.
    return qev_src_stream_end_at(q, qev_src_tell_raw(q), len, damaged);
}

/* Whether the declared length len of stream id (dictionary at dictloc)
 * ends at its endstream keyword, or on a line before a damaged one (then
 * with warning 4364); it then becomes the stream's repaired length.  A
 * dictionary that does not parse gives 0 (errors that are never swallowed
 * go on). */
static int istr_declared_length_wins(qev *q, int64_t id, const qev_fileloc *dictloc, int len, int rep)
{
    // Compares the declared length len with the length rep found by scanning. Parse errors of the
    // dictionary count as QEV_STMEND_NONE after qev_src_recover, while qev_check_rethrow lets
    // through the errors that must not be swallowed.
    vkc_core *core = q->core;
    char damaged[10] = "";
    volatile int reach = QEV_STMEND_NONE;
    VKC_TRY(core)
    {
        qev_src_set_loc(q, dictloc);
        reach = istr_length_reaches_end(q, len, damaged);
    }
    if (VKC_CATCH(core)) {
        qev_check_rethrow(q);
        qev_src_recover(q);
        reach = QEV_STMEND_NONE;
    }
    /* An intact keyword: the declared length may only add the end-of-line
     * bytes the scan left off; a longer one reaches a later endstream and
     * would swallow the objects between. */
    if (reach == QEV_STMEND_KEYWORD && !(len > rep && len - rep <= 2)) return 0;
    if (reach == QEV_STMEND_NONE) return 0;
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tdeclared stream length %d for stream id %d replaces the repaired one\n",
                  len, (int) id);
    // Stored as the repaired length, so later calls take it from the repair table at once.
    qev_set_stm_repair_length(q, id, len);
    if (reach == QEV_STMEND_DAMAGED) {
        // The warning is issued with the source on the dictionary so it refers to this object.
        qev_src_set_loc(q, dictloc);
        qev_warning(q, 4364, damaged, NULL);
    }
    return 1;
}

/* The length of stream data that no endstream ends (e as the scan found
 * it): the declared length where the data hold that many bytes, else the
 * bytes up to the line that opens what follows their object (the end of
 * line before it stays with the data, as qpdf recovers them before an
 * endobj), else every byte to the end of the file (the file ends inside
 * the data).  -1 when that does not fit into 32 bits. */
static int stream_length_without_end(qev *q, int64_t id, const qev_stmend *e, int declared)
{
    // e->len is every byte the scan covered. The declared length is used only if the data hold
    // that many bytes. Example: e->len 800 at a boundary, declared 500 gives 500, declared 900
    // gives 800.
    int64_t len = e->len;
    const char *how = "with the file", *what = "";
    if (declared >= 0 && declared <= e->len) {
        len = declared;
        how = "at the declared length";
    } else if (e->kind == QEV_STMEND_BOUNDARY) {
        how = "before ";
        what = e->boundary;
    }
    vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tno 'endstream' after stream id %ld, its data end %s%s\n", (long) id,
                  how, what);
    // -1 is the repair value for a length that cannot be determined, and the int return cannot
    // hold more.
    return len > INT32_MAX ? -1 : (int) len;
}

// Finds the data length of the stream whose dictionary is current, in this order: the repair
// table, the declared /Length checked against endstream, then a scan of the file. Each return puts
// the source back on the dictionary. The result is -1 when no length can be found.
int qev_istr_get_length(qev *q)
{
    vkc_core *core = q->core;
    qev_fileloc dictloc;
    qev_src_get_loc(q, &dictloc);
    int imo = (dictloc.type & QEV_LOC_KINDMASK) == QEV_LOC_IMO;
    int64_t id = qev_src_curr_id(q);

    // In the repair table, -1 records a length already found undeterminable and is returned at
    // once, and values of 0 or more are repaired lengths. Any other value, like the -2 that
    // in-memory objects get, means no repair has been made yet.
    int rep = imo ? -2 : qev_get_stm_repair_length(q, id);
    if (rep == -1) {
        vkc_logg_cond(core, 3, VKC_LC_QEV, "\tstream length repair value for stream id %d is %d\n",
                      (int) id, rep);
        qev_src_set_loc(q, &dictloc);
        return rep;
    }

    // A missing or non-integer /Length leaves -1; volatile keeps the value set inside the TRY
    // block.
    volatile int len = -1;
    VKC_TRY(core)
    {
        int v;
        if (qev_src_search_dict(q, "Length") && qev_src_get_int(q, &v)) len = v;
    }
    if (VKC_CATCH(core)) {
        qev_check_rethrow(q);
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tstream length for stream id %d (loc_type %d) is malformed\n",
                      (int) id, dictloc.type & QEV_LOC_KINDMASK);
        len = -1;
    }
    // The declared length is kept because len is changed below, and stream_length_without_end
    // still needs it.
    const int declared = len;
    if (rep >= 0) {
        /* A length found by scanning (a rebuild scans every stream) ends
         * before the end-of-line bytes in front of endstream, and data
         * ending in such bytes (encrypted data, say) lose them: a declared
         * length that ends at the keyword wins over it. */
        if (len >= 0 && len != rep && istr_declared_length_wins(q, id, &dictloc, len, rep)) rep = len;
        vkc_logg_cond(core, 3, VKC_LC_QEV, "\tstream length repair value for stream id %d is %d\n",
                      (int) id, rep);
        qev_src_set_loc(q, &dictloc);
        return rep;
    }
    // Lengths of in-memory objects are taken as declared: there is no file data to check them
    // against.
    if (len >= 0 && !imo) {
        /* A declared length that does not reach endstream would lose data
         * or take in the next object: the length is then found by scanning,
         * as for a missing one. */
        /* A dictionary that does not parse raises here as it would when
         * its entries are read. */
        qev_src_set_loc(q, &dictloc);
        char damaged[10] = "";
        int reach = istr_length_reaches_end(q, len, damaged);
        if (reach == QEV_STMEND_NONE) {
            vkc_logg_cond(core, 1, VKC_LC_QEV,
                          "\tstream length %d for stream id %d does not end at 'endstream'\n", (int) len,
                          (int) id);
            len = -1;
        } else if (reach == QEV_STMEND_DAMAGED) {
            /* Kept as the stream's repaired length, so that the warning
             * comes once. */
            vkc_logg_cond(core, 1, VKC_LC_QEV,
                          "\tstream length %d for stream id %d ends at a damaged 'endstream', kept\n",
                          (int) len, (int) id);
            // Recording the damaged-keyword case in the table means the next call returns at the
            // repair branch above and does not warn again.
            qev_extend_stm_repair_lengths(q, id, -2);
            qev_set_stm_repair_length(q, id, len);
            qev_src_set_loc(q, &dictloc);
            qev_warning(q, 4364, damaged, NULL);
        }
    }
    // A length that passed the check, or any in-memory result (including -1 for a missing
    // /Length), is returned without a scan.
    if (len >= 0 || imo) {
        qev_src_set_loc(q, &dictloc);
        return len;
    }

    vkc_logg_cond(core, 1, VKC_LC_QEV, "\ttrying to compute stream length for stream id %d (loc_type %d)\n",
                  (int) id, dictloc.type & QEV_LOC_KINDMASK);
    // From here a scan of the file decides; each outcome is recorded in the repair table, and the
    // table is read back below.
    qev_extend_stm_repair_lengths(q, id, -2);
    VKC_TRY(core)
    {
        qev_src_set_loc(q, &dictloc);
        qev_src_skip_obj(q, NULL);
        qev_stmend e;
        // Without the stream keyword there is nothing to measure, and the -1 recorded here makes
        // the next call return early.
        if (qev_src_ctok(q) != QEV_T_STREAM) {
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\t'stream' keyword not found for stream id %ld\n",
                          (long) id);
            qev_set_stm_repair_length(q, id, -1);
        } else if ((q->src->lockind & QEV_LOC_KINDMASK) != QEV_LOC_FILE) {
            qev_set_stm_repair_length(q, id, -1);
        } else {
            qev_src_find_stream_end(q, qev_src_tell_raw(q), &e);
            // An intact or damaged endstream gives the length as scanned; lengths above INT32_MAX
            // are recorded as -1 because the result is an int.
            if (e.kind == QEV_STMEND_KEYWORD || e.kind == QEV_STMEND_DAMAGED) {
                vkc_logg_cond(core, 5, VKC_LC_QEV, "\tsaving length %lld for stream with id %ld\n",
                              (long long) e.len, (long) id);
                qev_set_stm_repair_length(q, id, e.len <= INT32_MAX ? (int) e.len : -1);
            } else {
                qev_set_stm_repair_length(q, id, stream_length_without_end(q, id, &e, declared));
            }
            if (e.kind == QEV_STMEND_DAMAGED) {
                qev_src_set_loc(q, &dictloc);
                qev_warning(q, 4364, e.damaged, NULL);
            }
        }
    }
    // A failed scan records -1 after qev_src_recover, so the same stream is not scanned again.
    if (VKC_CATCH(core)) {
        qev_check_rethrow(q);
        qev_src_recover(q);
        qev_set_stm_repair_length(q, id, -1);
    }
    // Every scan branch left its result in the table, so one read of it gives the value to return.
    len = qev_get_stm_repair_length(q, id);
    if (len >= 0)
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tstream length for stream id %ld computed as %d\n", (long) id,
                      (int) len);
    else
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tstream length for stream id %ld cannot be determined\n",
                      (long) id);
    VKC_ASSERT(core, len >= -1);
    qev_src_set_loc(q, &dictloc);
    return len;
}

/* ===================================================================== */
/* Raw stream                                                              */
/* ===================================================================== */

typedef struct {
    // Set for in-memory objects, whose bytes are read through qev_src_imo_* instead of the raw
    // file.
    int imo;
    int64_t filepos;          /* next byte to read (file or in-memory object) */
    qev_fileloc imoloc;       /* the in-memory object */
    uint64_t left;            /* encrypted or plain bytes not yet read */
    vkc_cryptctx *ctx;        /* NULL without decryption */
    int last;                 /* the final block has been decrypted */
    unsigned char *block;     /* decrypted block */
    // The decrypted bytes not yet delivered are cur up to end; cur == end means the block is used
    // up.
    unsigned char *cur;
    unsigned char *end;
} istr_raw;

// Seeks before every read, because other code may move the source between two reads of this
// stream. A short read raises 4362 with the offset of the first missing byte in hex; for example,
// filepos 0x100 with 10 of 64 bytes read names 0x0000010A.
static int64_t istr_raw_fetch(qev_istr *s, istr_raw *r, unsigned char *buf, int64_t n)
{
    qev *q = s->q;
    int64_t got;
    if (r->imo) {
        qev_src_set_loc(q, &r->imoloc);
        qev_src_imo_seek(q, r->filepos);
        got = (int64_t) qev_src_imo_read(q, buf, (size_t) n);
    } else {
        qev_src_seek_raw(q, r->filepos);
        got = qev_src_read_raw(q, buf, (size_t) n);
    }
    if (got < n)
        qev_error(q, 4362, vkc_errprintf(q->core, "0x%08llX", (unsigned long long) (r->filepos + got)),
                  NULL);
    r->filepos += got;
    r->left -= (uint64_t) got;
    return got;
}

static int64_t istr_read_plain(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_raw *r = (istr_raw *) s->state;
    // left counts the data bytes still due, so clamping n keeps reads from running into whatever
    // follows the stream's data.
    if (r->left == 0) return 0;
    if ((uint64_t) n > r->left) n = (int64_t) r->left;
    return istr_raw_fetch(s, r, buf, n);
}

/* Reads and decrypts the next block of at most 512 bytes; the first block
 * starts the cipher, which consumes its prefix (the AES IV). */
static void istr_crypt_refill(qev_istr *s, istr_raw *r, int first)
{
    // Each block is at most 512 bytes, and the final flag lets the cipher finish on the last one.
    // Example: 1300 bytes are read as 512, 512 and 276, and only the third is final; with 1024
    // bytes the second block is already final.
    qev *q = s->q;
    unsigned char in[ISTR_BLOCK];
    int64_t n = r->left < ISTR_BLOCK ? (int64_t) r->left : ISTR_BLOCK;
    int final = r->left <= ISTR_BLOCK;
    if (r->imo) {
        qev_src_set_loc(q, &r->imoloc);
        qev_src_imo_seek(q, r->filepos);
        if ((int64_t) qev_src_imo_read(q, in, (size_t) n) < n) qev_error(q, 4326, "encrypted ", NULL);
    } else {
        qev_src_seek_raw(q, r->filepos);
        if (qev_src_read_raw(q, in, (size_t) n) < n) qev_error(q, 4326, "encrypted ", NULL);
    }
    r->filepos += n;
    r->left -= (uint64_t) n;
    int skip = 0;
    if (first) {
        // qev_src_begin_decrypt returns how many leading bytes it consumed; the assertion keeps
        // that within the block just read.
        skip = qev_src_begin_decrypt(q, r->ctx, in, n);
        VKC_ASSERT(q->core, skip >= 0 && skip <= n);
    }
    // The plain bytes of the block land in r->block, and r->cur..r->end then spans them.
    int64_t out = vkc_decrypt(r->ctx, n - skip, in + skip, r->block, final);
    r->cur = r->block;
    r->end = r->block + out;
    r->last = final;
}

// Copies from the decrypted block and refills it when used up. A refill that yields no plain bytes
// just loops again; after the final block, a short count marks the end.
static int64_t istr_read_crypt(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_raw *r = (istr_raw *) s->state;
    int64_t got = 0;
    while (got < n) {
        if (r->cur == r->end) {
            if (r->last) break;
            istr_crypt_refill(s, r, 0);
            continue;
        }
        int64_t k = r->end - r->cur;
        if (k > n - got) k = n - got;
        memcpy(buf + got, r->cur, (size_t) k);
        r->cur += k;
        got += k;
    }
    return got;
}

// Called through s->close by qev_istr_close, and by qev_istr_native's error path on a record whose
// state may still be NULL.
static void istr_close_raw(qev_istr *s)
{
    istr_raw *r = (istr_raw *) s->state;
    if (r == NULL) return;
    vkc_core *core = s->q->core;
    vkc_cryptctx_delete(r->ctx);
    vkc_free(core, r->block);
    vkc_free(core, r);
    s->state = NULL;
}

// The read procedure of the record qev_istr_open returns for a stream whose length is below 1.
static int64_t istr_read_empty(qev_istr *, unsigned char *, int64_t)
{
    return 0;
}

/* The crypt-filter decision of a stream dictionary: 0 none, 1 decrypt,
 * 2 the document's method applies. */
static int istr_crypt_mode(qev *q, const qev_fileloc *dictloc)
{
    int crypt = 0;
    if (istr_dict_lookup(q, dictloc, "Filter")) {
        if (qev_src_ctok(q) == QEV_T_NAME)
            crypt = strcmp(qev_src_sval(q), "Crypt") == 0;
        else if (qev_src_ctok(q) == QEV_T_ARRBEG && qev_src_search_arr(q, 0))
            crypt = qev_src_ctok(q) == QEV_T_NAME && strcmp(qev_src_sval(q), "Crypt") == 0;
    }
    if (!crypt) return 2;

    int found = istr_dict_lookup(q, dictloc, "DecodeParms");
    if (!found) found = istr_dict_lookup(q, dictloc, "DP");
    if (!found) return 0;
    if (qev_src_ctok(q) == QEV_T_ARRBEG) {
        if (!qev_src_search_arr(q, 0)) return 0;
    }
    if (qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
    if (!qev_src_search_dict(q, "Name") || qev_src_ctok(q) != QEV_T_NAME) return 0;
    const char *name = qev_src_sval(q);
    if (strcmp(name, "Identity") == 0) return 0;
    if (strcmp(name, "StdCF") == 0) return 1;
    qev_error(q, 4372, NULL, NULL);
}

// Opens the undecoded data of the stream whose dictionary is current, decrypting where required.
// The result is positioned at the first data byte, and the source is back on the dictionary
// afterwards. NULL comes back when decryption is needed but props->attachments_only is set without
// QEV_ACCESS_ATTACHMENTS access.
qev_istr *qev_istr_native(qev *q)
{
    vkc_core *core = q->core;
    qev_props *props = qev_src_get_props(q);
    qev_fileloc dictloc;
    qev_src_get_loc(q, &dictloc);
    int imo = (dictloc.type & QEV_LOC_KINDMASK) == QEV_LOC_IMO;
    int64_t id = qev_src_curr_id(q);

    int decrypt = 0;
    if (!imo) {
        // Cross-reference streams are never decrypted; the /Type value is read here because both
        // the XRef and the Metadata tests need it.
        int hastype = istr_dict_lookup(q, &dictloc, "Type") && qev_src_ctok(q) == QEV_T_NAME;
        int isxref = hastype && strcmp(qev_src_sval(q), "XRef") == 0;
        /* With /EncryptMetadata false the metadata streams stay in clear
         * text under the document's own method. */
        int plainmeta = hastype && props->plainmeta && strcmp(qev_src_sval(q), "Metadata") == 0;
        if (!isxref) {
            int mode = istr_crypt_mode(q, &dictloc);
            // Mode 2 defers to the document: data are decrypted when its stream method is 2,
            // except for metadata left in clear text. Modes 0 and 1 from a Crypt filter are taken
            // as they are.
            decrypt = mode == 2 ? props->stream_method == 2 && !plainmeta : mode;
        }
    }

    qev_src_set_loc(q, &dictloc);
    // Each dictionary lookup above moves the source, so it is reset before the length is found and
    // again before the stream keyword is sought.
    int len = qev_istr_get_length(q);
    qev_src_set_loc(q, &dictloc);
    qev_src_skip_obj(q, NULL);
    if (qev_src_ctok(q) != QEV_T_STREAM) qev_error(q, 4346, NULL, NULL);
    /* stream data lives in the file or in an in-memory object, never inside
     * an object stream */
    if ((dictloc.type & QEV_LOC_KINDMASK) != QEV_LOC_FILE && !imo) qev_format_error(q);

    if (decrypt && props->attachments_only && props->access != QEV_ACCESS_ATTACHMENTS) {
        qev_src_set_loc(q, &dictloc);
        return NULL;
    }

    qev_istr *s = istr_alloc(q, QEV_ISTR_RAW, id, "qev_istr_native");
    // A negative or zero length gives rawlength 0, and the plain reader then returns 0 at once.
    s->rawlength = len > 0 ? (uint64_t) len : 0;
    s->close = istr_close_raw;
    VKC_TRY(core)
    {
        istr_raw *r = (istr_raw *) vkc_calloc(core, sizeof(istr_raw), "qev_istr_native");
        s->state = r;
        r->imo = imo;
        if (imo) {
            r->imoloc = dictloc;
            r->filepos = qev_src_imo_tell(q);
        } else {
            r->filepos = qev_src_tell_raw(q);
        }
        r->left = s->rawlength;
        // Empty data get no cipher. The first block is decrypted right away, inside the TRY block,
        // so a short file or a failing cipher raises at open and the record is closed.
        if (decrypt && r->left > 0) {
            r->block = (unsigned char *) vkc_malloc(core, ISTR_BLOCK, "qev_istr_native");
            r->cur = r->end = r->block;
            r->ctx = vkc_cryptctx_new(core);
            istr_crypt_refill(s, r, 1);
            s->read = istr_read_crypt;
        } else {
            s->read = istr_read_plain;
        }
    }
    if (VKC_CATCH(core)) {
        qev_istr_close(s);
        vkc_rethrow(core);
    }
    qev_src_set_loc(q, &dictloc);
    return s;
}

/* ===================================================================== */
/* Filter test and DecodeParms                                             */
/* ===================================================================== */

/* The names of /Filter in order (kind, or FILTER_CRYPT / FILTER_UNKNOWN). */
typedef struct {
    // Number of entries used in kind and ascii, at most QEV_MAX_FILTERS.
    int n;
    int kind[QEV_MAX_FILTERS];
    int ascii[QEV_MAX_FILTERS];
    // Set when /Filter is an array, because get_filterinfo picks the tested filter differently for
    // a single name.
    int isarray;
} istr_filterlist;

// Every filter position starts from these values; a DecodeParms dictionary overrides only the keys
// it contains.
static void istr_dp_defaults(qev_decodeparms *dp)
{
    dp->BitsPerComponent = 8;
    dp->Colors = 1;
    dp->Columns = 1;
    dp->Predictor = 1;
    dp->EarlyChange = 1;
    dp->ColorTransform = -1;
    vkc_fax_filter_defaults(&dp->fax);
}

static void istr_check_direct(qev *q, int flags)
{
    // With QEV_ISTR_DIRECT_PARMS, an indirect reference where a parameter value stands raises
    // 4349.
    if ((flags & QEV_ISTR_DIRECT_PARMS) && qev_src_ctok(q) == QEV_T_REF) qev_error(q, 4349, NULL, NULL);
}

/* Reads one DecodeParms dictionary; the source stands on its <<, and on
 * its >> afterwards. */
static void qev_get_dp(qev *q, int flags, qev_decodeparms *dp)
{
    vkc_core *core = q->core;
    int t = qev_src_ntok(q);
    while (t != QEV_T_DICTEND) {
        if (t == QEV_T_ILLEGAL) qev_error(q, 4304, qev_src_sval(q), NULL);
        if (t == QEV_T_EOF) qev_error(q, 4362, NULL, NULL);
        if (t != QEV_T_NAME) qev_error(q, 4356, NULL, NULL);
        int key = vkc_get_keycode(qev_src_sval(q), istr_dpkeys);
        qev_src_ntok(q);
        istr_check_direct(q, flags);
        int v;
        switch (key) {
        case DP_BPC:
            v = qev_src_eat_int(q);
            // Only the bit depths 1, 2, 4, 8 and 16 are accepted; others raise 4300 with the
            // value.
            if (v != 1 && v != 2 && v != 4 && v != 8 && v != 16)
                qev_error(q, 4300, istr_itoa(core, v), "BitsPerComp");
            dp->BitsPerComponent = v;
            break;
        case DP_COLORS: dp->Colors = qev_src_eat_int(q); break;
        case DP_COLUMNS:
            // Columns is shared by the predictors and the fax decoder, so it is stored in both
            // records.
            v = qev_src_eat_int(q);
            dp->Columns = v;
            dp->fax.Columns = v;
            break;
        case DP_PREDICTOR: dp->Predictor = qev_src_eat_int(q); break;
        case DP_EARLYCHANGE: dp->EarlyChange = qev_src_eat_int(q); break;
        case DP_COLORTRANSFORM: dp->ColorTransform = qev_src_eat_int(q); break;
        case DP_K: dp->fax.K = qev_src_eat_int(q); break;
        case DP_ROWS: dp->fax.Rows = qev_src_eat_int(q); break;
        case DP_DAMAGED: dp->fax.DamagedRowsBeforeError = qev_src_eat_int(q); break;
        case DP_BLACKIS1: dp->fax.BlackIs1 = qev_src_eat_bool(q); break;
        case DP_BYTEALIGN: dp->fax.EncodedByteAlign = qev_src_eat_bool(q); break;
        case DP_ENDOFBLOCK: dp->fax.EndOfBlock = qev_src_eat_bool(q); break;
        case DP_ENDOFLINE: dp->fax.EndOfLine = qev_src_eat_bool(q); break;
        default: qev_src_skip_obj(q, NULL); break;
        }
        t = qev_src_ctok(q);
    }
}

/* Fills the DecodeParms records from /DecodeParms (or /DP). */
static void istr_read_decodeparms(qev *q, int flags, const qev_fileloc *dictloc, qev_filterinfo *info)
{
    // The raw search leaves a reference as the current token, so the direct-parameter check sees
    // it before qev_src_deref follows it.
    qev_src_set_loc(q, dictloc);
    int found = qev_src_search_dict_raw(q, "DecodeParms");
    if (!found) {
        qev_src_set_loc(q, dictloc);
        found = qev_src_search_dict_raw(q, "DP");
    }
    if (!found) return;
    istr_check_direct(q, flags);
    qev_src_deref(q, NULL);
    int t = qev_src_ctok(q);
    // A single dictionary applies to the first filter only; the other positions keep their
    // defaults.
    if (t == QEV_T_DICTBEG) {
        qev_get_dp(q, flags, &info->dp[0]);
        return;
    }
    if (t != QEV_T_ARRBEG) return;

    t = qev_src_ntok(q);
    // Array entries match the filters by index; entries that are neither dictionaries nor
    // references to one (null, say) leave their position at the defaults. More than
    // QEV_MAX_FILTERS entries raise 4382.
    for (int i = 0; t != QEV_T_ARREND; i++) {
        if (t == QEV_T_EOF) qev_error(q, 4362, NULL, NULL);
        if (i >= QEV_MAX_FILTERS) qev_error(q, 4382, NULL, NULL);
        if (t == QEV_T_REF) {
            istr_check_direct(q, flags);
            qev_fileloc behind;
            qev_src_deref(q, &behind);
            if (qev_src_ctok(q) == QEV_T_DICTBEG) qev_get_dp(q, flags, &info->dp[i]);
            // qev_src_set_loc returns the token at the restored place, the entry after the
            // reference, so the loop goes on from there.
            t = qev_src_set_loc(q, &behind);
        } else if (t == QEV_T_DICTBEG) {
            qev_get_dp(q, flags, &info->dp[i]);
            t = qev_src_ntok(q);
        } else {
            qev_src_skip_obj(q, NULL);
            t = qev_src_ctok(q);
        }
    }
}

/* Collects the names of /Filter.  0 when the dictionary has none. */
static int istr_read_filters(qev *q, const qev_fileloc *dictloc, istr_filterlist *fl)
{
    // Both fields are reset first, so the caller sees an empty list when there is no /Filter.
    fl->n = 0;
    fl->isarray = 0;
    if (!istr_dict_lookup(q, dictloc, "Filter")) return 0;
    int t = qev_src_ctok(q);
    if (t == QEV_T_NAME) {
        const istr_filtername *f = istr_lookup_filter(qev_src_sval(q));
        fl->kind[0] = f != NULL ? f->kind : FILTER_UNKNOWN;
        fl->ascii[0] = f != NULL && f->ascii;
        fl->n = 1;
        return 1;
    }
    if (t != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    fl->isarray = 1;
    t = qev_src_ntok(q);
    while (t != QEV_T_ARREND) {
        if (t == QEV_T_EOF) qev_error(q, 4362, NULL, NULL);
        /* every filter position owns one DecodeParms record */
        if (fl->n >= QEV_MAX_FILTERS) qev_format_error(q);
        qev_fileloc behind;
        int isref = t == QEV_T_REF;
        if (isref) qev_src_deref(q, &behind);
        const istr_filtername *f = NULL;
        // An entry that is not a name, even through a reference, becomes FILTER_UNKNOWN and so
        // fails the filter test.
        if (qev_src_ctok(q) == QEV_T_NAME) f = istr_lookup_filter(qev_src_sval(q));
        fl->kind[fl->n] = f != NULL ? f->kind : FILTER_UNKNOWN;
        fl->ascii[fl->n] = f != NULL && f->ascii;
        fl->n++;
        if (isref) {
            t = qev_src_set_loc(q, &behind);
        } else {
            qev_src_skip_obj(q, NULL);
            t = qev_src_ctok(q);
        }
    }
    return 1;
}

/* A filter's own test: Flate and LZW need a known predictor. */
static int check_filter(qev *q, int kind, const qev_decodeparms *dp)
{
    // Every known filter other than Flate and LZW passes, Crypt included. For Flate and LZW,
    // Predictor 1, 2 or 10 to 15 passes; any other, for example 3, fails with message 4310.
    if (kind == FILTER_UNKNOWN) return 0;
    if (kind == QEV_ISTR_FLATE || kind == QEV_ISTR_LZW) {
        int p = dp->Predictor;
        if (p == 1 || p == 2 || (p >= 10 && p <= 15)) return 1;
        qev_set_errmsg(q, 4310, istr_itoa(q->core, p), NULL);
        return 0;
    }
    return 1;
}

// Fills the DecodeParms records and the filter test. test.index is the position whose support
// decides, and -1 means none. In an array each non-ASCII filter is tested in turn until one fails,
// and an ASCII filter resets the index. Examples: [/AHx /Fl] ends at index 1; [/Fl /Foo] fails at
// index 1; [/Fl /AHx] ends at -1.
static void get_filterinfo(qev *q, int flags, const qev_fileloc *dictloc, qev_filterinfo *info,
                           istr_filterlist *fl)
{
    for (int i = 0; i < QEV_MAX_FILTERS; i++) istr_dp_defaults(&info->dp[i]);
    info->test.index = -1;
    info->test.supported = 1;
    istr_read_decodeparms(q, flags, dictloc, info);
    if (!istr_read_filters(q, dictloc, fl)) return;
    if (!fl->isarray) {
        if (!fl->ascii[0]) {
            info->test.index = 0;
            info->test.supported = check_filter(q, fl->kind[0], &info->dp[0]);
        }
        return;
    }
    for (int i = 0; i < fl->n; i++) {
        if (fl->ascii[i]) {
            info->test.index = -1;
            continue;
        }
        info->test.index = i;
        info->test.supported = check_filter(q, fl->kind[i], &info->dp[i]);
        if (!info->test.supported) break;
    }
}

// Fills info for the stream whose dictionary is current and returns the source to that dictionary.
void qev_istr_get_filterinfo(qev *q, int flags, qev_filterinfo *info)
{
    qev_fileloc dictloc;
    istr_filterlist fl;
    qev_src_get_loc(q, &dictloc);
    get_filterinfo(q, flags, &dictloc, info, &fl);
    qev_src_set_loc(q, &dictloc);
}

// The record is allocated from the core and freed on both paths; only the test part goes to the
// caller.
void qev_istr_filterinfo(qev *q, qev_filtertest *test)
{
    qev_filterinfo *info =
        (qev_filterinfo *) vkc_malloc(q->core, sizeof(qev_filterinfo), "qev_istr_filterinfo");
    VKC_TRY(q->core)
    {
        qev_istr_get_filterinfo(q, 0, info);
        *test = info->test;
    }
    if (VKC_CATCH(q->core)) {
        vkc_free(q->core, info);
        vkc_rethrow(q->core);
    }
    vkc_free(q->core, info);
}

// Reports only whether the deciding filter is supported, for the stream whose dictionary is
// current.
int qev_istr_supported(qev *q)
{
    qev_filtertest t;
    qev_istr_filterinfo(q, &t);
    return t.supported;
}

/* ===================================================================== */
/* Predictors (Flate and LZW)                                              */
/* ===================================================================== */

/* Largest pixel (in bits) and row (in bytes) the predictors accept. */
#define ISTR_PRED_MAX_PIXELBITS ((size_t) 1 << 16)
// Example: 4 colours of 16 bits are 64 bits per pixel (bpp 8), and 1000 columns give an 8000-byte
// row, well within both limits.
#define ISTR_PRED_MAX_ROW ((size_t) 1 << 26)

// The undecoded reader of Flate or LZW, which qev_pred_read calls through istr_fill.
typedef int64_t (*istr_rawread_fn)(qev_istr *s, unsigned char *buf, int64_t n);

typedef struct {
    int predictor;
    int columns;
    int colors;
    int bpc;
    int bpp;             /* PNG: bytes per pixel */
    int64_t rowsize;     /* bytes delivered per row */
    int64_t have;        /* bytes of the current row delivered so far */
    int64_t rowlen;      /* bytes of the current row available */
    unsigned char *cur;  /* PNG: bpp zero bytes, then the row */
    // Same layout as cur; the two buffers swap for each row, so prev always holds the row above.
    unsigned char *prev;
    // Last sample of each colour component in the current TIFF row.
    uint16_t *tiffprev;
    int eod;
} istr_pred;

// Predictor 1 allocates nothing and qev_pred_read then passes reads straight through. Other values
// are checked, row sizes are computed with overflow checks, and buffers are allocated for TIFF (2)
// or PNG (10 to 15).
static void qev_pred_init(qev_istr *s, istr_pred *p, const qev_decodeparms *dp)
{
    qev *q = s->q;
    vkc_core *core = q->core;
    memset(p, 0, sizeof *p);
    p->predictor = dp->Predictor;
    if (p->predictor == 1) {
        vkc_logg_cond(core, 5, VKC_LC_QEV, "\t\t\tNo predictor\n");
        return;
    }
    if (p->predictor != 2 && (p->predictor < 10 || p->predictor > 15))
        qev_error(q, 4300, istr_itoa(core, p->predictor), "/Predictor");
    if (dp->Colors < 1) qev_error(q, 4300, istr_itoa(core, dp->Colors), "Colors");
    if (dp->Columns < 1) qev_error(q, 4300, istr_itoa(core, dp->Columns), "Columns");
    p->columns = dp->Columns;
    p->colors = dp->Colors;
    p->bpc = dp->BitsPerComponent;

    /* Colors x BitsPerComponent x Columns comes from the file: checked */
    size_t bits = vkc_check_mult_ok_size_t(core, (size_t) p->colors, (size_t) p->bpc,
                                           "Colors * BitsPerComponent", istr_overflow_cb, q);
    // Bits per row are rounded up to whole bytes. Example: 3 colours of 1 bit and 5 columns are 15
    // bits, so a 2-byte row.
    size_t rowbytes = vkc_mult_and_div_by_char_bit_round_up(
        core, bits, (size_t) p->columns, "Colors * BitsPerComponent * Columns", istr_overflow_cb, q);
    // A pixel narrower than a byte still counts as 1 byte for the PNG left neighbour; for example,
    // 3 bits give bpp 1.
    size_t bpp = (bits + 7) / 8;
    /* rows and the per-component state are allocated from these values */
    if (bits > ISTR_PRED_MAX_PIXELBITS) istr_overflow_cb(core, "Colors * BitsPerComponent", q);
    if (rowbytes > ISTR_PRED_MAX_ROW) istr_overflow_cb(core, "Colors * BitsPerComponent * Columns", q);
    p->bpp = (int) bpp;
    p->rowsize = (int64_t) rowbytes;

    if (p->predictor == 2) {
        // TIFF reconstruction needs neither a prefix nor the row above, only one running value per
        // component.
        p->cur = (unsigned char *) vkc_malloc(core, (size_t) p->rowsize, "qev_pred_init");
        p->tiffprev = (uint16_t *) vkc_malloc(core, sizeof(uint16_t) * (size_t) p->colors, "qev_pred_init");
    } else {
        size_t total = (size_t) p->bpp + (size_t) p->rowsize;
        // Zeroed so that the row above the first row, and the bpp prefix left of each row, read as
        // zero; rows are written only after the prefix, so it stays zero.
        p->cur = (unsigned char *) vkc_calloc(core, total, "qev_pred_init");
        p->prev = (unsigned char *) vkc_calloc(core, total, "qev_pred_init");
        vkc_logg_cond(core, 2, VKC_LC_QEV, "\t\t\tPNG predictor %d: bpp %d, rbsize %d\n", p->predictor,
                      p->bpp, (int) p->rowsize);
    }
    p->have = p->rowlen = 0;
}

static void qev_pred_free(vkc_core *core, istr_pred *p)
{
    vkc_free(core, p->cur);
    vkc_free(core, p->prev);
    vkc_free(core, p->tiffprev);
    p->cur = p->prev = NULL;
    p->tiffprev = NULL;
}

/* Reads up to n bytes through the raw reader, looping until n or the end. */
static int64_t istr_fill(qev_istr *s, istr_rawread_fn raw, unsigned char *buf, int64_t n)
{
    int64_t got = 0;
    while (got < n) {
        int64_t r = raw(s, buf + got, n - got);
        if (r <= 0) break;
        got += r;
    }
    return got;
}

// Each sample adds the previous sample of the same component; tiffprev is reset per row, so each
// row's first pixel is absolute. Example (8 bits, 3 colours): 10 20 30 1 2 3 becomes 10 20 30 11
// 22 33.
static void istr_tiff_row(istr_pred *p, unsigned char *row, int64_t len)
{
    int bpc = p->bpc;
    for (int c = 0; c < p->colors; c++) p->tiffprev[c] = 0;
    if (bpc == 8) {
        int64_t k = 0;
        for (int64_t i = 0; i < len; i++) {
            row[i] = (unsigned char) (row[i] + p->tiffprev[k]);
            p->tiffprev[k] = row[i];
            if (++k == p->colors) k = 0;
        }
        return;
    }
    // Samples are taken most significant bit first, and only as many as fit in len bytes, so a cut
    // last row stays in bounds. With 4 bits, sample i starts at bit 4i.
    uint32_t mask = (1u << bpc) - 1;
    uint64_t nsamples = (uint64_t) p->columns * (uint64_t) p->colors;
    uint64_t avail = (uint64_t) len * 8 / (uint64_t) bpc;
    if (nsamples > avail) nsamples = avail;
    int c = 0;
    for (uint64_t i = 0; i < nsamples; i++) {
        uint64_t bit = i * (uint64_t) bpc;
        /* read bpc bits starting at bit, most significant first */
        uint32_t v = 0;
        for (int b = 0; b < bpc; b++) {
            uint64_t pos = bit + (uint64_t) b;
            v = (v << 1) | ((row[pos >> 3] >> (7 - (pos & 7))) & 1u);
        }
        // The sum wraps at the bit depth. Example with 2 bits: previous 3 plus 2 is 5, masked to
        // 1.
        v = (v + p->tiffprev[c]) & mask;
        p->tiffprev[c] = (uint16_t) v;
        // Writes v back bit by bit into the same place, leaving the neighbouring samples in the
        // byte as they were.
        for (int b = bpc - 1; b >= 0; b--) {
            uint64_t pos = bit + (uint64_t) (bpc - 1 - b);
            unsigned char m = (unsigned char) (1u << (7 - (pos & 7)));
            if ((v >> b) & 1u)
                row[pos >> 3] |= m;
            else
                row[pos >> 3] &= (unsigned char) ~m;
        }
        if (++c == p->colors) c = 0;
    }
}

// Returns whichever of a (left), b (above) and c (above-left) is nearest to a + b - c, with ties
// going to a, then b. Example: a 10, b 20, c 15 gives pp 15 and picks c.
static int istr_paeth(int a, int b, int c)
{
    int pp = a + b - c;
    int pa = pp > a ? pp - a : a - pp;
    int pb = pp > b ? pp - b : b - pp;
    int pc = pp > c ? pp - c : c - pp;
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

/* Reads and reconstructs the next row; 0 at the end of data. */
static int istr_pred_nextrow(qev_istr *s, istr_pred *p, istr_rawread_fn raw)
{
    // A TIFF row that comes up short sets eod, but its bytes are still delivered. A PNG row starts
    // with its filter type byte; that type, not the /Predictor value 10 to 15, decides how the row
    // is rebuilt.
    qev *q = s->q;
    p->have = p->rowlen = 0;
    if (p->eod) return 0;
    if (p->predictor == 2) {
        p->rowlen = istr_fill(s, raw, p->cur, p->rowsize);
        if (p->rowlen < p->rowsize) p->eod = 1;
        if (p->rowlen == 0) return 0;
        istr_tiff_row(p, p->cur, p->rowlen);
        p->have = 0;
        return 1;
    }
    unsigned char type;
    if (istr_fill(s, raw, &type, 1) < 1) {
        p->eod = 1;
        return 0;
    }
    unsigned char *t = p->prev;
    p->prev = p->cur;
    p->cur = t;
    unsigned char *row = p->cur + p->bpp;
    const unsigned char *up = p->prev + p->bpp;
    int64_t len = istr_fill(s, raw, row, p->rowsize);
    if (len < p->rowsize) {
        p->eod = 1;
        /* the rest of a cut row counts as zero for the row that will not follow */
        memset(row + len, 0, (size_t) (p->rowsize - len));
    }
    vkc_logg_cond(q->core, 4, VKC_LC_QEV, "\t\t\t\tPNG row filter type %d\n", type);
    int bpp = p->bpp;
    switch (type) {
    case 0: break;
    case 1:
        // For i below bpp, row[i - bpp] reads the zero prefix; only the len bytes actually read
        // are rebuilt.
        for (int64_t i = 0; i < len; i++) row[i] = (unsigned char) (row[i] + row[i - bpp]);
        break;
    case 2:
        for (int64_t i = 0; i < len; i++) row[i] = (unsigned char) (row[i] + up[i]);
        break;
    case 3:
        // The sum is formed in int, so averaging two bytes of 255 gives 255 without wrapping.
        for (int64_t i = 0; i < len; i++) row[i] = (unsigned char) (row[i] + ((row[i - bpp] + up[i]) >> 1));
        break;
    case 4:
        for (int64_t i = 0; i < len; i++)
            row[i] = (unsigned char) (row[i] + istr_paeth(row[i - bpp], up[i], up[i - bpp]));
        break;
    // Types above 4 raise 4300 with the type.
    default: qev_error(q, 4300, istr_itoa(q->core, type), "PNG row predictor");
    }
    p->rowlen = len;
    p->have = 0;
    // A row that has its type byte but no data ends the stream.
    return len > 0;
}

// Hands out the rebuilt rows piece by piece and fetches the next row when the current one is used
// up; PNG rows start bpp bytes into cur, past the zero prefix.
static int64_t qev_pred_read(qev_istr *s, istr_pred *p, istr_rawread_fn raw, unsigned char *buf, int64_t n)
{
    if (p->predictor == 1) return raw(s, buf, n);
    int64_t got = 0;
    while (got < n) {
        if (p->have == p->rowlen) {
            if (!istr_pred_nextrow(s, p, raw)) break;
            continue;
        }
        int64_t k = p->rowlen - p->have;
        if (k > n - got) k = n - got;
        const unsigned char *src = p->predictor == 2 ? p->cur : p->cur + p->bpp;
        memcpy(buf + got, src + p->have, (size_t) k);
        p->have += k;
        got += k;
    }
    return got;
}

/* ===================================================================== */
/* ASCIIHex                                                                */
/* ===================================================================== */

typedef struct {
    // Set by '>' or by the end of the upstream; no bytes are read after that.
    int eod;
} istr_ahx;

// Reads through qev_istr_read, so the upstream's unget bytes and cap apply; -1 marks its end.
static int istr_getc(qev_istr *up)
{
    unsigned char c;
    return qev_istr_read(up, &c, 1) == 1 ? c : -1;
}

static int istr_hexval(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int istr_is_white(int c)
{
    // NUL counts as white space along with the usual characters, as in the PDF lexer.
    return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Pairs hex digits into bytes and skips white space; any other character raises 4378. Each pass of
// the outer loop yields one byte, or none at the end.
static int64_t qev_read_aschex(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_ahx *st = (istr_ahx *) s->state;
    int64_t got = 0;
    while (got < n && !st->eod) {
        int hi = -1;
        for (;;) {
            int c = istr_getc(s->upstream);
            if (c < 0 || c == '>') {
                st->eod = 1;
                break;
            }
            if (istr_is_white(c)) continue;
            int v = istr_hexval(c);
            if (v < 0) qev_error(s->q, 4378, NULL, NULL);
            if (hi < 0) {
                hi = v;
                continue;
            }
            buf[got++] = (unsigned char) (hi * 16 + v);
            hi = -1;
            break;
        }
        // An odd digit at the end gets a zero low nibble: "A>" decodes to 0xA0.
        if (st->eod && hi >= 0) buf[got++] = (unsigned char) (hi * 16);
    }
    return got;
}

/* ===================================================================== */
/* ASCII85                                                                 */
/* ===================================================================== */

typedef struct {
    int eod;
    unsigned char group[4];
    // pos == len means the group is used up and the next one must be decoded.
    int pos;  /* next byte of group to deliver */
    int len;  /* bytes in group */
} istr_a85;

// 85^0 to 85^4: the weights of the digits missing from a partial group.
static const uint64_t istr_pow85[5] = {1, 85, 7225, 614125, 52200625};

/* Decodes the next group into st->group; 0 at the end. */
static int istr_a85_group(qev_istr *s, istr_a85 *st)
{
    vkc_core *core = s->q->core;
    uint64_t value = 0;
    int n = 0;
    while (!st->eod) {
        int c = istr_getc(s->upstream);
        if (c < 0 || c == '~') {
            st->eod = 1;
            break;
        }
        if (istr_is_white(c)) continue;
        if (c == 'z' && n == 0) {
            memset(st->group, 0, 4);
            st->len = 4;
            st->pos = 0;
            return 1;
        }
        if (c < '!' || c > 'u') qev_error(s->q, 4300, istr_itoa(core, c), "ASCII85 character");
        value = value * 85 + (uint64_t) (c - '!');
        if (++n == 5) break;
    }
    if (n == 0) return 0;
    // One digit alone cannot carry a byte, so it raises.
    if (n == 1) qev_error(s->q, 4300, "1", "number of remaining ASCII85 digits");
    if (n < 5) value = (value + 1) * istr_pow85[5 - n];
    uint32_t v = (uint32_t) value;
    st->group[0] = (unsigned char) (v >> 24);
    st->group[1] = (unsigned char) (v >> 16);
    st->group[2] = (unsigned char) (v >> 8);
    st->group[3] = (unsigned char) v;
    st->len = n - 1;
    st->pos = 0;
    return 1;
}

static int64_t qev_read_asc85(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_a85 *st = (istr_a85 *) s->state;
    int64_t got = 0;
    while (got < n) {
        if (st->pos == st->len) {
            if (!istr_a85_group(s, st)) break;
            continue;
        }
        buf[got++] = st->group[st->pos++];
    }
    return got;
}

/* ===================================================================== */
/* RunLength                                                               */
/* ===================================================================== */

typedef struct {
    int eod;
    int literal;     /* bytes left of a literal run */
    int repeat;      /* count left of a repeat run */
    unsigned char byte;
} istr_rl;

// A length byte 0 to 127 copies the next len + 1 bytes; 129 to 255 repeats the next byte 257 - len
// times (0xFE gives 3 copies); 128 or the end of the upstream ends the data. A missing literal or
// repeat byte raises 4326.
static int64_t qev_read_runlen(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_rl *st = (istr_rl *) s->state;
    int64_t got = 0;
    while (got < n) {
        if (st->literal > 0) {
            int c = istr_getc(s->upstream);
            if (c < 0) qev_error(s->q, 4326, "", NULL);
            buf[got++] = (unsigned char) c;
            st->literal--;
            continue;
        }
        if (st->repeat > 0) {
            buf[got++] = st->byte;
            st->repeat--;
            continue;
        }
        if (st->eod) break;
        int len = istr_getc(s->upstream);
        if (len < 0 || len == 128) {
            st->eod = 1;
            break;
        }
        if (len < 128) {
            st->literal = len + 1;
        } else {
            int c = istr_getc(s->upstream);
            if (c < 0) qev_error(s->q, 4326, "", NULL);
            st->byte = (unsigned char) c;
            st->repeat = 257 - len;
        }
    }
    return got;
}

/* ===================================================================== */
/* LZW                                                                     */
/* ===================================================================== */

#define LZW_TABLE 4100
// A decoded string is pushed onto a stack that holds at most 4096 bytes; the table has room for
// the 12-bit codes plus a small margin.
#define LZW_STACK 4096

typedef struct {
    int eod;
    istr_pred pred;
    // Pending input bits, right-aligned; only the low bitcount bits are still unread.
    uint32_t bitbuf;
    int bitcount;
    int codelen;
    int nextcode;
    // 256 stands for no previous string, so the next code must be a literal byte.
    int prevcode;
    int firstbyte;
    // The EarlyChange value: 1 widens the code one entry earlier than 0.
    int early;
    // Entry k is the string of prefix[k] followed by the byte last[k]; codes below 256 are the
    // single bytes.
    uint16_t prefix[LZW_TABLE];
    unsigned char last[LZW_TABLE];
    unsigned char stack[LZW_STACK];
    int depth;
} istr_lzw;

// Codes 256 (clear) and 257 (end of data) are reserved, so new entries start at 258 with 9-bit
// codes.
static void lzw_clear(istr_lzw *z)
{
    z->codelen = 9;
    z->nextcode = 258;
    z->prevcode = 256;
}

static void lzw_push(qev_istr *s, istr_lzw *z, int byte)
{
    // Overflowing the stack raises 4300 with the depth it would have reached.
    if (z->depth >= LZW_STACK) qev_error(s->q, 4300, istr_itoa(s->q->core, z->depth + 1), "LZW stack pointer");
    z->stack[z->depth++] = (unsigned char) byte;
}

/* Next code, or -1 at the end of data. */
static int lzw_code(qev_istr *s, istr_lzw *z)
{
    // Codes are packed most significant bit first. Example: bytes 0x80 0x00 give 16 bits, and a
    // 9-bit code takes (0x8000 >> 7) & 0x1FF = 256, a clear, leaving 7 bits. When the data end, no
    // pending bits, or pending bits equal to 257, end cleanly; anything else raises 4326.
    while (z->bitcount < z->codelen) {
        int c = istr_getc(s->upstream);
        if (c < 0) {
            uint32_t pending = z->bitcount > 0 ? z->bitbuf & ((1u << z->bitcount) - 1) : 0;
            z->eod = 1;
            if (z->bitcount == 0 || pending == 257) return -1;
            qev_error(s->q, 4326, "LZW ", NULL);
        }
        z->bitbuf = (z->bitbuf << 8) | (uint32_t) c;
        z->bitcount += 8;
    }
    z->bitcount -= z->codelen;
    return (int) ((z->bitbuf >> z->bitcount) & ((1u << z->codelen) - 1));
}

/* Decodes one code onto the stack; 0 at the end of data. */
static int lzw_step(qev_istr *s, istr_lzw *z)
{
    // Pushes the string of one code onto the stack reversed, so popping yields it in order. A
    // clear code restarts the table and reads on; 257 or the end of data returns 0.
    vkc_core *core = s->q->core;
    for (;;) {
        if (z->eod) return 0;
        int code = lzw_code(s, z);
        if (code < 0 || code == 257) {
            z->eod = 1;
            return 0;
        }
        if (code == 256) {
            lzw_clear(z);
            continue;
        }
        if (z->prevcode == 256) {
            if (code > 255) qev_error(s->q, 4300, istr_itoa(core, code), "LZW code");
            lzw_push(s, z, code);
            z->prevcode = code;
            z->firstbyte = code;
            return 1;
        }
        int c = code;
        // A code not yet in the table is the previous string plus its own first byte, so that byte
        // is pushed first (it comes out last) and the previous string is expanded after it.
        if (code >= z->nextcode) {
            lzw_push(s, z, z->firstbyte);
            c = z->prevcode;
        }
        // Walks the prefix chain to a single byte; a code beyond the table raises 4300.
        while (c > 256) {
            if (c >= z->nextcode) qev_error(s->q, 4300, istr_itoa(core, c), "LZW code");
            lzw_push(s, z, z->last[c]);
            c = z->prefix[c];
        }
        lzw_push(s, z, c);
        z->firstbyte = c;
        /* the new entry: the previous string plus the first byte of this one */
        if (z->nextcode >= LZW_TABLE - 1) qev_error(s->q, 4380, NULL, NULL);
        z->prefix[z->nextcode] = (uint16_t) z->prevcode;
        z->last[z->nextcode] = (unsigned char) z->firstbyte;
        z->prevcode = code;
        z->nextcode++;
        // With EarlyChange 1 the code widens when nextcode reaches 511, with 0 at 512; it never
        // grows past 12 bits.
        if ((1 << z->codelen) == z->nextcode + z->early && z->codelen < 12) z->codelen++;
        return 1;
    }
}

// Empties the stack before decoding the next code, so one string can span several reads.
static int64_t lzw_read_raw(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_lzw *z = (istr_lzw *) s->state;
    int64_t got = 0;
    while (got < n) {
        if (z->depth > 0) {
            buf[got++] = z->stack[--z->depth];
            continue;
        }
        if (!lzw_step(s, z)) break;
    }
    return got;
}

// The predictor layer sits on top of the LZW bytes; with Predictor 1 it passes them straight
// through.
static int64_t qev_read_lzw(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_lzw *z = (istr_lzw *) s->state;
    return qev_pred_read(s, &z->pred, lzw_read_raw, buf, n);
}

static void qev_close_lzw(qev_istr *s)
{
    istr_lzw *z = (istr_lzw *) s->state;
    if (z != NULL) {
        qev_pred_free(s->q->core, &z->pred);
        vkc_free(s->q->core, z);
    }
    s->state = NULL;
}

/* ===================================================================== */
/* Flate                                                                   */
/* ===================================================================== */

typedef struct {
    int eod;
    z_stream own;
    int own_init;
    // Handed back to the source through flate_release, at the end of data or at close, whichever
    // comes first.
    z_stream *zs;        /* shared or own; NULL once handed back */
    unsigned char in[ISTR_BLOCK];
    istr_pred pred;
} istr_flate;

// zs is cleared before qev_src_end_zs, so the end of data and the later close hand the stream back
// only once.
static void flate_release(qev_istr *s, istr_flate *f)
{
    if (f->zs == NULL) return;
    z_stream *zs = f->zs;
    f->zs = NULL;
    qev_src_end_zs(s->q, zs);
}

// Feeds upstream bytes 512 at a time to inflate until the buffer is full or the data end. A failed
// check value ends the data and keeps what was inflated; a memory error raises 1000, and any other
// error raises 4204 with the file name and zlib's text.
static int64_t read_flate_raw(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_flate *f = (istr_flate *) s->state;
    qev *q = s->q;
    if (f->eod) return 0;
    // avail_out is a uInt, so a larger request is clipped and answered with a short count.
    if (n > (int64_t) UINT_MAX) n = UINT_MAX;
    z_stream *zs = f->zs;
    zs->next_out = buf;
    zs->avail_out = (uInt) n;
    while (zs->avail_out > 0) {
        if (zs->avail_in == 0) {
            int64_t r = qev_istr_read(s->upstream, f->in, ISTR_BLOCK);
            // Upstream data that end before the deflate end marker just end the output, with no
            // error.
            if (r <= 0) {
                f->eod = 1;
                break;
            }
            zs->next_in = f->in;
            zs->avail_in = (uInt) r;
        }
        int rc = inflate(zs, Z_SYNC_FLUSH);
        if (rc == Z_OK) continue;
        if (rc == Z_STREAM_END) {
            f->eod = 1;
            break;
        }
        // Z_BUF_ERROR with no input left only means more input is needed, which the next pass
        // fetches.
        if (rc == Z_BUF_ERROR && zs->avail_in == 0) continue;
        if (rc == Z_DATA_ERROR && zs->msg != NULL && strcmp(zs->msg, "incorrect data check") == 0) {
            f->eod = 1;
            break;
        }
        if (rc == Z_MEM_ERROR) vkc_error(q->core, 1000, "read_flate_raw", "20", NULL, NULL);
        vkc_error(q->core, 4204, qev_src_fname(q), zError(rc), zs->msg != NULL ? zs->msg : "", NULL);
    }
    int64_t got = n - (int64_t) zs->avail_out;
    // The zlib stream goes back to the source as soon as the data end, before the record is
    // closed.
    if (f->eod) flate_release(s, f);
    return got;
}

static int64_t qev_read_flate(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_flate *f = (istr_flate *) s->state;
    return qev_pred_read(s, &f->pred, read_flate_raw, buf, n);
}

static void qev_close_flate(qev_istr *s)
{
    istr_flate *f = (istr_flate *) s->state;
    if (f != NULL) {
        flate_release(s, f);
        qev_pred_free(s->q->core, &f->pred);
        vkc_free(s->q->core, f);
    }
    s->state = NULL;
}

/* ===================================================================== */
/* CCITTFax                                                                */
/* ===================================================================== */

typedef struct {
    // The fax decoder, which pulls its input through istr_ccitt_input.
    vkc_fax *fax;
    qev_istr *up;
    unsigned char *row;
    int rowlen;
    // pos and left index the decoded row not yet delivered; left 0 makes the next read decode a
    // row.
    int pos;
    int left;
} istr_ccitt;

/* Input callback of the fax decoder: the next piece of the upstream. */
static void istr_ccitt_input(vkc_fax_inbuf *in, void *opaque)
{
    istr_ccitt *c = (istr_ccitt *) opaque;
    int64_t r = qev_istr_read(c->up, in->data, VKC_FAX_INBUF_SIZE);
    in->pos = in->data;
    in->count = r > 0 ? (int) r : 0;
}

// Hands out whole decoded rows piece by piece; vkc_fax_decode_row returning 0 ends the data.
static int64_t qev_read_ccitt(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_ccitt *c = (istr_ccitt *) s->state;
    int64_t got = 0;
    while (got < n) {
        if (c->left == 0) {
            if (!vkc_fax_decode_row(c->fax, c->row, c->rowlen)) break;
            c->pos = 0;
            c->left = c->rowlen;
        }
        int64_t k = c->left < n - got ? c->left : n - got;
        memcpy(buf + got, c->row + c->pos, (size_t) k);
        c->pos += (int) k;
        c->left -= (int) k;
        got += k;
    }
    return got;
}

static void qev_close_ccitt(qev_istr *s)
{
    istr_ccitt *c = (istr_ccitt *) s->state;
    if (c != NULL) {
        vkc_fax_delete(c->fax);
        vkc_free(s->q->core, c->row);
        vkc_free(s->q->core, c);
    }
    s->state = NULL;
}

// /Height is required and raises 4386 when missing or not an integer. State is attached to the
// record before anything can raise, so the close procedure called by qev_istr_new frees it.
// Parameters are checked before the decoder is made, and a bad one raises 4300 with its value.
static void istr_init_ccitt(qev_istr *s, const qev_fileloc *dictloc, const qev_decodeparms *dp)
{
    qev *q = s->q;
    vkc_core *core = q->core;
    int height = 0;
    if (!istr_dict_lookup(q, dictloc, "Height") || !qev_src_get_int(q, &height))
        qev_error(q, 4386, NULL, NULL);
    istr_ccitt *c = (istr_ccitt *) vkc_calloc(core, sizeof(istr_ccitt), "qev_istr_new");
    s->state = c;
    c->up = s->upstream;
    int value = 0;
    const char *bad = vkc_fax_check_parms(&dp->fax, height, &value);
    if (bad != NULL) qev_error(q, 4300, istr_itoa(core, value), bad);
    c->fax = vkc_fax_new(core);
    if (vkc_fax_init(c->fax, &dp->fax, height, istr_ccitt_input, c) != 0)
        qev_error(q, 4300, istr_itoa(core, dp->fax.Columns), "Columns");
    c->rowlen = vkc_fax_rowbytes(c->fax);
    VKC_ASSERT(core, c->rowlen > 0);
    c->row = (unsigned char *) vkc_malloc(core, (size_t) c->rowlen, "qev_istr_new");
}

/* ===================================================================== */
/* DCT (libjpeg)                                                           */
/* ===================================================================== */

/* libjpeg must never be left by a longjmp of the core: its error exit jumps
 * to a buffer of this record, set around every libjpeg call, and the
 * error is raised after the call has returned. */
typedef struct {
    struct jpeg_error_mgr err;
    jmp_buf jb;
    // Filled by the error exit and raised by istr_dct_fail or qev_close_dct once the libjpeg call
    // has been left.
    char msg[JMSG_LENGTH_MAX];
    int upstream_failed;   /* the core recorded an error while refilling */
    vkc_core *core;
} istr_jerr;

typedef struct {
    struct jpeg_source_mgr pub;
    qev_istr *up;
    istr_jerr *jerr;
    // Holds the upstream bytes libjpeg has not consumed yet.
    JOCTET buf[ISTR_BLOCK];
} istr_jsrc;

typedef struct {
    struct jpeg_decompress_struct cinfo;
    istr_jerr jerr;
    // Set once jpeg_create_decompress has run and cleared when istr_dct_fail destroys it, so later
    // reads return 0 and close leaves cinfo alone.
    int created;
    int started;
    unsigned char *row;
    int rowlen;
    int pos;
    int left;
} istr_dct;

// libjpeg warnings and trace messages go to the log at level 2 and never stop decoding.
static void istr_jpeg_output_message(j_common_ptr cinfo)
{
    istr_jerr *e = (istr_jerr *) cinfo->err;
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    vkc_logg_cond(e->core, 2, VKC_LC_KRUX, "\tlibjpeg: %s\n", text);
}

// Jumps to the buffer set by whichever call site is running libjpeg, so control never returns into
// libjpeg after an error.
static void istr_jpeg_error_exit(j_common_ptr cinfo)
{
    istr_jerr *e = (istr_jerr *) cinfo->err;
    (*cinfo->err->format_message)(cinfo, e->msg);
    vkc_logg_cond(e->core, 1, VKC_LC_KRUX, "\tlibjpeg called error_exit routine\n");
    longjmp(e->jb, 1);
}

// The source needs no setup or teardown: its buffer is filled on demand and belongs to the pool of
// cinfo.
static void istr_jsrc_init(j_decompress_ptr) {}
static void istr_jsrc_term(j_decompress_ptr) {}

// An error raised while reading the upstream is caught here and turned into a libjpeg-style jump,
// so libjpeg's frames are left through its own buffer; istr_dct_fail then raises that error again.
// An empty upstream goes through error_exit as JWRN_JPEG_EOF, so truncated data fail.
static boolean qev_jfill_inbuf(j_decompress_ptr cinfo)
{
    istr_jsrc *src = (istr_jsrc *) cinfo->src;
    vkc_core *core = src->jerr->core;
    volatile int64_t r = 0;
    VKC_TRY(core)
    {
        r = qev_istr_read(src->up, src->buf, ISTR_BLOCK);
    }
    if (VKC_CATCH(core)) {
        src->jerr->upstream_failed = 1;
        longjmp(src->jerr->jb, 1);
    }
    if (r <= 0) {
        cinfo->err->msg_code = JWRN_JPEG_EOF;
        (*cinfo->err->error_exit)((j_common_ptr) cinfo);
    }
    src->pub.next_input_byte = src->buf;
    src->pub.bytes_in_buffer = (size_t) r;
    return TRUE;
}

// Each fill either delivers at least one byte or jumps away, so every pass of the loop consumes
// something.
static void istr_jsrc_skip(j_decompress_ptr cinfo, long num)
{
    istr_jsrc *src = (istr_jsrc *) cinfo->src;
    while (num > 0) {
        if (src->pub.bytes_in_buffer == 0) qev_jfill_inbuf(cinfo);
        size_t k = src->pub.bytes_in_buffer < (size_t) num ? src->pub.bytes_in_buffer : (size_t) num;
        src->pub.next_input_byte += k;
        src->pub.bytes_in_buffer -= k;
        num -= (long) k;
    }
}

/* Raises the error of a libjpeg call that ended in the error exit. */
[[noreturn]] static void istr_dct_fail(qev_istr *s, istr_dct *d)
{
    qev *q = s->q;
    int upstream = d->jerr.upstream_failed;
    if (d->created) jpeg_destroy_decompress(&d->cinfo);
    d->created = 0;
    if (upstream) vkc_rethrow(q->core);
    qev_error(q, 4392, d->jerr.msg, NULL);
}

// Installs the error handlers before jpeg_create_decompress, reads the header and starts
// decompression, then sizes the row buffer. Any libjpeg error here lands at the setjmp below and
// leaves through istr_dct_fail.
static void istr_init_dct(qev_istr *s)
{
    qev *q = s->q;
    vkc_core *core = q->core;
    istr_dct *d = (istr_dct *) vkc_calloc(core, sizeof(istr_dct), "qev_istr_new");
    s->state = d;
    d->jerr.core = core;
    d->cinfo.err = jpeg_std_error(&d->jerr.err);
    d->jerr.err.error_exit = istr_jpeg_error_exit;
    d->jerr.err.output_message = istr_jpeg_output_message;
    if (vkc_logg_is_enabled(core, 2, VKC_LC_KRUX)) d->jerr.err.trace_level = 5;

    // A jump target stays valid only while its frame is live, so this frame covers creation,
    // header and start.
    if (setjmp(d->jerr.jb) != 0) istr_dct_fail(s, d);
    jpeg_create_decompress(&d->cinfo);
    d->created = 1;
    // Allocated from the permanent pool, so jpeg_destroy_decompress frees it and no close code
    // does.
    istr_jsrc *src = (istr_jsrc *) (*d->cinfo.mem->alloc_small)((j_common_ptr) &d->cinfo, JPOOL_PERMANENT,
                                                                 sizeof(istr_jsrc));
    src->up = s->upstream;
    src->jerr = &d->jerr;
    src->pub.init_source = istr_jsrc_init;
    src->pub.fill_input_buffer = qev_jfill_inbuf;
    src->pub.skip_input_data = istr_jsrc_skip;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = istr_jsrc_term;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = NULL;
    d->cinfo.src = &src->pub;
    jpeg_read_header(&d->cinfo, TRUE);
    // Output parameters can only be changed between jpeg_read_header and jpeg_start_decompress.
    jp_fix_decompress_colorspace(&d->cinfo);
    jpeg_start_decompress(&d->cinfo);
    d->started = 1;
    // One scanline is width times components bytes; for example, 1000 pixels of 3 components take
    // 3000 bytes.
    size_t rowlen = vkc_check_mult_ok_size_t(core, d->cinfo.output_width,
                                             (size_t) d->cinfo.output_components,
                                             "output_width * output_components", istr_overflow_cb, q);
    // A zero or oversized row is reported like an overflow, through 4393.
    if (rowlen == 0 || rowlen > INT32_MAX) istr_overflow_cb(core, "output_width * output_components", q);
    d->rowlen = (int) rowlen;
    d->row = (unsigned char *) vkc_malloc(core, rowlen, "qev_istr_new");
}

/* One scanline into the row buffer; 0 when the rows are exhausted. */
static int istr_dct_scanline(qev_istr *s, istr_dct *d)
{
    if (d->cinfo.output_scanline >= d->cinfo.output_height) return 0;
    JSAMPROW rows[1] = {d->row};
    // The frame of istr_init_dct is gone by now, so each reading call sets its own target.
    if (setjmp(d->jerr.jb) != 0) istr_dct_fail(s, d);
    JDIMENSION k = jpeg_read_scanlines(&d->cinfo, rows, 1);
    return k == 1;
}

// Returns 0 once the decompressor has been destroyed after an error, and otherwise hands out
// scanlines piece by piece.
static int64_t qev_read_dct(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_dct *d = (istr_dct *) s->state;
    int64_t got = 0;
    if (!d->created) return 0;
    while (got < n) {
        if (d->left == 0) {
            if (!istr_dct_scanline(s, d)) break;
            d->pos = 0;
            d->left = d->rowlen;
        }
        int64_t k = d->left < n - got ? d->left : n - got;
        memcpy(buf + got, d->row + d->pos, (size_t) k);
        d->pos += (int) k;
        d->left -= (int) k;
        got += k;
    }
    return got;
}

// Finishes a fully read image and aborts a partly read one, then always destroys the decompressor.
// The message is copied before the state is freed, so a failure in finishing is raised only after
// all memory is released.
static void qev_close_dct(qev_istr *s)
{
    istr_dct *d = (istr_dct *) s->state;
    if (d == NULL) return;
    vkc_core *core = s->q->core;
    volatile int failed = 0;
    if (d->created) {
        if (setjmp(d->jerr.jb) == 0) {
            /* finishing a half-read image is an error in libjpeg: abort it */
            if (d->started && d->cinfo.output_scanline >= d->cinfo.output_height)
                jpeg_finish_decompress(&d->cinfo);
            else
                jpeg_abort_decompress(&d->cinfo);
        } else {
            failed = 1;
        }
        jpeg_destroy_decompress(&d->cinfo);
    }
    char msg[JMSG_LENGTH_MAX];
    memcpy(msg, d->jerr.msg, sizeof msg);
    vkc_free(core, d->row);
    vkc_free(core, d);
    s->state = NULL;
    if (failed) qev_error(s->q, 4392, msg, NULL);
}

/* ===================================================================== */
/* Creating decoders and building the chain                                */
/* ===================================================================== */

/* Close procedure of the decoders whose state is one block; the upstream
 * is closed by qev_istr_close. */
static void istr_close_simple(qev_istr *s)
{
    // Used for ASCII85, ASCIIHex and RunLength, whose state is a single allocation.
    vkc_free(s->q->core, s->state);
    s->state = NULL;
}

// Builds one decoder record of the given kind on top of upstream, with its id. On failure, the
// close procedure frees any state and the record is freed, but the upstream stays open for the
// caller, who still owns it.
static qev_istr *qev_istr_new(qev *q, qev_istr *upstream, int kind, const qev_fileloc *dictloc,
                              const qev_decodeparms *dp)
{
    vkc_core *core = q->core;
    qev_istr *s = istr_alloc(q, kind, upstream->id, "qev_istr_new");
    s->upstream = upstream;
    VKC_TRY(core)
    {
        switch (kind) {
        case QEV_ISTR_ASCII85:
            s->close = istr_close_simple;
            s->state = vkc_calloc(core, sizeof(istr_a85), "qev_istr_new");
            s->read = qev_read_asc85;
            break;
        case QEV_ISTR_ASCIIHEX:
            s->close = istr_close_simple;
            s->state = vkc_calloc(core, sizeof(istr_ahx), "qev_istr_new");
            s->read = qev_read_aschex;
            break;
        case QEV_ISTR_RUNLENGTH:
            s->close = istr_close_simple;
            s->state = vkc_calloc(core, sizeof(istr_rl), "qev_istr_new");
            s->read = qev_read_runlen;
            break;
        case QEV_ISTR_CCITTFAX:
            s->chunk = ISTR_BLOCK;
            s->close = qev_close_ccitt;
            s->read = qev_read_ccitt;
            istr_init_ccitt(s, dictloc, dp);
            break;
        case QEV_ISTR_DCT:
            s->chunk = ISTR_BLOCK;
            s->close = qev_close_dct;
            s->read = qev_read_dct;
            istr_init_dct(s);
            break;
        case QEV_ISTR_FLATE: {
            s->chunk = ISTR_BLOCK;
            istr_flate *f = (istr_flate *) vkc_calloc(core, sizeof(istr_flate), "qev_istr_new");
            s->state = f;
            s->close = qev_close_flate;
            s->read = qev_read_flate;
            // The source supplies a zlib stream, either its own or one initialised in f->own.
            f->zs = qev_src_get_zs(q, &f->own);
            qev_pred_init(s, &f->pred, dp);
            break;
        }
        case QEV_ISTR_LZW: {
            istr_lzw *z = (istr_lzw *) vkc_calloc(core, sizeof(istr_lzw), "qev_istr_new");
            s->state = z;
            s->close = qev_close_lzw;
            s->read = qev_read_lzw;
            lzw_clear(z);
            // The LZW decoder takes EarlyChange straight from DecodeParms, where it defaults to 1.
            z->early = dp->EarlyChange;
            qev_pred_init(s, &z->pred, dp);
            break;
        }
        case QEV_ISTR_JPX:
            // The JPX decoder fills the record's state and procedures in qex_jpx.cpp.
            qev_init_jpx(s, dictloc);
            break;
        default: VKC_ASSERT(core, 0);
        }
    }
    if (VKC_CATCH(core)) {
        /* free the record without closing the upstream */
        if (s->close != NULL) s->close(s);
        istr_free_record(s);
        vkc_rethrow(core);
    }
    return s;
}

// With QEV_ISTR_KEEP_UNSUPPORTED, the decoders built so far are returned, stopping before the
// unsupported filter. Otherwise the whole chain, down to and including the raw stream, is closed,
// and NULL comes back.
static qev_istr *qev_istr_return_unsupp(qev *q, int flags, qev_istr *chain, qev_istr *raw)
{
    if (flags & QEV_ISTR_KEEP_UNSUPPORTED) {
        vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tKeeping unsupported filter, stream opened\n");
        return chain;
    }
    vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tFound unsupported filter, cannot open stream\n");
    (void) raw;
    qev_istr_close(chain);
    return NULL;
}

// Adds one decoder per /Filter entry in array order, so the first filter decodes the raw data.
// Example: with [/AHx /Fl] and QEV_ISTR_STOP_BEFORE, the chain stops after ASCIIHex, before the
// tested Flate.
static qev_istr *qev_istr_open2(qev *q, int flags, qev_istr *raw, const qev_fileloc *dictloc)
{
    vkc_core *core = q->core;
    qev_filterinfo *info = (qev_filterinfo *) vkc_malloc(core, sizeof(qev_filterinfo), "qev_istr_open2");
    qev_istr *volatile chain = raw;
    VKC_TRY(core)
    {
        istr_filterlist fl;
        get_filterinfo(q, flags, dictloc, info, &fl);
        for (int i = 0; i < fl.n; i++) {
            if (i == info->test.index) {
                if (flags & QEV_ISTR_STOP_BEFORE) break;
                if (!info->test.supported) {
                    chain = qev_istr_return_unsupp(q, flags, chain, raw);
                    break;
                }
            }
            if (fl.kind[i] == FILTER_CRYPT) continue;
            chain = qev_istr_new(q, chain, fl.kind[i], dictloc, &info->dp[i]);
        }
    }
    // On an error the record above the raw stream is cut loose and the decoders are closed;
    // qev_istr_open's handler closes the raw stream itself.
    if (VKC_CATCH(core)) {
        /* detach the raw stream and close the rest; the caller closes it */
        qev_istr *c = chain;
        if (c != NULL && c != raw) {
            while (c->upstream != raw) c = c->upstream;
            c->upstream = NULL;
            qev_istr_close(chain);
        }
        vkc_free(core, info);
        vkc_rethrow(core);
    }
    vkc_free(core, info);
    return chain;
}

// Opens the stream whose dictionary is current, decoded through its filters. A length below 1
// gives a record that reads nothing and has no raw data or cap. NULL comes from qev_istr_native
// (decryption unavailable) or from an unsupported filter; an opened chain gets the output cap.
qev_istr *qev_istr_open(qev *q, int flags)
{
    vkc_core *core = q->core;
    qev_fileloc dictloc;
    qev_src_get_loc(q, &dictloc);
    int len = qev_istr_get_length(q);
    if (len < 1) {
        qev_istr *e = istr_alloc(q, QEV_ISTR_RAW, qev_src_curr_id(q), "qev_istr_open");
        e->read = istr_read_empty;
        qev_src_set_loc(q, &dictloc);
        return e;
    }
    qev_istr *raw = qev_istr_native(q);
    if (raw == NULL) return NULL;
    qev_istr *volatile s = NULL;
    VKC_TRY(core)
    {
        s = qev_istr_open2(q, flags, raw, &dictloc);
    }
    if (VKC_CATCH(core)) {
        qev_istr_close(raw);
        vkc_rethrow(core);
    }
    qev_src_set_loc(q, &dictloc);
    if (s != NULL) istr_set_cap(s);
    return s;
}

/* ===================================================================== */
/* Page contents                                                           */
/* ===================================================================== */

typedef struct {
    // The open part; NULL between closing one part and opening the next.
    qev_istr *cur;
    qev_fileloc next;   /* the array entry after the current part */
    int hasnext;
    int state;          /* 0 reading, 1 boundary pending, 2 newline pending, 3 finished */
    // Bit 0 of the flags of qev_istr_contents: between parts, a read returns -1 on its own before
    // the newline.
    int boundary;
} istr_contents;

/* The state is freed before the current part is closed: closing a part
 * may raise (libjpeg finishing a truncated image). */
static void qev_close_contents(qev_istr *s)
{
    istr_contents *c = (istr_contents *) s->state;
    s->state = NULL;
    if (c == NULL) return;
    qev_istr *part = c->cur;
    vkc_free(s->q->core, c);
    qev_istr_close(part);
}

// Joins the parts with a newline. Example: parts "q" and "Q" read as "q\nQ"; with boundary set,
// reads return "q", then -1, then "\nQ". The -1 is always returned by a call that delivers no
// bytes.
static int64_t qev_read_contents(qev_istr *s, unsigned char *buf, int64_t n)
{
    istr_contents *c = (istr_contents *) s->state;
    qev *q = s->q;
    int64_t got = 0;
    if (c->state == 3) return 0;
    if (c->state == 1) {
        c->state = 2;
        return -1;
    }
    if (c->state == 2) {
        c->state = 0;
        buf[got++] = '\n';
    }
    for (;;) {
        if (c->cur != NULL && got < n) {
            int64_t r = qev_istr_read(c->cur, buf + got, n - got);
            if (r > 0) {
                got += r;
                continue;
            }
        }
        if (got >= n) break;
        /* the current part has ended: move to the next reference.  The
         * part is detached before it is closed, since its close may raise
         * and frees it all the same. */
        qev_istr *ended = c->cur;
        c->cur = NULL;
        qev_istr_close(ended);
        if (!c->hasnext) {
            c->state = 3;
            break;
        }
        // Searches from the entry after the current part. Non-references, references to
        // non-streams and streams qev_istr_open cannot open are skipped.
        int t = qev_src_set_loc(q, &c->next);
        qev_istr *part = NULL;
        while (part == NULL) {
            if (t == QEV_T_ARREND || t == QEV_T_EOF || t == QEV_T_ILLEGAL) break;
            if (t == QEV_T_REF) {
                qev_fileloc behind;
                qev_src_deref(q, &behind);
                int64_t id = qev_src_curr_id(q);
                if (qev_src_ctok(q) == QEV_T_DICTBEG) {
                    part = qev_istr_open(q, 0);
                    if (part != NULL) {
                        /* held by the state at once: closed with it when
                         * restoring the position below raises */
                        c->cur = part;
                        // The record's id follows the part being read.
                        s->id = id;
                    }
                }
                t = qev_src_set_loc(q, &behind);
                if (part != NULL) c->next = behind;
                continue;
            }
            qev_src_skip_obj(q, NULL);
            t = qev_src_ctok(q);
        }
        // No further stream in the array: the read returns what it has, and later reads return 0.
        if (part == NULL) {
            c->hasnext = 0;
            c->state = 3;
            break;
        }
        c->cur = part;
        if (c->boundary) {
            if (got == 0) {
                c->state = 2;
                return -1;
            }
            c->state = 1;
            break;
        }
        // When the buffer is full, the newline waits for the next call (state 2).
        if (got < n) {
            buf[got++] = '\n';
        } else {
            c->state = 2;
            break;
        }
    }
    return got;
}

// Opens /Contents at loc as one stream, or as the streams of an array read in a row. Any
// unsupported part gives NULL with *unsupported set. A null value, an empty array, or a first
// non-null entry that is not a reference or not a stream also gives NULL. The source returns to
// where it was.
qev_istr *qev_istr_contents(qev *q, const qev_fileloc *loc, int *unsupported, int flags)
{
    vkc_core *core = q->core;
    if (unsupported != NULL) *unsupported = 0;
    if (!qev_src_loc_valid(loc)) return NULL;
    qev_fileloc saved;
    qev_src_get_loc(q, &saved);
    qev_istr *first = NULL;
    qev_fileloc next;
    int hasnext = 0;
    int64_t id = -1;

    qev_src_set_loc(q, loc);
    qev_src_deref(q, NULL);
    int t = qev_src_ctok(q);
    if (t == QEV_T_NULL) {
        qev_src_set_loc(q, &saved);
        return NULL;
    }
    if (t == QEV_T_DICTBEG) {
        if (!qev_istr_supported(q)) {
            if (unsupported != NULL) *unsupported = 1;
            qev_src_set_loc(q, &saved);
            return NULL;
        }
        id = qev_src_curr_id(q);
        first = qev_istr_open(q, 0);
    } else {
        if (t != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
        qev_fileloc arrloc;
        qev_src_get_loc(q, &arrloc);
        /* check every entry first */
        t = qev_src_ntok(q);
        int count = 0;
        while (t != QEV_T_ARREND) {
            if (t == QEV_T_EOF) qev_error(q, 4362, NULL, NULL);
            count++;
            if (t == QEV_T_REF) {
                qev_fileloc behind;
                qev_src_deref(q, &behind);
                if (qev_src_ctok(q) == QEV_T_DICTBEG && !qev_istr_supported(q)) {
                    if (unsupported != NULL) *unsupported = 1;
                    qev_src_set_loc(q, &saved);
                    return NULL;
                }
                t = qev_src_set_loc(q, &behind);
                continue;
            }
            qev_fileloc el;
            qev_src_get_loc(q, &el);
            // Entries that are not references are logged and skipped here, and again while
            // reading.
            if (vkc_logg_is_enabled(core, 1, VKC_LC_QEV)) {
                vkc_logg(core, "\tIllegal or null token detected in page /Contents array, skipping: ");
                qev_logg_loc(q, &el, NULL, "\n");
            }
            qev_src_skip_obj(q, NULL);
            t = qev_src_ctok(q);
        }
        if (count == 0) {
            qev_src_set_loc(q, &saved);
            return NULL;
        }
        qev_src_set_loc(q, &arrloc);
        t = qev_src_ntok(q);
        while (t == QEV_T_NULL) t = qev_src_ntok(q);
        if (t != QEV_T_REF) {
            qev_src_set_loc(q, &saved);
            return NULL;
        }
        qev_fileloc behind;
        qev_src_deref(q, &behind);
        next = behind;
        hasnext = 1;
        if (qev_src_ctok(q) == QEV_T_DICTBEG) {
            id = qev_src_curr_id(q);
            first = qev_istr_open(q, 0);
        }
    }
    if (first == NULL) {
        qev_src_set_loc(q, &saved);
        return NULL;
    }
    qev_istr *volatile s = NULL;
    VKC_TRY(core)
    {
        s = istr_alloc(q, QEV_ISTR_CONTENTS, id, "qev_istr_contents");
        s->read = qev_read_contents;
        s->close = qev_close_contents;
        istr_contents *c = (istr_contents *) vkc_calloc(core, sizeof(istr_contents), "qev_istr_contents");
        s->state = c;
        c->cur = first;
        c->next = next;
        c->hasnext = hasnext;
        c->boundary = flags & 1;
        /* restoring the position may load an object stream and fail */
        qev_src_set_loc(q, &saved);
    }
    // When the state was attached, closing the record also closes the first part; before that, the
    // part is closed on its own.
    if (VKC_CATCH(core)) {
        /* a close that raises has freed what it closes all the same */
        if (s != NULL && s->state != NULL) {
            qev_istr_close(s);
        } else {
            if (s != NULL) vkc_free(core, s);
            qev_istr_close(first);
        }
        vkc_rethrow(core);
    }
    return s;
}

// Sums the declared /Length values, not the decoded sizes, and gives 0 for null. In an array any
// entry that is not a reference raises 4348, and only positive lengths are added.
int64_t qev_istr_contents_length(qev *q, const qev_fileloc *loc)
{
    if (!qev_src_loc_valid(loc)) return 0;
    qev_fileloc saved;
    qev_src_get_loc(q, &saved);
    int64_t total = 0;
    qev_src_set_loc(q, loc);
    qev_src_deref(q, NULL);
    int t = qev_src_ctok(q);
    if (t == QEV_T_DICTBEG) {
        int v;
        if (qev_src_search_dict(q, "Length") && qev_src_get_int(q, &v) && v >= 0) total = v;
    } else if (t == QEV_T_ARRBEG) {
        t = qev_src_ntok(q);
        while (t != QEV_T_ARREND) {
            if (t == QEV_T_EOF) qev_error(q, 4362, NULL, NULL);
            if (t != QEV_T_REF) qev_error(q, 4348, NULL, NULL);
            qev_fileloc behind;
            qev_src_deref(q, &behind);
            int v;
            if (qev_src_ctok(q) == QEV_T_DICTBEG && qev_src_search_dict(q, "Length") &&
                qev_src_get_int(q, &v) && v > 0)
                total += v;
            t = qev_src_set_loc(q, &behind);
        }
    } else if (t != QEV_T_NULL) {
        qev_error(q, 4350, NULL, NULL);
    }
    qev_src_set_loc(q, &saved);
    return total;
}
