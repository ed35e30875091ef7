/* Object copier: writes objects of an open input document into a PDF writer
 * token by token, renumbering references through the copy plan's marks and
 * pending-copy list.  Serves the full rewrite, the catalog and AcroForm
 * writers, the Info writer, the linearizer, page templates and signing.
 * Implemented in qex_copy.cpp; calls the copy plan (qex_plan.h), the reader
 * (qev.h), its input streams (qex_istream.h), the page-tree writer
 * (qex_pages.h) and the writer (vkx_output.h). */
#ifndef QEX_COPY_H
#define QEX_COPY_H

#include <stdint.h>

#include "vkc.h"
#include "vkx_output.h"
#include "qev.h"
#include "qex_plan.h"

/* Reference modes. */
#define QEV_COPY_KEEP 0     /* keep input number and generation (incremental update) */
#define QEV_COPY_MAPID 1    /* ask the plan's map-id callback */
#define QEV_COPY_RENUMBER 2 /* renumber through the plan's copy marks (full rewrite) */

/* Flags of qev_copy_obj and qev_copy_pairs. */
#define QEV_COPYF_BLANK 0x1  /* blank before a number, boolean, null or reference */
#define QEV_COPYF_STREAM 0x2 /* stream dictionary: caller writes /Length and ">>" */
#define QEV_COPYF_CRYPTF 0x4 /* input uses crypt filters: /DecodeParms behind the lengths */
#define QEV_COPYF_NOTYPE 0x8 /* drop the /Type entry */

/* Direct arrays and dictionaries nested deeper than this are refused as a
 * format error (4302). */
#define QEV_COPY_MAXDEPTH 256

/* Size of the pieces in which stream data is copied. */
#define QEV_COPY_CHUNK 32768

/* Keys of one output dictionary written entry by entry.  A damaged input
 * may name a key twice in one dictionary; the output names it once, with
 * the value of its last entry that has one (neither null nor a reference
 * to an excluded object), the entry that PDF readers and the reader's page
 * records take.  qev_copy_keys_begin counts the entries of each key first.
 * A small dictionary keeps its keys in the record; a larger one in
 * temporary memory (hashed), which qev_copy_keys_end frees or, after an
 * error, the end of the API call. */
#define QEV_COPY_KEYS_INLINE 8
#define QEV_COPY_KEYTEXT_INLINE 128
typedef struct qev_copy_key_s {
    uint64_t hash;
    size_t off;    /* of the key's text in the record's text */
    size_t len;
    uint32_t left; /* entries with a value not yet reached */
} qev_copy_key;
typedef struct qev_copy_keys_s {
    vkc_core *core;
    int twice; /* some key has two entries with a value */
    int sigdict; /* /ByteRange has a value: a signature dictionary */
    int bare;    /* the last key has no value (">>" follows it) */
    qev_copy_key *keys;
    uint32_t count, cap;
    uint32_t *slots; /* key index + 1, 0 free; nslots a power of two, 2 * cap */
    uint32_t nslots;
    char *text;
    size_t used, room;
    qev_copy_key keys0[QEV_COPY_KEYS_INLINE];
    uint32_t slots0[2 * QEV_COPY_KEYS_INLINE];
    char text0[QEV_COPY_KEYTEXT_INLINE];
} qev_copy_keys;

/* At the first key (or ">>") of a dictionary: counts the entries of each
 * key that have a value; the position is kept. */
void qev_copy_keys_begin(qev *q, qev_copy_keys *keys);
void qev_copy_keys_end(qev_copy_keys *keys);
/* For an entry of the key (len bytes) that has a value: 1 when it is the
 * key's last such entry, the one to write; 0 when a later one follows. */
int qev_copy_keys_last(qev_copy_keys *keys, const char *key, size_t len);
/* At a key of a dictionary that the caller copies entry by entry: when a
 * later entry of the key has a value and this one has too, skips this
 * entry and returns 1; a last key without a value is passed over too, to
 * the dictionary's ">>"; else returns 0 with the key current. */
int qev_copy_skip_taken(qev *q, qev_copy_keys *keys);

/* The input is the plan's reader (plan->q); the reader's current token is
 * where copying starts. */

/* Takes the next number of the plan's pending-copy list and writes that
 * object under its mark: 0 list empty, 1 an object was written, 2 a stream
 * object was written. */
/* Whether the object at the current token is a dictionary followed by the
 * keyword stream; the position is left unchanged. */
int qex_at_stream_dict(qev *q);
int qev_copy_next_obj(vkc_output *out, qex_plan *plan);
/* Writes the body of indirect object id (the caller has begun the output
 * object) and ends the object; 1, or 2 for a stream. */
int qev_copy_indir_obj(vkc_output *out, qex_plan *plan, int64_t id, int mode);
/* Copies the value at the current token and advances past it. */
void qev_copy_obj(vkc_output *out, qex_plan *plan, int mode, int flags);
/* Copies one key and its value at the current token, or skips both when the
 * value is null or refers to an excluded object. */
void qev_copy_pair(vkc_output *out, qex_plan *plan, int mode);
/* Copies the entries of a dictionary (the current token is its first key or
 * ">>") up to and including its end.  In stream mode returns the /Length to
 * be written by the caller, or -1 when none is due (then /Length was written
 * and the caller writes ">>" only when a length was returned). */
int64_t qev_copy_pairs(vkc_output *out, qex_plan *plan, int mode, int flags);
/* Writes a reference (nothing for an excluded object); in renumber mode an
 * object without a mark gets the writer's next number and is queued; in
 * keep mode the number is qev_copy_keep_id's. */
void qev_copy_ref(vkc_output *out, qex_plan *plan, int64_t id, int gen, int mode);
/* The number an incremental update writes and names reader number id by:
 * a page listed again (an alias) is the object it reads, which the update
 * changes where the file has it, so that the update never names a number
 * it does not write (*gen then gets that object's generation; else it is
 * left). */
int64_t qev_copy_keep_id(qev *q, int64_t id, int *gen);
/* Writes /Length, ">>" and the stream data of the current stream object
 * (the reader stands on the dictionary's "<<") and ends the object. */
void qev_copy_stream(vkc_output *out, qev *q);
/* Copies an open input stream's data into the current stream of the writer;
 * returns the bytes copied. */
int64_t qev_copy_stream1(vkc_output *out, qev_istr *is);

#endif
