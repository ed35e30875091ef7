/* Test base shared by the suites whose tests each need a fresh core
 * context: the core is made before and deleted after every test.  Calls
 * the core spine (vkc.h) through test_support.h. */
#ifndef ZORV_TESTS_CORE_FIXTURE_H
#define ZORV_TESTS_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include "test_support.h"

namespace zt {

/* A core per test (made by new_core); a test ends in failure when it cannot
 * be made. */
class CoreTest : public ::testing::Test {
  protected:
    vkc_core *core = nullptr;
    void SetUp() override
    {
        core = new_core();
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        if (core != nullptr) vkc_delete_core(core);
    }
};

}  // namespace zt

#endif
