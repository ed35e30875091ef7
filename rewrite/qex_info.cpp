/* The Info list of an output document (qev_info): entries set by the caller
 * and taken from the input's Info dictionary, their reconciliation with the
 * XMP packet, the feed of the output's /ID digest and the Info writer, which
 * copies the input entries the list does not name.  Owns qev_info; calls
 * the reader (qev.h), the XMP engine and its XML escaping, the writer and
 * the object copier. */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "qex_info.h"
#include "qex_copy.h"
#include "vkx_xmlesc.h"

#define VKC_UNIT "qex_info"

/* ========================================================================
 * The Info list
 * ======================================================================== */

qev_info *qev_info_new(vkc_core *core)
{
    return (qev_info *)vkc_calloc(core, sizeof(qev_info), "zorv_qev_info_new");
}

void qev_info_delete(vkc_core *core, qev_info *list)
{
    if (list == NULL) return;
    for (uint64_t i = 0; i < list->count; i++) {
        vkc_free(core, list->entries[i].name);
        vkc_free(core, list->entries[i].value);
    }
    vkc_free(core, list->entries);
    vkc_free(core, list->slots);
    vkc_free(core, list);
}

/* The names come from the input's Info dictionary: hashed under the
 * process's key, so that none can be chosen to share slots. */
static uint64_t info_hash(const char *name)
{
    return vkc_hash_bytes(name, strlen(name));
}

/* Enters entry i (whose name is set) into the name slots. */
static void info_slot_put(qev_info *list, uint64_t i)
{
    uint64_t mask = list->nslots - 1;
    uint64_t j = info_hash(list->entries[i].name) & mask;
    while (list->slots[j] != 0) j = (j + 1) & mask;
    list->slots[j] = i + 1;
}

/* Room for one more entry and its name slot. */
static void info_reserve(vkc_core *core, qev_info *list)
{
    if (list->count == list->capacity) {
        /* by QEV_INFO_GROW entries; a list of an input's Info that holds
         * thousands of keys doubles instead, so that copying it on every
         * growth does not make its reading quadratic */
        uint64_t cap = list->capacity < QEV_INFO_GROWLIMIT ? list->capacity + QEV_INFO_GROW : list->capacity * 2;
        size_t bytes = vkc_check_mult_ok_size_t(core, (size_t)cap, sizeof(qev_info_entry), "info entries",
                                                NULL, NULL);
        VKC_ASSERT(core, bytes != 0);
        list->entries = (qev_info_entry *)vkc_realloc(core, list->entries, bytes, "zorv_qev_info_set");
        list->capacity = cap;
    }
    if (2 * (list->count + 1) > list->nslots) {
        uint64_t n = list->nslots < 64 ? 64 : list->nslots * 2;
        size_t bytes = vkc_check_mult_ok_size_t(core, (size_t)n, sizeof(uint64_t), "info entries", NULL, NULL);
        VKC_ASSERT(core, bytes != 0);
        uint64_t *slots = (uint64_t *)vkc_calloc(core, bytes, "zorv_qev_info_set");
        vkc_free(core, list->slots);
        list->slots = slots;
        list->nslots = n;
        for (uint64_t i = 0; i < list->count; i++) info_slot_put(list, i);
    }
}

int64_t qev_info_find(const qev_info *list, const char *name)
{
    if (list->nslots == 0) return -1;
    uint64_t mask = list->nslots - 1;
    for (uint64_t j = info_hash(name) & mask;; j = (j + 1) & mask) {
        uint64_t v = list->slots[j];
        if (v == 0) return -1;
        if (strcmp(list->entries[v - 1].name, name) == 0) return (int64_t)(v - 1);
    }
}

/* A NUL-terminated copy of length bytes. */
static char *info_copy(vkc_core *core, const char *bytes, size_t length)
{
    char *r = (char *)vkc_malloc(core, length + 1, "zorv_qev_info_set");
    memcpy(r, bytes, length);
    r[length] = 0;
    return r;
}

/* Takes over name and value (UTF-8, value may be NULL): replaces the entry of
 * that name or appends one. */
static void info_store(vkc_core *core, qev_info *list, char *name, char *value, size_t length)
{
    int64_t i = qev_info_find(list, name);
    int added = i < 0;
    if (added) {
        info_reserve(core, list);
        i = (int64_t)list->count++;
        list->entries[i].name = NULL;
        list->entries[i].value = NULL;
    }
    qev_info_entry *e = &list->entries[i];
    vkc_free(core, e->name);
    vkc_free(core, e->value);
    e->name = name;
    if (added) info_slot_put(list, (uint64_t)i);
    e->value = value;
    e->length = value != NULL ? length : 0;
    e->write = 1;
    vkc_logg_cond(core, 3, VKC_LC_QEV, "\t\tSet DocInfo %d: /%a \"%a\"\n", (int)i, name,
                  value != NULL ? value : "");
}

/* Stores an entry taken from the input (name and value as they are). */
static void info_set_raw(vkc_core *core, qev_info *list, const char *name, const char *value,
                         size_t length)
{
    char *volatile n = info_copy(core, name, strlen(name));
    char *volatile v = NULL;
    VKC_TRY(core)
    {
        if (value != NULL) v = info_copy(core, value, length);
        info_store(core, list, n, v, length);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, n);
        vkc_free(core, v);
        vkc_rethrow(core);
    }
}

void qev_info_set(qev *q, qev_info *list, const char *name, const char *value, int length,
                  vkc_textformat fmt)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, list != NULL && name != NULL && length >= 0);
    char *volatile n = vkc_convert_name(core, name, 0, VKC_CONV_UTF8INPUT);
    char *volatile v = NULL;
    volatile int vlen = 0;
    VKC_TRY(core)
    {
        if (value != NULL) {
            if (fmt == VKC_TF_UTF8) {
                size_t len = length > 0 ? (size_t)length : strlen(value);
                size_t skip = len >= 3 && memcmp(value, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
                len -= skip;
                v = info_copy(core, value + skip, len);
                vlen = (int)len;
            } else if (fmt == VKC_TF_UTF16 || fmt == VKC_TF_UTF16BE || fmt == VKC_TF_UTF16LE ||
                       fmt == VKC_TF_UTF32) {
                int inlen = length;
                if (inlen == 0) {
                    int unit = fmt == VKC_TF_UTF32 ? 4 : 2;
                    for (;; inlen += unit) {
                        int zero = 1;
                        for (int k = 0; k < unit; k++)
                            if (value[inlen + k] != 0) zero = 0;
                        if (zero) break;
                    }
                }
                int outfmt = VKC_TF_UTF8;
                char *out = NULL;
                int outlen = 0;
                vkc_convert_string(core, fmt, 0, NULL, NULL, value, inlen, &outfmt, NULL, &out,
                                   &outlen, 0, 1);
                v = out;
                vlen = outlen;
            } else {
                /* 8-bit text of the host */
                v = vkc_convert_name(core, value, 0, 0);
                vlen = (int)strlen(v);
            }
        }
        info_store(core, list, n, v, (size_t)vlen);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, n);
        vkc_free(core, v);
        vkc_rethrow(core);
    }
}

/* The value of an XMP entry for an Info key, NULL when empty or absent. */
static const char *info_xmp_value(vkc_xmp_packet *xmp, const char *name)
{
    if (xmp == NULL) return NULL;
    const char *v = vkc_xmp_get_entry_value(xmp, name, NULL);
    return v != NULL && *v != 0 ? v : NULL;
}

/* The text an XMP value stands for, through the core's text conversion
 * (UTF-8 to UTF-8), new memory; NULL when the conversion fails.  The packet
 * holds its values as XML text, with entities and character references
 * (&amp;, &#x0A;) where the text has the characters XML reserves; the Info
 * dictionary holds the text itself, so the references are resolved. */
static char *info_convert_xmp(vkc_core *core, const char *text, int *length)
{
    int outfmt = VKC_TF_UTF8;
    char *out = NULL;
    int outlen = 0;
    if (vkc_convert_string(core, VKC_TF_UTF8, 0, NULL, NULL, text, (int)strlen(text), &outfmt,
                           NULL, &out, &outlen, VKC_CONV_CHARREF, 0) != 0) {
        vkc_check_rethrow(core);
        return NULL;
    }
    *length = outlen;
    return out;
}

static int info_same(const char *a, size_t alen, const char *b, size_t blen)
{
    return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

/* Whether an Info value says what the XMP text conv (resolved by
 * info_convert_xmp) says.  XML carries no control character but tab, line
 * feed and carriage return, and a packet's value ends at a zero byte: an
 * Info value holding others is written into the packet with U+FFFD in
 * their place or cut short.  Such an XMP value agrees with the Info value
 * it was made from, which stays as it is. */
static int info_agrees_with_xmp(vkc_core *core, const char *conv, size_t clen, const char *value,
                                size_t length)
{
    if (info_same(conv, clen, value, length)) return 1;
    vkc_bs *volatile bs = vkc_bs_new(core);
    char *volatile back = NULL;
    volatile int same = 0;
    VKC_TRY(core)
    {
        vkc_xml_validate_text(bs, value, length, VKC_XML_ESC_CTRL | VKC_XML_ESC_LINEENDS);
        int blen = 0;
        back = info_convert_xmp(core, vkc_bs_get_cptr(bs), &blen);
        same = back != NULL && info_same(conv, clen, back, (size_t)blen);
    }
    if (VKC_CATCH(core)) {
        vkc_bs_delete(bs);
        vkc_free(core, back);
        vkc_rethrow(core);
    }
    vkc_bs_delete(bs);
    vkc_free(core, back);
    return same;
}

/* Positions at the input's Info dictionary and reads its first key; 0 when
 * the input has none. */
static int info_open(qev *q)
{
    if (!qev_src_go_info(q)) return 0;
    if (qev_src_ctok(q) == QEV_T_NULL) return 0;
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    qev_src_ntok(q);
    return 1;
}

/* At a key of the Info dictionary: 1 with the key's raw text in *key (in the
 * handle's scratch string) and the value token current, 0 at ">>" (also
 * the one after a last key without a value, which reads as absent). */
/* Reads the key at the current token into *key and moves to its value:
 * 0 at the dictionary's end or for a last key without a value, 2 for a key
 * holding a NUL byte (its text writes each NUL #00 and each number sign
 * #23), else 1. */
static int info_next_key(qev *q, const char **key)
{
    if (qev_src_ctok(q) == QEV_T_DICTEND) return 0;
    if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
    size_t len;
    const char *bytes = qev_src_name_bytes(q, &len);
    int nul = memchr(bytes, 0, len) != NULL;
    vkc_bs_rewrite(&q->scratch);
    vkc_bs_puts(&q->scratch, qev_src_sval(q));
    *key = vkc_bs_get_cptr(&q->scratch);
    if (qev_src_ntok(q) == QEV_T_DICTEND) return 0;
    return nul ? 2 : 1;
}

/* The bytes of a key holding a NUL byte, from its text (see
 * info_next_key), decoded in place: their count. */
static size_t info_nul_key_bytes(char *text)
{
    size_t n = 0;
    for (const char *p = text; *p != 0; p++) {
        if (p[0] == '#' && isxdigit((unsigned char) p[1]) && isxdigit((unsigned char) p[2])) {
            char hex[3] = {p[1], p[2], 0};
            text[n++] = (char) strtol(hex, NULL, 16);
            p += 2;
        } else {
            text[n++] = *p;
        }
    }
    return n;
}

static void info_logg_illegal(vkc_core *core, int type, const char *key)
{
    vkc_logg_cond(core, 1, VKC_LC_QEV,
                  "\t\tIllegal value (token type %d) found for document information dictionary key "
                  "'%s', skipping\n",
                  type, key);
}

/* Adds an entry to the packet; a failure there is dropped unless it must
 * always propagate. */
static void info_add_to_xmp(vkc_core *core, vkc_xmp_packet *xmp, uint32_t origin,
                            const qev_info_entry *e)
{
    VKC_TRY(core) { vkc_xmp_add_DocInfo2metadata(core, xmp, origin, e->name, e->value, 0); }
    if (VKC_CATCH(core)) vkc_check_rethrow(core);
}

int qev_info_synchronize(qev *q, qev_info *list, vkc_xmp_packet *xmp, uint32_t origin, int mode,
                         int force)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, list != NULL);
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tSynchronizing Info dictionary entries\n");
    if (force) vkc_logg_cond(core, 1, VKC_LC_QEV, "\tForce XMP update\n");
    int result = force;
    uint64_t initial = list->count;

    /* 1. entries of the input Info that the list does not set yet */
    if (info_open(q)) {
        const char *k;
        int got;
        while ((got = info_next_key(q, &k)) != 0) {
            char *key = info_copy(core, k, strlen(k));
            char *volatile keyv = key;
            VKC_TRY(core)
            {
                int64_t at = qev_info_find(list, key);
                /* a key holding a NUL byte has no text form of its own: it
                 * stays out of the list, and the Info writer copies it
                 * from the input with its bytes */
                int skip = got == 2 || (at >= 0 && (uint64_t)at < initial) || strcmp(key, "ModDate") == 0 ||
                           (mode == QEV_INFO_SYNC_INFO && strcmp(key, "CreationDate") == 0);
                if (skip) {
                    qev_src_skip_obj(q, NULL);
                } else {
                    qev_fileloc behind;
                    int isref = qev_src_ctok(q) == QEV_T_REF;
                    if (isref) qev_src_deref(q, &behind);
                    int t = qev_src_ctok(q);
                    if (t == QEV_T_STRING || t == QEV_T_NAME) {
                        size_t len = 0;
                        const char *iv = qev_src_sval_utf8(q, &len);
                        const char *xv = info_xmp_value(xmp, key);
                        if (xv == NULL) {
                            if (!force) info_set_raw(core, list, key, iv, len);
                        } else {
                            char *ivcopy = info_copy(core, iv, len);
                            int clen = 0;
                            char *conv = info_convert_xmp(core, xv, &clen);
                            if (conv != NULL &&
                                !info_agrees_with_xmp(core, conv, (size_t)clen, ivcopy, len)) {
                                vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\twill be set as docinfo\n");
                                info_set_raw(core, list, key, ivcopy, len);
                            }
                            vkc_free(core, conv);
                            vkc_free(core, ivcopy);
                        }
                        if (isref) qev_src_set_loc(q, &behind);
                        else qev_src_ntok(q);
                    } else {
                        info_logg_illegal(core, t, key);
                        info_set_raw(core, list, key, NULL, 0);
                        if (isref) qev_src_set_loc(q, &behind);
                        else qev_src_skip_obj(q, NULL);
                    }
                }
            }
            if (VKC_CATCH(core)) {
                vkc_free(core, keyv);
                vkc_rethrow(core);
            }
            vkc_free(core, key);
        }
    }

    /* 2. the list against the XMP */
    for (uint64_t i = 0; i < list->count; i++) {
        qev_info_entry *e = &list->entries[i];
        if (strcmp(e->name, "ModDate") == 0) continue;
        if (mode == QEV_INFO_SYNC_INFO && strcmp(e->name, "CreationDate") == 0) continue;
        const char *xv = info_xmp_value(xmp, e->name);
        if (xv != NULL) {
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\t XMP string \"%a\" found for key /%a\n", xv,
                          e->name);
            int clen = 0;
            char *conv = info_convert_xmp(core, xv, &clen);
            if (conv != NULL) {
                if (e->value == NULL ||
                    !info_agrees_with_xmp(core, conv, (size_t)clen, e->value, e->length)) {
                    vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\twill be set as docinfo\n");
                    vkc_free(core, e->value);
                    e->value = conv;
                    e->length = (size_t)clen;
                    conv = NULL;
                }
                vkc_free(core, conv);
            }
            result = 1;
        } else if (mode == QEV_INFO_SYNC_INFO) {
            e->write = force;
        } else if (e->value != NULL) {
            if (xmp != NULL) {
                vkc_logg_cond(core, 1, VKC_LC_QEV, "\tSynchronizing DocInfo %a entry to XMP as %a\n",
                              e->name, e->value);
                info_add_to_xmp(core, xmp, origin, e);
            }
            e->write = 1;
        }
    }
    return result;
}

void qev_info_feed_digest(qev *q, qev_info *list, vkc_output *out, const char *date, int exclude)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, list != NULL);
    if (info_open(q)) {
        const char *key;
        while (info_next_key(q, &key)) {
            int skip = exclude && (strcmp(key, "Producer") == 0 || strcmp(key, "ModDate") == 0);
            qev_fileloc behind;
            int isref = qev_src_ctok(q) == QEV_T_REF;
            if (isref) qev_src_deref(q, &behind);
            if (!skip && qev_src_ctok(q) == QEV_T_STRING)
                vkc_update_digest(out, qev_src_sval(q), (int64_t)qev_src_sval_len(q));
            if (isref) qev_src_set_loc(q, &behind);
            else qev_src_skip_obj(q, NULL);
        }
    }
    /* The list's values; with exclude the new ModDate and the Producer stay
     * out, so that runs differing only in them give the same bytes. */
    if (exclude) {
        for (uint64_t i = 0; i < list->count; i++) {
            const qev_info_entry *e = &list->entries[i];
            if (e->value == NULL || strcmp(e->name, "Producer") == 0 ||
                strcmp(e->name, "ModDate") == 0)
                continue;
            vkc_update_digest(out, e->value, (int64_t)e->length);
        }
    }
    if (date != NULL) qev_info_set(q, list, "ModDate", date, 0, VKC_TF_UTF8);
    if (!exclude) {
        for (uint64_t i = 0; i < list->count; i++) {
            const qev_info_entry *e = &list->entries[i];
            if (e->value != NULL) vkc_update_digest(out, e->value, (int64_t)e->length);
        }
    }
}

/* The input Info's keys, each with the number of its occurrences (in
 * length), in a new list; NULL when the input has no Info.  A damaged file
 * may name a key twice: as when the dictionary is read, only its last
 * occurrence counts. */
static qev_info *info_count_keys(qev *q)
{
    vkc_core *core = q->core;
    if (!info_open(q)) return NULL;
    qev_info *volatile keys = qev_info_new(core);
    VKC_TRY(core)
    {
        const char *key;
        while (info_next_key(q, &key)) {
            int64_t at = qev_info_find(keys, key);
            if (at < 0) {
                info_set_raw(core, keys, key, NULL, 0);
                at = (int64_t)keys->count - 1;
            }
            keys->entries[at].length++;
            qev_src_skip_obj(q, NULL);
        }
    }
    if (VKC_CATCH(core)) {
        qev_info_delete(core, keys);
        vkc_rethrow(core);
    }
    return keys;
}

/* At a key of the input Info, counted down in keys: 1 when the Info writer
 * copies this occurrence, that is the key's last one and the list does not
 * name the key. */
static int info_copies_key(const qev_info *list, qev_info *keys, const char *key)
{
    int64_t at = qev_info_find(keys, key);
    if (at >= 0 && --keys->entries[at].length > 0) return 0;
    return qev_info_find(list, key) < 0;
}

/* Writes the input's entries the list does not name, each key once. */
static void info_copy_input(qex_plan *plan, const qev_info *list, vkc_output *out, int mode)
{
    qev *q = plan->q;
    vkc_core *core = q->core;
    qev_info *volatile keys = info_count_keys(q);
    if (keys == NULL) return;
    VKC_TRY(core)
    {
        int opened = info_open(q);
        VKC_ASSERT(core, opened);
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\tavailable Info dictionary entries\n");
        const char *key;
        int got;
        while ((got = info_next_key(q, &key)) != 0) {
            if (!info_copies_key(list, keys, key)) {
                qev_src_skip_obj(q, NULL);
                continue;
            }
            qev_fileloc valloc, behind;
            qev_src_get_loc(q, &valloc);
            int isref = qev_src_ctok(q) == QEV_T_REF;
            if (isref) qev_src_deref(q, &behind);
            int t = qev_src_ctok(q);
            if (t != QEV_T_STRING && t != QEV_T_NAME) {
                info_logg_illegal(core, t, key);
                if (isref) qev_src_set_loc(q, &behind);
                else qev_src_skip_obj(q, NULL);
                continue;
            }
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\t\tCopying entry '%s'\n", key);
            /* Only a string or a name (directly or through references) is
             * copied, so the value has no nesting and a reference cycle has
             * already ended in null above. */
            if (got == 2) vkc_put_pdfname(out, key, (int64_t)info_nul_key_bytes((char *)key));
            else vkc_put_pdfname(out, key, (int64_t)strlen(key));
            if (isref) {
                vkc_putc(out, ' ');
                qev_src_set_loc(q, &valloc);
            }
            qev_copy_obj(out, plan, mode, 0);
        }
    }
    if (VKC_CATCH(core)) {
        qev_info_delete(core, keys);
        vkc_rethrow(core);
    }
    qev_info_delete(core, keys);
}

vkc_id qev_info_write(qex_plan *plan, qev_info *list, vkc_output *out, vkc_id number,
                      int generation, int mode)
{
    qev *q = plan->q;
    vkc_core *core = q->core;
    VKC_ASSERT(core, list != NULL);
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tInfo dictionary will be written\n");
    number = vkc_begin_obj_gen(out, number, generation);
    vkc_puts(out, "<<");
    for (uint64_t i = 0; i < list->count; i++) {
        const qev_info_entry *e = &list->entries[i];
        if (!e->write || e->value == NULL) continue;
        vkc_logg_cond(core, 3, VKC_LC_QEV, "\t\t[%d] key=/%a value[%d]=\"%a\"\n", (int)i, e->name,
                      (int)e->length, e->value);
        vkc_put_pdfname(out, e->name, (int64_t)strlen(e->name));
        if (strcmp(e->name, "Trapped") == 0)
            vkc_put_pdfname(out, e->value, (int64_t)e->length);
        else
            vkc_put_pdftextstring(out, e->value, (int)e->length);
    }
    info_copy_input(plan, list, out, mode);
    vkc_puts(out, ">>");
    vkc_end_obj(out);
    return number;
}

void qev_info_refs(qev *q, const qev_info *list, void (*fn)(void *ctx, int64_t id), void *ctx)
{
    vkc_core *core = q->core;
    qev_info *volatile keys = info_count_keys(q);
    if (keys == NULL) return;
    VKC_TRY(core)
    {
        const char *key;
        int opened = info_open(q);
        VKC_ASSERT(core, opened);
        while (info_next_key(q, &key)) {
            if (!info_copies_key(list, keys, key) || qev_src_ctok(q) != QEV_T_REF) {
                qev_src_skip_obj(q, NULL);
                continue;
            }
            int64_t id = qev_src_off_t_val(q);
            qev_fileloc behind;
            qev_src_deref(q, &behind);
            int t = qev_src_ctok(q);
            qev_src_set_loc(q, &behind);
            if ((t == QEV_T_STRING || t == QEV_T_NAME) &&
                !qev_src_is_excl(q, qev_src_redirect(q, id)))
                fn(ctx, id);
        }
    }
    if (VKC_CATCH(core)) {
        qev_info_delete(core, keys);
        vkc_rethrow(core);
    }
    qev_info_delete(core, keys);
}
