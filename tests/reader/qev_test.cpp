/* Tests of the reader handle and source: the open sequence (header, version,
 * linearization, catalog facts), the lexer, object access, the name table,
 * the cache, redirection, exclusion and in-memory objects. */
#include "reader/qev_fixture.h"

/* ---------------------------------------------------------------------- */
/* Names                                                                   */
/* ---------------------------------------------------------------------- */

TEST(QevNames, TableIsSortedAndIdsAreFixed)
{
    // Each name must sort strictly before the next, so the table is in ascending strcmp order with
    // no duplicates.
    for (int i = 1; i < QEV_PDF_NAMES; i++)
        EXPECT_LT(strcmp(pdf_names[i - 1], pdf_names[i]), 0) << pdf_names[i];
    struct {
        const char *name;
        int id;
    } cases[] = {{"A", 0},       {"AESV2", QEV_N_AESV2}, {"Identity", QEV_N_Identity},
                 {"Prev", 284},  {"Size", QEV_N_Size},   {"StdCF", QEV_N_StdCF},
                 {"V2", 370},    {"XRef", QEV_N_XRef},   {"r", 390},
                 {"RGB ", 295},  {"Sizes", -1},          {"", -1}};
    // Lookups are exact: "RGB " with its trailing blank has id 295, one past "RGB" at 294, while
    // "Sizes" (a longer "Size") and the empty string give -1.
    for (auto &c : cases) EXPECT_EQ(qev_str2nameid(c.name), c.id) << c.name;
    EXPECT_STREQ(pdf_names[294], "RGB");
}

/* ---------------------------------------------------------------------- */
/* Opening                                                                 */
/* ---------------------------------------------------------------------- */

TEST_F(QevTest, OpensPlainDocument)
{
    zt::Pdf p;
    p.basic();
    p.obj(4, "<< /Producer (test) >>");
    p.finish_table(" /Info 4 0 R /ID [<0102> <0304>]");
    ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    qev_props *pr = qev_src_get_props(q);
    EXPECT_EQ(pr->access, QEV_ACCESS_PLAIN);
    EXPECT_EQ(pr->encrypt_method, 0);
    EXPECT_EQ(pr->permissions, -4);
    EXPECT_EQ(pr->root_id, 1);
    EXPECT_EQ(pr->info_id, 4);
    EXPECT_EQ(pr->pagecount, 1);
    // The table holds objects 0 to 4, hence 5 entries.
    EXPECT_EQ(pr->xrefsize, 5);
    EXPECT_EQ(pr->version, 170);
    EXPECT_EQ(pr->header_offset_nonzero, 0);
    EXPECT_EQ(qev_src_get_pages_id(q), 2);
    ASSERT_NE(qev_src_docid(q), nullptr);
    // The document id is the first string of /ID, the two bytes 01 02.
    EXPECT_EQ(std::string(vkc_bs_get_cptr(qev_src_docid(q)), qev_src_docid(q)->len), "\x01\x02");
}

/* The Info dictionary is found whether the trailer refers to it or holds
 * it itself (which the format does not allow, but writers do); a trailer
 * without one, or with another kind of value, has none. */
TEST(QevInfo, ReferencedOrInTheTrailer)
{
    struct {
        const char *trailer;
        int64_t id;
        const char *title; /* nullptr: no Info */
    } cases[] = {
        {" /Info 4 0 R", 4, "referenced"},
        {" /Info << /Title (direct) >>", -1, "direct"},
        {"", -1, nullptr},
        {" /Info (text)", -1, nullptr},
    };
    // Object 4 exists in every case, so only the trailer decides: a direct dictionary is found
    // with info_id -1, while a string value counts as no Info.
    for (auto &c : cases) {
        zt::Pdf p;
        p.basic();
        p.obj(4, "<< /Title (referenced) >>");
        p.finish_table(c.trailer);
        QtDoc d(p.data);
        ASSERT_TRUE(d.ok()) << c.trailer << ": " << d.msg;
        EXPECT_EQ(qev_src_get_props(d.q)->info_id, c.id) << c.trailer;
        int found = -1, tok = -1;
        const char *title = nullptr;
        // When found, go_info leaves the current token on the dictionary's "<<", which the /Title
        // search then reads from.
        EXPECT_EQ(QT_ERRNUM(d.core, {
                      found = qev_src_go_info(d.q);
                      if (found == 1) tok = qev_src_ctok(d.q);
                      if (tok == QEV_T_DICTBEG && qev_src_search_dict(d.q, "Title")) title = qev_src_sval(d.q);
                  }),
                  0)
            << c.trailer;
        EXPECT_EQ(found, c.title != nullptr) << c.trailer;
        if (c.title == nullptr) continue;
        EXPECT_EQ(tok, QEV_T_DICTBEG) << c.trailer;
        ASSERT_NE(title, nullptr) << c.trailer;
        EXPECT_STREQ(title, c.title);
    }
}

TEST_F(QevTest, HeaderFailures)
{
    // An empty file raises 4200, a different number from the 1054 of data that holds no header.
    EXPECT_EQ(open(std::string()), -1);
    EXPECT_EQ(errnum, 4200);
    std::string nohdr(40000, ' ');
    EXPECT_EQ(open(nohdr), -1);
    EXPECT_EQ(errnum, 1054);
    /* the only header starts within the last 8 bytes read */
    std::string late(32768 - 7, ' ');
    // With 32761 blanks the header starts at offset 32761, so only its first 7 bytes, "%PDF-1.",
    // lie within the first 32768, and the open fails as if it were absent.
    late += "%PDF-1.7";
    EXPECT_EQ(open(late), -1);
    EXPECT_EQ(errnum, 1054);
}

TEST_F(QevTest, JunkBeforeHeaderShiftsEveryOffset)
{
    // Table offsets are relative to the header, so object 2's position is its built offset plus
    // the junk length, e.g. 6 more for "JUNK\r\n".
    for (const char *junk : {"", "JUNK\r\n", "0123456789012345678901234567890123456789\n"}) {
        zt::Pdf p("1.7", junk);
        p.basic();
        p.finish_table();
        ASSERT_EQ(open(p.data), 1) << junk << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(qev_src_get_props(q)->header_offset_nonzero, junk[0] != 0);
        EXPECT_EQ(qev_xref_get_pos(q, 2), (int64_t) (p.entries[2].f2 + strlen(junk)));
        int count = 0;
        // Walking a path follows references through the shifted offsets as well.
        EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_path(q, "/Root/Pages/Count"), count = qev_src_eat_int(q))), 0);
        EXPECT_EQ(count, 1);
    }
}

TEST_F(QevTest, VersionFromHeaderAndCatalog)
{
    struct {
        const char *header;
        const char *catalog;
        int version;
    } cases[] = {
        {"1.7", "", 170},
        {"2.0", "", 200},
        {"x.y", "", 170},
        {"1.7", " /Version /1.4", 170},
        {"1.4", " /Version /2.0", 200},
        {"1.7", " /Extensions << /ADBE << /BaseVersion /1.7 /ExtensionLevel 3 >> >>", 173},
    };
    // An unreadable header falls back to 170; a catalog /Version raises the version but never
    // lowers it (1.7 with /1.4 stays 170), and an ADBE extension level is added to its base, 1.7
    // with level 3 giving 173.
    for (auto &c : cases) {
        zt::Pdf p(c.header);
        p.basic(c.catalog);
        p.finish_table();
        ASSERT_EQ(open(p.data), 1) << c.header << c.catalog << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(qev_src_get_props(q)->version, c.version) << c.header << c.catalog;
    }
}

TEST_F(QevTest, LinearizationAndXfa)
{
    for (int match : {0, 1}) {
        zt::Pdf p;
        // The ten-character placeholder is later replaced by the padded file length, so every
        // recorded offset stays valid.
        p.obj(4, "<< /Linearized 1 /L LLLLLLLLLL >>");
        p.basic(" /AcroForm << /XFA [(a) 5 0 R] >> /NeedsRendering true");
        p.obj(5, "(x)");
        p.finish_table();
        // With match 1, /L equals the file size and object 4 is taken as the linearization
        // dictionary; one byte more gives linearized_id 0.
        std::string len = std::to_string(p.data.size() + (match ? 0 : 1));
        len.resize(10, ' ');
        p.data.replace(p.data.find("LLLLLLLLLL"), 10, len);
        ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
        EXPECT_EQ(qev_src_get_props(q)->linearized_id, match ? 4 : 0);
        // xfa is 2 with /NeedsRendering true here, and 1 without it in the open below.
        EXPECT_EQ(qev_src_get_props(q)->xfa, 2);
    }
    zt::Pdf p;
    p.basic(" /AcroForm << /XFA [(a) 5 0 R] >>");
    p.obj(5, "(x)");
    p.finish_table();
    ASSERT_EQ(open(p.data), 1);
    EXPECT_EQ(qev_src_get_props(q)->xfa, 1);
}

TEST_F(QevTest, EncryptedDocumentIsRefusedSoftly)
{
    zt::Pdf p;
    p.basic();
    p.obj(4, "<< /Filter /Standard /V 2 /R 3 /Length 128 /O (x) /U (y) /P -4 >>");
    p.finish_table(" /Encrypt 4 0 R /ID [<01> <02>]");
    // The open returns 0 rather than -1: the file opens, but error 4224 is set, its message names
    // /V and /R, and access stays NONE.
    EXPECT_EQ(open(p.data), 0);
    EXPECT_EQ(vkc_get_errnum(core), 4224);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "(/V 2, /R 3)"), nullptr) << vkc_get_errmsg(core);
    EXPECT_EQ(qev_src_get_props(q)->access, QEV_ACCESS_NONE);
}

TEST_F(QevTest, CallbackSourceStopsAtGivenSize)
{
    zt::Pdf p;
    p.basic();
    p.finish_table();
    MemoryHost host{&p.data, 0, 0};
    auto rd = MemoryHost::rd;
    auto sk = MemoryHost::sk;
    // volatile because it is set inside the try level and read after it.
    volatile int r = -1;
    EXPECT_EQ(QT_ERRNUM(core, r = qev_src_make_callback(q, &host, (int64_t) p.data.size(), rd, sk,
                                                        NULL, NULL, QEV_REPAIR_NONE)),
              0)
        << vkc_get_errmsg(core);
    EXPECT_EQ(r, 1);
    // A callback source reports this fixed name instead of a file name.
    EXPECT_STREQ(qev_src_fname(q), "-- callback --");
    // The first source is deleted before q gets another; the second call claims a size 30 bytes
    // short, which hides startxref, so make_callback itself raises 4206.
    qev_src_delete(q);
    /* a size that cuts off the end of the file hides startxref */
    EXPECT_EQ(QT_ERRNUM(core, qev_src_make_callback(q, &host, (int64_t) p.data.size() - 30, rd, sk,
                                                    NULL, NULL, QEV_REPAIR_NONE)),
              4206);
}

/* ---------------------------------------------------------------------- */
/* Lexer                                                                   */
/* ---------------------------------------------------------------------- */

class QevLexTest : public QevTest {
  protected:
    // Object 12 exists, so references to it resolve when the table is in use.
    zt::Pdf p;
    void SetUp() override
    {
        QevTest::SetUp();
        p.basic();
        p.obj(12, "(twelve)");
        p.finish_table();
        ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    }
    /* Tokens of the bytes as "type:text" separated by blanks. */
    std::string lex(const std::string &bytes, bool noxref = false, int *err = nullptr)
    {
        // The bytes become an in-memory object and are tokenized from its location up to EOF; with
        // noxref the table pointer is cleared meanwhile, so references are not checked against it,
        // and it is restored afterwards even when lexing raised.
        vkc_bs *bs = nullptr;
        QT_ERRNUM(core, bs = vkc_bs_new(core));
        vkc_bs_write(bs, bytes.data(), bytes.size());
        qev_fileloc loc;
        qev_src_add_imo(q, bs, &loc);
        qev_xref *saved = q->xref;
        if (noxref) q->xref = nullptr;
        char out[4096] = "";
        int e = QT_ERRNUM(core, {
            int t = qev_src_set_loc(q, &loc);
            while (t != QEV_T_EOF) {
                size_t n = strlen(out);
                // A reference prints its object number and generation, and an integer whose value
                // did not fit prints "overflow" instead of its text.
                if (t == QEV_T_REF)
                    snprintf(out + n, sizeof out - n, "ref:%lld.%d ", (long long) qev_src_off_t_val(q),
                             qev_src_ival1(q));
                else if (t == QEV_T_INT && !q->src->tok.ival_valid)
                    snprintf(out + n, sizeof out - n, "integer:overflow ");
                else
                    snprintf(out + n, sizeof out - n, "%s:%s ", qev_src_token_name(t), qev_src_sval(q));
                t = qev_src_ntok(q);
            }
        });
        q->xref = saved;
        if (err != nullptr) *err = e;
        std::string r = out;
        // Drops the blank after the last token.
        if (!r.empty()) r.pop_back();
        return r;
    }
};

TEST_F(QevLexTest, Tokens)
{
    // Without a table "12 0 R" is a reference but "12 0 RG" is one illegal token; with it,
    // references past the table, with another generation or to object 0 read as null; "5." is an
    // integer while "." and "+" are illegal; an unclosed string is illegal yet keeps its escapes,
    // \777 giving 0xff; a malformed #-escape stays literal.
    struct {
        const char *in;
        bool noxref;
        const char *out;
    } cases[] = {
        {"12 0 R", true, "ref:12.0"},
        {"12 0 RG", true, "illegal:12 0 RG"},
        {"12 0 obj", true, "integer:12 integer:0 obj:obj"},
        {"1 2 3 R", true, "integer:1 ref:2.3"},
        {"12 % note\n 0 % more\n R", true, "ref:12.0"},
        {"12 0 R", false, "ref:12.0"},
        {"99 0 R 12 1 R 0 0 R", false, "null:null null:null null:null"},
        {"--5 -.5 5. . +", false, "integer:-5 real:-.5 integer:5. illegal:. illegal:+"},
        {"3.25 -0 007", false, "real:3.25 integer:-0 integer:007"},
        {"99999999999999999999 -9223372036854775808", false, "integer:overflow integer:-9223372036854775808"},
        {"(a\\)b(c)d\\101\\\r\ne)", false, "string:a)b(c)dAe"},
        {"(x\\n\\t\\5\\777y", false, "illegal:x\n\t\x05\xffy"},
        {"/A#20B /C#G1 /D#4 /", false, "name:A B name:C#G1 name:D#4 name:"},
        /* a NUL byte is kept in the name; its text writes it #00 */
        {"/A#00B /#00 /B#00#00 /A#2300B", false, "name:A#00B name:#00 name:B#00#00 name:A#00B"},
        {"<41 4> <4G>", false, "string:A@ illegal: illegal:>"},
        {"<< >> [ ] > ) { true false null endobj xyz", false,
         "<<:<< >>:>> [:[ ]:] illegal:> illegal:) illegal:{ true:true false:false null:null endobj:endobj illegal:xyz"},
        {"stream \n", false, "stream:stream"},
    };
    // Every case must also lex without raising.
    for (auto &c : cases) {
        int e = 0;
        EXPECT_EQ(lex(c.in, c.noxref, &e), c.out) << c.in;
        EXPECT_EQ(e, 0) << c.in << ": " << vkc_get_errmsg(core);
    }
}

TEST_F(QevLexTest, Errors)
{
    struct {
        const char *in;
        int err;
    } cases[] = {{"stream x\n", 4374}};
    // "stream" followed by anything but an end of line raises 4374.
    for (auto &c : cases) {
        int e = 0;
        lex(c.in, false, &e);
        EXPECT_EQ(e, c.err) << c.in;
    }
    /* an overflowing integer is not a valid 64-bit value */
    int e = 0;
    // The value 2^64 + 1 lexes without error, but asking for it as a 64-bit value raises 4300.
    vkc_bs *bs = nullptr;
    QT_ERRNUM(core, bs = vkc_bs_new(core));
    vkc_bs_puts(bs, "18446744073709551617");
    qev_fileloc loc;
    qev_src_add_imo(q, bs, &loc);
    e = QT_ERRNUM(core, (qev_src_set_loc(q, &loc), qev_src_off_t_val(q)));
    EXPECT_EQ(e, 4300);
}

/* A name holding NUL bytes keeps them: its bytes are the name, its text
 * (the one C strings compare) writes each NUL #00, and the token after it
 * reads as usual; a name without NUL has its text as its bytes. */
TEST_F(QevLexTest, NamesHoldingNulBytes)
{
    struct {
        const char *in;
        std::string bytes, text;
    } cases[] = {
        {"/X#00Y 5", std::string("X\0Y", 3), "X#00Y"},
        {"/#00 5", std::string("\0", 1), "#00"},
        {"/Kids#00#00 5", std::string("Kids\0\0", 6), "Kids#00#00"},
        {"/X#2300Y 5", "X#00Y", "X#00Y"},
        {"/X 5", "X", "X"},
    };
    for (auto &c : cases) {
        vkc_bs *bs = nullptr;
        QT_ERRNUM(core, bs = vkc_bs_new(core));
        vkc_bs_puts(bs, c.in);
        qev_fileloc loc;
        qev_src_add_imo(q, bs, &loc);
        // 32 bytes hold the longest name here, the 10 of "Kids#00#00".
        char b[32] = "", x[32] = "";
        volatile size_t nb = 0, nx = 0;
        volatile int t = -1, next = -1, id = 0;
        // Each accessor is read while the name is still the current token, before ntok moves on.
        EXPECT_EQ(QT_ERRNUM(core, {
            t = qev_src_set_loc(q, &loc);
            size_t n = 0;
            const char *p = qev_src_name_bytes(q, &n);
            memcpy(b, p, n);
            nb = n;
            memcpy(x, qev_src_sval(q), qev_src_sval_len(q));
            nx = qev_src_sval_len(q);
            id = qev_src_nameid(q);
            next = qev_src_ntok(q);
        }), 0) << c.in;
        std::string bytes(b, nb), text(x, nx);
        EXPECT_EQ(t, QEV_T_NAME) << c.in;
        EXPECT_EQ(bytes, c.bytes) << c.in;
        EXPECT_EQ(text, c.text) << c.in;
        // strlen matching the size shows that the text holds no NUL.
        EXPECT_EQ(strlen(text.c_str()), text.size()) << c.in;
        // Every name except /X carries "#00" in its text and must have no id; /X is left
        // unchecked.
        if (c.text != "X") {
            EXPECT_EQ(id, -1) << c.in;
        }
        EXPECT_EQ(next, QEV_T_INT) << c.in;
    }
}

TEST_F(QevLexTest, SkippingVariant)
{
    vkc_bs *bs = nullptr;
    QT_ERRNUM(core, bs = vkc_bs_new(core));
    // The value nests an array, a string with balanced parentheses and a dictionary holding a
    // reference; skipping it must end on the 7 after it.
    vkc_bs_puts(bs, "<< /A [1 (x(y)) <</B 3 0 R>>] /C true >> 7");
    qev_fileloc loc;
    qev_src_add_imo(q, bs, &loc);
    int t = -1;
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_set_loc(q, &loc), qev_src_skip_obj(q, NULL), t = qev_src_ctok(q))), 0);
    EXPECT_EQ(t, QEV_T_INT);
    // The skipping flag is cleared after a successful skip.
    EXPECT_EQ(q->src->skipping, 0);
    QT_ERRNUM(core, bs = vkc_bs_new(core));
    vkc_bs_puts(bs, "<< /A [1 2");
    qev_src_add_imo(q, bs, &loc);
    // Data that ends inside the value raises 4362, and the flag is cleared on that path too.
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_set_loc(q, &loc), qev_src_skip_obj(q, NULL))), 4362);
    EXPECT_EQ(q->src->skipping, 0);
}

/* A value nested deeper than the levels a pass holds in a word ends where
 * its own closing token stands at every depth: every third level a
 * dictionary, the others arrays, each holding a closing token of the
 * other kind (which ends nothing) before the level inside it and after
 * it, so a level whose kind were misread on the way in or back out would
 * end at the wrong token or run into the end of the data. */
TEST_F(QevLexTest, DeepValuesOfMixedKindsEndAtTheirOwnClosingToken)
{
    // The depths straddle multiples of 64 and reach far beyond them.
    for (int depth : {1, 63, 64, 65, 66, 128, 129, 130, 700, 5000}) {
        SCOPED_TRACE(depth);
        std::string v;
        // Level i is a dictionary when i % 3 == 0, otherwise an array; depth 2 gives "<< /K ] [ 1
        // >> " and then ">> 3 ] ] /L 2 >> ".
        for (int i = 0; i < depth; i++) v += i % 3 == 0 ? "<< /K ] " : "[ 1 >> ";
        for (int i = depth - 1; i >= 0; i--) v += i % 3 == 0 ? "] /L 2 >> " : ">> 3 ] ";
        // Each value is tried with a 7 after it, which must become the current token, and at the
        // very end of the data, where EOF does.
        for (const char *tail : {" 7", ""}) {
            vkc_bs *bs = nullptr;
            QT_ERRNUM(core, bs = vkc_bs_new(core));
            vkc_bs_puts(bs, (v + tail).c_str());
            qev_fileloc loc;
            qev_src_add_imo(q, bs, &loc);
            volatile int t = -1;
            int e = QT_ERRNUM(core, {
                qev_src_set_loc(q, &loc);
                qev_src_skip_obj(q, NULL);
                t = qev_src_ctok(q);
            });
            EXPECT_EQ(e, 0) << vkc_get_errmsg(core);
            EXPECT_EQ(t, tail[0] != 0 ? QEV_T_INT : QEV_T_EOF);
            if (tail[0] != 0 && e == 0) {
                EXPECT_STREQ(qev_src_sval(q), "7");
            }
            EXPECT_EQ(q->src->skipping, 0);
        }
        /* the outermost ">>" left out: the data ends inside the value */
        std::string cut = v.substr(0, v.size() - 3);
        // Level 0 is always a dictionary whose text ends "] /L 2 >> ", so the cut always removes
        // its closing ">> ".
        vkc_bs *bs = nullptr;
        QT_ERRNUM(core, bs = vkc_bs_new(core));
        vkc_bs_puts(bs, cut.c_str());
        qev_fileloc loc;
        qev_src_add_imo(q, bs, &loc);
        EXPECT_EQ(QT_ERRNUM(core, (qev_src_set_loc(q, &loc), qev_src_skip_obj(q, NULL))), 4362);
        EXPECT_EQ(q->src->skipping, 0);
    }
}

/* ---------------------------------------------------------------------- */
/* Object access                                                           */
/* ---------------------------------------------------------------------- */

class QevObjTest : public QevTest {
  protected:
    zt::Pdf p;
    void build(int chain)
    {
        p.basic();
        // Object 4 mixes a null value, references to a null, to an integer, to a missing object
        // and to another reference, a real, and arrays of five and three numbers.
        p.obj(4, "<< /A null /B 5 0 R /C 6 0 R /D 99 0 R /E 3.9 /F 7 0 R /G [1 2 3 4 5] /H [1 2 3] >>");
        p.obj(5, "null");
        p.obj(6, "42");
        p.obj(7, "6 0 R");
        // Objects 20 onward form a chain of chain references ending in a string; chain 2 gives 20
        // -> 21 -> 22, "(end)".
        for (int i = 0; i < chain; i++) p.obj(20 + i, std::to_string(21 + i) + " 0 R");
        p.obj(20 + chain, "(end)");
        // Both streams declare /Length 5, which covers "abc\r\n" in 10 and "abcde" in 11, whose
        // newline follows.
        p.obj(10, "<< /Length 5 >>\nstream\nabc\r\nendstream");
        p.obj(11, "<< /Length 5 >>\nstream\nabcde\nendstream");
        p.finish_table();
        ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    }
    void go(int n)
    {
        // go asserts that moving to the object raised nothing.
        ASSERT_EQ(QT_ERRNUM(core, qev_src_goto_obj(q, n)), 0);
    }
};

TEST_F(QevObjTest, GotoObjOutsideOrFree)
{
    build(0);
    int size = qev_xref_size(q);
    // Object 0, a negative number, one past the table and object 8 (never built, so free) all
    // return 0 with a null current token instead of raising.
    for (int64_t n : {(int64_t) 0, (int64_t) -1, (int64_t) size, (int64_t) 8}) {
        int r = -1;
        EXPECT_EQ(QT_ERRNUM(core, r = qev_src_goto_obj(q, n)), 0);
        EXPECT_EQ(r, 0) << n;
        EXPECT_EQ(qev_src_ctok(q), QEV_T_NULL) << n;
    }
}

TEST_F(QevObjTest, WrongObjectAtOffset)
{
    p.basic();
    p.obj(12, "1");
    p.obj(13, "2");
    // Entry 12 is pointed at object 13's offset, so reading 12 finds "13 0 obj" and raises 4398
    // naming both numbers and the offset.
    p.entries[12].f2 = p.entries[13].f2;
    p.finish_table();
    ASSERT_EQ(open(p.data), 1);
    EXPECT_EQ(QT_ERRNUM(core, qev_src_goto_obj(q, 12)), 4398);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "Expected object 12, but found object 13"), nullptr);
    EXPECT_NE(strstr(vkc_get_errmsg(core), " object 12 at offset 0x"), nullptr) << vkc_get_errmsg(core);
}

TEST_F(QevObjTest, ReferenceChains)
{
    for (int chain : {100, 101}) {
        p = zt::Pdf();
        build(chain);
        // With 100 links, object 20's content reaches the string through 100 references; with 101
        // the result is null, so deref follows at most 100.
        int t = -1;
        /* object 20 holds the first of a chain of references */
        EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_obj(q, 20), qev_src_deref(q, NULL), t = qev_src_ctok(q))), 0);
        EXPECT_EQ(t, chain <= 100 ? QEV_T_STRING : QEV_T_NULL) << chain;
    }
}

/* A key named more than once: the last entry that has a value, as qpdf and
 * viewers read it; a damaged tail after the first entry found leaves that
 * entry.  The answers stay the same when the dictionaries are searched
 * again (a dictionary that names each key once is then searched only up
 * to the key), for dictionaries nested in others and absent keys too. */
TEST_F(QevObjTest, KeyNamedTwiceGivesItsLastEntryWithAValue)
{
    p.basic();
    // /K gives 2 because its last entry is null; /L gives 42 from the last reference; /M gives 42
    // plainly but null raw, since its last entry refers to the null object 5; /N gives the
    // dictionary.
    p.obj(4, "<< /K 1 /X 2 /K 2 /K null /L 5 0 R /L 6 0 R /M 6 0 R /M 5 0 R /N [1] /N << /a 7 >> >>");
    p.obj(5, "null");
    p.obj(6, "42");
    // The second /P follows a damaged array, so the first, 1, stands.
    p.obj(8, "<< /P 1 /Q [ ) ] /P 2 >>");
    // /U is null and /K sits only in the nested /S, so both count as absent at this level, while
    // S/K gives the last of two, 4.
    p.obj(9, "<< /S << /K 3 /K 4 >> /T 8 /U null /V 6 0 R /W [/K 5] >>");
    /* values large enough to be passed over directly once known */
    std::string big = "[", nested = "<<";
    // 3000 elements make /W and /D long enough to be passed over directly on later searches.
    for (int i = 0; i < 3000; i++) {
        big += " 500";
        nested += " /k" + std::to_string(i) + " [(x)]";
    }
    p.obj(11, "<< /A 1 /W " + big + "] /B 2 /D " + nested + " >> /C 3 /E (e) >>");
    p.finish_table();
    ASSERT_EQ(open(p.data), 1) << vkc_get_errmsg(core);
    struct {
        int obj;
        const char *key;
        bool raw;
        int type;  /* of the value found, after following it when raw */
        int value; /* an integer's value */
    } cases[] = {
        {4, "K", false, QEV_T_INT, 2},     {4, "K", true, QEV_T_INT, 2},   {4, "L", false, QEV_T_INT, 42},
        {4, "L", true, QEV_T_INT, 42},     {4, "M", false, QEV_T_INT, 42}, {4, "M", true, QEV_T_NULL, 0},
        {4, "N", false, QEV_T_DICTBEG, 0}, {8, "P", false, QEV_T_INT, 1},  {9, "T", false, QEV_T_INT, 8},
        {9, "V", false, QEV_T_INT, 42},    {9, "U", false, -1, 0},         {9, "K", false, -1, 0},
        {9, "S/K", false, QEV_T_INT, 4},   {9, "S/Z", false, -1, 0},       {11, "B", false, QEV_T_INT, 2},
        {11, "C", false, QEV_T_INT, 3},    {11, "A", false, QEV_T_INT, 1}, {11, "W", false, QEV_T_ARRBEG, 0},
        {11, "E", true, QEV_T_STRING, 0},  {11, "Z", false, -1, 0},        {11, "D", false, QEV_T_DICTBEG, 0},
    };
    const size_t ncases = sizeof cases / sizeof cases[0];
    // Three rounds over all cases, so the second and third search dictionaries already scanned
    // once and must give the same answers.
    for (size_t k = 0; k < 3 * ncases; k++) {
        const auto &c = cases[k % ncases];
        SCOPED_TRACE(std::string(c.key) + (c.raw ? " raw" : "") + " round " + std::to_string(k / ncases));
        go(c.obj);
        int r = -1;
        const char *key = c.key;
        if (strncmp(key, "S/", 2) == 0) {
            ASSERT_EQ(QT_ERRNUM(core, qev_src_search_dict(q, "S")), 0);
            key += 2;
        }
        EXPECT_EQ(QT_ERRNUM(core, r = c.raw ? qev_src_search_dict_raw(q, key) : qev_src_search_dict(q, key)), 0);
        ASSERT_EQ(r, c.type >= 0 ? 1 : 0);
        // A key not found leaves the current token on the dictionary's closing ">>".
        if (c.type < 0) {
            EXPECT_EQ(qev_src_ctok(q), QEV_T_DICTEND);
            continue;
        }
        // The raw search stops on a reference, so it is followed before the type is checked.
        if (c.raw) {
            ASSERT_EQ(QT_ERRNUM(core, qev_src_deref(q, NULL)), 0);
        }
        ASSERT_EQ(qev_src_ctok(q), c.type);
        if (c.type == QEV_T_INT) {
            int v = -1;
            EXPECT_EQ(QT_ERRNUM(core, v = qev_src_eat_int(q)), 0);
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST_F(QevObjTest, TypedReadersAndSearches)
{
    build(0);
    int v = 0, r = -1, len = -1;
    go(4);
    // eat_int truncates the real 3.9 to 3.
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_search_dict(q, "E"), v = qev_src_eat_int(q))), 0);
    EXPECT_EQ(v, 3);
    go(4);
    // get_int returns 0 for a real and leaves the token on it.
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_search_dict(q, "E"), r = qev_src_get_int(q, &v))), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(qev_src_ctok(q), QEV_T_REAL);
    go(4);
    // After the raw search, eat_int follows 6 0 R to 42 and leaves the next key, /D, current.
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_search_dict_raw(q, "C"), v = qev_src_eat_int(q))), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(qev_src_ctok(q), QEV_T_NAME);
    EXPECT_STREQ(qev_src_sval(q), "D");
    go(4);
    // /F refers to object 7, which holds another reference, and eat_int raises 4338 there.
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_search_dict_raw(q, "F"), qev_src_eat_int(q))), 4338);
    /* null values and references to null or missing objects */
    struct {
        const char *key;
        int plain, raw;
    } cases[] = {{"A", 0, 0}, {"B", 0, 1}, {"C", 1, 1}, {"D", 0, 0}, {"Z", 0, 0}};
    // A plain search treats null and references to null or missing objects as absent; a raw search
    // counts the reference to null object 5 (B) as found, but not a direct null (A) or a reference
    // to a missing object (D).
    for (auto &c : cases) {
        go(4);
        EXPECT_EQ(QT_ERRNUM(core, r = qev_src_search_dict(q, c.key)), 0);
        EXPECT_EQ(r, c.plain) << c.key;
        go(4);
        EXPECT_EQ(QT_ERRNUM(core, r = qev_src_search_dict_raw(q, c.key)), 0);
        EXPECT_EQ(r, c.raw) << c.key;
    }
    go(4);
    EXPECT_EQ(QT_ERRNUM(core, len = qev_src_dict_length(q)), 0);
    // Six of the eight entries are counted; the [1].key case below shows that /A, whose value is
    // null, is one of those left out.
    EXPECT_EQ(len, 6);
    double box[4];
    go(4);
    // read_box takes the first four numbers of a five-element array and ends on the next key; a
    // three-element array raises 4339.
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_search_dict(q, "G"), qev_src_read_box(q, box))), 0);
    EXPECT_EQ(box[3], 4.0);
    EXPECT_EQ(qev_src_ctok(q), QEV_T_NAME);
    go(4);
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_search_dict(q, "H"), qev_src_read_box(q, box))), 4339);
}

TEST_F(QevObjTest, InternalPaths)
{
    build(0);
    // A path step is /Key, [i] for an array element or the i-th dictionary entry, then .key or
    // .val; #-escapes are decoded, so /Ro#6Ft is /Root. An index out of range, an unknown selector
    // or a missing key gives 0 without raising, and Kids[0] resolves to the page's "<<".
    struct {
        const char *path;
        int found;
        const char *text;
    } cases[] = {
        {"/Root/Pages/Kids[0]", 1, "<<"},
        {"/Root/Pages/Kids[1]", 0, ""},
        {"/Root/Pages/Count", 1, "1"},
        {"/Root/Type", 1, "Catalog"},
        {"/Root[0].key", 1, "Type"},
        {"/Root[1].val", 1, "<<"},
        {"/Root[1].xyz", 0, ""},
        {"/Root/Nothing", 0, ""},
        {"/Root/Pages/Kids[0]/MediaBox[3]", 1, "792"},
        {"/Ro#6Ft/Type", 1, "Catalog"},
    };
    for (auto &c : cases) {
        int r = -1;
        EXPECT_EQ(QT_ERRNUM(core, r = qev_src_goto_path(q, c.path)), 0) << c.path;
        EXPECT_EQ(r, c.found) << c.path;
        if (r) {
            EXPECT_STREQ(qev_src_sval(q), c.text) << c.path;
        }
    }
    /* an entry with a null value is not counted */
    go(4);
    int r = -1;
    // A path without a leading key starts at the current object.
    EXPECT_EQ(QT_ERRNUM(core, (r = qev_src_goto_path(q, "[1].key"))), 0);
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(qev_src_sval(q), "C");
}

TEST_F(QevObjTest, StreamEndLeavesTheEndOfLineOut)
{
    build(0);
    for (int id : {10, 11}) {
        go(id);
        qev_stmend e;
        // Skipping the stream dictionary puts the scan at the data; e.len leaves out the end of
        // line before "endstream", 3 for "abc\r\n" and 5 for "abcde\n".
        EXPECT_EQ(QT_ERRNUM(core, (qev_src_skip_obj(q, NULL), qev_src_find_stream_end(q, qev_src_tell_raw(q), &e))),
                  0);
        EXPECT_EQ(e.kind, QEV_STMEND_KEYWORD);
        EXPECT_EQ(e.len, id == 10 ? 3 : 5);
        /* the scan goes on after the keyword */
        qev_src_seek_raw(q, e.resume);
        // e.resume lies after the keyword, so the next token is endobj.
        EXPECT_EQ(qev_src_ntok(q), QEV_T_ENDOBJ);
    }
    // Setting slot 10 grows the vector, while slot 9 and the slot 100 past the end both give -2.
    qev_set_stm_repair_length(q, 10, 3);
    /* a slot the vector grew over is not known yet, not "cannot be
     * determined": that would make stream 9 read as empty */
    EXPECT_EQ(qev_get_stm_repair_length(q, 9), -2);
    EXPECT_EQ(qev_get_stm_repair_length(q, 100), -2);
}

/* ---------------------------------------------------------------------- */
/* Cache, redirection, exclusion                                           */
/* ---------------------------------------------------------------------- */

using QevServiceTest = QevRefDocTest;

// Counts calls of fake_delete so the test can check when the cache deletes an item.
static int deleted_items = 0;
static void fake_delete(qev *q, void *item)
{
    deleted_items++;
    vkc_free(q->core, item);
}
// The rtti gives the PAGES type and fake_delete as its delete function.
static const qev_rtti fake_pages_rtti = {QEV_CACHE_PAGES, NULL, fake_delete, NULL};

TEST_F(QevServiceTest, CacheTypeCheckAndDeletion)
{
    deleted_items = 0;
    qev_rtti **item = nullptr;
    // The item's first word points at its rtti, which supplies the type that get_cache checks and
    // the delete function called when the entry is dropped.
    QT_ERRNUM(core, item = (qev_rtti **) vkc_calloc(core, sizeof(void *), "test"));
    *item = (qev_rtti *) &fake_pages_rtti;
    ASSERT_EQ(QT_ERRNUM(core, qev_src_put_cache(q, 5, item)), 0);
    EXPECT_EQ(qev_src_get_cache(q, 5, QEV_CACHE_PAGES), (void *) item);
    // Asking for another type raises 4387, while a negative number or an empty slot returns null
    // without raising.
    EXPECT_EQ(QT_ERRNUM(core, qev_src_get_cache(q, 5, QEV_CACHE_COS)), 4387);
    EXPECT_EQ(qev_src_get_cache(q, -1, 7), nullptr);
    // Dropping number 6, which holds no item, calls nothing; dropping 5 calls the delete function
    // once and empties the slot.
    qev_xref_cache_delete_objnum(q, 6);
    EXPECT_EQ(deleted_items, 0);
    qev_xref_cache_delete_objnum(q, 5);
    EXPECT_EQ(deleted_items, 1);
    EXPECT_EQ(qev_src_get_cache(q, 5, 7), nullptr);
}

TEST_F(QevServiceTest, Redirection)
{
    const char *text = nullptr;
    int64_t ref = 0;
    auto read5 = [&]() {
        return QT_ERRNUM(core, (qev_src_goto_obj(q, 5), text = qev_src_sval(q)));
    };
    ASSERT_EQ(read5(), 0);
    EXPECT_STREQ(text, "five");
    // redir records 5 -> 6, but reads are unchanged until activate_redir.
    EXPECT_EQ(QT_ERRNUM(core, qev_src_redir(q, 5, 6)), 0);
    ASSERT_EQ(read5(), 0);
    EXPECT_STREQ(text, "five") << "not yet active";
    qev_src_redir(q, 7, 6);
    qev_src_activate_redir(q);
    ASSERT_EQ(read5(), 0);
    EXPECT_STREQ(text, "six");
    // References are redirected too: /Ref 7 0 R now reads as 6, because 7 was sent to 6.
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_obj(q, 4), qev_src_search_dict_raw(q, "Ref"),
                               ref = qev_src_off_t_val(q))),
              0);
    EXPECT_EQ(ref, 6);
    /* a number added after the map was made is never redirected */
    int64_t n = 0;
    // A number from alloc_id maps to itself, and redirecting it raises 1926.
    EXPECT_EQ(QT_ERRNUM(core, n = qev_xref_alloc_id(q)), 0);
    EXPECT_EQ(qev_src_redirect(q, n), n);
    EXPECT_EQ(QT_ERRNUM(core, qev_src_redir(q, n, 1)), 1926);
}

TEST_F(QevServiceTest, ExclusionFollowsTheTable)
{
    EXPECT_EQ(qev_src_is_excl(q, 5), 0);
    qev_src_exclude(q, 5);
    EXPECT_EQ(qev_src_is_excl(q, 5), 1);
    EXPECT_EQ(qev_src_is_excl(q, 4), 0);
    int64_t n = 0;
    // Twenty new numbers grow the table; exclusion then works on a new number and keeps the
    // earlier mark on 5, while a number 1000 past the end is ignored.
    for (int i = 0; i < 20; i++) QT_ERRNUM(core, n = qev_xref_alloc_id(q));
    EXPECT_EQ(qev_src_is_excl(q, n), 0);
    qev_src_exclude(q, n);
    EXPECT_EQ(qev_src_is_excl(q, n), 1);
    EXPECT_EQ(qev_src_is_excl(q, 5), 1);
    qev_src_exclude(q, n + 1000);
    EXPECT_EQ(qev_src_is_excl(q, n + 1000), 0);
    // -1 excludes the current object, here 6 after the goto.
    qev_src_goto_obj(q, 6);
    qev_src_exclude(q, -1);
    EXPECT_EQ(qev_src_is_excl(q, 6), 1);
}

TEST_F(QevServiceTest, InMemoryObjectsAndInlineImages)
{
    vkc_bs *bs = nullptr;
    QT_ERRNUM(core, bs = vkc_bs_new(core));
    vkc_bs_puts(bs, "<< /W 2 >> ID abcdef");
    qev_fileloc loc, loc2, got;
    // add_imo returns 1 and the new object's location in loc.
    EXPECT_EQ(qev_src_add_imo(q, bs, &loc), 1);
    int w = 0;
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_set_loc(q, &loc), qev_src_search_dict(q, "W"), w = qev_src_eat_int(q))), 0);
    EXPECT_EQ(w, 2);
    EXPECT_TRUE(qev_src_is_imo(q));
    char buf[8] = "";
    // Offset 14 lies just past "ID " in "<< /W 2 >> ID abcdef", so the read returns the 6 bytes
    // left although the buffer holds 8.
    QT_ERRNUM(core, qev_src_imo_seek(q, 14));
    EXPECT_EQ(qev_src_imo_tell(q), 14);
    EXPECT_EQ(qev_src_imo_read(q, buf, sizeof buf), 6u);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    QT_ERRNUM(core, bs = vkc_bs_new(core));
    qev_src_add_imo(q, bs, &loc2);
    qev_streamloc key = {12, 300};
    // Registering the same key twice keeps the first location.
    qev_src_ii_register(q, &key, &loc);
    qev_src_ii_register(q, &key, &loc2);
    ASSERT_EQ(qev_src_ii_get_fileloc(q, &key, &got), 1);
    EXPECT_TRUE(qev_src_equ_loc(&got, &loc));
    qev_streamloc other = {12, 301};
    EXPECT_EQ(qev_src_ii_get_fileloc(q, &other, &got), 0);
    // equ_loc ignores the INDIRECT flag but compares the offset, and two zeroed locations are
    // equal.
    qev_fileloc a = {QEV_LOC_FILE, 3, 10}, b = {QEV_LOC_FILE | QEV_LOC_INDIRECT, 3, 10}, c{}, d{};
    EXPECT_TRUE(qev_src_equ_loc(&a, &b));
    EXPECT_TRUE(qev_src_equ_loc(&c, &d));
    b.offset = 11;
    EXPECT_FALSE(qev_src_equ_loc(&a, &b));
}

TEST_F(QevServiceTest, RawCopyEndsWithLineFeed)
{
    struct Sink {
        std::string data;
        int calls = 0;
    } sink;
    auto cb = [](void *d, const void *bytes, size_t n) {
        Sink *s = (Sink *) d;
        s->data.append((const char *) bytes, n);
        s->calls++;
    };
    // The copy hands over the whole file in chunks of at most 4096 bytes, so 5000 bytes would take
    // 2 calls.
    EXPECT_EQ(qev_src_callback_copy(q, cb, &sink), 1);
    EXPECT_EQ(sink.data, p.data);
    EXPECT_EQ(sink.calls, (int) ((p.data.size() + 4095) / 4096));
    /* the source still reads correctly afterwards */
    const char *text = nullptr;
    // Reading object 7 after the copy shows that the source still reads correctly.
    EXPECT_EQ(QT_ERRNUM(core, (qev_src_goto_obj(q, 7), text = qev_src_sval(q))), 0);
    EXPECT_STREQ(text, "seven");
}

TEST_F(QevServiceTest, SharedInflateState)
{
    z_stream own1, own2;
    // The first caller receives the source's own inflate state; while it is taken, a second caller
    // gets its own z_stream back.
    z_stream *a = qev_src_get_zs(q, &own1);
    z_stream *b = qev_src_get_zs(q, &own2);
    EXPECT_EQ(a, &q->src->zs);
    EXPECT_EQ(b, &own2);
    qev_src_end_zs(q, b);
    qev_src_end_zs(q, a);
    // Once ended, the shared state is handed out again.
    EXPECT_EQ(qev_src_get_zs(q, &own1), &q->src->zs);
    qev_src_end_zs(q, &q->src->zs);
}

TEST_F(QevServiceTest, MessagesNameFileAndPlace)
{
    QT_ERRNUM(core, qev_src_goto_obj(q, 5));
    // The message gives the current position, here 8 bytes past object 5's table offset.
    int64_t off = p.entries[5].f2 + 8;
    EXPECT_EQ(QT_ERRNUM(core, qev_error(q, 4362, NULL, NULL)), 4362);
    char want[128];
    snprintf(want, sizeof want, "Unexpected end of data (file 'mem.pdf' object 5 at offset 0x%08llX)",
             (long long) off);
    EXPECT_STREQ(vkc_get_errmsg(core), want);
    char name[8];
    vkc_bs bs;
    vkc_bs_boot(core, &bs);
    // Escapes are decoded up to the next "/", whose rest is returned; malformed escapes such as
    // "A#2" and "A#G1" are kept literally.
    const char *end = qev_skip_and_normalize_native_name(&bs, "A#20B/C");
    EXPECT_STREQ(end, "/C");
    EXPECT_EQ(std::string(vkc_bs_get_cptr(&bs), bs.len), "A B");
    for (const char *t : {"A#2", "A#G1"}) {
        qev_skip_and_normalize_native_name(&bs, t);
        EXPECT_STREQ(vkc_bs_get_cptr(&bs), t);
    }
    vkc_bs_shutdown(&bs);
    (void) name;
    // Locations are ordered by the first number, then by the second, giving -1, 1 and 0.
    EXPECT_EQ(qev_cmp_streamloc(1, 5, 1, 6), -1);
    EXPECT_EQ(qev_cmp_streamloc(2, 0, 1, 6), 1);
    EXPECT_EQ(qev_cmp_streamloc(2, 6, 2, 6), 0);
}
