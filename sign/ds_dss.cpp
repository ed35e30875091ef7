/* Document security store of a signed document: decides which chain
 * certificates, CRLs and OCSP responses the document does not hold yet,
 * numbers them, writes them as streams and writes the reference arrays of
 * the /DSS dictionary.  Owns the three object maps of the per-document
 * state and the pending-object vector.  Calls the PDF writer (vkx_output),
 * the crypto utilities, the CMS code (ds_digsig.cpp) and the core. */
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "vkc.h"
#include "vkx_output.h"
#include "ds_sign.h"

#define VKC_UNIT "ds_dss"

/* Unsigned byte order; equal digests are the same object. */
static int dss_key_cmp(const vkc_ds_dss_obj_key *a, const vkc_ds_dss_obj_key *b)
{
    return memcmp(a->digest, b->digest, sizeof a->digest);
}

void ds_dss_boot(ds_dss_state *state)
{
    state->crls = NULL;
    state->certs = NULL;
    state->ocsps = NULL;
}

void ds_dss_init(vkc_core *core, ds_dss_state *state)
{
    state->dssid = state->crlid = state->certid = state->ocspid = -1;
    state->dssgen = state->crlgen = state->certgen = state->ocspgen = 0;
    ds_dss_boot(state);
    state->crls = vkc_ds_dss_obj_map_new(core, dss_key_cmp);
    state->certs = vkc_ds_dss_obj_map_new(core, dss_key_cmp);
    state->ocsps = vkc_ds_dss_obj_map_new(core, dss_key_cmp);
}

void ds_dss_cleanup(ds_dss_state *state)
{
    vkc_ds_dss_obj_map_delete(state->crls);
    vkc_ds_dss_obj_map_delete(state->certs);
    vkc_ds_dss_obj_map_delete(state->ocsps);
    ds_dss_boot(state);
}

static void pending_reclaim(void *item)
{
    ds_pending_obj *p = (ds_pending_obj *)item;
    p->id = -1;
    p->gen = 0;
    p->data = NULL;
    p->length = 0;
}

static void pending_release(void *context, void *item)
{
    ds_pending_obj *p = (ds_pending_obj *)item;
    if (p->data != NULL) vkc_free((vkc_core *)context, p->data);
    p->data = NULL;
}

static const vkc_ced ds_pending_obj_ced = {sizeof(ds_pending_obj), pending_reclaim, pending_release,
                                           NULL};

vkc_vtr *ds_dss_vtr_pending_obj_new(vkc_core *core)
{
    vkc_vtr_parms parms;
    vkc_vtr_dflt_parms(&parms);
    parms.init_size = 0;
    parms.chunk_size = 5;
    return vkc_vtr_new(core, &ds_pending_obj_ced, core, &parms);
}

/* ---- collecting ---- */

static void dss_key_of(const unsigned char *der, size_t length, vkc_ds_dss_obj_key *key)
{
    memset(key->digest, 0, sizeof key->digest);
    SHA1(der, length, key->digest);
}

static const char *dss_hex(vkc_core *core, const vkc_ds_dss_obj_key *key)
{
    static const char digits[] = "0123456789abcdef";
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA_DIGEST_LENGTH; i++) {
        hex[2 * i] = digits[key->digest[i] >> 4];
        hex[2 * i + 1] = digits[key->digest[i] & 15];
    }
    hex[2 * SHA_DIGEST_LENGTH] = '\0';
    return vkc_errprintf(core, "%s", hex);
}

/* Gives the object a number unless the map knows it.  der is core memory
 * that the pending vector takes over, or that is freed here when the object
 * is known.  found receives whether it was known. */
static void dss_file_object(vkc_core *core, sigparms *sp, vkc_output *out, vkc_ds_dss_obj_map *map,
                            unsigned char *der, size_t length, const vkc_ds_dss_obj_key *key,
                            vkc_ds_dss_obj_val *val, int *found)
{
    vkc_ds_dss_obj_map_node *node;
    if (vkc_ds_dss_obj_map_find(map, &node, key)) {
        *val = node->value;
        *found = 1;
        vkc_free(core, der);
        return;
    }
    *found = 0;
    /* Number and pending entry first: if either raises the bytes are
     * freed with the vector's items or by the caller's catcher. */
    ds_pending_obj *p = &vkc_vtr_push(sp->pending, ds_pending_obj);
    p->data = der;
    p->length = length;
    p->gen = 0;
    p->id = vkc_alloc_id(out);
    vkc_ds_dss_obj_map_insert(map, key, p->id, 0);
    val->id = p->id;
    val->gen = 0;
}

/* DER bytes of an OpenSSL object in core memory; NULL with the message set. */
template <class T>
static unsigned char *dss_encode(sigparms *sp, T *obj, int (*i2d)(T *, unsigned char **),
                                 const char *function, const char *osslfunction, size_t *length)
{
    int n = i2d(obj, NULL);
    if (n <= 0) {
        cu_ossl_set_errmsg(sp->cu, function, osslfunction);
        return NULL;
    }
    unsigned char *der = (unsigned char *)vkc_malloc(sp->core, (size_t)n, function);
    unsigned char *q = der;
    if (i2d(obj, &q) != n) {
        vkc_free(sp->core, der);
        cu_ossl_set_errmsg(sp->cu, function, osslfunction);
        return NULL;
    }
    *length = (size_t)n;
    return der;
}

static int i2d_cert(X509 *c, unsigned char **pp) { return i2d_X509(c, pp); }
static int i2d_crl(X509_CRL *c, unsigned char **pp) { return i2d_X509_CRL(c, pp); }
static int i2d_ocsp(OCSP_RESPONSE *r, unsigned char **pp) { return i2d_OCSP_RESPONSE(r, pp); }

static int dss_collect_certs(vkc_core *core, sigparms *sp, vkc_output *out)
{
    int n = sk_X509_num(sp->chain);
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "\tDSS certificate candidates count %d\n", n);
    for (int i = 0; i < n; i++) {
        X509 *cert = sk_X509_value(sp->chain, i);
        const char *subject = cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(cert));
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                      "\tDSS: checking whether certificate '%s' needs to be added to DSS\n", subject);
        const ds_x509_ex_data *rec = ds_get_ex_data(cert);
        if ((rec != NULL && (rec->flags & DS_X509_FLAG_IN_CMS)) || ds_cms_holds_cert(sp, cert)) {
            vkc_logg_cond(core, 1, VKC_LC_DIGSIG,
                          "\tDSS: certificate '%s' was already added to the CMS object, skipping\n",
                          subject);
            continue;
        }
        size_t length;
        unsigned char *der =
            dss_encode(sp, cert, i2d_cert, "ds_dss_collect_cert_objs", "i2d_X509", &length);
        if (der == NULL) return 0;
        vkc_ds_dss_obj_key key;
        vkc_ds_dss_obj_val val;
        int found;
        dss_key_of(der, length, &key);
        dss_file_object(core, sp, out, sp->dssstate.certs, der, length, &key, &val, &found);
        subject = cu_ossl_get_subject_string(sp->cu, X509_get_subject_name(cert));
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tDSS: %s certificate '%s' %s(%ld %d obj %s)\n",
                      found ? "found" : "added", subject, found ? "" : "to DSS ", (long)val.id,
                      val.gen, dss_hex(core, &key));
    }
    return 1;
}

static int dss_collect_crls(vkc_core *core, sigparms *sp, vkc_output *out, STACK_OF(X509_CRL) *crls)
{
    int n = sk_X509_CRL_num(crls);
    if (n <= 0) return 1;
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "\tDSS CRL candidates count %d\n", n);
    for (int i = 0; i < n; i++) {
        X509_CRL *crl = sk_X509_CRL_value(crls, i);
        size_t length;
        unsigned char *der =
            dss_encode(sp, crl, i2d_crl, "ds_dss_collect_crl_objs", "i2d_X509_CRL", &length);
        if (der == NULL) return 0;
        vkc_ds_dss_obj_key key;
        vkc_ds_dss_obj_val val;
        int found;
        dss_key_of(der, length, &key);
        dss_file_object(core, sp, out, sp->dssstate.crls, der, length, &key, &val, &found);
        const char *issuer = cu_ossl_get_subject_string(sp->cu, X509_CRL_get_issuer(crl));
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tDSS: %s CRL issued by '%s' %s(%ld %d obj %s)\n",
                      found ? "found" : "added", issuer, found ? "" : "to DSS ", (long)val.id, val.gen,
                      dss_hex(core, &key));
    }
    return 1;
}

static int dss_collect_ocsps(vkc_core *core, sigparms *sp, vkc_output *out,
                             STACK_OF(OCSP_RESPONSE) *resps)
{
    if (resps == NULL) return 1;
    int n = sk_OCSP_RESPONSE_num(resps);
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "\tDSS OCSP candidates count %d\n", n);
    for (int i = 0; i < n; i++) {
        size_t length;
        unsigned char *der = dss_encode(sp, sk_OCSP_RESPONSE_value(resps, i), i2d_ocsp,
                                        "ds_dss_collect_ocsp_objs", "i2d_OCSP_RESPONSE", &length);
        if (der == NULL) return 0;
        vkc_ds_dss_obj_key key;
        vkc_ds_dss_obj_val val;
        int found;
        dss_key_of(der, length, &key);
        dss_file_object(core, sp, out, sp->dssstate.ocsps, der, length, &key, &val, &found);
        vkc_logg_cond(core, 1, VKC_LC_DIGSIG, "\tDSS: %s OCSP response (%ld %d obj %s)\n",
                      found ? "found" : "added", (long)val.id, val.gen, dss_hex(core, &key));
    }
    return 1;
}

int ds_dss_collect_objs(vkc_core *core, sigparms *sp, vkc_output *out)
{
    vkc_logg_cond(core, 2, VKC_LC_DIGSIG, "\tCollecting objects for DSS...\n");
    VKC_ASSERT(core, sp->chain != NULL);
    VKC_ASSERT(core, sp->dssstate.certs != NULL && sp->pending != NULL);
    if (!dss_collect_certs(core, sp, out)) return 0;
    if (sp->ltv == 1) return 1;
    STACK_OF(X509_CRL) *crls = NULL;
    STACK_OF(OCSP_RESPONSE) *ocsps = NULL;
    ds_ria_get0_stacks(sp, &crls, &ocsps);
    if (!dss_collect_crls(core, sp, out, crls)) return 0;
    if (!dss_collect_ocsps(core, sp, out, ocsps)) return 0;
    return dss_collect_ocsps(core, sp, out, sp->dococsp);
}

/* ---- writing ---- */

void ds_dss_write_pending_objs(vkc_core *core, sigparms *sp, vkc_output *out)
{
    int n = vkc_vtr_size(sp->pending);
    VKC_ASSERT(core, n > 0);
    for (int i = 0; i < n; i++) {
        ds_pending_obj *p = &vkc_vtr_at(sp->pending, i, ds_pending_obj);
        int64_t length;
        vkc_begin_stream_obj(out, p->id, p->gen, 0, VKC_STREAM_COMPRESS | VKC_STREAM_ENCRYPT);
        vkc_begin_stream_data(out);
        vkc_write(out, p->data, (int64_t)p->length);
        vkc_end_stream_obj(out, &length);
    }
    vkc_vtr_resize(sp->pending, 0);
}

/* One reference of the array: its place in the map breaks ties of the
 * number, so that the sort keeps the map's order among equal numbers. */
typedef struct dss_ref_s {
    vkc_id id;
    int gen;
    size_t place;
} dss_ref;

static int dss_ref_cmp(const void *a, const void *b)
{
    const dss_ref *x = (const dss_ref *)a, *y = (const dss_ref *)b;
    if (x->id != y->id) return x->id < y->id ? -1 : 1;
    return x->place < y->place ? -1 : x->place > y->place ? 1 : 0;
}

void ds_dss_write_array(vkc_core *core, vkc_output *out, const char *name, vkc_ds_dss_obj_map *map)
{
    vkc_put_pdfname(out, name, 0);
    vkc_puts(out, "[");
    /* The map is ordered by digest; the references go out in ascending
     * object-number order, each number once (the first of the map's order
     * among equal numbers).  The sorted copy is temporary memory, freed
     * with the call when writing raises. */
    size_t n = vkc_ds_dss_obj_map_size(map);
    if (n > 0) {
        dss_ref *refs = (dss_ref *)vkc_malloc_tmp(core, n * sizeof(dss_ref), NULL, NULL, "ds_dss_write_array");
        size_t k = 0;
        for (vkc_ds_dss_obj_map_node *node = vkc_ds_dss_obj_map_next(vkc_ds_dss_obj_map_lb(map));
             node != vkc_ds_dss_obj_map_ub(map) && k < n; node = vkc_ds_dss_obj_map_next(node)) {
            refs[k].id = node->value.id;
            refs[k].gen = node->value.gen;
            refs[k].place = k;
            k++;
        }
        qsort(refs, k, sizeof(dss_ref), dss_ref_cmp);
        vkc_id last = -1;
        for (size_t i = 0; i < k; i++) {
            if (refs[i].id <= last) continue;
            vkc_objref2(out, refs[i].id, refs[i].gen);
            last = refs[i].id;
        }
        vkc_free_tmp(core, refs);
    }
    vkc_puts(out, "]");
}
