/* Copy plan of one output made from one input document (qex_plan): the
 * output number each input object goes out under (its copy mark), a second
 * mark for the writers that need one, and the pending-copy list of input
 * objects referenced but not yet written; the map-id callback of copy mode
 * 1.  Arrays indexed by input object number, grown within the input's
 * cross-reference size.  Implemented in qex_plan.cpp; calls the reader. */
#ifndef QEX_PLAN_H
#define QEX_PLAN_H

#include <stdint.h>

#include "vkc.h"
#include "qev.h"

/* Output number of input object id in copy mode 1 (QEV_COPY_MAPID). */
typedef int64_t (*qev_mapid_fn)(void *ctx, int64_t id);

/* The plan of one input object. */
typedef struct qex_plan_entry_s {
    int64_t mark;   /* output number, 0 when not planned */
    int64_t mark2;  /* second mark, 0 when not set */
    int64_t link;   /* pending-copy list: next number plus one, 0 when not queued */
} qex_plan_entry;

typedef struct qex_plan_s {
    vkc_core *core;
    qev *q;                   /* the input, which outlives the plan */
    qex_plan_entry *entries;  /* cap entries, the first alloc of them set up */
    int64_t alloc;            /* entries set up; numbers beyond read as unplanned */
    int64_t cap;              /* entries allocated; those past alloc never touched */
    int alloc_at_size;        /* entries grew to the input's size once (qev_xref_grow_dense) */
    /* Numbers the reader made at or above the table's dense limit (see
     * qev_xref_is_made): entries in the order planned, found by number. */
    qex_plan_entry *made;
    int64_t nmade;
    int64_t made_cap;
    qev_idmap made_at;
    int64_t anchor;           /* pending-copy list, -1 when empty */
    int64_t copying_id;       /* input object being copied, -1 none */
    qev_mapid_fn mapid;       /* copy mode 1, or NULL */
    void *mapid_ctx;
} qex_plan;

/* An empty plan for input q. */
qex_plan *qex_plan_new(qev *q);
/* Frees the plan; NULL is accepted. */
void qex_plan_delete(qex_plan *plan);

/* Marks of input object n; a number outside the input's cross-reference is
 * never planned (put ignores it, get gives 0). */
void qex_plan_put_mark(qex_plan *plan, int64_t n, int64_t id);
int64_t qex_plan_get_mark(const qex_plan *plan, int64_t n);
void qex_plan_put_mark2(qex_plan *plan, int64_t n, int64_t id);
int64_t qex_plan_get_mark2(const qex_plan *plan, int64_t n);
void qex_plan_clean_marks(qex_plan *plan);

/* Queues n (0 <= n < cross-reference size) unless it is queued already. */
void qex_plan_put_list(qex_plan *plan, int64_t n);
/* Takes the next queued number, -1 when the list is empty. */
int64_t qex_plan_get_list(qex_plan *plan);
int qex_plan_list_empty(const qex_plan *plan);

/* Installs (or with nulls removes) the callback of copy mode 1. */
void qex_plan_set_mapid(qex_plan *plan, void *ctx, qev_mapid_fn fn);

#endif
