/* Tests of the Info list of an output document: Info and XMP that disagree
 * are reconciled (XMP wins, equal values are copied, non-text values
 * dropped, Trapped written as a name, entries without XMP counterpart
 * pushed into XMP); the Info writer copies what the list does not name; the
 * /ID digest feed with and without the self-check exclusion. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "vkc.h"
#include "rewrite/rewrite_fixture.h"
#include "vkx_xmp.h"
#include "qev.h"
#include "qex_pdfcons.h"
#include "qex_info.h"
#include "qex_plan.h"

namespace {

using zt::raised;
using rt::make_pdf;

using zt::xmp_packet;

// Returns a pointer into the list's own entries array at the index that qev_info_find gives, or
// NULL when that index is negative, so callers can test for absence and read a found entry's
// value, length and write flag directly.
const qev_info_entry *entry(const qev_info *list, const char *name)
{
    int64_t i = qev_info_find(list, name);
    return i < 0 ? NULL : &list->entries[i];
}

/* Writes the Info object of list (copy mode, a fresh plan) and returns the
 * text of the writer. */
std::string write_info(QtDoc &d, qev_info *list)
{
    // The plan starts as NULL and is built inside raised, so an error while creating it is caught
    // and recorded like an error while writing. The error is checked with EXPECT rather than
    // ASSERT because gtest allows ASSERT only in functions that return void.
    vkc_output *out = mem_writer(d.core);
    qex_plan *plan = NULL;
    std::string text;
    int err = raised(d.core, [&] {
        plan = qex_plan_new(d.q);
        qev_info_write(plan, list, out, 0, 0, 2);
        text = writer_text(out);
    });
    EXPECT_EQ(0, err) << vkc_get_errmsg(d.core);
    qex_plan_delete(plan);
    free_writer(d.core, out);
    return text;
}

// Dublin Core elements namespace, bound to the dc prefix of the XMP description that both
// reconciliation tests build.
const char *const NS_DC = "http://purl.org/dc/elements/1.1/";

TEST(QevDocInfo, InfoAndXmpThatDisagreeAreReconciled)
{
    std::string xmp = xmp_packet(
        zt::xmp_desc("dc", NS_DC,
             "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">B</rdf:li></rdf:Alt></dc:title>\n"
             "<dc:creator><rdf:Seq><rdf:li>Me</rdf:li></rdf:Seq></dc:creator>\n"));
    // Each key covers one case: Title A disagrees with the XMP title B, Author Me equals
    // dc:creator Me, Keywords is a number, Trapped is a name, Subject is reached through a
    // reference, Custom has no XMP counterpart, and the two dates test which dates synchronisation
    // takes.
    std::string info = "/Title (A) /Author (Me) /Keywords 12 /Trapped /True /Subject 6 0 R "
                       "/Custom (X) /ModDate (D:20210101000000Z) /CreationDate (D:20200101000000Z)";
    std::string pdf = zt::info_xmp_pdf(info, xmp);
    /* the Subject value through a reference */
    pdf = make_pdf({"<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>",
                    "<< /Type /Pages /Count 1 /Kids [3 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
                    "<< " + info + " >>",
                    "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(xmp.size()) +
                        " >>\nstream\n" + xmp + "\nendstream",
                    "(S)"},
                   "/Info 4 0 R");
    QtDoc d(pdf);
    ASSERT_TRUE(d.ok()) << d.msg;
    vkc_xmp_packet *packet = NULL;
    qev_info *list = qev_info_new(d.core);
    int result = -1;
    ASSERT_EQ(0, raised(d.core, [&] {
                 packet = qev_get_document_xmp_packet(d.q, VKC_XMP_ORIGIN_INPUT);
                 // QEV_INFO_SYNC_BOTH is what the case table calls mode 2. Force is 0 here, and
                 // the second test runs the same call with force 1.
                 result = qev_info_synchronize(d.q, list, packet, VKC_XMP_ORIGIN_INPUT,
                                               QEV_INFO_SYNC_BOTH, 0);
             })) << vkc_get_errmsg(d.core);
    ASSERT_NE((vkc_xmp_packet *)NULL, packet);
    // In the second test a result of 0 comes with no listed entry taking an XMP value. Here Title
    // takes B from XMP, and the result is expected to be 1.
    EXPECT_EQ(1, result);

    // listed false means synchronisation leaves the key out of the list, so the writer later
    // copies the input's value unchanged; that is why Author(Me) and the input ModDate still
    // appear in the written text.
    struct {
        const char *key;
        bool listed;
        const char *value; /* NULL: listed without value */
        const char *why;
    } cases[] = {
        {"Title", true, "B", "XMP takes precedence"},
        {"Author", false, NULL, "equal values are copied from the input"},
        {"Keywords", true, NULL, "a number is dropped"},
        {"Trapped", true, "True", "a name enters the list"},
        {"Subject", true, "S", "a value through a reference"},
        {"Custom", true, "X", "custom key without XMP counterpart"},
        {"ModDate", false, NULL, "ModDate is never synchronised"},
        {"CreationDate", true, "D:20200101000000Z", "mode 2 takes CreationDate"},
    };
    for (auto &c : cases) {
        const qev_info_entry *e = entry(list, c.key);
        EXPECT_EQ(c.listed, e != NULL) << c.key << ": " << c.why;
        // A mismatch in presence has already been reported above, so the value checks run only for
        // keys that are both expected and found.
        if (e == NULL || !c.listed) continue;
        if (c.value == NULL) {
            EXPECT_EQ(NULL, e->value) << c.key << ": " << c.why;
        } else {
            ASSERT_NE((char *)NULL, e->value) << c.key;
            EXPECT_EQ(std::string(c.value), std::string(e->value, e->length)) << c.key << ": " << c.why;
            EXPECT_EQ(1, e->write) << c.key;
        }
    }
    /* mode 2 pushed the entries without counterpart into the packet */
    const char *subj = vkc_xmp_get_entry_value(packet, "Subject", NULL);
    // Substituting "(null)" keeps the failure message readable when the packet lacks the entry.
    EXPECT_STREQ("S", subj != NULL ? subj : "(null)");
    const char *custom = vkc_xmp_get_uniq_node_value(packet, NULL, "Custom", VKC_XMP_NS_PDFX);
    EXPECT_STREQ("X", custom != NULL ? custom : "(null)");

    // With the list applied, Keywords vanishes because it is listed without a value, and Title(A)
    // is replaced by the listed B. Author and ModDate are not listed, so they come from the input.
    std::string text = write_info(d, list);
    struct {
        const char *needle;
        bool present;
    } out[] = {
        {"/Title(B)", true},       {"/Author(Me)", true},   {"/Keywords", false},
        {"/Trapped/True", true},   {"/Subject(S)", true},   {"/Custom(X)", true},
        {"/ModDate(D:20210101000000Z)", true}, {"/Title(A)", false},
    };
    for (auto &c : out)
        EXPECT_EQ(c.present, text.find(c.needle) != std::string::npos) << c.needle << " in " << text;
    vkc_xmp_delete_packet(packet);
    qev_info_delete(d.core, list);
}

TEST(QevDocInfo, EqualValuesModeOneAndForce)
{
    std::string xmp = xmp_packet(zt::xmp_desc(
        "dc", NS_DC, "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">A</rdf:li></rdf:Alt></dc:title>\n"));
    // Title A matches the XMP title exactly, so synchronisation has nothing to reconcile for it.
    // Subject has no XMP counterpart, because the packet holds only dc:title.
    QtDoc d(zt::info_xmp_pdf("/Title (A) /CreationDate (D:2020) /Subject (in)", xmp));
    ASSERT_TRUE(d.ok()) << d.msg;
    // Each pass uses a fresh list and packet on the same document, so the only difference between
    // the passes is the force flag.
    for (int force = 0; force <= 1; force++) {
        vkc_xmp_packet *packet = NULL;
        qev_info *list = qev_info_new(d.core);
        int result = -1;
        ASSERT_EQ(0, raised(d.core, [&] {
                     qev_info_set(d.q, list, "Subject", "mine", 0, VKC_TF_UTF8);
                     packet = qev_get_document_xmp_packet(d.q, VKC_XMP_ORIGIN_INPUT);
                     result = qev_info_synchronize(d.q, list, packet, VKC_XMP_ORIGIN_INPUT,
                                                   QEV_INFO_SYNC_INFO, force);
                 })) << vkc_get_errmsg(d.core);
        EXPECT_EQ(force, result) << "the equal Title is not listed, so no entry has an XMP value";
        EXPECT_EQ(NULL, entry(list, "CreationDate")) << "mode 1 leaves CreationDate alone";
        const qev_info_entry *title = entry(list, "Title");
        // Whether an equal Title is listed is left open; the test only requires that, when listed,
        // it keeps the value A.
        if (title != NULL) {
            EXPECT_STREQ("A", title->value);
        }
        const qev_info_entry *subj = entry(list, "Subject");
        ASSERT_NE((const qev_info_entry *)NULL, subj);
        EXPECT_EQ(force, subj->write) << "without XMP counterpart the write flag is the force flag";
        std::string text = write_info(d, list);
        EXPECT_NE(std::string::npos, text.find("/Title(A)")) << text;
        EXPECT_NE(std::string::npos, text.find("/CreationDate(D:2020)")) << text;
        // The caller's Subject is written only when force is 1. The input's Subject(in) is absent
        // in both passes, so a listed entry suppresses the input value even when its own write
        // flag is 0.
        EXPECT_EQ(force == 1, text.find("/Subject(mine)") != std::string::npos) << text;
        EXPECT_EQ(std::string::npos, text.find("/Subject(in)")) << text;
        vkc_xmp_delete_packet(packet);
        qev_info_delete(d.core, list);
    }
}

TEST(QevDocInfo, SetConvertsAndTrappedIsAName)
{
    QtDoc d(zt::info_xmp_pdf("/Producer (old)", ""));
    ASSERT_TRUE(d.ok()) << d.msg;
    qev_info *list = qev_info_new(d.core);
    const char utf16[] = "\xFE\xFF\x00\x41\x00\xE9";
    ASSERT_EQ(0, raised(d.core, [&] {
                 // Trapped is set from the text True but written as the name /Trapped/True, not as
                 // a string.
                 qev_info_set(d.q, list, "Trapped", "True", 0, VKC_TF_UTF8);
                 qev_info_set(d.q, list, "Title", utf16 + 2, 4, VKC_TF_UTF16BE);
                 // A NULL value lists Producer without a value, which drops the input's Producer
                 // (old) from the written Info.
                 qev_info_set(d.q, list, "Producer", NULL, 0, VKC_TF_UTF8);
                 for (int i = 0; i < 45; i++)
                     qev_info_set(d.q, list, ("K" + std::to_string(i)).c_str(), "v", 0, VKC_TF_UTF8);
                 // Setting Title a second time updates the existing entry. The count is 48:
                 // Trapped, Title, Producer and the 45 K keys.
                 qev_info_set(d.q, list, "Title", utf16 + 2, 4, VKC_TF_UTF16BE);
             })) << vkc_get_errmsg(d.core);
    EXPECT_EQ(48u, list->count);
    // The capacity is checked as exactly 60 once the list holds 48 entries.
    EXPECT_EQ(60u, list->capacity);
    const qev_info_entry *t = entry(list, "Title");
    ASSERT_NE((const qev_info_entry *)NULL, t);
    EXPECT_EQ(std::string("A\xC3\xA9"), std::string(t->value, t->length));
    std::string text = write_info(d, list);
    EXPECT_NE(std::string::npos, text.find("/Trapped/True")) << text;
    EXPECT_EQ(std::string::npos, text.find("Producer")) << "a listed key without value drops it";
    qev_info_delete(d.core, list);
}

TEST(QevDocInfo, ValuesThatAreNotTextAreDroppedWithoutRecursion)
{
    std::string deep(20000, '[');
    deep += std::string(20000, ']');
    // Object 5 refers to 6 and 6 refers back to 5, so /A never reaches a value. /B nests 20000
    // arrays, /C reaches the string in object 7, /D is a dictionary and /F is a name.
    QtDoc d(make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                      "<< /Type /Page /Parent 2 0 R >>",
                      "<< /A 5 0 R /B " + deep + " /C 7 0 R /D << /E (x) >> /F /Name >>",
                      "6 0 R", "5 0 R", "(text)"},
                     "/Info 4 0 R"));
    ASSERT_TRUE(d.ok()) << d.msg;
    // With an empty list the writer copies every input key it can. Text and names survive, while
    // the cycle, the deep array and the dictionary are dropped, and the run must finish rather
    // than exhaust the stack.
    qev_info *empty = qev_info_new(d.core);
    std::string text = write_info(d, empty);
    qev_info_delete(d.core, empty);
    EXPECT_EQ(std::string::npos, text.find("/A")) << "reference cycle: " << text;
    EXPECT_EQ(std::string::npos, text.find("/B")) << "deep array: " << text;
    EXPECT_EQ(std::string::npos, text.find("/D")) << "dictionary: " << text;
    EXPECT_NE(std::string::npos, text.find("/C ")) << "string through a reference: " << text;
    EXPECT_NE(std::string::npos, text.find("/F/Name")) << text;

    qev_info *list = qev_info_new(d.core);
    ASSERT_EQ(0, raised(d.core, [&] {
                 // With no packet, synchronisation still lists every input key. Keys whose values
                 // are not text get a NULL value, which makes the writer drop them, while C
                 // resolves through its reference and F gives its name as text.
                 qev_info_synchronize(d.q, list, NULL, VKC_XMP_ORIGIN_INPUT, QEV_INFO_SYNC_BOTH, 0);
             })) << vkc_get_errmsg(d.core);
    struct {
        const char *key;
        const char *value;
    } cases[] = {{"A", NULL}, {"B", NULL}, {"D", NULL}, {"C", "text"}, {"F", "Name"}};
    for (auto &c : cases) {
        const qev_info_entry *e = entry(list, c.key);
        ASSERT_NE((const qev_info_entry *)NULL, e) << c.key;
        if (c.value == NULL) {
            EXPECT_EQ(NULL, e->value) << c.key;
        } else {
            EXPECT_STREQ(c.value, e->value) << c.key;
        }
    }
    qev_info_delete(d.core, list);
}

TEST(QevDocInfo, DigestExclusionMakesIdsReproducible)
{
    // Builds a document that differs only in Producer and ModDate, sets an equal Producer and an
    // Author, then feeds the digest with a new ModDate and the given exclusion flag.
    auto digest = [](const char *producer, const char *moddate, const char *newdate, int exclude) {
        std::string info = std::string("/Title (T) /Producer (") + producer + ") /ModDate (" +
                           moddate + ") /Count 5";
        QtDoc d(zt::info_xmp_pdf(info, ""));
        EXPECT_TRUE(d.ok()) << d.msg;
        vkc_output *out = mem_writer(d.core);
        qev_info *list = qev_info_new(d.core);
        unsigned char md[16];
        int err = raised(d.core, [&] {
            vkc_init_digest(out);
            qev_info_set(d.q, list, "Producer", producer, 0, VKC_TF_UTF8);
            qev_info_set(d.q, list, "Author", "me", 0, VKC_TF_UTF8);
            qev_info_feed_digest(d.q, list, out, newdate, exclude);
        });
        EXPECT_EQ(0, err) << vkc_get_errmsg(d.core);
        const qev_info_entry *m = entry(list, "ModDate");
        EXPECT_TRUE(m != NULL && strcmp(m->value, newdate) == 0) << "ModDate set to the new date";
        // MD5_Final finalises the context it is given, so it runs on a copy and leaves the
        // writer's iddigest untouched.
        MD5_CTX copy = out->iddigest;
        MD5_Final(md, &copy);
        qev_info_delete(d.core, list);
        free_writer(d.core, out);
        return std::string((const char *)md, 16);
    };
    // With the exclusion, different Producers, input dates and new dates still give the same
    // digest. With the same calls but no exclusion, the digests differ.
    EXPECT_EQ(digest("P1", "D:2001", "D:2030", 1), digest("P2", "D:2002", "D:2031", 1));
    EXPECT_NE(digest("P1", "D:2001", "D:2030", 0), digest("P2", "D:2002", "D:2031", 0));
    EXPECT_NE(digest("P1", "D:2001", "D:2030", 0), digest("P1", "D:2001", "D:2031", 0))
        << "without exclusion the new ModDate counts";
}

/* An input Info of many keys, one named twice: the writer copies each key
 * once (the last occurrence).  Finding the keys costs no walk of the whole
 * list per key; that cost is the benchmark's row "info"
 * (scripts/bench.sh), the bound here only guards against a hang. */
TEST(QevDocInfo, InfoOfManyKeysWrittenOnceEachWithoutQuadraticLookups)
{
    const int n = 100000;
    // K0 appears first as (first) and again as (v0) inside the loop, so the writer must keep only
    // the last occurrence.
    std::string info = "/K0 (first)";
    for (int i = 0; i < n; i++) info += " /K" + std::to_string(i) + " (v" + std::to_string(i) + ")";
    QtDoc d(zt::info_xmp_pdf(info, ""));
    ASSERT_TRUE(d.ok()) << d.msg;
    qev_info *list = qev_info_new(d.core);
    std::string text;
    double secs = zt::cpu_seconds([&] {
        ASSERT_EQ(0, raised(d.core, [&] {
                      // Lists L0, L2 and so on up to L99998: 50000 keys added in order, so L i
                      // sits at index i / 2; for example, L4 sits at index 2.
                      for (int i = 0; i < n; i += 2)
                          qev_info_set(d.q, list, ("L" + std::to_string(i)).c_str(), "w", 0, VKC_TF_UTF8);
                  })) << vkc_get_errmsg(d.core);
        text = write_info(d, list);
    });
    EXPECT_EQ((uint64_t)n / 2, list->count);
    for (int i = 0; i < n; i += 2) ASSERT_EQ(i / 2, qev_info_find(list, ("L" + std::to_string(i)).c_str()));
    EXPECT_EQ(-1, qev_info_find(list, "L1"));
    EXPECT_EQ(std::string::npos, text.find("(first)"));
    EXPECT_NE(std::string::npos, text.find("/K0(v0)"));
    EXPECT_NE(std::string::npos, text.find("/K99999(v99999)"));
    // The timed span covers the 50000 set calls and the write of the 100001-entry Info.
    EXPECT_LT(secs, zt::hang_guard_seconds);
    qev_info_delete(d.core, list);
}

} // namespace
