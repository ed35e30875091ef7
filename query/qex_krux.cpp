/* The kRUX query engine of one input document: the query context with its
 * caches, access modes, path expansion and the evaluator that resolves a
 * path to a pseudo object (document facts, pages, labels, name trees,
 * bookmarks, articles, fields, ICC profiles) or a file object and types it;
 * and the document facts the reader's checks ask.  Owns qev_krux.  Calls the
 * reader, the writer's keyword tables and ICC reader, and the core. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vkc.h"
#include "qev.h"
#include "qex_istream.h"
#include "qex_page.h"
#include "qex_pdfcons.h"
#include "vkx_crypt.h"
#include "vkx_icclib.h"
#include "vkx_output.h"
#include "vkx_stl.h"
#include "qex_krux.h"
#include "qex_kruxres.h"

#define VKC_UNIT "qex_krux"

/* ===================================================================== */
/* Limits and codes                                                        */
/* ===================================================================== */

#define KRUX_PATHLIMIT 10000      /* an expanded path stays below this */
#define KRUX_RING 20
#define KRUX_CURSORS 50
#define KRUX_SPAN 64              /* elements per place a cursor keeps */
#define KRUX_NAMEBLOCK 8          /* entries per place of a name index */
#define KRUX_NAMEMIN 64           /* smaller dictionaries get no name index */
#define KRUX_NTSLOTS 10
#define KRUX_NT_MAXDEPTH 1000     /* name and number trees */
#define KRUX_FF_MAXLEVEL 50
#define KRUX_PIECE 10240
#define KRUX_KRUXID_FIRST 256
#define KRUX_KRUXID_STEP 44739242
#define KRUX_PRESIZE_MAX (64 * 1024 * 1024)

/* Request kinds and flags. */
#define KRUX_REQ_NUMBER 0
#define KRUX_REQ_STRING 1
#define KRUX_REQ_STREAM 2
#define KRUX_F_API 1
#define KRUX_F_KEEPFILTER 2
#define KRUX_F_CONVERT 4
#define KRUX_F_QUIET 8
#define KRUX_F_ARRAY 16
#define KRUX_F_DICT 32
#define KRUX_F_LOOKUP 64 /* string text into the lookup string, not the result ring */

/* Prefixes. */
#define KRUX_P_NONE 0
#define KRUX_P_LENGTH 1
#define KRUX_P_OBJECTID 2
#define KRUX_P_KRUXID 3
#define KRUX_P_TYPE 4

/* Bit 5 of /P: content extraction. */
#define KRUX_PERM_EXTRACT 16

/* ===================================================================== */
/* Vocabulary                                                              */
/* ===================================================================== */

static const vkc_keylist krux_type_keylist[] = {
    {"null", KRUX_T_NULL},     {"boolean", KRUX_T_BOOLEAN}, {"number", KRUX_T_NUMBER},
    {"name", KRUX_T_NAME},     {"string", KRUX_T_STRING},   {"array", KRUX_T_ARRAY},
    {"dict", KRUX_T_DICT},     {"stream", KRUX_T_STREAM},   {"fstream", KRUX_T_FSTREAM},
    {NULL, 0}};

static const char *const krux_prefix_names[] = {"", "length:", "objectid:", "kruxid:", "type:"};

static const char *const krux_request_names[] = {"number", "string", "stream"};

static const char *const krux_mode_names[] = {"minimum", "restricted", "full"};

/* Descriptions of the encryption algorithms (vkc_encrypt_algorithm). */
static const char *const krux_encrypt_descriptions[] = {
    "No encryption",
    "40-bit RC4 (Acrobat 2-4)",
    "128-bit RC4 (Acrobat 5)",
    "128-bit RC4 (Acrobat 6)",
    "128-bit AES (Acrobat 7)",
    "Public key on top of 128-bit RC4 (Acrobat 5)",
    "Public key on top of 128-bit AES (Acrobat 7)",
    "Adobe Policy Server (Acrobat 7)",
    "Adobe Digital Editions (EBX)",
    "256-bit AES (Acrobat 9)",
    "Public key on top of 256-bit AES (Acrobat 9)",
    "256-bit AES (Acrobat X)",
    "Public key on top of 128-bit RC4 (Acrobat 6)",
};

/* The simple pseudo objects.  mincond: 1 when the object is not answered
 * in minimum mode. */
enum {
    SP_FILENAME, SP_FILESIZE, SP_SHRUG, SP_LINEARIZED, SP_PDFVERSION, SP_EXTENSIONLEVEL,
    SP_FULLPDFVERSION, SP_PDFVERSIONSTRING, SP_KRUXINTERFACE, SP_KRUXMODE, SP_KRUXMODENAME,
    SP_USAGERIGHTS, SP_REVISIONS, SP_TAGGED, SP_ENCRYPT, SP_ALGORITHM, SP_ATTACHMENT,
    SP_DESCRIPTION, SP_LENGTH, SP_MASTER, SP_NOACCESSIBLE, SP_NOANNOTS, SP_NOASSEMBLE,
    SP_NOCOPY, SP_NOFORMS, SP_NOHIRESPRINT, SP_NOMODIFY, SP_NOPRINT, SP_PLAINMETADATA, SP_USER,
    SP_PDFA, SP_PDFE, SP_PDFUA, SP_PDFVT, SP_PDFVCR, SP_PDFX, SP_DESTPAGE, SP_MAJOR, SP_MINOR,
    SP_REVISION, SP_VERSION
};

typedef struct krux_simple_s {
    const char *name;
    int code;
    int mincond;
    int permbit; /* for the "no..." permissions: the bit of /P */
} krux_simple;

static const krux_simple krux_simple_table[] = {
    {"filename", SP_FILENAME, 0, 0},
    {"filesize", SP_FILESIZE, 0, 0},
    {"shrug", SP_SHRUG, 0, 0},
    {"linearized", SP_LINEARIZED, 0, 0},
    {"pdfversion", SP_PDFVERSION, 0, 0},
    {"extensionlevel", SP_EXTENSIONLEVEL, 0, 0},
    {"fullpdfversion", SP_FULLPDFVERSION, 0, 0},
    {"pdfversionstring", SP_PDFVERSIONSTRING, 0, 0},
    {"kruxinterface", SP_KRUXINTERFACE, 0, 0},
    {"kruxmode", SP_KRUXMODE, 0, 0},
    {"kruxmodename", SP_KRUXMODENAME, 0, 0},
    {"usagerights", SP_USAGERIGHTS, 1, 0},
    {"revisions", SP_REVISIONS, 0, 0},
    {"tagged", SP_TAGGED, 1, 0},
    {"encrypt", SP_ENCRYPT, 0, 0},
    {"encrypt/algorithm", SP_ALGORITHM, 0, 0},
    {"encrypt/attachment", SP_ATTACHMENT, 0, 0},
    {"encrypt/description", SP_DESCRIPTION, 0, 0},
    {"encrypt/length", SP_LENGTH, 0, 0},
    {"encrypt/master", SP_MASTER, 0, 0},
    {"encrypt/noaccessible", SP_NOACCESSIBLE, 0, 512},
    {"encrypt/noannots", SP_NOANNOTS, 0, 32},
    {"encrypt/noassemble", SP_NOASSEMBLE, 0, 1024},
    {"encrypt/nocopy", SP_NOCOPY, 0, 16},
    {"encrypt/noforms", SP_NOFORMS, 0, 256},
    {"encrypt/nohiresprint", SP_NOHIRESPRINT, 0, 2048},
    {"encrypt/nomodify", SP_NOMODIFY, 0, 8},
    {"encrypt/noprint", SP_NOPRINT, 0, 4},
    {"encrypt/plainmetadata", SP_PLAINMETADATA, 0, 0},
    {"encrypt/user", SP_USER, 0, 0},
    {"pdfa", SP_PDFA, 1, 0},
    {"pdfe", SP_PDFE, 1, 0},
    {"pdfua", SP_PDFUA, 1, 0},
    {"pdfvt", SP_PDFVT, 1, 0},
    {"pdfvcr", SP_PDFVCR, 1, 0},
    {"pdfx", SP_PDFX, 1, 0},
    {"destpage", SP_DESTPAGE, 0, 0},
    {"major", SP_MAJOR, 0, 0},
    {"minor", SP_MINOR, 0, 0},
    {"revision", SP_REVISION, 0, 0},
    {"version", SP_VERSION, 0, 0},
    {NULL, 0, 0, 0},
};

/* The name-tree pseudo objects and the trees they present. */
typedef struct krux_ntpso_s {
    const char *pso;
    const char *tree;
} krux_ntpso;

static const krux_ntpso nt_psos[KRUX_NTSLOTS] = {
    {"names/AP", "/Root/Names/AP"},
    {"names/AlternatePresentations", "/Root/Names/AlternatePresentations"},
    {"names/Dests", "/Root/Names/Dests"},
    {"names/EmbeddedFiles", "/Root/Names/EmbeddedFiles"},
    {"names/IDS", "/Root/Names/IDS"},
    {"names/JavaScript", "/Root/Names/JavaScript"},
    {"names/Pages", "/Root/Names/Pages"},
    {"names/Renditions", "/Root/Names/Renditions"},
    {"names/Templates", "/Root/Names/Templates"},
    {"names/URLS", "/Root/Names/URLS"},
};
#define KRUX_NT_DESTS 2
#define KRUX_NT_EMBEDDEDFILES 3

/* The document resource lists (resource types 0 to 7). */
static const char *const krux_reslists[] = {"colorspaces", "extgstates", "fonts", "images",
                                            "patterns", "properties", "shadings", "templates",
                                            NULL};

/* Roman numerals of page labels, entry 0 the empty text. */
static const char *const get_pagelabel_ones[10] = {"", "I", "II", "III", "IV",
                                                   "V", "VI", "VII", "VIII", "IX"};
static const char *const get_pagelabel_tens[10] = {"", "X", "XX", "XXX", "XL",
                                                   "L", "LX", "LXX", "LXXX", "XC"};
static const char *const get_pagelabel_hundreds[10] = {"", "C", "CC", "CCC", "CD",
                                                       "D", "DC", "DCC", "DCCC", "CM"};

/* Keys of a form field dictionary; the index is the bit of the key sets. */
static const char *const ff_names[] = {"DA", "DV", "FT", "Ff", "Kids", "MaxLen", "Opt",
                                       "P",  "Parent", "PMD", "Q", "Rect", "T", "V", NULL};
enum {
    FF_DA, FF_DV, FF_FT, FF_Ff, FF_Kids, FF_MaxLen, FF_Opt, FF_P, FF_Parent, FF_PMD, FF_Q,
    FF_Rect, FF_T, FF_V
};
/* DA, DV, FT, Ff, MaxLen, Opt, Q, V */
#define FF_INHERITABLE 0x246f

static const char *const krux_get_ffield_ftnames[] = {"Btn", "Ch", "Sig", "Tx"};
#define FF_TYPE_BTN 0
#define FF_TYPE_CH 1
#define FF_TYPE_SIG 2
#define FF_TYPE_TX 3

#define FF_FLAG_RADIO_MASK 0xc000
#define FF_FLAG_PUSHBUTTON 0x10000
#define FF_FLAG_COMBO 0x20000

static const vkc_keylist ff_sigt_names[] = {
    {"none", 0}, {"approval", 1}, {"certification", 2}, {"doctimestamp", 3}, {NULL, 0}};
#define FF_SIG_NONE 0
#define FF_SIG_APPROVAL 1
#define FF_SIG_CERTIFICATION 2
#define FF_SIG_DOCTIMESTAMP 3

static const vkc_keylist krux_get_ffield_p_names[] = {
    {"nochanges", 1}, {"formfilling", 2}, {"formsandannotations", 3}, {NULL, 0}};

/* Option lists. */
static const vkc_optdef krux_kruxengines_options[] = {
    {"colorspace", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"extgstate", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"font", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"image", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"pattern", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"property", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"shading", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"template", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

static const vkc_keylist krux_convert_keylist[] = {{"none", 0}, {"unicode", 1}, {NULL, 0}};

static const vkc_optdef krux_getstream_options[] = {
    {"keepfilter", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"convert", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, krux_convert_keylist},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

/* Reader syntax errors that a query turns into a warning. */
static const int krux_parsing_errors[] = {4302, 4304, 4338, 4340, 4342, 4344, 4348, 4350, 4352,
                                          4354, 4356, 4358, 4362, 4364, 4374, 4376, 4398};

/* ===================================================================== */
/* Records                                                                 */
/* ===================================================================== */

/* One name-tree pseudo object: its entry count and the cursor of indexed
 * access (the entry it stands on and where to resume in the /Kids arrays
 * above it).  seen holds the tree nodes the cursor entered since it last
 * started at the root, so that a node listed twice is entered once. */
typedef struct krux_ntslot_s {
    int64_t count;          /* -1 until counted */
    qev_fileloc root;
    int idx;                /* -1: the cursor stands nowhere */
    qev_fileloc cur;
    vkc_vtr *stack;         /* of qev_fileloc */
    vkc_id_uset *seen;
} krux_ntslot;

typedef struct krux_bm_s {
    int64_t id;
    int level;
} krux_bm;

typedef struct krux_bead_s {
    int64_t id;
    int page;
} krux_bead;

typedef struct krux_article_s {
    int64_t id;
    vkc_vtr *beads;
} krux_article;

typedef struct krux_label_s {
    int first;
    qev_fileloc loc;
} krux_label;

typedef struct krux_field_s {
    int64_t id;
    int index;
    int widget;
    int kidindex;
    int level;
    struct krux_field_s *parent;
    int present;
    int inherited;
    int ninherited;
    int nkids;
    int kidname;
    int barcode;
    char *name;
    int type;
    int flags;
    qev_fileloc V, DV, DA, Opt;
    int quadding;
    int maxlen;
} krux_field;

typedef vkc_rbmap<int64_t, krux_field *> krux_fieldmap;

typedef struct krux_sig_s {
    krux_field *field;
    char *fullname;
    int64_t end;
} krux_sig;

typedef struct krux_icc_s {
    char *version;
    char *name;
    unsigned char id[16];
    char *checksum;
    char cs[5];
    int embedded;
    char devclass[5];
    int fromcie;
    int tocie;
    char *errmsg;
} krux_icc;

typedef vkc_rbmap<const char *, int> krux_iccmap;

/* The places of a container's elements, kept sparse: marks[k] is the
 * token of element k * KRUX_SPAN (the key of an entry of a dictionary),
 * front the token of the furthest element reached, and span the places of
 * the elements of one stretch of KRUX_SPAN elements, filled from its mark
 * on as they are passed.  Any element is then at most one stretch of steps
 * away, and one already passed in the stretch last stepped through one
 * jump away, while the memory kept is one place every KRUX_SPAN elements:
 * a small share of the bytes the container takes in the file.
 *
 * A cursor of kind KRUX_C_NAMES serves lookups of a dictionary's keys by
 * name.  The first lookup is the reader's; from the second on, the cursor
 * holds a name index of a dictionary of KRUX_NAMEMIN entries or more: the
 * offset of every KRUX_NAMEBLOCK-th key from the dictionary's opening
 * bracket, and an open-addressing table of 32-bit slots, each the number
 * (plus one) of the block holding the last entry of one key that has a
 * value, in the high bits, and a fingerprint of the key's hash in the low
 * bits.  A lookup steps through one block at most. */
typedef struct krux_cursor_s {
    qev_fileloc arr;        /* the container's opening bracket; invalid: free */
    int kind;               /* KRUX_C_... */
    qev_fileloc *marks;
    int64_t nmarks;
    int64_t markcap;
    int64_t reached;        /* the furthest element whose place was taken, plus one */
    qev_fileloc front;      /* the token of element reached - 1 */
    int64_t count;          /* the container's element count, -1 until its end is read */
    qev_fileloc *span;      /* KRUX_SPAN places, made on first use */
    int64_t spanno;         /* the stretch whose first nspan places span holds */
    int nspan;
    int names;              /* KRUX_N_..., by-name lookups */
    int dups;               /* the dictionary names a key more than once */
    int fpbits;             /* fingerprint bits of a slot */
    uint32_t *slots;
    int64_t nslots;
    uint32_t *blocks;       /* offset of the first key of each block */
    int64_t nblocks;
    int64_t blockcap;
    qev_fileloc end;        /* the dictionary's closing bracket */
    struct krux_cursor_s *prev;
    struct krux_cursor_s *next;
} krux_cursor;

struct qev_krux_s {
    vkc_core *core;
    qev *reader;
    qev_props *props;
    int mode;
    int shrug;
    int enginemask;
    vkc_bsrb *ring;
    vkc_bs *streambuf;
    vkc_bs *work;
    vkc_bs *answer;                 /* text of the pseudo answer in progress */
    vkc_bs *lookup;                 /* text of the library's own last lookup */
    vkc_bs *pathkey;                /* the key of a path being followed */
    vkc_bs *keytext;                /* a key entered into a name index */
    krux_ntslot nt[KRUX_NTSLOTS];
    vkc_vtr *bookmarks;             /* of krux_bm */
    vkc_vtr *fields;                /* of krux_field */
    krux_fieldmap *fieldmap;
    int annotpage;
    vkc_vtr *annotfields;           /* of krux_field * */
    int nsigs;
    krux_sig *sigs;
    int sigs_built;
    vkc_vtr *articles;              /* of krux_article */
    vkc_vtr *labels;                /* of krux_label */
    vkc_vtr *iccs;                  /* of krux_icc */
    krux_iccmap *iccmap;
    int64_t kruxid_base;
    int64_t nkruxids;
    int64_t kruxid_cap;
    qev_fileloc *kruxids;
    qev_fileloc lastloc;
    krux_cursor cursors[KRUX_CURSORS];
    krux_cursor *head;
    int64_t nameprobes;             /* slots the name indexes stepped through */
    uint64_t tablegen;              /* the reader's table generation the cursors were made in */
    unsigned artificial;
    vkc_id_uset *seen;              /* objects of the walk in progress */
    krux_rctx *rctx;                /* page resources, made on the first list query */
    int page_error;                 /* the evaluation's error came from a page lookup */
};

/* Element descriptors. */
static void bm_reclaim(void *item)
{
    krux_bm *b = (krux_bm *) item;
    b->id = 0;
    b->level = 0;
}
static const vkc_ced krux_bm_ced = {sizeof(krux_bm), bm_reclaim, NULL, NULL};

static void bead_reclaim(void *item)
{
    krux_bead *b = (krux_bead *) item;
    b->id = -1;
    b->page = -1;
}
static const vkc_ced krux_bead_ced = {sizeof(krux_bead), bead_reclaim, NULL, NULL};

static void article_reclaim(void *item)
{
    krux_article *a = (krux_article *) item;
    a->id = -1;
    a->beads = NULL;
}
static void article_release(void *, void *item)
{
    krux_article *a = (krux_article *) item;
    if (a->beads != NULL) vkc_vtr_delete(a->beads);
    a->beads = NULL;
}
static const vkc_ced krux_article_ced = {sizeof(krux_article), article_reclaim, article_release,
                                         NULL};

static void label_reclaim(void *item)
{
    memset(item, 0, sizeof(krux_label));
}
static const vkc_ced krux_label_ced = {sizeof(krux_label), label_reclaim, NULL, NULL};

static void field_reclaim(void *item)
{
    krux_field *f = (krux_field *) item;
    memset(f, 0, sizeof *f);
    f->id = -1;
    f->kidindex = -1;
    f->type = -1;
    f->maxlen = -1;
}
static void field_release(void *context, void *item)
{
    krux_field *f = (krux_field *) item;
    vkc_free((vkc_core *) context, f->name);
    f->name = NULL;
}
static const vkc_ced krux_field_ced = {sizeof(krux_field), field_reclaim, field_release, NULL};

static const vkc_ced krux_fieldptr_ced = {sizeof(krux_field *), NULL, NULL, NULL};

static const vkc_ced krux_fileloc_ced = {sizeof(qev_fileloc), NULL, NULL, NULL};

static void icc_reclaim(void *item)
{
    memset(item, 0, sizeof(krux_icc));
}
static void icc_release(void *context, void *item)
{
    vkc_core *core = (vkc_core *) context;
    krux_icc *r = (krux_icc *) item;
    vkc_free(core, r->version);
    vkc_free(core, r->name);
    vkc_free(core, r->checksum);
    vkc_free(core, r->errmsg);
    memset(r, 0, sizeof *r);
}
static const vkc_ced krux_icc_ced = {sizeof(krux_icc), icc_reclaim, icc_release, NULL};

static int fieldmap_cmp(const int64_t *a, const int64_t *b)
{
    return *a < *b ? -1 : *a > *b ? 1 : 0;
}

static int iccmap_cmp(const char *const *a, const char *const *b)
{
    return strcmp(*a, *b);
}

static void iccmap_node_cleanup(vkc_core *core, krux_iccmap::node *n)
{
    vkc_free(core, (void *) n->key);
    n->key = NULL;
}

static vkc_vtr *krux_vtr_new(vkc_core *core, const vkc_ced *ced)
{
    vkc_vtr_parms parms;
    vkc_vtr_dflt_parms(&parms);
    return vkc_vtr_new(core, ced, core, &parms);
}

/* ===================================================================== */
/* Context                                                                 */
/* ===================================================================== */

static void cursors_init(qev_krux *ctx)
{
    for (int i = 0; i < KRUX_CURSORS; i++) {
        krux_cursor *c = &ctx->cursors[i];
        memset(c, 0, sizeof *c);
        c->next = &ctx->cursors[(i + 1) % KRUX_CURSORS];
        c->prev = &ctx->cursors[(i + KRUX_CURSORS - 1) % KRUX_CURSORS];
    }
    ctx->head = &ctx->cursors[0];
}

qev_krux *qev_krux_new(vkc_core *core)
{
    if (core == NULL) return NULL;
    qev_krux *ctx = (qev_krux *) vkc_calloc(core, sizeof(qev_krux), "zorv_qev_krux_new");
    ctx->core = core;
    ctx->mode = KRUX_MODE_FULL;
    ctx->enginemask = 255;
    ctx->annotpage = -1;
    for (int i = 0; i < KRUX_NTSLOTS; i++) {
        ctx->nt[i].count = -1;
        ctx->nt[i].idx = -1;
    }
    qev_src_loc_reset(&ctx->lastloc);
    cursors_init(ctx);
    VKC_TRY(core)
    {
        ctx->ring = vkc_bsrb_new(core, KRUX_RING);
        ctx->streambuf = vkc_bs_new(core);
        ctx->work = vkc_bs_new(core);
        ctx->answer = vkc_bs_new(core);
        ctx->lookup = vkc_bs_new(core);
        ctx->pathkey = vkc_bs_new(core);
        ctx->keytext = vkc_bs_new(core);
    }
    if (VKC_CATCH(core)) {
        qev_krux_delete(ctx);
        vkc_rethrow(core);
    }
    return ctx;
}

void qev_init_kruxctl(qev_kruxctl *ctl)
{
    ctl->shrug_requested = 0;
    ctl->shrug = 0;
    ctl->acceptdynamicxfa = 0;
    ctl->enginemask = 255;
    ctl->certparams = NULL;
    ctl->certsubject = NULL;
}

int qev_krux_parse_kruxengines_opt(vkc_core *core, vkc_resopt *openopts, int *mask)
{
    char **values = NULL;
    if (vkc_get_optvalues("kruxengines", openopts, NULL, &values) == 0) return 0;
    vkc_resopt *list = vkc_parse_optionlist(core, values[0], krux_kruxengines_options, 1);
    for (int bit = 0; krux_kruxengines_options[bit].name != NULL; bit++) {
        int on = 0;
        if (vkc_get_optvalues(krux_kruxengines_options[bit].name, list, &on, NULL) == 0) continue;
        if (on)
            *mask |= 1 << bit;
        else
            *mask &= ~(1 << bit);
    }
    vkc_cleanup_optionlist(core, list);
    return 1;
}

static int is_pubkey_algorithm(int e)
{
    return e == VKC_ENCALGO_PK_RC4 || e == VKC_ENCALGO_PK_AES128 || e == VKC_ENCALGO_PK_AES256 ||
           e == VKC_ENCALGO_PK_RC4_CF;
}

/* The digital-ID facts of a certificate-decryption record belong to the
 * signature subsystem, which this layer does not reach: the caller hands
 * down the certificate subject that the messages name. */
int qev_krux_openpdi(qev_krux *ctx, qev *q, int requiredmode, qev_kruxctl *ctl)
{
    vkc_core *core = ctx->core;
    qev_props *props = qev_src_get_props(q);
    if (requiredmode < KRUX_MODE_MINIMUM || requiredmode > KRUX_MODE_FULL || props == NULL)
        vkc_assert_failed(core, VKC_UNIT, __LINE__);
    const char *name = props->filename != NULL ? props->filename : "";
    int access = props->access;
    int pubkey = is_pubkey_algorithm(props->encrypt_method);

    if (props->encrypt_method == -1 || props->unsupported) {
        if (requiredmode != KRUX_MODE_MINIMUM) {
            if (vkc_get_errnum(core) == 0) vkc_set_errmsg(core, 4538, name, NULL, NULL, NULL);
            return -1;
        }
    } else if (access != QEV_ACCESS_NONE || requiredmode == KRUX_MODE_MINIMUM) {
        if (access == QEV_ACCESS_USER && requiredmode == KRUX_MODE_FULL && !ctl->shrug_requested) {
            if (pubkey)
                vkc_set_errmsg(core, 4236, name, ctl->certsubject != NULL ? ctl->certsubject : "", NULL, NULL);
            else
                vkc_set_errmsg(core, 4534, name, NULL, NULL, NULL);
            return -1;
        }
    } else {
        int n;
        if (pubkey)
            n = requiredmode == KRUX_MODE_FULL ? 4232 : 4231;
        else
            n = requiredmode == KRUX_MODE_FULL ? 4534 : 4536;
        vkc_set_errmsg(core, n, name, NULL, NULL, NULL);
        return -1;
    }
    if (props->xfa == 2 && !ctl->acceptdynamicxfa) {
        vkc_set_errmsg(core, 4612, name, NULL, NULL, NULL);
        return -1;
    }
    if (props->xfa == 1) vkc_warning(core, 4613, name, NULL, NULL, NULL);

    ctx->reader = q;
    ctx->props = props;
    ctx->enginemask = ctl->enginemask;
    if (ctl->shrug_requested && access == QEV_ACCESS_USER) {
        ctx->mode = KRUX_MODE_FULL;
        ctx->shrug = ctl->shrug;
    } else {
        ctx->shrug = 0;
        ctx->mode = access == QEV_ACCESS_NONE   ? KRUX_MODE_MINIMUM
                    : access == QEV_ACCESS_USER ? KRUX_MODE_RESTRICTED
                                                : KRUX_MODE_FULL;
    }
    return 0;
}

static void fields_drop(qev_krux *ctx)
{
    vkc_core *core = ctx->core;
    if (ctx->sigs != NULL) {
        for (int i = 0; i < ctx->nsigs; i++) vkc_free(core, ctx->sigs[i].fullname);
        vkc_free(core, ctx->sigs);
    }
    ctx->sigs = NULL;
    ctx->nsigs = 0;
    ctx->sigs_built = 0;
    if (ctx->annotfields != NULL) vkc_vtr_delete(ctx->annotfields);
    ctx->annotfields = NULL;
    ctx->annotpage = -1;
    vkc_rbmap_delete(ctx->fieldmap);
    ctx->fieldmap = NULL;
    if (ctx->fields != NULL) vkc_vtr_delete(ctx->fields);
    ctx->fields = NULL;
}

static void iccs_drop(qev_krux *ctx)
{
    vkc_rbmap_delete(ctx->iccmap);
    ctx->iccmap = NULL;
    if (ctx->iccs != NULL) vkc_vtr_delete(ctx->iccs);
    ctx->iccs = NULL;
}

void qev_krux_delete(qev_krux *ctx)
{
    if (ctx == NULL) return;
    vkc_core *core = ctx->core;
    vkc_free(core, ctx->kruxids);
    for (int i = 0; i < KRUX_CURSORS; i++) {
        krux_cursor *c = &ctx->cursors[i];
        vkc_free(core, c->marks);
        vkc_free(core, c->span);
        vkc_free(core, c->slots);
        vkc_free(core, c->blocks);
    }
    if (ctx->ring != NULL) vkc_bsrb_delete(ctx->ring);
    if (ctx->streambuf != NULL) vkc_bs_delete(ctx->streambuf);
    if (ctx->work != NULL) vkc_bs_delete(ctx->work);
    if (ctx->answer != NULL) vkc_bs_delete(ctx->answer);
    if (ctx->lookup != NULL) vkc_bs_delete(ctx->lookup);
    if (ctx->pathkey != NULL) vkc_bs_delete(ctx->pathkey);
    if (ctx->keytext != NULL) vkc_bs_delete(ctx->keytext);
    for (int i = 0; i < KRUX_NTSLOTS; i++) {
        if (ctx->nt[i].stack != NULL) vkc_vtr_delete(ctx->nt[i].stack);
        if (ctx->nt[i].seen != NULL) vkc_id_uset_delete(ctx->nt[i].seen);
    }
    fields_drop(ctx);
    if (ctx->articles != NULL) vkc_vtr_delete(ctx->articles);
    if (ctx->labels != NULL) vkc_vtr_delete(ctx->labels);
    iccs_drop(ctx);
    if (ctx->bookmarks != NULL) vkc_vtr_delete(ctx->bookmarks);
    if (ctx->seen != NULL) vkc_id_uset_delete(ctx->seen);
    krux_rctx_delete(ctx->rctx);
    vkc_free(core, ctx);
}

int qev_krux_get_mode(qev_krux *ctx)
{
    return ctx->mode;
}

qev *qev_krux_get_reader(qev_krux *ctx)
{
    return ctx->reader;
}

int64_t qev_krux_name_probes(const qev_krux *ctx)
{
    return ctx->nameprobes;
}

const char *qev_krux_get_type_str(int type)
{
    if (type == KRUX_T_CONTENTS) type = KRUX_T_STREAM;
    if (type == KRUX_T_COUNT) type = KRUX_T_NUMBER;
    return vkc_get_keyword(type, krux_type_keylist);
}

int qev_krux_is_parsing_exception(vkc_core *core)
{
    int n = vkc_get_errnum(core);
    for (size_t i = 0; i < sizeof krux_parsing_errors / sizeof krux_parsing_errors[0]; i++)
        if (krux_parsing_errors[i] == n) return 1;
    return 0;
}

/* The visited set of a walk, emptied for the walk that starts. */
static vkc_id_uset *walk_set(qev_krux *ctx)
{
    if (ctx->seen == NULL)
        ctx->seen = vkc_id_uset_new_std(ctx->core);
    else
        vkc_id_uset_clear(ctx->seen);
    return ctx->seen;
}

static const char *fname(qev_krux *ctx)
{
    return ctx->props != NULL && ctx->props->filename != NULL ? ctx->props->filename : "";
}

/* 64-bit numbers go into messages as text. */
static const char *idtext(vkc_core *core, int64_t n)
{
    return vkc_errprintf(core, "%lld", (long long) n);
}

/* ===================================================================== */
/* Evaluation state and answers                                            */
/* ===================================================================== */

/* One evaluation.  A rule of the resolution either answers with a pseudo
 * value (answered) or leaves the reader on the object it found (a null
 * token when there is none). */
typedef struct krux_ev_s {
    qev_krux *ctx;
    qev *q;
    vkc_core *core;
    int request;
    int flags;
    int prefix;
    const char *full;       /* the whole expanded path */
    const char *path;       /* the path after the prefix */
    krux_result *res;
    int answered;
    int forced_null;        /* a reader syntax error ended the resolution */
    int type;
    double number;
    int hastext;            /* the text of a pseudo string is in ctx->answer */
    int permitted;          /* content extraction permitted for this path */
    qev_fileloc contents;   /* page contents of a KRUX_T_CONTENTS answer */
} krux_ev;

static int can_extract(qev_krux *ctx)
{
    return (ctx->props->permissions & KRUX_PERM_EXTRACT) != 0;
}

static void ev_none(krux_ev *ev)
{
    ev->answered = 0;
    qev_src_make_null(ev->q);
}

static void ev_number(krux_ev *ev, double v)
{
    ev->answered = 1;
    ev->type = KRUX_T_NUMBER;
    ev->number = v;
    ev->hastext = 0;
}

static void ev_bool(krux_ev *ev, int b)
{
    ev->answered = 1;
    ev->type = KRUX_T_BOOLEAN;
    ev->number = b ? 1 : 0;
    ev->hastext = 0;
}

/* A string (type KRUX_T_STRING) or name answer; text NULL answers a string
 * without text. */
static void ev_text(krux_ev *ev, int type, const char *text, size_t len)
{
    ev->answered = 1;
    ev->type = type;
    vkc_bs_rewrite(ev->ctx->answer);
    if (text != NULL) vkc_bs_write(ev->ctx->answer, text, len);
    ev->number = (double) len;
    ev->hastext = text != NULL;
}

static void ev_string(krux_ev *ev, const char *text)
{
    ev_text(ev, KRUX_T_STRING, text, text != NULL ? strlen(text) : 0);
}

/* The prefixes of a pseudo array (type 5) or dictionary (6) of count
 * elements. */
static void krux_set_pso_props(krux_ev *ev, int type, int64_t count)
{
    qev *q = ev->q;
    switch (ev->prefix) {
    case KRUX_P_NONE:
        qev_error(q, 4508, ev->path, NULL);
    case KRUX_P_LENGTH:
        ev->answered = 1;
        ev->type = KRUX_T_COUNT;
        ev->number = (double) count;
        ev->hastext = 0;
        return;
    case KRUX_P_OBJECTID:
    case KRUX_P_KRUXID:
        qev_error(q, 4526, krux_prefix_names[ev->prefix], ev->path);
    default:
        ev->answered = 1;
        ev->type = type;
        ev->number = 0;
        ev->hastext = 0;
    }
}

/* The text of a string answer: the next string of the result ring, which
 * holds what the getters hand to a host, or for the library's own lookups
 * the lookup string, so that the lookups a question makes (font
 * dictionaries, the transparency walk) never overwrite an answer a host
 * still holds. */
static const char *ring_text(qev_krux *ctx, int lookup, const char *text, size_t len)
{
    vkc_bs *bs = lookup ? ctx->lookup : vkc_bsrb_next(ctx->ring);
    vkc_bs_rewrite(bs);
    if (len > 0) vkc_bs_write(bs, text, len);
    return vkc_bs_get_cptr(bs);
}

/* ===================================================================== */
/* Path expansion                                                          */
/* ===================================================================== */

static const char krux_bom[] = "\xEF\xBB\xBF";

/* Where the values come from: a va_list, or one text (the managed
 * binding's single value). */
typedef struct krux_values_s {
    va_list *ap;
    const char *one;
    int oneused;
} krux_values;

static const char *value_text(krux_values *v)
{
    if (v->ap != NULL) return va_arg(*v->ap, const char *);
    if (v->oneused) return NULL;
    v->oneused = 1;
    return v->one;
}

/* Expands fmt into buf, at most cap bytes of text plus the terminator;
 * returns the length, or cap + 1 (with cap bytes written) when the
 * expansion is longer. */
static size_t expand_path(char *buf, size_t cap, const char *fmt, krux_values *v)
{
    size_t n = 0;
#define PUT(c)                                                                 \
    do {                                                                       \
        if (n >= cap) {                                                        \
            buf[n] = 0;                                                        \
            return cap + 1;                                                    \
        }                                                                      \
        buf[n++] = (char) (c);                                                 \
    } while (0)
    if (fmt == NULL) fmt = "";
    if (strlen(fmt) >= 3 && memcmp(fmt, krux_bom, 3) == 0) fmt += 3;
    for (const char *f = fmt; *f != 0; f++) {
        if (*f != '%') {
            PUT(*f);
            continue;
        }
        f++;
        if (*f == 0) {
            PUT('%');
            break;
        }
        switch (*f) {
        case 'd': {
            if (v->ap == NULL) break;
            char digits[24];
            snprintf(digits, sizeof digits, "%lld", (long long) va_arg(*v->ap, int));
            for (const char *d = digits; *d != 0; d++) PUT(*d);
            break;
        }
        case 's':
        case 'q': {
            const char *t = value_text(v);
            if (t == NULL) break;
            if (strlen(t) >= 3 && memcmp(t, krux_bom, 3) == 0) t += 3;
            for (; *t != 0; t++) {
                const char *esc = NULL;
                if (*f == 'q') {
                    if (*t == '#')
                        esc = "#23";
                    else if (*t == '/')
                        esc = "#2f";
                    else if (*t == '[')
                        esc = "#5b";
                    else if (*t == ']')
                        esc = "#5d";
                }
                if (esc == NULL) {
                    PUT(*t);
                } else {
                    for (; *esc != 0; esc++) PUT(*esc);
                }
            }
            break;
        }
        default:
            PUT(*f);
        }
    }
#undef PUT
    buf[n] = 0;
    return n;
}

size_t qev_krux_expand_onetext(char *buf, size_t size, const char *path, const char *value)
{
    if (buf == NULL || size == 0) return 0;
    krux_values v = {NULL, value, 0};
    size_t n = expand_path(buf, size - 1, path, &v);
    return n > size - 1 ? size - 1 : n;
}

/* ===================================================================== */
/* Path pieces                                                             */
/* ===================================================================== */

/* The path from its start up to p, for messages. */
static const char *path_upto(krux_ev *ev, const char *p)
{
    return vkc_errprintf(ev->core, "%.*s", (int) (p - ev->path), ev->path);
}

/* An index "[n]" at *pp (shared by every pseudo array): the index, with *pp
 * behind it.  Values too large for any list saturate. */
static int64_t krux_get_idx(krux_ev *ev, const char **pp)
{
    const char *p = *pp;
    if (*p != '[') qev_error(ev->q, 4508, path_upto(ev, p), NULL);
    const char *s = p + 1;
    int neg = 0;
    if (*s == '+' || *s == '-') {
        neg = *s == '-';
        s++;
    }
    const char *d = s;
    int64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        if (v < (INT64_MAX - 9) / 10)
            v = v * 10 + (*s - '0');
        else
            v = INT64_MAX;
        s++;
    }
    if (s == d || *s != ']') qev_error(ev->q, 4504, ev->path, NULL);
    if (neg) {
        const char *num = vkc_errprintf(ev->core, "%.*s", (int) (s - d + 1), d - 1);
        qev_error(ev->q, 4532, num, ev->path);
    }
    *pp = s + 1;
    return v;
}

/* Kinds of the rest after a pseudo element. */
enum { REST_NONE, REST_PSEUDO, REST_NAVIGATE, REST_INVALID };

static int krux_get_restpath(const char *rest)
{
    if (*rest == 0) return REST_NONE;
    if (*rest == '/' && rest[1] >= 'a' && rest[1] <= 'z') return REST_PSEUDO;
    if (*rest == '/' || *rest == '[') return REST_NAVIGATE;
    return REST_INVALID;
}

/* Whether the pseudo key at rest ("/key") is key, followed by nothing (or
 * by a rest when tail is given, which then points behind the key). */
static int pseudo_key(const char *rest, const char *key, const char **tail)
{
    size_t n = strlen(key);
    if (rest[0] != '/' || strncmp(rest + 1, key, n) != 0) return 0;
    const char *after = rest + 1 + n;
    if (tail == NULL) return *after == 0;
    if (*after != 0 && *after != '/' && *after != '[') return 0;
    *tail = after;
    return 1;
}

/* How a cursor counts the elements of its container: an array's
 * elements; a dictionary's entries whose value is not null, as the
 * reader's paths count them; or every entry as the file writes it, null
 * values and keys named twice too, as the page attributes and the blocks
 * are counted.  A last key without a value is no entry on any count. */
#define KRUX_C_ARRAY 0
#define KRUX_C_DICT 1
#define KRUX_C_ENTRIES 2
#define KRUX_C_NAMES 3

static int container_element(qev_krux *ctx, const qev_fileloc *at, int kind, int64_t i);
static int dict_key(qev_krux *ctx, const char *key, size_t klen);

/* An index "[digits]" (at most nine, as the reader's paths take), with an
 * optional ".val" (or, where want_key is given, ".key", which sets it), at
 * p: the index, with *after behind it; 0 for any other form, which the
 * reader's path navigation judges. */
static int array_index(const char *p, int64_t *i, const char **after, int *want_key)
{
    if (want_key != NULL) *want_key = 0;
    int64_t v = 0;
    int digits = 0;
    for (p++; *p >= '0' && *p <= '9'; p++) {
        if (++digits > 9) return 0;
        v = v * 10 + (*p - '0');
    }
    if (digits == 0 || *p != ']') return 0;
    p++;
    if (*p == '.') {
        if (want_key != NULL && strncmp(p, ".key", 4) == 0)
            *want_key = 1;
        else if (strncmp(p, ".val", 4) != 0)
            return 0;
        p += 4;
    }
    *i = v;
    *after = p;
    return 1;
}

/* Follows keys ("A/B", no index) from the current value as the reader's
 * path navigation does, with its log line, each key looked up through
 * the by-name cursors; a path from the trailer and a last key Contents
 * (which a signature dictionary keeps unencrypted) are the reader's. */
static int walk_keys(qev_krux *ctx, const char *p)
{
    qev *q = ctx->reader;
    while (*p != 0) {
        qev_src_deref(q, NULL);
        if (*p == '/') {
            p++;
            if (*p == 0) return 1;
        }
        if (qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
        if (strcmp(p, "Contents") == 0) return qev_src_goto_path(q, p);
        p = qev_skip_and_normalize_native_name(ctx->pathkey, p);
        if (!dict_key(ctx, vkc_bs_get_cptr(ctx->pathkey), ctx->pathkey->len)) return 0;
    }
    return 1;
}

static int follow_keys(qev_krux *ctx, const char *path)
{
    qev *q = ctx->reader;
    if (*path == '/') return qev_src_goto_path(q, path);
    int found = walk_keys(ctx, path);
    if (vkc_logg_is_enabled(ctx->core, 5, VKC_LC_KRUX))
        vkc_logg(ctx->core, "\t\tgoto kRUX path: '%s': %sfound\n", path, found ? "" : "not ");
    return found;
}

/* Follows a reader path from the current token.  An index into an array
 * or a dictionary goes through the cursors, so that a host asking the
 * elements in any order reads each container once; keys and everything
 * unusual go to the reader's path navigation.  "[i].key" ends the path at
 * the entry's key, whatever follows, as the reader's paths do. */
static int follow_path(qev_krux *ctx, const char *path)
{
    qev *q = ctx->reader;
    char key[KRUX_PATHBUF];
    for (;;) {
        const char *br = strchr(path, '[');
        if (br == NULL) return follow_keys(ctx, path);
        if (br != path) {
            size_t n = (size_t) (br - path);
            if (n >= sizeof key) return qev_src_goto_path(q, path);
            memcpy(key, path, n);
            key[n] = 0;
            if (!follow_keys(ctx, key)) return 0;
        }
        qev_src_deref(q, NULL);
        int64_t i;
        const char *after;
        int want_key = 0;
        int t = qev_src_ctok(q), isdict = t == QEV_T_DICTBEG;
        /* an empty key after the index ("[i]//") has no form as a path
         * from a value: the reader takes the whole rest from the container */
        if ((t != QEV_T_ARRBEG && !isdict) || !array_index(br, &i, &after, isdict ? &want_key : NULL) ||
            (after[0] == '/' && after[1] == '/'))
            return qev_src_goto_path(q, br);
        qev_fileloc at;
        qev_src_get_loc(q, &at);
        if (!container_element(ctx, &at, isdict ? KRUX_C_DICT : KRUX_C_ARRAY, i)) return 0;
        if (want_key) return 1;
        if (isdict) qev_src_ntok(q);
        qev_src_deref(q, NULL);
        if (*after == '/') after++;
        else if (*after != 0 && *after != '[') return 0;
        if (*after == 0) return 1;
        path = after;
    }
}

/* Follows a rest ("/Key..." or "[i]...") with the reader's path navigation
 * from the value at the current token; anything else, or a path that is not
 * found, gives no object. */
static void navigate(krux_ev *ev, const char *rest)
{
    int kind = krux_get_restpath(rest);
    if (kind == REST_NONE) return;
    if (kind == REST_INVALID) {
        ev_none(ev);
        return;
    }
    if (*rest == '/') {
        /* a second slash would start at the trailer */
        rest++;
        if (*rest == '/') {
            ev_none(ev);
            return;
        }
    }
    if (*rest == 0) return;
    if (!follow_path(ev->ctx, rest)) ev_none(ev);
}

/* After an indexed entry of a dictionary-like list (the key current): the
 * suffix ".key" stays on the key, ".val" or none moves to the value
 * (references followed); returns the rest behind the suffix. */
static const char *get_suffix(krux_ev *ev, const char *p)
{
    qev *q = ev->q;
    if (*p == '.') {
        if (strncmp(p, ".key", 4) == 0) return p + 4;
        if (strncmp(p, ".val", 4) != 0) qev_error(q, 4514, ev->path, NULL);
        p += 4;
    }
    qev_src_ntok(q);
    qev_src_deref(q, NULL);
    return p;
}

/* The object number of a reference token; 4348 for anything else. */
static int64_t ref_id(qev *q)
{
    if (qev_src_ctok(q) != QEV_T_REF) qev_error(q, 4348, NULL, NULL);
    return qev_src_off_t_val(q);
}

/* Steps through an array of references: 0 at the closing bracket; else
 * the number of the reference current (4348 for anything else) in id, the
 * place behind it, where the caller resumes, in next, and 1. */
static int next_ref(qev *q, int64_t *id, qev_fileloc *next)
{
    if (qev_src_end_arr(q)) return 0;
    *id = ref_id(q);
    qev_src_ntok(q);
    qev_src_get_loc(q, next);
    return 1;
}

/* Entry key of the dictionary at the current token whose value must be an
 * array: 0 when absent, 4350 for another value, 1 with the opening bracket
 * current. */
static int dict_array(qev *q, const char *key)
{
    if (!qev_src_search_dict(q, key)) return 0;
    if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    return 1;
}

/* Index of the element that a path names in a pseudo array of count
 * elements, the index read; -1 when the array alone answered the
 * prefixes or the index is at or beyond the count (no object). */
static int64_t pso_element(krux_ev *ev, const char **pp, int64_t count)
{
    if (**pp == 0) {
        krux_set_pso_props(ev, KRUX_T_ARRAY, count);
        return -1;
    }
    int64_t i = krux_get_idx(ev, pp);
    if (i >= count) {
        ev_none(ev);
        return -1;
    }
    return i;
}

/* The value at loc (invalid: no object), references followed, with the
 * rest navigated from it. */
static void navigate_from(krux_ev *ev, const qev_fileloc *loc, const char *rest)
{
    if (!qev_src_loc_valid(loc)) {
        ev_none(ev);
        return;
    }
    qev_src_set_loc(ev->q, loc);
    qev_src_deref(ev->q, NULL);
    navigate(ev, rest);
}

/* Entry key of the dictionary at the current token, reference kept (not
 * followed); 1 with the value token current. */
static int dict_raw(qev *q, const char *key)
{
    return qev_src_search_dict_raw(q, key);
}

/* Entry key of the dictionary at loc, references followed. */
static int dict_at(qev *q, const qev_fileloc *loc, const char *key)
{
    qev_src_set_loc(q, loc);
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
    return qev_src_search_dict(q, key);
}

/* Number of elements of the array at the current token. */
static int64_t array_length(qev *q)
{
    int64_t n = 0;
    for (;;) {
        int t = qev_src_ntok(q);
        if (qev_src_end_arr(q)) return n;
        n++;
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
    }
}

/* Type of the object at the current token (a reference followed first):
 * a krux_type code, or -1 for no object.  The reader stays on the object's
 * first token. */
static int token_type(qev *q)
{
    vkc_core *core = q->core;
    qev_src_deref(q, NULL);
    switch (qev_src_ctok(q)) {
    case QEV_T_NULL:
        return -1;
    case QEV_T_INT:
    case QEV_T_REAL:
        return KRUX_T_NUMBER;
    case QEV_T_STRING:
        return KRUX_T_STRING;
    case QEV_T_NAME:
        return KRUX_T_NAME;
    case QEV_T_ARRBEG:
        return KRUX_T_ARRAY;
    case QEV_T_TRUE:
    case QEV_T_FALSE:
        return KRUX_T_BOOLEAN;
    case QEV_T_DICTBEG:
        break;
    default:
        qev_warning(q, 4364, qev_src_sval(q), NULL);
        return KRUX_T_NULL;
    }
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    volatile int type = KRUX_T_DICT;
    VKC_TRY(core)
    {
        qev_src_skip_compound(q);
        if (qev_src_ntok(q) == QEV_T_STREAM) {
            qev_src_set_loc(q, &dict);
            type = qev_istr_supported(q) ? KRUX_T_STREAM : KRUX_T_FSTREAM;
        }
    }
    if (VKC_CATCH(core)) {
        if (!qev_krux_is_parsing_exception(core)) vkc_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        type = KRUX_T_NULL;
    }
    qev_src_set_loc(q, &dict);
    return type;
}

/* Type of the object at a reader path from the trailer, -1 when absent. */
static int path_type(qev *q, const char *path)
{
    if (!qev_src_goto_path(q, path)) return -1;
    return token_type(q);
}

/* ===================================================================== */
/* Kruxids and objects                                                     */
/* ===================================================================== */

/* The number of the indirect object that the current token starts, -1
 * for a token inside an object.  The reader stays where it is. */
static int64_t indirect_start_id(qev *q)
{
    qev_fileloc here;
    qev_src_get_loc(q, &here);
    int64_t id = qev_src_curr_id2(q);
    int kind = here.type & QEV_LOC_KINDMASK;
    if (id <= 0 || (kind != QEV_LOC_FILE && kind != QEV_LOC_COS)) return -1;
    /* the token starts the object when going there lands here */
    qev_fileloc start;
    int found = qev_src_goto_obj(q, id);
    qev_src_get_loc(q, &start);
    qev_src_set_loc(q, &here);
    return found && qev_src_equ_loc(&start, &here) ? id : -1;
}

int64_t qev_krux_getid(qev_krux *ctx)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    int64_t id = indirect_start_id(q);
    if (id > 0) return id;
    qev_fileloc here;
    qev_src_get_loc(q, &here);
    /* above every number the file holds an object under, so that
     * objects[n] of such a number never names a direct object */
    if (ctx->kruxids == NULL) ctx->kruxid_base = qev_xref_id_end(q);
    if (ctx->nkruxids >= ctx->kruxid_cap) {
        int64_t cap = ctx->kruxid_cap == 0 ? KRUX_KRUXID_FIRST
                      : ctx->kruxid_cap < KRUX_KRUXID_STEP ? ctx->kruxid_cap * 2
                                                           : ctx->kruxid_cap + KRUX_KRUXID_STEP;
        if ((uint64_t) cap > SIZE_MAX / sizeof(qev_fileloc)) vkc_assert_failed(core, VKC_UNIT, __LINE__);
        ctx->kruxids = (qev_fileloc *) vkc_realloc(core, ctx->kruxids,
                                                   (size_t) cap * sizeof(qev_fileloc),
                                                   "zorv_qev_krux_getid");
        ctx->kruxid_cap = cap;
    }
    if (ctx->nkruxids > INT64_MAX - ctx->kruxid_base) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    ctx->kruxids[ctx->nkruxids] = here;
    return ctx->kruxid_base + ctx->nkruxids++;
}

int64_t qev_krux_kruxid_mark(qev_krux *ctx)
{
    return ctx->nkruxids;
}

void qev_krux_kruxid_release(qev_krux *ctx, int64_t mark)
{
    if (mark >= 0 && mark < ctx->nkruxids) ctx->nkruxids = mark;
}

/* Positions at object n: a kruxid through the table, else the
 * cross-reference.  0 with a null token when there is no such object. */
static int goto_object(qev_krux *ctx, int64_t n)
{
    qev *q = ctx->reader;
    if (ctx->kruxids != NULL && n >= ctx->kruxid_base && n - ctx->kruxid_base < ctx->nkruxids) {
        qev_src_set_loc(q, &ctx->kruxids[n - ctx->kruxid_base]);
        return 1;
    }
    if (n < 1 || n > INT64_MAX / 2) {
        qev_src_make_null(q);
        return 0;
    }
    return qev_src_goto_obj(q, n);
}

int qev_krux_go_object(qev_krux *ctx, const char *rest, int64_t n)
{
    qev *q = ctx->reader;
    if (!goto_object(ctx, n)) {
        qev_src_make_null(q);
        return qev_src_ctok(q);
    }
    if (rest != NULL && *rest != 0) {
        if (*rest == '/') rest++;
        else if (*rest != '[') rest = NULL;
        if (rest == NULL || *rest == '/' || (*rest != 0 && !follow_path(ctx, rest)))
            qev_src_make_null(q);
    }
    return qev_src_ctok(q);
}

int qev_krux_follow_path(qev_krux *ctx, const char *path)
{
    return follow_path(ctx, path);
}

static void cursor_unlink(krux_cursor *c)
{
    c->prev->next = c->next;
    c->next->prev = c->prev;
}

/* Puts c in front of the head and makes it the head. */
static void cursor_to_head(qev_krux *ctx, krux_cursor *c)
{
    if (ctx->head == c) return;
    cursor_unlink(c);
    krux_cursor *h = ctx->head;
    c->next = h;
    c->prev = h->prev;
    h->prev->next = c;
    h->prev = c;
    ctx->head = c;
}

/* Settles a dictionary cursor at the key of the first entry at or after
 * the current token that the cursor's kind counts: for KRUX_C_DICT one
 * whose value is not null (null values read as absent entries and count
 * for no index, as in the reader's paths), for KRUX_C_ENTRIES any entry,
 * its key of any type.  0 at the end of the dictionary, which a last key
 * without a value reaches too: that key has no value and is no entry on
 * either count, as in every other reader. */
static int dict_settle(qev *q, int kind)
{
    for (;;) {
        int t = qev_src_ctok(q);
        if (t == QEV_T_DICTEND) return 0;
        if (t != QEV_T_NAME && kind == KRUX_C_DICT) qev_error(q, 4342, NULL, NULL);
        qev_fileloc key;
        qev_src_get_loc(q, &key);
        qev_src_skip_obj(q, NULL);
        t = qev_src_ctok(q);
        if (t == QEV_T_DICTEND) return 0;
        if (t != QEV_T_NULL || kind == KRUX_C_ENTRIES) {
            qev_src_set_loc(q, &key);
            return 1;
        }
        qev_src_ntok(q);
    }
}

/* The cursor of the container whose opening bracket is at at, counted
 * as kind says, in front of the others; NULL when no cursor knows it. */
static krux_cursor *cursor_find(qev_krux *ctx, const qev_fileloc *at, int kind)
{
    /* A repaired table may turn a reference that read as an object into
     * null: the elements counted before would no longer be those a fresh
     * reading counts, so every place is forgotten. */
    uint64_t gen = qev_src_table_generation(ctx->reader);
    if (gen != ctx->tablegen) {
        for (int i = 0; i < KRUX_CURSORS; i++) qev_src_loc_reset(&ctx->cursors[i].arr);
        ctx->tablegen = gen;
    }
    krux_cursor *c = ctx->head;
    for (int k = 0; k < KRUX_CURSORS; k++, c = c->next)
        if (qev_src_loc_valid(&c->arr) && c->kind == kind && qev_src_equ_loc(&c->arr, at)) {
            cursor_to_head(ctx, c);
            return c;
        }
    return NULL;
}

/* The cursor of the container at at, or the least recently used one,
 * emptied and given to it.  The places' memory is kept for reuse; a name
 * index, made for one dictionary, is dropped. */
static krux_cursor *cursor_for(qev_krux *ctx, const qev_fileloc *at, int kind)
{
    krux_cursor *c = cursor_find(ctx, at, kind);
    if (c != NULL) return c;
    c = ctx->head->prev;
    ctx->head = c;
    c->arr = *at;
    c->kind = kind;
    c->nmarks = 0;
    c->reached = 0;
    c->count = -1;
    c->spanno = -1;
    c->nspan = 0;
    c->names = 0;
    c->dups = 0;
    vkc_free(ctx->core, c->slots);
    c->slots = NULL;
    c->nslots = 0;
    c->nblocks = 0;
    return c;
}

/* Notes the current token as the place of element e, reached by stepping
 * from a known place: a mark at each stretch's start, the front when it
 * is the furthest, and the stretch's places while they follow on from its
 * start. */
static void cursor_note(qev_krux *ctx, krux_cursor *c, int64_t e)
{
    qev_fileloc loc;
    qev_src_get_loc(ctx->reader, &loc);
    int64_t stretch = e / KRUX_SPAN;
    int k = (int) (e % KRUX_SPAN);
    if (k == 0 && stretch == c->nmarks) {
        if (c->nmarks == c->markcap) {
            int64_t cap = c->markcap == 0 ? 16 : c->markcap * 2;
            if ((uint64_t) cap > SIZE_MAX / sizeof(qev_fileloc)) vkc_assert_failed(ctx->core, VKC_UNIT, __LINE__);
            c->marks = (qev_fileloc *) vkc_realloc(ctx->core, c->marks, (size_t) cap * sizeof(qev_fileloc),
                                                   "zorv_krux_cursor_note");
            c->markcap = cap;
        }
        c->marks[c->nmarks++] = loc;
    }
    if (e >= c->reached) {
        c->reached = e + 1;
        c->front = loc;
    }
    if (c->span == NULL)
        c->span = (qev_fileloc *) vkc_malloc(ctx->core, KRUX_SPAN * sizeof(qev_fileloc), "zorv_krux_cursor_note");
    if (c->spanno == stretch && c->nspan == k) {
        c->span[c->nspan++] = loc;
    } else if (k == 0) {
        c->spanno = stretch;
        c->span[0] = loc;
        c->nspan = 1;
    }
}

/* From the token of an element (the key of an entry), to the token of
 * the next one: 0 when the container ends first. */
static int container_step(qev *q, int kind)
{
    if (kind == KRUX_C_ARRAY) {
        qev_src_skip_obj(q, NULL);
        return !qev_src_end_arr(q);
    }
    /* a key and its value, each a whole object (the key settled on has
     * one) */
    qev_src_skip_obj(q, NULL);
    qev_src_skip_obj(q, NULL);
    return dict_settle(q, kind);
}

/* Element i of the container whose opening bracket is at at, counted as
 * kind says, through the cursors, which are keyed by that location.  An
 * element is reached by steps from the nearest place known before it: the
 * furthest element reached, the mark of its stretch or a place of the
 * stretch last stepped through, so that a host asking every element costs
 * about one reading of the container in forward or backward order, and at
 * most one stretch of steps per element in any other, whichever path led to
 * the container.  1 with the element's token (the entry's key) current,
 * references not followed; 0 when there is no element i.  A place is kept
 * only once its element is reached, so an error on the way leaves what was
 * read. */
static int container_element(qev_krux *ctx, const qev_fileloc *at, int kind, int64_t i)
{
    qev *q = ctx->reader;
    krux_cursor *c = cursor_for(ctx, at, kind);
    int64_t e;
    int more;
    if (i < c->reached) {
        int64_t stretch = i / KRUX_SPAN;
        int k = (int) (i % KRUX_SPAN);
        if (i == c->reached - 1) {
            qev_src_set_loc(q, &c->front);
            return 1;
        }
        if (c->spanno == stretch && k < c->nspan) {
            qev_src_set_loc(q, &c->span[k]);
            return 1;
        }
        if (c->spanno == stretch && c->nspan > 0) {
            e = stretch * KRUX_SPAN + c->nspan - 1;
            qev_src_set_loc(q, &c->span[c->nspan - 1]);
        } else {
            e = stretch * KRUX_SPAN;
            qev_src_set_loc(q, &c->marks[stretch]);
            c->spanno = stretch;
            c->span[0] = c->marks[stretch];
            c->nspan = 1;
            if (k == 0) return 1;
        }
        more = container_step(q, kind);
    } else {
        if (c->count >= 0 && i >= c->count) return 0;
        if (c->reached == 0) {
            qev_src_set_loc(q, at);
            qev_src_ntok(q);
            more = kind == KRUX_C_ARRAY ? !qev_src_end_arr(q) : dict_settle(q, kind);
            e = -1;
        } else {
            e = c->reached - 1;
            qev_src_set_loc(q, &c->front);
            more = container_step(q, kind);
        }
    }
    /* places are taken only where they are kept: at each stretch's start
     * and in the stretch of element i, so that a long way costs the steps
     * alone */
    const int64_t from = i - i % KRUX_SPAN;
    for (;;) {
        if (!more) {
            if (c->count < 0 && e + 1 >= c->reached) c->count = e + 1;
            return 0;
        }
        e++;
        if (e % KRUX_SPAN == 0 || e >= from) cursor_note(ctx, c, e);
        if (e == i) return 1;
        more = container_step(q, kind);
    }
}

/* Entry i of the dictionary at the current token, every entry counted as
 * the file writes it: 1 with its key current, 0 when there is none. */
static int dict_entry(qev_krux *ctx, int64_t i)
{
    qev_fileloc dict;
    qev_src_get_loc(ctx->reader, &dict);
    return container_element(ctx, &dict, KRUX_C_ENTRIES, i);
}

/* The number of entries dict_entry lists in the dictionary at dict. */
static int64_t dict_entry_count(qev_krux *ctx, const qev_fileloc *dict)
{
    container_element(ctx, dict, KRUX_C_ENTRIES, INT64_MAX);
    return cursor_for(ctx, dict, KRUX_C_ENTRIES)->count;
}

static int array_element(qev_krux *ctx, const qev_fileloc *arr, int64_t i)
{
    return container_element(ctx, arr, KRUX_C_ARRAY, i);
}

/* ---- keys by name ---- */

/* States of a by-name cursor: one lookup made (by the reader); searched
 * by the reader (a small or unusual dictionary); searched through its
 * name index. */
#define KRUX_N_ONCE 0
#define KRUX_N_READER 1
#define KRUX_N_INDEX 2

/* The names are the file's: hashed under the process's key, so that none
 * can be chosen to share slots or fingerprints. */
static uint64_t name_hash(const char *key, size_t len)
{
    return vkc_hash_bytes(key, len);
}

static uint32_t name_fp(const krux_cursor *c, uint64_t h)
{
    return (uint32_t) h & ((1u << c->fpbits) - 1);
}

static int64_t name_home(const krux_cursor *c, uint64_t h)
{
    return (int64_t) (((h >> 32) * (uint64_t) c->nslots) >> 32);
}

/* Looks for key among the entries of block b below entry limit, only at
 * entries whose value token is not null: 1 with the place of the key of
 * the last such entry (the first with first) in hit, else 0.  Moves the
 * reader. */
static int names_scan(qev_krux *ctx, krux_cursor *c, int64_t b, const char *key, size_t klen, int64_t limit,
                      int first, qev_fileloc *hit)
{
    qev *q = ctx->reader;
    qev_fileloc at = c->arr;
    at.offset += c->blocks[b];
    qev_src_set_loc(q, &at);
    int found = 0;
    int64_t stop = (b + 1) * KRUX_NAMEBLOCK < limit ? (b + 1) * KRUX_NAMEBLOCK : limit;
    for (int64_t e = b * KRUX_NAMEBLOCK; e < stop; e++) {
        if (qev_src_ctok(q) != QEV_T_NAME) break;
        size_t nlen;
        const char *name = qev_src_name_bytes(q, &nlen);
        int match = nlen == klen && memcmp(name, key, klen) == 0;
        qev_fileloc k;
        if (match) qev_src_get_loc(q, &k);
        int t = match ? qev_src_ntok(q) : qev_src_ntok2(q);
        if (match && t != QEV_T_NULL) {
            *hit = k;
            found = 1;
            if (first) return 1;
        }
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
        qev_src_ntok(q);
    }
    return found;
}

/* Enters the key read last (text in ctx->keytext, hash h), whose entry e has
 * a value, into the table: a slot of the same key (an earlier entry in
 * the block the slot names) takes the entry's block, else a free slot
 * does.  Returns whether the reader was moved. */
static int names_enter(qev_krux *ctx, krux_cursor *c, uint64_t h, int64_t e)
{
    uint32_t fp = name_fp(c, h);
    uint32_t mine = (uint32_t) (e / KRUX_NAMEBLOCK + 1) << c->fpbits | fp;
    int moved = 0;
    for (int64_t s = name_home(c, h);; s = s + 1 == c->nslots ? 0 : s + 1) {
        ctx->nameprobes++;
        uint32_t v = c->slots[s];
        if (v == 0) {
            c->slots[s] = mine;
            return moved;
        }
        if ((v & ((1u << c->fpbits) - 1)) != fp) continue;
        qev_fileloc hit;
        moved = 1;
        if (names_scan(ctx, c, (int64_t) (v >> c->fpbits) - 1, vkc_bs_get_cptr(ctx->keytext), ctx->keytext->len, e, 1,
                       &hit)) {
            c->slots[s] = mine;
            c->dups = 1;
            return moved;
        }
    }
}

/* Reads the dictionary of c twice: its entries and the places of its
 * blocks, then each key with a value into a table of a quarter more slots
 * than entries.  0 (no index) for a dictionary of fewer than KRUX_NAMEMIN
 * entries, a key that is not a name or has no value (">>" follows it), or
 * places the index cannot hold. */
static int names_read(qev_krux *ctx, krux_cursor *c)
{
    qev *q = ctx->reader;
    /* a build cut short by an error that is passed on may have left both */
    vkc_free(ctx->core, c->slots);
    c->slots = NULL;
    c->nblocks = 0;
    qev_src_set_loc(q, &c->arr);
    int64_t n = 0;
    for (int t = qev_src_ntok(q); t != QEV_T_DICTEND; t = qev_src_ntok(q), n++) {
        if (t != QEV_T_NAME) return 0;
        if (n % KRUX_NAMEBLOCK == 0) {
            qev_fileloc k;
            qev_src_get_loc(q, &k);
            if (k.type != c->arr.type || k.id != c->arr.id || k.offset - c->arr.offset > (int64_t) UINT32_MAX)
                return 0;
            if (c->nblocks == c->blockcap) {
                int64_t cap = c->blockcap == 0 ? 64 : c->blockcap * 2;
                c->blocks = (uint32_t *) vkc_realloc(ctx->core, c->blocks, (size_t) cap * sizeof(uint32_t),
                                                     "zorv_krux_names_read");
                c->blockcap = cap;
            }
            c->blocks[c->nblocks++] = (uint32_t) (k.offset - c->arr.offset);
        }
        t = qev_src_ntok2(q);
        if (t == QEV_T_DICTEND) return 0;
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
    }
    qev_src_get_loc(q, &c->end);
    if (n < KRUX_NAMEMIN) return 0;
    int bits = 1;
    while (bits < 32 && (uint64_t) c->nblocks >> bits != 0) bits++;
    if (bits > 24) return 0;
    c->fpbits = 32 - bits;
    c->nslots = n + n / 4 + 1;
    c->slots = (uint32_t *) vkc_calloc(ctx->core, (size_t) c->nslots * sizeof(uint32_t), "zorv_krux_names_read");
    qev_src_set_loc(q, &c->arr);
    qev_src_ntok(q);
    for (int64_t e = 0; e < n; e++) {
        qev_fileloc value;
        size_t nlen;
        const char *name = qev_src_name_bytes(q, &nlen);
        vkc_bs_rewrite(ctx->keytext);
        vkc_bs_write(ctx->keytext, name, nlen);
        uint64_t h = name_hash(vkc_bs_get_cptr(ctx->keytext), ctx->keytext->len);
        int t = qev_src_ntok(q);
        if (t != QEV_T_NULL) {
            qev_src_get_loc(q, &value);
            if (names_enter(ctx, c, h, e)) qev_src_set_loc(q, &value);
        }
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
        qev_src_ntok(q);
    }
    return 1;
}

/* Makes the name index of c's dictionary; where it cannot, or reading the
 * dictionary fails (the reader then answers as it reads), the reader
 * searches the dictionary from then on. */
static void names_build(qev_krux *ctx, krux_cursor *c)
{
    vkc_core *core = ctx->core;
    volatile int made = 0;
    VKC_TRY(core)
    {
        made = names_read(ctx, c);
    }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        qev_src_recover(ctx->reader);
        made = 0;
    }
    c->names = made ? KRUX_N_INDEX : KRUX_N_READER;
    if (!made) {
        vkc_free(core, c->slots);
        c->slots = NULL;
        c->nslots = 0;
    }
}

/* Looks key up through the name index of c: 1 with the value of its last
 * entry with a value current (one reference followed), 0 at the
 * dictionary's end when there is none, -1 when the reader must decide
 * (that entry names a null object: an earlier one may count). */
static int names_lookup(qev_krux *ctx, krux_cursor *c, const char *key, size_t klen)
{
    qev *q = ctx->reader;
    uint64_t h = name_hash(key, klen);
    uint32_t fp = name_fp(c, h);
    qev_fileloc hit;
    for (int64_t s = name_home(c, h);; s = s + 1 == c->nslots ? 0 : s + 1) {
        ctx->nameprobes++;
        uint32_t v = c->slots[s];
        if (v == 0) {
            qev_src_set_loc(q, &c->end);
            return 0;
        }
        if ((v & ((1u << c->fpbits) - 1)) == fp &&
            names_scan(ctx, c, (int64_t) (v >> c->fpbits) - 1, key, klen, INT64_MAX, !c->dups, &hit))
            break;
    }
    qev_src_set_loc(q, &hit);
    if (qev_src_ntok(q) != QEV_T_REF) return 1;
    if (!qev_src_ival_valid(q)) return -1;
    qev_src_goto_obj(q, qev_src_off_t_val(q));
    return qev_src_ctok(q) == QEV_T_NULL ? -1 : 1;
}

/* The value of key in the dictionary at the current token, as the
 * reader's lookup (qev_src_search_dict) gives it.  A dictionary asked a
 * second time by name gets a name index in a cursor, so that asking every
 * key of a large dictionary costs a few readings of it in all. */
static int dict_key(qev_krux *ctx, const char *key, size_t klen)
{
    qev *q = ctx->reader;
    qev_fileloc at;
    qev_src_get_loc(q, &at);
    int kind = at.type & QEV_LOC_KINDMASK;
    if (qev_src_ctok(q) != QEV_T_DICTBEG || (kind != QEV_LOC_FILE && kind != QEV_LOC_COS))
        return qev_src_search_dict_bytes(q, key, klen);
    krux_cursor *c = cursor_find(ctx, &at, KRUX_C_NAMES);
    if (c == NULL) {
        cursor_for(ctx, &at, KRUX_C_NAMES);
        return qev_src_search_dict_bytes(q, key, klen);
    }
    if (c->names == KRUX_N_ONCE) names_build(ctx, c);
    if (c->names == KRUX_N_INDEX) {
        int found = names_lookup(ctx, c, key, klen);
        if (found >= 0) return found;
    }
    qev_src_set_loc(q, &at);
    return qev_src_search_dict_bytes(q, key, klen);
}

/* objects[n][i]...: element i of array n through the array cursors. */
static void objects_element(krux_ev *ev, int64_t n, const char *p)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    const char *idxstart = p;
    int64_t i = krux_get_idx(ev, &p);
    goto_object(ctx, n);
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) {
        /* not an array: the index is a path from the object */
        navigate(ev, idxstart);
        return;
    }
    qev_fileloc arr;
    qev_src_get_loc(q, &arr);
    if (!array_element(ctx, &arr, i)) {
        ev_none(ev);
        return;
    }
    if (*p == 0) return;
    if (*p != '/' && *p != '[') {
        ev_none(ev);
        return;
    }
    qev_src_deref(q, NULL);
    navigate(ev, p);
}

/* objects, objects[n], objects[n]/rest, objects[n][i]... */
static void resolve_objects(krux_ev *ev, const char *p)
{
    qev_krux *ctx = ev->ctx;
    if (*p == 0) {
        krux_set_pso_props(ev, KRUX_T_ARRAY, qev_xref_size(ev->q));
        return;
    }
    int64_t n = krux_get_idx(ev, &p);
    if (*p == '[') {
        objects_element(ev, n, p);
        return;
    }
    if (*p != 0 && *p != '/') {
        ev_none(ev);
        return;
    }
    qev_krux_go_object(ctx, p, n);
}

/* ===================================================================== */
/* Simple pseudo objects                                                   */
/* ===================================================================== */

static int get_dest_page2(qev_krux *ctx);

/* Whether the value at the reader path is a dictionary with at least one
 * entry or a non-empty array. */
static int path_has_entries(qev *q, const char *path)
{
    int t = path_type(q, path);
    if (t == KRUX_T_ARRAY) return array_length(q) > 0;
    if (t == KRUX_T_DICT) return qev_src_dict_length(q) > 0;
    return 0;
}

static int is_tagged(qev *q)
{
    if (qev_src_goto_path(q, "/Root/MarkInfo/Marked") && qev_src_ctok(q) == QEV_T_TRUE) return 1;
    if (path_type(q, "/Root/StructTreeRoot") != KRUX_T_DICT) return 0;
    return path_has_entries(q, "/Root/StructTreeRoot/K");
}

static int has_usage_rights(qev *q)
{
    return path_type(q, "/Root/Perms/UR") == KRUX_T_DICT ||
           path_type(q, "/Root/Perms/UR3") == KRUX_T_DICT ||
           path_type(q, "/Root/ViewerPreferences/Rights") == KRUX_T_DICT;
}

/* encrypt/master and encrypt/user: whether that password is set. */
static int password_set(const qev_props *p, int empty)
{
    if (is_pubkey_algorithm(p->encrypt_method) || empty) return 0;
    if (p->stream_method == 1 && p->string_method == 1) return !p->attachments_only;
    return 1;
}

static void conformance_answer(krux_ev *ev, int code)
{
    qev *q = ev->q;
    int level = 0;
    const vkc_keylist *table;
    switch (code) {
    case SP_PDFA: qev_src_get_pdfa(q, &level); table = vkc_pdfa_keylist; break;
    case SP_PDFE: qev_src_get_pdfe(q, &level); table = vkc_pdfe_keylist; break;
    case SP_PDFUA: qev_src_get_pdfua(q, &level); table = vkc_pdfua_keylist; break;
    case SP_PDFVT: qev_src_get_pdfvt(q, &level); table = vkc_pdfvt_keylist; break;
    case SP_PDFVCR: qev_src_get_pdfvcr(q, &level); table = vkc_pdfvcr_keylist; break;
    default: qev_src_get_pdfx(q, &level); table = vkc_pdfx_keylist; break;
    }
    const char *word = vkc_get_keyword(level, table);
    ev_string(ev, word != NULL ? word : "none");
}

/* Answers a simple pseudo object; 0 when the path names none (or its mode
 * condition fails). */
static int resolve_simple(krux_ev *ev)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    const qev_props *p = ctx->props;
    const krux_simple *s = krux_simple_table;
    while (s->name != NULL && strcmp(s->name, ev->path) != 0) s++;
    if (s->name == NULL) return 0;
    if (s->mincond && ctx->mode == KRUX_MODE_MINIMUM) return 0;
    int e = p->encrypt_method;
    switch (s->code) {
    case SP_FILENAME: ev_string(ev, fname(ctx)); break;
    case SP_FILESIZE: ev_number(ev, (double) p->filesize); break;
    case SP_SHRUG: ev_bool(ev, ctx->shrug); break;
    case SP_LINEARIZED: ev_bool(ev, p->linearized_id != 0); break;
    case SP_PDFVERSION: ev_number(ev, vkc_get_pdf_version(p->version)); break;
    case SP_EXTENSIONLEVEL: ev_number(ev, vkc_get_pdf_extensionlevel(p->version)); break;
    case SP_FULLPDFVERSION: ev_number(ev, p->version); break;
    case SP_PDFVERSIONSTRING: ev_string(ev, vkc_get_pdf_fullversion(p->version)); break;
    case SP_KRUXINTERFACE: ev_number(ev, KRUX_INTERFACE_VERSION); break;
    case SP_KRUXMODE: ev_number(ev, ctx->mode); break;
    case SP_KRUXMODENAME: ev_string(ev, krux_mode_names[ctx->mode]); break;
    case SP_USAGERIGHTS: ev_bool(ev, has_usage_rights(q)); break;
    case SP_REVISIONS: ev_number(ev, qev_xref_revisions(q)); break;
    case SP_TAGGED: ev_bool(ev, is_tagged(q)); break;
    case SP_ENCRYPT: krux_set_pso_props(ev, KRUX_T_DICT, 0); break;
    case SP_ALGORITHM: ev_number(ev, e); break;
    case SP_ATTACHMENT:
        ev_bool(ev, p->stream_method == 1 && p->string_method == 1 && p->attachments_only);
        break;
    case SP_DESCRIPTION:
        ev_string(ev, e >= 0 && e <= 12 ? krux_encrypt_descriptions[e] : "Unknown encryption");
        break;
    case SP_LENGTH: ev_number(ev, p->keylength); break;
    case SP_MASTER: ev_bool(ev, password_set(p, p->empty_owner_pw)); break;
    case SP_USER: ev_bool(ev, password_set(p, p->empty_user_pw)); break;
    case SP_NOACCESSIBLE:
    case SP_NOANNOTS:
    case SP_NOASSEMBLE:
    case SP_NOCOPY:
    case SP_NOFORMS:
    case SP_NOHIRESPRINT:
    case SP_NOMODIFY:
    case SP_NOPRINT: ev_bool(ev, (p->permissions & s->permbit) == 0); break;
    case SP_PLAINMETADATA: ev_bool(ev, p->plainmeta); break;
    case SP_PDFA:
    case SP_PDFE:
    case SP_PDFUA:
    case SP_PDFVT:
    case SP_PDFVCR:
    case SP_PDFX: conformance_answer(ev, s->code); break;
    case SP_DESTPAGE: {
        int page = 1;
        if (qev_src_goto_path(q, "/Root/OpenAction"))
            page = get_dest_page2(ctx);
        ev_number(ev, page);
        break;
    }
    case SP_MAJOR:
    case SP_MINOR:
    case SP_REVISION: ev_number(ev, 0); break;
    default: ev_string(ev, NULL); break;
    }
    return 1;
}

/* encrypt/recipients...: the recipient strings are stored in plain. */
static int resolve_recipients(krux_ev *ev)
{
    qev *q = ev->q;
    const qev_props *p = ev->ctx->props;
    const char *path = ev->path;
    if (strncmp(path, "encrypt/recipients", 18) != 0) return 0;
    char c = path[18];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 0;
    if (!is_pubkey_algorithm(p->encrypt_method) || p->subfilter < 1 || p->subfilter > 3) {
        ev_none(ev);
        return 1;
    }
    qev_src_disable_crypt(q);
    const char *array = p->subfilter == 3 ? "/Encrypt/CF/DefaultCryptFilter/Recipients"
                                          : "/Encrypt/Recipients";
    if (!qev_src_goto_path(q, array) || qev_src_ctok(q) != QEV_T_ARRBEG) {
        ev_none(ev);
        return 1;
    }
    navigate(ev, path + 18);
    return 1;
}

/* ===================================================================== */
/* Pages                                                                   */
/* ===================================================================== */

static void resolve_page_fields(krux_ev *ev, int n, const char *p);
static void resolve_blocks(krux_ev *ev, const qev_page *pg, const char *p);
static int get_dest_page(qev_krux *ctx);
static void icc_lookup(krux_ev *ev);

static int is_pdf_space(int c)
{
    return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}

/* Appends the data of the stream s to bs in pieces and closes s; 4544
 * when the data would pass 2 GB. */
static void read_istr(qev_krux *ctx, qev_istr *s, vkc_bs *bs)
{
    vkc_core *core = ctx->core;
    VKC_TRY(core)
    {
        unsigned char buf[KRUX_PIECE];
        int64_t n;
        while ((n = qev_istr_read(s, buf, sizeof buf)) > 0) {
            if (bs->len + (uint64_t) n > INT32_MAX) qev_error(ctx->reader, 4544, NULL, NULL);
            vkc_bs_write(bs, buf, (size_t) n);
        }
    }
    if (VKC_CATCH(core)) {
        qev_istr_close(s);
        vkc_rethrow(core);
    }
    qev_istr_close(s);
}

/* Whether the page contents at loc hold nothing but white space and
 * comments.  Contents with a filter that cannot be decoded are not empty. */
static int empty_page(qev *q, const qev_fileloc *contents)
{
    vkc_core *core = q->core;
    int unsupported = 0;
    qev_istr *s = qev_istr_contents(q, contents, &unsupported, 0);
    if (s == NULL) return !unsupported;
    volatile int empty = 1;
    VKC_TRY(core)
    {
        unsigned char buf[KRUX_PIECE];
        int comment = 0;
        int64_t n;
        while (empty && (n = qev_istr_read(s, buf, sizeof buf)) > 0) {
            for (int64_t i = 0; i < n; i++) {
                int c = buf[i];
                if (comment) {
                    if (c == '\r' || c == '\n') comment = 0;
                } else if (c == '%') {
                    comment = 1;
                } else if (!is_pdf_space(c)) {
                    empty = 0;
                    break;
                }
            }
        }
    }
    if (VKC_CATCH(core)) {
        qev_istr_close(s);
        vkc_rethrow(core);
    }
    qev_istr_close(s);
    return empty;
}

/* ---- page labels ---- */

/* Reads the number-tree node at the current token into the label list.
 * Kids reached a second time are not read again, and nodes deeper than
 * the tree limit are cut off, so that a crafted tree ends. */
static void read_numtree_node(qev_krux *ctx, vkc_id_uset *seen, int depth)
{
    qev *q = ctx->reader;
    qev_src_deref(q, NULL);
    if (depth > KRUX_NT_MAXDEPTH) {
        vkc_logg_cond(ctx->core, 1, VKC_LC_KRUX,
                      "\tMaximum number tree depth of %u levels exceeded, truncating additional levels\n",
                      (unsigned) KRUX_NT_MAXDEPTH);
        return;
    }
    qev_fileloc node;
    qev_src_get_loc(q, &node);
    if (dict_array(q, "Nums")) {
        for (;;) {
            qev_src_ntok(q);
            if (qev_src_end_arr(q)) break;
            if (qev_src_ctok(q) != QEV_T_INT) qev_error(q, 4338, NULL, NULL);
            int key = qev_src_ival(q);
            int t = qev_src_ntok(q);
            if (t == QEV_T_ARREND) qev_error(q, 4364, qev_src_sval(q), NULL);
            qev_src_end_arr(q);
            krux_label &l = vkc_vtr_push(ctx->labels, krux_label);
            l.first = key;
            qev_src_get_loc(q, &l.loc);
            if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
        }
        return;
    }
    qev_src_set_loc(q, &node);
    if (!dict_array(q, "Kids")) return;
    qev_src_ntok(q);
    int64_t id;
    qev_fileloc next;
    while (next_ref(q, &id, &next)) {
        if (vkc_id_uset_insert(seen, id)) {
            qev_src_goto_obj(q, id);
            read_numtree_node(ctx, seen, depth + 1);
        } else {
            qev_warning(q, 4302, VKC_UNIT, vkc_errprintf(ctx->core, "%d", __LINE__));
        }
        qev_src_set_loc(q, &next);
    }
}

static void read_numtree(qev_krux *ctx)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    if (ctx->labels != NULL) return;
    ctx->labels = krux_vtr_new(core, &krux_label_ced);
    VKC_TRY(core)
    {
        if (qev_src_goto_path(q, "/Root/PageLabels")) read_numtree_node(ctx, walk_set(ctx), 0);
    }
    if (VKC_CATCH(core)) {
        /* not kept: the next label query reads the tree again */
        vkc_vtr_delete(ctx->labels);
        ctx->labels = NULL;
        vkc_rethrow(core);
    }
}

static void roman_ones(vkc_bs *bs, int64_t k)
{
    vkc_bs_puts(bs, get_pagelabel_ones[k]);
}

static void roman_tens_ones(vkc_bs *bs, int64_t t)
{
    if (t == 49)
        vkc_bs_puts(bs, "IL");
    else if (t >= 45 && t <= 48) {
        vkc_bs_puts(bs, "VL");
        roman_ones(bs, t - 45);
    } else {
        vkc_bs_puts(bs, get_pagelabel_tens[t / 10]);
        roman_ones(bs, t % 10);
    }
}

/* Roman numeral of v >= 1 in the style of the page labels: a subtraction
 * may take the next-but-one letter (45 VL, 99 IC, 450 LD, 999 IM). */
static void roman_numeral(vkc_bs *bs, int64_t v)
{
    for (int64_t m = v / 1000; m > 0; m--) vkc_bs_putc(bs, 'M');
    int64_t r = v % 1000;
    if (r >= 950 || (r >= 450 && r <= 499)) {
        const char *big = r >= 950 ? "M" : "D";
        int64_t base = r >= 950 ? 950 : 450;
        int64_t x = r - base;
        if (x == 49) {
            vkc_bs_putc(bs, 'I');
            vkc_bs_puts(bs, big);
        } else if (x >= 45) {
            vkc_bs_putc(bs, 'V');
            vkc_bs_puts(bs, big);
            roman_ones(bs, x - 45);
        } else if (x >= 40) {
            vkc_bs_putc(bs, 'X');
            vkc_bs_puts(bs, big);
            roman_ones(bs, x - 40);
        } else {
            vkc_bs_putc(bs, 'L');
            vkc_bs_puts(bs, big);
            roman_tens_ones(bs, x);
        }
        return;
    }
    vkc_bs_puts(bs, get_pagelabel_hundreds[r / 100]);
    int64_t t = r % 100;
    if (t == 99)
        vkc_bs_puts(bs, "IC");
    else if (t >= 95) {
        vkc_bs_puts(bs, "VC");
        roman_ones(bs, t - 95);
    } else
        roman_tens_ones(bs, t);
}

/* The label of page n (0-based) into ctx->work; 0 when the decimal
 * default applies. */
static int page_label_text(qev_krux *ctx, int n)
{
    qev *q = ctx->reader;
    vkc_bs *bs = ctx->work;
    read_numtree(ctx);
    int size = vkc_vtr_size(ctx->labels);
    if (size == 0 || vkc_vtr_at(ctx->labels, 0, krux_label).first != 0) return 0;
    int range = -1;
    for (int i = 0; i < size; i++)
        if (vkc_vtr_at(ctx->labels, i, krux_label).first <= n) range = i;
    if (range < 0) return 0;
    krux_label l = vkc_vtr_at(ctx->labels, range, krux_label);
    qev_src_set_loc(q, &l.loc);
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    int64_t start = 1;
    char style = 0; /* none */
    int bad = 0;
    vkc_bs_rewrite(bs);
    qev_src_ntok(q);
    while (qev_src_ctok(q) != QEV_T_DICTEND) {
        int t = qev_src_ctok(q);
        if (t == QEV_T_EOF) qev_error(q, 4356, NULL, NULL);
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        char key[4] = {0, 0, 0, 0};
        if (qev_src_sval_len(q) < sizeof key) memcpy(key, qev_src_sval(q), qev_src_sval_len(q));
        qev_src_ntok(q);
        qev_fileloc behind;
        qev_src_deref(q, &behind);
        t = qev_src_ctok(q);
        if (strcmp(key, "St") == 0) {
            if (t != QEV_T_INT || !qev_src_ival_valid(q) || qev_src_ival(q) < 1)
                bad = 1;
            else
                start = qev_src_ival(q);
        } else if (strcmp(key, "S") == 0) {
            if (t != QEV_T_NAME)
                bad = 1;
            else
                style = qev_src_sval_len(q) == 1 ? qev_src_sval(q)[0] : '?';
        } else if (strcmp(key, "P") == 0) {
            if (t != QEV_T_STRING) {
                bad = 1;
            } else {
                size_t len = 0;
                const char *text = qev_src_sval_native(q, &len);
                vkc_bs_write(bs, text, len);
            }
        }
        qev_src_set_loc(q, &behind);
    }
    if (bad) return 0;
    int64_t v = start + n - l.first;
    switch (style) {
    case 0:
        break;
    case 'D':
        vkc_bs_puts(bs, vkc_errprintf(ctx->core, "%lld", (long long) v));
        break;
    case 'A':
    case 'a':
        if (v < 1) return 0;
        for (int64_t k = (v - 1) / 26 + 1; k > 0; k--)
            vkc_bs_putc(bs, (style == 'A' ? 'A' : 'a') + (int) ((v - 1) % 26));
        break;
    case 'R':
    case 'r': {
        if (v < 1) return 0;
        size_t from = bs->len;
        roman_numeral(bs, v);
        if (style == 'r')
            for (size_t i = from; i < bs->len; i++) vkc_bs_set(bs, i, vkc_bs_get_cptr(bs)[i] + 32);
        break;
    }
    default:
        return 0;
    }
    return 1;
}

static void page_label(krux_ev *ev, int n)
{
    qev_krux *ctx = ev->ctx;
    if (!page_label_text(ctx, n)) {
        char digits[16];
        snprintf(digits, sizeof digits, "%d", n + 1);
        ev_string(ev, digits);
        return;
    }
    ev_text(ev, KRUX_T_STRING, vkc_bs_get_cptr(ctx->work), ctx->work->len);
}

/* ---- the page pseudo array ---- */

/* The attributes a page inherits and does not have itself, in the order
 * pages[n][i] lists them first. */
static const int page_inh[4] = {QEV_PGK_CropBox, QEV_PGK_MediaBox, QEV_PGK_Resources,
                                QEV_PGK_Rotate};

static int page_inherited_count(const qev_page *pg)
{
    int k = 0;
    for (int j = 0; j < 4; j++)
        if (pg->flags & QEV_PGK_IBIT(page_inh[j])) k++;
    return k;
}

/* length:pages[n]: the page's attributes as pages[n][i] counts them, the
 * inherited ones first, then every entry of its dictionary as the file
 * writes it, read by the same cursor.  A count of the entries whose value
 * is not null would change when a late repair finds that a reference names
 * no object, while the elements stay where they are. */
static int64_t page_attribute_count(krux_ev *ev, const qev_page *pg)
{
    qev *q = ev->q;
    qev_src_goto_obj(q, pg->id);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    return page_inherited_count(pg) + dict_entry_count(ev->ctx, &dict);
}

/* pages[n][i]...: the attributes a page inherits, then its own entries. */
static void page_attribute(krux_ev *ev, const qev_page *pg, const char *p)
{
    static const char *const inh_names[4] = {"CropBox", "MediaBox", "Resources", "Rotate"};
    qev *q = ev->q;
    int64_t i = krux_get_idx(ev, &p);
    int k = page_inherited_count(pg);
    if (i < k) {
        int j = 0;
        for (int seen = -1; j < 4; j++)
            if ((pg->flags & QEV_PGK_IBIT(page_inh[j])) && ++seen == i) break;
        if (strncmp(p, ".key", 4) == 0) {
            if (p[4] != 0) {
                ev_none(ev);
                return;
            }
            ev_text(ev, KRUX_T_NAME, inh_names[j], strlen(inh_names[j]));
            return;
        }
        if (strncmp(p, ".val", 4) == 0)
            p += 4;
        else if (*p == '.')
            qev_error(q, 4514, ev->path, NULL);
        switch (page_inh[j]) {
        case QEV_PGK_CropBox: qev_src_set_loc(q, &pg->croploc); break;
        case QEV_PGK_MediaBox: qev_src_set_loc(q, &pg->medialoc); break;
        case QEV_PGK_Resources: qev_src_set_loc(q, &pg->resloc); break;
        default:
            if (*p != 0)
                ev_none(ev);
            else
                ev_number(ev, qev_pg_get_Rotate(pg));
            return;
        }
        qev_src_deref(q, NULL);
        navigate(ev, p);
        return;
    }
    qev_src_goto_obj(q, pg->id);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    if (!dict_entry(ev->ctx, i - k)) {
        ev_none(ev);
        return;
    }
    p = get_suffix(ev, p);
    navigate(ev, p);
}

/* pages[n]/annots...: the annotations, with destpage of an element. */
static void page_annots(krux_ev *ev, const qev_page *pg, const char *p)
{
    qev *q = ev->q;
    if (can_extract(ev->ctx)) ev->permitted = 1;
    qev_src_goto_obj(q, pg->id);
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict(q, "Annots")) {
        ev_none(ev);
        return;
    }
    qev_src_deref(q, NULL);
    if (*p != '[') {
        navigate(ev, p);
        return;
    }
    int64_t i = krux_get_idx(ev, &p);
    qev_fileloc arr;
    qev_src_get_loc(q, &arr);
    if (qev_src_ctok(q) != QEV_T_ARRBEG || !array_element(ev->ctx, &arr, i)) {
        ev_none(ev);
        return;
    }
    qev_src_deref(q, NULL);
    if (strcmp(p, "/destpage") == 0) {
        ev_number(ev, get_dest_page(ev->ctx));
        return;
    }
    navigate(ev, p);
}

static krux_rctx *res_context(qev_krux *ctx)
{
    if (ctx->rctx == NULL) ctx->rctx = krux_rctx_new(ctx->reader, ctx->props, ctx, ctx->enginemask);
    return ctx->rctx;
}

static void krux_iccp_init(qev_krux *ctx);

/* The resource lists (qex_kruxres.cpp): the document's list of a type,
 * or a page's (page >= 0); rest follows the list name.  A path ending in
 * iccprofileid first builds the profile list, which sets the colour
 * spaces' profile ids. */
static void resolve_reslist(krux_ev *ev, int type, const char *rest, int page)
{
    qev_krux *ctx = ev->ctx;
    res_context(ctx);
    size_t len = strlen(ev->path);
    if (len >= 12 && strcmp(ev->path + len - 12, "iccprofileid") == 0) krux_iccp_init(ctx);
    krux_resq rq;
    memset(&rq, 0, sizeof rq);
    rq.prefix = ev->prefix;
    rq.path = ev->path;
    if (page < 0)
        krux_get_hlres(ctx->rctx, &rq, rest, type);
    else
        krux_get_pg_hlres(ctx->rctx, &rq, rest, type, page);
    if (rq.none) {
        ev_none(ev);
    } else if (rq.answered && (rq.type == KRUX_T_NAME || rq.type == KRUX_T_STRING)) {
        ev_text(ev, rq.type, rq.text, rq.textlen);
    } else if (rq.answered) {
        ev->answered = 1;
        ev->type = rq.type;
        ev->number = rq.number;
        ev->hastext = 0;
    }
}

/* Page n (from 1) of the page count.  A page the count gives that no
 * lookup reaches is an error, not null, and so is one whose lookup fails
 * (a Pages node without /Kids, 4366): that error is never turned into a
 * warning as a syntax error met further along the path is. */
static qev_page *page_of_count(qev_krux *ctx, int n)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    qev_page *volatile pg = NULL;
    VKC_TRY(core) { pg = qev_get_page(q, n); }
    if (VKC_CATCH(core)) {
        ctx->page_error = 1;
        vkc_rethrow(core);
    }
    if (pg == NULL) {
        ctx->page_error = 1;
        vkc_error(core, 4100, vkc_errprintf(core, "%d", n), qev_src_fname(q), NULL, NULL);
    }
    return pg;
}

static void resolve_pages(krux_ev *ev, const char *p)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    if (*p == 0) {
        krux_set_pso_props(ev, KRUX_T_ARRAY, ctx->props->pagecount);
        return;
    }
    int64_t n = krux_get_idx(ev, &p);
    if (n >= ctx->props->pagecount) {
        ev_none(ev);
        return;
    }
    qev_page *cached = page_of_count(ctx, (int) n + 1);
    /* a copy: the cache may drop the record while the path is followed */
    qev_page pg = *cached;
    if (*p == 0 && ev->prefix == KRUX_P_LENGTH) {
        krux_set_pso_props(ev, KRUX_T_DICT, page_attribute_count(ev, &pg));
        return;
    }
    if (*p == 0) {
        qev_src_goto_obj(q, pg.id);
        return;
    }
    if (*p == '[') {
        page_attribute(ev, &pg, p);
        return;
    }
    if (*p != '/') {
        ev_none(ev);
        return;
    }
    const char *tail = NULL;
    if (pseudo_key(p, "CropBox", &tail) || pseudo_key(p, "MediaBox", &tail) ||
        pseudo_key(p, "Resources", &tail)) {
        const qev_fileloc *loc = p[1] == 'C' ? &pg.croploc : p[1] == 'M' ? &pg.medialoc : &pg.resloc;
        navigate_from(ev, loc, tail);
    } else if (pseudo_key(p, "Rotate", NULL)) {
        ev_number(ev, qev_pg_get_Rotate(&pg));
    } else if (pseudo_key(p, "width", NULL)) {
        ev_number(ev, pg.width);
    } else if (pseudo_key(p, "height", NULL)) {
        ev_number(ev, pg.height);
    } else if (pseudo_key(p, "contents", NULL)) {
        ev->answered = 1;
        ev->type = KRUX_T_CONTENTS;
        ev->number = 0;
        ev->hastext = 0;
        ev->contents = pg.contentsloc;
    } else if (pseudo_key(p, "isempty", NULL)) {
        ev_bool(ev, empty_page(q, &pg.contentsloc));
    } else if (pseudo_key(p, "label", NULL)) {
        page_label(ev, (int) n);
    } else if (pseudo_key(p, "annots", &tail)) {
        page_annots(ev, &pg, tail);
    } else if (pseudo_key(p, "fields", &tail)) {
        resolve_page_fields(ev, (int) n, tail);
    } else if (pseudo_key(p, "usespagetransparency", NULL)) {
        ev_bool(ev, qev_pg_has_transparency(q, ctx, (int) n, 0));
    } else if (pseudo_key(p, "usesanytransparency", NULL)) {
        ev_bool(ev, qev_pg_has_transparency(q, ctx, (int) n, 1));
    } else if (pseudo_key(p, "blocks", &tail)) {
        resolve_blocks(ev, &pg, tail);
    } else if (pseudo_key(p, "OutputIntents", &tail) && strlen(ev->path) >= 12 &&
               strcmp(ev->path + strlen(ev->path) - 12, "iccprofileid") == 0) {
        icc_lookup(ev);
    } else {
        for (int r = 0; krux_reslists[r] != NULL; r++)
            if (pseudo_key(p, krux_reslists[r], &tail)) {
                resolve_reslist(ev, r, tail, (int) n);
                return;
            }
        qev_src_goto_obj(q, pg.id);
        navigate(ev, p);
    }
}

/* ===================================================================== */
/* Name trees                                                              */
/* ===================================================================== */

static void nt_depth_exceeded(qev_krux *ctx)
{
    vkc_logg_cond(ctx->core, 1, VKC_LC_KRUX,
                  "\tMaximum name tree depth of %u levels exceeded, truncating additional levels\n",
                  (unsigned) KRUX_NT_MAXDEPTH);
}

/* Steps over the kid at the current token of a /Kids array: its place in
 * kid, the place behind it in next; 1 when it is to be entered (a direct
 * dictionary, or a reference not seen before in this walk). */
static int nt_kid(qev *q, vkc_id_uset *seen, qev_fileloc *kid, qev_fileloc *next)
{
    qev_src_get_loc(q, kid);
    int isref = qev_src_ctok(q) == QEV_T_REF;
    int64_t id = isref ? qev_src_off_t_val(q) : 0;
    qev_src_skip_obj(q, NULL);
    qev_src_get_loc(q, next);
    return !isref || vkc_id_uset_insert(seen, id);
}

/* Enters the name-tree node at the current token (references followed):
 * 1 with its place in node; 0 for a node deeper than the limit, which is
 * not read (logged). */
static int nt_node(qev_krux *ctx, int depth, qev_fileloc *node)
{
    qev *q = ctx->reader;
    qev_src_deref(q, NULL);
    if (depth > KRUX_NT_MAXDEPTH) {
        nt_depth_exceeded(ctx);
        return 0;
    }
    qev_src_get_loc(q, node);
    return 1;
}

/* Entry count of the name-tree node at the current token.  Every node is
 * counted once (seen), and nodes deeper than the limit not at all. */
static int64_t krux_nt_length_impl(qev_krux *ctx, vkc_id_uset *seen, int depth)
{
    qev *q = ctx->reader;
    qev_fileloc node;
    if (!nt_node(ctx, depth, &node)) return 0;
    if (dict_array(q, "Names")) {
        int64_t n = 0;
        for (;;) {
            int t = qev_src_ntok(q);
            if (qev_src_end_arr(q)) return n;
            if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
            t = qev_src_ntok(q);
            if (t == QEV_T_ARREND) qev_error(q, 4364, qev_src_sval(q), NULL);
            qev_src_end_arr(q);
            if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
            n++;
        }
    }
    qev_src_set_loc(q, &node);
    if (!dict_array(q, "Kids")) return 0;
    int64_t n = 0;
    qev_src_ntok(q);
    while (!qev_src_end_arr(q)) {
        qev_fileloc kid, next;
        if (nt_kid(q, seen, &kid, &next)) {
            qev_src_set_loc(q, &kid);
            n += krux_nt_length_impl(ctx, seen, depth + 1);
        }
        qev_src_set_loc(q, &next);
    }
    return n;
}

/* The cursor.  From the node at the current token (references followed)
 * it descends to the first key of a non-empty /Names array; where a
 * subtree has none (or with climb set, right away) it climbs the stack of
 * resume points to the next kid.  It follows the rules of the count (each
 * node once, depth limit).  1 with a key current, 0 when the tree has no
 * further entry. */
static int nt_walk(qev_krux *ctx, krux_ntslot *slot, int climb)
{
    qev *q = ctx->reader;
    for (;;) {
        int entered = 0;
        if (!climb) {
            qev_src_deref(q, NULL);
            if (vkc_vtr_size(slot->stack) > KRUX_NT_MAXDEPTH) {
                nt_depth_exceeded(ctx);
            } else {
                qev_fileloc node;
                qev_src_get_loc(q, &node);
                if (dict_array(q, "Names")) {
                    qev_src_ntok(q);
                    if (!qev_src_end_arr(q)) return 1;
                } else {
                    qev_src_set_loc(q, &node);
                    if (dict_array(q, "Kids")) {
                        qev_src_ntok(q);
                        entered = 1;
                    }
                }
            }
        }
        climb = 0;
        /* at a kid, or climbing to the next kid above */
        for (;;) {
            if (entered && !qev_src_end_arr(q)) {
                qev_fileloc kid, next;
                if (!nt_kid(q, slot->seen, &kid, &next)) continue;
                vkc_vtr_push(slot->stack, qev_fileloc) = next;
                qev_src_set_loc(q, &kid);
                break;
            }
            int depth = vkc_vtr_size(slot->stack);
            if (depth == 0) return 0;
            qev_fileloc resume = vkc_vtr_at(slot->stack, depth - 1, qev_fileloc);
            vkc_vtr_pop(slot->stack);
            qev_src_set_loc(q, &resume);
            entered = 1;
        }
    }
}

/* From the key of the current entry to the key of the next one. */
static int nt_next_entry(qev_krux *ctx, krux_ntslot *slot)
{
    qev *q = ctx->reader;
    qev_src_skip_obj(q, NULL);
    if (qev_src_ctok(q) == QEV_T_ARREND) qev_error(q, 4364, qev_src_sval(q), NULL);
    qev_src_end_arr(q);
    qev_src_skip_obj(q, NULL);
    if (!qev_src_end_arr(q)) return 1;
    return nt_walk(ctx, slot, 1);
}

/* Entry i of the tree: the key of the entry current. */
static int nt_goto_index(qev_krux *ctx, krux_ntslot *slot, int64_t i)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    if (slot->stack == NULL) {
        slot->stack = krux_vtr_new(core, &krux_fileloc_ced);
        slot->seen = vkc_id_uset_new_std(core);
    }
    int idx = slot->idx;
    /* an error midway leaves the cursor nowhere */
    slot->idx = -1;
    if (idx < 0 || i < idx) {
        vkc_vtr_resize(slot->stack, 0);
        vkc_id_uset_clear(slot->seen);
        qev_src_set_loc(q, &slot->root);
        if (!nt_walk(ctx, slot, 0)) return 0;
        idx = 0;
    } else {
        qev_src_set_loc(q, &slot->cur);
    }
    while (idx < i) {
        if (!nt_next_entry(ctx, slot)) return 0;
        idx++;
    }
    qev_src_get_loc(q, &slot->cur);
    slot->idx = idx;
    return 1;
}

/* Byte-wise comparison of a UTF-8 key with a string or name token. */
static int key_cmp(qev *q, const char *key)
{
    size_t len = 0;
    const char *text = qev_src_sval_native(q, &len);
    size_t klen = strlen(key);
    int c = memcmp(key, text, klen < len ? klen : len);
    if (c != 0) return c;
    return klen < len ? -1 : klen > len ? 1 : 0;
}

/* Searches key in the name-tree node at the current token; 1 with the value
 * current.  /Limits prunes, every node is searched once, and nodes deeper
 * than the limit not at all. */
static int krux_nt_search_impl(qev_krux *ctx, vkc_id_uset *seen, const char *key, int depth)
{
    qev *q = ctx->reader;
    qev_fileloc node;
    if (!nt_node(ctx, depth, &node)) return 0;
    if (dict_array(q, "Limits")) {
        qev_fileloc arr;
        qev_src_get_loc(q, &arr);
        if (qev_src_search_arr(q, 0) && (qev_src_ctok(q) == QEV_T_STRING || qev_src_ctok(q) == QEV_T_NAME) &&
            key_cmp(q, key) < 0)
            return 0;
        qev_src_set_loc(q, &arr);
        if (qev_src_search_arr(q, 1) && (qev_src_ctok(q) == QEV_T_STRING || qev_src_ctok(q) == QEV_T_NAME) &&
            key_cmp(q, key) > 0)
            return 0;
    }
    qev_src_set_loc(q, &node);
    if (dict_array(q, "Kids")) {
        qev_src_ntok(q);
        while (!qev_src_end_arr(q)) {
            qev_fileloc kid, next;
            if (nt_kid(q, seen, &kid, &next)) {
                qev_src_set_loc(q, &kid);
                if (krux_nt_search_impl(ctx, seen, key, depth + 1)) return 1;
            }
            qev_src_set_loc(q, &next);
        }
        return 0;
    }
    qev_src_set_loc(q, &node);
    if (!dict_array(q, "Names")) qev_error(q, 4366, "Names", "name tree node");
    for (;;) {
        int t = qev_src_ntok(q);
        if (qev_src_end_arr(q)) return 0;
        int match = (t == QEV_T_STRING || t == QEV_T_NAME) && key_cmp(q, key) == 0;
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
        t = qev_src_ntok(q);
        if (t == QEV_T_ARREND) qev_error(q, 4364, qev_src_sval(q), NULL);
        qev_src_end_arr(q);
        if (match) {
            qev_src_deref(q, NULL);
            return 1;
        }
        if (t == QEV_T_DICTBEG || t == QEV_T_ARRBEG) qev_src_skip_compound(q);
    }
}

/* Looks key up in the tree at the reader path; 1 with the value current. */
static int nt_search_path(qev_krux *ctx, const char *tree, const char *key)
{
    qev *q = ctx->reader;
    if (!qev_src_goto_path(q, tree)) return 0;
    return krux_nt_search_impl(ctx, walk_set(ctx), key, 0);
}

static void resolve_names(krux_ev *ev, int slotidx, const char *p)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    krux_ntslot *slot = &ctx->nt[slotidx];
    if (slot->count < 0) {
        if (qev_src_goto_path(q, nt_psos[slotidx].tree)) {
            qev_src_deref(q, NULL);
            qev_src_get_loc(q, &slot->root);
            slot->count = krux_nt_length_impl(ctx, walk_set(ctx), 0);
        } else {
            slot->count = 0;
        }
    }
    if (*p == 0) {
        krux_set_pso_props(ev, KRUX_T_DICT, slot->count);
        return;
    }
    if (*p == '/') {
        /* names/X/key: the key ends at a slash or bracket, escapes resolved */
        if (!qev_src_loc_valid(&slot->root)) {
            ev_none(ev);
            return;
        }
        const char *rest = qev_skip_and_normalize_native_name(ctx->work, p + 1);
        char *key = vkc_strdup_tmp(ev->core, vkc_bs_get_cptr(ctx->work));
        qev_src_set_loc(q, &slot->root);
        int found = krux_nt_search_impl(ctx, walk_set(ctx), key, 0);
        vkc_free_tmp(ev->core, key);
        if (!found) {
            ev_none(ev);
            return;
        }
        p = rest;
    } else {
        int64_t i = krux_get_idx(ev, &p);
        if (i >= slot->count || !nt_goto_index(ctx, slot, i)) {
            ev_none(ev);
            return;
        }
        if (slotidx == KRUX_NT_EMBEDDEDFILES && can_extract(ctx)) ev->permitted = 1;
        if (strncmp(p, ".key", 4) == 0) {
            p += 4;
        } else {
            if (strncmp(p, ".val", 4) == 0)
                p += 4;
            else if (*p == '.')
                qev_error(q, 4514, ev->path, NULL);
            qev_src_skip_obj(q, NULL);
            qev_src_deref(q, NULL);
        }
    }
    if (slotidx == KRUX_NT_DESTS && strcmp(p, "/destpage") == 0) {
        ev_number(ev, get_dest_page2(ctx));
        return;
    }
    navigate(ev, p);
}

/* ===================================================================== */
/* Destinations                                                            */
/* ===================================================================== */

/* Page number (1-based, -1 none) of the destination at the current token:
 * a dictionary stands for its /D; an array whose first element refers to a
 * page. */
static int get_dest_page2(qev_krux *ctx)
{
    qev *q = ctx->reader;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) == QEV_T_DICTBEG) {
        if (!qev_src_search_dict(q, "D")) return -1;
        qev_src_deref(q, NULL);
    }
    if (qev_src_ctok(q) != QEV_T_ARRBEG) return -1;
    qev_src_ntok(q);
    if (qev_src_ctok(q) != QEV_T_REF) return -1;
    return qev_pg_oid2num(q, qev_src_off_t_val(q));
}

/* The page of a destination value: a named destination (string: the Dests
 * name tree; name: /Root/Dests), or an explicit destination array. */
static int get_dest_page1(qev_krux *ctx)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    qev_src_deref(q, NULL);
    int t = qev_src_ctok(q);
    if (t == QEV_T_STRING) {
        size_t len = 0;
        const char *text = qev_src_sval_native(q, &len);
        char *key = vkc_strdup_tmp(core, text);
        int found = nt_search_path(ctx, "/Root/Names/Dests", key);
        vkc_free_tmp(core, key);
        return found ? get_dest_page2(ctx) : -1;
    }
    if (t == QEV_T_NAME) {
        size_t klen;
        const char *name = qev_src_name_bytes(q, &klen);
        char *key = (char *) vkc_malloc_tmp(core, klen + 1, NULL, NULL, "zorv_krux_dest_page");
        memcpy(key, name, klen + 1);
        int found = qev_src_goto_path(q, "/Root/Dests") && qev_src_ctok(q) == QEV_T_DICTBEG &&
                    dict_key(ctx, key, klen);
        vkc_free_tmp(core, key);
        return found ? get_dest_page2(ctx) : -1;
    }
    if (t != QEV_T_ARRBEG) return -1;
    t = qev_src_ntok(q);
    if (t == QEV_T_INT && qev_src_ival_valid(q) && qev_src_ival(q) >= 0 && qev_src_ival(q) < INT_MAX)
        return qev_src_ival(q) + 1;
    if (t == QEV_T_REF) return qev_pg_oid2num(q, qev_src_off_t_val(q));
    return -1;
}

/* A GoTo action at the current token: the page of its /D. */
static int action_page(qev_krux *ctx)
{
    qev *q = ctx->reader;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) return -1;
    qev_fileloc act;
    qev_src_get_loc(q, &act);
    if (!qev_src_search_dict(q, "S") || qev_src_ctok(q) != QEV_T_NAME ||
        strcmp(qev_src_sval(q), "GoTo") != 0)
        return -1;
    qev_src_set_loc(q, &act);
    if (!qev_src_search_dict(q, "D")) return -1;
    return get_dest_page1(ctx);
}

/* Destination page of a bookmark or annotation dictionary at the current
 * token: /Dest, else /A, else the first of /AA's /E, /X, /D, /U. */
static int get_dest_page(qev_krux *ctx)
{
    static const char *const aa_keys[] = {"E", "X", "D", "U"};
    qev *q = ctx->reader;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) return -1;
    qev_fileloc item;
    qev_src_get_loc(q, &item);
    if (qev_src_search_dict(q, "Dest")) return get_dest_page1(ctx);
    qev_src_set_loc(q, &item);
    if (qev_src_search_dict(q, "A")) return action_page(ctx);
    qev_src_set_loc(q, &item);
    if (!qev_src_search_dict(q, "AA")) return -1;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) return -1;
    qev_fileloc aa;
    qev_src_get_loc(q, &aa);
    for (int i = 0; i < 4; i++) {
        qev_src_set_loc(q, &aa);
        if (qev_src_search_dict(q, aa_keys[i])) return action_page(ctx);
    }
    return -1;
}

/* ===================================================================== */
/* Bookmarks                                                               */
/* ===================================================================== */

static void bm_append(qev_krux *ctx, int64_t id, int level)
{
    krux_bm &b = vkc_vtr_push(ctx->bookmarks, krux_bm);
    b.id = id;
    b.level = level;
}

static void bm_goto(qev_krux *ctx, int64_t id, int line)
{
    qev *q = ctx->reader;
    if (!qev_src_goto_obj(q, id) || qev_src_ctok(q) != QEV_T_DICTBEG)
        qev_error(q, 4302, VKC_UNIT, vkc_errprintf(ctx->core, "%d", line));
}

/* The target of /First or /Next of the item at the current token, 0 when
 * absent.  A target seen before ends the walk: 4510, list emptied. */
static int bm_target(qev_krux *ctx, vkc_id_uset *seen, const char *key, int64_t *target)
{
    qev *q = ctx->reader;
    if (!dict_raw(q, key)) return 0;
    int64_t id = ref_id(q);
    if (!vkc_id_uset_insert(seen, id)) {
        vkc_vtr_resize(ctx->bookmarks, 0);
        qev_warning(q, 4510, idtext(ctx->core, id), NULL);
        return -1;
    }
    *target = id;
    return 1;
}

/* The outline as a flat list of {item, level}.  Every item is appended
 * once; the walk climbs through /Parent where an item has no /Next, and
 * the last top-level item ends it at the outline dictionary itself. */
static void krux_bm_walk(qev_krux *ctx)
{
    qev *q = ctx->reader;
    if (!qev_src_goto_path(q, "/Root/Outlines")) return;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) return;
    int64_t outlines = indirect_start_id(q);
    if (!dict_raw(q, "First")) return;
    int64_t cur = ref_id(q);
    vkc_id_uset *seen = walk_set(ctx);
    bm_append(ctx, cur, 0);
    int level = 0;
    for (;;) {
        int64_t target;
        bm_goto(ctx, cur, __LINE__);
        int r = bm_target(ctx, seen, "First", &target);
        if (r < 0) return;
        if (r > 0) {
            level++;
            bm_append(ctx, target, level);
            cur = target;
            continue;
        }
        int64_t item = cur;
        for (;;) {
            bm_goto(ctx, item, __LINE__);
            r = bm_target(ctx, seen, "Next", &target);
            if (r < 0) return;
            if (r > 0) break;
            bm_goto(ctx, item, __LINE__);
            if (!dict_raw(q, "Parent")) return;
            int64_t parent = ref_id(q);
            if (level == 0) {
                if (parent != outlines) qev_warning(q, 4511, NULL, NULL);
                return;
            }
            level--;
            item = parent;
        }
        bm_append(ctx, target, level);
        cur = target;
    }
}

static void krux_bm_init(qev_krux *ctx)
{
    vkc_core *core = ctx->core;
    if (ctx->bookmarks != NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    ctx->bookmarks = krux_vtr_new(core, &krux_bm_ced);
    VKC_TRY(core) { krux_bm_walk(ctx); }
    if (VKC_CATCH(core)) {
        vkc_vtr_resize(ctx->bookmarks, 0);
        vkc_rethrow(core);
    }
}

static void resolve_bookmarks(krux_ev *ev, const char *p)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    if (ctx->bookmarks == NULL) krux_bm_init(ctx);
    int n = vkc_vtr_size(ctx->bookmarks);
    int64_t i = pso_element(ev, &p, n);
    if (i < 0) return;
    krux_bm b = vkc_vtr_at(ctx->bookmarks, (int) i, krux_bm);
    if (pseudo_key(p, "level", NULL)) {
        ev_number(ev, b.level);
        return;
    }
    qev_src_goto_obj(q, b.id);
    if (pseudo_key(p, "destpage", NULL)) {
        ev_number(ev, get_dest_page(ctx));
        return;
    }
    if (strncmp(p, "/Title", 6) == 0 && can_extract(ctx)) ev->permitted = 1;
    navigate(ev, p);
}

/* ===================================================================== */
/* Articles                                                                */
/* ===================================================================== */

/* Beads of the thread at the current token, from /F along /N until the
 * chain returns to the first bead.  A bead reached twice otherwise, or one
 * that an earlier thread listed (seen holds the beads of all threads), ends
 * the chain with a warning: every bead is read once, however often the
 * threads name each other's beads. */
static void article_beads(qev_krux *ctx, vkc_id_uset *seen, krux_article *a)
{
    qev *q = ctx->reader;
    if (!dict_raw(q, "F")) return;
    int64_t first = ref_id(q);
    if (!vkc_id_uset_insert(seen, first)) {
        qev_warning(q, 4302, VKC_UNIT, vkc_errprintf(ctx->core, "%d", __LINE__));
        return;
    }
    int64_t b = first;
    for (;;) {
        krux_bead &bead = vkc_vtr_push(a->beads, krux_bead);
        bead.id = b;
        qev_src_goto_obj(q, b);
        if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
        qev_fileloc dict;
        qev_src_get_loc(q, &dict);
        if (!dict_raw(q, "P")) qev_error(q, 4366, "P", "bead");
        int64_t page = ref_id(q);
        qev_src_set_loc(q, &dict);
        if (!dict_raw(q, "N")) qev_error(q, 4366, "N", "bead");
        int64_t next = ref_id(q);
        vkc_vtr_at(a->beads, vkc_vtr_size(a->beads) - 1, krux_bead).page = qev_pg_oid2num(q, page);
        if (next == first) return;
        if (!vkc_id_uset_insert(seen, next)) {
            qev_warning(q, 4302, VKC_UNIT, vkc_errprintf(ctx->core, "%d", __LINE__));
            return;
        }
        b = next;
    }
}

static void articles_init(qev_krux *ctx)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    ctx->articles = krux_vtr_new(core, &krux_article_ced);
    vkc_id_uset *seen = walk_set(ctx);
    VKC_TRY(core)
    {
        if (qev_src_goto_path(q, "/Root/Threads") && qev_src_ctok(q) == QEV_T_ARRBEG) {
            qev_src_ntok(q);
            int64_t id;
            qev_fileloc next;
            while (next_ref(q, &id, &next)) {
                krux_article &a = vkc_vtr_push(ctx->articles, krux_article);
                a.id = id;
                a.beads = krux_vtr_new(core, &krux_bead_ced);
                qev_src_goto_obj(q, id);
                if (qev_src_ctok(q) == QEV_T_DICTBEG) article_beads(ctx, seen, &a);
                qev_src_set_loc(q, &next);
            }
        }
    }
    if (VKC_CATCH(core)) {
        /* not kept: the next query reads the threads again */
        vkc_vtr_delete(ctx->articles);
        ctx->articles = NULL;
        vkc_rethrow(core);
    }
}

static void resolve_articles(krux_ev *ev, const char *p)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    if (ctx->articles == NULL) articles_init(ctx);
    int n = vkc_vtr_size(ctx->articles);
    int64_t i = pso_element(ev, &p, n);
    if (i < 0) return;
    krux_article *a = &vkc_vtr_at(ctx->articles, (int) i, krux_article);
    const char *tail;
    if (pseudo_key(p, "beads", &tail)) {
        int nb = vkc_vtr_size(a->beads);
        int64_t j = pso_element(ev, &tail, nb);
        if (j < 0) return;
        krux_bead bead = vkc_vtr_at(a->beads, (int) j, krux_bead);
        if (pseudo_key(tail, "destpage", NULL)) {
            ev_number(ev, bead.page);
            return;
        }
        qev_src_goto_obj(q, bead.id);
        navigate(ev, tail);
        return;
    }
    qev_src_goto_obj(q, a->id);
    navigate(ev, p);
}

/* ===================================================================== */
/* Blocks                                                                  */
/* ===================================================================== */

/* pages[n]/blocks...: the dictionary /PieceInfo/Dravik/Private/Blocks. */
static void resolve_blocks(krux_ev *ev, const qev_page *pg, const char *p)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    qev_src_goto_obj(q, pg->id);
    if (qev_src_ctok(q) != QEV_T_DICTBEG ||
        !qev_src_goto_path(q, "PieceInfo/Dravik/Private/Blocks") || token_type(q) != KRUX_T_DICT) {
        ev_none(ev);
        return;
    }
    if (*p == 0 && ev->prefix == KRUX_P_LENGTH) {
        /* counted as blocks[i] lists them: every entry the file writes */
        qev_fileloc dict;
        qev_src_get_loc(q, &dict);
        krux_set_pso_props(ev, KRUX_T_DICT, dict_entry_count(ctx, &dict));
        return;
    }
    if (*p == 0) return;
    if (*p == '[') {
        int64_t i = krux_get_idx(ev, &p);
        if (!dict_entry(ctx, i)) {
            ev_none(ev);
            return;
        }
        p = get_suffix(ev, p);
    } else if (*p == '/') {
        const char *rest = qev_skip_and_normalize_native_name(ctx->work, p + 1);
        size_t klen = ctx->work->len;
        char *key = (char *) vkc_malloc_tmp(ev->core, klen + 1, NULL, NULL, "zorv_krux_page_key");
        memcpy(key, vkc_bs_get_cptr(ctx->work), klen + 1);
        int found = dict_key(ctx, key, klen);
        vkc_free_tmp(ev->core, key);
        if (!found) {
            ev_none(ev);
            return;
        }
        qev_src_deref(q, NULL);
        p = rest;
    } else {
        ev_none(ev);
        return;
    }
    const char *tail;
    if (!pseudo_key(p, "rect", &tail)) {
        navigate(ev, p);
        return;
    }
    if (*tail == 0) {
        krux_set_pso_props(ev, KRUX_T_ARRAY, 4);
        return;
    }
    int64_t k = krux_get_idx(ev, &tail);
    if (k > 3 || *tail != 0 || qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict(q, "Rect")) {
        ev_none(ev);
        return;
    }
    double r[4];
    qev_fileloc arr;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) {
        ev_none(ev);
        return;
    }
    qev_src_get_loc(q, &arr);
    for (int j = 0; j < 4; j++) {
        qev_src_set_loc(q, &arr);
        if (!qev_src_search_arr(q, j) || !qev_isnumber(qev_src_ctok(q))) {
            ev_none(ev);
            return;
        }
        r[j] = qev_src_rval(q);
    }
    vkc_matrix m;
    qev_pg_matrix(q, &m, pg, pg->has_cropbox ? QEV_BOX_CROP : QEV_BOX_MEDIA, NULL, 0);
    double x1 = m.a * r[0] + m.c * r[1] + m.e, y1 = m.b * r[0] + m.d * r[1] + m.f;
    double x2 = m.a * r[2] + m.c * r[3] + m.e, y2 = m.b * r[2] + m.d * r[3] + m.f;
    double out[4] = {x1 < x2 ? x1 : x2, y1 < y2 ? y1 : y2, x1 < x2 ? x2 : x1, y1 < y2 ? y2 : y1};
    ev_number(ev, out[k]);
}

/* ===================================================================== */
/* Form fields and signature fields                                        */
/* ===================================================================== */

static int ff_keyidx(const char *key)
{
    for (int i = 0; ff_names[i] != NULL; i++)
        if (strcmp(ff_names[i], key) == 0) return i;
    return -1;
}

/* Reads the field dictionary at the current token into f (krux_initfield):
 * inherited attributes from the parent first, then the entries of the
 * dictionary. */
static void krux_initfield(qev_krux *ctx, krux_field *f)
{
    qev *q = ctx->reader;
    const krux_field *parent = f->parent;
    if (parent != NULL) {
        f->type = parent->type;
        f->flags = parent->flags;
        f->V = parent->V;
        f->DV = parent->DV;
        f->DA = parent->DA;
        f->Opt = parent->Opt;
        f->quadding = parent->quadding;
        f->maxlen = parent->maxlen;
        f->present = f->inherited = parent->present & FF_INHERITABLE;
    }
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    qev_src_ntok(q);
    while (qev_src_ctok(q) != QEV_T_DICTEND) {
        int t = qev_src_ctok(q);
        if (t == QEV_T_EOF) qev_error(q, 4356, NULL, NULL);
        if (t != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        int k = ff_keyidx(qev_src_sval(q));
        t = qev_src_ntok(q);
        if (k < 0 || t == QEV_T_NULL) {
            qev_src_skip_obj(q, NULL);
            continue;
        }
        qev_fileloc here, behind;
        qev_src_get_loc(q, &here);
        qev_src_deref(q, &behind);
        t = qev_src_ctok(q);
        if (t == QEV_T_NULL) {
            /* a reference to a null object counts as absent */
            qev_src_set_loc(q, &behind);
            continue;
        }
        f->present |= 1 << k;
        f->inherited &= ~(1 << k);
        switch (k) {
        case FF_DA: f->DA = here; break;
        case FF_DV: f->DV = here; break;
        case FF_Opt: f->Opt = here; break;
        case FF_V: f->V = here; break;
        case FF_FT:
            if (t == QEV_T_NAME)
                for (int i = 0; i < 4; i++)
                    if (strcmp(qev_src_sval(q), krux_get_ffield_ftnames[i]) == 0) f->type = i;
            break;
        case FF_Ff:
        case FF_MaxLen:
        case FF_Q:
            if (qev_isnumber(t) && qev_src_rval(q) > INT_MIN - 1.0 && qev_src_rval(q) < INT_MAX + 1.0) {
                int v = (int) qev_src_rval(q);
                if (k == FF_Ff) f->flags = v;
                else if (k == FF_MaxLen) f->maxlen = v;
                else f->quadding = v;
            }
            break;
        case FF_Kids:
            if (t != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
            f->nkids = 0;
            for (qev_src_ntok(q); !qev_src_end_arr(q); qev_src_ntok(q)) {
                ref_id(q);
                f->nkids++;
            }
            break;
        case FF_PMD: f->barcode = 1; break;
        case FF_Rect: f->widget = 1; break;
        default: break;
        }
        qev_src_set_loc(q, &behind);
    }
    f->ninherited = 0;
    for (int k = 0; ff_names[k] != NULL; k++)
        if (f->inherited & (1 << k)) f->ninherited++;
    vkc_rbmap_insert(ctx->fieldmap, &f->id, &f);
}

static void krux_ff_scan(qev_krux *ctx, int64_t id, krux_field *parent, int kidindex, int level);

/* Scans the kids of field f; a field reached before is not collected
 * again, so a /Kids array that names a field twice or an ancestor ends. */
static void kruxs_ff_process_kids(qev_krux *ctx, krux_field *f)
{
    qev *q = ctx->reader;
    if (f->level > KRUX_FF_MAXLEVEL) {
        vkc_logg_cond(ctx->core, 1, VKC_LC_QEV,
                      "\tMore than %d levels of nested form fields detected, stopping collection "
                      "because of potential endless recursion\n",
                      KRUX_FF_MAXLEVEL);
        return;
    }
    qev_src_goto_obj(q, f->id);
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !dict_array(q, "Kids")) return;
    qev_src_ntok(q);
    int64_t id;
    qev_fileloc next;
    for (int kid = 0; next_ref(q, &id, &next); kid++) {
        if (vkc_rbmap_count(ctx->fieldmap, &id))
            vkc_logg_cond(ctx->core, 1, VKC_LC_KRUX, "\tForm field %lld reached again, not collected\n",
                          (long long) id);
        else
            krux_ff_scan(ctx, id, f, kid, f->level + 1);
        qev_src_set_loc(q, &next);
    }
}

static void krux_ff_scan(qev_krux *ctx, int64_t id, krux_field *parent, int kidindex, int level)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    int index = vkc_vtr_size(ctx->fields);
    krux_field *f = &vkc_vtr_push(ctx->fields, krux_field);
    f->id = id;
    f->index = index;
    f->level = level;
    f->parent = parent;
    qev_src_goto_obj(q, id);
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    int hasT = qev_src_search_dict(q, "T") && qev_src_ctok(q) == QEV_T_STRING;
    int scankids = 1;
    if (hasT) {
        f->name = vkc_strdup(core, qev_src_sval_native(q, NULL));
    } else if (parent != NULL) {
        if (parent->nkids > 1) f->name = vkc_strdup(core, vkc_errprintf(core, "#%d", parent->kidname++));
        f->kidindex = kidindex;
        scankids = 0;
    } else {
        f->name = vkc_strdup(core, vkc_errprintf(core, "krux_artificial_#%u", ctx->artificial++));
    }
    qev_src_set_loc(q, &dict);
    krux_initfield(ctx, f);
    if (!hasT && parent != NULL && f->barcode) parent->barcode = 1;
    if (scankids) kruxs_ff_process_kids(ctx, f);
}

/* Collects the field hierarchy of /Root/AcroForm/Fields (krux_ff_init). */
static void krux_ff_init(qev_krux *ctx)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    if (ctx->fields != NULL) return;
    ctx->fields = krux_vtr_new(core, &krux_field_ced);
    ctx->fieldmap = vkc_rbmap_new<int64_t, krux_field *>(core, fieldmap_cmp, NULL, NULL,
                                                         "zorv_krux_ff_init", "zorv_krux_ff_init");
    VKC_TRY(core)
    {
        if (qev_src_goto_path(q, "/Root/AcroForm/Fields") && qev_src_ctok(q) == QEV_T_ARRBEG) {
            qev_src_ntok(q);
            int64_t id;
            qev_fileloc next;
            while (next_ref(q, &id, &next)) {
                if (!vkc_rbmap_count(ctx->fieldmap, &id)) krux_ff_scan(ctx, id, NULL, -1, 0);
                qev_src_set_loc(q, &next);
            }
        }
    }
    if (VKC_CATCH(core)) {
        /* not kept: the next field query collects again */
        fields_drop(ctx);
        vkc_rethrow(core);
    }
}

static void krux_ff_fullname(vkc_bs *bs, const krux_field *f)
{
    if (f->parent != NULL) {
        krux_ff_fullname(bs, f->parent);
        if (f->present & (1 << FF_T)) vkc_bs_putc(bs, '.');
    }
    if (f->name != NULL) vkc_bs_puts(bs, f->name);
}

static const char *ff_kind(const krux_field *f)
{
    switch (f->type) {
    case FF_TYPE_BTN:
        if (f->flags & FF_FLAG_RADIO_MASK) return f->nkids > 0 ? "radiogroup" : "radiobutton";
        if (f->flags & FF_FLAG_PUSHBUTTON) return "pushbutton";
        return "checkbox";
    case FF_TYPE_CH: return (f->flags & FF_FLAG_COMBO) ? "combobox" : "listbox";
    case FF_TYPE_SIG: return "signature";
    case FF_TYPE_TX: return f->barcode ? "barcode" : "textfield";
    default: return f->nkids > 0 ? "container" : "textfield";
    }
}

static int ff_visible(qev_krux *ctx, const krux_field *f)
{
    qev *q = ctx->reader;
    qev_src_goto_obj(q, f->id);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) return 0;
    qev_fileloc dict;
    qev_src_get_loc(q, &dict);
    if (!qev_src_search_dict(q, "Rect")) return 0;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) return 0;
    qev_fileloc arr;
    qev_src_get_loc(q, &arr);
    int v[4];
    for (int i = 0; i < 4; i++) {
        qev_src_set_loc(q, &arr);
        if (!qev_src_search_arr(q, i) || !qev_isnumber(qev_src_ctok(q))) return 0;
        double d = qev_src_rval(q);
        v[i] = d > INT_MIN && d < INT_MAX ? (int) d : 0;
    }
    if (v[0] == v[2] && v[1] == v[3]) return 0;
    qev_src_set_loc(q, &dict);
    if (!qev_src_search_dict(q, "F")) return 1;
    qev_src_deref(q, NULL);
    if (!qev_isnumber(qev_src_ctok(q))) return 1;
    return (((int64_t) qev_src_rval(q)) & 0x22) == 0;
}

/* The type of the signature whose field f is (krux_ff_sigtype); *docmdp
 * receives the index of the DocMDP reference of a certification. */
static int krux_ff_sigtype(qev_krux *ctx, const krux_field *f, int *docmdp)
{
    qev *q = ctx->reader;
    if (!qev_src_loc_valid(&f->V)) return FF_SIG_NONE;
    qev_src_set_loc(q, &f->V);
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) return FF_SIG_NONE;
    qev_fileloc v;
    qev_src_get_loc(q, &v);
    if (qev_src_search_dict(q, "Type") && qev_src_ctok(q) == QEV_T_NAME &&
        strcmp(qev_src_sval(q), "DocTimeStamp") == 0)
        return FF_SIG_DOCTIMESTAMP;
    qev_src_set_loc(q, &v);
    if (qev_src_search_dict(q, "SubFilter") && qev_src_ctok(q) == QEV_T_NAME &&
        strcmp(qev_src_sval(q), "ETSI.RFC3161") == 0)
        return FF_SIG_DOCTIMESTAMP;
    qev_src_set_loc(q, &v);
    if (!qev_src_search_dict(q, "Reference")) return FF_SIG_APPROVAL;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) return FF_SIG_APPROVAL;
    qev_fileloc arr;
    qev_src_get_loc(q, &arr);
    for (int j = 0;; j++) {
        qev_src_set_loc(q, &arr);
        if (!qev_src_search_arr(q, j)) return FF_SIG_APPROVAL;
        if (qev_src_ctok(q) == QEV_T_DICTBEG && qev_src_search_dict(q, "TransformMethod") &&
            qev_src_ctok(q) == QEV_T_NAME && strcmp(qev_src_sval(q), "DocMDP") == 0) {
            *docmdp = j;
            return FF_SIG_CERTIFICATION;
        }
    }
}

/* Whether some /V/Reference[k]/TransformMethod of the field is FieldMDP. */
static int ff_fillable(qev_krux *ctx, const krux_field *f)
{
    qev *q = ctx->reader;
    if (!dict_at(q, &f->V, "Reference")) return 0;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) return 0;
    qev_fileloc arr;
    qev_src_get_loc(q, &arr);
    for (int j = 0;; j++) {
        qev_src_set_loc(q, &arr);
        if (!qev_src_search_arr(q, j)) return 0;
        if (qev_src_ctok(q) == QEV_T_DICTBEG && qev_src_search_dict(q, "TransformMethod") &&
            qev_src_ctok(q) == QEV_T_NAME && strcmp(qev_src_sval(q), "FieldMDP") == 0)
            return 1;
    }
}

/* /Root/Perms/DocMDP is the field's signature dictionary itself: of the same
 * type and the same kruxid, so one indirect object (a direct object gets a
 * new kruxid on every request and never matches). */
static int ff_preventchanges(qev_krux *ctx, const krux_field *f)
{
    qev *q = ctx->reader;
    int t1 = path_type(q, "/Root/Perms/DocMDP");
    if (t1 < KRUX_T_ARRAY) return 0;
    int64_t id1 = indirect_start_id(q);
    qev_src_set_loc(q, &f->V);
    if (token_type(q) != t1) return 0;
    return id1 > 0 && indirect_start_id(q) == id1;
}

static void ff_answer_sig(krux_ev *ev, const krux_field *f, const char *key)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    int docmdp = -1;
    int type = krux_ff_sigtype(ctx, f, &docmdp);
    if (strcmp(key, "sigtype") == 0) {
        ev_string(ev, vkc_get_keyword(type, ff_sigt_names));
        return;
    }
    if (strcmp(key, "cades") == 0) {
        int cades = dict_at(q, &f->V, "SubFilter") && qev_src_ctok(q) == QEV_T_NAME &&
                    strcmp(qev_src_sval(q), "ETSI.CAdES.detached") == 0;
        ev_bool(ev, cades);
        return;
    }
    if (type != FF_SIG_CERTIFICATION) qev_error(q, 4546, ev->path, NULL);
    if (strcmp(key, "permissions") == 0) {
        int p = 2;
        if (dict_at(q, &f->V, "Reference")) {
            qev_src_deref(q, NULL);
            if (qev_src_ctok(q) == QEV_T_ARRBEG && qev_src_search_arr(q, docmdp) &&
                qev_src_ctok(q) == QEV_T_DICTBEG && qev_src_goto_path(q, "TransformParams/P") &&
                qev_isnumber(qev_src_ctok(q))) {
                double v = qev_src_rval(q);
                if (v == 1 || v == 2 || v == 3) p = (int) v;
            }
        }
        ev_string(ev, vkc_get_keyword(p, krux_get_ffield_p_names));
    } else if (strcmp(key, "fillablefields") == 0) {
        ev_bool(ev, ff_fillable(ctx, f));
    } else {
        ev_bool(ev, ff_preventchanges(ctx, f));
    }
}

/* The value of a check box or radio button that names an /Opt entry by
 * number: positions at that string; 0 otherwise. */
static int ff_opt_value(qev_krux *ctx, const krux_field *f)
{
    qev *q = ctx->reader;
    if (f->type != FF_TYPE_BTN || (f->flags & FF_FLAG_PUSHBUTTON) || !qev_src_loc_valid(&f->Opt) ||
        !qev_src_loc_valid(&f->V))
        return 0;
    qev_src_set_loc(q, &f->V);
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_NAME) return 0;
    const char *text = qev_src_sval(q);
    if (*text == 0 || strspn(text, "0123456789") != strlen(text) || strlen(text) > 9) return 0;
    int k = atoi(text);
    qev_src_set_loc(q, &f->Opt);
    qev_src_deref(q, NULL);
    return qev_src_ctok(q) == QEV_T_ARRBEG && qev_src_search_arr(q, k) &&
           qev_src_ctok(q) == QEV_T_STRING;
}

static void ff_exportvalue(krux_ev *ev, const krux_field *f)
{
    qev *q = ev->q;
    if (f->type != FF_TYPE_BTN || (f->flags & FF_FLAG_PUSHBUTTON) || !f->widget) {
        ev_none(ev);
        return;
    }
    if (qev_src_loc_valid(&f->Opt)) {
        int k = f->parent != NULL && qev_src_equ_loc(&f->parent->Opt, &f->Opt) ? f->kidindex : 0;
        qev_src_set_loc(q, &f->Opt);
        qev_src_deref(q, NULL);
        if (k < 0 || qev_src_ctok(q) != QEV_T_ARRBEG || !qev_src_search_arr(q, k) ||
            qev_src_ctok(q) != QEV_T_STRING)
            ev_none(ev);
        return;
    }
    qev_src_goto_obj(q, f->id);
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_goto_path(q, "AP/N[0].key") ||
        qev_src_ctok(q) != QEV_T_NAME)
        ev_none(ev);
}

/* The keys below one field (X stands for fields[i], signaturefields[i] or
 * pages[n]/fields[i]); sig: the four signature keys are answered. */
static void ff_answer(krux_ev *ev, const krux_field *f, const char *p, int sig)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    const char *tail;
    if (can_extract(ctx)) ev->permitted = 1;
    if (pseudo_key(p, "FT", NULL)) {
        if (f->type < 0)
            ev_none(ev);
        else
            ev_text(ev, KRUX_T_NAME, krux_get_ffield_ftnames[f->type],
                    strlen(krux_get_ffield_ftnames[f->type]));
    } else if (pseudo_key(p, "Ff", NULL)) {
        ev_number(ev, f->flags);
    } else if (pseudo_key(p, "Q", NULL)) {
        ev_number(ev, f->quadding);
    } else if (pseudo_key(p, "MaxLen", NULL)) {
        ev_number(ev, f->maxlen);
    } else if (pseudo_key(p, "V", &tail) || pseudo_key(p, "DV", &tail) ||
               pseudo_key(p, "DA", &tail) || pseudo_key(p, "Opt", &tail)) {
        const qev_fileloc *loc = p[1] == 'V' ? &f->V : p[2] == 'V' ? &f->DV : p[2] == 'A' ? &f->DA : &f->Opt;
        navigate_from(ev, loc, tail);
    } else if (pseudo_key(p, "level", NULL)) {
        ev_number(ev, f->level);
    } else if (pseudo_key(p, "fullname", NULL)) {
        vkc_bs_rewrite(ctx->work);
        krux_ff_fullname(ctx->work, f);
        ev_text(ev, KRUX_T_STRING, vkc_bs_get_cptr(ctx->work), ctx->work->len);
    } else if (pseudo_key(p, "type", NULL)) {
        ev_string(ev, ff_kind(f));
    } else if (pseudo_key(p, "visible", NULL)) {
        ev_bool(ev, ff_visible(ctx, f));
    } else if (pseudo_key(p, "field", NULL)) {
        ev_number(ev, f->index);
    } else if (pseudo_key(p, "parent", NULL)) {
        ev_number(ev, f->parent != NULL ? f->parent->index : -1);
    } else if (pseudo_key(p, "value", &tail)) {
        if (*tail == 0 && ff_opt_value(ctx, f)) return;
        navigate_from(ev, &f->V, tail);
    } else if (pseudo_key(p, "exportvalue", NULL)) {
        ff_exportvalue(ev, f);
    } else if (sig && (pseudo_key(p, "sigtype", NULL) || pseudo_key(p, "permissions", NULL) ||
                       pseudo_key(p, "fillablefields", NULL) ||
                       pseudo_key(p, "preventchanges", NULL) || pseudo_key(p, "cades", NULL))) {
        ff_answer_sig(ev, f, p + 1);
    } else {
        qev_src_goto_obj(q, f->id);
        navigate(ev, p);
    }
}

static krux_field *field_at(qev_krux *ctx, int i)
{
    return &vkc_vtr_at(ctx->fields, i, krux_field);
}

static void resolve_fields(krux_ev *ev, const char *p)
{
    qev_krux *ctx = ev->ctx;
    krux_ff_init(ctx);
    int n = vkc_vtr_size(ctx->fields);
    int64_t i = pso_element(ev, &p, n);
    if (i < 0) return;
    ff_answer(ev, field_at(ctx, (int) i), p, 0);
}

static int sig_cmp(const void *a, const void *b)
{
    const krux_sig *x = (const krux_sig *) a, *y = (const krux_sig *) b;
    if ((x->fullname == NULL) != (y->fullname == NULL)) return x->fullname == NULL ? -1 : 1;
    if (x->fullname == NULL) return x->end < y->end ? -1 : x->end > y->end ? 1 : 0;
    return strcmp(x->fullname, y->fullname);
}

/* The end of the byte ranges of the signature dictionary at the current
 * token, -1 when it has no usable /ByteRange. */
static int64_t byterange_end(qev *q)
{
    if (!qev_src_search_dict(q, "ByteRange")) return -1;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) return -1;
    double end = 0, off = 0;
    int64_t n = 0;
    for (;;) {
        int t = qev_src_ntok(q);
        if (qev_src_end_arr(q)) break;
        if (!qev_isnumber(t)) return -1;
        double v = qev_src_rval(q);
        if (n % 2 == 0)
            off = v;
        else if (off + v > end)
            end = off + v;
        n++;
    }
    if (n < 4 || n % 2 != 0 || end > 9.0e18) return -1;
    return (int64_t) end;
}

static void sigs_init(qev_krux *ctx)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    krux_ff_init(ctx);
    int n = vkc_vtr_size(ctx->fields);
    ctx->sigs = (krux_sig *) vkc_calloc(core, (size_t) (n > 0 ? n : 1) * sizeof(krux_sig), "zorv_sigs_init");
    ctx->nsigs = 0;
    ctx->sigs_built = 1;
    for (int i = 0; i < n; i++) {
        krux_field *f = field_at(ctx, i);
        if (f->type != FF_TYPE_SIG || !f->widget) continue;
        int64_t end = 0;
        int isdict = 0;
        if (qev_src_loc_valid(&f->V)) {
            qev_src_set_loc(q, &f->V);
            qev_src_deref(q, NULL);
            isdict = qev_src_ctok(q) == QEV_T_DICTBEG;
        }
        if (isdict && (end = byterange_end(q)) < 0) continue;
        krux_sig *s = &ctx->sigs[ctx->nsigs++];
        s->field = f;
        s->end = isdict ? end : 0;
        if (!isdict) {
            vkc_bs_rewrite(ctx->work);
            krux_ff_fullname(ctx->work, f);
            s->fullname = vkc_strdup(core, vkc_bs_get_cptr(ctx->work));
        }
    }
    if (ctx->nsigs > 1) qsort(ctx->sigs, (size_t) ctx->nsigs, sizeof(krux_sig), sig_cmp);
}

static void resolve_sigfields(krux_ev *ev, const char *p)
{
    qev_krux *ctx = ev->ctx;
    if (!ctx->sigs_built) sigs_init(ctx);
    int64_t i = pso_element(ev, &p, ctx->nsigs);
    if (i < 0) return;
    ff_answer(ev, ctx->sigs[i].field, p, 1);
}

/* pages[n]/fields...: the fields whose widgets are among the page's
 * annotations. */
static void resolve_page_fields(krux_ev *ev, int n, const char *p)
{
    qev_krux *ctx = ev->ctx;
    vkc_core *core = ctx->core;
    qev *q = ev->q;
    krux_ff_init(ctx);
    if (ctx->annotpage != n) {
        if (ctx->annotfields == NULL) ctx->annotfields = krux_vtr_new(core, &krux_fieldptr_ced);
        vkc_vtr_resize(ctx->annotfields, 0);
        ctx->annotpage = -1;
        qev_page *pg = qev_get_page(q, n + 1);
        if (pg != NULL && qev_src_goto_obj(q, pg->id) && qev_src_ctok(q) == QEV_T_DICTBEG &&
            qev_src_search_dict(q, "Annots")) {
            qev_src_deref(q, NULL);
            if (qev_src_ctok(q) == QEV_T_ARRBEG) {
                for (qev_src_ntok(q); !qev_src_end_arr(q); qev_src_ntok(q)) {
                    if (qev_src_ctok(q) != QEV_T_REF) {
                        if (qev_src_ctok(q) == QEV_T_DICTBEG || qev_src_ctok(q) == QEV_T_ARRBEG)
                            qev_src_skip_compound(q);
                        continue;
                    }
                    int64_t id = qev_src_off_t_val(q);
                    krux_fieldmap::node *node;
                    if (vkc_rbmap_find(ctx->fieldmap, &node, &id))
                        vkc_vtr_push(ctx->annotfields, krux_field *) = node->value;
                }
            }
        }
        ctx->annotpage = n;
    }
    int count = vkc_vtr_size(ctx->annotfields);
    int64_t i = pso_element(ev, &p, count);
    if (i < 0) return;
    ff_answer(ev, vkc_vtr_at(ctx->annotfields, (int) i, krux_field *), p, 0);
}

/* ===================================================================== */
/* ICC profiles                                                            */
/* ===================================================================== */

/* Reads the decoded data of the stream at the current token into
 * ctx->work; 0 when a filter cannot be decoded. */
static int read_stream_data(qev_krux *ctx, vkc_bs *bs)
{
    vkc_bs_rewrite(bs);
    qev_istr *s = qev_istr_open(ctx->reader, 0);
    if (s == NULL) return 0;
    read_istr(ctx, s, bs);
    return 1;
}

/* Parses the profile data into the last record of the list (which is
 * marked embedded); returns its index, or the index of an earlier record
 * of the same profile ID (the new one then removed). */
static int krux_iccp_parse(qev_krux *ctx, const char *data, size_t length)
{
    vkc_core *core = ctx->core;
    int index = vkc_vtr_size(ctx->iccs) - 1;
    krux_icc *r = &vkc_vtr_at(ctx->iccs, index, krux_icc);
    r->embedded = 1;
    vkc_icc_reader rd;
    memset(&rd, 0, sizeof rd);
    rd.data = data;
    rd.length = length;
    volatile int pending = 0;
    volatile int result = index;
    VKC_TRY(core)
    {
        rd.al = vkc_new_vkc_icmAlloc(core);
        rd.fp = vkc_new_icmFileMem(core, data, length);
        rd.icp = vkc_new_icc_a(rd.al);
        if (rd.icp->read(rd.icp, rd.fp, 0) != 0) {
            vkc_set_errmsg(core, 1964, vkc_icc_get_errmsg(rd.icp), NULL, NULL, NULL);
            pending = 1;
        } else {
            const icmHeader *h = rd.icp->header;
            r->version = vkc_strdup(core, vkc_errprintf(core, "%d.%d", h->majv, h->minv));
            vkc_code2word(h->deviceClass, r->devclass);
            vkc_code2word(h->colorSpace, r->cs);
            r->tocie = rd.icp->find_tag(rd.icp, VKC_ICC_SIG('A', '2', 'B', '1')) != 2;
            r->fromcie = rd.icp->find_tag(rd.icp, VKC_ICC_SIG('B', '2', 'A', '1')) != 2;
            char *desc = NULL;
            int desclen = 0;
            if (vkc_get_icc_profile_desc(core, &rd, &desc, &desclen) != 0) {
                pending = 1;
            } else {
                r->name = desc;
                vkc_compute_icc_id(core, NULL, 0, (const unsigned char *) data, length, r->id);
                for (int i = 0; i < index; i++) {
                    const krux_icc *e = &vkc_vtr_at(ctx->iccs, i, krux_icc);
                    if (e->embedded && e->errmsg == NULL && memcmp(e->id, r->id, 16) == 0) {
                        vkc_vtr_pop(ctx->iccs);
                        result = i;
                        break;
                    }
                }
            }
        }
    }
    if (VKC_CATCH(core)) {
        vkc_cleanup_icc(&rd);
        vkc_rethrow(core);
    }
    vkc_cleanup_icc(&rd);
    if (pending) {
        r->errmsg = vkc_strdup(core, vkc_get_errmsg(core));
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
    }
    return result;
}

/* Records an entry of the path map: text path + suffix -> index. */
static void iccmap_put(qev_krux *ctx, const char *path, const char *suffix, int index)
{
    vkc_core *core = ctx->core;
    char *key = vkc_strdup(core, vkc_errprintf(core, "%s%s/iccprofileid", path, suffix));
    if (!vkc_rbmap_insert(ctx->iccmap, (const char *const *) &key, &index)) vkc_free(core, key);
}

/* Runs one record's reading; a failure removes the record in progress
 * (errors that are never swallowed go on). */
static void icc_guarded(qev_krux *ctx, void (*read)(qev_krux *ctx, const qev_fileloc *loc,
                                                    const char *path),
                        const qev_fileloc *loc, const char *path)
{
    vkc_core *core = ctx->core;
    volatile int before = vkc_vtr_size(ctx->iccs);
    VKC_TRY(core) { read(ctx, loc, path); }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        while (vkc_vtr_size(ctx->iccs) > before) vkc_vtr_pop(ctx->iccs);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
    }
}

/* The profile in the stream at the current token: appends its record and
 * answers the record's list index (an earlier record's when merged); -1
 * with nothing appended when the data cannot be decoded or, when
 * skip_empty is set, is empty. */
static int icc_read_stream(qev_krux *ctx, int skip_empty)
{
    vkc_bs *data = vkc_bs_new(ctx->core);
    volatile int index = -1;
    VKC_TRY(ctx->core)
    {
        if (read_stream_data(ctx, data) && !(skip_empty && data->len == 0)) {
            vkc__vtr_push(ctx->iccs);
            index = krux_iccp_parse(ctx, vkc_bs_get_cptr(data), data->len);
        }
    }
    if (VKC_CATCH(ctx->core)) {
        vkc_bs_delete(data);
        vkc_rethrow(ctx->core);
    }
    vkc_bs_delete(data);
    return index;
}

/* The embedded profile of the output intent at loc. */
static void icc_read_embedded(qev_krux *ctx, const qev_fileloc *loc, const char *path)
{
    qev *q = ctx->reader;
    if (!dict_at(q, loc, "DestOutputProfile") || token_type(q) != KRUX_T_STREAM) return;
    int index = icc_read_stream(ctx, 0);
    if (index >= 0) iccmap_put(ctx, path, "/DestOutputProfile", index);
}

/* The profile of colour space csid when it is ICC-based with a stream;
 * the colour space keeps the profile's list index.  A failure removes the
 * record in progress (errors that are never swallowed go on). */
static void icc_read_colorspace(qev_krux *ctx, int csid)
{
    vkc_core *core = ctx->core;
    volatile int before = vkc_vtr_size(ctx->iccs);
    VKC_TRY(core)
    {
        if (krux_cs_goto_iccstream(ctx->rctx, csid) && token_type(ctx->reader) == KRUX_T_STREAM) {
            int index = icc_read_stream(ctx, 1);
            if (index >= 0) krux_cs_set_iccprofileid(ctx->rctx, csid, index);
        }
    }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        while (vkc_vtr_size(ctx->iccs) > before) vkc_vtr_pop(ctx->iccs);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
    }
}

/* Collects the resources of page n; a failure is a warning (errors that
 * are never swallowed go on), so that one broken page does not hide the
 * colour spaces of the others. */
static void icc_collect_page(qev_krux *ctx, int n)
{
    vkc_core *core = ctx->core;
    VKC_TRY(core) { krux_collect_pg_hlres(ctx->rctx, n); }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
    }
}

/* The profiles of the document's ICC-based colour spaces, after the
 * resources of every page are collected. */
static void icc_read_colorspaces(qev_krux *ctx)
{
    krux_rctx *rc = res_context(ctx);
    for (int p = 0; p < ctx->props->pagecount; p++) icc_collect_page(ctx, p);
    int n = krux_cs_count(rc);
    for (int i = 0; i < n; i++) icc_read_colorspace(ctx, i);
}

static void icc_fill_from_string(qev *q, char *dst, size_t max, int pad)
{
    size_t len = qev_src_sval_len(q);
    if (len > max) len = max;
    memcpy(dst, qev_src_sval(q), len);
    for (size_t i = len; i < max; i++) dst[i] = (char) pad;
}

/* The profile that the output intent at loc references
 * (/DestOutputProfileRef); such a record is never merged. */
static void icc_read_reference(qev_krux *ctx, const qev_fileloc *loc, const char *path)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    if (!dict_at(q, loc, "DestOutputProfileRef") || token_type(q) != KRUX_T_DICT) return;
    qev_fileloc ref;
    qev_src_get_loc(q, &ref);
    int index = vkc_vtr_size(ctx->iccs);
    krux_icc *r = &vkc_vtr_push(ctx->iccs, krux_icc);
    if (dict_at(q, &ref, "ICCVersion") && qev_src_ctok(q) == QEV_T_STRING && qev_src_sval_len(q) >= 2) {
        const unsigned char *v = (const unsigned char *) qev_src_sval(q);
        r->version = vkc_strdup(core, vkc_errprintf(core, "%d.%d", v[0], v[1] >> 4));
    }
    if (dict_at(q, &ref, "CheckSum") && qev_src_ctok(q) == QEV_T_STRING)
        icc_fill_from_string(q, (char *) r->id, 16, 0);
    if (dict_at(q, &ref, "ProfileCS") && qev_src_ctok(q) == QEV_T_STRING)
        icc_fill_from_string(q, r->cs, 4, ' ');
    if (dict_at(q, &ref, "ProfileName") && qev_src_ctok(q) == QEV_T_STRING)
        r->name = vkc_strdup(core, qev_src_sval_native(q, NULL));
    iccmap_put(ctx, path, "/DestOutputProfileRef", index);
}

/* Output intent k of the array at arr, named path. */
static void krux_iccp_parse_oi(qev_krux *ctx, const qev_fileloc *arr, int k, const char *path)
{
    qev *q = ctx->reader;
    qev_src_set_loc(q, arr);
    if (!qev_src_search_arr(q, k)) return;
    qev_fileloc oi;
    qev_src_get_loc(q, &oi);
    icc_guarded(ctx, icc_read_embedded, &oi, path);
    icc_guarded(ctx, icc_read_reference, &oi, path);
}

/* Every output intent of the array at the current token. */
static void icc_read_intents(qev_krux *ctx, const char *format, int page)
{
    qev *q = ctx->reader;
    qev_fileloc arr;
    qev_src_deref(q, NULL);
    if (qev_src_ctok(q) != QEV_T_ARRBEG) return;
    qev_src_get_loc(q, &arr);
    int64_t n = array_length(q);
    for (int64_t k = 0; k < n && k < INT_MAX; k++) {
        char path[64];
        if (page < 0)
            snprintf(path, sizeof path, format, (int) k);
        else
            snprintf(path, sizeof path, format, page, (int) k);
        krux_iccp_parse_oi(ctx, &arr, (int) k, path);
    }
}

/* The list of the document's profiles (krux_iccp_init): the document's
 * output intents, then (PDF 2.0) those of the pages, then the profiles of
 * the ICC-based colour spaces of all pages. */
static void krux_iccp_init(qev_krux *ctx)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    if (ctx->iccs != NULL) return;
    ctx->iccs = krux_vtr_new(core, &krux_icc_ced);
    ctx->iccmap = vkc_rbmap_new<const char *, int>(core, iccmap_cmp, iccmap_node_cleanup, NULL,
                                                   "zorv_krux_iccp_init", "zorv_krux_iccp_init");
    VKC_TRY(core)
    {
        if (qev_src_goto_path(q, "/Root/OutputIntents"))
            icc_read_intents(ctx, "/Root/OutputIntents[%d]", -1);
        if (ctx->props->version > 199) {
            for (int n = 0; n < ctx->props->pagecount; n++) {
                qev_page *pg = qev_get_page(q, n + 1);
                if (pg == NULL || !qev_src_goto_obj(q, pg->id) || qev_src_ctok(q) != QEV_T_DICTBEG ||
                    !qev_src_search_dict(q, "OutputIntents"))
                    continue;
                icc_read_intents(ctx, "pages[%d]/OutputIntents[%d]", n);
            }
        }
        icc_read_colorspaces(ctx);
    }
    if (VKC_CATCH(core)) {
        if (ctx->rctx != NULL)
            for (int i = krux_cs_count(ctx->rctx) - 1; i >= 0; i--) krux_cs_set_iccprofileid(ctx->rctx, i, -1);
        iccs_drop(ctx);
        vkc_rethrow(core);
    }
}

/* .../iccprofileid of an output intent: the list index from the path map. */
static void icc_lookup(krux_ev *ev)
{
    qev_krux *ctx = ev->ctx;
    krux_iccp_init(ctx);
    krux_iccmap::node *node;
    const char *key = ev->path;
    if (!vkc_rbmap_find(ctx->iccmap, &node, &key)) {
        ev_none(ev);
        return;
    }
    ev_number(ev, node->value);
}

static const char *icc_checksum(qev_krux *ctx, krux_icc *r)
{
    if (r->checksum == NULL) {
        static const char hex[] = "0123456789ABCDEF";
        char text[33];
        for (int i = 0; i < 16; i++) {
            text[2 * i] = hex[r->id[i] >> 4];
            text[2 * i + 1] = hex[r->id[i] & 15];
        }
        text[32] = 0;
        r->checksum = vkc_strdup(ctx->core, text);
    }
    return r->checksum;
}

static void resolve_iccprofiles(krux_ev *ev, const char *p)
{
    qev_krux *ctx = ev->ctx;
    krux_iccp_init(ctx);
    int n = vkc_vtr_size(ctx->iccs);
    int64_t i = pso_element(ev, &p, n);
    if (i < 0) return;
    krux_icc *r = &vkc_vtr_at(ctx->iccs, (int) i, krux_icc);
    if (pseudo_key(p, "errormessage", NULL))
        ev_string(ev, r->errmsg != NULL ? r->errmsg : "");
    else if (pseudo_key(p, "iccversion", NULL))
        ev_string(ev, r->version != NULL ? r->version : "");
    else if (pseudo_key(p, "profilename", NULL))
        ev_string(ev, r->name != NULL ? r->name : "");
    else if (pseudo_key(p, "checksum", NULL))
        ev_string(ev, icc_checksum(ctx, r));
    else if (pseudo_key(p, "profilecs", NULL))
        ev_text(ev, KRUX_T_STRING, r->cs, strnlen(r->cs, 4));
    else if (pseudo_key(p, "deviceclass", NULL))
        ev_text(ev, KRUX_T_STRING, r->devclass, strnlen(r->devclass, 4));
    else if (pseudo_key(p, "embedded", NULL))
        ev_bool(ev, r->embedded);
    else if (pseudo_key(p, "fromCIE", NULL))
        ev_bool(ev, r->fromcie);
    else if (pseudo_key(p, "toCIE", NULL))
        ev_bool(ev, r->tocie);
    else
        ev_none(ev);
}

/* ===================================================================== */
/* The evaluator                                                           */
/* ===================================================================== */

/* A path from the trailer (step n): the open action's page, the ICC
 * profile map, or the reader's path navigation. */
static void resolve_pdfpath(krux_ev *ev)
{
    qev *q = ev->q;
    const char *path = ev->path;
    size_t len = strlen(path);
    if (strcmp(path, "/Root/destpage") == 0) {
        int page = 1;
        if (qev_src_goto_path(q, "/Root/OpenAction")) page = get_dest_page2(ev->ctx);
        ev_number(ev, page);
        return;
    }
    if (len > 34 && strncmp(path, "/Root/OutputIntents[", 20) == 0 &&
        strcmp(path + len - 12, "iccprofileid") == 0) {
        icc_lookup(ev);
        return;
    }
    /* from the trailer; "//" (an empty key of the trailer) has no form as
     * a path from a value and stays with the reader */
    int found = path[1] != '/' ? qev_src_go_trailer(q) && follow_path(ev->ctx, path + 1)
                               : qev_src_goto_path(q, path);
    if (!found) ev_none(ev);
}

/* The pseudo arrays that follow the name trees in the resolution order,
 * each recognised by the first characters of the path. */
static const struct {
    const char *name;
    void (*resolve)(krux_ev *ev, const char *rest);
} krux_lists[] = {
    {"bookmarks", resolve_bookmarks}, {"fields", resolve_fields},
    {"signaturefields", resolve_sigfields}, {"articles", resolve_articles},
    {"iccprofiles", resolve_iccprofiles},
};

static void krux_resolve(krux_ev *ev)
{
    qev_krux *ctx = ev->ctx;
    const char *path = ev->path;
    if (resolve_simple(ev) || resolve_recipients(ev)) return;
    if (ctx->mode == KRUX_MODE_MINIMUM) qev_error(ev->q, 4520, path, NULL);
    if (strncmp(path, "objects", 7) == 0) {
        resolve_objects(ev, path + 7);
        return;
    }
    if (strncmp(path, "pages", 5) == 0) {
        resolve_pages(ev, path + 5);
        return;
    }
    for (int i = 0; i < KRUX_NTSLOTS; i++) {
        size_t n = strlen(nt_psos[i].pso);
        if (strncmp(path, nt_psos[i].pso, n) == 0) {
            resolve_names(ev, i, path + n);
            return;
        }
    }
    if (strcmp(path, "names") == 0) {
        krux_set_pso_props(ev, KRUX_T_DICT, 0);
        return;
    }
    for (const auto &l : krux_lists) {
        size_t n = strlen(l.name);
        if (strncmp(path, l.name, n) == 0) {
            l.resolve(ev, path + n);
            return;
        }
    }
    for (int r = 0; krux_reslists[r] != NULL; r++)
        if (strncmp(path, krux_reslists[r], strlen(krux_reslists[r])) == 0) {
            resolve_reslist(ev, r, path + strlen(krux_reslists[r]), -1);
            return;
        }
    if (*path == '/') {
        resolve_pdfpath(ev);
        return;
    }
    ev_none(ev);
}

/* ---- stream data ---- */

/* Reads the stream s into the stream buffer (closing s); 4544 beyond 2 GB. */
static void load_istr(qev_krux *ctx, qev_istr *s)
{
    vkc_core *core = ctx->core;
    vkc_bs *bs = ctx->streambuf;
    uint64_t est = qev_istr_estimate_length(s);
    VKC_TRY(core) { vkc_bs_rewrite2(bs, est < KRUX_PRESIZE_MAX ? (size_t) est : KRUX_PRESIZE_MAX, 1.2f); }
    if (VKC_CATCH(core)) {
        qev_istr_close(s);
        vkc_rethrow(core);
    }
    read_istr(ctx, s, bs);
    size_t shrunk = vkc_bs_shrink(bs);
    vkc_logg_cond(core, 3, VKC_LC_KRUX,
                  "\t\tloaded stream: estimated size %lu shrink size %lu actual size %lu\n",
                  (unsigned long) est, (unsigned long) shrunk, (unsigned long) bs->len);
}

/* The stream at the current dictionary (krux_load_stream). */
static void krux_load_stream(krux_ev *ev, krux_result *r)
{
    qev_krux *ctx = ev->ctx;
    vkc_bs *bs = ctx->streambuf;
    vkc_bs_rewrite(bs);
    int flags = QEV_ISTR_KEEP_UNSUPPORTED | ((ev->flags & KRUX_F_KEEPFILTER) ? QEV_ISTR_STOP_BEFORE : 0);
    qev_istr *s = qev_istr_open(ev->q, flags);
    if (s != NULL) load_istr(ctx, s);
    if ((ev->flags & KRUX_F_CONVERT) && bs->len > 0) {
        int outlen = 0;
        char *text = vkc_get_pdfstring(ctx->core, vkc_bs_get_cptr(bs), (int) bs->len, VKC_TF_UTF8,
                                       ev->q->strconv_flags, &outlen);
        vkc_bs_rewrite(bs);
        if (text != NULL) {
            vkc_bs_write(bs, text, (size_t) outlen);
            vkc_free(ctx->core, text);
        }
    }
    r->number = (double) bs->len;
    r->text = bs->len > 0 ? vkc_bs_get_cptr(bs) : NULL;
}

/* All content streams of a page as one (krux_load_contents). */
static void krux_load_contents(krux_ev *ev, krux_result *r)
{
    qev_krux *ctx = ev->ctx;
    vkc_bs *bs = ctx->streambuf;
    vkc_bs_rewrite(bs);
    int unsupported = 0;
    qev_istr *s = qev_istr_contents(ev->q, &ev->contents, &unsupported, 0);
    if (s != NULL) load_istr(ctx, s);
    r->number = (double) bs->len;
    r->text = bs->len > 0 ? vkc_bs_get_cptr(bs) : NULL;
}

/* ---- typing and answering ---- */

static void result_text(krux_ev *ev, const char *text, size_t len)
{
    krux_result *r = ev->res;
    if (ev->request == KRUX_REQ_STREAM) {
        vkc_bs *bs = ev->ctx->streambuf;
        vkc_bs_rewrite(bs);
        if (text != NULL) vkc_bs_write(bs, text, len);
        r->text = len > 0 ? vkc_bs_get_cptr(bs) : NULL;
    } else if (ev->request == KRUX_REQ_STRING && text != NULL) {
        r->text = ring_text(ev->ctx, (ev->flags & KRUX_F_LOOKUP) != 0, text, len);
    }
}

static void result_decimal(krux_ev *ev, int64_t v)
{
    char digits[24];
    snprintf(digits, sizeof digits, "%lld", (long long) v);
    ev->res->number = (double) v;
    result_text(ev, digits, strlen(digits));
}

static int is_composite(int type)
{
    return type == KRUX_T_ARRAY || type == KRUX_T_DICT || type == KRUX_T_STREAM ||
           type == KRUX_T_FSTREAM;
}

static int reported_type(int type)
{
    return type == KRUX_T_CONTENTS ? KRUX_T_STREAM : type == KRUX_T_COUNT ? KRUX_T_NUMBER : type;
}

/* Prefix answers (step 8, by prefix). */
static void finish_prefix(krux_ev *ev, int type)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    krux_result *r = ev->res;
    r->type = reported_type(type);
    switch (ev->prefix) {
    case KRUX_P_TYPE: {
        const char *name = qev_krux_get_type_str(type);
        r->number = reported_type(type);
        result_text(ev, name, strlen(name));
        return;
    }
    case KRUX_P_LENGTH:
        if (ev->answered)
            result_decimal(ev, type == KRUX_T_COUNT ? (int64_t) ev->number : 0);
        else if (type == KRUX_T_ARRAY)
            result_decimal(ev, array_length(q));
        else if (type == KRUX_T_DICT)
            result_decimal(ev, qev_src_dict_length(q));
        else
            r->number = 0;
        return;
    case KRUX_P_OBJECTID:
        if (ev->answered) qev_error(q, 4526, "objectid:", ev->path);
        result_decimal(ev, type == KRUX_T_NULL ? -1 : qev_src_curr_id(q));
        return;
    default:
        if (ev->answered) qev_error(q, 4526, "kruxid:", ev->path);
        if (type == KRUX_T_NULL)
            result_decimal(ev, -1);
        else if (is_composite(type))
            result_decimal(ev, qev_krux_getid(ctx));
        else
            qev_error(q, 4528, ev->path, qev_krux_get_type_str(type));
    }
}

static int type_allowed(int request, int type)
{
    switch (request) {
    case KRUX_REQ_NUMBER:
        return type == KRUX_T_BOOLEAN || type == KRUX_T_NUMBER || type == KRUX_T_COUNT;
    case KRUX_REQ_STRING:
        return type == KRUX_T_BOOLEAN || type == KRUX_T_NUMBER || type == KRUX_T_NAME ||
               type == KRUX_T_STRING;
    default:
        return type == KRUX_T_STRING || type == KRUX_T_STREAM || type == KRUX_T_FSTREAM ||
               type == KRUX_T_CONTENTS;
    }
}

/* Restricted mode (step 9): 0 when the object may not be handed out
 * through the exported interface.  Page contents are refused like the
 * other streams where /P forbids content extraction: the user password
 * alone must not give them away. */
static int restricted_ok(krux_ev *ev, int type, int *errnum)
{
    qev_krux *ctx = ev->ctx;
    const qev_props *p = ctx->props;
    if (!(ev->flags & KRUX_F_API) || ctx->mode != KRUX_MODE_RESTRICTED || ev->permitted) return 1;
    int plain = p->plainmeta || (p->permissions & KRUX_PERM_EXTRACT) != 0;
    if (type == KRUX_T_STRING && !ev->answered) {
        const char *path = ev->path;
        int info = strncmp(path, "/Info/", 6) == 0 || strncmp(path, "/Info[", 6) == 0 ||
                   strcmp(path, "/Root/Lang") == 0;
        *errnum = 4522;
        return info && plain;
    }
    if (type == KRUX_T_STREAM || type == KRUX_T_FSTREAM) {
        *errnum = 4524;
        return plain && p->metadata_id > 0 && qev_src_curr_id(ev->q) == p->metadata_id;
    }
    if (type == KRUX_T_CONTENTS) {
        *errnum = 4524;
        return (p->permissions & KRUX_PERM_EXTRACT) != 0;
    }
    return 1;
}

static void finish_value(krux_ev *ev, int type)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    krux_result *r = ev->res;
    r->type = reported_type(type);
    switch (type) {
    case KRUX_T_BOOLEAN: {
        int b = ev->answered ? ev->number != 0 : qev_src_ctok(q) == QEV_T_TRUE;
        r->number = b;
        result_text(ev, b ? "true" : "false", b ? 4 : 5);
        break;
    }
    case KRUX_T_NUMBER:
    case KRUX_T_COUNT:
        if (ev->answered) {
            char text[64];
            snprintf(text, sizeof text, "%g", ev->number);
            r->number = ev->number;
            if (ev->request != KRUX_REQ_NUMBER) result_text(ev, text, strlen(text));
        } else {
            r->number = qev_src_rval(q);
            if (ev->request != KRUX_REQ_NUMBER) result_text(ev, qev_src_sval(q), qev_src_sval_len(q));
        }
        break;
    case KRUX_T_NAME:
    case KRUX_T_STRING:
        if (ev->answered) {
            vkc_bs *a = ctx->answer;
            r->number = (double) a->len;
            result_text(ev, ev->hastext ? vkc_bs_get_cptr(a) : NULL, a->len);
        } else if (ev->request == KRUX_REQ_STREAM && !(ev->flags & KRUX_F_CONVERT) &&
                   type == KRUX_T_STRING) {
            r->number = (double) qev_src_sval_len(q);
            result_text(ev, qev_src_sval(q), qev_src_sval_len(q));
        } else {
            size_t len = 0;
            const char *text = qev_src_sval_native(q, &len);
            r->number = (double) len;
            result_text(ev, text, len);
        }
        break;
    case KRUX_T_STREAM:
    case KRUX_T_FSTREAM:
        krux_load_stream(ev, r);
        break;
    case KRUX_T_CONTENTS:
        krux_load_contents(ev, r);
        break;
    default:
        vkc_assert_failed(ev->core, VKC_UNIT, __LINE__);
    }
}

/* Typing (step 8), prefixes and values (steps 8 and 9). */
static void krux_finish(krux_ev *ev)
{
    qev_krux *ctx = ev->ctx;
    qev *q = ev->q;
    krux_result *r = ev->res;
    int type;
    if (ev->answered) {
        type = ev->type;
    } else if (ev->forced_null) {
        type = KRUX_T_NULL;
    } else {
        type = token_type(q);
        if (type >= 0) {
            qev_src_get_loc(q, &r->location);
        } else if (ev->prefix != KRUX_P_NONE) {
            type = KRUX_T_NULL;
        } else if (ev->flags & KRUX_F_QUIET) {
            r->type = -1;
            return;
        } else {
            qev_error(q, 4506, ev->path, NULL);
        }
    }
    ctx->lastloc = r->location;
    if (ev->prefix != KRUX_P_NONE) {
        finish_prefix(ev, type);
        return;
    }
    if ((ev->flags & KRUX_F_QUIET) && (((ev->flags & KRUX_F_ARRAY) && type == KRUX_T_ARRAY) ||
                                       ((ev->flags & KRUX_F_DICT) && type == KRUX_T_DICT))) {
        r->type = type;
        return;
    }
    if (!type_allowed(ev->request, type)) {
        if (ev->flags & KRUX_F_QUIET) {
            r->type = -1;
            return;
        }
        vkc_error(ev->core, 4512, qev_krux_get_type_str(type), ev->path,
                  krux_request_names[ev->request], fname(ctx));
    }
    int errnum = 0;
    if (!restricted_ok(ev, type, &errnum)) {
        if (ev->flags & KRUX_F_QUIET) {
            r->type = -1;
            return;
        }
        qev_error(q, errnum, ev->path, NULL);
    }
    finish_value(ev, type);
}

static int prefix_code(const char *path)
{
    for (int p = KRUX_P_LENGTH; p <= KRUX_P_TYPE; p++)
        if (strncmp(path, krux_prefix_names[p], strlen(krux_prefix_names[p])) == 0) return p;
    return KRUX_P_NONE;
}

/* One evaluation: expands the path (or takes the object at loc), resolves,
 * types and answers it. */
static void krux_do_get_obj(qev_krux *ctx, int request, krux_result *res, int flags,
                            const qev_fileloc *loc, const char *fmt, krux_values *vals)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    res->type = -1;
    res->number = 0;
    res->text = NULL;
    qev_src_loc_reset(&res->location);
    krux_ev ev;
    memset(&ev, 0, sizeof ev);
    ev.ctx = ctx;
    ev.q = q;
    ev.core = core;
    ev.request = request;
    ev.flags = flags;
    ev.res = res;
    ev.full = ev.path = "";
    if (loc != NULL) {
        if (!qev_src_loc_valid(loc)) {
            qev_src_make_null(q);
        } else {
            qev_src_set_loc(q, loc);
        }
        krux_finish(&ev);
        return;
    }
    char buf[KRUX_PATHBUF];
    size_t n = expand_path(buf, KRUX_PATHLIMIT - 1, fmt, vals);
    if (n > KRUX_PATHLIMIT - 1) qev_error(q, 4530, vkc_errprintf(core, "%d", KRUX_PATHLIMIT), NULL);
    if (n == 0) qev_error(q, 4500, NULL, NULL);
    vkc_logg_cond(core, 2, VKC_LC_KRUX, "(\"%s\")\n", buf);
    ev.full = buf;
    ev.prefix = prefix_code(buf);
    ev.path = buf + strlen(krux_prefix_names[ev.prefix]);
    if (ev.prefix != KRUX_P_NONE && (flags & KRUX_F_QUIET)) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    if (ev.prefix != KRUX_P_NONE && request == KRUX_REQ_STREAM) qev_error(q, 4516, buf, NULL);
    if (*ev.path == 0) qev_error(q, 4502, buf, NULL);
    if (ev.prefix == KRUX_P_LENGTH) res->number = 0;
    ctx->page_error = 0;
    VKC_TRY(core) { krux_resolve(&ev); }
    if (VKC_CATCH(core)) {
        if (ctx->page_error || !qev_krux_is_parsing_exception(core)) vkc_rethrow(core);
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        ev.answered = 0;
        ev.forced_null = 1;
        qev_src_make_null(q);
    }
    krux_finish(&ev);
}

/* Every getter's evaluation: string decryption on before and after (a
 * pseudo object may switch it off). */
static void krux_get_obj(qev_krux *ctx, int request, krux_result *res, int flags,
                         const qev_fileloc *loc, const char *fmt, krux_values *vals)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    if (q == NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    qev_src_enable_crypt(q);
    VKC_TRY(core) { krux_do_get_obj(ctx, request, res, flags, loc, fmt, vals); }
    if (VKC_CATCH(core)) {
        qev_src_enable_crypt(q);
        vkc_rethrow(core);
    }
    qev_src_enable_crypt(q);
}

/* ===================================================================== */
/* Getters                                                                 */
/* ===================================================================== */

/* One request with the values of a value list (read from a copy, so that
 * the caller's list stays usable). */
static void vrequest(qev_krux *ctx, int request, krux_result *r, int flags, const char *path,
                     va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    krux_values v = {&aq, NULL, 0};
    krux_get_obj(ctx, request, r, flags, NULL, path, &v);
    va_end(aq);
}

double qev_krux_vgetnum(qev_krux *ctx, const char *path, va_list ap)
{
    vkc_core *core = ctx->core;
    vkc_logg_cond(core, 2, VKC_LC_KRUX, "\tkrux_getnum");
    krux_result r;
    vrequest(ctx, KRUX_REQ_NUMBER, &r, 0, path, ap);
    vkc_logg_cond(core, 2, VKC_LC_KRUX, "\t= %g\n", r.number);
    return r.number;
}

double qev_krux_getnum(qev_krux *ctx, const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    double v = qev_krux_vgetnum(ctx, path, ap);
    va_end(ap);
    return v;
}

static const char *vgetstr(qev_krux *ctx, int flags, const char *path, va_list ap)
{
    vkc_core *core = ctx->core;
    vkc_logg_cond(core, 2, VKC_LC_KRUX, "\tkrux_getstr");
    krux_result r;
    vrequest(ctx, KRUX_REQ_STRING, &r, flags, path, ap);
    vkc_logg_cond(core, 2, VKC_LC_KRUX, "\t= \"%s\"\n", r.text != NULL ? r.text : "");
    return r.text;
}

const char *qev_krux_vgetstr(qev_krux *ctx, int apiflag, const char *path, va_list ap)
{
    return vgetstr(ctx, apiflag ? KRUX_F_API : 0, path, ap);
}

const char *qev_krux_getstr(qev_krux *ctx, const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    const char *s = vgetstr(ctx, 0, path, ap);
    va_end(ap);
    return s;
}

/* A string request under the reader's original string conversion. */
static const char *vgetstr_orig(qev_krux *ctx, int flags, const char *path, va_list ap)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    const char *volatile s = NULL;
    q->strconv_flags = 1;
    VKC_TRY(core) { s = vgetstr(ctx, flags, path, ap); }
    if (VKC_CATCH(core)) {
        q->strconv_flags = 0;
        vkc_rethrow(core);
    }
    q->strconv_flags = 0;
    return s;
}

const char *qev_krux_getstr_orig(qev_krux *ctx, const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    const char *volatile s = NULL;
    VKC_TRY(ctx->core) { s = vgetstr_orig(ctx, 0, path, ap); }
    if (VKC_CATCH(ctx->core)) {
        va_end(ap);
        vkc_rethrow(ctx->core);
    }
    va_end(ap);
    return s;
}

const char *qev_krux_lookup_str(qev_krux *ctx, const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    const char *volatile s = NULL;
    VKC_TRY(ctx->core) { s = vgetstr(ctx, KRUX_F_LOOKUP, path, ap); }
    if (VKC_CATCH(ctx->core)) {
        va_end(ap);
        vkc_rethrow(ctx->core);
    }
    va_end(ap);
    return s;
}

const char *qev_krux_lookup_str_orig(qev_krux *ctx, const char *path, ...)
{
    va_list ap;
    va_start(ap, path);
    const char *volatile s = NULL;
    VKC_TRY(ctx->core) { s = vgetstr_orig(ctx, KRUX_F_LOOKUP, path, ap); }
    if (VKC_CATCH(ctx->core)) {
        va_end(ap);
        vkc_rethrow(ctx->core);
    }
    va_end(ap);
    return s;
}

const char *qev_krux_vgetstream(qev_krux *ctx, int *length, int apiflag, const char *options,
                                const char *path, va_list ap)
{
    vkc_core *core = ctx->core;
    if (length != NULL) *length = 0;
    vkc_resopt *list = vkc_parse_optionlist(core, options, krux_getstream_options, 1);
    int keepfilter = 0, convert = 0;
    vkc_get_optvalues("keepfilter", list, &keepfilter, NULL);
    vkc_get_optvalues("convert", list, &convert, NULL);
    vkc_cleanup_optionlist(core, list);
    int flags = (apiflag ? KRUX_F_API : 0) | (keepfilter ? KRUX_F_KEEPFILTER : 0) |
                (convert == 1 ? KRUX_F_CONVERT : 0);
    vkc_logg_cond(core, 2, VKC_LC_KRUX, "\tkrux_getstream");
    krux_result r;
    vrequest(ctx, KRUX_REQ_STREAM, &r, flags, path, ap);
    vkc_logg_cond(core, 2, VKC_LC_KRUX, "\tlen = %d\n", (int) r.number);
    if (length != NULL) *length = (int) r.number;
    return r.text;
}

const char *qev_krux_getstream(qev_krux *ctx, int *length, const char *options, const char *path,
                               ...)
{
    va_list ap;
    va_start(ap, path);
    const char *s = qev_krux_vgetstream(ctx, length, 0, options, path, ap);
    va_end(ap);
    return s;
}

static void get_locked(qev_krux *ctx, int request, krux_result *r, const qev_fileloc *loc)
{
    krux_values v = {NULL, NULL, 1};
    krux_get_obj(ctx, request, r, 0, loc != NULL ? loc : &ctx->lastloc, "", &v);
}

double qev_krux_get_locked_num(qev_krux *ctx, const qev_fileloc *loc, const char *, ...)
{
    krux_result r;
    get_locked(ctx, KRUX_REQ_NUMBER, &r, loc);
    return r.number;
}

const char *qev_krux_get_locked_str(qev_krux *ctx, const qev_fileloc *loc, const char *, ...)
{
    krux_result r;
    get_locked(ctx, KRUX_REQ_STRING, &r, loc);
    return r.text;
}

int qev_krux_getnum_array(qev_krux *ctx, int count, double *values, const char *path, ...)
{
    vkc_core *core = ctx->core;
    qev *q = ctx->reader;
    krux_result r;
    va_list ap;
    va_start(ap, path);
    krux_values v = {&ap, NULL, 0};
    krux_get_obj(ctx, KRUX_REQ_NUMBER, &r, KRUX_F_QUIET | KRUX_F_ARRAY, NULL, path, &v);
    va_end(ap);
    if (r.type != KRUX_T_ARRAY) return 0;
    volatile int ok = 1;
    VKC_TRY(core)
    {
        for (int i = 0; i < count && ok; i++) {
            qev_src_set_loc(q, &r.location);
            if (!qev_src_search_arr(q, i) || !qev_isnumber(qev_src_ctok(q)))
                ok = 0;
            else
                values[i] = qev_src_rval(q);
        }
    }
    if (VKC_CATCH(core)) {
        vkc_check_rethrow(core);
        return 0;
    }
    return ok;
}

static const char *cfp_path(const char *path, const char *firstvalue)
{
    if (path == NULL) return "";
    if (strcmp(path, "%s") == 0) path = firstvalue != NULL ? firstvalue : "";
    if (strncmp(path, krux_bom, 3) == 0) path += 3;
    return path;
}

int qev_krux_get_cfp_number(int major, int minor, int revision, double *value, const char *path,
                            const char *firstvalue)
{
    path = cfp_path(path, firstvalue);
    if (strcmp(path, "major") == 0)
        *value = major;
    else if (strcmp(path, "minor") == 0)
        *value = minor;
    else if (strcmp(path, "revision") == 0)
        *value = revision;
    else if (strcmp(path, "kruxinterface") == 0)
        *value = KRUX_INTERFACE_VERSION;
    else
        return 0;
    return 1;
}

int qev_krux_get_cfp_string(const char *version, const char **text, const char *path,
                            const char *firstvalue)
{
    path = cfp_path(path, firstvalue);
    if (strcmp(path, "version") != 0) return 0;
    *text = version;
    return 1;
}

/* ===================================================================== */
/* Facts the reader asks                                                   */
/* ===================================================================== */

static int is_reference_level(int pdfx)
{
    return pdfx == QEV_PDFX_4P || pdfx == QEV_PDFX_5N || pdfx == QEV_PDFX_5PG ||
           pdfx == QEV_PDFX_6N || pdfx == QEV_PDFX_6P;
}

int QEV_outprof_type(qev *q, qev_krux *krux, const char *path, int *ncomponents)
{
    if (ncomponents != NULL) *ncomponents = 0;
    int pdfx = 0;
    qev_src_get_pdfx(q, &pdfx);
    if (is_reference_level(pdfx)) {
        if (qev_krux_getnum(krux, "type:%s[0]/DestOutputProfileRef", path) != KRUX_T_DICT) return 1;
        int64_t id = (int64_t) qev_krux_getnum(krux, "kruxid:%s[0]/DestOutputProfileRef", path);
        qev_krux_go_object(krux, NULL, id);
        if (!qev_src_search_dict(q, "ProfileCS")) qev_error(q, 4366, "ProfileCS", "output profile");
        size_t len = 0;
        const char *cs = qev_src_eat_string(q, &len);
        int type = 0, n = 0;
        if (len == 4 && memcmp(cs, "GRAY", 4) == 0) {
            type = 2;
            n = 1;
        } else if (len == 4 && memcmp(cs, "RGB ", 4) == 0) {
            type = 3;
            n = 3;
        } else if (len == 4 && memcmp(cs, "CMYK", 4) == 0) {
            type = 4;
            n = 4;
        } else if (len == 4 && memcmp(cs + 1, "CLR", 3) == 0 &&
                   ((cs[0] >= '2' && cs[0] <= '9') || (cs[0] >= 'A' && cs[0] <= 'F'))) {
            type = 5;
            n = cs[0] <= '9' ? cs[0] - '0' : cs[0] - 'A' + 10;
        } else {
            qev_error(q, 4394, vkc_errprintf(q->core, "%.*s", (int) len, cs), NULL);
        }
        if (ncomponents != NULL) *ncomponents = n;
        return type;
    }
    int t = (int) qev_krux_getnum(krux, "type:%s[0]/DestOutputProfile", path);
    if (t != KRUX_T_STREAM && t != KRUX_T_FSTREAM)
        return qev_krux_getnum(krux, "type:%s[0]/OutputConditionIdentifier", path) == KRUX_T_STRING ? 4 : 1;
    int64_t id = (int64_t) qev_krux_getnum(krux, "kruxid:%s[0]/DestOutputProfile", path);
    qev_krux_go_object(krux, NULL, id);
    if (!qev_src_search_dict(q, "N")) qev_error(q, 4366, "N", "output profile");
    switch (qev_src_eat_int(q)) {
    case 1: return 2;
    case 3: return 3;
    case 4: return 4;
    default: qev_error(q, 4370, NULL, NULL);
    }
}

int QEV_doc_outprof_type(qev *q, qev_krux *krux, int *ncomponents)
{
    return QEV_outprof_type(q, krux, "/Root/OutputIntents", ncomponents);
}

int qev_krux_iccp_x5n_oi_checksum_equal(qev_krux *krux, const unsigned char *profileid)
{
    static const char path[] = "/Root/OutputIntents[0]/DestOutputProfileRef/iccprofileid";
    if (qev_krux_getnum(krux, "type:%s", path) != KRUX_T_NUMBER) return 0;
    int index = (int) qev_krux_getnum(krux, "%s", path);
    if (krux->iccs == NULL || index < 0 || index >= vkc_vtr_size(krux->iccs)) return 0;
    return memcmp(vkc_vtr_at(krux->iccs, index, krux_icc).id, profileid, 16) == 0;
}

/* Size of the path buffer of the transparency walk. */
#define KRUX_PG_PATHSIZE 4100

int qev_pg_has_transparency(qev *q, qev_krux *krux, int n, int annotations)
{
    char path[KRUX_PG_PATHSIZE];
    int len = snprintf(path, sizeof path, "pages[%d]", n);
    return qev_check_resources_for_transparency(q, krux, annotations, path, (unsigned) len, 'A');
}

static int is_x_ncolorant(int level)
{
    return level == QEV_PDFX_5N || level == QEV_PDFX_6N;
}

int qev_check_consistency(qev *q, qev_krux *krux, int n, const char *suffix,
                          const qev_outsettings *s)
{
    vkc_core *core = q->core;
    VKC_ASSERT(core, !(is_x_ncolorant(s->pdfx) && s->ncolorant == NULL));
    qev_infacts in;
    memset(&in, 0, sizeof in);
    in.version = QEV_get_fullversion(q);
    qev_src_get_pdfa(q, &in.pdfa);
    qev_src_get_pdfua(q, &in.pdfua);
    qev_src_get_pdfx(q, &in.pdfx);
    in.proftype = 1;
    if (s->proftype != 0 && krux != NULL) {
        in.proftype = QEV_doc_outprof_type(q, krux, NULL);
        if (is_x_ncolorant(s->pdfx) && in.pdfx != 0 && in.proftype != 1)
            in.ncolorant_eq = qev_krux_iccp_x5n_oi_checksum_equal(krux, s->ncolorant);
    }
    return qev_check_consistency_facts(core, &in, s, n, suffix, qev_src_fname(q));
}
