/* Documents encrypted for recipients through the public interface
 * (ZORV_add_recipient, ZORV_create_document with algo6 and algo10) and
 * opened with a digital ID: every /Recipients string opens with
 * "openssl cms -decrypt", the file key from seed and strings decrypts the
 * streams with "openssl enc", PDFBox opens the output with each recipient's
 * PKCS#12 file, and the library reopens it with the recipient's rights.
 * Calls the public interface, openssl, qpdf and java. */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <regex>
#include <string>
#include <vector>

#include "zorvlib.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "sign/cs_fixture.h"

namespace {

const char marker[] = "Hello recipients";

std::string dir;

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

std::string be32(int v)
{
    unsigned u = (unsigned)v;
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = (char)(u >> (24 - 8 * i));
    return s;
}

/* The input: one page whose content shows the marker. */
std::string input_pdf()
{
    std::string content = std::string("BT /F1 24 Tf 72 700 Td (") + marker + ") Tj ET";
    return zt::make_pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
                         "/Resources<</Font<</F1 5 0 R>>>>>>",
                         zt::stream_obj("", content), "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"});
}

struct Call {
    int result = -1;
    int errnum = 0;
    std::string errmsg;
};

/* Runs f under a try level of the library object. */
template <class F> Call guarded(ZORV *p, F &&f)
{
    Call c;
    volatile int r = -1;
    ZORV_TRY(p) { r = f(); }
    ZORV_CATCH(p) { r = -2; }
    c.result = r;
    if (r < 0 || r == 0) {
        c.errnum = ZORV_get_errnum(p);
        c.errmsg = ZORV_get_errmsg(p);
    }
    return c;
}

/* Encrypts the input (in.pdf of the test folder unless given) for the
 * recipients (one add_recipient list each) into out with the create
 * options given. */
Call encrypt_for(const std::vector<std::string> &recipients, const std::string &out, const std::string &options,
                 const std::string &input = "")
{
    ZORV *p = ZORV_new();
    Call c;
    for (const std::string &r : recipients) {
        c = guarded(p, [&] { return ZORV_add_recipient(p, r.c_str()); });
        if (c.result != 1) {
            ZORV_delete(p);
            return c;
        }
    }
    std::string in = input.empty() ? dir + "/in.pdf" : input;
    int doc = -1;
    c = guarded(p, [&] { return doc = ZORV_open_document(p, in.c_str(), 0, ""); });
    if (c.result >= 0) {
        std::string opts = "input=" + std::to_string(doc) + " " + options;
        c = guarded(p, [&] { return ZORV_create_document(p, out.c_str(), 0, opts.c_str()); });
    }
    ZORV_delete(p);
    return c;
}

std::string recipient_list(const std::string &name, const std::string &more = "")
{
    return "certificate={filename={" + dir + "/" + name + ".pem}} " + more;
}

/* The strings of /Recipients in the order written. */
std::vector<std::string> recipient_strings(const std::string &pdf)
{
    std::vector<std::string> r;
    size_t at = pdf.find("/Recipients");
    if (at == std::string::npos) return r;
    at = pdf.find('[', at);
    size_t close = pdf.find(']', at);
    for (size_t open = pdf.find('(', at); open != std::string::npos && open < close;) {
        size_t end = 0;
        r.push_back(zt::pdf_literal_string(pdf, open, &end));
        open = pdf.find('(', end);
        close = pdf.find(']', end);
    }
    return r;
}

/* Streams of the output with a direct /Length: object number and the raw
 * (encrypted) bytes. */
std::vector<std::pair<int, std::string>> raw_streams(const std::string &pdf)
{
    std::vector<std::pair<int, std::string>> r;
    static const std::regex obj("(\\d+) 0 obj\\s*<<");
    for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), obj); it != std::sregex_iterator(); ++it) {
        size_t start = (size_t)it->position(0);
        size_t kw = pdf.find("stream", start), endobj = pdf.find("endobj", start);
        if (kw == std::string::npos || kw > endobj) continue;
        std::string dict = pdf.substr(start, kw - start);
        std::smatch m;
        if (!std::regex_search(dict, m, std::regex("/Length (\\d+)(?! \\d+ R)"))) continue;
        size_t data = kw + 6;
        if (pdf[data] == '\r') data++;
        if (pdf[data] == '\n') data++;
        r.push_back({atoi((*it)[1].str().c_str()), pdf.substr(data, (size_t)atol(m[1].str().c_str()))});
    }
    return r;
}

/* Decrypts one stream with the openssl tool; "<error>" on failure. */
std::string openssl_decrypt(const std::string &key, int objnum, const std::string &raw, int algorithm)
{
    std::string k = key;
    if (algorithm == 6) {
        std::string in = key;
        in += (char)(objnum & 0xFF);
        in += (char)((objnum >> 8) & 0xFF);
        in += (char)((objnum >> 16) & 0xFF);
        in += std::string(2, '\0');
        in += "sAlT";
        unsigned char md[16];
        MD5((const unsigned char *)in.data(), in.size(), md);
        k.assign((const char *)md, 16);
    }
    if (raw.size() < 32) return "<error>";
    zt::spit(dir + "/enc.bin", raw.substr(16));
    int status = 0;
    std::string plain = zt::run(std::string("openssl enc -d ") + (algorithm == 10 ? "-aes-256-cbc" : "-aes-128-cbc") +
                                    " -K " + hex(k) + " -iv " + hex(raw.substr(0, 16)) + " -in " + dir + "/enc.bin",
                                &status);
    return status == 0 ? plain : "<error>";
}

/* The uncompressed form of a file through qpdf, to search for the marker. */
std::string uncompressed(const std::string &file)
{
    return zt::run("qpdf --qdf --object-streams=disable " + zt::quote(file) + " - 2>/dev/null");
}

class CertsecCreate : public ::testing::Test {
  protected:
    static void TearDownTestSuite()
    {
        if (dir.size() > 5) zt::run("rm -rf " + zt::quote(dir));
    }
    static void SetUpTestSuite()
    {
        dir = zt::make_tmpdir("/tmp/certsecapi");
        zt::spit(dir + "/in.pdf", input_pdf());
        ASSERT_TRUE(zt::cs_make_identity(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
        ASSERT_TRUE(zt::cs_make_identity(dir, "oaep", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
        ASSERT_TRUE(zt::cs_make_identity(dir, "pkcs1", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072"));
        ASSERT_TRUE(zt::cs_make_identity(dir, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                                         "-addext keyUsage=keyAgreement"));
    }
};

struct Recipient {
    const char *name;
    const char *options;
    size_t group; /* index of its /Recipients string */
    int perms;
};

/* rsa is restricted (noprint), the others are not: the restricted group
 * comes first. */
const Recipient recipients[] = {
    {"oaep", "rsapadding=oaep oaephash=sha256 conformance=extended", 1, -1},
    {"rsa", "permissions=noprint", 0, ~(4 | 2)},
    {"ec", "", 1, -1},
    {"pkcs1", "", 1, -1},
};

TEST_F(CertsecCreate, RecipientsOpenTheOutput)
{
    bool qpdf = zt::have_tool("qpdf");
    std::string cp = zt::cs_pdfbox_classpath();
    for (int algorithm : {10, 6}) {
        SCOPED_TRACE("algo" + std::to_string(algorithm));
        std::string out = dir + "/out" + std::to_string(algorithm) + ".pdf";
        std::vector<std::string> lists;
        for (const Recipient &r : recipients) lists.push_back(recipient_list(r.name, r.options));
        Call c = encrypt_for(lists, out, "encryption=algo" + std::to_string(algorithm) + " objectstreams=none");
        ASSERT_EQ(c.result, 1) << c.errnum << " " << c.errmsg;
        std::string pdf = zt::slurp(out);
        EXPECT_NE(pdf.find("/Filter/Adobe.PubSec"), std::string::npos);
        EXPECT_NE(pdf.find("/SubFilter/adbe.pkcs7.s5"), std::string::npos);
        EXPECT_NE(pdf.find(algorithm == 10 ? "/CFM/AESV3" : "/CFM/AESV2"), std::string::npos);
        /* elliptic-curve recipients need PDF 1.7 extension level 8 */
        EXPECT_EQ(pdf.rfind("%PDF-1.7", 0), 0u);

        std::vector<std::string> strings = recipient_strings(pdf);
        ASSERT_EQ(strings.size(), 2u);
        EXPECT_EQ(strings[0].size() < strings[1].size(), true) << "the restricted group has one recipient";
        std::string seed;
        for (const Recipient &r : recipients) {
            SCOPED_TRACE(r.name);
            std::string content = zt::cs_cms_decrypt(dir, r.name, strings[r.group]);
            ASSERT_EQ(content.size(), 24u) << content;
            EXPECT_EQ(content.substr(20), be32(r.perms));
            if (seed.empty()) seed = content.substr(0, 20);
            EXPECT_EQ(content.substr(0, 20), seed);
            EXPECT_EQ(zt::cs_cms_decrypt(dir, r.name, strings[1 - r.group]), "<error>");
        }

        /* the file key of the public-key handler decrypts every stream */
        std::string all = seed + strings[0] + strings[1];
        unsigned char md[32];
        if (algorithm == 10)
            SHA256((const unsigned char *)all.data(), all.size(), md);
        else
            SHA1((const unsigned char *)all.data(), all.size(), md);
        std::string key((const char *)md, algorithm == 10 ? 32 : 16);
        std::vector<std::pair<int, std::string>> streams = raw_streams(pdf);
        ASSERT_FALSE(streams.empty());
        bool seen = false;
        for (const auto &s : streams) {
            std::string plain = openssl_decrypt(key, s.first, s.second, algorithm);
            EXPECT_NE(plain, "<error>") << "object " << s.first;
            if (plain.find(marker) != std::string::npos) seen = true;
            if (!seen && qpdf) {
                zt::spit(dir + "/plain.bin", plain);
                std::string inflated = zt::run("qpdf --zlib-flate -uncompress < " + dir + "/plain.bin 2>/dev/null");
                if (inflated.find(marker) != std::string::npos) seen = true;
            }
        }
        EXPECT_TRUE(seen) << "no stream shows the page content";

        /* PDFBox opens the output with each recipient's digital ID */
        if (cp.empty()) {
            std::cout << "[  SKIPPED ] PDFBox check: java or PDFBox jars missing\n";
        } else {
            for (const Recipient &r : recipients) {
                SCOPED_TRACE(r.name);
                std::string plain = dir + "/pdfbox_" + r.name + ".pdf", log;
                bool ok = zt::cs_pdfbox_decrypt(cp, dir + "/" + r.name + ".p12", "test", r.name, out, plain, &log);
                if (strcmp(r.name, "ec") == 0) {
                    /* PDFBox 2.0 handles key-transport recipients only: it
                     * takes the key-agreement recipient for one and fails
                     * before decrypting anything (openssl opened it above) */
                    EXPECT_NE(log.find("KeyAgreeRecipient"), std::string::npos) << log;
                } else if (r.perms != -1) {
                    /* opened, and then refused: Decrypt wants full access */
                    EXPECT_NE(log.find("only allowed to decrypt a document with the owner password"),
                              std::string::npos)
                        << log;
                } else {
                    EXPECT_TRUE(ok) << log;
                    if (ok && qpdf) EXPECT_NE(uncompressed(plain).find(marker), std::string::npos);
                }
            }
        }
    }
}

/* The library reopens its output with each recipient's digital ID and
 * the recipient's rights; a rewrite needs full access. */
TEST_F(CertsecCreate, ReopenWithDigitalId)
{
    std::string out = dir + "/reopen.pdf";
    std::vector<std::string> lists;
    for (const Recipient &r : recipients) lists.push_back(recipient_list(r.name, r.options));
    Call c = encrypt_for(lists, out, "");
    ASSERT_EQ(c.result, 1) << c.errnum << " " << c.errmsg;
    for (const Recipient &r : recipients) {
        SCOPED_TRACE(r.name);
        ZORV *p = ZORV_new();
        std::string opts = "requiredmode=restricted password=test digitalid={filename={" + dir + "/" + r.name + ".p12}}";
        int doc = -1;
        Call o = guarded(p, [&] { return doc = ZORV_open_document(p, out.c_str(), 0, opts.c_str()); });
        ASSERT_GE(o.result, 0) << o.errnum << " " << o.errmsg;
        EXPECT_EQ(ZORV_krux_get_number(p, doc, "encrypt/algorithm"), 10);
        EXPECT_EQ(ZORV_krux_get_number(p, doc, "encrypt/noprint"), r.perms == -1 ? 0 : 1);
        EXPECT_EQ(ZORV_krux_get_number(p, doc, "length:pages"), 1);
        std::string plain = dir + "/plain_" + r.name + ".pdf";
        std::string copts = "input=" + std::to_string(doc);
        Call w = guarded(p, [&] { return ZORV_create_document(p, plain.c_str(), 0, copts.c_str()); });
        if (r.perms == -1) {
            EXPECT_EQ(w.result, 1) << w.errnum << " " << w.errmsg;
            std::string data = zt::slurp(plain);
            EXPECT_EQ(data.find("/Encrypt"), std::string::npos);
            if (zt::have_tool("qpdf")) EXPECT_NE(uncompressed(plain).find(marker), std::string::npos);
        } else {
            EXPECT_EQ(w.errnum, 5051) << w.errmsg;
        }
        ZORV_close_document(p, doc, "");
        ZORV_delete(p);
    }
    /* full access asked of a restricted recipient: the message names the
     * digital ID's subject */
    {
        ZORV *p = ZORV_new();
        std::string opts = "password=test digitalid={filename={" + dir + "/rsa.p12}}";
        Call o = guarded(p, [&] { return ZORV_open_document(p, out.c_str(), 0, opts.c_str()); });
        EXPECT_LT(o.result, 0);
        EXPECT_EQ(o.errnum, 4236) << o.errmsg;
        EXPECT_NE(o.errmsg.find("(subject='CN = rsa, O = Example')"), std::string::npos) << o.errmsg;
        ZORV_delete(p);
    }
    /* an identity that is not a recipient opens nothing */
    ASSERT_TRUE(zt::cs_make_identity(dir, "stranger", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
    ZORV *p = ZORV_new();
    std::string opts = "password=test digitalid={filename={" + dir + "/stranger.p12}}";
    Call o = guarded(p, [&] { return ZORV_open_document(p, out.c_str(), 0, opts.c_str()); });
    EXPECT_LT(o.result, 0);
    ZORV_delete(p);
}

TEST_F(CertsecCreate, RefusalsOfTheSecurityDecision)
{
    struct Case {
        std::vector<std::string> recipients;
        std::string options;
        int errnum;
        const char *text;
    } cases[] = {
        {{recipient_list("rsa")}, "masterpassword=x", 5206, "masterpassword"},
        {{recipient_list("rsa")}, "encryption=algo11", 5206, "encryption=algo11"},
        {{recipient_list("rsa")}, "permissions=noprint", 5210, "plainmetadata"},
        {{"certificate={filename={" + dir + "/missing.pem}}"}, "", 15006, "missing.pem"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        Call r = encrypt_for(c.recipients, dir + "/refused.pdf", c.options);
        EXPECT_LT(r.result, 1);
        EXPECT_EQ(r.errnum, c.errnum) << r.errmsg;
        EXPECT_NE(r.errmsg.find(c.text), std::string::npos) << r.errmsg;
    }
    /* a failed certificate leaves certificate security on without
     * recipients: the next document is refused, not written in clear */
    ZORV *p = ZORV_new();
    std::string bad = "certificate={filename={" + dir + "/missing.pem}}";
    EXPECT_EQ(guarded(p, [&] { return ZORV_add_recipient(p, bad.c_str()); }).result, -1);
    std::string in = dir + "/in.pdf", out = dir + "/refused.pdf";
    Call w = guarded(p, [&] {
        int doc = ZORV_open_document(p, in.c_str(), 0, "");
        std::string opts = "input=" + std::to_string(doc);
        return ZORV_create_document(p, out.c_str(), 0, opts.c_str());
    });
    EXPECT_EQ(w.errnum, 5212) << w.errmsg;
    ZORV_delete(p);
}

/* plainmetadata: the four 0xFF bytes enter the file key and the
 * metadata stay readable. */
TEST_F(CertsecCreate, PlainMetadataKey)
{
    std::string out = dir + "/plainmeta.pdf";
    Call c = encrypt_for({recipient_list("rsa")}, out, "permissions=plainmetadata");
    ASSERT_EQ(c.result, 1) << c.errmsg;
    std::string pdf = zt::slurp(out);
    EXPECT_NE(pdf.find("/EncryptMetadata false"), std::string::npos);
    ZORV *p = ZORV_new();
    std::string opts = "password=test digitalid={filename={" + dir + "/rsa.p12}}";
    int doc = -1;
    Call o = guarded(p, [&] { return doc = ZORV_open_document(p, out.c_str(), 0, opts.c_str()); });
    ASSERT_GE(o.result, 0) << o.errmsg;
    EXPECT_EQ(ZORV_krux_get_number(p, doc, "length:pages"), 1);
    ZORV_delete(p);
}

/* Encryption for a recipient whose output cannot be written whole: in a
 * child whose files cannot grow past a limit (within the output's last
 * block, or half of its size; a one-page output is written only at the close),
 * the job fails with 1057 naming the output and the system's cause, and
 * no file stays under its name. */
TEST_F(CertsecCreate, WriteThatFailsFailsTheJob)
{
    std::string out = dir + "/cut.pdf";
    Call whole = encrypt_for({recipient_list("rsa")}, out, "");
    ASSERT_EQ(whole.result, 1) << whole.errmsg;
    long long size = (long long) zt::slurp(out).size();
    for (long long limit : {zt::last_block_limit(size), size / 2}) {
        SCOPED_TRACE(limit);
        unlink(out.c_str());
        std::string answer = zt::with_file_limit(limit, [&] {
            Call c = encrypt_for({recipient_list("rsa")}, out, "");
            return std::to_string(c.result) + " " + std::to_string(c.errnum) + " " + c.errmsg;
        });
        EXPECT_EQ(answer.compare(0, 8, "-1 1057 "), 0) << answer;
        EXPECT_NE(answer.find("Error writing data to file '" + out + "'"), std::string::npos) << answer;
        EXPECT_NE(answer.find(strerror(EFBIG)), std::string::npos) << answer;
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

/* A PDF/UA input keeps its claim unless a recipient is denied the
 * accessibility extraction: then it is refused or, with sacrifice=pdfua,
 * written without the claim. */
TEST_F(CertsecCreate, NoaccessibleRecipientAndPdfUa)
{
    std::string in = dir + "/ua.pdf";
    zt::spit(in, zt::info_xmp_pdf("", zt::xmp_packet(zt::xmp_desc("pdfuaid", "http://www.aiim.org/pdfua/ns/id/",
                                                                  "<pdfuaid:part>1</pdfuaid:part>\n"))));
    std::string out = dir + "/ua_out.pdf";
    Call c = encrypt_for({recipient_list("rsa"), recipient_list("pkcs1", "permissions=noaccessible")}, out, "", in);
    EXPECT_EQ(c.errnum, 5067) << c.errmsg;
    EXPECT_NE(c.errmsg.find("noaccessible"), std::string::npos) << c.errmsg;
    EXPECT_NE(access(out.c_str(), 0), 0);
    c = encrypt_for({recipient_list("rsa"), recipient_list("pkcs1", "permissions=noaccessible")}, out,
                    "sacrifice=pdfua", in);
    EXPECT_EQ(c.result, 1) << c.errmsg;
    c = encrypt_for({recipient_list("rsa", "permissions=noprint")}, out, "", in);
    EXPECT_EQ(c.result, 1) << c.errmsg;
}

} // namespace
