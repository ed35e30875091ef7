/* Library objects in many threads and over a long-running host: the
 * process-wide rows (OpenSSL) hold one reference per living object and no
 * more, and eight threads sign at once with signers whose intermediate CA
 * is only reachable through a CA-issuers download from a loopback server
 * (the first network use of each object starts libcurl).  Run the whole
 * program under ThreadSanitizer with scripts/tsan.sh. */
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zorvlib.h"
#include "loopback_server.h"
#include "pdf_fixture.h"
#include "test_support.h"
#include "sign/cs_fixture.h"
#include "sign/tsa_fixture.h"

namespace {

/* The reference count the row "OpenSSL" reports when an object with
 * thread logging goes; -1 when the line is missing. */
int openssl_count_at_delete(const std::string &dir, int n)
{
    std::string log = dir + "/mt" + std::to_string(n) + ".log";
    ZORV *p = ZORV_new();
    if (p == NULL) return -1;
    ZORV_set_option(p, ("logging={filename={" + log + "} classes={mt=1}}").c_str());
    ZORV_delete(p);
    std::string text = zt::slurp(log);
    remove(log.c_str());
    const std::string key = "Mutex 'OpenSSL': vkc_mt_shutdown_once(): reference count ";
    size_t at = text.rfind(key);
    if (at == std::string::npos) return -1;
    return atoi(text.c_str() + at + key.size());
}

/* Every object takes its reference of the row and gives it back: after
 * many objects the count is where it started, so a host that makes objects
 * for weeks never overflows it. */
TEST(ZvxThreads, OpenSslRowCountReturnsToItsStart)
{
    std::string dir = zt::make_tmpdir("/tmp/zvxthreads");
    int first = openssl_count_at_delete(dir, 0);
    EXPECT_GE(first, 0);
    for (int i = 0; i < 200; i++) {
        ZORV *p = ZORV_new();
        ASSERT_NE(p, nullptr);
        ZORV_delete(p);
    }
    EXPECT_EQ(openssl_count_at_delete(dir, 1), first);
    zt::run("rm -rf " + zt::quote(dir));
}

/* A root, an intermediate CA with its database (for "openssl ocsp" and
 * "openssl ca -gencrl") and a signer that names the intermediate only
 * through its Authority Information Access extension, at base + "/inter.cer";
 * with revocation the signer also names its OCSP responder (base + "/ocsp")
 * and CRL (base + "/inter.crl"), and the root issues a time-stamp authority.
 * The PKCS#12 file holds the signer alone.  Keys are P-256: quick to make. */
struct AiaChain {
    std::string dir, root, p12, interder, crlder;
    tsa::TsaPki tsa;
    bool ok = false;
    std::string error;

    bool sh(const std::string &cmd)
    {
        std::string out;
        int rc = zt::run_rc("cd " + zt::quote(dir) + " && (" + cmd + ")", &out);
        if (rc != 0) error = cmd;
        return rc == 0;
    }

    AiaChain(const std::string &base, bool revocation)
    {
        dir = zt::make_tmpdir("/tmp/zvxthreads");
        std::string signer_ext = "authorityInfoAccess = caIssuers;URI:" + base + "/inter.cer";
        if (revocation)
            signer_ext += ", OCSP;URI:" + base + "/ocsp\ncrlDistributionPoints = URI:" + base + "/inter.crl";
        zt::spit(dir + "/ca.cnf",
                 "[ ca ]\ndefault_ca = inter\n"
                 "[ inter ]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                 "crlnumber = crlnumber\ndefault_md = sha256\ndefault_days = 30\ndefault_crl_days = 7\n"
                 "policy = any\nunique_subject = no\ncopy_extensions = none\n"
                 "[ any ]\ncommonName = supplied\n"
                 "[ req ]\ndistinguished_name = dn\nprompt = no\n[ dn ]\nCN = unused\n"
                 "[ v3_ca ]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
                 "subjectKeyIdentifier = hash\n"
                 "[ v3_signer ]\nbasicConstraints = CA:false\n"
                 "keyUsage = critical,digitalSignature,nonRepudiation\n" +
                     signer_ext + "\n"
                 "[ v3_tsa ]\nbasicConstraints = CA:false\nkeyUsage = critical,digitalSignature\n"
                 "extendedKeyUsage = critical,timeStamping\n");
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -config ca.cnf";
        ok = sh("openssl req -x509 " + key + " -keyout root.key -out root.pem -days 30 -subj /CN=Root"
                " -extensions v3_ca") &&
             sh("openssl req " + key + " -keyout inter.key -out inter.csr -subj /CN=Inter") &&
             sh("openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30"
                " -extfile ca.cnf -extensions v3_ca -out inter.pem") &&
             sh("openssl x509 -in inter.pem -outform DER -out inter.der") &&
             sh(": >index.txt && echo 1000 >serial && echo 01 >crlnumber") &&
             sh("openssl req " + key + " -keyout signer.key -out signer.csr -subj /CN=Signer") &&
             sh("openssl ca -batch -config ca.cnf -cert inter.pem -keyfile inter.key -in signer.csr"
                " -out signer.pem -extensions v3_signer -notext") &&
             sh("openssl ca -gencrl -config ca.cnf -cert inter.pem -keyfile inter.key -out inter.crl.pem"
                " && openssl crl -in inter.crl.pem -outform DER -out inter.crl.der") &&
             sh("openssl pkcs12 -export -inkey signer.key -in signer.pem -out signer.p12 -passout pass:pw");
        root = dir + "/root.pem";
        if (ok && revocation) ok = make_tsa();
        p12 = dir + "/signer.p12";
        interder = zt::slurp(dir + "/inter.der");
        crlder = zt::slurp(dir + "/inter.crl.der");
    }
    ~AiaChain() { zt::run("rm -rf " + zt::quote(dir)); }

    /* The authority's certificate and the configuration of "openssl ts
     * -reply" (tsa_fixture.h answers the queries). */
    bool make_tsa()
    {
        tsa.dir = dir;
        tsa.cafile = root;
        tsa.tsacert = dir + "/tsa.pem";
        tsa.config = dir + "/tsa.cnf";
        zt::spit(tsa.config, "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\nserial = " + dir +
                                 "/tsaserial\ncrypto_device = builtin\nsigner_cert = " + tsa.tsacert +
                                 "\nsigner_key = " + dir + "/tsa.key\nsigner_digest = sha256\n"
                                 "default_policy = 1.3.6.1.4.1.99999.1\ndigests = sha256\nordering = no\n"
                                 "ess_cert_id_alg = sha256\n");
        tsa.ok = sh("echo 01 >tsaserial") &&
                 sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -config ca.cnf -keyout tsa.key"
                    " -out tsa.csr -subj /CN=TSA") &&
                 sh("openssl x509 -req -in tsa.csr -CA root.pem -CAkey root.key -set_serial 3 -days 30"
                    " -extfile ca.cnf -extensions v3_tsa -out tsa.pem");
        return tsa.ok;
    }

    /* The intermediate's answer to a DER OCSP request (seq names the work
     * files); "" when the tool fails. */
    std::string ocsp_reply(const std::string &request, int seq)
    {
        std::string q = "req" + std::to_string(seq) + ".der", r = "resp" + std::to_string(seq) + ".der";
        zt::spit(dir + "/" + q, request);
        if (!sh("openssl ocsp -index index.txt -CA inter.pem -rsigner inter.pem -rkey inter.key -reqin " + q +
                " -respout " + r + " -ndays 1"))
            return "";
        return zt::slurp(dir + "/" + r);
    }
};

struct Job {
    std::string in, out, prep;
    int result = 0;
    std::string errmsg;
};

void *sign_job(void *arg)
{
    Job *j = (Job *)arg;
    ZORV *p = ZORV_new();
    if (p == NULL) return NULL;
    ZORV_TRY(p)
    {
        int doc = ZORV_open_document(p, j->in.c_str(), 0, "");
        if (ZORV_prepare_signature(p, j->prep.c_str()) == 1)
            j->result = ZORV_create_document(p, j->out.c_str(), 0, ("input=" + std::to_string(doc)).c_str());
        if (j->result != 1) j->errmsg = ZORV_get_errmsg(p);
    }
    ZORV_CATCH(p) { j->errmsg = std::string("exception: ") + ZORV_get_errmsg(p); }
    ZORV_delete(p);
    return NULL;
}

/* Eight objects in eight threads each download the intermediate CA (with
 * time stamps, OCSP and CRLs off, the download is their first network use)
 * and sign; every signature verifies. */
TEST(ZvxThreads, EightThreadsSignWithCaIssuerDownloads)
{
    const int threads = 8;
    zt::LoopbackServer srv;
    std::string der;
    srv.handler = [&](const zt::HttpRequest &r) {
        if (r.target == "/inter.cer") return zt::HttpResponse::ok("application/pkix-cert", der);
        return zt::HttpResponse::status_only(404, "Not Found");
    };
    ASSERT_TRUE(srv.start());
    AiaChain chain(srv.base(), false);
    ASSERT_TRUE(chain.ok) << chain.error;
    der = chain.interder;
    std::string in = chain.dir + "/in.pdf";
    zt::spit(in, zt::make_pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                               "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]>>"}));
    std::vector<Job> jobs(threads);
    std::vector<pthread_t> ids(threads);
    for (int i = 0; i < threads; i++) {
        jobs[i].in = in;
        jobs[i].out = chain.dir + "/out" + std::to_string(i) + ".pdf";
        jobs[i].prep = "digitalid={filename={" + chain.p12 + "}} password={pw} rootcertfile={" + chain.root +
                       "} validate=formal";
        ASSERT_EQ(pthread_create(&ids[i], NULL, sign_job, &jobs[i]), 0);
    }
    for (int i = 0; i < threads; i++) pthread_join(ids[i], NULL);
    srv.stop();
    EXPECT_GE(srv.requests().size(), (size_t)threads);
    for (int i = 0; i < threads; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jobs[i].result, 1) << jobs[i].errmsg;
        if (zt::have_tool("pdfsig")) {
            std::string out = zt::run("pdfsig " + zt::quote(jobs[i].out));
            EXPECT_NE(out.find("Signature is Valid"), std::string::npos) << out;
        }
    }
}

/* The mixed load: every kind of job the library does, each in its own
 * library object, in eight threads at once. */
enum class Kind { Copy, Linearize, Query, Password, Recipients, SignChain, SignOcsp, SignCrl };
const Kind kinds[] = {Kind::Copy,       Kind::Linearize, Kind::Query,    Kind::Password,
                      Kind::Recipients, Kind::SignChain, Kind::SignOcsp, Kind::SignCrl};
const char *const kind_names[] = {"copy",       "linearize",  "query",     "password",
                                  "recipients", "sign-chain", "sign-ocsp", "sign-crl"};

const char page2_content[] = "1 0 0 rg 10 10 50 50 re f";

/* Three pages, an Info dictionary, two content streams. */
std::string mixed_input()
{
    return zt::make_pdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R 4 0 R 5 0 R]/Count 3>>",
                         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 6 0 R>>",
                         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 300]/Contents 7 0 R>>",
                         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>", zt::stream_obj("", "0 g 0 0 20 20 re f"),
                         zt::stream_obj("", page2_content), "<</Title(Mixed)/Author(Threads)>>"},
                         " /Info 8 0 R");
}

/* What every thread shares: read only while the threads run. */
struct MixSetup {
    std::string dir, in, recipient_pem, recipient_p12, sign_chain, sign_ocsp, sign_crl;
};

/* One job and its outcome: the file it writes and the file the judges
 * read after the threads end (for certificate encryption, which qpdf
 * cannot open, the copy decrypted with the recipient's digital ID). */
struct MixJob {
    Kind kind;
    std::string out, judged;
    std::string failure; /* empty when the job did what it should */
};

/* One library call under a try level; the error text on failure. */
template <class F> bool mix_call(ZORV *p, std::string *failure, F &&f)
{
    volatile int r = -1;
    ZORV_TRY(p) { r = f(); }
    ZORV_CATCH(p) { r = -2; }
    if (r >= 0) return true;
    *failure = std::to_string(ZORV_get_errnum(p)) + " " + ZORV_get_errmsg(p);
    return false;
}

/* Opens file with the open options and writes it to out with the create
 * options; with prep a signature is prepared first, with a recipient the
 * copy is encrypted for it. */
void mix_write(MixJob &j, const std::string &file, const std::string &out, const std::string &openopts,
               const std::string &create, const std::string &prep = "", const std::string &recipient = "")
{
    ZORV *p = ZORV_new();
    if (p == NULL) {
        j.failure = "no library object";
        return;
    }
    int doc = -1;
    bool ok = (recipient.empty() ||
               mix_call(p, &j.failure, [&] { return ZORV_add_recipient(p, recipient.c_str()) == 1 ? 1 : -1; })) &&
              mix_call(p, &j.failure, [&] { return doc = ZORV_open_document(p, file.c_str(), 0, openopts.c_str()); }) &&
              (prep.empty() ||
               mix_call(p, &j.failure, [&] { return ZORV_prepare_signature(p, prep.c_str()) == 1 ? 1 : -1; }));
    if (ok) {
        std::string opts = "input=" + std::to_string(doc) + " " + create;
        mix_call(p, &j.failure, [&] { return ZORV_create_document(p, out.c_str(), 0, opts.c_str()) == 1 ? 1 : -1; });
    }
    ZORV_delete(p);
}

/* Opens file with the open options and asks the query paths whose answers
 * the input fixes; contents asks for the content stream of the second page
 * too. */
void mix_query(MixJob &j, const std::string &file, const std::string &openopts, bool contents)
{
    ZORV *p = ZORV_new();
    if (p == NULL) {
        j.failure = "no library object";
        return;
    }
    int doc = -1;
    std::string f;
    if (mix_call(p, &f, [&] { return doc = ZORV_open_document(p, file.c_str(), 0, openopts.c_str()); })) {
        struct {
            const char *path;
            double number;
        } numbers[] = {{"length:pages", 3}, {"pages[1]/width", 200}, {"pages[2]/height", 200}};
        for (const auto &n : numbers) {
            double v = -1;
            if (!mix_call(p, &f, [&] { return (v = ZORV_krux_get_number(p, doc, "%s", n.path)), 0; })) break;
            if (v != n.number) f += std::string(n.path) + " is " + std::to_string(v) + "; ";
        }
        std::string title;
        if (f.empty() && mix_call(p, &f, [&] {
                const char *t = ZORV_krux_get_string(p, doc, "/Info/Title");
                title = t != NULL ? t : "(null)";
                return 0;
            }))
            if (title != "Mixed") f += "/Info/Title is " + title + "; ";
        std::string data;
        if (f.empty() && contents && mix_call(p, &f, [&] {
                int len = 0;
                const unsigned char *b = ZORV_krux_get_stream(p, doc, &len, "", "pages[1]/contents");
                data.assign((const char *)b, b != NULL ? (size_t)len : 0);
                return 0;
            }))
            if (data != page2_content) f += "pages[1]/contents is '" + data + "'; ";
    }
    j.failure = f.empty() ? "" : file + ": " + f;
    ZORV_delete(p);
}

void mix_run(const MixSetup &s, MixJob &j)
{
    const std::string digitalid = "password=test digitalid={filename={" + s.recipient_p12 + "}}";
    switch (j.kind) {
    case Kind::Copy: mix_write(j, s.in, j.out, "", ""); break;
    case Kind::Linearize: mix_write(j, s.in, j.out, "", "linearize=true"); break;
    case Kind::Query: mix_query(j, s.in, "", true); break;
    case Kind::Password:
        mix_write(j, s.in, j.out, "", "userpassword=u masterpassword=m");
        if (j.failure.empty()) mix_query(j, j.out, "password=m", true);
        break;
    case Kind::Recipients:
        mix_write(j, s.in, j.out, "", "", "", "certificate={filename={" + s.recipient_pem + "}}");
        if (j.failure.empty()) mix_query(j, j.out, digitalid, false);
        if (j.failure.empty()) mix_write(j, j.out, j.judged, digitalid, "");
        break;
    case Kind::SignChain: mix_write(j, s.in, j.out, "", "", s.sign_chain); break;
    case Kind::SignOcsp: mix_write(j, s.in, j.out, "", "", s.sign_ocsp); break;
    case Kind::SignCrl: mix_write(j, s.in, j.out, "", "", s.sign_crl); break;
    }
}

/* Eight threads each run every kind of job once, starting at a different
 * kind, so that copies, linearized copies, queries, password and
 * certificate encryption and signatures run side by side; each signature
 * downloads its intermediate CA from a loopback server, two of the three
 * also a time stamp and an OCSP response or a CRL.  The threads check the
 * query answers; afterwards qpdf judges the copies (for certificate
 * encryption the copy decrypted with the recipient's digital ID), pdfsig
 * the signatures. */
TEST(ZvxThreads, EightThreadsMixEveryKindOfJob)
{
    const int threads = 8;
    const int nkinds = (int)(sizeof kinds / sizeof kinds[0]);
    zt::LoopbackServer srv;
    srv.max_requests = 400;
    AiaChain *chain = nullptr;
    int seq = 0;
    srv.handler = [&](const zt::HttpRequest &r) {
        std::string body;
        const char *type = "";
        if (r.target == "/inter.cer") {
            body = chain->interder;
            type = "application/pkix-cert";
        } else if (r.target == "/inter.crl") {
            body = chain->crlder;
            type = "application/pkix-crl";
        } else if (r.target == "/ocsp") {
            body = chain->ocsp_reply(r.body, ++seq);
            type = "application/ocsp-response";
        } else if (r.target == "/tsa") {
            body = tsa::tsa_reply(chain->tsa, r.body, tsa::Tsa::Good, ++seq);
            type = "application/timestamp-reply";
        } else {
            return zt::HttpResponse::status_only(404, "Not Found");
        }
        if (body.empty()) return zt::HttpResponse::status_only(500, "Internal Server Error");
        return zt::HttpResponse::ok(type, body);
    };
    ASSERT_TRUE(srv.start());
    AiaChain pki(srv.base(), true);
    ASSERT_TRUE(pki.ok) << pki.error;
    chain = &pki;

    MixSetup s;
    s.dir = pki.dir;
    s.in = s.dir + "/in.pdf";
    zt::spit(s.in, mixed_input());
    ASSERT_TRUE(zt::cs_make_identity(s.dir, "recipient", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
    s.recipient_pem = s.dir + "/recipient.pem";
    s.recipient_p12 = s.dir + "/recipient.p12";
    /* the download of the intermediate alone (the first network use of the
     * object), then with a time stamp and an OCSP response or a CRL */
    std::string signer = "digitalid={filename={" + pki.p12 + "}} password={pw} rootcertfile={" + pki.root + "} ";
    std::string stamp = "timestamp={source={url={" + srv.url("/tsa") + "}}} ";
    s.sign_chain = signer + "timestamp=none ocsp=none crl=none";
    s.sign_ocsp = signer + stamp + "ocsp={critical=true} crl=none";
    s.sign_crl = signer + stamp + "ocsp=none crl={critical=true}";

    std::vector<std::vector<MixJob>> jobs(threads);
    for (int t = 0; t < threads; t++)
        for (int k = 0; k < nkinds; k++) {
            Kind kind = kinds[(t + k) % nkinds];
            std::string base = s.dir + "/t" + std::to_string(t) + "-" + kind_names[(int)kind];
            jobs[t].push_back({kind, base + ".pdf", kind == Kind::Recipients ? base + "-plain.pdf" : base + ".pdf", ""});
        }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&s, &jobs, t] {
            for (MixJob &j : jobs[t]) mix_run(s, j);
        });
    for (std::thread &w : workers) w.join();
    srv.stop();

    std::map<std::string, int> asked;
    for (const zt::HttpRequest &r : srv.requests()) asked[r.target]++;
    EXPECT_GE(asked["/inter.cer"], 3 * threads);
    EXPECT_GE(asked["/tsa"], 2 * threads);
    EXPECT_GE(asked["/ocsp"], threads);
    EXPECT_GE(asked["/inter.crl"], threads);
    /* the judges run in threads of their own as well: one per worker */
    bool qpdf = zt::have_tool("qpdf"), pdfsig = zt::have_tool("pdfsig");
    std::vector<std::thread> judges;
    for (int t = 0; t < threads; t++)
        judges.emplace_back([&jobs, t, qpdf, pdfsig] {
            for (MixJob &j : jobs[t]) {
                if (!j.failure.empty()) continue;
                std::string out, file = zt::quote(j.judged), head = zt::slurp(j.out).substr(0, 1024);
                if ((j.kind == Kind::Password || j.kind == Kind::Recipients) &&
                    zt::slurp(j.out).find("/Encrypt") == std::string::npos)
                    j.failure = "not encrypted";
                if (j.kind == Kind::Linearize && head.find("/Linearized") == std::string::npos)
                    j.failure = "not linearized";
                if ((j.kind == Kind::Copy || j.kind == Kind::Linearize || j.kind == Kind::Recipients) && qpdf &&
                    zt::run_rc("qpdf --check " + file, &out) != 0)
                    j.failure = "qpdf --check: " + out;
                if (j.kind == Kind::Password && qpdf && zt::run_rc("qpdf --check --password=m " + file, &out) != 0)
                    j.failure = "qpdf --check: " + out;
                if ((j.kind == Kind::SignChain || j.kind == Kind::SignOcsp || j.kind == Kind::SignCrl) && pdfsig) {
                    zt::run_rc("pdfsig -nocert " + file, &out);
                    if (out.find("Signature is Valid") == std::string::npos) j.failure = "pdfsig: " + out;
                }
            }
        });
    for (std::thread &j : judges) j.join();
    for (int t = 0; t < threads; t++)
        for (const MixJob &j : jobs[t]) EXPECT_EQ(j.failure, "") << j.out;
}

} // namespace
