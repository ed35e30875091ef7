/* Signature-parameter record (sigparms): message table 11003-11307, set-up
 * and clean-up, signer preparation, earliest expiration, certificate chains
 * with their verification and a record per certificate; and the signature
 * engine: key check, CMS and CAdES objects, size estimate and the writer's
 * signing callbacks.  Owns what the record holds except the PKCS#11 module
 * record.  Calls the crypto utilities, the OpenSSL glue, PKCS#11 and core. */
#include <stdarg.h>
#include <string.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "ds_digsig"

static const vkc_error_info ds_errors[] = {
    {0, 11003, "Could not find CRL issuer certificate in trusted and untrusted certificates"},
    {1, 11004, "Error adding signature data to CMS object ('$1')"},
    {0, 11005, "Error getting signer info from CMS signature data for timestamping"},
    {0, 11007, "Did not find signer certificate in PKCS#12 file"},
    {1, 11009, "Unsupported public key algorithm '$1' in certificate"},
    {2, 11010, "Not enough space reserved for signature contents (reserved $1 bytes, need $2 bytes)"},
    {0, 11014, "Digital ID contains unknown ECDSA curve"},
    {1, 11015, "Digital ID contains unsupported ECDSA curve '$1'"},
    {1, 11016, "Signature with ECDSA curve '$1' requires option 'conformance=extended'"},
    {2, 11017, "Digital ID contains unsupported $1 $2 key"},
    {3, 11018, "Couldn't parse OID value '$1' for option '$2' ('$3')"},
    {2, 11019, "Certificate verification failure for certificate with subject '$1': $2"},
    {2, 11020, "Couldn't load root certificates from certificate file '$1' ('$2')"},
    {2, 11021, "Couldn't load root certificates from certificate directory '$1' ('$2')"},
    {2, 11022, "Couldn't open intermediate certificate file '$1' ('$2')"},
    {2, 11023, "Couldn't load intermediate certificate file '$1' ('$2')"},
    {1, 11025, "Error in PKCS#11 operation ('$1')"},
    {0, 11028, "Loop detected in certificate chain"},
    {3, 11030, "Cannot load new PKCS#11 DLL '$1' while previously loaded DLL '$2' is still in use (reference count $3)"},
    {1, 11032, "Cannot load external certificate file '$1' (DER or PEM) for PKCS#11 signature"},
    {0, 11034, "More than one slot detected, need to specify option 'slotid' with option 'signercert'"},
    {1, 11036, "Maximum number of $1 concurrently active PKCS#11 slots exceeded"},
    {1, 11037, "Certificate '$1' is not yet valid"},
    {1, 11038, "Certificate '$1' has expired"},
    {1, 11039, "Certificate '$1' has invalid 'Not Before' value"},
    {1, 11040, "Certificate '$1' has invalid 'Not After' value"},
    {1, 11100, "Cannot create request for timestamp authority ('$1')"},
    {1, 11101, "Cannot create DER-encoded request for timestamp authority ('$1')"},
    {2, 11102, "Cannot parse DER-encoded response from timestamp authority '$1' ('$2')"},
    {2, 11103, "Timestamp authority '$1' returned unknown status code $2"},
    {4, 11104, "$1 request to '$2' failed with status '$3' ($4)"},
    {1, 11105, "Timestamp authority '$1' did not return nonce although it was requested"},
    {1, 11106, "Timestamp response nonce from '$1' differs from nonce in request"},
    {2, 11108, "Timestamp authority '$1' uses unsupported protocol ('$2')"},
    {0, 11109, "Signature timestamp is critical, but couldn't read usable URL of timestamp authority from timestamp extension in certificate"},
    {1, 11110, "Message imprint in timestamp from '$1' differs from imprint of request"},
    {1, 11111, "Timestamp response from '$1' does not include the security policy under which the timestamp token was created"},
    {3, 11112, "Security policy OID '$2' in response from timestamp authority '$1' differs from requested policy OID '$3'"},
    {2, 11113, "Unsupported protocol version $1 in timestamp response from '$2'"},
    {2, 11114, "Signature verification of timestamp from '$1' failed: $2"},
    {2, 11115, "There must be exactly one signer in the timestamp token from '$1' (got $2 signers)"},
    {1, 11200, "Cannot parse DER-encoded OCSP response ('$1')"},
    {0, 11203, "OCSP is critical, but neither an URL was supplied nor does the certificate contain an Authority Information Access extension"},
    {0, 11204, "Unable to perform OCSP request: no issuer certificate found in digital ID nor in supplied certificates"},
    {4, 11205, "Status time of OCSP response from URL '$1' is invalid ('$2', local PDF time: $3, OCSP status time: $4)"},
    {2, 11206, "OCSP response from URL '$1' for certificate '$2' does not contain nonce although it was requested"},
    {2, 11207, "Nonce mismatch between OCSP request and response from URL '$1' for certificate '$2'"},
    {3, 11208, "OCSP response status from URL '$1' for certificate '$2' is not 'successful' (status: $3)"},
    {2, 11209, "OCSP response from URL '$1' for certificate '$2' is missing"},
    {4, 11210, "Certificate '$1' was revoked according to response from URL '$2' (reason: '$3', revocation time: $4)"},
    {2, 11211, "Certificate revocation status for certificate '$1' is unknown according to response from URL '$2'"},
    {2, 11212, "Verification of OCSP response from URL '$1' failed ('$2')"},
    {1, 11213, "No signer found in OCSP response from URL '$1'"},
    {1, 11300, "Cannot parse CRL ('$1')"},
    {1, 11301, "Certificate '$1' does not contain the CRL DistributionPoints extension"},
    {1, 11302, "Unable to retrieve a CRL from any CRL DistributionPoint for certificate '$1'"},
    {1, 11304, "CRL is not valid ('$1')"},
    {1, 11305, "Error getting CRL issuer public key ('$1')"},
    {2, 11306, "Couldn't load CRLs from CRL file '$1' ('$2')"},
    {2, 11307, "Couldn't load CRLs from CRL directory '$1' ('$2')"},
};

static const vkc_error_block ds_errtab = {(int)(sizeof ds_errors / sizeof ds_errors[0]), ds_errors};

#define DS_ERRSLOT 6

// Registers the table at DS_ERRSLOT. The message numbers passed to vkc_set_errmsg and vkc_error in
// this unit, 11003 to 11307, are the ones listed in it. Each entry's first field equals the
// highest $n placeholder in its text. For example, 11010 has 2 for "$1" and "$2", and 11007 has 0.
// The arguments given in a vkc_set_errmsg call fill those placeholders in order.
void ds_register_errtab(vkc_core *core)
{
    vkc_register_errtab(core, DS_ERRSLOT, &ds_errtab);
}

/* Certificate records: one per certificate that the signature code handles;
 * a record taken from the vector starts cleared. */
static void certrecord_reclaim(void *item)
{
    // Zeroes the whole record, flags and status included. A slot reused after an earlier record
    // never carries DS_X509_FLAG_TRUSTED or a cached revocation status into the next certificate.
    memset(item, 0, sizeof(ds_x509_ex_data));
}
// Element descriptor for the record vector: item size and the reclaim callback above. The two
// remaining callbacks are left empty.
static const vkc_ced ds_certrecord_ced = {sizeof(ds_x509_ex_data), certrecord_reclaim, NULL, NULL};

// Resets every field to its default while keeping the PKCS#11 module pointer across the memset.
// Without the keep, a second initialisation would lose the pointer that ds_cleanup_sigparms never
// frees. The log level is read once here, so dslog and its helpers follow this snapshot rather
// than later level changes.
static void clear_fields(vkc_core *core, sigparms *sp, cu_cryptutl *cu, const char *useragent)
{
    ds_sm_pkcs11_mod *keep = sp->pkcs11;
    memset(sp, 0, sizeof *sp);
    sp->pkcs11 = keep;
    sp->core = core;
    sp->cu = cu;
    sp->useragent = useragent;
    sp->loglevel = vkc_logg_getlevel(core, VKC_LC_DIGSIG);
    cu_key_info_init(&sp->keyinfo);
    // Defaults: validate=1 makes ds_init set up the trusted store, and crlneeded=1 lets
    // judge_error refuse a missing CRL for a revoked or CRL-critical certificate. timestampsize is
    // the byte count that ds_get_cms_contents_size adds when a signature time stamp has a URL. For
    // example, a computed size of 5000 becomes 12168.
    sp->preventchanges = 1;
    sp->validate = 1;
    sp->timestampsize = 7168;
    sp->crlneeded = 1;
    cu_di_digitalid_init(&sp->digitalid);
}

// Comparator handed to sk_X509_new. find_cert searches linearly with X509_cmp instead of
// sk_X509_find, so the stacks are never sorted by it and keep insertion order.
static int x509_sk_cmp(const X509 *const *a, const X509 *const *b)
{
    return X509_cmp(*a, *b);
}

void ds_init_sigparms(vkc_core *core, sigparms *sp, cu_cryptutl *cu, const char *useragent)
{
    // clear_fields must come first: it zeroes the structure, so anything created before it would
    // be lost.
    clear_fields(core, sp, cu, useragent);

    vkc_vtr_parms parms;
    vkc_vtr_dflt_parms(&parms);
    // The vector starts with room for 10 records and grows by 5. The resize to 0 right after
    // empties it, so each record is obtained by a push in ds_assign_ex_data.
    parms.init_size = 10;
    parms.chunk_size = 5;
    sp->certrecords = vkc_vtr_new(core, &ds_certrecord_ced, core, &parms);
    /* The records are taken one by one; the items made up front only
     * reserve the first chunks. */
    vkc_vtr_resize(sp->certrecords, 0);
    sp->pending = ds_dss_vtr_pending_obj_new(core);

    sp->chain = sk_X509_new(x509_sk_cmp);
    sp->untrusted = sk_X509_new(x509_sk_cmp);
    sp->trusted = X509_STORE_new();
    // One check covers all three objects. Those already created stay in sp, and
    // ds_cleanup_sigparms frees them because the frees accept NULL.
    if (sp->chain == NULL || sp->untrusted == NULL || sp->trusted == NULL) {
        cu_ossl_memout(cu, "ds_init_sigparms", sizeof(void *));
        vkc_rethrow(core);
    }
    /* The store's default CRL check is kept for the revocation code, which
     * installs its own check in front of it. */
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    if (ctx == NULL) {
        cu_ossl_memout(cu, "ds_init_sigparms", sizeof(void *));
        vkc_rethrow(core);
    }
    // X509_STORE_CTX_init copies the store's CRL-check function into the context, falling back to
    // OpenSSL's built-in one while the store has none. Reading it through this throwaway context
    // is how the default is obtained before it is replaced below.
    if (!X509_STORE_CTX_init(ctx, sp->trusted, NULL, NULL)) {
        X509_STORE_CTX_free(ctx);
        cu_ossl_set_errmsg(cu, "ds_init_sigparms", "X509_STORE_CTX_init");
        vkc_rethrow(core);
    }
    sp->default_check_crl = X509_STORE_CTX_get_cert_crl(ctx);
    X509_STORE_CTX_free(ctx);
    // A context without a CRL-check function is treated as an internal error, since the revocation
    // code calls the saved default.
    if (sp->default_check_crl == NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    /* every CRL the store's verification accepts goes into the archive */
    X509_STORE_set_cert_crl(sp->trusted, ds_crl_cert_crl);
}

static void free_text(vkc_core *core, char **text)
{
    // The text is wiped with OPENSSL_cleanse before freeing, because this helper also frees the
    // password. The pointer is reset to NULL, so a repeated cleanup frees nothing twice.
    if (*text != NULL) {
        OPENSSL_cleanse(*text, strlen(*text));
        vkc_free(core, *text);
        *text = NULL;
    }
}

/* A certificate can outlive the record vector (a host or a CMS object may
 * hold a reference): the certificates the record knows forget their
 * records before the vector goes. */
static void forget_record(X509 *cert)
{
    // Only certificates that carry a record are touched. Clearing the ex-data slot keeps a
    // certificate that outlives certrecords from pointing into freed vector memory.
    if (cert != NULL && ds_get_ex_data(cert) != NULL)
        X509_set_ex_data(cert, vkc_ossl_get_x509_ex_data_index(), NULL);
}

// Visits every place the record holds certificates: the signer, the untrusted pool, the chain and
// the store's objects. Store objects that are CRLs yield NULL from X509_OBJECT_get0_X509, which
// forget_record ignores. A certificate reached twice is cleared once and then skipped.
static void forget_records(sigparms *sp)
{
    forget_record(sp->signercert);
    for (int i = 0; i < sk_X509_num(sp->untrusted); i++) forget_record(sk_X509_value(sp->untrusted, i));
    for (int i = 0; i < sk_X509_num(sp->chain); i++) forget_record(sk_X509_value(sp->chain, i));
    if (sp->trusted != NULL) {
        STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(sp->trusted);
        for (int i = 0; i < sk_X509_OBJECT_num(objs); i++)
            forget_record(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i)));
    }
}

void ds_doc_init_sigparms(vkc_core *core, sigparms *sp)
{
    // The per-document state is released first, so calling this again for a further document drops
    // the previous document's DSS state and OCSP responses. Only a raise is caught here; it is
    // reported as out-of-memory after cleanup.
    ds_doc_cleanup_sigparms(sp);
    VKC_TRY(core)
    {
        ds_dss_init(core, &sp->dssstate);
        vkc_vtr_resize(sp->pending, 0);
    }
    if (VKC_CATCH(core)) {
        ds_doc_cleanup_sigparms(sp);
        cu_ossl_memout(sp->cu, "ds_doc_init_sigparms", sizeof(void *));
        vkc_rethrow(core);
    }
    // An empty OCSP response list for this document. A failed allocation is handled like the raise
    // above: cleanup, message, rethrow.
    sp->dococsp = sk_OCSP_RESPONSE_new_null();
    if (sp->dococsp == NULL) {
        ds_doc_cleanup_sigparms(sp);
        cu_ossl_memout(sp->cu, "ds_doc_init_sigparms", sizeof(void *));
        vkc_rethrow(core);
    }
}

void ds_doc_cleanup_sigparms(sigparms *sp)
{
    // Setting dococsp to NULL means a second call does not free the list again.
    ds_dss_cleanup(&sp->dssstate);
    sk_OCSP_RESPONSE_pop_free(sp->dococsp, OCSP_RESPONSE_free);
    sp->dococsp = NULL;
}

void ds_cleanup_sigparms(vkc_core *core, sigparms *sp)
{
    // Must run before certrecords is deleted at the end: the records live in that vector, and
    // certificates still referenced by a host or a CMS object would otherwise keep pointers into
    // it.
    forget_records(sp);
    ds_doc_cleanup_sigparms(sp);
    free_text(core, &sp->password);
    // These frees drop only the references this record holds. Certificates also referenced
    // elsewhere stay alive for their other owners.
    X509_free(sp->signercert);
    sp->signercert = NULL;
    EVP_PKEY_free(sp->signerkey);
    sp->signerkey = NULL;
    ASN1_TIME_free(sp->expiration);
    sp->expiration = NULL;
    X509_STORE_free(sp->trusted);
    sp->trusted = NULL;
    sk_X509_pop_free(sp->untrusted, X509_free);
    sp->untrusted = NULL;
    sk_X509_pop_free(sp->chain, X509_free);
    sp->chain = NULL;
    if (sp->pending != NULL) vkc_vtr_delete(sp->pending);
    sp->pending = NULL;
    if (sp->certrecords != NULL) vkc_vtr_delete(sp->certrecords);
    sp->certrecords = NULL;
    DIGSIG_REVOCATION_INFO_ARCHIVAL_free(sp->ria);
    sp->ria = NULL;
    free_text(core, &sp->rootcertdir);
    free_text(core, &sp->rootcertfile);
    free_text(core, &sp->certfile);
    free_text(core, &sp->crldir);
    free_text(core, &sp->crlfile);
    free_text(core, &sp->policy_oid);
    free_text(core, &sp->policy_notice);
    free_text(core, &sp->policy_uri);
    cu_di_digitalid_cleanup(core, &sp->digitalid);
    /* The option blocks are created and freed by the units they belong
     * to. */
}

void ds_shutdown(vkc_core *core, sigparms *sp)
{
    // Only the PKCS#11 engine has module state to shut down. The built-in engine has nothing to do
    // here.
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tentering digsig_shutdown\n");
    if (sp->digitalid.engine == CU_DI_ENGINE_PKCS11) ds_sm_shutdown(core, sp);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tleaving digsig_shutdown\n");
}

/* ===================================================================== */
/* Signer preparation                                                    */
/* ===================================================================== */

/* Log lines of the signature code follow the level of class "digsig" taken
 * when the record was initialised. */
static void dslog(sigparms *sp, int level, const char *format, ...)
{
    // Compared against the level captured in clear_fields, so formatting work is skipped when the
    // line would not be logged.
    if (sp->loglevel < level) return;
    va_list ap;
    va_start(ap, format);
    vkc_logg_va(sp->core, format, ap);
    va_end(ap);
}

static void dslog_subject(sigparms *sp, int level, const char *prefix, X509 *cert, const char *suffix)
{
    if (sp->loglevel < level) return;
    cu_ossl_log_x509_name(sp->cu, prefix, X509_get_subject_name(cert), suffix);
}

static void dslog_time(sigparms *sp, int level, const char *prefix, const ASN1_TIME *t)
{
    if (sp->loglevel < level) return;
    cu_ossl_log_asn1_time(sp->cu, prefix, t, "\n");
}

// Keeps sp->expiration at the earliest time it has been offered. The first call copies t. Later
// calls use ASN1_TIME_diff, which returns days and seconds from the current expiration to t, both
// with the same sign. For example, if t is 30 days before the current value, days is -30, so t
// replaces it. If t is later or equal, both are non-negative and nothing changes. Returns 0 with a
// message when the copy fails or a time cannot be parsed.
int ds_update_sigparm_expiration(vkc_core *core, sigparms *sp, const ASN1_TIME *t, const char *reason)
{
    // A NULL time is a caller error and goes to the assertion handler rather than returning 0.
    if (t == NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    dslog(sp, 2, "\tUpdating signature parameter expiration ('%s')\n", reason);
    if (sp->expiration == NULL) {
        sp->expiration = ASN1_STRING_dup(t);
        if (sp->expiration == NULL) {
            cu_ossl_memout(sp->cu, "ds_update_sigparm_expiration", sizeof(ASN1_TIME));
            return 0;
        }
        dslog_time(sp, 2, "\t\tInitialized signature parameters expiration: ", sp->expiration);
        return 1;
    }
    dslog_time(sp, 2, "\t\tCurrent signature parameters expiration: ", sp->expiration);
    dslog_time(sp, 2, "\t\tPotential update for signature parameters expiration: ", t);
    int days = 0, secs = 0;
    // ASN1_TIME_diff fails on a time it cannot parse. That is reported as an OpenSSL error and
    // leaves the current expiration untouched.
    if (!ASN1_TIME_diff(&days, &secs, sp->expiration, t)) {
        cu_ossl_set_errmsg(sp->cu, "ds_update_sigparm_expiration", "ASN1_TIME_diff");
        return 0;
    }
    if (days >= 0 && secs >= 0) {
        dslog(sp, 2, "\t\tSignature parameters expiration not changed\n");
        return 1;
    }
    ASN1_TIME *copy = ASN1_STRING_dup(t);
    if (copy == NULL) {
        cu_ossl_memout(sp->cu, "ds_update_sigparm_expiration", sizeof(ASN1_TIME));
        return 0;
    }
    ASN1_TIME_free(sp->expiration);
    sp->expiration = copy;
    dslog_time(sp, 2, "\t\tUpdated signature parameters expiration: ", sp->expiration);
    return 1;
}

// Folds the notAfter of every certificate into the earliest expiration, so the result is the
// minimum of the previous value and the whole chain. The first failing update stops the loop and
// returns 0. A NULL chain returns 1 unchanged.
int ds_update_sigparm_expiration_from_chain(vkc_core *core, sigparms *sp, STACK_OF(X509) *chain)
{
    if (chain == NULL) {
        dslog(sp, 2, "\tChain is empty, signature parameter expiration is unchanged");
        return 1;
    }
    for (int i = 0; i < sk_X509_num(chain); i++) {
        X509 *cert = sk_X509_value(chain, i);
        dslog_subject(sp, 2, "\tUpdating signature parameter expiration with notAfter timestamp of certificate '",
                      cert, "'\n");
        if (!ds_update_sigparm_expiration(core, sp, X509_get0_notAfter(cert),
                                          "notAfter field of certificate in certificate chain"))
            return 0;
    }
    return 1;
}

/* Any certificate that reaches the store through the glue's lookups gets
 * a record here; a store object left without one means the callback failed
 * and recorded why. */
static int store_all_marked(sigparms *sp)
{
    // Rescans all store objects on every call, so objects loaded by earlier files are checked
    // again. Objects that are CRLs give a NULL certificate and are skipped.
    STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(sp->trusted);
    for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
        X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
        if (cert != NULL && ds_get_ex_data(cert) == NULL) return 0;
    }
    return 1;
}

#define DS_ERRTEXT_MAX 256

/* Sets number with the file name and OpenSSL's first error text. */
static int load_failed(sigparms *sp, int number, const char *name)
{
    // Always returns 0, so callers can write return load_failed(...). OpenSSL's error text is
    // truncated to DS_ERRTEXT_MAX-1 characters before it becomes the second message argument.
    char text[DS_ERRTEXT_MAX];
    vkc_ossl_log_error(sp->core, text, sizeof text);
    vkc_set_errmsg(sp->core, number, name, text, NULL, NULL);
    return 0;
}

// Reads every PEM item of certfile and passes each certificate to the pool, which takes its own
// reference. That is why the items can be freed with pop_free afterwards. The first failure to add
// stops the loop.
static int load_untrusted_file(sigparms *sp)
{
    vkc_core *core = sp->core;
    dslog(sp, 1, "\tLoading untrusted certificates from file %s\n", sp->certfile);
    BIO *bio = BIO_new_file(sp->certfile, "r");
    if (bio == NULL) return load_failed(sp, 11022, sp->certfile);
    STACK_OF(X509_INFO) *items = PEM_X509_INFO_read_bio(bio, NULL, NULL, NULL);
    BIO_free(bio);
    if (items == NULL) return load_failed(sp, 11023, sp->certfile);
    int ok = 1;
    for (int i = 0; ok && i < sk_X509_INFO_num(items); i++) {
        X509_INFO *item = sk_X509_INFO_value(items, i);
        if (item->x509 != NULL) ok = ds_add_to_untrusted_pool(sp, item->x509);
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    if (!ok) return 0;
    // The check counts the whole pool, not this file. A file without certificates therefore passes
    // when the pool already held some, and fails with 11023 "no certificate found" only when the
    // pool is still empty.
    if (sk_X509_num(sp->untrusted) == 0) {
        ERR_clear_error();
        vkc_set_errmsg(core, 11023, sp->certfile, "no certificate found", NULL, NULL);
        return 0;
    }
    return 1;
}

// Prepares the store before anything is loaded into it. The record and the marking callback must
// be stored in the store's ex data first, because loading a root file runs that callback for each
// certificate it adds. Then lookups are added, root and CRL sources are loaded, the untrusted file
// is read, and CRL checking is switched on. Returns 0 with a message at the first failure.
static int setup_trusted_store(sigparms *sp)
{
    X509_STORE *st = sp->trusted;
    // The callback travels through the ex-data slot as a void pointer, which is why the function
    // pointer is cast with reinterpret_cast.
    int (*cb)(X509_STORE *, X509 *) = ds_x509_trusted_cb;
    if (!X509_STORE_set_ex_data(st, vkc_ossl_get_x509_store_sig_parms_exd_index(), sp) ||
        !X509_STORE_set_ex_data(st, vkc_ossl_get_x509_store_x509_exd_cb_exd_index(),
                                reinterpret_cast<void *>(cb))) {
        cu_ossl_set_errmsg(sp->cu, "ds_init", "CRYPTO_set_ex_data");
        return 0;
    }
    X509_LOOKUP *file = X509_STORE_add_lookup(st, vkc_ossl_get_file_lookup());
    // The directory lookup is only requested when the file lookup succeeded, so a single test
    // reports either failure.
    X509_LOOKUP *dir = file != NULL ? X509_STORE_add_lookup(st, vkc_ossl_get_hashed_dir_lookup()) : NULL;
    if (file == NULL || dir == NULL) {
        cu_ossl_set_errmsg(sp->cu, "ds_init", "X509_STORE_add_lookup");
        return 0;
    }
    /* A store object left without a record after a load means the
     * trusted-marking callback failed; it recorded the reason. */
    if (sp->rootcertfile != NULL) {
        // The file is loaded at once. A directory lookup only registers the path and reads
        // certificates on demand during verification, so store_all_marked is checked after file
        // loads only.
        if (!X509_LOOKUP_load_file(file, sp->rootcertfile, X509_FILETYPE_PEM))
            return load_failed(sp, 11020, sp->rootcertfile);
        if (!store_all_marked(sp)) return 0;
    }
    if (sp->rootcertdir != NULL && !X509_LOOKUP_add_dir(dir, sp->rootcertdir, X509_FILETYPE_PEM))
        return load_failed(sp, 11021, sp->rootcertdir);
    // CRL files go through the same file lookup as root certificates. CRLs become store objects
    // without a certificate, which store_all_marked skips.
    if (sp->crlfile != NULL) {
        if (!X509_LOOKUP_load_file(file, sp->crlfile, X509_FILETYPE_PEM))
            return load_failed(sp, 11306, sp->crlfile);
        if (!store_all_marked(sp)) return 0;
    }
    if (sp->crldir != NULL && !X509_LOOKUP_add_dir(dir, sp->crldir, X509_FILETYPE_PEM))
        return load_failed(sp, 11307, sp->crldir);
    if (sp->certfile != NULL) {
        // The log prefix is popped whatever the result, so a failed load does not leave
        // "LOADUNTRUSTED" on later log lines.
        cu_ossl_bio_log_push_prefix(sp->cu, "LOADUNTRUSTED", sp->loglevel);
        int ok = load_untrusted_file(sp);
        cu_ossl_bio_log_pop_prefix(sp->cu, sp->loglevel);
        if (!ok) return 0;
    }
    // With these flags OpenSSL demands a CRL for every certificate in the chain. Whether a missing
    // or unusable CRL is accepted is then decided per error by ds_signer_verify_cb through
    // judge_error.
    X509_STORE_set_flags(st, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL |
                                 X509_V_FLAG_EXTENDED_CRL_SUPPORT);
    return 1;
}

#define DS_NAME_MAX 1024

/* An entry of the subject as core memory when it has at least two
 * characters, else NULL. */
static char *subject_entry(sigparms *sp, X509 *cert, int nid)
{
    // X509_NAME_get_text_by_NID returns the text length or -1. A missing entry (-1), an empty one
    // (0) and a single character (1) all give NULL. Longer texts are cut to DS_NAME_MAX
    // characters. The caller frees the result with vkc_free.
    char buf[DS_NAME_MAX + 1];
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
    if (n < 2) return NULL;
    return vkc_strdup(sp->core, buf);
}

static void log_loaded_certificate(sigparms *sp, X509 *cert)
{
    if (sp->loglevel < 1) return;
    cu_ossl_log_x509_name(sp->cu, "\tLoaded certificate:\n\t\tsubject '", X509_get_subject_name(cert), "'\n");
    cu_ossl_log_x509_name(sp->cu, "\t\tissued by '", X509_get_issuer_name(cert), "'\n");
    ASN1_OBJECT *alg = NULL;
    // The public key algorithm is only logged when X509_PUBKEY_get0_param supplies one; level 5
    // also dumps the whole certificate.
    X509_PUBKEY_get0_param(&alg, NULL, NULL, NULL, X509_get_X509_PUBKEY(cert));
    if (alg != NULL) cu_ossl_log_asn1_object(sp->cu, "\t\tpublic key algorithm: ", alg, "\n");
    if (sp->loglevel >= 5) cu_ossl_dump_x509(sp->cu, cert);
}

// Loads the PKCS#12 digital ID, then prepares the signer in a fixed order: record, expiration from
// the signer's notAfter, extra certificates into the pool, key-type check, subject entries, and
// finally ds_make_cms. Key and certificate are stored in sp before any check, so on a later
// failure ds_cleanup_sigparms frees them rather than this function. The extra certificates are
// freed here on every path.
static int load_pkcs12_signer(sigparms *sp, char **cn, char **email)
{
    vkc_core *core = sp->core;
    EVP_PKEY *key = NULL;
    X509 *cert = NULL;
    STACK_OF(X509) *others = NULL;
    cu_ossl_bio_log_push_prefix(sp->cu, "PKCS#12", sp->loglevel);
    int ok = cu_ossl_load_pkcs12_file(sp->cu, sp->digitalid.filename, sp->password, &key, &cert, &others);
    cu_ossl_bio_log_pop_prefix(sp->cu, sp->loglevel);
    if (!ok) return 0;
    sp->signerkey = key;
    sp->signercert = cert;
    // A file with a key but no certificate still hands the key to sp. Only the message 11007
    // distinguishes this case.
    if (cert == NULL) {
        sk_X509_pop_free(others, X509_free);
        vkc_set_errmsg(core, 11007, NULL, NULL, NULL, NULL);
        return 0;
    }
    if (!ds_assign_ex_data(sp, cert)) {
        sk_X509_pop_free(others, X509_free);
        return 0;
    }
    // ds_init cleared the expiration before calling here. A value at this point breaks that order,
    // and the extra certificates are freed before the assertion handler runs.
    if (sp->expiration != NULL) {
        sk_X509_pop_free(others, X509_free);
        vkc_assert_failed(core, VKC_UNIT, __LINE__);
    }
    ok = ds_update_sigparm_expiration(core, sp, X509_get0_notAfter(cert),
                                      "notAfter field of signing certificate");
    if (ok) log_loaded_certificate(sp, cert);
    // The pool takes its own references, so the certificates from the file are freed right after
    // merging whether or not the merge succeeded.
    if (ok) ok = ds_merge_untrusted_pool(core, sp, others);
    sk_X509_pop_free(others, X509_free);
    if (ok) ok = ds_get_keytype(core, sp, &sp->keyinfo);
    if (!ok) return 0;
    *cn = subject_entry(sp, cert, NID_commonName);
    *email = subject_entry(sp, cert, NID_pkcs9_emailAddress);
    return ds_make_cms(sp);
}

// Entry point of signer preparation. It clears the out-parameters and the expiration, so
// earliest-expiration tracking starts anew for each run. It sets up the trusted store only when
// validation is on, then loads the signer through the engine chosen in the digital ID. On failure
// any common name or e-mail already produced is freed and the outputs are NULL again, so callers
// only own them when 1 is returned.
int ds_init(sigparms *sp, char **cn, char **email)
{
    vkc_core *core = sp->core;
    *cn = NULL;
    *email = NULL;
    ASN1_TIME_free(sp->expiration);
    sp->expiration = NULL;
    ERR_clear_error();
    dslog(sp, 1, "\tentering digsig_init\n");
    if (sp->trusted == NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);

    int ok = sp->validate == 0 ? 1 : setup_trusted_store(sp);
    if (ok) {
        switch (sp->digitalid.engine) {
        case CU_DI_ENGINE_BUILTIN:
            // With sigtype 0 no signer is loaded for the built-in engine and the result stays 1.
            if (sp->sigtype != 0) ok = load_pkcs12_signer(sp, cn, email);
            break;
        case CU_DI_ENGINE_PKCS11:
            ok = ds_sm_init(sp, cn, email);
            break;
        default:
            vkc_assert_failed(core, VKC_UNIT, __LINE__);
        }
    }
    dslog(sp, 1, "\tdigsig_init complete, result %d\n", ok);
    if (!ok) {
        vkc_free(core, *cn);
        vkc_free(core, *email);
        *cn = NULL;
        *email = NULL;
    }
    return ok;
}

/* ===================================================================== */
/* Certificate chain, verification and revocation records               */
/* ===================================================================== */

ds_x509_ex_data *ds_get_ex_data(X509 *cert)
{
    // A negative index means the glue has no ex-data slot for certificates. Every certificate then
    // reads as having no record.
    int idx = vkc_ossl_get_x509_ex_data_index();
    if (cert == NULL || idx < 0) return NULL;
    return (ds_x509_ex_data *)X509_get_ex_data(cert, idx);
}

// Pushes a new record and attaches it to the certificate. The push may raise; the catch turns that
// into a 0 return with a message. rec is volatile so its value survives the error jump. No check
// is made for an existing record: calling twice leaves the first record unused in the vector,
// which is why callers that may see a certificate again use need_record.
int ds_assign_ex_data(sigparms *sp, X509 *cert)
{
    vkc_core *core = sp->core;
    ds_x509_ex_data *volatile rec = NULL;
    VKC_TRY(core) { rec = &vkc_vtr_push(sp->certrecords, ds_x509_ex_data); }
    if (VKC_CATCH(core) || rec == NULL || !X509_set_ex_data(cert, vkc_ossl_get_x509_ex_data_index(), rec)) {
        cu_ossl_set_errmsg(sp->cu, "zorv_ds_assign_ex_data", "X509_set_ex_data");
        return 0;
    }
    return 1;
}

/* The record of a certificate, attached first when it has none: every
 * certificate the signature code or OpenSSL's verification can meet gets
 * one, wherever it came from. */
static ds_x509_ex_data *need_record(sigparms *sp, X509 *cert)
{
    // Gives the existing record when there is one, so a certificate met repeatedly keeps its flags
    // and cached status.
    ds_x509_ex_data *rec = ds_get_ex_data(cert);
    if (rec == NULL && ds_assign_ex_data(sp, cert)) rec = ds_get_ex_data(cert);
    return rec;
}

/* Position of cert in the stack by X509_cmp, or -1.  A linear search:
 * sk_X509_find would sort the stack, and the chain keeps walk order. */
static int find_cert(STACK_OF(X509) *sk, X509 *cert)
{
    // X509_cmp compares the certificates' cached digests, so two separate objects with the same
    // encoding count as the same certificate.
    for (int i = 0; i < sk_X509_num(sk); i++)
        if (X509_cmp(sk_X509_value(sk, i), cert) == 0) return i;
    return -1;
}

// A certificate already in the pool counts as success without a second copy. Otherwise it gets a
// record and the pool takes its own reference. The caller keeps and frees its own, and a failed
// push releases the extra reference again.
int ds_add_to_untrusted_pool(sigparms *sp, X509 *cert)
{
    if (find_cert(sp->untrusted, cert) >= 0) {
        dslog_subject(sp, 1, "\t\tCertificate '", cert, "' already in untrusted pool\n");
        return 1;
    }
    if (need_record(sp, cert) == NULL) return 0;
    X509_up_ref(cert);
    if (!sk_X509_push(sp->untrusted, cert)) {
        X509_free(cert);
        cu_ossl_set_errmsg(sp->cu, "ds_add_to_untrusted_pool", "sk_X509_push");
        return 0;
    }
    dslog_subject(sp, 1, "\t\tAdded certificate '", cert, "' to untrusted pool\n");
    if (sp->loglevel >= 5) cu_ossl_dump_x509(sp->cu, cert);
    return 1;
}

// Adds in stack order and stops at the first failure. Certificates added before that stay in the
// pool.
int ds_merge_untrusted_pool(vkc_core *core, sigparms *sp, STACK_OF(X509) *certs)
{
    (void)core;
    if (sk_X509_num(certs) > 0) dslog(sp, 1, "\tAdding chain of length %d to untrusted pool\n", sk_X509_num(certs));
    for (int i = 0; i < sk_X509_num(certs); i++)
        if (!ds_add_to_untrusted_pool(sp, sk_X509_value(certs, i))) return 0;
    return 1;
}

// Creates the revocation archive at most once. It lives until ds_cleanup_sigparms, so CRLs
// gathered for several documents accumulate in it.
int ds_create_ria_object(sigparms *sp)
{
    if (sp->ria != NULL) return 1;
    sp->ria = DIGSIG_REVOCATION_INFO_ARCHIVAL_new();
    if (sp->ria == NULL) {
        cu_ossl_set_errmsg(sp->cu, "ds_create_ria_object", "DIGSIG_REVOCATION_INFO_ARCHIVAL_new");
        return 0;
    }
    return 1;
}

// X509_cmp_current_time returns 0 for an unparsable time, -1 for a time before now and 1 for one
// after it. notBefore is checked first, so a certificate not yet valid reports 11037 even if its
// notAfter is also bad. *errnum is 0 when the certificate is valid now. No message is set here;
// callers decide, as ds_verify_cert does.
int ds_check_time_validity(sigparms *sp, X509 *cert, int *errnum)
{
    int number = 0;
    const char *what = NULL;
    int cmp = X509_cmp_current_time(X509_get0_notBefore(cert));
    if (cmp == 0) {
        number = 11039;
        what = "has invalid 'Not Before' field";
    } else if (cmp > 0) {
        number = 11037;
        what = "is not yet valid";
    } else {
        cmp = X509_cmp_current_time(X509_get0_notAfter(cert));
        if (cmp == 0) {
            number = 11040;
            what = "has invalid 'Not After' field";
        } else if (cmp < 0) {
            number = 11038;
            what = "has expired";
        }
    }
    if (errnum != NULL) *errnum = number;
    if (number == 0) return 1;
    // Clears the queue entry that X509_cmp_current_time leaves on an unparsable time, so it is not
    // quoted by a later message.
    ERR_clear_error();
    if (sp->loglevel >= 2) {
        cu_ossl_log_x509_name(sp->cu, "\tCertificate '", X509_get_subject_name(cert), "' ");
        vkc_logg(sp->core, "%s\n", what);
    }
    return 0;
}

static const char *subject_text(sigparms *sp, X509 *cert)
{
    return cert != NULL ? cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(cert)) : "";
}

int ds_verify_cert(sigparms *sp, X509_STORE_CTX *ctx)
{
    vkc_core *core = sp->core;
    // The time check covers only the certificate being verified. Expired issuers are found by
    // OpenSSL's own verification, which reports through the callback.
    X509 *cert = X509_STORE_CTX_get0_cert(ctx);
    int number = 0;
    if (!ds_check_time_validity(sp, cert, &number)) {
        vkc_set_errmsg(core, number, subject_text(sp, cert), NULL, NULL, NULL);
        return 0;
    }
    /* The callback records the reason of a refusal; a failure it did not
     * see (no memory, no chain at all) is described from the context. */
    vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
    // The message number was cleared just before, so a non-zero number after a failed
    // X509_verify_cert can only come from the callback. For example, the callback's 11019 for a
    // revoked intermediate is kept. Otherwise the context's error and the certificate it stopped
    // at produce 11019.
    if (X509_verify_cert(ctx) > 0) return 1;
    if (vkc_get_errnum(core) == 0) {
        int err = X509_STORE_CTX_get_error(ctx);
        X509 *bad = X509_STORE_CTX_get_current_cert(ctx);
        vkc_set_errmsg(core, 11019, subject_text(sp, bad != NULL ? bad : cert),
                       X509_verify_cert_error_string(err), NULL, NULL);
    }
    return 0;
}

// Runs for certificates added to the store. It returns 0 when the store has no record attached or
// the certificate cannot get a record; store_all_marked later detects that case from the missing
// record. Otherwise it sets the trusted flag that revocation_check and judge_error consult.
int ds_x509_trusted_cb(X509_STORE *store, X509 *cert)
{
    sigparms *sp = (sigparms *)X509_STORE_get_ex_data(store, vkc_ossl_get_x509_store_sig_parms_exd_index());
    if (sp == NULL || cert == NULL) return 0;
    ds_x509_ex_data *rec = need_record(sp, cert);
    if (rec == NULL) return 0;
    rec->flags |= DS_X509_FLAG_TRUSTED;
    dslog_subject(sp, 1, "\tMarked certificate '", cert, "' as trusted\n");
    return 1;
}

X509 *digsig_find_issuer_in_untrusted(sigparms *sp, X509_STORE_CTX *ctx, X509 *cert)
{
    // Uses the context's own check_issued function, so candidates are judged by the same rules as
    // OpenSSL's verification. The first matching candidate in pool order wins. It is returned
    // without a new reference and stays owned by the untrusted stack.
    STACK_OF(X509) *untrusted = X509_STORE_CTX_get0_untrusted(ctx);
    X509_STORE_CTX_check_issued_fn issued = X509_STORE_CTX_get_check_issued(ctx);
    dslog_subject(sp, 1, "\tLooking for issuer of certificate '", cert, "' in untrusted certificates\n");
    for (int i = 0; i < sk_X509_num(untrusted); i++) {
        X509 *cand = sk_X509_value(untrusted, i);
        if (sp->loglevel >= 1) {
            vkc_logg(sp->core, "\tChecking whether candidate #%d: '", i);
            cu_ossl_log_x509_name(sp->cu, "", X509_get_subject_name(cand), "' is the issuer certificate\n");
        }
        if (issued(ctx, cert, cand)) {
            if (sp->loglevel >= 1) {
                vkc_logg(sp->core, "\tFound issuer certificate #%d: '", i);
                cu_ossl_log_x509_name(sp->cu, "", X509_get_subject_name(cand), "' in untrusted certificates\n");
            }
            return cand;
        }
    }
    return NULL;
}

/* Revocation steps and the CA-issuers download (below, with the network
 * transport). */
static int ds_revoc_ocsp_step(vkc_core *core, sigparms *sp, X509 *cert, X509 *issuer, ds_ocsp_opts *ocsp,
                              ds_x509_ex_data *rec, int *done);
// The steps are defined further below, next to the network code they use.
static int ds_revoc_crl_step(vkc_core *core, sigparms *sp, X509 *cert, ds_crl_opts *crl, ds_x509_ex_data *rec);
static int ds_fetch_ca_issuers(vkc_core *core, sigparms *sp, X509 *cert);

/* Revocation check of one certificate whose issuer is known; index 0 with
 * other 0 is the signer certificate, which has option blocks of its own. */
static int revocation_check(vkc_core *core, sigparms *sp, X509 *cert, X509 *issuer, int index, int other)
{
    // Untrusted certificates whose status is already settled are not checked again, which avoids
    // repeated OCSP or CRL requests when several chains share an issuer. Trusted certificates skip
    // this cache. A new certificate is set to UNAVAILABLE before any request, so a failed check
    // leaves that status and a later call takes the early return. OCSP runs first, and CRLs only
    // when OCSP did not settle the status.
    dslog_subject(sp, 2, "\tPerforming revocation checks for certificate '", cert, "'\n");
    ds_x509_ex_data *rec = need_record(sp, cert);
    if (rec == NULL) return 0;
    if ((rec->flags & DS_X509_FLAG_TRUSTED) == 0) {
        switch (rec->status) {
        case DS_X509_STATUS_UNAVAILABLE:
            dslog_subject(sp, 2, "\tCertificate status of '", cert, "' already determined to be unavailable\n");
            return 1;
        case DS_X509_STATUS_CRL_OK:
            dslog_subject(sp, 2, "\tCRL of certificate '", cert, "' already available\n");
            return 1;
        case DS_X509_STATUS_VALIDATED:
            dslog_subject(sp, 2, "\tCertificate '", cert, "' already successfully validated before\n");
            return 1;
        default:
            break;
        }
    }
    if (rec->status == DS_X509_STATUS_NEW) rec->status = DS_X509_STATUS_UNAVAILABLE;
    // Only position 0 of the signer's own walk (other 0) uses the signer option blocks. Every
    // other certificate uses the chain blocks.
    int signer = index == 0 && !other;
    ds_ocsp_opts *ocsp = signer ? sp->ocsp_signer : sp->ocsp_chain;
    ds_crl_opts *crl = signer ? sp->crl_signer : sp->crl_chain;

    int done = 0;
    if (!ds_revoc_ocsp_step(core, sp, cert, issuer, ocsp, rec, &done)) return 0;
    if (done) return 1;
    return ds_revoc_crl_step(core, sp, cert, crl, rec);
}

/* Issuer of cert from the trusted store through the context's lookup (a
 * new reference), marked as trusted, or NULL. */
static X509 *issuer_from_store(sigparms *sp, X509_STORE_CTX *ctx, X509 *cert)
{
    // The lookup function hands back a new reference, which the caller must free. A failed lookup
    // clears the error queue, so the missing issuer does not surface in a later message.
    X509_STORE_CTX_get_issuer_fn get = X509_STORE_CTX_get_get_issuer(ctx);
    X509 *issuer = NULL;
    if (get == NULL || get(&issuer, ctx, cert) <= 0 || issuer == NULL) {
        ERR_clear_error();
        return NULL;
    }
    ds_x509_ex_data *rec = need_record(sp, issuer);
    if (rec == NULL) {
        X509_free(issuer);
        return NULL;
    }
    rec->flags |= DS_X509_FLAG_TRUSTED;
    dslog_subject(sp, 1, "\tFound issuer certificate '", issuer, "' in trusted certificate store\n");
    return issuer;
}

#define DS_WALK_MAX_DOWNLOADED 16

// Walks from the context's certificate toward a root, adding each currently valid certificate to
// sp->chain and running revocation checks on it with its issuer. The walk ends with 1 at a
// certificate outside its validity period, a self-signed certificate, a certificate without a
// findable issuer, or an issuer taken from the trusted store. It fails with 11028 when the step
// bound runs out.
int ds_add_chain_revoc_check(vkc_core *core, sigparms *sp, X509_STORE_CTX *ctx, int other)
{
    X509 *cur = X509_STORE_CTX_get0_cert(ctx);
    STACK_OF(X509) *untrusted = X509_STORE_CTX_get0_untrusted(ctx);
    /* Certificates downloaded on the way may lengthen the chain, within a
     * limit: a server that answers every request with a new issuer must
     * not keep the walk going. */
    int bound = sk_X509_num(untrusted) + 2;
    // For example, 3 pool certificates give a bound of 5 and a ceiling of 21. Each download raises
    // the bound by the number of certificates it added, never beyond the ceiling.
    const int maxbound = bound + DS_WALK_MAX_DOWNLOADED;
    int index = 0;
    for (; index < bound; index++) {
        // A certificate already in the chain is not pushed again but is still walked, so a later
        // signature's walk repeats the issuer search and revocation decisions.
        if (find_cert(sp->chain, cur) < 0) {
            if (!ds_check_time_validity(sp, cur, NULL)) {
                if (sp->loglevel >= 1) {
                    vkc_logg(core, "\tNot adding certificate #%d: '", index);
                    cu_ossl_log_x509_name(sp->cu, "", X509_get_subject_name(cur),
                                          "' to certificate chain because it is not valid at the current point in time (chain is broken)\n");
                }
                return 1;
            }
            if (sp->loglevel >= 1) {
                vkc_logg(core, "\tAdding certificate #%d: '", index);
                cu_ossl_log_x509_name(sp->cu, "", X509_get_subject_name(cur), "' to certificate chain\n");
            }
            X509_up_ref(cur);
            if (!sk_X509_push(sp->chain, cur)) {
                X509_free(cur);
                cu_ossl_set_errmsg(sp->cu, "ds_add_chain_revoc_check", "sk_X509_push");
                return 0;
            }
        }
        if (X509_check_issued(cur, cur) == X509_V_OK) {
            dslog_subject(sp, 1, "\tCertificate '", cur, "' is self-signed, not performing revocation checks\n");
            return 1;
        }
        X509 *stored = NULL;
        X509 *issuer = digsig_find_issuer_in_untrusted(sp, ctx, cur);
        // Pool issuers are borrowed; a store issuer is owned through stored and must be freed on
        // every exit from this step.
        if (issuer == NULL) issuer = stored = issuer_from_store(sp, ctx, cur);
        // CA-issuers downloads are only attempted while the bound can still grow. The context's
        // untrusted stack is the pool itself, so new certificates are visible to the following
        // search.
        if (issuer == NULL && bound < maxbound) {
            int before = sk_X509_num(untrusted);
            if (ds_fetch_ca_issuers(core, sp, cur)) {
                bound += sk_X509_num(untrusted) - before;
                if (bound > maxbound) bound = maxbound;
                issuer = digsig_find_issuer_in_untrusted(sp, ctx, cur);
            }
        }
        ds_x509_ex_data *rec = need_record(sp, cur);
        if (rec == NULL) {
            X509_free(stored);
            return 0;
        }
        if (issuer == NULL) {
            dslog_subject(sp, 1, "\tNo issuer certificate found for certificate '", cur, "'\n");
            return 1;
        }
        if (rec->status == DS_X509_STATUS_VALIDATED) {
            dslog_subject(sp, 1, "\tCertificate '", cur, "' already validated\n");
        } else if (X509_get_ext_by_NID(cur, NID_id_pkix_OCSP_noCheck, -1) >= 0) {
            rec->status = DS_X509_STATUS_VALIDATED;
            rec->flags |= DS_X509_FLAG_OCSP_NOCHECK;
            dslog(sp, 1, "\tCertificate has id-pkix-ocsp-nocheck extension, skipping revocation check\n");
        } else if (!revocation_check(core, sp, cur, issuer, index, other)) {
            X509_free(stored);
            return 0;
        }
        // An issuer from the trusted store ends the walk. The anchor is only freed and never gets
        // a revocation check of its own.
        if (stored != NULL) {
            dslog_subject(sp, 1, "\tIssuer '", stored, "' from trusted store, not performing revocation checks\n");
            X509_free(stored);
            return 1;
        }
        cur = issuer;
    }
    vkc_set_errmsg(core, 11028, NULL, NULL, NULL, NULL);
    return 0;
}

/* ---- verification callback ---- */

enum { CB_FAIL, CB_EXEMPT, CB_EXEMPT_CRL };

/* The verdict on one error of OpenSSL's chain verification; CB_EXEMPT_CRL
 * is an accepted missing CRL, whose reason is logged. */
static int judge_error(sigparms *sp, X509_STORE_CTX *ctx, X509 *cert, ds_x509_ex_data *rec, int err)
{
    // Decides one verification error. CERT_REVOKED always fails and marks an untrusted certificate
    // REVOKED. With validate 2 only a missing CRL can be exempted: when CRLs are not needed, or
    // the certificate is trusted or already validated. Otherwise a missing CRL fails only for an
    // untrusted, unvalidated certificate that is revoked or CRL-critical. CRL signature and
    // keyUsage errors are exempt only at depth 0. Missing issuers, self-signed and untrusted
    // certificates are accepted, and every other error fails.
    int trusted = (rec->flags & DS_X509_FLAG_TRUSTED) != 0;
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (err == X509_V_ERR_CERT_REVOKED) {
        if (!trusted) rec->status = DS_X509_STATUS_REVOKED;
        return CB_FAIL;
    }
    if (sp->validate == 2) {
        if (err == X509_V_ERR_UNABLE_TO_GET_CRL &&
            (sp->crlneeded == 0 || trusted || rec->status == DS_X509_STATUS_VALIDATED))
            return CB_EXEMPT_CRL;
        return CB_FAIL;
    }
    switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        if (sp->crlneeded == 1 && !trusted && rec->status != DS_X509_STATUS_VALIDATED &&
            (rec->status == DS_X509_STATUS_REVOKED || (rec->flags & DS_X509_FLAG_CRL_CRITICAL) != 0))
            return CB_FAIL;
        return CB_EXEMPT_CRL;
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        if (depth != 0) return CB_FAIL;
        dslog_subject(sp, 1, "\t\tIgnoring CRL verification error for certificate '", cert,
                      "' (validation=formal)\n");
        return CB_EXEMPT;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        dslog_subject(sp, 1, "\t\tCertificate '", cert, "' self-signed, trusting it (validation=formal)\n");
        return CB_EXEMPT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        dslog_subject(sp, 1, "\t\tCertificate '", cert, "' without issuer, trusting it (validation=formal)\n");
        return CB_EXEMPT;
    case X509_V_ERR_CERT_UNTRUSTED:
        dslog_subject(sp, 1, "\t\tCertificate '", cert, "' untrusted, trusting it (validation=formal)\n");
        return CB_EXEMPT;
    default:
        return CB_FAIL;
    }
}

static const char *crl_exemption_reason(sigparms *sp, ds_x509_ex_data *rec)
{
    // The tests follow judge_error's order of exemptions, so the first matching reason is the one
    // that applied.
    if (sp->crlneeded == 0) return "verification by CRL happened already";
    if (rec->flags & DS_X509_FLAG_TRUSTED) return "certificate is trusted";
    if (rec->status == DS_X509_STATUS_VALIDATED) return "certificate already verified earlier";
    return "certificate status unknown but verification by CRL is not critical";
}

static void log_callback_entry(sigparms *sp, X509_STORE_CTX *ctx, X509 *cert, ds_x509_ex_data *rec, int err)
{
    if (sp->loglevel < 1) return;
    dslog_subject(sp, 1, "\tEntering certificate verification callback for '", cert, "'\n");
    // EXFLAG_SS comes from the cached extension flags, which OpenSSL has computed by the time
    // verification reaches the callback.
    int selfsigned = (X509_get_extension_flags(cert) & EXFLAG_SS) != 0;
    vkc_logg(sp->core, "\t\tError code %d ('%s'), error depth: %d, self-signed: %s, trusted: %s\n", err,
             X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(ctx), selfsigned ? "yes" : "no",
             (rec->flags & DS_X509_FLAG_TRUSTED) ? "yes" : "no");
    X509_CRL *crl = X509_STORE_CTX_get0_current_crl(ctx);
    if (err == X509_V_ERR_UNABLE_TO_GET_CRL || crl == NULL)
        vkc_logg(sp->core, "\t\tNo current CRL available\n");
    else if (X509_CRL_get_issuer(crl) == NULL)
        vkc_logg(sp->core, "\t\tNo issuer for current CRL available\n");
    else
        cu_ossl_log_x509_name(sp->cu, "\t\tIssuer of current CRL: '", X509_CRL_get_issuer(crl), "'\n");
}

/* Runs inside OpenSSL's verification: nothing here may raise through it.
 * A raise of the code below is caught at this frame and turns into a
 * refusal with the message kept. */
int ds_signer_verify_cb(int ok, X509_STORE_CTX *ctx)
{
    // An error-free step passes through untouched. Without a record, or with validation off,
    // OpenSSL's own verdict is returned unchanged.
    if (ok == 1) return 1;
    X509_STORE *store = X509_STORE_CTX_get0_store(ctx);
    sigparms *sp = store != NULL
                       ? (sigparms *)X509_STORE_get_ex_data(store, vkc_ossl_get_x509_store_sig_parms_exd_index())
                       : NULL;
    if (sp == NULL || sp->validate == 0) return ok;
    vkc_core *core = sp->core;
    // result is volatile so the value assigned inside the try block survives a raise. A raise
    // leaves it at 0, which refuses the certificate while keeping the message.
    volatile int result = 0;
    VKC_TRY(core)
    {
        X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
        int err = X509_STORE_CTX_get_error(ctx);
        ds_x509_ex_data *rec = cert != NULL ? need_record(sp, cert) : NULL;
        // Without a current certificate there is no record to judge, so the error is reported with
        // an empty subject and refused. A failed need_record also refuses, with its own message
        // kept.
        if (cert == NULL) {
            vkc_set_errmsg(core, 11019, "", X509_verify_cert_error_string(err), NULL, NULL);
        } else if (rec != NULL) {
            log_callback_entry(sp, ctx, cert, rec, err);
            int verdict = judge_error(sp, ctx, cert, rec, err);
            if (verdict == CB_EXEMPT_CRL && sp->loglevel >= 1) {
                cu_ossl_log_x509_name(sp->cu, "\t\tCertificate '", X509_get_subject_name(cert), "' exempted from CRL check (");
                vkc_logg(core, "%s)\n", crl_exemption_reason(sp, rec));
            }
            if (verdict != CB_FAIL) {
                result = 1;
            } else {
                dslog_subject(sp, 1, "\t\tCertificate verification failure for '", cert, "'\n");
                // A parent context means OpenSSL is verifying a CRL issuer's path, and the log
                // line is marked "[CRL path]".
                dslog(sp, 1, "\t\t%sError %d at depth %d: %s\n",
                      X509_STORE_CTX_get0_parent_ctx(ctx) != NULL ? "[CRL path]" : "", err,
                      X509_STORE_CTX_get_error_depth(ctx), X509_verify_cert_error_string(err));
                vkc_set_errmsg(core, 11019, subject_text(sp, cert), X509_verify_cert_error_string(err), NULL, NULL);
            }
        }
    }
    if (VKC_CATCH(core)) result = 0;
    return result;
}

/* ---- revocation steps and CA-issuers downloads ---- */

/* A failed non-critical step leaves a warning in the log and nothing
 * pending. */
static void soften_failure(vkc_core *core)
{
    // Passes the pending error on as a warning, then clears both the core's message and OpenSSL's
    // queue. A later step or the final verification therefore starts without the old failure.
    vkc_warning(core, -1, NULL, NULL, NULL, NULL);
    vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
    ERR_clear_error();
}

int ds_set_transport_from_general_name(vkc_core *core, sigparms *sp, ntwk_transport *t, GENERAL_NAME *name)
{
    // Only URI names are usable. Other name types and NULL return 0 with a log line.
    if (name == NULL || name->type != GEN_URI) {
        dslog(sp, 2, "\tGeneralName is not an URI (type is %d)", name != NULL ? name->type : -1);
        return 0;
    }
    // strlen stops at the first zero byte, so it differs from the ASN.1 length whenever the URI
    // contains one. For example, a 20-byte string with a zero at offset 10 gives 10 and is
    // refused. Only http: and https: schemes pass, compared case-sensitively.
    const ASN1_IA5STRING *ia5 = name->d.uniformResourceIdentifier;
    const char *uri = (const char *)ASN1_STRING_get0_data(ia5);
    /* a zero byte inside would make the URL another one than the
     * certificate names */
    if (strlen(uri) != (size_t)ASN1_STRING_length(ia5) ||
        (strncmp(uri, "http:", 5) != 0 && strncmp(uri, "https:", 6) != 0)) {
        dslog(sp, 2, "\tBecause of unsupported protocol not using URI '%s'\n", uri);
        return 0;
    }
    ntwk_set_transport_url(core, t, uri);
    return 1;
}

/* A copy of the block's transport to work on: a configured URL keeps the
 * configured credentials; a URL the certificate names gets a copy without
 * them. */
static ntwk_transport *ocsp_transport(vkc_core *core, sigparms *sp, X509 *cert, ds_ocsp_opts *ocsp)
{
    // The caller owns the returned transport and deletes it. When the extension lookup finds no
    // URL, the copy has none and the OCSP step treats that as "no URL".
    if (ntwk_get_transport_url(ocsp->transport) != NULL) return ntwk_transport_clone(core, ocsp->transport);
    dslog(sp, 2, "\tNo URL for OCSP set, trying to retrieve URL from AIA\n");
    ntwk_transport *t = ntwk_transport_clone_for_cert(core, ocsp->transport);
    ds_ocsp_get_url_from_aia(core, sp, cert, t);
    return t;
}

/* OCSP step of the revocation check.  *done tells that the check ended
 * here (good answer, or revoked or unknown certificate); otherwise the CRL
 * step follows. */
static int ds_revoc_ocsp_step(vkc_core *core, sigparms *sp, X509 *cert, X509 *issuer, ds_ocsp_opts *ocsp,
                              ds_x509_ex_data *rec, int *done)
{
    *done = 0;
    // Without an option block or a transport, OCSP is skipped and the CRL step decides.
    if (ocsp == NULL || ocsp->transport == NULL) {
        dslog(sp, 2, "\tOCSP not requested\n");
        return 1;
    }
    ntwk_transport *t = ocsp_transport(core, sp, cert, ocsp);
    const char *url = ntwk_get_transport_url(t);
    // A critical OCSP check without any URL fails with 11203. A non-critical one falls through to
    // the CRL step.
    if (url == NULL && ocsp->critical) {
        ntwk_transport_delete(core, t);
        vkc_set_errmsg(core, 11203, NULL, NULL, NULL, NULL);
        return 0;
    }
    dslog_subject(sp, 2, "\tDetermined issuer certificate '", issuer, "' for OCSP check\n");
    if (url == NULL) {
        ntwk_transport_delete(core, t);
        return 1;
    }
    dslog(sp, 2, "\tOCSP request will be made, critical is %s\n", ocsp->critical ? "true" : "false");
    int revoked = 0;
    volatile int ok = 0;
    // The transport copy is deleted before a raise is passed on, so it does not leak when the
    // request raises.
    VKC_TRY(core) { ok = digsig_ocsp_add_response(core, sp, cert, issuer, ocsp, t, &revoked); }
    if (VKC_CATCH(core)) {
        ntwk_transport_delete(core, t);
        vkc_rethrow(core);
    }
    ntwk_transport_delete(core, t);
    // Outcomes: a good response sets VALIDATED and BY_OCSP and ends the check. A revoked
    // certificate, or the status-unknown message 11211, sets REVOKED, ends the check and returns 0
    // with the message kept. Any other failure returns 0 when OCSP is critical, and otherwise
    // becomes a warning, after which the CRL step follows.
    if (ok) {
        rec->status = DS_X509_STATUS_VALIDATED;
        rec->flags |= DS_X509_FLAG_BY_OCSP;
        dslog(sp, 2, "\tCRL not requested\n");
        *done = 1;
        return 1;
    }
    if (revoked || vkc_get_errnum(core) == 11211) {
        rec->status = DS_X509_STATUS_REVOKED;
        *done = 1;
        return 0;
    }
    if (ocsp->critical) return 0;
    soften_failure(core);
    return 1;
}

static int ds_revoc_crl_step(vkc_core *core, sigparms *sp, X509 *cert, ds_crl_opts *crl, ds_x509_ex_data *rec)
{
    // CRLs are requested when the block has a transport or a CRL file; neither means nothing to
    // do.
    if (crl == NULL || (crl->transport == NULL && crl->file == NULL)) {
        dslog(sp, 2, "\tCRL not requested\n");
        return 1;
    }
    // The flag is set before the attempt, so judge_error still refuses a missing CRL for this
    // certificate after a non-critical failure has been softened into a warning.
    if (crl->critical) rec->flags |= DS_X509_FLAG_CRL_CRITICAL;
    if (ds_crl_add_crl(core, sp, cert, crl)) {
        rec->status = DS_X509_STATUS_CRL_OK;
        return 1;
    }
    if (crl->critical) return 0;
    soften_failure(core);
    return 1;
}

/* The libcurl flag of the library object: the one its signature options
 * carry, else one taken from a transport the option parser tied to it
 * (NULL: none known). */
static int *started_flag(sigparms *sp)
{
    // Looks through the option blocks in a fixed order: signer OCSP, chain OCSP, signer CRL, chain
    // CRL, signature time stamp. It returns the first started flag found, so CA-issuers downloads
    // share it with the other transports.
    if (sp->curl_started != NULL) return sp->curl_started;
    ntwk_transport *known[] = {
        sp->ocsp_signer != NULL ? sp->ocsp_signer->transport : NULL,
        sp->ocsp_chain != NULL ? sp->ocsp_chain->transport : NULL,
        sp->crl_signer != NULL ? sp->crl_signer->transport : NULL,
        sp->crl_chain != NULL ? sp->crl_chain->transport : NULL,
        sp->ts_sig != NULL ? sp->ts_sig->transport : NULL,
    };
    for (ntwk_transport *t : known)
        if (t != NULL && t->started != NULL) return t->started;
    return NULL;
}

/* Adds the certificates of a downloaded CA-issuers file (one DER
 * certificate, or a PKCS#7 bundle) to the untrusted pool: 1, or 0 on a
 * failure to add. */
static int add_ca_issuers_data(sigparms *sp, const unsigned char *data, size_t length)
{
    // First tries the data as a single DER certificate, then as a PKCS#7 object of type signed or
    // signedAndEnveloped. Data that is neither is not an error: it returns 1 with nothing added,
    // and ds_fetch_ca_issuers then sees an unchanged pool. The pool takes its own references, so
    // the decoded objects are freed here.
    const unsigned char *p = data;
    X509 *cert = d2i_X509(NULL, &p, (long)length);
    if (cert != NULL) {
        dslog_subject(sp, 1, "\tSuccessfully decoded single CA Issuers certificate '", cert, "'\n");
        int ok = ds_add_to_untrusted_pool(sp, cert);
        X509_free(cert);
        return ok;
    }
    ERR_clear_error();
    dslog(sp, 1, "\tFailed to decode file downloaded via CA Issuers extension as single DER-encoded certificate\n");
    p = data;
    PKCS7 *p7 = d2i_PKCS7(NULL, &p, (long)length);
    if (p7 == NULL) {
        ERR_clear_error();
        dslog(sp, 1, "\tFailed to decode file downloaded via CA Issuers extension as CMS message\n");
        return 1;
    }
    dslog(sp, 1, "\tSuccessfully decoded file downloaded via CA Issuers extension as CMS message\n");
    STACK_OF(X509) *certs = NULL;
    if (PKCS7_type_is_signed(p7) && p7->d.sign != NULL)
        certs = p7->d.sign->cert;
    else if (PKCS7_type_is_signedAndEnveloped(p7) && p7->d.signed_and_enveloped != NULL)
        certs = p7->d.signed_and_enveloped->cert;
    int ok = 1;
    // sk_X509_num gives -1 for a NULL stack, so a PKCS#7 of another type also takes the "no
    // certificates" branch.
    if (sk_X509_num(certs) == 0)
        dslog(sp, 1, "\tNo certificates found in CA Issuers CMS message\n");
    else
        ok = ds_merge_untrusted_pool(sp->core, sp, certs);
    PKCS7_free(p7);
    return ok;
}

/* Downloads from one URL; a failed request only logs.  May raise (out of
 * memory). */
static int fetch_one_ca_issuers(vkc_core *core, sigparms *sp, ntwk_transport *t, const char *url)
{
    dslog(sp, 1, "\tTrying to download CA Issuers from '%s'\n", url);
    ntwk_set_transport_url(core, t, url);
    // reply is volatile so the catch block still frees it after an error jump from ntwk_get.
    vkc_bs *volatile reply = vkc_bs_new(core);
    volatile int got = 0;
    VKC_TRY(core) { got = ntwk_get(core, t, reply, 0); }
    if (VKC_CATCH(core)) {
        vkc_bs_delete(reply);
        vkc_rethrow(core);
    }
    int ok = 1;
    // A failed download only clears its message, so the walk can go on to the next URL. A 0 return
    // comes only from failing to add certificates, which stops the URL loop.
    if (!got) {
        dslog(sp, 1, "\tFailed to download CA Issuers from '%s'\n", url);
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
    } else {
        ok = add_ca_issuers_data(sp, (const unsigned char *)vkc_bs_get_cptr(reply), reply->len);
    }
    vkc_bs_delete(reply);
    return ok;
}

// Passed as the timeout argument when the CA-issuers transport is created.
#define DS_CAISSUERS_TIMEOUT 15000L
/* Downloads per certificate: a crafted extension with endless entries
 * costs at most this many requests. */
#define DS_CAISSUERS_MAX_URLS 8

/* Tries the certificate's Authority Information Access CA-issuers URLs;
 * 1 when the untrusted pool grew. */
static int ds_fetch_ca_issuers(vkc_core *core, sigparms *sp, X509 *cert)
{
    // One transport is reused for all URLs of the extension; each fetch only sets a new URL on it.
    // Only CA-issuers entries with an http:, https: or ftp: URI count against
    // DS_CAISSUERS_MAX_URLS, so other entries never use up the quota. The transport and the
    // extension are freed before any raise is passed on. The result compares pool sizes, so 1
    // means at least one new certificate.
    dslog_subject(sp, 1, "\tTrying to locate issuer for certificate '", cert,
                  "' via Authority Info Access CA Issuers extension\n");
    AUTHORITY_INFO_ACCESS *aia = (AUTHORITY_INFO_ACCESS *)X509_get_ext_d2i(cert, NID_info_access, NULL, NULL);
    if (aia == NULL) {
        ERR_clear_error();
        dslog_subject(sp, 1, "\tUnable to get Authority Info Access extension from certificate '", cert, "'\n");
        return 0;
    }
    int before = sk_X509_num(sp->untrusted);
    ntwk_transport *volatile t = NULL;
    VKC_TRY(core)
    {
        t = ntwk_transport_new(core, NTWK_PURPOSE_CAISSUERS, sp->useragent, "CA Issuers", DS_CAISSUERS_TIMEOUT, 1);
        int *started = started_flag(sp);
        if (started != NULL) ntwk_set_transport_started(t, started);
        int tried = 0;
        for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia) && tried < DS_CAISSUERS_MAX_URLS; i++) {
            ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(aia, i);
            if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
            const char *uri = (const char *)ASN1_STRING_get0_data(ad->location->d.uniformResourceIdentifier);
            if (strncmp(uri, "http:", 5) != 0 && strncmp(uri, "https:", 6) != 0 && strncmp(uri, "ftp:", 4) != 0) {
                dslog(sp, 1, "\tBecause of unsupported protocol not using URI '%s'\n", uri);
                continue;
            }
            tried++;
            if (!fetch_one_ca_issuers(core, sp, t, uri)) break;
        }
    }
    int raised = VKC_CATCH(core);
    ntwk_transport_delete(core, t);
    AUTHORITY_INFO_ACCESS_free(aia);
    if (raised) vkc_rethrow(core);
    return sk_X509_num(sp->untrusted) > before;
}

int ds_verify_signer(vkc_core *core, sigparms *sp)
{
    // Verification needs the record in the store for ds_signer_verify_cb, which is installed here.
    // With validate 0 the callback is not set and the store has no lookups, because
    // setup_trusted_store was skipped.
    if (sp->validate != 0) {
        if (sp->trusted == NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);
        /* The callback finds the record through the store. */
        if (!X509_STORE_set_ex_data(sp->trusted, vkc_ossl_get_x509_store_sig_parms_exd_index(), sp)) {
            cu_ossl_set_errmsg(sp->cu, "ds_make_cms", "CRYPTO_set_ex_data");
            return 0;
        }
        X509_STORE_set_verify_cb(sp->trusted, ds_signer_verify_cb);
    }
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    if (ctx == NULL) {
        cu_ossl_memout(sp->cu, "ds_make_cms", sizeof(void *));
        return 0;
    }
    // The context keeps a pointer to sp->untrusted rather than a copy, so certificates that
    // ds_fetch_ca_issuers adds during the walk are seen by the context's issuer search and by the
    // verification below.
    if (!X509_STORE_CTX_init(ctx, sp->trusted, sp->signercert, sp->untrusted)) {
        X509_STORE_CTX_free(ctx);
        cu_ossl_set_errmsg(sp->cu, "ds_make_cms", "X509_STORE_CTX_init");
        return 0;
    }
    // The revocation walk runs even with validation off. Verification follows only when it
    // succeeded and validation is on.
    int ok = ds_add_chain_revoc_check(core, sp, ctx, 0);
    if (ok && sp->validate != 0) {
        X509_STORE_CTX_set_purpose(ctx, vkc_ossl_get_pdfsign_purpose_id());
        if (sp->ria != NULL && sk_X509_CRL_num(sp->ria->crl) > 0) {
            dslog(sp, 2, "\n\tAdding %d CRLs for signing certificate verification\n", sk_X509_CRL_num(sp->ria->crl));
            if (sp->loglevel >= 3) cu_ossl_dump_crls(sp->cu, sp->ria->crl);
            // The archive's CRLs are lent to the context. set0 does not transfer ownership, so
            // they stay in sp->ria after the context is freed.
            X509_STORE_CTX_set0_crls(ctx, sp->ria->crl);
        }
        ok = ds_verify_cert(sp, ctx);
        if (ok) {
            dslog(sp, 2, "\tUpdating signature expiration parameters from chain of signer certificate\n");
            // The expiration is folded over the chain OpenSSL built, which may include trusted
            // anchors and differs from sp->chain.
            ok = ds_update_sigparm_expiration_from_chain(core, sp, X509_STORE_CTX_get0_chain(ctx));
        }
    }
    X509_STORE_CTX_free(ctx);
    return ok;
}

/* ===================================================================== */
/* CMS and CAdES signature creation                                      */
/* ===================================================================== */

/* Digest of each curve (codes as in the hash field: 2 SHA-256, 3 SHA-384,
 * 4 SHA-512): the digest whose length matches the curve's strength. */
static const struct {
    // Curve name as returned in the key info's curve field; ds_choose_hash compares it with
    // strcmp.
    const char *curve;
    int hash;
} ds_curve_hashes[] = {
    {"prime192v1", 2},      {"secp224r1", 2},       {"prime256v1", 2},      {"sect163k1", 2},
    {"sect163r2", 2},       {"sect233k1", 2},       {"sect233r1", 2},       {"sect283k1", 2},
    {"sect283r1", 2},       {"brainpoolP160r1", 2}, {"brainpoolP160t1", 2}, {"brainpoolP192r1", 2},
    {"brainpoolP192t1", 2}, {"brainpoolP224r1", 2}, {"brainpoolP224t1", 2}, {"brainpoolP256r1", 2},
    {"brainpoolP256t1", 2}, {"brainpoolP320r1", 2}, {"brainpoolP320t1", 2}, {"secp384r1", 3},
    {"sect409k1", 3},       {"sect409r1", 3},       {"brainpoolP384r1", 3}, {"brainpoolP384t1", 3},
    {"secp521r1", 4},       {"sect571k1", 4},       {"sect571r1", 4},       {"brainpoolP512r1", 4},
    {"brainpoolP512t1", 4},
};

// Indexed by the hash code; code 0 maps to the empty name.
static const char *const ds_hash_names[] = {"", "SHA-1", "SHA-256", "SHA-384", "SHA-512"};

/* Bytes added to the trial object's length when the size is estimated:
 * content-type and message-digest attributes, the digest's ASN.1 wrapping,
 * and the parameters of an RSASSA-PSS algorithm identifier. */
#define DS_CMS_ATTR_OVERHEAD 48
// Added to the estimate with the digest length itself. The PSS figure applies only to RSA keys
// with rsaencoding 1.
#define DS_CMS_DIGEST_OVERHEAD 24
#define DS_CMS_PSS_OVERHEAD 101

/* Blocks in which the byte ranges are read from the output file. */
#define DS_RANGE_BLOCK 1024

static const char *ds_hash_name(int hash)
{
    // Codes outside 1 to 4 give the empty name instead of reading past the table.
    return hash >= 1 && hash <= 4 ? ds_hash_names[hash] : "";
}

/* Whether a time-stamp block has a transport with a URL to ask. */
static int ds_ts_has_url(const ds_ts_opts *ts)
{
    // A block whose transport lost its URL, such as after ds_tsa_from_extension deleted it, counts
    // as having none.
    return ts != NULL && ts->transport != NULL && ntwk_get_transport_url(ts->transport) != NULL;
}

/* The crypto library's first error text, for messages that quote it. */
static const char *ds_ossl_errtext(vkc_core *core)
{
    // The text is copied into core memory through vkc_errprintf, so the returned pointer outlives
    // the local buffer.
    char text[256];
    vkc_ossl_log_error(core, text, sizeof text);
    return vkc_errprintf(core, "%s", text);
}

// Checks the signer key against the supported types. RSA (type 1) must be 769 to 8192 bits and DSA
// (type 2) 769 to 4096; for example, RSA 768 fails with 11017 and RSA 1024 passes. For EC (type
// 3), a missing size or curve gives 11014. A curve accepted by cu_ec_is_acro_curve passes; any
// other needs conformance set and a curve accepted by cu_ec_is_extended_curve, otherwise 11016 or
// 11015. Unknown types report the algorithm's name in 11009.
int ds_get_keytype(vkc_core *core, sigparms *sp, cu_key_info *ki)
{
    cu_ossl_get_keytype(sp->cu, sp->signerkey, ki);
    switch (ki->type) {
    case 1:
    case 2: {
        int max = ki->type == 1 ? 8192 : 4096;
        if (ki->size >= 769 && ki->size <= max) return 1;
        vkc_set_errmsg(core, 11017, ki->type == 1 ? "RSA" : "DSA", vkc_errprintf(core, "%d", ki->size),
                       NULL, NULL);
        return 0;
    }
    case 3:
        if (ki->size == 0 || ki->curve == NULL) {
            vkc_set_errmsg(core, 11014, NULL, NULL, NULL, NULL);
            return 0;
        }
        if (cu_ec_is_acro_curve(ki->size)) return 1;
        if (sp->conformance == 0) {
            vkc_set_errmsg(core, 11016, ki->curve, NULL, NULL, NULL);
            return 0;
        }
        if (cu_ec_is_extended_curve(ki->size)) return 1;
        vkc_set_errmsg(core, 11015, ki->curve, NULL, NULL, NULL);
        return 0;
    default: {
        // The name is taken from the certificate's public-key OID, then from the key's type name,
        // and stays "unknown" when neither is available.
        char name[81] = "unknown";
        const ASN1_OBJECT *alg = NULL;
        X509_PUBKEY *pub = sp->signercert != NULL ? X509_get_X509_PUBKEY(sp->signercert) : NULL;
        if (pub != NULL && X509_PUBKEY_get0_param((ASN1_OBJECT **)&alg, NULL, NULL, NULL, pub) && alg != NULL)
            OBJ_obj2txt(name, sizeof name, alg, 0);
        else if (sp->signerkey != NULL && EVP_PKEY_get0_type_name(sp->signerkey) != NULL)
            snprintf(name, sizeof name, "%s", EVP_PKEY_get0_type_name(sp->signerkey));
        vkc_set_errmsg(core, 11009, name, NULL, NULL, NULL);
        return 0;
    }
    }
}

void ds_choose_hash(vkc_core *core, sigparms *sp)
{
    // Type 0 means the key has not been examined yet. The key info is filled here so the choice
    // never depends on an unset type.
    if (sp->keyinfo.type == 0) cu_ossl_get_keytype(sp->cu, sp->signerkey, &sp->keyinfo);
    // RSA signs with SHA-256 (code 2) and DSA with SHA-1 (code 1). An EC key takes its curve's
    // entry from ds_curve_hashes; a curve not listed, or a missing curve name, reaches the
    // assertion below.
    switch (sp->keyinfo.type) {
    case 1:
        sp->hash = 2;
        return;
    case 2:
        sp->hash = 1;
        return;
    case 3:
        for (size_t i = 0; sp->keyinfo.curve != NULL && i < sizeof ds_curve_hashes / sizeof ds_curve_hashes[0]; i++)
            if (strcmp(ds_curve_hashes[i].curve, sp->keyinfo.curve) == 0) {
                sp->hash = ds_curve_hashes[i].hash;
                return;
            }
        break;
    }
    vkc_assert_failed(core, VKC_UNIT, __LINE__);
}

void ds_log_signature_params(vkc_core *core, sigparms *sp)
{
    const cu_key_info *ki = &sp->keyinfo;
    const char *hash = ds_hash_name(sp->hash);
    const char *acrobat = sp->sigtype == 1 ? "7" : "X";
    // Logging only. Key types outside 1 to 3 log nothing.
    switch (ki->type) {
    case 3:
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tSignature algorithm: ECDSA with curve %s, hash algorithm: %s\n",
                      ki->curve != NULL ? ki->curve : "", hash);
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      cu_ec_is_acro_curve(ki->size)
                          ? "\t(requires Acrobat XI or above for validation)\n"
                          : "\t(signature cannot be validated with Acrobat XI or below)\n");
        break;
    case 2:
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tSignature algorithm: DSA %d, hash algorithm: %s\n\t(requires Acrobat %s or above for validation)\n",
                      ki->size, hash, acrobat);
        break;
    case 1:
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tSignature algorithm: RSA %d, hash algorithm: %s\n\t(requires Acrobat %s or above for validation)\n",
                      ki->size, hash, acrobat);
        if (ki->size == 1024)
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tSecurity note: RSA 1024 is considered insecure!\n");
        break;
    }
}

void ds_log_variable_cms_part(vkc_core *core, const char *name, size_t length)
{
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tCMS variable part '%s' length: %zu\n", name, length);
}

void ds_log_hash(vkc_core *core, const char *name, const ds_digest_rec *rec)
{
    // Checked once up front, so the per-byte hex loop never runs with logging off.
    if (!vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) return;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\t%s hash for %s: ", EVP_MD_get0_name(rec->md), name);
    for (unsigned int i = 0; i < rec->outlen; i++) vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "%02x", rec->out[i]);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\n");
}

void ds_create_digest(vkc_core *core, ds_digest_rec *rec)
{
    rec->fn(core, rec);
}

// Digests the range that rec->data points to. A digest failure sets outlen to 0, so the logged hex
// is empty rather than stale. A context that cannot be allocated raises 1000.
void digsig_digest_byte_range(vkc_core *core, ds_digest_rec *rec)
{
    const ds_digest_range *range = (const ds_digest_range *)rec->data;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == NULL) vkc_error(core, 1000, "digsig_digest_byte_range", vkc_errprintf(core, "%zu", sizeof(void *)), NULL, NULL);
    int ok = EVP_DigestInit_ex(ctx, rec->md, NULL) && EVP_DigestUpdate(ctx, range->start, range->length)
             && EVP_DigestFinal_ex(ctx, rec->out, &rec->outlen);
    EVP_MD_CTX_free(ctx);
    if (!ok) rec->outlen = 0;
}

void ds_digest_do_byte_range(vkc_core *core, const unsigned char *data, size_t length, ds_digest_rec *rec)
{
    // The range lives on this stack frame, so rec->data is reset after the digest and the record
    // does not keep a pointer to it.
    ds_digest_range range = {data, length};
    rec->data = &range;
    rec->fn = digsig_digest_byte_range;
    ds_create_digest(core, rec);
    rec->data = NULL;
}

void ds_byte_range_log_sha1(vkc_core *core, const char *name, const unsigned char *data, size_t length)
{
    // The SHA-1 digest is computed only for the log, never when the class is switched off.
    if (!vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) return;
    ds_digest_rec rec;
    memset(&rec, 0, sizeof rec);
    rec.md = EVP_sha1();
    ds_digest_do_byte_range(core, data, length, &rec);
    ds_log_hash(core, name, &rec);
}

/* ---- certificates of the CMS object ---- */

static void ds_mark_in_cms(X509 *cert)
{
    // Only certificates that carry a record are marked; the flag records that this certificate is
    // among the CMS object's certificates.
    ds_x509_ex_data *rec = ds_get_ex_data(cert);
    if (rec != NULL) rec->flags |= DS_X509_FLAG_IN_CMS;
}

static int ds_self_issued(X509 *cert)
{
    return X509_check_issued(cert, cert) == X509_V_OK;
}

/* The certificate of the chain that issued cur (not cur itself), or NULL. */
static X509 *ds_chain_issuer(sigparms *sp, X509 *cur, int logging)
{
    // Scans sp->chain in its walk order and returns the first certificate that issued cur,
    // excluding cur itself. A self-signed cur therefore never finds itself.
    for (int i = 0; i < sk_X509_num(sp->chain); i++) {
        X509 *cand = sk_X509_value(sp->chain, i);
        if (logging) {
            vkc_logg_cond(sp->core, 2, VKC_LC_DIGSIG, "\t\tCurrent certificate: '%s'\n",
                          cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(cur)));
            vkc_logg_cond(sp->core, 2, VKC_LC_DIGSIG, "\t\tIssuer candidate: '%s'\n",
                          cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(cand)));
        }
        if (X509_cmp(cand, cur) != 0 && X509_check_issued(cand, cur) == X509_V_OK) return cand;
    }
    return NULL;
}

/* Whether the signer's chain goes into the CMS certificates: always
 * without a document security store, and with one when the store is not
 * written (no long-term validation), so that a validator given only the
 * root can still build the path.  In the latter case the trust anchor
 * stays out (it is the validator's own). */
static int ds_cms_takes_chain(const sigparms *sp)
{
    // With dss set and ltv other than 1, no chain certificate goes into the CMS object.
    return !sp->dss || sp->ltv == 1;
}

static int ds_cms_takes_anchor(const sigparms *sp)
{
    return !sp->dss;
}

// Follows the same issuer walk as ds_add_chain_to_cms, so its answer matches what that function
// adds. For example, with chain [signer, CA1, root] and no DSS, root is found on the second step
// and gives 1. With a DSS and ltv 1, the self-issued root is not wanted, so it gives 0. The step
// count is bounded by the chain size, so a cycle of issuers cannot loop forever.
int ds_cms_holds_cert(sigparms *sp, X509 *cert)
{
    if (sp->signercert == NULL || cert == NULL) return 0;
    if (X509_cmp(cert, sp->signercert) == 0) return 1;
    if (!ds_cms_takes_chain(sp) || sp->chain == NULL) return 0;
    X509 *cur = sp->signercert;
    for (int steps = sk_X509_num(sp->chain); steps > 0 && !ds_self_issued(cur); steps--) {
        X509 *issuer = ds_chain_issuer(sp, cur, 0);
        if (issuer == NULL) return 0;
        if (!ds_cms_takes_anchor(sp) && ds_self_issued(issuer)) return 0;
        if (X509_cmp(issuer, cert) == 0) return 1;
        cur = issuer;
    }
    return 0;
}

/* Adds the signer's issuers from the chain, nearest first, up to a
 * self-issued certificate (included only when the anchor is wanted).  The
 * signer itself is already in the set: a self-signed signer adds nothing
 * (a second copy would be refused). */
static int ds_add_chain_to_cms(vkc_core *core, sigparms *sp, CMS_ContentInfo *cms)
{
    // An issuer missing from the chain ends the walk with 1 and a log line. An incomplete chain in
    // the CMS object is accepted, not an error.
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tAdding certificate chain to CMS object:\n");
    X509 *cur = sp->signercert;
    for (int steps = sk_X509_num(sp->chain); steps > 0 && !ds_self_issued(cur); steps--) {
        X509 *issuer = ds_chain_issuer(sp, cur, 1);
        if (issuer == NULL) {
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                          "\tNo issuer found for certificate '%s', chain in PKCS#7 object is incomplete\n",
                          cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(cur)));
            return 1;
        }
        if (!ds_cms_takes_anchor(sp) && ds_self_issued(issuer)) return 1;
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\t\tAdding certificate '%s'\n",
                      cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(issuer)));
        if (!CMS_add1_cert(cms, issuer)) {
            vkc_set_errmsg(core, 11004, "certificate from chain", NULL, NULL, NULL);
            return 0;
        }
        ds_mark_in_cms(issuer);
        cur = issuer;
    }
    return 1;
}

void ds_ria_get0_stacks(sigparms *sp, STACK_OF(X509_CRL) **crls, STACK_OF(OCSP_RESPONSE) **ocsps)
{
    *crls = sp->ria != NULL ? sp->ria->crl : NULL;
    *ocsps = sp->ria != NULL ? sp->ria->ocsp : NULL;
}

/* Adds a DER-encoded value as a signed attribute. */
static int ds_add_der_attr(CMS_SignerInfo *si, int nid, const unsigned char *der, int len)
{
    // A failed or empty encoding (len of 0 or less) counts as failure, so callers can pass the i2d
    // result straight through.
    return len > 0 && CMS_signed_add1_attr_by_NID(si, nid, V_ASN1_SEQUENCE, der, len);
}

/* Commitment types 1 to 6 of the option commitmenttype. */
static const int ds_commitment_nids[] = {
    NID_id_smime_cti_ets_proofOfOrigin, NID_id_smime_cti_ets_proofOfReceipt,  NID_id_smime_cti_ets_proofOfDelivery,
    NID_id_smime_cti_ets_proofOfSender, NID_id_smime_cti_ets_proofOfApproval, NID_id_smime_cti_ets_proofOfCreation,
};

/* The policy qualifiers: the user notice (as explicit UTF-8 text), then
 * the URI. */
static int ds_make_policy_qualifiers(sigparms *sp, DIGSIG_SIGNATURE_POLICY_ID *pid)
{
    // Each qualifier is pushed onto the stack before it is filled, so if filling fails it is
    // already owned by pid and freed with it. Only a failed push frees the qualifier here. A
    // length of -1 makes ASN1_STRING_set measure the text with strlen.
    pid->sigPolicyQualifiers = sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_new_null();
    int ok = pid->sigPolicyQualifiers != NULL;
    if (ok && sp->policy_notice != NULL) {
        DIGSIG_SIG_POLICY_QUALIFIER_INFO *q = DIGSIG_SIG_POLICY_QUALIFIER_INFO_new();
        ok = q != NULL && sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_push(pid->sigPolicyQualifiers, q);
        if (!ok) DIGSIG_SIG_POLICY_QUALIFIER_INFO_free(q);
        if (ok) {
            ASN1_OBJECT_free(q->sigPolicyQualifierId);
            q->sigPolicyQualifierId = OBJ_nid2obj(NID_id_smime_spq_ets_sqt_unotice);
            ok = (q->qualifier.notice = USERNOTICE_new()) != NULL
                 && (q->qualifier.notice->exptext = ASN1_STRING_type_new(V_ASN1_UTF8STRING)) != NULL
                 && ASN1_STRING_set(q->qualifier.notice->exptext, sp->policy_notice, -1);
        }
    }
    if (ok && sp->policy_uri != NULL) {
        DIGSIG_SIG_POLICY_QUALIFIER_INFO *q = DIGSIG_SIG_POLICY_QUALIFIER_INFO_new();
        ok = q != NULL && sk_DIGSIG_SIG_POLICY_QUALIFIER_INFO_push(pid->sigPolicyQualifiers, q);
        if (!ok) DIGSIG_SIG_POLICY_QUALIFIER_INFO_free(q);
        if (ok) {
            ASN1_OBJECT_free(q->sigPolicyQualifierId);
            q->sigPolicyQualifierId = OBJ_nid2obj(NID_id_smime_spq_ets_sqt_uri);
            ok = (q->qualifier.uri = ASN1_IA5STRING_new()) != NULL
                 && ASN1_STRING_set(q->qualifier.uri, sp->policy_uri, -1);
        }
    }
    if (!ok) cu_ossl_set_errmsg(sp->cu, "digsig_pades_make_policy_qualifiers", "DIGSIG_SIG_POLICY_QUALIFIER_INFO_new");
    return ok;
}

/* CAdES-EPES: the signature-policy identifier (the policy document itself
 * is not hashed: a SHA-256 hash of 32 zero bytes stands for it) and the
 * commitment type. */
static int ds_add_epes_policy(vkc_core *core, sigparms *sp, CMS_SignerInfo *si)
{
    static const unsigned char nohash[32] = {0};
    ASN1_OBJECT *oid = OBJ_txt2obj(sp->policy_oid, 1);
    if (oid == NULL) {
        vkc_set_errmsg(core, 11018, sp->policy_oid, "oid", ds_ossl_errtext(core), NULL);
        return 0;
    }
    DIGSIG_SIGNATURE_POLICY_ID *pid = DIGSIG_SIGNATURE_POLICY_ID_new();
    if (pid == NULL) {
        ASN1_OBJECT_free(oid);
        cu_ossl_set_errmsg(sp->cu, "digsig_pades_add_epes_policy", "DIGSIG_SIGNATURE_POLICY_ID_new");
        return 0;
    }
    // The OID replaces the object that the constructor created; pid then owns oid and frees it
    // with itself.
    ASN1_OBJECT_free(pid->sigPolicyId);
    pid->sigPolicyId = oid;
    int ok = X509_ALGOR_set0(pid->sigPolicyHash->hashAlgorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, NULL)
             && ASN1_OCTET_STRING_set(pid->sigPolicyHash->hashValue, nohash, sizeof nohash);
    if (!ok) cu_ossl_set_errmsg(sp->cu, "digsig_pades_add_epes_policy", "ASN1_OCTET_STRING_set");
    if (ok && (sp->policy_notice != NULL || sp->policy_uri != NULL)) ok = ds_make_policy_qualifiers(sp, pid);
    unsigned char *der = NULL;
    // The policy is encoded before pid is freed, and the DER buffer is freed on every path after
    // the attribute is added.
    int len = ok ? i2d_DIGSIG_SIGNATURE_POLICY_ID(pid, &der) : -1;
    DIGSIG_SIGNATURE_POLICY_ID_free(pid);
    if (ok && !ds_add_der_attr(si, NID_id_smime_aa_ets_sigPolicyId, der, len)) {
        cu_ossl_set_errmsg(sp->cu, "digsig_pades_add_epes_policy", "CMS_signed_add1_attr_by_NID");
        ok = 0;
    }
    OPENSSL_free(der);
    // A commitment type outside 1 to 6, including the default 0, adds no commitment attribute. The
    // value indexes ds_commitment_nids minus one.
    if (!ok || sp->commitmenttype < 1 || sp->commitmenttype > 6) return ok;

    DIGSIG_COMMITMENT_TYPE_INDICATION *cti = DIGSIG_COMMITMENT_TYPE_INDICATION_new();
    der = NULL;
    len = -1;
    // If the object cannot be created, len stays -1 and ds_add_der_attr reports the failure.
    if (cti != NULL) {
        ASN1_OBJECT_free(cti->commitmentTypeId);
        cti->commitmentTypeId = OBJ_nid2obj(ds_commitment_nids[sp->commitmenttype - 1]);
        len = i2d_DIGSIG_COMMITMENT_TYPE_INDICATION(cti, &der);
    }
    DIGSIG_COMMITMENT_TYPE_INDICATION_free(cti);
    ok = ds_add_der_attr(si, NID_id_smime_aa_ets_commitmentType, der, len);
    OPENSSL_free(der);
    if (!ok) cu_ossl_set_errmsg(sp->cu, "digsig_pades_add_epes_commitment_type", "CMS_signed_add1_attr_by_NID");
    return ok;
}

/* The revocation archive as signed attribute (CRLs and OCSP responses
 * inside the signature, for signatures without a DSS). */
static int ds_add_ria_to_signer_info(vkc_core *core, sigparms *sp, CMS_SignerInfo *si)
{
    unsigned char *der = NULL;
    // Encodes the archive in its current state, so CRLs and OCSP responses gathered up to this
    // point are the ones embedded.
    int len = i2d_DIGSIG_REVOCATION_INFO_ARCHIVAL(sp->ria, &der);
    if (len <= 0) {
        cu_ossl_set_errmsg(sp->cu, "digsig_add_ria_to_signer_info", "i2d_DIGSIG_REVOCATION_INFO_ARCHIVAL");
        return 0;
    }
    ds_log_variable_cms_part(core, "revocation info archival object", (size_t)len);
    int ok = ds_add_der_attr(si, vkc_ossl_get_NID_ria(), der, len);
    OPENSSL_free(der);
    if (!ok) cu_ossl_set_errmsg(sp->cu, "digsig_add_ria_to_signer_info", "CMS_signed_add1_attr_by_NID");
    return ok;
}

/* signing-certificate-v2 for the signer certificate alone; SHA-1 is never
 * used for the certificate digest. */
static int ds_add_signing_cert_v2(sigparms *sp, CMS_SignerInfo *si, const EVP_MD *md)
{
    // A SHA-1 signing digest, as DSA keys get from ds_choose_hash, is replaced by SHA-256 for the
    // certificate digest only.
    if (EVP_MD_get_type(md) == NID_sha1) md = EVP_sha256();
    ESS_SIGNING_CERT_V2 *sc = ESS_SIGNING_CERT_V2_new_init_ext(md, sp->signercert, NULL);
    unsigned char *der = NULL;
    int len = sc != NULL ? i2d_ESS_SIGNING_CERT_V2(sc, &der) : -1;
    ESS_SIGNING_CERT_V2_free(sc);
    int ok = len > 0 && CMS_signed_add1_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2,
                                                    V_ASN1_SEQUENCE, der, len);
    OPENSSL_free(der);
    if (!ok) cu_ossl_set_errmsg(sp->cu, "digsig_ESS_add1_signing_cert_v2", "CMS_signed_add1_attr_by_NID");
    return ok;
}

CMS_ContentInfo *ds_create_cms(vkc_core *core, sigparms *sp)
{
    // CMS_PARTIAL leaves the structure unsigned so attributes can be added before
    // ds_sign_attributes produces the signature. The detached flag keeps the content out, because
    // the digest covers the file's byte ranges instead.
    const unsigned int flags = CMS_PARTIAL | CMS_NOSMIMECAP | CMS_BINARY;
    const EVP_MD *md = cu_ossl_hashtype_to_openssl_hash(sp->cu, sp->hash);
    CMS_ContentInfo *cms = CMS_sign(NULL, NULL, NULL, NULL, flags);
    if (cms == NULL || !CMS_set_detached(cms, 1)) {
        cu_ossl_set_errmsg(sp->cu, "ds_create_cms", "CMS_set_detached");
        CMS_ContentInfo_free(cms);
        return NULL;
    }
    // The rsaencoding option only has an effect on RSA keys. For other keys it is warned about
    // (1430) and signing goes on.
    if (sp->rsaencoding == 1 && sp->keyinfo.type != 1)
        vkc_warning(core, 1430, "rsaencoding", NULL, NULL, NULL);
    /* The signer is added without attributes of the crypto library's own
     * choice (no S/MIME capabilities); the signature itself is made by
     * ds_do_digsig over the attributes listed here, because the library's
     * signing step would add a signing time. */
    CMS_SignerInfo *si = CMS_add1_signer(cms, sp->signercert, sp->signerkey, md, flags);
    if (si == NULL) {
        vkc_set_errmsg(core, 11004, "signature", NULL, NULL, NULL);
        CMS_ContentInfo_free(cms);
        return NULL;
    }
    // The same function builds both the estimating object in ds_estimate_cms_size and the one
    // signed in ds_sign_body. Both therefore carry the same policy, chain certificates, archive
    // and signing-certificate attributes.
    ds_mark_in_cms(sp->signercert);
    int ok = 1;
    if (sp->sigtype == 2 && sp->policy_oid != NULL) ok = ds_add_epes_policy(core, sp, si);
    if (ok && ds_cms_takes_chain(sp)) ok = ds_add_chain_to_cms(core, sp, cms);
    // The archive goes into the signature only when there is no DSS and ltv is not 1, and only if
    // CRLs or OCSP responses were gathered into sp->ria.
    if (ok && sp->ltv != 1 && !sp->dss && sp->ria != NULL) ok = ds_add_ria_to_signer_info(core, sp, si);
    if (!ok || !ds_add_signing_cert_v2(sp, si, md)) {
        CMS_ContentInfo_free(cms);
        return NULL;
    }
    return cms;
}


/* Size of the signature contents without unsigned attributes: the trial
 * object plus what signing adds. */
static int ds_estimate_cms_size(vkc_core *core, sigparms *sp)
{
    // Encodes the unsigned object and adds what signing will add. For example, a 3000-byte object
    // with SHA-256 gives 3000+48+32+24 = 3104, and an RSA 2048 key adds 256 for 3360 bytes. PSS
    // encoding would add 101 more, giving 3461. The result is stored in computedsize; a failure
    // leaves that field untouched and returns 0.
    CMS_ContentInfo *cms = ds_create_cms(core, sp);
    if (cms == NULL) return 0;
    int der = i2d_CMS_ContentInfo(cms, NULL);
    CMS_ContentInfo_free(cms);
    if (der <= 0) {
        cu_ossl_set_errmsg(sp->cu, "ds_make_cms", "i2d_CMS_ContentInfo");
        return 0;
    }
    size_t size = (size_t)der + DS_CMS_ATTR_OVERHEAD;
    ds_log_variable_cms_part(core, "unsigned CMS object", size);
    if (sp->keyinfo.type == 1 && sp->rsaencoding == 1) size += DS_CMS_PSS_OVERHEAD;
    size_t mdlen = (size_t)EVP_MD_get_size(cu_ossl_hashtype_to_openssl_hash(sp->cu, sp->hash));
    ds_log_variable_cms_part(core, "CMS hash size", mdlen);
    ds_log_variable_cms_part(core, "CMS hash ASN.1 overhead", DS_CMS_DIGEST_OVERHEAD);
    size += mdlen + DS_CMS_DIGEST_OVERHEAD;
    static const char *const signame[] = {NULL, "RSA signature", "DSA signature", "ECDSA signature"};
    // The key type must be 1 to 3 before it indexes signame, which has no entry for other types.
    VKC_ASSERT(core, sp->keyinfo.type >= 1 && sp->keyinfo.type <= 3);
    size_t siglen = (size_t)EVP_PKEY_get_size(sp->signerkey);
    ds_log_variable_cms_part(core, signame[sp->keyinfo.type], siglen);
    size += siglen;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                  "\tCalculated size of CMS object (without unsigned attributes): %zu\n", size);
    sp->computedsize = size;
    return 1;
}

size_t ds_get_cms_contents_size(sigparms *sp)
{
    // A fixed size set in cmssize wins over the estimate. The time-stamp reserve is added in both
    // cases; for example, cmssize 8000 with a time-stamp URL gives 15168.
    if (sp->cmssize != 0) return sp->cmssize + (ds_ts_has_url(sp->ts_sig) ? sp->timestampsize : 0);
    /* The revocation archive may have grown since the preparation (a
     * further document of the same preparation fetched more): estimate
     * again from the current state; the stored size stays when that fails. */
    if (sp->sigtype != 0 && sp->hash != 0 && sp->signercert != NULL && sp->signerkey != NULL) {
        // The estimate is redone only when a signer is fully prepared. When it fails, the earlier
        // value is restored and still used.
        size_t saved = sp->computedsize;
        if (!ds_estimate_cms_size(sp->core, sp)) sp->computedsize = saved;
    }
    return sp->computedsize + (ds_ts_has_url(sp->ts_sig) ? sp->timestampsize : 0);
}

/* A signature time stamp asked for without a URL takes the time-stamp
 * authority that the signer certificate names (its Adobe time-stamp
 * extension), if it names a usable one. */
static void ds_tsa_from_extension(vkc_core *core, sigparms *sp, ds_ts_opts *ts)
{
    // The extension's data is parsed as the time-stamp structure. An unparsable one is logged with
    // OpenSSL's error, which is then cleared so it cannot fail a later step.
    int idx = X509_get_ext_by_NID(sp->signercert, vkc_ossl_get_NID_adobe_timestamp_ext(), -1);
    if (idx < 0) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tNo Adobe Timestamp extension found\n");
        return;
    }
    const ASN1_OCTET_STRING *os = X509_EXTENSION_get_data(X509_get_ext(sp->signercert, idx));
    const unsigned char *q = ASN1_STRING_get0_data(os);
    ADBE_TIMESTAMP_EXT *ext = d2i_ADBE_TIMESTAMP_EXT(NULL, &q, ASN1_STRING_length(os));
    if (ext == NULL) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tFailed to parse Adobe Timestamp extension\n");
        vkc_ossl_log_error(core, NULL, 0);
        ERR_clear_error();
        return;
    }
    long version = ASN1_INTEGER_get(ext->version);
    if (version != 1) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tIgnoring Adobe Timestamp extension because of unknown version %ld\n",
                      version);
    } else if (ext->requiresAuth > 0) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tIgnoring Adobe Timestamp extension because it requires authorization\n");
    } else {
        // Hash code 2 (SHA-256) is set before the URI is checked. When the name is not usable, the
        // block's transport is deleted and set to NULL, so ds_ts_has_url and
        // ds_tsa_from_certificate see no URL.
        ts->hash = 2;
        if (ds_set_transport_from_general_name(core, sp, ts->transport, ext->location)) {
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tRetrieved TSA URL '%s' from Adobe Timestamp extension\n",
                          ntwk_get_transport_url(ts->transport));
        } else {
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                          "\tIgnoring Adobe Timestamp extension because it does not contain a usable URI\n");
            ntwk_transport_delete(core, ts->transport);
            ts->transport = NULL;
        }
    }
    ADBE_TIMESTAMP_EXT_free(ext);
}

static int ds_tsa_from_certificate(vkc_core *core, sigparms *sp)
{
    ds_ts_opts *ts = sp->ts_sig;
    // Only a time-stamp block with a transport but no URL looks into the certificate; a configured
    // URL is kept as it is.
    if (ts == NULL || ts->transport == NULL || ds_ts_has_url(ts)) return 1;
    ds_tsa_from_extension(core, sp, ts);
    if (!ds_ts_has_url(ts) && ts->critical) {
        vkc_set_errmsg(core, 11109, NULL, NULL, NULL, NULL);
        return 0;
    }
    return 1;
}

int ds_make_cms(sigparms *sp)
{
    // The order matters. The hash must be known before logging and the size estimate. Verification
    // runs before the estimate because its revocation walk fills sp->ria, which ds_create_cms may
    // embed. The time-stamp authority is resolved last, since it affects only the time-stamp
    // reserve.
    vkc_core *core = sp->core;
    ds_choose_hash(core, sp);
    ds_log_signature_params(core, sp);
    if (!ds_verify_signer(core, sp)) return 0;
    if (!ds_estimate_cms_size(core, sp)) return 0;
    return ds_tsa_from_certificate(core, sp);
}

/* ---- signing ---- */

void ds_write_sig_contents(vkc_core *core, sigparms *sp, const unsigned char *data, size_t length,
                           const ds_sig_content_params *params)
{
    // Writes the DER bytes as hex, starting one byte after the end of the first range. The
    // reserved length counts bytes of DER, so more data than reserved raises 11010 with both
    // numbers before anything is written. For example, 700 bytes are written as a 512-byte chunk
    // and then a 188-byte chunk, 1400 hex characters in total. The rest of the placeholder is not
    // touched here.
    static const char digits[] = "0123456789abcdef";
    vkc_file *file = sp->outfile;
    size_t reserved = (size_t)params->reserved;
    if (length > reserved)
        vkc_error(core, 11010, vkc_errprintf(core, "%zu", reserved), vkc_errprintf(core, "%zu", length), NULL,
                  NULL);
    uint64_t offset = params->range1_end + 1;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                  "\tCMS data len %zu, reserved len %zu, reserved minus data %zu, offset 0x%llX, file end 0x%llX\n",
                  length, reserved, reserved - length, (unsigned long long)offset,
                  (unsigned long long)params->file_end);
    if (vkc_fseek(file, (int64_t)offset, SEEK_SET) != 0) {
        vkc_set_fseek_errmsg(core, vkc_file_name(file));
        vkc_rethrow(core);
    }
    char hex[2 * 512];
    for (size_t done = 0; done < length;) {
        size_t n = length - done < 512 ? length - done : 512;
        for (size_t i = 0; i < n; i++) {
            hex[2 * i] = digits[data[done + i] >> 4];
            hex[2 * i + 1] = digits[data[done + i] & 15];
        }
        if (vkc_fwrite(hex, 1, 2 * n, file) != 2 * n) {
            vkc_set_fwrite_errmsg(core, vkc_file_name(file));
            vkc_rethrow(core);
        }
        done += n;
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tCMS signature data written to /Contents area at offset 0x%llX\n",
                  (unsigned long long)offset);
    if (vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) {
        /* The digest of what a reader finds in the placeholder: the data and
         * the zero bytes after it. */
        static const unsigned char zeros[256] = {0};
        ds_digest_rec rec;
        memset(&rec, 0, sizeof rec);
        rec.md = EVP_sha1();
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        int ok = ctx != NULL && EVP_DigestInit_ex(ctx, rec.md, NULL) && EVP_DigestUpdate(ctx, data, length);
        // The zero padding is fed in blocks of 256, so the logged digest covers exactly the
        // reserved byte count without a buffer of that size.
        for (size_t rest = reserved - length; ok && rest > 0;) {
            size_t n = rest < sizeof zeros ? rest : sizeof zeros;
            ok = EVP_DigestUpdate(ctx, zeros, n);
            rest -= n;
        }
        if (ok && EVP_DigestFinal_ex(ctx, rec.out, &rec.outlen)) ds_log_hash(core, "PKCS#7 contents object", &rec);
        EVP_MD_CTX_free(ctx);
    }
}

/* OpenSSL objects of one signing run, freed whether it ends or unwinds. */
typedef struct ds_sign_job_s {
    // The object being filled and finally encoded.
    CMS_ContentInfo *cms;
    // Digest context, reused by ds_sign_attributes after the file digest.
    EVP_MD_CTX *mdctx;
    // Memory BIO holding the final DER encoding until it is written.
    BIO *mem;
    // DER of the signed attributes, the bytes that are actually signed.
    unsigned char *attrs;
    // Signature buffer until the signer info takes it over; set to NULL after the handover so it
    // is not freed twice.
    unsigned char *sig;
} ds_sign_job;

static void ds_sign_job_free(ds_sign_job *job)
{
    // Each free accepts NULL, and the memset afterwards makes a second call free nothing.
    CMS_ContentInfo_free(job->cms);
    EVP_MD_CTX_free(job->mdctx);
    BIO_free(job->mem);
    OPENSSL_free(job->attrs);
    OPENSSL_free(job->sig);
    memset(job, 0, sizeof *job);
}

static EVP_MD_CTX *ds_new_md_ctx(vkc_core *core, const char *function)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Out of memory raises 1000 with the caller's function name, so callers never get NULL.
    if (ctx == NULL) vkc_error(core, 1000, function, vkc_errprintf(core, "%zu", sizeof(void *)), NULL, NULL);
    return ctx;
}

// Feeds bytes from start up to, but not including, end. For example, 0 to 2500 reads blocks of
// 1024, 1024 and 452. A short read raises 1056 and a failed update raises with OpenSSL's message,
// so the digest is never finished over partial data.
void ds_digest_file_range(vkc_core *core, sigparms *sp, EVP_MD_CTX *ctx, uint64_t start, uint64_t end)
{
    vkc_file *file = sp->outfile;
    VKC_ASSERT(core, end >= start);
    if (vkc_fseek(file, (int64_t)start, SEEK_SET) != 0) {
        vkc_set_fseek_errmsg(core, vkc_file_name(file));
        vkc_rethrow(core);
    }
    unsigned char block[DS_RANGE_BLOCK];
    for (uint64_t rest = end - start; rest > 0;) {
        size_t n = rest < sizeof block ? (size_t)rest : sizeof block;
        if (vkc_fread(block, 1, n, file) != n) vkc_error(core, 1056, vkc_file_name(file), NULL, NULL, NULL);
        if (!EVP_DigestUpdate(ctx, block, n)) {
            cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "EVP_DigestUpdate");
            vkc_rethrow(core);
        }
        rest -= n;
    }
}

/* id-RSASSA-PSS with the signing digest for hash and MGF1 and a salt as
 * long as the digest. */
static int ds_set_pss_algorithm(sigparms *sp, CMS_SignerInfo *si, const EVP_MD *md)
{
    // The values match the signing step, which uses RSA_PSS_SALTLEN_DIGEST: the digest serves for
    // hashing and MGF1, and the salt is as long as the digest (32 bytes for SHA-256). Ownership of
    // mgfparam and params passes to the algorithm identifiers on success, which is why they are
    // set to NULL. The leftovers and pss with its members are then freed. This is called after
    // signing because the signature algorithm identifier is not part of the signed attributes.
    X509_ALGOR *sigalg = NULL;
    CMS_SignerInfo_get0_algs(si, NULL, NULL, NULL, &sigalg);
    RSA_PSS_PARAMS *pss = RSA_PSS_PARAMS_new();
    ASN1_STRING *mgfparam = NULL, *params = NULL;
    int ok = pss != NULL && sigalg != NULL;
    ok = ok && (pss->hashAlgorithm = X509_ALGOR_new()) != NULL;
    if (ok) X509_ALGOR_set_md(pss->hashAlgorithm, md);
    ok = ok && ASN1_item_pack(pss->hashAlgorithm, ASN1_ITEM_rptr(X509_ALGOR), &mgfparam) != NULL
         && (pss->maskGenAlgorithm = X509_ALGOR_new()) != NULL
         && X509_ALGOR_set0(pss->maskGenAlgorithm, OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, mgfparam);
    if (ok) mgfparam = NULL;
    ok = ok && (pss->saltLength = ASN1_INTEGER_new()) != NULL
         && ASN1_INTEGER_set(pss->saltLength, EVP_MD_get_size(md))
         && ASN1_item_pack(pss, ASN1_ITEM_rptr(RSA_PSS_PARAMS), &params) != NULL
         && X509_ALGOR_set0(sigalg, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, params);
    if (ok) params = NULL;
    ASN1_STRING_free(mgfparam);
    ASN1_STRING_free(params);
    RSA_PSS_PARAMS_free(pss);
    if (!ok) cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "RSA_PSS_PARAMS");
    return ok;
}

/* Signs the DER encoding of the signed attributes (a SET OF in DER order,
 * as verifiers rebuild it) and stores the signature in the signer. */
static int ds_sign_attributes(vkc_core *core, sigparms *sp, CMS_SignerInfo *si, const EVP_MD *md,
                              int pss, ds_sign_job *job)
{
    // The stack only borrows the signer's attributes and is freed with sk_free, not pop_free.
    // Encoding through PKCS7_ATTR_SIGN gives the SET OF in DER order, so the signed bytes match
    // what a verifier rebuilds even though attributes were added in another order.
    STACK_OF(X509_ATTRIBUTE) *attrs = sk_X509_ATTRIBUTE_new_null();
    if (attrs == NULL) {
        cu_ossl_memout(sp->cu, "ds_do_digsig", sizeof(void *));
        return 0;
    }
    int count = CMS_signed_get_attr_count(si);
    for (int i = 0; i < count; i++)
        if (!sk_X509_ATTRIBUTE_push(attrs, CMS_signed_get_attr(si, i))) count = -1;
    int alen = count >= 0 ? ASN1_item_i2d((ASN1_VALUE *)attrs, &job->attrs, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN)) : -1;
    sk_X509_ATTRIBUTE_free(attrs);
    if (alen <= 0) {
        cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "ASN1_item_i2d");
        return 0;
    }
    size_t siglen = 0;
    if (sp->digitalid.engine == CU_DI_ENGINE_PKCS11) {
        /* The token signs; its reason comes as 11004. */
        size_t sigsize = (size_t)EVP_PKEY_get_size(sp->signerkey);
        job->sig = (unsigned char *)OPENSSL_malloc(sigsize);
        if (job->sig == NULL) {
            cu_ossl_memout(sp->cu, "ds_do_digsig", sigsize);
            return 0;
        }
        siglen = ds_sm_sign_data(sp, md, job->attrs, (size_t)alen, job->sig, sigsize);
        ASN1_STRING_set0(CMS_SignerInfo_get0_signature(si), job->sig, (int)siglen);
        job->sig = NULL;
        return 1;
    }
    // A fresh context replaces the file-digest one, because EVP_DigestSign needs a context set up
    // for signing.
    EVP_MD_CTX_free(job->mdctx);
    job->mdctx = ds_new_md_ctx(core, "ds_do_digsig");
    EVP_PKEY_CTX *pctx = NULL;
    int ok = EVP_DigestSignInit(job->mdctx, &pctx, md, NULL, sp->signerkey) > 0;
    if (ok && pss)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0
             && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
    // The first call only asks for the maximum length. The second call sets siglen to the real
    // length, which can be shorter for DSA and ECDSA signatures.
    ok = ok && EVP_DigestSign(job->mdctx, NULL, &siglen, job->attrs, (size_t)alen) > 0
         && (job->sig = (unsigned char *)OPENSSL_malloc(siglen)) != NULL
         && EVP_DigestSign(job->mdctx, job->sig, &siglen, job->attrs, (size_t)alen) > 0;
    if (!ok) {
        vkc_set_errmsg(core, 11004, ds_ossl_errtext(core), NULL, NULL, NULL);
        return 0;
    }
    ASN1_STRING_set0(CMS_SignerInfo_get0_signature(si), job->sig, (int)siglen);
    job->sig = NULL;
    return 1;
}

static int ds_sign_body(vkc_core *core, sigparms *sp, ds_sig_content_params *params, ds_sign_job *job)
{
    // Preconditions: a signature type, an open output file and a prepared signer. Key info and
    // hash are filled in here if preparation did not do it.
    VKC_ASSERT(core, sp->sigtype != 0);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tentering digsig_sign\n");
    VKC_ASSERT(core, sp->outfile != NULL && sp->signercert != NULL && sp->signerkey != NULL);
    if (sp->keyinfo.type == 0) cu_ossl_get_keytype(sp->cu, sp->signerkey, &sp->keyinfo);
    if (sp->hash == 0) ds_choose_hash(core, sp);
    const EVP_MD *md = cu_ossl_hashtype_to_openssl_hash(sp->cu, sp->hash);
    int pss = sp->rsaencoding == 1 && sp->keyinfo.type == 1;

    job->cms = ds_create_cms(core, sp);
    if (job->cms == NULL) return 0;
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(job->cms), 0);
    VKC_ASSERT(core, si != NULL);

    /* The message digest over both byte ranges of the file. */
    job->mdctx = ds_new_md_ctx(core, "ds_do_digsig");
    // With an external hash, the token provides the digest setup; otherwise OpenSSL digests with
    // the signing hash.
    if (sp->digitalid.engine == CU_DI_ENGINE_PKCS11 && sp->digitalid.externalhash) {
        ds_sm_token_digest_init(sp, job->mdctx);
    } else if (!EVP_DigestInit_ex(job->mdctx, md, NULL)) {
        cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "EVP_DigestInit_ex");
        return 0;
    }
    // Two ranges skip the placeholder: from 0 to range1_end, and from range2_start to file_end.
    // The hex written later lies between them, so writing it does not change this digest.
    ds_digest_file_range(core, sp, job->mdctx, 0, params->range1_end);
    ds_digest_file_range(core, sp, job->mdctx, params->range2_start, params->file_end);
    ds_digest_rec digest;
    memset(&digest, 0, sizeof digest);
    digest.md = md;
    if (!EVP_DigestFinal_ex(job->mdctx, digest.out, &digest.outlen)) {
        cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "EVP_DigestFinal_ex");
        return 0;
    }
    ds_log_hash(core, "byte ranges", &digest);

    // These two attributes are added only now because the message digest is known only after the
    // file is read. Together with those from ds_create_cms, they form the set that is signed.
    if (!CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1)
        || !CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest.out,
                                        (int)digest.outlen)) {
        vkc_set_errmsg(core, 11004, ds_ossl_errtext(core), NULL, NULL, NULL);
        return 0;
    }
    if (!ds_sign_attributes(core, sp, si, md, pss, job)) return 0;
    if (pss && !ds_set_pss_algorithm(sp, si, md)) return 0;
    // The time stamp is requested after signing because it covers the signature value.
    if (ds_ts_has_url(sp->ts_sig) && !ds_ts_add_sigts(core, sp, job->cms)) {
        if (sp->ts_sig->critical) return 0;
        /* A time stamp that was only wished for: the signature goes out
         * without it. */
        vkc_warning(core, -1, NULL, NULL, NULL, NULL);
        vkc_init_errnum(core);
        ERR_clear_error();
    }

    job->mem = BIO_new(BIO_s_mem());
    if (job->mem == NULL || !i2d_CMS_bio(job->mem, job->cms)) {
        cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "i2d_CMS_bio");
        return 0;
    }
    char *der = NULL;
    // The DER stays owned by the memory BIO and is written out before the job frees it.
    long derlen = BIO_get_mem_data(job->mem, &der);
    if (derlen <= 0 || der == NULL) {
        cu_ossl_set_errmsg(sp->cu, "ds_do_digsig", "BIO_get_mem_data");
        return 0;
    }
    ds_write_sig_contents(core, sp, (const unsigned char *)der, (size_t)derlen, params);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tleaving digsig_sign\n");
    return 1;
}

static void ds_log_stamped(vkc_core *core, const char *lead, const char *text, int result)
{
    // The text serves as the format string for result; the BEGIN lines pass 0 and contain no
    // conversion.
    if (!vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) return;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "%s", lead);
    vkc_logg_timestamp(core);
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, text, result);
}

int ds_do_digsig(vkc_core *core, sigparms *sp, ds_sig_content_params *params)
{
    volatile int result = 0;
    ds_log_stamped(core, "\n\t", "ds_do_digsig BEGIN\n", 0);
    ERR_clear_error();
    /* The run's objects live in a block whose address stays fixed across
     * an error jump, so the catcher frees what was made. */
    ds_sign_job *job = (ds_sign_job *)vkc_calloc(core, sizeof *job, "ds_do_digsig");
    // A raise inside the body frees the job's objects. A raise that must propagate is passed on
    // after the free; any other ends the run with result 0.
    VKC_TRY(core) { result = ds_sign_body(core, sp, params, job); }
    if (VKC_CATCH(core)) {
        ds_sign_job_free(job);
        vkc_free(core, job);
        if (vkc_needs_rethrow(core)) vkc_rethrow(core);
        ds_log_stamped(core, "\t", "ds_do_digsig END result %d\n\n", 0);
        return 0;
    }
    ds_sign_job_free(job);
    vkc_free(core, job);
    ds_log_stamped(core, "\t", "ds_do_digsig END result %d\n\n", result);
    return result;
}

int ds_do_docts(vkc_core *core, sigparms *sp, ds_sig_content_params *params)
{
    volatile int result = 0;
    ds_log_stamped(core, "\n\t", "ds_do_docts BEGIN\n", 0);
    ERR_clear_error();
    // Same pattern for the document time stamp, with no job objects to free.
    VKC_TRY(core) { result = ds_ts_docts(core, sp, params); }
    if (VKC_CATCH(core)) {
        if (vkc_needs_rethrow(core)) vkc_rethrow(core);
        result = 0;
    }
    ds_log_stamped(core, "\t", "ds_do_docts END result %d\n\n", result);
    return result;
}
