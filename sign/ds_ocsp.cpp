/* OCSP: the request for one certificate and its issuer, its post to the
 * responder, the checks of the reply (response status, nonce, responder
 * signature and chain, the single response for this certificate, validity
 * window, certificate status) and the filing of a good reply as revocation
 * information.  Owns the defaults of the OCSP option block.  Called by the
 * chain walk (ds_digsig.cpp) and the signature options; calls the network
 * transport, the chain verification, the crypto utilities and the core. */
#include <string.h>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "ds_ocsp"

/* Names of the response statuses other than "successful" that RFC 6960
 * defines; 4 is unused there and is named like an unknown value. */
static const vkc_keylist pdf_resp_stat_keylist[] = {
    {"illegal confirmation request", OCSP_RESPONSE_STATUS_MALFORMEDREQUEST},
    {"internal error in issuer", OCSP_RESPONSE_STATUS_INTERNALERROR},
    {"try again later", OCSP_RESPONSE_STATUS_TRYLATER},
    {"must sign the request", OCSP_RESPONSE_STATUS_SIGREQUIRED},
    {"request unauthorized", OCSP_RESPONSE_STATUS_UNAUTHORIZED},
    {NULL, 0},
};

void ds_ocsp_init_opts(ds_ocsp_opts *block)
{
    memset(block, 0, sizeof *block);
    block->nonce = 1;
    block->hash = 1;
    block->freshness = 1440;
    block->maxclockskew = 5;
}

void ds_ocsp_cleanup_opts(vkc_core *core, ds_ocsp_opts *block)
{
    ntwk_transport_delete(core, block->transport);
    ds_ocsp_init_opts(block);
}

/* The URI of an access description, or NULL when it is no URI or holds a
 * zero byte (which would cut the URL short of what the certificate says). */
static const char *uri_of(const GENERAL_NAME *gn)
{
    if (gn == NULL || gn->type != GEN_URI) return NULL;
    const ASN1_IA5STRING *uri = gn->d.uniformResourceIdentifier;
    const char *text = (const char *)ASN1_STRING_get0_data(uri);
    if (text == NULL || strlen(text) != (size_t)ASN1_STRING_length(uri)) return NULL;
    return text;
}

void ds_ocsp_get_url_from_aia(vkc_core *core, sigparms *sp, X509 *cert, ntwk_transport *transport)
{
    AUTHORITY_INFO_ACCESS *volatile aia =
        (AUTHORITY_INFO_ACCESS *)X509_get_ext_d2i(cert, NID_info_access, NULL, NULL);
    if (aia == NULL) {
        ERR_clear_error();
        return;
    }
    VKC_TRY(core)
    {
        for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); i++) {
            ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(aia, i);
            if (OBJ_obj2nid(ad->method) != NID_ad_OCSP) continue;
            const char *url = uri_of(ad->location);
            if (url == NULL) continue;
            if (sp->loglevel >= 2)
                vkc_logg(core, "\tCertificate Authority Info Access OCSP entry '%s'\n", url);
            ntwk_set_transport_url(core, transport, url);
            break;
        }
    }
    if (VKC_CATCH(core)) {
        AUTHORITY_INFO_ACCESS_free(aia);
        vkc_rethrow(core);
    }
    AUTHORITY_INFO_ACCESS_free(aia);
}

/* Everything one request holds, so that every path (a raise included)
 * releases it in one place. */
typedef struct ocsp_work_s {
    vkc_core *core;
    sigparms *sp;
    cu_cryptutl *cu;
    X509 *cert;
    X509 *issuer;
    ds_ocsp_opts *block;
    ntwk_transport *transport;
    int *revoked;
    const char *url;
    OCSP_REQUEST *req;
    OCSP_CERTID *id; /* owned by req */
    unsigned char *der;
    vkc_bs *reply;
    OCSP_RESPONSE *resp;
    OCSP_BASICRESP *basic;
    X509_STORE_CTX *vctx;
    int prefixes; /* log prefixes pushed and not yet popped */
    int kept;     /* resp went into a revocation list */
} ocsp_work;

static void push_prefix(ocsp_work *w, const char *prefix)
{
    cu_ossl_bio_log_push_prefix(w->cu, prefix, w->sp->loglevel);
    w->prefixes++;
}

static void pop_prefix(ocsp_work *w)
{
    if (w->prefixes == 0) return;
    cu_ossl_bio_log_pop_prefix(w->cu, w->sp->loglevel);
    w->prefixes--;
}

static void ocsp_work_release(ocsp_work *w)
{
    while (w->prefixes > 0) pop_prefix(w);
    X509_STORE_CTX_free(w->vctx);
    OCSP_BASICRESP_free(w->basic);
    if (!w->kept) OCSP_RESPONSE_free(w->resp);
    vkc_bs_delete(w->reply);
    OPENSSL_free(w->der);
    OCSP_REQUEST_free(w->req);
    memset(w, 0, sizeof *w);
}

static const char *subject_of(ocsp_work *w, X509 *cert)
{
    return cu_ossl_get_subject_string(w->cu, X509_get_subject_name(cert));
}

/* Step 1: the unsigned request with one CertID and, when asked, a nonce. */
static int build_request(ocsp_work *w)
{
    const EVP_MD *md = cu_ossl_hashtype_to_openssl_hash(w->cu, w->block->hash);
    w->req = OCSP_REQUEST_new();
    if (w->req == NULL) {
        cu_ossl_memout(w->cu, "digsig_ocsp_add_response", sizeof(void *));
        return 0;
    }
    OCSP_CERTID *id = OCSP_cert_to_id(md, w->cert, w->issuer);
    if (id == NULL) {
        cu_ossl_set_errmsg(w->cu, "digsig_ocsp_add_response", "OCSP_cert_to_id");
        return 0;
    }
    if (OCSP_request_add0_id(w->req, id) == NULL) {
        OCSP_CERTID_free(id);
        cu_ossl_set_errmsg(w->cu, "digsig_ocsp_add_response", "OCSP_request_add0_id");
        return 0;
    }
    w->id = id;
    if (w->block->nonce && !OCSP_request_add1_nonce(w->req, NULL, -1)) {
        cu_ossl_set_errmsg(w->cu, "digsig_ocsp_add_response", "OCSP_request_add1_nonce");
        return 0;
    }
    if (w->sp->loglevel >= 5) cu_ossl_dump_ocsp_request(w->cu, w->req);
    return 1;
}

/* Steps 2 and 3: DER encoding, the post, and the decoded reply. */
static int exchange(ocsp_work *w)
{
    int n = i2d_OCSP_REQUEST(w->req, &w->der);
    if (n <= 0) {
        cu_ossl_set_errmsg(w->cu, "digsig_ocsp_process_responder", "i2d_OCSP_REQUEST");
        return 0;
    }
    push_prefix(w, "OCSPRESP");
    w->reply = vkc_bs_new(w->core);
    int ok = ntwk_post(w->core, w->transport, w->der, (size_t)n, w->reply, 0);
    pop_prefix(w);
    if (!ok) return 0;

    const unsigned char *p = (const unsigned char *)vkc_bs_get_cptr(w->reply);
    /* the transport caps a reply far below LONG_MAX */
    w->resp = d2i_OCSP_RESPONSE(NULL, &p, (long)w->reply->len);
    if (w->resp == NULL) {
        char text[256];
        vkc_ossl_log_error(w->core, text, sizeof text);
        vkc_set_errmsg(w->core, 11200, text, NULL, NULL, NULL);
        return 0;
    }
    if (w->sp->loglevel >= 2) cu_ossl_dump_ocsp_response(w->cu, w->resp);
    return 1;
}

/* Step 4: anything but "successful" fails, named from the table. */
static int check_response_status(ocsp_work *w)
{
    int status = OCSP_response_status(w->resp);
    if (status == OCSP_RESPONSE_STATUS_SUCCESSFUL) return 1;
    const char *name = vkc_get_keyword(status, pdf_resp_stat_keylist);
    char unknown[64];
    if (name == NULL) {
        snprintf(unknown, sizeof unknown, "unknown OCSP response status %d", status);
        name = unknown;
    }
    vkc_set_errmsg(w->core, 11208, w->url, subject_of(w, w->cert), name, NULL);
    return 0;
}

/* Step 6: a nonce sent must come back unchanged; a nonce only in the
 * response is accepted. */
static int check_nonce(ocsp_work *w)
{
    switch (OCSP_check_nonce(w->req, w->basic)) {
    case -1:
        vkc_set_errmsg(w->core, 11206, w->url, subject_of(w, w->cert), NULL, NULL);
        return 0;
    case 0:
        vkc_set_errmsg(w->core, 11207, w->url, subject_of(w, w->cert), NULL, NULL);
        return 0;
    default:
        return 1;
    }
}

/* Step 9: the responder's certificate, its chain and the signature of the
 * basic response. */
static int verify_responder(ocsp_work *w)
{
    vkc_core *core = w->core;
    sigparms *sp = w->sp;
    STACK_OF(X509) *carried = (STACK_OF(X509) *)OCSP_resp_get0_certs(w->basic);
    if (!ds_merge_untrusted_pool(core, sp, carried)) return 0;

    X509 *signer = OCSP_find_signer_sk_ext(sp->untrusted, OCSP_resp_get0_id_ext(w->basic));
    if (signer == NULL) {
        vkc_set_errmsg(core, 11213, w->url, NULL, NULL, NULL);
        return 0;
    }
    if (sp->loglevel >= 1)
        cu_ossl_log_x509_name(w->cu, "\tOCSP response signed by '", X509_get_subject_name(signer), "'\n");

    X509_STORE_set_verify_cb(sp->trusted, ds_signer_verify_cb);
    w->vctx = X509_STORE_CTX_new();
    if (w->vctx == NULL) {
        cu_ossl_set_errmsg(w->cu, "digsig_ocsp_verify", "X509_STORE_CTX_new");
        return 0;
    }
    if (!X509_STORE_CTX_init(w->vctx, sp->trusted, signer, sp->untrusted)) {
        cu_ossl_set_errmsg(w->cu, "digsig_ocsp_verify", "X509_STORE_CTX_init");
        return 0;
    }
    if (!ds_add_chain_revoc_check(core, sp, w->vctx, 1)) return 0;
    STACK_OF(X509_CRL) *crls = sp->ria != NULL ? sp->ria->crl : NULL;
    if (sk_X509_CRL_num(crls) > 0) {
        X509_STORE_CTX_set0_crls(w->vctx, crls);
        if (sp->loglevel >= 2)
            vkc_logg(core, "\n\tAdding %d CRLs for OCSP signing certificate verification\n",
                     sk_X509_CRL_num(crls));
        if (sp->loglevel >= 3) {
            cu_ossl_log_x509_name(w->cu, "\tCRLs available for verification of OCSP signing certificate '",
                                  X509_get_subject_name(signer), "'\n");
            cu_ossl_dump_crls(w->cu, crls);
        }
    }
    if (!ds_verify_cert(sp, w->vctx)) return 0;

    /* The verification callback needs a record on every certificate the
     * library meets while checking the response; a certificate already in
     * the pool keeps the record (and status) it has. */
    for (int i = 0; i < sk_X509_num(carried); i++) {
        X509 *c = sk_X509_value(carried, i);
        if (ds_get_ex_data(c) != NULL) continue;
        if (!ds_assign_ex_data(sp, c)) return 0;
    }

    unsigned long flags = sp->validate == 1 ? OCSP_NOCHECKS : 0;
    sp->crlneeded = 0;
    int ok = OCSP_basic_verify(w->basic, sp->untrusted, sp->trusted, flags);
    sp->crlneeded = 1;
    if (ok <= 0) {
        char text[256];
        vkc_ossl_log_error(core, text, sizeof text);
        vkc_set_errmsg(core, 11212, w->url, text, NULL, NULL);
        return 0;
    }
    if (sp->loglevel >= 2)
        vkc_logg(core, "\tUpdating signature expiration parameters from chain of OCSP signer certificate\n");
    return ds_update_sigparm_expiration_from_chain(core, sp, X509_STORE_CTX_get0_chain(w->vctx));
}

/* The single response about the requested certificate: its CertID must
 * equal the request's.  Taking just the first one would let a good status
 * for another certificate of the same responder pass a revoked one. */
static int find_single_response(ocsp_work *w)
{
    int index = OCSP_resp_find(w->basic, w->id, -1);
    if (index < 0)
        vkc_set_errmsg(w->core, 11209, w->url, subject_of(w, w->cert), NULL, NULL);
    return index;
}

/* Step 10: thisUpdate not beyond the clock skew in the future; nextUpdate,
 * when present, not beyond it in the past; without nextUpdate thisUpdate
 * not older than freshness plus skew.  With nextUpdate the responder
 * promises validity until then, so no age limit applies. */
static int check_validity(ocsp_work *w, ASN1_GENERALIZEDTIME *thisupd, ASN1_GENERALIZEDTIME *nextupd)
{
    long skew = (long)w->block->maxclockskew * 60L;
    long maxage = nextupd != NULL ? -1L : ((long)w->block->freshness + w->block->maxclockskew) * 60L;
    char now[VKC_PDFDATE_SIZE];
    vkc_get_timestr(w->core, now, w->core->kqzrun);
    if (!OCSP_check_validity(thisupd, nextupd, skew, maxage)) {
        char text[256];
        vkc_ossl_log_error(w->core, text, sizeof text);
        vkc_set_errmsg(w->core, 11205, w->url, text, now, cu_ossl_get_time_string(w->cu, thisupd));
        return 0;
    }
    if (w->sp->loglevel >= 2)
        vkc_logg(w->core, "\tOCSP response is valid (PDF time %s, OCSP status time %s)\n", now,
                 cu_ossl_get_time_string(w->cu, thisupd));
    return 1;
}

/* Step 11. */
static int check_cert_status(ocsp_work *w, int status, int reason, ASN1_GENERALIZEDTIME *revtime,
                             ASN1_GENERALIZEDTIME *nextupd)
{
    if (status == V_OCSP_CERTSTATUS_GOOD) {
        if (nextupd != NULL) return ds_update_sigparm_expiration(w->core, w->sp, nextupd, "OCSP nextUpdate");
        if (w->sp->loglevel >= 2)
            vkc_logg(w->core, "\tOCSP response does not have the nextUpdate field set\n");
        return 1;
    }
    if (status == V_OCSP_CERTSTATUS_REVOKED) {
        *w->revoked = 1;
        const char *why = reason == OCSP_REVOKED_STATUS_NOSTATUS ? "unspecified" : OCSP_crl_reason_str(reason);
        const char *when = revtime != NULL ? cu_ossl_get_time_string(w->cu, revtime) : "";
        vkc_set_errmsg(w->core, 11210, subject_of(w, w->cert), w->url, why, when);
        return 0;
    }
    vkc_set_errmsg(w->core, 11211, subject_of(w, w->cert), w->url, NULL, NULL);
    return 0;
}

/* Step 12: into the revocation archive while the signer is prepared, into
 * the document's OCSP list otherwise. */
static int keep_response(ocsp_work *w)
{
    sigparms *sp = w->sp;
    STACK_OF(OCSP_RESPONSE) **list;
    if (sp->state == 1) {
        if (!ds_create_ria_object(sp)) return 0;
        list = &sp->ria->ocsp;
    } else {
        VKC_ASSERT(w->core, sp->dococsp != NULL);
        list = &sp->dococsp;
    }
    if (*list == NULL && (*list = sk_OCSP_RESPONSE_new_null()) == NULL) {
        cu_ossl_set_errmsg(w->cu, "digsig_ocsp_add1_response", "sk_OCSP_RESPONSE_new_null");
        return 0;
    }
    if (!sk_OCSP_RESPONSE_push(*list, w->resp)) {
        cu_ossl_set_errmsg(w->cu, "digsig_ocsp_add1_response", "sk_OCSP_RESPONSE_push");
        return 0;
    }
    w->kept = 1;
    if (sp->loglevel >= 1)
        cu_ossl_log_x509_name(w->cu, "\tAdded OCSP response for certificate '", X509_get_subject_name(w->cert),
                              "' to revocation info\n");
    return 1;
}

static int ocsp_work_run(ocsp_work *w)
{
    push_prefix(w, "OCSPREQUEST");
    if (!build_request(w)) return 0;
    if (!exchange(w)) return 0;
    if (!check_response_status(w)) return 0;
    w->basic = OCSP_response_get1_basic(w->resp);
    if (w->basic == NULL) {
        cu_ossl_set_errmsg(w->cu, "digsig_ocsp_process_responder", "OCSP_response_get1_basic");
        return 0;
    }
    if (!check_nonce(w)) return 0;

    if (w->sp->loglevel >= 1) vkc_logg(w->core, "\tVerifying OCSP response.\n");
    push_prefix(w, "OCSPVERIFY");
    if (w->sp->validate != 0 && !verify_responder(w)) return 0;
    int index = find_single_response(w);
    if (index < 0) return 0;

    OCSP_SINGLERESP *single = OCSP_resp_get0(w->basic, index);
    int reason = OCSP_REVOKED_STATUS_NOSTATUS;
    ASN1_GENERALIZEDTIME *revtime = NULL, *thisupd = NULL, *nextupd = NULL;
    int status = OCSP_single_get0_status(single, &reason, &revtime, &thisupd, &nextupd);
    if (!check_validity(w, thisupd, nextupd)) return 0;
    if (!check_cert_status(w, status, reason, revtime, nextupd)) return 0;
    return keep_response(w);
}

int digsig_ocsp_add_response(vkc_core *core, sigparms *sp, X509 *cert, X509 *issuer,
                             ds_ocsp_opts *block, ntwk_transport *transport, int *revoked)
{
    VKC_ASSERT(core, cert != NULL && issuer != NULL);
    *revoked = 0;
    ocsp_work w;
    memset(&w, 0, sizeof w);
    w.core = core;
    w.sp = sp;
    w.cu = sp->cu;
    w.cert = cert;
    w.issuer = issuer;
    w.block = block;
    w.transport = transport;
    w.revoked = revoked;
    w.url = ntwk_get_transport_url(transport);
    if (w.url == NULL) w.url = "";

    volatile int ok = 0;
    VKC_TRY(core) { ok = ocsp_work_run(&w); }
    if (VKC_CATCH(core)) {
        ocsp_work_release(&w);
        vkc_rethrow(core);
    }
    ocsp_work_release(&w);
    return ok;
}
