/* Test base of the query-engine tests: a PDF built in memory (the reader's
 * zt::Pdf), opened by a reader handle and bound to a query context in full
 * mode (or another), with getters that turn an exception into its error
 * number, a log of the test, and the profile ID of ICC data.  The
 * std::string helpers never run inside a try level. */
#ifndef QEX_KRUX_FIXTURE_H
#define QEX_KRUX_FIXTURE_H

#include <gtest/gtest.h>

#include <openssl/md5.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "reader/qev_fixture.h"
#include "qex_krux.h"

/* A PDF 1.7 file of the objects given, in a cross-reference table or in
 * one object stream with a cross-reference stream. */
inline std::string objects_file(const std::vector<std::pair<int, std::string>> &objs, bool objstm)
{
    zt::Pdf p("1.7");
    if (objstm) {
        p.objstm(60, objs);
        p.finish_stream(61);
    } else {
        for (auto &o : objs) p.obj(o.first, o.second);
        p.finish_table();
    }
    return p.data;
}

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
    /* Opens the document (under the repair mode given) and binds a context
     * in the required mode (with the open-control record, default: all
     * zero): 0 or the error. */
    int load(const std::string &pdf, int mode = KRUX_MODE_FULL, const qev_kruxctl *control = nullptr,
             int repair = QEV_REPAIR_NONE)
    {
        data = pdf;
        if (qt_open(q, "mem.pdf", data.data(), data.size(), repair) != 1)
            return vkc_get_errnum(core);
        k = qev_krux_new(core);
        qev_kruxctl ctl;
        qev_init_kruxctl(&ctl);
        if (control != nullptr) ctl = *control;
        return qev_krux_openpdi(k, q, mode, &ctl) == 0 ? 0 : vkc_get_errnum(core);
    }
    /* load() on a fresh core, reader and context: one case of a table. */
    int reload(const std::string &pdf, int mode = KRUX_MODE_FULL, const qev_kruxctl *control = nullptr,
               int repair = QEV_REPAIR_NONE)
    {
        KruxTest::TearDown();
        k = nullptr;
        q = nullptr;
        core = nullptr;
        KruxTest::SetUp();
        return load(pdf, mode, control, repair);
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
    /* Ends the log that start_log began and returns its text. */
    std::string stop_log(const std::string &log)
    {
        vkc_delete_logg(core);
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unlink(log.c_str());
        return text;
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

/* The ICC profile ID of profile data, as the query engine reports it: an
 * MD5 of the profile with its flags, rendering intent and ID zeroed, in
 * upper-case hexadecimal ("" for data too short to be a profile). */
inline std::string krux_profile_id_hex(std::string d)
{
    if (d.size() < 128) return "";
    std::fill(d.begin() + 44, d.begin() + 48, '\0');
    std::fill(d.begin() + 64, d.begin() + 68, '\0');
    std::fill(d.begin() + 84, d.begin() + 100, '\0');
    unsigned char md[16];
    MD5((const unsigned char *) d.data(), d.size(), md);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02X", md[i]);
    return hex;
}

/* Processor seconds the callable takes. */
template <class F> static double krux_seconds(F &&f) { return zt::cpu_seconds(f); }

#endif
