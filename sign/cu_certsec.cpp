/* Certificate security records: the library object's recipient record
 * (cu_cs_certsec) and the certificate-decryption parameters of one open
 * call, with their creation, initial values and release.  Owns those records.  Calls the writer's recipient list
 * (vkx_crypt.h), OpenSSL and the core. */
#include <string.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "vkc.h"
#include "vkx_crypt.h"
#include "ds_sign.h"

#define VKC_UNIT "cu_certsec"

static void recipient_reclaim(void *item)
{
    cu_cs_recipient *r = (cu_cs_recipient *)item;
    r->cert = NULL;
    r->rsapadding = 0;
    r->oaephash = 1;
    r->permissions = -1;
}

static void recipient_release(void *context, void *item)
{
    (void)context;
    cu_cs_recipient *r = (cu_cs_recipient *)item;
    X509_free(r->cert);
    r->cert = NULL;
}

static int recipient_compare(const void *a, const void *b)
{
    int pa = ((const cu_cs_recipient *)a)->permissions;
    int pb = ((const cu_cs_recipient *)b)->permissions;
    return pa < pb ? -1 : pa > pb ? 1 : 0;
}

static const vkc_ced recipient_ced = {sizeof(cu_cs_recipient), recipient_reclaim,
                                      recipient_release, recipient_compare};

cu_cs_certsec *cu_cs_certsec_new(vkc_core *core)
{
    cu_cs_certsec *cs = (cu_cs_certsec *)vkc_calloc(core, sizeof(cu_cs_certsec), "zorv_cu_cs_certsec_new");
    VKC_TRY(core)
    {
        vkc_vtr_parms parms;
        vkc_vtr_dflt_parms(&parms);
        cs->recipients = vkc_vtr_new(core, &recipient_ced, core, &parms);
        cs->store = vkc_certsec_recipients_new(core);
    }
    if (VKC_CATCH(core)) {
        cu_cs_certsec_delete(core, cs);
        vkc_rethrow(core);
    }
    return cs;
}

void cu_cs_certsec_delete(vkc_core *core, cu_cs_certsec *cs)
{
    if (cs == NULL) return;
    if (cs->recipients != NULL) vkc_vtr_delete(cs->recipients);
    if (cs->store != NULL) vkc_certsec_recipients_delete(core, cs->store);
    vkc_free(core, cs);
}

void cu_cs_certsec_init(cu_cs_decrypt_params *params, cu_cryptutl *cu)
{
    params->engine = CU_DI_ENGINE_BUILTIN;
    params->cu = cu;
    params->cert = NULL;
    params->key = NULL;
    params->tried = 0;
    params->unparsable = 0;
}

void cu_cs_certsec_cleanup(cu_cryptutl *cu, cu_cs_decrypt_params *params)
{
    (void)cu;
    X509_free(params->cert);
    params->cert = NULL;
    EVP_PKEY_free(params->key);
    params->key = NULL;
}

/* ---- certificate security: not available in this build ----
 * Recipients cannot be added and no /Recipients entry opens with a digital
 * ID: a public-key document opens without access.  The option table names
 * its one secret row so that call logs mask the list. */

extern const vkc_optdef cu_cs_add_recipient_options[];
const vkc_optdef cu_cs_add_recipient_options[] = {
    {"password", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0.0, 65535.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

int cu_cs_process_recipient_optlist(cu_cryptutl *cu, cu_cs_certsec *, const char *)
{
    vkc_error(cu->core, 5007, NULL, NULL, NULL, NULL);
}

int cu_cs_prepare_params(cu_cryptutl *cu, int, cu_di_digitalid *, const char *,
                         cu_cs_decrypt_params *)
{
    vkc_set_errmsg(cu->core, 1438, "digitalid", NULL, NULL, NULL);
    return 0;
}

int cu_cs_recipient_decrypt(cu_cs_decrypt_params *, const unsigned char *, size_t, unsigned char *,
                            int *)
{
    return 0;
}
