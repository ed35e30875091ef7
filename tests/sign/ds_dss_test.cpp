/* Tests of the document security store: the object map's order and
 * insertion rule, which chain certificates and OCSP responses are
 * collected (with and without dss, with ltv none, twice in one document),
 * the stream objects written for them (judged by openssl x509 and ocsp),
 * and the reference arrays in object-number order.  Calls ds_dss.cpp
 * through ds_sign.h and the PDF writer. */
#include <gtest/gtest.h>

#include <openssl/ocsp.h>

#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "vkx_output.h"
#include "ds_sign.h"
#include "sign/ds_pki.h"

namespace {

// Builds an all-zero key with only bytes 0 and 19 set, so the memcmp order depends on the first
// byte and ties are broken by the last.
vkc_ds_dss_obj_key key_of(unsigned char first, unsigned char last = 0)
{
    vkc_ds_dss_obj_key k;
    memset(&k, 0, sizeof k);
    k.digest[0] = first;
    k.digest[19] = last;
    return k;
}

// Compares the whole digest with memcmp, which treats bytes as unsigned, so 0x80 sorts after 0x7F.
int memcmp_key(const vkc_ds_dss_obj_key *a, const vkc_ds_dss_obj_key *b)
{
    return memcmp(a->digest, b->digest, sizeof a->digest);
}

// The per-document DSS part is initialised in SetUp. The writer exists only after open_writer and
// is shut down in TearDown.
class DsDss : public dst::SigparmsTest {
  protected:
    void SetUp() override
    {
        dst::SigparmsTest::SetUp();
        ASSERT_EQ(zt::error_of(core, [&] { ds_doc_init_sigparms(core, &sp); }), 0);
    }
    void TearDown() override
    {
        if (out != NULL) {
            zt::error_of(core, [&] {
                vkc_close_output(out, 0);
                vkc_cleanup_output(out, 0);
                vkc_shutdown_output(out);
            });
            vkc_free(core, out);
            out = NULL;
        }
        dst::SigparmsTest::TearDown();
    }

    /* A writer into memory without compression, so that stream data can be
     * read back as written. */
    void open_writer()
    {
        ASSERT_EQ(zt::error_of(core, [&] {
                      out = vkc_boot_output(core);
                      vkc_outctl ctl;
                      vkc_init_outctl(&ctl);
                      vkc_init_digest(out);
                      vkc_update_digest(out, "dss", 3);
                      vkc_finish_digest(out);
                      // Uses the digest finished above and the controls from vkc_init_outctl.
                      vkc_init_output(NULL, out, 170, &ctl, NULL);
                      // Compression level 0 keeps stream data raw, so write_pending can cut it out
                      // and give it to the openssl tool.
                      vkc_set_compresslevel(out, 0);
                  }),
                  0)
            << vkc_get_errmsg(core);
    }
    // Returns everything written so far. Callers take the suffix after a size measured earlier.
    std::string contents()
    {
        int64_t n = 0;
        const unsigned char *p = vkc_get_stream_contents(out, &n, 0);
        return std::string((const char *) p, (size_t) n);
    }
    // Returns the collect result, or -1 when it raised instead of returning.
    int collect()
    {
        int ok = -1;
        EXPECT_EQ(zt::error_of(core, [&] { ok = ds_dss_collect_objs(core, &sp, out); }), 0)
            << vkc_get_errmsg(core);
        return ok;
    }
    /* Writes the pending objects; returns the stream data of each object
     * number written. */
    std::vector<std::pair<long, std::string>> write_pending()
    {
        // Only the text written by this call is parsed. Each object header is matched with an
        // indirect /Length, and its data runs up to "\nendstream".
        size_t before = contents().size();
        EXPECT_EQ(zt::error_of(core, [&] { ds_dss_write_pending_objs(core, &sp, out); }), 0)
            << vkc_get_errmsg(core);
        std::string text = contents().substr(before);
        std::vector<std::pair<long, std::string>> objs;
        std::regex head("(\\d+) 0 obj\n<</Length (\\d+) 0 R>>\nstream\n");
        for (std::sregex_iterator it(text.begin(), text.end(), head), end; it != end; ++it) {
            size_t start = (size_t) (it->position(0) + it->length(0));
            size_t stop = text.find("\nendstream", start);
            objs.push_back({std::stol((*it)[1]), text.substr(start, stop - start)});
        }
        return objs;
    }
    void add_doc_ocsp(OCSP_RESPONSE *r)
    {
        sk_OCSP_RESPONSE_push(sp.dococsp, r);
    }

    vkc_output *out = NULL;
};

// Five distinct first bytes are inserted in mixed order, then 0x80 again with id 99. The duplicate
// returns 0, the size stays 5, walking from next(lb) to ub yields ascending order, and find
// returns the first id, 10.
TEST_F(DsDss, MapOrderAndFirstValueKept)
{
    vkc_ds_dss_obj_map *m = vkc_ds_dss_obj_map_new(core, memcmp_key);
    const unsigned char firsts[] = {0x80, 0x01, 0xFF, 0x7F, 0x00};
    for (int i = 0; i < 5; i++) {
        vkc_ds_dss_obj_key k = key_of(firsts[i]);
        EXPECT_EQ(vkc_ds_dss_obj_map_insert(m, &k, 10 + i, 0), 1);
    }
    vkc_ds_dss_obj_key again = key_of(0x80);
    EXPECT_EQ(vkc_ds_dss_obj_map_insert(m, &again, 99, 1), 0);
    EXPECT_EQ(vkc_ds_dss_obj_map_size(m), 5u);
    std::vector<int> order;
    for (vkc_ds_dss_obj_map_node *n = vkc_ds_dss_obj_map_next(vkc_ds_dss_obj_map_lb(m));
         n != vkc_ds_dss_obj_map_ub(m); n = vkc_ds_dss_obj_map_next(n))
        order.push_back(n->key.digest[0]);
    EXPECT_EQ(order, (std::vector<int>{0x00, 0x01, 0x7F, 0x80, 0xFF})); /* unsigned bytes */
    vkc_ds_dss_obj_map_node *n;
    ASSERT_EQ(vkc_ds_dss_obj_map_find(m, &n, &again), 1);
    EXPECT_EQ(n->value.id, 10); /* the first value stays */
    vkc_ds_dss_obj_map_delete(m);
}

// With sigtype 2 the CA certificate becomes one pending object. With sigtype 1 nothing is
// collected. Each case reruns TearDown and SetUp to get a fresh document and writer.
TEST_F(DsDss, ChainCertificatesGoToTheStoreOnlyWhenNotInTheCms)
{
    struct {
        int sigtype;
        size_t pending; /* CA certificate only with dss (CAdES) */
    } cases[] = {{2, 1}, {1, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.sigtype);
        TearDown();
        SetUp();
        load_signer("rsa", c.sigtype);
        open_writer();
        ASSERT_EQ(collect(), 1);
        ASSERT_EQ((size_t) vkc_vtr_size(sp.pending), c.pending);
        EXPECT_EQ(vkc_ds_dss_obj_map_size(sp.dssstate.certs), c.pending);
        if (c.pending == 0) continue;
        auto objs = write_pending();
        ASSERT_EQ(objs.size(), 1u);
        EXPECT_EQ(vkc_vtr_size(sp.pending), 0);
        std::string f = dst::pki_dir() + "/dsscert.der";
        zt::spit(f, objs[0].second);
        int st;
        // The written stream must be a DER certificate that openssl x509 can read and whose
        // subject is the test CA.
        std::string subj = dst::ossl_out("x509 -inform DER -in " + f + " -noout -subject", &st);
        EXPECT_EQ(st, 0) << subj;
        EXPECT_NE(subj.find("Test CA"), std::string::npos) << subj;
        /* A second signature of the same document finds the object. */
        ASSERT_EQ(collect(), 1);
        EXPECT_EQ(vkc_vtr_size(sp.pending), 0);
        EXPECT_EQ(vkc_ds_dss_obj_map_size(sp.dssstate.certs), 1u);
    }
}

TEST_F(DsDss, OcspResponsesOnceEachAndNotWithoutLtv)
{
    load_signer("rsa", 2);
    OCSP_RESPONSE *r1 = dst::make_ocsp_response("resp1");
    ASSERT_NE(r1, nullptr);
    add_doc_ocsp(r1);
    // A duplicate with the same encoding, so both map to one object.
    add_doc_ocsp((OCSP_RESPONSE *) ASN1_item_dup(ASN1_ITEM_rptr(OCSP_RESPONSE), r1)); /* equal encodings: one object */
    open_writer();

    // With ltv 1 the OCSP responses are skipped, and only the certificate is pending.
    sp.ltv = 1; /* none: certificates only */
    ASSERT_EQ(collect(), 1);
    EXPECT_EQ(vkc_ds_dss_obj_map_size(sp.dssstate.ocsps), 0u);
    EXPECT_EQ(vkc_vtr_size(sp.pending), 1);

    sp.ltv = 2;
    // With ltv 2 the one distinct response is added beside the certificate still pending: objs[0]
    // is the certificate and objs[1] the response.
    ASSERT_EQ(collect(), 1);
    EXPECT_EQ(vkc_ds_dss_obj_map_size(sp.dssstate.ocsps), 1u);
    ASSERT_EQ(vkc_vtr_size(sp.pending), 2);
    auto objs = write_pending();
    ASSERT_EQ(objs.size(), 2u);
    std::string f = dst::pki_dir() + "/dssocsp.der";
    zt::spit(f, objs[1].second);
    int st;
    std::string text = dst::ossl_out("ocsp -respin " + f + " -resp_text -noverify", &st);
    EXPECT_EQ(st, 0) << text;
    EXPECT_NE(text.find("OCSP Response Status: successful"), std::string::npos) << text;

    /* The arrays: one reference each, certificates first number. */
    size_t before = contents().size();
    // Each array is written as "/Name[ n 0 R]" with no newline in between.
    ASSERT_EQ(zt::error_of(core, [&] {
                  ds_dss_write_array(core, out, "Certs", sp.dssstate.certs);
                  ds_dss_write_array(core, out, "OCSPs", sp.dssstate.ocsps);
              }),
              0);
    std::string arrays = contents().substr(before);
    EXPECT_EQ(arrays, "/Certs[ " + std::to_string(objs[0].first) + " 0 R]/OCSPs[ " + std::to_string(objs[1].first) +
                          " 0 R]")
        << arrays;
}

// References come out sorted by object number, not by digest. Object 9 appears twice: key 0x02
// sorts before 0x10, so 9 is written once with generation 5, giving 3/0, 7/2, 9/5, 12/0.
TEST_F(DsDss, ArraysListReferencesByObjectNumber)
{
    open_writer();
    struct {
        unsigned char first;
        vkc_id id;
        int gen;
    } entries[] = {{0x10, 9, 0}, {0xF0, 3, 0}, {0x01, 7, 2}, {0x80, 12, 0},
                   /* a number named twice: once, as its first entry in digest order */
                   {0x02, 9, 5}};
    for (auto &e : entries) {
        vkc_ds_dss_obj_key k = key_of(e.first);
        vkc_ds_dss_obj_map_insert(sp.dssstate.crls, &k, e.id, e.gen);
    }
    ASSERT_EQ(zt::error_of(core, [&] { ds_dss_write_array(core, out, "CRLs", sp.dssstate.crls); }), 0);
    std::string text = contents();
    // Parses only from the /CRLs name onward, leaving out earlier output.
    std::string arr = text.substr(text.find("/CRLs"));
    std::regex ref("(\\d+) (\\d+) R");
    std::vector<std::string> got;
    for (std::sregex_iterator it(arr.begin(), arr.end(), ref), end; it != end; ++it)
        got.push_back((*it)[1].str() + "/" + (*it)[2].str());
    EXPECT_EQ(got, (std::vector<std::string>{"3/0", "7/2", "9/5", "12/0"})) << arr;
    EXPECT_EQ(arr.back(), ']');
}

} // namespace
