/* Duplicate-object detection for optimized output: reduces candidate objects
 * of an input document to an unambiguous canonical byte form, digests it with
 * MD5 and redirects every object whose digest was seen before to the first
 * object with that digest.  Owns one run's per-object state, digest cache,
 * digest table and work lists.  Calls the reader (qev.h), its page tree
 * (qex_page.h) and raw input streams (qex_istream.h), OpenSSL MD5, the core. */
#define VKC_UNIT "qex_optimize"
#include <stdlib.h>
#include <string.h>

#include <openssl/md5.h>

#include "vkc.h"
#include "qev.h"
#include "qex_istream.h"
#include "qex_page.h"
#include "qex_optimize.h"

/* ===================================================================== */
/* Per-object state: one 16-bit word per object id                        */
/* ===================================================================== */

#define OD_CLASSMASK 0x000F /* why the object is a candidate (0 none) */
#define OD_INPROG 0x0010    /* its canonical form is being built (cycle guard) */
#define OD_DONE 0x0020      /* its digest is in the cache */
#define OD_ISINT 0x0040     /* the object is a plain integer */
#define OD_RESDONE 0x0080   /* visited as a resource dictionary */
#define OD_KEEP 0x0100      /* unique by nature: never redirected nor a target */
#define OD_VOID 0x0200      /* cannot be positioned (free or missing) */

/* Candidate classes and their names in log lines. */
enum {
    OD_CL_NONE = 0,
    OD_CL_COLORSPACE = 1,
    OD_CL_EXTGSTATE = 2,
    OD_CL_FONT = 3,
    OD_CL_PATTERN = 4,
    OD_CL_SHADING = 5,
    OD_CL_XOBJECT = 6,
    OD_CL_CONTENTS = 7,
    OD_CL_STREAM = 8
};

static const char *const od_class_names[] = {"----",    "colorspace", "extgstate",
                                             "font",    "pattern",    "shading",
                                             "xobject", "contents",   "stream"};

/* Resource categories that give a class. */
static const vkc_keylist od_resource_keys[] = {
    {"ColorSpace", OD_CL_COLORSPACE}, {"ExtGState", OD_CL_EXTGSTATE}, {"Font", OD_CL_FONT},
    {"Pattern", OD_CL_PATTERN},       {"Shading", OD_CL_SHADING},     {"XObject", OD_CL_XOBJECT},
    {NULL, 0}};

/* Tags of the canonical form.  Every token is a tag, texts carry their
 * length as 8 bytes, containers have start and end markers, so that two
 * different objects never give the same bytes. */
#define OD_TAG_INT 'I'      /* integer text as written */
#define OD_TAG_REAL 'R'     /* real text as written */
#define OD_TAG_STRING 'S'   /* string bytes as the lexer delivers them */
#define OD_TAG_NAME 'N'     /* name bytes (dictionary keys as well) */
#define OD_TAG_TRUE 'T'
#define OD_TAG_FALSE 'F'
#define OD_TAG_NULL 'Z'
#define OD_TAG_ARRBEG '['
#define OD_TAG_ARREND ']'
#define OD_TAG_DICTBEG '<'
#define OD_TAG_DICTEND '>'
#define OD_TAG_VALUE 'V'    /* integer value of a dictionary entry, 64 bits */
#define OD_TAG_DIGEST 'D'   /* digest of a referenced object */
#define OD_TAG_CYCLE 'C'    /* id of a referenced object whose form is being built */
#define OD_TAG_DATA 'X'     /* stream data, followed by its length */
#define OD_TAG_NODATA 'U'   /* stream data that cannot be read: id and generation */
#define OD_TAG_IDENTITY 'O' /* id of an object that is unique by nature */

/* Digest cache chunk: digests of this many consecutive ids. */
#define OD_CHUNK 4096

/* Stream data is read in pieces of this size. */
#define OD_IOSIZE 16384

/* Nesting of direct arrays and dictionaries beyond this is a format error. */
#define OD_MAXDEPTH 256

/* One object whose canonical form is wanted; frames form an explicit stack
 * instead of recursion, so that reference chains of any length are safe. */
typedef struct od_frame_s {
    int64_t id;
    qev_fileloc start;  /* first token of the value */
    qev_fileloc resume; /* the reference at which the scan waits */
    int64_t depth;      /* nesting at the resume point */
    int state;          /* 0 not begun, 1 scanning */
    int positioned;     /* 0: the object cannot be read (null) */
    int atloc;          /* started at a caller's location, not at the object */
} od_frame;

/* An open array or dictionary while building a canonical form. */
typedef struct od_level_s {
    int isdict;
    int expectkey;
    size_t entrybase; /* first entry of this dictionary in the entry list */
} od_level;

/* A dictionary entry while sorting by key. */
typedef struct od_sortent_s {
    const unsigned char *key;
    size_t keylen;
    size_t start;
    size_t end;
} od_sortent;

/* Work item of resource classification. */
#define OD_WORK_RESDICT 0 /* a resource dictionary value at loc */
#define OD_WORK_OBJECT 1  /* object id: search for /Resources */
#define OD_WORK_DIRECT 2  /* direct dictionary at loc: search for /Resources */

typedef struct od_work_s {
    int kind;
    int64_t id;
    qev_fileloc loc;
} od_work;

typedef struct od_ctx_s {
    qev *q;
    vkc_core *core;
    int64_t size; /* cross-reference size */
    uint16_t *info;
    unsigned char **cache; /* chunks of OD_CHUNK digests */
    size_t nchunks;

    /* digest table: open addressing over object ids (0 = empty) */
    int32_t *slots;
    size_t cap;
    size_t count;

    od_frame *frames;
    size_t nframes, framecap;

    /* canonical form of the value being built */
    unsigned char *buf;
    size_t len, bufcap;
    od_level *levels;
    size_t nlevels, levelcap;
    size_t *entries;
    size_t nentries, entrycap;
    od_sortent *sortv;
    size_t sortcap;
    unsigned char *tmp;
    size_t tmpcap;
    int typekey; /* the last key of the outermost dictionary was /Type */
    int keepobj; /* the outermost dictionary's /Type forbids redirection */

    unsigned char *iobuf;
    qev_istr *stream; /* open while stream data is read */

    od_work *work;
    size_t nwork, workcap;

    int64_t bytecount; /* bytes of the last canonical form */
    int logfeed;       /* level-5 logging of the fed bytes */
} od_ctx;

/* ===================================================================== */
/* Memory                                                                  */
/* ===================================================================== */

/* Grows an array to hold at least need elements; sizes are checked. */
static void *od_grow(od_ctx *c, void *p, size_t *cap, size_t need, size_t elsize, const char *caller)
{
    if (need <= *cap) return p;
    size_t ncap = *cap < 16 ? 16 : *cap;
    while (ncap < need) {
        if (ncap > SIZE_MAX / 2) {
            ncap = need;
            break;
        }
        ncap *= 2;
    }
    if (ncap > SIZE_MAX / elsize)
        vkc_error(c->core, 1000, caller, vkc_errprintf(c->core, "%zu*%zu", ncap, elsize), NULL, NULL);
    p = vkc_realloc(c->core, p, ncap * elsize, caller);
    *cap = ncap;
    return p;
}

static od_ctx *od_new(qev *q)
{
    vkc_core *core = q->core;
    /* asked before anything is allocated: it raises for a table this
     * record cannot index */
    int64_t size = qev_xref_array_size(q);
    od_ctx *c = (od_ctx *) vkc_calloc(core, sizeof(od_ctx), "zorv_od_new");
    c->q = q;
    c->core = core;
    c->size = size;
    if (c->size < 1) c->size = 1;
    c->info = (uint16_t *) vkc_calloc(core, (size_t) c->size * sizeof(uint16_t), "zorv_od_new");
    c->nchunks = ((size_t) c->size + OD_CHUNK - 1) / OD_CHUNK;
    c->cache = (unsigned char **) vkc_calloc(core, c->nchunks * sizeof(unsigned char *), "zorv_od_new");
    c->iobuf = (unsigned char *) vkc_malloc(core, OD_IOSIZE, "zorv_od_new");
    c->logfeed = vkc_logg_is_enabled(core, 5, VKC_LC_QEV);
    return c;
}

static void od_delete(od_ctx *c)
{
    if (c == NULL) return;
    vkc_core *core = c->core;
    if (c->stream != NULL) qev_istr_close(c->stream);
    if (c->cache != NULL)
        for (size_t i = 0; i < c->nchunks; i++) vkc_free(core, c->cache[i]);
    vkc_free(core, c->cache);
    vkc_free(core, c->info);
    vkc_free(core, c->slots);
    vkc_free(core, c->frames);
    vkc_free(core, c->buf);
    vkc_free(core, c->levels);
    vkc_free(core, c->entries);
    vkc_free(core, c->sortv);
    vkc_free(core, c->tmp);
    vkc_free(core, c->iobuf);
    vkc_free(core, c->work);
    vkc_free(core, c);
}

static int od_inrange(const od_ctx *c, int64_t id)
{
    return id >= 1 && id < c->size;
}

/* The cached digest of id, or NULL. */
static const unsigned char *od_cached(const od_ctx *c, int64_t id)
{
    if (!od_inrange(c, id) || !(c->info[id] & OD_DONE)) return NULL;
    return c->cache[id / OD_CHUNK] + (size_t) (id % OD_CHUNK) * 16;
}

static void od_store(od_ctx *c, int64_t id, const unsigned char md[16])
{
    size_t chunk = (size_t) id / OD_CHUNK;
    if (c->cache[chunk] == NULL)
        c->cache[chunk] = (unsigned char *) vkc_malloc(c->core, (size_t) OD_CHUNK * 16, "zorv_od_store");
    memcpy(c->cache[chunk] + (size_t) (id % OD_CHUNK) * 16, md, 16);
    c->info[id] |= OD_DONE;
}

/* ===================================================================== */
/* Digest table                                                            */
/* ===================================================================== */

/* The file chooses the content, and so digests whose leading bits agree
 * (a few tries each): the digest is hashed again under the process's key. */
static size_t od_hash(const unsigned char md[16])
{
    return (size_t) vkc_hash_bytes(md, 16);
}

static void odt_insert_slot(int32_t *slots, size_t cap, int32_t id, const unsigned char *md)
{
    size_t mask = cap - 1, h = od_hash(md) & mask;
    while (slots[h] != 0) h = (h + 1) & mask;
    slots[h] = id;
}

/* Doubles the table (kept at most half full) and re-inserts its ids. */
static void odt_grow(od_ctx *c)
{
    size_t ncap = c->cap == 0 ? 256 : c->cap * 2;
    if (ncap < c->cap || ncap > SIZE_MAX / sizeof(int32_t))
        vkc_error(c->core, 1000, "zorv_odt_grow", vkc_errprintf(c->core, "%zu*4", ncap), NULL, NULL);
    int32_t *slots = (int32_t *) vkc_calloc(c->core, ncap * sizeof(int32_t), "zorv_odt_grow");
    for (size_t i = 0; i < c->cap; i++)
        if (c->slots[i] != 0) odt_insert_slot(slots, ncap, c->slots[i], od_cached(c, c->slots[i]));
    vkc_free(c->core, c->slots);
    c->slots = slots;
    c->cap = ncap;
}

/* Looks the digest of id up: the id of the first object with this digest,
 * or -1 after entering id as the first one.  The digest must be cached. */
static int64_t odt_search(od_ctx *c, int64_t id, const unsigned char md[16])
{
    if (c->count >= c->cap / 2) odt_grow(c);
    size_t mask = c->cap - 1, h = od_hash(md) & mask;
    for (;;) {
        int32_t s = c->slots[h];
        if (s == 0) {
            c->slots[h] = (int32_t) id;
            c->count++;
            return -1;
        }
        if (memcmp(od_cached(c, s), md, 16) == 0) return s;
        h = (h + 1) & mask;
    }
}

/* ===================================================================== */
/* Canonical bytes                                                         */
/* ===================================================================== */

static void od_put(od_ctx *c, const void *p, size_t n)
{
    if (n > SIZE_MAX - c->len) vkc_error(c->core, 1000, "zorv_od_put", "overflow", NULL, NULL);
    c->buf = (unsigned char *) od_grow(c, c->buf, &c->bufcap, c->len + n, 1, "zorv_od_put");
    if (n > 0) memcpy(c->buf + c->len, p, n);
    c->len += n;
}

static void od_put_tag(od_ctx *c, int tag)
{
    unsigned char b = (unsigned char) tag;
    od_put(c, &b, 1);
}

static void od_be64(unsigned char out[8], uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        out[i] = (unsigned char) (v & 0xFF);
        v >>= 8;
    }
}

static uint64_t od_get_be64(const unsigned char in[8])
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | in[i];
    return v;
}

static void od_put_u64(od_ctx *c, int tag, uint64_t v)
{
    unsigned char b[9];
    b[0] = (unsigned char) tag;
    od_be64(b + 1, v);
    od_put(c, b, 9);
}

static void od_logfeed(od_ctx *c, const char *title, size_t from)
{
    if (c->logfeed) vkc_logg_hexdump(c->core, title, "\t", c->buf + from, c->len - from);
}

static void od_put_text(od_ctx *c, int tag, const char *title, const char *text, size_t n)
{
    size_t from = c->len;
    od_put_u64(c, tag, n);
    od_put(c, text, n);
    od_logfeed(c, title, from);
}

static int od_cmp_entries(const void *a, const void *b)
{
    const od_sortent *x = (const od_sortent *) a, *y = (const od_sortent *) b;
    size_t n = x->keylen < y->keylen ? x->keylen : y->keylen;
    int r = memcmp(x->key, y->key, n);
    if (r != 0) return r;
    if (x->keylen != y->keylen) return x->keylen < y->keylen ? -1 : 1;
    /* equal keys keep their order */
    return x->start < y->start ? -1 : x->start > y->start ? 1 : 0;
}

/* Puts the entries of the innermost dictionary into key order.  Each entry
 * starts with its key (name tag, 8-byte length, bytes). */
static void od_sort_dict(od_ctx *c, size_t base)
{
    size_t k = c->nentries - base;
    if (k < 2) return;
    c->sortv = (od_sortent *) od_grow(c, c->sortv, &c->sortcap, k, sizeof(od_sortent), "zorv_od_sort_dict");
    for (size_t i = 0; i < k; i++) {
        od_sortent *e = &c->sortv[i];
        e->start = c->entries[base + i];
        e->end = i + 1 < k ? c->entries[base + i + 1] : c->len;
        e->keylen = (size_t) od_get_be64(c->buf + e->start + 1);
        e->key = c->buf + e->start + 9;
    }
    qsort(c->sortv, k, sizeof(od_sortent), od_cmp_entries);
    size_t from = c->entries[base], total = c->len - from;
    c->tmp = (unsigned char *) od_grow(c, c->tmp, &c->tmpcap, total, 1, "zorv_od_sort_dict");
    size_t p = 0;
    for (size_t i = 0; i < k; i++) {
        const od_sortent *e = &c->sortv[i];
        memcpy(c->tmp + p, c->buf + e->start, e->end - e->start);
        p += e->end - e->start;
    }
    memcpy(c->buf + from, c->tmp, total);
}

/* ===================================================================== */
/* Object digests                                                          */
/* ===================================================================== */

static void od_push(od_ctx *c, int64_t id, const qev_fileloc *loc)
{
    c->frames = (od_frame *) od_grow(c, c->frames, &c->framecap, c->nframes + 1, sizeof(od_frame),
                                     "zorv_od_push");
    od_frame *f = &c->frames[c->nframes++];
    memset(f, 0, sizeof *f);
    f->id = id;
    if (loc != NULL) {
        f->start = *loc;
        f->atloc = 1;
    }
    if (od_inrange(c, id)) c->info[id] |= OD_INPROG;
    vkc_logg_cond(c->core, 5, VKC_LC_QEV, "\tod_feed_digest visiting indirect object %d\n", (int) id);
}

/* Whether a reference to n needs the digest of n computed first. */
static int od_needs_digest(const od_ctx *c, int64_t n)
{
    return od_inrange(c, n) && !(c->info[n] & (OD_DONE | OD_INPROG));
}

static int64_t od_ref_target(qev *q)
{
    return qev_src_off_t_val(q);
}

/* Scans the value of frame fi for references to objects whose digest is
 * still unknown.  Returns 1 after pushing the first such object (the scan
 * resumes at that reference later), 0 when the value has been scanned to
 * its end. */
static int od_discover(od_ctx *c, size_t fi)
{
    qev *q = c->q;
    od_frame *f = &c->frames[fi];
    int64_t depth;
    int t;

    if (f->state == 0) {
        f->state = 1;
        depth = 0;
        if (f->atloc) {
            qev_src_set_loc(q, &f->start);
            f->positioned = 1;
        } else if (qev_src_goto_obj(q, f->id)) {
            qev_src_get_loc(q, &f->start);
            f->positioned = 1;
        } else {
            f->positioned = 0;
            return 0;
        }
    } else {
        depth = f->depth;
        qev_src_set_loc(q, &f->resume); /* the reference, whose digest is known now */
    }
    t = qev_src_ctok(q);
    for (;;) {
        switch (t) {
        case QEV_T_REF: {
            int64_t n = od_ref_target(q);
            if (od_needs_digest(c, n)) {
                f->depth = depth;
                qev_src_get_loc(q, &f->resume);
                od_push(c, n, NULL); /* f is stale from here */
                return 1;
            }
            break;
        }
        case QEV_T_ARRBEG:
        case QEV_T_DICTBEG:
            depth++;
            break;
        case QEV_T_ARREND:
        case QEV_T_DICTEND:
            if (depth == 0) qev_unxtok(q);
            depth--;
            break;
        case QEV_T_INT:
        case QEV_T_REAL:
        case QEV_T_STRING:
        case QEV_T_NAME:
        case QEV_T_TRUE:
        case QEV_T_FALSE:
        case QEV_T_NULL:
        case QEV_T_OTHER: /* keywords; the canonical pass judges them */
            break;
        case QEV_T_EOF:
            qev_error(q, 4362, NULL, NULL);
        default:
            qev_unxtok(q);
        }
        if (depth == 0) return 0;
        t = qev_src_ntok2(q);
    }
}

/* A reference inside the value being built; invalue: it is the value of a
 * dictionary entry, where a reference to an integer object counts as the
 * integer. */
static void od_put_ref(od_ctx *c, int invalue)
{
    qev *q = c->q;
    int64_t n = od_ref_target(q);
    if (!od_inrange(c, n)) {
        od_put_tag(c, OD_TAG_NULL);
        return;
    }
    uint16_t inf = c->info[n];
    if (inf & OD_DONE) {
        if (invalue && (inf & OD_ISINT)) {
            qev_fileloc here;
            qev_src_get_loc(q, &here);
            qev_src_goto_obj(q, n);
            int64_t v = qev_src_off_t_val(q);
            qev_src_set_loc(q, &here);
            size_t from = c->len;
            od_put_u64(c, OD_TAG_VALUE, (uint64_t) v);
            od_logfeed(c, "od_feed_digest lang2 B", from);
            return;
        }
        vkc_logg_cond(c->core, 5, VKC_LC_QEV,
                      "\tod_feed_digest re-visiting indirect object %d, hashing cashed object digest\n",
                      (int) n);
        od_put_tag(c, OD_TAG_DIGEST);
        od_put(c, od_cached(c, n), 16);
        return;
    }
    if (inf & OD_INPROG) {
        vkc_logg_cond(c->core, 5, VKC_LC_QEV,
                      "\tod_feed_digest re-visiting indirect object %d, detected illegal circular "
                      "reference!\n",
                      (int) n);
        od_put_u64(c, OD_TAG_CYCLE, (uint64_t) n);
        return;
    }
    /* the discovery scan left every target digested or in progress */
    vkc_assert_failed(c->core, VKC_UNIT, __LINE__);
}

/* After a complete value inside the form: the enclosing dictionary expects
 * its next key.  Returns 1 when the outermost value is complete. */
static int od_value_done(od_ctx *c)
{
    if (c->nlevels == 0) return 1;
    od_level *lv = &c->levels[c->nlevels - 1];
    if (lv->isdict) lv->expectkey = 1;
    return 0;
}

static void od_open_level(od_ctx *c, int isdict)
{
    if (c->nlevels >= OD_MAXDEPTH) qev_format_error(c->q);
    c->levels = (od_level *) od_grow(c, c->levels, &c->levelcap, c->nlevels + 1, sizeof(od_level),
                                     "zorv_od_open_level");
    od_level *lv = &c->levels[c->nlevels++];
    lv->isdict = isdict;
    lv->expectkey = isdict;
    lv->entrybase = c->nentries;
    od_put_tag(c, isdict ? OD_TAG_DICTBEG : OD_TAG_ARRBEG);
}

/* Builds the canonical form of the value at the current token into buf,
 * leaving its last token current. */
static void od_canon_value(od_ctx *c)
{
    qev *q = c->q;
    int t = qev_src_ctok(q);
    for (;;) {
        od_level *lv = c->nlevels > 0 ? &c->levels[c->nlevels - 1] : NULL;
        if (lv != NULL && lv->isdict && !lv->expectkey && t == QEV_T_DICTEND) {
            /* a last key without a value: absent, as the copy leaves it
             * out, and the dictionary ends here */
            c->len = c->entries[--c->nentries];
            lv->expectkey = 1;
        }
        if (lv != NULL && lv->isdict && lv->expectkey) {
            if (t == QEV_T_DICTEND) {
                od_sort_dict(c, lv->entrybase);
                c->nentries = lv->entrybase;
                c->nlevels--;
                od_put_tag(c, OD_TAG_DICTEND);
                if (od_value_done(c)) return;
            } else {
                if (t == QEV_T_EOF) qev_error(q, 4362, NULL, NULL);
                if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
                c->entries = (size_t *) od_grow(c, c->entries, &c->entrycap, c->nentries + 1,
                                                sizeof(size_t), "zorv_od_canon_value");
                c->entries[c->nentries++] = c->len;
                /* by its bytes: a key holding a NUL byte is not the one
                 * whose text writes #00 */
                size_t klen;
                const char *key = qev_src_name_bytes(q, &klen);
                od_put_text(c, OD_TAG_NAME, "od_feed_digest lang2 A", key, klen);
                lv->expectkey = 0;
                if (c->nlevels == 1)
                    c->typekey = qev_src_sval_len(q) == 4 && memcmp(qev_src_sval(q), "Type", 4) == 0;
            }
            t = qev_src_ntok(q);
            continue;
        }
        int invalue = lv != NULL && lv->isdict;
        switch (t) {
        case QEV_T_INT:
            if (invalue && q->src->tok.ival_valid) {
                size_t from = c->len;
                od_put_u64(c, OD_TAG_VALUE, (uint64_t) q->src->tok.ival);
                od_logfeed(c, "od_feed_digest lang2 B", from);
            } else {
                od_put_text(c, OD_TAG_INT, "od_feed_digest integer/real", qev_src_sval(q),
                            qev_src_sval_len(q));
            }
            break;
        case QEV_T_REAL:
            od_put_text(c, OD_TAG_REAL, "od_feed_digest integer/real", qev_src_sval(q), qev_src_sval_len(q));
            break;
        case QEV_T_STRING:
            od_put_text(c, OD_TAG_STRING, "od_feed_digest false/true/name/string", qev_src_sval(q),
                        qev_src_sval_len(q));
            break;
        case QEV_T_NAME: {
            size_t nlen;
            const char *name = qev_src_name_bytes(q, &nlen);
            od_put_text(c, OD_TAG_NAME, "od_feed_digest false/true/name/string", name, nlen);
            if (c->nlevels == 1 && c->typekey) {
                static const char *const keep[] = {"ObjStm", "XRef",  "Page",       "Pages",
                                                   "Catalog", "OCG",  "OCMD",       "Annot",
                                                   "StructElem",      "StructTreeRoot"};
                for (size_t i = 0; i < sizeof keep / sizeof keep[0]; i++)
                    if (strcmp(qev_src_sval(q), keep[i]) == 0) c->keepobj = 1;
            }
            break;
        }
        case QEV_T_TRUE:
            od_put_tag(c, OD_TAG_TRUE);
            break;
        case QEV_T_FALSE:
            od_put_tag(c, OD_TAG_FALSE);
            break;
        case QEV_T_NULL:
            od_put_tag(c, OD_TAG_NULL);
            break;
        case QEV_T_REF:
            od_put_ref(c, invalue);
            break;
        case QEV_T_ARRBEG:
            od_open_level(c, 0);
            t = qev_src_ntok(q);
            continue;
        case QEV_T_DICTBEG:
            od_open_level(c, 1);
            t = qev_src_ntok(q);
            continue;
        case QEV_T_ARREND:
            if (lv == NULL || lv->isdict) qev_unxtok(q);
            c->nlevels--;
            od_put_tag(c, OD_TAG_ARREND);
            break;
        case QEV_T_EOF:
            qev_error(q, 4362, NULL, NULL);
        default:
            qev_unxtok(q);
        }
        if (od_value_done(c)) return;
        t = qev_src_ntok(q);
    }
}

/* Feeds the raw (decrypted, undecoded) data of the stream whose dictionary
 * starts at dictloc. */
static void od_feed_stream(od_ctx *c, MD5_CTX *md5, const qev_fileloc *dictloc, int64_t id)
{
    qev *q = c->q;
    unsigned char b[13];
    qev_src_set_loc(q, dictloc);
    c->stream = qev_istr_native(q);
    if (c->stream == NULL) {
        /* Unreadable data (attachments without their key) equals nothing. */
        b[0] = OD_TAG_NODATA;
        od_be64(b + 1, (uint64_t) id);
        uint32_t gen = (uint32_t) qev_xref_get_gen(q, id);
        for (int i = 0; i < 4; i++) b[9 + i] = (unsigned char) (gen >> (24 - 8 * i));
        MD5_Update(md5, b, 13);
        c->bytecount += 13;
        return;
    }
    b[0] = OD_TAG_DATA;
    MD5_Update(md5, b, 1);
    int64_t total = 0, got;
    while ((got = qev_istr_read(c->stream, c->iobuf, OD_IOSIZE)) > 0) {
        MD5_Update(md5, c->iobuf, (size_t) got);
        if (c->logfeed) vkc_logg_hexdump(c->core, "feed_stream", "\t", c->iobuf, (size_t) got);
        total += got;
    }
    qev_istr *done = c->stream;
    c->stream = NULL; /* before the close, which may raise */
    qev_istr_close(done);
    od_be64(b, (uint64_t) total);
    MD5_Update(md5, b, 8);
    c->bytecount += 9 + total;
    if (q->stm_lengths != NULL && id >= 0 && id < q->nstm_lengths)
        q->stm_lengths[id] = total > INT32_MAX ? -1 : (int) total;
}

/* Builds the canonical form of frame fi, whose references all have their
 * digests (or are in progress), and digests it. */
static void od_canon(od_ctx *c, size_t fi, unsigned char md[16])
{
    qev *q = c->q;
    const od_frame *f = &c->frames[fi];
    MD5_CTX md5;
    MD5_Init(&md5);
    c->len = 0;
    c->nlevels = 0;
    c->nentries = 0;
    c->typekey = 0;
    c->keepobj = 0;
    c->bytecount = 0;

    if (!f->positioned) {
        od_put_tag(c, OD_TAG_NULL);
        if (od_inrange(c, f->id) && !f->atloc) c->info[f->id] |= OD_VOID;
        MD5_Update(&md5, c->buf, c->len);
        c->bytecount = (int64_t) c->len;
        MD5_Final(md, &md5);
        return;
    }
    qev_src_set_loc(q, &f->start);
    int t = qev_src_ctok(q);
    int topdict = t == QEV_T_DICTBEG;
    int isint = t == QEV_T_INT && q->src->tok.ival_valid;
    qev_fileloc dictloc = f->start;
    od_canon_value(c);
    /* An object with an identity of its own (page, optional-content group,
     * annotation, structure element, the document's own dictionaries)
     * equals no other object, nor does anything that refers to it equal
     * something referring to a twin of it. */
    if (!f->atloc && (c->keepobj || (od_inrange(c, f->id) && (c->info[f->id] & OD_KEEP))))
        od_put_u64(c, OD_TAG_IDENTITY, (uint64_t) f->id);
    MD5_Update(&md5, c->buf, c->len);
    c->bytecount = (int64_t) c->len;
    if (topdict && (f->start.type & QEV_LOC_KINDMASK) == QEV_LOC_FILE &&
        qev_src_ntok(q) == QEV_T_STREAM)
        od_feed_stream(c, &md5, &dictloc, f->id);
    MD5_Final(md, &md5);

    if (od_inrange(c, f->id) && !f->atloc) {
        if (isint) c->info[f->id] |= OD_ISINT;
        if (c->keepobj) c->info[f->id] |= OD_KEEP;
    }
}

/* The digest of object id (of the value at loc when given): every object
 * it refers to is digested first, through an explicit stack. */
static void od_make(od_ctx *c, int64_t id, const qev_fileloc *loc, unsigned char md[16])
{
    VKC_ASSERT(c->core, c->nframes == 0);
    od_push(c, id, loc);
    for (;;) {
        size_t fi = c->nframes - 1;
        if (od_discover(c, fi)) continue;
        unsigned char d[16];
        od_canon(c, fi, d);
        const od_frame *f = &c->frames[fi];
        if (od_inrange(c, f->id)) c->info[f->id] &= (uint16_t) ~OD_INPROG;
        if (!f->atloc && od_inrange(c, f->id)) od_store(c, f->id, d);
        c->nframes--;
        if (fi == 0) {
            memcpy(md, d, 16);
            return;
        }
    }
}

/* ===================================================================== */
/* Resource classification (pass A)                                        */
/* ===================================================================== */

static void od_work_push(od_ctx *c, int kind, int64_t id, const qev_fileloc *loc)
{
    c->work = (od_work *) od_grow(c, c->work, &c->workcap, c->nwork + 1, sizeof(od_work), "zorv_od_work_push");
    od_work *w = &c->work[c->nwork++];
    w->kind = kind;
    w->id = id;
    if (loc != NULL)
        w->loc = *loc;
    else
        qev_src_loc_reset(&w->loc);
}

static int od_searches_resources(int cls)
{
    return cls == OD_CL_FONT || cls == OD_CL_PATTERN || cls == OD_CL_XOBJECT;
}

/* Gives an unclassified object a class; returns 1 when it was new. */
static int od_classify(od_ctx *c, int64_t n, int cls)
{
    if (!od_inrange(c, n) || (c->info[n] & OD_CLASSMASK) != 0) return 0;
    c->info[n] = (uint16_t) ((c->info[n] & ~OD_CLASSMASK) | cls);
    return 1;
}

/* Gives every object referenced inside the direct array or dictionary at
 * the current token a class; its closing token becomes current. */
static void od_classify_direct(od_ctx *c, int cls)
{
    qev *q = c->q;
    int64_t depth = 0;
    int t = qev_src_ctok(q);
    for (;;) {
        if (t == QEV_T_ARRBEG || t == QEV_T_DICTBEG) {
            depth++;
        } else if (t == QEV_T_ARREND || t == QEV_T_DICTEND) {
            depth--;
        } else if (t == QEV_T_REF) {
            od_classify(c, od_ref_target(q), cls);
        } else if (t == QEV_T_EOF) {
            qev_error(q, 4362, NULL, NULL);
        } else if (t == QEV_T_ILLEGAL) {
            qev_unxtok(q);
        }
        if (depth <= 0) return;
        t = qev_src_ntok(q);
    }
}

/* The dictionary of one resource category (value at loc). */
static void od_mark_category(od_ctx *c, const qev_fileloc *loc, int cls)
{
    qev *q = c->q;
    qev_src_set_loc(q, loc);
    if (qev_src_ctok(q) == QEV_T_REF) qev_src_deref(q, NULL);
    if (qev_src_ctok(q) == QEV_T_NULL) return;
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    int t = qev_src_ntok(q);
    while (t != QEV_T_DICTEND) {
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        t = qev_src_ntok(q);
        if (t == QEV_T_DICTEND) break; /* a last name without a value */
        if (t == QEV_T_REF) {
            int64_t n = od_ref_target(q);
            if (od_classify(c, n, cls) && od_searches_resources(cls))
                od_work_push(c, OD_WORK_OBJECT, n, NULL);
        } else if (t == QEV_T_ARRBEG || t == QEV_T_DICTBEG) {
            qev_fileloc here;
            qev_src_get_loc(q, &here);
            od_classify_direct(c, cls);
            if (t == QEV_T_DICTBEG && od_searches_resources(cls)) od_work_push(c, OD_WORK_DIRECT, 0, &here);
        } else if (t == QEV_T_EOF) {
            qev_error(q, 4362, NULL, NULL);
        } else if (t == QEV_T_DICTEND || t == QEV_T_ILLEGAL || t == QEV_T_OTHER) {
            qev_unxtok(q);
        }
        t = qev_src_ntok(q);
    }
}

/* A resource dictionary (value at loc, perhaps a reference). */
static void od_mark_resdict(od_ctx *c, const qev_fileloc *loc)
{
    qev *q = c->q;
    qev_src_set_loc(q, loc);
    if (qev_src_ctok(q) == QEV_T_REF) {
        int64_t n = od_ref_target(q);
        if (od_inrange(c, n)) {
            if (c->info[n] & OD_RESDONE) return;
            c->info[n] |= OD_RESDONE;
        }
        qev_src_deref(q, NULL);
    }
    if (qev_src_ctok(q) == QEV_T_NULL) return;
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    int t = qev_src_ntok(q);
    while (t != QEV_T_DICTEND) {
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        int cls = vkc_get_keycode(qev_src_sval(q), od_resource_keys);
        /* a last key without a value: the dictionary ends at this ">>" */
        if (qev_src_ntok(q) == QEV_T_DICTEND) break;
        if (cls != VKC_NO_KEYCODE) {
            qev_fileloc vloc;
            qev_src_get_loc(q, &vloc);
            od_mark_category(c, &vloc, cls);
            qev_src_set_loc(q, &vloc);
        }
        qev_src_skip_obj(q, NULL);
        t = qev_src_ctok(q);
    }
}

/* Searches an object (or direct dictionary) for /Resources and queues the
 * resource dictionary found. */
static void od_search_resources(od_ctx *c, const od_work *w)
{
    qev *q = c->q;
    if (w->kind == OD_WORK_OBJECT) {
        if (!qev_src_goto_obj(q, w->id)) return;
    } else {
        qev_src_set_loc(q, &w->loc);
    }
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    if (!qev_src_search_dict_raw(q, "Resources")) return;
    qev_fileloc vloc;
    qev_src_get_loc(q, &vloc);
    od_work_push(c, OD_WORK_RESDICT, 0, &vloc);
}

static void od_run_work(od_ctx *c)
{
    while (c->nwork > 0) {
        od_work w = c->work[--c->nwork];
        if (w.kind == OD_WORK_RESDICT)
            od_mark_resdict(c, &w.loc);
        else
            od_search_resources(c, &w);
    }
}

/* Every object referenced from a page's /Contents value (also through an
 * array object) becomes page contents. */
static void od_mark_contents(od_ctx *c, const qev_fileloc *loc)
{
    qev *q = c->q;
    qev_src_set_loc(q, loc);
    if (qev_src_ctok(q) == QEV_T_REF) {
        int64_t n = od_ref_target(q);
        od_classify(c, n, OD_CL_CONTENTS);
        if (!od_inrange(c, n) || !qev_src_goto_obj(q, n)) return;
    }
    if (qev_src_ctok(q) == QEV_T_ARRBEG) od_classify_direct(c, OD_CL_CONTENTS);
}

/* ===================================================================== */
/* Detection                                                               */
/* ===================================================================== */

/* Objects that are never redirected nor redirection targets: cross-reference
 * and object streams, and the objects that document creation writes anew
 * (catalog, document information, metadata) or that the reader needs
 * unchanged (encryption dictionary). */
static void od_keep_structural(od_ctx *c)
{
    qev *q = c->q;
    qev_props *props = qev_src_get_props(q);
    int64_t ids[5] = {props->root_id, props->info_id, props->metadata_id, props->linearized_id,
                      q->src->encrypt_num};
    for (int i = 0; i < 5; i++)
        if (od_inrange(c, ids[i])) c->info[ids[i]] |= OD_KEEP;
    qev_xref *x = q->xref;
    for (int64_t n = 1; n < c->size && x != NULL && n < x->alloc; n++) {
        if (x->entries[n].type == QEV_XE_COS) {
            int64_t sid = x->entries[n].pos;
            if (od_inrange(c, sid)) c->info[sid] |= OD_KEEP;
        }
        if (qev_xref_is_xref_stream(q, n)) c->info[n] |= OD_KEEP;
    }
}

/* Digests one candidate and redirects it when an equal object came first. */
static void od_candidate(od_ctx *c, int64_t id, char pass)
{
    vkc_core *core = c->core;
    unsigned char md[16];
    const unsigned char *cached = od_cached(c, id);
    if (pass == 'A') vkc_logg_cond(core, 4, VKC_LC_QEV, "\tQEV optimize object hash A start: id %d\n", (int) id);
    if (cached != NULL) {
        memcpy(md, cached, 16);
        c->bytecount = 0;
    } else {
        od_make(c, id, NULL, md);
    }
    if (vkc_logg_is_enabled(core, 4, VKC_LC_QEV)) {
        vkc_logg(core,
                 pass == 'A' ? "\tQEV optimize object hash A: id %ld bytecount %d "
                             : "\tQEV optimize object hash B: id %ld bytecount %d ",
                 (long) id, (int) c->bytecount);
        vkc_logg_hexdump(core, "digest", "", md, 16);
    }
    if (c->info[id] & (OD_KEEP | OD_VOID)) return;
    int64_t first = odt_search(c, id, md);
    if (first < 0) return;
    qev_src_redir(c->q, id, first);
    const char *cname = od_class_names[c->info[id] & OD_CLASSMASK];
    if (pass == 'A')
        vkc_logg_cond(core, 4, VKC_LC_QEV, "\tQEV optimize find_dups A: %10s %7d  o%ld ==> o%ld\n", cname,
                      (int) c->bytecount, (long) id, (long) first);
    else
        vkc_logg_cond(core, 4, VKC_LC_QEV, "QEV optimize find_dups B: %10s %7d  o%ld ==> o%ld\n", cname,
                      (int) c->bytecount, (long) id, (long) first);
}

static void od_pass_a(od_ctx *c)
{
    qev *q = c->q;
    int pages = qev_src_get_props(q)->pagecount;
    for (int n = 1; n <= pages; n++) {
        qev_page *pg = qev_get_page(q, n);
        if (pg == NULL)
            vkc_error(c->core, 4100, vkc_errprintf(c->core, "%d", n), qev_src_fname(q), NULL, NULL);
        int64_t pgid = pg->id;
        qev_fileloc resloc = pg->resloc, contentsloc = pg->contentsloc;
        if (qev_src_loc_valid(&resloc)) {
            od_work_push(c, OD_WORK_RESDICT, 0, &resloc);
            od_run_work(c);
        }
        if (qev_src_loc_valid(&contentsloc)) od_mark_contents(c, &contentsloc);
        /* the page record is not needed again: bound the cache */
        qev_xref_cache_delete_objnum(q, pgid);
    }
    for (int64_t id = 1; id < c->size; id++)
        if (c->info[id] & OD_CLASSMASK) od_candidate(c, id, 'A');
}

/* Whether object id can be positioned and is a stream.  An object whose
 * cross-reference entry leads nowhere (a stale entry of a section that is
 * never used) is passed over, as the copier never reaches it either. */
static int od_stream_at(od_ctx *c, int64_t id)
{
    qev *q = c->q;
    vkc_core *core = c->core;
    volatile int isstream = 0;
    VKC_TRY(core)
    {
        if (qev_src_goto_obj(q, id) && qev_src_ctok(q) == QEV_T_DICTBEG) {
            qev_src_skip_obj(q, NULL);
            isstream = qev_src_ctok(q) == QEV_T_STREAM;
        }
    }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        vkc_logg_cond(core, 4, VKC_LC_QEV, "\tQEV optimize find_dups B: object %ld cannot be read, skipped\n",
                      (long) id);
        return 0;
    }
    return isstream;
}

static void od_pass_b(od_ctx *c)
{
    qev *q = c->q;
    for (int64_t id = 1; id < c->size; id++) {
        if (c->info[id] & OD_CLASSMASK) continue;
        if (qev_src_is_excl(q, id)) continue;
        if (qev_xref_get_type(q, id, -1) != QEV_XE_FILE) continue; /* streams are never compressed */
        if (qev_xref_is_xref_stream(q, id)) {
            vkc_logg_cond(c->core, 4, VKC_LC_QEV, "ZORV find_dups B: skipping xref stream %ld\n", (long) id);
            continue;
        }
        if (!od_stream_at(c, id)) continue;
        c->info[id] = (uint16_t) ((c->info[id] & ~OD_CLASSMASK) | OD_CL_STREAM);
        od_candidate(c, id, 'B');
    }
}

/* Resets a redirection map left by an earlier run on the same document. */
static void od_reset_redirection(qev *q)
{
    qev_source *s = q->src;
    s->redir_active = 0;
    if (s->redir != NULL)
        for (int i = 0; i < s->redir_size; i++) s->redir[i] = i;
}

static void find_dups(qev *q, int bits, int lengthflag)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, q->src != NULL && q->xref != NULL);
    od_reset_redirection(q);
    if (lengthflag) {
        qev_reset_stm_lengths(q);
    }
    od_ctx *volatile c = od_new(q);
    VKC_TRY(core)
    {
        od_keep_structural(c);
        if (bits & 4) od_pass_a(c);
        if ((bits & 2) || lengthflag) od_pass_b(c);
    }
    if (VKC_CATCH(core)) {
        od_delete(c);
        vkc_rethrow(core);
    }
    od_delete(c);
}

/* ===================================================================== */
/* Interface                                                               */
/* ===================================================================== */

void qev_optimize(qev *q, int mode, int lengthflag)
{
    find_dups(q, mode, lengthflag);
    qev_src_activate_redir(q);
}

void qev_digest(qev *q, int64_t id, const qev_fileloc *loc, unsigned char digest[16])
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, q->src != NULL && q->xref != NULL);
    od_ctx *volatile c = od_new(q);
    VKC_TRY(core)
    {
        od_make(c, id, loc, digest);
    }
    if (VKC_CATCH(core)) {
        od_delete(c);
        vkc_rethrow(core);
    }
    od_delete(c);
}
