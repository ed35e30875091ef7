/* The open option "digitalid" through the public interface: its option list
 * is checked before the input is touched, its errors reach the host with
 * their numbers, and the PKCS#12 file it names is loaded before the input
 * is opened (a missing one fails the open with "PKCS12 file" in the
 * message).  Calls the public interface only. */
#include <gtest/gtest.h>

#include "zorvlib.h"

namespace {

struct OpenResult {
    int doc = -1;
    int errnum = 0;
    std::string msg;
};

OpenResult open_with(const char *optlist)
{
    OpenResult r;
    ZORV *p = ZORV_new();
    if (p == NULL) return r;
    volatile int doc = -1;
    volatile int raised = 0;
    ZORV_TRY(p) { doc = ZORV_open_document(p, "/nonexistent/in.pdf", 0, optlist); }
    ZORV_CATCH(p) { raised = 1; }
    r.doc = doc;
    if (raised || doc < 0) {
        r.errnum = ZORV_get_errnum(p);
        r.msg = ZORV_get_errmsg(p);
    }
    ZORV_delete(p);
    return r;
}

TEST(ZvxDigitalId, OpenOptionListErrors)
{
    struct Case {
        const char *optlist;
        int errnum;
        const char *text;
    } cases[] = {
        {"digitalid={filename=id.p12 label=key}", 15000,
         "'digitalid' suboption 'label' cannot be used with engine 'builtin'"},
        {"digitalid={label=key}", 1428, "filename"},
        {"digitalid={filename=/nonexistent/id.p12}", 1016, "Couldn't open PKCS12 file '/nonexistent/id.p12'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.optlist);
        OpenResult r = open_with(c.optlist);
        EXPECT_EQ(r.doc, -1);
        EXPECT_EQ(r.errnum, c.errnum) << r.msg;
        EXPECT_NE(r.msg.find(c.text), std::string::npos) << r.msg;
    }
}

} // namespace
