/* Output document: ZORV_create_document's worker (options, security and
 * conformance decisions, the rewrite road in named steps), the structure
 * around the copied objects (catalog, AcroForm, Info and XMP, Producer),
 * draining, in-memory output and closing.  Owns the writer, copy plan, Info
 * list and object-stream buffer of the output.  Calls the rewrite layer, the
 * metadata unit, the reader, the query context, the writer and the core. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/sha.h>

#include "zvx_doc.h"
#include "zvx_xmp.h"
#include "qex_copy.h"
#include "qex_info.h"
#include "qex_linear.h"
#include "qex_optimize.h"
#include "qex_pages.h"
#include "qex_plan.h"
#include "qex_pdfcons.h"
#include "zvx_sigfield.h"
#include "vkx_crypt.h"
#include "vkx_xmp.h"
#include "vkx_xmlgen.h"

#define VKC_UNIT "zvx_doc"

/* ===================================================================== */
/* Create options                                                          */
/* ===================================================================== */

static const vkc_keylist flush_keylist[] = {
    {"none", 0}, {"content", 1}, {"heavy", 2}, {NULL, 0}};
static const vkc_keylist objectstreams_keylist[] = {
    {"none", 0}, {"xref", 1}, {"all", 3}, {NULL, 0}};
static const vkc_keylist optimize_keylist[] = {
    {"none", 1}, {"streams", 2}, {"resources", 4}, {"all", 4}, {NULL, 0}};
const vkc_keylist zvx_encrypt_keylist[] = {
    {"algo4", 4}, {"algo6", 6}, {"algo10", 10}, {"algo11", 11}, {NULL, 0}};
static const vkc_keylist permissions_keylist[] = {
    {"noprint", 4},        {"nomodify", 8},        {"nocopy", 16},
    {"noannots", 32},      {"noforms", 296},       {"noaccessible", 512},
    {"noassemble", 1032},  {"nohiresprint", 2048}, {"plainmetadata", 0x40000000},
    {NULL, 0}};
static const vkc_keylist sacrifice_keylist[] = {
    {"encryptedattachments", 1}, {"fields", 2}, {"pdfa", 4}, {"pdfa1", 4}, {"pdfx", 8},
    {"pdfvt", 8}, {"pdfua", 16}, {"signatures", 32}, {NULL, 0}};
const vkc_keylist zvx_forbidden_keylist[] = {
    {"Creator", 1}, {"CreationDate", 2}, {"ModDate", 3}, {"Producer", 4},
    {"GTS_PDFXVersion", 5}, {"GTS_PDFXConformance", 6}, {"ISO_PDFEVersion", 7}, {NULL, 0}};
const vkc_keylist zvx_trappedval_keylist[] = {
    {"True", 1}, {"False", 2}, {"Unknown", 3}, {NULL, 0}};

#define OPT_PERMISSIONS_PLAINMETA 0x40000000

const vkc_optdef zvx_create_document_options[] = {
    {"input", VKC_OT_DOCUMENTHANDLE, VKC_OPT_REQUIRED, 1, 1, 0, 0, NULL},
    {"flush", VKC_OT_KEYWORD, 0, 1, 1, 0, 0, flush_keylist},
    {"keylength", VKC_OT_INTEGER, 0, 1, 1, 0, 256, NULL},
    {"linearize", VKC_OT_BOOLEAN, 0, 1, 1, 0, 0, NULL},
    {"masterpassword", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0, 65535, NULL},
    {"objectstreams", VKC_OT_KEYWORD, 0, 1, 1, 0, 0, objectstreams_keylist},
    {"optimize", VKC_OT_KEYWORD, VKC_OPT_ORMASK, 0, 100, 0, 0, optimize_keylist},
    {"userpassword", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0, 65535, NULL},
    {"encryption", VKC_OT_KEYWORD, 0, 1, 1, 0, 0, zvx_encrypt_keylist},
    {"permissions", VKC_OT_KEYWORD, VKC_OPT_ORMASK, 0, 100, 0, 0, permissions_keylist},
    {"tempdirname", VKC_OT_STRING, 0, 1, 1, 0, 400, NULL},
    {"sacrifice", VKC_OT_KEYWORD, VKC_OPT_ORMASK, 0, 100, 0, 0, sacrifice_keylist},
    {"docinfo", VKC_OT_STRING, VKC_OPT_EVEN, 1, 128, 1, 65535, NULL},
    {"emitdocinfo", VKC_OT_BOOLEAN, VKC_OPT_PDF20, 1, 1, 0, 0, NULL},
    {"metadata", VKC_OT_STRING, 0, 1, 1, 0, 65535, NULL},
    {"limitcheck", VKC_OT_BOOLEAN, 0, 1, 1, 0, 0, NULL},
    {NULL, 0, 0, 0, 0, 0, 0, NULL}};


/* ===================================================================== */
/* Working values of one create call                                       */
/* ===================================================================== */

typedef struct create_state_s {
    int doc;
    zvx_pdoc *pdoc;
    qev *q;
    vkc_compatibility version;
    int algorithm;
    int permissions;
    int has_permissions;
    int plainmeta;
    int sacrifice;
    int optimize;
    int objectstreams;
    int limitcheck;
    int encrypt;
    int cert;
    char *userpw;   /* copies in temporary memory, wiped at the end */
    char *masterpw;
    char **docinfo;
    int ndocinfo;
    const char *metadata;
    const char *tempdirname;
    int dropa, dropx, dropua;
    int pdfa, pdfx, pdfua, pdfvt;
} create_state;

/* ===================================================================== */
/* Producer, time string, conformance drops                                */
/* ===================================================================== */

void zvx_make_producer(ZORV *p, int shorten)
{
    vkc_bs *bs = &p->producer;

    vkc_bs_rewrite(bs);
    vkc_bs_puts(bs, "Dravik ");
    vkc_bs_puts(bs, "ZORV DS");
    if (shorten) {
        vkc_bs_puts(bs, " (");
        vkc_bs_puts(bs, ")");
        return;
    }
    vkc_bs_puts(bs, " ");
    vkc_bs_puts(bs, ZVX_VERSION_TEXT);
    vkc_bs_puts(bs, " (");
    if (p->core->binding != NULL && p->core->binding[0] != 0) {
        vkc_bs_puts(bs, p->core->binding);
        vkc_bs_puts(bs, "/");
    }
#if defined(__APPLE__)
    vkc_bs_puts(bs, "macOS (arm64)");
#else
    vkc_bs_puts(bs, "Alpine-Linux-x64");
#endif
    vkc_bs_puts(bs, ")");
}

vkc_compatibility zvx_drop_oc_standards(ZORV *p, int doc, int dropx, int dropa, int dropua,
                                        vkc_compatibility version)
{
    zvx_pdoc *pdoc = zvx_check_dochandle(p, doc);
    vkc_outctl *ctl = &p->outctl;

    if (dropa) {
        ctl->pdfa = 0;
    } else if (ctl->pdfa == QEV_PDFA_1A || ctl->pdfa == QEV_PDFA_1B) {
        version = 140;
    } else if (ctl->pdfa >= QEV_PDFA_2A && ctl->pdfa <= QEV_PDFA_3U) {
        version = 170;
    }
    if (ctl->pdfa != 0)
        ZLOGG(p, 2, "\tPDF/A version: %s\n", vkc_get_pdfa_identifier(ctl->pdfa));
    if (dropx) {
        if (p->info != NULL) {
            qev_info_set(pdoc->reader, p->info, "GTS_PDFXVersion", NULL, 0, VKC_TF_UTF8);
            qev_info_set(pdoc->reader, p->info, "GTS_PDFXConformance", NULL, 0, VKC_TF_UTF8);
        }
        ctl->pdfx = 0;
        ctl->pdfvt = 0;
    } else if (ctl->pdfx != 0) {
        version = pdoc->props->version;
    }
    if (dropua) ctl->pdfua = 0;
    return version;
}

/* ===================================================================== */
/* Catalog and AcroForm                                                    */
/* ===================================================================== */

void zvx_acroform(ZORV *p, qev *q, const vkc_id *fields, int nfields, int mode)
{
    vkc_output *out = p->writer;

    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    vkc_puts(out, "<<");
    qev_src_ntok(q);
    int had_fields = 0;
    qev_copy_keys keys;
    qev_copy_keys_begin(p->plan->q, &keys);
    while (qev_src_ctok(q) != QEV_T_DICTEND) {
        if (qev_copy_skip_taken(p->plan->q, &keys)) continue;
        const char *key = qev_src_sval(q);
        if (strcmp(key, "SigFlags") == 0 ||
            (p->sig.signer_ready && strcmp(key, "NeedAppearances") == 0)) {
            qev_src_skip_entry(q);
            continue;
        }
        if (p->sig.signer_ready && strcmp(key, "Fields") == 0) {
            /* The input's fields and the new ones in one /Fields. */
            qev_fileloc behind;
            qev_src_ntok(q);
            int isref = qev_src_ctok(q) == QEV_T_REF;
            if (isref) qev_src_deref(q, &behind);
            if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
            vkc_puts(out, "/Fields[");
            qev_src_ntok(q);
            while (!qev_src_end_arr(q)) {
                if (qev_src_ctok(q) == QEV_T_REF)
                    qev_copy_obj(out, p->plan, mode, QEV_COPYF_BLANK);
                else
                    qev_src_skip_obj(q, NULL);
            }
            qev_src_ntok(q);
            if (isref) qev_src_set_loc(q, &behind);
            for (int i = 0; i < nfields; i++) vkc_objref(out, fields[i]);
            vkc_puts(out, "]");
            had_fields = 1;
            continue;
        }
        qev_copy_pair(out, p->plan, mode);
    }
    qev_copy_keys_end(&keys);
    if (p->sig.signer_ready && !had_fields) {
        vkc_puts(out, "/Fields[");
        for (int i = 0; i < nfields; i++) vkc_objref(out, fields[i]);
        vkc_puts(out, "]");
    }
    if (p->sigflags != 0) vkc_printf(out, "/SigFlags %d", p->sigflags);
    vkc_puts(out, ">>");
    qev_src_ntok(q);
}

/* Counts the entries of the input /Extensions dictionary at the current
 * token that are copied (all but ADBE and ESIC); the position is kept. */
static int count_foreign_extensions(qev *q)
{
    qev_fileloc here;
    int n = 0;

    qev_src_get_loc(q, &here);
    if (qev_src_ctok(q) == QEV_T_DICTBEG) {
        qev_src_ntok(q);
        while (qev_src_ctok(q) == QEV_T_NAME) {
            const char *key = qev_src_sval(q);
            int mine = strcmp(key, "ADBE") == 0 || strcmp(key, "ESIC") == 0;
            qev_src_ntok(q);
            if (!mine && qev_src_ctok(q) != QEV_T_NULL) n++;
            qev_src_skip_obj(q, NULL);
        }
    }
    qev_src_set_loc(q, &here);
    return n;
}

static void write_extensions(ZORV *p, qev *q, vkc_compatibility version, int mode)
{
    vkc_output *out = p->writer;
    int extlevel = version >= 173 && vkc_get_pdf_extensionlevel(version) > 0;
    int esic = p->sig.esic;

    qev_src_deref(q, NULL);
    int foreign = count_foreign_extensions(q);
    if (foreign == 0 && !extlevel && !esic) {
        ZLOGG(p, 0, "\tDropped empty Extensions dictionary\n");
        qev_src_skip_obj(q, NULL);
        return;
    }
    vkc_puts(out, "/Extensions<<");
    if (qev_src_ctok(q) == QEV_T_DICTBEG) {
        qev_copy_keys keys;
        qev_src_ntok(q);
        qev_copy_keys_begin(p->plan->q, &keys);
        while (qev_src_ctok(q) != QEV_T_DICTEND) {
            if (qev_copy_skip_taken(p->plan->q, &keys)) continue;
            const char *key = qev_src_sval(q);
            if (strcmp(key, "ADBE") == 0 || strcmp(key, "ESIC") == 0)
                qev_src_skip_entry(q);
            else
                qev_copy_pair(out, p->plan, mode);
        }
        qev_copy_keys_end(&keys);
        qev_src_ntok(q);
    } else {
        qev_src_skip_obj(q, NULL);
    }
    if (extlevel) vkc_write_extension_level(out, "ADBE", version);
    if (esic) vkc_write_extension_level(out, "ESIC", esic);
    vkc_puts(out, ">>");
}

/* ===================================================================== */
/* Document security store                                                 */
/* ===================================================================== */

/* The members of a DSS dictionary, in the order their arrays are written. */
static const struct {
    const char *name;   /* key in the DSS dictionary */
    const char *what;   /* for the log */
} zvx_dss_members[] = {
    {"Certs", "certificate"},
    {"CRLs", "CRL"},
    {"OCSPs", "OCSP response"},
};

static vkc_ds_dss_obj_map *dss_member_map(ds_dss_state *ds, int member, vkc_id **id, int **gen)
{
    switch (member) {
    case 0:
        *id = &ds->certid;
        *gen = &ds->certgen;
        return ds->certs;
    case 1:
        *id = &ds->crlid;
        *gen = &ds->crlgen;
        return ds->crls;
    default:
        *id = &ds->ocspid;
        *gen = &ds->ocspgen;
        return ds->ocsps;
    }
}

void zvx_dss_write(ZORV *p, int doc, const qev_fileloc *vri)
{
    vkc_core *core = p->core;
    vkc_output *out = p->writer;
    ds_dss_state *ds = &p->sig.sp.dssstate;

    vkc_puts(out, "<<");
    for (int m = 0; m < 3; m++) {
        vkc_id *id;
        int *gen;
        vkc_ds_dss_obj_map *map = dss_member_map(ds, m, &id, &gen);
        if (map != NULL && vkc_ds_dss_obj_map_size(map) > 0)
            ds_dss_write_array(core, out, zvx_dss_members[m].name, map);
    }
    if (vri != NULL && qev_src_loc_valid(vri)) {
        qev *q = zvx_check_dochandle(p, doc)->reader;
        qev_fileloc here;
        qev_src_get_loc(q, &here);
        qev_src_set_loc(q, vri);
        vkc_puts(out, "/VRI");
        /* A reference or number right after the name needs its blank. */
        qev_copy_obj(out, p->plan, QEV_COPY_KEEP, QEV_COPYF_BLANK);
        qev_src_set_loc(q, &here);
    }
    vkc_puts(out, ">>");
}

/* Object references of one member array of the input DSS (the reader
 * stands on the value); collected first because fetching stream data moves
 * the reader. */
typedef struct dss_refs_s {
    int count;
    int size;
    vkc_id *ids;
    int *gens;
} dss_refs;

static void dss_collect_member_refs(ZORV *p, qev *q, int member, dss_refs *refs)
{
    vkc_core *core = p->core;
    vkc_id *arrid;
    int *arrgen;
    dss_member_map(&p->sig.sp.dssstate, member, &arrid, &arrgen);
    qev_fileloc behind;
    int isref = qev_src_ctok(q) == QEV_T_REF;
    if (isref) {
        *arrid = qev_src_off_t_val(q);
        *arrgen = qev_src_ival1(q);
        qev_src_deref(q, &behind);
    }
    if (qev_src_ctok(q) != QEV_T_ARRBEG) qev_error(q, 4350, NULL, NULL);
    qev_src_ntok(q);
    while (qev_src_ctok(q) != QEV_T_ARREND) {
        if (qev_src_ctok(q) != QEV_T_REF) qev_error(q, 4348, NULL, NULL);
        if (refs->count == refs->size) {
            /* Temporary memory: an error of the reader frees it with the call. */
            if (refs->size == 0) {
                refs->size = 16;
                refs->ids = (vkc_id *)vkc_malloc_tmp(core, 16 * sizeof(vkc_id), NULL, NULL, "zvx_dss_read_member");
                refs->gens = (int *)vkc_malloc_tmp(core, 16 * sizeof(int), NULL, NULL, "zvx_dss_read_member");
            } else {
                refs->size *= 2;
                refs->ids = (vkc_id *)vkc_realloc_tmp(core, refs->ids, (size_t)refs->size * sizeof(vkc_id),
                                                     "zvx_dss_read_member");
                refs->gens = (int *)vkc_realloc_tmp(core, refs->gens, (size_t)refs->size * sizeof(int),
                                                   "zvx_dss_read_member");
            }
        }
        refs->ids[refs->count] = qev_src_off_t_val(q);
        refs->gens[refs->count] = qev_src_ival1(q);
        refs->count++;
        qev_src_ntok(q);
    }
    if (isref)
        qev_src_set_loc(q, &behind);
    else
        qev_src_ntok(q);
}

/* Digests the stream data of every element of one member into its map.
 * Each object is digested once however often the array names it, and
 * fetched by its number rather than by its place in the array: the work
 * stays bounded by the size of the file. */
static void zvx_dss_read_member(ZORV *p, int doc, int member, const dss_refs *refs,
                                unsigned char *seen)
{
    zvx_pdoc *pdoc = zvx_check_dochandle(p, doc);
    vkc_id *arrid;
    int *arrgen;
    vkc_ds_dss_obj_map *map = dss_member_map(&p->sig.sp.dssstate, member, &arrid, &arrgen);
    int64_t size = qev_xref_size(pdoc->reader);
    for (int i = 0; i < refs->count; i++) {
        vkc_id id = refs->ids[i];
        /* a number outside the file names no stream */
        if (id < 1 || id >= size) qev_format_error(pdoc->reader);
        if (seen[id >> 3] & (1 << (id & 7))) continue;
        seen[id >> 3] |= (unsigned char)(1 << (id & 7));
        char path[40];
        snprintf(path, sizeof path, "objects[%lld]", (long long)id);
        int length = 0;
        const char *data = qev_krux_getstream(pdoc->krux, &length, "", "%s", path);
        if (data == NULL) qev_format_error(pdoc->reader);
        vkc_ds_dss_obj_key key;
        memset(&key, 0, sizeof key);
        SHA1((const unsigned char *)data, (size_t)length, key.digest);
        vkc_ds_dss_obj_map_insert(map, &key, refs->ids[i], refs->gens[i]);
        if (p->sig.sp.loglevel > 2) {
            ZLOGG(p, 2, "\tLoaded %s with hash ", zvx_dss_members[member].what);
            for (int k = 0; k < SHA_DIGEST_LENGTH; k++) ZLOGG(p, 2, "%02x", key.digest[k]);
            ZLOGG(p, 2, "\n");
        }
    }
}

/* Update mode: the input's DSS fills the maps (so that what it holds is
 * referenced, not written again) and gives the place of its /VRI. */
static void dss_load_input(ZORV *p, create_state *st, qev_fileloc *vri)
{
    vkc_core *core = p->core;
    qev *q = st->q;
    ds_dss_state *ds = &p->sig.sp.dssstate;
    dss_refs refs[3];

    memset(refs, 0, sizeof refs);
    qev_src_loc_reset(vri);
    qev_src_go_root(q);
    if (qev_src_ctok(q) != QEV_T_DICTBEG || !qev_src_search_dict_raw(q, "DSS")) return;
    ZLOGG(p, 2, "\n\tLoading DSS...\n");
    if (qev_src_ctok(q) == QEV_T_REF) {
        ds->dssid = qev_src_off_t_val(q);
        ds->dssgen = qev_src_ival1(q);
        qev_src_deref(q, NULL);
    }
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    qev_src_ntok(q);
    while (qev_src_ctok(q) != QEV_T_DICTEND) {
        if (qev_src_ctok(q) != QEV_T_NAME) qev_error(q, 4342, NULL, NULL);
        const char *key = qev_src_sval(q);
        int member = -1;
        for (int m = 0; m < 3; m++)
            if (strcmp(key, zvx_dss_members[m].name) == 0) member = m;
        if (member < 0 && strcmp(key, "VRI") == 0) {
            qev_src_ntok(q);
            qev_src_get_loc(q, vri);
            qev_src_skip_obj(q, NULL);
        } else if (member >= 0) {
            qev_src_ntok(q);
            dss_collect_member_refs(p, q, member, &refs[member]);
        } else {
            ZLOGG(p, 2, "\tSkipping DSS entry %s\n", key);
            qev_src_skip_entry(q);
        }
    }
    /* One bit per input object, for each array in turn. */
    size_t bytes = (size_t)(qev_xref_array_size(q) / 8 + 1);
    unsigned char *seen = (unsigned char *)vkc_malloc_tmp(core, bytes, NULL, NULL, "zvx_dss_read_member");
    for (int m = 0; m < 3; m++) {
        memset(seen, 0, bytes);
        zvx_dss_read_member(p, st->doc, m, &refs[m], seen);
        if (refs[m].ids != NULL) vkc_free_tmp(core, refs[m].ids);
        if (refs[m].gens != NULL) vkc_free_tmp(core, refs[m].gens);
    }
    vkc_free_tmp(core, seen);
}

void zvx_catalog(ZORV *p, int doc, vkc_compatibility version, int dss, const qev_fileloc *vri,
                 vkc_id sigdict, const vkc_id *fields, int nfields, int flags, int mode,
                 int update)
{
    vkc_core *core = p->core;
    zvx_pdoc *pdoc = zvx_check_dochandle(p, doc);
    qev *q = pdoc->reader;
    vkc_output *out = p->writer;
    int had_extensions = 0, had_metadata = 0, had_acroform = 0;
    int docmdp = sigdict > 0 && p->sig.sp.certification && p->sig.sp.preventchanges;
    qev_fileloc acroform_loc;
    vkc_id acroform_id = -1;
    int acroform_gen = 0;

    qev_src_loc_reset(&acroform_loc);
    ZLOGG(p, 2, "\tFinal PDF version %s\n", vkc_get_pdf_fullversion(version));
    ZLOGG(p, 2, "\tWrite /Catalog...\n");
    if (p->root_id <= 0) vkc_assert_failed(core, "zvx_zorv", __LINE__);
    qev_src_go_root(q);
    if (qev_src_ctok(q) != QEV_T_DICTBEG) qev_error(q, 4354, NULL, NULL);
    vkc_begin_obj_gen(out, p->root_id, p->root_gen);
    vkc_puts(out, "<<");
    qev_src_ntok(q);
    qev_copy_keys keys;
    qev_copy_keys_begin(q, &keys);
    while (qev_src_ctok(q) != QEV_T_DICTEND) {
        if (qev_copy_skip_taken(q, &keys)) continue;
        if (qev_catalog_put_pages(p->plan, out, mode)) continue;
        const char *key = qev_src_sval(q);
        if (strcmp(key, "AcroForm") == 0) {
            qev_src_ntok(q);
            if ((flags & ZVX_SACRIFICE_FIELDS) || qev_src_ctok(q) == QEV_T_NULL) {
                qev_src_skip_obj(q, NULL);
                continue;
            }
            had_acroform = 1;
            if (update && mode != QEV_COPY_MAPID && qev_src_ctok(q) == QEV_T_REF) {
                ZLOGG(p, 2, "\t\tFound indirect /AcroForm object...\n");
                acroform_id = qev_src_off_t_val(q);
                acroform_gen = qev_src_ival1(q);
                vkc_name_objref2(out, "/AcroForm", acroform_id, acroform_gen);
                qev_src_ntok(q);
                continue;
            }
            qev_fileloc behind;
            if (qev_src_ctok(q) == QEV_T_REF) {
                qev_src_deref(q, &behind);
            } else {
                qev_src_loc_reset(&behind);
            }
            if (qev_src_ctok(q) != QEV_T_DICTBEG) {
                /* Not a dictionary: nothing usable to write. */
                if (qev_src_loc_valid(&behind))
                    qev_src_set_loc(q, &behind);
                else
                    qev_src_skip_obj(q, NULL);
                had_acroform = 0;
                continue;
            }
            ZLOGG(p, 2, "\t\tWriting direct /AcroForm object...\n");
            vkc_puts(out, "/AcroForm");
            zvx_acroform(p, q, fields, nfields, mode);
            if (qev_src_loc_valid(&behind)) qev_src_set_loc(q, &behind);
            continue;
        }
        if (strcmp(key, "DSS") == 0) {
            /* The input's store stands until this run writes one; after a
             * rewrite it was not carried over, so none is copied. */
            if (update && dss == ZVX_DSS_INPUT && mode == QEV_COPY_KEEP) {
                qev_copy_pair(out, p->plan, mode);
            } else {
                qev_src_skip_entry(q);
            }
            continue;
        }
        if (strcmp(key, "Version") == 0) {
            qev_src_skip_entry(q);
            continue;
        }
        if (strcmp(key, "Extensions") == 0) {
            qev_src_ntok(q);
            if (qev_src_ctok(q) == QEV_T_NULL) {
                qev_src_skip_obj(q, NULL);
                continue;
            }
            had_extensions = 1;
            qev_fileloc behind;
            int isref = qev_src_ctok(q) == QEV_T_REF;
            if (isref) qev_src_deref(q, &behind);
            write_extensions(p, q, version, mode);
            if (isref) qev_src_set_loc(q, &behind);
            continue;
        }
        if (strcmp(key, "Outlines") == 0 && p->outlines_id > 0) {
            /* The linearizer wrote a direct outline dictionary as an object
             * of its own (its outline hint table names it). */
            qev_fileloc at;
            qev_src_get_loc(q, &at);
            if (qev_src_ntok(q) == QEV_T_DICTBEG) {
                qev_src_skip_obj(q, NULL);
                vkc_name_objref(out, "/Outlines", p->outlines_id);
                continue;
            }
            qev_src_set_loc(q, &at);
        }
        if (strcmp(key, "Metadata") == 0) had_metadata = 1;
        if (strcmp(key, "Perms") == 0 && docmdp) {
            /* One /Perms: the input's entries and the new /DocMDP. */
            qev_fileloc behind;
            qev_src_ntok(q);
            int isref = qev_src_ctok(q) == QEV_T_REF;
            if (isref) qev_src_deref(q, &behind);
            if (qev_src_ctok(q) == QEV_T_DICTBEG) {
                ZLOGG(p, 2, "\t\tWrite /Perms...\n");
                vkc_puts(out, "/Perms<<");
                qev_src_ntok(q);
                qev_copy_keys perms;
                qev_copy_keys_begin(q, &perms);
                while (qev_src_ctok(q) != QEV_T_DICTEND) {
                    if (qev_copy_skip_taken(q, &perms)) continue;
                    if (strcmp(qev_src_sval(q), "DocMDP") == 0)
                        qev_src_skip_entry(q);
                    else
                        qev_copy_pair(out, p->plan, mode);
                }
                qev_copy_keys_end(&perms);
                qev_src_ntok(q);
                vkc_name_objref(out, "/DocMDP", sigdict);
                vkc_puts(out, ">>");
                docmdp = 0;
            } else {
                qev_src_skip_obj(q, NULL);
            }
            if (isref) qev_src_set_loc(q, &behind);
            continue;
        }
        qev_copy_pair(out, p->plan, mode);
    }
    qev_copy_keys_end(&keys);
    if (update) {
        char base[16];
        vkc_get_pdf_baseversion(core, base, version);
        ZLOGG(p, 2, "\t\tWrite /Version/%s...\n", base);
        vkc_printf(out, "/Version/%s", base);
    }
    if (!had_extensions &&
        ((version >= 173 && vkc_get_pdf_extensionlevel(version) > 0) || p->sig.esic)) {
        ZLOGG(p, 2, "\t\tWrite /Extensions...\n");
        vkc_puts(out, "/Extensions<<");
        if (version >= 173 && vkc_get_pdf_extensionlevel(version) > 0)
            vkc_write_extension_level(out, "ADBE", version);
        if (p->sig.esic) vkc_write_extension_level(out, "ESIC", p->sig.esic);
        vkc_puts(out, ">>");
    }
    if (!had_metadata && p->metadata_id > 0)
        vkc_name_objref2(out, "/Metadata", p->metadata_id, p->metadata_gen);
    ds_dss_state *ds = &p->sig.sp.dssstate;
    int dss_entries = ds->certs != NULL && (vkc_ds_dss_obj_map_size(ds->certs) > 0 ||
                                            vkc_ds_dss_obj_map_size(ds->crls) > 0 ||
                                            vkc_ds_dss_obj_map_size(ds->ocsps) > 0);
    if (dss && dss_entries) {
        if (ds->dssid < 0) {
            ZLOGG(p, 2, "\t\tWrite /DSS inline...\n");
            vkc_puts(out, "/DSS");
            zvx_dss_write(p, doc, vri);
        } else {
            ZLOGG(p, 2, "\t\tWrite /DSS reference to id %ld...\n", (long)ds->dssid);
            vkc_name_objref2(out, "/DSS", ds->dssid, ds->dssgen);
        }
    } else if (dss) {
        ZLOGG(p, 0, "\t\tSuppressing emtpy /DSS dictionary...\n");
    }
    if (p->sig.signer_ready && !had_acroform) {
        ZLOGG(p, 2, "\t\tWrite new direct /AcroForm object...\n");
        vkc_printf(out, "/AcroForm<</SigFlags %d/Fields[", p->sigflags);
        for (int i = 0; i < nfields; i++) {
            if (i > 0) vkc_putc(out, ' ');
            vkc_objref(out, fields[i]);
        }
        vkc_puts(out, "]>>");
    }
    if (docmdp) {
        ZLOGG(p, 2, "\t\tWrite /Perms...\n");
        vkc_puts(out, "/Perms<<");
        vkc_name_objref(out, "/DocMDP", sigdict);
        vkc_puts(out, ">>");
    }
    vkc_puts(out, ">>");
    vkc_end_obj(out);

    if (acroform_id > 0) {
        ZLOGG(p, 2, "\t\tUpdate indirect /AcroForm object...\n");
        qev_src_goto_obj(q, acroform_id);
        vkc_begin_obj_gen(out, acroform_id, acroform_gen);
        zvx_acroform(p, q, fields, nfields, mode);
        vkc_end_obj(out);
    }
    if (dss == ZVX_DSS_NEW && dss_entries && ds->dssid >= 0 && p->sig.signer_ready) {
        /* The input's DSS object again, under its own number. */
        ZLOGG(p, 2, "\t\tWrite indirect DSS object...\n");
        vkc_begin_obj_gen(out, ds->dssid, ds->dssgen);
        zvx_dss_write(p, doc, vri);
        vkc_end_obj(out);
    }
    (void)acroform_loc;
}

/* ===================================================================== */
/* Info and XMP                                                            */
/* ===================================================================== */

void zvx_write_xmp_and_docinfo(ZORV *p, qev *q, int mode)
{
    vkc_output *out = p->writer;

    if (p->xmp_input != NULL) {
        qev_info_synchronize(q, p->info, p->xmp_input, VKC_XMP_ORIGIN_INPUT, QEV_INFO_SYNC_INFO,
                             p->xmppolicy != 2);
        if (p->metadata_id <= 0) p->metadata_id = vkc_alloc_id(out);
        vkc_write_xmp_packet(out, p->xmp_input, p->plainmetadata, p->metadata_id,
                             p->metadata_gen, -1);
    }
    ZLOGG(p, 0, "\tWriting document information dictionary...\n");
    if (p->emitdocinfo) {
        if (p->info_id <= 0) {
            p->info_id = vkc_alloc_id(out);
            p->info_gen = 0;
        }
        qev_info_write(p->plan, p->info, out, p->info_id, p->info_gen, mode);
    }
}

/* ===================================================================== */
/* Draining, closing and in-memory output                                  */
/* ===================================================================== */

int zvx_copy(ZORV *p, int doc)
{
    int finished = 0;
    zvx_pdoc *pdoc = zvx_check_dochandle(p, doc);
    qev *q = pdoc->reader;
    vkc_output *out = p->writer;

    VKC_ASSERT(p->core, p->plan != NULL && p->plan->q == q);
    if (p->cosmode == 3 && p->cosbuf != NULL) vkc__channel_push_cos(out, p->cosbuf);
    for (;;) {
        int r = qev_copy_next_obj(out, p->plan);
        if (r == 2 && p->flush != 0) break;
        if (r == 0) {
            if (p->outdoc_state == ZVX_OUT_COMPLETE) {
                if (p->sig.signer_ready) {
                    finished = 1;
                    break;
                }
                vkc_write_xref_and_trailer(out, p->emitdocinfo ? p->info_id : -1, p->info_gen,
                                           p->root_id, p->root_gen, -1);
                vkc_flush_stream(out);
                finished = 1;
                break;
            }
            if (p->cosmode == 3 && p->cosbuf != NULL) {
                vkc_cos_flushall(out);
                vkc_channel_pop(out);
            }
            if (!p->sig.signer_ready) {
                zvx_finish_metadata(p, doc);
                zvx_write_xmp_and_docinfo(p, q, QEV_COPY_RENUMBER);
            }
            p->outdoc_state = ZVX_OUT_COMPLETE;
            continue;
        }
        if (p->flush == 2 && ++p->objcount >= 10) break;
    }
    p->objcount = 0;
    return finished;
}

/* The object-stream channel pushed by zvx_copy stays pushed while the drain
 * stops after a piece; it is popped once all objects are out. */

void zvx__close_output(ZORV *p)
{
    vkc_core *core = p->core;

    qex_linearize_delete(core, p->lin);
    p->lin = NULL;
    if (p->writer != NULL) {
        vkc_output *out = p->writer;
        p->writer = NULL;
        if (p->cosbuf != NULL) {
            vkc_cos_deletebuf(out, p->cosbuf);
            p->cosbuf = NULL;
        }
        if (vkc_output_is_open(out)) vkc_close_output(out, 0);
        vkc_cleanup_output(out, 0);
        vkc_shutdown_output(out);
        vkc_free(core, out);
    }
    if (p->info != NULL) {
        qev_info_delete(core, p->info);
        p->info = NULL;
    }
    qex_plan_delete(p->plan);
    p->plan = NULL;
    if (p->xmp_input != NULL) {
        if (p->xmp_new != NULL && p->xmp_new != p->xmp_input) vkc_xmp_delete_packet(p->xmp_new);
        vkc_xmp_delete_packet(p->xmp_input);
        p->xmp_input = NULL;
        p->xmppolicy = 0;
        p->xmpmask = 0;
    } else if (p->xmp_new != NULL) {
        vkc_xmp_delete_packet(p->xmp_new);
    }
    p->xmp_new = NULL;
}

/* Closes the writer of an unfinished output file and removes the file.  The
 * output file name is stored only once this output has created the file,
 * so that a refusal before that never touches a file of that name.  The
 * removal goes through the stream that wrote the file (the writer's, or
 * the linearizer's when it deletes its job), so that only what this job
 * created or emptied goes, and only while the name still is that file. */
static void close_and_remove(ZORV *p)
{
    if (p->outfilename[0] != 0 && strcmp(p->outfilename, "-") != 0)
        ZLOGG(p, 0, "\tRemoving unfinished output file '%s'\n", p->outfilename);
    p->outfilename[0] = 0;
    if (p->writer != NULL) vkc_close_output(p->writer, 1);
    zvx__close_output(p);
}

void zvx_cleanup_output_file(ZORV *p)
{
    if (p->inmemory || p->outfilename[0] == 0) return;
    if (p->writer != NULL) close_and_remove(p);
}

const char *zvx__get_buffer(ZORV *p, long *size)
{
    vkc_core *core = p->core;
    const unsigned char *volatile data = NULL;
    volatile int64_t len = 0;

    *size = 0;
    VKC_TRY(core)
    {
        if (p->outdoc_input < 0)
            vkc_error(core, 5226, NULL, NULL, NULL, NULL);
        if (!p->inmemory || (p->writer == NULL && !p->linearize))
            vkc_error(core, 1052, NULL, NULL, NULL, NULL);
        if (p->outdoc_state == ZVX_OUT_WRITING && p->linearize) {
            const unsigned char *d = NULL;
            zvx_check_dochandle(p, p->outdoc_input);
            len = qex_linearize_get_buffer(core, p->lin, &d);
            data = d;
            p->outdoc_state = ZVX_OUT_COMPLETE;
        } else if (p->outdoc_state == ZVX_OUT_WRITING) {
            int64_t n = 0;
            zvx_check_dochandle(p, p->outdoc_input);
            zvx_copy(p, p->outdoc_input);
            data = vkc_get_stream_contents(p->writer, &n, 1);
            len = n;
        } else {
            zvx__close_output(p);
            p->outdoc_state = ZVX_OUT_NONE;
            p->outdoc_input = -1;
            data = NULL;
            len = 0;
        }
    }
    if (VKC_CATCH(core)) {
        zvx_cleanup_output_file(p);
        vkc_rethrow(core);
    }
    *size = (long)len;
    return (const char *)data;
}

/* ===================================================================== */
/* Document creation                                                       */
/* ===================================================================== */

/* Whether name is the disk file of an open input document: by name
 * through the document table, and by identity of the file on disk. */
static int output_is_open_input(ZORV *p, const char *name)
{
    struct stat sout;

    if (zvx_is_open_input(p, name)) return 1;
    if (stat(name, &sout) != 0) return 0;
    if (p->doctab == NULL) return 0;
    for (int doc = 0; doc < 1 << 20; doc++) {
        zvx_pdoc *pdoc = zvx_get_document(p, doc);
        if (pdoc == NULL) {
            if (doc >= vkc_hvtr_size(p->doctab)) break;
            continue;
        }
        struct stat sin;
        const char *in = pdoc->diskname;
        if (in == NULL || stat(in, &sin) != 0) continue;
        if (sin.st_dev == sout.st_dev && sin.st_ino == sout.st_ino) return 1;
    }
    return 0;
}

static void wipe(char *s)
{
    if (s == NULL) return;
    volatile char *v = s;
    while (*v) *v++ = 0;
}

/* Walk over the input's form-field tree (/Root/AcroForm/Fields and the
 * /Kids below), iterative with a work list in temporary memory, bounded in
 * depth and in the number of fields visited.  /FT is inherited by kids. */
#define FIELD_MAXDEPTH 32
#define FIELD_MAXCOUNT 100000

typedef struct field_item_s {
    int64_t id;
    int depth;
    int sig; /* /FT /Sig inherited from an ancestor */
} field_item;

#define SIGWALK_COUNT 0   /* count signature fields that hold a value */
#define SIGWALK_EXCLUDE 1 /* exclude the values and locks of signature fields */
#define SIGWALK_FIELDS 2  /* count signature fields, signed or not */

static int walk_signature_fields_of(qev *q, int mode)
{
    vkc_core *core = q->core;
    int cap = 64, n = 0, visited = 0, found = 0;
    field_item *list;

    if (!qev_src_goto_path(q, "/Root/AcroForm/Fields") || qev_src_ctok(q) != QEV_T_ARRBEG)
        return 0;
    list = (field_item *)vkc_malloc_tmp(core, cap * sizeof(field_item), NULL, NULL,
                                        "zvx_walk_signature_fields");
    /* Pushes the references of the array at the current token. */
#define PUSH_ARRAY(depth_, sig_)                                                                   \
    do {                                                                                           \
        qev_src_ntok(q);                                                                           \
        while (!qev_src_end_arr(q)) {                                                              \
            if (qev_src_ctok(q) == QEV_T_REF && visited + n < FIELD_MAXCOUNT) {                    \
                if (n == cap) {                                                                    \
                    cap *= 2;                                                                      \
                    list = (field_item *)vkc_realloc_tmp(core, list, cap * sizeof(field_item),     \
                                                         "zvx_walk_signature_fields");             \
                }                                                                                  \
                list[n].id = qev_src_off_t_val(q);                                                 \
                list[n].depth = (depth_);                                                          \
                list[n].sig = (sig_);                                                              \
                n++;                                                                               \
            }                                                                                      \
            qev_src_skip_obj(q, NULL);                                                             \
        }                                                                                          \
    } while (0)

    PUSH_ARRAY(0, 0);
    while (n > 0) {
        field_item it = list[--n];
        qev_fileloc here;
        visited++;
        if (it.depth > FIELD_MAXDEPTH) continue;
        if (!qev_src_goto_obj(q, it.id) || qev_src_ctok(q) != QEV_T_DICTBEG) continue;
        qev_src_get_loc(q, &here);
        int sig = it.sig;
        if (qev_src_search_dict(q, "FT") && qev_src_ctok(q) == QEV_T_NAME)
            sig = strcmp(qev_src_sval(q), "Sig") == 0;
        if (sig) {
            qev_src_set_loc(q, &here);
            if (mode == SIGWALK_COUNT) {
                if (qev_src_search_dict(q, "V")) found++;
            } else if (mode == SIGWALK_FIELDS) {
                found++;
            } else {
                static const char *const keys[] = {"V", "Lock"};
                found++;
                for (int k = 0; k < 2; k++) {
                    qev_src_set_loc(q, &here);
                    if (qev_src_search_dict_raw(q, keys[k]) && qev_src_ctok(q) == QEV_T_REF)
                        qev_src_exclude(q, qev_src_off_t_val(q));
                }
            }
        }
        qev_src_set_loc(q, &here);
        if (qev_src_search_dict(q, "Kids") && qev_src_ctok(q) == QEV_T_ARRBEG)
            PUSH_ARRAY(it.depth + 1, sig);
    }
#undef PUSH_ARRAY
    vkc_free_tmp(core, list);
    return found;
}

/* The existing signatures: 0 none, 1 signed, 2 certification that allows
 * no changes.  Asked of the query context; when it knows of none, the
 * field tree itself is looked at. */
static int existing_signatures(zvx_pdoc *pdoc)
{
    qev *q = pdoc->reader;
    int n = (int)qev_krux_getnum(pdoc->krux, "length:signaturefields");
    for (int i = 0; i < n; i++) {
        const char *type = qev_krux_lookup_str(pdoc->krux, "signaturefields[%d]/sigtype", i);
        if (type == NULL || strcmp(type, "none") == 0) continue;
        if (strcmp(type, "certification") == 0) {
            const char *perm = qev_krux_lookup_str(pdoc->krux, "signaturefields[%d]/permissions", i);
            if (perm != NULL && strcmp(perm, "nochanges") == 0) return 2;
        }
        return 1;
    }
    if (walk_signature_fields_of(q, SIGWALK_COUNT) == 0) return 0;
    /* A certification signature whose DocMDP transform allows no changes. */
    int permission = 0;
    if (qev_src_goto_path(q, "/Root/Perms/DocMDP/Reference[0]/TransformParams/P") &&
        qev_src_get_int(q, &permission) && permission == 1)
        return 2;
    return 1;
}

static void walk_signature_fields(ZORV *p, qev *q)
{
    if (walk_signature_fields_of(q, SIGWALK_EXCLUDE) > 0) p->sigflags = 1;
}

/* Excludes the embedded files name tree (encrypted attachments given up). */
static void exclude_embedded_files(qev *q)
{
    if (!qev_src_goto_path(q, "/Root/Names") || qev_src_ctok(q) != QEV_T_DICTBEG) return;
    if (qev_src_search_dict_raw(q, "EmbeddedFiles") && qev_src_ctok(q) == QEV_T_REF)
        qev_src_exclude(q, qev_src_off_t_val(q));
}

/* Security decision: the default algorithm, or -1 with the message set. */
static int security_decision(ZORV *p, create_state *st, int has_user, int has_master)
{
    vkc_core *core = p->core;
    int master_empty = !has_master || st->masterpw == NULL || st->masterpw[0] == 0;

    if (has_master && st->cert) {
        vkc_set_errmsg(core, 5206, "masterpassword", NULL, NULL, NULL);
        return -1;
    }
    if (has_user && st->cert) {
        vkc_set_errmsg(core, 5206, "userpassword", NULL, NULL, NULL);
        return -1;
    }
    if (has_user && st->has_permissions && master_empty) {
        vkc_set_errmsg(core, 5224, NULL, NULL, NULL, NULL);
        return -1;
    }
    if (has_user) return 11;
    if (st->has_permissions && !st->cert && master_empty) {
        vkc_set_errmsg(core, 5224, NULL, NULL, NULL, NULL);
        return -1;
    }
    if (st->has_permissions && !st->cert) return 11;
    if (st->has_permissions && st->cert) {
        if (st->permissions & ~OPT_PERMISSIONS_PLAINMETA) {
            vkc_set_errmsg(core, 5210, NULL, NULL, NULL, NULL);
            return -1;
        }
        return 10;
    }
    return st->cert ? 10 : 11;
}

/* ---- The rewrite road, step by step ----
 * Each step returns 1, or -1 with the message recorded when the output is
 * refused; exceptions pass. */

/* Encrypted attachments of an input opened without its password can only
 * be given up, never copied. */
static int check_attachments(ZORV *p, create_state *st)
{
    if (st->pdoc->props->attachments_only && !(st->sacrifice & ZVX_SACRIFICE_ENCATTACH) &&
        st->pdoc->password == NULL) {
        vkc_set_errmsg(p->core, 5178, NULL, NULL, NULL, NULL);
        return -1;
    }
    return 1;
}

/* Whether the output is encrypted, with which version; the passwords and
 * certificate security that the algorithm needs. */
static int decide_encryption(ZORV *p, create_state *st, const char *filename)
{
    vkc_core *core = p->core;

    st->encrypt = vkc_is_encrypting(st->userpw, st->masterpw, NULL, st->permissions) || st->cert;
    if (!st->encrypt) {
        st->plainmeta = 0;
        return 1;
    }
    if (st->algorithm == 10 && st->version < 173) st->version = 173;
    if (st->algorithm == 11 && st->version < 178) st->version = 178;
    if ((st->algorithm == 4 || st->algorithm == 11) &&
        (st->masterpw == NULL || st->masterpw[0] == 0)) {
        vkc_set_errmsg(core, 5058, filename, NULL, NULL, NULL);
        return -1;
    }
    ZLOGG(p, 2, "\tEncryption with algo%d with PDF version %s\n", st->algorithm,
          vkc_get_pdf_fullversion(st->version));
    return 1;
}

/* Whether the signature gets a time stamp from an authority with a URL. */
static int sig_timestamped(ZORV *p)
{
    sigparms *sp = &p->sig.sp;
    return sp->ts_sig != NULL && sp->ts_sig->transport != NULL &&
           ntwk_get_transport_url(sp->ts_sig->transport) != NULL;
}

/* Whether a security-store section follows the signature section: what a
 * signature time stamp's authority brings (its chain and revocation data)
 * goes there unless long-term data are off. */
static int sig_dss_step(ZORV *p)
{
    return sig_timestamped(p) && p->sig.sp.ltv != 1;
}

/* Sections a signer writes: the signature and, for a time-stamped one
 * unless long-term validation is none, the security store after it; the
 * document time stamp and, unless long-term validation is none, the
 * security store after it. */
static int signing_steps(ZORV *p)
{
    if (!p->sig.signer_ready) return 0;
    int n = 0;
    if (p->sig.sigfield.kind == 1 || p->sig.sigfield.kind == 2)
        n += sig_dss_step(p) ? 2 : 1;
    if (p->sig.tsfield.kind == 3) n += p->sig.sp.ltv != 1 ? 2 : 1;
    return n;
}

/* Writer, Info list, Producer, time string and /ID digest. */
static void boot_writer(ZORV *p, create_state *st, const char *filename)
{
    vkc_core *core = p->core;
    qev *q = st->q;

    p->writer = vkc_boot_output(core);
    p->info = qev_info_new(core);
    /* Self-check runs with several sections compare outputs byte for
     * byte: nothing of the build in the Producer. */
    zvx_make_producer(p, core->kqzrun != 0 && signing_steps(p) > 1);
    vkc_get_timestr(core, p->timestr, core->kqzrun != 0);
    qev_info_set(q, p->info, "Producer", vkc_bs_get_cptr(&p->producer), 0, VKC_TF_UTF8);
    vkc_init_digest(p->writer);
    qev_info_feed_digest(q, p->info, p->writer, p->timestr, core->kqzrun != 0);
    vkc_update_digest(p->writer, p->timestr, (int64_t)strlen(p->timestr));
    if (!core->kqzrun) {
        /* What tells this output apart from another one of the same
         * document: its name and fresh random bytes. */
        unsigned char rnd[16];
        vkc_update_digest(p->writer, filename, (int64_t)strlen(filename));
        vkc_gen_rand(core, rnd, sizeof rnd);
        vkc_update_digest(p->writer, rnd, sizeof rnd);
    }
    vkc_finish_digest(p->writer);
}

/* The algorithms of the public-key security handler. */
static int is_pubkey_algorithm(int algorithm)
{
    return algorithm == 5 || algorithm == 6 || algorithm == 10 || algorithm == 12;
}

/* The control record of the output: file, security and conformance. */
static void fill_control_record(ZORV *p, create_state *st, const char *filename)
{
    vkc_outctl *ctl = &p->outctl;

    ctl->filename = filename;
    ctl->id1source = qev_src_docid(st->q);
    ctl->limitcheck = st->limitcheck;
    ctl->userpassword = st->userpw;
    ctl->masterpassword = st->masterpw;
    ctl->permissions = st->permissions;
    ctl->algorithm = st->encrypt ? st->algorithm : 0;
    ctl->plainmeta = st->plainmeta;
    ctl->filekeycb = NULL;
    ctl->filekeyopaque = NULL;
    ctl->recipients = NULL;
    if (st->encrypt && is_pubkey_algorithm(st->algorithm)) {
        /* A fresh seed and fresh enveloped keys for every output. */
        ctl->recipients = cu_cs_compute_enveloped_keys(p->cu, p->certsec, st->algorithm);
        ctl->filekeycb = cu_cs_compute_enc_key;
        ctl->filekeyopaque = p->certsec;
    }
    /* A file takes the bytes as they come, whatever the flush option says:
     * that option only cuts in-memory output into pieces (zvx_copy).  With
     * strategy none the writer would hold the whole document until the
     * file is closed. */
    ctl->flushstrategy = p->inmemory || p->flush != 0 ? p->flush : 1;
    p->plainmetadata = st->plainmeta;

    ctl->pdfa = st->pdfa;
    ctl->pdfx = st->pdfx;
    ctl->pdfua = st->pdfua;
    ctl->pdfvt = st->pdfvt;
}

static int sig_visible(ZORV *p);
static void zvx_pdfa_visdoc_sacrifice(ZORV *p, create_state *st);
static void zvx_pdfa_sigsize_sacrifice(ZORV *p, create_state *st, size_t sigsize, size_t tssize);
static size_t sig_reserved_size(ZORV *p);

/* What a signature costs the conformance claims of a rewrite: PDF/X does
 * not allow a visible one, PDF/A bounds the visualization and the
 * containers.  1, or -1 with the message set. */
static int signing_conformance(ZORV *p, create_state *st)
{
    if (st->pdfx != 0 && !st->dropx && sig_visible(p)) {
        if (!(st->sacrifice & ZVX_SACRIFICE_PDFX)) {
            vkc_set_errmsg(p->core, 5167, NULL, NULL, NULL, NULL);
            return -1;
        }
        ZLOGG(p, 0, "\tDropping PDF/X conformance because of visualization of signature\n");
        st->dropx = 1;
    }
    if (st->pdfa >= QEV_PDFA_1A && st->pdfa <= QEV_PDFA_3U && !st->dropa) {
        zvx_pdfa_visdoc_sacrifice(p, st);
        if (!st->dropa)
            zvx_pdfa_sigsize_sacrifice(p, st, p->sig.sigfield.kind ? sig_reserved_size(p) : 0,
                                       p->sig.tsfield.kind ? p->sig.sp.timestampsize : 0);
    }
    /* A PDF/UA document keeps its fields: a visible signature fills one. */
    if (st->pdfua != 0 && !st->dropua && sig_visible(p)) p->sig.fillexisting_in_effect = 1;
    return 1;
}

/* Conformance levels that encryption rules out: dropped when the
 * sacrifice option allows it, else the output is refused. */
static int decide_conformance(ZORV *p, create_state *st, const char *filename)
{
    vkc_core *core = p->core;
    const char *input = st->pdoc->props->filename;

    if (st->pdfx != 0 && st->encrypt) {
        if (st->sacrifice & ZVX_SACRIFICE_PDFX) {
            ZLOGG(p, 0, "\tDropping PDF/X conformance because encryption is performed\n");
            st->dropx = 1;
        } else {
            vkc_set_errmsg(core, 5062, input, NULL, NULL, NULL);
            return -1;
        }
    }
    if (st->pdfa != 0 && st->encrypt) {
        if (st->sacrifice & ZVX_SACRIFICE_PDFA) {
            ZLOGG(p, 0, "\tDropping PDF/A conformance because encryption is performed\n");
            st->dropa = 1;
        } else {
            vkc_set_errmsg(core, 5060, input, NULL, NULL, NULL);
            return -1;
        }
    }
    if (st->pdfua != 0 && st->cert && cu_cs_recipient_count(p->certsec) > 0 &&
        cu_cs_has_noaccessible_recipient(p->certsec)) {
        if (st->sacrifice & ZVX_SACRIFICE_PDFUA) {
            ZLOGG(p, 0, "\tDropping PDF/UA conformance because the 'permissions' option of at "
                        "least one recipient includes 'noaccessible'\n");
            st->dropua = 1;
        } else {
            vkc_set_errmsg(core, 5067, filename, NULL, NULL, NULL);
            return -1;
        }
    } else if (st->pdfua != 0 && !st->cert && st->encrypt && (st->permissions & 512) == 512) {
        if (st->sacrifice & ZVX_SACRIFICE_PDFUA) {
            ZLOGG(p, 0, "\tDropping PDF/UA conformance because 'permissions' option includes "
                        "'noaccessible'\n");
            st->dropua = 1;
        } else {
            vkc_set_errmsg(core, 5066, filename, NULL, NULL, NULL);
            return -1;
        }
    }
    return 1;
}

/* The docinfo option's keys: the ones the library writes itself are
 * refused; Trapped=Unknown gives up PDF/X (or is refused for it). */
static void check_docinfo_keys(ZORV *p, create_state *st)
{
    vkc_core *core = p->core;

    if (st->dropx) return;
    for (int i = 0; i + 1 < st->ndocinfo; i += 2) {
        const char *key = st->docinfo[i], *value = st->docinfo[i + 1];
        if (vkc_get_keycode(key, zvx_forbidden_keylist) != VKC_NO_KEYCODE)
            vkc_error(core, 1414, "docinfo", key, NULL, NULL);
        if (strcmp(key, "Trapped") != 0) continue;
        int code = vkc_get_keycode(value, zvx_trappedval_keylist);
        if (code == VKC_NO_KEYCODE) vkc_error(core, 1414, "docinfo", value, NULL, NULL);
        if (code != 3) continue;
        if (st->pdfx == 0 || (st->sacrifice & ZVX_SACRIFICE_PDFX)) {
            st->dropx = 1;
            return;
        }
        vkc_error(core, 5168, NULL, NULL, NULL, NULL);
    }
}

/* Object streams, the input's XMP, the conformance drops and the XMP
 * entries of this output (history, custom metadata). */
static void settle_metadata(ZORV *p, create_state *st)
{
    vkc_outctl *ctl = &p->outctl;
    qev *q = st->q;

    /* Object streams are not allowed in PDF/A-1 and PDF/X up to X-3. */
    if (st->objectstreams != 0 &&
        (((st->pdfa == QEV_PDFA_1A || st->pdfa == QEV_PDFA_1B) && !st->dropa) ||
         (st->pdfx >= 1 && st->pdfx <= 6 && !st->dropx)))
        st->objectstreams = 0;

    if (st->pdoc->props->metadata_id > 0 || qev_src_goto_path(q, "/Root/Metadata"))
        zvx_read_metadata(p, st->doc, &st->dropa, &st->dropx, &st->dropua);

    if (st->objectstreams != 0) ctl->xrefstream = 1;
    p->cosmode = st->objectstreams;

    st->version = zvx_drop_oc_standards(p, st->doc, st->dropx, st->dropa, st->dropua, st->version);
    p->xmpmask = (st->dropx ? (VKC_XMP_MODE_PDFX | VKC_XMP_MODE_PDFVT) : 0) |
                 (st->dropa ? VKC_XMP_MODE_PDFA : 0) | (st->dropua ? VKC_XMP_MODE_PDFUA : 0);

    if (!p->linearize || p->xmp_input != NULL) {
        zvx_xmp_new_entries(p, st->doc);
        if (st->pdoc->password != NULL) zvx_xmp_add_history(p, "decrypted");
        if (p->linearize) zvx_xmp_add_history(p, "linearized");
        if (st->optimize != 1 && !p->sig.signer_ready) zvx_xmp_add_history(p, "optimized");
        if (st->encrypt) zvx_xmp_add_history(p, "encrypted");
        if (st->ndocinfo > 0) zvx_xmp_add_history(p, "managed");
        if (p->xmp_input == NULL) {
            p->xmp_input = p->xmp_new;
            qev_info_synchronize(q, p->info, p->xmp_input, VKC_XMP_ORIGIN_INPUT,
                                 QEV_INFO_SYNC_BOTH, 0);
        }
    }
    if (st->metadata != NULL) {
        if (st->ndocinfo == 0) zvx_xmp_add_history(p, "managed");
        zvx_get_custom_metadata(p, st->doc, st->metadata, (st->sacrifice & ZVX_SACRIFICE_PDFA) != 0);
    }
}

/* The docinfo option's entries go into the Info list and the XMP packet. */
static void apply_docinfo(ZORV *p, create_state *st)
{
    vkc_core *core = p->core;

    for (int i = 0; i + 1 < st->ndocinfo; i += 2) {
        const char *key = st->docinfo[i], *value = st->docinfo[i + 1];
        qev_info_set(st->q, p->info, key, value, 0, VKC_TF_UTF8);
        if (p->xmp_input != NULL) {
            VKC_TRY(core)
            {
                vkc_xmp_add_DocInfo2metadata(core, p->xmp_input, VKC_XMP_ORIGIN_LIBRARY, key, value,
                                             0);
            }
            if (VKC_CATCH(core)) vkc_check_rethrow(core);
        }
    }
}

/* What the sacrifice option gives up is excluded from the copy. */
static void apply_sacrifices(ZORV *p, create_state *st)
{
    if (st->pdoc->props->attachments_only && (st->sacrifice & ZVX_SACRIFICE_ENCATTACH))
        exclude_embedded_files(st->q);
    if (st->sacrifice & ZVX_SACRIFICE_SIGNATURES)
        walk_signature_fields(p, st->q);
    else if (walk_signature_fields_of(st->q, SIGWALK_FIELDS) > 0)
        /* Signature fields (here unsigned ones: signed fields refuse the
         * rewrite unless given up) keep the document's /SigFlags 1. */
        p->sigflags = 1;
}

/* The catalog writer as the linearizer calls it: under the number it
 * gives, references through its map (copy mode 1). */
typedef struct lin_catalog_ctx_s {
    ZORV *p;
    create_state *st;
} lin_catalog_ctx;

static void write_linearized_catalog(void *ctx, vkc_output *out, vkc_id root, vkc_id metadata,
                                     vkc_id outlines)
{
    lin_catalog_ctx *c = (lin_catalog_ctx *)ctx;
    ZORV *p = c->p;

    VKC_ASSERT(p->core, out == p->writer);
    p->root_id = root;
    p->root_gen = 0;
    p->metadata_id = metadata;
    p->metadata_gen = 0;
    p->outlines_id = outlines;
    zvx_catalog(p, c->st->doc, c->st->version, 0, NULL, -1, NULL, 0,
                c->st->sacrifice & ZVX_SACRIFICE_FIELDS, QEV_COPY_MAPID, 0);
    p->outlines_id = -1;
}

/* The linearized road: the metadata are final before the linearizer
 * writes the whole output. */
static int write_linearized(ZORV *p, create_state *st)
{
    qex_lin_job job;
    lin_catalog_ctx cc = {p, st};

    zvx_finish_metadata(p, st->doc);
    if (p->xmp_input != NULL)
        qev_info_synchronize(st->q, p->info, p->xmp_input, VKC_XMP_ORIGIN_INPUT, QEV_INFO_SYNC_INFO,
                             p->xmppolicy != 2);
    memset(&job, 0, sizeof job);
    job.q = st->q;
    job.plan = p->plan;
    job.writer = p->writer;
    job.ctl = &p->outctl;
    job.version = st->version;
    job.optimize = st->optimize;
    job.inmemory = p->inmemory;
    job.tempdirname = st->tempdirname;
    job.info = p->info;
    job.emitdocinfo = p->emitdocinfo;
    job.xmp = p->xmp_input;
    job.plainmeta = p->plainmetadata;
    job.drop_acroform = (st->sacrifice & ZVX_SACRIFICE_FIELDS) != 0;
    job.write_catalog = write_linearized_catalog;
    job.catalog_ctx = &cc;
    job.outfilename = p->outfilename;
    job.outfilename_size = sizeof p->outfilename;
    if (qex_linearize_output(p->core, &job, &p->lin) < 0) return -1;
    p->outdoc_state = ZVX_OUT_WRITING;
    p->outdoc_input = st->doc;
    if (!p->inmemory) {
        p->outfilename[0] = 0;
        zvx__close_output(p);
        p->outdoc_state = ZVX_OUT_COMPLETE;
    }
    return 1;
}

static int sign_rewrite(ZORV *p, create_state *st);

/* The plain road: open the target, plan the catalog's and metadata's
 * numbers, write the catalog, and for a file output drain the pending
 * objects to the end. */
static int write_plain(ZORV *p, create_state *st, const char *filename)
{
    vkc_core *core = p->core;
    qev_props *props = st->pdoc->props;

    if (!p->inmemory) {
        if (!vkc_open_pdffile(core, &p->outctl)) return -1;
        snprintf(p->outfilename, sizeof p->outfilename, "%s", filename);
    }
    vkc_init_output(p, p->writer, st->version, &p->outctl, NULL);
    if (p->cosmode == 3) p->cosbuf = vkc_cos_newbuf(p->writer, 40000);
    if (props->metadata_id > 0 || p->xmp_input != NULL) {
        p->metadata_id = vkc_alloc_id(p->writer);
        p->metadata_gen = 0;
        if (props->metadata_id > 0) qex_plan_put_mark(p->plan, props->metadata_id, p->metadata_id);
    }
    p->root_id = vkc_alloc_id(p->writer);
    p->root_gen = 0;
    /* References to the input catalog lead to the new one. */
    if (props->root_id > 0) qex_plan_put_mark(p->plan, props->root_id, p->root_id);
    p->outdoc_state = ZVX_OUT_WRITING;
    p->outdoc_input = st->doc;
    p->objcount = 0;
    if (p->sig.signer_ready) return sign_rewrite(p, st);
    zvx_catalog(p, st->doc, st->version, 0, NULL, -1, NULL, 0,
                st->sacrifice & ZVX_SACRIFICE_FIELDS, QEV_COPY_RENUMBER, 0);

    if (!p->inmemory) {
        while (!zvx_copy(p, st->doc)) {
        }
        vkc_close_output(p->writer, 0);
        /* Finished: the writer goes, so that no later clean-up takes the
         * file for an unfinished one. */
        p->outfilename[0] = 0;
        zvx__close_output(p);
        p->outdoc_state = ZVX_OUT_COMPLETE;
    }
    return 1;
}

/* ===================================================================== */
/* Signing                                                                 */
/* ===================================================================== */

/* Whether the signature field shows a visualization document. */
static int sig_visible(ZORV *p)
{
    return p->sig.sigfield.kind != 0 && (p->sig.sigfield.visdoc >= 0 || p->visdoc >= 0);
}

vkc_compatibility zvx_adjust_signed_pdfversion(ZORV *p, vkc_compatibility version)
{
    vkc_core *core = p->core;
    zvx_sigfield *f = &p->sig.sigfield;
    int visdoc = f->visdoc >= 0 ? f->visdoc : p->visdoc;

    if (f->kind == 0 && p->sig.tsfield.kind == 0) vkc_assert_failed(core, "zvx_zorv", __LINE__);
    if (f->kind != 0 && p->sig.sp.sigtype == 0) vkc_assert_failed(core, "zvx_zorv", __LINE__);
    if (f->kind != 0 && visdoc >= 0) {
        zvx_pdoc *vd = zvx_check_dochandle(p, visdoc);
        ZLOGG(p, 2, "\tVisualization document %d found\n", visdoc + (core->hastobepos ? 1 : 0));
        vkc_compatibility vv = vkc_to_supported_version(vd->props->version);
        if (vv > version && !(version >= 170 && vv <= 200)) version = vv;
    }
    if (p->sig.sp.sigtype == 2 || p->sig.tsfield.kind == 3 || p->sig.sp.keyinfo.type == 3)
        if (version < 178) version = 178;
    ZLOGG(p, 2, "\tNew PDF version %s\n", vkc_get_pdf_fullversion(version));
    return version;
}

/* The PDF/A limit of a container, with the numbers of its two messages. */
static void pdfa_container_check(ZORV *p, create_state *st, size_t size, int e1, int e23,
                                 const char *what)
{
    size_t limit = st->pdfa <= QEV_PDFA_1B ? 65535 : 32767;
    if (size <= limit) return;
    if (!(st->sacrifice & ZVX_SACRIFICE_PDFA))
        vkc_error(p->core, st->pdfa <= QEV_PDFA_1B ? e1 : e23, vkc_errprintf(p->core, "%zu", size),
                  vkc_errprintf(p->core, "%zu", limit), NULL, NULL);
    ZLOGG(p, 0,
          "\tDropping PDF/A conformance because size of %s container (%zu bytes) exceeds PDF/A "
          "limit of %zu bytes\n",
          what, size, limit);
    st->dropa = 1;
}

static void zvx_pdfa_sigsize_sacrifice(ZORV *p, create_state *st, size_t sigsize, size_t tssize)
{
    if (st->pdfa < QEV_PDFA_1A || st->pdfa > QEV_PDFA_3U)
        vkc_assert_failed(p->core, "zvx_zorv", __LINE__);
    if (sigsize > 0) pdfa_container_check(p, st, sigsize, 5214, 5216, "signature");
    if (tssize > 0 && !st->dropa) pdfa_container_check(p, st, tssize, 5218, 5220, "document timestamp");
}

/* A visualization page must suit the PDF/A level kept: else the claim is
 * given up (sacrifice pdfa) or the output refused with the check's
 * message. */
static void zvx_pdfa_visdoc_sacrifice(ZORV *p, create_state *st)
{
    vkc_core *core = p->core;
    zvx_sigfield *f = &p->sig.sigfield;
    int visdoc = f->visdoc >= 0 ? f->visdoc : p->visdoc;

    if (f->kind == 0 || visdoc < 0 || st->dropa || st->pdfa == 0) return;
    zvx_pdoc *vd = zvx_check_dochandle(p, visdoc);
    qev_outsettings set;
    memset(&set, 0, sizeof set);
    set.version = st->version;
    set.skipversion = 1;
    set.pdfa = st->pdfa;
    set.proftype = QEV_doc_outprof_type(st->q, st->pdoc->krux, NULL);
    if (qev_check_consistency(vd->reader, vd->krux, f->vispage > 0 ? f->vispage : 1,
                              " visualization", &set))
        return;
    if (!(st->sacrifice & ZVX_SACRIFICE_PDFA)) vkc_rethrow(core);
    ZLOGG(p, 0, "\tDropping PDF/A conformance because of incompatible visualization document\n");
    vkc_init_errnum(core);
    st->dropa = 1;
}

/* Bytes to reserve for the signature's container. */
static size_t sig_reserved_size(ZORV *p)
{
    return ds_get_cms_contents_size(&p->sig.sp);
}

/* The signing callbacks: the signature engine's unless the library object
 * carries others. */
static ds_sign_cb signature_callback(ZORV *p)
{
    return p->sign_cb != NULL ? p->sign_cb : ds_do_digsig;
}
static ds_sign_cb docts_callback(ZORV *p)
{
    return p->docts_cb != NULL ? p->docts_cb : ds_do_docts;
}

/* What each section has to write next to its field. */
typedef struct sign_pass_s {
    int mode;                 /* copy mode of the pass */
    int update;               /* an incremental update section */
    vkc_id found;             /* existing field to fill, -1 none */
    int64_t prev;             /* previous cross-reference section, -1 none */
    zvx_widgets widgets;
    qev_fileloc vri;          /* the input DSS's /VRI (update mode), or invalid */
    int dss_written;          /* a section of this run wrote the security store */
} sign_pass;

/* The tail of a section: catalog, metadata, Info, cross-reference section
 * and trailer; returns the offset of the cross-reference section.  dss: the
 * section wrote security-store objects.  Once a section has written the
 * store, the catalog of every later section names it again: a catalog
 * without it reads as the store deleted. */
static int64_t finish_section(ZORV *p, create_state *st, sign_pass *pass, vkc_id sigdict,
                              const char *history, int dss)
{
    vkc_output *out = p->writer;

    int dssmode = dss ? ZVX_DSS_NEW : pass->dss_written ? ZVX_DSS_KEEP : ZVX_DSS_INPUT;
    if (dss) pass->dss_written = 1;
    zvx_catalog(p, st->doc, st->version, dssmode, pass->update ? &pass->vri : NULL, sigdict,
                pass->widgets.id, pass->widgets.count, st->sacrifice & ZVX_SACRIFICE_FIELDS, pass->mode,
                pass->update);
    if (!pass->update) {
        /* Everything the catalog and the field brought in. */
        if (p->cosmode == 3 && p->cosbuf != NULL) vkc__channel_push_cos(out, p->cosbuf);
        while (qev_copy_next_obj(out, p->plan) != 0) {
        }
        if (p->cosmode == 3 && p->cosbuf != NULL) {
            vkc_cos_flushall(out);
            vkc_channel_pop(out);
        }
    }
    if (history != NULL) zvx_xmp_add_history(p, history);
    if (dss) zvx_xmp_add_history(p, "added signature verification information");
    zvx_finish_metadata(p, st->doc);
    zvx_write_xmp_and_docinfo(p, st->q, pass->mode);
    int64_t x = vkc_write_xref_and_trailer(out, p->emitdocinfo ? p->info_id : -1, p->info_gen,
                                           p->root_id, p->root_gen, pass->prev);
    vkc_flush_stream(out);
    return x;
}

/* The signature section; 1, or -1 with the message set. */
static int signature_section(ZORV *p, create_state *st, sign_pass *pass)
{
    vkc_core *core = p->core;
    vkc_output *out = p->writer;
    ds_sig_content_params params;
    size_t reserved = sig_reserved_size(p);

    if (reserved == 0) vkc_assert_failed(core, "zvx_zorv", __LINE__);
    ds_init_sig_content_params(&params, reserved);
    vkc_id fieldid = pass->found >= 0 && pass->mode == QEV_COPY_KEEP ? pass->found : vkc_alloc_id(out);
    vkc_id sigdict = vkc_alloc_id(out);
    zvx_write_signature_field(p, st->doc, p->outctl.pdfa, &p->sig.sigfield, &params, sigdict,
                              fieldid, pass->found, &pass->widgets, pass->mode);
    /* The chain and revocation data of a DSS signature, and those a
     * signature time stamp brings, go into the document security store. */
    sigparms *sp = &p->sig.sp;
    int dss = 0;
    if (sp->ltv != 1 && (sp->dss || sig_timestamped(p))) {
        if (!ds_dss_collect_objs(core, sp, out)) return -1;
        if (vkc_vtr_size(sp->pending) > 0) {
            ds_dss_write_pending_objs(core, sp, out);
            dss = 1;
        }
    }
    pass->prev = finish_section(p, st, pass, sigdict, "signed", dss);
    if (!zvx_sign_section(p, signature_callback(p), &params)) return -1;
    return 1;
}

/* The output number of an input object in an update section after a
 * rewrite: its copy mark. */
static int64_t zvx_mapid(void *ctx, int64_t id)
{
    ZORV *p = (ZORV *)ctx;
    int64_t n = qex_plan_get_mark(p->plan, qev_src_redirect(p->plan->q, id));
    if (n <= 0) vkc_assert_failed(p->core, "zvx_zorv", __LINE__);
    ZLOGG(p, 4, "\tMapping original object id %ld to new id %ld\n", (long)id, (long)n);
    return n;
}

/* Starts a further update section over what is written: the writer's
 * numbering, the Producer, the time string and the /ID digest anew. */
static void zvx_begin_update(ZORV *p, create_state *st, int shorten)
{
    vkc_core *core = p->core;
    vkc_output *out = p->writer;

    ZLOGG(p, 0, "\tBeginning update section...\n");
    vkc_reset_output_for_update(out);
    zvx_make_producer(p, shorten || (core->kqzrun != 0 && signing_steps(p) > 1));
    vkc_get_timestr(core, p->timestr, core->kqzrun != 0);
    qev_info_set(st->q, p->info, "Producer", vkc_bs_get_cptr(&p->producer), 0, VKC_TF_UTF8);
    qev_info_feed_digest(st->q, p->info, out, p->timestr, core->kqzrun != 0);
    vkc_update_digest(out, p->timestr, (int64_t)strlen(p->timestr));
    if (!core->kqzrun) {
        unsigned char rnd[16];
        vkc_gen_rand(core, rnd, sizeof rnd);
        vkc_update_digest(out, rnd, sizeof rnd);
    }
    vkc_finish_digest(out);
}

/* The document-time-stamp section; after a signature section it is an
 * update section of its own.  1, or -1 with the message set. */
static int docts_section(ZORV *p, create_state *st, sign_pass *pass, int after_signature)
{
    ds_sig_content_params params;

    ds_init_sig_content_params(&params, p->sig.sp.timestampsize);
    if (after_signature) {
        zvx_begin_update(p, st, 0);
        /* The history of this section only, on the same packet. */
        zvx_xmp_new_entries(p, st->doc);
        if (pass->mode == QEV_COPY_RENUMBER) {
            pass->mode = QEV_COPY_MAPID;
            qex_plan_set_mapid(p->plan, p, zvx_mapid);
        }
        pass->update = 1;
        p->cosmode = 0;
    }
    vkc_id widget = vkc_alloc_id(p->writer);
    vkc_id tsdict = vkc_alloc_id(p->writer);
    zvx_write_docts_field(p, st->doc, p->outctl.pdfa, &p->sig.tsfield, &params, tsdict, widget,
                          &pass->widgets, pass->mode);
    pass->prev = finish_section(p, st, pass, -1, "timestamped", 0);
    if (!zvx_sign_section(p, docts_callback(p), &params)) return -1;
    return 1;
}

/* The security-store section after a time-stamped signature or a document
 * time stamp: an update section of its own with what the time-stamp
 * authority's chain and revocation data add (the section before was
 * written before the time stamp existed), written only when there is
 * something to add.  1, or -1 with the message set. */
static int dss_section(ZORV *p, create_state *st, sign_pass *pass)
{
    sigparms *sp = &p->sig.sp;
    if (sp->chain == NULL) return 1;
    zvx_begin_update(p, st, 0);
    if (!ds_dss_collect_objs(p->core, sp, p->writer)) return -1;
    if (vkc_vtr_size(sp->pending) == 0) return 1;
    zvx_xmp_new_entries(p, st->doc);
    if (pass->mode == QEV_COPY_RENUMBER) {
        pass->mode = QEV_COPY_MAPID;
        qex_plan_set_mapid(p->plan, p, zvx_mapid);
    }
    pass->update = 1;
    p->cosmode = 0;
    ds_dss_write_pending_objs(p->core, sp, p->writer);
    pass->prev = finish_section(p, st, pass, -1, NULL, 1);
    return 1;
}

/* The signing sections in order: signature, the security store after a
 * time-stamped signature, document time stamp, and the security store after
 * the time stamp; no security store when long-term validation is none.
 * Every section lowers the count of signing steps, which must end at 0. */
static int signing_sections(ZORV *p, create_state *st, sign_pass *pass)
{
    int steps = signing_steps(p);
    int sign = p->sig.sigfield.kind == 1 || p->sig.sigfield.kind == 2;
    if (sign) {
        if (signature_section(p, st, pass) < 0) return -1;
        steps--;
        if (sig_dss_step(p)) {
            if (dss_section(p, st, pass) < 0) return -1;
            steps--;
        }
    }
    if (p->sig.tsfield.kind == 3) {
        if (docts_section(p, st, pass, sign) < 0) return -1;
        steps--;
        if (p->sig.sp.ltv != 1) {
            if (dss_section(p, st, pass) < 0) return -1;
            steps--;
        }
    }
    if (steps != 0) vkc_assert_failed(p->core, "zvx_zorv", __LINE__);
    if (p->plan != NULL) qex_plan_set_mapid(p->plan, NULL, NULL);
    return 1;
}

/* The output is complete: a file is closed; in memory it waits for
 * ZORV_get_buffer. */
static void finish_signed_output(ZORV *p, create_state *st)
{
    p->outdoc_state = ZVX_OUT_WRITING;
    p->outdoc_input = st->doc;
    if (p->inmemory) {
        /* Nothing is left to copy: the object-stream channel is not
         * pushed again while the buffer is handed out. */
        p->cosmode = 0;
        return;
    }
    vkc_close_output(p->writer, 0);
    p->outfilename[0] = 0;
    zvx__close_output(p);
    p->outdoc_state = ZVX_OUT_COMPLETE;
}

/* The choice of the field to sign and the exclusion of old signature
 * values; the existing field's number, -1 none. */
static vkc_id find_sig_field(ZORV *p, create_state *st)
{
    vkc_id found = -1;
    if (excl_traverse_sigfield_tree(p, st->q, &found) > 0 || found >= 0) p->sigflags = 1;
    /* A new field takes the requested name as its partial name, and
     * periods separate the partial names of a fully qualified one: a name
     * with a period names an existing field or none. */
    const char *name = p->sig.outfieldname;
    if (found < 0 && p->sig.sigfield.kind != 0 && name != NULL && strchr(name, '.') != NULL)
        vkc_error(p->core, 5229, name, NULL, NULL, NULL);
    if (found >= 0)
        ZLOGG(p, 2, "\tSignature field \"%s\" found (id %lld)\n",
              p->sig.outfieldname != NULL ? p->sig.outfieldname : "", (long long)found);
    return found;
}

/* Fields that need appearances cannot be kept in a signed document:
 * refused, or given up with sacrifice fields (then 1). */
static int check_need_appearances(ZORV *p, create_state *st)
{
    vkc_core *core = p->core;
    qev *q = st->q;

    if (!qev_src_goto_path(q, "/Root/AcroForm/NeedAppearances") || qev_src_ctok(q) != QEV_T_TRUE)
        return 0;
    unsigned nf = (unsigned)qev_krux_getnum(st->pdoc->krux, "length:fields");
    unsigned ns = (unsigned)qev_krux_getnum(st->pdoc->krux, "length:signaturefields");
    if (nf <= ns) return 0;
    ZLOGG(p, 2, "\t%u non-signature form fields found\n", nf - ns);
    if (!p->sig.update && (st->sacrifice & ZVX_SACRIFICE_FIELDS)) {
        excl_traverse_field_tree(p, q);
        return 1;
    }
    /* a rewrite needs only the sacrifice */
    vkc_error(core, p->sig.update ? 5162 : 5164, NULL, NULL, NULL, NULL);
}

static void copy_input_byte(void *data, const void *bytes, size_t count)
{
    vkc_write((vkc_output *)data, bytes, (int64_t)count);
}

/* The next number of an update over the input (the writer's opaque is
 * the library object, whose plan reads the input). */
static vkc_id update_take_id(void *opaque)
{
    ZORV *p = (ZORV *)opaque;
    return qev_xref_take_id(p->plan->q);
}

/* The update road: the input's bytes unchanged, then the signature in an
 * incremental update section.  1, or -1 with the message set. */
static int sign_update(ZORV *p, create_state *st, const char *filename)
{
    vkc_core *core = p->core;
    qev *q = st->q;
    qev_props *props = st->pdoc->props;
    vkc_outctl *ctl = &p->outctl;
    int encrypted = props->encrypt_method > 0;

    ZLOGG(p, 0, "\tSigning in update mode\n");
    VKC_ASSERT(core, p->plan == NULL);
    p->plan = qex_plan_new(q);
    if (p->linearize || st->cert || st->optimize != 1) vkc_assert_failed(core, "zvx_zorv", __LINE__);
    vkc_cryptdata *cd = qev_src_get_cryptdata(q);
    if (cd != NULL) st->plainmeta = vkc_encrypt_get_plainmeta(cd);
    st->version = zvx_adjust_signed_pdfversion(p, st->version);

    boot_writer(p, st, filename);
    if (st->pdfx != 0) {
        if (encrypted) {
            vkc_set_errmsg(core, 5062, props->filename, NULL, NULL, NULL);
            return -1;
        }
        if (sig_visible(p)) {
            if (!(st->sacrifice & ZVX_SACRIFICE_PDFX)) vkc_error(core, 5167, NULL, NULL, NULL, NULL);
            ZLOGG(p, 0, "\tDropping PDF/X conformance because of visualization of signature\n");
            st->dropx = 1;
        }
    } else if (st->pdfa >= QEV_PDFA_1A && st->pdfa <= QEV_PDFA_3U) {
        if (encrypted) {
            vkc_set_errmsg(core, 5060, props->filename, NULL, NULL, NULL);
            return -1;
        }
        zvx_pdfa_visdoc_sacrifice(p, st);
        zvx_pdfa_sigsize_sacrifice(p, st, p->sig.sigfield.kind ? sig_reserved_size(p) : 0,
                                   p->sig.tsfield.kind ? p->sig.sp.timestampsize : 0);
    } else if (st->pdfua != 0 && encrypted && (props->permissions & 512) == 0) {
        vkc_set_errmsg(core, 5066, filename, NULL, NULL, NULL);
        return -1;
    }
    if (st->pdfua != 0 && sig_visible(p)) p->sig.fillexisting_in_effect = 1;
    check_docinfo_keys(p, st);

    if (props->metadata_id > 0 || qev_src_goto_path(q, "/Root/Metadata"))
        zvx_read_metadata(p, st->doc, &st->dropa, &st->dropx, &st->dropua);
    ctl->pdfa = st->pdfa;
    ctl->pdfx = st->pdfx;
    ctl->pdfua = st->pdfua;
    ctl->pdfvt = st->pdfvt;
    st->version = zvx_drop_oc_standards(p, st->doc, st->dropx, st->dropa, st->dropua, st->version);
    p->xmpmask = (st->dropx ? (VKC_XMP_MODE_PDFX | VKC_XMP_MODE_PDFVT) : 0) |
                 (st->dropa ? VKC_XMP_MODE_PDFA : 0) | (st->dropua ? VKC_XMP_MODE_PDFUA : 0);
    zvx_xmp_new_entries(p, st->doc);
    if (p->xmp_input == NULL) {
        p->xmp_input = p->xmp_new;
        qev_info_synchronize(q, p->info, p->xmp_input, VKC_XMP_ORIGIN_INPUT, QEV_INFO_SYNC_BOTH, 0);
    }
    if (st->metadata != NULL) {
        if (st->ndocinfo == 0) zvx_xmp_add_history(p, "managed");
        zvx_get_custom_metadata(p, st->doc, st->metadata, (st->sacrifice & ZVX_SACRIFICE_PDFA) != 0);
    }
    apply_docinfo(p, st);

    /* An attachments-only input unlocked with a password reads as such
     * whichever password it was; the decryption data say whether it was
     * the owner's. */
    if (props->attachments_only && props->access != QEV_ACCESS_MASTER &&
        (cd == NULL || !vkc_master_access(cd))) {
        vkc_set_errmsg(core, 5179, NULL, NULL, NULL, NULL);
        return -1;
    }
    sign_pass pass;
    memset(&pass, 0, sizeof pass);
    pass.mode = QEV_COPY_KEEP;
    pass.update = 1;
    pass.found = find_sig_field(p, st);
    dss_load_input(p, st, &pass.vri);

    ctl->filename = filename;
    ctl->id1source = qev_src_docid(q);
    /* Readers make the file key of standard security up to revision 4 from
     * the first /ID string of the last trailer, taken as empty when there
     * is none: the update of such an input without /ID writes an empty
     * first string, or the key of the whole file would change. */
    ctl->emptyid1 = cd != NULL && ctl->id1source == NULL && cd->revision >= 2 && cd->revision <= 4;
    ctl->limitcheck = st->limitcheck;
    /* New objects take numbers above every number the input holds or
     * declares, and none a reader of the output would not read.  The
     * input's reader gives them out: it numbers the kids written in place
     * that a lookup reaches while the update is written, and one source
     * keeps the two apart (run_rewrite forgets them when the job ends). */
    ctl->updatebase = qev_xref_free_end(q);
    ctl->allocid = update_take_id;
    ctl->numberend = QEV_XREF_MAXSIZE;
    if (ctl->updatebase >= ctl->numberend) {
        vkc_set_errmsg(core, 4241, filename, vkc_errprintf(core, "%lld", (long long) ctl->updatebase),
                       vkc_errprintf(core, "%lld", (long long) ctl->numberend - 1), NULL);
        return -1;
    }
    ctl->xrefstream = qev_xref_is_stream(q);
    ctl->flushstrategy = p->inmemory ? 0 : 1;
    ctl->userpassword = NULL;
    ctl->masterpassword = NULL;
    ctl->permissions = 0;
    ctl->algorithm = 0;
    p->plainmetadata = st->plainmeta;
    p->cosmode = 0;

    /* Never write over the file the input is read from. */
    if (!p->inmemory && output_is_open_input(p, filename)) {
        ZLOGG(p, 0, "\tOutput file '%s' is an open input document\n", filename);
        vkc_set_errmsg(core, 1012, "PDF ", filename, NULL, NULL);
        return -1;
    }
    if (!p->inmemory) {
        if (!vkc_open_pdffile(core, ctl)) return -1;
        snprintf(p->outfilename, sizeof p->outfilename, "%s", filename);
    }
    vkc_init_output(p, p->writer, st->version, ctl, cd);
    ZLOGG(p, 0, "\tCopying original file...\n");
    if (!qev_src_callback_copy(q, copy_input_byte, p->writer))
        vkc_error(core, 1926, "zvx_zorv", vkc_errprintf(core, "%d", __LINE__), NULL, NULL);
    check_need_appearances(p, st);

    if (props->metadata_id > 0) {
        p->metadata_id = props->metadata_id;
        p->metadata_gen = qev_xref_get_gen(q, props->metadata_id);
    } else if (p->xmp_input != NULL) {
        /* Numbered before the catalog, which names it. */
        p->metadata_id = vkc_alloc_id(p->writer);
        p->metadata_gen = 0;
    }
    if (props->info_id > 0) {
        p->info_id = props->info_id;
        p->info_gen = qev_xref_get_gen(q, props->info_id);
    }
    p->root_id = props->root_id;
    p->root_gen = qev_xref_get_gen(q, props->root_id);
    p->outdoc_state = ZVX_OUT_WRITING;
    p->outdoc_input = st->doc;
    pass.prev = props->xrefoffset;

    if (signing_sections(p, st, &pass) < 0) return -1;
    finish_signed_output(p, st);
    return 1;
}

/* The signature in a full rewrite: the field and dictionary first, then
 * the catalog and every object reachable from it. */
static int sign_rewrite(ZORV *p, create_state *st)
{
    sign_pass pass;

    memset(&pass, 0, sizeof pass);
    qev_src_loc_reset(&pass.vri);
    pass.mode = QEV_COPY_RENUMBER;
    pass.update = 0;
    pass.prev = -1;
    pass.found = find_sig_field(p, st);
    p->outdoc_state = ZVX_OUT_WRITING;
    p->outdoc_input = st->doc;
    if (signing_sections(p, st, &pass) < 0) return -1;
    finish_signed_output(p, st);
    return 1;
}

/* A ready signer: its state and the refusals of damaged and XFA inputs.
 * 1, or -1 with the message set. */
static int check_signer(ZORV *p, create_state *st)
{
    vkc_core *core = p->core;
    qev_props *props = st->pdoc->props;

    p->sig.sp.state = 2;
    if (p->sig.update && (props->repaired || props->header_offset_nonzero)) {
        vkc_set_errmsg(core, 5165, props->filename,
                       props->repaired ? "invalid xref table" : "garbage at the beginning", NULL,
                       NULL);
        return -1;
    }
    if (props->xfa != 0) {
        vkc_set_errmsg(core, 5198, props->filename, NULL, NULL, NULL);
        return -1;
    }
    return 1;
}

/* The ESIC extension level of the input and of the output. */
static void decide_esic(ZORV *p, create_state *st)
{
    qev_krux *k = st->pdoc->krux;
    int input = 0;
    const char *base = NULL;
    int level = 0;
    if (qev_krux_getnum(k, "type:/Root/Extensions/ESIC/BaseVersion") == KRUX_T_NAME) {
        base = qev_krux_lookup_str(k, "/Root/Extensions/ESIC/BaseVersion");
        if (qev_krux_getnum(k, "type:/Root/Extensions/ESIC/ExtensionLevel") == KRUX_T_NUMBER)
            level = (int)qev_krux_getnum(k, "/Root/Extensions/ESIC/ExtensionLevel");
    }
    if (base != NULL) {
        vkc_compatibility v = vkc_set_fullversion(base, level);
        if (v == 171 || v == 172) {
            input = v;
            ZLOGG(p, 0, "\tESIC extension level of input document: %d\n", v);
        } else {
            ZLOGG(p, 0, "\tESIC extension level of input document is invalid: %d\n", v);
        }
    }
    int update = p->sig.update;
    if (p->sig.sp.sigtype == 2 || (update && input == 172))
        p->sig.esic = 172;
    else if (p->sig.sp.dss || p->sig.tsfield.kind == 3 || (update && input == 171))
        p->sig.esic = 171;
    else
        p->sig.esic = 0;
}

/* Per-output state of the signature fields: the requested name, the
 * rectangle and page of the signature field. */
static void reset_sig_fields(ZORV *p)
{
    zvx_sigopts *s = &p->sig;
    zvx_init_outdoc_doc_sigparms(p);
    zvx_init_outdoc_sig_sigparms(&s->sigfield);
    zvx_init_outdoc_sig_sigparms(&s->tsfield);
    if (s->fieldname != NULL && s->fieldname[0] != 0)
        s->outfieldname = vkc_strdup(p->core, s->fieldname);
    for (int i = 0; i < 4; i++) s->sigfield.rect[i] = s->rect[i];
    s->sigfield.page = s->page > 0 ? s->page : 1;
    s->update = s->signer_ready && s->update_requested;
    s->esic = 0;
}

/* The rewrite road after the preparation; 1 or -1.  Exceptions pass. */
static int rewrite(ZORV *p, create_state *st, const char *filename)
{
    ZLOGG(p, 0, "\tRewriting document\n");
    if (check_attachments(p, st) < 0) return -1;
    /* Duplicates are redirected before the plan numbers any object. */
    if (st->optimize != 1 && !p->linearize) qev_optimize(st->q, st->optimize, 0);
    VKC_ASSERT(p->core, p->plan == NULL);
    p->plan = qex_plan_new(st->q);

    if (decide_encryption(p, st, filename) < 0) return -1;
    if (p->sig.signer_ready) st->version = zvx_adjust_signed_pdfversion(p, st->version);
    boot_writer(p, st, filename);
    fill_control_record(p, st, filename);
    if (decide_conformance(p, st, filename) < 0) return -1;
    if (p->sig.signer_ready && signing_conformance(p, st) < 0) return -1;
    check_docinfo_keys(p, st);
    settle_metadata(p, st);
    apply_docinfo(p, st);
    if (p->sig.signer_ready) {
        /* Old signature values go; the field to sign is chosen below. */
        check_need_appearances(p, st);
        if (st->pdoc->props->attachments_only && (st->sacrifice & ZVX_SACRIFICE_ENCATTACH))
            exclude_embedded_files(st->q);
    } else {
        apply_sacrifices(p, st);
    }

    /* Never write over the file an open input document is read from. */
    if (!p->inmemory && output_is_open_input(p, filename)) {
        ZLOGG(p, 0, "\tOutput file '%s' is an open input document\n", filename);
        vkc_set_errmsg(p->core, 1012, "PDF ", filename, NULL, NULL);
        return -1;
    }
    if (p->linearize) return write_linearized(p, st);
    return write_plain(p, st, filename);
}

/* The first value of a string option as given (owned by the list). */
static char *string_option(vkc_resopt *opts, const char *name, int *given)
{
    char **values = NULL;
    *given = vkc_get_optvalues(name, opts, NULL, &values) > 0;
    return *given && values != NULL ? values[0] : NULL;
}

/* The rewrite under its own try level: its failures (other than memory
 * and interruption) become a soft -1 with the message kept. */
static int run_rewrite(ZORV *p, create_state *st, const char *filename)
{
    vkc_core *core = p->core;
    volatile int result = -1;

    VKC_TRY(core)
    {
        if (p->sig.signer_ready && p->sig.update)
            result = sign_update(p, st, filename);
        else
            result = rewrite(p, st, filename);
    }
    /* whatever the outcome, the reader numbers what it reads from here on
     * as if no update had taken numbers, so a job never moves the numbers
     * of a later one */
    int failed = VKC_CATCH(core);
    if (st->q != NULL) qev_xref_take_reset(st->q);
    if (failed) {
        if (vkc_needs_rethrow(core)) vkc_rethrow(core);
        result = -1;
    }
    return result;
}

/* Preparation steps after the option list is parsed; then the rewrite.
 * 1, or -1 with the message recorded. */
static int prepare(ZORV *p, create_state *st, vkc_resopt *opts, const char *filename,
                   int has_user, int has_master)
{
    vkc_core *core = p->core;
    int encryption = 0, linearize = 0, emitdocinfo = 0, flush = 0;

    int algo = security_decision(p, st, has_user, has_master);
    if (algo < 0) return -1;
    st->algorithm = algo;
    if (vkc_get_optvalues("encryption", opts, &encryption, NULL) > 0) {
        st->algorithm = encryption;
        const char *text = vkc_errprintf(core, "encryption=%s",
                                         vkc_get_keyword(encryption, zvx_encrypt_keylist));
        if (st->cert && encryption != 6 && encryption != 10) {
            vkc_set_errmsg(core, 5206, text, NULL, NULL, NULL);
            return -1;
        }
        if (!st->cert && encryption != 4 && encryption != 11) {
            vkc_set_errmsg(core, 5208, text, NULL, NULL, NULL);
            return -1;
        }
    }
    if (has_user || has_master || st->cert) p->sig.update = 0;
    if (p->sig.signer_ready && check_signer(p, st) < 0) return -1;

    if (st->pdoc->props->version > st->version) st->version = st->pdoc->props->version;
    st->version = vkc_to_supported_version(st->version);
    ZLOGG(p, 2, "\tOutput document \"%s\" with PDF version %s\n", filename,
          vkc_get_pdf_fullversion(st->version));
    p->xmppolicy = st->pdoc->xmppolicy;

    st->limitcheck = 1;
    vkc_get_optvalues("limitcheck", opts, &st->limitcheck, NULL);
    vkc_get_optvalues("flush", opts, &flush, NULL);
    st->objectstreams = 3;
    vkc_get_optvalues("objectstreams", opts, &st->objectstreams, NULL);
    vkc_get_optvalues("linearize", opts, &linearize, NULL);
    st->optimize = 1;
    if (vkc_get_optvalues("optimize", opts, &st->optimize, NULL) > 0) {
        if (st->optimize != 1) st->optimize &= ~1;
    }
    if (st->permissions & OPT_PERMISSIONS_PLAINMETA) {
        st->plainmeta = 1;
        st->permissions &= ~OPT_PERMISSIONS_PLAINMETA;
    }
    vkc_get_optvalues("sacrifice", opts, &st->sacrifice, NULL);
    {
        int given = 0;
        st->tempdirname = string_option(opts, "tempdirname", &given);
    }
    p->linearize = linearize;
    p->inmemory = filename[0] == 0;
    p->flush = flush;
    if (linearize || flush) st->objectstreams = 0;

    if (st->pdoc->props->version >= 200) {
        vkc_get_optvalues("emitdocinfo", opts, &emitdocinfo, NULL);
        p->emitdocinfo = emitdocinfo;
    }
    if (vkc_get_optvalues("metadata", opts, NULL, NULL) > 0) {
        char **values = NULL;
        if (linearize) vkc_error(core, 1450, "metadata", "linearize", NULL, NULL);
        vkc_get_optvalues("metadata", opts, NULL, &values);
        st->metadata = values != NULL ? values[0] : NULL;
    }
    if (p->sig.signer_ready) {
        if (linearize) vkc_error(core, 1450, "sign", "linearize", NULL, NULL);
        if (p->sig.update && st->optimize != 1)
            vkc_error(core, 1450, "update=true", "optimize", NULL, NULL);
        if (p->sig.update) st->objectstreams = qev_xref_is_stream(st->q) ? st->objectstreams : 0;
    }
    if (flush != 0 && linearize) {
        vkc_set_errmsg(core, 5154, vkc_get_keyword(flush, flush_keylist), NULL, NULL, NULL);
        return -1;
    }
    if (flush != 0 && p->sig.signer_ready) {
        vkc_set_errmsg(core, 5166, vkc_get_keyword(flush, flush_keylist), NULL, NULL, NULL);
        return -1;
    }

    /* Access to the input */
    int mode = qev_krux_get_mode(st->pdoc->krux);
    if (mode == KRUX_MODE_MINIMUM) {
        vkc_set_errmsg(core, 5050, st->pdoc->props->filename, NULL, NULL, NULL);
        return -1;
    }
    if (mode == KRUX_MODE_RESTRICTED && !st->pdoc->kctl.shrug &&
        !(p->sig.signer_ready && p->sig.update && (st->pdoc->props->permissions & 256))) {
        vkc_set_errmsg(core, 5051, st->pdoc->props->filename, NULL, NULL, NULL);
        return -1;
    }

    if (p->sig.signer_ready) decide_esic(p, st);

    /* Existing signatures would be broken by a rewrite; an update keeps
     * them, unless a certification allows no changes at all. */
    int sigs = existing_signatures(st->pdoc);
    if (sigs == 2 && p->sig.signer_ready && p->sig.update) {
        if (!(st->sacrifice & ZVX_SACRIFICE_SIGNATURES)) {
            vkc_set_errmsg(core, 5181, st->pdoc->props->filename, NULL, NULL, NULL);
            return -1;
        }
        p->sig.update = 0;
    }
    if (p->sig.signer_ready && p->sig.update) sigs = 0;
    if (sigs != 0 && !(st->sacrifice & ZVX_SACRIFICE_SIGNATURES)) {
        vkc_set_errmsg(core, sigs == 2 ? 5181 : 5176, st->pdoc->props->filename, NULL, NULL,
                       NULL);
        return -1;
    }

    st->docinfo = NULL;
    st->ndocinfo = vkc_get_optvalues("docinfo", opts, NULL, &st->docinfo);

    st->pdfa = st->pdoc->pdfa;
    st->pdfx = st->pdoc->pdfx;
    st->pdfua = st->pdoc->pdfua;
    st->pdfvt = st->pdoc->pdfvt;

    return run_rewrite(p, st, filename);
}

/* The worker after the file name is converted; 1 or -1. */
static int create_worker(ZORV *p, const char *filename, const char *optlist)
{
    vkc_core *core = p->core;
    create_state st;
    vkc_resopt *opts;
    int has_user = 0, has_master = 0;
    volatile int result = -1;

    memset(&st, 0, sizeof st);
    if (p->sig.sp.state == 3) {
        vkc_set_errmsg(core, 5228, NULL, NULL, NULL, NULL);
        return -1;
    }
    p->root_id = p->metadata_id = p->info_id = p->outlines_id = -1;
    p->root_gen = p->metadata_gen = p->info_gen = 0;
    p->sigflags = 0;
    p->emitdocinfo = 1;
    zvx__close_output(p);
    p->outdoc_state = ZVX_OUT_NONE;
    p->outdoc_input = -1;
    p->outfilename[0] = 0;
    p->flush = 0;
    p->cosmode = 0;
    p->linearize = 0;
    reset_sig_fields(p);
    /* Fresh DSS maps, document OCSP list and pending objects. */
    ds_doc_cleanup_sigparms(&p->sig.sp);
    ds_doc_init_sigparms(core, &p->sig.sp);

    st.version = 160;
    st.cert = p->certsec != NULL && cu_cs_certsec_active(p->certsec, &st.version);
    if (st.cert) {
        if (cu_cs_recipient_count(p->certsec) == 0) {
            vkc_set_errmsg(core, 5212, filename, NULL, NULL, NULL);
            return -1;
        }
        cu_cs_freeze_recipient_list(p->cu, p->certsec);
    }

    opts = vkc_parse_optionlist(core, optlist, zvx_create_document_options, 1);
    vkc_get_optvalues("input", opts, &st.doc, NULL);
    st.pdoc = zvx_check_dochandle(p, st.doc);
    st.q = st.pdoc->reader;
    vkc_init_outctl(&p->outctl);
    ZLOGG(p, 2, "\tInput document %d found\n", st.doc + (core->hastobepos ? 1 : 0));

    /* The passwords stay in the option list, which is wiped and freed at
     * the end of the call. */
    st.userpw = string_option(opts, "userpassword", &has_user);
    st.masterpw = string_option(opts, "masterpassword", &has_master);
    if (st.userpw != NULL && st.userpw[0] == 0) st.userpw = NULL;
    if (st.masterpw != NULL && st.masterpw[0] == 0) st.masterpw = NULL;
    st.has_permissions = vkc_get_optvalues("permissions", opts, &st.permissions, NULL) > 0;

    VKC_TRY(core) { result = prepare(p, &st, opts, filename, has_user, has_master); }
    if (VKC_CATCH(core)) {
        wipe(st.userpw);
        wipe(st.masterpw);
        p->outctl.userpassword = NULL;
        p->outctl.masterpassword = NULL;
        vkc_cleanup_optionlist(core, opts);
        vkc_rethrow(core);
    }
    wipe(st.userpw);
    wipe(st.masterpw);
    p->outctl.userpassword = NULL;
    p->outctl.masterpassword = NULL;
    vkc_cleanup_optionlist(core, opts);
    return result;
}

int zvx__create_document(ZORV *p, const char *filename, int len, const char *optlist)
{
    vkc_core *core = p->core;
    const char *volatile name = "";
    volatile int result = -1;

    p->outfilename[0] = 0;
    if (filename != NULL) name = vkc_convert_filename_param(core, filename, len, 0);
    VKC_TRY(core) { result = create_worker(p, name, optlist); }
    if (VKC_CATCH(core)) {
        zvx_cleanup_output_file(p);
        vkc_rethrow(core);
    }
    if (result == -1) {
        if (!p->inmemory && p->outfilename[0] != 0)
            close_and_remove(p);
        else
            zvx__close_output(p);
        p->outdoc_state = ZVX_OUT_NONE;
        p->outdoc_input = -1;
    }
    return result;
}
