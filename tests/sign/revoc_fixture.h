/* Fixture of the OCSP and CRL tests: one test PKI and one loopback HTTP
 * server per test program (built when first needed, the server stopped at
 * exit), and per test a fresh core with OpenSSL set up, crypto utilities and
 * a signature-parameter record in the state "signer being prepared". */
#ifndef ZORV_TESTS_REVOC_FIXTURE_H
#define ZORV_TESTS_REVOC_FIXTURE_H

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "test_support.h"
#include "loopback_server.h"
#include "revoc_pki.h"
#include "ds_sign.h"

class RevocTest : public ::testing::Test {
  protected:
    using Route = std::function<zt::HttpResponse(const zt::HttpRequest &)>;

    static zt::LoopbackServer &server()
    {
        static zt::LoopbackServer s;
        return s;
    }
    static std::mutex &routes_mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::map<std::string, Route> &routes()
    {
        static std::map<std::string, Route> r;
        return r;
    }
    /* Answers requests for path (other paths get 404). */
    static void route(const std::string &path, Route fn)
    {
        std::lock_guard<std::mutex> lock(routes_mutex());
        routes()[path] = std::move(fn);
    }
    static zt::RevocPki &pki()
    {
        static zt::RevocPki p;
        return p;
    }
    static bool &built()
    {
        static bool b = false;
        return b;
    }

    static void SetUpTestSuite()
    {
        if (built()) return;
        zt::LoopbackServer &srv = server();
        srv.max_requests = 400;
        srv.handler = [](const zt::HttpRequest &req) {
            Route fn;
            {
                std::lock_guard<std::mutex> lock(routes_mutex());
                auto it = routes().find(req.target);
                if (it != routes().end()) fn = it->second;
            }
            return fn ? fn(req) : zt::HttpResponse::status_only(404, "Not Found");
        };
        if (!srv.start()) return;
        built() = pki().build(srv.port());
        std::string der = zt::slurp(pki().path("ca/ca.crl.der"));
        route("/ca.crl", [der](const zt::HttpRequest &) { return zt::HttpResponse::ok("application/pkix-crl", der); });
    }

    void SetUp() override
    {
        core = zt::new_core();
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(vkc_mt_init_once(core, VKC_MT_OPENSSL, vkc_ossl_init_openssl_cb, (vkc_ossl_rsa_sign_fn)NULL), 1);
        VKC_TRY(core)
        {
            ds_register_errtab(core);
            ntwk_register_errtab(core);
            cu = cu_cryptutl_new(core);
            ds_init_sigparms(core, &sp, cu, NTWK_USERAGENT);
        }
        if (VKC_CATCH(core)) FAIL() << vkc_get_errmsg(core);
        sp.validate = 0;
        sp.state = 1;
    }
    void TearDown() override
    {
        VKC_TRY(core) { ds_cleanup_sigparms(core, &sp); }
        if (VKC_CATCH(core)) ADD_FAILURE() << vkc_get_errmsg(core);
        cu_cryptutl_delete(cu);
        vkc_delete_core(core);
    }

    /* A certificate of the test PKI (path relative to its directory). */
    X509 *load_cert(const std::string &rel)
    {
        X509 *cert = NULL;
        FILE *f = fopen(pki().path(rel).c_str(), "r");
        if (f != NULL) {
            cert = PEM_read_X509(f, NULL, NULL, NULL);
            fclose(f);
        }
        EXPECT_NE(cert, nullptr) << rel;
        return cert;
    }

    /* Formal validation with the test CA as the trusted root and the
     * verification callback on the store; 1, or 0 with the message set. */
    int prepare_formal()
    {
        sp.validate = 1;
        std::string root = pki().path("ca/ca.pem");
        sp.rootcertfile = (char *)vkc_malloc(core, root.size() + 1, "prepare_formal");
        memcpy(sp.rootcertfile, root.c_str(), root.size() + 1);
        char *cn = NULL, *email = NULL;
        int ok = 0;
        EXPECT_EQ(zt::error_of(core, [&] { ok = ds_init(&sp, &cn, &email); }), 0) << vkc_get_errmsg(core);
        /* as the signer verification does before it walks the chain */
        X509_STORE_set_verify_cb(sp.trusted, ds_signer_verify_cb);
        return ok;
    }

    vkc_core *core = NULL;
    cu_cryptutl *cu = NULL;
    sigparms sp = {};
};

#endif
