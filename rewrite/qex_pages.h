/* Writer of the page tree's cached Pages nodes: a node the reader has parsed
 * (and may have changed by inserting pages) is written from its cached form,
 * its own inheritable entries copied from the input.  Implemented in
 * qex_pages.cpp; calls the page tree (qex_page.h), the object copier and the
 * writer (vkx_output.h). */
#ifndef QEX_PAGES_H
#define QEX_PAGES_H

#include "qev.h"
#include "qex_page.h"
#include "qex_plan.h"
#include "vkx_output.h"

/* Writes a cached Pages node of the plan's input (mode: the copier's
 * reference mode, 1 or 2; the caller has begun the object). */
void qev_write_pages_node(qex_plan *plan, qev_page *node, vkc_output *out, int mode);

/* The page that the catalog's /Pages names itself stands under the Pages
 * root the reader made over it (qev_pg_made_root): a full rewrite writes
 * that root as the page's /Parent, whatever the file says; and a page
 * that carries /Kids or /Count is written without them, and one typed
 * /Pages as /Type/Page, so that no reader takes it for a Pages node.  At a
 * key of page object id's dictionary, qev_page_skip_key passes over an
 * entry so replaced or left out (1; a /Type replaced is written to out)
 * and leaves any other key (0); qev_page_put_parent writes the /Parent in
 * its place.  An incremental update (mode 0) keeps the file's tree as it
 * stands. */
int qev_page_skip_key(qev *q, vkc_output *out, int64_t id, int mode);
void qev_page_put_parent(qex_plan *plan, vkc_output *out, int64_t id, int mode);
/* At a key of the catalog: a /Pages entry that names the page under a made
 * root is written as a reference to that root (1), any other key is left
 * (0). */
int qev_catalog_put_pages(qex_plan *plan, vkc_output *out, int mode);
/* Writes page object id with its entries so replaced or left out, when it
 * stands under a made root or carries /Kids or /Count and is no stream (1;
 * the caller has begun the object), else writes nothing (0). */
int qev_write_mended_page(qex_plan *plan, vkc_output *out, int64_t id, int mode);
/* Writes Pages node id as the file has it, but for its kids written in
 * place, each named by the number its place keeps and written as an
 * object of its own, and for its /Parent when it is such a kid itself
 * (the node whose /Kids holds it): a node in place, or any node holding
 * one when the walk at open could not read the tree (a loop), so that the
 * copy writes the same objects whatever was asked before it and as the
 * same tree written with references (1; the caller has begun the object).
 * Nothing for any other object (0). */
int qev_write_file_pages_node(qex_plan *plan, vkc_output *out, int64_t id, int mode);
/* A /Kids array object holding kids written in place (a node written as
 * the file has it names them first, the walk or a lookup may have): writes
 * object id as the array with each such kid named by the number its place
 * keeps, the kid written as an object of its own, as for a /Kids array
 * written in the node itself (1; the caller has begun the object).
 * Nothing for any other object (0). */
int qev_write_kids_object(qex_plan *plan, vkc_output *out, int64_t id, int mode);
/* Whether the copier writes cached Pages node from its cached form
 * (qev_write_pages_node): when the walk at open read the whole tree, and
 * for the root the reader made and a node pages were inserted below.  A
 * node of a tree the walk could not read is written as the file has it
 * (qev_write_file_pages_node or as any object), whatever a lookup read of
 * it, so that the copy is the same whatever was asked before it. */
int qev_pages_node_cached(qev *q, const qev_page *node);
/* An incremental update that writes page id, a kid written in place
 * (qev_src_place_new), as an object of its own writes with it the object
 * that held it: the node, or its /Kids array object, whose /Kids names the
 * page by reference in that place (every other entry as the file has it).
 * A page listed again through a /Kids array object that two nodes name is
 * the one object of that place, as a referenced page listed again is: its
 * holder names the number the page is written as (qev_copy_keep_id), and
 * its /Parent is the node the place was first met under.  Nothing for any
 * other page; 4348 when no object of the file holds the place's /Kids (it
 * lies in a node written in place itself). */
void qev_write_place_holder(qex_plan *plan, vkc_output *out, int64_t id);

#endif
