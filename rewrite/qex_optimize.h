/* Duplicate-object detection for optimized output: objects of an input
 * document that are equal in canonical form are redirected in the reader to
 * the first of them, so that a rewrite writes each only once.  Implemented
 * in qex_optimize.cpp; calls the reader (qev.h, qex_page.h, qex_istream.h),
 * OpenSSL MD5 and the core. */
#ifndef QEX_OPTIMIZE_H
#define QEX_OPTIMIZE_H

#include <stdint.h>

#include "qev.h"

/* mode: the create option optimize (4 page resources and contents, 2 other
 * streams); with lengthflag the stream data lengths are recorded in the
 * reader.  Redirects duplicates to the first equal object and switches
 * redirection on; raises on syntax errors.  Runs before a copy plan of the
 * input is made: the plan's numbers stand for redirected objects. */
void qev_optimize(qev *q, int mode, int lengthflag);
/* Canonical MD5 of object id (at loc when given). */
void qev_digest(qev *q, int64_t id, const qev_fileloc *loc, unsigned char digest[16]);

#endif
