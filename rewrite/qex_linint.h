/* Internals shared by the linearizer's units: the linearizer record, the
 * facts kept per input object (who reaches it, in which part of the file it
 * goes, its output number) and the tables of the output objects.
 * Implemented in qex_linear.cpp (set-up, numbering, writing, file layout),
 * qex_linclass.cpp (classification) and qex_linhint.cpp (hint stream). */
#ifndef QEX_LININT_H
#define QEX_LININT_H

#include <stdint.h>
#include <stdio.h>

#include "qex_linear.h"

/* Facts of one input object (qex_lin_obj.flags). */
#define LIN_F_KNOWN 0x0001     /* the facts of its kind below are known */
#define LIN_F_INT 0x0002       /* an integer object: the copier writes its value in place */
#define LIN_F_PAGELIKE 0x0004  /* a dictionary of /Type /Page */
#define LIN_F_TREEPAGE 0x0008  /* a page of the page tree */
#define LIN_F_STREAM 0x0010
#define LIN_F_PAGESNODE 0x0020 /* a Pages node */
#define LIN_F_ROOT 0x0040      /* the catalog */
#define LIN_F_OUTLINES 0x0080  /* reached from /Outlines */
#define LIN_F_OPENDOC 0x0100   /* reached from a key read when the document opens */
#define LIN_F_OTHERS 0x0200    /* reached from another catalog key or the Info dictionary */
#define LIN_F_FIRSTPAGE 0x0400 /* reached from the first page */
#define LIN_F_NEEDED 0x0800    /* reached only below a page object outside the page tree */
#define LIN_F_ORPHAN 0x1000    /* such a page object, queued for its own walk */
#define LIN_F_XMP 0x2000       /* the metadata stream, replaced by the output packet */
#define LIN_F_MISSING 0x4000   /* no such object in the input: references to it read as null */
#define LIN_F_THREAD 0x8000    /* an article thread; its /I belongs to the thread group */
#define LIN_F_NULL 0x10000     /* an object that is null */

#define LIN_F_USERS \
    (LIN_F_ROOT | LIN_F_OUTLINES | LIN_F_OPENDOC | LIN_F_OTHERS | LIN_F_FIRSTPAGE | LIN_F_NEEDED)

/* Parts of the file (ISO 32000-1 Annex F numbering of the parts). */
#define LIN_P_NONE 0
#define LIN_P_OPEN 4   /* catalog and what the document needs when it opens */
#define LIN_P_FIRST 6  /* the first page and everything it uses */
#define LIN_P_PAGE 7   /* the objects of one other page */
#define LIN_P_SHARED 8 /* objects of two or more other pages */
#define LIN_P_REST 9   /* everything else */

/* Groups of the last part, in the order they are written; outlines,
 * article threads (their information dictionaries), named destinations,
 * Info and page labels get generic hint tables. */
#define LIN_G_NONE 0
#define LIN_G_PAGES 1
#define LIN_G_THUMBS 2
#define LIN_G_OUTLINES 3
#define LIN_G_THREADS 4
#define LIN_G_DESTS 5
#define LIN_G_INFO 6
#define LIN_G_STRUCT 7
#define LIN_G_LABELS 8
#define LIN_G_OTHER 9
#define LIN_NGROUPS 10

/* Output objects that stand for no input object (qex_lin.outid values). */
#define LIN_S_ENCRYPT (-1)
#define LIN_S_INFO (-2)
#define LIN_S_XMPLEN (-3)
#define LIN_S_METADATA (-4) /* a packet for an input without /Metadata */
#define LIN_S_NULL (-5)     /* target of references to numbers the input lacks */
#define LIN_S_LINDICT (-6)
#define LIN_S_HINTLEN (-7)
#define LIN_S_HINT (-8)
#define LIN_S_OUTLINES (-9) /* the catalog's direct outline dictionary */

typedef struct qex_lin_obj_s {
    uint32_t flags;
    uint8_t part;
    uint8_t group;  /* LIN_G_*, from the first catalog key that reached it */
    int32_t page;   /* pages after the first: 0 none, k only page k, -1 several */
    int32_t thumb;  /* thumbnails: 0 none, k only that of page k, -1 several */
    int32_t stamp;  /* the page whose walk reached it last */
    int32_t num;    /* output number, 0 when not written */
} qex_lin_obj;

/* A growable array of 64-bit numbers. */
typedef struct qex_lin_vec_s {
    int64_t *v;
    int64_t n;
    int64_t cap;
} qex_lin_vec;

/* A node of the page tree as the linearizer writes it. */
typedef struct qex_lin_node_s {
    int64_t id;
    int64_t parent;     /* -1 for the root */
    int64_t count;      /* pages below it */
    qex_lin_vec kids;
} qex_lin_node;

/* Position base of a writer: the offset its output will have in the file
 * (as if there were no hint stream). */
typedef struct qex_lin_wctx_s {
    struct qex_lin_s *lin;
    int64_t base;
} qex_lin_wctx;

/* Range of output numbers. */
typedef struct qex_lin_range_s {
    int64_t first;
    int64_t count;
} qex_lin_range;

struct qex_lin_s {
    vkc_core *core;
    qev *q;
    qex_plan *plan;
    const qex_lin_job *job; /* during qex_linearize_output only */

    /* classification */
    int64_t n;              /* the input's cross-reference size */
    qex_lin_obj *objs;
    int npages;
    int64_t *pageid;        /* [1..npages] */
    int64_t *thumbid;       /* [1..npages]: the /Thumb image, 0 none */
    int64_t pagecap;        /* entries of pageid and thumbid */
    qex_lin_node *nodes;    /* the Pages nodes of the page tree */
    int64_t nnodes, capnodes;
    int32_t *nodeof;        /* per input object: its node plus one, 0 none */
    int64_t root_id;
    int64_t pages_id;
    int64_t outlines_id;    /* the /Outlines dictionary, 0 none */
    int outlines_direct;    /* /Outlines is a dictionary in the catalog itself */
    int64_t group_root[LIN_NGROUPS]; /* first object of a group, 0 none */
    int outlines_first;     /* /PageMode /UseOutlines */
    int need_null;
    int need_metadata;      /* a packet without input /Metadata */
    int aes_input;
    qex_lin_vec stack;      /* objects still to visit (see qex_linclass.cpp) */
    qex_lin_vec shared;     /* pairs (page, object) of page-shared candidates */
    qex_lin_vec orphans;    /* page objects outside the page tree */
    struct qev_copy_keys_s *scankeys; /* per nesting level of a scanned value */

    /* numbering */
    int64_t count;          /* the last number given */
    int64_t outcap;         /* entries of the tables below */
    int64_t *outid;         /* [1..count]: input number or LIN_S_* */
    int64_t *offs;          /* [1..count]: offset as if without hint stream */
    int64_t *ends;          /* [1..count]: offset after the object's line end */
    int64_t lindict, hintlen, hint;
    int64_t encrypt, info, xmplen, metadata, nullobj;
    int64_t outlines;       /* the object written for a direct /Outlines, 0 none */
    qex_lin_range p4, p6, p8, group[LIN_NGROUPS];
    int64_t *pagefirst;     /* [1..npages]: number of the page object */
    int64_t *pagecount;     /* [1..npages]: page object and its own objects */
    int64_t *thumbfirst;    /* [1..npages]: number of the thumbnail image, 0 none */
    int64_t *thumbcount;    /* [1..npages] */
    qex_lin_range thumbshared;
    int64_t *pshared;       /* shared identifiers of all pages, after pshared_at */
    int64_t *pshared_at;    /* [1..npages+1]: start of each page's identifiers */

    /* writing */
    vkc_output *front;      /* catalog part and hint stream, in memory */
    vkc_output *rest;       /* from the first page on, into the temporary file */
    qex_lin_wctx fctx, rctx;
    FILE *restfp;
    char *restname;
    int64_t restlen;
    FILE *target;           /* the output file, NULL for in-memory output */
    char *targetname;       /* its name, for the removal after a failure */
    int64_t framelen;       /* header, linearization dictionary, first-page section */
    int64_t hintsize;
    unsigned char *hintdata;
    int64_t hintdatalen;
    char hintkeys[200];     /* the hint stream's /S and the other table offsets */
    unsigned char *result;  /* in-memory output */
    int64_t resultlen;
};

/* ---- qex_linear.cpp ---- */
void qex_lin_vec_push(vkc_core *core, qex_lin_vec *vec, int64_t value);
/* Final offset of output object num (the hint stream counted). */
int64_t qex_lin_final_offset(const qex_lin *lin, int64_t num);

/* ---- qex_linclass.cpp ---- */
/* Keys a Pages node may pass down to its pages. */
int qex_lin_is_inheritable(const char *key);
/* Keys of a page dictionary the page writer writes itself. */
int qex_lin_is_page_own_key(const char *key);
/* Keys of a Pages node the tree writer writes itself or leaves out. */
int qex_lin_is_tree_key(const char *key);
/* Finds the pages, walks the document from the catalog, the Info
 * dictionary and every page, and gives each object reached its part. */
void qex_lin_classify(qex_lin *lin);

/* ---- qex_linhint.cpp ---- */
/* Builds the hint tables from the numbering and the offsets of the written
 * objects into lin->hintdata, and the hint stream's dictionary entries that
 * locate the tables (/S and the others) into lin->hintkeys. */
void qex_lin_make_hints(qex_lin *lin);

#endif
