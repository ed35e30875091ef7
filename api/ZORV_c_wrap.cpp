/* Entry points of the managed (.NET) binding: every plain function that
 * the binding calls, in a form that takes an error flag first and reports an
 * exception by setting the flag instead of jumping into the caller.  Each
 * call runs inside an external try level of its own (zorv_jbuf, zorv_catch)
 * and leaves it on every path.  Calls the exported functions (zorvlib.cpp),
 * the binding functions (zvx_zorv.cpp) and the query engine's path
 * expansion (qex_krux.h). */
#include <setjmp.h>
#include <stddef.h>

#include "zorvlib.h"
#include "qex_krux.h"

/* Runs body(args) inside an external try level; 1 when an exception
 * arrived (the flag is then set), 0 on a normal return, -1 for a null
 * object (no try level, no flag).  Only the volatile copies are read after
 * the jump point. */
typedef void (*cs_body)(void *args);

// Each exported wrapper packs its arguments into a struct on its own stack and passes its address
// here. The body writes its result into that struct, and the wrapper reads the result only when 0
// comes back. The flag is only ever set, never cleared, so a host that reuses one flag across
// calls still sees an earlier failure.
static int cs_call(ZORV *p, int *err, cs_body body, void *args)
{
    // The arguments are copied into volatile locals before setjmp, so their values stay
    // determinate when a longjmp comes back to the jump point.
    ZORV *volatile vp = p;
    int *volatile verr = err;
    volatile cs_body vbody = body;
    void *volatile vargs = args;
    // A null jump buffer is treated as a null object. No try level was opened, so none is left,
    // and the flag is left untouched.
    zorv_jmpbuf *jb = zorv_jbuf(vp);
    if (jb == NULL) return -1;
    // setjmp yields 0 on the first pass. A throw raised inside the body longjmps back here with a
    // nonzero value and takes the second path.
    if (setjmp(jb->jbuf) == 0) {
        vbody(vargs);
        // On the normal path zorv_catch only leaves the try level; its return value is not needed.
        zorv_catch(vp);
        return 0;
    }
    // The exception path leaves the try level as well and does not rethrow. The managed side
    // learns of the exception only through the flag.
    zorv_catch(vp);
    // With a null flag pointer the exception is still caught, but only the return value of 1
    // reports it.
    if (verr != NULL) *verr = 1;
    return 1;
}

// No try level is possible here because no object exists yet, so a null result from ZORV_new is
// the only failure that sets the flag.
ZORV *ZORV_new_csharp(int *err)
{
    ZORV *p = ZORV_new();
    if (p == NULL && err != NULL) *err = 1;
    return p;
}

// The struct holds the call's inputs plus a result slot that the body fills. The slot starts at 0
// and is read only after a normal return.
typedef struct cs_add_recipient_args_s {
    ZORV *p;
    const char *optlist;
    int result;
} cs_add_recipient_args;

static void cs_add_recipient_body(void *args)
{
    cs_add_recipient_args *a = (cs_add_recipient_args *)args;
    a->result = ZORV_add_recipient(a->p, a->optlist);
}

// Result mapping: a null object gives -1, an exception gives 0 with the flag set, and otherwise
// the exported function's own result passes through. For example, a throw inside
// ZORV_add_recipient yields rc 1, so the wrapper returns 0.
int ZORV_add_recipient_csharp(int *err, ZORV *p, const char *optlist)
{
    cs_add_recipient_args a = {p, optlist, 0};
    int rc = cs_call(p, err, cs_add_recipient_body, &a);
    if (rc < 0) return -1;
    if (rc > 0) return 0;
    return a.result;
}

typedef struct cs_close_document_args_s {
    ZORV *p;
    int doc;
    const char *optlist;
} cs_close_document_args;

static void cs_close_document_body(void *args)
{
    cs_close_document_args *a = (cs_close_document_args *)args;
    ZORV_close_document(a->p, a->doc, a->optlist);
}

// Functions without a result report through the return value: 1 when an exception arrived and 0
// otherwise. A null object also gives 0, so for a null object only this return value is available.
int ZORV_close_document_csharp(int *err, ZORV *p, int doc, const char *optlist)
{
    cs_close_document_args a = {p, doc, optlist};
    int rc = cs_call(p, err, cs_close_document_body, &a);
    if (rc < 0) return 0;
    if (rc > 0) return 1;
    return 0;
}

typedef struct cs_convert_to_unicode_args_s {
    ZORV *p;
    const char *inputformat;
    const char *input;
    int inputlen;
    int *outputlen;
    const char *optlist;
    const char *result;
} cs_convert_to_unicode_args;

static void cs_convert_to_unicode_body(void *args)
{
    cs_convert_to_unicode_args *a = (cs_convert_to_unicode_args *)args;
    a->result = ZORV_convert_to_unicode(a->p, a->inputformat, a->input, a->inputlen, a->outputlen, a->optlist);
}

// String results use two markers: "" for a null object and NULL after an exception. This lets the
// binding tell a refused call apart from a caught one even when the flag is null.
const char *ZORV_convert_to_unicode_csharp(int *err, ZORV *p, const char *inputformat, const char *input, int inputlen, int *outputlen, const char *optlist)
{
    cs_convert_to_unicode_args a = {p, inputformat, input, inputlen, outputlen, optlist, NULL};
    int rc = cs_call(p, err, cs_convert_to_unicode_body, &a);
    if (rc < 0) return "";
    if (rc > 0) return NULL;
    return a.result;
}

typedef struct cs_create_document_args_s {
    ZORV *p;
    const char *filename;
    int len;
    const char *optlist;
    int result;
} cs_create_document_args;

static void cs_create_document_body(void *args)
{
    cs_create_document_args *a = (cs_create_document_args *)args;
    a->result = ZORV_create_document(a->p, a->filename, a->len, a->optlist);
}

int ZORV_create_document_csharp(int *err, ZORV *p, const char *filename, int len, const char *optlist)
{
    cs_create_document_args a = {p, filename, len, optlist, 0};
    int rc = cs_call(p, err, cs_create_document_body, &a);
    if (rc < 0) return -1;
    if (rc > 0) return 0;
    return a.result;
}

typedef struct cs_create_wfx_args_s {
    ZORV *p;
    const char *filename;
    int len;
    const void *data;
    size_t size;
    const char *optlist;
} cs_create_wfx_args;

static void cs_create_wfx_body(void *args)
{
    cs_create_wfx_args *a = (cs_create_wfx_args *)args;
    ZORV_create_wfx(a->p, a->filename, a->len, a->data, a->size, a->optlist);
}

// Same mapping as close_document: 1 after an exception, 0 for a null object or a normal return.
int ZORV_create_wfx_csharp(int *err, ZORV *p, const char *filename, int len, const void *data, size_t size, const char *optlist)
{
    cs_create_wfx_args a = {p, filename, len, data, size, optlist};
    int rc = cs_call(p, err, cs_create_wfx_body, &a);
    if (rc < 0) return 0;
    if (rc > 0) return 1;
    return 0;
}

typedef struct cs_delete_wfx_args_s {
    ZORV *p;
    const char *filename;
    int len;
    int result;
} cs_delete_wfx_args;

static void cs_delete_wfx_body(void *args)
{
    cs_delete_wfx_args *a = (cs_delete_wfx_args *)args;
    a->result = ZORV_delete_wfx(a->p, a->filename, a->len);
}

int ZORV_delete_wfx_csharp(int *err, ZORV *p, const char *filename, int len)
{
    // The result slot starts at 0 but is returned only on rc 0. A null object gives -1 and an
    // exception gives 0.
    cs_delete_wfx_args a = {p, filename, len, 0};
    int rc = cs_call(p, err, cs_delete_wfx_body, &a);
    if (rc < 0) return -1;
    if (rc > 0) return 0;
    return a.result;
}

typedef struct cs_get_apiname_args_s {
    ZORV *p;
    const char *result;
} cs_get_apiname_args;

static void cs_get_apiname_body(void *args)
{
    cs_get_apiname_args *a = (cs_get_apiname_args *)args;
    a->result = ZORV_get_apiname(a->p);
}

const char *ZORV_get_apiname_csharp(int *err, ZORV *p)
{
    cs_get_apiname_args a = {p, NULL};
    int rc = cs_call(p, err, cs_get_apiname_body, &a);
    if (rc < 0) return "";
    if (rc > 0) return NULL;
    return a.result;
}

typedef struct cs_get_buffer_args_s {
    ZORV *p;
    long *size;
    const char *result;
} cs_get_buffer_args;

static void cs_get_buffer_body(void *args)
{
    cs_get_buffer_args *a = (cs_get_buffer_args *)args;
    a->result = ZORV_get_buffer(a->p, a->size);
}

// Both failure cases return NULL, so the flag (or the return of cs_call) is the only way to tell
// them apart. The wrapper never resets *size on either path.
const char *ZORV_get_buffer_csharp(int *err, ZORV *p, long *size)
{
    cs_get_buffer_args a = {p, size, NULL};
    int rc = cs_call(p, err, cs_get_buffer_body, &a);
    if (rc < 0) return NULL;
    if (rc > 0) return NULL;
    return a.result;
}

typedef struct cs_get_errmsg_args_s {
    ZORV *p;
    const char *result;
} cs_get_errmsg_args;

static void cs_get_errmsg_body(void *args)
{
    cs_get_errmsg_args *a = (cs_get_errmsg_args *)args;
    a->result = ZORV_get_errmsg(a->p);
}

const char *ZORV_get_errmsg_csharp(int *err, ZORV *p)
{
    cs_get_errmsg_args a = {p, NULL};
    int rc = cs_call(p, err, cs_get_errmsg_body, &a);
    if (rc < 0) return "";
    if (rc > 0) return NULL;
    return a.result;
}

typedef struct cs_get_errnum_args_s {
    ZORV *p;
    int result;
} cs_get_errnum_args;

static void cs_get_errnum_body(void *args)
{
    cs_get_errnum_args *a = (cs_get_errnum_args *)args;
    a->result = ZORV_get_errnum(a->p);
}

// All three outcomes can return 0, so here 0 does not by itself mean success or failure.
int ZORV_get_errnum_csharp(int *err, ZORV *p)
{
    cs_get_errnum_args a = {p, 0};
    int rc = cs_call(p, err, cs_get_errnum_body, &a);
    if (rc < 0) return 0;
    if (rc > 0) return 0;
    return a.result;
}

typedef struct cs_info_wfx_args_s {
    ZORV *p;
    const char *filename;
    int len;
    const char *keyword;
    double result;
} cs_info_wfx_args;

static void cs_info_wfx_body(void *args)
{
    cs_info_wfx_args *a = (cs_info_wfx_args *)args;
    a->result = ZORV_info_wfx(a->p, a->filename, a->len, a->keyword);
}

// A null object gives -1 and an exception gives 0.0. A normal result passes through unchanged.
double ZORV_info_wfx_csharp(int *err, ZORV *p, const char *filename, int len, const char *keyword)
{
    cs_info_wfx_args a = {p, filename, len, keyword, 0};
    int rc = cs_call(p, err, cs_info_wfx_body, &a);
    if (rc < 0) return -1;
    if (rc > 0) return 0.0;
    return a.result;
}

typedef struct cs_open_document_args_s {
    ZORV *p;
    const char *filename;
    int len;
    const char *optlist;
    int result;
} cs_open_document_args;

static void cs_open_document_body(void *args)
{
    cs_open_document_args *a = (cs_open_document_args *)args;
    a->result = ZORV_open_document(a->p, a->filename, a->len, a->optlist);
}

int ZORV_open_document_csharp(int *err, ZORV *p, const char *filename, int len, const char *optlist)
{
    cs_open_document_args a = {p, filename, len, optlist, 0};
    int rc = cs_call(p, err, cs_open_document_body, &a);
    if (rc < 0) return -1;
    if (rc > 0) return 0;
    return a.result;
}

typedef struct cs_krux_get_number_args_s {
    ZORV *p;
    int doc;
    const char *path;
    const char *value;
    double result;
} cs_krux_get_number_args;

/* The binding hands over a path template with exactly one text value.
 * The template is expanded here with that value and the plain getter gets
 * the result as a value of "%s": a template that asks for more values (or
 * for a number) cannot make the getter read arguments that were never
 * passed. */
static void cs_krux_get_number_body(void *args)
{
    cs_krux_get_number_args *a = (cs_krux_get_number_args *)args;
    char path[KRUX_PATHBUF];
    // Passing sizeof path bounds the expansion to this stack buffer. The buffer lives only while
    // the getter runs, which suits a getter that receives it as a "%s" value.
    qev_krux_expand_onetext(path, sizeof path, a->path, a->value);
    a->result = ZORV_krux_get_number(a->p, a->doc, "%s", path);
}

// Both a null object and an exception return 0, so the flag decides which one happened.
double ZORV_krux_get_number_csharp(int *err, ZORV *p, int doc, const char *path, const char *value)
{
    cs_krux_get_number_args a = {p, doc, path, value, 0};
    int rc = cs_call(p, err, cs_krux_get_number_body, &a);
    if (rc < 0) return 0;
    if (rc > 0) return 0.0;
    return a.result;
}

typedef struct cs_krux_get_stream_args_s {
    ZORV *p;
    int doc;
    int *len;
    const char *optlist;
    const char *path;
    const char *value;
    const unsigned char *result;
} cs_krux_get_stream_args;

static void cs_krux_get_stream_body(void *args)
{
    cs_krux_get_stream_args *a = (cs_krux_get_stream_args *)args;
    char path[KRUX_PATHBUF];
    // Same expansion as for numbers. optlist and len pass through untouched, and only the path
    // goes through the one-text template.
    qev_krux_expand_onetext(path, sizeof path, a->path, a->value);
    a->result = ZORV_krux_get_stream(a->p, a->doc, a->len, a->optlist, "%s", path);
}

// A null object gives an empty byte string and an exception gives NULL. *len is not reset by the
// wrapper on either path.
const unsigned char *ZORV_krux_get_stream_csharp(int *err, ZORV *p, int doc, int *len, const char *optlist, const char *path, const char *value)
{
    cs_krux_get_stream_args a = {p, doc, len, optlist, path, value, NULL};
    int rc = cs_call(p, err, cs_krux_get_stream_body, &a);
    if (rc < 0) return (const unsigned char *)"";
    if (rc > 0) return NULL;
    return a.result;
}

typedef struct cs_krux_get_string_args_s {
    ZORV *p;
    int doc;
    const char *path;
    const char *value;
    const char *result;
} cs_krux_get_string_args;

static void cs_krux_get_string_body(void *args)
{
    cs_krux_get_string_args *a = (cs_krux_get_string_args *)args;
    char path[KRUX_PATHBUF];
    qev_krux_expand_onetext(path, sizeof path, a->path, a->value);
    a->result = ZORV_krux_get_string(a->p, a->doc, "%s", path);
}

// String mapping as for the other text results: "" for a null object, NULL after an exception.
const char *ZORV_krux_get_string_csharp(int *err, ZORV *p, int doc, const char *path, const char *value)
{
    cs_krux_get_string_args a = {p, doc, path, value, NULL};
    int rc = cs_call(p, err, cs_krux_get_string_body, &a);
    if (rc < 0) return "";
    if (rc > 0) return NULL;
    return a.result;
}

typedef struct cs_prepare_signature_args_s {
    ZORV *p;
    const char *optlist;
    int result;
} cs_prepare_signature_args;

static void cs_prepare_signature_body(void *args)
{
    cs_prepare_signature_args *a = (cs_prepare_signature_args *)args;
    a->result = ZORV_prepare_signature(a->p, a->optlist);
}

// A null object gives -1 and an exception gives 0. Otherwise the status of ZORV_prepare_signature
// passes through, already shifted for hastobepos hosts.
int ZORV_prepare_signature_csharp(int *err, ZORV *p, const char *optlist)
{
    cs_prepare_signature_args a = {p, optlist, 0};
    int rc = cs_call(p, err, cs_prepare_signature_body, &a);
    if (rc < 0) return -1;
    if (rc > 0) return 0;
    return a.result;
}

typedef struct cs_set_option_args_s {
    ZORV *p;
    const char *optlist;
} cs_set_option_args;

static void cs_set_option_body(void *args)
{
    cs_set_option_args *a = (cs_set_option_args *)args;
    ZORV_set_option(a->p, a->optlist);
}

// Like close_document: only an exception makes this return 1.
int ZORV_set_option_csharp(int *err, ZORV *p, const char *optlist)
{
    cs_set_option_args a = {p, optlist};
    int rc = cs_call(p, err, cs_set_option_body, &a);
    if (rc < 0) return 0;
    if (rc > 0) return 1;
    return 0;
}
