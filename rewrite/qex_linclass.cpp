/* Classification of the linearizer: which parts of the output reach each
 * input object (the catalog's keys, the Info dictionary, each page and its
 * thumbnail) and, from that, the part of the file it is written in, as
 * ISO 32000-1 Annex F lays the file out.  The walks follow the references
 * the copier will write, with an explicit work list, never recursion.
 * Owns nothing beyond the linearizer record; calls the reader, the page
 * tree and the Info list. */
#include <string.h>

#include "qex_linint.h"
#include "qex_copy.h"
#include "qex_page.h"

#define VKC_UNIT "qex_linclass"

/* The next token.  The walks read no string's text, so strings are taken
 * as the file stores them: a signature's /Contents is stored unencrypted
 * in an encrypted file and would not decrypt. */
static int next_tok(qev *q)
{
    return qev_src_ntok_plain(q);
}

/* Who a walk records as the user of the objects it reaches. */
enum { W_PAGE, W_THUMB, W_OPENDOC, W_OUTLINES, W_OTHERS, W_NEEDED };

typedef struct walk_s {
    int kind;
    int k;     /* the page of W_PAGE and W_THUMB */
    int group; /* LIN_G_* of W_OTHERS */
} walk;

/* Catalog keys read when the document opens; their objects go before the
 * first page. */
static const char *const opendoc_keys[] = {"ViewerPreferences", "PageMode", "Threads",
                                           "OpenAction", "AcroForm", NULL};

/* Catalog keys whose objects form a group of their own in the last part. */
static const struct {
    const char *key;
    int group;
} group_keys[] = {{"Pages", LIN_G_PAGES},        {"Dests", LIN_G_DESTS},
                  {"Names", LIN_G_DESTS},        {"StructTreeRoot", LIN_G_STRUCT},
                  {"PageLabels", LIN_G_LABELS},  {NULL, 0}};

/* The entries a Pages node may pass down; linearized output has them on
 * the pages only. */
static const char *const inheritable_keys[] = {"Resources", "MediaBox", "CropBox", "Rotate", NULL};

/* Keys of a page dictionary the page writer writes itself (the parent from
 * the page tree, the inherited entries pushed down) or leaves out (/Kids
 * and /Count, which make no Pages node of a page); /Thumb is walked as the
 * thumbnail's. */
static const char *const page_own_keys[] = {"Type",   "Resources", "MediaBox", "CropBox", "Rotate",
                                            "Parent", "Kids",      "Count",    NULL};

static int in_list(const char *const *list, const char *key)
{
    for (int i = 0; list[i] != NULL; i++)
        if (strcmp(list[i], key) == 0) return 1;
    return 0;
}

/* The entry of a thread dictionary that leads to its information
 * dictionary, the head of the thread group. */
static int is_thread_info_key(const char *key)
{
    return strcmp(key, "I") == 0;
}

int qex_lin_is_inheritable(const char *key)
{
    return in_list(inheritable_keys, key);
}

int qex_lin_is_page_own_key(const char *key)
{
    return in_list(page_own_keys, key);
}

/* Keys of a Pages node the tree writer writes itself or leaves out. */
static const char *const tree_keys[] = {"Type", "Count", "Parent", "Kids", NULL};

int qex_lin_is_tree_key(const char *key)
{
    return in_list(tree_keys, key) || in_list(inheritable_keys, key);
}

/* ===================================================================== */
/* References into the work list                                           */
/* ===================================================================== */

/* A reference the copier writes: to the object it is redirected to, never
 * to an excluded one.  A work-list entry is the object number shifted left
 * once, the low bit set for an array element: a reader takes a dictionary
 * entry that refers to a null object for an absent entry (the object is
 * nobody's), while an array element keeps its place (and its object). */
static void push_ref_at(qex_lin *lin, int64_t id, int inarray)
{
    qev *q = lin->q;
    int64_t t = qev_src_redirect(q, id);

    if (t < 1 || t >= lin->n) {
        /* The copier still writes the reference: it leads to a null. */
        lin->need_null = 1;
        return;
    }
    if (qev_src_is_excl(q, t)) return;
    qex_lin_vec_push(lin->core, &lin->stack, t * 2 + (inarray ? 1 : 0));
}

static void push_ref(qex_lin *lin, int64_t id)
{
    push_ref_at(lin, id, 0);
}

static void push_cb(void *ctx, int64_t id)
{
    push_ref((qex_lin *)ctx, id);
}

/* Pushes every reference of the value at the current token and moves past
 * it.  Nesting is followed with a small stack of its own; a value the
 * copier would refuse ends the scan (the copier then raises).  Of a key a
 * dictionary names more than once, only the entry the copier writes is
 * read (its last one that has a value). */
#define SCAN_MAXDEPTH (QEV_COPY_MAXDEPTH + 2)

/* Ends the key counts of the dictionaries still open in a scan. */
static void scan_close(qex_lin *lin, const unsigned char *frames, int depth)
{
    for (int i = 0; i < depth; i++)
        if (frames[i] == 'd') qev_copy_keys_end(&lin->scankeys[i]);
}

static void scan_value(qex_lin *lin)
{
    qev *q = lin->q;
    unsigned char frames[SCAN_MAXDEPTH]; /* 'a' array, 'd' dictionary */
    int depth = 0;

    for (;;) {
        int t = qev_src_ctok(q);
        if (depth > 0 && frames[depth - 1] == 'd') {
            if (t == QEV_T_DICTEND) {
                qev_copy_keys_end(&lin->scankeys[depth - 1]);
                next_tok(q);
                if (--depth == 0) return;
                continue;
            }
            if (t != QEV_T_NAME) {
                scan_close(lin, frames, depth);
                return;
            }
            if (qev_copy_skip_taken(q, &lin->scankeys[depth - 1])) continue;
            t = next_tok(q);
        } else if (depth > 0 && t == QEV_T_ARREND) {
            next_tok(q);
            if (--depth == 0) return;
            continue;
        }
        switch (t) {
        case QEV_T_REF:
            push_ref_at(lin, qev_src_off_t_val(q), depth > 0 && frames[depth - 1] == 'a');
            next_tok(q);
            break;
        case QEV_T_ARRBEG:
        case QEV_T_DICTBEG:
            if (depth == SCAN_MAXDEPTH) {
                scan_close(lin, frames, depth);
                return;
            }
            frames[depth++] = t == QEV_T_ARRBEG ? 'a' : 'd';
            next_tok(q);
            if (t == QEV_T_DICTBEG) {
                if (lin->scankeys == NULL)
                    lin->scankeys = (qev_copy_keys *)vkc_calloc(lin->core, SCAN_MAXDEPTH * sizeof(qev_copy_keys),
                                                                "qex_lin_scan_value");
                qev_copy_keys_begin(q, &lin->scankeys[depth - 1]);
            }
            continue;
        case QEV_T_INT:
        case QEV_T_REAL:
        case QEV_T_STRING:
        case QEV_T_NAME:
        case QEV_T_TRUE:
        case QEV_T_FALSE:
        case QEV_T_NULL:
        case QEV_T_OTHER:
            next_tok(q);
            break;
        default:
            scan_close(lin, frames, depth);
            return;
        }
        if (depth == 0) return;
    }
}

/* Whether the current token is the name text. */
static int at_name(qev *q, const char *text)
{
    return qev_src_ctok(q) == QEV_T_NAME && strcmp(qev_src_sval(q), text) == 0;
}

/* ===================================================================== */
/* What the writers write of one object                                    */
/* ===================================================================== */

/* The entries of dictionary object id whose keys skip_key does not pick. */
static void scan_dict_entries(qex_lin *lin, int64_t id, int (*skip_key)(const char *key))
{
    qev *q = lin->q;

    if (!qev_src_goto_obj(q, id) || qev_src_ctok(q) != QEV_T_DICTBEG) return;
    next_tok(q);
    qev_copy_keys keys;
    qev_copy_keys_begin(q, &keys);
    while (qev_src_ctok(q) == QEV_T_NAME) {
        if (qev_copy_skip_taken(q, &keys)) continue;
        int skip = skip_key(qev_src_sval(q));
        next_tok(q);
        if (skip)
            qev_src_skip_obj(q, NULL); /* a node's /Kids: nested kids at one step */
        else
            scan_value(lin);
    }
    qev_copy_keys_end(&keys);
}

/* A Pages node outside the page tree the pages were found in: its entries
 * without the inheritable ones. */
static void scan_pages_dict(qex_lin *lin, int64_t id)
{
    scan_dict_entries(lin, id, qex_lin_is_inheritable);
}

/* A node of the page tree as the pages were found: its parent and kids,
 * and its entries other than those of the tree's structure and the
 * inheritable ones. */
static void scan_tree_node(qex_lin *lin, const qex_lin_node *node)
{
    if (node->parent > 0) push_ref(lin, node->parent);
    for (int64_t i = 0; i < node->kids.n; i++) push_ref(lin, node->kids.v[i]);
    scan_dict_entries(lin, node->id, qex_lin_is_tree_key);
}

/* An object the copier copies as it is (a stream's /Length excepted, which
 * it writes as a number), without the dictionary entries whose keys skip_key
 * picks (none when it is NULL).  Notes the kind of object in o. */
static void scan_generic(qex_lin *lin, qex_lin_obj *o, int (*skip_key)(const char *key))
{
    qev *q = lin->q;
    int64_t lenref = -1;

    if (qev_src_ctok(q) != QEV_T_DICTBEG) {
        scan_value(lin);
        return;
    }
    next_tok(q);
    qev_copy_keys keys;
    qev_copy_keys_begin(q, &keys);
    while (qev_src_ctok(q) == QEV_T_NAME) {
        if (qev_copy_skip_taken(q, &keys)) continue;
        const char *key = qev_src_sval(q);
        int islength = strcmp(key, "Length") == 0;
        int istype = strcmp(key, "Type") == 0;
        int skip = skip_key != NULL && skip_key(key);
        next_tok(q);
        if (skip) {
            qev_src_skip_obj(q, NULL);
            continue;
        }
        if (istype && at_name(q, "Page")) o->flags |= LIN_F_PAGELIKE;
        if (istype && at_name(q, "Pages")) o->flags |= LIN_F_PAGESNODE;
        if (islength && qev_src_ctok(q) == QEV_T_REF) {
            lenref = qev_src_off_t_val(q);
            next_tok(q);
            continue;
        }
        scan_value(lin);
    }
    qev_copy_keys_end(&keys);
    if (qev_src_ctok(q) != QEV_T_DICTEND) return;
    next_tok(q);
    if (qev_src_ctok(q) == QEV_T_STREAM) {
        o->flags |= LIN_F_STREAM;
        o->flags &= ~(uint32_t)(LIN_F_PAGELIKE | LIN_F_PAGESNODE);
    } else if (lenref >= 0) {
        push_ref(lin, lenref);
    }
}

/* The dictionary the catalog writer writes in place of a reference (the
 * form and the extensions): its entries but the skipped ones. */
static void scan_inline_dict(qex_lin *lin, const char *const *skip)
{
    qev *q = lin->q;
    qev_fileloc behind;
    int isref = qev_src_ctok(q) == QEV_T_REF;

    if (isref) qev_src_deref(q, &behind);
    if (qev_src_ctok(q) == QEV_T_DICTBEG) {
        next_tok(q);
        qev_copy_keys keys;
        qev_copy_keys_begin(q, &keys);
        while (qev_src_ctok(q) == QEV_T_NAME) {
            if (qev_copy_skip_taken(q, &keys)) continue;
            int drop = in_list(skip, qev_src_sval(q));
            next_tok(q);
            if (drop)
                qev_src_skip_obj(q, NULL);
            else
                scan_value(lin);
        }
        qev_copy_keys_end(&keys);
        if (qev_src_ctok(q) == QEV_T_DICTEND) next_tok(q);
    } else if (!isref) {
        qev_src_skip_obj(q, NULL);
    }
    if (isref) qev_src_set_loc(q, &behind);
}

static const char *const acroform_skip[] = {"SigFlags", NULL};
static const char *const extensions_skip[] = {"ADBE", "ESIC", NULL};
static const char *const catalog_dropped[] = {"DSS", "Version", NULL};

/* The catalog as the catalog writer writes it: /DSS and /Version dropped,
 * /AcroForm (unless given up) and /Extensions written in place.  With
 * perkey each entry's references are walked by the user its key stands for;
 * without, they stay in the work list of the walk that reached the
 * catalog. */
static void run_walk(qex_lin *lin, const walk *w);

static walk catalog_key_walk(const char *key)
{
    walk w = {W_OTHERS, 0, LIN_G_OTHER};
    if (in_list(opendoc_keys, key)) {
        w.kind = W_OPENDOC;
    } else if (strcmp(key, "Outlines") == 0) {
        w.kind = W_OUTLINES;
    } else {
        for (int i = 0; group_keys[i].key != NULL; i++)
            if (strcmp(group_keys[i].key, key) == 0) w.group = group_keys[i].group;
    }
    return w;
}

static void scan_catalog(qex_lin *lin, int perkey)
{
    qev *q = lin->q;
    char key[128];

    if (!qev_src_goto_obj(q, lin->root_id) || qev_src_ctok(q) != QEV_T_DICTBEG) return;
    next_tok(q);
    qev_copy_keys keys;
    qev_copy_keys_begin(q, &keys);
    while (qev_src_ctok(q) == QEV_T_NAME) {
        if (qev_copy_skip_taken(q, &keys)) continue;
        snprintf(key, sizeof key, "%s", qev_src_sval(q));
        next_tok(q);
        if (in_list(catalog_dropped, key) ||
            (strcmp(key, "AcroForm") == 0 && lin->job->drop_acroform)) {
            qev_src_skip_obj(q, NULL);
            continue;
        }
        int64_t mark = lin->stack.n;
        walk w = catalog_key_walk(key);
        int made = strcmp(key, "Pages") == 0 && qev_pg_made_root(q, NULL) > 0;
        if (perkey && w.kind == W_OTHERS && qev_src_ctok(q) == QEV_T_REF &&
            lin->group_root[w.group] == 0)
            lin->group_root[w.group] = made ? lin->pages_id : qev_src_redirect(q, qev_src_off_t_val(q));
        if (made) {
            /* The catalog writer names the root made over the page. */
            qev_src_skip_obj(q, NULL);
            push_ref(lin, lin->pages_id);
        } else if (strcmp(key, "AcroForm") == 0)
            scan_inline_dict(lin, acroform_skip);
        else if (strcmp(key, "Extensions") == 0)
            scan_inline_dict(lin, extensions_skip);
        else
            scan_value(lin);
        if (!perkey || lin->stack.n == mark) continue;
        qev_fileloc here;
        qev_src_get_loc(q, &here);
        run_walk(lin, &w);
        qev_src_set_loc(q, &here);
    }
    qev_copy_keys_end(&keys);
}

/* Reads object id and pushes the references its writer writes; notes its
 * kind in o. */
static void scan_object(qex_lin *lin, int64_t id, qex_lin_obj *o)
{
    qev *q = lin->q;

    o->flags |= LIN_F_KNOWN;
    if (id == lin->root_id) {
        scan_catalog(lin, 0);
        return;
    }
    if (o->flags & LIN_F_XMP) return;
    if (lin->nodeof[id] > 0) {
        o->flags |= LIN_F_PAGESNODE;
        scan_tree_node(lin, &lin->nodes[lin->nodeof[id] - 1]);
        return;
    }
    /* An object the input lacks (a free entry, one its object stream does
     * not hold) is written nowhere: once looked up, every reference to it
     * reads as null, which the copier writes as null or leaves out. */
    if (!qev_src_goto_obj(q, id)) {
        o->flags |= LIN_F_MISSING;
        return;
    }
    if (qev_src_ctok(q) == QEV_T_INT) {
        o->flags |= LIN_F_INT;
        return;
    }
    if (qev_src_ctok(q) == QEV_T_NULL) {
        o->flags |= LIN_F_NULL;
        return;
    }
    int64_t mark = lin->stack.n;
    /* A thread's /I was walked for the thread group before. */
    scan_generic(lin, o, (o->flags & LIN_F_THREAD) ? is_thread_info_key : NULL);
    if (o->flags & LIN_F_PAGESNODE) {
        /* Read again without the entries it passes down. */
        lin->stack.n = mark;
        scan_pages_dict(lin, id);
    }
}

/* ===================================================================== */
/* Recording a user                                                        */
/* ===================================================================== */

static void add_shared(qex_lin *lin, int page, int64_t id)
{
    qex_lin_vec_push(lin->core, &lin->shared, page);
    qex_lin_vec_push(lin->core, &lin->shared, id);
}

/* Objects whose part is settled whoever else reaches them, and so are the
 * objects below them: the catalog-side groups before the first page. */
static int settled(const qex_lin *lin, const qex_lin_obj *o)
{
    return !lin->outlines_first && (o->flags & (LIN_F_OUTLINES | LIN_F_OPENDOC)) != 0;
}

/* Records the walk's user on o; 1 when that is news, so that the objects
 * below it must be visited too. */
static int record(qex_lin *lin, const walk *w, int64_t id, qex_lin_obj *o)
{
    switch (w->kind) {
    case W_PAGE:
        if (o->stamp == w->k) return 0;
        o->stamp = w->k;
        if (settled(lin, o)) return 0;
        if (w->k == 1) {
            o->flags |= LIN_F_FIRSTPAGE;
            return 1;
        }
        /* The first page and the outlines written with it are walked
         * before: an object they share with this page is known here.  One
         * shared later by a second page is added for both when that page
         * comes. */
        if ((o->flags & LIN_F_FIRSTPAGE) || o->page != 0 ||
            (lin->outlines_first && (o->flags & LIN_F_OUTLINES)))
            add_shared(lin, w->k, id);
        if (o->page == 0) {
            o->page = w->k;
        } else if (o->page > 0 && o->page != w->k) {
            add_shared(lin, o->page, id);
            o->page = -1;
        }
        return 1;
    case W_THUMB:
        /* A page and its thumbnail share one walk: what the page reached
         * is not the thumbnail's. */
        if (o->stamp == w->k) return 0;
        o->stamp = w->k;
        if (settled(lin, o)) return 0;
        if (o->thumb == 0)
            o->thumb = w->k;
        else if (o->thumb != w->k)
            o->thumb = -1;
        return 1;
    case W_OPENDOC:
    case W_OUTLINES:
    case W_OTHERS: {
        uint32_t flag = w->kind == W_OPENDOC    ? LIN_F_OPENDOC
                        : w->kind == W_OUTLINES ? LIN_F_OUTLINES
                                                : LIN_F_OTHERS;
        if (o->flags & flag) return 0;
        o->flags |= flag;
        if (flag == LIN_F_OTHERS && o->group == LIN_G_NONE) o->group = (uint8_t)w->group;
        return 1;
    }
    default: /* W_NEEDED */
        if ((o->flags & LIN_F_USERS) || o->page != 0 || o->thumb != 0) return 0;
        o->flags |= LIN_F_NEEDED;
        return 1;
    }
}

/* A page object reached from elsewhere ends the walk there (it belongs to
 * its own page); one outside the page tree is still written and is walked
 * later on its own. */
static void note_page_like(qex_lin *lin, int64_t id, qex_lin_obj *o)
{
    if ((o->flags & LIN_F_TREEPAGE) || (o->flags & LIN_F_ORPHAN)) return;
    o->flags |= LIN_F_ORPHAN;
    qex_lin_vec_push(lin->core, &lin->orphans, id);
}

/* A null object reached through a dictionary entry is not the walk's: the
 * entry reads as absent.  Such references lead to the output's one null
 * object (unless an array names the object and gives it a place). */
static int null_entry(qex_lin *lin, const qex_lin_obj *o, int inarray)
{
    if (!(o->flags & LIN_F_NULL) || inarray) return 0;
    lin->need_null = 1;
    return 1;
}

static void visit(qex_lin *lin, const walk *w, int64_t id, int inarray)
{
    qex_lin_obj *o = &lin->objs[id];

    if (o->flags & LIN_F_TREEPAGE) return;
    if (o->flags & LIN_F_KNOWN) {
        if (o->flags & (LIN_F_INT | LIN_F_MISSING)) return;
        if (null_entry(lin, o, inarray)) return;
        if (o->flags & LIN_F_PAGELIKE) {
            note_page_like(lin, id, o);
            return;
        }
        if (record(lin, w, id, o)) scan_object(lin, id, o);
        return;
    }
    int64_t mark = lin->stack.n;
    scan_object(lin, id, o);
    if ((o->flags & (LIN_F_INT | LIN_F_MISSING)) || null_entry(lin, o, inarray)) {
        lin->stack.n = mark;
        return;
    }
    if (o->flags & LIN_F_PAGELIKE) {
        lin->stack.n = mark;
        note_page_like(lin, id, o);
        return;
    }
    if (!record(lin, w, id, o)) lin->stack.n = mark;
}

static void run_walk(qex_lin *lin, const walk *w)
{
    while (lin->stack.n > 0) {
        int64_t e = lin->stack.v[--lin->stack.n];
        visit(lin, w, e >> 1, (int)(e & 1));
    }
}

/* ===================================================================== */
/* The walks                                                               */
/* ===================================================================== */

/* The node of Pages object id, added when new. */
static qex_lin_node *tree_node(qex_lin *lin, int64_t id)
{
    qev *q = lin->q;
    vkc_core *core = lin->core;

    if (id < 1 || id >= lin->n) qev_format_error(q);
    if (lin->nodeof[id] > 0) return &lin->nodes[lin->nodeof[id] - 1];
    qev_page *pg = (qev_page *)qev_src_get_cache(q, id, QEV_CACHE_PAGES);
    if (pg == NULL) qev_format_error(q);
    if (lin->nnodes == lin->capnodes) {
        int64_t cap = lin->capnodes < 16 ? 16 : lin->capnodes * 2;
        lin->nodes = (qex_lin_node *)vkc_realloc(core, lin->nodes, (size_t)cap * sizeof(qex_lin_node),
                                                 "qex_lin_nodes");
        lin->capnodes = cap;
    }
    qex_lin_node *node = &lin->nodes[lin->nnodes++];
    memset(node, 0, sizeof *node);
    node->id = id;
    node->parent = pg->parent;
    lin->nodeof[id] = (int32_t)lin->nnodes;
    return node;
}

/* Room for page k in the per-page tables, which grow with the pages found
 * in the tree (never with the /Count it claims); npages becomes k. */
static void pages_grow(qex_lin *lin, int k)
{
    vkc_core *core = lin->core;
    if (k + 1 >= lin->pagecap) {
        int64_t cap = lin->pagecap < 16 ? 16 : lin->pagecap * 2;
        while (k + 1 >= cap) cap *= 2;
        size_t bytes = (size_t)cap * sizeof(int64_t);
        lin->pageid = (int64_t *)vkc_realloc(core, lin->pageid, bytes, "qex_lin_pages");
        lin->thumbid = (int64_t *)vkc_realloc(core, lin->thumbid, bytes, "qex_lin_pages");
        size_t old = (size_t)lin->pagecap * sizeof(int64_t);
        memset((char *)lin->pageid + old, 0, bytes - old);
        memset((char *)lin->thumbid + old, 0, bytes - old);
        lin->pagecap = cap;
    }
    lin->npages = k;
}

/* The pages of the page tree, each once, and the tree as they were found
 * in it: every node with the kids that lead to pages, in page order, and
 * the number of pages below it.  Kids that lead nowhere (back to an
 * ancestor, to no page) are not part of it. */
static void find_pages(qex_lin *lin)
{
    qev *q = lin->q;
    vkc_core *core = lin->core;
    int count = qev_pg_count(q);

    lin->npages = 0;
    lin->nodeof = (int32_t *)vkc_calloc(core, ((size_t)lin->n + 1) * sizeof(int32_t), "qex_lin_pages");
    for (int k = 1; k <= count; k++) {
        qev_page *pg = qev_get_page(q, k);
        if (pg == NULL)
            vkc_error(core, 4100, vkc_errprintf(core, "%d", k), qev_src_fname(q), NULL, NULL);
        pages_grow(lin, k);
        int64_t id = pg->id;
        VKC_ASSERT(core, id >= 1 && id < lin->n);
        qex_lin_obj *o = &lin->objs[id];
        /* A page listed twice in the tree cannot be told apart from itself
         * in the hint tables. */
        if (o->flags & LIN_F_TREEPAGE) qev_error(q, 4369, vkc_errprintf(core, "%lld", (long long)id), NULL);
        o->flags |= LIN_F_TREEPAGE;
        lin->pageid[k] = id;
        int64_t child = id, parent = pg->parent;
        int depth = 0;
        while (parent > 0) {
            qex_lin_node *node = tree_node(lin, parent);
            if (node->kids.n == 0 || node->kids.v[node->kids.n - 1] != child)
                qex_lin_vec_push(core, &node->kids, child);
            node->count++;
            child = parent;
            parent = node->parent;
            if (++depth > lin->n) qev_format_error(q);
        }
        if (child != lin->pages_id) qev_format_error(q);
    }
}

/* Walks page k from its page object: what the page writer writes (the
 * effective resources, every other entry but /Parent), then its
 * thumbnail. */
static void walk_page(qex_lin *lin, int k)
{
    qev *q = lin->q;
    int64_t id = lin->pageid[k];
    qex_lin_obj *o = &lin->objs[id];
    qev_page *pg = qev_get_page(q, k);
    qev_fileloc resloc = pg->resloc, thumbloc = pg->thumbloc;
    walk w = {W_PAGE, k, 0};

    o->flags |= LIN_F_KNOWN;
    o->stamp = k;
    if (k == 1)
        o->flags |= LIN_F_FIRSTPAGE;
    else
        o->page = k;
    if (qev_src_loc_valid(&resloc)) {
        qev_src_set_loc(q, &resloc);
        scan_value(lin);
    }
    if (qev_src_goto_obj(q, id) && qev_src_ctok(q) == QEV_T_DICTBEG) {
        next_tok(q);
        qev_copy_keys keys;
        qev_copy_keys_begin(q, &keys);
        while (qev_src_ctok(q) == QEV_T_NAME) {
            if (qev_copy_skip_taken(q, &keys)) continue;
            const char *key = qev_src_sval(q);
            int own = qex_lin_is_page_own_key(key) || strcmp(key, "Thumb") == 0;
            next_tok(q);
            if (own)
                qev_src_skip_obj(q, NULL);
            else
                scan_value(lin);
        }
        qev_copy_keys_end(&keys);
    }
    run_walk(lin, &w);

    if (qev_src_loc_valid(&thumbloc)) {
        qev_src_set_loc(q, &thumbloc);
        if (qev_src_ctok(q) == QEV_T_REF) {
            int64_t t = qev_src_redirect(q, qev_src_off_t_val(q));
            if (t >= 1 && t < lin->n) lin->thumbid[k] = t;
        }
        scan_value(lin);
        walk tw = {W_THUMB, k, 0};
        run_walk(lin, &tw);
    }
}

/* The metadata stream of the catalog, replaced by the output packet. */
static void find_metadata(qex_lin *lin)
{
    qev *q = lin->q;

    if (lin->job->xmp == NULL) return;
    if (!qev_src_goto_obj(q, lin->root_id) || qev_src_ctok(q) != QEV_T_DICTBEG) return;
    if (!qev_src_search_dict_raw(q, "Metadata")) {
        lin->need_metadata = 1;
        return;
    }
    if (qev_src_ctok(q) != QEV_T_REF) return;
    int64_t t = qev_src_redirect(q, qev_src_off_t_val(q));
    if (t >= 1 && t < lin->n && !qev_src_is_excl(q, t)) lin->objs[t].flags |= LIN_F_XMP;
}

/* /PageMode /UseOutlines and the outline dictionary. */
static void find_outlines(qex_lin *lin)
{
    qev *q = lin->q;

    if (qev_src_goto_obj(q, lin->root_id) && qev_src_ctok(q) == QEV_T_DICTBEG &&
        qev_src_search_dict(q, "PageMode") && at_name(q, "UseOutlines"))
        lin->outlines_first = 1;
    if (!qev_src_goto_obj(q, lin->root_id) || qev_src_ctok(q) != QEV_T_DICTBEG ||
        !qev_src_search_dict_raw(q, "Outlines"))
        return;
    if (qev_src_ctok(q) == QEV_T_REF) {
        int64_t t = qev_src_redirect(q, qev_src_off_t_val(q));
        if (t >= 1 && t < lin->n && !qev_src_is_excl(q, t)) lin->outlines_id = t;
    } else if (qev_src_ctok(q) == QEV_T_DICTBEG) {
        /* The outline hint table starts at the outline dictionary, which a
         * reader finds through the catalog: it gets an object of its own. */
        lin->outlines_direct = 1;
    }
}

/* Whether a token can begin an array element: a damaged array (one whose
 * ] is missing) ends at the first token that cannot, not in the objects
 * that follow it. */
static int begins_value(int t)
{
    switch (t) {
    case QEV_T_INT: case QEV_T_REAL: case QEV_T_STRING: case QEV_T_NAME: case QEV_T_ARRBEG:
    case QEV_T_DICTBEG: case QEV_T_FALSE: case QEV_T_NULL: case QEV_T_REF: case QEV_T_TRUE:
        return 1;
    default:
        return 0;
    }
}

/* The article threads' information dictionaries and what they reach form
 * the thread group of the last part (the threads and their beads are read
 * when the document opens).  Walked before the catalog's keys, so that the
 * walk from /Threads passes over each thread's /I. */
static void walk_thread_info(qex_lin *lin)
{
    qev *q = lin->q;
    walk w = {W_OTHERS, 0, LIN_G_THREADS};

    if (!qev_src_goto_obj(q, lin->root_id) || qev_src_ctok(q) != QEV_T_DICTBEG ||
        !qev_src_search_dict(q, "Threads") || qev_src_ctok(q) != QEV_T_ARRBEG)
        return;
    for (int t = next_tok(q); begins_value(t); t = qev_src_ctok(q)) {
        int64_t id = t == QEV_T_REF ? qev_src_redirect(q, qev_src_off_t_val(q)) : 0;
        qev_fileloc next;
        qev_src_skip_obj(q, NULL);
        qev_src_get_loc(q, &next);
        if (id < 1 || id >= lin->n || qev_src_is_excl(q, id)) continue;
        qex_lin_obj *o = &lin->objs[id];
        if (!(o->flags & LIN_F_THREAD) && qev_src_goto_obj(q, id) && qev_src_ctok(q) == QEV_T_DICTBEG) {
            o->flags |= LIN_F_THREAD;
            if (qev_src_search_dict_raw(q, "I")) {
                if (qev_src_ctok(q) == QEV_T_REF && lin->group_root[LIN_G_THREADS] == 0)
                    lin->group_root[LIN_G_THREADS] = qev_src_redirect(q, qev_src_off_t_val(q));
                scan_value(lin);
                run_walk(lin, &w);
            }
        }
        qev_src_set_loc(q, &next);
    }
}

/* The objects below page objects outside the page tree that nothing else
 * reaches: written in the last part, counted for no page. */
static void walk_orphans(qex_lin *lin)
{
    walk w = {W_NEEDED, 0, 0};

    for (int64_t i = 0; i < lin->orphans.n; i++) {
        int64_t id = lin->orphans.v[i];
        qex_lin_obj *o = &lin->objs[id];
        if ((o->flags & LIN_F_USERS) || o->page != 0 || o->thumb != 0) continue;
        o->flags |= LIN_F_NEEDED;
        if (qev_src_goto_obj(lin->q, id)) {
            uint32_t keep = o->flags;
            scan_generic(lin, o, NULL);
            o->flags = keep | (o->flags & LIN_F_STREAM);
        }
        run_walk(lin, &w);
    }
}

/* The part of each object reached. */
static void assign_parts(qex_lin *lin)
{
    for (int64_t id = 1; id < lin->n; id++) {
        qex_lin_obj *o = &lin->objs[id];
        uint32_t f = o->flags;
        if (!(f & LIN_F_USERS) && o->page == 0 && o->thumb == 0) continue;
        if (f & LIN_F_ROOT) {
            o->part = LIN_P_OPEN;
        } else if (f & LIN_F_OUTLINES) {
            o->part = lin->outlines_first ? LIN_P_FIRST : LIN_P_REST;
            o->group = LIN_G_OUTLINES;
        } else if (f & LIN_F_OPENDOC) {
            o->part = LIN_P_OPEN;
        } else if (f & LIN_F_FIRSTPAGE) {
            o->part = LIN_P_FIRST;
        } else if (o->page > 0 && !(f & LIN_F_OTHERS) && o->thumb == 0) {
            o->part = LIN_P_PAGE;
        } else if (o->page == -1) {
            o->part = LIN_P_SHARED;
        } else {
            o->part = LIN_P_REST;
            if (o->thumb != 0 && !(f & LIN_F_OTHERS))
                o->group = LIN_G_THUMBS;
            else if (o->group == LIN_G_NONE)
                o->group = LIN_G_OTHER;
        }
    }
}

void qex_lin_classify(qex_lin *lin)
{
    qev *q = lin->q;

    lin->root_id = qev_src_get_props(q)->root_id;
    if (lin->root_id < 1 || lin->root_id >= lin->n) qev_error(q, 4366, "Root", "trailer");
    lin->pages_id = qev_src_get_pages_id(q);
    lin->objs[lin->root_id].flags |= LIN_F_ROOT;
    find_pages(lin);
    find_outlines(lin);
    find_metadata(lin);

    /* The catalog's keys and the Info dictionary first: a page walk stops
     * at objects whose part they settle. */
    walk_thread_info(lin);
    scan_catalog(lin, 1);
    lin->objs[lin->root_id].flags |= LIN_F_KNOWN;
    if (lin->job->emitdocinfo) {
        qev_info_refs(q, lin->job->info, push_cb, lin);
        walk w = {W_OTHERS, 0, LIN_G_INFO};
        run_walk(lin, &w);
    }
    for (int k = 1; k <= lin->npages; k++) walk_page(lin, k);
    walk_orphans(lin);
    assign_parts(lin);
}
