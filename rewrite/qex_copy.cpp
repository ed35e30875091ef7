/* Object copier: writes objects of an input document into a PDF writer token
 * by token, renumbering references through the copy plan's marks and
 * pending-copy list.  Owns nothing beyond one call.  Calls the copy plan
 * (qex_plan.h), the reader's object access and lexer (qev.h), its raw input
 * streams (qex_istream.h), the page-tree writer (qex_pages.h), the writer
 * (vkx_output.h) and the AES size rule of vkx_crypt. */
#include <stdio.h>
#include <string.h>

#include "qex_copy.h"
#include "qex_istream.h"
#include "qex_pages.h"
#include "vkx_crypt.h"

#define VKC_UNIT "qex_copy"

/* Entries of a line of an array or dictionary before a line feed. */
#define COPY_PER_LINE 49

static void copy_value(vkc_output *out, qex_plan *plan, int mode, int flags, int depth);

/* Whether an input number can be written as it was read: the lexer keeps the
 * characters of a number, which may carry doubled signs the PDF syntax does
 * not allow. */
static int plain_number_text(const char *text)
{
    const char *s = text;
    int digits = 0, points = 0;

    if (s == NULL || *s == 0) return 0;
    if (*s == '+' || *s == '-') s++;
    for (; *s; s++) {
        if (*s >= '0' && *s <= '9')
            digits++;
        else if (*s == '.' && points == 0)
            points++;
        else
            return 0;
    }
    return digits > 0 && (s - text) < 64;
}

static void put_number(vkc_output *out, qev *q, int type)
{
    const char *text = qev_src_sval(q);

    if (plain_number_text(text)) {
        vkc_puts(out, text);
    } else if (type == QEV_T_INT) {
        char buf[32];
        snprintf(buf, sizeof buf, "%lld", (long long)qev_src_off_t_val(q));
        vkc_puts(out, buf);
    } else {
        char buf[64];
        double v = qev_src_rval(q);
        /* Plain decimal notation, trailing zeros removed. */
        snprintf(buf, sizeof buf, "%.6f", v);
        size_t n = strlen(buf);
        while (n > 0 && buf[n - 1] == '0') buf[--n] = 0;
        if (n > 0 && buf[n - 1] == '.') buf[--n] = 0;
        if (n == 0 || strcmp(buf, "-0") == 0) strcpy(buf, "0");
        vkc_puts(out, buf);
    }
}

/* ========================================================================
 * Keys of one output dictionary
 * ======================================================================== */

static void keys_init(vkc_core *core, qev_copy_keys *keys)
{
    keys->core = core;
    keys->twice = 0;
    keys->sigdict = 0;
    keys->bare = 0;
    keys->keys = keys->keys0;
    keys->count = 0;
    keys->cap = QEV_COPY_KEYS_INLINE;
    keys->slots = keys->slots0;
    keys->nslots = 2 * QEV_COPY_KEYS_INLINE;
    memset(keys->slots0, 0, sizeof keys->slots0);
    keys->text = keys->text0;
    keys->used = 0;
    keys->room = QEV_COPY_KEYTEXT_INLINE;
}

void qev_copy_keys_end(qev_copy_keys *keys)
{
    if (keys->keys != keys->keys0) vkc_free_tmp(keys->core, keys->keys);
    if (keys->slots != keys->slots0) vkc_free_tmp(keys->core, keys->slots);
    if (keys->text != keys->text0) vkc_free_tmp(keys->core, keys->text);
    keys_init(keys->core, keys);
}

/* The keys are the file's: hashed under the process's key, so that none
 * can be chosen to share slots. */
static uint64_t key_hash(const char *key, size_t len)
{
    return vkc_hash_bytes(key, len);
}

static void keys_slot_put(qev_copy_keys *keys, uint32_t i)
{
    uint32_t mask = keys->nslots - 1;
    uint32_t j = (uint32_t)keys->keys[i].hash & mask;
    while (keys->slots[j] != 0) j = (j + 1) & mask;
    keys->slots[j] = i + 1;
}

/* Room for one more key of len bytes: the key list and its slots double,
 * the text grows to twice what it needs. */
static void keys_reserve(qev_copy_keys *keys, size_t len)
{
    vkc_core *core = keys->core;
    if (keys->count == keys->cap) {
        VKC_ASSERT(core, keys->cap <= UINT32_MAX / 8);
        uint32_t cap = keys->cap * 2;
        qev_copy_key *k = (qev_copy_key *)vkc_malloc_tmp(core, (size_t)cap * sizeof(qev_copy_key),
                                                         NULL, NULL, "qev_copy_keys_begin");
        memcpy(k, keys->keys, (size_t)keys->count * sizeof(qev_copy_key));
        if (keys->keys != keys->keys0) vkc_free_tmp(core, keys->keys);
        keys->keys = k;
        keys->cap = cap;
        uint32_t *slots = (uint32_t *)vkc_calloc_tmp(core, (size_t)cap * 2 * sizeof(uint32_t), NULL,
                                                     NULL, "qev_copy_keys_begin");
        if (keys->slots != keys->slots0) vkc_free_tmp(core, keys->slots);
        keys->slots = slots;
        keys->nslots = cap * 2;
        for (uint32_t i = 0; i < keys->count; i++) keys_slot_put(keys, i);
    }
    if (len > keys->room - keys->used) {
        VKC_ASSERT(core, len <= SIZE_MAX / 4 && keys->used <= SIZE_MAX / 4);
        size_t room = 2 * (keys->used + len);
        char *t = (char *)vkc_malloc_tmp(core, room, NULL, NULL, "qev_copy_keys_begin");
        memcpy(t, keys->text, keys->used);
        if (keys->text != keys->text0) vkc_free_tmp(core, keys->text);
        keys->text = t;
        keys->room = room;
    }
}

/* The index of the key, -1 when absent. */
static int64_t keys_find(const qev_copy_keys *keys, const char *key, size_t len, uint64_t h)
{
    uint32_t mask = keys->nslots - 1;
    for (uint32_t j = (uint32_t)h & mask; keys->slots[j] != 0; j = (j + 1) & mask) {
        const qev_copy_key *k = &keys->keys[keys->slots[j] - 1];
        if (k->hash == h && k->len == len && memcmp(keys->text + k->off, key, len) == 0)
            return (int64_t)keys->slots[j] - 1;
    }
    return -1;
}

/* The index of the key, added with no entry counted when absent. */
static uint32_t keys_add(qev_copy_keys *keys, const char *key, size_t len)
{
    uint64_t h = key_hash(key, len);
    int64_t at = keys_find(keys, key, len, h);
    if (at >= 0) return (uint32_t)at;
    keys_reserve(keys, len);
    qev_copy_key *k = &keys->keys[keys->count];
    k->hash = h;
    k->off = keys->used;
    k->len = len;
    k->left = 0;
    memcpy(keys->text + keys->used, key, len);
    keys->used += len;
    keys_slot_put(keys, keys->count);
    return keys->count++;
}

/* Whether the value at the current token is one the copier writes. */
static int has_value(qev *q);

void qev_copy_keys_begin(qev *q, qev_copy_keys *keys)
{
    keys_init(q->core, keys);
    qev_fileloc first;
    qev_src_get_loc(q, &first);
    /* A token that is no key ends the count; the copy raises there.  A key
     * right before ">>" has no value, and the dictionary ends there. */
    while (qev_src_ctok(q) == QEV_T_NAME) {
        size_t klen;
        const char *key = qev_src_name_bytes(q, &klen);
        uint32_t i = keys_add(keys, key, klen);
        int byterange = strcmp(qev_src_sval(q), "ByteRange") == 0;
        int kids = strcmp(qev_src_sval(q), "Kids") == 0;
        /* A signature's /Contents is stored in plain in an encrypted file:
         * decrypting it here would fail on its length. */
        if (strcmp(qev_src_sval(q), "Contents") == 0)
            qev_src_ntok_plain(q);
        else
            qev_src_ntok(q);
        if (qev_src_ctok(q) == QEV_T_DICTEND) {
            keys->bare = 1;
            break;
        }
        if (has_value(q)) {
            if (++keys->keys[i].left > 1) keys->twice = 1;
            if (byterange) keys->sigdict = 1;
        }
        /* kids written in place inside each other are passed over once */
        if (kids)
            qev_src_skip_kids(q);
        else
            qev_src_skip_obj(q, NULL);
    }
    qev_src_set_loc(q, &first);
}

int qev_copy_keys_last(qev_copy_keys *keys, const char *key, size_t len)
{
    if (!keys->twice) return 1;
    int64_t at = keys_find(keys, key, len, key_hash(key, len));
    /* every key was counted; one the count did not reach is written */
    if (at < 0 || keys->keys[at].left == 0) return 1;
    return --keys->keys[at].left == 0;
}

/* ======================================================================== */

/* The input number a reference stands for after duplicate redirection. */
static int64_t ref_target(qev *q, int64_t id)
{
    return qev_src_redirect(q, id);
}

/* When the object a reference points to is a plain integer, store it and
 * return 1; the reader's position is left unchanged. */
static int ref_is_integer(qev *q, int64_t id, int64_t *value)
{
    qev_fileloc here;
    int isint = 0;

    qev_src_get_loc(q, &here);
    if (qev_src_goto_obj(q, id) && qev_src_ctok(q) == QEV_T_INT) {
        *value = qev_src_off_t_val(q);
        isint = 1;
        /* "1 0 obj 5 endobj" holds an integer; "1 0 obj 5 0 R" does not
         * reach here since the lexer then reads a reference. */
    }
    qev_src_set_loc(q, &here);
    return isint;
}

int64_t qev_copy_keep_id(qev *q, int64_t id, int *gen)
{
    int64_t n = qev_src_alias_of(q, id);
    if (n != id) *gen = qev_xref_get_gen(q, n);
    return n;
}

void qev_copy_ref(vkc_output *out, qex_plan *plan, int64_t id, int gen, int mode)
{
    qev *q = plan->q;
    vkc_core *core = q->core;

    if (qev_src_is_excl(q, ref_target(q, id))) return;
    switch (mode) {
    case QEV_COPY_RENUMBER: {
        int64_t n = ref_target(q, id);
        int64_t mark = qex_plan_get_mark(plan, n);
        if (mark == 0) {
            mark = vkc_alloc_id(out);
            qex_plan_put_mark(plan, n, mark);
            qex_plan_put_list(plan, n);
        }
        vkc_printf(out, "%ld 0 R", (long)mark);
        break;
    }
    case QEV_COPY_MAPID: {
        VKC_ASSERT(core, plan->mapid != NULL);
        int64_t n = plan->mapid(plan->mapid_ctx, id);
        vkc_printf(out, "%ld 0 R", (long)n);
        break;
    }
    case QEV_COPY_KEEP:
        id = qev_copy_keep_id(q, id, &gen);
        vkc_printf(out, "%ld %d R", (long)id, gen);
        break;
    default:
        vkc_error(core, 1926, "qex_copy", vkc_errprintf(core, "%d", __LINE__), NULL, NULL);
    }
}

/* The reference at the current token; advances past it. */
static void copy_ref_token(vkc_output *out, qex_plan *plan, int mode, int flags)
{
    qev *q = plan->q;
    int64_t id = qev_src_off_t_val(q);
    int gen = qev_src_ival1(q);
    int64_t target = ref_target(q, id);
    int64_t value;

    if (qev_src_is_excl(q, target)) {
        qev_src_ntok(q);
        return;
    }
    /* An object already copied is never an integer worth inlining. */
    if (!(mode == QEV_COPY_RENUMBER && qex_plan_get_mark(plan, target) != 0) &&
        ref_is_integer(q, target, &value)) {
        if (flags & QEV_COPYF_BLANK) vkc_putc(out, ' ');
        vkc_printf(out, "%lld", (long long)value);
        qev_src_ntok(q);
        return;
    }
    if (flags & QEV_COPYF_BLANK) vkc_putc(out, ' ');
    qev_copy_ref(out, plan, id, gen, mode);
    qev_src_ntok(q);
}

static int ref_excluded(qev *q)
{
    return qev_src_ctok(q) == QEV_T_REF && qev_src_is_excl(q, ref_target(q, qev_src_off_t_val(q)));
}

static int has_value(qev *q)
{
    return qev_src_ctok(q) != QEV_T_NULL && !ref_excluded(q);
}

static void copy_array(vkc_output *out, qex_plan *plan, int mode, int depth)
{
    qev *q = plan->q;
    int online = 0;

    vkc_putc(out, '[');
    qev_src_ntok(q);
    while (!qev_src_end_arr(q)) {
        if (ref_excluded(q)) {
            qev_src_ntok(q);
            continue;
        }
        int eflags = 0;
        if (online == COPY_PER_LINE) {
            vkc_putc(out, '\n');
            online = 0;
        } else if (online > 0) {
            eflags = QEV_COPYF_BLANK;
        }
        copy_value(out, plan, mode, eflags, depth + 1);
        online++;
    }
    vkc_putc(out, ']');
    qev_src_ntok(q);
}

/* What the dictionary loop keeps aside for the end of a stream dictionary. */
typedef struct copy_lengths_s {
    int filtered;
    int has_length;      /* /Length given as a direct integer */
    int64_t length;
    int has_length1;     /* kept aside */
    int64_t length1;
    int seen_length2;
    int64_t length2;     /* -1 when not a direct integer */
    int has_length3;     /* kept aside */
    int64_t length3;
    int seen_length3;
} copy_lengths;

/* A direct integer value at the current token: store it and advance. */
static int take_direct_int(qev *q, int64_t *value)
{
    if (qev_src_ctok(q) != QEV_T_INT) return 0;
    *value = qev_src_off_t_val(q);
    qev_src_ntok(q);
    return 1;
}

static void write_key(vkc_output *out, const char *key, size_t len)
{
    vkc_put_pdfname(out, key, (int64_t)len);
}

/* The pair whose key is the current name token (its bytes are copied
 * first: reading the value replaces them), at depth + 1; 0 when the pair
 * was skipped (a null or excluded value, or, with keys, an entry whose key
 * has a later entry with a value) or the key has no value (the closing
 * ">>" then stays current).  Serves keys too long for the buffer of the
 * dictionary loop, keys holding NUL bytes and single pairs. */
static int copy_key_and_value(vkc_output *out, qex_plan *plan, int mode, int depth,
                              qev_copy_keys *keys)
{
    qev *q = plan->q;
    size_t keylen;
    const char *name = qev_src_name_bytes(q, &keylen);
    char *key = (char *)vkc_malloc(q->core, keylen + 1, "qev_copy_pairs");
    volatile int written = 0;

    memcpy(key, name, keylen + 1);
    VKC_TRY(q->core)
    {
        qev_src_ntok(q);
        if (qev_src_ctok(q) == QEV_T_DICTEND) {
            /* nothing to pass over */
        } else if (!has_value(q) || (keys != NULL && !qev_copy_keys_last(keys, key, keylen))) {
            qev_src_skip_obj(q, NULL);
        } else {
            write_key(out, key, keylen);
            copy_value(out, plan, mode, QEV_COPYF_BLANK, depth + 1);
            written = 1;
        }
    }
    if (VKC_CATCH(q->core)) {
        vkc_free(q->core, key);
        vkc_rethrow(q->core);
    }
    vkc_free(q->core, key);
    return written;
}

/* Copies the entries of the dictionary whose first key (or ">>") is the
 * current token, and consumes ">>".  known: the reader's repaired length of
 * the stream, -1 when unknown.  In stream mode the /Length entry is left to
 * the caller. */
static void copy_dict_entries(vkc_output *out, qex_plan *plan, int mode, int flags, int depth,
                              int64_t known, copy_lengths *cl)
{
    qev *q = plan->q;
    int online = 0;
    int stream = (flags & QEV_COPYF_STREAM) != 0;

    memset(cl, 0, sizeof *cl);
    cl->length2 = -1;
    qev_copy_keys keys;
    qev_copy_keys_begin(q, &keys);
    for (;;) {
        int t = qev_src_ctok(q);
        if (t == QEV_T_DICTEND) break;
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);

        char keybuf[128];
        size_t keylen;
        const char *key = qev_src_name_bytes(q, &keylen);
        int special = 0;
        if (keylen < sizeof keybuf && key == qev_src_sval(q)) {
            memcpy(keybuf, key, keylen + 1);
            key = keybuf;
            special = 1;
        }
        if (!special) {
            /* A long key, or one holding a NUL byte, is none of the keys
             * handled below. */
            if (online == COPY_PER_LINE) {
                vkc_putc(out, '\n');
                online = 0;
            }
            if (copy_key_and_value(out, plan, mode, depth, &keys)) online++;
            continue;
        }

        /* The /Contents string of a signature dictionary is read and written
         * as the file stores it, unencrypted also in an encrypted output. */
        int plain = keys.sigdict && strcmp(key, "Contents") == 0;
        if (plain)
            qev_src_ntok_plain(q);
        else
            qev_src_ntok(q);
        /* a last key without a value: the dictionary ends at this ">>" */
        if (qev_src_ctok(q) == QEV_T_DICTEND) break;
        if (!has_value(q) || !qev_copy_keys_last(&keys, key, keylen)) {
            qev_src_skip_obj(q, NULL);
            continue;
        }
        if (plain && qev_src_ctok(q) == QEV_T_STRING) {
            if (online == COPY_PER_LINE) {
                vkc_putc(out, '\n');
                online = 0;
            }
            write_key(out, key, keylen);
            vkc_put_pdfstring_plain(out, qev_src_sval(q), (int64_t)qev_src_sval_len(q));
            qev_src_ntok(q);
            online++;
            continue;
        }

        if (strcmp(key, "Filter") == 0) {
            cl->filtered = 1;
        } else if (strcmp(key, "Length") == 0) {
            int64_t v;
            if (stream) {
                /* The caller writes the one /Length the copied data has. */
                if (take_direct_int(q, &v)) {
                    cl->has_length = 1;
                    cl->length = v;
                } else {
                    qev_src_skip_obj(q, NULL);
                }
                continue;
            }
            if (qev_src_ctok(q) == QEV_T_INT && known >= 0) {
                qev_src_ntok(q);
                if (online == COPY_PER_LINE) {
                    vkc_putc(out, '\n');
                    online = 0;
                }
                vkc_printf(out, "/Length %lld", (long long)known);
                online++;
                continue;
            }
        } else if (strcmp(key, "Length1") == 0) {
            if (known >= 0 && take_direct_int(q, &cl->length1)) {
                cl->has_length1 = 1;
                continue;
            }
        } else if (strcmp(key, "Length2") == 0) {
            cl->seen_length2 = 1;
            if (qev_src_ctok(q) == QEV_T_INT) cl->length2 = qev_src_off_t_val(q);
        } else if (strcmp(key, "Length3") == 0) {
            cl->seen_length3 = 1;
            if (known >= 0 && take_direct_int(q, &cl->length3)) {
                cl->has_length3 = 1;
                continue;
            }
        } else if (strcmp(key, "Type") == 0 && (flags & QEV_COPYF_NOTYPE)) {
            qev_src_skip_obj(q, NULL);
            continue;
        }

        if (online == COPY_PER_LINE) {
            vkc_putc(out, '\n');
            online = 0;
        }
        write_key(out, key, keylen);
        copy_value(out, plan, mode, QEV_COPYF_BLANK, depth + 1);
        online++;
    }
    qev_copy_keys_end(&keys);

    /* Font-program lengths kept aside. */
    if (cl->has_length1) {
        int64_t v = cl->length1;
        if (!cl->filtered && !cl->seen_length2 && !cl->seen_length3 && known >= 0) v = known;
        vkc_printf(out, "/Length1 %lld", (long long)v);
    }
    if (cl->has_length3) {
        int64_t v = cl->length3;
        /* A Type 1 font program cut short at its end: take the missing
         * bytes off the trailing zeros part when the three parts add up to
         * the declared length and the difference is small. */
        if (cl->seen_length2 && !cl->filtered && cl->has_length && known >= 0 &&
            cl->length != known && cl->length2 > 0 && cl->length3 > 0 && cl->has_length1 &&
            cl->length == cl->length1 + cl->length2 + cl->length3) {
            int64_t diff = cl->length - known;
            if (diff >= -10 && diff <= 10 && cl->length3 - diff >= 0) v = cl->length3 - diff;
        }
        vkc_printf(out, "/Length3 %lld", (long long)v);
    }
    qev_src_ntok(q); /* past ">>" */
}

static void copy_value(vkc_output *out, qex_plan *plan, int mode, int flags, int depth)
{
    qev *q = plan->q;
    int t = qev_src_ctok(q);

    if (depth > QEV_COPY_MAXDEPTH) qev_format_error(q);
    switch (t) {
    case QEV_T_INT:
    case QEV_T_REAL:
        if (flags & QEV_COPYF_BLANK) vkc_putc(out, ' ');
        put_number(out, q, t);
        qev_src_ntok(q);
        break;
    case QEV_T_STRING:
        vkc_put_pdfstring(out, qev_src_sval(q), (int64_t)qev_src_sval_len(q));
        qev_src_ntok(q);
        break;
    case QEV_T_NAME: {
        size_t n;
        const char *name = qev_src_name_bytes(q, &n);
        vkc_put_pdfname(out, name, (int64_t)n);
        qev_src_ntok(q);
        break;
    }
    case QEV_T_ARRBEG:
        copy_array(out, plan, mode, depth);
        break;
    case QEV_T_DICTBEG: {
        copy_lengths cl;
        vkc_puts(out, "<<");
        qev_src_ntok(q);
        copy_dict_entries(out, plan, mode, flags & ~(QEV_COPYF_STREAM | QEV_COPYF_BLANK), depth, -1,
                          &cl);
        vkc_puts(out, ">>");
        break;
    }
    case QEV_T_TRUE:
    case QEV_T_FALSE:
    case QEV_T_NULL:
        if (flags & QEV_COPYF_BLANK) vkc_putc(out, ' ');
        vkc_puts(out, t == QEV_T_TRUE ? "true" : t == QEV_T_FALSE ? "false" : "null");
        qev_src_ntok(q);
        break;
    case QEV_T_REF:
        copy_ref_token(out, plan, mode, flags);
        break;
    default:
        qev_unxtok(q);
    }
}

void qev_copy_obj(vkc_output *out, qex_plan *plan, int mode, int flags)
{
    qev *q = plan->q;
    if (flags & QEV_COPYF_STREAM) {
        /* A stream dictionary: entries only, the caller ends it. */
        if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
        vkc_puts(out, "<<");
        qev_src_ntok(q);
        qev_copy_pairs(out, plan, mode, flags);
        return;
    }
    copy_value(out, plan, mode, flags, 0);
}

int64_t qev_copy_pairs(vkc_output *out, qex_plan *plan, int mode, int flags)
{
    qev *q = plan->q;
    copy_lengths cl;
    int64_t known = -1;

    if (flags & QEV_COPYF_STREAM) {
        int r = qev_get_stm_repair_length(q, qev_src_curr_id(q));
        if (r >= 0) known = r;
    }
    copy_dict_entries(out, plan, mode, flags, 0, known, &cl);
    if (!(flags & QEV_COPYF_STREAM)) return -1;
    if (known >= 0) return known;
    if (cl.has_length && cl.length >= 0) return cl.length;
    return -1;
}

void qev_copy_pair(vkc_output *out, qex_plan *plan, int mode)
{
    qev *q = plan->q;
    if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
    copy_key_and_value(out, plan, mode, -1, NULL);
}

int qev_copy_skip_taken(qev *q, qev_copy_keys *keys)
{
    if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
    if (!keys->twice && !keys->bare) return 0;
    qev_fileloc key;
    qev_src_get_loc(q, &key);
    qev_src_ntok(q);
    /* the dictionary ends at the ">>" after a key without a value */
    if (qev_src_ctok(q) == QEV_T_DICTEND) return 1;
    int valued = has_value(q);
    qev_src_set_loc(q, &key);
    size_t klen;
    const char *name = qev_src_name_bytes(q, &klen);
    if (!valued || qev_copy_keys_last(keys, name, klen)) return 0;
    qev_src_skip_entry(q);
    return 1;
}

/* Copies the stream's data: all of it when want < 0, else exactly want
 * bytes (fewer data bytes are padded with line feeds, more are dropped) so
 * that a /Length written in advance holds.  Returns the bytes written. */
static int64_t copy_data(vkc_output *out, qev_istr *is, int64_t want)
{
    vkc_core *core = out->core;
    unsigned char *buf = (unsigned char *)vkc_malloc(core, QEV_COPY_CHUNK, "qev_copy_stream");
    volatile int64_t done = 0;

    VKC_TRY(core)
    {
        while (want < 0 || done < want) {
            int64_t ask = want < 0 || want - done > QEV_COPY_CHUNK ? QEV_COPY_CHUNK : want - done;
            int64_t n = qev_istr_read(is, buf, ask);
            if (n <= 0) break;
            vkc_write(out, buf, n);
            done = done + n;
        }
        if (done < want) {
            memset(buf, '\n', QEV_COPY_CHUNK);
            while (done < want) {
                int64_t n = want - done;
                if (n > QEV_COPY_CHUNK) n = QEV_COPY_CHUNK;
                vkc_write(out, buf, n);
                done = done + n;
            }
        }
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, buf);
        vkc_rethrow(core);
    }
    vkc_free(core, buf);
    return done;
}

int64_t qev_copy_stream1(vkc_output *out, qev_istr *is)
{
    return copy_data(out, is, -1);
}

/* Whether the stream dictionary at the current token has /Type/Metadata;
 * the position is kept. */
static int is_metadata_stream(qev *q)
{
    qev_fileloc here;
    int meta = 0;

    qev_src_get_loc(q, &here);
    if (qev_src_search_dict(q, "Type") && qev_src_ctok(q) == QEV_T_NAME)
        meta = strcmp(qev_src_sval(q), "Metadata") == 0;
    qev_src_set_loc(q, &here);
    return meta;
}

void qev_copy_stream(vkc_output *out, qev *q)
{
    vkc_core *core = q->core;
    int64_t rawlen = qev_istr_get_length(q);
    vkc_id lenobj = -1;
    int64_t declared = -1;
    int direct;

    if (rawlen < 0) qev_error(q, 4360, NULL, NULL);

    /* Metadata streams of an output whose metadata stays plain are written
     * unencrypted, as readers of such a document expect; an output that
     * encrypts only embedded files writes every copied stream plain. */
    vkc_cryptdata *cd = vkc_get_output_cryptdata(out);
    int plain = cd != NULL && vkc_encrypt_get_plainmeta(cd) && is_metadata_stream(q);
    int encrypts = cd != NULL && !vkc_encrypt_get_ef_only(cd) && !plain;

    /* Data that the reader passes through unchanged (no encryption, RC4)
     * has a length known in advance: the raw length, or its AES size when
     * the writer encrypts with AES.  AES-decrypted data is only known
     * after reading, unless the reader has its length recorded: else it
     * gets a length object behind the stream. */
    direct = !qev_src_streams_aes(q);
    if (!direct) {
        int64_t id = qev_src_curr_id(q);
        if (q->stm_lengths != NULL && id >= 0 && id < q->nstm_lengths && q->stm_lengths[id] >= 0) {
            rawlen = q->stm_lengths[id];
            direct = 1;
        }
    }
    if (direct) {
        declared = vkc_uses_aes(out) && encrypts ? vkc_compute_aes_size(core, rawlen) : rawlen;
        vkc_printf(out, "/Length %lld", (long long)declared);
    } else {
        lenobj = vkc_alloc_id(out);
        vkc_name_objref(out, "/Length", lenobj);
    }
    vkc_puts(out, ">>");

    qev_istr *is = qev_istr_native(q);
    if (is == NULL) qev_error(q, 4360, NULL, NULL);

    int level = vkc_get_compresslevel(out);
    vkc_set_compresslevel(out, 0);
    if (plain) vkc_disable_crypt(out);
    VKC_TRY(core)
    {
        int64_t written = 0;
        vkc_begin_pdfstream(out);
        if (direct)
            copy_data(out, is, rawlen);
        else
            qev_copy_stream1(out, is);
        vkc_end_pdfstream(out, &written);
        if (direct) VKC_ASSERT(core, written == declared);
    }
    if (VKC_CATCH(core)) {
        qev_istr_close(is);
        vkc_set_compresslevel(out, level);
        if (plain) vkc_enable_crypt(out);
        vkc_rethrow(core);
    }
    qev_istr_close(is);
    vkc_set_compresslevel(out, level);
    if (plain) vkc_enable_crypt(out);
    vkc_end_obj(out);
    if (lenobj > 0) vkc_put_pdfstreamlength(out, lenobj);
}

/* Whether the object at the current token is a dictionary followed by the
 * keyword stream; the position is left unchanged. */
int qex_at_stream_dict(qev *q)
{
    qev_fileloc here;
    int isstream = 0;

    if (qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
    qev_src_get_loc(q, &here);
    qev_src_skip_obj(q, NULL);
    isstream = qev_src_ctok(q) == QEV_T_STREAM;
    qev_src_set_loc(q, &here);
    return isstream;
}

static int input_crypt_filters(qev *q)
{
    switch (qev_src_get_props(q)->encrypt_method) {
    case 3: case 4: case 6: case 9: case 10: case 11: case 12:
        return 1;
    default:
        return 0;
    }
}

int qev_copy_indir_obj(vkc_output *out, qex_plan *plan, int64_t id, int mode)
{
    qev *q = plan->q;
    int result = 1;

    /* A Pages node the reader has parsed (and may have changed) is written
     * from its cached form, one of a tree the walk could not read as the
     * file has it. */
    if (mode != QEV_COPY_KEEP) {
        qev_page *node = (qev_page *)qev_src_get_cache(
            q, id, QEV_CACHE_PAGE | QEV_CACHE_PAGES | QEV_CACHE_COS);
        if (node != NULL && node->rtti->type == QEV_CACHE_PAGES &&
            (node->flags & QEV_PGK_BIT(QEV_PGK_Kids)) && qev_pages_node_cached(q, node)) {
            qev_write_pages_node(plan, node, out, mode);
            vkc_end_obj(out);
            return 1;
        }
        if (qev_write_file_pages_node(plan, out, id, mode) || qev_write_mended_page(plan, out, id, mode) ||
            qev_write_kids_object(plan, out, id, mode)) {
            vkc_end_obj(out);
            return 1;
        }
    }
    /* A missing object, or one with nothing between "obj" and "endobj",
     * is the null object. */
    if (!qev_src_goto_obj(q, id) || qev_src_ctok(q) == QEV_T_ENDOBJ) {
        vkc_puts(out, "null");
        vkc_end_obj(out);
        return 1;
    }
    if (qex_at_stream_dict(q)) {
        qev_fileloc dict;
        qev_src_get_loc(q, &dict);
        qev_copy_obj(out, plan, mode, QEV_COPYF_STREAM | (input_crypt_filters(q) ? QEV_COPYF_CRYPTF : 0));
        /* Back to the dictionary: the stream's data follows it. */
        qev_src_set_loc(q, &dict);
        qev_copy_stream(out, q);
        result = 2;
    } else {
        qev_copy_obj(out, plan, mode, 0);
        vkc_end_obj(out);
    }
    return result;
}

int qev_copy_next_obj(vkc_output *out, qex_plan *plan)
{
    qev *q = plan->q;
    int64_t n = qex_plan_get_list(plan);
    int isstream, result;

    if (n < 0) return 0;
    plan->copying_id = n;
    isstream = qev_src_goto_obj(q, n) && qex_at_stream_dict(q);
    /* Streams never go into an object stream. */
    if (isstream) vkc_channel_push_plain(out);
    vkc_begin_obj(out, (vkc_id)qex_plan_get_mark(plan, n));
    result = qev_copy_indir_obj(out, plan, n, QEV_COPY_RENUMBER);
    if (isstream) vkc_channel_pop(out);
    return result;
}
