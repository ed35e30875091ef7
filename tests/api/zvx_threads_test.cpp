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

#include <string>
#include <vector>

#include "zorvlib.h"
#include "loopback_server.h"
#include "pdf_fixture.h"
#include "test_support.h"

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

/* A root, an intermediate CA and a signer that names the intermediate only
 * through its Authority Information Access extension; the PKCS#12 file
 * holds the signer alone. */
struct AiaChain {
    std::string dir, root, p12, interder;
    bool ok = false;
    std::string error;

    bool tool(const std::string &args)
    {
        std::string out;
        int rc = zt::run_rc("cd " + zt::quote(dir) + " && openssl " + args, &out);
        if (rc != 0) error = "openssl " + args;
        return rc == 0;
    }

    explicit AiaChain(const std::string &url)
    {
        dir = zt::make_tmpdir("/tmp/zvxthreads");
        zt::spit(dir + "/ext.cnf", "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                   "[signer]\nbasicConstraints=CA:FALSE\n"
                                   "keyUsage=critical,digitalSignature,nonRepudiation\n"
                                   "authorityInfoAccess=caIssuers;URI:" +
                                       url + "\n");
        ok = tool("req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 30 -subj /CN=Root "
                  "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
             tool("req -new -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj /CN=Inter") &&
             tool("x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile "
                  "ext.cnf -extensions ca -out inter.pem") &&
             tool("x509 -in inter.pem -outform DER -out inter.der") &&
             tool("req -new -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj /CN=Signer") &&
             tool("x509 -req -in signer.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 30 -extfile "
                  "ext.cnf -extensions signer -out signer.pem") &&
             tool("pkcs12 -export -inkey signer.key -in signer.pem -out signer.p12 -passout pass:pw");
        root = dir + "/root.pem";
        p12 = dir + "/signer.p12";
        interder = zt::slurp(dir + "/inter.der");
    }
    ~AiaChain() { zt::run("rm -rf " + zt::quote(dir)); }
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
    AiaChain chain(srv.url("/inter.cer"));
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

} // namespace
