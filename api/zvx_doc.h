/* Output document: creation of a rewritten document from one input
 * document, the structure written around the copied objects (catalog,
 * AcroForm, Info and XMP, Producer string, conformance drops), draining the
 * pending objects, in-memory output and closing an output.  Implemented in
 * zvx_doc.cpp; calls the rewrite layer (copy plan, object copier, Info list,
 * duplicate detection, linearizer), the metadata unit (zvx_xmp.h), the
 * reader, the writer and the core. */
#ifndef ZVX_DOC_H
#define ZVX_DOC_H

#include "zvx_api.h"
#include "vkx_output.h"
#include "qev.h"

/* Flag bits of the sacrifice word and of zvx_catalog's flags. */
#define ZVX_SACRIFICE_ENCATTACH 1
#define ZVX_SACRIFICE_FIELDS 2
#define ZVX_SACRIFICE_PDFA 4
#define ZVX_SACRIFICE_PDFX 8
#define ZVX_SACRIFICE_PDFUA 16
#define ZVX_SACRIFICE_SIGNATURES 32

/* Drains the pending-copy list of the output's copy plan into the writer
 * (one piece with a flush mode, else the whole document); 1 once the
 * cross-reference section and trailer are written. */
int zvx_copy(ZORV *p, int doc);
/* Closes and frees the current output (writer, copy plan, Info list, XMP
 * packets). */
void zvx__close_output(ZORV *p);
/* After an exception: closes an unfinished output file and removes it, but
 * only a file that the current output created. */
void zvx_cleanup_output_file(ZORV *p);

/* The document security store in a catalog (zvx_catalog's dss): the
 * input's entry copied in an update section; the store of the maps with the
 * indirect DSS object written again (the section added objects); the store
 * of the maps as an earlier section of this output wrote it. */
#define ZVX_DSS_INPUT 0
#define ZVX_DSS_NEW 1
#define ZVX_DSS_KEEP 2

/* Writes the output catalog under the output Root number.  dss: ZVX_DSS_*;
 * vri: location of the input's /VRI or NULL; sigdict -1 none; flags:
 * ZVX_SACRIFICE_FIELDS. */
void zvx_catalog(ZORV *p, int doc, vkc_compatibility version, int dss, const qev_fileloc *vri,
                 vkc_id sigdict, const vkc_id *fields, int nfields, int flags, int mode,
                 int update);
/* Writes the DSS dictionary of the signature parameters' maps: Certs, CRLs
 * and OCSPs (non-empty ones), and a copy of the input's /VRI at vri (update
 * mode; NULL or invalid: none). */
void zvx_dss_write(ZORV *p, int doc, const qev_fileloc *vri);
/* Writes the AcroForm dictionary at the reader's current token. */
void zvx_acroform(ZORV *p, qev *q, const vkc_id *fields, int nfields, int mode);
/* Rebuilds the Producer string; shorten leaves out version, binding and
 * platform (self-check mode with several signing steps). */
void zvx_make_producer(ZORV *p, int shorten);
/* Writes the XMP Metadata stream and (when due) the Info dictionary. */
void zvx_write_xmp_and_docinfo(ZORV *p, qev *q, int mode);
/* Applies dropped standards to the output levels; returns the version. */
vkc_compatibility zvx_drop_oc_standards(ZORV *p, int doc, int dropx, int dropa, int dropua,
                                        vkc_compatibility version);

#endif
