/* Writer of cached Pages nodes: /Type, the node's current /Count, its own
 * CropBox, MediaBox, Resources and Rotate copied from the input, /Parent and
 * the kids (those read into the cache, inserted ones included, then the rest
 * of the input's /Kids); and of the /Parent of a page under a Pages root the
 * reader made.  Owns nothing; calls the page tree (qex_page.h),
 * the reader's lexer (qev.h), the object copier (qex_copy.h) and the
 * writer. */
#include <string.h>

#include "qex_pages.h"
#include "qex_copy.h"

#define VKC_UNIT "qex_pages"

/* The inheritable entries a Pages node may hold itself. */
static const struct {
    const char *name;
    int key;
} own_keys[] = {{"CropBox", QEV_PGK_CropBox},
                {"MediaBox", QEV_PGK_MediaBox},
                {"Resources", QEV_PGK_Resources},
                {"Rotate", QEV_PGK_Rotate}};
#define NOWN ((int)(sizeof own_keys / sizeof own_keys[0]))

/* Index into own_keys of a key name, -1 when it is none of them. */
static int own_key_index(const char *name)
{
    for (int i = 0; i < NOWN; i++)
        if (strcmp(own_keys[i].name, name) == 0) return i;
    return -1;
}

/* Copies the node's own inheritable entries from the input object. */
static void write_own_entries(qex_plan *plan, const qev_page *node, vkc_output *out, int mode)
{
    qev *q = plan->q;
    qev_src_goto_obj(q, node->id);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    qev_src_ntok(q);
    qev_copy_keys keys;
    qev_copy_keys_begin(q, &keys);
    while (qev_src_ctok(q) != QEV_T_DICTEND) {
        if (qev_copy_skip_taken(q, &keys)) continue;
        int k = own_key_index(qev_src_sval(q));
        int kids = strcmp(qev_src_sval(q), "Kids") == 0;
        qev_src_ntok(q);
        if (qev_src_ctok(q) == QEV_T_NULL || k < 0) {
            if (kids) qev_src_skip_kids(q); /* nested kids in place at one step */
            else qev_src_skip_obj(q, NULL);
            continue;
        }
        vkc_printf(out, "/%s", own_keys[k].name);
        qev_copy_obj(out, plan, mode, QEV_COPYF_BLANK);
    }
    qev_copy_keys_end(&keys);
}

/* The node a page written anew names as its /Parent, whatever the file
 * says: the made root page id stands under (not when the mode keeps the
 * file's tree), or the node whose /Kids holds page id written in place
 * (in every mode: such a page is written as an object of its own); 0 for
 * any other page. */
static int64_t made_parent(qev *q, int64_t id, int mode)
{
    int64_t node = 0;
    if (qev_src_place_of(q, id, &node) != NULL) return node;
    int64_t page = 0, root = qev_pg_made_root(q, &page);
    return mode != QEV_COPY_KEEP && root > 0 && page == id ? root : 0;
}

/* Whether the key at the current token is /Type with the name /Pages as
 * its value (a reference followed); the place is kept. */
static int type_is_pages(qev *q)
{
    if (strcmp(qev_src_sval(q), "Type") != 0) return 0;
    qev_fileloc here;
    qev_src_get_loc(q, &here);
    qev_src_ntok(q);
    if (qev_src_ctok(q) == QEV_T_REF) qev_src_deref(q, NULL);
    int is = qev_src_ctok(q) == QEV_T_NAME && strcmp(qev_src_sval(q), "Pages") == 0;
    qev_src_set_loc(q, &here);
    return is;
}

int qev_page_skip_key(qev *q, vkc_output *out, int64_t id, int mode)
{
    if (qev_src_ctok(q) != QEV_T_NAME) return 0;
    const char *key = qev_src_sval(q);
    if (mode == QEV_COPY_KEEP) {
        if (strcmp(key, "Parent") != 0 || made_parent(q, id, mode) == 0) return 0;
        qev_src_ntok(q);
        qev_src_skip_obj(q, NULL);
        return 1;
    }
    /* A page typed /Pages (its /Kids names no node) is written as what
     * every road reads it as. */
    int skip = strcmp(key, "Kids") == 0 || strcmp(key, "Count") == 0 ||
               (strcmp(key, "Parent") == 0 && made_parent(q, id, mode) != 0);
    int type = !skip && type_is_pages(q);
    if (!skip && !type) return 0;
    if (type) vkc_puts(out, "/Type/Page");
    qev_src_ntok(q);
    qev_src_skip_kids(q);
    return 1;
}

/* Whether page object id carries /Kids or /Count, or says /Type /Pages
 * (the reader took it for a page all the same: a /Kids null reads as no
 * entry here, yet makes a page); the reader is left at its dictionary. */
static int page_has_tree_keys(qev *q, int64_t id)
{
    if (!qev_src_goto_obj(q, id) || qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    int has = qev_src_search_dict(q, "Kids");
    qev_src_set_loc(q, &dict);
    if (!has) has = qev_src_search_dict(q, "Count");
    qev_src_set_loc(q, &dict);
    if (!has && qev_src_search_dict(q, "Type")) {
        if (qev_src_ctok(q) == QEV_T_REF) qev_src_deref(q, NULL);
        has = qev_src_ctok(q) == QEV_T_NAME && strcmp(qev_src_sval(q), "Pages") == 0;
    }
    qev_src_set_loc(q, &dict);
    return has;
}

void qev_page_put_parent(qex_plan *plan, vkc_output *out, int64_t id, int mode)
{
    int64_t root = made_parent(plan->q, id, mode);
    if (root == 0) return;
    vkc_puts(out, "/Parent ");
    qev_copy_ref(out, plan, root, 0, mode);
}

int qev_catalog_put_pages(qex_plan *plan, vkc_output *out, int mode)
{
    qev *q = plan->q;
    int64_t root = qev_pg_made_root(q, NULL);
    if (mode == QEV_COPY_KEEP || root == 0) return 0;
    if (qev_src_ctok(q) != QEV_T_NAME || strcmp(qev_src_sval(q), "Pages") != 0) return 0;
    qev_src_ntok(q);
    qev_src_skip_obj(q, NULL);
    vkc_puts(out, "/Pages ");
    qev_copy_ref(out, plan, root, 0, mode);
    return 1;
}

/* Writes "<<" and the entries of the dictionary at the current token in
 * mode, each key once (its last entry that has a value), up to its ">>"
 * (left current): an entry that own() writes or leaves out itself (it
 * returns 1 with the entry passed) is left to it. */
typedef int (*entry_own)(qex_plan *plan, vkc_output *out, void *arg);
static void copy_entries(qex_plan *plan, vkc_output *out, int mode, entry_own own, void *arg)
{
    qev *q = plan->q;
    vkc_puts(out, "<<");
    qev_src_ntok(q);
    qev_copy_keys keys;
    qev_copy_keys_begin(q, &keys);
    while (qev_src_ctok(q) != QEV_T_DICTEND) {
        if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4356, NULL, NULL);
        if (qev_copy_skip_taken(q, &keys)) continue;
        if (own(plan, out, arg)) continue;
        qev_copy_pair(out, plan, mode);
    }
    qev_copy_keys_end(&keys);
}

typedef struct {
    int64_t id;
    int mode;
} page_entry_arg;

/* The entries of a mended page that qev_page_skip_key writes or drops. */
static int page_entry(qex_plan *plan, vkc_output *out, void *arg)
{
    const page_entry_arg *a = (const page_entry_arg *)arg;
    return qev_page_skip_key(plan->q, out, a->id, a->mode);
}

int qev_write_mended_page(qex_plan *plan, vkc_output *out, int64_t id, int mode)
{
    qev *q = plan->q;
    if (mode == QEV_COPY_KEEP) return 0;
    if (made_parent(q, id, mode) == 0 && !(qev_pg_walked_page(q, id) && page_has_tree_keys(q, id))) return 0;
    if (!qev_src_goto_obj(q, id) || qev_src_ctok(q) != QEV_T_DICTBEG || qex_at_stream_dict(q)) return 0;
    page_entry_arg arg = {id, mode};
    copy_entries(plan, out, mode, page_entry, &arg);
    qev_page_put_parent(plan, out, id, mode);
    vkc_puts(out, ">>");
    return 1;
}

/* Whether the array at the current token holds a kid written in place
 * (only one whose place has its number when named); the reader is left
 * at the array. */
static int array_holds_place(qev *q, int named)
{
    qev_fileloc arr;
    qev_src_get_loc(q, &arr);
    int holds = 0;
    qev_src_ntok(q);
    while (!holds && !qev_src_end_arr(q)) {
        qev_fileloc at;
        qev_src_get_loc(q, &at);
        int dict = qev_src_ctok(q) == QEV_T_DICTBEG;
        holds = dict && (!named || qev_src_place_at(q, &at) != 0);
        /* only a kid in place is read as kids: junk reads as the same
         * entry among references does */
        if (dict) qev_src_skip_kids(q);
        else qev_src_skip_obj(q, NULL);
    }
    qev_src_set_loc(q, &arr);
    return holds;
}

/* Whether the /Kids of the dictionary at the current token is an array
 * holding a kid written in place; the reader is left at the dictionary. */
static int kids_hold_place(qev *q)
{
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    int holds = qev_src_search_dict(q, "Kids") && qev_src_ctok(q) == QEV_T_ARRBEG && array_holds_place(q, 0);
    qev_src_set_loc(q, &dict);
    return holds;
}

/* Writes the array at the current token (a node's /Kids, or the array
 * object holding them) with each kid in place named by the number its
 * place keeps, which it gets under node when node is not 0 (else only a
 * place already named is, and any other dictionary is copied). */
static void write_kids_array(qex_plan *plan, vkc_output *out, int64_t node, int mode)
{
    qev *q = plan->q;
    vkc_putc(out, '[');
    qev_src_ntok(q);
    while (!qev_src_end_arr(q)) {
        vkc_putc(out, '\n');
        qev_fileloc at;
        qev_src_get_loc(q, &at);
        if (qev_src_ctok(q) == QEV_T_DICTBEG && (node != 0 || qev_src_place_at(q, &at) != 0)) {
            qev_src_skip_kids(q);
            qev_copy_ref(out, plan, node != 0 ? qev_src_place_new(q, &at, node) : qev_src_place_at(q, &at), 0, mode);
        } else {
            qev_copy_obj(out, plan, mode, QEV_COPYF_BLANK);
        }
    }
    qev_src_ntok(q);
    vkc_putc(out, ']');
}

/* Gives each kid in place of the /Kids array object that the dictionary at
 * the current token names its number under node (the one a lookup of it
 * gives), so that the array's copy names them (qev_write_kids_object); the
 * reader is left at the dictionary. */
static void name_kids_object_places(qev *q, int64_t node)
{
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    if (qev_src_search_dict_raw(q, "Kids") && qev_src_ctok(q) == QEV_T_REF) {
        qev_src_deref(q, NULL);
        if (qev_src_ctok(q) == QEV_T_ARRBEG) {
            qev_src_ntok(q);
            while (!qev_src_end_arr(q)) {
                int64_t kid;
                qev_pg_kid_at(q, node, &kid, NULL);
            }
        }
    }
    qev_src_set_loc(q, &dict);
}

typedef struct {
    int64_t id;
    int place;
    int mode;
} file_node_arg;

/* The entries of a Pages node written as the file has it that the writer
 * writes itself: its /Kids array, each kid in place named by the number
 * its place keeps, and the /Parent of a node in place (written after). */
static int file_node_entry(qex_plan *plan, vkc_output *out, void *arg)
{
    qev *q = plan->q;
    const file_node_arg *a = (const file_node_arg *)arg;
    if (a->place && strcmp(qev_src_sval(q), "Parent") == 0) {
        qev_src_ntok(q);
        qev_src_skip_obj(q, NULL);
        return 1;
    }
    if (strcmp(qev_src_sval(q), "Kids") != 0) return 0;
    qev_fileloc key;
    qev_src_get_loc(q, &key);
    qev_src_ntok(q);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) {
        qev_src_set_loc(q, &key);
        return 0;
    }
    vkc_puts(out, "/Kids");
    write_kids_array(plan, out, a->id, a->mode);
    return 1;
}

int qev_write_file_pages_node(qex_plan *plan, vkc_output *out, int64_t id, int mode)
{
    qev *q = plan->q;
    if (mode == QEV_COPY_KEEP) return 0;
    int place = qev_src_place_of(q, id, NULL) != NULL;
    if (!place && qev_pg_walked(q)) return 0;
    if (qev_pg_kind(q, id) != 1) return 0;
    if (!qev_src_goto_obj(q, id) || qev_src_ctok(q) != QEV_T_DICTBEG || qex_at_stream_dict(q)) return 0;
    name_kids_object_places(q, id);
    if (!place && !kids_hold_place(q)) return 0;
    file_node_arg arg = {id, place, mode};
    copy_entries(plan, out, mode, file_node_entry, &arg);
    qev_page_put_parent(plan, out, id, mode);
    vkc_puts(out, ">>");
    return 1;
}

int qev_write_kids_object(qex_plan *plan, vkc_output *out, int64_t id, int mode)
{
    qev *q = plan->q;
    if (mode == QEV_COPY_KEEP || q->src == NULL || q->src->nplaces == 0) return 0;
    if (!qev_src_goto_obj(q, id) || qev_src_ctok(q) != QEV_T_ARRBEG) return 0;
    if (!array_holds_place(q, 1)) return 0;
    write_kids_array(plan, out, 0, mode);
    return 1;
}

int qev_pages_node_cached(qev *q, const qev_page *node)
{
    if (qev_pg_walked(q) || (node->flags & QEV_PG_CHANGED)) return 1;
    /* the root the reader made over a page is no object of the file */
    return qev_pg_kind(q, node->id) != 1;
}

void qev_write_pages_node(qex_plan *plan, qev_page *node, vkc_output *out, int mode)
{
    qev *q = plan->q;
    VKC_ASSERT(q->core, mode != 0);
    vkc_printf(out, "<</Type/Pages/Count %d", node->count);

    int own = 0;
    for (int i = 0; i < NOWN; i++) own |= QEV_PGK_BIT(own_keys[i].key);
    if (mode != 1 && (node->flags & own)) write_own_entries(plan, node, out, mode);
    if (node->parent != -1) {
        vkc_puts(out, "/Parent ");
        qev_copy_ref(out, plan, node->parent, 0, mode);
    }
    vkc_puts(out, "/Kids[");
    for (int32_t i = 0; i < node->kids_loaded; i++) {
        vkc_putc(out, '\n');
        qev_copy_ref(out, plan, node->kids[i].id, 0, mode);
    }
    if (node->kids_loaded < node->nkids) {
        qev_src_set_loc(q, &node->nextkid);
        for (int32_t i = node->kids_loaded; i < node->nkids; i++) {
            int64_t kid;
            int gen;
            if (!qev_pg_kid_at(q, node->id, &kid, &gen)) continue; /* left out, as the lookups leave it */
            vkc_putc(out, '\n');
            qev_copy_ref(out, plan, kid, gen, mode);
        }
    }
    vkc_puts(out, "]>>");
}

/* Copies the /Kids array at the current token with the entry at place
 * written as a reference to kid. */
static void write_kids_naming(qex_plan *plan, vkc_output *out, const qev_fileloc *place, int64_t kid)
{
    qev *q = plan->q;
    vkc_putc(out, '[');
    qev_src_ntok(q);
    while (!qev_src_end_arr(q)) {
        qev_fileloc here;
        qev_src_get_loc(q, &here);
        vkc_putc(out, '\n');
        if (qev_src_equ_loc(&here, place)) {
            qev_copy_ref(out, plan, kid, 0, QEV_COPY_KEEP);
            qev_src_skip_kids(q);
        } else {
            qev_copy_obj(out, plan, QEV_COPY_KEEP, QEV_COPYF_BLANK);
        }
    }
    qev_src_ntok(q);
    vkc_putc(out, ']');
}

typedef struct {
    const qev_fileloc *place;
    int64_t kid;
} kids_entry_arg;

/* The /Kids entry of the node that holds a kid in place, written with
 * that kid named by reference. */
static int kids_entry(qex_plan *plan, vkc_output *out, void *arg)
{
    qev *q = plan->q;
    const kids_entry_arg *a = (const kids_entry_arg *)arg;
    if (strcmp(qev_src_sval(q), "Kids") != 0) return 0;
    qev_src_ntok(q);
    vkc_puts(out, "/Kids");
    if (qev_src_ctok(q) == QEV_T_ARRBEG)
        write_kids_naming(plan, out, a->place, a->kid);
    else
        qev_copy_obj(out, plan, QEV_COPY_KEEP, QEV_COPYF_BLANK);
    return 1;
}

void qev_write_place_holder(qex_plan *plan, vkc_output *out, int64_t id)
{
    qev *q = plan->q;
    int64_t node = 0;
    const qev_fileloc *found = qev_src_place_of(q, id, &node);
    if (found == NULL) return;
    qev_fileloc place = *found;
    int kind = place.type & QEV_LOC_KINDMASK;
    int64_t holder = place.id;
    /* A kid in the /Kids of a node written in place itself, or in an
     * object the reader made, has no object of the file to name it. */
    if ((kind != QEV_LOC_FILE && kind != QEV_LOC_COS) || qev_src_place_of(q, node, NULL) != NULL) {
        qev_src_set_loc(q, &place);
        qev_error(q, 4348, NULL, NULL);
    }
    if (!qev_src_goto_obj(q, holder)) qev_error(q, 4354, NULL, NULL);
    int isarray = qev_src_ctok(q) == QEV_T_ARRBEG;
    if (!isarray && (qev_src_ctok(q) != QEV_T_DICTBEG || qex_at_stream_dict(q))) {
        qev_src_set_loc(q, &place);
        qev_error(q, 4348, NULL, NULL);
    }
    vkc_begin_obj_gen(out, (vkc_id)holder, qev_xref_get_gen(q, holder));
    if (isarray) {
        write_kids_naming(plan, out, &place, id);
    } else {
        kids_entry_arg arg = {&place, id};
        copy_entries(plan, out, QEV_COPY_KEEP, kids_entry, &arg);
        vkc_puts(out, ">>");
    }
    vkc_end_obj(out);
}
