/* Signature fields of an output document: field names and their numbering,
 * the signature field with its widget and appearance (a page template of
 * the visualization document), the document-time-stamp field, the
 * signature dictionaries with their /Contents and /ByteRange placeholders,
 * the signing section that patches the byte range and calls the signing
 * callback, and the walks over the input's field tree that exclude old
 * signature values.  Implemented in zvx_sigfield.cpp; calls the page
 * templates, the object copier, the reader, the writer and the core. */
#ifndef ZVX_SIGFIELD_H
#define ZVX_SIGFIELD_H

#include "zvx_api.h"
#include "qex_plan.h"

/* The new field widgets of one output: object number and page. */
#define ZVX_MAXWIDGETS 4
typedef struct zvx_widgets_s {
    vkc_id id[ZVX_MAXWIDGETS];
    int page[ZVX_MAXWIDGETS];
    int count;
} zvx_widgets;

/* Per-document signing state, reset at the start of every output. */
void zvx_init_outdoc_doc_sigparms(ZORV *p);
void zvx_cleanup_outdoc_doc_sigparms(ZORV *p);
void zvx_init_outdoc_sig_sigparms(zvx_sigfield *field);

/* For a name "Signature<n>" raises the next generated field number above n
 * (a number out of the int range changes nothing); returns that number. */
int zvx_make_unique_sig_field_number(ZORV *p, const char *name);
/* Reads the /Rect array at the reader's position into the field record:
 * usable when both sides are at least 1e-6 long; without the rect option
 * the record's rectangle becomes the normalized /Rect. */
void zvx_check_sig_rect(ZORV *p, qev *q, zvx_sigfield *field);

/* Signature field (kind 1 or 2) with its widget, appearance and the
 * signature dictionary sigdict.  fieldid: the number the field goes out
 * under; existing: the input number of the field filled, -1 for a new one.
 * mode: copy mode of the pass (QEV_COPY_*). */
void zvx_write_signature_field(ZORV *p, int doc, int pdfa, zvx_sigfield *field,
                               ds_sig_content_params *params, vkc_id sigdict, vkc_id fieldid,
                               vkc_id existing, zvx_widgets *widgets, int mode);
/* Document-time-stamp field (kind 3), invisible, with its dictionary. */
void zvx_write_docts_field(ZORV *p, int doc, int pdfa, zvx_sigfield *field,
                           ds_sig_content_params *params, vkc_id tsdict, vkc_id widget,
                           zvx_widgets *widgets, int mode);
/* Writes "/Contents<00...>" and "/ByteRange[0 a b " with twelve blanks,
 * recording the positions in params. */
void zvx_reserve_sig_contents(ZORV *p, ds_sig_content_params *params);

/* Opens the finished output (flushed) for the signer, patches the last
 * /ByteRange number and calls cb; 1, or 0 with the message set. */
int zvx_sign_section(ZORV *p, ds_sign_callback cb, ds_sig_content_params *params);

/* Walks /Root/AcroForm/Fields: excludes the /V and /Lock objects of every
 * signature field and chooses the field to sign (by the requested name, or
 * with fillexisting the first signature field); *found gets its number
 * (-1 none).  Every field is visited once.  Returns the number of
 * signature fields. */
int excl_traverse_sigfield_tree(ZORV *p, qev *q, vkc_id *found);
/* Excludes every field of /Root/AcroForm/Fields and below; returns the
 * number of fields. */
int excl_traverse_field_tree(ZORV *p, qev *q);

#endif
