/* Tests of cross-reference reading and object streams: the trailer search,
 * tables, streams, hybrid files, the /Prev chain, the tolerated deviations,
 * and crafted files that must end with the reader's errors in bounded time
 * and memory. */
#include "reader/qev_fixture.h"
#include "qex_page.h"

/* Type and position (or stream number) of entry n, as "type:pos". */
static std::string entry(qev *q, int n)
{
    int t = qev_xref_get_type(q, n, -1);
    if (t == QEV_XE_FILE || t == QEV_XE_FREE) return std::to_string(t) + ":" + std::to_string(qev_xref_get_pos(q, n));
    if (t == QEV_XE_COS) return "2:" + std::to_string(q->xref->entries[n].pos);
    return std::to_string(t);
}

static std::string line(long long pos, int gen, char kind)
{
    char b[32];
    snprintf(b, sizeof b, "%010lld %05d %c\r\n", pos, gen, kind);
    return b;
}

TEST_F(QevTest, TableSubsectionDeviations)
{
    zt::Pdf p;
    p.basic();
    p.obj(4, "(four)");
    auto e = [&](int n) { return line(p.entries[n].f2, 0, 'n'); };
    std::string objs = e(1) + e(2) + e(3) + e(4);

    /* start 1 instead of 0: read as objects 0..4 */
    zt::Pdf a = p;
    a.finish_section("1 5\n" + line(0, 65535, 'f') + objs, 5);
    ASSERT_EQ(open(a.data, QEV_REPAIR_AUTO), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(entry(q, 4), "1:" + std::to_string(p.entries[4].f2));
    EXPECT_EQ(entry(q, 0), "0:0");
    EXPECT_EQ(open(a.data, QEV_REPAIR_NONE), -1);
    EXPECT_EQ(errnum, 4228);

    /* one entry more than /Size: the table grows */
    zt::Pdf b = p;
    b.finish_section("0 6\n" + line(0, 65535, 'f') + objs + line(p.entries[4].f2, 0, 'n'), 5);
    ASSERT_EQ(open(b.data, QEV_REPAIR_AUTO), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(qev_xref_size(q), 6);
    EXPECT_EQ(open(b.data, QEV_REPAIR_NONE), -1);
    EXPECT_EQ(errnum, 4230);

    /* single line feeds: the fast trailer search fails, the scan finds it;
     * an in-use entry at position 0 stays unset */
    zt::Pdf c = p;
    std::string lf;
    for (int n = 1; n <= 4; n++) lf += zt::fmt("%010lld %05lld n\n", n == 4 ? 0 : p.entries[n].f2, 0);
    c.finish_section("0 5\n0000000000 65535 f\n" + lf, 5);
    ASSERT_EQ(open(c.data, QEV_REPAIR_NONE), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(entry(q, 3), "1:" + std::to_string(p.entries[3].f2));
    EXPECT_EQ(entry(q, 4), "-1");
}

TEST_F(QevTest, PrevChainNewestWinsAndLoopsEnd)
{
    zt::Pdf p;
    p.basic();
    p.obj(4, "(old)");
    long long x1 = p.pos();
    p.finish_table();
    p.obj(4, "(new)");
    p.finish_table(" /Prev " + std::to_string(x1), 5, {{0, 1}, {4, 1}});
    ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    const char *text = nullptr;
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_obj(q, 4), text = qev_src_sval(q))), 0);
    EXPECT_STREQ(text, "new");
    EXPECT_EQ(qev_xref_revisions(q), 1);

    /* /Prev to the section itself, and two sections naming each other */
    for (int self : {1, 0}) {
        zt::Pdf l;
        l.basic();
        long long a = l.pos();
        long long b = a + 1000; /* patched below */
        std::string t1 = l.table(0, 4) + "trailer\n<< /Size 4 /Root 1 0 R /Prev PPPPPPPP >>\n";
        l.data += t1;
        b = l.pos();
        l.data += l.table(0, 4) + "trailer\n<< /Size 4 /Root 1 0 R /Prev " + std::to_string(a) +
                  " >>\nstartxref\n" + std::to_string(self ? a : b) + "\n%%EOF\n";
        std::string target = std::to_string(self ? a : b);
        target.resize(8, ' ');
        l.data.replace(l.data.find("PPPPPPPP"), 8, target);
        EXPECT_EQ(open(l.data), -1) << self;
        EXPECT_EQ(errnum, 4218) << self;
    }
}

TEST_F(QevTest, StartxrefProblems)
{
    zt::Pdf p;
    p.basic();
    p.finish_table();
    struct {
        const char *from;
        const char *to;
        int err;
    } cases[] = {{"startxref", "startxrex", 4206},
                 {"startxref\n", "startxref\nx", 4206},
                 {"startxref\n", "startxref\n9999999999999999999999999", 4206},
                 {"xref\n0 4", "xrefs\n0 4", 4202}};
    for (auto &c : cases) {
        std::string d = p.data;
        size_t at = d.rfind(c.from);
        ASSERT_NE(at, std::string::npos);
        d.replace(at, strlen(c.from), c.to);
        EXPECT_EQ(open(d), -1) << c.to;
        EXPECT_EQ(errnum, c.err) << c.to << ": " << vkc_get_errmsg(core);
    }
}

TEST_F(QevTest, CrossReferenceStreams)
{
    struct {
        const char *w;
        const char *index;
        int size;
        int err;
    } cases[] = {
        {"1 4 2", "", -1, 0},     {"1 2 9", "", -1, 4316},  {"1 2", "", -1, 4338},
        {"1 2 1 1", "", -1, 4352}, {"-1 4 2", "", -1, 4316}, {"0 0 0", "", -1, 4316},
        {"1 4 2", "0 3 3 5", 3, 0}, /* a subsection beyond /Size grows the table */
        {"1 4 2", "0 2000000000", 8, 4302},
        {"1 4 2", "5 -2", 8, 4302},
        {"1 4 2", "30000000 1", 8, 4302}, /* a number far beyond the file */
        {"1 4 2", "0 100000", 8, 4326}, /* far more entries than data */
    };
    for (auto &c : cases) {
        zt::Pdf p;
        p.basic();
        p.objstm(5, {{6, "(in stream)"}, {4, "<< /X 6 0 R >>"}});
        p.finish_stream(7, "", c.size, c.index, c.w);
        int r = open(p.data);
        if (c.err != 0) {
            EXPECT_EQ(r, -1) << c.w << " " << c.index;
            EXPECT_EQ(errnum, c.err) << c.w << " " << c.index << ": " << vkc_get_errmsg(core);
            continue;
        }
        ASSERT_EQ(r, 1) << c.w << " " << c.index << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(qev_xref_size(q), 8);
        EXPECT_TRUE(qev_xref_is_stream(q));
        EXPECT_TRUE(qev_xref_is_xref_stream(q, 7));
        EXPECT_EQ(entry(q, 6), "2:5");
        const char *text = nullptr;
        EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_path(q, "/Root"), qev_src_goto_obj(q, 4),
                                   qev_src_search_dict(q, "X"), text = qev_src_sval(q))),
                  0)
            << vkc_get_errmsg(core);
        EXPECT_STREQ(text, "in stream");
    }
    /* widths 0 2 0: every entry in the file with generation 0 */
    zt::Pdf p;
    p.basic();
    p.finish_stream(4, "", -1, "", "0 4 0");
    ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(qev_xref_get_type(q, 2, -1), QEV_XE_FILE);
    EXPECT_EQ(qev_xref_get_gen(q, 2), 0);
}

TEST_F(QevTest, HybridTableWinsOverItsStream)
{
    zt::Pdf p;
    p.basic();
    p.objstm(5, {{6, "(in stream)"}});
    p.obj(7, "(seven in file)");
    /* the stream gives 6 in object stream 5 and 7 at a wrong place */
    long long xs = p.pos();
    zt::Pdf::Entry keep7 = p.entries[7];
    p.entries[7].f2 = 3;
    int w[3] = {1, 4, 2};
    std::string d = p.stream_entries(w, 6, 2);
    p.stream(8, " /Type /XRef /Size 9 /W [1 4 2] /Index [6 2]", d);
    p.entries[7] = keep7;
    p.entries[6] = zt::Pdf::Entry{0, 0, 0};
    long long x = p.pos();
    std::string t = "xref\n0 6\n" + line(0, 65535, 'f');
    for (int n = 1; n <= 5; n++) t += line(p.entries[n].f2, 0, 'n');
    t += "7 2\n" + line(p.entries[7].f2, 0, 'n') + line(p.entries[8].f2, 0, 'n');
    p.data += t + "trailer\n<< /Size 9 /Root 1 0 R /XRefStm " + std::to_string(xs) +
              " >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
    ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    EXPECT_EQ(entry(q, 6), "2:5");
    EXPECT_EQ(entry(q, 7), "1:" + std::to_string(p.entries[7].f2));
    EXPECT_FALSE(qev_xref_is_stream(q));
    const char *text = nullptr;
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_obj(q, 6), text = qev_src_sval(q))), 0);
    EXPECT_STREQ(text, "in stream");
}

TEST_F(QevTest, CraftedTablesEndWithErrors)
{
    zt::Pdf p;
    p.basic();
    struct {
        const char *sub;
        const char *size;
        int err;
    } cases[] = {
        {"0 -3\n", "4", 4302},
        {"2147483647 5\n", "4", 4302},
        {"4294967296 1\n", "4", 4300},
        {"0 4\n0000000000 65535 f\r\n99999999999999999999 00000 n\r\n", "4", 4300},
        {"0 1\n0000000000 65535 f\r\n", "2147483647", 4302},
        {"0 1\n0000000000 65535 f\r\n", "-7", 4302},
        {"30000000 1\n0000000010 00000 n\r\n", "30000001", 4302},
        {"0 2\n0000000000 65535 f\r\n0000000009 00000 x\r\n", "4", 4364},
        {"0 1\n0000000000 65535 f\r\n1 1\n(str) 0 n\r\n", "4", 4338},
    };
    for (auto &c : cases) {
        zt::Pdf a = p;
        long long x = a.pos();
        a.data += std::string("xref\n") + c.sub + "trailer\n<< /Size " + c.size +
                  " /Root 1 0 R >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
        EXPECT_EQ(open(a.data), -1) << c.sub;
        EXPECT_EQ(errnum, c.err) << c.sub << ": " << vkc_get_errmsg(core);
    }
}

TEST_F(QevTest, CraftedObjectStreamsEndWithErrors)
{
    struct {
        const char *name;
        int err;
    } cases[] = {{"huge N", 4302},          {"First beyond data", 4302},
                 {"negative First", 4302},  {"offset outside", 4302},
                 /* a /Length that cannot be read is found by scanning for the end */
                 {"Length inside itself", 0}, {"two streams in a cycle", 0},
                 {"stream in a stream", 4214}, {"stream number beyond table", 4215}};
    for (auto &c : cases) {
        std::string name = c.name;
        zt::Pdf p;
        p.basic();
        if (name == "huge N") {
            p.stream(5, " /Type /ObjStm /N 1000000000 /First 4", "6 0 (x)");
            p.entries[6] = {2, 5, 0};
        } else if (name == "First beyond data") {
            p.stream(5, " /Type /ObjStm /N 1 /First 400", "6 0 (x)");
            p.entries[6] = {2, 5, 0};
        } else if (name == "negative First") {
            p.stream(5, " /Type /ObjStm /N 1 /First -4", "6 0 (x)");
            p.entries[6] = {2, 5, 0};
        } else if (name == "offset outside") {
            p.stream(5, " /Type /ObjStm /N 1 /First 4", "6 9 (x)");
            p.entries[6] = {2, 5, 0};
        } else if (name == "Length inside itself") {
            p.obj(5, "<< /Type /ObjStm /N 2 /First 8 /Length 7 0 R >>\nstream\n6 0 7 4 (x)\n9\nendstream");
            p.entries[6] = {2, 5, 0};
            p.entries[7] = {2, 5, 1};
        } else if (name == "two streams in a cycle") {
            p.obj(5, "<< /Type /ObjStm /N 1 /First 4 /Length 9 0 R >>\nstream\n6 0 (x)\nendstream");
            p.obj(8, "<< /Type /ObjStm /N 1 /First 4 /Length 6 0 R >>\nstream\n9 0 7\nendstream");
            p.entries[6] = {2, 5, 0};
            p.entries[9] = {2, 8, 0};
        } else if (name == "stream in a stream") {
            p.objstm(5, {{6, "(x)"}});
            p.entries[6] = {2, 9, 0};
            p.entries[9] = {2, 5, 0};
        } else {
            p.objstm(5, {{6, "(x)"}});
            p.entries[6] = {2, 4000, 0};
        }
        p.finish_stream(10);
        ASSERT_EQ(open(p.data), 1) << c.name << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(QT_ERRNUM(core, qev_src_goto_obj(q, 6)), c.err) << c.name << ": " << vkc_get_errmsg(core);
        /* the document stays usable */
        int count = 0;
        EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_path(q, "/Root/Pages/Count"), count = qev_src_eat_int(q))), 0)
            << c.name;
        EXPECT_EQ(count, 1);
    }
}

TEST_F(QevTest, ObjectStreamIsLoadedOnce)
{
    zt::Pdf p;
    p.basic();
    p.objstm(5, {{6, "(six)"}, {7, "[1 2 3]"}, {8, "<< /A 6 0 R >>"}});
    p.finish_stream(9);
    ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    const char *text = nullptr;
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_obj(q, 8), qev_src_search_dict(q, "A"), text = qev_src_sval(q))), 0);
    EXPECT_STREQ(text, "six");
    void *item = qev_src_get_cache(q, 5, QEV_CACHE_COS);
    ASSERT_NE(item, nullptr);
    qev_fileloc loc;
    double v = 0;
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_obj(q, 7), qev_src_get_loc(q, &loc), qev_src_goto_obj(q, 1),
                               qev_src_set_loc(q, &loc), qev_src_search_arr(q, 2), v = qev_src_rval(q))),
              0);
    EXPECT_EQ(v, 3.0);
    EXPECT_EQ(loc.type & QEV_LOC_KINDMASK, QEV_LOC_COS);
    EXPECT_EQ(qev_src_get_cache(q, 5, QEV_CACHE_COS), item);
    /* a message inside names both objects */
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_obj(q, 6), qev_unxtok(q))), 4364);
    EXPECT_NE(strstr(vkc_get_errmsg(core), " object 6 in object stream 5 at offset 0x"), nullptr)
        << vkc_get_errmsg(core);
}

/* RunLength data of bytes: every run of equal bytes as repeat codes (a
 * lone byte as a literal of one), then the end. */
static std::string run_length(const std::string &bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t r = 1;
        while (i + r < bytes.size() && r < 128 && bytes[i + r] == bytes[i]) r++;
        out += (char) (r == 1 ? 0 : 257 - r);
        out += bytes[i];
        i += r;
    }
    return out + (char) 128;
}

/* The buffer of a decoded object stream learns its size only at the end:
 * while it grows, it holds at most about a sixteenth past the data (its
 * largest request through the host's allocator), and under a realloc that
 * always moves the block it copies a linear number of bytes. */
TEST_F(QevTest, ObjectStreamBufferGrowsCloseToItsDataInLinearCopies)
{
    /* 40 strings of 56 KB: 2.2 MB decoded from 18 KB of RunLength data */
    zt::Pdf p;
    p.basic();
    std::string head, body;
    for (int i = 0; i < 40; i++) {
        head += std::to_string(6 + i) + " " + std::to_string(body.size()) + " ";
        body += "(" + std::string(56 * 1024, (char) ('a' + i % 26)) + ")\n";
        p.entries[6 + i] = {2, 5, i};
    }
    const double len = (double) (head.size() + body.size());
    p.stream(5, " /Type /ObjStm /N 40 /First " + std::to_string(head.size()) + " /Filter /RunLengthDecode",
             run_length(head + body));
    p.finish_stream(46);

    zt::LiveCount live;
    zt::MoveCount moved;
    for (int moving = 0; moving < 2; moving++) {
        qev_delete(q);
        vkc_delete_core(core);
        q = nullptr;
        core = moving ? vkc_new_core(qt_quiet_handler, zt::move_alloc, zt::move_realloc, zt::move_free, &moved,
                                     "ZORV", "5", "5.5")
                      : vkc_new_core(qt_quiet_handler, zt::live_alloc, zt::live_realloc, zt::live_free, &live,
                                     "ZORV", "5", "5.5");
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(QT_ERRNUM(core, (vkc_new_core_init(core), q = qev_new(core))), 0);
        ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
        const char *text = nullptr;
        ASSERT_EQ(QT_ERRNUM(core, (qev_src_goto_obj(q, 45), text = qev_src_sval(q))), 0) << vkc_get_errmsg(core);
        EXPECT_EQ(std::string(text), std::string(56 * 1024, 'a' + 39 % 26));
    }
    /* doubling asked for 4 MiB */
    EXPECT_LE((double) live.largest, len * 17 / 16 + 65536);
    /* constant steps of 32 KB copied some 35 times the data */
    EXPECT_LE((double) moved.by_caller["zorv_cos_load"], 17 * len);
}

/* What the core logs (warnings and the reader's level-1 lines) while fn
 * runs. */
template <class F> static std::string logged(vkc_core *core, F fn)
{
    std::string path = "/tmp/qex_xref_test_" + std::to_string(getpid()) + ".log";
    unlink(path.c_str());
    EXPECT_EQ(QT_ERRNUM(core, vkc_set_logg_options(core, ("filename=" + path + " classes={warning=1 qev=1}").c_str())),
              0);
    fn();
    vkc_delete_logg(core);
    std::string text = zt::slurp(path);
    unlink(path.c_str());
    return text;
}

TEST_F(QevTest, CompressedObjectsAreTakenByTheNumberTheHeaderGives)
{
    /* the cross-reference stream's indexes do not follow the header: each
     * object is found by the number the header gives at its position, and
     * one the header does not list reads as null, never as another object */
    zt::Pdf p;
    p.basic();
    p.objstm(5, {{6, "600"}, {7, "700"}, {8, "800"}, {9, "<< /Nine 9 >>"}});
    p.entries[6].f3 = 2;          /* 8 stands there */
    p.entries[8].f3 = 0;          /* 6 stands there */
    p.entries[9].f3 = 7;          /* beyond the header */
    p.entries[10] = {2, 5, 1};    /* 7 stands there; 10 is not listed */
    p.entries[11] = {2, 5, 40};   /* not listed, beyond the header */
    p.finish_stream(12);
    ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    struct {
        int n;
        const char *text;
        const char *warning; /* "" when none */
    } cases[] = {
        {7, "700", ""},
        {6, "600", "[Warning message 4398: \"Expected object 6, but found object 8"},
        {8, "800", "[Warning message 4398: \"Expected object 8, but found object 6"},
        {9, "<< /Nine 9 >>", "[Warning message 4302:"},
        {10, "null", "[Warning message 4398: \"Expected object 10, but found object 7"},
        {11, "null", "[Warning message 4302:"},
    };
    for (auto &c : cases) {
        std::string text;
        std::string log = logged(core, [&]() { text = object_text(q, c.n); });
        EXPECT_EQ(text, c.text) << c.n;
        if (*c.warning == 0)
            EXPECT_EQ(log.find("[Warning message"), std::string::npos) << c.n << ": " << log;
        else
            EXPECT_NE(log.find(c.warning), std::string::npos) << c.n << ": " << log;
        /* a second reading finds the same without a second warning */
        log = logged(core, [&]() { text = object_text(q, c.n); });
        EXPECT_EQ(text, c.text) << c.n;
        EXPECT_EQ(log.find("[Warning message"), std::string::npos) << c.n << ": " << log;
    }
    EXPECT_EQ(qev_src_get_props(q)->repaired, 1);

    /* a location inside a repaired object reads to that object's end only */
    qev_fileloc loc;
    int count = -1;
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_obj(q, 9), qev_src_get_loc(q, &loc), qev_src_goto_obj(q, 1),
                               qev_src_set_loc(q, &loc), count = qev_src_dict_length(q))),
              0)
        << vkc_get_errmsg(core);
    EXPECT_EQ(count, 1);
}

TEST_F(QevTest, ObjectStreamListingItselfOrAnotherStream)
{
    /* object stream 10 lists its own number, stream 12 (written before it)
     * is listed by stream 10: the cross-reference keeps both streams in
     * the file, the header entries are passed over, the document opens,
     * read from its cross-reference stream, rebuilt when asked, and
     * rebuilt when its cross-reference cannot be found */
    zt::Pdf p;
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    p.objstm(12, {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"}, {4, "400"}});
    zt::Pdf::Entry twelve = p.entries[12];
    p.objstm(10, {{10, "(self)"}, {1, "<< /Type /Catalog /Pages 2 0 R >>"}, {12, "(other stream)"}, {5, "500"}});
    /* a writer that skipped the stream's own row counts the indexes from
     * the catalog on */
    p.entries[1].f3 = 0;
    p.entries[5].f3 = 2;
    p.entries[12] = twelve;
    p.finish_stream(11);
    std::string lost = p.data;
    lost.replace(lost.rfind("startxref\n") + 10, 1, "9");
    struct {
        const std::string *data;
        int repair;
    } cases[] = {{&p.data, QEV_REPAIR_NONE}, {&p.data, QEV_REPAIR_FORCE}, {&lost, QEV_REPAIR_AUTO}};
    for (auto &c : cases) {
        std::string log;
        int r = -1;
        log = logged(core, [&]() { r = open(*c.data, c.repair); });
        ASSERT_EQ(r, 1) << c.repair << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(qev_src_get_props(q)->pagecount, 1) << c.repair;
        EXPECT_EQ(qev_xref_get_type(q, 10, -1), QEV_XE_FILE) << c.repair;
        EXPECT_EQ(qev_xref_get_type(q, 12, -1), QEV_XE_FILE) << c.repair;
        EXPECT_EQ(object_text(q, 4), "400") << c.repair;
        EXPECT_EQ(object_text(q, 5), "500") << c.repair;
        if (c.repair != QEV_REPAIR_NONE) {
            EXPECT_NE(log.find("[Warning message"), std::string::npos) << log;
            EXPECT_NE(log.find("object stream 10 lists object 10"), std::string::npos) << log;
            EXPECT_NE(log.find("object stream 10 lists object 12"), std::string::npos) << log;
        }
    }
}

TEST_F(QevTest, UpdateMovesCompressedObjectsIntoAnotherStream)
{
    /* an update moves the page tree root 2 and page 4 out of object stream
     * 10, which still lists the old copies, into stream 12, whose
     * cross-reference stream gives indexes against its header's order: the
     * newest section says which stream, the header which position.  The
     * same update written with a new copy of stream 10 is rebuilt from the
     * newer copy only (the old one's object 7 is gone) */
    const char *page3 = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";
    const char *root = "<< /Type /Catalog /Pages 2 0 R >>";
    const char *pages = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>";
    const char *page4 = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";
    zt::Pdf p;
    p.obj(3, page3);
    p.objstm(10, {{1, root}, {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                  {4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>"}, {5, "500"}, {7, "700"}});
    p.finish_stream(11);
    long long x1 = p.entries[11].f2;
    zt::Pdf u = p;
    p.objstm(12, {{2, pages}, {4, page4}});
    p.entries[2].f3 = 1;
    p.entries[4].f3 = 0;
    p.finish_stream(13, " /Prev " + std::to_string(x1), -1, "2 1 4 1 12 2");
    u.objstm(12, {{2, pages}, {4, page4}});
    u.objstm(10, {{1, root}, {5, "500"}});
    u.entries[7] = {0, 0, 1};
    u.finish_stream(13, " /Prev " + std::to_string(x1), -1, "1 2 4 4 10 4");
    struct {
        const zt::Pdf *pdf;
        int repair;
        const char *seven;
    } cases[] = {{&p, QEV_REPAIR_NONE, "700"}, {&p, QEV_REPAIR_FORCE, "700"}, {&u, QEV_REPAIR_NONE, "null"},
                 {&u, QEV_REPAIR_FORCE, "null"}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.pdf == &p ? "indexes" : "new copy") + " " + std::to_string(c.repair));
        ASSERT_EQ(open(c.pdf->data, c.repair), 1) << vkc_get_errmsg(core);
        EXPECT_EQ(qev_src_get_props(q)->pagecount, 2);
        EXPECT_EQ(object_text(q, 2), "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
        EXPECT_EQ(object_text(q, 4), "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
        EXPECT_EQ(object_text(q, 5), "500");
        EXPECT_EQ(object_text(q, 7), c.seven);
        int num3 = 0, num4 = 0;
        EXPECT_EQ(QT_ERRNUM(core, (num3 = qev_pg_oid2num(q, 3), num4 = qev_pg_oid2num(q, 4))), 0)
            << vkc_get_errmsg(core);
        EXPECT_EQ(num3, 1);
        EXPECT_EQ(num4, 2);
    }
}
