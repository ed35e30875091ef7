/* Linearized output: the road of an output document whose first page can be
 * shown before the whole file has arrived.  Implemented in qex_linear.cpp;
 * calls the object copier and its plan, the reader, the writer and the
 * core.  This build has no linearizer: a request is refused as an
 * unsupported option (1438) before any output is opened. */
#ifndef QEX_LINEAR_H
#define QEX_LINEAR_H

#include <stddef.h>
#include <stdint.h>

#include "vkc.h"
#include "vkx_output.h"
#include "qev.h"
#include "qex_plan.h"

/* The linearizer's state of one output, kept for in-memory output. */
typedef struct qex_lin_s qex_lin;

/* One linearized output, settled by the caller: the options, security,
 * conformance, Info list, XMP packets, Producer, time string and /ID digest
 * are decided, the writer is booted with the digest computed and the
 * control record is filled (file name, passwords, algorithm,
 * conformance). */
typedef struct qex_lin_job_s {
    qev *q;                   /* the input document */
    qex_plan *plan;           /* its copy plan for this output */
    vkc_output *writer;
    vkc_outctl *ctl;
    vkc_compatibility version;
    int optimize;             /* the create option optimize */
    int inmemory;
    const char *tempdirname;  /* the create option, NULL when not given */
    /* Receives the output file name once this output has created the file,
     * so that a failure removes it. */
    char *outfilename;
    size_t outfilename_size;
} qex_lin_job;

/* For a file output opens the file, writes the whole document and closes
 * it; for in-memory output prepares what qex_linearize_get_buffer hands
 * out (*lin).  1, or -1 with the message recorded. */
int qex_linearize_output(vkc_core *core, const qex_lin_job *job, qex_lin **lin);
/* In-memory linearized output: the whole document, valid until the output
 * is closed; returns its length. */
int64_t qex_linearize_get_buffer(vkc_core *core, qex_lin *lin, const unsigned char **data);

#endif
