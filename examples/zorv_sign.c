/* Example host: signs a PDF with a PKCS#12 file or a PKCS#11 token and says
 * what it did.
 *
 *     zorv_sign [flags] input.pdf output.pdf
 *
 *     -p12 FILE           the signer's PKCS#12 file (digital ID, engine builtin)
 *     -pkcs11 MODULE      a PKCS#11 module library instead (engine pkcs#11) ...
 *     -label LABEL        ... and the label of the signer's objects on the token
 *     -password PW        password of the PKCS#12 file or PIN of the token
 *     -passwordfile FILE  a file whose first line is the password or PIN
 *     -tsa URL            time-stamp authority for a signature time stamp
 *     -sigtype cms|cades  adbe.pkcs7.detached or ETSI.CAdES.detached (default cades)
 *     -ltv none|try|full  long-term validation data (default try)
 *     -name NAME          name of the signature field
 *     -page N             page of the field (default 1)
 *     -rect "llx lly urx ury"  a visible field (default: invisible)
 *     -visdoc FILE        a PDF whose first page is the field's appearance
 *     -s "options"        further signature options (ZORV_prepare_signature)
 *     -c "options"        further create options (ZORV_create_document)
 *     -o "options"        open options of the input
 *
 * e.g. zorv_sign -p12 id.p12 -passwordfile id.pwd -tsa http://tsa.example/
 *      in.pdf signed.pdf.
 * The flags make the signature option list; -s, -c and -o lists come after
 * the options the flags make, so they can change them.  The password never
 * appears in what the program prints.
 *
 * Afterwards the program reads the output back (object queries) and prints
 * for every signature field signed by this run: its name, kind and
 * SubFilter, the bytes reserved for the signature and the bytes its DER
 * uses, and whether a time stamp is in it; then whether validation data
 * were added: certificates, OCSP responses and CRLs that the document
 * security store (/DSS) holds beyond those of the input, or revocation
 * data inside the signature.
 * Every library error is printed as one line with its number. */
/* The host itself uses POSIX calls (fseeko); the library header needs no
 * feature macro. */
#define _POSIX_C_SOURCE 200809L

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "zorv_host.h"
#include "zorvlib.h"

/* Object identifiers as they appear in DER: the time-stamp token attribute
 * (1.2.840.113549.1.9.16.2.14) and the revocation data attribute of
 * adbe.pkcs7 signatures (1.2.840.113583.1.1.8). */
static const unsigned char oid_timestamp[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                              0x01, 0x09, 0x10, 0x02, 0x0E};
static const unsigned char oid_revocation[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x2F,
                                               0x01, 0x01, 0x08};

#define MAX_FIELDS 64

static void wipe_free(char *s)
{
    if (s == NULL) return;
    memset(s, 0, strlen(s));
    free(s);
}

/* ---- reading the result back ---------------------------------------- */

typedef struct sigfield_s {
    char name[256];
    char kind[32];      /* approval, certification, doctimestamp, none */
    char subfilter[64];
    double byterange[4];
} sigfield;

/* Whether the object the path names exists and has the type. */
static int is_type(ZORV *p, int doc, const char *type, const char *path, int i)
{
    const char *t = ZORV_krux_get_string(p, doc, path, i);
    return t != NULL && strcmp(t, type) == 0;
}

/* The signature fields of a document opened with the open options, NULL
 * on failure; *count gets their number. */
static sigfield *read_fields(const char *filename, const char *openopts, int *count)
{
    ZORV *p = ZORV_new();
    if (p == NULL) return NULL;
    sigfield *volatile fields = NULL;
    volatile int n = 0;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, filename, 0, openopts);
        if (doc == -1) {
            zorv_host_print_error("zorv_sign", p);
        } else {
            int total = (int)ZORV_krux_get_number(p, doc, "length:signaturefields");
            if (total > MAX_FIELDS) total = MAX_FIELDS;
            fields = (sigfield *)calloc(total > 0 ? (size_t)total : 1, sizeof(sigfield));
            for (int i = 0; fields != NULL && i < total; i++) {
                sigfield *f = &fields[i];
                const char *s = ZORV_krux_get_string(p, doc, "signaturefields[%d]/fullname", i);
                snprintf(f->name, sizeof f->name, "%s", s != NULL ? s : "");
                s = ZORV_krux_get_string(p, doc, "signaturefields[%d]/sigtype", i);
                snprintf(f->kind, sizeof f->kind, "%s", s != NULL ? s : "");
                /* A signature of another producer may lack /SubFilter or
                 * /ByteRange: asking for a missing object raises. */
                if (strcmp(f->kind, "none") != 0) {
                    if (is_type(p, doc, "name", "type:signaturefields[%d]/V/SubFilter", i)) {
                        s = ZORV_krux_get_string(p, doc, "signaturefields[%d]/V/SubFilter", i);
                        snprintf(f->subfilter, sizeof f->subfilter, "%s", s != NULL ? s : "");
                    }
                    if (is_type(p, doc, "array", "type:signaturefields[%d]/V/ByteRange", i))
                        for (int k = 0; k < 4; k++)
                            f->byterange[k] =
                                ZORV_krux_get_number(p, doc, "signaturefields[%d]/V/ByteRange[%d]", i, k);
                }
                n = i + 1;
            }
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p)
    {
        zorv_host_print_error("zorv_sign", p);
    }
    ZORV_delete(p);
    *count = n;
    return fields;
}

/* The validation data of the document security store: counts of /Certs,
 * /OCSPs and /CRLs; 0 when the document has no store. */
static int read_dss(const char *filename, const char *openopts, int counts[3])
{
    static const char *const keys[3] = {"Certs", "OCSPs", "CRLs"};
    ZORV *p = ZORV_new();
    if (p == NULL) return 0;
    volatile int found = 0;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, filename, 0, openopts);
        if (doc != -1) {
            const char *type = ZORV_krux_get_string(p, doc, "type:/Root/DSS");
            if (type != NULL && strcmp(type, "dict") == 0) {
                found = 1;
                for (int k = 0; k < 3; k++) {
                    const char *t = ZORV_krux_get_string(p, doc, "type:/Root/DSS/%s", keys[k]);
                    counts[k] = t != NULL && strcmp(t, "array") == 0
                                    ? (int)ZORV_krux_get_number(p, doc, "length:/Root/DSS/%s", keys[k])
                                    : 0;
                }
            }
            ZORV_close_document(p, doc, "");
        }
    }
    ZORV_CATCH(p)
    {
        zorv_host_print_error("zorv_sign", p);
    }
    ZORV_delete(p);
    return found;
}

static int hexval(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The signature's /Contents, read from the file between the byte ranges
 * (a hexadecimal string in angle brackets): its bytes into a new buffer,
 * their number into *reserved; NULL on failure. */
static unsigned char *read_contents(const char *filename, const sigfield *f, long *reserved)
{
    long start = (long)f->byterange[1], end = (long)f->byterange[2];
    if (start <= 0 || end <= start + 2) return NULL;
    FILE *fp = fopen(filename, "rb");
    if (fp == NULL) return NULL;
    long hexlen = end - start - 2;
    unsigned char *bytes = (unsigned char *)malloc((size_t)hexlen / 2 + 1);
    long n = 0;
    int hi = -1, c;
    if (bytes != NULL && fseeko(fp, (off_t)start, SEEK_SET) == 0 && fgetc(fp) == '<') {
        for (long i = 0; i < hexlen && (c = fgetc(fp)) != EOF; i++) {
            int v = hexval(c);
            if (v < 0) continue;
            if (hi < 0) {
                hi = v;
            } else {
                bytes[n++] = (unsigned char)(hi * 16 + v);
                hi = -1;
            }
        }
    }
    fclose(fp);
    *reserved = n;
    if (n == 0) {
        free(bytes);
        return NULL;
    }
    return bytes;
}

/* The length of the DER object at the start of the buffer (header
 * included), 0 when it is none. */
static long der_length(const unsigned char *b, long size)
{
    if (size < 2 || b[0] != 0x30) return 0;
    if (b[1] < 0x80) return 2 + b[1] <= size ? 2 + b[1] : 0;
    int k = b[1] & 0x7F;
    if (k == 0 || k > 4 || 2 + k > size) return 0;
    long len = 0;
    for (int i = 0; i < k; i++) len = len * 256 + b[2 + i];
    return 2 + k + len <= size ? 2 + k + len : 0;
}

static int contains(const unsigned char *b, long size, const unsigned char *what, long len)
{
    for (long i = 0; i + len <= size; i++)
        if (memcmp(b + i, what, (size_t)len) == 0) return 1;
    return 0;
}

/* Whether the input had a signed field of this name. */
static int was_signed(const sigfield *before, int nbefore, const char *name)
{
    for (int i = 0; i < nbefore; i++)
        if (strcmp(before[i].kind, "none") != 0 && strcmp(before[i].name, name) == 0) return 1;
    return 0;
}

/* Prints what signing added; 0 when the output holds no new signature.
 * Both documents open with the input's open options (a signed encrypted
 * input stays encrypted). */
static int report(const char *input, const char *output, const char *openopts)
{
    int nbefore = 0, nafter = 0, signed_now = 0, revocation_in_cms = 0;
    sigfield *before = read_fields(input, openopts, &nbefore);
    sigfield *after = read_fields(output, openopts, &nafter);
    if (after == NULL) {
        free(before);
        return 0;
    }
    printf("signed:     %s\n", output);
    for (int i = 0; i < nafter; i++) {
        const sigfield *f = &after[i];
        if (strcmp(f->kind, "none") == 0 || was_signed(before, nbefore, f->name)) continue;
        signed_now++;
        long reserved = 0;
        unsigned char *der = read_contents(output, f, &reserved);
        long used = der != NULL ? der_length(der, reserved) : 0;
        int doctimestamp = strcmp(f->subfilter, "ETSI.RFC3161") == 0;
        printf("field:      %s (%s)\n", f->name, f->kind);
        printf("type:       %s\n", f->subfilter);
        printf("contents:   %ld bytes reserved, %ld used\n", reserved, used);
        if (doctimestamp)
            printf("time stamp: the field is a document time stamp\n");
        else
            printf("time stamp: %s\n",
                   der != NULL && contains(der, used, oid_timestamp, sizeof oid_timestamp) ? "added" : "none");
        if (der != NULL && contains(der, used, oid_revocation, sizeof oid_revocation)) revocation_in_cms = 1;
        free(der);
    }
    int was[3] = {0, 0, 0}, now[3] = {0, 0, 0};
    read_dss(input, openopts, was);
    if (read_dss(output, openopts, now) && (now[0] > was[0] || now[1] > was[1] || now[2] > was[2]))
        printf("validation data: added to the document security store: %d certificates, %d OCSP responses, "
               "%d CRLs\n",
               now[0] - was[0], now[1] - was[1], now[2] - was[2]);
    else if (!revocation_in_cms)
        printf("validation data: none added\n");
    if (revocation_in_cms) printf("validation data: revocation data in the signature\n");
    free(before);
    free(after);
    return signed_now;
}

/* ---- signing -------------------------------------------------------- */

typedef struct args_s {
    const char *input, *output;
    const char *p12, *pkcs11, *label;
    const char *password, *passwordfile;
    const char *tsa, *sigtype, *ltv;
    const char *name, *page, *rect, *visdoc;
    const char *sigopts, *createopts, *openopts;
} args;

/* The signature option list the flags make (holds the password). */
static char *signature_options(const args *a)
{
    char *id = a->pkcs11 != NULL
                   ? zorv_host_join("engine=pkcs#11 digitalid={filename={", a->pkcs11, "}",
                          a->label != NULL ? " label={" : "", a->label != NULL ? a->label : "",
                          a->label != NULL ? "}" : "", "}", (const char *)NULL)
                   : zorv_host_join("digitalid={filename={", a->p12, "}}", (const char *)NULL);
    char *field = zorv_host_join("field={", a->name != NULL ? "name={" : "", a->name != NULL ? a->name : "",
                       a->name != NULL ? "} " : "", "page=", a->page != NULL ? a->page : "1",
                       a->rect != NULL ? " rect={" : "", a->rect != NULL ? a->rect : "", a->rect != NULL ? "}" : "",
                       "}", (const char *)NULL);
    char *r = NULL;
    if (id != NULL && field != NULL)
        r = zorv_host_join(id, " ", field,
                 a->password != NULL ? " password={" : " passwordfile={",
                 a->password != NULL ? a->password : a->passwordfile, "}",
                 a->tsa != NULL ? " timestamp={source={url={" : "", a->tsa != NULL ? a->tsa : "",
                 a->tsa != NULL ? "}}}" : "",
                 a->sigtype != NULL ? " sigtype=" : "", a->sigtype != NULL ? a->sigtype : "",
                 a->ltv != NULL ? " ltv=" : "", a->ltv != NULL ? a->ltv : "",
                 " ", a->sigopts != NULL ? a->sigopts : "", (const char *)NULL);
    free(id);
    free(field);
    return r;
}

static int sign(const args *a, const char *sigopts)
{
    ZORV *p = ZORV_new();
    if (p == NULL) {
        fprintf(stderr, "zorv_sign: could not create the library object\n");
        return 1;
    }
    volatile int status = 1;
    /* Set inside the try block, freed after it: volatile. */
    char *volatile create = NULL;
    ZORV_TRY(p)
    {
        int doc = -1, vis = -1;
        if (sigopts == NULL) {
            fprintf(stderr, "zorv_sign: out of memory\n");
        } else if ((doc = ZORV_open_document(p, a->input, 0, a->openopts)) == -1) {
            zorv_host_print_error("zorv_sign", p);
        } else if (a->visdoc != NULL && (vis = ZORV_open_document(p, a->visdoc, 0, "visdoc=true")) == -1) {
            zorv_host_print_error("zorv_sign", p);
        } else if (ZORV_prepare_signature(p, sigopts) != 1) {
            zorv_host_print_error("zorv_sign", p);
        } else {
            char number[32];
            sprintf(number, "%d", doc);
            create = zorv_host_join("input=", number, " ", a->createopts, (const char *)NULL);
            if (create == NULL)
                fprintf(stderr, "zorv_sign: out of memory\n");
            else if (ZORV_create_document(p, a->output, 0, create) != 1)
                zorv_host_print_error("zorv_sign", p);
            else
                status = 0;
        }
        if (vis != -1) ZORV_close_document(p, vis, "");
        if (doc != -1) ZORV_close_document(p, doc, "");
    }
    ZORV_CATCH(p)
    {
        zorv_host_print_error("zorv_sign", p);
        status = 1;
    }
    free(create);
    ZORV_delete(p);
    if (status == 0 && report(a->input, a->output, a->openopts) == 0) {
        fprintf(stderr, "zorv_sign: the output holds no new signature\n");
        status = 1;
    }
    return status;
}

static void usage(const char *name)
{
    fprintf(stderr,
            "usage: %s (-p12 FILE | -pkcs11 MODULE [-label LABEL]) (-password PW | -passwordfile FILE)\n"
            "       [-tsa URL] [-sigtype cms|cades] [-ltv none|try|full] [-name NAME] [-page N]\n"
            "       [-rect \"llx lly urx ury\"] [-visdoc FILE] [-s \"signature options\"]\n"
            "       [-c \"create options\"] [-o \"open options\"] input.pdf output.pdf\n",
            name);
}

int main(int argc, char **argv)
{
    static const struct {
        const char *flag;
        size_t offset;
    } flags[] = {
        {"-p12", offsetof(args, p12)},         {"-pkcs11", offsetof(args, pkcs11)},
        {"-label", offsetof(args, label)},     {"-password", offsetof(args, password)},
        {"-passwordfile", offsetof(args, passwordfile)},
        {"-tsa", offsetof(args, tsa)},         {"-sigtype", offsetof(args, sigtype)},
        {"-ltv", offsetof(args, ltv)},         {"-name", offsetof(args, name)},
        {"-page", offsetof(args, page)},       {"-rect", offsetof(args, rect)},
        {"-visdoc", offsetof(args, visdoc)},   {"-s", offsetof(args, sigopts)},
        {"-c", offsetof(args, createopts)},    {"-o", offsetof(args, openopts)},
    };
    args a;
    memset(&a, 0, sizeof a);
    a.createopts = "";
    a.openopts = "";
    int nfiles = 0;
    for (int i = 1; i < argc; i++) {
        size_t k, nflags = sizeof flags / sizeof flags[0];
        for (k = 0; k < nflags; k++)
            if (strcmp(argv[i], flags[k].flag) == 0) break;
        if (k < nflags && i + 1 < argc) {
            *(const char **)((char *)&a + flags[k].offset) = argv[++i];
        } else if (argv[i][0] == '-' || nfiles == 2) {
            usage(argv[0]);
            return 2;
        } else if (nfiles++ == 0) {
            a.input = argv[i];
        } else {
            a.output = argv[i];
        }
    }
    if (nfiles != 2 || (a.p12 == NULL) == (a.pkcs11 == NULL) || (a.label != NULL && a.pkcs11 == NULL) ||
        (a.password == NULL) == (a.passwordfile == NULL)) {
        usage(argv[0]);
        return 2;
    }
    char *sigopts = signature_options(&a);
    int status = sign(&a, sigopts);
    wipe_free(sigopts);
    return status;
}
