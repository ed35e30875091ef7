/* The content iterator (rvt_page): walks the instructions of a page's
 * content, or of one appearance stream, through nested environments (the
 * content itself and the forms, tiling patterns and transparency groups the
 * caller enters), each with its own instruction parser and resource table.
 * Content errors end only the environment they occur in.  Owns rvt_page.
 * Calls rvx_parse, rvx_doc, the reader and the core. */
#include <string.h>

#include "vkc.h"
#include "rvx.h"

// Walks the instructions of a content stream through a stack of environments held in
// env[0..level], where a level of -1 means none is open. rvt_contents_new opens level 0 with a
// resource table that is shared through the page context. The enter functions push one more level
// over a form, pattern or group stream. rvt_page_get_instr reads from the top level only; when
// that level runs dry it pops it, answering RVT_T_ENDENV for a nested level and RVT_T_EOD once
// level 0 ends. The operand and resource accessors all act on the top level and assert that one is
// open.
#define VKC_UNIT "rvx_page"

// One environment: the parser of a stream and the resource table that names in that stream are
// looked up in.
typedef struct rvt_env_s {
    rvt_prs *prs;
    rvt_res_table *table;
} rvt_env;

struct rvt_page_s {
    qev *q;
    vkc_core *core;
    rvt_env env[RVT_MAXLEVELS];
    // Index of the top environment; -1 before the first environment opens and after level 0 has
    // ended.
    int level;
    // The last value rvt_page_get_instr answered; the enter functions check it to know which
    // operator the caller is acting on.
    int last;
    // Implicit colour-space flag gathered from level 0 when it ends, read through
    // rvt_page_get_implicit_cs.
    int implicit;
    // Implicit flag of the nested environment that ended most recently; it is overwritten at each
    // RVT_T_ENDENV.
    int ended_implicit;
};

// Tables that the page context has cached are shared and stay with it; any other table belongs to
// its level and is deleted here.
static void drop_table(rvt_page *it, rvt_res_table *t)
{
    if (!rvt_pctx_is_cached(it->q->pctx, t)) rvt_res_table_delete(t);
}

/* Opens an environment over stream (taken over: closed on failure) with
 * the given table, or a new one for resloc. */
static void open_env(rvt_page *it, qev_istr *stream, rvt_res_table *table, const qev_fileloc *resloc)
{
    vkc_core *core = it->core;
    // The limit is one below RVT_MAXLEVELS because level is raised afterwards: from level
    // RVT_MAXLEVELS-2 the push reaches RVT_MAXLEVELS-1, the last slot. The stream and table are
    // released before the error is reported.
    if (it->level >= RVT_MAXLEVELS - 1) {
        qev_istr_close(stream);
        if (table != NULL) drop_table(it, table);
        vkc_error(core, 6360, vkc_errprintf(core, "%d", RVT_MAXLEVELS), NULL, NULL, NULL);
    }
    int fill = 0, stroke = 0;
    // The new parser starts from whether the parent had explicitly set a fill or stroke colour
    // space at its current save level, so colour set before a Do is not later counted as implicit
    // inside the form.
    if (it->level >= 0) {
        fill = rvt_prs_get_explicit_fill_cs(it->env[it->level].prs);
        stroke = rvt_prs_get_explicit_stroke_cs(it->env[it->level].prs);
    }
    // volatile, so the values written inside VKC_TRY are still valid in the catch branch.
    rvt_prs *volatile prs = NULL;
    rvt_res_table *volatile tab = table;
    VKC_TRY(core)
    {
        prs = rvt_prs_new(it->q, stream, fill, stroke);
        if (tab == NULL) tab = rvt_res_table_new(core, resloc);
    }
    // When rvt_prs_new fails it closes the stream itself, and prs stays NULL. When only the table
    // creation fails, deleting prs closes the stream through its scanner. The caller's table is
    // dropped either way.
    if (VKC_CATCH(core)) {
        rvt_prs_delete(prs);
        if (table != NULL) drop_table(it, table);
        vkc_rethrow(core);
    }
    // The level is raised only after both parts exist, so a failure leaves the iterator as it was.
    it->level++;
    it->env[it->level].prs = prs;
    it->env[it->level].table = tab;
}

rvt_page *rvt_contents_new(qev *q, const qev_fileloc *contents, const qev_fileloc *resources)
{
    vkc_core *core = q->core;
    int unsupported = 0;
    // A NULL stream is an error only when it is flagged unsupported; otherwise the caller gets
    // NULL and no iterator.
    qev_istr *s = qev_istr_contents(q, contents, &unsupported, 1);
    if (s == NULL) {
        if (unsupported) vkc_error(core, 6300, NULL, NULL, NULL, NULL);
        return NULL;
    }
    rvt_page *volatile it = NULL;
    VKC_TRY(core) { it = (rvt_page *) vkc_calloc(core, sizeof(rvt_page), "rvt_contents_new"); }
    if (VKC_CATCH(core)) {
        qev_istr_close(s);
        vkc_rethrow(core);
    }
    it->q = q;
    it->core = core;
    // Until the first instruction, last is RVT_T_EOD, so an enter call made too early fails its
    // assertion.
    it->level = -1;
    it->last = RVT_T_EOD;
    volatile int handed = 0; /* open_env owns the stream, also when it fails */
    VKC_TRY(core)
    {
        // The table for the page resources is looked up in the page context first. A new table is
        // offered to the context, and drop_table later spares it if the context keeps it.
        rvt_res_table *t = rvt_pctx_lookup(q->pctx, resources);
        if (t == NULL) {
            t = rvt_res_table_new(core, resources);
            rvt_pctx_offer(q->pctx, t);
        }
        // Set just before open_env, which closes the stream on any failure of its own; the catch
        // branch must not close it a second time.
        handed = 1;
        open_env(it, s, t, NULL);
    }
    if (VKC_CATCH(core)) {
        rvt_page_delete(it); /* holds no level yet when the stream was not handed over */
        if (!handed) qev_istr_close(s);
        vkc_rethrow(core);
    }
    if (vkc_logg_is_enabled(core, 2, VKC_LC_RVTPAGE)) {
        qev_logg_loc(q, contents, "\trvt_contents_new: contents {", "}, ");
        qev_logg_loc(q, resources, "resources {", "}: ");
        vkc_logg(core, "returns rvt_page %p\n", (void *) it);
    }
    return it;
}

rvt_page *rvt_page_new(qev *q, const qev_page *pg)
{
    // May return NULL in the same cases as rvt_contents_new.
    rvt_page *it = rvt_contents_new(q, &pg->contentsloc, &pg->resloc);
    vkc_logg_cond(q->core, 1, VKC_LC_RVTPAGE, "\trvt_page_new: opening pageno=%d, returns rvt_page %p\n",
                  (int) pg->pgnum, (void *) it);
    return it;
}

void rvt_page_delete(rvt_page *it)
{
    if (it == NULL) return;
    vkc_core *core = it->core;
    vkc_logg_cond(core, 1, VKC_LC_RVTPAGE, "\trvt_page_delete: closing rvt_page %p\n", (void *) it);
    /* Closing a level's stream may raise: every level and the record are
     * released all the same, and the error is raised at the end. */
    volatile int failed = 0;
    // Levels are released from the top down, and each slot is cleared before its parser is
    // deleted.
    for (; it->level >= 0; it->level--) {
        rvt_prs *prs = it->env[it->level].prs;
        it->env[it->level].prs = NULL;
        drop_table(it, it->env[it->level].table);
        it->env[it->level].table = NULL;
        VKC_TRY(core) { rvt_prs_delete(prs); }
        if (VKC_CATCH(core)) failed = 1;
    }
    vkc_free(core, it);
    if (failed) vkc_rethrow(core);
}

int rvt_page_get_instr(rvt_page *it)
{
    vkc_core *core = it->core;
    // Calling again after RVT_T_EOD (level -1) fails this assertion.
    if (it->level < 0 || it->env[it->level].prs == NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    rvt_prs *prs = it->env[it->level].prs;
    volatile int t = RVT_T_EOD;
    VKC_TRY(core) { t = rvt_prs_get_instr(prs); }
    // Errors that vkc_needs_rethrow marks are passed on. Any other content error becomes a warning
    // and is treated as the end of this environment only, so the parent goes on reading.
    if (VKC_CATCH(core)) {
        if (vkc_needs_rethrow(core)) vkc_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        t = RVT_T_EOD;
    }
    // Example: when a form at level 1 ends, its implicit flag goes to the level-0 parser and to
    // ended_implicit, level drops to 0 and RVT_T_ENDENV is returned; the next call continues in
    // the page content.
    if (t != RVT_T_EOD) return it->last = t;
    int flag = rvt_prs_get_implicit_cs(prs);
    int ended = it->level;
    it->env[ended].prs = NULL; /* before the delete, which may raise */
    rvt_prs_delete(prs);
    drop_table(it, it->env[ended].table);
    it->env[ended].table = NULL;
    it->level--;
    if (ended == 0) {
        it->implicit |= flag;
        return it->last = RVT_T_EOD;
    }
    // The parent parser takes on the flag, so that its own end passes it on upward in turn.
    rvt_prs_propagate_implicit_cs(it->env[it->level].prs, flag);
    it->ended_implicit = flag;
    vkc_logg_cond(core, 1, VKC_LC_RVTPAGE, "\tend of XObject/Pattern (level %d)\n", ended);
    return it->last = RVT_T_ENDENV;
}

static rvt_prs *cur_prs(rvt_page *it)
{
    // After level 0 has ended, every operand accessor fails this assertion.
    if (it->level < 0) vkc_assert_failed(it->core, VKC_UNIT, __LINE__);
    return it->env[it->level].prs;
}

int rvt_page_argc(rvt_page *it) { return rvt_prs_argc(cur_prs(it)); }
int rvt_page_type(rvt_page *it, int i) { return rvt_prs_type(cur_prs(it), i); }
const char *rvt_page_cptr(rvt_page *it, int i) { return rvt_prs_cptr(cur_prs(it), i); }
const qev_fileloc *rvt_page_locval(rvt_page *it, int i) { return rvt_prs_locval(cur_prs(it), i); }
int rvt_page_get_implicit_cs(rvt_page *it) { return it->implicit; }
int rvt_page_level(rvt_page *it) { return it->level; }

int rvt_page_has_resources(rvt_page *it)
{
    // Answers 0 with no level open instead of asserting.
    return it->level >= 0 && qev_src_loc_valid(rvt_res_table_resloc(it->env[it->level].table));
}

const qev_fileloc *rvt_page_resloc(rvt_page *it)
{
    if (it->level < 0) vkc_assert_failed(it->core, VKC_UNIT, __LINE__);
    return rvt_res_table_resloc(it->env[it->level].table);
}

int rvt_page_goto_res(rvt_page *it, int type, const char *name)
{
    if (it->level < 0) vkc_assert_failed(it->core, VKC_UNIT, __LINE__);
    return rvt_res_table_goto(it->q, it->env[it->level].table, type, name);
}

/* The /Resources of the form or pattern at loc, else the parent's. */
static void form_resources(rvt_page *it, const qev_fileloc *loc, qev_fileloc *resloc)
{
    qev *q = it->q;
    qev_src_set_loc(q, loc);
    // When the key is found the reader is left on its value, which get_loc records; a form without
    // /Resources uses the table of the environment that called it.
    if (qev_src_search_dict(q, "Resources"))
        qev_src_get_loc(q, resloc);
    else
        *resloc = *rvt_res_table_resloc(it->env[it->level].table);
}

/* Whether the /Subtype of the dictionary at loc is the name want; 4302
 * when it has none. */
static int subtype_is(rvt_page *it, const qev_fileloc *loc, const char *want)
{
    qev *q = it->q;
    qev_src_set_loc(q, loc);
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict(q, "Subtype")) qev_format_error(q);
    return qev_src_ctok(q) == QEV_T_NAME && strcmp(qev_src_sval(q), want) == 0;
}

static qev_istr *open_stream(rvt_page *it, const qev_fileloc *loc)
{
    qev *q = it->q;
    // A stream object begins with its dictionary; any other object gives NULL and nothing is
    // opened. qev_istr_open opens at the reader's current position, which set_loc has just moved
    // there.
    if (qev_src_set_loc(q, loc) != QEV_T_DICTBEG) return NULL;
    return qev_istr_open(q, 0);
}

// Answers 0 for an image, 1 when a form was entered, 2 when the named resource is missing or its
// /Subtype is not the name Image or Form, and -1 when the form is not a stream. It must follow a
// Do, and loc receives the place of the XObject.
int rvt_page_enter_xobj(rvt_page *it, qev_fileloc *loc)
{
    qev *q = it->q;
    if (it->last != RVT_OP_Do || it->level < 0) vkc_assert_failed(it->core, VKC_UNIT, __LINE__);
    if (rvt_page_goto_res(it, 7, rvt_page_cptr(it, 0)) < 0) return 2;
    qev_src_get_loc(q, loc);
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict(q, "Subtype")) qev_format_error(q);
    if (qev_src_ctok(q) != QEV_T_NAME) return 2;
    if (strcmp(qev_src_sval(q), "Image") == 0) return 0;
    if (strcmp(qev_src_sval(q), "Form") != 0) return 2;
    qev_istr *s = open_stream(it, loc);
    if (s == NULL) return -1;
    qev_fileloc resloc;
    // form_resources may raise before open_env has taken the stream, so the stream is closed here.
    VKC_TRY(it->core) { form_resources(it, loc, &resloc); }
    if (VKC_CATCH(it->core)) {
        qev_istr_close(s);
        vkc_rethrow(it->core);
    }
    open_env(it, s, NULL, &resloc);
    vkc_logg_cond(it->core, 1, VKC_LC_RVTPAGE, "\tenter Form XObject (level %d)\n", it->level);
    return 1;
}

// After SCN or scn the last operand names the pattern, which is looked up to fill loc; after any
// other operator the caller's loc is used. Unlike a form, a pattern must have /Resources. Answers
// 0 when the object is not a stream and 1 when the pattern was entered.
int rvt_page_enter_pattern(rvt_page *it, qev_fileloc *loc)
{
    qev *q = it->q;
    if (it->level < 0) vkc_assert_failed(it->core, VKC_UNIT, __LINE__);
    if (it->last == RVT_OP_SCN || it->last == RVT_OP_scn) {
        int n = rvt_page_argc(it);
        if (n < 1) qev_format_error(q);
        if (rvt_page_goto_res(it, 4, rvt_page_cptr(it, n - 1)) < 0) qev_format_error(q);
        qev_src_get_loc(q, loc);
    }
    qev_src_set_loc(q, loc);
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict(q, "Resources")) qev_format_error(q);
    qev_fileloc resloc;
    qev_src_get_loc(q, &resloc);
    qev_istr *s = open_stream(it, loc);
    if (s == NULL) return 0;
    open_env(it, s, NULL, &resloc);
    vkc_logg_cond(it->core, 1, VKC_LC_RVTPAGE, "\tenter pattern (level %d)\n", it->level);
    return 1;
}

int rvt_page_enter_gstate_form_xobj(rvt_page *it)
{
    qev *q = it->q;
    // The form is taken from the reader's current position after a gs; its /Subtype must be Form.
    if (it->last != RVT_OP_gs || it->level < 0) vkc_assert_failed(it->core, VKC_UNIT, __LINE__);
    qev_fileloc loc;
    qev_src_get_loc(q, &loc);
    if (!subtype_is(it, &loc, "Form")) qev_format_error(q);
    qev_istr *s = open_stream(it, &loc);
    if (s == NULL) return -1;
    qev_fileloc resloc;
    VKC_TRY(it->core) { form_resources(it, &loc, &resloc); }
    if (VKC_CATCH(it->core)) {
        qev_istr_close(s);
        vkc_rethrow(it->core);
    }
    open_env(it, s, NULL, &resloc);
    vkc_logg_cond(it->core, 1, VKC_LC_RVTPAGE, "\tenter Transparency Group Form XObject (level %d)\n",
                  it->level);
    return 1;
}

int64_t rvt_page_run_key(rvt_page *it)
{
    if (it->level < 0) vkc_assert_failed(it->core, VKC_UNIT, __LINE__);
    const qev_fileloc *r = rvt_res_table_resloc(it->env[it->level].table);
    rvt_prs *p = it->env[it->level].prs;
    /* the key stands for the place of the resources: keyed, so that no
     * file can choose two places whose keys agree */
    uint64_t h = qev_src_loc_hash(r);
    /* below 2^62: non-negative, with room for one more bit */
    uint64_t key = ((h >> 4) << 2) | (uint64_t) (rvt_prs_get_explicit_fill_cs(p) << 1) |
                   (uint64_t) rvt_prs_get_explicit_stroke_cs(p);
    // Example: if h >> 4 is 5, fill is explicit and stroke is not, the key is (5 << 2) | 2 = 22.
    // Keys for the same resources differ by the explicit-colour state of the current parser.
    return (int64_t) key;
}

int rvt_page_ended_implicit(rvt_page *it)
{
    // Stays unchanged until the next nested environment ends.
    return it->ended_implicit;
}

void rvt_page_add_implicit(rvt_page *it, int flag)
{
    // Does nothing when no level is open.
    if (it->level >= 0) rvt_prs_propagate_implicit_cs(it->env[it->level].prs, flag);
}
