/* Weak stand-ins for the workers of the API layer whose units are still
 * being written (document creation, in-memory output, signature options,
 * certificate security, digital IDs).  A real definition always replaces
 * them.  The stand-in option tables name one secret option, so that the
 * call-log masking hides every value of a list it cannot read. */
#include "zvx_api.h"
#include "zvx_doc.h"

#define WEAK __attribute__((weak))

[[noreturn]] static void not_supported(ZORV *p, const char *what)
{
    vkc_error(p->core, 1438, what, NULL, NULL, NULL);
}

WEAK int zvx__create_document(ZORV *p, const char *, int, const char *)
{
    not_supported(p, "ZORV_create_document");
}

WEAK const char *zvx__get_buffer(ZORV *p, long *size)
{
    if (size != NULL) *size = 0;
    not_supported(p, "ZORV_get_buffer");
}

WEAK int zvx__prepare_signature(ZORV *p, const char *)
{
    not_supported(p, "ZORV_prepare_signature");
}

WEAK void zvx__close_output(ZORV *) {}
WEAK void zvx_cleanup_output_file(ZORV *) {}

WEAK int cu_cs_process_recipient_optlist(cu_cryptutl *cu, cu_cs_certsec *, const char *)
{
    vkc_error(cu->core, 1438, "ZORV_add_recipient", NULL, NULL, NULL);
}

WEAK void cu_di_digitalid_opts(cu_cryptutl *cu, int, int, const char *, cu_di_digitalid *, int *)
{
    vkc_error(cu->core, 1438, "digitalid", NULL, NULL, NULL);
}

WEAK int cu_cs_prepare_params(cu_cryptutl *cu, int, cu_di_digitalid *, const char *,
                              cu_cs_decrypt_params *)
{
    vkc_set_errmsg(cu->core, 1438, "digitalid", NULL, NULL, NULL);
    return 0;
}

#define SECRET_ONLY_TABLE                                                      \
    {                                                                          \
        {"password", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0.0, 65535.0, NULL}, \
        {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},                                    \
    }

WEAK extern const vkc_optdef zvx_create_document_options[] = SECRET_ONLY_TABLE;
WEAK extern const vkc_optdef zvx_sign_options[] = SECRET_ONLY_TABLE;
WEAK extern const vkc_optdef cu_cs_add_recipient_options[] = SECRET_ONLY_TABLE;
