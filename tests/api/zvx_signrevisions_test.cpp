/* Signed revisions through the exported functions, with a root, an
 * intermediate CA and a signer made by the openssl tool: PKCS#12 files in
 * the modern and the legacy format, with and without their chain; a file
 * signed twice, whose update sections write only what a signing update
 * needs; an input security store whose entries are references; the chain
 * of a CAdES signature where no security store holds it; encrypted inputs
 * without /ID, whose file key an update must keep.  Judged by openssl
 * cms -verify over the byte ranges (only the root trusted), pdfsig, qpdf
 * --check and the objects of each update section. */
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "zorvlib.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "api/zvx_revisions.h"
#include "api/zvx_signer_fixture.h"

namespace {

const char kPassword[] = "s3cret";

struct Pki {
    std::string dir; /* ends in a slash */
    bool ok = false;
    std::string error;
};

bool tool(Pki *k, const std::string &args)
{
    std::string out;
    int rc = zt::run_rc("cd " + zt::quote(k->dir) + " && (openssl " + args + " 2>&1)", &out);
    if (rc != 0) k->error = "openssl " + args + ": " + out;
    return rc == 0;
}

/* Root, intermediate and signer (RSA); PKCS#12 files modern.p12 and
 * legacy.p12 with intermediate and root, modern-alone.p12 and
 * legacy-alone.p12 without; the root's DER CRL. Made once, removed at exit. */
const Pki &pki()
{
    static Pki k;
    static bool made = false;
    if (made) return k;
    made = true;
    k.dir = zt::make_tmpdir("/tmp/zvxsigrev") + "/";
    static std::string rmdir = k.dir;
    atexit([] { zt::run_rc("rm -rf " + zt::quote(rmdir)); });
    zt::spit(k.dir + "ext.cnf", "[ ca ]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
                                "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
                                "[ signer ]\nbasicConstraints = CA:FALSE\n"
                                "keyUsage = critical, digitalSignature, nonRepudiation\n"
                                "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n");
    zt::spit(k.dir + "crl.cnf", "[ ca ]\ndefault_ca = d\n[ d ]\ndatabase = index.txt\ndefault_md = sha256\n"
                                "crlnumber = crlnumber\n");
    zt::spit(k.dir + "index.txt", "");
    zt::spit(k.dir + "crlnumber", "01\n");
    const std::string pass = std::string(" -passout pass:") + kPassword;
    k.ok = tool(&k, "req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 "
                    "-subj /CN=Revision\\ Root -addext basicConstraints=critical,CA:TRUE "
                    "-addext keyUsage=critical,keyCertSign,cRLSign") &&
           tool(&k, "req -new -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj /CN=Revision\\ Inter") &&
           tool(&k, "x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30 -extfile ext.cnf "
                    "-extensions ca -out inter.pem") &&
           tool(&k, "req -new -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj /CN=Revision\\ Signer") &&
           tool(&k, "x509 -req -in signer.csr -CA inter.pem -CAkey inter.key -set_serial 3 -days 30 -extfile ext.cnf "
                    "-extensions signer -out signer.pem") &&
           zt::run_rc("cd " + zt::quote(k.dir) + " && cat inter.pem root.pem > chain.pem") == 0 &&
           tool(&k, "pkcs12 -export -inkey signer.key -in signer.pem -certfile chain.pem -out modern.p12" + pass) &&
           tool(&k, "pkcs12 -export -legacy -inkey signer.key -in signer.pem -certfile chain.pem -out legacy.p12" + pass) &&
           tool(&k, "pkcs12 -export -inkey signer.key -in signer.pem -out modern-alone.p12" + pass) &&
           tool(&k, "pkcs12 -export -legacy -inkey signer.key -in signer.pem -out legacy-alone.p12" + pass) &&
           tool(&k, "ca -gencrl -config crl.cnf -cert root.pem -keyfile root.key -crldays 30 -out root.crl.pem") &&
           tool(&k, "crl -in root.crl.pem -outform DER -out root.crl.der") &&
           tool(&k, "x509 -in root.pem -outform DER -out root.der");
    return k;
}

#define NEED_PKI()                                          \
    do {                                                    \
        if (!pki().ok) GTEST_SKIP() << pki().error;         \
    } while (0)

/* An input with Info entries and its own XMP packet. */
std::string input_pdf()
{
    return zt::info_xmp_pdf("/Title (Revisions)",
                            zt::xmp_packet(zt::xmp_desc("dc", "http://purl.org/dc/elements/1.1/",
                                                        "<dc:format>application/pdf</dc:format>\n")));
}

struct Signed {
    int result = 0, errnum = 0;
    std::string errmsg, path, out;
};

/* Signs the file from (opened with the open options) into name.pdf of the
 * PKI directory as an incremental update. */
Signed sign(const std::string &from, const std::string &name, const std::string &options,
            const std::string &openopts = "")
{
    Signed r;
    r.path = pki().dir + name + ".pdf";
    ZORV *p = ZORV_new();
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return r;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, from.c_str(), 0, openopts.c_str());
        if (ZORV_prepare_signature(p, options.c_str()) != 1) {
            r.errmsg = std::string("prepare: ") + ZORV_get_errmsg(p);
        } else {
            r.result = ZORV_create_document(p, r.path.c_str(), 0, ("input=" + std::to_string(doc)).c_str());
            if (r.result != 1) {
                r.errnum = ZORV_get_errnum(p);
                r.errmsg = ZORV_get_errmsg(p);
            }
        }
    }
    ZORV_CATCH(p) { r.errmsg = std::string("exception: ") + ZORV_get_errmsg(p); }
    ZORV_delete(p);
    r.out = zt::slurp(r.path);
    return r;
}

std::string signer(const std::string &p12)
{
    return "digitalid={filename={" + pki().dir + p12 + "}} password={" + kPassword + "} ";
}

/* openssl cms -verify of the last signature of pdf with only the root
 * trusted, or with the intermediate given too (the tool takes it only as
 * trusted); the tool's exit code. */
int cms_verify(const std::string &pdf, const std::string &name, bool inter, std::string *out)
{
    std::string data, der;
    if (!zt::split_signature(pdf, &data, &der)) return -1;
    std::string base = pki().dir + name;
    zt::spit(base + ".data", data);
    zt::spit(base + ".p7s", der);
    return zt::run_rc("openssl cms -verify -binary -inform DER -in " + zt::quote(base + ".p7s") + " -content " +
                          zt::quote(base + ".data") + " -CAfile " + zt::quote(pki().dir + (inter ? "chain.pem" : "root.pem")) +
                          " -purpose any -out /dev/null 2>&1",
                      out);
}

/* Common names of the certificates in the CMS certificates of the last
 * signature of pdf. */
std::vector<std::string> cms_cert_names(const std::string &pdf)
{
    std::vector<std::string> names;
    std::string data, der;
    if (!zt::split_signature(pdf, &data, &der)) return names;
    const unsigned char *p = (const unsigned char *)der.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(NULL, &p, (long)der.size());
    if (cms == NULL) return names;
    STACK_OF(X509) *certs = CMS_get1_certs(cms);
    for (int i = 0; i < sk_X509_num(certs); i++) {
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(certs, i)), NID_commonName, cn, sizeof cn);
        names.push_back(cn);
    }
    sk_X509_pop_free(certs, X509_free);
    CMS_ContentInfo_free(cms);
    return names;
}

/* Number of signatures pdfsig finds valid (certificates not judged). */
int pdfsig_valid(const std::string &path)
{
    std::string out;
    zt::run_rc("pdfsig -nocert " + zt::quote(path) + " 2>/dev/null", &out);
    int n = 0;
    for (size_t at = out.find("Signature is Valid"); at != std::string::npos; at = out.find("Signature is Valid", at + 1))
        n++;
    return n;
}

/* ---- encrypted inputs without /ID ---- */

std::string md5(const std::string &data)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), NULL);
    return std::string((const char *)d, n);
}

std::string rc4(const std::string &key, const std::string &data)
{
    unsigned char st[256];
    for (int i = 0; i < 256; i++) st[i] = (unsigned char)i;
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + st[i] + (unsigned char)key[(size_t)i % key.size()]) & 255;
        std::swap(st[i], st[j]);
    }
    std::string out = data;
    for (size_t k = 0, i = 0, j = 0; k < out.size(); k++) {
        i = (i + 1) & 255;
        j = (j + st[i]) & 255;
        std::swap(st[i], st[j]);
        out[k] = (char)(out[k] ^ st[(st[i] + st[j]) & 255]);
    }
    return out;
}

/* RC4 with the key and with the key XOR 1 .. 19 in turn (revision 3 and
 * above). */
std::string rc4_rounds(const std::string &key, std::string data, int revision)
{
    data = rc4(key, data);
    for (int i = 1; revision >= 3 && i <= 19; i++) {
        std::string k = key;
        for (char &c : k) c = (char)(c ^ i);
        data = rc4(k, data);
    }
    return data;
}

std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string h = "<";
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h + ">";
}

/* A one-page file under standard security of the revision, RC4 or
 * AES-128, empty user password, owner password "owner", whose trailer has
 * no /ID: its file key is made with an empty first /ID string. */
std::string encrypted_without_id(int revision, bool aes)
{
    static const unsigned char padbytes[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                               0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                               0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
    const std::string pad((const char *)padbytes, 32);
    const size_t n = revision == 2 ? 5 : 16;
    const int32_t P = -4;
    /* owner entry: the owner password's digest encrypts the padded user password */
    std::string h = md5(std::string("owner") + pad.substr(0, 27));
    for (int i = 0; revision >= 3 && i < 50; i++) h = md5(h);
    const std::string O = rc4_rounds(h.substr(0, n), pad, revision);
    std::string seed = pad + O;
    for (int i = 0; i < 4; i++) seed += (char)((uint32_t)P >> (8 * i));
    std::string key = md5(seed); /* the first /ID string is empty */
    for (int i = 0; revision >= 3 && i < 50; i++) key = md5(key.substr(0, n));
    key = key.substr(0, n);
    const std::string U =
        revision == 2 ? rc4(key, pad) : rc4_rounds(key, md5(pad), revision) + std::string(16, '\0');
    auto crypt = [&](int num, const std::string &plain) {
        std::string k = key;
        k += (char)(num & 255);
        k += (char)((num >> 8) & 255);
        k += (char)((num >> 16) & 255);
        k += std::string(2, '\0');
        if (aes) k += "sAlT";
        k = md5(k).substr(0, std::min<size_t>(n + 5, 16));
        if (!aes) return rc4(k, plain);
        unsigned char iv[16];
        for (int i = 0; i < 16; i++) iv[i] = (unsigned char)(num * 31 + i * 7);
        std::string out((const char *)iv, 16);
        out.resize(16 + plain.size() + 16);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int l1 = 0, l2 = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), NULL, (const unsigned char *)k.data(), iv);
        EVP_EncryptUpdate(ctx, (unsigned char *)&out[16], &l1, (const unsigned char *)plain.data(), (int)plain.size());
        EVP_EncryptFinal_ex(ctx, (unsigned char *)&out[16 + l1], &l2);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(16 + (size_t)(l1 + l2));
        return out;
    };
    std::string dict = "<< /Filter /Standard /O " + hex(O) + " /U " + hex(U) + " /P " + std::to_string(P);
    if (revision == 2) dict += " /V 1 /R 2";
    else if (revision == 3) dict += " /V 2 /R 3 /Length 128";
    else
        dict += std::string(" /V 4 /R 4 /Length 128 /CF << /StdCF << /CFM /") + (aes ? "AESV2" : "V2") +
                " /Length 16 /AuthEvent /DocOpen >> >> /StmF /StdCF /StrF /StdCF";
    const std::string content = crypt(4, "BT /F1 24 Tf 72 700 Td (Encrypted without ID) Tj ET");
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        dict + " >>",
        "<< /Title " + hex(crypt(7, "No ID")) + " >>",
    };
    std::string pdf = "%PDF-1.6\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); i++) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char row[24];
        snprintf(row, sizeof row, "%010zu 00000 n \n", off);
        pdf += row;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R /Info 7 0 R /Encrypt 6 0 R >>\n"
           "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

/* A one-page file whose cross-reference stream is object xref, which its
 * /Index ("0 xref", the objects before it) leaves out, with /Size size;
 * in_place writes the page as a dictionary in the root's /Kids; with
 * objstm the unused object 5 is listed in that object stream, which the
 * file does not hold. */
std::string xref_stream_above_index(int xref, int size, bool in_place, long objstm = 0)
{
    zt::Pdf p("1.5");
    std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R >>";
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Count 1 /Kids [" + (in_place ? page : "3 0 R") + "] >>");
    p.obj(3, in_place ? "(unused)" : page);
    p.stream(4, "", "BT /F1 24 Tf 20 100 Td (Hello) Tj ET");
    p.obj(5, "(filler)");
    if (objstm > 0) p.entries[5] = {2, objstm, 0};
    p.finish_stream(xref, "", size, "0 " + std::to_string(xref));
    return p.data;
}

/* The numbers the last cross-reference stream of pdf lists (its /Index). */
std::vector<long> last_index_numbers(const std::string &pdf)
{
    std::vector<long> v;
    size_t at = pdf.rfind("/Index");
    if (at == std::string::npos) return v;
    size_t open = pdf.find('[', at), close = pdf.find(']', at);
    std::istringstream in(pdf.substr(open + 1, close - open - 1));
    long first = 0, count = 0;
    while (in >> first >> count)
        for (long n = first; n < first + count; n++) v.push_back(n);
    return v;
}

} // namespace

/* A signed update takes new numbers above every number its input holds or
 * declares: a cross-reference stream numbered above its own /Index and
 * counted in /Size (as many writers number it), a /Size above the objects,
 * a page written in place (whose number the reader makes).  The update
 * lists only the objects it changes (the catalog, the page or the node
 * holding it) and numbers above all of these, and the output reopens.  A
 * /Size or an object-stream number past what a file of its size can hold
 * claims nothing the update must pass over. */
TEST(ZvxSignRevisions, UpdateTakesOnlyNumbersTheInputLeavesFree)
{
    NEED_PKI();
    struct Case {
        const char *name;
        int xref, size;
        bool in_place;
        long free_end; /* the first number the input leaves free */
        std::string file; /* a shared case instead of a made input */
        long objstm;      /* an object stream, not held, that an entry names */
    } cases[] = {
        {"stream above its /Index", 6, 7, false, 7, "", 0},
        {"/Size above the objects", 6, 12, false, 12, "", 0},
        {"a page in place", 6, 7, true, 7, "", 0},
        /* a claim far past what a file of this size holds is no number
         * the update passes over: its table would grow with the claim */
        {"/Size at the limit", 6, 33554428, false, 7, "", 0},
        {"/Size above the limit", 6, 33554429, false, 7, "", 0},
        {"an object stream named below the limit", 6, 7, false, 10, "", 9},
        /* a number no reader reads, which the update never reaches */
        {"an object stream named past the limit", 6, 7, false, 7, "", 40000000},
        {"shared case", 6, 7, false, 7,
         ZORV_SOURCE_DIR "/../shared/cases/copy/update-over-cross-reference-stream-number.pdf", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = c.file;
        if (in.empty()) {
            in = pki().dir + "free-in.pdf";
            zt::spit(in, xref_stream_above_index(c.xref, c.size, c.in_place, c.objstm));
        } else if (access(in.c_str(), R_OK) != 0) {
            printf("skipped: %s not present\n", in.c_str());
            continue;
        }
        const std::string input = zt::slurp(in);
        unlink((pki().dir + "free-out.pdf").c_str());
        Signed r = sign(in, "free-out", signer("modern.p12") + "sigtype=cms ltv=none");
        ASSERT_EQ(r.result, 1) << r.errmsg;
        ASSERT_EQ(r.out.compare(0, input.size(), input), 0);
        std::vector<long> listed = last_index_numbers(r.out.substr(input.size()));
        ASSERT_FALSE(listed.empty());
        for (long n : listed) {
            /* the catalog, and the page or the node that holds it */
            bool changed = n == 1 || n == (c.in_place ? 2 : 3);
            EXPECT_TRUE(changed || n >= c.free_end) << n;
        }
        ZORV *p = ZORV_new();
        ASSERT_NE(p, nullptr);
        int pages = -1;
        ZORV_TRY(p)
        {
            int doc = ZORV_open_document(p, r.path.c_str(), 0, "repair=none");
            if (doc >= 0) pages = (int) ZORV_krux_get_number(p, doc, "length:pages");
        }
        ZORV_CATCH(p) { ADD_FAILURE() << ZORV_get_errmsg(p); }
        ZORV_delete(p);
        EXPECT_EQ(pages, 1);
        if (zt::have_tool("qpdf")) {
            /* qpdf warns on an entry naming an object stream the file does
             * not hold, in the input as in the output: no error, and no
             * warning the input does not give */
            std::string out, qerr, inout;
            int rc = zt::run_judge("qpdf --check " + zt::quote(r.path), &out, &qerr);
            int in_rc = zt::run_judge("qpdf --check " + zt::quote(in), &inout, &qerr);
            EXPECT_TRUE(rc == 0 || (rc == 3 && in_rc == 3)) << out << qerr;
        }
    }
}

/* Readers make the file key of standard security up to revision 4 from the
 * first /ID string, empty when the trailer has none: signing such a file in
 * update mode keeps that key (an /ID whose first string is empty), so qpdf,
 * pdfsig and the library still open it, and a second signature keeps the
 * first one valid. */
TEST(ZvxSignRevisions, EncryptedInputWithoutIdKeepsItsKey)
{
    NEED_PKI();
    struct Case {
        const char *name;
        int revision;
        bool aes;
    } cases[] = {{"r2-rc4", 2, false}, {"r3-rc4", 3, false}, {"r4-rc4", 4, false}, {"r4-aes", 4, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = pki().dir + "noid-" + c.name + "-in.pdf";
        zt::spit(in, encrypted_without_id(c.revision, c.aes));
        std::string path = in;
        for (int round = 1; round <= 2; round++) {
            SCOPED_TRACE(round);
            Signed r = sign(path, std::string("noid-") + c.name + "-" + std::to_string(round),
                            signer("modern.p12") + "sigtype=cades ltv=none", "password=owner");
            ASSERT_EQ(r.result, 1) << r.errmsg;
            path = r.path;
            std::size_t tr = r.out.rfind("trailer");
            ASSERT_NE(tr, std::string::npos);
            EXPECT_NE(r.out.find("/ID[<>", tr), std::string::npos) << r.out.substr(tr);
            std::string out, qerr;
            if (zt::have_tool("qpdf")) {
                EXPECT_EQ(zt::run_judge("qpdf --check --password=owner " + zt::quote(r.path), &out, &qerr), 0)
                    << out << qerr;
            }
            if (zt::have_tool("pdfsig")) {
                EXPECT_EQ(pdfsig_valid(r.path), round);
            }
            ZORV *p = ZORV_new();
            ASSERT_NE(p, nullptr);
            ZORV_TRY(p)
            {
                int doc = ZORV_open_document(p, r.path.c_str(), 0, "password=owner");
                EXPECT_GE(doc, 0) << ZORV_get_errmsg(p);
                if (doc >= 0) {
                    EXPECT_EQ(ZORV_krux_get_number(p, doc, "length:pages"), 1);
                    const char *t = ZORV_krux_get_string(p, doc, "/Info/Title");
                    EXPECT_STREQ(t != NULL ? t : "(null)", "No ID");
                }
            }
            ZORV_CATCH(p) { ADD_FAILURE() << ZORV_get_errmsg(p); }
            ZORV_delete(p);
        }
    }
}

/* Every form of PKCS#12 file signs: the legacy format's certificates are
 * moved out of the context they were parsed in one by one (a chain of two
 * here), and each signature verifies. */
TEST(ZvxSignRevisions, Pkcs12FormsWithAndWithoutChainSign)
{
    NEED_PKI();
    const std::string in = pki().dir + "p12-in.pdf";
    zt::spit(in, input_pdf());
    struct Case {
        const char *file;
        bool chain;
    } cases[] = {{"modern.p12", true}, {"legacy.p12", true}, {"modern-alone.p12", false}, {"legacy-alone.p12", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Signed r = sign(in, std::string("p12-") + c.file, signer(c.file) + "sigtype=cms ltv=none");
        ASSERT_EQ(r.result, 1) << r.errmsg;
        std::string out;
        /* without the chain in the file the intermediate comes from the
         * verifier */
        EXPECT_EQ(cms_verify(r.out, std::string("p12-") + c.file, !c.chain, &out), 0)
            << out;
        std::vector<std::string> names = cms_cert_names(r.out);
        EXPECT_EQ(names.size(), c.chain ? 3u : 1u);
    }
}

/* A second signature's section writes the field, its page, the signature,
 * the catalog, the metadata stream with a direct length and the Info of the
 * trailer, and nothing else: no object that holds only a number. */
TEST(ZvxSignRevisions, SecondSignatureWritesOnlyWhatSigningNeeds)
{
    NEED_PKI();
    const std::string in = pki().dir + "twice-in.pdf";
    const std::string input = input_pdf();
    zt::spit(in, input);
    for (const char *type : {"cms", "cades"}) {
        SCOPED_TRACE(type);
        Signed first = sign(in, std::string("twice1-") + type, signer("modern.p12") + "sigtype=" + type);
        ASSERT_EQ(first.result, 1) << first.errmsg;
        Signed second = sign(first.path, std::string("twice2-") + type, signer("modern.p12") + "sigtype=" + type);
        ASSERT_EQ(second.result, 1) << second.errmsg;
        ASSERT_EQ(second.out.compare(0, first.out.size(), first.out), 0);
        std::vector<zt::Revision> revs = zt::update_revisions(second.out, input.size());
        ASSERT_EQ(revs.size(), 2u);
        EXPECT_EQ(zt::foreign_objects(revs), "");
        for (const zt::Revision &rev : revs) {
            bool metadata = false;
            for (const zt::RevObj &o : rev.objs)
                if (zt::has_name(o.dict, "Type", "Metadata")) {
                    metadata = true;
                    EXPECT_NE(o.dict.find("/Length "), std::string::npos) << o.dict;
                    EXPECT_EQ(o.dict.find(" R"), std::string::npos) << o.dict;
                }
            EXPECT_TRUE(metadata);
            /* the security store of a CAdES signature stays named */
            if (std::string(type) == "cades")
                EXPECT_NE(zt::revision_catalog(rev).find("/DSS"), std::string::npos);
        }
        std::string out;
        EXPECT_EQ(cms_verify(second.out, std::string("twice-") + type, true, &out), 0)
            << out;
        if (zt::have_tool("qpdf")) {
            std::string qerr;
            EXPECT_EQ(zt::run_judge("qpdf --check " + zt::quote(second.path), &out, &qerr), 0) << out << qerr;
        }
        if (zt::have_tool("pdfsig")) {
            EXPECT_EQ(pdfsig_valid(second.path), 2);
        }
    }
}

/* An input store whose /VRI and member arrays are references is written
 * back with a blank between each name and the reference copied after it,
 * inline or as the store's own object, and keeps what the arrays held. */
TEST(ZvxSignRevisions, InputStoreWithReferencesIsWrittenBackReadable)
{
    NEED_PKI();
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const std::string cert = zt::slurp(pki().dir + "root.der");
    const std::string crl = zt::slurp(pki().dir + "root.crl.der");
    ASSERT_FALSE(cert.empty());
    ASSERT_FALSE(crl.empty());
    /* objects 4-10: the store's arrays and /VRI, a certificate, a CRL and
     * bytes standing for an OCSP response (only digested) */
    const std::string members = "/Certs 4 0 R /CRLs 5 0 R /OCSPs 6 0 R /VRI 7 0 R";
    struct Case {
        const char *name;
        bool indirect;
    } cases[] = {{"inline", false}, {"object", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> objs = {
            std::string("<< /Type /Catalog /Pages 2 0 R /DSS ") + (c.indirect ? "11 0 R" : "<< " + members + " >>") +
                " >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
            "[8 0 R]",
            "[9 0 R]",
            "[10 0 R]",
            "<< /ABCDEF0123 << /Cert [8 0 R] >> >>",
            zt::stream_obj("", cert),
            zt::stream_obj("", crl),
            zt::stream_obj("", "standing for an OCSP response"),
            "<< " + members + " >>",
        };
        const std::string in = pki().dir + "vri-" + c.name + "-in.pdf";
        const std::string input = zt::make_pdf(objs);
        zt::spit(in, input);
        Signed r = sign(in, std::string("vri-") + c.name, signer("modern.p12") + "sigtype=cades");
        ASSERT_EQ(r.result, 1) << r.errmsg;
        std::string tail = r.out.substr(input.size());
        EXPECT_NE(tail.find("/VRI 7 0 R"), std::string::npos) << tail.substr(0, 4000);
        std::string out;
        std::string qerr;
        EXPECT_EQ(zt::run_judge("qpdf --check " + zt::quote(r.path), &out, &qerr), 0) << out << qerr;
        /* what qpdf reads as the store */
        std::string dss;
        zt::run_rc("qpdf --show-object=" + std::string(c.indirect ? "11" : "1") + " " + zt::quote(r.path) + " 2>/dev/null",
                   &dss);
        EXPECT_NE(dss.find("/VRI 7 0 R"), std::string::npos) << dss;
        std::vector<long> certs = zt::array_refs(dss, "Certs");
        EXPECT_EQ(zt::array_refs(dss, "CRLs"), std::vector<long>{9});
        EXPECT_EQ(zt::array_refs(dss, "OCSPs"), std::vector<long>{10});
        ASSERT_EQ(certs.size(), 2u) << dss; /* the input's root (the same as the chain's) and the intermediate */
        EXPECT_EQ(certs[0], 8);
        if (zt::have_tool("pdfsig")) {
            EXPECT_EQ(pdfsig_valid(r.path), 1);
        }
    }
}

/* Where no security store of the file holds the chain (long-term
 * validation none), a CAdES signature carries it in the CMS certificates
 * without the root, so that a verifier given only the root builds the
 * path.  With a store the chain goes there (the signer alone in the CMS);
 * a CMS signature carries the whole chain as before. */
TEST(ZvxSignRevisions, ChainGoesWhereAVerifierFindsIt)
{
    NEED_PKI();
    const std::string in = pki().dir + "chain-in.pdf";
    const std::string input = input_pdf();
    zt::spit(in, input);
    struct Case {
        const char *name, *options;
        std::vector<std::string> cms;
        bool store;
    } cases[] = {
        {"cades-none", "sigtype=cades ltv=none", {"Revision Signer", "Revision Inter"}, false},
        {"cades-store", "sigtype=cades ltv=try", {"Revision Signer"}, true},
        {"cms", "sigtype=cms ltv=none", {"Revision Signer", "Revision Inter", "Revision Root"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Signed r = sign(in, std::string("chain-") + c.name, signer("modern.p12") + c.options);
        ASSERT_EQ(r.result, 1) << r.errmsg;
        std::vector<std::string> names = cms_cert_names(r.out), want = c.cms;
        std::sort(names.begin(), names.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names, want);
        EXPECT_EQ(r.out.find("/DSS", input.size()) != std::string::npos, c.store);
        std::string out;
        if (!c.store) {
            EXPECT_EQ(cms_verify(r.out, std::string("chain-") + c.name, false, &out), 0) << out;
        }
    }
    /* pdfsig trusts the signature given only the root */
    if (!zt::have_tool("pdfsig") || !zt::have_tool("certutil")) return;
    std::string nss = pki().dir + "nss", out;
    ASSERT_EQ(zt::run_rc("mkdir -p " + nss + " && certutil -N -d sql:" + nss + " --empty-password 2>&1", &out), 0) << out;
    ASSERT_EQ(zt::run_rc("certutil -A -d sql:" + nss + " -n root -t CT,C,C -i " + pki().dir + "root.pem 2>&1", &out), 0)
        << out;
    zt::run_rc("pdfsig -nssdir sql:" + nss + " " + zt::quote(pki().dir + "chain-cades-none.pdf") + " 2>/dev/null", &out);
    EXPECT_NE(out.find("Signature is Valid."), std::string::npos) << out;
    EXPECT_NE(out.find("Certificate is Trusted."), std::string::npos) << out;
}
