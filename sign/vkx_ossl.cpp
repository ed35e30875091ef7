/* Glue to OpenSSL: the process-wide once-initialisation (ex-data indexes,
 * object identifiers, the "pdfsign" purpose, two certificate lookup methods,
 * the core-file and log BIO types, a private library context with the legacy
 * provider) and the release of our own objects at unload.  Owns that
 * process-wide state.  Called by the library object (under the named mutex
 * "OpenSSL") and by the crypto utilities; calls the core's logging and files. */
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "vkc.h"
#include "ds_sign.h"

#define VKC_UNIT "vkx_ossl"

/* ---- process-wide state (written only by the first library object's
 * initialisation and by the unload clean-up) ---- */
static int x509_exd_index = -2;
static int store_sigparms_exd_index = -2;
static int store_x509cb_exd_index = -2;
static int eckey_exd_index = -2;
static int nid_ria = 0;
static int nid_adobe_ts = 0;
static X509_LOOKUP_METHOD *file_lookup = NULL;
static X509_LOOKUP_METHOD *hashdir_lookup = NULL;
static BIO_METHOD *bio_file_method = NULL;
static BIO_METHOD *bio_log_method = NULL;
static int pdfsign_purpose_id = -1;
static OSSL_LIB_CTX *legacy_libctx = NULL;

#define PURPOSE_PDFSIGN_TRUST 1

/* Callback a store carries as ex-data: called for every certificate that a
 * lookup loads into the store. */
typedef int (*store_x509_cb)(X509_STORE *store, X509 *cert);

int vkc_ossl_get_NID_ria(void) { return nid_ria; }
int vkc_ossl_get_NID_adobe_timestamp_ext(void) { return nid_adobe_ts; }
X509_LOOKUP_METHOD *vkc_ossl_get_file_lookup(void) { return file_lookup; }
X509_LOOKUP_METHOD *vkc_ossl_get_hashed_dir_lookup(void) { return hashdir_lookup; }
int vkc_ossl_get_x509_ex_data_index(void) { return x509_exd_index; }
int vkc_ossl_get_ec_key_ex_data_index(void) { return eckey_exd_index; }
int vkc_ossl_get_x509_store_sig_parms_exd_index(void) { return store_sigparms_exd_index; }
int vkc_ossl_get_x509_store_x509_exd_cb_exd_index(void) { return store_x509cb_exd_index; }
/* No RSA key method of OpenSSL is ever overridden (see the initialisation),
 * so there is no saved built-in sign operation. */
vkc_ossl_rsa_sign_fn vkc_ossl_get_rsa_evp_meth_sign_orig(void) { return NULL; }
int vkc_ossl_get_pdfsign_purpose_id(void) { return pdfsign_purpose_id; }
OSSL_LIB_CTX *vkc_ossl_get_legacy_libctx(void) { return legacy_libctx; }

int vkc_ossl_cert_valid_for_pdf_signing(X509 *cert)
{
    uint32_t ku = X509_get_key_usage(cert);
    return (ku & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
}

void vkc_ossl_log_error(vkc_core *core, char *buf, size_t size)
{
    if (buf != NULL && size > 0) {
        const char *data = NULL;
        int flags = 0;
        unsigned long e = ERR_peek_error_data(&data, &flags);
        if (e == 0) {
            snprintf(buf, size, "%s", "no detailed error message available");
        } else {
            const char *reason = ERR_reason_error_string(e);
            if (reason == NULL) reason = "unknown error";
            if ((flags & ERR_TXT_STRING) && data != NULL && *data)
                snprintf(buf, size, "%s: %s", reason, data);
            else
                snprintf(buf, size, "%s", reason);
        }
    }
    vkc_logg(core, "\tOpenSSL error description(s):\n");
    for (;;) {
        const char *file = NULL, *func = NULL, *data = NULL;
        int line = 0, flags = 0;
        unsigned long e = ERR_get_error_all(&file, &line, &func, &data, &flags);
        if (e == 0) break;
        const char *lib = ERR_lib_error_string(e);
        const char *reason = ERR_reason_error_string(e);
        vkc_logg(core, "\t\t%ld:%s:%s:%s:%s\n", (long)e, lib ? lib : "", func ? func : "",
                 reason ? reason : "", (flags & ERR_TXT_STRING) && data ? data : "");
    }
}

/* ---- core-file BIO ---- */

static int bio_file_read(BIO *b, char *out, int len)
{
    vkc_file *f = (vkc_file *)BIO_get_data(b);
    if (f == NULL || len <= 0) return 0;
    size_t n = vkc_fread(out, 1, (size_t)len, f);
    BIO_clear_retry_flags(b);
    return (int)n;
}

static long bio_file_ctrl(BIO *b, int cmd, long num, void *ptr)
{
    (void)num;
    (void)ptr;
    vkc_file *f = (vkc_file *)BIO_get_data(b);
    switch (cmd) {
    case BIO_CTRL_EOF:
        return f == NULL ? 1 : vkc_feof(f);
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

static int bio_file_create(BIO *b)
{
    BIO_set_data(b, NULL);
    BIO_set_init(b, 1);
    return 1;
}

static int bio_file_destroy(BIO *b)
{
    if (b == NULL) return 0;
    vkc_file *f = (vkc_file *)BIO_get_data(b);
    if (f != NULL) vkc_fclose(f);
    BIO_set_data(b, NULL);
    return 1;
}

BIO *vkc_ossl_bio_vkc_file_new(vkc_core *core, vkc_file *file)
{
    BIO *b = bio_file_method != NULL ? BIO_new(bio_file_method) : NULL;
    if (b == NULL)
        vkc_error(core, 1000, "zorv_vkc_ossl_bio_vkc_file_new",
                  vkc_errprintf(core, "%zu", sizeof(void *)), NULL, NULL);
    BIO_set_data(b, file);
    return b;
}

/* ---- log BIO ---- */

#define LOG_MAXPREFIX 16

typedef struct bio_log_data_s {
    vkc_core *core;
    const char *prefix[LOG_MAXPREFIX]; /* stack of prefix texts (not owned) */
    int depth;
    int linestart;
    int prefixing;
} bio_log_data;

/* Levels nested deeper than the stack holds get no prefix (their texts
 * were not kept). */
static void bio_log_line_prefix(bio_log_data *d)
{
    if (d->depth > 0 && d->depth <= LOG_MAXPREFIX)
        vkc_logg(d->core, "%d: %s: ", d->depth - 1, d->prefix[d->depth - 1]);
}

static int bio_log_write(BIO *b, const char *data, int len)
{
    bio_log_data *d = (bio_log_data *)BIO_get_data(b);
    if (d == NULL || len <= 0) return len <= 0 ? 0 : len;
    if (!d->prefixing) {
        vkc_logg(d->core, "%.*s", len, data);
        return len;
    }
    int start = 0;
    for (int i = 0; i < len; i++) {
        if (data[i] == '\n' || i == len - 1) {
            if (d->linestart) bio_log_line_prefix(d);
            vkc_logg(d->core, "%.*s", i - start + 1, data + start);
            d->linestart = data[i] == '\n';
            start = i + 1;
        }
    }
    return len;
}

static int bio_log_puts(BIO *b, const char *text)
{
    return bio_log_write(b, text, (int)strlen(text));
}

static long bio_log_ctrl(BIO *b, int cmd, long num, void *ptr)
{
    (void)b;
    (void)num;
    (void)ptr;
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

static int bio_log_create(BIO *b)
{
    BIO_set_data(b, NULL);
    BIO_set_init(b, 1);
    return 1;
}

static int bio_log_destroy(BIO *b)
{
    if (b == NULL) return 0;
    bio_log_data *d = (bio_log_data *)BIO_get_data(b);
    if (d != NULL) vkc_free(d->core, d);
    BIO_set_data(b, NULL);
    return 1;
}

BIO *vkc_ossl_bio_log_new(vkc_core *core)
{
    bio_log_data *d =
        (bio_log_data *)vkc_calloc(core, sizeof(bio_log_data), "zorv_vkc_ossl_bio_log_new");
    BIO *b = bio_log_method != NULL ? BIO_new(bio_log_method) : NULL;
    if (b == NULL) {
        vkc_free(core, d);
        vkc_error(core, 1000, "zorv_vkc_ossl_bio_log_new",
                  vkc_errprintf(core, "%zu", sizeof(bio_log_data)), NULL, NULL);
    }
    d->core = core;
    d->linestart = 1;
    d->prefixing = 0;
    BIO_set_data(b, d);
    return b;
}

void vkc_ossl_bio_log_push_prefix(BIO *bio, const char *text, int level)
{
    bio_log_data *d = bio != NULL ? (bio_log_data *)BIO_get_data(bio) : NULL;
    if (d == NULL || level < 1) return;
    vkc_logg(d->core, "\n");
    if (d->depth < LOG_MAXPREFIX) d->prefix[d->depth] = text;
    d->depth++;
    if (d->depth <= LOG_MAXPREFIX) bio_log_line_prefix(d);
    vkc_logg(d->core, "Begin of loglevel\n\n");
}

void vkc_ossl_bio_log_pop_prefix(BIO *bio, int level)
{
    bio_log_data *d = bio != NULL ? (bio_log_data *)BIO_get_data(bio) : NULL;
    if (d == NULL || level < 1 || d->depth == 0) return;
    vkc_logg(d->core, "\n");
    if (d->depth <= LOG_MAXPREFIX) bio_log_line_prefix(d);
    vkc_logg(d->core, "End of loglevel\n\n");
    d->depth--;
}

void vkc_ossl_bio_log_init_prefixed(BIO *bio, const char *title)
{
    bio_log_data *d = bio != NULL ? (bio_log_data *)BIO_get_data(bio) : NULL;
    if (d == NULL) return;
    vkc_logg(d->core, "\n");
    d->prefixing = 1;
    d->linestart = 1;
    bio_log_line_prefix(d);
    vkc_logg(d->core, "---- Begin of %s\n", title);
}

void vkc_ossl_bio_log_finish_prefixed(BIO *bio, const char *title)
{
    bio_log_data *d = bio != NULL ? (bio_log_data *)BIO_get_data(bio) : NULL;
    if (d == NULL) return;
    d->prefixing = 0;
    bio_log_line_prefix(d);
    vkc_logg(d->core, "---- End of %s\n\n", title);
}

/* ---- certificate lookups ---- */

static void store_callback(X509_STORE *store, X509 *cert)
{
    if (store == NULL || cert == NULL || store_x509cb_exd_index < 0) return;
    store_x509_cb cb = (store_x509_cb)X509_STORE_get_ex_data(store, store_x509cb_exd_index);
    if (cb != NULL) cb(store, cert);
}

static int (*file_ctrl_orig)(X509_LOOKUP *, int, const char *, long, char **) = NULL;

/* Loads through OpenSSL's file lookup, then hands every certificate of the
 * store that carries no certificate record yet to the store's certificate
 * callback.  The store keeps its objects sorted, so new certificates can sit
 * anywhere in it: the whole store is walked. */
static int file_lookup_ctrl(X509_LOOKUP *ctx, int cmd, const char *argc, long argl, char **ret)
{
    int ok = file_ctrl_orig(ctx, cmd, argc, argl, ret);
    X509_STORE *store = X509_LOOKUP_get_store(ctx);
    if (!ok || store == NULL) return ok;
    STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
        X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
        if (cert == NULL) continue;
        if (x509_exd_index >= 0 && X509_get_ex_data(cert, x509_exd_index) != NULL) continue;
        store_callback(store, cert);
    }
    return ok;
}

static int (*hashdir_get_orig)(X509_LOOKUP *, X509_LOOKUP_TYPE, const X509_NAME *,
                               X509_OBJECT *) = NULL;

static int hashdir_get_by_subject(X509_LOOKUP *ctx, X509_LOOKUP_TYPE type, const X509_NAME *name,
                                  X509_OBJECT *ret)
{
    int ok = hashdir_get_orig(ctx, type, name, ret);
    if (ok && type == X509_LU_X509) store_callback(X509_LOOKUP_get_store(ctx), X509_OBJECT_get0_X509(ret));
    return ok;
}

/* Purpose "pdfsign": CA certificates pass OpenSSL's CA test, others need
 * digitalSignature or nonRepudiation. */
static int pdfsign_check(const X509_PURPOSE *xp, const X509 *x, int ca)
{
    (void)xp;
    if (ca) return X509_check_ca((X509 *)x);
    return vkc_ossl_cert_valid_for_pdf_signing((X509 *)x);
}

static int get_index(vkc_core *core, int cls, int *index, const char *name)
{
    *index = CRYPTO_get_ex_new_index(cls, 0, NULL, NULL, NULL, NULL);
    if (*index < 0) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tvkc_ossl_init_ex_data_index: get_ex_new_index() for '%s' failed\n", name);
        *index = -2;
        return 0;
    }
    return 1;
}

static int allocate_oid(vkc_core *core, int *nid, const char *oid, const char *sn, const char *ln)
{
    *nid = OBJ_txt2nid(oid);
    if (*nid == NID_undef) *nid = OBJ_create(oid, sn, ln);
    if (*nid == NID_undef) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tvkc_ossl_allocate_object_id: allocation of '%s' NID failed\n", sn);
        *nid = 0;
        vkc_set_errmsg(core, 1000, "vkc_ossl_allocate_object_id", "0", NULL, NULL);
        return 0;
    }
    return 1;
}

/* The purpose "pdfsign" gets an id no purpose of OpenSSL or of the host
 * uses: the built-in ids grow between OpenSSL releases (3.x added code
 * signing after the timestamp purpose), so no fixed id is safe.  A purpose
 * of that short name added by an earlier load of this library is reused. */
static int init_purpose(void)
{
    int idx = X509_PURPOSE_get_by_sname("pdfsign");
    if (idx >= 0) {
        pdfsign_purpose_id = X509_PURPOSE_get_id(X509_PURPOSE_get0(idx));
        return 1;
    }
    int id = X509_PURPOSE_MAX + 1;
    while (X509_PURPOSE_get_by_id(id) >= 0) id++;
    if (!X509_PURPOSE_add(id, PURPOSE_PDFSIGN_TRUST, 0, pdfsign_check, "PDF signing", "pdfsign",
                          NULL))
        return 0;
    pdfsign_purpose_id = id;
    return 1;
}

/* PKCS#12 files of older tools encrypt with RC2-40 or 3DES, which OpenSSL 3
 * keeps in its legacy provider.  Loading that provider into the default
 * library context would switch off the automatic default provider there and
 * change the algorithms every other OpenSSL user of the process sees, so it
 * goes into a private context of its own (with the default provider beside
 * it).  Without the provider module, legacy files simply fail to parse. */
static void init_legacy_libctx(vkc_core *core)
{
    OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
    if (ctx == NULL) return;
    if (OSSL_PROVIDER_load(ctx, "default") == NULL || OSSL_PROVIDER_load(ctx, "legacy") == NULL) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tOpenSSL legacy provider not available\n");
        ERR_clear_error();
        OSSL_LIB_CTX_free(ctx);
        return;
    }
    legacy_libctx = ctx;
}

int vkc_ossl_init_openssl_cb(vkc_core *core, va_list args)
{
    /* A sign hook is not installed: overriding OpenSSL's RSA key method
     * would route every RSA signature of the host through this library.
     * Token keys are signed on the token directly. */
    (void)va_arg(args, vkc_ossl_rsa_sign_fn);
    if (x509_exd_index != -2) return 1;

    if (!OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, NULL)) {
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tOPENSSL_init_crypto() failed\n");
        vkc_set_errmsg(core, 1903, "OPENSSL_init_crypto", NULL, NULL, NULL);
        return 0;
    }
    if (!get_index(core, CRYPTO_EX_INDEX_X509, &x509_exd_index, "X509") ||
        !get_index(core, CRYPTO_EX_INDEX_X509_STORE, &store_sigparms_exd_index,
                   "X509_STORE sig_parms") ||
        !get_index(core, CRYPTO_EX_INDEX_X509_STORE, &store_x509cb_exd_index,
                   "X509_STORE X509 ex data callback function") ||
        !get_index(core, CRYPTO_EX_INDEX_EC_KEY, &eckey_exd_index, "EC_KEY")) {
        vkc_set_errmsg(core, 1000, "vkc_ossl_init_ex_data_index", "0", NULL, NULL);
        vkc_ossl_shutdown_openssl();
        return 0;
    }
    if (!allocate_oid(core, &nid_ria, "1.2.840.113583.1.1.8", "adbe-revocationInfoArchival",
                      "Adobe's revocation information attribute") ||
        !allocate_oid(core, &nid_adobe_ts, "1.2.840.113583.1.1.9.1", "adbe-Time-stamp",
                      "Adobe's Timestamp certificate extension")) {
        vkc_ossl_shutdown_openssl();
        return 0;
    }

    /* Mix the time and the process id into the generator's state; this
     * adds to OpenSSL's own seeding and never replaces the generator. */
    /* Packed into bytes: a struct's padding would feed uninitialised
     * memory into the generator. */
    time_t now = time(NULL);
    pid_t pid = getpid();
    unsigned char seed[sizeof now + sizeof pid];
    memcpy(seed, &now, sizeof now);
    memcpy(seed + sizeof now, &pid, sizeof pid);
    RAND_add(seed, sizeof seed, 0.0);
    if (RAND_status() != 1) {
        char text[256];
        vkc_ossl_log_error(core, text, sizeof text);
        vkc_set_errmsg(core, 1903, text, NULL, NULL, NULL);
        vkc_ossl_shutdown_openssl();
        return 0;
    }

    if (!init_purpose()) {
        vkc_set_errmsg(core, 1000, "vkc_ossl_init_purpose", "0", NULL, NULL);
        vkc_ossl_shutdown_openssl();
        return 0;
    }
    if (legacy_libctx == NULL) init_legacy_libctx(core);

    file_lookup = X509_LOOKUP_meth_new("Load file into cache (ZORV wrapper)");
    if (file_lookup == NULL) {
        vkc_set_errmsg(core, 1000, "vkc_ossl_init_file_lookup", "0", NULL, NULL);
        vkc_ossl_shutdown_openssl();
        return 0;
    }
    file_ctrl_orig = X509_LOOKUP_meth_get_ctrl(X509_LOOKUP_file());
    if (!X509_LOOKUP_meth_set_ctrl(file_lookup, file_lookup_ctrl))
        vkc_assert_failed(core, VKC_UNIT, __LINE__);

    const X509_LOOKUP_METHOD *hd = X509_LOOKUP_hash_dir();
    if (hd == NULL) vkc_assert_failed(core, VKC_UNIT, __LINE__);
    hashdir_lookup = X509_LOOKUP_meth_new("Load certs from files in a directory (ZORV wrapper)");
    if (hashdir_lookup == NULL) {
        vkc_set_errmsg(core, 1000, "vkc_ossl_init_hash_dir_lookup", "0", NULL, NULL);
        vkc_ossl_shutdown_openssl();
        return 0;
    }
    X509_LOOKUP_meth_set_new_item(hashdir_lookup, X509_LOOKUP_meth_get_new_item(hd));
    X509_LOOKUP_meth_set_free(hashdir_lookup, X509_LOOKUP_meth_get_free(hd));
    X509_LOOKUP_meth_set_ctrl(hashdir_lookup, X509_LOOKUP_meth_get_ctrl(hd));
    hashdir_get_orig = X509_LOOKUP_meth_get_get_by_subject(hd);
    X509_LOOKUP_meth_set_get_by_subject(hashdir_lookup, hashdir_get_by_subject);

    bio_file_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vkc_ossl_bio_vkc_file");
    if (bio_file_method == NULL || !BIO_meth_set_read(bio_file_method, bio_file_read) ||
        !BIO_meth_set_ctrl(bio_file_method, bio_file_ctrl) ||
        !BIO_meth_set_create(bio_file_method, bio_file_create) ||
        !BIO_meth_set_destroy(bio_file_method, bio_file_destroy)) {
        vkc_set_errmsg(core, 1000, "vkc_ossl_bio_init_vkc_file_method", "0", NULL, NULL);
        vkc_ossl_shutdown_openssl();
        return 0;
    }
    bio_log_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vkc_ossl_bio_log");
    if (bio_log_method == NULL || !BIO_meth_set_write(bio_log_method, bio_log_write) ||
        !BIO_meth_set_puts(bio_log_method, bio_log_puts) ||
        !BIO_meth_set_ctrl(bio_log_method, bio_log_ctrl) ||
        !BIO_meth_set_create(bio_log_method, bio_log_create) ||
        !BIO_meth_set_destroy(bio_log_method, bio_log_destroy)) {
        vkc_set_errmsg(core, 1000, "vkc_ossl_bio_init_bio_log_method", "0", NULL, NULL);
        vkc_ossl_shutdown_openssl();
        return 0;
    }
    return 1;
}

static void free_index(int cls, int *index, const char *name)
{
    if (*index >= 0 && !CRYPTO_free_ex_index(cls, *index))
        fprintf(stderr, "\tvkc_ossl_cleanup_ex_data_index: free_ex_index() for '%s' failed\n", name);
    *index = -2;
}

/* Frees the method records this library made.  They are plain memory that
 * no OpenSSL table refers to, so this is safe even after OpenSSL's own
 * exit handler has run. */
static void free_own_methods(void)
{
    BIO_meth_free(bio_log_method);
    bio_log_method = NULL;
    BIO_meth_free(bio_file_method);
    bio_file_method = NULL;
    X509_LOOKUP_meth_free(file_lookup);
    file_lookup = NULL;
    X509_LOOKUP_meth_free(hashdir_lookup);
    hashdir_lookup = NULL;
}

/* Undoes a failed initialisation while OpenSSL is alive.  The purpose and the
 * object identifiers stay registered: OpenSSL has no way to remove one entry,
 * and its purpose clean-up would drop the host's purposes too; a later
 * initialisation finds and reuses them. */
void vkc_ossl_shutdown_openssl(void)
{
    free_own_methods();
    nid_ria = 0;
    nid_adobe_ts = 0;
    free_index(CRYPTO_EX_INDEX_X509, &x509_exd_index, "X509");
    free_index(CRYPTO_EX_INDEX_X509_STORE, &store_sigparms_exd_index, "X509_STORE sig_parms");
    free_index(CRYPTO_EX_INDEX_X509_STORE, &store_x509cb_exd_index,
               "X509_STORE X509 ex data callback function");
    free_index(CRYPTO_EX_INDEX_EC_KEY, &eckey_exd_index, "EC_KEY");
}

int vkc_ossl_shutdown_openssl_cb(vkc_core *core)
{
    (void)core;
    return 1;
}

/* At unload (or program end) only our own method records are freed.
 * OpenSSL's global clean-up is never called: it would break OpenSSL for the
 * host and for libcurl, and at program end it may already have run from
 * OpenSSL's exit handler, after which no OpenSSL table may be touched (that
 * is also why the ex-data indexes and the private library context are left
 * to OpenSSL). */
namespace {
struct vkx_openssl_cleanup_s {
    ~vkx_openssl_cleanup_s() { free_own_methods(); }
};
vkx_openssl_cleanup_s vkx_openssl_cleanup;
} // namespace
