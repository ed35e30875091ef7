/* Exported functions of the library: each passes its entry gate (context
 * check, error state, API name, call log line with secret option values
 * masked), shifts handles and results for hastobepos hosts, hands the work
 * to its worker and leaves through the core's API exit.  Also the function
 * table of ZORV_get_api.  Calls zvx_zorv.cpp, zvx_option.cpp, the document
 * creation unit, the query context, the certificate-security record and the
 * core's virtual files and text conversions. */
#include <string.h>

#include "zvx_api.h"
#include "zvx_doc.h"

#define VKC_UNIT "zorvlib"

/* hastobepos shift of the two kinds of results. */
static int shift_handle(ZORV *p, int result)
{
    // For hastobepos hosts a table handle moves up by one, so the first document (0) becomes 1 and
    // the failure value -1 becomes 0. Such a host then sees only positive handles and 0 for
    // failure.
    return vkc_hastobepos(p->core) ? result + 1 : result;
}

static int shift_status(ZORV *p, int result)
{
    // Only -1 is rewritten. With hastobepos, -1 becomes 0 and 1 stays 1; without it, every value
    // passes through.
    return vkc_hastobepos(p->core) && result == -1 ? 0 : result;
}

/* Handle given by the host to the handle of the table. */
static int unshift_handle(ZORV *p, int doc)
{
    // This is the inverse of shift_handle: host handle 1 becomes table handle 0 under hastobepos.
    // It must be applied before any table lookup.
    return vkc_hastobepos(p->core) ? doc - 1 : doc;
}

/* An option list shown in a call line: masked, and only computed when the
 * line can be written at all. */
static const char *logg_list(ZORV *p, const char *optlist, const vkc_optdef *table)
{
    // p is tested first because masking needs the object. The unmasked list returned here goes
    // only to a gate that refuses the call for a null object or the error state.
    if (p == NULL || vkc_in_error(p->core)) return optlist;
    return zvx_logg_optlist(p, optlist, table);
}

/* ---- library object ---- */

ZORV *ZORV_new(void)
{
    return zvx__new(NULL, NULL);
}

ZORV *ZORV_new2(ZORV_errorhandler errorhandler, void *opaque)
{
    return zvx__new(errorhandler, opaque);
}

void ZORV_delete(ZORV *p)
{
    // The simple gate is used so that an object can be deleted even in the error state. No API
    // exit follows because the object and its core are gone.
    if (!zvx_enter_api_simple(p, "ZORV_delete", "(zorv_%p)\n", (void *)p)) return;
    zvx__delete(p);
}

void ZORV_set_option(ZORV *p, const char *optlist)
{
    if (!zvx_enter_api(p, "ZORV_set_option", "(zorv_%p, \"%P\")\n", (void *)p,
                       logg_list(p, optlist, zorv_options), 0))
        return;
    zvx__set_option(p, optlist);
    vkc_exit_api_logg_impl(p->core, 1, NULL);
}

void ZORV_set_internal_option(ZORV *p, const char *optlist)
{
    // The internal gate is used and the list is logged as given, with NULL shown as "".
    if (!zvx_enter_api_internal(p, "ZORV_set_internal_option", "(zorv_%p, \"%s\")", (void *)p,
                                optlist != NULL ? optlist : ""))
        return;
    zvx__set_internal_option(p, optlist);
    vkc_exit_api_logg_impl(p->core, 1, NULL);
}

void *ZORV_get_opaque(ZORV *p)
{
    if (p != NULL) vkc_logg_cond(p->core, 1, VKC_LC_API, "/* ");
    if (!zvx_enter_api_simple(p, "ZORV_get_opaque", "(zorv_%p) */\n", (void *)p)) return NULL;
    void *result = p->opaque;
    vkc_exit_api_logg_impl(p->core, 0, "/* [%p] */\n", result);
    return result;
}

/* ---- errors ---- */

int ZORV_get_errnum(ZORV *p)
{
    // The simple gate keeps the error number readable while the core is in the error state, which
    // is when the host needs it.
    if (!zvx_enter_api_simple(p, "ZORV_get_errnum", "(zorv_%p)\n", (void *)p)) return 0;
    int result = vkc_get_errnum(p->core);
    vkc_exit_api_logg_impl(p->core, 0, "[%d]\n", result);
    return result;
}

const char *ZORV_get_errmsg(ZORV *p)
{
    if (!zvx_enter_api_simple(p, "ZORV_get_errmsg", "(zorv_%p)\n", (void *)p)) return "";
    const char *text = vkc_get_errmsg(p->core);
    // The host receives what vkc_exit_string_api returns, while the log line shows the core's
    // text.
    const char *result = vkc_exit_string_api(p->core, text);
    vkc_exit_api_logg_impl(p->core, 0, "[\"%P\"]\n", text, 0);
    return result;
}

const char *ZORV_get_apiname(ZORV *p)
{
    if (!zvx_enter_api_simple(p, "ZORV_get_apiname", "(zorv_%p)\n", (void *)p)) return "";
    const char *text = vkc_get_apiname(p->core);
    const char *result = vkc_exit_string_api(p->core, text);
    vkc_exit_api_logg_impl(p->core, 0, "[\"%P\"]\n", text, 0);
    return result;
}

/* ---- input documents ---- */

int ZORV_open_document(ZORV *p, const char *filename, int len, const char *optlist)
{
    // -1 stays the result when the gate refuses, and it goes through the same shift as a real
    // result, so a hastobepos host sees 0.
    int result = -1;
    if (zvx_enter_api(p, "ZORV_open_document", "(zorv_%p, \"%P\", /*c*/%d, \"%P\")\n", (void *)p,
                      filename, len, len, logg_list(p, optlist, zvx_open_doc_options), 0)) {
        const char *name = vkc_convert_filename_param(p->core, filename, len, 0);
        result = zvx__open_document_internal(p, name, NULL, 0, NULL, NULL, optlist);
    }
    // A null object has no core to shift or log with, so -1 returns unshifted.
    if (p == NULL) return -1;
    // For example, the first opened document (0) reaches a hastobepos host as 1.
    result = shift_handle(p, result);
    vkc_exit_api_logg_impl(p->core, 1, "[%d]\n", result);
    return result;
}

int ZORV_open_document_callback(ZORV *p, void *opaque, long long filesize, ZORV_readproc readproc,
                                ZORV_seekproc seekproc, const char *optlist)
{
    int result = -1;
    if (zvx_enter_api(p, "ZORV_open_document_callback",
                      "(zorv_%p, opaque_%p, %lld, readproc_%p, seekproc_%p, \"%P\")\n", (void *)p,
                      opaque, filesize, (void *)readproc, (void *)seekproc,
                      logg_list(p, optlist, zvx_open_doc_options), 0))
        result = zvx__open_document_internal(p, NULL, opaque, filesize, readproc, seekproc, optlist);
    if (p == NULL) return -1;
    result = shift_handle(p, result);
    vkc_exit_api_logg_impl(p->core, 1, "[%d]\n", result);
    return result;
}

void ZORV_close_document(ZORV *p, int doc, const char *optlist)
{
    if (!zvx_enter_api(p, "ZORV_close_document", "(zorv_%p, %d, \"%P\")\n", (void *)p, doc,
                       logg_list(p, optlist, zvx_close_document_options), 0))
        return;
    vkc_core *core = p->core;
    VKC_TRY(core)
    {
        // The host's handle is converted back to the table handle before closing.
        zvx__close_document(p, unshift_handle(p, doc), optlist);
    }
    // On an exception the partly written output file is cleaned up before the exception goes on to
    // the host. The exit line is then not written.
    if (VKC_CATCH(core)) {
        zvx_cleanup_output_file(p);
        vkc_rethrow(core);
    }
    vkc_exit_api_logg_impl(core, 1, NULL);
}

/* ---- output documents ---- */

int ZORV_create_document(ZORV *p, const char *filename, int len, const char *optlist)
{
    // The result is volatile because it is set inside the try block and read after it.
    volatile int result = -1;
    if (zvx_enter_api(p, "ZORV_create_document", "(zorv_%p, \"%P\", /*c*/%d, \"%P\")\n", (void *)p,
                      filename, len, len, logg_list(p, optlist, zvx_create_document_options), 0)) {
        vkc_core *core = p->core;
        VKC_TRY(core)
        {
            result = zvx__create_document(p, filename, len, optlist);
        }
        if (VKC_CATCH(core)) {
            zvx_cleanup_output_file(p);
            vkc_rethrow(core);
        }
    }
    if (p == NULL) return -1;
    // The create status goes through the handle shift: a worker result of 1 becomes 2 and -1
    // becomes 0 for hastobepos hosts.
    int shifted = shift_handle(p, result);
    vkc_exit_api_logg_impl(p->core, 1, "[%d]\n", shifted);
    return shifted;
}

const char *ZORV_get_buffer(ZORV *p, long *size)
{
    // A refused call still leaves a defined size of 0 for the host.
    if (!zvx_enter_api(p, "ZORV_get_buffer", "(zorv_%p, /*c*/&size_%p)\n", (void *)p, (void *)size)) {
        if (size != NULL) *size = 0;
        return NULL;
    }
    vkc_core *core = p->core;
    // The pointer is volatile for the same reason as the result in ZORV_create_document.
    const char *volatile result = NULL;
    VKC_TRY(core)
    {
        result = zvx__get_buffer(p, size);
    }
    if (VKC_CATCH(core)) {
        zvx_cleanup_output_file(p);
        vkc_rethrow(core);
    }
    // The size is logged only when the host passed a place for it; otherwise 0 is logged.
    vkc_exit_api_logg_impl(core, 1, "[%p, size=%ld]\n", (const void *)result,
                           size != NULL ? *size : 0L);
    return result;
}

int ZORV_prepare_signature(ZORV *p, const char *optlist)
{
    int result = -1;
    if (zvx_enter_api(p, "ZORV_prepare_signature", "(zorv_%p, \"%P\")\n", (void *)p,
                      logg_list(p, optlist, zvx_sign_options), 0))
        result = zvx__prepare_signature(p, optlist);
    if (p == NULL) return -1;
    result = shift_status(p, result);
    vkc_exit_api_logg_impl(p->core, 1, "[%d]\n", result);
    return result;
}

int ZORV_add_recipient(ZORV *p, const char *optlist)
{
    int result = -1;
    if (zvx_enter_api(p, "ZORV_add_recipient", "(zorv_%p, \"%P\")\n", (void *)p,
                      logg_list(p, optlist, cu_cs_add_recipient_options), 0))
        result = cu_cs_process_recipient_optlist(p->cu, p->certsec, optlist);
    if (p == NULL) return -1;
    result = shift_status(p, result);
    vkc_exit_api_logg_impl(p->core, 1, "[%d]\n", result);
    return result;
}

/* ---- object queries ---- */

/* Logs the expanded path after the call line (class api, level 1). */
static void logg_path(vkc_core *core, const char *path, va_list ap)
{
    // The function returns at once unless api logging at level 1 is on. Both the check and the
    // va_copy leave the caller's ap untouched for the getter.
    if (!vkc_logg_is_enabled(core, 1, VKC_LC_API)) return;
    va_list aq;
    va_copy(aq, ap);
    vkc_logg(core, " \"");
    vkc_logg_va(core, path != NULL ? path : "", aq);
    vkc_logg(core, "\")\n");
    va_end(aq);
}

/* The first value of a template that is exactly "%s" (the document-free
 * paths may be given that way). */
static const char *first_value(const char *path, va_list ap)
{
    // Only the exact template "%s" yields a value. Any other template, including one with more
    // text around %s, gives NULL.
    if (path == NULL || strcmp(path, "%s") != 0) return NULL;
    va_list aq;
    va_copy(aq, ap);
    // The value is read from a copy, so ap still points at the first value when the document
    // getter runs.
    const char *v = va_arg(aq, const char *);
    va_end(aq);
    return v;
}

double ZORV_krux_get_number(ZORV *p, int doc, const char *path, ...)
{
    if (!zvx_enter_api(p, "ZORV_krux_get_number", "(zorv_%p, %d, /*\"%s\"*/", (void *)p, doc,
                       path != NULL ? path : ""))
        return 0;
    vkc_core *core = p->core;
    va_list ap;
    va_start(ap, path);
    logg_path(core, path, ap);
    double result = 0;
    // The document-free paths are tried first, with the library version. Only when they do not
    // answer is the document handle checked, so those paths work even without an open document.
    if (!qev_krux_get_cfp_number(ZVX_MAJOR, ZVX_MINOR, ZVX_REVISION, &result, path,
                                 first_value(path, ap))) {
        // An unknown handle raises 5018 here rather than returning.
        zvx_pdoc *d = zvx_check_dochandle(p, unshift_handle(p, doc));
        result = qev_krux_vgetnum(d->krux, path != NULL ? path : "", ap);
    }
    va_end(ap);
    vkc_exit_api_logg_impl(core, 1, "[%f]\n", result);
    return result;
}

const char *ZORV_krux_get_string(ZORV *p, int doc, const char *path, ...)
{
    if (!zvx_enter_api(p, "ZORV_krux_get_string", "(zorv_%p, %d, /*\"%s\"*/", (void *)p, doc,
                       path != NULL ? path : ""))
        return "";
    vkc_core *core = p->core;
    va_list ap;
    va_start(ap, path);
    logg_path(core, path, ap);
    const char *text = NULL;
    if (!qev_krux_get_cfp_string(ZVX_VERSION_TEXT, &text, path, first_value(path, ap))) {
        zvx_pdoc *d = zvx_check_dochandle(p, unshift_handle(p, doc));
        text = qev_krux_vgetstr(d->krux, 1, path != NULL ? path : "", ap);
    }
    va_end(ap);
    // A NULL text from either source is returned to the host as "".
    if (text == NULL) text = "";
    const char *result = vkc_exit_string_api(core, text);
    vkc_exit_api_logg_impl(core, 1, "[\"%P\"]\n", text, 0);
    return result;
}

const unsigned char *ZORV_krux_get_stream(ZORV *p, int doc, int *len, const char *optlist,
                                          const char *path, ...)
{
    if (!zvx_enter_api(p, "ZORV_krux_get_stream", "(zorv_%p, %d, \"%s\", /*\"%s\"*/", (void *)p,
                       doc, optlist != NULL ? optlist : "", path != NULL ? path : "")) {
        if (len != NULL) *len = 0;
        return (const unsigned char *)"";
    }
    vkc_core *core = p->core;
    va_list ap;
    va_start(ap, path);
    logg_path(core, path, ap);
    // Streams have no document-free step, so the handle is checked for every call.
    zvx_pdoc *d = zvx_check_dochandle(p, unshift_handle(p, doc));
    const char *data = qev_krux_vgetstream(d->krux, len, 1, optlist, path != NULL ? path : "", ap);
    va_end(ap);
    // With a null len pointer, the log line shows length 0.
    int n = len != NULL ? *len : 0;
    vkc_exit_api_logg_impl(core, 1, "[\"%P\", len=%d]\n", data, n, n);
    return (const unsigned char *)data;
}

/* ---- virtual files ---- */

void ZORV_create_wfx(ZORV *p, const char *filename, int len, const void *data, size_t size,
                     const char *optlist)
{
    if (!zvx_enter_api(p, "ZORV_create_wfx",
                       "(zorv_%p, \"%P\", /*c*/%d, pvfdata_%p, /*c*/%d, \"%P\")\n", (void *)p,
                       filename, len, len, data, (int)size, optlist, 0))
        return;
    vkc_core *core = p->core;
    // The name is converted with its length parameter before the core creates the virtual file.
    const char *name = vkc_convert_name_param(core, filename, len, 0);
    vkc__create_wfx(core, name, data, size, optlist);
    vkc_exit_api_logg_impl(core, 0, NULL);
}

int ZORV_delete_wfx(ZORV *p, const char *filename, int len)
{
    int result = -1;
    if (zvx_enter_api(p, "ZORV_delete_wfx", "(zorv_%p, \"%P\", /*c*/%d)\n", (void *)p, filename,
                      len, len)) {
        const char *name = vkc_convert_name_param(p->core, filename, len, 0);
        result = vkc__delete_wfx(p->core, name);
    }
    if (p == NULL) return -1;
    // The core's status gets the status shift: -1 becomes 0 for hastobepos hosts.
    result = shift_status(p, result);
    vkc_exit_api_logg_impl(p->core, 1, "[%d]\n", result);
    return result;
}

double ZORV_info_wfx(ZORV *p, const char *filename, int len, const char *keyword)
{
    if (!zvx_enter_api(p, "ZORV_info_wfx", "(zorv_%p, \"%P\", /*c*/%d, \"%s\")\n", (void *)p,
                       filename, len, len, keyword != NULL ? keyword : ""))
        return -1;
    vkc_core *core = p->core;
    const char *name = vkc_convert_name_param(core, filename, len, 0);
    double result = vkc__info_wfx(core, name, keyword);
    vkc_exit_api_logg_impl(core, 1, "[%f]\n", result);
    return result;
}

/* ---- text helpers ---- */

const char *ZORV_convert_to_unicode(ZORV *p, const char *inputformat, const char *input,
                                    int inputlen, int *outputlen, const char *optlist)
{
    static const char fmt[] = "(zorv_%p, \"%s\", \"%P\", %d, &outputlen_%p, \"%P\")\n";
    // The context is checked before either gate because the next step reads core->wrappercall. A
    // null object returns "".
    if (!vkc_check_context(p, "ZORV_convert_to_unicode")) return "";
    vkc_core *core = p->core;
    int entered;
    // A set wrappercall flag is cleared here, so it affects only this one call. That call then
    // goes through the internal gate instead of the public one.
    if (core->wrappercall) {
        core->wrappercall = 0;
        entered = zvx_enter_api_internal(p, "ZORV_convert_to_unicode", fmt, (void *)p,
                                         inputformat != NULL ? inputformat : "", input, inputlen,
                                         inputlen, (void *)outputlen, optlist, 0);
    } else {
        entered = zvx_enter_api(p, "ZORV_convert_to_unicode", fmt, (void *)p,
                                inputformat != NULL ? inputformat : "", input, inputlen, inputlen,
                                (void *)outputlen, optlist, 0);
    }
    if (!entered) return "";
    /* Characters that cannot be converted become U+FFFD. */
    vkc_char_callback cb;
    memset(&cb, 0, sizeof cb);
    cb.policy = -2;
    cb.replacement = 0xFFFD;
    int terminator = 0;
    // With VKC_ERRPOL_EXCEPTION, a failed conversion raises instead of returning. The terminator
    // value is filled but not used afterwards.
    const char *result = vkc_convert_to_unicode(core, inputformat, input, inputlen, outputlen,
                                                optlist, &cb, VKC_ERRPOL_EXCEPTION, &terminator);
    vkc_exit_api_logg_impl(core, 0, "/* [\"%P\", outputlen=%d] */\n", result,
                           outputlen != NULL ? *outputlen : 0, outputlen != NULL ? *outputlen : 0);
    return result;
}

const char *ZORV_deflate_unicode(ZORV *p, const void *utf16, int len, int charsize, int *highchar)
{
    /* No entry gate, but a null object is refused like everywhere else. */
    if (!vkc_check_context(p, "ZORV_deflate_unicode")) return NULL;
    // The call is logged at level 2 as unsupported, yet the conversion is still performed.
    vkc_logg_cond(p->core, 2, VKC_LC_API, "[%s() is unsupported]\n", "ZORV_deflate_unicode");
    return vkc_deflate_unicode(p->core, utf16, len, charsize, highchar);
}

int ZORV_get_unicode_format(ZORV *p)
{
    if (!vkc_check_context(p, "ZORV_get_unicode_format")) return 0;
    // There is no gate here, so nothing is logged and the error state does not block the read.
    return p->core->lastresultformat;
}

/* ---- function table ---- */

static const ZORV_api ZORV_function_pointers = {
    sizeof(ZORV_api),
    ZVX_MAJOR,
    ZVX_MINOR,
    {0, 0, 0, 0, 0, 0, 0, 0},
    ZORV_add_recipient,
    ZORV_close_document,
    ZORV_convert_to_unicode,
    ZORV_create_document,
    ZORV_create_wfx,
    ZORV_deflate_unicode,
    ZORV_delete,
    ZORV_delete_wfx,
    ZORV_get_api,
    ZORV_get_apiname,
    ZORV_get_buffer,
    ZORV_get_errmsg,
    ZORV_get_errnum,
    ZORV_get_opaque,
    ZORV_get_unicode_format,
    ZORV_info_wfx,
    ZORV_new,
    ZORV_new2,
    ZORV_open_document,
    ZORV_open_document_callback,
    ZORV_krux_get_number,
    ZORV_krux_get_stream,
    ZORV_krux_get_string,
    ZORV_prepare_signature,
    ZORV_set_internal_option,
    ZORV_set_option,
    zorv_jbuf,
    zorv_exit_try,
    zorv_catch,
    zorv_rethrow,
    zorv_throw,
};

// The assertion fixes the table size, so adding, removing or reordering members of ZORV_api fails
// at compile time instead of shifting entries for hosts.
static_assert(sizeof(ZORV_api) == 272, "function table size");

const ZORV_api *ZORV_get_api(void)
{
    // Every call returns the same static table, and no library object is needed.
    return &ZORV_function_pointers;
}
