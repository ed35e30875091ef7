/* Page resources of the query engine: the resource context (krux_rctx)
 * running page content, forms, patterns, soft-mask groups and annotation
 * appearances through the resource evaluator; element parsers; resource
 * lists and keys of the path language; the transparency walk.  Owns
 * krux_rctx.  Calls qex_krmgrcpp, rvx_page, the query getters, the reader
 * and the core. */
#include <limits.h>
#include <string.h>

#include "vkc.h"
#include "qev.h"
#include "qex_istream.h"
#include "qex_page.h"
#include "qex_krux.h"
#include "qex_kruxres.h"
#include "qex_copy.h"
#include "rvx.h"
#include "ft_font.h"

// Unit name passed with the line number to vkc_assert_failed, so an assertion failure in this code
// names where it happened.
#define VKC_UNIT "qex_kruxres"

/* Colour spaces reached through bases and alternates of bases: deeper
 * chains are not colour-space syntax a producer writes. */
#define KRUX_CS_MAXDEPTH 16
/* Masks of masks followed when an image is added to a page. */
#define KRUX_MASK_MAXDEPTH 8

// State of one document's resource collection. The stores hold each distinct element once under a
// document-wide id; the page slots hold, per page, the ids that page uses, in order of first use.
// Pages are collected lazily and in page order (inorder), so ids do not depend on which page was
// asked first.
struct krux_rctx_s {
    qev *q;
    vkc_core *core;
    qev_krux *krux;
    qev_props *props;
    // Bit mask of enabled resource types, tested as 1 << type by enabled(); the default 255
    // enables the eight types of krux_reslist_names.
    int engines;
    krux_resmgr_s *stores;
    // Set by collect_all once every page was walked; the list queries then stop collecting again
    // when an index is past the end.
    int allcollected;
    int inorder;           /* pages 0 .. inorder-1 were collected (or tried) in page order */
    // Ids of the one shared element per device colour space and of the JPEG 2000 Lab placeholder,
    // -1 until first needed. Every later use on any page reuses the cached id, including one first
    // taken from a page's /DefaultGray, /DefaultRGB or /DefaultCMYK.
    int gray, rgb, cmyk, lab;
    krux_res_slot **slots; /* one per page walked, made when its page is collected */
    int nslots;            /* entries of slots */
    // Set by ensure_init once the stores exist; every public entry calls ensure_init first, so the
    // stores are made on the first request.
    int initialised;
    rvt_pctx *pctx;        /* set into the reader while this context lives */
    // Nesting depth of new colour spaces while one space's bases are parsed; add_cs refuses to go
    // past KRUX_CS_MAXDEPTH. Reset to 0 before each instruction and each query, so a depth left
    // raised by an exception does not carry over.
    int csdepth;
    // Running font number, incremented before each font-dictionary parse and handed to the font
    // library with it.
    int fontcount;
    fnt_pdffont fonts;     /* font-dictionary parser state, CMap stack made on first font */
    // AVL tree ordered by caller_slot_cmp and created on the first form without /Resources; its
    // entries are freed through caller_slot_release when the context is deleted.
    vkc_avl *callers;      /* of krux_caller_slot: forms without /Resources, per caller */
};

/* The set of a form without /Resources under one caller's resources: such a
 * form resolves its names in whatever resources draw it, so what it uses
 * belongs to that pair, not to the form. */
typedef struct krux_caller_slot_s {
    // Template id of the form in the template store: the first part of the key.
    int tid;
    qev_fileloc resloc; /* kind, id and offset; all 0 for a caller without resources */
    // The resources found while running the form under this caller; copied into each slot that
    // draws the form there.
    krux_res_slot slot;
} krux_caller_slot;

/* One entry of the collection stack: the slot receiving ids and the state
 * key under which a form or pattern runs (-1 for the page). */
typedef struct krux_stackent_s {
    krux_res_slot *slot;
    int64_t key;
} krux_stackent;

// Element descriptor of the collection stack: size only, no callbacks, because an entry only
// borrows its slot pointer and owns nothing.
static const vkc_ced krux_stackent_ced = {sizeof(krux_stackent), NULL, NULL, NULL};

/* ---- vocabulary ---- */

static const char *const krux_reslist_names[KRUX_NRESTYPES] = {
    "colorspaces", "extgstates", "fonts", "images", "patterns", "properties", "shadings", "templates"};

// Colour-space family names to kind codes. "I" is the inline-image abbreviation of Indexed; the
// device abbreviations "G", "RGB" and "CMYK" are taken by add_cs_named before this table is used.
// A name not listed gives VKC_NO_KEYCODE, which cs_parser_hl reports as an error.
static const vkc_keylist map_pdfname_to_cs_type[] = {
    {"CalCMYK", KRUX_CS_CALCMYK},       {"CalGray", KRUX_CS_CALGRAY},
    {"CalRGB", KRUX_CS_CALRGB},         {"DeviceCMYK", KRUX_CS_DEVICECMYK},
    {"DeviceGray", KRUX_CS_DEVICEGRAY}, {"DeviceN", KRUX_CS_DEVICEN},
    {"DeviceRGB", KRUX_CS_DEVICERGB},   {"I", KRUX_CS_INDEXED},
    {"ICCBased", KRUX_CS_ICCBASED},     {"Indexed", KRUX_CS_INDEXED},
    {"Lab", KRUX_CS_LAB},               {"Pattern", KRUX_CS_PATTERN},
    {"Separation", KRUX_CS_SEPARATION}, {NULL, 0}};

// Names reported by the "name" key of a colour space, indexed by the kind kept in the element's
// flags; the last entry serves the unknown kind.
static const char *const map_cs_type_to_apiname[] = {
    "DeviceCMYK", "CalGray", "CalRGB",  "DeviceCMYK", "DeviceGray", "DeviceN",   "DeviceRGB",
    "ICCBased",   "Indexed", "Lab",     "Pattern",    "Separation", "(unknown)"};

// Log suffixes printed after a parsed colour space's location at log level 3, indexed by kind like
// the names above.
static const char *const cs_parser_logs[] = {
    " devcmyk/calcmyk\n", " devgray/calgray\n", " devrgb/calrgb/lab\n", " devcmyk/calcmyk\n",
    " devgray/calgray\n", " devn\n",            " devrgb/calrgb/lab\n", " iccbased\n",
    " indexed\n",         " devrgb/calrgb/lab\n", " pattern\n",       " separation\n", "\n"};

/* Filter abbreviations. */
static const char *const filternames[][2] = {
    {"FlateDecode", "Fl"},     {"DCTDecode", "DCT"}, {"CCITTFaxDecode", "CCF"},
    {"RunLengthDecode", "RL"}, {"LZWDecode", "LZW"}, {"ASCII85Decode", "A85"},
    {"ASCIIHexDecode", "AHx"}, {NULL, NULL}};

/* Descriptions of the PDF font types. */
static const char *const krux_prefix_texts[] = {"", "length:", "objectid:", "kruxid:", "type:"};

/* ---- element callbacks ---- */

void krux_cs_reclaim_hl(void *item)
{
    // Puts a recycled element into its empty state: unknown kind, and -1 for the base and the ICC
    // profile id, which the alternateid, baseid and iccprofileid keys then answer as -1.
    krux_colorspace_hl_s *cs = (krux_colorspace_hl_s *) item;
    memset(cs, 0, sizeof *cs);
    cs->flags = KRUX_CS_UNKNOWN;
    cs->baseid = -1;
    cs->iccid = -1;
}

// Graphics-state and property elements carry nothing beyond what an all-zero element means empty,
// so zeroing is their whole reclaim.
void krux_zero_reclaim_eg(void *item) { memset(item, 0, sizeof(krux_extgstate_s)); }
void krux_zero_reclaim_pr(void *item) { memset(item, 0, sizeof(krux_property_s)); }
void krux_fn_reclaim(void *item) { memset(item, 0, sizeof(krux_font_s)); }

// Frees the three strings fn_parser duplicated with vkc_strdup and clears the pointers, so the
// element holds no freed memory afterwards.
void krux_fn_release(void *core, void *item)
{
    krux_font_s *f = (krux_font_s *) item;
    vkc_free((vkc_core *) core, f->name);
    vkc_free((vkc_core *) core, f->fullname);
    vkc_free((vkc_core *) core, f->type);
    f->name = f->fullname = f->type = NULL;
}

// -1 marks a value the image dictionary did not give; im_check rejects a width or height below 1
// and a missing BitsPerComponent.
void krux_im_reclaim(void *item)
{
    krux_image_hl_s *im = (krux_image_hl_s *) item;
    memset(im, 0, sizeof *im);
    im->csid = im->maskid = im->bpc = -1;
    im->height = im->width = -1;
}

// Frees the full filter name that im_read_dict duplicated.
void krux_im_release(void *core, void *item)
{
    krux_image_hl_s *im = (krux_image_hl_s *) item;
    vkc_free((vkc_core *) core, im->filter);
    im->filter = NULL;
}

void krux_slot_reclaim_pt(void *item) { memset(item, 0, sizeof(krux_pattern_s)); }
void krux_slot_reclaim_tm(void *item) { memset(item, 0, sizeof(krux_template_s)); }

// Frees what a slot owns (resource set, run record, collection stack) and clears the pointers; the
// slot's own storage belongs to its page table, template, pattern or caller entry and is freed
// there.
static void slot_release(krux_res_slot *slot)
{
    krux_pg_resmgr_delete(slot->res);
    slot->res = NULL;
    if (slot->runs != NULL) vkc_id_uset_delete(slot->runs);
    slot->runs = NULL;
    if (slot->stack != NULL) vkc_vtr_delete(slot->stack);
    slot->stack = NULL;
}

/* Patterns and templates both begin with the location, then the slot. */
void krux_slot_release(void *, void *item)
{
    // Only the slot inside the element is released; the element's storage belongs to its store.
    slot_release(&((krux_template_s *) item)->slot);
}

void krux_sh_reclaim(void *item)
{
    // csid -1 stands for a shading whose colour space could not be registered; the colorspaceid
    // key then answers -1.
    krux_shading_s *sh = (krux_shading_s *) item;
    memset(sh, 0, sizeof *sh);
    sh->csid = -1;
}

void krux_nop_release(void *, void *) {}

// Orders caller entries by template id, then by the caller's resources location: kind bits, object
// id, offset. caller_slot zeroes the location of a caller without resources, so all such callers
// of one form share one entry.
static int caller_slot_cmp(const void *a, const void *b)
{
    const krux_caller_slot *x = (const krux_caller_slot *) a, *y = (const krux_caller_slot *) b;
    if (x->tid != y->tid) return x->tid < y->tid ? -1 : 1;
    if (x->resloc.type != y->resloc.type) return x->resloc.type < y->resloc.type ? -1 : 1;
    if (x->resloc.id != y->resloc.id) return x->resloc.id < y->resloc.id ? -1 : 1;
    if (x->resloc.offset != y->resloc.offset) return x->resloc.offset < y->resloc.offset ? -1 : 1;
    return 0;
}

static void caller_slot_release(void *context, void *item)
{
    // The tree was created with rc as its context, so the core for freeing is found through it;
    // the slot's contents are freed before the entry itself.
    krux_caller_slot *cs = (krux_caller_slot *) item;
    slot_release(&cs->slot);
    vkc_free(((krux_rctx *) context)->core, cs);
}

/* ---- context ---- */

krux_rctx *krux_rctx_new(qev *q, qev_props *props, qev_krux *krux, int enginemask)
{
    // The first allocation; the font state and the content-iterator context are set up afterwards,
    // and a failure making the iterator context frees the record before the error goes on.
    vkc_core *core = q->core;
    krux_rctx *rc = (krux_rctx *) vkc_calloc(core, sizeof(krux_rctx), "krux_rctx_new");
    rc->q = q;
    rc->core = core;
    rc->krux = krux;
    rc->props = props;
    rc->engines = enginemask;
    // No device colour space registered yet: add_cs_device makes each on first use.
    rc->gray = rc->rgb = rc->cmyk = rc->lab = -1;
    rvt_register_errtab(core);
    fnt_register_errtab(core);
    fnt_init_pdffont(core, &rc->fonts);
    rc->fonts.options = FNT_PDF_KRUX;
    // A reader that already has an iterator context keeps it and rc->pctx stays NULL; only a
    // context made here is installed into the reader and deleted with rc.
    if (q->pctx == NULL) {
        VKC_TRY(core) { rc->pctx = rvt_pctx_new(core); }
        if (VKC_CATCH(core)) {
            vkc_free(core, rc);
            vkc_rethrow(core);
        }
        q->pctx = rc->pctx;
    }
    return rc;
}

void krux_rctx_delete(krux_rctx *rc)
{
    if (rc == NULL) return;
    fnt_cleanup_pdffont(&rc->fonts, 4);
    if (rc->pctx != NULL) {
        // The reader's pointer is cleared only while it still is this context's, so the reader is
        // never left pointing at a deleted context and a context installed by someone else is left
        // alone.
        if (rc->q->pctx == rc->pctx) rc->q->pctx = NULL;
        rvt_pctx_delete(rc->pctx);
    }
    // Page slots are released and freed one by one; NULL entries are pages never collected.
    if (rc->slots != NULL) {
        for (int i = 0; i < rc->nslots; i++) {
            if (rc->slots[i] == NULL) continue;
            slot_release(rc->slots[i]);
            vkc_free(rc->core, rc->slots[i]);
        }
        vkc_free(rc->core, rc->slots);
    }
    if (rc->callers != NULL) {
        vkc_avl_foreach(rc->callers, caller_slot_release);
        vkc_avl_delete(rc->callers);
    }
    // The stores go last: slots only hold ids into them, and the caller entries are freed before
    // through their release callback.
    krux_resmgr_delete(rc->stores);
    vkc_free(rc->core, rc);
}

static void ensure_init(krux_rctx *rc)
{
    // Stores are made lazily on the first request, never at context creation.
    if (rc->initialised) return;
    if (rc->stores == NULL) rc->stores = krux_resmgr_new(rc->core);
    rc->initialised = 1;
}

/* The slot of page index i, NULL when that page has not been collected. */
static krux_res_slot *slot_at(krux_rctx *rc, int i)
{
    // Any index outside the table, negative included, answers NULL instead of reading past it.
    return i >= 0 && i < rc->nslots ? rc->slots[i] : NULL;
}

/* The slot of page index i, made when new.  The table grows with the pages
 * found in the tree, never with the /Count the file claims; slots stay
 * where they are while the table grows. */
static krux_res_slot *slot_make(krux_rctx *rc, int i)
{
    // The table grows to the next power-of-two multiple of 16 that holds i, clamped at INT_MAX.
    // Example: with 0 entries and i = 40, n goes 16, 32, 64; entries 0 to 63 exist afterwards and
    // the 64 new pointers are zeroed.
    if (i >= rc->nslots) {
        int n = rc->nslots < 16 ? 16 : rc->nslots;
        while (n <= i) n = n > INT_MAX / 2 ? INT_MAX : n * 2;
        rc->slots = (krux_res_slot **) vkc_realloc(rc->core, rc->slots, (size_t) n * sizeof(krux_res_slot *),
                                                   "krux_rctx_slots");
        memset(rc->slots + rc->nslots, 0, (size_t) (n - rc->nslots) * sizeof(krux_res_slot *));
        rc->nslots = n;
    }
    // A new slot starts zeroed: not collected, no resource set, no run record, no stack.
    if (rc->slots[i] == NULL)
        rc->slots[i] = (krux_res_slot *) vkc_calloc(rc->core, sizeof(krux_res_slot), "krux_rctx_slots");
    return rc->slots[i];
}

static int enabled(krux_rctx *rc, int type)
{
    // Example: with the default mask 255, every type 0 to 7 is enabled; clearing bit 3 turns the
    // image engine off.
    return (rc->engines & (1 << type)) != 0;
}

static void *el_by_id(krux_rctx *rc, int type, int id)
{
    // Every store operation goes through the krux_res_mgrs table indexed by resource type, so the
    // type codes must match that table's order.
    return krux_res_mgrs[type].get_by_id(rc->stores, id);
}

static int el_by_loc(krux_rctx *rc, int type, const qev_fileloc *loc)
{
    return krux_res_mgrs[type].get_by_loc(rc->stores, loc);
}

static void *el_add(krux_rctx *rc, int type, const qev_fileloc *loc, int *id)
{
    return krux_res_mgrs[type].add(rc->stores, loc, id);
}

static int el_count(krux_rctx *rc, int type)
{
    return krux_res_mgrs[type].count(rc->stores);
}

/* Undoes the add that gave id, when it is still the store's last one. */
static void el_undo(krux_rctx *rc, int type, int id)
{
    // Only the store's last element can be removed. Example: count 5 and id 4 pops it; with id 3 a
    // nested add (a base colour space) came later and the element stays. id -1 does nothing.
    if (id >= 0 && el_count(rc, type) == id + 1) krux_res_mgrs[type].pop(rc->stores);
}

static void slot_add(krux_rctx *rc, krux_res_slot *slot, int type, int id)
{
    // A NULL slot (registering an element for no page) or a failed id adds nothing.
    if (slot == NULL || id < 0) return;
    if (slot->res == NULL) slot->res = krux_pg_resmgr_new(rc->core);
    // Duplicates are skipped, so each id appears once in a page's list, at the place of its first
    // use.
    if (krux_pg_rsrc_find(slot->res, type, id)) return;
    krux_pg_rsrc_add(slot->res, type, id);
    vkc_logg_cond(rc->core, 3, VKC_LC_KRUX,
                  "\t\tadded high-level resource type=%d, id=%d to page resources\n", type, id);
}

// Merges source's ids into target. When source was last copied into this same target, only the
// entries added since (from copied[t] on) are checked; otherwise the whole set is copied. Example:
// 3 colour spaces were copied before and source now holds 5; only entries 3 and 4 are looked up in
// target.
static void slot_copy(krux_rctx *rc, krux_res_slot *target, krux_res_slot *source)
{
    if (target == NULL || source == NULL || source->res == NULL || target == source) return;
    if (target->res == NULL) target->res = krux_pg_resmgr_new(rc->core);
    if (source->copiedto != target) {
        // The marker is cleared before the copy, so a copy that fails midway is not taken as done
        // and the next call copies everything again.
        source->copiedto = NULL;
        krux_pg_rsrc_copy(target->res, source->res);
    } else {
        for (int t = 0; t < KRUX_NRESTYPES; t++)
            for (int i = source->copied[t]; i < krux_pg_rsrc_size(source->res, t); i++) {
                int id = krux_pg_rsrc_get_res_id(source->res, t, i);
                if (!krux_pg_rsrc_find(target->res, t, id)) krux_pg_rsrc_add(target->res, t, id);
            }
    }
    // Records how much of each list target has received, for the incremental branch next time.
    for (int t = 0; t < KRUX_NRESTYPES; t++) source->copied[t] = krux_pg_rsrc_size(source->res, t);
    source->copiedto = target;
}

static void logg_loc(krux_rctx *rc, int level, const char *prefix, const qev_fileloc *loc,
                     const char *suffix)
{
    // Checks the log level first, so the location is formatted only when it will be printed.
    if (vkc_logg_is_enabled(rc->core, level, VKC_LC_KRUX)) qev_logg_loc(rc->q, loc, prefix, suffix);
}

/* ---- element parsers ---- */

static int add_cs(krux_rctx *rc, const qev_fileloc *loc, krux_res_slot *slot, rvt_page *it, int altonly);
static int add_cs_device(krux_rctx *rc, int kind, rvt_page *it, const qev_fileloc *loc,
                         krux_res_slot *slot, int altonly);

/* The next element of an array: cursor stands at an element token; the
 * element (references followed) becomes current, its location goes to out
 * and the cursor moves behind it.  0 at the end of the array. */
static int arr_next(qev *q, qev_fileloc *cursor, qev_fileloc *out)
{
    int t = qev_src_set_loc(q, cursor);
    if (t == QEV_T_ARREND || t == QEV_T_EOF || t == QEV_T_ILLEGAL) return 0;
    qev_fileloc behind;
    qev_src_deref(q, &behind);
    qev_src_get_loc(q, out);
    *cursor = behind;
    return 1;
}

static void cs_set_ncomp(krux_colorspace_hl_s *cs, int n)
{
    // Counts above 31 are stored as 31, so the components key answers 31 for a DeviceN space with
    // 40 colorant names.
    if (n > 31) n = 31;
    cs->flags = (uint16_t) ((cs->flags & ~KRUX_CSF_NCOMPMASK) | (n << KRUX_CSF_NCOMPSHIFT));
}

static void cs_set_kind(krux_colorspace_hl_s *cs, int kind)
{
    // The kind lives in the low bits under KRUX_CSF_KINDMASK; the other flags (array, alternate
    // only, component count) are kept.
    cs->flags = (uint16_t) ((cs->flags & ~KRUX_CSF_KINDMASK) | kind);
}

static int cs_kind(const krux_colorspace_hl_s *cs)
{
    return cs->flags & KRUX_CSF_KINDMASK;
}

static int cs_ncomp(const krux_colorspace_hl_s *cs)
{
    return (cs->flags & KRUX_CSF_NCOMPMASK) >> KRUX_CSF_NCOMPSHIFT;
}

// Parses the colour space at cs->loc, in name or array form: the family name gives the kind and
// component count, parameter dictionaries and colorant names are recorded in param, and base or
// alternate spaces are registered recursively through add_cs with no slot. Alternates and a
// pattern's underlying space are registered alternate-only; an Indexed base is not.
static int cs_parser_hl(krux_rctx *rc, krux_colorspace_hl_s *cs)
{
    qev *q = rc->q;
    qev_fileloc cursor, el, loc = cs->loc;
    int isarray = qev_src_set_loc(q, &loc) == QEV_T_ARRBEG;
    if (isarray) {
        cs->flags |= KRUX_CSF_ARRAY;
        qev_src_ntok(q);
        qev_src_get_loc(q, &cursor);
        // An empty array has no family name and is a colour-space error.
        if (!arr_next(q, &cursor, &el)) qev_error(q, 4332, NULL, NULL);
    } else {
        qev_src_deref(q, NULL);
    }
    if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4332, NULL, NULL);
    int kind = vkc_get_keycode(qev_src_sval(q), map_pdfname_to_cs_type);
    // An unknown family is recorded as unknown before the error ends the parse.
    if (kind == VKC_NO_KEYCODE) {
        cs_set_kind(cs, KRUX_CS_UNKNOWN);
        qev_error(q, 4334, qev_src_sval(q), NULL);
    }
    cs_set_kind(cs, kind);
    int n = 0;
    switch (kind) {
    case KRUX_CS_CALGRAY:
    case KRUX_CS_CALRGB:
    case KRUX_CS_LAB:
        // The dictionary of a CalGray, CalRGB or Lab array becomes param, where the getter sends
        // keys it does not answer itself (e.g. /WhitePoint).
        if (isarray && arr_next(q, &cursor, &el)) cs->param = el;
        n = kind == KRUX_CS_CALGRAY ? 1 : 3;
        break;
    case KRUX_CS_DEVICEGRAY: n = 1; break;
    case KRUX_CS_DEVICERGB: n = 3; break;
    case KRUX_CS_CALCMYK:
    case KRUX_CS_DEVICECMYK: n = 4; break;
    case KRUX_CS_ICCBASED:
        // ICCBased needs the array form with a stream; /N must be a number and gives the component
        // count, a negative count counts as 0.
        if (!isarray || !arr_next(q, &cursor, &el) || qev_src_ctok(q) != QEV_T_DICTBEG)
            qev_error(q, 4332, NULL, NULL);
        cs->param = el;
        if (!qev_src_search_dict(q, "N") || !qev_isnumber(qev_src_ctok(q)))
            qev_error(q, 4366, "N", "icc");
        n = (int) qev_src_rval(q);
        if (n < 0) n = 0;
        break;
    // The second element must be an array of colorant names: each name read after its opening
    // bracket counts one component, so [/Cyan /Spot1] gives 2. The third element is the alternate.
    case KRUX_CS_DEVICEN: {
        if (!isarray || !arr_next(q, &cursor, &el) || qev_src_ctok(q) != QEV_T_ARRBEG)
            qev_error(q, 4350, NULL, NULL);
        cs->param = el;
        while (qev_src_ntok(q) == QEV_T_NAME) n++;
        cs_set_ncomp(cs, n);
        if (arr_next(q, &cursor, &el)) {
            int alt = add_cs(rc, &el, NULL, NULL, 1);
            cs->baseid = alt;
        }
        break;
    }
    // An Indexed space has one component (the index); its base is registered as used in its own
    // right, not alternate-only.
    case KRUX_CS_INDEXED:
        n = 1;
        if (isarray && arr_next(q, &cursor, &el)) cs->baseid = add_cs(rc, &el, NULL, NULL, 0);
        break;
    case KRUX_CS_PATTERN:
        if (isarray && arr_next(q, &cursor, &el)) cs->baseid = add_cs(rc, &el, NULL, NULL, 1);
        break;
    // The second element must be the colorant name; it is kept in param for the colorantname key,
    // and the alternate follows as the third element.
    case KRUX_CS_SEPARATION:
        n = 1;
        if (!isarray || !arr_next(q, &cursor, &el) || qev_src_ctok(q) != QEV_T_NAME)
            qev_error(q, 4342, NULL, NULL);
        cs->param = el;
        if (arr_next(q, &cursor, &el)) cs->baseid = add_cs(rc, &el, NULL, NULL, 1);
        break;
    default:
        break;
    }
    // The count decided above is written for every kind; DeviceN already stored it, Pattern and
    // unknown kinds stay at 0.
    cs_set_ncomp(cs, n);
    if (vkc_logg_is_enabled(rc->core, 3, VKC_LC_KRUX)) {
        qev_logg_loc(q, &cs->loc, "\tcs_parser_hl ", NULL);
        vkc_logg(rc->core, "%s", cs_parser_logs[kind]);
    }
    return 1;
}

// Graphics states, patterns, properties and templates need nothing beyond their location; their
// facts are read from the file when asked.
static int accept_parser(krux_rctx *, void *) { return 1; }

/* Goes to the dictionary at loc and to key in it; 1 when found. */
static int dict_key(qev *q, const qev_fileloc *loc, const char *key)
{
    // Fails on anything that is not a dictionary, so a key search never runs on an array or a
    // stream's data.
    return qev_src_set_loc(q, loc) == QEV_T_DICTBEG && qev_src_search_dict(q, key);
}

/* Fills a font element from its dictionary through the font library:
 * names, type description, embedding, writing mode and descriptor metrics. */
static int fn_parser(krux_rctx *rc, void *element)
{
    // The font dictionary must start at the recorded location; anything else is an error and
    // call_hlres_parser undoes the element.
    krux_font_s *f = (krux_font_s *) element;
    vkc_core *core = rc->core;
    qev_fileloc loc = f->loc;
    if (qev_src_set_loc(rc->q, &loc) != QEV_T_DICTBEG) qev_error(rc->q, 4354, NULL, NULL);
    // The font's kruxid identifies it to the font library; the CMap stack is made with the first
    // font and kept for the context's life.
    int64_t kruxid = qev_krux_getid(rc->krux);
    if (rc->fonts.cmaps == NULL) rc->fonts.cmaps = fnt_new_cmapstack(core);
    fnt_font font; /* reached through its address only: lives in memory across the jump */
    fnt_init_font(core, &font);
    VKC_TRY(core)
    {
        fnt_parse_pdffont(&rc->fonts, rc->krux, NULL, ++rc->fontcount, kruxid, &font);
        f->name = vkc_strdup(core, font.name);
        // Without a PostScript name the full name falls back to the font's name.
        f->fullname = vkc_strdup(core, font.psname != NULL ? font.psname : font.name);
        f->type = vkc_strdup(core, fnt_get_pdf_fonttype_desc(font.type));
        f->embedded = font.embedded;
        f->vertical = font.vertical;
        f->ascender = font.ascender;
        f->capheight = font.capheight;
        f->descender = font.descender;
        f->xheight = font.xheight;
        f->weight = font.weight;
        f->italicangle = font.italicangle;
    }
    // The font library's record is cleaned up on the error path as well before the error goes on;
    // strings already duplicated into the element are freed by its release.
    if (VKC_CATCH(core)) {
        fnt_cleanup_font(&font);
        vkc_rethrow(core);
    }
    fnt_cleanup_font(&font);
    return 1;
}

static int sh_parser(krux_rctx *rc, void *element)
{
    krux_shading_s *sh = (krux_shading_s *) element;
    qev *q = rc->q;
    qev_fileloc loc = sh->loc;
    // A shading without /ColorSpace is an error; the space found is registered with no slot, and
    // eval_sh adds it to a page.
    if (!dict_key(q, &loc, "ColorSpace")) qev_error(q, 4366, "ColorSpace", "shading");
    qev_fileloc csloc;
    qev_src_get_loc(q, &csloc);
    int id = add_cs(rc, &csloc, NULL, NULL, 0);
    sh = (krux_shading_s *) element;
    sh->csid = id;
    return 1;
}

static const char *full_filtername(const char *name)
{
    // Inline-image abbreviations become their full names; any other name, e.g. "JPXDecode", is
    // returned unchanged. Example: "Fl" gives "FlateDecode".
    for (int i = 0; filternames[i][0] != NULL; i++)
        if (strcmp(name, filternames[i][1]) == 0) return filternames[i][0];
    return name;
}

static void im_log(krux_rctx *rc, const krux_image_hl_s *im, const char *text)
{
    // Each message ends in "(location "; the location and ")\n" are printed after it to close it.
    if (vkc_logg_is_enabled(rc->core, 1, VKC_LC_IMAGE)) {
        vkc_logg(rc->core, "%s", text);
        qev_logg_loc(rc->q, &im->loc, NULL, ")\n");
    }
}

// EnumCS values of JP2 colour specifications that are treated as RGB, with the names used in the
// log.
static const struct {
    int enumcs;
    const char *name;
} jpx_rgb_substitutes[] = {{16, "sRGB"}, {18, "sYCC"}, {20, "e-sRGB"}, {21, "ROMM-RGB"}, {24, "e-sYCC"}};

static int jpx_cs_by_count(krux_rctx *rc, unsigned n)
{
    // A device space chosen by the component count alone: 4 CMYK, 3 RGB, 1 gray, any other count
    // -1. No iterator is passed, so a page's Default spaces are not consulted.
    if (n == 4) return add_cs_device(rc, KRUX_CS_DEVICECMYK, NULL, NULL, NULL, 0);
    if (n == 3) return add_cs_device(rc, KRUX_CS_DEVICERGB, NULL, NULL, NULL, 0);
    if (n == 1) return add_cs_device(rc, KRUX_CS_DEVICEGRAY, NULL, NULL, NULL, 0);
    return -1;
}

static int jpx_lab(krux_rctx *rc)
{
    // One Lab element without a file location is made on first use and shared by every JPEG 2000
    // Lab image; -1 while the colour engine is off.
    if (rc->lab < 0 && enabled(rc, KRUX_RT_COLORSPACE)) {
        int id;
        krux_colorspace_hl_s *cs = (krux_colorspace_hl_s *) el_add(rc, KRUX_RT_COLORSPACE, NULL, &id);
        cs_set_kind(cs, KRUX_CS_LAB);
        cs_set_ncomp(cs, 3);
        rc->lab = id;
        vkc_logg_cond(rc->core, 3, VKC_LC_KRUX, "\t\tadded JPEG 2000 placeholder Lab color space (id %d)\n", id);
    }
    return rc->lab;
}

// Fills the colour space of a JPEG 2000 image that the dictionary left without one. For a JP2 file
// (format 2) the colour specification method decides: methods 2 and 3 (ICC) go by the channel
// count, method 1 by the EnumCS value; a raw code stream (format 0) goes by its component count.
// Any other format is an assertion failure.
static void jpx_colors(krux_rctx *rc, krux_image_hl_s *im, qev_jpx *j, const qev_jpx_header *h)
{
    vkc_core *core = rc->core;
    qev *q = rc->q;
    if (h->format == 2) {
        int ch = 0, bpc = 0, meth = 0, enumcs = 0, brand = 0;
        qev_jpx_opj_jp2_info(q, j, &ch, &bpc, &meth, &enumcs, &brand);
        vkc_logg_cond(core, 1, VKC_LC_KRUX, "\tJPEG 2000: color components %u bpc %u METH %u EnumCS %u ftyp %d\n",
                      (unsigned) ch, (unsigned) bpc, (unsigned) meth, (unsigned) enumcs, brand);
        // A /ColorSpace from the image dictionary wins; the JP2 facts are only logged.
        if (im->csid >= 0) return;
        if (meth == 2 || meth == 3) {
            vkc_logg_cond(core, 1, VKC_LC_KRUX,
                          "\tSetting colorspace for JPEG 2000 image with ICC profile based on numberof components\n");
            im->csid = jpx_cs_by_count(rc, (unsigned) ch);
            if (im->csid >= 0)
                vkc_logg_cond(core, 1, VKC_LC_KRUX,
                              "\tDetermined colorspace id %d for JPEG 2000 image based on number of color components %u\n",
                              im->csid, (unsigned) ch);
            else
                vkc_logg_cond(core, 1, VKC_LC_KRUX,
                              "\tUnable to determine colorspace based on number of JPEG 2000 color components %u\n",
                              (unsigned) ch);
        } else if (meth == 1) {
            // The enumerated spaces map as the log lines say: CMYK, Lab and sRGB-gray to the
            // device or Lab element; the table's values to DeviceRGB; any other value leaves the
            // image without a colour space (-1).
            if (enumcs == 12) {
                vkc_logg_cond(core, 1, VKC_LC_KRUX, "\tSetting DeviceCMYK colorspace for JPEG 2000 image\n");
                im->csid = add_cs_device(rc, KRUX_CS_DEVICECMYK, NULL, NULL, NULL, 0);
            } else if (enumcs == 14) {
                vkc_logg_cond(core, 1, VKC_LC_KRUX, "\tSetting Lab colorspace for JPEG 2000 image\n");
                im->csid = jpx_lab(rc);
            } else if (enumcs == 17) {
                vkc_logg_cond(core, 1, VKC_LC_KRUX,
                              "\tSubstituting sRGB-gray colorspace with DeviceGray for JPEG 2000 image\n");
                im->csid = add_cs_device(rc, KRUX_CS_DEVICEGRAY, NULL, NULL, NULL, 0);
            } else {
                for (const auto &s : jpx_rgb_substitutes)
                    if (s.enumcs == enumcs) {
                        vkc_logg_cond(core, 1, VKC_LC_KRUX,
                                      "\tSubstituting %s colorspace with DeviceRGB for JPEG 2000 image\n", s.name);
                        im->csid = add_cs_device(rc, KRUX_CS_DEVICERGB, NULL, NULL, NULL, 0);
                    }
            }
        } else {
            vkc_logg_cond(core, 1, VKC_LC_KRUX,
                          "\tUnable to determine colorspace for JPEG 2000 image because of METH value %u\n",
                          (unsigned) meth);
        }
    } else if (h->format == 0) {
        // A raw code stream carries no colour specification, so only the component count is left
        // to go by.
        if (im->csid >= 0 || !enabled(rc, KRUX_RT_COLORSPACE)) return;
        int n = 0;
        qev_jpx_opj_j2k_info(q, j, &n);
        vkc_logg_cond(core, 1, VKC_LC_KRUX, "\tJPEG 2000 raw code stream: color components %u\n", (unsigned) n);
        im->csid = jpx_cs_by_count(rc, (unsigned) n);
    } else {
        vkc_assert_failed(core, VKC_UNIT, __LINE__);
    }
}

// Opens the image's stream and reads the JPEG 2000 header for its colours and bit depth. 0 when
// the stream cannot be opened or the header fails to read; a failure that must not be swallowed
// goes on after cleanup.
static int im_parser_x_jpx(krux_rctx *rc, krux_image_hl_s *im)
{
    qev *q = rc->q;
    vkc_core *core = rc->core;
    qev_fileloc loc = im->loc;
    qev_src_set_loc(q, &loc);
    qev_istr *s = qev_istr_open(q, QEV_ISTR_STOP_BEFORE);
    if (s == NULL) {
        vkc_logg_cond(core, 1, VKC_LC_KRUX, "\tUnable to open JPX stream\n");
        return 0;
    }
    // volatile: these locals are read on the error path after the jump out of the try block.
    qev_jpx *volatile j = NULL;
    volatile int ok = 1;
    VKC_TRY(core)
    {
        qev_jpx_header h;
        memset(&h, 0, sizeof h);
        j = qev_jpx_opj_stream_create(q, s, &loc, &h);
        if (j == NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);
        jpx_colors(rc, im, j, &h);
        // The header's bit depth replaces any /BitsPerComponent the dictionary gave.
        im->bpc = h.bpc;
    }
    if (VKC_CATCH(core)) {
        if (j != NULL) qev_jpx_opj_stream_delete(q, j);
        qev_istr_close(s);
        if (vkc_needs_rethrow(core)) vkc_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        return 0;
    }
    qev_jpx_opj_stream_delete(q, j);
    qev_istr_close(s);
    return ok;
}

/* Walks the image dictionary's entries into the element. */
static void im_read_dict(krux_rctx *rc, krux_image_hl_s *im, rvt_page *it, const qev_filtertest *ft,
                         int *imagemask)
{
    // Walks the entries once. vloc keeps a value as written (the location the Decode, Filter and
    // DecodeParms keys answer); dloc is that value with references followed. Long names and
    // inline-image abbreviations are both accepted.
    qev *q = rc->q;
    qev_fileloc loc = im->loc;
    if (qev_src_set_loc(q, &loc) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    int t = qev_src_ntok(q);
    while (t != QEV_T_DICTEND) {
        if (t != QEV_T_NAME) qev_error(q, 4356, NULL, NULL);
        char key[24];
        // Keys of 24 bytes or more become empty and match nothing below.
        snprintf(key, sizeof key, "%s", qev_src_sval_len(q) < sizeof key ? qev_src_sval(q) : "");
        qev_src_ntok(q);
        qev_fileloc vloc, dloc;
        qev_src_get_loc(q, &vloc);
        qev_src_deref(q, NULL);
        qev_src_get_loc(q, &dloc);
        int dt = qev_src_ctok(q);
        if (!strcmp(key, "BitsPerComponent") || !strcmp(key, "BPC")) {
            if (qev_isnumber(dt)) im->bpc = (int) qev_src_rval(q);
        } else if (!strcmp(key, "ColorSpace") || !strcmp(key, "CS")) {
            im->csloc = dloc;
            int id = add_cs(rc, &dloc, NULL, it, 0);
            im->csid = id;
        } else if (!strcmp(key, "Decode") || !strcmp(key, "D")) {
            im->decodeloc = vloc;
        } else if ((!strcmp(key, "DecodeParms") || !strcmp(key, "DP")) && ft->index >= 0) {
            // ft->index selects which element of a Filter or DecodeParms array describes the
            // image; a negative index leaves both keys unread. An empty DecodeParms array is only
            // logged.
            im->dpsloc = vloc;
            if (dt != QEV_T_ARRBEG) {
                im->dploc = dloc;
            } else if (qev_src_ntok(q) == QEV_T_ARREND) {
                if (vkc_logg_is_enabled(rc->core, 1, VKC_LC_QEV))
                    qev_logg_loc(q, &dloc, "\tIgnoring empty DecodeParms array (location ", ")\n");
            } else if (qev_src_set_loc(q, &dloc) == QEV_T_ARRBEG && qev_src_search_arr(q, ft->index)) {
                qev_src_get_loc(q, &im->dploc);
            }
        } else if ((!strcmp(key, "Filter") || !strcmp(key, "F")) && ft->index >= 0 && im->filter == NULL) {
            // Only the first /Filter entry is taken; from an array the element at ft->index is
            // used, and when that element is not a name no filter is recorded.
            im->filterloc = vloc;
            if (dt == QEV_T_ARRBEG) {
                if (!qev_src_search_arr(q, ft->index)) dt = QEV_T_NULL;
                dt = qev_src_ctok(q);
            }
            if (dt == QEV_T_NAME) {
                im->filter = vkc_strdup(rc->core, full_filtername(qev_src_sval(q)));
                im->decodable = ft->supported;
            }
        } else if (!strcmp(key, "Height") || !strcmp(key, "H")) {
            if (qev_isnumber(dt)) im->height = (int) qev_src_rval(q);
        } else if (!strcmp(key, "Width") || !strcmp(key, "W")) {
            if (qev_isnumber(dt)) im->width = (int) qev_src_rval(q);
        } else if (!strcmp(key, "Interpolate") || !strcmp(key, "I")) {
            if (dt == QEV_T_TRUE) im->flags |= KRUX_IMF_INTERPOLATE;
        } else if (!strcmp(key, "ImageMask") || !strcmp(key, "IM")) {
            *imagemask = dt == QEV_T_TRUE;
        } else if (!strcmp(key, "SMask") || (!strcmp(key, "Mask") && !qev_src_loc_valid(&im->maskloc))) {
            /* only a stream is a mask image; /SMask replaces a /Mask stream */
            if (dt == QEV_T_DICTBEG) im->maskloc = dloc;
        }
        // The searches above moved the reader; it is put back on the value, a dictionary or array
        // value is skipped whole, and the next token is the next key or the closing >>.
        t = qev_src_set_loc(q, &vloc);
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
        t = qev_src_ntok(q);
    }
}

// Accepts or rejects a parsed image. Example: a DCTDecode image needs 8 bits (4 is rejected),
// CCITTFax and JBIG2 need 1, JPEG 2000 accepts 1 to 16, any other image needs 1, 2, 4, 8 or 16.
// Width and height must be at least 1 and the depth must be present.
static int im_check(krux_rctx *rc, krux_image_hl_s *im, int imagemask)
{
    vkc_core *core = rc->core;
    int jpx = im->filter != NULL && strcmp(im->filter, "JPXDecode") == 0;
    // An image mask may omit its depth, which then becomes 1; it is marked as a stencil and gets
    // the shared DeviceGray element without being added to a page here.
    if (imagemask) {
        if (im->bpc >= 0 && im->bpc != 1) {
            im_log(rc, im, vkc_errprintf(core, "\tIgnoring image with bad BitsPerComponent value %d for image mask (location ", im->bpc));
            return 0;
        }
        im->bpc = 1;
        im->flags |= KRUX_IMF_STENCIL;
        im->csid = add_cs_device(rc, KRUX_CS_DEVICEGRAY, NULL, NULL, NULL, 0);
    }
    if (im->width < 1) {
        im_log(rc, im, vkc_errprintf(core, "\tIgnoring image with bad Width value %d (location ", im->width));
        return 0;
    }
    if (im->height < 1) {
        im_log(rc, im, vkc_errprintf(core, "\tIgnoring image with bad Height value %d (location ", im->height));
        return 0;
    }
    if (im->bpc < 0) {
        im_log(rc, im, "\tIgnoring image with missing BitsPerComponent value (location ");
        return 0;
    }
    int b = im->bpc;
    if (jpx) {
        if (b == 0 || b > 16) {
            im_log(rc, im, vkc_errprintf(core, "\tIgnoring JPEG 2000 image with unsupported BitsPerComponent value %d (location ", b));
            return 0;
        }
        return 1;
    }
    if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16) {
        im_log(rc, im, vkc_errprintf(core, "\tIgnoring image with bad BitsPerComponent value %d (location ", b));
        return 0;
    }
    const char *f = im->filter != NULL ? im->filter : "";
    int need = !strcmp(f, "CCITTFaxDecode") || !strcmp(f, "JBIG2Decode") ? 1 : !strcmp(f, "DCTDecode") ? 8 : b;
    if (need != b) {
        im_log(rc, im, vkc_errprintf(core, "\tIgnoring image with bad BitsPerComponent value %d for filter '%s' (location ", b, f));
        return 0;
    }
    return 1;
}

// Reads the dictionary, then (for JPEG 2000) the stream header, which needs the dictionary's
// colour space to know whether to fill one, then checks the result. A parse failure that may be
// swallowed becomes a warning and 0, and the caller undoes the element.
static int im_parser_x(krux_rctx *rc, void *element, rvt_page *it, int isinline)
{
    krux_image_hl_s *im = (krux_image_hl_s *) element;
    vkc_core *core = rc->core;
    qev *q = rc->q;
    volatile int usable = 1;
    volatile int imagemask = 0;
    VKC_TRY(core)
    {
        // The inline flag is set first, so it is in place whatever fails later.
        if (isinline) im->flags |= KRUX_IMF_INLINE;
        qev_filtertest ft;
        qev_fileloc loc = im->loc;
        qev_src_set_loc(q, &loc);
        qev_istr_filterinfo(q, &ft);
        int m = 0;
        im_read_dict(rc, im, it, &ft, &m);
        imagemask = m;
        if (im->filter != NULL && strcmp(im->filter, "JPXDecode") == 0) usable = im_parser_x_jpx(rc, im);
    }
    if (VKC_CATCH(core)) {
        if (vkc_needs_rethrow(core)) vkc_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        return 0;
    }
    if (!usable) return 0;
    return im_check(rc, im, imagemask);
}

static int im_parser_hl(krux_rctx *rc, void *element)
{
    return im_parser_x(rc, element, NULL, 0);
}

static int cs_parser_el(krux_rctx *rc, void *element)
{
    return cs_parser_hl(rc, (krux_colorspace_hl_s *) element);
}

typedef int (*krux_parser_fn)(krux_rctx *rc, void *element);

// Indexed by resource type in the order of krux_reslist_names: colour spaces, graphics states,
// fonts, images, patterns, properties, shadings, templates.
static const krux_parser_fn res_parsers_hl[KRUX_NRESTYPES] = {
    cs_parser_el, accept_parser, fn_parser, im_parser_hl, accept_parser, accept_parser, sh_parser,
    accept_parser};

/* ---- registering resources ---- */

static int call_hlres_parser(krux_rctx *rc, int type, int64_t objid, const qev_fileloc *loc)
{
    // Adds an element for loc and runs its type's parser; a rejected or failing element is taken
    // back off the store so it takes no id. A failure is a warning and -1 unless it must go on.
    vkc_core *core = rc->core;
    // volatile: id is read on the error path after the jump.
    volatile int id = -1;
    (void) objid;
    VKC_TRY(core)
    {
        int newid = -1;
        void *el = el_add(rc, type, loc, &newid);
        id = newid;
        if (!res_parsers_hl[type](rc, el)) {
            el_undo(rc, type, newid);
            id = -1;
        }
    }
    if (VKC_CATCH(core)) {
        el_undo(rc, type, id);
        int e = vkc_get_errnum(core);
        if (e == 1016 || vkc_needs_rethrow(core)) vkc_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        return -1;
    }
    return id;
}

// Registers the element at the reader's current position, finding an existing element by location
// first, so an object reached from several pages or names is one element with one id. Answers -1
// when the type is off or the element is broken; otherwise the id, also added to slot when one is
// given.
static int add_hlres(krux_rctx *rc, krux_res_slot *slot, int type, int64_t objid)
{
    qev_fileloc loc;
    qev_src_get_loc(rc->q, &loc);
    if (!enabled(rc, type)) {
        if (vkc_logg_is_enabled(rc->core, 3, VKC_LC_KRUX)) {
            vkc_logg(rc->core, "\t\tobject id %ld (resource type %d): ", (long) objid, type);
            qev_logg_loc(rc->q, &loc, "high-level resource at ", " ignored because kRUX engine is disabled\n");
        }
        return -1;
    }
    int id = el_by_loc(rc, type, &loc);
    if (id < 0) {
        id = call_hlres_parser(rc, type, objid, &loc);
        if (id < 0)
            vkc_logg_cond(rc->core, 3, VKC_LC_KRUX, "\t\tignoring broken resource of type %d\n", type);
        else
            vkc_logg_cond(rc->core, 3, VKC_LC_KRUX, "\t\tnew high-level resource type=%d, id=%d\n", type, id);
    } else {
        vkc_logg_cond(rc->core, 3, VKC_LC_KRUX, "\t\tfound high-level resource type=%d, id=%d\n", type, id);
    }
    if (id >= 0) slot_add(rc, slot, type, id);
    return id;
}

// Adds a colour space and its direct base or alternate to a page's set; the base's own base is not
// followed here. An id already in the set is skipped with its base.
static void add_cs_pg(krux_rctx *rc, krux_res_slot *slot, int id)
{
    if (slot == NULL || id < 0 || krux_pg_rsrc_find(slot->res, KRUX_RT_COLORSPACE, id)) return;
    slot_add(rc, slot, KRUX_RT_COLORSPACE, id);
    const krux_colorspace_hl_s *cs = (const krux_colorspace_hl_s *) el_by_id(rc, KRUX_RT_COLORSPACE, id);
    if (cs->baseid >= 0) slot_add(rc, slot, KRUX_RT_COLORSPACE, cs->baseid);
}

static void cs_clear_altonly(krux_rctx *rc, int id)
{
    // Once a space is used in its own right it stops being alternate-only; the flag is only ever
    // set when the element is created.
    krux_colorspace_hl_s *cs = (krux_colorspace_hl_s *) el_by_id(rc, KRUX_RT_COLORSPACE, id);
    cs->flags &= (uint16_t) ~KRUX_CSF_ALTONLY;
}

// Answers the shared element of a device colour space, making it on first use. With an iterator
// and no location, a page's Default space of that family is registered instead and its id kept for
// every later use. With a location, an element already made there is reused; otherwise a new
// element gets the kind, the count (1, 3 or 4) and the alternate-only flag.
static int add_cs_device(krux_rctx *rc, int kind, rvt_page *it, const qev_fileloc *loc,
                         krux_res_slot *slot, int altonly)
{
    if (!enabled(rc, KRUX_RT_COLORSPACE)) return -1;
    int *idp = kind == KRUX_CS_DEVICEGRAY ? &rc->gray : kind == KRUX_CS_DEVICERGB ? &rc->rgb : &rc->cmyk;
    const char *dflt = kind == KRUX_CS_DEVICEGRAY ? "DefaultGray" : kind == KRUX_CS_DEVICERGB ? "DefaultRGB" : "DefaultCMYK";
    const char *logname = kind == KRUX_CS_DEVICEGRAY ? "gray" : kind == KRUX_CS_DEVICERGB ? "rgb" : "cmyk";
    if (*idp == -1) {
        if (loc == NULL && it != NULL && rvt_page_goto_res(it, KRUX_RT_COLORSPACE, dflt) >= 0) {
            qev_fileloc found;
            qev_src_get_loc(rc->q, &found);
            int id = add_cs(rc, &found, slot, NULL, 0);
            if (id >= 0) *idp = id;
            return id;
        }
        int id = loc != NULL ? el_by_loc(rc, KRUX_RT_COLORSPACE, loc) : -1;
        if (id < 0) {
            krux_colorspace_hl_s *cs = (krux_colorspace_hl_s *) el_add(rc, KRUX_RT_COLORSPACE, loc, &id);
            cs_set_kind(cs, kind);
            cs_set_ncomp(cs, kind == KRUX_CS_DEVICEGRAY ? 1 : kind == KRUX_CS_DEVICERGB ? 3 : 4);
            if (altonly) cs->flags |= KRUX_CSF_ALTONLY;
        }
        *idp = id;
        vkc_logg_cond(rc->core, 3, VKC_LC_KRUX, "\t\tadded %s color space (id %d)\n", logname, id);
    } else if (!altonly) {
        cs_clear_altonly(rc, *idp);
    }
    slot_add(rc, slot, KRUX_RT_COLORSPACE, *idp);
    return *idp;
}

static int add_cs_named(krux_rctx *rc, const qev_fileloc *loc, krux_res_slot *slot, rvt_page *it,
                        int altonly)
{
    qev *q = rc->q;
    // Named spaces: device names and their abbreviations go to the shared device elements.
    const char *n = qev_src_sval(q);
    if (!strcmp(n, "DeviceCMYK") || !strcmp(n, "CMYK")) return add_cs_device(rc, KRUX_CS_DEVICECMYK, NULL, loc, slot, altonly);
    if (!strcmp(n, "DeviceGray") || !strcmp(n, "G")) return add_cs_device(rc, KRUX_CS_DEVICEGRAY, NULL, loc, slot, altonly);
    if (!strcmp(n, "DeviceRGB") || !strcmp(n, "RGB")) return add_cs_device(rc, KRUX_CS_DEVICERGB, NULL, loc, slot, altonly);
    // A bare Pattern name gets an element per location, with no base and no components.
    if (!strcmp(n, "Pattern")) {
        int id = el_by_loc(rc, KRUX_RT_COLORSPACE, loc);
        if (id < 0) {
            krux_colorspace_hl_s *cs = (krux_colorspace_hl_s *) el_add(rc, KRUX_RT_COLORSPACE, loc, &id);
            cs_set_kind(cs, KRUX_CS_PATTERN);
            cs_set_ncomp(cs, 0);
            vkc_logg_cond(rc->core, 3, VKC_LC_KRUX, "\t\tadded pattern color space (id %d)\n", id);
        }
        slot_add(rc, slot, KRUX_RT_COLORSPACE, id);
        return id;
    }
    // The name is copied, since the resource lookup below moves the reader and the current token's
    // text with it.
    const char *name = vkc_errprintf(rc->core, "%s", n);
    // Without an iterator there are no resources to resolve other names in, so an unknown family
    // name is a warning and no colour space.
    if (it == NULL) {
        qev_warning(q, 4334, name, NULL);
        return -1;
    }
    if (rvt_page_goto_res(it, KRUX_RT_COLORSPACE, name) < 0) return -1;
    qev_fileloc found;
    qev_src_get_loc(q, &found);
    return add_cs(rc, &found, slot, NULL, altonly);
}

// Registers the colour space at loc, following one reference: a name goes through add_cs_named,
// anything else is found by location or parsed once. Every successful path adds the space and its
// base to slot.
static int add_cs(krux_rctx *rc, const qev_fileloc *loc, krux_res_slot *slot, rvt_page *it, int altonly)
{
    qev *q = rc->q;
    if (!enabled(rc, KRUX_RT_COLORSPACE)) return -1;
    qev_fileloc at = *loc;
    int t = qev_src_set_loc(q, &at);
    if (t == QEV_T_REF) {
        qev_src_deref(q, NULL);
        qev_src_get_loc(q, &at);
        t = qev_src_ctok(q);
    }
    if (t == QEV_T_NAME) return add_cs_named(rc, &at, slot, it, altonly);
    int id = el_by_loc(rc, KRUX_RT_COLORSPACE, &at);
    if (id < 0) {
        // The depth is restored before the error is raised, and after a parse that ends normally.
        int saved = rc->csdepth;
        if (++rc->csdepth > KRUX_CS_MAXDEPTH) {
            rc->csdepth = saved;
            qev_error(q, 4332, NULL, NULL);
        }
        /* the element stays at its address while its bases are added */
        krux_colorspace_hl_s *cs = (krux_colorspace_hl_s *) el_add(rc, KRUX_RT_COLORSPACE, &at, &id);
        cs_parser_hl(rc, cs);
        if (altonly) cs->flags |= KRUX_CSF_ALTONLY;
        rc->csdepth = saved;
        logg_loc(rc, 3, "\tadded new color space resource with loc ", &at, "\n");
    } else if (!altonly) {
        cs_clear_altonly(rc, id);
    }
    add_cs_pg(rc, slot, id);
    return id;
}

// Adds an image with its colour space and mask chain to a page's set. Each mask is registered as
// an image with no slot and added one level deeper, up to KRUX_MASK_MAXDEPTH; an image already in
// the set stops the walk.
static void add_im_pg(krux_rctx *rc, krux_res_slot *slot, int id, int depth)
{
    if (slot == NULL || id < 0 || krux_pg_rsrc_find(slot->res, KRUX_RT_IMAGE, id)) return;
    slot_add(rc, slot, KRUX_RT_IMAGE, id);
    krux_image_hl_s *im = (krux_image_hl_s *) el_by_id(rc, KRUX_RT_IMAGE, id);
    if (im->csid >= 0) add_cs_pg(rc, slot, im->csid);
    if (!qev_src_loc_valid(&im->maskloc) || depth >= KRUX_MASK_MAXDEPTH) return;
    qev_fileloc mloc = im->maskloc;
    qev_src_set_loc(rc->q, &mloc);
    int mid = add_hlres(rc, NULL, KRUX_RT_IMAGE, qev_src_curr_id(rc->q));
    // Fetched again by id after the mask's add instead of reusing the earlier pointer across that
    // add.
    im = (krux_image_hl_s *) el_by_id(rc, KRUX_RT_IMAGE, id);
    im->maskid = mid;
    if (mid >= 0) add_im_pg(rc, slot, mid, depth + 1);
}

/* ---- the resource evaluator ---- */

static krux_res_slot *top_slot(vkc_vtr *stack)
{
    // The slot that receives ids at this point of the content; reset_stack leaves the page's slot
    // at the bottom.
    return vkc_vtr_at(stack, vkc_vtr_size(stack) - 1, krux_stackent).slot;
}

static void push_slot(vkc_vtr *stack, krux_res_slot *slot, int64_t key)
{
    krux_stackent *e = &vkc_vtr_push(stack, krux_stackent);
    e->slot = slot;
    e->key = key;
}

/* A form, pattern or group whose content already ran under the same state
 * adds nothing new: it is not run again (its implicit colour use is
 * replayed).  This bounds the work of forms that draw other forms many
 * times over. */
static int seen_run(krux_rctx *rc, rvt_page *it, krux_res_slot *slot, int64_t key)
{
    // Runs are recorded as key * 2 + implicit. Example: state key 7 is recorded as 14, or as 15
    // when the run ended with implicit colour use; either match counts as seen and replays that
    // use.
    if (slot == NULL || slot->runs == NULL) return 0;
    for (int implicit = 0; implicit < 2; implicit++)
        if (vkc_id_uset_count(slot->runs, key * 2 + implicit)) {
            rvt_page_add_implicit(it, implicit);
            vkc_logg_cond(rc->core, 3, VKC_LC_KRUX, "\t\tcontent already collected under this state\n");
            return 1;
        }
    return 0;
}

static void record_run(krux_rctx *rc, krux_res_slot *slot, int64_t key, int implicit)
{
    // Runs with key -1 (the page itself, or a form with templates off) are never recorded.
    if (slot == NULL || key < 0) return;
    if (slot->runs == NULL) slot->runs = vkc_id_uset_new_std(rc->core);
    vkc_id_uset_insert(slot->runs, key * 2 + (implicit ? 1 : 0));
}

/* The set of form tid drawn under the caller's resources at resloc. */
static krux_res_slot *caller_slot(krux_rctx *rc, int tid, const qev_fileloc *resloc)
{
    // Finds or makes the entry of form tid under the caller's resources; the location is reduced
    // to its kind bits, id and offset, and an invalid location keys as all zeros.
    vkc_core *core = rc->core;
    krux_caller_slot key;
    memset(&key, 0, sizeof key);
    key.tid = tid;
    if (qev_src_loc_valid(resloc)) {
        key.resloc.type = resloc->type & QEV_LOC_KINDMASK;
        key.resloc.id = resloc->id;
        key.resloc.offset = resloc->offset;
    }
    if (rc->callers == NULL) rc->callers = vkc_avl_new(core, caller_slot_cmp, rc);
    krux_caller_slot *cs = (krux_caller_slot *) vkc_avl_find(rc->callers, &key);
    if (cs != NULL) return &cs->slot;
    cs = (krux_caller_slot *) vkc_calloc(core, sizeof *cs, "krux_caller_slot");
    cs->tid = key.tid;
    cs->resloc = key.resloc;
    // An entry whose insert fails is freed before the error goes on, so the tree never holds a
    // freed entry.
    VKC_TRY(core) { vkc_avl_insert(rc->callers, cs); }
    if (VKC_CATCH(core)) {
        vkc_free(core, cs);
        vkc_rethrow(core);
    }
    return &cs->slot;
}

/* A form met by Do or as a soft-mask group: registered, its set copied into
 * the current slot; answers that set (NULL when templates are off).  A form
 * with /Resources has one set; one without has a set per caller's
 * resources, so that a page never receives what the form found under
 * another page's resources. */
static krux_res_slot *register_form(krux_rctx *rc, rvt_page *it, krux_res_slot *top, const qev_fileloc *loc)
{
    // Example: a form F without /Resources drawn on page 1 (resources R1) and page 2 (R2) gets two
    // sets, (F, R1) and (F, R2), so page 2 never receives what F found under R1.
    qev_src_set_loc(rc->q, loc);
    int tid = add_hlres(rc, NULL, KRUX_RT_TEMPLATE, qev_src_curr_id(rc->q));
    if (tid < 0) return NULL;
    int own = dict_key(rc->q, loc, "Resources");
    // The set of a form with its own /Resources lives in its template element.
    krux_res_slot *ts = own ? &((krux_template_s *) el_by_id(rc, KRUX_RT_TEMPLATE, tid))->slot
                            : caller_slot(rc, tid, rvt_page_resloc(it));
    int known = krux_pg_rsrc_find(top->res, KRUX_RT_TEMPLATE, tid);
    if (!known) slot_add(rc, top, KRUX_RT_TEMPLATE, tid);
    /* one slot (an annotation run into its page) may draw the form under
     * several callers' resources: each caller's set is copied */
    if (!known || !own) slot_copy(rc, top, ts);
    return ts;
}

// A Do operator: operand 0 names the XObject resource. A missing name, a null or a missing object
// draws nothing; /Subtype must be present.
static void eval_do(krux_rctx *rc, rvt_page *it, vkc_vtr *stack)
{
    qev *q = rc->q;
    krux_res_slot *top = top_slot(stack);
    if (rvt_page_goto_res(it, KRUX_RT_TEMPLATE, rvt_page_cptr(it, 0)) < 0) return;
    qev_fileloc loc;
    qev_src_get_loc(q, &loc);
    int64_t objid = qev_src_curr_id(q);
    /* a resource that names a missing object (null, or nothing left to
     * read where the object should be) draws nothing, as one the
     * dictionary lacks */
    if (qev_src_ctok(q) == QEV_T_NULL || qev_src_ctok(q) == QEV_T_EOF) return;
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict(q, "Subtype"))
        qev_error(q, 4366, "Subtype", "/XObject");
    // A Subtype that is not a name is ignored; so are subtypes other than Form and Image.
    if (qev_src_ctok(q) != QEV_T_NAME) return;
    if (strcmp(qev_src_sval(q), "Form") == 0) {
        krux_res_slot *ts = register_form(rc, it, top, &loc);
        int64_t key = rvt_page_run_key(it);
        if (seen_run(rc, it, ts, key)) return;
        qev_fileloc entered;
        // With templates off (ts NULL) the form's uses go to the current slot under key -1, so no
        // run is recorded for it.
        if (rvt_page_enter_xobj(it, &entered) == 1) push_slot(stack, ts != NULL ? ts : top, ts != NULL ? key : -1);
    } else if (strcmp(qev_src_sval(q), "Image") == 0) {
        // The Subtype search moved the reader; it is put back on the XObject so the image
        // registers under the object's location.
        qev_src_set_loc(q, &loc);
        int id = add_hlres(rc, NULL, KRUX_RT_IMAGE, objid);
        add_im_pg(rc, top, id, 0);
    }
}

// An SCN or scn operator: only a final name operand selects a pattern; plain colour values do
// nothing. The pattern goes into the current set, then /PatternType decides.
static void eval_scn(krux_rctx *rc, rvt_page *it, vkc_vtr *stack)
{
    qev *q = rc->q;
    krux_res_slot *top = top_slot(stack);
    int n = rvt_page_argc(it);
    if (n < 1) qev_format_error(q);
    if (rvt_page_type(it, n - 1) != RVT_T_NAME) return;
    if (rvt_page_goto_res(it, KRUX_RT_PATTERN, rvt_page_cptr(it, n - 1)) < 0) return;
    qev_fileloc loc;
    qev_src_get_loc(q, &loc);
    int pid = add_hlres(rc, top, KRUX_RT_PATTERN, qev_src_curr_id(q));
    if (!dict_key(q, &loc, "PatternType")) qev_error(q, 4366, "PatternType", "pattern");
    int ptype = qev_isnumber(qev_src_ctok(q)) ? (int) qev_src_rval(q) : 0;
    // A tiling pattern (type 1) runs like a form; a run already seen still has its set copied into
    // the current slot, since nothing else copies a pattern's set there.
    if (ptype == 1) {
        krux_res_slot *ps = pid >= 0 ? &((krux_pattern_s *) el_by_id(rc, KRUX_RT_PATTERN, pid))->slot : NULL;
        int64_t key = rvt_page_run_key(it);
        if (seen_run(rc, it, ps, key)) {
            slot_copy(rc, top, ps);
            return;
        }
        if (rvt_page_enter_pattern(it, &loc)) push_slot(stack, ps != NULL ? ps : top, ps != NULL ? key : -1);
    } else if (ptype == 2) {
        if (!dict_key(q, &loc, "Shading") || qev_src_ctok(q) != QEV_T_DICTBEG)
            qev_error(q, 4366, "Shading", "shading pattern");
        qev_fileloc shloc;
        qev_src_get_loc(q, &shloc);
        if (!dict_key(q, &shloc, "ColorSpace")) qev_error(q, 4366, "ColorSpace", "shading");
        qev_fileloc csloc;
        qev_src_get_loc(q, &csloc);
        add_cs(rc, &csloc, top, NULL, 0);
    }
}

// A gs operator: the graphics state goes into the current set. A soft mask whose /G group is a
// form is then run like a Do; any other /G is only logged (3 for an image, -1 otherwise).
static void eval_gs(krux_rctx *rc, rvt_page *it, vkc_vtr *stack)
{
    qev *q = rc->q;
    krux_res_slot *top = top_slot(stack);
    if (rvt_page_goto_res(it, KRUX_RT_EXTGSTATE, rvt_page_cptr(it, 0)) < 0) return;
    qev_fileloc loc;
    qev_src_get_loc(q, &loc);
    add_hlres(rc, top, KRUX_RT_EXTGSTATE, qev_src_curr_id(q));
    qev_src_set_loc(q, &loc);
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_goto_path(q, "SMask/G")) return;
    qev_fileloc gloc;
    qev_src_get_loc(q, &gloc);
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict(q, "Subtype"))
        qev_error(q, 4366, "Subtype", "/XObject");
    int isform = qev_src_ctok(q) == QEV_T_NAME && strcmp(qev_src_sval(q), "Form") == 0;
    if (!isform) {
        int isimage = qev_src_ctok(q) == QEV_T_NAME && strcmp(qev_src_sval(q), "Image") == 0;
        vkc_logg_cond(rc->core, 1, VKC_LC_KRUX,
                      "\tUnexpected object encountered in soft-mask dictionary (expected transparency "
                      "group XObject, found object type %d)\n",
                      isimage ? 3 : -1);
        return;
    }
    krux_res_slot *ts = register_form(rc, it, top, &gloc);
    int64_t key = rvt_page_run_key(it);
    if (seen_run(rc, it, ts, key)) return;
    // Entering the group starts from the group's dictionary, so the reader is set back on it.
    qev_src_set_loc(q, &gloc);
    if (rvt_page_enter_gstate_form_xobj(it) == 1) push_slot(stack, ts != NULL ? ts : top, ts != NULL ? key : -1);
}

// A BI operator: the iterator hands over the inline image as its one operand. The image is
// registered by its location in the content, and its own parse gets the iterator, so a named /CS
// resolves in the page's resources.
static void eval_bi(krux_rctx *rc, rvt_page *it, vkc_vtr *stack)
{
    qev *q = rc->q;
    if (rvt_page_argc(it) != 1 || rvt_page_type(it, 0) != RVT_T_INLINEIMAGE)
        vkc_assert_failed(rc->core, VKC_UNIT, __LINE__);
    qev_fileloc loc = *rvt_page_locval(it, 0);
    qev_src_set_loc(q, &loc);
    qev_src_get_loc(q, &loc);
    if (!enabled(rc, KRUX_RT_IMAGE)) {
        if (vkc_logg_is_enabled(rc->core, 3, VKC_LC_KRUX))
            qev_logg_loc(q, &loc, "\t\thigh-level inline image resource at ",
                         " ignored because kRUX image engine is disabled\n");
        return;
    }
    // An inline image is registered here instead of through add_hlres because its parser needs the
    // iterator and the inline flag.
    int id = el_by_loc(rc, KRUX_RT_IMAGE, &loc);
    if (id < 0) {
        void *el = el_add(rc, KRUX_RT_IMAGE, &loc, &id);
        if (!im_parser_x(rc, el, it, 1)) {
            vkc_logg_cond(rc->core, 3, VKC_LC_KRUX, "\t\tignoring broken resource of type %d\n", 3);
            el_undo(rc, KRUX_RT_IMAGE, id);
            return;
        }
    }
    add_im_pg(rc, top_slot(stack), id, 0);
}

// BDC and DP take a /Properties resource only when the second operand is a name; an inline
// dictionary is ignored. A lookup failure that may be swallowed is a warning naming the property.
static void eval_marked(krux_rctx *rc, rvt_page *it, vkc_vtr *stack)
{
    vkc_core *core = rc->core;
    if (rvt_page_argc(it) < 2 || rvt_page_type(it, 1) != RVT_T_NAME) return;
    const char *name = rvt_page_cptr(it, 1);
    volatile int found = -1;
    VKC_TRY(core) { found = rvt_page_goto_res(it, KRUX_RT_PROPERTY, name); }
    if (VKC_CATCH(core)) {
        if (vkc_needs_rethrow(core)) vkc_rethrow(core);
        qev_warning(rc->q, 4400, name, "property");
        return;
    }
    if (found >= 0) add_hlres(rc, top_slot(stack), KRUX_RT_PROPERTY, qev_src_curr_id(rc->q));
}

// cs and CS: device names take the shared elements (consulting the page's Default spaces through
// the iterator); a bare Pattern adds nothing; other names are looked up in the colour-space
// resources.
static void eval_cs(krux_rctx *rc, rvt_page *it, vkc_vtr *stack)
{
    if (!enabled(rc, KRUX_RT_COLORSPACE)) return;
    krux_res_slot *top = top_slot(stack);
    const char *n = rvt_page_cptr(it, 0);
    if (!strcmp(n, "DeviceGray")) add_cs_device(rc, KRUX_CS_DEVICEGRAY, it, NULL, top, 0);
    else if (!strcmp(n, "DeviceRGB")) add_cs_device(rc, KRUX_CS_DEVICERGB, it, NULL, top, 0);
    else if (!strcmp(n, "DeviceCMYK")) add_cs_device(rc, KRUX_CS_DEVICECMYK, it, NULL, top, 0);
    else if (strcmp(n, "Pattern") != 0 && rvt_page_goto_res(it, KRUX_RT_COLORSPACE, n) >= 0) {
        qev_fileloc loc;
        qev_src_get_loc(rc->q, &loc);
        add_cs(rc, &loc, top, NULL, 0);
    }
}

// sh: the shading is registered with no slot and added here, with its colour space, only when this
// set lacks it, so repeated sh on a page repeats no work.
static void eval_sh(krux_rctx *rc, rvt_page *it, vkc_vtr *stack)
{
    krux_res_slot *top = top_slot(stack);
    if (rvt_page_goto_res(it, KRUX_RT_SHADING, rvt_page_cptr(it, 0)) < 0) return;
    int id = add_hlres(rc, NULL, KRUX_RT_SHADING, qev_src_curr_id(rc->q));
    if (id < 0 || krux_pg_rsrc_find(top->res, KRUX_RT_SHADING, id)) return;
    slot_add(rc, top, KRUX_RT_SHADING, id);
    const krux_shading_s *sh = (const krux_shading_s *) el_by_id(rc, KRUX_RT_SHADING, id);
    if (sh->csid >= 0) add_cs_pg(rc, top, sh->csid);
}

// End of a form, pattern or group: its entry is popped, its run recorded, and its set copied into
// the slot now on top. Example: page, form A, form B: at B's end B's set goes into A's, and at A's
// end into the page's.
static void eval_end_env(krux_rctx *rc, rvt_page *it, vkc_vtr *stack)
{
    vkc_logg_cond(rc->core, 1, VKC_LC_KRUX, "\t\tend of XObject/Pattern\n");
    krux_stackent popped = vkc_vtr_at(stack, vkc_vtr_size(stack) - 1, krux_stackent);
    vkc_vtr_pop(stack);
    record_run(rc, popped.slot, popped.key, rvt_page_ended_implicit(it));
    if (vkc_vtr_size(stack) > 0) slot_copy(rc, top_slot(stack), popped.slot);
}

// Dispatches one instruction to the handler that registers its resources; always answers 0, and
// the last parameter is not used.
static int eval_instr(krux_rctx *rc, rvt_page *it, int token, vkc_vtr *stack, int)
{
    // Each instruction starts a fresh colour-space depth count.
    rc->csdepth = 0;
    switch (token) {
    case RVT_OP_BDC:
    case RVT_OP_DP: eval_marked(rc, it, stack); break;
    case RVT_OP_BI: eval_bi(rc, it, stack); break;
    case RVT_OP_CS:
    case RVT_OP_cs: eval_cs(rc, it, stack); break;
    case RVT_OP_Do: eval_do(rc, it, stack); break;
    case RVT_OP_G:
    case RVT_OP_g: add_cs_device(rc, KRUX_CS_DEVICEGRAY, it, NULL, top_slot(stack), 0); break;
    case RVT_OP_K:
    case RVT_OP_k: add_cs_device(rc, KRUX_CS_DEVICECMYK, it, NULL, top_slot(stack), 0); break;
    case RVT_OP_RG:
    case RVT_OP_rg: add_cs_device(rc, KRUX_CS_DEVICERGB, it, NULL, top_slot(stack), 0); break;
    case RVT_OP_SCN:
    case RVT_OP_scn: eval_scn(rc, it, stack); break;
    case RVT_OP_Tf:
        if (rvt_page_goto_res(it, KRUX_RT_FONT, rvt_page_cptr(it, 0)) >= 0)
            add_hlres(rc, top_slot(stack), KRUX_RT_FONT, qev_src_curr_id(rc->q));
        break;
    case RVT_OP_gs: eval_gs(rc, it, stack); break;
    case RVT_OP_sh: eval_sh(rc, it, stack); break;
    case RVT_T_ENDENV: eval_end_env(rc, it, stack); break;
    // End of data: content that painted with the initial colour uses DeviceGray (no iterator, so
    // no Default lookup), and the slot on top is marked collected.
    case RVT_T_EOD:
        if (rvt_page_get_implicit_cs(it)) add_cs_device(rc, KRUX_CS_DEVICEGRAY, NULL, NULL, top_slot(stack), 0);
        top_slot(stack)->collected = 1;
        break;
    default: break;
    }
    return 0;
}

/* Runs one content iterator to its end; the iterator is deleted on every
 * path. */
static void run_content(krux_rctx *rc, rvt_page *it, vkc_vtr *stack)
{
    // The end-of-data instruction itself is evaluated before the loop stops.
    vkc_core *core = rc->core;
    VKC_TRY(core)
    {
        int t;
        do {
            t = rvt_page_get_instr(it);
            eval_instr(rc, it, t, stack, 1);
        } while (t != RVT_T_EOD);
    }
    if (VKC_CATCH(core)) {
        rvt_page_delete(it);
        vkc_rethrow(core);
    }
    rvt_page_delete(it);
}

// Empties the stack and puts slot at the bottom with key -1, for the page's content and again for
// each annotation appearance.
static void reset_stack(vkc_vtr *stack, krux_res_slot *slot)
{
    while (vkc_vtr_size(stack) > 0) vkc_vtr_pop(stack);
    push_slot(stack, slot, -1);
}

// The reader stands on the page's /Annots value and the page's stack exists. Each dictionary
// entry's appearance stream runs with the stack reset to the page's slot, so what the appearance
// uses joins the page's set. Non-dictionary entries are logged and skipped.
static void collect_annots(krux_rctx *rc, krux_res_slot *slot)
{
    qev *q = rc->q;
    if (slot->stack == NULL) vkc_assert_failed(rc->core, VKC_UNIT, __LINE__);
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    qev_fileloc cursor, el;
    qev_src_ntok(q);
    qev_src_get_loc(q, &cursor);
    for (;;) {
        qev_fileloc here = cursor;
        if (!arr_next(q, &cursor, &el)) break;
        if (qev_src_ctok(q) != QEV_T_DICTBEG) {
            logg_loc(rc, 1, "\tSkipping illegal non-dictionary entry in /Annots array: ", &here, "\n");
            continue;
        }
        if (!qev_goto_annot_appearance_stream(q, NULL, NULL, NULL)) continue;
        qev_fileloc stm, res;
        qev_src_get_loc(q, &stm);
        // The resources location is reset first, so an appearance without /Resources runs with
        // none.
        qev_src_loc_reset(&res);
        if (qev_src_search_dict(q, "Resources")) qev_src_get_loc(q, &res);
        reset_stack(slot->stack, slot);
        rvt_page *it = rvt_contents_new(q, &stm, &res);
        if (it != NULL) run_content(rc, it, slot->stack);
    }
}

// Walks one page's content and then its annotations into the page's slot. The page record is
// copied first, as the page cache may drop it during the walk; a page already collected is left
// alone, and a page without content counts as collected and empty.
static void collect_page(krux_rctx *rc, int pageindex, const qev_page *cached)
{
    qev *q = rc->q;
    vkc_core *core = rc->core;
    qev_page pg = *cached;
    krux_res_slot *slot = slot_make(rc, pageindex);
    if (slot->collected) return;
    rvt_page *it = rvt_page_new(q, &pg);
    if (it == NULL) {
        slot->collected = 1;
        return;
    }
    VKC_TRY(core)
    {
        // The collection stack lives only for the walk, in chunks of 16 entries, and is deleted on
        // the success and on the error path.
        if (slot->stack == NULL) {
            vkc_vtr_parms parms;
            vkc_vtr_dflt_parms(&parms);
            parms.chunk_size = 16;
            slot->stack = vkc_vtr_new(core, &krux_stackent_ced, core, &parms);
        }
        reset_stack(slot->stack, slot);
    }
    if (VKC_CATCH(core)) {
        rvt_page_delete(it);
        vkc_rethrow(core);
    }
    VKC_TRY(core)
    {
        run_content(rc, it, slot->stack);
        qev_src_goto_obj(q, pg.id);
        if (qev_src_ctok(q) == QEV_T_DICTBEG && qev_src_search_dict(q, "Annots")) collect_annots(rc, slot);
    }
    // A walk that fails inside the content leaves the slot uncollected, so a later request runs it
    // again.
    if (VKC_CATCH(core)) {
        vkc_vtr_delete(slot->stack);
        slot->stack = NULL;
        vkc_rethrow(core);
    }
    vkc_vtr_delete(slot->stack);
    slot->stack = NULL;
    slot->collected = 1;
}

/* Ids are handed out in page order whatever the order of the questions:
 * before a page is collected, every page before it is, once and in order.
 * So each store holds the same elements under the same ids, and every
 * document-wide list has the same order (that of a walk of the pages from
 * the first, each page's content before its annotations), whichever page
 * was asked first.  A page before the one asked for that cannot be
 * collected is a warning (errors that are never swallowed go on); asked
 * for itself, it raises its error. */
static const qev_page *page_or_error(krux_rctx *rc, int pageindex)
{
    // pageindex counts from 0, the page lookup from 1. Example: pageindex 4 with four pages fails,
    // reporting page "5" with the file name.
    vkc_core *core = rc->core;
    qev_page *pg = pageindex >= 0 ? qev_get_page(rc->q, pageindex + 1) : NULL;
    if (pg == NULL)
        vkc_error(core, 4100, vkc_errprintf(core, "%d", pageindex + 1), qev_src_fname(rc->q), NULL, NULL);
    return pg;
}

// Collects page pageindex after every uncollected page before it, in page order. Example: asking
// for index 3 first collects 0, 1 and 2, then 3, and inorder becomes 4; asking for 1 afterwards
// finds its slot collected.
void krux_collect_pg_hlres(krux_rctx *rc, int pageindex)
{
    qev *q = rc->q;
    vkc_core *core = rc->core;
    ensure_init(rc);
    // The page asked for is checked first, so a missing page fails before any earlier page is
    // walked.
    page_or_error(rc, pageindex);
    while (rc->inorder < pageindex) {
        // inorder advances before the walk, so a page that fails in order is not tried again in
        // order.
        int i = rc->inorder++;
        VKC_TRY(core)
        {
            qev_page *before = qev_get_page(q, i + 1);
            if (before != NULL) collect_page(rc, i, before);
        }
        if (VKC_CATCH(core)) {
            vkc_check_rethrow(core);
            vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        }
    }
    if (rc->inorder == pageindex) rc->inorder++;
    /* looked up again: the page cache may have dropped the record while
     * the pages before were collected */
    collect_page(rc, pageindex, page_or_error(rc, pageindex));
}

static void collect_all(krux_rctx *rc)
{
    // Every slot made so far is marked uncollected and each page runs again in page order;
    // slot_add's duplicate check keeps the lists from growing twice, and the run records let forms
    // already run be skipped.
    if (rc->allcollected) return;
    ensure_init(rc);
    for (int i = 0; i < rc->nslots; i++)
        if (rc->slots[i] != NULL) rc->slots[i]->collected = 0;
    for (int i = 0; i < rc->props->pagecount; i++) krux_collect_pg_hlres(rc, i);
    rc->allcollected = 1;
}

// Colour-space ids run from 0 to the count minus 1.
int krux_cs_count(krux_rctx *rc)
{
    ensure_init(rc);
    return el_count(rc, KRUX_RT_COLORSPACE);
}

// Positions the reader on the ICC stream recorded for colour space csid; 0 for an id out of range,
// a space that is not ICCBased, or one without a stream.
int krux_cs_goto_iccstream(krux_rctx *rc, int csid)
{
    ensure_init(rc);
    if (csid < 0 || csid >= el_count(rc, KRUX_RT_COLORSPACE)) return 0;
    const krux_colorspace_hl_s *cs = (const krux_colorspace_hl_s *) el_by_id(rc, KRUX_RT_COLORSPACE, csid);
    if (cs_kind(cs) != KRUX_CS_ICCBASED || !qev_src_loc_valid(&cs->param)) return 0;
    qev_fileloc p = cs->param;
    qev_src_set_loc(rc->q, &p);
    return 1;
}

// The id is what the iccprofileid key answers; an id out of range is ignored.
void krux_cs_set_iccprofileid(krux_rctx *rc, int csid, int profileid)
{
    ensure_init(rc);
    if (csid < 0 || csid >= el_count(rc, KRUX_RT_COLORSPACE)) return;
    ((krux_colorspace_hl_s *) el_by_id(rc, KRUX_RT_COLORSPACE, csid))->iccid = profileid;
}

/* ---- list queries ---- */

int krux_res_lookup(const char *component)
{
    // The first list name that starts the component gives the type. Example: "images[2]/width"
    // gives the image type.
    for (int t = 0; t < KRUX_NRESTYPES; t++)
        if (strncmp(component, krux_reslist_names[t], strlen(krux_reslist_names[t])) == 0) return t;
    return -1;
}

static int krux_check_name(const char *component, size_t len, const char *name)
{
    // An exact match of the first len characters. Example: in "name/x" with len 4, "name" matches
    // and "names" does not.
    return strlen(name) == len && strncmp(component, name, len) == 0;
}

static void rq_none(krux_rctx *rc, krux_resq *rq)
{
    // No object: the reader's current token is made null as well, so code reading it sees null.
    rq->none = 1;
    rq->answered = 0;
    qev_src_make_null(rc->q);
}

static void rq_number(krux_resq *rq, int type, double v)
{
    rq->answered = 1;
    rq->type = type;
    rq->number = v;
}

static void rq_text(krux_resq *rq, int type, const char *text)
{
    rq->answered = 1;
    rq->type = type;
    rq->text = text;
    // Text answers also carry their length as the number, which the length: prefix reports.
    // Example: "DeviceRGB" has number 9.
    rq->textlen = text != NULL ? strlen(text) : 0;
    rq->number = (double) rq->textlen;
}

// A resource list is a pseudo array; the prefix decides the answer: none is an error (a list is no
// value), length: the count, objectid: and kruxid: an error (a list is no object), type: an array.
static void pso_array(krux_rctx *rc, krux_resq *rq, int count)
{
    switch (rq->prefix) {
    case 0:
        qev_error(rc->q, 4508, rq->path, NULL);
    case 1:
        rq_number(rq, KRUX_T_COUNT, count);
        return;
    case 2:
    case 3:
        qev_error(rc->q, 4526, krux_prefix_texts[rq->prefix], rq->path);
    default:
        rq_number(rq, KRUX_T_ARRAY, 0);
    }
}

// Parses "[n]" at the front of text and answers what follows. Example: "[12]/name" sets 12 and
// answers "/name". "[]" or "[1x]" is an error; a minus sign is an error quoting the index, e.g.
// "-3".
static const char *krux_get_idx(krux_rctx *rc, krux_resq *rq, const char *text, int *index)
{
    qev *q = rc->q;
    if (*text != '[') qev_error(q, 4508, rq->path, NULL);
    const char *s = text + 1;
    int neg = 0;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    const char *d = s;
    int64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        // Digits stop adding once the value reaches 0x7FFFFFFF, so a long index cannot overflow;
        // "[99999999999]" becomes 2147483647, which is past every list.
        if (v < 0x7FFFFFFF) v = v * 10 + (*s - '0');
        s++;
    }
    if (s == d || *s != ']') qev_error(q, 4504, rq->path, NULL);
    if (neg) qev_error(q, 4532, vkc_errprintf(rc->core, "-%.*s", (int) (s - d), d), rq->path);
    *index = v > 0x7FFFFFFF ? 0x7FFFFFFF : (int) v;
    return s + 1;
}

/* Follows a rest "[i]..." or "/Key..." from the reader position (no result
 * when it does not exist); an empty rest stays. */
static void rest_navigate(krux_rctx *rc, krux_resq *rq, const char *rest)
{
    // A leading slash is dropped and "[i]" is passed on as is; a rest that cannot be followed is
    // no object.
    if (*rest == '/') rest++;
    if (*rest == 0) return;
    if (!qev_krux_follow_path(rc->krux, rest)) rq_none(rc, rq);
}

/* A recorded location followed by a rest; no result when unrecorded. */
static int at_loc(krux_rctx *rc, krux_resq *rq, const qev_fileloc *loc, const char *rest)
{
    // A location the element never recorded is no object; a recorded one is dereferenced before
    // the rest is followed. Always 1, answered or positioned.
    if (!qev_src_loc_valid(loc)) {
        rq_none(rc, rq);
        return 1;
    }
    qev_fileloc l = *loc;
    qev_src_set_loc(rc->q, &l);
    qev_src_deref(rc->q, NULL);
    rest_navigate(rc, rq, rest);
    return 1;
}

/* Getters answer 1 (answered or positioned), 0 for a key they do not know;
 * key points after the slash, len is the first component's length. */
static int cs_getter_hl(krux_rctx *rc, krux_resq *rq, void *element, const char *key, size_t len)
{
    // Keys of a colour space. alternateid and baseid read the same field: alternateid only for
    // Separation and DeviceN, baseid only for Indexed and Pattern.
    krux_colorspace_hl_s *cs = (krux_colorspace_hl_s *) element;
    int kind = cs_kind(cs);
    const char *rest = key + len;
    if (krux_check_name(key, len, "alternateid")) {
        if (kind == KRUX_CS_SEPARATION || kind == KRUX_CS_DEVICEN) rq_number(rq, KRUX_T_NUMBER, cs->baseid);
        else rq_none(rc, rq);
    } else if (krux_check_name(key, len, "alternateonly")) {
        rq_number(rq, KRUX_T_BOOLEAN, (cs->flags & KRUX_CSF_ALTONLY) != 0);
    } else if (krux_check_name(key, len, "baseid")) {
        if (kind == KRUX_CS_INDEXED || kind == KRUX_CS_PATTERN) rq_number(rq, KRUX_T_NUMBER, cs->baseid);
        else rq_none(rc, rq);
    } else if (krux_check_name(key, len, "colorantname")) {
        if (kind == KRUX_CS_SEPARATION) return at_loc(rc, rq, &cs->param, rest);
        rq_none(rc, rq);
    } else if (krux_check_name(key, len, "colorantnames")) {
        if (kind == KRUX_CS_DEVICEN) return at_loc(rc, rq, &cs->param, rest);
        rq_none(rc, rq);
    } else if (krux_check_name(key, len, "components")) {
        rq_number(rq, KRUX_T_NUMBER, cs_ncomp(cs));
    } else if (krux_check_name(key, len, "csarray")) {
        if (cs->flags & KRUX_CSF_ARRAY) return at_loc(rc, rq, &cs->loc, rest);
        rq_none(rc, rq);
    } else if (krux_check_name(key, len, "name")) {
        rq_text(rq, KRUX_T_STRING, map_cs_type_to_apiname[kind]);
    } else if (krux_check_name(key, len, "iccprofileid")) {
        rq_number(rq, KRUX_T_NUMBER, cs->iccid);
    } else {
        // A key it does not know, on a space with a parameter dictionary, moves the reader there,
        // so get_resource finds the key in it. Example: colorspaces[2]/N on an ICCBased space
        // reads /N of its stream dictionary.
        int redirect = kind == KRUX_CS_CALGRAY || kind == KRUX_CS_CALRGB || kind == KRUX_CS_ICCBASED ||
                       kind == KRUX_CS_LAB;
        if (redirect && qev_src_loc_valid(&cs->param)) {
            qev_fileloc p = cs->param;
            qev_src_set_loc(rc->q, &p);
        }
        return 0;
    }
    return 1;
}

static int fn_getter(krux_rctx *rc, krux_resq *rq, void *element, const char *key, size_t len)
{
    (void) rc;
    krux_font_s *f = (krux_font_s *) element;
    static const struct {
        const char *key;
        size_t off;
    } numbers[] = {{"ascender", offsetof(krux_font_s, ascender)},   {"capheight", offsetof(krux_font_s, capheight)},
                   {"descender", offsetof(krux_font_s, descender)}, {"xheight", offsetof(krux_font_s, xheight)},
                   {"weight", offsetof(krux_font_s, weight)},       {"italicangle", offsetof(krux_font_s, italicangle)}};
    // Font keys take no rest: "name/x" is not a font key.
    if (key[len] != 0) return 0;
    if (krux_check_name(key, len, "embedded")) rq_number(rq, KRUX_T_BOOLEAN, f->embedded);
    else if (krux_check_name(key, len, "vertical")) rq_number(rq, KRUX_T_BOOLEAN, f->vertical);
    else if (krux_check_name(key, len, "name")) rq_text(rq, KRUX_T_NAME, f->name);
    else if (krux_check_name(key, len, "fullname")) rq_text(rq, KRUX_T_NAME, f->fullname);
    else if (krux_check_name(key, len, "type")) rq_text(rq, KRUX_T_STRING, f->type);
    else {
        for (const auto &n : numbers)
            if (krux_check_name(key, len, n.key)) {
                // Each table entry reads a double field of the element at its offset.
                rq_number(rq, KRUX_T_NUMBER, *(const double *) ((const char *) f + n.off));
                return 1;
            }
        return 0;
    }
    return 1;
}

static int im_getter_hl(krux_rctx *rc, krux_resq *rq, void *element, const char *key, size_t len)
{
    krux_image_hl_s *im = (krux_image_hl_s *) element;
    const char *rest = key + len;
    // whole is true when nothing follows the key; most image keys answer only then, while the
    // raw-entry keys follow a rest.
    int whole = *rest == 0;
    if (whole && krux_check_name(key, len, "bpc")) rq_number(rq, KRUX_T_NUMBER, im->bpc);
    else if (whole && krux_check_name(key, len, "colorspaceid")) rq_number(rq, KRUX_T_NUMBER, im->csid);
    else if (whole && krux_check_name(key, len, "maskid")) rq_number(rq, KRUX_T_NUMBER, im->maskid);
    else if (whole && krux_check_name(key, len, "stencilmask")) rq_number(rq, KRUX_T_BOOLEAN, (im->flags & KRUX_IMF_STENCIL) != 0);
    else if (whole && krux_check_name(key, len, "inline")) rq_number(rq, KRUX_T_BOOLEAN, (im->flags & KRUX_IMF_INLINE) != 0);
    else if (whole && krux_check_name(key, len, "mergetype")) rq_number(rq, KRUX_T_NUMBER, 0);
    else if (whole && krux_check_name(key, len, "small")) rq_number(rq, KRUX_T_BOOLEAN, 0);
    else if (krux_check_name(key, len, "filterinfo")) {
        if (im->filter == NULL) {
            rq_none(rc, rq);
            return 1;
        }
        // filterinfo answers a dictionary, its name, whether it is supported, or the recorded
        // DecodeParms with a rest; an image without a filter has no filterinfo.
        const char *r = *rest == '/' ? rest + 1 : rest;
        size_t n = strcspn(r, "/[");
        if (*r == 0) rq_number(rq, KRUX_T_DICT, 0);
        else if (krux_check_name(r, n, "name") && r[n] == 0) rq_text(rq, KRUX_T_NAME, im->filter);
        else if (krux_check_name(r, n, "supported") && r[n] == 0) rq_number(rq, KRUX_T_BOOLEAN, im->decodable);
        else if (krux_check_name(r, n, "decodeparms")) return at_loc(rc, rq, &im->dploc, r + n);
        else rq_none(rc, rq);
    } else if (whole && (krux_check_name(key, len, "BitsPerComponent") || krux_check_name(key, len, "BPC"))) {
        if (im->bpc >= 0) rq_number(rq, KRUX_T_NUMBER, im->bpc);
        else rq_none(rc, rq);
    } else if (whole && (krux_check_name(key, len, "Height") || krux_check_name(key, len, "H"))) {
        rq_number(rq, KRUX_T_NUMBER, im->height);
    } else if (whole && (krux_check_name(key, len, "Width") || krux_check_name(key, len, "W"))) {
        rq_number(rq, KRUX_T_NUMBER, im->width);
    } else if (whole && (krux_check_name(key, len, "Interpolate") || krux_check_name(key, len, "I"))) {
        rq_number(rq, KRUX_T_BOOLEAN, (im->flags & KRUX_IMF_INTERPOLATE) != 0);
    } else if (krux_check_name(key, len, "D") || krux_check_name(key, len, "Decode")) {
        return at_loc(rc, rq, &im->decodeloc, rest);
    } else if (krux_check_name(key, len, "F") || krux_check_name(key, len, "Filter")) {
        return at_loc(rc, rq, &im->filterloc, rest);
    } else if (krux_check_name(key, len, "CS") || krux_check_name(key, len, "Colorspace")) {
        return at_loc(rc, rq, &im->csloc, rest);
    } else if (krux_check_name(key, len, "DP") || krux_check_name(key, len, "DecodeParms")) {
        return at_loc(rc, rq, &im->dpsloc, rest);
    } else {
        return 0;
    }
    return 1;
}

static int sh_getter(krux_rctx *, krux_resq *rq, void *element, const char *key, size_t len)
{
    // colorspaceid is the only shading key; every other key falls through to the shading
    // dictionary.
    if (key[len] == 0 && krux_check_name(key, len, "colorspaceid")) {
        rq_number(rq, KRUX_T_NUMBER, ((krux_shading_s *) element)->csid);
        return 1;
    }
    return 0;
}

// Types without keys of their own: every key is looked up in the element's dictionary.
static int no_getter(krux_rctx *, krux_resq *, void *, const char *, size_t) { return 0; }

typedef int (*krux_getter_fn)(krux_rctx *rc, krux_resq *rq, void *element, const char *key, size_t len);

// In the same type order as the parsers.
static const krux_getter_fn res_getters_hl[KRUX_NRESTYPES] = {
    cs_getter_hl, no_getter, fn_getter, im_getter_hl, no_getter, no_getter, sh_getter, no_getter};

// Answers the element id of type type for the rest. Every element begins with its location;
// elements without one (shared device spaces, the Lab placeholder) never position the reader. A
// "/key" goes to the type's getter, then to the element's dictionary.
static void get_resource(krux_rctx *rc, krux_resq *rq, const char *rest, int type, int id)
{
    qev *q = rc->q;
    void *el = el_by_id(rc, type, id);
    qev_fileloc loc = *(const qev_fileloc *) el;
    int valid = qev_src_loc_valid(&loc);
    if (valid) qev_src_set_loc(q, &loc);
    if (*rest == '/') {
        const char *key = rest + 1;
        size_t len = strcspn(key, "/[");
        if (res_getters_hl[type](rc, rq, el, key, len)) return;
        if (!valid) {
            rq_none(rc, rq);
            return;
        }
        // Only a dictionary can hold keys: a colour space in array form answers no object for an
        // unknown key.
        if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_krux_follow_path(rc->krux, key)) rq_none(rc, rq);
        return;
    }
    if (*rest == 0) {
        // The whole element: a located one leaves the reader on it, except that a space with
        // parameters leaves it on them; one without a location reports a dictionary.
        if (!valid) {
            rq_number(rq, KRUX_T_DICT, 0);
            return;
        }
        if (type == KRUX_RT_COLORSPACE) {
            const krux_colorspace_hl_s *cs = (const krux_colorspace_hl_s *) el;
            int k = cs_kind(cs);
            if ((k == KRUX_CS_CALGRAY || k == KRUX_CS_CALRGB || k == KRUX_CS_ICCBASED || k == KRUX_CS_LAB) &&
                qev_src_loc_valid(&cs->param)) {
                qev_fileloc p = cs->param;
                qev_src_set_loc(q, &p);
            }
        }
        return;
    }
    if (*rest == '[' && valid) {
        if (!qev_krux_follow_path(rc->krux, rest)) rq_none(rc, rq);
        return;
    }
    rq_none(rc, rq);
}

// A document-wide list. Its length walks every page first, so the count covers the whole document.
// An index past the current count walks every page before it is checked again. Example:
// "images[5]" with 3 images known collects all pages, then answers no object unless 6 exist.
void krux_get_hlres(krux_rctx *rc, krux_resq *rq, const char *rest, int type)
{
    ensure_init(rc);
    rc->csdepth = 0;
    if (*rest == 0) {
        if (rq->prefix == 1 && !rc->allcollected) collect_all(rc);
        pso_array(rc, rq, el_count(rc, type));
        return;
    }
    int n;
    const char *p = krux_get_idx(rc, rq, rest, &n);
    if (n >= el_count(rc, type) && !rc->allcollected) collect_all(rc);
    if (n >= el_count(rc, type)) {
        rq_none(rc, rq);
        return;
    }
    get_resource(rc, rq, p, type, n);
}

// A page's list: the page (and through krux_collect_pg_hlres every page before it) is collected
// before an index or a length is answered; type: alone needs no walk. An index answers the element
// under its document-wide id.
void krux_get_pg_hlres(krux_rctx *rc, krux_resq *rq, const char *rest, int type, int pageindex)
{
    ensure_init(rc);
    rc->csdepth = 0;
    if (pageindex < 0 || pageindex >= rc->props->pagecount) {
        rq_none(rc, rq);
        return;
    }
    krux_res_slot *slot = slot_at(rc, pageindex);
    if (*rest == 0) {
        if (rq->prefix == 1 && (slot == NULL || !slot->collected)) {
            krux_collect_pg_hlres(rc, pageindex);
            slot = slot_at(rc, pageindex);
        }
        pso_array(rc, rq, krux_pg_rsrc_size(slot != NULL ? slot->res : NULL, type));
        return;
    }
    int n;
    const char *p = krux_get_idx(rc, rq, rest, &n);
    if (slot == NULL || !slot->collected) {
        krux_collect_pg_hlres(rc, pageindex);
        slot = slot_at(rc, pageindex);
    }
    if (n >= krux_pg_rsrc_size(slot->res, type)) {
        rq_none(rc, rq);
        return;
    }
    get_resource(rc, rq, p, type, krux_pg_rsrc_get_res_id(slot->res, type, n));
}

/* ===================================================================== */
/* Transparency                                                            */
/* ===================================================================== */

/* Size of the path buffer of the walk; a path that would grow beyond it
 * ends the walk (this bounds cycles of forms, fonts and patterns). */
#define KRUX_TR_PATHSIZE 4100
// Room kept free behind a path for the suffixes the walk appends; a path without that much room
// stops the walk.
#define KRUX_TR_MARGIN 42
/* Each level holds path buffers and a query evaluation on the stack: the
 * depth is bounded as well, well below what the path length alone allows. */
#define KRUX_TR_MAXLEVEL 48

/* Visit cache values per object id: only XObjects are cached. */
#define TR_UNSEEN 0
// TR_OPAQUE also marks an object whose walk is running, so a form or font met again inside itself
// is not walked a second time.
#define TR_OPAQUE 1
#define TR_TRANSPARENT 2

// State of one transparency walk. cache has one byte per object number below the cross-reference
// size, zero (TR_UNSEEN) at the start; ids is a stack of entry runs, one per dictionary being
// walked.
typedef struct krux_trwalk_s {
    qev *q;
    qev_krux *krux;
    vkc_core *core;
    unsigned char *cache;
    int64_t ncache;
    /* The entries of the dictionaries being walked, one run per level:
     * kruxids of their values, -1 for a reference to nothing. */
    int64_t *ids;
    size_t nids, capids;
} krux_trwalk;

static int tr_type(krux_trwalk *w, const char *path)
{
    // The type: prefix answers the krux_type code as a number, -1 when there is no object.
    return (int) qev_krux_getnum(w->krux, "type:%s", path);
}

static int tr_length(krux_trwalk *w, const char *path)
{
    return (int) qev_krux_getnum(w->krux, "length:%s", path);
}

static int tr_number(krux_trwalk *w, const char *path, double *v)
{
    // A value that is not a number answers 0, so a missing /ca never counts as below 1.
    if (tr_type(w, path) != KRUX_T_NUMBER) return 0;
    *v = qev_krux_getnum(w->krux, "%s", path);
    return 1;
}

static int tr_name_is(krux_trwalk *w, const char *path, const char *name)
{
    if (tr_type(w, path) != KRUX_T_NAME) return 0;
    // The lookup string is used, so a walk's questions do not overwrite texts a host holds.
    const char *s = qev_krux_lookup_str(w->krux, "%s", path);
    return s != NULL && strcmp(s, name) == 0;
}

/* The path plus a suffix into buf; 0 when it does not fit. */
static int tr_path(char *buf, const char *path, const char *fmt, int i)
{
    // fmt is formatted with i (at most 63 characters) and appended. Example: "objects[12]" with
    // "/Subtype" gives "objects[12]/Subtype"; a result of 4100 bytes or more with its terminator
    // fails and buf is left as it was.
    char suffix[64];
    snprintf(suffix, sizeof suffix, fmt, i);
    size_t n = strlen(path), m = strlen(suffix);
    if (n + m + 1 > KRUX_TR_PATHSIZE) return 0;
    memcpy(buf, path, n);
    memcpy(buf + n, suffix, m + 1);
    return 1;
}

static void tr_found(krux_trwalk *w, char tag, int what, const char *path, int i, const char *key,
                     unsigned level)
{
    // Log only: tag names the kind of owner and what the finding (1 to 7, in the order of the
    // checks below).
    vkc_logg_cond(w->core, 3, VKC_LC_QEV, "\tFound transparency: %c%d: %s[%d]/%s, level=%u\n", tag, what,
                  path, i, key, level);
}

static int tr_walk(krux_trwalk *w, int annots, const char *path, char tag, unsigned level);

static void tr_push(krux_trwalk *w, int64_t id)
{
    if (w->nids == w->capids) {
        // Capacity starts at 64 entries and doubles.
        size_t cap = w->capids < 64 ? 64 : w->capids * 2;
        w->ids = (int64_t *) vkc_realloc(w->core, w->ids, cap * sizeof *w->ids, "krux_trwalk_ids");
        w->capids = cap;
    }
    w->ids[w->nids++] = id;
}

/* The entries of the dictionary at path, read once: each value's kruxid
 * (references followed) is pushed on the walk's stack, so that entry i is
 * reached again as "objects[id]" instead of by a path that skips the i
 * entries before it.  Entries with a null value are not counted, as the
 * path's index does not count them.  A damaged dictionary has no entries
 * (a warning), as its length cannot be read.  *first receives where the
 * run starts; the caller drops the run (nids = first) when it is done. */
static int tr_entries(krux_trwalk *w, const char *path, size_t *first)
{
    vkc_core *core = w->core;
    qev *q = w->q;
    *first = w->nids;
    // The dictionary is reached by its kruxid; no kruxid (a missing dictionary) means no entries.
    int64_t did = (int64_t) qev_krux_getnum(w->krux, "kruxid:%s", path);
    if (did < 0) return 0;
    /* A name given more than once stands for its last entry with a value,
     * the one the reader's lookup answers and a copy writes. */
    qev_copy_keys keys;
    volatile int counted = 0;
    VKC_TRY(core)
    {
        // A dictionary without entries never begins the key bookkeeping, and counted records
        // whether it began, so it is ended exactly when begun.
        int t = qev_krux_go_object(w->krux, NULL, did) == QEV_T_DICTBEG ? qev_src_ntok(q) : QEV_T_DICTEND;
        if (t != QEV_T_DICTEND) {
            qev_copy_keys_begin(q, &keys);
            counted = 1;
        }
        while (t != QEV_T_DICTEND) {
            if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
            if (qev_copy_skip_taken(q, &keys)) {
                t = qev_src_ctok(q);
                continue;
            }
            // A null value: skipped past to the next key without a run entry.
            if (qev_src_ntok(q) == QEV_T_NULL) {
                t = qev_src_ntok(q);
                continue;
            }
            qev_fileloc behind;
            qev_src_deref(q, &behind);
            // A reference that leads to nothing is kept as -1, so the run's indexes stay in step
            // with the dictionary's entries.
            tr_push(w, qev_src_ctok(q) == QEV_T_NULL ? -1 : qev_krux_getid(w->krux));
            t = qev_src_set_loc(q, &behind);
        }
    }
    if (VKC_CATCH(core)) {
        if (counted) qev_copy_keys_end(&keys);
        // Only reader syntax errors are swallowed: the run is dropped and the dictionary counts as
        // empty.
        if (vkc_needs_rethrow(core) || !qev_krux_is_parsing_exception(core)) vkc_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        w->nids = *first;
        return 0;
    }
    if (counted) qev_copy_keys_end(&keys);
    size_t n = w->nids - *first;
    return n > INT_MAX ? INT_MAX : (int) n;
}

/* The path of entry i of the run at first into buf; 0 for an entry that
 * is a reference to nothing. */
static int tr_entry(char *buf, const krux_trwalk *w, size_t first, int i)
{
    // Example: a run entry holding kruxid 57 gives "objects[57]".
    int64_t id = w->ids[first + (size_t) i];
    if (id < 0) return 0;
    snprintf(buf, KRUX_TR_PATHSIZE, "objects[%lld]", (long long) id);
    return 1;
}

/* Type3 fonts and patterns are cached like XObjects, so that fonts and
 * patterns that use each other many times over are examined once: 1 known
 * transparent, 0 examined (or being examined) without transparency, -1 new
 * (now marked as being examined). */
static int tr_visit(krux_trwalk *w, const char *entry)
{
    // An entry without an object number, or one beyond the cache, answers -1 every time and is
    // walked at each meeting. Example: Type3 font object 40 met first is marked and walked; met
    // again it answers 0, or 1 once tr_found_in marked it.
    int64_t id = (int64_t) qev_krux_getnum(w->krux, "objectid:%s", entry);
    if (id < 0 || id >= w->ncache) return -1;
    if (w->cache[id] != TR_UNSEEN) return w->cache[id] == TR_TRANSPARENT;
    w->cache[id] = TR_OPAQUE;
    return -1;
}

static int tr_found_in(krux_trwalk *w, const char *entry)
{
    int64_t id = (int64_t) qev_krux_getnum(w->krux, "objectid:%s", entry);
    // Answers 1 so callers can return it directly.
    if (id >= 0 && id < w->ncache) w->cache[id] = TR_TRANSPARENT;
    return 1;
}

/* One graphics-state dictionary: the entry (entry i of owner, named in
 * the log), or with a key the dictionary under that key of the entry (a
 * shading pattern's "ExtGState"). */
static int tr_gstate(krux_trwalk *w, const char *entry, const char *owner, int i, const char *sub, char tag,
                     unsigned level)
{
    // Builds g as entry plus "/" and sub when sub is given. The checks run in order: SMask
    // dictionary, ca below 1, CA below 1, a blend-mode name other than Normal and Compatible; the
    // first hit is logged and counts. Example: /ca 0.5 counts as finding 2.
    char g[KRUX_TR_PATHSIZE], p[KRUX_TR_PATHSIZE], key[32];
    double v;
    const char *slash = *sub != 0 ? "/" : "";
    if (snprintf(p, sizeof p, "%s%s", slash, sub) >= (int) sizeof p || !tr_path(g, entry, p, 0) ||
        !tr_path(p, g, "/SMask", 0))
        return 0;
    if (tr_type(w, p) == KRUX_T_DICT) {
        snprintf(key, sizeof key, "%s%sSMask=dict", sub, slash);
        tr_found(w, tag, 1, owner, i, key, level);
        return 1;
    }
    tr_path(p, g, "/ca", 0);
    if (tr_number(w, p, &v) && v < 1.0) {
        snprintf(key, sizeof key, "%s%sca", sub, slash);
        tr_found(w, tag, 2, owner, i, key, level);
        return 1;
    }
    tr_path(p, g, "/CA", 0);
    if (tr_number(w, p, &v) && v < 1.0) {
        snprintf(key, sizeof key, "%s%sCA", sub, slash);
        tr_found(w, tag, 3, owner, i, key, level);
        return 1;
    }
    tr_path(p, g, "/BM", 0);
    // Only a name is checked; a blend-mode array is not.
    if (tr_type(w, p) == KRUX_T_NAME && !tr_name_is(w, p, "Normal") && !tr_name_is(w, p, "Compatible")) {
        snprintf(key, sizeof key, "%s%sBM", sub, slash);
        tr_found(w, tag, 4, owner, i, key, level);
        return 1;
    }
    return 0;
}

// Each graphics state of a /ExtGState dictionary. A find ends the whole walk and its caller frees
// every run, so the run is dropped only on the way out without one.
static int tr_extgstates(krux_trwalk *w, const char *gspath, char tag, unsigned level)
{
    if (tr_type(w, gspath) != KRUX_T_DICT) return 0;
    size_t first;
    int n = tr_entries(w, gspath, &first);
    char e[KRUX_TR_PATHSIZE];
    for (int i = 0; i < n; i++)
        if (tr_entry(e, w, first, i) && tr_gstate(w, e, gspath, i, "", tag, level)) return 1;
    w->nids = first;
    return 0;
}

// Each XObject of a /XObject dictionary, by object number: a cached answer is used; an image
// counts with an /SMask stream or SMaskInData above 0; a form is walked one level deeper with tag
// 'B' and without annotations, and its answer cached.
static int tr_xobjects(krux_trwalk *w, const char *xpath, char tag, unsigned level)
{
    if (tr_type(w, xpath) != KRUX_T_DICT) return 0;
    size_t first;
    int n = tr_entries(w, xpath, &first);
    char p[KRUX_TR_PATHSIZE], e[KRUX_TR_PATHSIZE];
    for (int i = 0; i < n; i++) {
        if (!tr_entry(e, w, first, i)) continue;
        int64_t id = (int64_t) qev_krux_getnum(w->krux, "objectid:%s", e);
        // Without an object number there is nothing to cache or walk; the entry is skipped.
        if (id < 0) continue;
        int cached = id < w->ncache ? w->cache[id] : TR_UNSEEN;
        if (cached == TR_OPAQUE) {
            vkc_logg_cond(w->core, 3, VKC_LC_QEV,
                          "\tFound cache entry that Form XObject with PDF object id %d has no transparency\n", (int) id);
            continue;
        }
        if (cached == TR_TRANSPARENT) {
            vkc_logg_cond(w->core, 3, VKC_LC_QEV,
                          "\tFound cache entry that Form XObject with PDF object id %d has transparency\n", (int) id);
            return 1;
        }
        int found = 0;
        tr_path(p, e, "/Subtype", 0);
        if (tr_name_is(w, p, "Image")) {
            double v;
            tr_path(p, e, "/SMask", 0);
            if (tr_type(w, p) == KRUX_T_STREAM) {
                tr_found(w, tag, 5, xpath, i, "SMask", level);
                found = 1;
            }
            tr_path(p, e, "/SMaskInData", 0);
            if (!found && tr_number(w, p, &v) && v > 0) {
                tr_found(w, tag, 6, xpath, i, "SMaskInData", level);
                found = 1;
            }
        } else if (tr_name_is(w, p, "Form")) {
            /* a form met again inside itself adds nothing: it counts as
             * examined while its own walk runs */
            if (id < w->ncache) w->cache[id] = TR_OPAQUE;
            found = tr_walk(w, 0, e, 'B', level + 1);
        }
        // The answer is cached only within the cache's range; an object beyond it is walked again
        // whenever met.
        if (id < w->ncache) w->cache[id] = found ? TR_TRANSPARENT : TR_OPAQUE;
        if (found) return 1;
    }
    w->nids = first;
    return 0;
}

// Only Type3 fonts have content and resources of their own; they are walked one level deeper with
// tag 'C'.
static int tr_fonts(krux_trwalk *w, const char *fpath, unsigned level)
{
    if (tr_type(w, fpath) != KRUX_T_DICT) return 0;
    size_t first;
    int n = tr_entries(w, fpath, &first);
    char p[KRUX_TR_PATHSIZE], e[KRUX_TR_PATHSIZE];
    for (int i = 0; i < n; i++) {
        if (!tr_entry(e, w, first, i) || !tr_path(p, e, "/Subtype", 0)) continue;
        if (!tr_name_is(w, p, "Type3")) continue;
        int seen = tr_visit(w, e);
        if (seen >= 0) {
            if (seen) return 1;
            continue;
        }
        if (tr_walk(w, 0, e, 'C', level + 1)) return tr_found_in(w, e);
    }
    w->nids = first;
    return 0;
}

// A pattern needs a numeric /PatternType. A tiling pattern (1) is walked like a form with tag 'D';
// a shading pattern (2) is checked through its single graphics state.
static int tr_patterns(krux_trwalk *w, const char *ppath, unsigned level)
{
    if (tr_type(w, ppath) != KRUX_T_DICT) return 0;
    size_t first;
    int n = tr_entries(w, ppath, &first);
    char p[KRUX_TR_PATHSIZE], e[KRUX_TR_PATHSIZE];
    for (int i = 0; i < n; i++) {
        double v;
        if (!tr_entry(e, w, first, i) || !tr_path(p, e, "/PatternType", 0)) continue;
        if (!tr_number(w, p, &v)) continue;
        int seen = tr_visit(w, e);
        if (seen >= 0) {
            if (seen) return 1;
            continue;
        }
        if (v == 1 && tr_walk(w, 0, e, 'D', level + 1)) return tr_found_in(w, e);
        /* a shading pattern's /ExtGState is one graphics state, not a
         * dictionary of them */
        if (v == 2 && tr_gstate(w, e, ppath, i, "ExtGState", 'D', level + 1)) return tr_found_in(w, e);
    }
    w->nids = first;
    return 0;
}

// An /AP entry is either one stream, walked directly, or a dictionary of appearance states whose
// stream values are walked.
static int tr_appearance(krux_trwalk *w, const char *path, unsigned level)
{
    int t = tr_type(w, path);
    if (t == KRUX_T_STREAM) return tr_walk(w, 1, path, 'E', level + 1);
    if (t != KRUX_T_DICT) return 0;
    size_t first;
    int n = tr_entries(w, path, &first);
    char e[KRUX_TR_PATHSIZE];
    for (int k = 0; k < n; k++) {
        if (!tr_entry(e, w, first, k)) continue;
        if (tr_type(w, e) == KRUX_T_STREAM && tr_walk(w, 1, e, 'E', level + 1)) return 1;
    }
    w->nids = first;
    return 0;
}

// Each annotation of owner's /Annots: a /CA below 1 counts at once; otherwise each entry of its
// /AP dictionary goes through tr_appearance. Entries that are not dictionaries are skipped.
static int tr_annots(krux_trwalk *w, const char *owner, unsigned level)
{
    char a[KRUX_TR_PATHSIZE], e[KRUX_TR_PATHSIZE], p[KRUX_TR_PATHSIZE];
    if (!tr_path(a, owner, "/Annots", 0) || tr_type(w, a) != KRUX_T_ARRAY) return 0;
    int n = tr_length(w, a);
    /* Reached by its kruxid, the array is found without following the
     * owner's path again for every question, and its cursor steps from one
     * element to the next. */
    int64_t aid = (int64_t) qev_krux_getnum(w->krux, "kruxid:%s", a);
    // Only a positive kruxid replaces the path; otherwise the owner's path is followed for each
    // element.
    if (aid > 0) snprintf(a, sizeof a, "objects[%lld]", (long long) aid);
    for (int i = 0; i < n; i++) {
        double v;
        if (!tr_path(e, a, "[%d]", i) || tr_type(w, e) != KRUX_T_DICT) continue;
        tr_path(p, e, "/CA", 0);
        if (tr_number(w, p, &v) && v < 1.0) {
            tr_found(w, 'E', 7, a, i, "CA", level);
            return 1;
        }
        tr_path(p, e, "/AP", 0);
        if (tr_type(w, p) != KRUX_T_DICT) continue;
        size_t first;
        int m = tr_entries(w, p, &first);
        for (int j = 0; j < m; j++) {
            char ap[KRUX_TR_PATHSIZE];
            if (tr_entry(ap, w, first, j) && tr_appearance(w, ap, level)) return 1;
        }
        w->nids = first;
    }
    return 0;
}

// Walks path's resources in this order: graphics states, XObjects, fonts, patterns, then (when
// asked) annotations; the first find answers 1.
static int tr_walk(krux_trwalk *w, int annots, const char *path, char tag, unsigned level)
{
    size_t len = strlen(path);
    vkc_logg_cond(w->core, 3, VKC_LC_QEV, "\tChecking resources for transparency: rp='%s' rp_end=%u level=%u\n",
                  path, (unsigned) len, level);
    // Example: a path of 4060 bytes (4060 + 42 > 4100) or level 49 stops this branch, which then
    // counts as without transparency.
    if (len + KRUX_TR_MARGIN > KRUX_TR_PATHSIZE || level > KRUX_TR_MAXLEVEL) {
        vkc_logg_cond(w->core, 3, VKC_LC_QEV,
                      "\tStopping search for transparency, potential endless recursion  detected: level=%u\n", level);
        return 0;
    }
    char p[KRUX_TR_PATHSIZE];
    if (tr_path(p, path, "/Resources/ExtGState", 0) && tr_extgstates(w, p, tag, level)) return 1;
    if (tr_path(p, path, "/Resources/XObject", 0) && tr_xobjects(w, p, tag, level)) return 1;
    if (tr_path(p, path, "/Resources/Font", 0) && tr_fonts(w, p, level)) return 1;
    if (tr_path(p, path, "/Resources/Pattern", 0) && tr_patterns(w, p, level)) return 1;
    return annots && tr_annots(w, path, level);
}

// Entry of the walk. The caller's path buffer is cut in place: the terminator goes at pathlen, or
// at 4099 when pathlen is larger, so the buffer must hold that byte. kind tags the top level in
// the log.
int qev_check_resources_for_transparency(qev *q, qev_krux *krux, int annotations, char *path,
                                         unsigned pathlen, char kind)
{
    vkc_core *core = q->core;
    krux_trwalk w;
    w.q = q;
    w.krux = krux;
    w.core = core;
    w.ncache = qev_xref_array_size(q);
    // One byte per cross-reference entry plus one, all zero (unseen).
    w.cache = (unsigned char *) vkc_calloc(core, (size_t) w.ncache + 1, "qev_check_resources_for_transparency");
    w.ids = NULL;
    w.nids = w.capids = 0;
    // Cuts the caller's text in place at pathlen, or at the walk's buffer size, so the walk starts
    // from a path that fits.
    path[pathlen < KRUX_TR_PATHSIZE ? pathlen : KRUX_TR_PATHSIZE - 1] = 0;
    /* the kruxids of the walk's entries name objects for the walk alone */
    int64_t mark = qev_krux_kruxid_mark(krux);
    volatile int found = 0;
    VKC_TRY(core) { found = tr_walk(&w, annotations, path, kind, 0); }
    if (VKC_CATCH(core)) {
        qev_krux_kruxid_release(krux, mark);
        vkc_free(core, w.cache);
        vkc_free(core, w.ids);
        // After the cleanup only reader syntax errors are swallowed; they become a warning and the
        // answer "no transparency".
        if (vkc_needs_rethrow(core) || !qev_krux_is_parsing_exception(core)) vkc_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        vkc_logg_cond(core, 1, VKC_LC_QEV,
                      "\tEncountered PDF parsing error while trying to determine use of transparency, "
                      "assuming that no transparency is present\n");
        return 0;
    }
    // The kruxids handed out during the walk are taken back on both paths, so they stay out of the
    // table the queries see.
    qev_krux_kruxid_release(krux, mark);
    vkc_free(core, w.cache);
    vkc_free(core, w.ids);
    return found;
}
