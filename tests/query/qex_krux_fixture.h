/* Test base of the query-engine tests: a PDF built in memory (the reader's
 * zt::Pdf), opened by a reader handle and bound to a query context in full
 * mode, with getters that turn an exception into its error number.  The
 * std::string helpers never run inside a try level. */
#ifndef QEX_KRUX_FIXTURE_H
#define QEX_KRUX_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "reader/qev_fixture.h"
#include "qex_krux.h"

class KruxTest : public ::testing::Test {
  protected:
    vkc_core *core = nullptr;
    qev *q = nullptr;
    qev_krux *k = nullptr;
    std::string data;
    int err = 0; /* error number of the last getter, 0 none */

    void SetUp() override
    {
        core = qt_core_new();
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(QT_ERRNUM(core, q = qev_new(core)), 0);
    }
    void TearDown() override
    {
        qev_krux_delete(k);
        qev_delete(q);
        vkc_delete_core(core);
    }
    /* Opens the document and binds a context in full mode: 0 or the error. */
    int load(const std::string &pdf)
    {
        data = pdf;
        if (qt_open(q, "mem.pdf", data.data(), data.size(), QEV_REPAIR_NONE) != 1)
            return vkc_get_errnum(core);
        k = qev_krux_new(core);
        qev_kruxctl ctl;
        qev_init_kruxctl(&ctl);
        return qev_krux_openpdi(k, q, KRUX_MODE_FULL, &ctl) == 0 ? 0 : vkc_get_errnum(core);
    }
    /* Logs warnings and the krux class into a file of the test. */
    std::string start_log()
    {
        std::string log = "/tmp/qex_krux_test_" + std::to_string(getpid()) + ".log";
        unlink(log.c_str());
        int e = QT_ERRNUM(core, vkc_set_logg_options(
                                    core, ("filename=" + log + " classes={warning=1 krux=1}").c_str()));
        EXPECT_EQ(e, 0);
        return log;
    }
    double num(const std::string &path)
    {
        double v = NAN;
        err = QT_ERRNUM(core, v = qev_krux_getnum(k, "%s", path.c_str()));
        return v;
    }
    /* The text, "<none>" for a result without text, "<error N>" on error. */
    std::string str(const std::string &path, int api = 0)
    {
        const char *volatile s = NULL;
        err = QT_ERRNUM(core, s = vstr(k, api, "%s", path.c_str()));
        if (err != 0) return "<error " + std::to_string(err) + ">";
        return s != NULL ? std::string(s) : "<none>";
    }
    std::string stream(const std::string &path, const char *options = "", int api = 0)
    {
        const char *volatile s = NULL;
        volatile int len = -1;
        err = QT_ERRNUM(core, s = vstream(k, (int *) &len, api, options, "%s", path.c_str()));
        if (err != 0) return "<error " + std::to_string(err) + ">";
        return s != NULL ? std::string(s, (size_t) len) : "";
    }
    static const char *vstr(qev_krux *ctx, int api, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        const char *s = qev_krux_vgetstr(ctx, api, fmt, ap);
        va_end(ap);
        return s;
    }
    static const char *vstream(qev_krux *ctx, int *len, int api, const char *options,
                               const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        const char *s = qev_krux_vgetstream(ctx, len, api, options, fmt, ap);
        va_end(ap);
        return s;
    }
    std::string msg() const { return vkc_get_errmsg(core); }
};

/* Seconds the callable takes. */
template <class F> static double krux_seconds(F &&f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

#endif
