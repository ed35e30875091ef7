/* Certificate security: the library object's recipient list (cu_cs_certsec)
 * built by ZORV_add_recipient, the CMS enveloped-data objects and file key
 * of an output encrypted for those recipients, and the decryption of input
 * /Recipients entries with the digital ID of an open call.  Owns those
 * records.  Calls the writer's recipient list (vkx_crypt.h), the crypto
 * utilities (cu_openssl.cpp), the OpenSSL glue, OpenSSL and the core. */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "vkc.h"
#include "vkx_crypt.h"
#include "ds_sign.h"

#define VKC_UNIT "cu_certsec"

/* ---- option tables ---- */

static const vkc_keylist engine_keys[] = {{"builtin", CU_DI_ENGINE_BUILTIN}, {NULL, 0}};

// Every restricted permission word from recipient_permissions has this bit cleared along with the
// chosen restriction bits; an unrestricted recipient keeps it.
#define CS_PERM_NOMASTER 2
// Given for any recipient, this sets cs->noaccessible (reported by
// cu_cs_has_noaccessible_recipient); it also counts as a restricting bit.
#define CS_PERM_NOACCESSIBLE 512
// The only permission keyword that restricts nothing: recipient_permissions strips it before
// testing for a restriction, so "plainmetadata" alone still yields -1.
#define CS_PERM_PLAINMETADATA 1073741824

// With VKC_OPT_ORMASK the values of all listed keywords are ORed into one int, which becomes the
// raw word passed to recipient_permissions.
static const vkc_keylist permission_keys[] = {
    {"noprint", 4},        {"nomodify", 8},         {"nocopy", 16},
    {"noannots", 32},      {"noforms", 296},        {"noaccessible", CS_PERM_NOACCESSIBLE},
    {"noassemble", 1032},  {"nohiresprint", 2048},  {"nomaster", CS_PERM_NOMASTER},
    {"plainmetadata", CS_PERM_PLAINMETADATA},       {NULL, 0}};

// Extended conformance allows RSA key sizes that are not a multiple of 8, the extended elliptic
// curves (with warning 15022), and OAEP padding.
#define CS_CONFORMANCE_EXTENDED 1
static const vkc_keylist conformance_keys[] = {
    {"acrobat", 0}, {"extended", CS_CONFORMANCE_EXTENDED}, {NULL, 0}};

// OAEP is accepted only together with extended conformance; otherwise
// cu_cs_process_recipient_optlist raises 15023.
#define CS_PADDING_OAEP 1
static const vkc_keylist rsapadding_keys[] = {{"pkcs#1", 0}, {"oaep", CS_PADDING_OAEP}, {NULL, 0}};

// The chosen value is stored as the recipient's oaephash and mapped to an OpenSSL digest by
// cu_ossl_hashtype_to_openssl_hash; the default is 1 when the option is absent.
static const vkc_keylist oaephash_keys[] = {
    {"sha1", 1}, {"sha256", 2}, {"sha384", 3}, {"sha512", 4}, {NULL, 0}};

extern const vkc_optdef cu_cs_add_recipient_options[];
// The "certificate" string is itself an option list, parsed a second time with
// cu_cs_certificate_options; cu_cs_process_recipient_optlist raises 1428 when it is absent.
const vkc_optdef cu_cs_add_recipient_options[] = {
    {"engine", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, engine_keys},
    {"certificate", VKC_OT_STRING, 0, 1, 1, 0.0, 65535.0, NULL},
    {"permissions", VKC_OT_KEYWORD, VKC_OPT_ORMASK, 0, 100, 0.0, 0.0, permission_keys},
    {"conformance", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, conformance_keys},
    {"rsapadding", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, rsapadding_keys},
    {"oaephash", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, oaephash_keys},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

extern const vkc_optdef cu_cs_certificate_options[];
// The only option inside the certificate value; it names a DER or PEM file.
const vkc_optdef cu_cs_certificate_options[] = {
    {"filename", VKC_OT_STRING, 0, 1, 1, 1.0, 1024.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

/* Length of the seed of the public-key security handler and of the
 * decrypted content of one recipient object (seed and permission word). */
#define CS_SEED_LEN 20
// The layout of every recipient object's content: 20 seed bytes followed by the permission word as
// 4 big-endian bytes. Both encryption and decryption rely on it, and decryption rejects any other
// length.
#define CS_CONTENT_LEN 24
// Size of the local buffers receiving OpenSSL's error text; each buffer has one extra byte for the
// terminator.
#define CS_ERRTEXT_MAX 120
// Upper bound for RSA recipient keys in check_recipient_key.
#define CS_RSA_MAX_BITS 8192

/* ---- records ---- */

static void recipient_reclaim(void *item)
{
    // Resets a slot to the defaults also used by cu_cs_process_recipient_optlist: no certificate,
    // PKCS#1 padding, hash 1, and permission word -1 (no restriction).
    cu_cs_recipient *r = (cu_cs_recipient *)item;
    r->cert = NULL;
    r->rsapadding = 0;
    r->oaephash = 1;
    r->permissions = -1;
}

// Drops the certificate reference the list owns; the context argument is unused.
static void recipient_release(void *context, void *item)
{
    (void)context;
    cu_cs_recipient *r = (cu_cs_recipient *)item;
    X509_free(r->cert);
    r->cert = NULL;
}

// Orders by signed permission word, so sorting places equal words next to each other for
// cu_cs_compute_enveloped_keys. Example: nocopy gives ~(16|2) = -19, which sorts before -1.
static int recipient_compare(const void *a, const void *b)
{
    int pa = ((const cu_cs_recipient *)a)->permissions;
    int pb = ((const cu_cs_recipient *)b)->permissions;
    return pa < pb ? -1 : pa > pb ? 1 : 0;
}

// Element size and the reclaim, release and compare callbacks handed to vkc_vtr_new.
static const vkc_ced recipient_ced = {sizeof(cu_cs_recipient), recipient_reclaim,
                                      recipient_release, recipient_compare};

// If creating the vector or the store raises, the partly built record goes to
// cu_cs_certsec_delete, which tests each member for NULL, and the exception is rethrown.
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

// A NULL record is ignored. The seed is wiped before the memory is freed.
void cu_cs_certsec_delete(vkc_core *core, cu_cs_certsec *cs)
{
    if (cs == NULL) return;
    if (cs->recipients != NULL) vkc_vtr_delete(cs->recipients);
    if (cs->store != NULL) vkc_certsec_recipients_delete(core, cs->store);
    OPENSSL_cleanse(cs->seed, sizeof cs->seed);
    vkc_free(core, cs);
}

// Starts without a digital ID; cu_cs_recipient_decrypt returns 0 until cu_cs_prepare_params has
// filled key and cert.
void cu_cs_certsec_init(cu_cs_decrypt_params *params, cu_cryptutl *cu)
{
    params->engine = CU_DI_ENGINE_BUILTIN;
    params->cu = cu;
    params->cert = NULL;
    params->key = NULL;
    params->tried = 0;
    params->unparsable = 0;
}

// Both pointers are reset after freeing, so repeating the call or reusing params frees nothing
// twice.
void cu_cs_certsec_cleanup(cu_cryptutl *cu, cu_cs_decrypt_params *params)
{
    (void)cu;
    X509_free(params->cert);
    params->cert = NULL;
    EVP_PKEY_free(params->key);
    params->key = NULL;
}

/* Drops every recipient and the flags that describe them. */
static void empty_recipient_list(cu_cs_certsec *cs)
{
    vkc_vtr_resize(cs->recipients, 0);
    // Clearing frozen makes the next cu_cs_freeze_recipient_list sort again. The EC and
    // noaccessible flags are cleared because they describe only the recipients just dropped.
    cs->frozen = 0;
    cs->ec_recipient = 0;
    cs->noaccessible = 0;
}

int cu_cs_recipient_count(const cu_cs_certsec *cs)
{
    return vkc_vtr_size(cs->recipients);
}

int cu_cs_has_noaccessible_recipient(const cu_cs_certsec *cs)
{
    return cs->noaccessible;
}

// The caller's version is only ever raised, and only while security is active with an EC
// recipient. Example: 170 becomes 178; 200 stays 200.
int cu_cs_certsec_active(const cu_cs_certsec *cs, int *version)
{
    /* Elliptic-curve recipients belong to PDF 1.7 extension level 8. */
    if (cs->active && cs->ec_recipient && *version < 178) *version = 178;
    return cs->active;
}

// Does nothing for an empty list or one already frozen. Adding a recipient after freezing starts a
// new list.
void cu_cs_freeze_recipient_list(cu_cryptutl *cu, cu_cs_certsec *cs)
{
    if (cs->frozen || vkc_vtr_size(cs->recipients) == 0) return;
    vkc_logg_cond(cu->core, 1, VKC_LC_DIGSIG, "\tFreezing certificate security recipient list\n");
    cs->frozen = 1;
    /* One enveloped-data object serves each run of equal permissions. */
    vkc_vtr_sort(cs->recipients);
}

/* ===================================================================== */
/* Adding recipients                                                       */
/* ===================================================================== */

/* Key usages that let a certificate wrap a content-encryption key. */
static int usable_for_encryption(X509 *cert)
{
    uint32_t ku = X509_get_key_usage(cert); /* all bits without the extension */
    // Any one of the three bits is enough; key agreement is the usage that elliptic-curve
    // recipients carry.
    return (ku & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT)) != 0;
}

/* The first error text of OpenSSL's queue (the queue goes to the log). */
static const char *ossl_errtext(vkc_core *core)
{
    // The text is copied through vkc_errprintf because the local buffer ends with this function.
    char text[CS_ERRTEXT_MAX + 1];
    vkc_ossl_log_error(core, text, sizeof text);
    return vkc_errprintf(core, "%s", text);
}

/* Picks the recipient certificate of a PEM file: the only entry, or among
 * several the only one fit for encryption.  NULL with the message set. */
static X509 *pick_pem_certificate(vkc_core *core, STACK_OF(X509_INFO) *infos, const char *filename)
{
    // With exactly one entry it is taken unchecked: an unfit certificate fails later with 15011,
    // and an entry without a certificate gives 15009. With several entries, two fit ones give
    // 15010 and none gives 15009.
    int n = sk_X509_INFO_num(infos);
    X509 *found = NULL;
    if (n == 1) {
        found = sk_X509_INFO_value(infos, 0)->x509;
    } else {
        for (int i = 0; i < n; i++) {
            X509 *c = sk_X509_INFO_value(infos, i)->x509;
            if (c == NULL || !usable_for_encryption(c)) continue;
            if (found != NULL) {
                vkc_set_errmsg(core, 15010, filename, NULL, NULL, NULL);
                return NULL;
            }
            found = c;
        }
    }
    if (found == NULL) {
        vkc_set_errmsg(core, 15009, filename, NULL, NULL, NULL);
        return NULL;
    }
    // The caller frees infos with pop_free, which releases the stack's references; this extra
    // reference keeps the returned certificate alive.
    X509_up_ref(found);
    return found;
}

/* Reads a recipient certificate file, DER first, then PEM.  NULL with the
 * message set. */
static X509 *load_recipient_certificate(cu_cryptutl *cu, const char *filename)
{
    vkc_core *core = cu->core;
    BIO *bio = BIO_new_file(filename, "rb");
    if (bio == NULL) {
        vkc_set_errmsg(core, 15006, filename, ossl_errtext(core), NULL, NULL);
        return NULL;
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tTrying to read file '%s' as a DER-encoded certificate\n",
                  filename);
    // Reading DER first means a PEM file is only tried after the DER attempt fails. On success the
    // queue is cleared so no stale error is reported later.
    X509 *cert = d2i_X509_bio(bio, NULL);
    if (cert != NULL) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tSuccessfully read file '%s' as a DER-encoded certificate\n", filename);
        BIO_free(bio);
        ERR_clear_error();
        return cert;
    }
    // Clears the errors of the failed DER attempt so they do not become the text of a PEM failure.
    ERR_clear_error();
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                  "\tFailed to read file '%s' as a DER-encoded certificate, retry to read as "
                  "PEM-encoded file\n",
                  filename);
    STACK_OF(X509_INFO) *infos = NULL;
    // If rewinding fails, infos stays NULL and the file is reported with 15007.
    if (BIO_seek(bio, 0) == 0) infos = PEM_X509_INFO_read_bio(bio, NULL, NULL, NULL);
    BIO_free(bio);
    // A PEM file that parses but holds no entries is also reported as unreadable.
    if (infos == NULL || sk_X509_INFO_num(infos) == 0) {
        const char *text = ossl_errtext(core);
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        vkc_set_errmsg(core, 15007, filename, text, NULL, NULL);
        return NULL;
    }
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tSuccessfully read file '%s' as PEM-encoded file\n", filename);
    cert = pick_pem_certificate(core, infos, filename);
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    return cert;
}

/* notBefore or notAfter: 1 when the date allows use now, else 0 with the
 * message set. */
static int check_validity_date(cu_cryptutl *cu, const ASN1_TIME *t, int notafter,
                               const char *subject)
{
    vkc_core *core = cu->core;
    // A missing or malformed time gives 15014 for notBefore and 15015 for notAfter.
    if (t == NULL || !ASN1_TIME_check(t)) {
        vkc_set_errmsg(core, notafter ? 15015 : 15014, subject, NULL, NULL, NULL);
        return 0;
    }
    // X509_cmp_current_time returns -1 for a time before now, 1 for after, and 0 on error; 0 is
    // therefore treated like an invalid date.
    int cmp = X509_cmp_current_time(t);
    if (cmp == 0) {
        vkc_set_errmsg(core, notafter ? 15015 : 15014, subject, NULL, NULL, NULL);
        return 0;
    }
    // A notAfter in the past gives 15012 and a notBefore in the future gives 15013, each with the
    // date as text.
    if ((notafter && cmp < 0) || (!notafter && cmp > 0)) {
        ASN1_GENERALIZEDTIME *g = ASN1_TIME_to_generalizedtime(t, NULL);
        const char *when = g != NULL ? cu_ossl_get_time_string(cu, g) : "";
        ASN1_GENERALIZEDTIME_free(g);
        vkc_set_errmsg(core, notafter ? 15012 : 15013, subject, when, NULL, NULL);
        return 0;
    }
    return 1;
}

/* Key type of a recipient: 1 when usable (sets *ec for elliptic-curve
 * keys), else 0 with the message set. */
static int check_recipient_key(cu_cryptutl *cu, X509 *cert, int extended, const char *subject,
                               int *ec)
{
    vkc_core *core = cu->core;
    cu_key_info ki;
    // Only type 1 (RSA, per the log text) and type 3 (with a curve name, setting *ec) can succeed;
    // type 2 is always refused with its size.
    cu_ossl_get_keytype(cu, X509_get0_pubkey(cert), &ki);
    *ec = 0;
    switch (ki.type) {
    case 1:
        // Example: 2048 bits passes; 2047 passes only in extended conformance; 16384 never passes.
        if (ki.size >= 1 && ki.size <= CS_RSA_MAX_BITS && (ki.size % 8 == 0 || extended)) {
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                          "\tCertificate '%s' with algorithm 'RSA %d-bit' can be used as recipient\n",
                          subject, ki.size);
            return 1;
        }
        vkc_set_errmsg(core, 15017, subject, vkc_errprintf(core, "%d", ki.size), NULL, NULL);
        return 0;
    case 2:
        vkc_set_errmsg(core, 15018, subject, vkc_errprintf(core, "%d", ki.size), NULL, NULL);
        return 0;
    case 3: {
        const char *curve = ki.curve != NULL ? ki.curve : "unknown";
        // Curves are judged by ki.size: the acro curves always pass, the extended ones only in
        // extended conformance.
        if (cu_ec_is_acro_curve(ki.size)) {
            *ec = 1;
            return 1;
        }
        if (extended && cu_ec_is_extended_curve(ki.size)) {
            vkc_warning(core, 15022, curve, subject, NULL, NULL);
            *ec = 1;
            return 1;
        }
        vkc_set_errmsg(core, 15019, subject, curve, NULL, NULL);
        return 0;
    }
    default:
        vkc_set_errmsg(core, 15020, subject, NULL, NULL, NULL);
        return 0;
    }
}

/* The checks of a recipient certificate: 1, or 0 with the message set. */
static int check_recipient_certificate(cu_cryptutl *cu, X509 *cert, int extended, int *ec)
{
    /* the subject lives in the message ring: copied before other texts
     * are formatted there */
    char subject[512];
    // The checks run in order (key usage, notBefore, notAfter, key type), and only the first
    // failure's message is set.
    snprintf(subject, sizeof subject, "%s", cu_ossl_get_subject_string(cu, X509_get_subject_name(cert)));
    if (!usable_for_encryption(cert)) {
        vkc_set_errmsg(cu->core, 15011, subject, NULL, NULL, NULL);
        return 0;
    }
    if (!check_validity_date(cu, X509_get0_notBefore(cert), 0, subject)) return 0;
    if (!check_validity_date(cu, X509_get0_notAfter(cert), 1, subject)) return 0;
    return check_recipient_key(cu, cert, extended, subject, ec);
}

/* The permission word of a recipient: all bits, or with a restriction the
 * restricting bits and the master-access bit cleared. */
static int recipient_permissions(int given)
{
    // Example: nocopy (16) gives ~(16|2) = 0xFFFFFFED. Given 0, or plainmetadata alone,
    // restricting is 0 and the result is -1.
    int restricting = given & ~CS_PERM_PLAINMETADATA;
    if (restricting == 0) return -1;
    return (int)(~(unsigned)(restricting | CS_PERM_NOMASTER));
}

/* Appends the certificate (the list takes over its reference). */
static void append_recipient(cu_cryptutl *cu, cu_cs_certsec *cs, X509 *cert, int padding, int hash,
                             int permissions)
{
    // If the push raises, the certificate is freed here because the list never took it. After
    // success the list owns the reference and the caller must not free it.
    vkc_core *core = cu->core;
    VKC_TRY(core)
    {
        cu_cs_recipient *r = &vkc_vtr_push(cs->recipients, cu_cs_recipient);
        r->cert = cert;
        r->rsapadding = padding;
        r->oaephash = hash;
        r->permissions = permissions;
    }
    if (VKC_CATCH(core)) {
        X509_free(cert);
        vkc_rethrow(core);
    }
    if (vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG)) {
        vkc_logg(core, "\tAdded certificate '%s' to recipient list\n",
                 cu_ossl_get_subject_string(cu, X509_get_subject_name(cert)));
        if (vkc_logg_is_enabled(core, 5, VKC_LC_DIGSIG)) cu_ossl_dump_x509(cu, cert);
    }
}

/* A certificate value of only white space. */
static int is_blank(const char *text)
{
    // An empty string also counts as blank and turns security off.
    for (; *text; text++)
        if (!strchr(" \t\r\n\f\v", *text)) return 0;
    return 1;
}

int cu_cs_process_recipient_optlist(cu_cryptutl *cu, cu_cs_certsec *cs, const char *optlist)
{
    vkc_core *core = cu->core;
    vkc_resopt *list = vkc_parse_optionlist(core, optlist, cu_cs_add_recipient_options, 1);
    // Defaults: no permission keywords, acrobat conformance, PKCS#1 padding, hash 1.
    int permissions = 0, conformance = 0, padding = 0, hash = 1;
    vkc_get_optvalues("permissions", list, &permissions, NULL);
    vkc_get_optvalues("conformance", list, &conformance, NULL);
    vkc_get_optvalues("rsapadding", list, &padding, NULL);
    if (padding == CS_PADDING_OAEP && conformance != CS_CONFORMANCE_EXTENDED)
        vkc_error(core, 15023, NULL, NULL, NULL, NULL);
    // An oaephash given without OAEP only draws warning 1430; the value is still stored with the
    // recipient.
    if (vkc_get_optvalues("oaephash", list, &hash, NULL) > 0 && padding != CS_PADDING_OAEP)
        vkc_warning(core, 1430, "oaephash", NULL, NULL, NULL);
    char **certificate = NULL;
    if (vkc_get_optvalues("certificate", list, NULL, &certificate) == 0)
        vkc_error(core, 1428, "certificate", NULL, NULL, NULL);

    // A blank certificate value switches certificate security off and empties the list; this is
    // the only way back to an unencrypted output.
    if (is_blank(certificate[0])) {
        cs->active = 0;
        empty_recipient_list(cs);
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tEmptied recipient list, certificate security disabled\n");
        vkc_cleanup_optionlist(core, list);
        return 1;
    }
    vkc_resopt *sub = vkc_parse_optionlist(core, certificate[0], cu_cs_certificate_options, 1);
    // A frozen list was used for a document, so a new add starts a fresh list rather than
    // extending it.
    if (cs->frozen) {
        empty_recipient_list(cs);
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tRe-starting with empty recipient list\n");
    }
    /* Even a certificate that fails below asks for certificate security:
     * the next document is then refused rather than written unencrypted. */
    cs->active = 1;

    char **filename = NULL;
    X509 *cert = NULL;
    // A missing filename sets message 1428 instead of raising, so both option lists are cleaned up
    // before -1 is returned.
    if (vkc_get_optvalues("filename", sub, NULL, &filename) == 0)
        vkc_set_errmsg(core, 1428, "filename", NULL, NULL, NULL);
    else
        cert = load_recipient_certificate(cu, filename[0]);
    vkc_cleanup_optionlist(core, sub);
    vkc_cleanup_optionlist(core, list);
    // On -1 the message is set and cs->active stays 1.
    if (cert == NULL) return -1;

    int ec = 0;
    if (!check_recipient_certificate(cu, cert, conformance == CS_CONFORMANCE_EXTENDED, &ec)) {
        X509_free(cert);
        return -1;
    }
    // The EC and noaccessible flags only accumulate; empty_recipient_list is the only place that
    // clears them.
    append_recipient(cu, cs, cert, padding, hash, recipient_permissions(permissions));
    if (ec) cs->ec_recipient = 1;
    // This tests the given keyword bits, not the computed word.
    if (permissions & CS_PERM_NOACCESSIBLE) cs->noaccessible = 1;
    return 1;
}

/* ===================================================================== */
/* Encrypting for the recipients                                           */
/* ===================================================================== */

/* Recipient parameters that differ from the defaults: ECDH with SHA-256
 * as key-derivation digest, or OAEP padding with the chosen hash.  The
 * name of the failing function, or NULL. */
static const char *set_recipient_params(cu_cryptutl *cu, CMS_RecipientInfo *ri,
                                        const cu_cs_recipient *r, int ec)
{
    // A key context exists only for recipients added with CMS_KEY_PARAM; a NULL context counts as
    // a failure of the setter.
    EVP_PKEY_CTX *pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    if (ec) {
        if (pctx == NULL || EVP_PKEY_CTX_set_ecdh_kdf_md(pctx, EVP_sha256()) <= 0)
            return "EVP_PKEY_CTX_set_ecdh_kdf_md";
        return NULL;
    }
    if (pctx == NULL || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) <= 0)
        return "EVP_PKEY_CTX_set_rsa_padding";
    if (EVP_PKEY_CTX_set_rsa_oaep_md(pctx, cu_ossl_hashtype_to_openssl_hash(cu, r->oaephash)) <= 0)
        return "EVP_PKEY_CTX_set_rsa_oaep_md";
    return NULL;
}

/* Builds the enveloped-data object of recipients first..last-1 around the
 * content; DER bytes in *der (OpenSSL memory).  The name of the failing
 * function, or NULL. */
static const char *envelope_group(cu_cryptutl *cu, cu_cs_certsec *cs, int first, int last,
                                  const EVP_CIPHER *cipher, const unsigned char *content,
                                  unsigned char **der, long *derlen)
{
    vkc_core *core = cu->core;
    // CMS_PARTIAL leaves the object open for adding recipients before CMS_final. CMS_BINARY keeps
    // the 24 content bytes from text translation.
    const unsigned int flags = CMS_PARTIAL | CMS_BINARY;
    const char *failed = NULL;
    BIO *in = NULL, *out = NULL;
    CMS_ContentInfo *cms = CMS_encrypt(NULL, NULL, cipher, flags);
    if (cms == NULL) return "CMS_encrypt";
    for (int i = first; i < last && failed == NULL; i++) {
        const cu_cs_recipient *r = &vkc_vtr_at(cs->recipients, i, cu_cs_recipient);
        if (vkc_logg_is_enabled(core, 1, VKC_LC_DIGSIG))
            vkc_logg(core, "\tAdding certificate '%s' as recipient\n",
                     cu_ossl_get_subject_string(cu, X509_get_subject_name(r->cert)));
        // Whether a recipient is EC comes from its key, not from cs->ec_recipient, which only says
        // that some recipient is.
        int ec = EVP_PKEY_get_base_id(X509_get0_pubkey(r->cert)) == EVP_PKEY_EC;
        int custom = ec || r->rsapadding == CS_PADDING_OAEP;
        // CMS_KEY_PARAM is passed only when padding or KDF parameters must be set on the
        // recipient's key context before CMS_final.
        CMS_RecipientInfo *ri = CMS_add1_recipient_cert(cms, r->cert, custom ? flags | CMS_KEY_PARAM : flags);
        if (ri == NULL)
            failed = "CMS_add1_recipient_cert";
        else if (custom)
            failed = set_recipient_params(cu, ri, r, ec);
    }
    if (failed == NULL) {
        in = BIO_new_mem_buf(content, CS_CONTENT_LEN);
        if (in == NULL || !CMS_final(cms, in, NULL, flags)) failed = "CMS_final";
    }
    if (failed == NULL) {
        out = BIO_new(BIO_s_mem());
        if (out == NULL || !i2d_CMS_bio(out, cms)) failed = "i2d_CMS_bio";
    }
    if (failed == NULL) {
        char *data = NULL;
        // The bytes are duplicated because the memory BIO's buffer is freed with out. An empty
        // result counts as a failure.
        long n = BIO_get_mem_data(out, &data);
        *der = n > 0 ? (unsigned char *)OPENSSL_memdup(data, (size_t)n) : NULL;
        *derlen = n;
        if (*der == NULL) failed = "BIO_get_mem_data";
    }
    // Reached on every path; any of in, out or der may be unset here.
    BIO_free(in);
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    return failed;
}

/* Adds one group's enveloped data to the store and frees them, also when
 * the store raises. */
static void add_enveloped(vkc_core *core, vkc_certsec_recipients *store, unsigned char *der, long derlen)
{
    // der is freed on both paths; on failure the exception is rethrown after freeing.
    VKC_TRY(core) { vkc_certsec_add_recipient(core, store, der, (int)derlen); }
    if (VKC_CATCH(core)) {
        OPENSSL_free(der);
        vkc_rethrow(core);
    }
    OPENSSL_free(der);
}

// Preconditions are a non-empty list and algorithm 6 (AES-128-CBC) or 10 (AES-256-CBC). Each call
// resets the store and draws a new seed. One object is built per run of equal permissions, so the
// list should be frozen (sorted) first. Example: words [-19, -19, -1] give two objects, recipients
// 0–1 and recipient 2.
vkc_certsec_recipients *cu_cs_compute_enveloped_keys(cu_cryptutl *cu, cu_cs_certsec *cs, int algorithm)
{
    vkc_core *core = cu->core;
    int count = vkc_vtr_size(cs->recipients);
    VKC_ASSERT(core, count > 0);
    VKC_ASSERT(core, algorithm == 6 || algorithm == 10);
    const EVP_CIPHER *cipher = algorithm == 10 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();

    vkc_certsec_reset_recipients(cs->store);
    vkc_gen_rand(core, cs->seed, sizeof cs->seed);
    unsigned char content[CS_CONTENT_LEN];
    for (int first = 0; first < count;) {
        int perms = vkc_vtr_at(cs->recipients, first, cu_cs_recipient).permissions;
        int last = first + 1;
        while (last < count && vkc_vtr_at(cs->recipients, last, cu_cs_recipient).permissions == perms) last++;
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tCreating CMS object for recipient group with permissions 0x%x\n", perms);
        // Bytes 20–23 hold the word big-endian. Example: -19 = 0xFFFFFFED is stored as FF FF FF
        // ED.
        memcpy(content, cs->seed, CS_SEED_LEN);
        unsigned int p = (unsigned int)perms;
        content[20] = (unsigned char)(p >> 24);
        content[21] = (unsigned char)(p >> 16);
        content[22] = (unsigned char)(p >> 8);
        content[23] = (unsigned char)p;
        unsigned char *der = NULL;
        long derlen = 0;
        const char *failed = envelope_group(cu, cs, first, last, cipher, content, &der, &derlen);
        // The plaintext is wiped before a possible raise, so it never outlives this group.
        OPENSSL_cleanse(content, sizeof content);
        if (failed != NULL) {
            char text[CS_ERRTEXT_MAX + 1];
            vkc_ossl_log_error(core, text, sizeof text);
            // vkc_error raises, so a failed group stops the loop; the store keeps the groups
            // already added.
            vkc_error(core, 15005, "cu_cs_compute_enveloped_key", failed, text, NULL);
        }
        add_enveloped(core, cs->store, der, derlen);
        first = last;
    }
    return cs->store;
}

// The key is the SHA-256 (for 32-byte keys) or SHA-1 (for 16-byte keys) digest of the seed, each
// stored enveloped object in store order, and FF FF FF FF when metadata stays plain; the first
// keylen bytes are kept. It reads the seed and store of the last cu_cs_compute_enveloped_keys
// call.
int cu_cs_compute_enc_key(vkc_core *core, void *record, int keylen, int plainmeta, unsigned char *key)
{
    cu_cs_certsec *cs = (cu_cs_certsec *)record;
    VKC_ASSERT(core, keylen == 32 || keylen == 16);
    int wide = keylen == 32;
    vkc_logg_cond(core, 1, VKC_LC_DIGSIG, wide ? "\tComputing encryption key with SHA-256 function\n"
                                               : "\tComputing encryption key with SHA-1 function\n");
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // Failure to allocate the digest context is raised as error 1000.
    if (md == NULL) vkc_error(core, 1000, "cu_cs_compute_enc_key", "0", NULL, NULL);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    int ok = EVP_DigestInit_ex(md, wide ? EVP_sha256() : EVP_sha1(), NULL) &&
             EVP_DigestUpdate(md, cs->seed, sizeof cs->seed);
    int count = vkc_certsec_recipient_count(cs->store);
    for (int i = 0; i < count && ok; i++) {
        const unsigned char *data = NULL;
        int len = vkc_certsec_get_recipient_data(cs->store, i, &data);
        ok = EVP_DigestUpdate(md, data, (size_t)len);
    }
    static const unsigned char ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (ok && plainmeta) ok = EVP_DigestUpdate(md, ff, sizeof ff);
    if (ok) ok = EVP_DigestFinal_ex(md, digest, &n);
    EVP_MD_CTX_free(md);
    if (!ok) {
        char text[CS_ERRTEXT_MAX + 1];
        vkc_ossl_log_error(core, text, sizeof text);
        vkc_error(core, 15005, "cu_cs_compute_enc_key", "EVP_Digest", text, NULL);
    }
    // SHA-1 gives 20 bytes and SHA-256 gives 32, so keylen never exceeds the digest.
    memcpy(key, digest, (size_t)keylen);
    OPENSSL_cleanse(digest, sizeof digest);
    return 1;
}

/* ===================================================================== */
/* Decrypting input documents                                              */
/* ===================================================================== */

int cu_cs_prepare_params(cu_cryptutl *cu, int engine, cu_di_digitalid *di, const char *password,
                         cu_cs_decrypt_params *params)
{
    // Only the builtin engine is accepted. The digital ID's PKCS#12 file fills params->key and
    // params->cert, and the loader's result is returned.
    VKC_ASSERT(cu->core, engine == CU_DI_ENGINE_BUILTIN);
    params->engine = engine;
    params->cu = cu;
    return cu_ossl_load_pkcs12_file(cu, di->filename, password, &params->key, &params->cert, NULL);
}

/* CMS_decrypt in the default library context and, failing that, in the
 * private one with the legacy algorithms (RC2 envelopes of older writers).
 * The private context is made current for this thread only. */
static int cms_decrypt_any(CMS_ContentInfo *cms, EVP_PKEY *key, X509 *cert, BIO *out)
{
    // Resetting out before the second try discards any partial output of the first.
    if (CMS_decrypt(cms, key, cert, NULL, out, CMS_DETACHED)) return 1;
    OSSL_LIB_CTX *legacy = vkc_ossl_get_legacy_libctx();
    if (legacy == NULL) return 0;
    (void)BIO_reset(out);
    // set0_default returns the previous context, which is restored right after, so only this one
    // decrypt uses the legacy context.
    OSSL_LIB_CTX *prev = OSSL_LIB_CTX_set0_default(legacy);
    int ok = CMS_decrypt(cms, key, cert, NULL, out, CMS_DETACHED);
    OSSL_LIB_CTX_set0_default(prev);
    // On success the errors left by the first, failed attempt are dropped.
    if (ok) ERR_clear_error();
    return ok;
}

/* ---- RC2 parameters without version ----
 * Some writers give the RC2-CBC parameters as SEQUENCE { iv } and leave out
 * the version, which the crypto library requires; they mean the effective
 * key size of the 128-bit key.  der_copy re-encodes a DER object with
 * version 58 (128 effective bits) put in front of such an IV. */

typedef struct derbuf_s {
    // data is OpenSSL heap memory and used/size are bytes filled and capacity. patched is set when
    // any RC2 parameter below was rewritten.
    unsigned char *data;
    long used, size;
    int patched;
} derbuf;

static int derbuf_put(derbuf *b, const unsigned char *bytes, long n)
{
    // Growth: twice the needed length plus 64. Example: used 10, n 5, size 0 gives 94.
    if (b->used + n > b->size) {
        long size = (b->used + n) * 2 + 64;
        unsigned char *d = (unsigned char *)OPENSSL_realloc(b->data, (size_t)size);
        if (d == NULL) return 0;
        b->data = d;
        b->size = size;
    }
    memcpy(b->data + b->used, bytes, (size_t)n);
    b->used += n;
    return 1;
}

/* Whether the content is exactly one OCTET STRING (an RC2 IV alone). */
static int is_lone_octet_string(const unsigned char *p, long len)
{
    // A return of 0 means primitive and definite length, with no error bit; the OCTET STRING must
    // also use up the whole content.
    const unsigned char *q = p;
    long clen = 0;
    int tag = 0, cls = 0;
    int r = ASN1_get_object(&q, &clen, &tag, &cls, len);
    return !(r & 0x80) && r == 0 && tag == V_ASN1_OCTET_STRING && cls == V_ASN1_UNIVERSAL &&
           (q - p) + clen == len;
}

#define DER_MAX_DEPTH 16

/* Copies the TLVs of p..p+len into out, constructed ones rebuilt with
 * their (possibly patched) contents.  0 for data that is not definite-length
 * DER or too deeply nested, or when memory is short. */
static int der_copy(const unsigned char *p, long len, derbuf *out, int depth)
{
    // version58 is the DER INTEGER 58, inserted before the IV.
    static const unsigned char rc2_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x02};
    static const unsigned char version58[] = {0x02, 0x01, 0x3A};
    int after_rc2 = 0;
    while (len > 0) {
        const unsigned char *q = p;
        long clen = 0;
        int tag = 0, cls = 0;
        int r = ASN1_get_object(&q, &clen, &tag, &cls, len);
        // The 0x80 bit reports a parse error, and 0x21 is constructed with indefinite length; both
        // end the copy with 0.
        if ((r & 0x80) || r == 0x21) return 0;
        long hl = (long)(q - p);
        // Primitive elements are copied byte for byte, header included.
        if (!(r & V_ASN1_CONSTRUCTED)) {
            if (!derbuf_put(out, p, hl + clen)) return 0;
        } else {
            // Nesting deeper than DER_MAX_DEPTH constructed levels is refused.
            if (depth >= DER_MAX_DEPTH) return 0;
            derbuf sub = {NULL, 0, 0, 0};
            int ok;
            // Only a SEQUENCE that directly follows the RC2 OID at the same level and holds
            // nothing but an OCTET STRING is rewritten.
            if (after_rc2 && tag == V_ASN1_SEQUENCE && cls == V_ASN1_UNIVERSAL && is_lone_octet_string(q, clen)) {
                ok = derbuf_put(&sub, version58, sizeof version58) && derbuf_put(&sub, q, clen);
                sub.patched = 1;
            } else {
                ok = der_copy(q, clen, &sub, depth + 1);
            }
            unsigned char head[16];
            unsigned char *h = head;
            // The header is rebuilt because the content may have grown (the patch adds 3 bytes),
            // which changes the length field. It must fit the 16-byte buffer.
            if (ok && ASN1_object_size(1, (int)sub.used, tag) - sub.used <= (int)sizeof head) {
                ASN1_put_object(&h, 1, (int)sub.used, tag, cls);
                ok = derbuf_put(out, head, (long)(h - head)) && derbuf_put(out, sub.data, sub.used);
            } else {
                ok = 0;
            }
            // A patch anywhere inside reaches the top level, which decides whether the copy is
            // used.
            out->patched |= sub.patched;
            OPENSSL_free(sub.data);
            if (!ok) return 0;
        }
        // after_rc2 is recomputed for each element, so it holds only for the element right after
        // the OID.
        after_rc2 = r == 0 && tag == V_ASN1_OBJECT && cls == V_ASN1_UNIVERSAL && clen == (long)sizeof rc2_oid &&
                    memcmp(q, rc2_oid, sizeof rc2_oid) == 0;
        p = q + clen;
        len -= hl + clen;
    }
    return 1;
}

/* The recipient object with RC2 parameters completed, or NULL when there
 * is nothing to complete. */
static CMS_ContentInfo *cms_with_rc2_version(const unsigned char *data, size_t length)
{
    derbuf out = {NULL, 0, 0, 0};
    CMS_ContentInfo *cms = NULL;
    // NULL is returned unless something was patched, so the caller never retries with identical
    // bytes.
    if (der_copy(data, (long)length, &out, 0) && out.patched) {
        const unsigned char *p = out.data;
        cms = d2i_CMS_ContentInfo(NULL, &p, out.used);
    }
    OPENSSL_free(out.data);
    return cms;
}

// Returns 1 with seed and permission word on success, and 0 when the entry cannot be opened with
// this digital ID.
int cu_cs_recipient_decrypt(cu_cs_decrypt_params *params, const unsigned char *data, size_t length,
                            unsigned char *seed, int *permissions)
{
    /* without a digital ID no entry can be opened */
    if (params->cu == NULL || params->key == NULL || params->cert == NULL) return 0;
    vkc_core *core = params->cu->core;
    VKC_ASSERT(core, params->engine == CU_DI_ENGINE_BUILTIN);

    const unsigned char *p = data;
    // A length above LONG_MAX is not parsed and counts as unparsable.
    CMS_ContentInfo *cms = length <= LONG_MAX ? d2i_CMS_ContentInfo(NULL, &p, (long)length) : NULL;
    if (cms == NULL) {
        ERR_clear_error();
        params->unparsable++;
        // The caller must have counted this entry in params->tried first (asserted); the warning
        // names the zero-based entry tried-1.
        VKC_ASSERT(core, params->tried > 0);
        vkc_warning(core, 15008, vkc_errprintf(core, "%d", params->tried - 1), NULL, NULL, NULL);
        return 0;
    }
    BIO *out = BIO_new(BIO_s_mem());
    int ok = out != NULL && cms_decrypt_any(cms, params->key, params->cert, out);
    CMS_ContentInfo_free(cms);
    // The RC2-patched copy is tried only after both library contexts fail on the original bytes.
    if (!ok && out != NULL && (cms = cms_with_rc2_version(data, length)) != NULL) {
        (void)BIO_reset(out);
        ok = cms_decrypt_any(cms, params->key, params->cert, out);
        CMS_ContentInfo_free(cms);
    }
    if (!ok) {
        vkc_logg_cond(core, 1, VKC_LC_QEV, "\tCouldn't decrypt CMS message\n");
        vkc_ossl_log_error(core, NULL, 0);
        BIO_free(out);
        return 0;
    }
    char *plain = NULL;
    long n = BIO_get_mem_data(out, &plain);
    // Only content of exactly seed plus permission word is accepted; any other length returns 0.
    if (n != CS_CONTENT_LEN) {
        vkc_logg_cond(core, 1, VKC_LC_QEV,
                      "\tDecrypted CMS/PKCS#7 message has wrong length %u (expected %u)\n",
                      (unsigned)n, (unsigned)CS_CONTENT_LEN);
        BIO_free(out);
        return 0;
    }
    const unsigned char *u = (const unsigned char *)plain;
    memcpy(seed, u, CS_SEED_LEN);
    // Reassembles the big-endian word written by cu_cs_compute_enveloped_keys.
    unsigned int word = ((unsigned int)u[20] << 24) | ((unsigned int)u[21] << 16) |
                        ((unsigned int)u[22] << 8) | u[23];
    *permissions = (int)word;
    if (vkc_logg_is_enabled(core, 4, VKC_LC_QEV)) {
        vkc_logg_hexdump(core, "Permissions bytes:", "\t", u + 20, 4);
        vkc_logg(core, "\tPermissions integer: 0x%X\n", word);
    }
    // The decrypted seed is wiped in the BIO's buffer before the BIO is freed.
    OPENSSL_cleanse(plain, (size_t)n);
    BIO_free(out);
    vkc_logg_cond(core, 1, VKC_LC_QEV, "\tSuccessfully decrypted CMS/PKCS#7 object\n");
    return 1;
}
