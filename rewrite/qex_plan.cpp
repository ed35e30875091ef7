/* Copy plan of one output made from one input document: copy marks (the
 * output number of each input object), the second mark, the pending-copy
 * list and the map-id callback.  Owns the qex_plan record and its entry
 * array, which grows within the input's cross-reference size.  Calls the
 * reader (cross-reference size) and the core. */
#define VKC_UNIT "qex_plan"
#include <string.h>

#include "qex_plan.h"

qex_plan *qex_plan_new(qev *q)
{
    qex_plan *plan = (qex_plan *) vkc_calloc(q->core, sizeof(qex_plan), "zorv_qex_plan_new");
    plan->core = q->core;
    plan->q = q;
    plan->anchor = -1;
    plan->copying_id = -1;
    return plan;
}

void qex_plan_delete(qex_plan *plan)
{
    if (plan == NULL) return;
    vkc_free(plan->core, plan->entries);
    vkc_free(plan->core, plan->made);
    qev_idmap_free(plan->core, &plan->made_at);
    vkc_free(plan->core, plan);
}

/* The entry of n for writing (0 <= n < cross-reference size): the array
 * grows by a factor (qev_xref_grow_dense), and its entries are set up as
 * far as asked.  An
 * object numbered beyond what the input's size justifies (kept apart by
 * the reader) cannot have an entry in proportion to the input: the output
 * that needs it is refused (4240); one that never reaches it is not. */
static qex_plan_entry *plan_entry(qex_plan *plan, int64_t n)
{
    int64_t size = qev_xref_size(plan->q);
    VKC_ASSERT(plan->core, n >= 0 && n < size);
    if (n >= qev_xref_dense_limit(plan->q)) {
        /* a number the reader made above a file that claims such numbers
         * costs one entry, as the file's own objects do */
        if (!qev_xref_is_made(plan->q, n)) (void) qev_xref_array_size(plan->q); /* raises 4240 */
        int64_t *at = qev_idmap_find(&plan->made_at, n);
        if (at != NULL) return &plan->made[*at];
        if (plan->nmade == plan->made_cap) {
            int64_t cap = plan->made_cap < 16 ? 16 : plan->made_cap * 2;
            plan->made = (qex_plan_entry *) vkc_realloc(plan->core, plan->made, (size_t) cap * sizeof(qex_plan_entry),
                                                        "zorv_qex_plan_entry");
            plan->made_cap = cap;
        }
        memset(&plan->made[plan->nmade], 0, sizeof(qex_plan_entry));
        *qev_idmap_put(plan->core, &plan->made_at, n, plan->nmade) = plan->nmade;
        return &plan->made[plan->nmade++];
    }
    if (n >= plan->alloc) {
        if (n >= plan->cap) {
            int64_t na = qev_xref_grow_dense(plan->cap, n, size, qev_xref_dense_limit(plan->q), &plan->alloc_at_size);
            plan->entries = (qex_plan_entry *) vkc_realloc(
                plan->core, plan->entries, (size_t) na * sizeof(qex_plan_entry), "zorv_qex_plan_entry");
            plan->cap = na;
        }
        /* entries are set up as far as asked; the capacity past them stays
         * untouched, and numbers past them read as unplanned */
        memset(plan->entries + plan->alloc, 0, (size_t) (n + 1 - plan->alloc) * sizeof(qex_plan_entry));
        plan->alloc = n + 1;
    }
    return &plan->entries[n];
}

static int plannable(const qex_plan *plan, int64_t n)
{
    return n >= 0 && n < qev_xref_size(plan->q);
}

/* ===================================================================== */
/* Copy marks                                                              */
/* ===================================================================== */

/* The mark (second 0) or the second mark (second 1) of entry e. */
static int64_t *mark_of(qex_plan_entry *e, int second)
{
    return second ? &e->mark2 : &e->mark;
}

static void put_mark(qex_plan *plan, int64_t n, int second, int64_t id)
{
    if (!plannable(plan, n)) return;
    vkc_logg_cond(plan->core, 1, VKC_LC_QEV, "\tSetting QEV mark%s: %ld -> %ld\n", second ? " 2" : "",
                  (long) n, (long) id);
    *mark_of(plan_entry(plan, n), second) = id;
}

/* The entry of n when it was ever planned, else NULL. */
static qex_plan_entry *planned(const qex_plan *plan, int64_t n)
{
    if (n >= 0 && n < plan->alloc) return &plan->entries[n];
    const int64_t *at = plan->nmade > 0 ? qev_idmap_find(&plan->made_at, n) : NULL;
    return at != NULL ? &plan->made[*at] : NULL;
}

/* A number never planned has no mark (0). */
static int64_t get_mark(const qex_plan *plan, int64_t n, int second)
{
    qex_plan_entry *e = planned(plan, n);
    return e != NULL ? *mark_of(e, second) : 0;
}

void qex_plan_put_mark(qex_plan *plan, int64_t n, int64_t id) { put_mark(plan, n, 0, id); }
int64_t qex_plan_get_mark(const qex_plan *plan, int64_t n) { return get_mark(plan, n, 0); }
void qex_plan_put_mark2(qex_plan *plan, int64_t n, int64_t id) { put_mark(plan, n, 1, id); }
int64_t qex_plan_get_mark2(const qex_plan *plan, int64_t n) { return get_mark(plan, n, 1); }

void qex_plan_clean_marks(qex_plan *plan)
{
    for (int64_t i = 0; i < plan->alloc; i++) {
        plan->entries[i].mark = 0;
        plan->entries[i].mark2 = 0;
    }
    for (int64_t i = 0; i < plan->nmade; i++) {
        plan->made[i].mark = 0;
        plan->made[i].mark2 = 0;
    }
}

/* ===================================================================== */
/* Pending-copy list: a circular list through the entries' links with a
 * fixed anchor; a link holds the next number plus one, 0 when the entry is
 * not queued.                                                             */
/* ===================================================================== */

void qex_plan_put_list(qex_plan *plan, int64_t n)
{
    qex_plan_entry *e = plan_entry(plan, n);
    if (e->link != 0) return;
    if (plan->anchor == -1) {
        plan->anchor = n;
        e->link = n + 1;
        return;
    }
    qex_plan_entry *a = planned(plan, plan->anchor);
    e->link = a->link;
    a->link = n + 1;
}

int64_t qex_plan_get_list(qex_plan *plan)
{
    if (plan->anchor == -1) return -1;
    qex_plan_entry *a = planned(plan, plan->anchor);
    int64_t r = a->link - 1;
    qex_plan_entry *e = planned(plan, r);
    if (r == plan->anchor)
        plan->anchor = -1;
    else
        a->link = e->link;
    e->link = 0;
    return r;
}

int qex_plan_list_empty(const qex_plan *plan)
{
    return plan->anchor == -1;
}

void qex_plan_set_mapid(qex_plan *plan, void *ctx, qev_mapid_fn fn)
{
    plan->mapid = fn;
    plan->mapid_ctx = ctx;
}
