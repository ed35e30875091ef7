/* Fixture shared by the crypto-utility tests: a fresh core with the OpenSSL
 * glue initialised and a crypto-utility context, both deleted after each
 * test. */
#ifndef ZORV_TESTS_CU_FIXTURE_H
#define ZORV_TESTS_CU_FIXTURE_H

#include <gtest/gtest.h>

#include "test_support.h"
#include "ds_sign.h"

class CuTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        core = zt::new_core();
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(vkc_mt_init_once(core, VKC_MT_OPENSSL, vkc_ossl_init_openssl_cb, (vkc_ossl_rsa_sign_fn)NULL), 1);
        VKC_TRY(core) { cu = cu_cryptutl_new(core); }
        if (VKC_CATCH(core)) FAIL() << vkc_get_errmsg(core);
    }
    void TearDown() override
    {
        cu_cryptutl_delete(cu);
        vkc_delete_core(core);
    }

    vkc_core *core = NULL;
    cu_cryptutl *cu = NULL;
};

#endif
