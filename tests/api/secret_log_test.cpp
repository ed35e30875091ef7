/* Secrets of option lists never reach a log line or a message.  The option
 * tables are read from the sources, so that every secret row (and every row
 * whose name says password, pin or credential, which must be marked) is
 * given a sentinel value through the public function that takes it, at the
 * highest logging level, in valid and in malformed forms; the log and every
 * error message are searched for the sentinel.  Also the other side: only
 * secrets are hidden, a misspelt option or a bad keyword beside a password
 * is still named. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "zvx_api.h"
#include "pdf_fixture.h"
#include "test_support.h"

namespace {

const char sentinel[] = "Qx7vSentinel";

/* One row of an option table as written in the sources. */
struct OptRow {
    std::string file, table, name;
    bool secret;
};

void list_sources(const std::string &dir, std::vector<std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (d == NULL) return;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".cpp") == 0) out->push_back(dir + "/" + n);
    }
    closedir(d);
}

/* Every row of every `vkc_optdef name[] = {...}` table of the library. */
std::vector<OptRow> option_rows()
{
    std::vector<std::string> files;
    DIR *top = opendir(ZORV_SOURCE_DIR);
    if (top == NULL) return {};
    while (struct dirent *e = readdir(top)) {
        std::string n = e->d_name;
        /* The tests and the fuzz targets carry tables of their own; build
         * trees hold no library source. */
        if (n[0] != '.' && n != "tests" && n != "fuzz" && n.rfind("build", 0) != 0) list_sources(std::string(ZORV_SOURCE_DIR) + "/" + n, &files);
    }
    closedir(top);
    std::vector<OptRow> rows;
    std::regex head("vkc_optdef\\s+(\\w+)\\s*\\[\\s*\\]\\s*=\\s*\\{");
    std::regex row("\\{\\s*\"([^\"]+)\"\\s*,\\s*VKC_OT_\\w+\\s*,\\s*([^,]*),");
    for (const std::string &f : files) {
        std::string src = zt::slurp(f);
        for (std::sregex_iterator it(src.begin(), src.end(), head), end; it != end; ++it) {
            size_t from = (size_t)(it->position(0) + it->length(0));
            size_t to = src.find("{NULL", from);
            std::string body = src.substr(from, to == std::string::npos ? std::string::npos : to - from);
            for (std::sregex_iterator r(body.begin(), body.end(), row); r != end; ++r)
                rows.push_back({f, (*it)[1], (*r)[1], (*r)[2].str().find("VKC_OPT_SECRET") != std::string::npos});
        }
    }
    return rows;
}

bool names_a_secret(const std::string &name)
{
    std::string n = name;
    for (char &c : n) c = (char)tolower((unsigned char)c);
    return n.find("password") != std::string::npos || n.find("pin") != std::string::npos ||
           n.find("credential") != std::string::npos;
}

std::string hex_of(const std::string &s, bool upper)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, upper ? "%02X" : "%02x", c);
        h += b;
    }
    return h;
}

/* Where the secret shows: the sentinel, its bytes in hexadecimal, or a
 * piece of it cut off by a length prefix. */
std::string leak_in(const std::string &text)
{
    const std::string s = sentinel;
    for (const std::string &f : {s, hex_of(s, false), hex_of(s, true), s.substr(0, 4), s.substr(4)})
        if (text.find(f) != std::string::npos) return f;
    return "";
}

/* Runs one call under a host try level; returns the message of the error
 * caught or of a failed call ("" when none). */
template <typename F> std::string message_of(ZORV *p, F call)
{
    std::string msg;
    volatile int failed = 0;
    ZORV_TRY(p)
    {
        failed = call() == -1;
    }
    ZORV_CATCH(p) { failed = 1; }
    if (failed) msg = ZORV_get_errmsg(p);
    return msg;
}

class SecretLog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir = zt::make_tmpdir("/tmp/zvxsecret");
        plain = dir + "/plain.pdf";
        zt::spit(plain, one_page_pdf());
        /* an input whose passwords are the sentinel, made without logging */
        encrypted = dir + "/enc.pdf";
        ZORV *p = ZORV_new();
        std::string opts = std::string("input=0 masterpassword={") + sentinel + "} userpassword={" +
                           sentinel + "u}";
        std::string msg = message_of(p, [&] {
            if (ZORV_open_document(p, plain.c_str(), 0, "") != 0) return -1;
            return ZORV_create_document(p, encrypted.c_str(), 0, opts.c_str());
        });
        ZORV_delete(p);
        ASSERT_EQ(msg, "");
    }
    void TearDown() override { zt::run_rc("rm -rf " + zt::quote(dir)); }

    static std::string one_page_pdf()
    {
        zt::Pdf p("1.4");
        p.basic();
        p.finish_table();
        return p.data;
    }

    /* The public function that takes the option list of a table, called
     * with the list; returns its result (-1 for failure).  Each library call
     * runs under its own try level (guarded), so that a raise crosses no
     * frame holding C++ objects. */
    std::map<std::string, std::function<int(ZORV *, const std::string &)>> callers()
    {
        std::string out = dir + "/out.pdf";
        return {
            {"zvx_open_doc_options",
             [this](ZORV *p, const std::string &l) { return guarded(p, open_close, encrypted.c_str(), l.c_str()); }},
            {"zvx_create_document_options",
             [this, out](ZORV *p, const std::string &l) {
                 int in = guarded(p, open_doc, plain.c_str(), "");
                 if (in < 0) return -1;
                 std::string opts = "input=" + std::to_string(in) + " " + l;
                 return guarded(p, create_doc, out.c_str(), opts.c_str());
             }},
            {"zvx_sign_options", [](ZORV *p, const std::string &l) { return guarded(p, prepare_sig, l.c_str(), ""); }},
            {"zvx_sigtimestamp_options", sign_sublist("timestamp")},
            {"zvx_doctimestamp_options", sign_sublist("doctimestamp")},
            {"zvx_ocsp_options", sign_sublist("ocsp")},
            {"zvx_crl_options", sign_sublist("crl")},
            {"cu_cs_add_recipient_options",
             [](ZORV *p, const std::string &l) { return guarded(p, add_recipient, l.c_str(), ""); }},
            /* The network lists are the value of the signature options'
             * sub-option source; they are parsed here on the library
             * object's core as the signature options parse them. */
            {"ntwk_network_optdefs",
             [](ZORV *p, const std::string &l) { return guarded(p, parse_network, l.c_str(), ""); }},
            {"ntwk_proxy_optdefs",
             [](ZORV *p, const std::string &l) {
                 return guarded(p, parse_network, ("url=http://127.0.0.1:1/ proxy={" + l + "}").c_str(), "");
             }},
            {"ntwk_clientcert_optdefs",
             [](ZORV *p, const std::string &l) {
                 return guarded(p, parse_network, ("url=http://127.0.0.1:1/ clientcert={" + l + "}").c_str(), "");
             }},
        };
    }

    /* A nested list of the signature options, given beside a digital ID. */
    static std::function<int(ZORV *, const std::string &)> sign_sublist(const std::string &option)
    {
        return [option](ZORV *p, const std::string &l) {
            std::string list = "digitalid={filename=id.p12} password=x " + option + "={" + l + "}";
            return guarded(p, prepare_sig, list.c_str(), "");
        };
    }

    typedef int (*call_fn)(ZORV *p, const char *a, const char *b);
    static int guarded(ZORV *p, call_fn fn, const char *a, const char *b)
    {
        volatile int r = -1;
        ZORV_TRY(p) { r = fn(p, a, b); }
        ZORV_CATCH(p) { r = -1; }
        return r;
    }
    static int open_close(ZORV *p, const char *file, const char *l)
    {
        int d = ZORV_open_document(p, file, 0, l);
        if (d >= 0) ZORV_close_document(p, d, "");
        return d;
    }
    static int open_doc(ZORV *p, const char *file, const char *l) { return ZORV_open_document(p, file, 0, l); }
    static int create_doc(ZORV *p, const char *file, const char *l) { return ZORV_create_document(p, file, 0, l); }
    static int prepare_sig(ZORV *p, const char *l, const char *) { return ZORV_prepare_signature(p, l); }
    static int add_recipient(ZORV *p, const char *l, const char *) { return ZORV_add_recipient(p, l); }
    static int parse_network(ZORV *p, const char *l, const char *)
    {
        vkc_core *core = p->core;
        ntwk_transport *t = ntwk_transport_new(core, NTWK_PURPOSE_SIGTS, NTWK_USERAGENT,
                                               NTWK_LABEL_SIGTS, NTWK_TIMEOUT_MS, 1);
        VKC_TRY(core) { ntwk_parse_network_optlist(core, t, l, NTWK_OPT_URL); }
        if (VKC_CATCH(core)) {
            ntwk_transport_delete(core, t);
            vkc_rethrow(core);
        }
        ntwk_transport_delete(core, t);
        return 0;
    }

    /* Calls f on a new library object logging everything to a fresh file,
     * with the logging turned on by the environment (read at the first call)
     * or by an option; returns the log and stores the message. */
    std::string logged_call(bool byenv, const std::function<int(ZORV *)> &f, std::string *msg)
    {
        std::string log = dir + "/call.log";
        remove(log.c_str());
        std::string logging = "filename={" + log + "} classes={other=100}";
        if (byenv) setenv("ZORVLOGGING", logging.c_str(), 1);
        ZORV *p = ZORV_new();
        if (!byenv) ZORV_set_option(p, ("logging={" + logging + "}").c_str());
        *msg = message_of(p, [&] { return f(p); });
        ZORV_delete(p);
        if (byenv) unsetenv("ZORVLOGGING");
        return zt::slurp(log);
    }

    std::string dir, plain, encrypted;
};

TEST_F(SecretLog, SecretRowsNeverReachLogOrMessage)
{
    std::vector<OptRow> rows = option_rows();
    ASSERT_GT(rows.size(), 50u) << "option tables not found under " << ZORV_SOURCE_DIR;
    auto call = callers();
    const std::string s = sentinel;
    /* {value forms}: N stands for the option name, S for the sentinel */
    const char *forms[] = {
        "N={S}", "N=S", "N S", "N = {S}", "N[12]={S}", "N[12]=S", "N={S} N={S}",
        "N={S", "N=S}", "N={S}}", "N={{S}", "N[3]=S", "N[3]={S}", "N[99]={S}", "N[x]={S}",
        "N=S S", "N={S\x01}", "N={S\\}", "N=",
    };
    int secret_rows = 0;
    std::set<std::string> seen;
    for (const OptRow &r : rows) {
        if (r.secret) seen.insert(r.table + "/" + r.name);
        if (names_a_secret(r.name)) {
            EXPECT_TRUE(r.secret) << r.table << " row " << r.name << " (" << r.file << ") must be marked secret";
        }
        if (!r.secret) continue;
        secret_rows++;
        auto c = call.find(r.table);
        if (c == call.end()) {
            ADD_FAILURE() << "no public caller known for table " << r.table << " (" << r.file << ")";
            continue;
        }
        std::vector<std::string> lists;
        for (const char *form : forms) {
            std::string l;
            for (const char *q = form; *q; q++) l += *q == 'N' ? r.name : *q == 'S' ? s : std::string(1, *q);
            lists.push_back(l);
        }
        lists.push_back(r.name + "={" + std::string(70000 / s.size() + 1, 'x') + s + "}"); /* too long */
        for (const std::string &l : lists) {
            for (bool byenv : {true, false}) {
                SCOPED_TRACE(r.table + ": \"" + l.substr(0, 60) + "\"" + (byenv ? " (environment)" : " (option)"));
                std::string msg;
                std::string log = logged_call(byenv, [&](ZORV *p) { return c->second(p, l); }, &msg);
                EXPECT_NE(log.find("ZORV_"), std::string::npos) << "nothing logged";
                EXPECT_EQ(leak_in(msg), "") << msg;
                std::string leak = leak_in(log);
                if (!leak.empty()) {
                    size_t at = log.find(leak);
                    size_t from = log.rfind('\n', at);
                    ADD_FAILURE() << "log shows " << leak << ": "
                                  << log.substr(from == std::string::npos ? 0 : from + 1, 160);
                }
            }
        }
    }
    /* the recipient options hold no secret: the rows known to be secret
     * are named instead of counting one more */
    EXPECT_GE(secret_rows, 4);
    for (const char *known : {"zvx_create_document_options/masterpassword", "zvx_create_document_options/userpassword",
                              "zvx_open_doc_options/password", "zvx_sign_options/password"})
        EXPECT_EQ(seen.count(known), 1u) << known;
}

/* Only secrets are hidden: the option names and keywords that are not
 * secret stay in messages and call lines.  An unknown word right after a
 * secret written without braces may be its second word, and stays hidden. */
TEST_F(SecretLog, OnlySecretsAreHidden)
{
    const std::string s = sentinel;
    struct {
        const char *table, *list, *shown;
    } cases[] = {
        {"zvx_open_doc_options", "password={S} tilte=x", "Unknown option 'tilte'"},
        {"zvx_open_doc_options", "password=S tilte=x", "Unknown option '****'"},
        {"zvx_open_doc_options", "tilte=x password={S}", "Unknown option 'tilte'"},
        {"zvx_open_doc_options", "password={S} repair=sometimes", "'sometimes'"},
        {"zvx_create_document_options", "masterpassword={S} permissions={noprint nocopyy}", "'nocopyy'"},
        {"zvx_create_document_options", "masterpassword=S permissions={noprint nocopyy}", "'nocopyy'"},
        {"zvx_create_document_options", "userpassword={S} optimize=everything", "'everything'"},
        /* a nested list switched off or given in braces is no secret word */
        {"zvx_sign_options", "password={S} timestamp=none reasn=x", "Unknown option 'reasn'"},
        {"zvx_sign_options", "password={S} ocsp={source={url=http://127.0.0.1:1/}} reasn=x", "Unknown option 'reasn'"},
        {"zvx_sign_options", "timestamp=S reasn=x", "Unknown option '****'"},
        {"zvx_sigtimestamp_options", "source={url=http://127.0.0.1:1/ password=S} polcy=1", "Unknown option 'polcy'"},
        {"ntwk_proxy_optdefs", "password={S} usrname=u", "Unknown option 'usrname'"},
    };
    auto call = callers();
    for (const auto &c : cases) {
        std::string l;
        for (const char *q = c.list; *q; q++) l += *q == 'S' ? s : std::string(1, *q);
        SCOPED_TRACE(l);
        std::string msg;
        std::string log = logged_call(false, [&](ZORV *p) { return call[c.table](p, l); }, &msg);
        EXPECT_NE(msg.find(c.shown), std::string::npos) << msg;
        EXPECT_NE(log.find(c.shown), std::string::npos);
        EXPECT_EQ(leak_in(msg), "");
        EXPECT_EQ(leak_in(log), "");
    }
}

} // namespace
