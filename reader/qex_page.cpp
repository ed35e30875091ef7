/* Page tree of an input document: the walk at open that counts the pages
 * the kids lead to, lookup of page n by descending from /Root/Pages with a
 * binary search over each node's running sums, page numbers of object ids
 * (one pass over the walked tree), page boxes, the page matrix and
 * insertion of pages into the cached tree.
 * Owns the qev_page records kept in the reader's object cache; calls the
 * reader's object access (qev.h) and the core. */
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "qex_page.h"

#define VKC_UNIT "qex_page"

/* Most Pages nodes on one path from the root, for the walk at open and for
 * every lookup alike: a tree the walk accepts is one every lookup can
 * descend.  A deeper tree is refused when the document opens (4388, with
 * its depth), so no road reads a part of it the others cannot. */
#define QEV_PG_MAXDEPTH 1024

static const char *const pg_keys[QEV_PGK_COUNT] = {
    "ArtBox", "B", "BleedBox", "Contents", "Count", "CropBox", "Group", "Kids",
    "MediaBox", "Parent", "Resources", "Rotate", "Thumb", "TrimBox", "Type"};

static int pg_keyidx(const char *name)
{
    for (int i = 0; i < QEV_PGK_COUNT; i++)
        if (strcmp(pg_keys[i], name) == 0) return i;
    return -1;
}

/* ------------------------------------------------------------------------
 * Records and their cache procedures
 * ------------------------------------------------------------------------ */

static void pg_free(vkc_core *core, qev_page *pg)
{
    if (pg == NULL) return;
    vkc_free(core, pg->kids);
    vkc_free(core, pg);
}

static void pg_delete(qev *q, void *item) { pg_free(q->core, (qev_page *)item); }

static void pg_reset(qev *q, void *item)
{
    qev_page *pg = (qev_page *)item;
    int64_t id = pg->id;
    pg_free(q->core, pg);
    qev_src_put_cache(q, id, NULL);
}

const qev_rtti qev_page_rtti = {QEV_CACHE_PAGE, pg_reset, pg_delete, NULL};
const qev_rtti qev_pages_rtti = {QEV_CACHE_PAGES, NULL, pg_delete, NULL};

/* Fresh state of a record: a page without boxes, all locations invalid. */
static void pg_init(qev_page *pg, int64_t id)
{
    int32_t pgnum = pg->pgnum;
    memset(pg, 0, sizeof *pg);
    pg->rtti = &qev_page_rtti;
    pg->id = id;
    pg->parent = -1;
    pg->pgnum = pgnum;
    vkc_rect_init(&pg->mediabox, 0, 0, 612, 792);
}

static int pg_is_leaf(const qev_page *pg) { return (pg->state & QEV_PGS_LEAF) != 0; }
static int pg_is_placeholder(const qev_page *pg) { return (pg->state & QEV_PGS_PLACEHOLDER) != 0; }
static int pg_has(const qev_page *pg, int key)
{
    return (pg->flags & (QEV_PGK_BIT(key) | QEV_PGK_IBIT(key))) != 0;
}

static void pg_set_present(qev_page *pg, int key)
{
    pg->flags |= QEV_PGK_BIT(key);
    if (key == QEV_PGK_CropBox || key == QEV_PGK_MediaBox || key == QEV_PGK_Resources ||
        key == QEV_PGK_Rotate)
        pg->flags &= ~QEV_PGK_IBIT(key);
}

static void pg_kids_append(vkc_core *core, qev_page *pg, int64_t id, int32_t count, int at)
{
    if (pg->kids_loaded >= pg->kids_cap) {
        int64_t cap = (int64_t)pg->kids_cap + (pg->kids_cap < 16 ? 16 : pg->kids_cap / 2);
        if (cap > INT_MAX / (int64_t)sizeof(qev_pgkid)) cap = INT_MAX / (int64_t)sizeof(qev_pgkid);
        VKC_ASSERT(core, cap > pg->kids_loaded);
        pg->kids = (qev_pgkid *)vkc_realloc(core, pg->kids, (size_t)cap * sizeof(qev_pgkid),
                                            "zorv_qev_pg_kids_append");
        pg->kids_cap = (int32_t)cap;
    }
    if (at < 0 || at > pg->kids_loaded) at = pg->kids_loaded;
    /* A kid inserted before the end moves the kids behind it. */
    if (at < pg->kids_summed) pg->kids_summed = at;
    memmove(&pg->kids[at + 1], &pg->kids[at], (size_t)(pg->kids_loaded - at) * sizeof(qev_pgkid));
    pg->kids[at].id = id;
    pg->kids[at].count = count;
    pg->kids_loaded++;
    pg->kids_used = pg->kids_loaded;
}

/* Sets the page count of kid i; the running sums from it on are summed
 * again when next asked. */
static void pg_kid_set_count(qev_page *node, int32_t i, int32_t count)
{
    node->kids[i].count = count;
    if (i < node->kids_summed) node->kids_summed = i;
}

/* Brings the running sums of node's kids up to date: kids[i].upto is the
 * number of pages of kids 0 to i.  A kid is summed again only after a
 * count before it changed. */
static void pg_sum_kids(qev_page *node)
{
    int64_t upto = node->kids_summed > 0 ? node->kids[node->kids_summed - 1].upto : 0;
    for (int32_t i = node->kids_summed; i < node->kids_loaded; i++) {
        upto += node->kids[i].count;
        node->kids[i].upto = upto;
    }
    node->kids_summed = node->kids_loaded;
}

/* The first of node's summed kids whose running sum reaches page n of the
 * node (1 <= n <= the sum of the last kid): a binary search, so a lookup
 * costs the same wherever its page lies and whatever was asked before. */
static int32_t pg_kid_holding(const qev_page *node, int64_t n)
{
    int32_t lo = 0, hi = node->kids_loaded - 1;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (node->kids[mid].upto >= n) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

/* ------------------------------------------------------------------------
 * Parsing one node
 * ------------------------------------------------------------------------ */

/* Notes in behind the place after the value at the current token and
 * follows it when it is a reference. */
static void pg_enter_value(qev *q, qev_fileloc *behind)
{
    qev_fileloc here;
    qev_src_get_loc(q, &here);
    qev_src_skip_obj(q, NULL);
    qev_src_get_loc(q, behind);
    qev_src_set_loc(q, &here);
    if (qev_src_ctok(q) == QEV_T_REF) qev_src_deref(q, NULL);
}

/* Reads the box at the current value (references followed) and leaves the
 * source behind the value.  Returns 1, or 0 when the box is malformed and
 * soft (the error is then dropped unless it must always propagate). */
static int pg_read_box(qev *q, vkc_rect *r, qev_fileloc *valloc, int soft)
{
    qev_fileloc behind;
    pg_enter_value(q, &behind);
    if (valloc != NULL) qev_src_get_loc(q, valloc);

    double box[4];
    if (!soft) {
        qev_src_read_box(q, box);
    } else {
        VKC_TRY(q->core) { qev_src_read_box(q, box); }
        if (VKC_CATCH(q->core)) {
            qev_check_rethrow(q);
            qev_src_set_loc(q, &behind);
            return 0;
        }
    }
    vkc_rect_init(r, box[0], box[1], box[2], box[3]);
    vkc_rect_normalize(r);
    qev_src_set_loc(q, &behind);
    return 1;
}

/* Clips a present box to the MediaBox; a box that misses it or gets thinner
 * than 3 units becomes a 3 x 3 square at the MediaBox's lower-left corner. */
static void pg_clip_box(vkc_rect *box, const vkc_rect *media)
{
    vkc_rect out;
    if (!vkc_rect_norm_intersect(&out, box, media) || out.urx - out.llx < 3 ||
        out.ury - out.lly < 3)
        vkc_rect_init(&out, media->llx, media->lly, media->llx + 3, media->lly + 3);
    *box = out;
}

static void pg_finish_page(qev_page *pg)
{
    int ninh = 0;
    for (int k = 0; k < QEV_PGK_COUNT; k++)
        if (pg->flags & QEV_PGK_IBIT(k)) ninh++;
    pg->state = (uint8_t)((pg->state & ~QEV_PGS_NINHERIT) | (ninh & QEV_PGS_NINHERIT));
    if (!pg_has(pg, QEV_PGK_MediaBox)) vkc_rect_init(&pg->mediabox, 0, 0, 612, 792);
    if (pg->has_artbox) pg_clip_box(&pg->artbox, &pg->mediabox);
    if (pg->has_cropbox) pg_clip_box(&pg->cropbox, &pg->mediabox);
    if (pg->has_bleedbox) pg_clip_box(&pg->bleedbox, &pg->mediabox);
    if (pg->has_trimbox) pg_clip_box(&pg->trimbox, &pg->mediabox);
    const vkc_rect *vis = pg->has_cropbox ? &pg->cropbox : &pg->mediabox;
    double w = vis->urx - vis->llx, h = vis->ury - vis->lly;
    if (qev_pg_get_Rotate(pg) == 90 || qev_pg_get_Rotate(pg) == 270) {
        double t = w;
        w = h;
        h = t;
    }
    pg->width = w;
    pg->height = h;
}

/* Reads the /Count at the current value (a reference followed) and moves
 * behind it.  A count is only a claim, which the walk at open replaces by
 * the pages the kids lead to: a value no page count can be (negative, not
 * an integer, beyond 32 bits, no number) claims nothing and gives -1. */
static int32_t pg_eat_count(qev *q)
{
    qev_fileloc behind;
    pg_enter_value(q, &behind);
    int32_t c = -1;
    if (qev_src_ctok(q) == QEV_T_INT && qev_src_ival_valid(q)) {
        int64_t v = qev_src_off_t_val(q);
        if (v >= 0 && v <= INT_MAX) c = (int32_t)v;
    }
    qev_src_set_loc(q, &behind);
    return c;
}

/* /Type of a page-tree node as far as its kind goes. */
enum { PG_TYPE_NONE, PG_TYPE_PAGE, PG_TYPE_PAGES };

/* What a node's /Kids names, as far as its kind goes: nothing (no /Kids,
 * a null value, which is what a reference to an object the file lacks
 * reads as, or an array that is empty or holds only nulls), at least one
 * kid (a reference, or a dictionary written in place, which every road
 * reads as the object a reference would name), or junk: a value that is
 * no array (a number, a string, a name, a dictionary), or an array whose
 * entries include no kid but some junk (numbers, strings, names,
 * arrays). */
enum { PG_KIDS_NONE, PG_KIDS_SOME, PG_KIDS_JUNK };

/* Whether a node is a Pages node.  One whose kids include a kid is,
 * whatever its /Type says: other readers walk into it, so its kids are
 * pages of the document.  One whose /Kids holds only junk is a page
 * whatever its /Type and /Count say: it names no node to walk into, and
 * other readers count it as the one page its place in the tree claims, so
 * the pages after it keep their numbers.  Otherwise /Type decides, and
 * without a /Type a /Count makes a Pages node.  The order of the keys does
 * not matter. */
static int pg_kind_is_pages(int kids, int type, int hascount)
{
    if (kids == PG_KIDS_SOME) return 1;
    if (kids == PG_KIDS_JUNK) return 0;
    if (type != PG_TYPE_NONE) return type == PG_TYPE_PAGES;
    return hascount;
}

/* Reads the /Kids value at the current token (a reference followed): 1
 * when it is an array, with the place of its first entry in first, its
 * entries in n and what they name in *kids (PG_KIDS_*); 0 when it is no
 * array (null, or a reference to no object, included): the node then has
 * no kids, and *kids says junk.  A /Kids that is no array names no node to
 * walk into, as one holding only junk does, so both make a page. */
static int pg_scan_kids(qev *q, qev_fileloc *first, int64_t *n, int *kids)
{
    int64_t nkids = 0, njunk = 0;
    *n = 0;
    *kids = PG_KIDS_NONE;
    if (qev_src_ctok(q) == QEV_T_REF) qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) {
        *kids = PG_KIDS_JUNK;
        return 0;
    }
    qev_src_ntok(q);
    qev_src_get_loc(q, first);
    while (!qev_src_end_arr(q)) {
        ++*n;
        /* a kid in place is a kid as a reference is, so junk beside it
         * is passed over as beside references; only a kid in place is
         * read as kids, junk as the same entry among references is */
        int t = qev_src_ctok(q);
        if (t == QEV_T_REF || t == QEV_T_DICTBEG) ++nkids;
        else if (t != QEV_T_NULL) ++njunk;
        if (t == QEV_T_DICTBEG) qev_src_skip_kids(q);
        else qev_src_skip_obj(q, NULL);
    }
    *kids = nkids > 0 ? PG_KIDS_SOME : njunk > 0 ? PG_KIDS_JUNK : PG_KIDS_NONE;
    return 1;
}

int qev_pg_kid_at(qev *q, int64_t node, int64_t *id, int *gen)
{
    /* A kid written in place is read as the dictionary it is, under a
     * number of its own that its place keeps. */
    if (qev_src_ctok(q) == QEV_T_DICTBEG) {
        qev_fileloc at;
        qev_src_get_loc(q, &at);
        qev_src_skip_kids(q);
        *id = qev_src_place_new(q, &at, node);
        if (gen != NULL) *gen = 0;
        return 1;
    }
    if (qev_src_ctok(q) != QEV_T_REF) {
        qev_src_skip_obj(q, NULL);
        return 0;
    }
    *id = qev_src_off_t_val(q);
    if (gen != NULL) *gen = qev_src_ival1(q);
    qev_src_ntok(q);
    return *id != qev_src_get_props(q)->root_id;
}

/* Puts key at the end of the order of last entries (a key met again moves
 * there); returns the new number of keys in the order. */
static int pg_order_put(int *order, int n, int key)
{
    int j = 0;
    for (int i = 0; i < n; i++)
        if (order[i] != key) order[j++] = order[i];
    order[j++] = key;
    return j;
}

/* The keys of the node dictionary at the current token.  A key named more
 * than once counts with its last entry that has a value: vals receives
 * where each such entry stands, order the keys in the order of those
 * entries (*norder of them).  Returns the bits (QEV_PGK_BIT) of the keys
 * found; *bad is 0 when the scan reached the dictionary's end, else the
 * token that ended it. */
static int pg_scan_keys(qev *q, qev_fileloc *vals, int *order, int *norder, int *bad)
{
    int present = 0;
    *norder = 0;
    *bad = 0;
    for (qev_src_ntok(q); qev_src_ctok(q) != QEV_T_DICTEND;) {
        int t = qev_src_ctok(q);
        if (t != QEV_T_NAME) {
            *bad = t;
            return present;
        }
        int key = pg_keyidx(qev_src_sval(q));
        qev_src_ntok(q);
        /* a last key without a value: the dictionary ends at this ">>" */
        if (qev_src_ctok(q) == QEV_T_DICTEND) break;
        /* a null value is no value, but for /Kids: a /Kids that is no
         * array, null among them, names no node to walk into, and other
         * readers count the node as the page its place claims */
        if ((qev_src_ctok(q) == QEV_T_NULL && key != QEV_PGK_Kids) || key < 0) {
            qev_src_skip_obj(q, NULL);
            continue;
        }
        qev_src_get_loc(q, &vals[key]);
        present |= QEV_PGK_BIT(key);
        *norder = pg_order_put(order, *norder, key);
        if (key == QEV_PGK_Kids) qev_src_skip_kids(q);
        else qev_src_skip_obj(q, NULL);
    }
    return present;
}

/* Whether the node whose keys pg_scan_keys found (present, vals) is a
 * Pages node: the one reading of a node's kind for the walk at open, every
 * lookup, and so for the copy and the linearizer.  Only a /Kids array that
 * holds a kid (a reference or a dictionary in place) gives kids: a page
 * carrying /Kids [] stays a page, and
 * a node whose /Kids is no array (/Kids 5, /Kids (), /Kids null) or holds
 * only junk is one. */
static int pg_kind_of(qev *q, const qev_fileloc *vals, int present)
{
    int kids = PG_KIDS_NONE, type = PG_TYPE_NONE;
    if (present & QEV_PGK_BIT(QEV_PGK_Kids)) {
        qev_fileloc first;
        int64_t n;
        qev_src_set_loc(q, &vals[QEV_PGK_Kids]);
        pg_scan_kids(q, &first, &n, &kids);
    }
    if (present & QEV_PGK_BIT(QEV_PGK_Type)) {
        qev_src_set_loc(q, &vals[QEV_PGK_Type]);
        if (qev_src_ctok(q) == QEV_T_REF) qev_src_deref(q, NULL);
        if (qev_src_ctok(q) == QEV_T_NAME) {
            if (strcmp(qev_src_sval(q), "Pages") == 0) type = PG_TYPE_PAGES;
            else if (strcmp(qev_src_sval(q), "Page") == 0) type = PG_TYPE_PAGE;
        }
    }
    return pg_kind_is_pages(kids, type, (present & QEV_PGK_BIT(QEV_PGK_Count)) != 0);
}

/* Reads the value of the node's key at here into the record. */
static void pg_read_entry(qev *q, qev_page *pg, int key, const qev_fileloc *here)
{
    qev_src_set_loc(q, here);
    switch (key) {
    case QEV_PGK_ArtBox:
        pg->has_artbox = pg_read_box(q, &pg->artbox, NULL, 1);
        if (pg->has_artbox) pg_set_present(pg, key);
        break;
    case QEV_PGK_BleedBox:
        pg->has_bleedbox = pg_read_box(q, &pg->bleedbox, NULL, 1);
        if (pg->has_bleedbox) pg_set_present(pg, key);
        break;
    case QEV_PGK_TrimBox:
        pg->has_trimbox = pg_read_box(q, &pg->trimbox, NULL, 1);
        if (pg->has_trimbox) pg_set_present(pg, key);
        break;
    case QEV_PGK_CropBox: {
        vkc_rect r;
        qev_fileloc loc;
        if (pg_read_box(q, &r, &loc, 1)) {
            pg->has_cropbox = 1;
            pg->cropbox = r;
            pg->croploc = loc;
            pg_set_present(pg, key);
        }
        break;
    }
    case QEV_PGK_MediaBox:
        pg_read_box(q, &pg->mediabox, &pg->medialoc, 0);
        pg_set_present(pg, key);
        break;
    case QEV_PGK_B:
    case QEV_PGK_Contents:
    case QEV_PGK_Group:
    case QEV_PGK_Resources:
    case QEV_PGK_Thumb:
        if (key == QEV_PGK_B) pg->bloc = *here;
        else if (key == QEV_PGK_Contents) pg->contentsloc = *here;
        else if (key == QEV_PGK_Group) pg->grouploc = *here;
        else if (key == QEV_PGK_Resources) pg->resloc = *here;
        else pg->thumbloc = *here;
        pg_set_present(pg, key);
        qev_src_skip_obj(q, NULL);
        break;
    case QEV_PGK_Count: {
        int32_t c = pg_eat_count(q);
        if (c < 0)
            vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tpage tree node %ld: /Count is no page count\n",
                          (long)pg->id);
        pg->count = c < 0 ? 0 : c;
        pg_set_present(pg, key);
        break;
    }
    case QEV_PGK_Kids: {
        /* A value that is no array gives no kids: the node is a page
         * (pg_kind_of). */
        int64_t n;
        int kids;
        if (!pg_scan_kids(q, &pg->nextkid, &n, &kids)) break;
        if (n > INT_MAX) qev_format_error(q);
        pg->nkids = (int32_t)n;
        pg_set_present(pg, key);
        break;
    }
    case QEV_PGK_Rotate: {
        double r = vkc_normalize_degree(qev_src_eat_number(q));
        int quarter = 0;
        if (r == 90) quarter = 1;
        else if (r == 180) quarter = 2;
        else if (r == 270) quarter = 3;
        pg->state = (uint8_t)((pg->state & ~QEV_PGS_ROTMASK) | (quarter << QEV_PGS_ROTSHIFT));
        pg_set_present(pg, key);
        break;
    }
    case QEV_PGK_Type: {
        size_t len;
        const char *name = qev_src_eat_name(q, &len);
        if (strcmp(name, "Pages") != 0 && strcmp(name, "Page") != 0) qev_error(q, 4300, name, "page /Type");
        pg_set_present(pg, key);
        break;
    }
    default: /* Parent */
        pg_set_present(pg, key);
        qev_src_skip_obj(q, NULL);
        break;
    }
}

/* Parses node id.  rec: a placeholder to complete, or NULL for a fresh
 * record.  parent: the node it was reached from, or NULL for the root.
 * Returns the record (now cached), or NULL for a page that is not the wanted
 * one (wanted != 1), which is only counted.  *count receives the node's page
 * count. */
static qev_page *parse_pgtree_object(qev *q, qev_page *rec, const qev_page *parent, int wanted,
                                     int64_t id, int32_t *count)
{
    vkc_core *core = q->core;
    qev_page *made = rec != NULL ? NULL
                                 : (qev_page *)vkc_calloc(core, sizeof(qev_page),
                                                          "zorv_qev_parse_pgtree_object");
    qev_page *const pg = rec != NULL ? rec : made;
    qev_page *volatile fresh = made;
    pg_init(pg, id);
    qev_page *volatile result = NULL;
    volatile int32_t cnt = 1;

    VKC_TRY(core)
    {
        if (parent != NULL) {
            pg->parent = parent->id;
            pg->state = (uint8_t)((pg->state & ~QEV_PGS_ROTMASK) | (parent->state & QEV_PGS_ROTMASK));
            pg->mediabox = parent->mediabox;
            pg->medialoc = parent->medialoc;
            if (parent->has_cropbox) {
                pg->has_cropbox = 1;
                pg->cropbox = parent->cropbox;
                pg->croploc = parent->croploc;
            }
            pg->resloc = parent->resloc;
            static const int inh[4] = {QEV_PGK_CropBox, QEV_PGK_MediaBox, QEV_PGK_Resources,
                                       QEV_PGK_Rotate};
            for (int i = 0; i < 4; i++)
                if (pg_has(parent, inh[i])) pg->flags |= QEV_PGK_IBIT(inh[i]);
        }

        qev_src_goto_obj(q, id);
        if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
        pg->state |= QEV_PGS_LEAF;
        pg->count = 1;

        /* The keys are read first, each value where its last entry stands,
         * in the order of those entries. */
        qev_fileloc vals[QEV_PGK_COUNT];
        int order[QEV_PGK_COUNT];
        int norder, bad;
        int present = pg_scan_keys(q, vals, order, &norder, &bad);
        if (bad == QEV_T_EOF) qev_error(q, 4356, NULL, NULL);
        if (bad != 0) qev_error(q, 4342, NULL, NULL);
        int is_pages = pg_kind_of(q, vals, present);
        for (int i = 0; i < norder; i++) pg_read_entry(q, pg, order[i], &vals[order[i]]);
        if (is_pages && !(present & QEV_PGK_BIT(QEV_PGK_Count))) {
            /* /Count is only a claim: a node without one is counted by its
             * kids, as one whose claim no page count can be. */
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tpage tree node %ld: no /Count\n", (long)id);
            pg->count = 0;
        }

        if (!is_pages && wanted != 1) {
            cnt = 1; /* counted, not kept */
        } else if (is_pages) {
            pg->state &= (uint8_t)~QEV_PGS_LEAF;
            pg->rtti = &qev_pages_rtti;
            if (pg->nkids > 0) {
                int32_t cap = pg->nkids < 4096 ? pg->nkids : 4096;
                pg->kids = (qev_pgkid *)vkc_malloc(core, (size_t)cap * sizeof(qev_pgkid),
                                                   "zorv_qev_parse_pgtree_object");
                pg->kids_cap = cap;
            }
            cnt = pg->count;
            result = pg;
        } else {
            pg_finish_page(pg);
            pg->count = 1;
            cnt = 1;
            result = pg;
        }
        if (result != NULL) {
            pg->state &= (uint8_t)~QEV_PGS_PLACEHOLDER;
            if (fresh != NULL) qev_src_put_cache(q, id, pg);
            fresh = NULL;
        }
    }
    if (VKC_CATCH(core))
    {
        pg_free(core, fresh);
        if (rec != NULL) {
            vkc_free(core, rec->kids);
            rec->kids = NULL;
            rec->kids_cap = rec->kids_loaded = rec->kids_used = 0;
            rec->kids_summed = 0;
            rec->state |= QEV_PGS_PLACEHOLDER | QEV_PGS_LEAF;
        }
        vkc_rethrow(core);
    }
    if (fresh != NULL) pg_free(core, fresh); /* counted page */
    if (result == NULL && rec != NULL) rec->state |= QEV_PGS_PLACEHOLDER | QEV_PGS_LEAF;
    *count = cnt;
    return result;
}

/* ------------------------------------------------------------------------
 * Lookup by number
 * ------------------------------------------------------------------------ */

/* The root record of the page tree (parsed when needed) and the document's
 * page count; NULL when the catalog names no page tree or the tree has no
 * page. */
static qev_page *pg_get_root(qev *q, int wanted, int32_t *count)
{
    *count = 0;
    int64_t rootid = qev_src_get_pages_id(q);
    if (rootid <= 0) return NULL;
    qev_page *root = (qev_page *)qev_src_get_cache(q, rootid, QEV_CACHE_PAGE | QEV_CACHE_PAGES);
    if (root == NULL || pg_is_placeholder(root)) {
        root = parse_pgtree_object(q, root, NULL, wanted, rootid, count);
    } else {
        *count = root->count;
    }
    if (*count < 0) qev_format_error(q);
    return root;
}

int qev_pg_count(qev *q)
{
    int32_t count;
    pg_get_root(q, 1, &count);
    return count;
}

/* ------------------------------------------------------------------------
 * Counting the pages the kids lead to
 * ------------------------------------------------------------------------ */

/* The catalog's /Pages names page object pg itself: a Pages root is made
 * over it under a new number, so that every road reads and writes a page
 * tree other readers walk to the same page (one written as the file has it
 * leads them to no page).  The page inherits nothing from it. */
static void pg_make_root(qev *q, qev_page *pg)
{
    vkc_core *core = q->core;
    int64_t id = qev_xref_alloc_id(q);
    qev_page *root = (qev_page *)vkc_calloc(core, sizeof(qev_page), "zorv_qev_pg_make_root");
    pg_init(root, id);
    root->rtti = &qev_pages_rtti;
    root->state = 0;
    root->flags = QEV_PGK_BIT(QEV_PGK_Count) | QEV_PGK_BIT(QEV_PGK_Kids) | QEV_PGK_BIT(QEV_PGK_Type);
    root->count = 1;
    root->nkids = 1;
    qev_src_loc_reset(&root->nextkid);
    qev_src_put_cache(q, id, root); /* the cache owns it from here on */
    pg_kids_append(core, root, pg->id, 1, -1);
    pg->parent = id;
    q->src->pages_id = id;
    q->src->pages_made = id;
    q->src->pages_made_page = pg->id;
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tcatalog /Pages names page object %ld: Pages root %ld made over it\n",
                  (long)pg->id, (long)id);
}

int64_t qev_pg_made_root(qev *q, int64_t *page)
{
    if (q->src == NULL || q->src->pages_made == 0) return 0;
    if (page != NULL) *page = q->src->pages_made_page;
    return q->src->pages_made;
}

/* A set of object numbers met by the walk: bits below the table's dense
 * limit, a map above it, so that a file numbering its objects far above
 * its size costs memory for the numbers met only. */
typedef struct pg_idset_s {
    vkc_bitarr *bits;
    int64_t nbits;
    qev_idmap high;
} pg_idset;

static void pg_idset_make(qev *q, pg_idset *set, int64_t size)
{
    int64_t dense = qev_xref_dense_limit(q);
    set->nbits = size < dense ? size : dense;
    set->bits = vkc_bitarr_new(q->core, (size_t)set->nbits);
}

static int pg_idset_has(const pg_idset *set, int64_t n)
{
    if (n < set->nbits) return vkc_getbit(set->bits, (size_t)n);
    const int64_t *v = qev_idmap_find(&set->high, n);
    return v != NULL && *v != 0;
}

static void pg_idset_put(qev *q, pg_idset *set, int64_t n, int on)
{
    if (n >= set->nbits) {
        *qev_idmap_put(q->core, &set->high, n, on) = on;
    } else if (on) {
        vkc_setbit(set->bits, (size_t)n);
    } else {
        vkc_delbit(set->bits, (size_t)n);
    }
}

static void pg_idset_free(qev *q, pg_idset *set)
{
    vkc_free(q->core, set->bits);
    qev_idmap_free(q->core, &set->high);
}

typedef struct pg_count_s {
    int64_t *path;   /* the Pages nodes from the root down to the one walked */
    int depth;
    int cap;
    int64_t found;   /* pages met so far, in page order */
    int64_t dropped; /* kids that name no page object */
    pg_idset seen;    /* pages met so far */
    pg_idset nodes;   /* Pages nodes met so far */
    pg_idset onpath;  /* the Pages nodes on the path */
    int64_t nseen;    /* numbers the sets hold as bits (a map above) */
    int64_t shared;   /* a Pages node met twice, 0 while none is */
    int64_t catalog;  /* the catalog met as the tree's root, 0 while not */
    int maxdepth;     /* the deepest path met */
    int64_t *made;    /* the Pages nodes parsed, to forget when the walk fails */
    int nmade;
    int madecap;
} pg_count;

/* Frees what the walk allocated (its path, sets and list of records made). */
static void pg_count_free(qev *q, pg_count *wp)
{
    vkc_free(q->core, wp->path);
    pg_idset_free(q, &wp->seen);
    pg_idset_free(q, &wp->nodes);
    pg_idset_free(q, &wp->onpath);
    vkc_free(q->core, wp->made);
}

int qev_pg_kind(qev *q, int64_t id)
{
    if (!qev_src_goto_obj(q, id) || qev_src_ctok(q) != QEV_T_DICTBEG) return -1;
    qev_fileloc vals[QEV_PGK_COUNT];
    int order[QEV_PGK_COUNT];
    int norder, bad;
    int present = pg_scan_keys(q, vals, order, &norder, &bad);
    return pg_kind_of(q, vals, present);
}

/* Notes Pages node id among those the walk parsed, to forget when it
 * fails. */
static void pg_count_made(qev *q, pg_count *w, int64_t id)
{
    if (w->nmade == w->madecap) {
        int cap = w->madecap < 64 ? 64 : w->madecap * 2;
        w->made = (int64_t *)vkc_realloc(q->core, w->made, (size_t)cap * sizeof(int64_t),
                                         "zorv_qev_pg_count_pages");
        w->madecap = cap;
    }
    w->made[w->nmade++] = id;
}

/* Puts Pages node id on the path; a node lookups could not descend into
 * ends the walk as it would end them. */
static void pg_count_push(qev *q, pg_count *w, const qev_page *node)
{
    if (!(node->flags & QEV_PGK_BIT(QEV_PGK_Kids))) qev_error(q, 4366, "Kids", "page tree node");
    /* A path deeper than the limit is walked on, so that the refusal after
     * the walk names the tree's depth. */
    if (w->depth >= w->maxdepth) w->maxdepth = w->depth + 1;
    /* A Pages node met twice would count its pages twice, and a tree of
     * such nodes grows with every level: the tree is refused (4369, after
     * the walk). */
    if (node->id < 1) qev_format_error(q);
    if (pg_idset_has(&w->nodes, node->id)) {
        w->shared = node->id;
        qev_format_error(q);
    }
    pg_idset_put(q, &w->nodes, node->id, 1);
    pg_idset_put(q, &w->onpath, node->id, 1);
    if (w->depth == w->cap) {
        int cap = (int)vkc_grow_cap(w->cap, w->depth + 1, 64, INT_MAX);
        w->path = (int64_t *)vkc_realloc(q->core, w->path, (size_t)cap * sizeof(int64_t),
                                         "zorv_qev_pg_count_pages");
        w->cap = cap;
    }
    w->path[w->depth++] = node->id;
    pg_count_made(q, w, node->id);
}

/* Gives node's next kid the place of one page that no lookup can read:
 * every road that asks for it meets its error, and the kids after it keep
 * their numbers. */
static void pg_count_place(qev *q, pg_count *w, qev_page *node, int64_t id, const qev_fileloc *after)
{
    node->nextkid = *after;
    pg_kids_append(q->core, node, id, 1, -1);
    w->found++;
}

/* Reads the next kid of node into its kid list: a page counts 1, a Pages
 * node is parsed and put on the path, a kid that names no page object (or
 * no node at all, qev_pg_kid_at) is left out of the list and of /Kids.
 * The node's next kid location moves only when the kid is settled, so a
 * raise leaves it for a lookup to meet. */
static void pg_count_kid(qev *q, pg_count *w, qev_page *node)
{
    vkc_core *core = q->core;
    qev_src_set_loc(q, &node->nextkid);
    int64_t kidid = 0;
    int named = qev_pg_kid_at(q, node->id, &kidid, NULL);
    qev_fileloc after;
    qev_src_get_loc(q, &after);
    if (!named) {
        node->nextkid = after;
        node->nkids--;
        w->dropped++;
        return;
    }
    if (pg_idset_has(&w->onpath, kidid))
        qev_error(q, 4389, vkc_errprintf(core, "%lld", (long long)w->found + 1), NULL);
    qev_page *child = (qev_page *)qev_src_get_cache(q, kidid, QEV_CACHE_PAGE | QEV_CACHE_PAGES);
    if (child != NULL && !pg_is_placeholder(child) && !pg_is_leaf(child) && !pg_idset_has(&w->nodes, kidid)) {
        /* Read before the walk: its kid list holds the counts it claims.
         * It is read afresh. */
        qev_xref_cache_delete_objnum(q, kidid);
        child = NULL;
    }
    int kind;
    if (child != NULL && !pg_is_placeholder(child)) {
        kind = pg_is_leaf(child) ? 0 : 1;
    } else {
        kind = qev_pg_kind(q, kidid);
    }
    if (kind < 0) {
        node->nextkid = after;
        node->nkids--;
        w->dropped++;
        return;
    }
    if (kind == 0) {
        /* A page listed again is shown again: its later places get
         * numbers of their own that read as the page, so that every place
         * is a page object of its own (one object cannot be two pages of a
         * linearized file, nor two places of a tree walked by number). */
        if (pg_idset_has(&w->seen, kidid)) {
            kidid = qev_src_alias_new(q, kidid);
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tpage object %ld listed again, read as %ld\n",
                          (long)qev_src_alias_of(q, kidid), (long)kidid);
        } else {
            pg_idset_put(q, &w->seen, kidid, 1);
        }
        node->nextkid = after;
        pg_kids_append(core, node, kidid, 1, -1);
        w->found++;
        return;
    }
    int32_t c = 1;
    if (child == NULL || pg_is_placeholder(child))
        child = parse_pgtree_object(q, child, node, 2, kidid, &c);
    if (child != NULL && !pg_is_leaf(child) && !(child->flags & QEV_PGK_BIT(QEV_PGK_Kids))) {
        /* A Pages node without /Kids (none, or null) names no kid: other
         * readers show it as a page, the lookups raise 4366 there. */
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tpage tree node %ld: no /Kids\n", (long)kidid);
        pg_count_made(q, w, kidid);
        pg_count_place(q, w, node, kidid, &after);
        return;
    }
    node->nextkid = after;
    pg_kids_append(core, node, kidid, c, -1);
    if (child == NULL) {
        w->found++;
        return;
    }
    pg_count_push(q, w, child);
}

/* Walks the tree below root, each kid once, and gives every Pages node
 * the number of pages its kids lead to (node and kid list). */
static void pg_count_walk(qev *q, pg_count *w, qev_page *root)
{
    vkc_core *core = q->core;
    pg_count_push(q, w, root);
    while (w->depth > 0) {
        qev_page *node = (qev_page *)qev_src_get_cache(q, w->path[w->depth - 1], QEV_CACHE_PAGES);
        VKC_ASSERT(core, node != NULL);
        if (node->kids_loaded < node->nkids) {
            pg_count_kid(q, w, node);
            continue;
        }
        /* The node's count and its kids' running sums, summed once here
         * for every lookup. */
        node->kids_summed = 0;
        pg_sum_kids(node);
        int64_t sum = node->kids_loaded > 0 ? node->kids[node->kids_loaded - 1].upto : 0;
        if (sum > INT_MAX) qev_format_error(q);
        if (sum != node->count)
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\tpage tree node %ld: /Count %d, %d pages found\n",
                          (long)node->id, node->count, (int)sum);
        node->count = (int32_t)sum;
        pg_idset_put(q, &w->onpath, node->id, 0);
        w->depth--;
        if (w->depth > 0) {
            qev_page *parent =
                (qev_page *)qev_src_get_cache(q, w->path[w->depth - 1], QEV_CACHE_PAGES);
            VKC_ASSERT(core, parent != NULL && parent->kids_loaded > 0 &&
                                 parent->kids[parent->kids_loaded - 1].id == node->id);
            pg_kid_set_count(parent, parent->kids_loaded - 1, node->count);
        }
    }
}

int qev_pg_count_pages(qev *q, int limit, int *claimed)
{
    vkc_core *core = q->core;
    pg_count w;
    memset(&w, 0, sizeof w);
    pg_count *volatile wp = &w;
    volatile int count = -1;

    *claimed = 0;
    if (qev_src_goto_path(q, "/Root/Pages/Count")) {
        int32_t c = pg_eat_count(q);
        if (c > 0) *claimed = c;
    }
    int64_t rootid = qev_src_get_pages_id(q);
    VKC_TRY(core)
    {
        /* A root read before the walk holds the counts it claims: it is
         * read afresh. */
        if (rootid > 0 && rootid == qev_src_get_props(q)->root_id) {
            wp->catalog = rootid;
            qev_format_error(q);
        }
        qev_page *old = rootid > 0 ? (qev_page *)qev_src_get_cache(q, rootid, QEV_CACHE_PAGE | QEV_CACHE_PAGES)
                                   : NULL;
        if (old != NULL && !pg_is_placeholder(old) && !pg_is_leaf(old))
            qev_xref_cache_delete_objnum(q, rootid);
        int32_t c;
        qev_page *root = pg_get_root(q, 1, &c);
        if (root != NULL && pg_is_leaf(root)) pg_make_root(q, root);
        if (root != NULL && !pg_is_leaf(root)) {
            wp->nseen = qev_xref_size(q);
            pg_idset_make(q, &wp->seen, wp->nseen);
            pg_idset_make(q, &wp->nodes, wp->nseen);
            pg_idset_make(q, &wp->onpath, wp->nseen);
            pg_count_walk(q, wp, root);
            c = root->count;
        }
        count = c;
    }
    if (VKC_CATCH(core)) {
        /* A tree that loops or breaks is forgotten as the file has it:
         * lookups meet the fault as they would have, and a copy writes its
         * nodes as they are. */
        if (qev_needs_rethrow(q)) {
            pg_count_free(q, wp);
            vkc_rethrow(core);
        }
        qev_src_recover(q);
        for (int i = 0; i < wp->nmade; i++) qev_xref_cache_delete_objnum(q, wp->made[i]);
        if (rootid > 0) qev_xref_cache_delete_objnum(q, rootid);
        wp->dropped = 0;
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tpage tree unreadable after page %lld\n",
                      (long long)wp->found);
    }
    /* The walk's record is read through wp: it changed after the try
     * level was opened. */
    pg_count_free(q, wp);
    if (wp->catalog > 0) {
        /* The catalog read as the root of its own tree would be written as
         * a Pages node or a page: no road can read such a tree.  As a kid
         * it is only left out (qev_pg_kid_at). */
        qev_src_go_root(q);
        qev_error(q, 4385, vkc_errprintf(core, "%lld", (long long)wp->catalog), NULL);
    }
    if (wp->maxdepth > QEV_PG_MAXDEPTH) {
        qev_src_goto_path(q, "/Root/Pages");
        qev_error(q, 4388, vkc_errprintf(core, "%d", wp->maxdepth),
                  vkc_errprintf(core, "%d", QEV_PG_MAXDEPTH));
    }
    if (wp->shared > 0) {
        /* Every road refuses such a tree: counting each place as a page
         * would multiply what the file holds. */
        qev_src_goto_obj(q, wp->shared);
        qev_error(q, 4369, vkc_errprintf(core, "%lld", (long long)wp->shared), NULL);
    }
    if (wp->dropped > 0) {
        qev_src_goto_path(q, "/Root/Pages");
        qev_warning(q, 4368, vkc_errprintf(core, "%lld", (long long)wp->dropped), NULL);
    }
    if (count >= 0) {
        q->src->pages_walked = 1;
        if (count != *claimed) {
            qev_src_goto_path(q, "/Root/Pages/Count");
            qev_warning(q, 4300, vkc_errprintf(core, "%d", *claimed), "page tree /Count");
        }
        return count;
    }
    if (*claimed < limit) return *claimed;
    return wp->found < limit ? (int)wp->found : limit;
}

/* The kid of node that holds page *rest of the node (counted from 1), with
 * *rest made the page's number within that kid; NULL when no kid holds it.
 * Kids read before are found by a binary search over their running sums,
 * so a lookup costs the same in any order; kids not read yet (in a tree the
 * walk at open could not read) are read on until one holds the page. */
static qev_page *pg_kid_of_page(qev *q, qev_page *node, int64_t *rest, int n)
{
    vkc_core *core = q->core;
    pg_sum_kids(node);
    int64_t loaded = node->kids_loaded > 0 ? node->kids[node->kids_loaded - 1].upto : 0;
    if (*rest <= loaded) {
        qev_pgkid kid = node->kids[pg_kid_holding(node, *rest)];
        *rest -= kid.upto - kid.count;
        vkc_logg_cond(core, 3, VKC_LC_QEV, "\tget_page: page %d in kid %ld of %ld\n", n, (long)kid.id,
                      (long)node->id);
        qev_page *child = (qev_page *)qev_src_get_cache(q, kid.id, QEV_CACHE_PAGE | QEV_CACHE_PAGES);
        if (child == NULL || pg_is_placeholder(child)) {
            int32_t c;
            child = parse_pgtree_object(q, child, node, *rest == 1 ? 1 : 2, kid.id, &c);
        }
        return child;
    }
    *rest -= loaded;
    while (node->kids_loaded < node->nkids) {
        if (vkc_logg_is_enabled(core, 3, VKC_LC_QEV))
            qev_logg_loc(q, &node->nextkid, "\tget_page: retrieving new kids from loc ", "\n");
        qev_src_set_loc(q, &node->nextkid);
        int64_t kidid = 0;
        int named = qev_pg_kid_at(q, node->id, &kidid, NULL);
        qev_src_get_loc(q, &node->nextkid);
        if (!named) { /* names no node: left out, as the walk leaves it */
            node->nkids--;
            continue;
        }

        int32_t c = 1;
        qev_page *child = (qev_page *)qev_src_get_cache(q, kidid, QEV_CACHE_PAGE | QEV_CACHE_PAGES);
        if (child == NULL || pg_is_placeholder(child))
            child = parse_pgtree_object(q, child, node, *rest == 1 ? 1 : 2, kidid, &c);
        else
            c = child->count;
        if (c < 0) qev_format_error(q);
        pg_kids_append(core, node, kidid, c, -1);
        vkc_logg_cond(core, 3, VKC_LC_QEV, "\tget_page: got new page object %ld with n_pages %d pgnum %d\n",
                      (long)kidid, c, n);
        if (c < *rest) {
            *rest -= c;
            continue;
        }
        return child;
    }
    return NULL;
}

qev_page *qev_get_page(qev *q, int n)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, n >= 1);
    int32_t count;
    qev_page *node = pg_get_root(q, n, &count);
    if (node == NULL || count == 0) return NULL;

    /* Every Pages node the lookup enters gets its stamp: a kid that leads
     * back to one of them ends the lookup at once (one step, whatever the
     * depth), and so does a path deeper than the walk at open accepts.
     * Each step goes one level deeper, so no count of steps is needed. */
    int64_t stamp = ++q->src->pages_stamp;
    int depth = 1;
    int64_t rest = n;
    node->stamp = stamp;

    for (;;) {
        vkc_logg_cond(core, 3, VKC_LC_QEV, "\tget_page: pgnum %d oid %ld parent oid %ld depth %d\n", n,
                      (long)node->id, (long)node->parent, depth);
        if (pg_is_leaf(node)) {
            if (rest != 1) return NULL;
            node->pgnum = n;
            return node;
        }
        if (!(node->flags & QEV_PGK_BIT(QEV_PGK_Kids))) {
            qev_src_goto_obj(q, node->id);
            qev_error(q, 4366, "Kids", "page tree node");
        }
        if (node->count < rest) {
            vkc_logg_cond(core, 3, VKC_LC_QEV,
                          "\tget_page: number of pages %d in subtree is smaller than number of "
                          "remaining pages %lld\n",
                          node->count, (long long)rest);
            return NULL;
        }
        qev_page *next = pg_kid_of_page(q, node, &rest, n);
        if (next == NULL) return NULL;
        if (!pg_is_leaf(next)) {
            if (next->stamp == stamp) qev_error(q, 4389, vkc_errprintf(core, "%d", n), NULL);
            if (++depth > QEV_PG_MAXDEPTH)
                qev_error(q, 4388, vkc_errprintf(core, "%d", depth), vkc_errprintf(core, "%d", QEV_PG_MAXDEPTH));
            next->stamp = stamp;
        }
        node = next;
    }
}

/* ------------------------------------------------------------------------
 * Page numbers of object ids
 * ------------------------------------------------------------------------ */

/* Numbers the pages of the tree the walk at open read in one pass over its
 * cached nodes, depth first: kid i of a node holds the pages after those of
 * the kids before it, the order every lookup descends by, and each place
 * of a page listed twice has a number of its own.  A kid with a Pages
 * record is a Pages node, any other a page (its count is 1); a Pages node
 * without /Kids holds a place but no page. */
static void pg_number_tree(qev *q, qev_idmap *nums)
{
    struct {
        const qev_page *node;
        int32_t next;
    } stack[QEV_PG_MAXDEPTH];
    const qev_page *root = (const qev_page *)qev_src_get_cache(q, qev_src_get_pages_id(q), QEV_CACHE_PAGES);
    if (root == NULL) return;
    int depth = 0;
    int64_t k = 0;
    stack[depth].node = root;
    stack[depth++].next = 0;
    while (depth > 0) {
        const qev_page *node = stack[depth - 1].node;
        if (stack[depth - 1].next >= node->kids_loaded) {
            depth--;
            continue;
        }
        qev_pgkid kid = node->kids[stack[depth - 1].next++];
        qev_rtti **item =
            (qev_rtti **)qev_src_get_cache(q, kid.id, QEV_CACHE_PAGE | QEV_CACHE_PAGES | QEV_CACHE_COS);
        if (item != NULL && (*item)->type == QEV_CACHE_PAGES) {
            const qev_page *kidnode = (const qev_page *)item;
            if (!(kidnode->flags & QEV_PGK_BIT(QEV_PGK_Kids))) { /* a place, no page */
                k += kid.count;
                continue;
            }
            /* the walk refused a deeper tree */
            if (depth >= QEV_PG_MAXDEPTH) qev_format_error(q);
            stack[depth].node = kidnode;
            stack[depth++].next = 0;
            continue;
        }
        k += kid.count;
        if (kid.count == 1 && kid.id >= 0 && k <= INT_MAX) *qev_idmap_put(q->core, nums, kid.id, k) = k;
    }
}

/* Page numbers of object ids, so that the number of a page object is the
 * one under which pages[n] answers it: after the walk at open the one pass
 * over the tree it read; a tree the walk could not read is numbered by
 * looking every page up, so that it meets the same fault on both roads.
 * The numbers are mapped, not held in an array indexed by object number:
 * a page may have any number the file gives. */
void qev_pg_loadnums(qev *q)
{
    if (q->pagenums_loaded) return;
    qev_source *s = q->src;
    qev_idmap_free(q->core, &s->pagenums);
    if (s->pages_walked) {
        pg_number_tree(q, &s->pagenums);
    } else {
        int count = qev_src_get_props(q)->pagecount;
        for (int k = 1; k <= count; k++) {
            qev_page *pg = qev_get_page(q, k);
            if (pg != NULL && pg->id >= 0) *qev_idmap_put(q->core, &s->pagenums, pg->id, k) = k;
        }
    }
    q->pagenums_loaded = 1;
}

int qev_pg_walked(qev *q)
{
    return q->src != NULL && q->src->pages_walked;
}

int qev_pg_walked_page(qev *q, int64_t id)
{
    if (q->src == NULL || !q->src->pages_walked) return 0;
    return qev_pg_oid2num(q, id) > 0;
}

int qev_pg_oid2num(qev *q, int64_t id)
{
    if (!q->pagenums_loaded) qev_pg_loadnums(q);
    const int64_t *k = id >= 1 ? qev_idmap_find(&q->src->pagenums, id) : NULL;
    return k != NULL && *k != 0 ? (int) *k : -1;
}

/* ------------------------------------------------------------------------
 * Boxes, rotation, matrix
 * ------------------------------------------------------------------------ */

int qev_pg_getbox(qev *q, vkc_rect *rect, const qev_page *pg, int boxtype)
{
    const vkc_rect *vis = pg->has_cropbox ? &pg->cropbox : &pg->mediabox;
    switch (boxtype) {
    case QEV_BOX_VISIBLE:
        *rect = *vis;
        return 0;
    case QEV_BOX_ART:
        *rect = pg->has_artbox ? pg->artbox : *vis;
        return pg->has_artbox;
    case QEV_BOX_BLEED:
        *rect = pg->has_bleedbox ? pg->bleedbox : *vis;
        return pg->has_bleedbox;
    case QEV_BOX_TRIM:
        *rect = pg->has_trimbox ? pg->trimbox : *vis;
        return pg->has_trimbox;
    case QEV_BOX_CROP:
        *rect = pg->has_cropbox ? pg->cropbox : pg->mediabox;
        return pg->has_cropbox;
    case QEV_BOX_MEDIA:
        *rect = pg->mediabox;
        return 1;
    default:
        VKC_ASSERT(q->core, 0);
        return 0;
    }
}

int qev_pg_get_Rotate(const qev_page *pg)
{
    return ((pg->state & QEV_PGS_ROTMASK) >> QEV_PGS_ROTSHIFT) * 90;
}

void qev_pg_matrix(qev *q, vkc_matrix *m, const qev_page *pg, int boxtype, vkc_rect *rect,
                   double extrarot)
{
    double total = vkc_normalize_degree((double)qev_pg_get_Rotate(pg) + extrarot);
    vkc_rect r;
    if (rect != NULL) {
        if (total == 90 || total == 270) {
            double t = rect->llx;
            rect->llx = rect->lly;
            rect->lly = t;
            t = rect->urx;
            rect->urx = rect->ury;
            rect->ury = t;
        }
        r = *rect;
    } else {
        qev_pg_getbox(q, &r, pg, boxtype);
    }
    double w = r.urx - r.llx, h = r.ury - r.lly;
    if (total == 90) {
        *m = vkc_matrix{0, -1, 1, 0, -r.lly, w + r.llx};
    } else if (total == 180) {
        *m = vkc_matrix{-1, 0, 0, -1, w + r.llx, h + r.lly};
    } else if (total == 270) {
        *m = vkc_matrix{0, 1, -1, 0, h + r.lly, -r.llx};
    } else {
        *m = vkc_matrix{1, 0, 0, 1, -r.llx, -r.lly};
    }
}

/* ------------------------------------------------------------------------
 * Inserting pages
 * ------------------------------------------------------------------------ */

static int pg_find_kid(const qev_page *node, int64_t id)
{
    for (int32_t i = 0; i < node->kids_loaded; i++)
        if (node->kids[i].id == id) return i;
    return -1;
}

int64_t qev_insert_page(qev *q, int64_t id, int n)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, n >= 0);
    qev_page *pg = qev_get_page(q, n == 0 ? 1 : n);
    if (pg == NULL) qev_format_error(q);
    qev_page *parent = (qev_page *)qev_src_get_cache(q, pg->parent, QEV_CACHE_PAGES);
    if (parent == NULL) qev_format_error(q);
    int at = pg_find_kid(parent, pg->id);
    if (at < 0) qev_format_error(q);
    if (parent->nkids == INT_MAX || parent->count == INT_MAX) qev_format_error(q);
    pg_kids_append(core, parent, id, 0, n > 0 ? at + 1 : at);
    parent->nkids++;
    q->pagenums_loaded = 0; /* the pages behind it move on */

    /* Raise the counts on the way up; the parent chain follows parse order,
     * the bound only guards against a corrupted cache. */
    int64_t child = id;
    qev_page *node = parent;
    for (int64_t guard = qev_xref_size(q) + 1; guard > 0; guard--) {
        int k = pg_find_kid(node, child);
        if (k < 0) qev_format_error(q);
        if (node->count == INT_MAX || node->kids[k].count == INT_MAX) qev_format_error(q);
        pg_kid_set_count(node, k, node->kids[k].count + 1);
        node->count++;
        node->flags |= QEV_PG_CHANGED;
        if (node->parent == -1) return parent->id;
        child = node->id;
        node = (qev_page *)qev_src_get_cache(q, node->parent, QEV_CACHE_PAGES);
        if (node == NULL) qev_format_error(q);
    }
    qev_format_error(q);
}

/* ===================================================================== */
/* Annotation appearances                                                  */
/* ===================================================================== */

static int annot_ignored(qev *q, const qev_fileloc *annot, const char *reason)
{
    if (vkc_logg_is_enabled(q->core, 1, VKC_LC_QEV)) {
        vkc_logg(q->core, "%s", reason);
        qev_logg_loc(q, annot, "", ")\n");
    }
    return 0;
}

/* Whether the dictionary at the current token is a stream's; the reader
 * stays at the dictionary. */
static int at_stream(qev *q)
{
    if (qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    qev_src_skip_obj(q, NULL);
    int stream = qev_src_ctok(q) == QEV_T_STREAM;
    qev_src_set_loc(q, &dict);
    return stream;
}

/* An annotation is drawn from its normal appearance stream only when it is
 * visible and both its /Rect and its transformed /BBox have an area. */
int qev_goto_annot_appearance_stream(qev *q, vkc_rect *rect, vkc_matrix *matrix, vkc_rect *tbox)
{
    vkc_core *core = q->core;
    qev_fileloc annot;
    qev_src_get_loc(q, &annot);
    if (vkc_logg_is_enabled(core, 2, VKC_LC_QEV)) qev_logg_loc(q, &annot, "\tChecking annotation (", ")\n");
    if (!qev_src_search_dict(q, "Rect"))
        return annot_ignored(q, &annot, "\tIgnoring annotation because of missing /Rect (");
    if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    double r[4];
    qev_src_read_box(q, r);
    if (r[2] - r[0] <= 0 || r[3] - r[1] <= 0)
        return annot_ignored(q, &annot, "\tIgnoring annotation because of degenerated /Rect (");
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\tAnnotation normalized /Rect = %.2f %.2f %.2f %.2f\n", r[0],
                  r[1], r[2], r[3]);
    qev_src_set_loc(q, &annot);
    if (qev_src_search_dict(q, "F") && qev_isnumber(qev_src_ctok(q))) {
        /* a value no flag word holds (negative, fractional beyond 32 bits,
         * huge) sets no flag; converting it would be undefined */
        double fv = qev_src_rval(q);
        unsigned flags = fv >= 0 && fv < 4294967296.0 ? (unsigned) fv : 0u;
        if (flags & (1u | 2u | 32u)) {
            vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\tAnnotation flags: %u\n", flags);
            return annot_ignored(q, &annot, "\tIgnoring annotation because it is invisible (");
        }
    }
    /* /AS picks a state only when /N is a dictionary of states: a single
     * normal appearance stream (signature widgets, push buttons) stands
     * whatever /AS says. */
    char path[300];
    snprintf(path, sizeof path, "AP/N");
    qev_src_set_loc(q, &annot);
    int single = qev_src_goto_path(q, path) && at_stream(q);
    qev_src_set_loc(q, &annot);
    if (!single && qev_src_search_dict(q, "AS") && qev_src_ctok(q) == QEV_T_NAME && qev_src_sval_len(q) < 250)
        snprintf(path, sizeof path, "AP/N/%s", qev_src_sval(q));
    qev_src_set_loc(q, &annot);
    if (!qev_src_goto_path(q, path) || qev_src_ctok(q) != QEV_T_DICTBEG) {
        if (vkc_logg_is_enabled(core, 1, VKC_LC_QEV)) {
            vkc_logg(core, "\tIgnoring annotation because appearance dictionary is not found under '%s' ",
                     path);
            qev_logg_loc(q, &annot, "(", ")\n");
        }
        return 0;
    }
    qev_fileloc stm;
    qev_src_get_loc(q, &stm);
    if (!qev_src_search_dict(q, "BBox") || qev_src_ctok(q) != QEV_T_ARRBEG)
        return annot_ignored(
            q, &annot,
            "\tIgnoring annotation because required /BBox entry is missing in appearance stream dictionary (");
    double b[4];
    qev_src_read_box(q, b);
    vkc_matrix m = {1, 0, 0, 1, 0, 0};
    qev_src_set_loc(q, &stm);
    if (qev_src_search_dict(q, "Matrix") && qev_src_ctok(q) == QEV_T_ARRBEG) {
        double v[6];
        qev_src_read_matrix(q, v);
        m = {v[0], v[1], v[2], v[3], v[4], v[5]};
    }
    vkc_rect bbox, t;
    vkc_rect_init(&bbox, b[0], b[1], b[2], b[3]);
    vkc_rect_transform(&m, &bbox, &t);
    vkc_rect_normalize(&t);
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\tAnnotation /BBox = %.2f %.2f %.2f %.2f\n", b[0], b[1], b[2],
                  b[3]);
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\t\tAnnotation TAB = %.2f %.2f %.2f %.2f\n", t.llx, t.lly, t.urx,
                  t.ury);
    if (t.urx - t.llx <= 0.001 || t.ury - t.lly <= 0.001)
        return annot_ignored(q, &annot, "\tIgnoring annotation because transformed /BBox is degenerated (");
    qev_src_set_loc(q, &stm);
    if (rect != NULL) vkc_rect_init(rect, r[0], r[1], r[2], r[3]);
    if (matrix != NULL) *matrix = m;
    if (tbox != NULL) *tbox = t;
    return 1;
}
