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

#endif
