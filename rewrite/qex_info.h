/* The Info list of an output document (qev_info): the entries to write, set
 * by the caller or taken from the input's Info dictionary, reconciled with
 * the XMP packet, fed into the output's /ID digest and written as the
 * output's Info object.  Implemented in qex_info.cpp; calls the reader
 * (qev.h), the XMP engine (vkx_xmp.h), the writer (vkx_output.h) and the
 * object copier (qex_copy.h). */
#ifndef QEX_INFO_H
#define QEX_INFO_H

#include <stddef.h>
#include <stdint.h>

#include "qev.h"
#include "vkx_output.h"
#include "vkx_xmp.h"
#include "qex_plan.h"

/* One entry: key without slash; value UTF-8 or NULL (NULL drops the key of
 * the input from the output); write flag set when the entry is set. */
typedef struct qev_info_entry_s {
    char *name;
    char *value;
    size_t length;
    int write;
} qev_info_entry;

typedef struct qev_info_s {
    qev_info_entry *entries;
    uint64_t count;
    uint64_t capacity;
    /* Names hashed to entries (index + 1, 0 free; nslots a power of two,
     * at least twice count): an input Info may hold any number of keys,
     * and each is looked up. */
    uint64_t *slots;
    uint64_t nslots;
} qev_info;

/* The list grows by this many entries, up to QEV_INFO_GROWLIMIT entries;
 * beyond, it doubles. */
#define QEV_INFO_GROW 20
#define QEV_INFO_GROWLIMIT 1000

/* Modes of qev_info_synchronize: 1 keep CreationDate out of it, 2 also
 * write Info values without XMP counterpart into the packet. */
#define QEV_INFO_SYNC_INFO 1
#define QEV_INFO_SYNC_BOTH 2

/* An empty Info list. */
qev_info *qev_info_new(vkc_core *core);
/* Frees the list with its names and values; NULL is accepted. */
void qev_info_delete(vkc_core *core, qev_info *list);
/* Sets or replaces an entry.  name: a C string (UTF-8 or host text, or a
 * UTF-8/UTF-16 text with byte order mark); value: length bytes (0: a C
 * string) in text format fmt, or NULL to drop the key. */
void qev_info_set(qev *q, qev_info *list, const char *name, const char *value, int length,
                  vkc_textformat fmt);
/* Index of the entry of that name, -1 when absent. */
int64_t qev_info_find(const qev_info *list, const char *name);
/* Reconciles the list with the input Info dictionary and the XMP packet
 * (which may be NULL); origin is the XMP origin of values written into the
 * packet in mode 2.  Returns 1 when some entry has a non-empty XMP value,
 * else force. */
int qev_info_synchronize(qev *q, qev_info *list, vkc_xmp_packet *xmp, uint32_t origin, int mode,
                         int force);
/* Feeds the string values of the input Info and the list's values into the
 * writer's /ID digest and sets ModDate to date; with exclude, Producer and
 * ModDate are kept out of the digest. */
void qev_info_feed_digest(qev *q, qev_info *list, vkc_output *out, const char *date, int exclude);
/* Writes the Info object with the given number and generation; entries of
 * the plan's input Info that the list does not name are copied in copy
 * mode.  Returns the number. */
vkc_id qev_info_write(qex_plan *plan, qev_info *list, vkc_output *out, vkc_id number,
                      int generation, int mode);
/* The input objects the Info object of qev_info_write refers to: fn gets the
 * number of each reference it copies (an input entry the list does not
 * name, whose value leads to a string or a name). */
void qev_info_refs(qev *q, const qev_info *list, void (*fn)(void *ctx, int64_t id), void *ctx);

#endif
