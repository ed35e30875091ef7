/* Linearized output: the road of an output document whose first page can be
 * shown before the whole file has arrived (ISO 32000-1 Annex F).
 * Implemented in qex_linear.cpp (set-up, numbering, writing, file layout),
 * qex_linclass.cpp (classification of the objects) and qex_linhint.cpp
 * (hint stream); calls the object copier and its plan, the page-tree and
 * Info writers, duplicate detection, the reader, the writer and the core. */
#ifndef QEX_LINEAR_H
#define QEX_LINEAR_H

#include <stddef.h>
#include <stdint.h>

#include "vkc.h"
#include "vkx_output.h"
#include "qev.h"
#include "qex_info.h"
#include "qex_plan.h"

/* The linearizer's state of one output, kept for in-memory output. */
typedef struct qex_lin_s qex_lin;

typedef struct vkc_xmp_packet_s vkc_xmp_packet;

/* Writes the output catalog into out under number root (the caller's
 * catalog writer, reached through this pointer; references in copy mode 1).
 * metadata: the number of a metadata stream the input's catalog does not
 * name, -1 when none is added; outlines: the number of the object written
 * in place of a direct /Outlines dictionary, -1 when none. */
typedef void (*qex_lin_catalog_fn)(void *ctx, vkc_output *out, vkc_id root, vkc_id metadata,
                                   vkc_id outlines);

/* One linearized output, settled by the caller: the options, security,
 * conformance, Info list, XMP packet, Producer, time string and /ID digest
 * are decided, the metadata are final, the writer is booted with the digest
 * computed and the control record is filled (file name, passwords,
 * algorithm, conformance). */
typedef struct qex_lin_job_s {
    qev *q;                   /* the input document */
    qex_plan *plan;           /* its copy plan for this output */
    vkc_output *writer;       /* booted; writes the part before the first page */
    vkc_outctl *ctl;
    vkc_compatibility version;
    int optimize;             /* the create option optimize */
    int inmemory;
    const char *tempdirname;  /* the create option, NULL when not given */
    qev_info *info;           /* the output's Info entries */
    int emitdocinfo;          /* write an Info dictionary */
    vkc_xmp_packet *xmp;      /* the output packet, NULL when none */
    int plainmeta;            /* the metadata stream stays unencrypted */
    /* The catalog writer drops /AcroForm (form fields given up). */
    int drop_acroform;
    qex_lin_catalog_fn write_catalog;
    void *catalog_ctx;
    /* Receives the output file name once this output has created the file,
     * so that a failure removes it. */
    char *outfilename;
    size_t outfilename_size;
} qex_lin_job;

/* For a file output writes the whole document and closes the file; for
 * in-memory output keeps it for qex_linearize_get_buffer.  *lin receives the
 * linearizer's state before anything can fail; the caller frees it with
 * qex_linearize_delete (also after a failure).  1, or -1 with the message
 * recorded; exceptions pass. */
int qex_linearize_output(vkc_core *core, const qex_lin_job *job, qex_lin **lin);
/* In-memory linearized output: the whole document, valid until the state is
 * deleted; returns its length. */
int64_t qex_linearize_get_buffer(vkc_core *core, qex_lin *lin, const unsigned char **data);
/* Closes what is still open (the output file, the temporary file, which is
 * removed) and frees the state.  NULL is accepted. */
void qex_linearize_delete(vkc_core *core, qex_lin *lin);

#endif
