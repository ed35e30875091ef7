/* Library object and API shell internals: creation and deletion of ZORV
 * (core context, message tables, process-wide library set-up, crypto
 * utilities, signature parameters, PKCS#11 and certificate-security
 * records), the three entry gates, the table of open input documents with
 * opening (the host's callbacks adapted to the reader's) and closing, and the
 * binding functions of the exception interface.  Owns ZORV and zvx_pdoc.
 * Calls the core, the reader (qev.h, its entry points and conformance
 * claims), the query context (qex_krux.h), the signature records
 * (ds_sign.h) and the output unit (zvx_doc.h). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "zvx_api.h"
#include "zvx_doc.h"
#include "qex_pdfcons.h"

#define VKC_UNIT "zvx_zorv"

// With the jump buffer at offset zero, a pointer to the core's try level is also a pointer to its
// jump buffer, which lets zorv_jbuf hand it to the host as a zorv_jmpbuf.
static_assert(offsetof(vkc_jmpbuf, jbuf) == 0, "jump buffer must lead the try level");

/* Messages of the API layer, sorted by number (error slot 2). */
static const vkc_error_info zvx_errors[] = {
    {0, 5001, "Signature not supported in this configuration"},
    {0, 5007, "Encryption with certificate security not supported in this configuration"},
    {0, 5008, "Must close output file before creating a new one"},
    {0, 5010, "Tried to read data after end of file"},
    {0, 5012, "Must not close output file with pending output data"},
    {3, 5014, "Error in ZORV $1 wrapper function $2 ($3)"},
    {1, 5018, "Invalid document handle $1"},
    {1, 5050, "No output can be created for input document '$1' in minimum mode (no suitable password or digital ID available)"},
    {1, 5051, "No output can be created for input document '$1' in restricted mode (no suitable password or digital ID available)"},
    {1, 5058, "Encryption of '$1' requires master password"},
    {1, 5060, "Encrypting '$1' would spoil PDF/A conformance (see option 'sacrifice')"},
    {1, 5062, "Encrypting '$1' would spoil PDF/X conformance (see option 'sacrifice')"},
    {1, 5064, "Wrong or missing master password for encrypted PDF document '$1'"},
    {1, 5066, "Setting 'permissions=noaccessible' for '$1' would spoil PDF/UA conformance (see option 'sacrifice')"},
    {1, 5067, "Setting 'permissions=noaccessible' for '$1' for one or more recipients would spoil PDF/UA conformance (see option 'sacrifice')"},
    {1, 5068, "Encrypted signature visualization document '$1' requires master password"},
    {1, 5152, "Option 'flush' has illegal value '$1'"},
    {1, 5154, "Option 'linearize' must not be used with 'flush' value '$1'"},
    {0, 5156, "Can't process buffers larger than 2GB on this platform"},
    {1, 5158, "Invalid page number $1 in 'field' option"},
    {1, 5160, "Form field '$1' already exists but is not a signature field"},
    {1, 5161, "Signature field '$1' is already signed"},
    {0, 5162, "Can't sign a document in update mode if it contains form fields which need appearance streams (use options 'sacrifice={fields} update=false')"},
    {1, 5163, "Hash function '$1' for OCSP responses is not supported in Acrobat DC and below"},
    {0, 5164, "Can't sign a document if it contains form fields which need appearance streams (use option 'sacrifice={fields}')"},
    {2, 5165, "Cannot sign damaged input document '$1' in update mode; use update=false ($2)"},
    {1, 5166, "Option 'sign' must not be used with 'flush' value '$1'"},
    {0, 5167, "Signature visualization (option 'visdoc') not supported in PDF/X mode"},
    {0, 5168, "In PDF/X the value 'Unknown' is not allowed for /Info/Trapped"},
    {0, 5170, "Option 'sign' requires either 'password' or 'passwordfile' suboption for engine 'builtin'"},
    {2, 5172, "Password in password file '$1' exceeds maximum length of $2 characters"},
    {1, 5174, "PDF file '$1' is empty"},
    {1, 5176, "Processing '$1' would spoil existing signature (see option 'sacrifice')"},
    {0, 5178, "Can't process encrypted file attachments (see option 'sacrifice')"},
    {0, 5179, "Can't process encrypted file attachments when signing in update mode without supplying the master password"},
    {1, 5181, "Processing '$1' would spoil existing certification signature which doesn't allow changes (see option 'sacrifice')"},
    {1, 5190, "Rectangle {$1} of signature field is undefined for visualization "},
    {0, 5191, "(width or height is 0)"},
    {0, 5192, "(option 'visdoc' is missing))"},
    {0, 5193, "(at least one corner must be specified explicitly)"},
    {2, 5194, "(rectangle {$1} exceeds the page box {$2})"},
    {2, 5195, "Visualization document required for rectangle {$1} of signature field '$2'"},
    {2, 5196, "Rectangle {$1} of signature field '$2' is undefined for visualization "},
    {0, 5197, "Rectangle of signature field not specified for supplied visualization document"},
    {1, 5198, "Document '$1' is a XFA form; signing is not possible"},
    {1, 5204, "PDF file '$1' has no pages"},
    {1, 5206, "Option '$1' not allowed in certificate security mode"},
    {1, 5208, "Option '$1' not allowed in password security mode"},
    {0, 5210, "Only 'plainmetadata' allowed for option 'permissions' in certificate security mode"},
    {1, 5212, "Cannot apply certificate security to output document '$1' (no usable certificate available)"},
    {2, 5214, "Size of container for signature ($1 bytes) exceeds limit of $2 bytes for PDF/A-1"},
    {2, 5216, "Size of container for signature ($1 bytes) exceeds limit of $2 bytes for PDF/A-2/3"},
    {2, 5218, "Size of container for document timestamp ($1 bytes) exceeds limit of $2 bytes for PDF/A-1"},
    {2, 5220, "Size of container for document timestamp ($1 bytes) exceeds limit of $2 bytes for PDF/A-2/3"},
    {1, 5222, "Hash algorithm '$1' for OCSP request requires option 'conformance=extended'"},
    {0, 5224, "Option 'permissions' is only allowed with option 'masterpassword' or in certificate security mode"},
    {0, 5226, "Don't fetch buffer contents without creating an output document"},
    {0, 5228, "ZORV_prepare_signature() was not completed successfully before calling ZORV_create_document()"},
    {1, 5229, "Signature field name '$1' contains a period but names no existing signature field"},
};

// The count comes from the array size, so an entry added to the table needs no other change. The
// first field of each entry matches the number of $n placeholders in its text: 5014 has three ($1
// to $3), 5165 has two, 5191 has none.
const vkc_error_block zvx_errtab = {(int)(sizeof zvx_errors / sizeof zvx_errors[0]), zvx_errors};

/* ====================================================================== */
/* Library object                                                         */
/* ====================================================================== */

/* The core calls its handler with its opaque pointer, the library object. */
static void zvx_errorhandler(void *opaque, const char *message)
{
    // The core was created with this object as its opaque pointer. This handler is installed only
    // when the host passed a handler, so p->errorhandler is set whenever this runs.
    ZORV *p = (ZORV *)opaque;
    p->errorhandler(p, message);
}

/* Releases everything the object owns except the core; every member may
 * still be in its zero state (a creation that failed half-way). */
static void release_members(ZORV *p)
{
    // The core is read once up front because every release below needs it. The caller deletes the
    // core only after this returns.
    vkc_core *core = p->core;
    zvx_cleanup_sigopts(p);
    ds_shutdown(core, &p->sig.sp);
    ds_sm_cleanup_pkcs11_mod(core, &p->sig.sp);
    // Each pointer and flag is reset after its release, so the object is left in the same zero
    // state calloc gave it.
    if (p->doctab != NULL) vkc_hvtr_delete(p->doctab);
    p->doctab = NULL;
    zvx__close_output(p);
    vkc_bs_shutdown(&p->producer);
    cu_cs_certsec_delete(core, p->certsec);
    p->certsec = NULL;
    cu_cryptutl_delete(p->cu);
    p->cu = NULL;
    // curl_up is only ever 1 after a network request has started libcurl. The process-wide
    // shutdown therefore pairs with an init this object actually made.
    if (p->curl_up) vkc_mt_shutdown_once(core, VKC_MT_CURL, ntwk_shutdown_cb);
    p->curl_up = 0;
    /* Last: the members above may still use OpenSSL's process-wide state. */
    if (p->ossl_up) vkc_mt_shutdown_once(core, VKC_MT_OPENSSL, vkc_ossl_shutdown_openssl_cb);
    p->ossl_up = 0;
}

/* The part of the creation that can raise. */
static void init_members(ZORV *p, void *opaque)
{
    vkc_core *core = p->core;
    // This is the part of core setup that can raise, which is why it runs inside the try level of
    // zvx__new and not before it.
    vkc_new_core_init(core);
    p->opaque = opaque;
    // API messages such as 5014 and 5018 are looked up under this slot. The signature and network
    // units register their own tables next.
    vkc_register_errtab(core, ZVX_ERRSLOT, &zvx_errtab);
    ds_register_errtab(core);
    ntwk_register_errtab(core);
    p->writer = NULL;
    p->info = NULL;
    p->emitdocinfo = 1;
    p->lin = NULL;
    // -1 marks "no object written yet" for these output objects, with generation 0.
    p->root_id = p->metadata_id = p->info_id = p->outlines_id = -1;
    p->root_gen = p->metadata_gen = p->info_gen = 0;
    p->sigflags = 0;
    // The init reports failure by its return value and leaves the error in the core. Rethrowing
    // turns that into the exception that zvx__new catches.
    if (!vkc_mt_init_once(core, VKC_MT_OPENSSL, vkc_ossl_init_openssl_cb, (vkc_ossl_rsa_sign_fn)NULL))
        vkc_rethrow(core);
    // This flag is set only after a successful init, so release_members never shuts down OpenSSL
    // state this object did not start.
    p->ossl_up = 1;
    /* libcurl starts on the first network request (ntwk_start), not here. */
    p->curl_up = 0;
    p->cu = cu_cryptutl_new(core);
    zvx_init_sigopts(p);
    p->sig.sp.pkcs11 = ds_sm_new_pkcs11_mod(core);
    /* The signature engine writes the signatures the signing sections
     * reserve; document time stamps wait for the time-stamp unit. */
    p->sign_cb = ds_do_digsig;
    p->certsec = cu_cs_certsec_new(core);
}

ZORV *zvx__new(ZORV_errorhandler errorhandler, void *opaque)
{
    // calloc gives every member its zero state. That is what lets release_members run on an object
    // whose init_members stopped half-way.
    ZORV *p = (ZORV *)calloc(1, sizeof(ZORV));
    if (p == NULL) return NULL;
    p->errorhandler = errorhandler;
    // The wrapper is installed only when the host has a handler. p is passed as the core's opaque
    // pointer and is later read back with vkc_get_opaque.
    vkc_core *core = vkc_new_core(errorhandler != NULL ? zvx_errorhandler : NULL, NULL, NULL, NULL, p,
                                  ZVX_PRODUCT, ZVX_MAJORVERSION_TEXT, ZVX_VERSION_TEXT);
    if (core == NULL) {
        free(p);
        return NULL;
    }
    p->core = core;
    // The option parser calls zvx_check_opt_handle to validate options of document-handle type
    // against the open-document table.
    core->handlecheck = zvx_check_opt_handle;
    core->handlecheck_opaque = p;
    vkc_bs_boot(core, &p->producer);
    // These defaults come before the try level so they hold even if init_members raises: no
    // visualization document and no input bound to the output.
    p->visdoc = -1;
    p->outdoc_state = ZVX_OUT_NONE;
    p->outdoc_input = -1;

    VKC_TRY(core)
    {
        init_members(p, opaque);
    }
    if (VKC_CATCH(core)) {
        // The object is taken from the core's opaque pointer, which is the same p given at
        // creation, rather than from a local read after the long jump.
        ZORV *q = (ZORV *)vkc_get_opaque(core);
        // No object is returned on this path, so the only report of the error goes to stderr.
        fprintf(stderr, "ZORV_new(): %s\n", vkc_get_errmsg(core));
        release_members(q);
        // Members are released before the core is deleted, because their releases use it. The
        // object came from calloc, so it goes back through free.
        vkc_delete_core(core);
        free(q);
        return NULL;
    }
    return (ZORV *)vkc_get_opaque(core);
}

void zvx__delete(ZORV *p)
{
    // The core is saved to a local because p is freed before the core is deleted, and vkc_free
    // itself still needs the core.
    vkc_core *core = p->core;
    release_members(p);
    vkc_free(core, p);
    vkc_delete_core(core);
}

/* ====================================================================== */
/* Gates                                                                  */
/* ====================================================================== */

/* The gates' common end: the call line (as a comment for the internal
 * gate) and the copy of the zorv class level. */
static int gate_logg(ZORV *p, const char *apiname, int internal, const char *argformat, va_list ap)
{
    if (internal)
        vkc_enter_api_internal_logg(p->core, apiname, argformat, ap);
    else
        vkc_enter_api_logg(p->core, apiname, argformat, ap);
    // The zorv class level is cached on the object at every gate. The open code tests it directly
    // (level > 0 logs the success line, > 2 logs the PDF version).
    p->logglevel = vkc_logg_getlevel(p->core, VKC_LC_ZORV);
    // gate_logg always returns 1; the gates use it only for its side effects.
    return 1;
}

// Only this gate runs vkc_enter_api, and it returns 0 if that refuses entry. The simple and
// internal gates skip it and only reset the core's exception-stack check.
int zvx_enter_api(ZORV *p, const char *apiname, const char *argformat, ...)
{
    if (!vkc_check_context(p, apiname)) return 0;
    if (!vkc_enter_api(p->core, apiname)) return 0;
    va_list ap;
    va_start(ap, argformat);
    gate_logg(p, apiname, 0, argformat, ap);
    va_end(ap);
    return 1;
}

int zvx_enter_api_simple(ZORV *p, const char *apiname, const char *argformat, ...)
{
    if (!vkc_check_context(p, apiname)) return 0;
    vkc_init_excpt_stack_check(p->core);
    va_list ap;
    va_start(ap, argformat);
    gate_logg(p, apiname, 0, argformat, ap);
    va_end(ap);
    return 1;
}

int zvx_enter_api_internal(ZORV *p, const char *apiname, const char *argformat, ...)
{
    if (!vkc_check_context(p, apiname)) return 0;
    vkc_init_excpt_stack_check(p->core);
    va_list ap;
    va_start(ap, argformat);
    gate_logg(p, apiname, 1, argformat, ap);
    va_end(ap);
    return 1;
}

// Returns either optlist itself or a copy from vkc_mask_optionlist with the values of the table's
// secret options hidden.
const char *zvx_logg_optlist(ZORV *p, const char *optlist, const vkc_optdef *table)
{
    /* Nothing to render when no call line is written.  Until the first gate
     * has read the logging settings of the environment, they may still turn
     * logging on for the very call line this list goes into. */
    if (optlist == NULL) return optlist;
    // Once the environment's logging settings have been read, masking is skipped when the API call
    // line is off. Before that, the list is always masked; for example, on the very first call
    // loggenv_read is 0, so a password value is hidden even if logging then turns out to be off.
    if (p->core->loggenv_read && !vkc_logg_is_enabled(p->core, 1, VKC_LC_API)) return optlist;
    return vkc_mask_optionlist(p->core, optlist, table);
}

/* ====================================================================== */
/* Binding functions                                                      */
/* ====================================================================== */

zorv_jmpbuf *zorv_jbuf(ZORV *p)
{
    // Returns NULL for an invalid context. The other binding functions then simply do nothing, or
    // return 0.
    if (!vkc_check_context(p, "zorv_jbuf")) return NULL;
    return (zorv_jmpbuf *)(void *)vkc_jbuf(p->core, 1);
}

void zorv_exit_try(ZORV *p)
{
    if (!vkc_check_context(p, "zorv_exit_try")) return;
    vkc_exit_try(p->core);
}

int zorv_catch(ZORV *p)
{
    if (!vkc_check_context(p, "zorv_catch")) return 0;
    return vkc_catch_extern(p->core);
}

void zorv_rethrow(ZORV *p)
{
    if (!vkc_check_context(p, "zorv_rethrow")) return;
    vkc_rethrow(p->core);
}

void zorv_throw(ZORV *p, const char *binding, const char *apiname, const char *errmsg)
{
    if (!vkc_check_context(p, "zorv_throw")) return;
    // Entering the API here makes the error belong to zorv_throw. A NULL argument becomes an empty
    // string, so the three texts always fill $1, $2 and $3 of message 5014.
    vkc_enter_api(p->core, "zorv_throw");
    vkc_error(p->core, 5014, binding != NULL ? binding : "", apiname != NULL ? apiname : "",
              errmsg != NULL ? errmsg : "", NULL);
}

/* ====================================================================== */
/* Host callbacks of a callback input                                     */
/* ====================================================================== */

/* The reader's host-callback types are unsigned; a negative count of the
 * host becomes a count above the request, which the reader refuses. */
static size_t zvx_host_read(void *opaque, void *buffer, size_t size)
{
    zvx_hostio *io = (zvx_hostio *)opaque;
    long long n = io->readproc(io->opaque, buffer, size);
    // A count larger than the request is mapped the same way as a negative one. For example, if
    // size is 4096 and the host returns 5000 or -1, both become (size_t)-1.
    if (n < 0 || (unsigned long long)n > size) return (size_t)-1;
    return (size_t)n;
}

static int zvx_host_seek(void *opaque, long long position)
{
    zvx_hostio *io = (zvx_hostio *)opaque;
    // The host's seek must return 0 for success. Any other value becomes -1 for the reader.
    return io->seekproc(io->opaque, position) == 0 ? 0 : -1;
}

/* ====================================================================== */
/* Document table                                                         */
/* ====================================================================== */

static void pdoc_reclaim(void *item)
{
    // A slot handed out again by the table starts from the zero state before the open call copies
    // its record into it.
    memset(item, 0, sizeof(zvx_pdoc));
}

static void pdoc_release(void *context, void *item)
{
    vkc_core *core = (vkc_core *)context;
    zvx_pdoc *d = (zvx_pdoc *)item;
    // The password is overwritten before it is freed, so the freed memory no longer holds it.
    if (d->password != NULL) {
        memset(d->password, 0, strlen(d->password));
        vkc_free(core, d->password);
    }
    // The query context is deleted before the reader it was opened over.
    qev_krux_delete(d->krux);
    if (d->reader != NULL) {
        qev_delete(d->reader);
    }
    vkc_free(core, d->memcopy);
    vkc_free(core, d->diskname);
    vkc_free(core, d->hostio);
    // Zeroing leaves the record in the same state pdoc_reclaim gives a slot.
    memset(d, 0, sizeof *d);
}

// This ties the table's items to zvx_pdoc's size and to the reclaim and release routines above.
static const vkc_ced zvx_pdoc_ced = {sizeof(zvx_pdoc), pdoc_reclaim, pdoc_release, NULL};

zvx_pdoc *zvx_get_document(ZORV *p, int doc)
{
    // NULL covers both an index the table rejects and no table yet; the table is only created by
    // the first successful open.
    if (p->doctab == NULL || !vkc_hvtr_check_idx(p->doctab, doc)) return NULL;
    return &vkc_hvtr_at(p->doctab, doc, zvx_pdoc);
}

zvx_pdoc *zvx_check_dochandle(ZORV *p, int doc)
{
    zvx_pdoc *d = zvx_get_document(p, doc);
    // The handle is formatted as decimal text for $1 of message 5018.
    if (d == NULL) vkc_error(p->core, 5018, vkc_errprintf(p->core, "%d", doc), NULL, NULL, NULL);
    return d;
}

int zvx_check_opt_handle(void *opaque, int value, int type)
{
    // Only document-handle options are checked. The result is 0 for a known document and 1 for an
    // unknown one, and every other option type passes with 0.
    if (type != VKC_OT_DOCUMENTHANDLE) return 0;
    return zvx_get_document((ZORV *)opaque, value) != NULL ? 0 : 1;
}

int zvx_is_open_input(ZORV *p, const char *filename)
{
    // Only documents opened from a disk file keep a diskname. Memory copies, virtual files and
    // callback inputs therefore never match.
    if (p->doctab == NULL || filename == NULL || *filename == 0) return 0;
    struct stat target;
    // If the given name cannot be stat'ed, only an identical name matches. Otherwise the same
    // device and inode also match, which catches another path to the same file.
    int have_target = stat(filename, &target) == 0;
    int n = vkc_hvtr_size(p->doctab);
    for (int i = 0; i < n; i++) {
        zvx_pdoc *d = zvx_get_document(p, i);
        if (d == NULL || d->diskname == NULL) continue;
        if (strcmp(d->diskname, filename) == 0) return 1;
        struct stat st;
        if (have_target && stat(d->diskname, &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino)
            return 1;
    }
    return 0;
}

static const vkc_keylist zvx_requiredmode_keys[] = {
    {"minimum", KRUX_MODE_MINIMUM}, {"restricted", KRUX_MODE_RESTRICTED}, {"full", KRUX_MODE_FULL},
    {NULL, 0}};
static const vkc_keylist zvx_repair_keys[] = {
    {"force", QEV_REPAIR_FORCE}, {"auto", QEV_REPAIR_AUTO}, {"none", QEV_REPAIR_NONE}, {NULL, 0}};
// These values land unchanged in the record's xmppolicy; the open call's default is 0,
// "rejectinvalid".
static const vkc_keylist zvx_xmppolicy_keys[] = {
    {"rejectinvalid", 0}, {"ignoreinvalid", 1}, {"remove", 2}, {NULL, 0}};
static const vkc_keylist zvx_engine_keys[] = {{"builtin", CU_DI_ENGINE_BUILTIN}, {NULL, 0}};

// password is marked secret, so zvx_logg_optlist hides its value in the call line.
const vkc_optdef zvx_open_doc_options[] = {
    {"password", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0.0, 65535.0, NULL},
    {"copy", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"inmemory", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"requiredmode", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_requiredmode_keys},
    {"repair", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_repair_keys},
    {"xmppolicy", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_xmppolicy_keys},
    {"shrug", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"acceptdynamicxfa", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"visdoc", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {"engine", VKC_OT_KEYWORD, 0, 1, 1, 0.0, 0.0, zvx_engine_keys},
    {"digitalid", VKC_OT_STRING, 0, 1, 1, 0.0, 65535.0, NULL},
    {"kruxengines", VKC_OT_STRING, 0, 1, 1, 0.0, 65535.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

const vkc_optdef zvx_close_document_options[] = {
    {"lastinthread", VKC_OT_BOOLEAN, 0, 1, 1, 0.0, 0.0, NULL},
    {NULL, 0, 0, 0, 0, 0.0, 0.0, NULL},
};

/* Working state of one open call; lives on the heap so that everything the
 * call has created is still known after a jump out of the try level. */
typedef struct zvx_openstate_s {
    // The record is built here and copied into the document table only once the open has fully
    // succeeded.
    zvx_pdoc rec;
    cu_cs_decrypt_params params;
    cu_di_digitalid di;
    int usecert;
    // Set to 1 before the try level and cleared only at the end of the full success path.
    int failed;
    // The record's query control points into this buffer for certificate messages.
    char subject[512]; /* of the digital ID's certificate, for messages */
} zvx_openstate;

/* The reader's certificate-decryption callback: offers one recipient entry
 * to the digital ID of the open call and counts the attempt. */
static int zvx_recipient_decrypt(void *context, const unsigned char *data, size_t length,
                                 unsigned char *seed, int *permissions)
{
    cu_cs_decrypt_params *params = (cu_cs_decrypt_params *)context;
    // Every recipient entry offered counts as one attempt, whether or not decryption succeeds.
    params->tried++;
    return cu_cs_recipient_decrypt(params, data, length, seed, permissions);
}

static void openstate_release(ZORV *p, zvx_openstate *st)
{
    cu_cs_certsec_cleanup(p->cu, &st->params);
    cu_di_digitalid_cleanup(p->core, &st->di);
    pdoc_release(p->core, &st->rec);
}

int zvx__open_document_internal(ZORV *p, const char *filename, void *opaque, long long filesize,
                                ZORV_readproc readproc, ZORV_seekproc seekproc, const char *optlist)
{
    vkc_core *core = p->core;

    /* The state is temporary memory of this call; everything it points to
     * is released before the call returns or raises. */
    zvx_openstate *st = (zvx_openstate *)vkc_calloc_tmp(core, sizeof(zvx_openstate), NULL, NULL,
                                                        "zvx__open_document_internal");
    // These are initialised before any option is parsed, so openstate_release is valid on every
    // later path.
    cu_cs_certsec_init(&st->params, p->cu);
    cu_di_digitalid_init(&st->di);
    qev_init_kruxctl(&st->rec.kctl);

    vkc_resopt *list = vkc_parse_optionlist(core, optlist, zvx_open_doc_options, 1);
    qev_krux_parse_kruxengines_opt(core, list, &st->rec.kctl.enginemask);
    int inmemory = 0, requiredmode = KRUX_MODE_FULL, repair = QEV_REPAIR_AUTO, shrug = 0;
    int xmppolicy = 0, visdoc = 0, acceptdynamicxfa = 0, engine = CU_DI_ENGINE_BUILTIN, copy = 0;
    vkc_get_optvalues("copy", list, &copy, NULL);
    vkc_get_optvalues("inmemory", list, &inmemory, NULL);
    vkc_get_optvalues("requiredmode", list, &requiredmode, NULL);
    vkc_get_optvalues("repair", list, &repair, NULL);
    vkc_get_optvalues("shrug", list, &shrug, NULL);
    vkc_get_optvalues("xmppolicy", list, &xmppolicy, NULL);
    vkc_get_optvalues("visdoc", list, &visdoc, NULL);
    vkc_get_optvalues("acceptdynamicxfa", list, &acceptdynamicxfa, NULL);
    vkc_get_optvalues("engine", list, &engine, NULL);
    char **digitalid = NULL;
    // Only the first value of digitalid is used, and it selects the engine for the decryption
    // parameters as well.
    if (vkc_get_optvalues("digitalid", list, NULL, &digitalid) > 0) {
        /* Raises on errors with the record reset. */
        int threadsafe = 1;
        cu_di_digitalid_opts(p->cu, engine, 0, digitalid[0], &st->di, &threadsafe);
        st->usecert = 1;
        st->params.engine = engine;
    }
    /* From here on every path releases the state. */
    if (vkc_get_optvalues("password", list, NULL, NULL) > 0)
        st->rec.password = (char *)vkc_save_lastopt(list, 8);
    vkc_cleanup_optionlist(core, list);

    if (st->usecert &&
        !cu_cs_prepare_params(p->cu, engine, &st->di, st->rec.password, &st->params)) {
        openstate_release(p, st);
        return -1;
    }

    zvx_pdoc *rec = &st->rec;
    st->failed = 1;
    VKC_TRY(core)
    {
        int opened = -1;
        // The reader gets a certificate callback only when a digital ID was given; otherwise it
        // decrypts with the password alone.
        cu_cs_decrypt_params *params = st->usecert ? &st->params : NULL;
        qev_certsec certsec = {zvx_recipient_decrypt, params};
        const qev_certsec *cs = params != NULL ? &certsec : NULL;
        if (filename != NULL) {
            char fullname[VKC_FILENAME_MAX + 1];
            fullname[0] = 0;
            /* Read through a block cache, not mapped: the reader copies what
             * it needs anyway, and every page of a mapping it passed
             * through would count against the process. */
            vkc_file *f = vkc_fsearch_fopen(core, filename, fullname, "PDF ",
                                            VKC_FILE_READ | VKC_FILE_BINARY | VKC_FILE_CACHED);
            int isvirtual = f != NULL && vkc_file_isvirtual(f);
            // With inmemory, a disk file is read whole and closed, and reading continues from the
            // copy. A virtual file is left as it is.
            if (f != NULL && inmemory && !isvirtual) {
                size_t size = 0;
                rec->memcopy = vkc_freadall_copy(f, &size);
                vkc_fclose(f);
                f = NULL;
                // A failed read or a zero-byte file sets message 5174 and leaves opened at -1, so
                // the open fails.
                if (rec->memcopy == NULL || size == 0)
                    vkc_set_errmsg(core, 5174, fullname, NULL, NULL, NULL);
                else
                    f = vkc_fopen(core, "-- memory --", NULL, rec->memcopy, size, VKC_FILE_READ);
            }
            if (f != NULL) {
                rec->reader = qev_new(core);
                opened = QEV_open(rec->reader, f, rec->password, cs, repair);
                /* A virtual file stays locked by the open file object for
                 * as long as the reader holds it. */
                if (!isvirtual && !inmemory) {
                    rec->diskname = vkc_strdup(core, fullname);
                }
            }
        } else if (filesize > 0 && readproc != NULL && seekproc != NULL) {
            // The record owns the callback record. It is the opaque pointer zvx_host_read and
            // zvx_host_seek receive.
            rec->hostio = (zvx_hostio *)vkc_calloc(core, sizeof(zvx_hostio), "zvx__open_document_internal");
            rec->hostio->opaque = opaque;
            rec->hostio->readproc = readproc;
            rec->hostio->seekproc = seekproc;
            rec->reader = qev_new(core);
            opened = QEV_open_callback(rec->reader, rec->hostio, filesize, zvx_host_read,
                                       zvx_host_seek, rec->password, cs, repair);
        } else {
            /* The reader's messages are registered with its first handle. */
            rec->reader = qev_new(core);
            vkc_set_errmsg(core, 4200, "-- callback --", NULL, NULL, NULL);
        }

        // Only 1 counts as a successful open. Any other result leaves failed set, with the message
        // the reader or this code has set.
        if (opened == 1) {
            rec->props = qev_src_get_props(rec->reader);
            rec->krux = qev_krux_new(core);
            rec->kctl.shrug_requested = shrug;
            // Shrug applies only under user access, but the requested value is kept. For example,
            // shrug=true on a file opened with another access level gives shrug_requested 1 and
            // shrug 0.
            rec->kctl.shrug = rec->props->access == QEV_ACCESS_USER ? shrug : 0;
            rec->kctl.acceptdynamicxfa = acceptdynamicxfa;
            rec->kctl.certparams = params;
            if (params != NULL && params->cert != NULL) {
                snprintf(st->subject, sizeof st->subject, "%s",
                         cu_ossl_get_subject_string(p->cu, X509_get_subject_name(params->cert)));
                rec->kctl.certsubject = st->subject;
            }
            // openpdi returns 0 on success; any other result leaves the open failed.
            if (qev_krux_openpdi(rec->krux, rec->reader, requiredmode, &rec->kctl) == 0) {
                const char *name = rec->props->filename != NULL ? rec->props->filename : "";
                // Outside minimum mode, a document with no pages is refused with 5204. In minimum
                // mode, a page count of 0 is accepted.
                if (qev_krux_get_mode(rec->krux) != KRUX_MODE_MINIMUM && rec->props->pagecount == 0) {
                    vkc_set_errmsg(core, 5204, name, NULL, NULL, NULL);
                } else {
                    qev_src_get_pdfx(rec->reader, &rec->pdfx);
                    qev_src_get_pdfa(rec->reader, &rec->pdfa);
                    qev_src_get_pdfua(rec->reader, &rec->pdfua);
                    qev_src_get_pdfvt(rec->reader, &rec->pdfvt);
                    rec->xmppolicy = xmppolicy;
                    if (p->logglevel > 0)
                        vkc_logg(core, "\tPDF document '%s' opened successfully\n", name);
                    if (p->logglevel > 2)
                        vkc_logg(core, "\tPDF version %s\n",
                                 vkc_get_pdf_fullversion(rec->props->version));
                    st->failed = 0;
                }
            }
        }
    }
    // Volatile keeps the value reliable across the core's long jump.
    volatile int rethrow = 0;
    if (VKC_CATCH(core)) {
        st->failed = 1;
        // When the core does not ask for a rethrow, the error stays as a message and the call
        // returns -1.
        rethrow = vkc_needs_rethrow(core);
    }
    if (st->failed) {
        openstate_release(p, st);
        if (rethrow) vkc_rethrow(core);
        return -1;
    }

    volatile int doc = -1;
    VKC_TRY(core)
    {
        // The document table is created on the first open that succeeds, with the record type's
        // reclaim and release routines.
        if (p->doctab == NULL) {
            vkc_hvtr_parms parms;
            vkc_hvtr_dflt_parms(&parms);
            p->doctab = vkc_hvtr_new(core, &zvx_pdoc_ced, core, &parms);
        }
        doc = vkc_hvtr_reclaim_item(p->doctab);
    }
    // If the table cannot give a slot, the opened reader is released with the state before the
    // error goes on.
    if (VKC_CATCH(core)) {
        openstate_release(p, st);
        vkc_rethrow(core);
    }
    zvx_pdoc *slot = &vkc_hvtr_at(p->doctab, doc, zvx_pdoc);
    *slot = st->rec;
    memset(&st->rec, 0, sizeof st->rec);
    // The visdoc option makes this document the object's visualization document.
    if (visdoc) p->visdoc = doc;
    openstate_release(p, st);
    return doc;
}

void zvx__close_document(ZORV *p, int doc, const char *optlist)
{
    // An unknown handle raises 5018 before anything is parsed or released.
    zvx_check_dochandle(p, doc);
    vkc_resopt *list = vkc_parse_optionlist(p->core, optlist, zvx_close_document_options, 1);
    int lastinthread = 0;
    vkc_get_optvalues("lastinthread", list, &lastinthread, NULL);
    vkc_cleanup_optionlist(p->core, list);
    // Releasing the item frees the record through the table's release routine and makes the index
    // available to the next open.
    vkc_hvtr_release_item(p->doctab, doc);
    // The output's input reference and every visualization reference are cleared, so none of them
    // names a slot that a later open may reuse.
    if (p->outdoc_input == doc) p->outdoc_input = -1;
    /* The slot will be reused by the next open: no handle may keep naming
     * the closed document. */
    if (p->visdoc == doc) p->visdoc = -1;
    if (p->sig.sigfield.visdoc == doc) p->sig.sigfield.visdoc = -1;
    if (p->sig.tsfield.visdoc == doc) p->sig.tsfield.visdoc = -1;
}
