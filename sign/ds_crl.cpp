/* CRL retrieval: a certificate revocation list for one certificate from a
 * local file, a URL the user gave or the certificate's distribution points,
 * parsed (DER, then PEM), verified against its issuer and the issuer's chain
 * and added to the revocation archive; also the trusted store's check of a
 * certificate against a CRL, which archives every CRL the verification
 * uses.  Owns the defaults of the CRL option block.  Called by the chain walk
 * (ds_digsig.cpp) and the signature options; calls the network transport,
 * the chain verification, the crypto utilities and the core. */
#include <limits.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "ds_crl"

/* Source names in the log. */
static const char src_file[] = "local file";
static const char src_user_url[] = "URL provided by user";
static const char src_dist_point[] = "CRL distribution point in certificate";
static const char src_store[] = "X509 store";

// Zeroing gives an empty block: no file, no transport, so ds_crl_add_crl's assertion fails until
// one of them is set.
void ds_crl_init_opts(ds_crl_opts *block)
{
    memset(block, 0, sizeof *block);
}

// Releases the transport and the file name, then re-initialises the block so it ends in the same
// state ds_crl_init_opts gives.
void ds_crl_cleanup_opts(vkc_core *core, ds_crl_opts *block)
{
    ntwk_transport_delete(core, block->transport);
    vkc_free(core, block->file);
    ds_crl_init_opts(block);
}

// Returns a new CRL the caller owns, or NULL with error 11300 set and the OpenSSL error text as
// its argument.
X509_CRL *digsig_crl_parse(vkc_core *core, sigparms *sp, const unsigned char *bytes, size_t length)
{
    X509_CRL *crl = NULL;
    // d2i_X509_CRL takes a long length, so larger input skips DER and goes straight to PEM.
    if (length <= (size_t)LONG_MAX) {
        // d2i advances the pointer it is given; the copy keeps bytes unchanged for the PEM
        // attempt.
        const unsigned char *p = bytes;
        crl = d2i_X509_CRL(NULL, &p, (long)length);
    }
    if (crl != NULL) {
        if (sp->loglevel >= 1) vkc_logg(core, "\tSuccessfully retrieved and parsed CRL in DER format\n");
        return crl;
    }
    // Drops the DER error so the queue read at the end describes only the PEM attempt.
    ERR_clear_error();
    // BIO_new_mem_buf takes an int length, hence the tighter INT_MAX bound than the DER path.
    if (length <= (size_t)INT_MAX) {
        BIO *mem = BIO_new_mem_buf(bytes, (int)length);
        if (mem != NULL) crl = PEM_read_bio_X509_CRL(mem, NULL, NULL, NULL);
        // BIO_free accepts NULL, so this also covers a failed BIO_new_mem_buf.
        BIO_free(mem);
    }
    if (crl != NULL) {
        if (sp->loglevel >= 1) vkc_logg(core, "\tSuccessfully retrieved and parsed CRL in PEM format\n");
        return crl;
    }
    char text[256];
    vkc_ossl_log_error(core, text, sizeof text);
    vkc_set_errmsg(core, 11300, text, NULL, NULL, NULL);
    return NULL;
}

// Returns NULL when ntwk_get reports failure or the body parses neither as DER nor PEM; the reply
// buffer is deleted on every path, including a raise, which is passed on to the caller.
X509_CRL *digsig_crl_download(vkc_core *core, sigparms *sp, ntwk_transport *transport)
{
    if (sp->loglevel >= 1)
        vkc_logg(core, "\tTrying to download CRL from %s\n", ntwk_get_transport_url(transport));
    // volatile keeps both values valid when control comes back through VKC_CATCH.
    vkc_bs *volatile reply = vkc_bs_new(core);
    X509_CRL *volatile crl = NULL;
    VKC_TRY(core)
    {
        if (ntwk_get(core, transport, reply, 0))
            crl = digsig_crl_parse(core, sp, (const unsigned char *)vkc_bs_get_cptr(reply), reply->len);
    }
    if (VKC_CATCH(core)) {
        vkc_bs_delete(reply);
        vkc_rethrow(core);
    }
    vkc_bs_delete(reply);
    return crl;
}

// Adds crl to sp->ria->crl, creating the archive and its stack on first use, and narrows the
// signature expiration to the CRL's nextUpdate; returns 0 with an error set on failure.
int digsig_crl_add1_crl(sigparms *sp, X509_CRL *crl, X509 *cert, const char *source)
{
    vkc_core *core = sp->core;
    if (!ds_create_ria_object(sp)) return 0;
    STACK_OF(X509_CRL) **list = &sp->ria->crl;
    if (*list == NULL && (*list = sk_X509_CRL_new_null()) == NULL) {
        cu_ossl_set_errmsg(sp->cu, "digsig_crl_add1_crl", "sk_X509_CRL_new_null");
        return 0;
    }
    // The duplicate test is by pointer, so the same object is archived once; an equal CRL parsed
    // again is a different object and is pushed again. A duplicate returns 1 at once, without
    // logging or an expiration update.
    for (int i = 0; i < sk_X509_CRL_num(*list); i++)
        if (sk_X509_CRL_value(*list, i) == crl) return 1;
    if (!sk_X509_CRL_push(*list, crl)) {
        cu_ossl_set_errmsg(sp->cu, "digsig_crl_add1_crl", "sk_X509_CRL_push");
        return 0;
    }
    // The reference is taken only after a successful push, so the archive owns one reference and
    // the caller keeps its own; crl_work_release frees the caller's.
    X509_CRL_up_ref(crl);

    if (sp->loglevel >= 1) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        char hex[2 * EVP_MAX_MD_SIZE + 1];
        hex[0] = 0;
        if (X509_CRL_digest(crl, EVP_sha1(), md, &n))
            for (unsigned int i = 0; i < n; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
        else
            ERR_clear_error();
        vkc_logg(core, "\tAdded CRL with hash %s", hex);
        cu_ossl_log_x509_name(sp->cu, " for certificate '", X509_get_subject_name(cert), "'");
        vkc_logg(core, " to revocation info (source: %s)\n", source);
    }
    if (sp->loglevel >= 5) cu_ossl_dump_crl(sp->cu, crl);

    const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl);
    // A CRL without nextUpdate sets no expiration limit.
    if (next == NULL) return 1;
    return ds_update_sigparm_expiration(core, sp, next, "CRL response nextUpdate field");
}

// Wraps the store's saved CRL check: the sigparms record comes from the store's ex_data slot, and
// a CRL is archived only after that check accepts it.
int ds_crl_cert_crl(X509_STORE_CTX *ctx, X509_CRL *crl, X509 *cert)
{
    X509_STORE *store = X509_STORE_CTX_get0_store(ctx);
    sigparms *sp = (sigparms *)X509_STORE_get_ex_data(store, vkc_ossl_get_x509_store_sig_parms_exd_index());
    /* Without the record the library's own check cannot be reached: fail
     * the check rather than pass a certificate unchecked. */
    if (sp == NULL || sp->default_check_crl == NULL) return 0;
    int ok = sp->default_check_crl(ctx, crl, cert);
    // A rejected or erroring check is returned unchanged, and that CRL is not archived.
    if (ok <= 0) return ok;
    /* Called by OpenSSL: nothing may unwind through it.  A raise while
     * archiving stays recorded in the core and fails the check. */
    VKC_TRY(sp->core) { digsig_crl_add1_crl(sp, crl, cert, src_store); }
    if (VKC_CATCH(sp->core)) return 0;
    return ok;
}

/* Everything one retrieval holds, released in one place on every path. */
typedef struct crl_work_s {
    vkc_core *core;
    sigparms *sp;
    cu_cryptutl *cu;
    X509 *cert;
    ds_crl_opts *block;
    X509_CRL *crl;
    const char *source;
    vkc_file *file;
    CRL_DIST_POINTS *points;
    // A transport per distribution-point name, held here only so release deletes it if a download
    // raises.
    ntwk_transport *clone;
    // Initialised with the trusted store and the untrusted pool; find_crl_issuer needs it, and
    // ds_verify_cert builds the issuer's chain in it.
    X509_STORE_CTX *vctx;
    // Owns the store object whose certificate find_crl_issuer may return.
    X509_OBJECT *lookup;
    X509 *crlissuer; /* referenced */
    // Set once the log prefix is pushed, so release pops it exactly once.
    int prefixed;
} crl_work;

// Frees everything the retrieval holds; zeroing the record at the end clears prefixed and every
// pointer, so nothing released here can be released again from this record.
static void crl_work_release(crl_work *w)
{
    if (w->prefixed) cu_ossl_bio_log_pop_prefix(w->cu, w->sp->loglevel);
    X509_free(w->crlissuer);
    X509_OBJECT_free(w->lookup);
    X509_STORE_CTX_free(w->vctx);
    ntwk_transport_delete(w->core, w->clone);
    CRL_DIST_POINTS_free(w->points);
    if (w->file != NULL) vkc_fclose(w->file);
    // The retrieval's own reference; a CRL that was archived survives through the archive's
    // reference.
    X509_CRL_free(w->crl);
    memset(w, 0, sizeof *w);
}

static const char *subject_of(crl_work *w, X509 *cert)
{
    return cu_ossl_get_subject_string(w->cu, X509_get_subject_name(cert));
}

// Returns 0 when the file is not found; otherwise the parse result decides and sets its own error.
static int crl_from_file(crl_work *w)
{
    // The handle is kept in the record only so release closes it if reading or parsing raises.
    w->file = vkc_fsearch_fopen(w->core, w->block->file, NULL, "CRL ", VKC_FILE_READ | VKC_FILE_BINARY);
    if (w->file == NULL) return 0;
    size_t length = 0;
    const unsigned char *data = vkc_freadall(w->file, &length);
    if (data == NULL) length = 0;
    // An unreadable file becomes empty input, which fails both parsers and so reports 11300.
    w->crl = digsig_crl_parse(w->core, w->sp, data != NULL ? data : (const unsigned char *)"", length);
    vkc_fclose(w->file);
    w->file = NULL;
    w->source = src_file;
    return w->crl != NULL;
}

/* A distribution point's name becomes the clone's URL when it is an http
 * or https URI (prefixes compared as written); the transport refuses any
 * other scheme as well, since the name comes from the certificate. */
static int set_url_from_general_name(crl_work *w, GENERAL_NAME *gn)
{
    sigparms *sp = w->sp;
    if (gn->type != GEN_URI) {
        if (sp->loglevel >= 2) vkc_logg(w->core, "\tGeneralName is not an URI (type is %d)", gn->type);
        return 0;
    }
    const ASN1_IA5STRING *uri = gn->d.uniformResourceIdentifier;
    const char *text = (const char *)ASN1_STRING_get0_data(uri);
    // Rejects a name whose C string is shorter than its ASN.1 length, i.e. one with an embedded
    // NUL, so the URL given to the transport is the whole name.
    if (text == NULL || strlen(text) != (size_t)ASN1_STRING_length(uri) ||
        (strncmp(text, "http:", 5) != 0 && strncmp(text, "https:", 6) != 0)) {
        if (sp->loglevel >= 2)
            vkc_logg(w->core, "\tBecause of unsupported protocol not using URI '%.*s'\n",
                     text != NULL ? (int)strnlen(text, (size_t)ASN1_STRING_length(uri)) : 0,
                     text != NULL ? text : "");
        return 0;
    }
    ntwk_set_transport_url(w->core, w->clone, text);
    return 1;
}

/* One general name of a distribution point's full name: a download when it
 * is an http or https URI. */
static void crl_from_general_name(crl_work *w, GENERAL_NAME *gn, int nameno, int pointno)
{
    sigparms *sp = w->sp;
    if (gn == NULL) {
        if (sp->loglevel >= 1)
            vkc_logg(w->core, "\tGeneral name %d in CRL distribution point %d is NULL, skippoing...", nameno,
                     pointno);
        return;
    }
    // Each name gets a fresh clone of the user's transport, so one name's URL never carries over
    // to the next.
    w->clone = ntwk_transport_clone_for_cert(w->core, w->block->transport);
    if (set_url_from_general_name(w, gn)) {
        w->crl = digsig_crl_download(w->core, sp, w->clone);
    } else if (sp->loglevel >= 1) {
        vkc_logg(w->core, "\tCRL distribution point %d cannot be used, skipping...\n", pointno);
    }
    ntwk_transport_delete(w->core, w->clone);
    w->clone = NULL;
}

static int crl_from_dist_points(crl_work *w)
{
    sigparms *sp = w->sp;
    /* A failed download or parse leaves its own message; 11302 is only
     * for the case that no point could be tried at all. */
    vkc_set_errmsg(w->core, 0, NULL, NULL, NULL, NULL);
    // NULL covers both a missing extension and one that fails to decode; both report 11301.
    w->points = (CRL_DIST_POINTS *)X509_get_ext_d2i(w->cert, NID_crl_distribution_points, NULL, NULL);
    if (w->points == NULL) {
        ERR_clear_error();
        vkc_set_errmsg(w->core, 11301, subject_of(w, w->cert), NULL, NULL, NULL);
        return 0;
    }
    w->source = src_dist_point;
    // Both loops stop at the first CRL obtained, so later points and names are not tried.
    for (int i = 0; i < sk_DIST_POINT_num(w->points) && w->crl == NULL; i++) {
        DIST_POINT *dp = sk_DIST_POINT_value(w->points, i);
        const char *skip = NULL;
        if (dp->reasons != NULL)
            skip = "\tCRL distribution point %d with reasons field not supported, skipping...\n";
        else if (dp->distpoint == NULL)
            skip = "\tCRL distribution point %d without distributionPoint field not supported, skipping...\n";
        else if (dp->distpoint->type != 0)
            skip = "\tCRL distribution point %d with relative name not supported, skipping...\n";
        else if (sk_GENERAL_NAME_num(dp->distpoint->name.fullname) <= 0)
            skip = "\tCRL distribution point %d does not contain any names in the fullName field, skipping...";
        if (skip != NULL) {
            if (sp->loglevel >= 1) vkc_logg(w->core, skip, i);
            continue;
        }
        GENERAL_NAMES *names = dp->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names) && w->crl == NULL; j++)
            crl_from_general_name(w, sk_GENERAL_NAME_value(names, j), j, i);
    }
    // Example: a single point whose only name is an LDAP URI starts no download, the error number
    // stays 0, and 11302 is set.
    if (w->crl == NULL && vkc_get_errnum(w->core) == 0)
        vkc_set_errmsg(w->core, 11302, subject_of(w, w->cert), NULL, NULL, NULL);
    return w->crl != NULL;
}

/* The CRL's issuer: the first certificate of the untrusted pool with that
 * subject, else one in the trusted store. */
static X509 *find_crl_issuer(crl_work *w, const X509_NAME *name)
{
    sigparms *sp = w->sp;
    // Matching is by subject name only, and the first match wins.
    for (int i = 0; i < sk_X509_num(sp->untrusted); i++) {
        X509 *c = sk_X509_value(sp->untrusted, i);
        if (X509_NAME_cmp(X509_get_subject_name(c), name) != 0) continue;
        if (sp->loglevel >= 1)
            cu_ossl_log_x509_name(w->cu, "\tFound certificate '", X509_get_subject_name(c),
                                  "' in untrusted certificates\n");
        return c;
    }
    w->lookup = X509_OBJECT_new();
    if (w->lookup == NULL) {
        // Raises rather than returning, so the retrieval's release runs in ds_crl_add_crl's catch.
        cu_ossl_memout(w->cu, "digsig_verify_crl", sizeof(void *));
        vkc_rethrow(w->core);
    }
    // A return of zero or less means no certificate with that subject; the caller then sets 11003.
    if (X509_STORE_CTX_get_by_subject(w->vctx, X509_LU_X509, (X509_NAME *)name, w->lookup) <= 0) {
        ERR_clear_error();
        return NULL;
    }
    X509 *c = X509_OBJECT_get0_X509(w->lookup);
    if (c != NULL && sp->loglevel >= 1)
        cu_ossl_log_x509_name(w->cu, "\tFound certificate '", X509_get_subject_name(c),
                              "' in trusted certificate store\n");
    return c;
}

/* The CRL's signature against its issuer, and the issuer's own chain with
 * its revocation information. */
static int verify_crl(crl_work *w)
{
    vkc_core *core = w->core;
    sigparms *sp = w->sp;
    const X509_NAME *issuername = X509_CRL_get_issuer(w->crl);
    if (sp->loglevel >= 1) cu_ossl_log_x509_name(w->cu, "\tVerifying CRL issued by '", issuername, "'\n");
    // Stored in the record so it is freed on every path, including the early returns below.
    w->vctx = X509_STORE_CTX_new();
    if (w->vctx == NULL) {
        cu_ossl_set_errmsg(w->cu, "digsig_verify_crl", "X509_STORE_CTX_new");
        return 0;
    }
    if (!X509_STORE_CTX_init(w->vctx, sp->trusted, NULL, sp->untrusted)) {
        cu_ossl_set_errmsg(w->cu, "digsig_verify_crl", "X509_STORE_CTX_init");
        return 0;
    }
    X509 *issuer = find_crl_issuer(w, issuername);
    if (issuer == NULL) {
        vkc_set_errmsg(core, 11003, NULL, NULL, NULL, NULL);
        return 0;
    }
    // The issuer may belong to the untrusted pool or to w->lookup; the extra reference keeps it
    // valid until crl_work_release frees it.
    X509_up_ref(issuer);
    w->crlissuer = issuer;

    char text[256];
    // get0: no reference is taken, so nothing here frees the key.
    EVP_PKEY *key = X509_get0_pubkey(issuer);
    if (key == NULL) {
        vkc_ossl_log_error(core, text, sizeof text);
        vkc_set_errmsg(core, 11305, text, NULL, NULL, NULL);
        return 0;
    }
    // Zero (bad signature) and negative (error) both report 11304.
    if (X509_CRL_verify(w->crl, key) <= 0) {
        vkc_ossl_log_error(core, text, sizeof text);
        vkc_set_errmsg(core, 11304, text, NULL, NULL, NULL);
        return 0;
    }

    // The issuer becomes the context's target before the revocation setup and chain verification,
    // which both work on this context.
    X509_STORE_CTX_set_cert(w->vctx, issuer);
    if (!ds_add_chain_revoc_check(core, sp, w->vctx, 1)) return 0;
    // Only CRLs archived earlier are here; the CRL being verified is archived in crl_work_run
    // after this function succeeds.
    STACK_OF(X509_CRL) *crls = sp->ria != NULL ? sp->ria->crl : NULL;
    // sk_X509_CRL_num returns -1 for a NULL stack, so this also covers an empty archive.
    if (sk_X509_CRL_num(crls) > 0) {
        // set0: the context borrows the archive's stack, which stays owned by sp->ria.
        X509_STORE_CTX_set0_crls(w->vctx, crls);
        if (sp->loglevel >= 2)
            vkc_logg(core, "\n\tAdding %d CRLs for CRL signer certificate verification\n", sk_X509_CRL_num(crls));
        if (sp->loglevel >= 3) {
            cu_ossl_log_x509_name(w->cu, "\n\tCRLs available for verification of CRL signer cert '",
                                  X509_get_subject_name(issuer), "'\n");
            cu_ossl_dump_crls(w->cu, crls);
        }
    }
    if (!ds_verify_cert(sp, w->vctx)) return 0;
    if (sp->loglevel >= 1) vkc_logg(core, "\tCRL verified successfully.\n");
    if (sp->loglevel >= 2)
        vkc_logg(core, "\tUpdating signature expiration parameters from chain of CRL signer certificate\n");
    // The chain ds_verify_cert left in the context further narrows the signature expiration.
    return ds_update_sigparm_expiration_from_chain(core, sp, X509_STORE_CTX_get0_chain(w->vctx));
}

static int crl_work_run(crl_work *w)
{
    sigparms *sp = w->sp;
    ds_crl_opts *block = w->block;
    int got;
    // Source precedence: a configured file, then a URL set on the user's transport, then the
    // certificate's distribution points; at most one of them is tried.
    if (block->file != NULL) {
        got = crl_from_file(w);
    } else if (ntwk_get_transport_url(block->transport) != NULL) {
        w->source = src_user_url;
        w->crl = digsig_crl_download(w->core, sp, block->transport);
        got = w->crl != NULL;
    } else {
        got = crl_from_dist_points(w);
    }
    if (!got) return 0;

    if (sp->loglevel >= 1) vkc_logg(w->core, "\tRetrieved CRL from %s\n", w->source);
    if (sp->loglevel >= 5) cu_ossl_dump_crl(w->cu, w->crl);
    // With validate at zero, the CRL is archived without checking its signature or its issuer's
    // chain.
    if (sp->validate != 0 && !verify_crl(w)) return 0;
    return digsig_crl_add1_crl(sp, w->crl, w->cert, w->source);
}

// Returns 1 once the CRL is archived, 0 with an error set otherwise; a raise inside passes to the
// caller after everything held is released.
int ds_crl_add_crl(vkc_core *core, sigparms *sp, X509 *cert, ds_crl_opts *block)
{
    // Even the distribution-point path needs block->transport, since it clones it for each name.
    VKC_ASSERT(core, block->file != NULL || block->transport != NULL);
    crl_work w;
    memset(&w, 0, sizeof w);
    w.core = core;
    w.sp = sp;
    w.cu = sp->cu;
    w.cert = cert;
    w.block = block;
    if (sp->loglevel >= 1)
        cu_ossl_log_x509_name(w.cu, "\tTrying to load CRL for certificate '", X509_get_subject_name(cert), "'\n");
    // Pushed before the try and marked in prefixed, so crl_work_release pops it on the normal and
    // the raising path alike.
    cu_ossl_bio_log_push_prefix(w.cu, "CRL", sp->loglevel);
    w.prefixed = 1;

    // volatile so the value assigned in the try survives the return through VKC_CATCH.
    volatile int ok = 0;
    VKC_TRY(core) { ok = crl_work_run(&w); }
    if (VKC_CATCH(core)) {
        crl_work_release(&w);
        vkc_rethrow(core);
    }
    crl_work_release(&w);
    return ok;
}
