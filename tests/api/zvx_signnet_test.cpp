/* End-to-end signing through the exported functions against a loopback
 * time-stamp authority and OCSP responder: a time-stamped signature, a
 * failing authority (critical and not), a document time stamp, an OCSP
 * response that lands in the document security store, and long-term
 * signatures (B-LT, B-LTA) whose store holds what the time-stamp
 * authority's validation needs.  pdfsig, qpdf and the openssl tool (ts
 * -verify, cms -verify, ocsp -respin, crl) judge the outputs; each update
 * section's objects and catalog are checked as a validator comparing signed
 * revisions does. */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "zorvlib.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "loopback_server.h"
#include "api/zvx_signer_fixture.h"
#include "api/zvx_revisions.h"
#include "sign/revoc_pki.h"
#include "sign/tsa_fixture.h"

namespace {

using zt::make_pdf;
using zt::stream_obj;

/* The scratch folder, made on first use and removed when the program ends. */
std::string tmpdir()
{
    static zt::TempDir dir("zorv_signnet_");
    return dir.path;
}

using Route = std::function<zt::HttpResponse(const zt::HttpRequest &)>;

/* One server, one time-stamp authority and one revocation PKI per test
 * program; paths are routed to answers. */
struct Net {
    zt::LoopbackServer srv;
    tsa::TsaPki tsa;
    zt::RevocPki revoc;
    /* An authority of the revocation PKI's second CA whose certificate
     * names that CA's CRL on the server: what a long-term signature must
     * carry for it is its certificate and that CRL. */
    tsa::TsaPki lttsa;
    std::string lttrusted; /* both CAs of the revocation PKI */
    std::string trusted; /* the signer CA and the authority's CA in one file */
    std::string ocsp_p12; /* the revocation PKI's good certificate with its key */
    std::mutex mu;
    std::map<std::string, Route> routes;
    int seq = 0;
    bool ok = false;
    std::string error;

    void route(const std::string &path, Route fn)
    {
        std::lock_guard<std::mutex> lock(mu);
        routes[path] = std::move(fn);
    }
    std::string url(const std::string &path) { return srv.url(path); }
};

/* Made once and kept to the end of the program (the server's handler
 * reaches it); its directories go with the test environment. */
Net *g_net = nullptr;

Net &net()
{
    Net *&n = g_net;
    if (n != nullptr) return *n;
    n = new Net;
    /* the server lives until the program ends; the revocation PKI's folder
     * is removed then */
    atexit([] {
        const std::string &d = n->revoc.dir;
        if (d.rfind("/tmp/revocpki", 0) == 0) zt::run("rm -rf " + zt::quote(d));
    });
    n->srv.max_requests = 200;
    n->srv.handler = [](const zt::HttpRequest &req) {
        Route fn;
        {
            std::lock_guard<std::mutex> lock(net().mu);
            auto it = net().routes.find(req.target);
            if (it != net().routes.end()) fn = it->second;
        }
        return fn ? fn(req) : zt::HttpResponse::status_only(404, "Not Found");
    };
    const zt::Signers &s = zt::signers();
    if (!s.ok) {
        n->error = s.error;
        return *n;
    }
    if (!n->srv.start()) {
        n->error = "loopback server did not start";
        return *n;
    }
    std::string tdir = tmpdir() + "/tsa";
    zt::run("mkdir -p " + zt::quote(tdir));
    n->tsa = tsa::make_tsa_pki(tdir);
    if (!n->tsa.ok) {
        n->error = "time-stamp authority not made";
        return *n;
    }
    n->trusted = tmpdir() + "/trusted.pem";
    zt::spit(n->trusted, zt::slurp(s.ca) + zt::slurp(n->tsa.cafile));
    if (!n->revoc.build(n->srv.port())) {
        n->error = "revocation PKI not made";
        return *n;
    }
    n->ocsp_p12 = n->revoc.path("good.p12");
    n->lttsa.dir = n->revoc.path("lttsa");
    n->lttsa.cafile = n->revoc.path("other/ca.pem");
    n->lttsa.tsacert = n->revoc.path("other/tsa.pem");
    n->lttsa.config = n->lttsa.dir + "/tsa.cnf";
    n->lttrusted = n->revoc.path("lttrusted.pem");
    zt::spit(n->revoc.path("other/tsa.ext"), "basicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n"
                                             "extendedKeyUsage = critical,timeStamping\n"
                                             "crlDistributionPoints = URI:" + n->revoc.url("other.crl") + "\n");
    if (!n->revoc.sh("mkdir -p lttsa && echo 01 > lttsa/serial && cd other && openssl req -newkey ec -pkeyopt "
                     "ec_paramgen_curve:P-256 -nodes -keyout tsa.key -out tsa.csr -subj '/CN=Long Term TSA' -config "
                     "ca.cnf && openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in tsa.csr -out tsa.pem "
                     "-extfile tsa.ext -notext && openssl crl -in ca.crl.pem -outform DER -out ca.crl.der")) {
        n->error = "long-term time-stamp authority not made";
        return *n;
    }
    zt::spit(n->lttsa.config, "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\nserial = " + n->lttsa.dir +
                                  "/serial\ncrypto_device = builtin\nsigner_cert = " + n->lttsa.tsacert +
                                  "\ncerts = " + n->lttsa.cafile + "\nsigner_key = " + n->revoc.path("other/tsa.key") +
                                  "\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.1\n"
                                  "digests = sha256, sha384, sha512\naccuracy = secs:1\nordering = no\n"
                                  "tsa_name = yes\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n");
    zt::spit(n->lttrusted, zt::slurp(n->revoc.path("ca/ca.pem")) + zt::slurp(n->lttsa.cafile));
    if (!n->revoc.sh("openssl pkcs12 -export -inkey ca/good.key -in ca/good.pem -certfile ca/ca.pem -out good.p12"
                     " -passout pass:" + s.password)) {
        n->error = "PKCS#12 of the revocation PKI not made";
        return *n;
    }
    n->route("/tsa", [](const zt::HttpRequest &req) {
        int seq;
        {
            std::lock_guard<std::mutex> lock(net().mu);
            seq = ++net().seq;
        }
        std::string reply = tsa::tsa_reply(net().tsa, req.body, tsa::Tsa::Good, seq);
        if (reply.empty()) return zt::HttpResponse::status_only(500, "Internal Server Error");
        return zt::HttpResponse::ok("application/timestamp-reply", reply);
    });
    /* status rejection, failure info badAlg */
    n->route("/tsa-reject", [](const zt::HttpRequest &) {
        return zt::HttpResponse::ok("application/timestamp-reply", tsa::status_reply(2, "refused", 0));
    });
    n->route("/ocsp", [](const zt::HttpRequest &req) {
        int seq;
        {
            std::lock_guard<std::mutex> lock(net().mu);
            seq = ++net().seq;
        }
        std::string reqfile = net().revoc.path("req" + std::to_string(seq) + ".der");
        zt::spit(reqfile, req.body);
        std::string resp = net().revoc.respond("ca", reqfile);
        if (resp.empty()) return zt::HttpResponse::status_only(500, "Internal Server Error");
        return zt::HttpResponse::ok("application/ocsp-response", resp);
    });
    n->route("/tsa-lt", [](const zt::HttpRequest &req) {
        int seq;
        {
            std::lock_guard<std::mutex> lock(net().mu);
            seq = ++net().seq;
        }
        std::string reply = tsa::tsa_reply(net().lttsa, req.body, tsa::Tsa::Good, seq);
        if (reply.empty()) return zt::HttpResponse::status_only(500, "Internal Server Error");
        return zt::HttpResponse::ok("application/timestamp-reply", reply);
    });
    std::string der = zt::slurp(n->revoc.path("ca/ca.crl.der"));
    n->route("/ca.crl", [der](const zt::HttpRequest &) { return zt::HttpResponse::ok("application/pkix-crl", der); });
    std::string otherder = zt::slurp(n->revoc.path("other/ca.crl.der"));
    n->route("/other.crl",
             [otherder](const zt::HttpRequest &) { return zt::HttpResponse::ok("application/pkix-crl", otherder); });
    n->ok = true;
    return *n;
}

std::string input_pdf()
{
    return make_pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                     "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 4 0 R>>",
                     stream_obj("", "0.9 g 0 0 20 20 re f")});
}

struct Signed {
    int result = 0;
    int errnum = 0;
    std::string errmsg;
    std::string path, in, out;
};

/* Signs a fresh input (input_pdf() unless given) with prep (the full option
 * list of the signature preparation). */
Signed sign_doc(const std::string &name, const std::string &prep, const std::string &input = "")
{
    Signed r;
    std::string in = tmpdir() + "/" + name + "-in.pdf";
    r.path = tmpdir() + "/" + name + ".pdf";
    r.in = input.empty() ? input_pdf() : input;
    zt::spit(in, r.in);
    ZORV *p = ZORV_new();
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return r;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, in.c_str(), 0, "");
        if (ZORV_prepare_signature(p, prep.c_str()) != 1) {
            r.errnum = ZORV_get_errnum(p);
            r.errmsg = std::string("prepare: ") + ZORV_get_errmsg(p);
        } else {
            r.result = ZORV_create_document(p, r.path.c_str(), 0, ("input=" + std::to_string(doc)).c_str());
            if (r.result != 1) {
                r.errnum = ZORV_get_errnum(p);
                r.errmsg = ZORV_get_errmsg(p);
            }
        }
    }
    ZORV_CATCH(p)
    {
        r.errnum = ZORV_get_errnum(p);
        r.errmsg = std::string("exception: ") + ZORV_get_errmsg(p);
    }
    ZORV_delete(p);
    r.out = zt::slurp(r.path);
    return r;
}

std::string p12_signer(const std::string &p12, const std::string &root)
{
    return "digitalid={filename={" + p12 + "}} password={" + zt::signers().password + "} rootcertfile={" +
           root + "} validate=formal ";
}

/* pdfsig's report on the output (this pdfsig shows no time stamps). */
std::string pdfsig(const std::string &path)
{
    std::string out;
    zt::run_judge("pdfsig -nocert " + zt::quote(path), &out);
    return out;
}

int ts_verify(const std::string &name, const std::string &token, const std::string &data, std::string *out)
{
    std::string base = tmpdir() + "/" + name;
    zt::spit(base + ".tst", token);
    zt::spit(base + ".tsdata", data);
    std::string err;
    int rc = zt::run_judge("openssl ts -verify -token_in -in " + zt::quote(base + ".tst") + " -data " +
                               zt::quote(base + ".tsdata") + " -CAfile " + zt::quote(net().tsa.cafile) +
                               " -untrusted " + zt::quote(net().tsa.tsacert),
                           out, &err);
    *out += err;
    return rc;
}

/* Sections (1-based, after the input) from the first with a signature
 * dictionary on whose catalog has no /DSS; empty when all have one. */
std::string catalogs_without_dss(const std::vector<zt::Revision> &revs)
{
    std::string missing;
    bool signed_yet = false;
    for (size_t i = 0; i < revs.size(); i++) {
        for (const zt::RevObj &o : revs[i].objs)
            if (zt::has_name(o.dict, "Type", "Sig")) signed_yet = true;
        if (signed_yet && zt::revision_catalog(revs[i]).find("/DSS") == std::string::npos)
            missing += std::to_string(i + 1) + " ";
    }
    return missing;
}

/* What the openssl tool says of each stream of a member array of the last
 * security store (command: "x509 -noout -subject", "crl -noout -issuer";
 * the DER stream data is its input). */
std::vector<std::string> dss_members(const std::string &path, const std::string &pdf, const std::string &member,
                                     const std::string &command)
{
    std::vector<std::string> said;
    size_t at = pdf.rfind("/DSS");
    if (at == std::string::npos) return said;
    std::string dss = pdf.substr(at);
    long indirect = zt::ref_of(dss.substr(0, 40), "DSS");
    if (indirect > 0) {
        /* the store as an object of its own: its last version */
        std::regex head("\\n" + std::to_string(indirect) + "\\s+\\d+\\s+obj");
        std::string last;
        for (std::sregex_iterator it(pdf.begin(), pdf.end(), head), end; it != end; ++it)
            last = pdf.substr((size_t)it->position(0), 4000);
        dss = last;
    }
    for (long n : zt::array_refs(dss, member)) {
        std::string der, out;
        zt::run_rc("qpdf --show-object=" + std::to_string(n) + " --filtered-stream-data " + zt::quote(path), &der);
        std::string file = tmpdir() + "/member.der";
        zt::spit(file, der);
        zt::run_rc("openssl " + command + " -inform DER -in " + zt::quote(file) + " 2>/dev/null", &out);
        said.push_back(out);
    }
    return said;
}

bool any_has(const std::vector<std::string> &v, const std::string &text)
{
    for (const std::string &s : v)
        if (s.find(text) != std::string::npos) return true;
    return false;
}

#define NEED_NET()                                                   \
    do {                                                             \
        if (!net().ok) GTEST_SKIP() << net().error;                  \
    } while (0)

}  // namespace

TEST(ZvxSignnet, SignatureTimeStampVerifies)
{
    NEED_NET();
    const zt::Signers &s = zt::signers();
    for (const std::string type : {"cms", "cades"}) {
        SCOPED_TRACE(type);
        const std::string name = "sigts-" + type;
        Signed r = sign_doc(name, p12_signer(s.withca, net().trusted) + "ltv=none sigtype=" + type +
                                  " timestamp={source={url={" + net().url("/tsa") + "}}}");
        ASSERT_EQ(r.result, 1) << r.errmsg;
        EXPECT_EQ(r.out.compare(0, r.in.size(), r.in), 0);
        std::string out;
        if (zt::have_tool("qpdf")) EXPECT_EQ(zt::run_rc("qpdf --check " + zt::quote(r.path), &out), 0) << out;
        if (zt::have_tool("pdfsig")) {
            out = pdfsig(r.path);
            EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
            EXPECT_NE(out.find("Total document signed"), std::string::npos) << out;
        }
        std::string data, der, token, sigvalue;
        ASSERT_TRUE(zt::split_signature(r.out, &data, &der));
        ASSERT_TRUE(tsa::token_of(der, &token, &sigvalue)) << "no time-stamp token in the signature";
        EXPECT_EQ(ts_verify(name, token, sigvalue, &out), 0) << out;
        /* the signature itself still verifies over the byte ranges */
        std::string d = tmpdir() + "/" + name;
        zt::spit(d + ".data", data);
        zt::spit(d + ".der", der);
        EXPECT_EQ(zt::run_rc("openssl cms -verify -binary -inform DER -in " + zt::quote(d + ".der") + " -content " +
                                 zt::quote(d + ".data") + " -CAfile " + zt::quote(s.ca) +
                                 " -purpose any -out /dev/null 2>&1",
                             &out),
                  0)
            << out;
    }
}

TEST(ZvxSignnet, FailingAuthorityCriticalOrNot)
{
    NEED_NET();
    const zt::Signers &s = zt::signers();
    std::string url = net().url("/tsa-reject");
    Signed soft = sign_doc("ts-soft", p12_signer(s.withca, net().trusted) +
                                          "ltv=none sigtype=cms timestamp={source={url={" + url + "}} critical=false}");
    ASSERT_EQ(soft.result, 1) << soft.errmsg;
    if (zt::have_tool("pdfsig")) {
        std::string out = pdfsig(soft.path);
        EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
    }
    std::string data, der, token, sigvalue;
    ASSERT_TRUE(zt::split_signature(soft.out, &data, &der));
    EXPECT_FALSE(tsa::token_of(der, &token, &sigvalue));

    Signed hard = sign_doc("ts-hard", p12_signer(s.withca, net().trusted) + "ltv=none sigtype=cms timestamp={source={url={" +
                                          url + "}}}");
    EXPECT_NE(hard.result, 1);
    EXPECT_EQ(hard.errnum, 11104) << hard.errmsg;
    EXPECT_NE(hard.errmsg.find("status 'rejected'"), std::string::npos) << hard.errmsg;
}

TEST(ZvxSignnet, DocumentTimeStampVerifies)
{
    NEED_NET();
    Signed r = sign_doc("docts", "doctimestamp={source={url={" + net().url("/tsa") + "}}} rootcertfile={" +
                                     net().trusted + "}");
    ASSERT_EQ(r.result, 1) << r.errmsg;
    EXPECT_EQ(r.out.compare(0, r.in.size(), r.in), 0);
    EXPECT_NE(r.out.find("/Type/DocTimeStamp"), std::string::npos);
    EXPECT_NE(r.out.find("/SubFilter/ETSI.RFC3161"), std::string::npos);
    std::string out;
    if (zt::have_tool("qpdf")) EXPECT_EQ(zt::run_rc("qpdf --check " + zt::quote(r.path), &out), 0) << out;
    std::string data, token;
    ASSERT_TRUE(zt::split_signature(r.out, &data, &token));
    EXPECT_EQ(ts_verify("docts", token, data, &out), 0) << out;
}

TEST(ZvxSignnet, OcspResponseLandsInDss)
{
    NEED_NET();
    Signed r = sign_doc("ocsp", p12_signer(net().ocsp_p12, net().revoc.path("ca/ca.pem")) +
                                    "ltv=try dss=true ocsp={source={url={" + net().url("/ocsp") + "}}} crl=none");
    ASSERT_EQ(r.result, 1) << r.errmsg;
    std::string out;
    if (zt::have_tool("qpdf")) EXPECT_EQ(zt::run_rc("qpdf --check " + zt::quote(r.path), &out), 0) << out;
    if (zt::have_tool("pdfsig")) {
        out = pdfsig(r.path);
        EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
    }
    size_t at = r.out.find("/OCSPs[");
    ASSERT_NE(at, std::string::npos) << "no OCSP responses in the security store";
    int obj = atoi(r.out.c_str() + at + 7);
    ASSERT_GT(obj, 0);
    std::string resp = tmpdir() + "/ocsp-dss.der";
    ASSERT_TRUE(zt::have_tool("qpdf"));
    ASSERT_EQ(zt::run_rc("qpdf --show-object=" + std::to_string(obj) + " --filtered-stream-data " +
                             zt::quote(r.path) + " > " + zt::quote(resp),
                         &out),
              0)
        << out;
    std::string err;
    ASSERT_EQ(zt::run_judge("openssl ocsp -respin " + zt::quote(resp) + " -resp_text -noverify", &out, &err), 0)
        << err;
    EXPECT_NE(out.find("Response Status: successful"), std::string::npos) << out;
    EXPECT_NE(out.find("Cert Status: good"), std::string::npos) << out;
}

/* A signature followed by a document time stamp: two update sections,
 * and a third with the security store when long-term validation asks for
 * one and the chain brings objects the input lacks. */
TEST(ZvxSignnet, SignatureThenDocumentTimeStamp)
{
    NEED_NET();
    const zt::Signers &s = zt::signers();
    struct Case {
        const char *ltv;
        int sections;
    } cases[] = {{"none", 2}, {"try dss=true", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ltv);
        Signed r = sign_doc(std::string("sig-docts-") + c.ltv[0],
                            p12_signer(s.withca, net().trusted) + "sigtype=cms ltv=" + c.ltv +
                                " doctimestamp={source={url={" + net().url("/tsa") + "}}}");
        ASSERT_EQ(r.result, 1) << r.errmsg;
        EXPECT_EQ(r.out.compare(0, r.in.size(), r.in), 0);
        size_t eofs = 0;
        for (size_t at = r.out.find("%%EOF", r.in.size()); at != std::string::npos; at = r.out.find("%%EOF", at + 1))
            eofs++;
        EXPECT_EQ(eofs, (size_t)c.sections);
        EXPECT_EQ(r.out.find("/DSS") != std::string::npos, c.sections == 3);
        std::vector<zt::Revision> revs = zt::update_revisions(r.out, r.in.size());
        EXPECT_EQ(zt::foreign_objects(revs), "");
        /* once written, the store is named by every later catalog */
        if (c.sections == 3) {
            EXPECT_EQ(catalogs_without_dss(revs), "") << r.out.substr(r.in.size(), 6000);
        }
        std::string out;
        if (zt::have_tool("qpdf")) EXPECT_EQ(zt::run_rc("qpdf --check " + zt::quote(r.path), &out), 0) << out;
        if (zt::have_tool("pdfsig")) {
            out = pdfsig(r.path);
            EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
        }
        std::string data, token;
        ASSERT_TRUE(zt::split_signature(r.out, &data, &token));
        EXPECT_EQ(ts_verify(std::string("sig-docts-") + c.ltv[0], token, data, &out), 0) << out;
    }
}

/* A signature, a document time stamp and a DSS section whose output
 * cannot be written whole: in a child whose files cannot grow past a limit
 * within the output's last block, or half of its size, the job fails with the
 * write's own 1057 and the system's cause, and no file stays under the
 * output's name. */
TEST(ZvxSignnet, WriteThatFailsFailsTheTimeStampedSigning)
{
    NEED_NET();
    const zt::Signers &s = zt::signers();
    const std::string prep = p12_signer(s.withca, net().trusted) + "sigtype=cms ltv=try dss=true" +
                             " doctimestamp={source={url={" + net().url("/tsa") + "}}}";
    Signed whole = sign_doc("cut-docts", prep);
    ASSERT_EQ(whole.result, 1) << whole.errmsg;
    long long size = (long long) whole.out.size();
    for (long long limit : {zt::last_block_limit(size), size / 2}) {
        SCOPED_TRACE(limit);
        unlink(whole.path.c_str());
        std::string answer = zt::with_file_limit(limit, [&] {
            Signed r = sign_doc("cut-docts", prep);
            return std::to_string(r.result) + " " + std::to_string(r.errnum) + " " + r.errmsg;
        });
        EXPECT_EQ(answer.compare(0, 8, "-1 1057 "), 0) << answer;
        EXPECT_NE(answer.find("Error writing data to file '" + whole.path + "'"), std::string::npos) << answer;
        EXPECT_NE(answer.find(strerror(EFBIG)), std::string::npos) << answer;
        EXPECT_NE(access(whole.path.c_str(), F_OK), 0);
    }
}

/* Long-term signatures with a signature time stamp (B-LT) and with a
 * document time stamp after it (B-LTA): the security store holds the
 * time-stamp authority's certificate and the CRL of its CA, which come to
 * light only while the signature is made, so a section after the
 * signature's carries them; every catalog from the signature's on names
 * the store, and no section writes an object a signing update does not
 * need. */
TEST(ZvxSignnet, LongTermSignatureCarriesTimeStampValidationData)
{
    NEED_NET();
    if (!zt::have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const std::string tsurl = net().url("/tsa-lt");
    struct Case {
        const char *name, *extra;
    } cases[] = {
        {"blt", ""},
        {"blta", " doctimestamp={source={url={"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string extra = *c.extra ? std::string(c.extra) + tsurl + "}}}" : "";
        Signed r = sign_doc(c.name, p12_signer(net().ocsp_p12, net().lttrusted) +
                                        "ltv=full sigtype=cades timestamp={source={url={" + tsurl +
                                        "}}}" + extra);
        ASSERT_EQ(r.result, 1) << r.errmsg;
        EXPECT_EQ(r.out.compare(0, r.in.size(), r.in), 0);
        std::vector<zt::Revision> revs = zt::update_revisions(r.out, r.in.size());
        ASSERT_GE(revs.size(), 2u) << "a section after the signature's";
        EXPECT_EQ(zt::foreign_objects(revs), "");
        EXPECT_EQ(catalogs_without_dss(revs), "");

        std::vector<std::string> certs = dss_members(r.path, r.out, "Certs", "x509 -noout -subject");
        std::vector<std::string> crls = dss_members(r.path, r.out, "CRLs", "crl -noout -issuer");
        EXPECT_TRUE(any_has(certs, "Long Term TSA")) << "the authority's certificate";
        EXPECT_TRUE(any_has(crls, "Other Test CA")) << "the CRL of the authority's CA";
        EXPECT_TRUE(any_has(certs, "Revocation Test CA")) << "the signer's CA";
        /* every OCSP response of the store verifies against the roots */
        long ocsps = 0;
        size_t at = r.out.rfind("/DSS");
        for (long n : zt::array_refs(r.out.substr(at), "OCSPs")) {
            std::string der, out;
            zt::run_rc("qpdf --show-object=" + std::to_string(n) + " --filtered-stream-data " + zt::quote(r.path), &der);
            std::string file = tmpdir() + "/" + c.name + "-ocsp.der";
            zt::spit(file, der);
            EXPECT_EQ(zt::run_rc("openssl ocsp -respin " + zt::quote(file) + " -CAfile " + zt::quote(net().lttrusted) +
                                     " -resp_text 2>/dev/null",
                                 &out),
                      0);
            EXPECT_NE(out.find("Cert Status: good"), std::string::npos) << out;
            ocsps++;
        }
        EXPECT_GT(ocsps, 0);

        /* the signature (its section ends the file it signs) and its token */
        size_t sig = r.out.find("/ByteRange[", r.in.size());
        ASSERT_NE(sig, std::string::npos);
        std::string signedpart = r.out.substr(0, r.out.find("%%EOF", sig) + 6);
        std::string data, der, token, sigvalue, out;
        ASSERT_TRUE(zt::split_signature(signedpart, &data, &der));
        std::string base = tmpdir() + "/" + c.name;
        zt::spit(base + ".data", data);
        zt::spit(base + ".p7s", der);
        EXPECT_EQ(zt::run_rc("openssl cms -verify -binary -inform DER -in " + zt::quote(base + ".p7s") + " -content " +
                                 zt::quote(base + ".data") + " -CAfile " + zt::quote(net().lttrusted) +
                                 " -purpose any -out /dev/null 2>&1",
                             &out),
                  0)
            << out;
        ASSERT_TRUE(tsa::token_of(der, &token, &sigvalue));
        zt::spit(base + ".tst", token);
        zt::spit(base + ".tsdata", sigvalue);
        std::string tserr;
        EXPECT_EQ(zt::run_judge("openssl ts -verify -token_in -in " + zt::quote(base + ".tst") + " -data " +
                                    zt::quote(base + ".tsdata") + " -CAfile " + zt::quote(net().lttsa.cafile) +
                                    " -untrusted " + zt::quote(net().lttsa.tsacert),
                                &out, &tserr),
                  0)
            << out << tserr;
        if (zt::have_tool("pdfsig")) {
            out = pdfsig(r.path);
            EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
        }
        std::string qerr;
        EXPECT_EQ(zt::run_judge("qpdf --check " + zt::quote(r.path), &out, &qerr), 0) << out << qerr;
    }
}

/* A rewrite does not carry the input's security store over, so the
 * document time stamp's update section after it copies none either: its
 * catalog is the rewritten one plus the time-stamp field. */
TEST(ZvxSignnet, RewriteOfInputWithStoreThenDocumentTimeStamp)
{
    NEED_NET();
    const zt::Signers &s = zt::signers();
    std::string input = zt::make_pdf({"<</Type/Catalog/Pages 2 0 R/DSS<</Certs[5 0 R]/VRI<</AB<</Cert[5 0 R]>>>>>>>>",
                                      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                                      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 4 0 R>>",
                                      stream_obj("", "0.9 g 0 0 20 20 re f"), stream_obj("", "certificate bytes")});
    Signed r = sign_doc("rewrite-docts", p12_signer(s.withca, net().trusted) + "sigtype=cms ltv=none update=false"
                                         " doctimestamp={source={url={" + net().url("/tsa") + "}}}",
                        input);
    ASSERT_EQ(r.result, 1) << r.errnum << " " << r.errmsg;
    EXPECT_EQ(r.out.find("/DSS"), std::string::npos);
    std::string out;
    if (zt::have_tool("qpdf")) {
        EXPECT_EQ(zt::run_rc("qpdf --check " + zt::quote(r.path), &out), 0) << out;
    }
    if (zt::have_tool("pdfsig")) {
        out = pdfsig(r.path);
        EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
    }
    std::string data, token;
    ASSERT_TRUE(zt::split_signature(r.out, &data, &token));
    EXPECT_EQ(ts_verify("rewrite-docts", token, data, &out), 0) << out;
}
