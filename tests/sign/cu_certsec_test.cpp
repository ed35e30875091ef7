/* Tests of certificate security: recipient options and certificate checks,
 * permission words, freezing and grouping, the CMS objects (decrypted by
 * "openssl cms -decrypt"), the file key, and the decryption of recipient
 * objects with a digital ID, RC2 and 3DES envelopes among them.  Calls
 * cu_certsec.cpp through ds_sign.h and the writer's recipient list. */
#include <gtest/gtest.h>

#include <string.h>

#include <openssl/sha.h>

#include <sstream>
#include <string>
#include <vector>

#include "ds_sign.h"
#include "vkx_crypt.h"
#include "sign/cs_fixture.h"
#include "sign/cu_fixture.h"

namespace {

// Temporary directory shared by the whole suite: SetUpTestSuite fills it with the identity files,
// every test and without_rc2_version read from it, and TearDownTestSuite deletes it.
std::string dir;

class CuCertsec : public CuTest {
  protected:
    static void TearDownTestSuite()
    {
        // rm -rf runs only when dir holds more than five characters, so an empty dir (setup never
        // got as far as make_tmpdir) deletes nothing.
        if (dir.size() > 5) zt::run("rm -rf " + zt::quote(dir));
    }
    static void SetUpTestSuite()
    {
        // The identities are made once for the suite; a failing ASSERT here stops the setup, and
        // the tests then find files missing.
        dir = zt::make_tmpdir("/tmp/cucertsec");
        const std::string d = dir + "/";
        // rsa and oaep are two separate 2048-bit RSA identities with the default key usage
        // (keyEncipherment, keyAgreement), so each one's key opens only the objects made for its
        // own certificate.
        ASSERT_TRUE(zt::cs_make_identity(dir, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
        ASSERT_TRUE(zt::cs_make_identity(dir, "oaep", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
        // P-256 with keyAgreement only; it is accepted at the default conformance, unlike bp
        // below.
        ASSERT_TRUE(zt::cs_make_identity(dir, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
                                         "-addext keyUsage=keyAgreement"));
        // One bit short of 2048: rejected with 15017 ("RSA 2047-bit") unless conformance=extended
        // is given.
        ASSERT_TRUE(zt::cs_make_identity(dir, "rsa2047", "-algorithm RSA -pkeyopt rsa_keygen_bits:2047"));
        // brainpoolP256r1 is the curve that draws 15019 at default conformance and raises the
        // version to 178 when accepted with conformance=extended.
        ASSERT_TRUE(zt::cs_make_identity(dir, "bp", "-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP256r1",
                                         "-addext keyUsage=keyAgreement"));
        // Ed25519 certificate, rejected with 15020 and its subject in the message.
        ASSERT_TRUE(zt::cs_make_identity(dir, "ed", "-algorithm ED25519", "-addext keyUsage=keyAgreement"));
        // DSA needs parameters before a key can be made, so the key is generated here and
        // cs_make_identity is then called with an empty genpkey.
        ASSERT_TRUE(zt::cs_ossl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + d +
                                "dsaparam.pem"));
        ASSERT_TRUE(zt::cs_ossl("genpkey -paramfile " + d + "dsaparam.pem -out " + d + "dsa.key"));
        // An empty genpkey makes cs_make_identity reuse dsa.key from the step above, giving the
        // "DSA 1024-bit" rejection (15018).
        ASSERT_TRUE(zt::cs_make_identity(dir, "dsa", ""));
        /* signing only, expired, not yet valid (same key as "rsa") */
        ASSERT_TRUE(zt::cs_ossl("req -x509 -key " + d + "rsa.key -subj /CN=signonly -days 30 "
                                "-addext keyUsage=digitalSignature -out " + d + "signonly.pem"));
        /* faketime moves the clock of the openssl tool only */
        for (const char *c : {"2020-01-01 old", "2045-01-01 future"}) {
            // Splits each entry at a fixed position: "2020-01-01 old" gives when="2020-01-01"
            // (first 10 characters) and cn="old" (after the space), written to dir/old.pem, so a
            // 30-day certificate from that date is expired (15012) and the one from 2045 is not
            // yet valid (15013).
            std::string when(c, 10), cn(c + 11);
            int st = 0;
            zt::run("faketime " + when + " openssl req -x509 -key " + d + "rsa.key -subj /CN=" + cn +
                        " -days 30 -out " + d + cn + ".pem >/dev/null 2>&1",
                    &st);
            // A missing faketime tool or a failed request stops the setup here.
            ASSERT_EQ(st, 0) << "faketime";
        }
        /* DER form, two PEM certificates of which one encrypts, two that
         * both encrypt */
        ASSERT_TRUE(zt::cs_ossl("x509 -in " + d + "rsa.pem -outform DER -out " + d + "rsa.der"));
        // pair.pem puts a signing-only certificate before an encrypting one and is still accepted;
        // twice.pem has two encrypting certificates (15010); keyonly.pem has a key and no
        // certificate (15009); junk.pem has no PEM at all (15007).
        zt::spit(d + "pair.pem", zt::slurp(d + "signonly.pem") + zt::slurp(d + "oaep.pem"));
        zt::spit(d + "twice.pem", zt::slurp(d + "rsa.pem") + zt::slurp(d + "oaep.pem"));
        zt::spit(d + "keyonly.pem", zt::slurp(d + "rsa.key"));
        zt::spit(d + "junk.pem", "no certificate here\n");
    }

    /* cu_cs_process_recipient_optlist: its result, or -2 when it raised;
     * the error number in *err. */
    int add(cu_cs_certsec *cs, const std::string &optlist, int *err = nullptr)
    {
        // Starts at -2 so that a raise inside VKC_TRY leaves -2; volatile keeps the value written
        // inside the try block readable after VKC_CATCH.
        volatile int r = -2;
        // Resets the core's error to number 0 first, so *err reports only what this call set and
        // is 0 after a clean return.
        vkc_set_errmsg(core, 0, NULL, NULL, NULL, NULL);
        VKC_TRY(core) { r = cu_cs_process_recipient_optlist(cu, cs, optlist.c_str()); }
        if (VKC_CATCH(core)) r = -2;
        if (err != nullptr) *err = vkc_get_errnum(core);
        return r;
    }
    // Builds one option list, e.g. cert("rsa.pem", "permissions=noprint") gives
    // "certificate={filename={<dir>/rsa.pem}} permissions=noprint".
    static std::string cert(const std::string &file, const std::string &more = "")
    {
        return "certificate={filename={" + dir + "/" + file + "}} " + more;
    }
    cu_cs_certsec *make()
    {
        // Stays nullptr when cu_cs_certsec_new raises; the failure is recorded and the test
        // carries on with the null pointer.
        cu_cs_certsec *cs = nullptr;
        VKC_TRY(core) { cs = cu_cs_certsec_new(core); }
        if (VKC_CATCH(core)) ADD_FAILURE() << vkc_get_errmsg(core);
        return cs;
    }
    std::vector<std::string> envelope(cu_cs_certsec *cs, int algorithm)
    {
        std::vector<std::string> objs;
        vkc_certsec_recipients *store = nullptr;
        VKC_TRY(core)
        {
            // The list is frozen before the objects are computed, which is the order these tests
            // rely on when they later check cs->frozen and the seed.
            cu_cs_freeze_recipient_list(cu, cs);
            store = cu_cs_compute_enveloped_keys(cu, cs, algorithm);
        }
        if (VKC_CATCH(core)) {
            ADD_FAILURE() << vkc_get_errmsg(core);
            return objs;
        }
        // Copies each object out of the store as a DER string, in the store's order, which the
        // tests treat as the group order.
        for (int i = 0; i < vkc_certsec_recipient_count(store); i++) {
            const unsigned char *data = nullptr;
            int n = vkc_certsec_get_recipient_data(store, i, &data);
            objs.push_back(std::string((const char *)data, (size_t)n));
        }
        return objs;
    }
    /* The parameters of an open call with the identity's PKCS#12 file. */
    bool load(cu_cs_decrypt_params *params, const std::string &name)
    {
        cu_di_digitalid di;
        cu_di_digitalid_init(&di);
        // Reads the PKCS#12 file that cs_make_identity wrote, unlocked with its password "test".
        di.filename = vkc_strdup(core, (dir + "/" + name + ".p12").c_str());
        cu_cs_certsec_init(params, cu);
        int ok = cu_cs_prepare_params(cu, CU_DI_ENGINE_BUILTIN, &di, "test", params);
        cu_di_digitalid_cleanup(core, &di);
        // Only a return of exactly 1 from cu_cs_prepare_params counts as loaded.
        return ok == 1;
    }
};

// Big-endian four-byte form of a signed word, as it follows the seed in a recipient object:
// be32(-3) has u=0xFFFFFFFD and gives bytes FF FF FF FD; be32(-1) gives FF FF FF FF.
std::string be32(int v)
{
    unsigned u = (unsigned)v;
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = (char)(u >> (24 - 8 * i));
    return s;
}

// Every case must raise (add returns -2); for 1414 and 1410 any nonzero error number is enough,
// the others must match exactly.
TEST_F(CuCertsec, OptionErrorsAreRaised)
{
    struct Case {
        std::string optlist;
        int err;
    } cases[] = {
        {cert("rsa.pem", "rsapadding=oaep"), 15023},
        {"permissions=noprint", 1428},
        {cert("rsa.pem", "permissions=nothing"), 1414},
        {"certificate={name=x}", 1410},
        {cert("rsa.pem", "engine=pkcs#11"), 1414},
    };
    cu_cs_certsec *cs = make();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.optlist);
        int err = 0;
        EXPECT_EQ(add(cs, c.optlist, &err), -2);
        if (c.err == 1414 || c.err == 1410)
            EXPECT_NE(err, 0) << vkc_get_errmsg(core);
        else
            EXPECT_EQ(err, c.err) << vkc_get_errmsg(core);
    }
    // None of the raising lists left a recipient behind in cs.
    EXPECT_EQ(cu_cs_recipient_count(cs), 0);
    /* oaephash without OAEP only draws a warning */
    EXPECT_EQ(add(cs, cert("rsa.pem", "oaephash=sha256")), 1) << vkc_get_errmsg(core);
    cu_cs_certsec_delete(core, cs);
}

// Certificate problems do not raise: add returns -1 with an error number and a message naming the
// file, subject, key size or curve, and a success adds exactly one recipient.
TEST_F(CuCertsec, CertificateChecksFailSoftly)
{
    struct Case {
        std::string optlist;
        int result, err;
        const char *text;
    } cases[] = {
        {cert("rsa.pem"), 1, 0, ""},
        {cert("rsa.der"), 1, 0, ""},
        {cert("pair.pem"), 1, 0, ""},
        {cert("ec.pem"), 1, 0, ""},
        {cert("oaep.pem", "rsapadding=oaep oaephash=sha256 conformance=extended"), 1, 0, ""},
        {cert("missing.pem"), -1, 15006, "missing.pem"},
        {cert("junk.pem"), -1, 15007, "junk.pem"},
        {cert("keyonly.pem"), -1, 15009, "keyonly.pem"},
        {cert("twice.pem"), -1, 15010, "twice.pem"},
        {cert("signonly.pem"), -1, 15011, "CN = signonly"},
        {cert("old.pem"), -1, 15012, "CN = old"},
        {cert("future.pem"), -1, 15013, "CN = future"},
        {cert("rsa2047.pem"), -1, 15017, "RSA 2047-bit"},
        {cert("rsa2047.pem", "conformance=extended"), 1, 0, ""},
        {cert("dsa.pem"), -1, 15018, "DSA 1024-bit"},
        {cert("bp.pem"), -1, 15019, "brainpoolP256r1"},
        {cert("ed.pem"), -1, 15020, "CN = ed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.optlist);
        cu_cs_certsec *cs = make();
        int err = 0;
        EXPECT_EQ(add(cs, c.optlist, &err), c.result) << vkc_get_errmsg(core);
        if (c.result == -1) {
            EXPECT_EQ(err, c.err) << vkc_get_errmsg(core);
            EXPECT_NE(std::string(vkc_get_errmsg(core)).find(c.text), std::string::npos) << vkc_get_errmsg(core);
        }
        /* a failed certificate still asks for certificate security */
        EXPECT_EQ(cs->active, 1);
        EXPECT_EQ(cu_cs_recipient_count(cs), c.result == 1 ? 1 : 0);
        cu_cs_certsec_delete(core, cs);
    }
}

TEST_F(CuCertsec, EllipticCurvesRaiseTheVersion)
{
    cu_cs_certsec *cs = make();
    // 170 is the version passed in; the RSA recipient alone must leave it untouched.
    int version = 170;
    ASSERT_EQ(add(cs, cert("rsa.pem")), 1);
    EXPECT_EQ(cu_cs_certsec_active(cs, &version), 1);
    EXPECT_EQ(version, 170);
    ASSERT_EQ(add(cs, cert("bp.pem", "conformance=extended")), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(cu_cs_certsec_active(cs, &version), 1);
    // The accepted brainpool recipient lifts the version to 178.
    EXPECT_EQ(version, 178);
    // A version already above 178 is not lowered.
    version = 200;
    cu_cs_certsec_active(cs, &version);
    EXPECT_EQ(version, 200);
    /* an empty certificate switches certificate security off */
    ASSERT_EQ(add(cs, "certificate={ }"), 1);
    EXPECT_EQ(cu_cs_certsec_active(cs, &version), 0);
    EXPECT_EQ(cu_cs_recipient_count(cs), 0);
    // The empty certificate also clears the elliptic-curve flag that caused the raise to 178.
    EXPECT_EQ(cs->ec_recipient, 0);
    cu_cs_certsec_delete(core, cs);
}

// Each word starts from -1 (all bits set) and each option clears bits: noprint gives ~(4|2) = -7,
// nomaster only ~2 = -3, noforms with noaccessible clears 296, 512 and 2; plainmetadata leaves the
// word alone and noaccessible alone sets the flag.
TEST_F(CuCertsec, PermissionWords)
{
    struct Case {
        const char *perms;
        int word, noaccessible;
    } cases[] = {
        {"", -1, 0},
        {"permissions=plainmetadata", -1, 0},
        {"permissions=noprint", ~(4 | 2), 0},
        {"permissions=nomaster", ~2, 0},
        {"permissions={noforms noaccessible}", ~(296 | 512 | 2), 1},
        {"permissions={noprint plainmetadata}", ~(4 | 2), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.perms);
        cu_cs_certsec *cs = make();
        ASSERT_EQ(add(cs, cert("rsa.pem", c.perms)), 1) << vkc_get_errmsg(core);
        EXPECT_EQ(vkc_vtr_at(cs->recipients, 0, cu_cs_recipient).permissions, c.word);
        EXPECT_EQ(cu_cs_has_noaccessible_recipient(cs), c.noaccessible);
        cu_cs_certsec_delete(core, cs);
    }
}

/* Two restricted recipients and an unrestricted one give two objects, the
 * restricted group first; each recipient's key opens its group's object
 * with the seed and the group's permissions; the file key digests seed
 * and objects. */
TEST_F(CuCertsec, GroupsByPermissionsAndOpensWithOpenssl)
{
    // Algorithm 10 must give AES-256 content and a 32-byte SHA-256 file key, algorithm 6 AES-128
    // and a 16-byte key from SHA-1.
    for (int algorithm : {10, 6}) {
        SCOPED_TRACE(algorithm);
        cu_cs_certsec *cs = make();
        ASSERT_EQ(add(cs, cert("rsa.pem")), 1);
        ASSERT_EQ(add(cs, cert("ec.pem", "permissions=noprint")), 1);
        ASSERT_EQ(add(cs, cert("oaep.pem", "permissions=noprint rsapadding=oaep oaephash=sha256 "
                                           "conformance=extended")),
                  1);
        std::vector<std::string> objs = envelope(cs, algorithm);
        // Three recipients but only two distinct permission words, so two objects.
        ASSERT_EQ(objs.size(), 2u);
        EXPECT_EQ(cs->frozen, 1);
        std::string seed((const char *)cs->seed, 20);
        struct Who {
            const char *name;
            size_t object;
            int perms;
        } who[] = {{"ec", 0, ~6}, {"oaep", 0, ~6}, {"rsa", 1, -1}};
        for (const Who &w : who) {
            SCOPED_TRACE(w.name);
            EXPECT_EQ(zt::cs_cms_decrypt(dir, w.name, objs[w.object]), seed + be32(w.perms));
            // 1 - w.object picks the other group's object, which this key must not open.
            EXPECT_EQ(zt::cs_cms_decrypt(dir, w.name, objs[1 - w.object]), "<error>");
        }
        /* the content cipher of the algorithm */
        std::string info;
        // cms_in.der still holds the input of the last cs_cms_decrypt call, rsa's failed attempt
        // at objs[0], so the cipher shown is that object's.
        zt::run_judge("openssl cms -cmsout -print -inform DER -in " + dir + "/cms_in.der", &info);
        EXPECT_NE(info.find(algorithm == 10 ? "aes-256-cbc" : "aes-128-cbc"), std::string::npos);

        for (int plainmeta : {0, 1}) {
            unsigned char key[32];
            memset(key, 0, sizeof key);
            int keylen = algorithm == 10 ? 32 : 16;
            EXPECT_EQ(cu_cs_compute_enc_key(core, cs, keylen, plainmeta, key), 1);
            // The digest input is seed, first object, second object and, with plainmeta, four 0xFF
            // bytes; e.g. keylen 16 compares the key with the first 16 of the 20 SHA-1 bytes.
            std::string all = seed + objs[0] + objs[1] + (plainmeta ? std::string(4, '\xFF') : "");
            unsigned char md[32];
            if (keylen == 32)
                SHA256((const unsigned char *)all.data(), all.size(), md);
            else
                SHA1((const unsigned char *)all.data(), all.size(), md);
            EXPECT_EQ(memcmp(key, md, (size_t)keylen), 0);
        }
        /* a second output draws a new seed */
        std::vector<std::string> again = envelope(cs, algorithm);
        // Enveloping again on the same list replaces the seed.
        EXPECT_NE(std::string((const char *)cs->seed, 20), seed);
        ASSERT_EQ(again.size(), 2u);
        /* the next certificate starts a new list */
        ASSERT_EQ(add(cs, cert("rsa.pem")), 1);
        EXPECT_EQ(cu_cs_recipient_count(cs), 1);
        EXPECT_EQ(cs->frozen, 0);
        cu_cs_certsec_delete(core, cs);
    }
}

/* The reader's side: each identity opens its own object and no other;
 * garbage is counted as unparsable. */
TEST_F(CuCertsec, RecipientDecryptWithDigitalId)
{
    cu_cs_certsec *cs = make();
    ASSERT_EQ(add(cs, cert("rsa.pem", "permissions=nocopy")), 1);
    ASSERT_EQ(add(cs, cert("oaep.pem", "rsapadding=oaep oaephash=sha512 conformance=extended")), 1);
    ASSERT_EQ(add(cs, cert("ec.pem", "permissions=noprint")), 1);
    std::vector<std::string> objs = envelope(cs, 10);
    // Three distinct words give three objects, ordered by ascending signed word: nocopy ~(16|2) =
    // -19, noprint -7, unrestricted -1, hence rsa 0, ec 1, oaep 2.
    ASSERT_EQ(objs.size(), 3u);
    /* ascending signed words: nocopy (-19), noprint (-7), all (-1) */
    struct Who {
        const char *name;
        size_t object;
        int perms;
    } who[] = {{"rsa", 0, ~(16 | 2)}, {"ec", 1, ~(4 | 2)}, {"oaep", 2, -1}};
    for (const Who &w : who) {
        SCOPED_TRACE(w.name);
        cu_cs_decrypt_params params;
        ASSERT_TRUE(load(&params, w.name)) << vkc_get_errmsg(core);
        for (size_t i = 0; i < objs.size(); i++) {
            unsigned char seed[20];
            int perms = 0;
            // The test counts each attempt in params.tried before calling the decrypt.
            params.tried++;
            int ok = cu_cs_recipient_decrypt(&params, (const unsigned char *)objs[i].data(), objs[i].size(),
                                             seed, &perms);
            // Each identity must open only its own object and get back the writer's seed and its
            // word.
            EXPECT_EQ(ok, i == w.object ? 1 : 0) << i;
            if (ok) {
                EXPECT_EQ(memcmp(seed, cs->seed, 20), 0);
                EXPECT_EQ(perms, w.perms);
            }
        }
        unsigned char seed[20];
        int perms = 0;
        params.tried++;
        EXPECT_EQ(cu_cs_recipient_decrypt(&params, (const unsigned char *)"junk", 4, seed, &perms), 0);
        // The earlier objects parsed even where they did not open, so only the four bytes "junk"
        // count as unparsable.
        EXPECT_EQ(params.unparsable, 1);
        cu_cs_certsec_cleanup(cu, &params);
    }
    /* without a digital ID nothing opens */
    cu_cs_decrypt_params none;
    // Initialised without cu_cs_prepare_params, so no key is available and the decrypt returns 0.
    cu_cs_certsec_init(&none, cu);
    unsigned char seed[20];
    int perms = 0;
    EXPECT_EQ(cu_cs_recipient_decrypt(&none, (const unsigned char *)objs[0].data(), objs[0].size(), seed, &perms), 0);
    cu_cs_certsec_delete(core, cs);
}

/* The DER object with the version of its RC2-CBC parameters removed, as
 * some writers make them: the INTEGER goes and every element around it
 * shrinks by its size (offsets from "openssl asn1parse"). */
std::string without_rc2_version(const std::string &der)
{
    // Finds, in the asn1parse listing, the first INTEGER after the rc2-cbc identifier (the RC2
    // version), shortens every element whose range encloses it by 3 and deletes those 3 bytes.
    const std::string d = dir + "/";
    zt::spit(d + "rc2.der", der);
    std::string listing = zt::run("openssl asn1parse -inform DER -in " + d + "rc2.der");
    struct Elem {
        long off, hl, len;
    };
    std::vector<Elem> elems;
    long version = -1;
    bool after_oid = false;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        long off = 0, depth = 0, hl = 0, len = 0;
        // Listing lines not of the form " off:d=depth hl=header l=length" are skipped.
        if (sscanf(line.c_str(), " %ld:d=%ld hl=%ld l=%ld", &off, &depth, &hl, &len) != 4) continue;
        if (after_oid && line.find("INTEGER") != std::string::npos && version < 0) version = off;
        if (line.find(":rc2-cbc") != std::string::npos) after_oid = true;
        elems.push_back({off, hl, len});
    }
    // No INTEGER after rc2-cbc: "" comes back and the size check in ForeignEnvelopes fails.
    if (version < 0) return "";
    std::string out = der;
    for (const Elem &e : elems) {
        // Only elements that strictly enclose the version's offset change; the INTEGER itself and
        // its siblings keep their lengths.
        if (!(e.off < version && version < e.off + e.hl + e.len)) continue;
        /* short form, or long form with one or two length bytes */
        size_t at = (size_t)(e.off + e.hl - 1);
        // The length sits in the last header byte; with a four-byte header the two length bytes
        // are read together, e.g. 01 02 (258) minus 3 gives 255, written back as 00 FF.
        unsigned v = (unsigned char)out[at] + (e.hl == 4 ? 256u * (unsigned char)out[at - 1] : 0u) - 3;
        out[at] = (char)(v & 0xFF);
        if (e.hl == 4) out[at - 1] = (char)(v >> 8);
    }
    // Three bytes are cut at the version offset, matching the 3 subtracted from each enclosing
    // length.
    return out.erase((size_t)version, 3);
}

/* Envelopes of other writers: 3DES, RC2 (a legacy algorithm of the crypto
 * library, also with parameters that leave out the version) and content of
 * the wrong length. */
TEST_F(CuCertsec, ForeignEnvelopes)
{
    const std::string d = dir + "/";
    // 24 bytes of content: a 20-byte seed followed by be32(-3); short.bin keeps 23 of them, one
    // byte short, and must be refused.
    std::string content = std::string("0123456789abcdefghij") + be32(-3);
    zt::spit(d + "content.bin", content);
    zt::spit(d + "short.bin", content.substr(0, 23));
    struct Case {
        const char *cipher;
        const char *file;
        int ok;
    } cases[] = {
        {"-des3", "content.bin", 1},
        {"-rc2 -provider legacy -provider default", "content.bin", 1},
        {"-aes128", "short.bin", 0},
    };
    cu_cs_decrypt_params params;
    ASSERT_TRUE(load(&params, "rsa")) << vkc_get_errmsg(core);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cipher);
        // The foreign envelope is made by the openssl tool for rsa.pem and opened with the rsa
        // parameters loaded once above.
        ASSERT_TRUE(zt::cs_ossl(std::string("cms -encrypt -binary -outform DER ") + c.cipher + " -in " + d + c.file +
                                " -out " + d + "foreign.der " + d + "rsa.pem"));
        std::vector<std::string> forms = {zt::slurp(d + "foreign.der")};
        if (strstr(c.cipher, "rc2") != nullptr) {
            forms.push_back(without_rc2_version(forms[0]));
            ASSERT_EQ(forms[1].size() + 3, forms[0].size());
            /* the crypto library alone refuses that form */
            EXPECT_NE(zt::cs_cms_decrypt(dir, "rsa", forms[1]).size(), 24u);
        }
        for (const std::string &der : forms) {
            unsigned char seed[20];
            int perms = 0;
            params.tried++;
            EXPECT_EQ(cu_cs_recipient_decrypt(&params, (const unsigned char *)der.data(), der.size(), seed, &perms),
                      c.ok);
            if (c.ok) {
                EXPECT_EQ(std::string((const char *)seed, 20), content.substr(0, 20));
                // The word after the seed comes back as -3.
                EXPECT_EQ(perms, -3);
            }
        }
    }
    cu_cs_certsec_cleanup(cu, &params);
}

} // namespace
