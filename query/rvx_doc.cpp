/* The content-parser context of a document (rvt_pctx) with its cached
 * resource table, and the resource tables of content environments: the
 * names of one /Resources dictionary's sub-dictionaries mapped to the
 * locations of their objects, built per resource type on first lookup.
 * Owns rvt_pctx and rvt_res_table.  Calls the reader and the core. */
#include <string.h>

#include "vkc.h"
#include "rvx.h"

#define VKC_UNIT "rvx_doc"

struct rvt_pctx_s {
    vkc_core *core;
    rvt_res_table *cached;
};

typedef struct res_descr_s {
    char *name;
    qev_fileloc loc;
    int seq; /* place of the entry in its dictionary */
} res_descr;

struct rvt_res_table_s {
    vkc_core *core;
    qev_fileloc resloc;
    vkc_vtr *descr[RVT_NRESTYPES];
    qev_fileloc subloc[RVT_NRESTYPES];
};

/* Sub-dictionary of /Resources per resource type. */
static const char *const rnames[RVT_NRESTYPES] = {"ColorSpace", "ExtGState", "Font", "XObject",
                                                  "Pattern", "Properties", "Shading", "XObject"};

static void res_descr_reclaim(void *item)
{
    res_descr *d = (res_descr *) item;
    d->name = NULL;
    qev_src_loc_reset(&d->loc);
}

static void res_descr_release(void *context, void *item)
{
    res_descr *d = (res_descr *) item;
    vkc_free((vkc_core *) context, d->name);
    d->name = NULL;
}

static int res_descr_compare(const void *a, const void *b)
{
    return strcmp(((const res_descr *) a)->name, ((const res_descr *) b)->name);
}

/* Entries of one name in the order the dictionary gives them. */
static int res_descr_compare_seq(const void *a, const void *b)
{
    int r = res_descr_compare(a, b);
    if (r != 0) return r;
    int x = ((const res_descr *) a)->seq, y = ((const res_descr *) b)->seq;
    return x < y ? -1 : x > y;
}

static const vkc_ced res_descr_ced = {sizeof(res_descr), res_descr_reclaim, res_descr_release,
                                      res_descr_compare};

rvt_pctx *rvt_pctx_new(vkc_core *core)
{
    rvt_pctx *p = (rvt_pctx *) vkc_calloc(core, sizeof(rvt_pctx), "rvt_pctx_new");
    p->core = core;
    return p;
}

void rvt_pctx_delete(rvt_pctx *pctx)
{
    if (pctx == NULL) return;
    rvt_res_table_delete(pctx->cached);
    vkc_free(pctx->core, pctx);
}

rvt_res_table *rvt_pctx_lookup(rvt_pctx *pctx, const qev_fileloc *loc)
{
    if (pctx == NULL || pctx->cached == NULL) return NULL;
    return qev_src_equ_loc(&pctx->cached->resloc, loc) ? pctx->cached : NULL;
}

int rvt_pctx_offer(rvt_pctx *pctx, rvt_res_table *t)
{
    if (pctx == NULL || pctx->cached != NULL) return 0;
    pctx->cached = t;
    return 1;
}

int rvt_pctx_is_cached(rvt_pctx *pctx, const rvt_res_table *t)
{
    return pctx != NULL && t != NULL && pctx->cached == t;
}

rvt_res_table *rvt_res_table_new(vkc_core *core, const qev_fileloc *resloc)
{
    rvt_res_table *t = (rvt_res_table *) vkc_calloc(core, sizeof(rvt_res_table), "rvt_res_table_new");
    t->core = core;
    if (resloc != NULL) t->resloc = *resloc;
    return t;
}

void rvt_res_table_delete(rvt_res_table *t)
{
    if (t == NULL) return;
    for (int i = 0; i < RVT_NRESTYPES; i++)
        if (t->descr[i] != NULL) vkc_vtr_delete(t->descr[i]);
    vkc_free(t->core, t);
}

const qev_fileloc *rvt_res_table_resloc(const rvt_res_table *t)
{
    return &t->resloc;
}

/* Sorts the descriptors by name and keeps of each name its last entry, the
 * one the reader's lookup and the copies take. */
static void sort_last_entries(vkc_core *core, vkc_vtr *v)
{
    vkc_vtr_sort_c(v, res_descr_compare_seq);
    int n = vkc_vtr_size(v), kept = 0;
    for (int i = 0; i < n; i++) {
        res_descr *d = &vkc_vtr_at(v, i, res_descr);
        if (i + 1 < n && res_descr_compare(d, &vkc_vtr_at(v, i + 1, res_descr)) == 0) {
            vkc_free(core, d->name);
            d->name = NULL;
            continue;
        }
        if (kept != i) {
            vkc_vtr_at(v, kept, res_descr) = *d;
            d->name = NULL;
        }
        kept++;
    }
    vkc_vtr_resize(v, kept);
}

/* Reads the sub-dictionary of one type into a sorted descriptor vector.
 * Nothing raised here leaves a name copy behind: a descriptor owns its
 * name from the moment it is pushed. */
static void build_table(qev *q, rvt_res_table *t, int type)
{
    vkc_core *core = q->core;
    vkc_vtr_parms parms;
    vkc_vtr_dflt_parms(&parms);
    parms.chunk_size = 16;
    vkc_vtr *v = vkc_vtr_new(core, &res_descr_ced, core, &parms);
    t->descr[type] = v;
    vkc_logg_cond(core, 5, VKC_LC_RVTPAGE, "\t\t\tgenerate resource table\n");
    qev_src_set_loc(q, &t->resloc);
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict(q, rnames[type])) return;
    qev_src_deref(q, NULL);
    qev_src_get_loc(q, &t->subloc[type]);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    int tk = qev_src_ntok(q);
    while (tk != QEV_T_DICTEND) {
        if (tk != QEV_T_NAME) qev_error(q, 4356, NULL, NULL);
        res_descr *d = &vkc_vtr_push(v, res_descr);
        d->name = vkc_strdup2(core, qev_src_sval(q), qev_src_sval_len(q));
        d->seq = vkc_vtr_size(v);
        tk = qev_src_ntok(q);
        if (tk == QEV_T_DICTEND) {
            /* a last name without a value: the dictionary ends here */
            vkc_vtr_pop(v);
            break;
        }
        if (tk == QEV_T_NULL) {
            vkc_logg_cond(core, 1, VKC_LC_RVTPAGE, "\t%a resource '%a' is null object\n", rnames[type],
                          d->name);
            vkc_vtr_pop(v);
            tk = qev_src_ntok(q);
            continue;
        }
        if (tk == QEV_T_REF) {
            qev_fileloc behind;
            qev_src_deref(q, &behind);
            qev_src_get_loc(q, &d->loc);
            tk = qev_src_set_loc(q, &behind);
        } else {
            qev_src_get_loc(q, &d->loc);
            if (tk == QEV_T_DICTBEG || tk == QEV_T_ARRBEG) qev_src_skip_compound(q);
            tk = qev_src_ntok(q);
        }
        if (vkc_logg_is_enabled(core, 5, VKC_LC_RVTPAGE)) {
            vkc_logg(core, "\t\t\tset resource '%a' with loc ", d->name);
            qev_logg_loc(q, &d->loc, NULL, "\n");
        }
    }
    sort_last_entries(core, v);
}

int rvt_res_table_goto(qev *q, rvt_res_table *t, int type, const char *name)
{
    vkc_core *core = q->core;
    vkc_logg_cond(core, 5, VKC_LC_RVTPAGE, "\t\tsearch for %a resource '%a'\n", rnames[type], name);
    if (t->descr[type] == NULL) {
        if (!qev_src_loc_valid(&t->resloc)) {
            vkc_logg_cond(core, 5, VKC_LC_RVTPAGE, "\t\tno /Resources available\n");
            vkc_warning(core, 6350, name, NULL, NULL, NULL);
            return -1;
        }
        build_table(q, t, type);
    }
    res_descr key;
    key.name = (char *) name;
    int i = vkc_vtr_bsearch(t->descr[type], &key);
    if (i >= 0) {
        const res_descr *d = &vkc_vtr_at(t->descr[type], i, res_descr);
        if (vkc_logg_is_enabled(core, 5, VKC_LC_RVTPAGE)) {
            vkc_logg(core, "\t\tfound in resource table at %d with loc ", i);
            qev_logg_loc(q, &d->loc, NULL, "\n");
        }
        qev_src_set_loc(q, &d->loc);
        return i;
    }
    if (strncmp(name, "Default", 7) == 0) return -1;
    vkc_warning(core, 6350, name, NULL, NULL, NULL);
    return -1;
}
