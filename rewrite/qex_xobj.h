/* Page templates: turns a page of an input document into a form XObject of
 * an output document (content, resources and geometry of the page), for the
 * appearance of a visible signature field.  The objects the form refers to
 * are copied through a copy plan of that input.  Implemented in
 * qex_xobj.cpp; calls the object copier (qex_copy.h), the copy plan, the
 * page tree (qex_page.h), the reader's input streams and the writer. */
#ifndef QEX_XOBJ_H
#define QEX_XOBJ_H

#include <stdint.h>

#include "vkc.h"
#include "vkx_output.h"
#include "qev.h"
#include "qex_page.h"
#include "qex_plan.h"

/* Options of one template. */
typedef struct qev_xobj_options_s {
    vkc_compatibility srcversion; /* version of the document the page comes from (100) */
    double extrarot;              /* extra rotation in degrees: 0, -90, -180, -270 (0) */
    int boxtype;                  /* page box, QEV_BOX_* (QEV_BOX_VISIBLE) */
    int boxflags;                 /* no flags defined (0) */
    int singlestream;             /* one content stream may be copied as it is (1) */
} qev_xobj_options;

/* Sets the defaults. */
void qev_init_xobj_options(qev_xobj_options *opts);

/* Writes page pg of the plan's input as a new form XObject into out and
 * copies the objects it refers to; returns the form's object number.  The
 * plan's pending-copy list must be empty.  Raises on every failure (4302
 * for a missing page record or unreadable contents, 4306 for a content
 * stream of several parts with an unsupported filter, 4348, 4350). */
int64_t qev_xobj_make(qex_plan *plan, vkc_output *out, qev_page *pg, const qev_xobj_options *opts);

/* Raises 4306 when filter is none of the filters whose data a joined
 * content stream can decode. */
void qev_xobj_check_filter(qev *q, const char *filter);

/* The page object pageid of the plan's input as a form XObject of out: its
 * number, or -1 with the message recorded.  On failure the output numbers
 * given to objects still waiting on the pending-copy list are marked free
 * again.  Errors that are never swallowed (memory, interruption, time
 * limit) are raised. */
int64_t QEV_make_template(qex_plan *plan, vkc_output *out, int64_t pageid,
                          const qev_xobj_options *opts);

#endif
