/* The page tree of an input document: page lookup by number without reading
 * the whole tree, page numbers of object ids, page boxes and the page matrix,
 * and insertion of new pages into the cached tree.  Owns the qev_page
 * records, which live in the reader's object cache.  Implemented in
 * qex_page.cpp; calls the reader's object access (qev.h). */
#ifndef QEX_PAGE_H
#define QEX_PAGE_H

#include <stdint.h>

#include "qev.h"
#include "vkx_output.h"

/* Keys of a page-tree node; the index is the bit of qev_page.flags (present
 * in the node itself).  Bit index + QEV_PGK_INHERITED: the key is inherited
 * from an ancestor (CropBox, MediaBox, Resources, Rotate only). */
enum {
    QEV_PGK_ArtBox = 0,
    QEV_PGK_B = 1,
    QEV_PGK_BleedBox = 2,
    QEV_PGK_Contents = 3,
    QEV_PGK_Count = 4,
    QEV_PGK_CropBox = 5,
    QEV_PGK_Group = 6,
    QEV_PGK_Kids = 7,
    QEV_PGK_MediaBox = 8,
    QEV_PGK_Parent = 9,
    QEV_PGK_Resources = 10,
    QEV_PGK_Rotate = 11,
    QEV_PGK_Thumb = 12,
    QEV_PGK_TrimBox = 13,
    QEV_PGK_Type = 14,
    QEV_PGK_COUNT = 15
};
#define QEV_PGK_INHERITED 15
#define QEV_PGK_BIT(k) (1 << (k))
#define QEV_PGK_IBIT(k) (1 << ((k) + QEV_PGK_INHERITED))
/* In qev_page.flags besides the keys: pages were inserted below the node. */
#define QEV_PG_CHANGED (1 << 30)

/* Bits of qev_page.state. */
#define QEV_PGS_NINHERIT 0x0F   /* number of inherited attributes */
#define QEV_PGS_LEAF 0x10       /* a page (else a Pages node) */
#define QEV_PGS_PLACEHOLDER 0x20 /* only the page number is known */
#define QEV_PGS_ROTSHIFT 6      /* bits 6-7: rotation in quarter turns */
#define QEV_PGS_ROTMASK 0xC0

/* Box types of qev_pg_getbox and qev_pg_matrix. */
#define QEV_BOX_VISIBLE 0
#define QEV_BOX_ART 1
#define QEV_BOX_BLEED 2
#define QEV_BOX_CROP 3
#define QEV_BOX_MEDIA 4
#define QEV_BOX_TRIM 5

/* One kid of a Pages node: its object id, the number of pages below it
 * (1 for a page) and the pages of this kid and the kids before it. */
typedef struct qev_pgkid_s {
    int64_t id;
    int64_t upto;
    int32_t count;
} qev_pgkid;

/* One parsed page-tree node.  rtti is the first field (object cache). */
typedef struct qev_page_s {
    const qev_rtti *rtti;
    int64_t id;
    int64_t parent;           /* -1 for the root */
    int32_t flags;            /* QEV_PGK_BIT / QEV_PGK_IBIT */
    uint8_t state;            /* QEV_PGS_* */
    vkc_rect mediabox;        /* normalised; default 0 0 612 792 */
    int has_cropbox;
    vkc_rect cropbox;         /* normalised and clipped */
    qev_fileloc croploc;
    qev_fileloc medialoc;
    qev_fileloc resloc;       /* own or inherited */
    int32_t count;            /* /Count of a Pages node; 1 for a page */
    int32_t nkids;            /* entries of /Kids */
    int32_t kids_loaded;      /* kids read into kids[] */
    qev_fileloc nextkid;      /* first kid not yet read */
    qev_pgkid *kids;          /* kids read so far plus inserted kids */
    int32_t kids_cap;
    int32_t kids_used;        /* entries of kids[] in use */
    int32_t kids_summed;      /* kids whose upto is current */
    int64_t stamp;            /* mark of the last lookup that entered the node */
    int32_t pgnum;            /* 1-based page number when known, else 0 */
    double height;            /* displayed height and width of the visible */
    double width;             /* box (swapped for 90 and 270 degrees) */
    qev_fileloc grouploc;     /* invalid when none */
    int has_artbox;
    vkc_rect artbox;
    int has_bleedbox;
    vkc_rect bleedbox;
    int has_trimbox;
    vkc_rect trimbox;
    qev_fileloc contentsloc;
    qev_fileloc bloc;         /* invalid when none */
    qev_fileloc thumbloc;     /* invalid when none */
} qev_page;

extern const qev_rtti qev_page_rtti;
extern const qev_rtti qev_pages_rtti;

/* Page n (1-based) of the document, or NULL when there is no such page;
 * stores n as the record's page number.  n < 1 is an internal error; a page
 * tree that loops raises 4389, a path deeper than the walk at open accepts
 * 4388.  The cost does not depend on the lookups made before. */
qev_page *qev_get_page(qev *q, int n);
/* Page count of the page-tree root: the pages the walk at open found (the
 * root's /Count when the walk could not read the tree; 0 when the catalog
 * has no page tree). */
int qev_pg_count(qev *q);
/* At the current entry of the /Kids array of node: 1 with the kid it
 * names in *id (its generation in *gen unless NULL); 0 for an entry that
 * names no node, which every road leaves out alike: null (a reference to
 * an object the file lacks reads so), junk (a number, a string, a name,
 * an array), and the catalog, which is no node of its own tree.  A kid
 * written in place (a dictionary) is named by the number its place keeps
 * (qev_src_place_new), so every road reads, numbers and writes it as the
 * object a reference would name.  Moves behind the entry. */
int qev_pg_kid_at(qev *q, int64_t node, int64_t *id, int *gen);
/* Walks the whole tree once, when the document opens, and returns its page
 * count: every Pages node is cached with all its kids, the number of pages
 * they lead to and their running sums (whatever /Count claims, a count no
 * page count can be or none included), kids that name no page object are
 * left out (warning 4368 says how many), and a page listed again gets an
 * alias number for each later place (qev_src_alias_new).  A Pages node
 * listed twice raises 4369, a catalog that is the tree's root 4385,
 * a path of more Pages nodes than the one depth limit 4388 (with the
 * tree's depth): no road reads such a tree.  A kid written in place is
 * read as the page or Pages node its dictionary makes.  A Pages node below
 * the root that has no /Kids holds the place of one page, which every
 * lookup of it answers with its error (4366), so the kids after it keep
 * their numbers.  A tree the walk cannot follow
 * otherwise (a loop, a root without /Kids) keeps the counts it claims, so
 * that lookups meet the fault as before: the result is then the root's
 * claim, or the pages found before the fault when the claim reaches limit
 * (a count the file cannot hold).
 * *claimed receives the root's /Count (0 when it is no page count). */
int qev_pg_count_pages(qev *q, int limit, int *claimed);
/* The Pages root the reader made when the catalog's /Pages names a page
 * object itself (the root of the page tree then: its only kid is that
 * page, which is its parent), 0 when the file has a Pages root.  The
 * object reads as null from the file: writers write it from its cached
 * record, the catalog's /Pages and the page's /Parent as references to it. */
int64_t qev_pg_made_root(qev *q, int64_t *page);
/* Page number of an object id, -1 when the id is no page.  The first call
 * numbers the whole tree in one pass (qev_pg_loadnums). */
int qev_pg_oid2num(qev *q, int64_t id);
void qev_pg_loadnums(qev *q);
/* 1 when the walk at open read the whole tree and object id is one of its
 * pages (numbered in one pass; never a lookup that could meet a fault). */
int qev_pg_walked_page(qev *q, int64_t id);
/* 1 when the walk at open read the whole tree (every Pages node of it is
 * cached), 0 when it could not (a loop) and the tree is read as the file
 * has it. */
int qev_pg_walked(qev *q);
/* What object id names as a kid: -1 no page object (the object is absent,
 * null or no dictionary), 0 a page, 1 a Pages node, by the one reading of
 * a node's kind that the walk, the lookups and the writers follow. */
int qev_pg_kind(qev *q, int64_t id);
/* The requested box into rect: 1 when the page has it, 0 when another box
 * stands in. */
int qev_pg_getbox(qev *q, vkc_rect *rect, const qev_page *pg, int boxtype);
/* Matrix placing the box (or the given rectangle, whose x and y coordinates
 * are swapped for a total rotation of 90 or 270 degrees) at the origin with
 * the page rotation plus extra degrees applied. */
void qev_pg_matrix(qev *q, vkc_matrix *m, const qev_page *pg, int boxtype, vkc_rect *rect,
                   double extrarot);
/* 0, 90, 180 or 270. */
int qev_pg_get_Rotate(const qev_page *pg);
/* Inserts object id as a new page after page n (before page 1 when n is 0)
 * into the cached tree; returns the id of the Pages node that received it. */
int64_t qev_insert_page(qev *q, int64_t id, int n);

/* The reader stands at an annotation dictionary: 1 when it has a usable
 * normal appearance stream (visible, with a /Rect and a /BBox that keep an
 * area), with the reader left at that stream's dictionary and the
 * normalised /Rect, the stream's /Matrix (identity when absent) and the
 * transformed /BBox filled where asked; else 0, the reason logged. */
int qev_goto_annot_appearance_stream(qev *q, vkc_rect *rect, vkc_matrix *matrix, vkc_rect *tbox);

#endif
