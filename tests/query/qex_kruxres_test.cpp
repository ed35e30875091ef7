/* Page resources: the typed stores and page sets, the resource lists and
 * their keys on documents built by the test, hostile form nesting, the
 * transparency walk and annotation appearances. */
#include <gtest/gtest.h>

#include <string>

#include "query/qex_krux_fixture.h"
#include "qex_kruxres.h"
#include "qex_page.h"

namespace {

/* ---- stores ---- */

class StoreTest : public ::testing::Test {
  protected:
    vkc_core *core = nullptr;
    krux_resmgr_s *m = nullptr;
    void SetUp() override
    {
        core = zt::new_core();
        ASSERT_EQ(QT_ERRNUM(core, m = krux_resmgr_new(core)), 0);
    }
    void TearDown() override
    {
        krux_resmgr_delete(m);
        vkc_delete_core(core);
    }
    // Builds a location from its three fields. `kind` may carry flag bits on top of the location
    // type, as `QEV_LOC_INDIRECT` does below, so lookups can be checked with and without them.
    static qev_fileloc loc(int kind, int64_t id, int64_t off)
    {
        qev_fileloc l;
        l.type = kind;
        l.id = id;
        l.offset = off;
        return l;
    }
};

// Appends the offset of each visited element's location and a ';' to the string passed as user
// data. The order in which `foreach` visits the elements therefore shows in the string.
void count_cb(vkc_core *, void *el, void *ud)
{
    ((std::string *) ud)->append(std::to_string(((krux_colorspace_hl_s *) el)->loc.offset) + ";");
}

TEST_F(StoreTest, KeyedAndAnonymousElements)
{
    // The table is indexed by resource type and gives that type's store operations. Each call
    // below passes the manager `m` created in `SetUp`.
    const krux_res_mgr &cs = krux_res_mgrs[KRUX_RT_COLORSPACE];
    qev_fileloc a = loc(QEV_LOC_FILE, 5, 100), b = loc(QEV_LOC_FILE, 5, 200);
    // The ids start at -1, so an add that never wrote its id would show here.
    int ids[3] = {-1, -1, -1};
    void *els[3] = {};
    // A keyed add, an anonymous add (NULL location), then another keyed add. The ids come out 0,
    // 1, 2 in add order, whether or not an element has a key.
    ASSERT_EQ(QT_ERRNUM(core, {
                  els[0] = cs.add(m, &a, &ids[0]);
                  els[1] = cs.add(m, NULL, &ids[1]);
                  els[2] = cs.add(m, &b, &ids[2]);
              }),
              0);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 2);
    // `get_by_id` must return the very pointer that `add` returned, not a copy.
    for (int i = 0; i < 3; i++) EXPECT_EQ(cs.get_by_id(m, i), els[i]);
    /* a fresh colour space: unknown kind, no ids */
    EXPECT_EQ(((krux_colorspace_hl_s *) els[1])->flags & KRUX_CSF_KINDMASK, KRUX_CS_UNKNOWN);
    EXPECT_EQ(((krux_colorspace_hl_s *) els[1])->baseid, -1);
    // `get_by_loc` answers with the id of the element added under that location, and -1 for a
    // location never added.
    EXPECT_EQ(cs.get_by_loc(m, &a), 0);
    EXPECT_EQ(cs.get_by_loc(m, &b), 2);
    qev_fileloc none = loc(0, 0, 0);
    EXPECT_EQ(cs.get_by_loc(m, &none), -1);
    /* the flag bits take no part in the key, so they must not change the hash */
    qev_fileloc flagged = loc(QEV_LOC_FILE | QEV_LOC_INDIRECT, 5, 100);
    // `flagged` differs from `a` only by `QEV_LOC_INDIRECT`, yet it finds id 0. Both the hash and
    // the comparison must mask off the flag bits.
    EXPECT_EQ(cs.get_by_loc(m, &flagged), 0);
    std::string seen;
    cs.foreach(m, count_cb, &seen);
    // Only the two keyed offsets appear, so `foreach` reaches the elements that have a location
    // and not the anonymous one. Both orders are accepted because the visit order is not fixed.
    EXPECT_TRUE(seen == "100;200;" || seen == "200;100;") << seen;
    // The count covers every element, the anonymous one included, so it is 3 while `foreach` saw
    // 2.
    EXPECT_EQ(cs.count(m), 3);

    /* many more adds: earlier element pointers stay valid */
    for (int i = 0; i < 2000; i++) {
        // Odd `i` adds keyed elements under file id 7 with offsets 1000 + i, so no key meets `a`
        // or `b`. Even `i` adds anonymous ones. The store has to grow many times over.
        qev_fileloc l = loc(QEV_LOC_FILE, 7, 1000 + i);
        int id;
        ASSERT_EQ(QT_ERRNUM(core, cs.add(m, i % 2 ? &l : NULL, &id)), 0);
    }
    // After that growth, ids 0 and 1 still give the first pointers: growing the store must not
    // move elements already handed out.
    EXPECT_EQ(cs.get_by_id(m, 0), els[0]);
    EXPECT_EQ(cs.get_by_id(m, 1), els[1]);

    /* a location added twice is an internal error */
    int id;
    // Error 1926 is raised instead of a second element being added under the same key.
    EXPECT_EQ(QT_ERRNUM(core, cs.add(m, &a, &id)), 1926);
}

TEST_F(StoreTest, PopUndoesTheLastAddAndReleases)
{
    // The font store, used to check that `pop` takes back exactly the last add.
    const krux_res_mgr &fn = krux_res_mgrs[KRUX_RT_FONT];
    qev_fileloc a = loc(QEV_LOC_FILE, 3, 10);
    int id = -1;
    krux_font_s *f = NULL;
    // The name is allocated from the core, which gives the popped font an owned field to release
    // together with the element.
    ASSERT_EQ(QT_ERRNUM(core, {
                  f = (krux_font_s *) fn.add(m, &a, &id);
                  f->name = vkc_strdup(core, "Helvetica");
              }),
              0);
    EXPECT_EQ(fn.count(m), 1);
    // `pop` removes the font both from the count and from the location index, so `a` is no longer
    // found.
    fn.pop(m);
    EXPECT_EQ(fn.count(m), 0);
    EXPECT_EQ(fn.get_by_loc(m, &a), -1);
    fn.pop(m); /* nothing left: no effect */
    /* a template's resource set is deleted with it */
    const krux_res_mgr &tm = krux_res_mgrs[KRUX_RT_TEMPLATE];
    // The template's slot owns a page resource set holding id 4 of type 2. Popping the template
    // has to delete that set with it.
    ASSERT_EQ(QT_ERRNUM(core, {
                  krux_template_s *t = (krux_template_s *) tm.add(m, &a, &id);
                  t->slot.res = krux_pg_resmgr_new(core);
                  krux_pg_rsrc_add(t->slot.res, 2, 4);
              }),
              0);
    tm.pop(m);
    EXPECT_EQ(tm.count(m), 0);
}

TEST_F(StoreTest, PageSets)
{
    // Page sets are keyed by resource type and then by id. Type 3 is used throughout; type 2 stays
    // empty to show that types do not mix.
    krux_pg_resmgr *a = NULL, *b = NULL;
    // `a` gets ids 3 and 1, and `b` gets 1. Copying `a` into `b` adds 3 and skips the 1 that `b`
    // already holds, so `b` ends with ids 1 then 3. Copying from NULL changes nothing.
    ASSERT_EQ(QT_ERRNUM(core, {
                  a = krux_pg_resmgr_new(core);
                  b = krux_pg_resmgr_new(core);
                  krux_pg_rsrc_add(a, 3, 3);
                  krux_pg_rsrc_add(a, 3, 1);
                  krux_pg_rsrc_add(b, 3, 1);
                  krux_pg_rsrc_copy(b, a);
                  krux_pg_rsrc_copy(b, NULL);
              }),
              0);
    EXPECT_EQ(krux_pg_rsrc_size(b, 3), 2);
    EXPECT_EQ(krux_pg_rsrc_get_res_id(b, 3, 0), 1);
    EXPECT_EQ(krux_pg_rsrc_get_res_id(b, 3, 1), 3);
    // `find` answers nonzero for an id the set holds under that type, and 0 under a type that has
    // none.
    EXPECT_EQ(krux_pg_rsrc_find(b, 3, 3), 1);
    EXPECT_EQ(krux_pg_rsrc_find(b, 2, 3), 0);
    // A NULL set behaves as an empty one: size 0, `find` 0 and `get_res_id` -1.
    EXPECT_EQ(krux_pg_rsrc_size(NULL, 3), 0);
    EXPECT_EQ(krux_pg_rsrc_find(NULL, 3, 1), 0);
    EXPECT_EQ(krux_pg_rsrc_get_res_id(NULL, 3, 0), -1);
    krux_pg_resmgr_delete(a);
    krux_pg_resmgr_delete(b);
    // Deleting NULL is accepted and does nothing.
    krux_pg_resmgr_delete(NULL);
}

/* ---- resource lists ---- */

/* Pages 3.. with the given contents and resources; object numbers from 10
 * on are free for the test's own objects. */
struct Doc {
    // The catalog is object 1 and the page tree object 2. Page i is object 100 + 2i and its
    // content stream is 100 + 2i + 1, so tests keep their own objects clear of these numbers.
    zt::Pdf pdf;
    // The resources string is pasted raw after /Resources. It can be a reference, and it can
    // append more page keys after the dictionary, as "<< >> /Annots [...]" does.
    std::vector<std::pair<std::string, std::string>> pages; /* contents, resources */
    // Inserted as it stands into the catalog dictionary, so it must end with a space.
    std::string catalog_extra;
    std::string build()
    {
        std::string kids;
        int n = (int) pages.size();
        // For two pages this gives "100 0 R 102 0 R ", and /Count follows `n`.
        for (int i = 0; i < n; i++) kids += std::to_string(100 + 2 * i) + " 0 R ";
        pdf.obj(1, "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + ">>");
        pdf.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
        for (int i = 0; i < n; i++) {
            int pg = 100 + 2 * i;
            pdf.obj(pg, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " +
                            std::to_string(pg + 1) + " 0 R /Resources " + pages[i].second + " >>");
            pdf.stream(pg + 1, "", pages[i].first);
        }
        // Objects added to `pdf` after this call would miss `data`, so a test adds all of its own
        // objects before calling `build`.
        pdf.finish_table();
        return pdf.data;
    }
};

class ResListTest : public KruxTest {
  protected:
    // A short name for the fixture's string query, used with paths such as
    // "pages[0]/fonts[0]/name".
    std::string s(const std::string &path) { return str(path); }
};

// The font refers to its descriptor as object 12, so every test that uses it also puts `font_desc`
// at object 12. The descriptor's Ascent of 718 is what the ascender query returns.
const char font_dict[] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FontDescriptor 12 0 R >>";
const char font_desc[] = "<< /Type /FontDescriptor /FontName /Helvetica /Ascent 718 /CapHeight 718 "
                         "/Descent -207 /ItalicAngle 0 /Flags 32 /FontBBox [0 0 1 1] >>";

TEST_F(ResListTest, FontsImagesAndColourSpacesOfAPage)
{
    Doc d;
    d.pdf.obj(11, font_dict);
    d.pdf.obj(12, font_desc);
    d.pdf.obj(13, "<< /Type /Font /Subtype /Type1 /BaseFont /Unused >>");
    d.pdf.stream(14, " /Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 "
                     "/ColorSpace /DeviceRGB /Filter [/AHx /DCT]", "00");
    d.pdf.obj(15, "[/ICCBased 16 0 R]");
    d.pdf.stream(16, " /N 3", "icc");
    // The page uses F1, Im1, CS0 and one inline image with the abbreviated /CS /G. F2 is declared
    // but never used.
    d.pages.push_back({"BT /F1 12 Tf (x) Tj ET /Im1 Do /CS0 cs 0 0 1 scn "
                       "BI /W 2 /H 2 /BPC 8 /CS /G ID\n\x01\x02\x03\x04 EI\n",
                       "<< /Font << /F1 11 0 R /F2 13 0 R >> /XObject << /Im1 14 0 R >> "
                       "/ColorSpace << /CS0 15 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    // Only fonts the content selects are listed, so the unused F2 (object 13) is left out.
    EXPECT_EQ(num("length:pages[0]/fonts"), 1);
    EXPECT_EQ(s("pages[0]/fonts[0]/name"), "Helvetica");
    EXPECT_EQ(num("pages[0]/fonts[0]/ascender"), 718);
    EXPECT_EQ(s("pages[0]/fonts[0]/embedded"), "false");
    EXPECT_EQ(s("pages[0]/fonts[0]/Subtype"), "Type1");
    EXPECT_EQ(num("objectid:pages[0]/fonts[0]"), 11);
    EXPECT_EQ(num("length:pages[0]/images"), 2);
    EXPECT_EQ(num("objectid:pages[0]/images[0]"), 14);
    // The image's filter array ends with the abbreviated /DCT, which is reported under the full
    // name DCTDecode.
    EXPECT_EQ(s("pages[0]/images[0]/filterinfo/name"), "DCTDecode");
    EXPECT_EQ(num("pages[0]/images[0]/Width"), 2);
    EXPECT_EQ(s("pages[0]/images[0]/inline"), "false");
    // The inline image comes after the XObject image, in the order the content draws them.
    EXPECT_EQ(s("pages[0]/images[1]/inline"), "true");
    EXPECT_EQ(num("pages[0]/images[1]/bpc"), 8);
    // `colorspaceid` indexes the document-wide list. The inline /G abbreviation becomes
    // DeviceGray, whose record is a name rather than a dictionary.
    int cs = (int) num("pages[0]/images[1]/colorspaceid");
    EXPECT_EQ(s("colorspaces[" + std::to_string(cs) + "]/name"), "DeviceGray");
    EXPECT_EQ(num("type:colorspaces[" + std::to_string(cs) + "]"), KRUX_T_NAME);
    int rgb = (int) num("pages[0]/images[0]/colorspaceid");
    EXPECT_EQ(s("colorspaces[" + std::to_string(rgb) + "]/name"), "DeviceRGB");
    /* the ICC space of cs, its parameter stream answers its keys */
    bool icc = false;
    // The ICC-based space is searched for by name instead of by index, because its position among
    // the page's colour spaces is not what is being checked.
    int ncs = (int) num("length:pages[0]/colorspaces");
    for (int i = 0; i < ncs; i++)
        if (s("pages[0]/colorspaces[" + std::to_string(i) + "]/name") == "ICCBased") {
            icc = true;
            // The parameter stream's own /N answers, and the `components` value agrees with it.
            EXPECT_EQ(num("pages[0]/colorspaces[" + std::to_string(i) + "]/N"), 3);
            EXPECT_EQ(num("pages[0]/colorspaces[" + std::to_string(i) + "]/components"), 3);
        }
    EXPECT_TRUE(icc);
    // The document list also drops the unused font. The queries after it pin the behaviour at the
    // edges: an index past the end gives null, not an error, while the bare list, `objectid` on
    // the list, a negative index and a non-numeric index each give their own error.
    EXPECT_EQ(num("length:fonts"), 1);
    EXPECT_EQ(num("type:fonts[1]"), KRUX_T_NULL);
    EXPECT_EQ(str("fonts"), "<error 4508>");
    EXPECT_EQ(str("objectid:fonts"), "<error 4526>");
    EXPECT_EQ(str("fonts[-1]"), "<error 4532>");
    EXPECT_EQ(str("fonts[x]"), "<error 4504>");
}

/* The object qpdf takes for the resource name of the first page's
 * /Resources sub-dictionary sub ("objects" of qpdf --json: a key named
 * more than once keeps its last entry there), -1 when qpdf gives none. */
long qpdf_page_resource(const std::string &file, const std::string &sub, const std::string &name)
{
    // The script takes the page's entry as qpdf's JSON writes it, a reference string such as "12 0
    // R", and prints its first word, the object number. When the value is not a string it prints
    // -1.
    std::string script = zt::qpdf_json_script(file) +
        "v = get(page1()['/Resources'])['/" + sub + "']['/" + name + "']\n"
        "sys.stdout.write(v.split()[0] if isinstance(v, str) else '-1')\n";
    std::string out = zt::python(script, "json");
    // Empty output, as when the script fails, also counts as -1.
    return out.empty() ? -1 : atol(out.c_str());
}

/* A resource name named more than once in a /Resources sub-dictionary
 * stands for its last entry that has a value, for every resource type and
 * however many times it is named: the page's list holds that resource
 * once.  The earlier entries name another resource of the same type
 * (object 11); the last one names object 12, which qpdf takes too. */
TEST_F(ResListTest, ResourceNamedManyTimesIsItsLastEntry)
{
    // Each case puts `first` at object 11 and `last` at object 12. Querying `key` on the only list
    // element must give `value`, which only object 12 has.
    struct {
        const char *sub;      /* sub-dictionary of /Resources */
        const char *list;     /* the page's resource list */
        const char *contents; /* using /R1 */
        std::string first, last;
        const char *key; /* of the list element, and its value for object 12 */
        const char *value;
    } cases[] = {
        {"Font", "fonts", "BT /R1 12 Tf (x) Tj ET", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>", "name", "Courier"},
        {"XObject", "images", "/R1 Do",
         zt::Pdf::stream_body(" /Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                              "/ColorSpace /DeviceGray", "A"),
         zt::Pdf::stream_body(" /Type /XObject /Subtype /Image /Width 3 /Height 1 /BitsPerComponent 8 "
                              "/ColorSpace /DeviceGray", "ABC"),
         "Width", "3"},
        {"XObject", "templates", "/R1 Do", zt::Pdf::stream_body(" /Type /XObject /Subtype /Form /BBox [0 0 1 1]", ""),
         zt::Pdf::stream_body(" /Type /XObject /Subtype /Form /BBox [0 0 7 7]", ""), "BBox[2]", "7"},
        {"ExtGState", "extgstates", "/R1 gs", "<< /Type /ExtGState /LW 1 >>", "<< /Type /ExtGState /LW 5 >>",
         "LW", "5"},
        {"ColorSpace", "colorspaces", "/R1 cs", "[/CalGray << /WhitePoint [1 1 1] >>]",
         "[/CalRGB << /WhitePoint [1 1 1] >>]", "name", "CalRGB"},
        {"Shading", "shadings", "/R1 sh",
         "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 1 0] /Function << /FunctionType 2 /Domain [0 1] "
         "/N 1 >> >>",
         "<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [0 0 0 0 0 1] /Function << /FunctionType 2 "
         "/Domain [0 1] /N 1 >> >>",
         "ShadingType", "3"},
        {"Properties", "properties", "/OC /R1 BDC EMC", "<< /Type /OCG /Name (first) >>",
         "<< /Type /OCG /Name (last) >>", "Name", "last"},
    };
    // Without qpdf the resource lists are still checked. Only the comparison with qpdf's reading
    // is dropped.
    bool judge = zt::have_tool("qpdf");
    if (!judge) printf("[ skipped ] qpdf missing: the resources are not compared with qpdf's\n");
    zt::TempDir dir("zorv_resdup_");
    for (auto &c : cases) {
        // With `times` = 3 the sub-dictionary reads "/R1 11 0 R /R1 11 0 R /R1 12 0 R". The last
        // entry always names object 12.
        for (int times = 2; times <= 5; times++) {
            std::string what = std::string(c.list) + " named " + std::to_string(times) + " times";
            std::string entries;
            for (int i = 1; i < times; i++) entries += "/R1 11 0 R ";
            Doc d;
            d.pdf.obj(11, c.first);
            d.pdf.obj(12, c.last);
            d.pages.push_back({c.contents, std::string("<< /") + c.sub + " << " + entries + "/R1 12 0 R >> >>"});
            std::string pdf = d.build();
            // The fixture closes the previous document before loading the new one.
            ASSERT_EQ(reload(pdf), 0) << what << ": " << msg();
            std::string list = std::string("pages[0]/") + c.list;
            // The list must hold the resource once, not once per entry, and it must be object 12.
            EXPECT_EQ(num("length:" + list), 1) << what;
            EXPECT_EQ(num("objectid:" + list + "[0]"), 12) << what;
            EXPECT_EQ(s(list + "[0]/" + c.key), c.value) << what;
            // qpdf is asked once per case, at two entries, because the later counts would only
            // repeat the same answer.
            if (!judge || times != 2) continue;
            std::string file = dir.path + "/dup.pdf";
            zt::spit(file, pdf);
            EXPECT_EQ(qpdf_page_resource(file, c.sub, "R1"), 12) << what;
        }
    }
}

// One form, with fonts in its own /Resources, is drawn by both pages. Only page 1 sets
// /DefaultGray.
TEST_F(ResListTest, FormUsedOnTwoPagesAndDefaultGray)
{
    Doc d;
    d.pdf.obj(11, font_dict);
    d.pdf.obj(12, font_desc);
    d.pdf.stream(13, " /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /Font << /F 11 0 R >> >>",
                 "BT /F 1 Tf (a) Tj ET");
    d.pdf.obj(14, "[/CalGray << /WhitePoint [1 1 1] >>]");
    d.pages.push_back({"0.5 g /Fm Do\n", "<< /XObject << /Fm 13 0 R >> /ColorSpace << /DefaultGray 14 0 R >> >>"});
    d.pages.push_back({"/Fm Do 0 0 1 1 re f\n", "<< /XObject << /Fm 13 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    /* page 2 asked first: page 1 is collected before it all the same */
    EXPECT_EQ(num("length:pages[1]/templates"), 1);
    EXPECT_EQ(num("length:pages[1]/fonts"), 1);
    EXPECT_EQ(num("length:pages[0]/templates"), 1);
    EXPECT_EQ(num("pages[0]/templates[0]/BBox[2]"), 1);
    // The shared form and its font are each one document-wide entry, however many pages draw them.
    EXPECT_EQ(num("length:templates"), 1);
    EXPECT_EQ(num("length:fonts"), 1);
    /* page 1's g under its DefaultGray came first: that space stands for
     * every DeviceGray of the document, page 2's implicit one too */
    EXPECT_EQ(num("length:colorspaces"), 1);
    // The CalGray record is listed in place of DeviceGray and is found again under page 2's colour
    // spaces.
    EXPECT_EQ(s("colorspaces[0]/name"), "CalGray");
    EXPECT_EQ(s("pages[1]/colorspaces[0]/name"), "CalGray");
}

/* An implicit device space has no object of its own. */
TEST_F(ResListTest, ImplicitDeviceGrayHasNoObject)
{
    Doc d;
    // The page fills without setting any colour, so the only colour space is the initial
    // DeviceGray.
    d.pages.push_back({"0 0 1 1 re f\n", "<< >>"});
    ASSERT_EQ(load(d.build()), 0);
    EXPECT_EQ(s("colorspaces[0]/name"), "DeviceGray");
    // That implicit space is a dictionary record, unlike the name record that an inline image's /G
    // yields.
    EXPECT_EQ(num("type:colorspaces[0]"), KRUX_T_DICT);
}

/* A form without /Resources resolves its names in the resources of
 * whoever draws it: each page lists what the form found under its own
 * resources, whatever was asked before. */
TEST_F(ResListTest, FormWithoutResourcesTakesEachCallersResources)
{
    Doc d;
    d.pdf.obj(11, font_dict);
    d.pdf.obj(12, font_desc);
    d.pdf.obj(13, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
    d.pdf.stream(14, " /Type /XObject /Subtype /Form /BBox [0 0 1 1]", "BT /F1 1 Tf (a) Tj ET");
    /* pages 1 and 4 share one resource dictionary */
    d.pdf.obj(20, "<< /XObject << /Fm 14 0 R >> /Font << /F1 11 0 R >> >>");
    d.pages.push_back({"/Fm Do\n", "20 0 R"});
    d.pages.push_back({"/Fm Do\n", "<< /XObject << /Fm 14 0 R >> /Font << /F1 13 0 R >> >>"});
    d.pages.push_back({"/Fm Do\n", "<< /XObject << /Fm 14 0 R >> >>"});
    d.pages.push_back({"/Fm Do\n", "20 0 R"});
    std::string pdf = d.build();
    // Page by page, the objects the form's F1 resolves to: 11, 13, nothing, 11.
    const std::vector<double> want[] = {{11}, {13}, {}, {11}};
    // Each order reloads the document and asks the pages in a different sequence. Optionally the
    // document font list is asked first. The per-page answers must not depend on any of this.
    static const struct {
        const char *name;
        bool document_first;
        int order[4];
    } orders[] = {
        {"pages in order", false, {0, 1, 2, 3}},
        {"document list first", true, {0, 1, 2, 3}},
        {"pages backwards", false, {3, 2, 1, 0}},
        {"document list first, pages backwards", true, {3, 2, 1, 0}},
    };
    for (const auto &o : orders) {
        ASSERT_EQ(reload(pdf), 0) << o.name;
        if (o.document_first) {
            // Asked before any page, the document list already holds both fonts, 11 and 13.
            EXPECT_EQ(num("length:fonts"), 2) << o.name;
        }
        for (int pg : o.order) {
            std::string p = "pages[" + std::to_string(pg) + "]/";
            std::vector<double> got;
            int n = (int) num("length:" + p + "fonts");
            for (int i = 0; i < n; i++) got.push_back(num("objectid:" + p + "fonts[" + std::to_string(i) + "]"));
            EXPECT_EQ(got, want[pg]) << o.name << ", page " << pg + 1;
            // Page 3 finds no font, but the form still counts as a template there.
            EXPECT_EQ(num("length:" + p + "templates"), 1) << o.name << ", page " << pg + 1;
        }
        EXPECT_EQ(num("length:fonts"), 2) << o.name;
    }
}

/* Every document-wide list in page order, whatever was asked before: an
 * index a host keeps names the same resource after any other question.
 * Three pages use one resource of every type each (a colour space with an
 * ICC-based base, a graphics state, a font, an image, a shading pattern, a
 * shading, a property list, a form); the lists are asked in several orders
 * on one document each. */
TEST_F(ResListTest, DocumentListsKeepTheirOrderWhateverWasAskedBefore)
{
    // Index 0, colorspaces, is checked on its own at the end. The other seven are compared with
    // the first object of their run.
    static const char *const lists[] = {"colorspaces", "extgstates", "fonts",      "images",
                                        "patterns",    "properties", "shadings",   "templates"};
    // Each page k uses its own font and an image in its own device space, `device[k]`.
    static const char *const fonts[] = {"Helvetica", "Courier", "Times-Roman"};
    static const char *const device[] = {"DeviceGray", "DeviceRGB", "DeviceCMYK"};
    Doc d;
    for (int k = 0; k < 3; k++) {
        std::string n = std::to_string(k);
        auto ref = [](int obj) { return " " + std::to_string(obj) + " 0 R"; };
        d.pdf.obj(20 + k, std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + fonts[k] + " >>");
        // Image k has k + 1 bytes of data. Its colour space differs per page.
        d.pdf.stream(30 + k, std::string(" /Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                                         "/ColorSpace /") + device[k], std::string((size_t) k + 1, 'x'));
        /* profile data that is no profile still gives a record of its own */
        d.pdf.stream(40 + k, " /N 1", "not a profile " + n);
        // Indexed space 45 + k has as its base the ICC-based space over stream 40 + k, so a colour
        // space's base and profile both take part in the order.
        d.pdf.obj(45 + k, "[/Indexed [/ICCBased" + ref(40 + k) + "] 1 <00FF>]");
        d.pdf.obj(50 + k, "<< /Type /ExtGState /LW " + n + " >>");
        // Pattern 60 + k refers to shading 70 + k, which the page also uses directly with sh.
        d.pdf.obj(60 + k, "<< /PatternType 2 /Shading" + ref(70 + k) + " >>");
        d.pdf.obj(70 + k, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 " + n +
                              "] /Function << /FunctionType 2 /Domain [0 1] /N 1 >> >>");
        d.pdf.obj(80 + k, "<< /Type /OCG /Name (layer " + n + ") >>");
        // Form 90 + k uses the page's own font, so templates and fonts point to the same objects.
        d.pdf.stream(90 + k, " /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /Font << /F" + ref(20 + k) +
                                 " >> >>", "BT /F 1 Tf (a) Tj ET");
        d.pages.push_back({"/C cs 0 sc /G gs BT /F 1 Tf (a) Tj ET /I Do /Pattern cs /P scn /S sh "
                           "/OC /M BDC EMC /X Do\n",
                           "<< /ColorSpace << /C" + ref(45 + k) + " >> /ExtGState << /G" + ref(50 + k) +
                               " >> /Font << /F" + ref(20 + k) + " >> /XObject << /I" + ref(30 + k) + " /X" +
                               ref(90 + k) + " >> /Pattern << /P" + ref(60 + k) + " >> /Shading << /S" +
                               ref(70 + k) + " >> /Properties << /M" + ref(80 + k) + " >> >>"});
    }
    std::string pdf = d.build();
    /* one line per element: its object, and for colour spaces its name and
     * profile index (the implicit device spaces have no object) */
    auto answers = [&](const char *list) {
        std::string out;
        // Each element gives its object number, plus the name and profile index for colour spaces.
        // Two answers are equal only when the lists are the same element for element.
        int n = (int) num(std::string("length:") + list);
        for (int i = 0; i < n; i++) {
            std::string e = std::string(list) + "[" + std::to_string(i) + "]";
            out += std::to_string((int) num("objectid:" + e));
            if (std::string(list) == "colorspaces")
                out += " " + s(e + "/name") + " " + std::to_string((int) num(e + "/iccprofileid"));
            out += "\n";
        }
        return out;
    };
    // This asks every list of one page, and, when `elements` is set, the object id of each entry,
    // to disturb the order in which resources are first met.
    auto page_lists = [&](int pg, bool elements) {
        for (const char *l : lists) {
            std::string p = "pages[" + std::to_string(pg) + "]/" + l;
            int n = (int) num("length:" + p);
            for (int i = 0; elements && i < n; i++) num("objectid:" + p + "[" + std::to_string(i) + "]");
        }
    };
    static const struct {
        const char *name;
        int first[3]; /* pages whose lists are asked first, -1 none */
        bool elements;
        bool icc;     /* the profile list is asked before */
    } orders[] = {
        {"document lists first", {-1, -1, -1}, false, false},
        {"last page first", {2, -1, -1}, false, false},
        {"pages backwards, every element", {2, 1, 0}, true, false},
        {"middle page, then the profile list", {1, -1, -1}, false, true},
    };
    // The first order asks nothing in advance. Its answers set the reference the later orders must
    // match.
    std::string want[8];
    for (const auto &o : orders) {
        SCOPED_TRACE(o.name);
        ASSERT_EQ(reload(pdf), 0);
        // -1 entries in `first` are padding, not pages.
        for (int pg : o.first)
            if (pg >= 0) page_lists(pg, o.elements);
        if (o.icc) {
            // Asked first, the profile list must already see the three streams 40, 41 and 42.
            EXPECT_EQ(num("length:iccprofiles"), 3);
        }
        for (int l = 0; l < 8; l++) {
            std::string got = answers(lists[l]);
            if (&o == &orders[0]) want[l] = got;
            EXPECT_EQ(got, want[l]) << lists[l];
        }
    }
    /* the order is that of the pages */
    for (int l = 1; l < 8; l++) {
        // Per list index: extgstates 50, fonts 20, images 30, patterns 60, properties 80, shadings
        // 70, templates 90. Each list must read that object and the next two, one per page.
        int first = l == 1 ? 50 : l == 2 ? 20 : l == 3 ? 30 : l == 4 ? 60 : l == 5 ? 80 : l == 6 ? 70 : 90;
        EXPECT_EQ(want[l], zt::fmt("%lld\n", first) + zt::fmt("%lld\n", first + 1) + zt::fmt("%lld\n", first + 2))
            << lists[l];
    }
    /* page 1's Indexed space, its ICC-based base, its image's gray, its
     * shading's RGB (which page 2's image shares), then pages 2 and 3 */
    EXPECT_EQ(want[0], "45 Indexed -1\n40 ICCBased 0\n30 DeviceGray -1\n70 DeviceRGB -1\n46 Indexed -1\n"
                       "41 ICCBased 1\n47 Indexed -1\n42 ICCBased 2\n32 DeviceCMYK -1\n");
}

/* A page of many fonts, and a form without /Resources drawn many times by
 * the page and by an annotation appearance that has resources of its own:
 * each list holds every resource once, in the order of first use, the
 * form's graphics states under the page's resources and then under the
 * appearance's. */
TEST_F(ResListTest, ManyFontsAndAFormDrawnManyTimes)
{
    // 3000 fonts make the list long enough to need growing many times. 60 graphics states appear
    // twice, as objects 300.. on the page and 400.. in the appearance, under the same names G0 to
    // G59.
    const int nfonts = 3000, ngs = 60, ndraws = 500;
    Doc d;
    std::string fonts, used, pgs, ags, form, content;
    for (int i = 0; i < nfonts; i++) {
        d.pdf.obj(1000 + i, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        fonts += "/F" + std::to_string(i) + " " + std::to_string(1000 + i) + " 0 R ";
        used += "/F" + std::to_string(i) + " 1 Tf ";
    }
    for (int i = 0; i < ngs; i++) {
        d.pdf.obj(300 + i, "<< /Type /ExtGState /LW " + std::to_string(i) + " >>");
        d.pdf.obj(400 + i, "<< /Type /ExtGState /LW " + std::to_string(i) + " >>");
        pgs += "/G" + std::to_string(i) + " " + std::to_string(300 + i) + " 0 R ";
        ags += "/G" + std::to_string(i) + " " + std::to_string(400 + i) + " 0 R ";
        form += "/G" + std::to_string(i) + " gs ";
    }
    for (int i = 0; i < ndraws; i++) content += "/Fm Do\n";
    // Form 14 has no /Resources. Its G names resolve under whoever draws it: first the page's
    // 300.., then appearance 15's 400...
    d.pdf.stream(14, " /Type /XObject /Subtype /Form /BBox [0 0 1 1]", form);
    d.pdf.stream(15, " /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /Fm 14 0 R >> "
                     "/ExtGState << " + ags + ">> >>",
                 content);
    d.pdf.obj(16, "<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] /AP << /N 15 0 R >> >>");
    d.pages.push_back({"BT " + used + "ET\n" + content,
                       "<< /Font << " + fonts + ">> /XObject << /Fm 14 0 R >> /ExtGState << " + pgs + ">> >> "
                       "/Annots [16 0 R]"});
    ASSERT_EQ(load(d.build()), 0);
    // Fonts must come in order of first use, so font i is object 1000 + i.
    ASSERT_EQ(num("length:pages[0]/fonts"), nfonts);
    for (int i = 0; i < nfonts; i++)
        if (num("objectid:pages[0]/fonts[" + std::to_string(i) + "]") != 1000 + i) {
            ADD_FAILURE() << "font " << i;
            break;
        }
    // 120 entries: drawing form 14 500 times per caller adds nothing beyond the first draw's 60.
    // Indexes 0 to 59 are 300 + i and 60 to 119 are 400 + i - 60.
    ASSERT_EQ(num("length:pages[0]/extgstates"), 2 * ngs);
    for (int i = 0; i < 2 * ngs; i++)
        EXPECT_EQ(num("objectid:pages[0]/extgstates[" + std::to_string(i) + "]"),
                  i < ngs ? 300 + i : 400 + i - ngs)
            << "graphics state " << i;
    // Form 14 is one template, and appearance stream 15 does not join the page's template list.
    EXPECT_EQ(num("length:pages[0]/templates"), 1);
}

TEST_F(ResListTest, DefaultGrayStandsForDeviceGray)
{
    Doc d;
    d.pdf.obj(14, "[/CalGray << /WhitePoint [0.9 1 0.8] >>]");
    // The page sets gray with g but names no colour space. Under /DefaultGray that gray is the
    // CalGray space.
    d.pages.push_back({"0.5 g\n", "<< /ColorSpace << /DefaultGray 14 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    EXPECT_EQ(num("length:pages[0]/colorspaces"), 1);
    EXPECT_EQ(s("pages[0]/colorspaces[0]/name"), "CalGray");
    // The record answers the CalGray parameters, so WhitePoint[2] gives 0.8.
    EXPECT_EQ(num("pages[0]/colorspaces[0]/WhitePoint[2]"), 0.8);
}

TEST_F(ResListTest, ShadingPatternSoftMaskAndEngines)
{
    Doc d;
    // The shading is direct inside the pattern and the page never uses sh, so the shadings list
    // stays empty while the pattern is listed.
    d.pdf.obj(11, "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceCMYK "
                  "/Coords [0 0 1 1] /Function 12 0 R >> >>");
    d.pdf.obj(12, "<< /FunctionType 2 /Domain [0 1] /N 1 >>");
    d.pdf.stream(13, " /Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                     "/ColorSpace /DeviceGray", "x");
    // The soft mask's /G is an image here. Only one image is listed, and it is the stencil mask
    // 16.
    d.pdf.obj(14, "<< /Type /ExtGState /SMask << /S /Luminosity /G 13 0 R >> >>");
    d.pdf.obj(15, "[/Indexed /DeviceRGB 1 <000000FFFFFF>]");
    d.pdf.stream(16, " /Type /XObject /Subtype /Image /Width 1 /Height 1 /ImageMask true", "x");
    d.pages.push_back({"/Pattern cs /P0 scn /GS0 gs /Ix cs /M Do\n",
                       "<< /Pattern << /P0 11 0 R >> /ExtGState << /GS0 14 0 R >> "
                       "/ColorSpace << /Ix 15 0 R >> /XObject << /M 16 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    EXPECT_EQ(num("length:pages[0]/patterns"), 1);
    EXPECT_EQ(num("length:pages[0]/shadings"), 0);
    EXPECT_EQ(num("length:pages[0]/extgstates"), 1);
    EXPECT_EQ(num("length:pages[0]/images"), 1);
    EXPECT_EQ(s("pages[0]/images[0]/stencilmask"), "true");
    // A stencil mask without /BitsPerComponent reports 1 bit per component.
    EXPECT_EQ(num("pages[0]/images[0]/bpc"), 1);
    std::string names;
    int n = (int) num("length:pages[0]/colorspaces");
    for (int i = 0; i < n; i++) names += s("pages[0]/colorspaces[" + std::to_string(i) + "]/name") + ";";
    // The pattern's shading brings DeviceCMYK, and the Indexed space brings itself and its
    // DeviceRGB base.
    EXPECT_NE(names.find("DeviceCMYK"), std::string::npos) << names;
    EXPECT_NE(names.find("Indexed"), std::string::npos) << names;
    EXPECT_NE(names.find("DeviceRGB"), std::string::npos) << names;
    int ix = -1;
    for (int i = 0; i < (int) num("length:colorspaces"); i++)
        if (s("colorspaces[" + std::to_string(i) + "]/name") == "Indexed") ix = i;
    ASSERT_GE(ix, 0);
    // `baseid` indexes the document list. The base DeviceRGB is used by the Indexed space, yet
    // `alternateonly` stays false for it.
    int base = (int) num("colorspaces[" + std::to_string(ix) + "]/baseid");
    EXPECT_EQ(s("colorspaces[" + std::to_string(base) + "]/name"), "DeviceRGB");
    EXPECT_EQ(s("colorspaces[" + std::to_string(base) + "]/alternateonly"), "false");
}

TEST_F(ResListTest, ImagesEngineOff)
{
    Doc d;
    d.pdf.stream(13, " /Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                     "/ColorSpace /DeviceGray", "x");
    d.pdf.stream(14, " /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /I 13 0 R >> >>",
                 "/I Do 1 0 0 rg");
    d.pages.push_back({"/Fm Do BI /W 1 /H 1 /BPC 8 /CS /G ID\nx EI\n", "<< /XObject << /Fm 14 0 R >> >>"});
    std::string data = d.build();
    // The fixture's `data` must outlive the open source, which reads from that buffer rather than
    // from the local copy.
    this->data = data;
    ASSERT_EQ(qt_open(q, "mem.pdf", this->data.data(), this->data.size(), QEV_REPAIR_NONE), 1);
    k = qev_krux_new(core);
    qev_kruxctl ctl;
    qev_init_kruxctl(&ctl);
    // Sets the low eight bits but the image type's, so only image collection is turned off for
    // this open.
    ctl.enginemask = 255 & ~(1 << KRUX_RT_IMAGE);
    ASSERT_EQ(qev_krux_openpdi(k, q, KRUX_MODE_FULL, &ctl), 0);
    // With images off, neither the XObject image nor the inline one is listed, while the form
    // still is.
    EXPECT_EQ(num("length:pages[0]/images"), 0);
    EXPECT_EQ(num("length:pages[0]/templates"), 1);
    EXPECT_EQ(num("length:pages[0]/colorspaces"), 1);
}

TEST_F(ResListTest, ImageChecksAndMasks)
{
    static const struct {
        const char *content;
        // Each case is one inline image. `images` is how many the page list must accept: DCT with
        // 4 bits, zero width, a missing /BPC and a 2-bit stencil mask are refused, while an
        // unknown colour space name is still listed.
        int images;
    } cases[] = {
        {"BI /W 1 /H 1 /BPC 8 /CS /G /F /DCT ID\n\xFF\xD8\xFF\xD9 EI\n", 1},
        {"BI /W 1 /H 1 /BPC 4 /CS /G /F /DCT ID\n\xFF\xD8\xFF\xD9 EI\n", 0},
        {"BI /W 0 /H 1 /BPC 8 /CS /G ID\nx EI\n", 0},
        {"BI /W 1 /H 1 /CS /G ID\nx EI\n", 0},
        {"BI /W 8 /H 1 /IM true ID\nx EI\n", 1},
        {"BI /W 8 /H 1 /IM true /BPC 2 ID\nxx EI\n", 0},
        {"BI /W 1 /H 1 /BPC 8 /CS /Missing ID\nx EI\n", 1},
    };
    for (const auto &c : cases) {
        Doc d;
        d.pages.push_back({c.content, "<< >>"});
        // The fixture's state is torn down by hand, and the source only when one is open, before
        // each reload.
        qev_krux_delete(k);
        k = nullptr;
        if (q->src != nullptr) qev_src_delete(q);
        ASSERT_EQ(load(d.build()), 0);
        EXPECT_EQ(num("length:pages[0]/images"), c.images) << c.content;
    }
    /* /SMask before /Mask: the soft mask stays the image's mask */
    Doc d;
    d.pdf.stream(11, " /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray "
                     "/SMask 12 0 R /Mask 13 0 R", "x");
    d.pdf.stream(12, " /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray", "s");
    d.pdf.stream(13, " /Subtype /Image /Width 1 /Height 1 /ImageMask true", "m");
    d.pages.push_back({"/I Do\n", "<< /XObject << /I 11 0 R >> >>"});
    qev_krux_delete(k);
    k = nullptr;
    qev_src_delete(q);
    ASSERT_EQ(load(d.build()), 0);
    // The image and its soft mask 12 are listed. The stencil /Mask 13 adds no entry.
    EXPECT_EQ(num("length:pages[0]/images"), 2);
    int mask = (int) num("pages[0]/images[0]/maskid");
    // `maskid` indexes the document image list, and there it is object 12.
    EXPECT_EQ(num("objectid:images[" + std::to_string(mask) + "]"), 12);
    EXPECT_EQ(s("pages[0]/images[0]/stencilmask"), "false");
    int m = (int) num("pages[0]/images[1]/maskid");
    // The soft mask listed as the second image has no mask of its own.
    EXPECT_EQ(m, -1);
}

/* ---- hostile content ---- */

TEST_F(ResListTest, SelfDrawingFormEndsAtTheNestingLimit)
{
    Doc d;
    // The form's resources name the form itself, so every /Me Do recurses until the nesting limit
    // stops it.
    d.pdf.stream(13, " /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Me 13 0 R >> >>",
                 "/Me Do");
    d.pages.push_back({"/Me Do\n", "<< /XObject << /Me 13 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    // The walk must stop with error 6360 and the truncation message. It must also end well under
    // the hang guard instead of looping.
    double t = krux_seconds([&] { num("length:pages[0]/templates"); });
    EXPECT_EQ(err, 6360);
    EXPECT_EQ(msg(), "Internal XObject nesting limit (50) reached; truncating page");
    EXPECT_LT(t, zt::hang_guard_seconds);
}

TEST_F(ResListTest, FormsDrawingTheNextTwiceRunOnce)
{
    Doc d;
    // 49 levels stay under the limit of 50 named in the message. Each form draws the next twice,
    // so a walk that ran every draw would need about 2^49 runs. Each form's content must be walked
    // once.
    const int n = 49;
    for (int i = 0; i < n; i++) {
        std::string res = i + 1 < n ? "<< /XObject << /N " + std::to_string(11 + i + 1) + " 0 R >> >>" : "<< >>";
        std::string body = i + 1 < n ? "/N Do /N Do" : "0 0 1 1 re f";
        d.pdf.stream(11 + i, " /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources " + res, body);
    }
    d.pages.push_back({"/N Do /N Do\n", "<< /XObject << /N 11 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    double t = krux_seconds([&] { EXPECT_EQ(num("length:pages[0]/templates"), n); });
    // Staying under the limit raises no error.
    EXPECT_EQ(err, 0) << msg();
    EXPECT_LT(t, zt::hang_guard_seconds);
    EXPECT_EQ(num("length:templates"), n);
}

TEST_F(ResListTest, DeepNestingEndsWithTheLimitError)
{
    Doc d;
    // A chain of 60 forms, each drawing the next once, passes the limit of 50 and gives error
    // 6360.
    const int n = 60;
    for (int i = 0; i < n; i++) {
        std::string res = "<< /XObject << /N " + std::to_string(11 + i + 1) + " 0 R >> >>";
        d.pdf.stream(11 + i, " /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources " + res,
                     i + 1 < n ? "/N Do" : "");
    }
    d.pages.push_back({"/N Do\n", "<< /XObject << /N 11 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    num("length:pages[0]/templates");
    EXPECT_EQ(err, 6360);
}

TEST_F(ResListTest, ColourSpaceChainsAreCapped)
{
    Doc d;
    const int n = 40;
    // Forty Indexed spaces each name the next as base, ending in DeviceRGB at object 51. Following
    // the chain is capped with error 4332 before it ends.
    for (int i = 0; i < n; i++)
        d.pdf.obj(11 + i, "[/Indexed " + std::to_string(12 + i) + " 0 R 0 <00>]");
    d.pdf.obj(11 + n, "/DeviceRGB");
    d.pages.push_back({"/C cs 0 sc\n", "<< /ColorSpace << /C 11 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    num("length:pages[0]/colorspaces");
    EXPECT_EQ(err, 4332);
    /* a space that is its own base ends at once */
    Doc e;
    // With itself as base, the space is listed once and the walk ends at once.
    e.pdf.obj(11, "[/Indexed 11 0 R 0 <00>]");
    e.pages.push_back({"/C cs 0 sc\n", "<< /ColorSpace << /C 11 0 R >> >>"});
    qev_krux_delete(k);
    k = nullptr;
    qev_src_delete(q);
    ASSERT_EQ(load(e.build()), 0);
    EXPECT_EQ(num("length:pages[0]/colorspaces"), 1);
}

TEST_F(ResListTest, ContentErrorsEndOnlyTheirForm)
{
    Doc d;
    d.pdf.obj(11, font_dict);
    d.pdf.obj(12, font_desc);
    // cm is given five operands instead of six. The error ends the form's content there, and the
    // page's own F1 12 Tf after /Fm Do still counts.
    d.pdf.stream(13, " /Type /XObject /Subtype /Form /BBox [0 0 1 1]", "1 0 0 1 0 cm /F1 1 Tf");
    d.pages.push_back({"/Fm Do /F1 12 Tf\n", "<< /XObject << /Fm 13 0 R >> /Font << /F1 11 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    EXPECT_EQ(num("length:pages[0]/fonts"), 1);
    EXPECT_EQ(num("length:pages[0]/templates"), 1);
}

/* ---- ICC profiles of colour spaces ---- */

std::string icc_profile(const char *name)
{
    // Reads a profile from the system colour directory. `SetUp` skips the tests when the data is
    // shorter than the 128-byte ICC header.
    return zt::slurp(std::string("/usr/share/color/icc/") + name);
}

// Each byte becomes two uppercase hex digits, and '>' ends the data as ASCIIHexDecode expects:
// "\x1F" gives "1F>".
std::string hex_of(const std::string &d)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : d) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + ">";
}

class IccColourSpaceTest : public ResListTest {
  protected:
    std::string srgb, gray;
    void SetUp() override
    {
        // The base fixture is set up first, so a skip still leaves it in a state its TearDown
        // handles.
        ResListTest::SetUp();
        srgb = icc_profile("sRGB.icc");
        gray = icc_profile("Gray.icc");
        if (srgb.size() < 128 || gray.size() < 128) GTEST_SKIP() << "ICC profiles of the colour package not available";
    }
    /* The document-level ICC-based colour space of the profile stream objid
     * (which the object id of such a colour space names), -1 none. */
    int cs_of_stream(int objid)
    {
        int n = (int) num("length:colorspaces");
        for (int i = 0; i < n; i++)
            if (s("colorspaces[" + std::to_string(i) + "]/name") == "ICCBased" &&
                num("objectid:colorspaces[" + std::to_string(i) + "]") == objid)
                return i;
        return -1;
    }
    double icc_id(int cs) { return num("colorspaces[" + std::to_string(cs) + "]/iccprofileid"); }
};

TEST_F(IccColourSpaceTest, ProfilesOfColourSpacesJoinTheList)
{
    /* sRGB with another creation date: another profile ID */
    std::string variant = srgb;
    // The ICC header's creation date starts at byte 24. Flipping one bit there gives the same
    // profile data under another profile ID.
    variant[24] = (char) (variant[24] ^ 1);
    Doc d;
    // The output intent's profile is object 11, the same sRGB data as stream 13.
    d.catalog_extra = "/OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1 /DestOutputProfile 11 0 R >>] ";
    d.pdf.stream(11, " /N 3", srgb);
    d.pdf.obj(12, "[/ICCBased 13 0 R]");
    // Stream 13 holds sRGB hex-encoded. Decoded, it equals the intent's profile and must share its
    // record.
    d.pdf.stream(13, " /N 3 /Filter /ASCIIHexDecode", hex_of(srgb));
    d.pdf.obj(14, "[/Indexed [/ICCBased 15 0 R] 1 <00FF>]");
    d.pdf.stream(15, " /N 1", gray);
    // The Separation's alternate is the same ICC space over stream 13, so it adds no new profile.
    d.pdf.obj(16, "[/Separation /Spot [/ICCBased 13 0 R] << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] "
                  "/C1 [0 0 0] /N 1 >>]");
    d.pdf.obj(18, "[/ICCBased 19 0 R]");
    d.pdf.stream(19, " /N 3", variant);
    d.pages.push_back({"/C0 cs 0 0 0 sc /C1 CS 1 SC 0 g\n", "<< /ColorSpace << /C0 12 0 R /C1 14 0 R >> >>"});
    d.pages.push_back({"/C2 cs 1 sc /C3 CS 1 0 0 SC\n", "<< /ColorSpace << /C2 16 0 R /C3 18 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    /* asked first, a colour space's profile id builds the list */
    int pgcs = -1;
    // Page 2 lists three colour spaces: the Separation, its ICC alternate over 13, and the ICC
    // space over 19. The one over 19 is found by object id.
    for (int i = 0; i < 3; i++)
        if (num("objectid:pages[1]/colorspaces[" + std::to_string(i) + "]") == 19) pgcs = i;
    ASSERT_GE(pgcs, 0);
    double first = num("pages[1]/colorspaces[" + std::to_string(pgcs) + "]/iccprofileid");
    EXPECT_EQ(num("length:iccprofiles"), 3);
    /* the profiles of the colour spaces follow in the order in which their
     * colour spaces were met, in page order: page 2's profile last,
     * although page 2 was asked first */
    EXPECT_EQ(first, 2);
    /* the output intent's profile first; the colour space with the same
     * profile (hex-encoded) shares it, as does the Separation alternate */
    EXPECT_EQ(num("/Root/OutputIntents[0]/DestOutputProfile/iccprofileid"), 0);
    const struct {
        int stream;
        const std::string *profile;
        int index;
        const char *cs;
    } want[] = {{13, &srgb, 0, "RGB "}, {15, &gray, 1, "GRAY"}, {19, &variant, 2, "RGB "}};
    int n = (int) num("length:colorspaces");
    int icc = 0;
    for (int i = 0; i < n; i++) {
        std::string e = "colorspaces[" + std::to_string(i) + "]";
        std::string name = s(e + "/name");
        double id = num(e + "/iccprofileid");
        // Colour spaces that are not ICC-based answer -1.
        if (name != "ICCBased") {
            EXPECT_EQ(id, -1) << name;
            continue;
        }
        icc++;
        int stream = (int) num("objectid:" + e);
        bool found = false;
        for (const auto &w : want) {
            if (w.stream != stream) continue;
            found = true;
            EXPECT_EQ(id, w.index) << stream;
            std::string p = "iccprofiles[" + std::to_string(w.index) + "]";
            EXPECT_EQ(s(p + "/checksum"), krux_profile_id_hex(*w.profile)) << stream;
            EXPECT_EQ(s(p + "/embedded"), "true");
            EXPECT_EQ(s(p + "/errormessage"), "");
            EXPECT_EQ(s(p + "/profilecs"), w.cs);
        }
        EXPECT_TRUE(found) << stream;
    }
    // Four ICC-based records share three profiles, because stream 13 is used twice.
    EXPECT_EQ(icc, 4); /* 12, the base of 14, the alternate of 16, 18 */
    // The gray profile is a display profile by its device class.
    EXPECT_EQ(s("iccprofiles[1]/deviceclass"), "mntr");
    /* the page lists answer with the same ids */
    for (int i = 0; i < 3; i++) {
        std::string e = "pages[0]/colorspaces[" + std::to_string(i) + "]";
        // Page lists give the same profile indexes as the document list.
        if (num("objectid:" + e) == 13) {
            EXPECT_EQ(num(e + "/iccprofileid"), 0);
        }
    }
}

/* Profile data that does not give a profile, and ICC-based spaces without
 * a stream: a record with an error message per stream that fails to parse
 * (never merged), nothing for empty or undecodable data or a dictionary. */
TEST_F(IccColourSpaceTest, ProfilesThatCannotBeRead)
{
    struct Case {
        const char *name;
        // 21 and 22 are separate streams with equal data. Whether they share a record shows how
        // failed and good profiles are merged.
        const char *dict;   /* of object 21; object 22 repeats it with the same data */
        std::string data;
        int count;          /* records */
        int id21, id22;
        bool errmsg;
    } cases[] = {
        {"not a profile", " /N 3", "icc", 2, 0, 1, true},
        {"empty", " /N 3", "", 0, -1, -1, false},
        {"undecodable filter", " /N 3 /Filter /JBIG2Decode", "xx", 0, -1, -1, false},
        {"same profile twice", " /N 3", srgb, 1, 0, 0, false},
    };
    for (const Case &c : cases) {
        Doc d;
        // Object 20's ICCBased operand is a dictionary, not a stream, so it has no profile in
        // every case.
        d.pdf.obj(20, "[/ICCBased << /N 3 >>]");
        d.pdf.stream(21, c.dict, c.data);
        d.pdf.stream(22, c.dict, c.data);
        d.pdf.obj(23, "[/ICCBased 21 0 R]");
        d.pdf.obj(24, "[/ICCBased 22 0 R]");
        d.pages.push_back({"/A cs 0 0 0 sc /B cs 0 0 0 sc /C cs 0 0 0 sc\n",
                           "<< /ColorSpace << /A 20 0 R /B 23 0 R /C 24 0 R >> >>"});
        ASSERT_EQ(reload(d.build()), 0) << c.name;
        // The log is captured around the first profile query, so the parse error shows up in
        // `text`.
        std::string log = start_log();
        EXPECT_EQ(num("length:iccprofiles"), c.count) << c.name;
        std::string text = stop_log(log);
        int direct = -1;
        for (int i = 0; i < (int) num("length:colorspaces"); i++)
            if (num("objectid:colorspaces[" + std::to_string(i) + "]") == 20) direct = i;
        ASSERT_GE(direct, 0) << c.name;
        EXPECT_EQ(icc_id(direct), -1) << c.name;
        EXPECT_EQ(icc_id(cs_of_stream(21)), c.id21) << c.name;
        EXPECT_EQ(icc_id(cs_of_stream(22)), c.id22) << c.name;
        if (c.errmsg) {
            EXPECT_NE(s("iccprofiles[0]/errormessage").find("Error while parsing ICC profile"), std::string::npos)
                << c.name;
            // The second failed record's checksum is 32 zeros, the same as for any profile that
            // could not be read.
            EXPECT_EQ(s("iccprofiles[1]/checksum"), std::string(32, '0')) << c.name;
            EXPECT_NE(text.find("Error while parsing ICC profile"), std::string::npos) << c.name << text;
        }
    }
}

/* A page whose content cannot be read is a warning: the profiles of the
 * other pages' colour spaces are listed. */
TEST_F(IccColourSpaceTest, BrokenPageDoesNotHideTheOthers)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // Page 1's content uses an unknown filter, and page 2 holds the only colour space with a
    // profile.
    p.obj(2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 /MediaBox [0 0 10 10] >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
    p.stream(4, " /Filter /NoSuchDecode", "xx");
    p.obj(5, "<< /Type /Page /Parent 2 0 R /Contents 6 0 R /Resources << /ColorSpace << /C 7 0 R >> >> >>");
    p.stream(6, "", "/C cs 0 0 0 sc");
    p.obj(7, "[/ICCBased 8 0 R]");
    p.stream(8, " /N 3", srgb);
    p.finish_table();
    ASSERT_EQ(load(p.data), 0);
    // Page 1's lists answer with an error. The profile list must still see page 2.
    EXPECT_EQ(str("length:pages[0]/colorspaces").rfind("<error ", 0), 0u); /* the page is refused */
    std::string log = start_log();
    EXPECT_EQ(num("length:iccprofiles"), 1);
    std::string text = stop_log(log);
    // "arning" matches "Warning" as well as "warning".
    EXPECT_NE(text.find("arning"), std::string::npos) << text;
    // Page 2's space holds the single profile, index 0.
    EXPECT_EQ(num("pages[1]/colorspaces[0]/iccprofileid"), 0);
    EXPECT_EQ(s("iccprofiles[0]/checksum"), krux_profile_id_hex(srgb));
}

/* ---- transparency ---- */

TEST_F(ResListTest, Transparency)
{
    static const struct {
        const char *resources;
        const char *extra;
        const char *want;
    } cases[] = {
        {"<< /ExtGState << /G 11 0 R >> >>", "<< /ca 0.5 >>", "true"},
        {"<< /ExtGState << /G 11 0 R >> >>", "<< /ca 1 >>", "false"},
        {"<< /ExtGState << /G 11 0 R >> >>", "<< /BM /Multiply >>", "true"},
        {"<< /ExtGState << /G 11 0 R >> >>", "<< /BM /Compatible >>", "false"},
        {"<< /ExtGState << /G 11 0 R >> >>", "<< /SMask << /S /Alpha >> >>", "true"},
        {"<< /XObject << /I 11 0 R >> >>", "<< /Subtype /Image /SMaskInData 1 >>", "true"},
        {"<< /XObject << /F 12 0 R >> >>", "<< /ca 0.2 >>", "true"},
        {"<< /XObject << /S 13 0 R >> >>", "<< /ca 0.2 >>", "false"},
        /* a shading pattern's /ExtGState is one graphics state */
        {"<< /Pattern << /P 11 0 R >> >>", "<< /PatternType 2 /Shading 14 0 R /ExtGState << /ca 0.5 >> >>", "true"},
        {"<< /Pattern << /P 11 0 R >> >>", "<< /PatternType 2 /Shading 14 0 R /ExtGState << /BM /Screen >> >>",
         "true"},
        {"<< /Pattern << /P 11 0 R >> >>", "<< /PatternType 2 /Shading 14 0 R /ExtGState << /ca 1 /CA 1 >> >>",
         "false"},
        {"<< /Pattern << /P 11 0 R >> >>",
         "<< /PatternType 2 /Shading 14 0 R /ExtGState << /G << /ca 0.5 >> >> >>", "false"},
    };
    for (const auto &c : cases) {
        Doc d;
        d.pdf.obj(11, c.extra);
        // Form 12 uses graphics state 11. Form 13 draws itself, and must end with false instead of
        // recursing.
        d.pdf.stream(12, " /Subtype /Form /BBox [0 0 1 1] /Resources << /ExtGState << /G 11 0 R >> >>", "");
        d.pdf.stream(13, " /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /S 13 0 R >> >>", "/S Do");
        d.pdf.obj(14, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 1] "
                      "/Function << /FunctionType 2 /Domain [0 1] /N 1 >> >>");
        d.pages.push_back({"", c.resources});
        qev_krux_delete(k);
        k = nullptr;
        // The source is deleted only when the previous case left one open.
        if (q->src != nullptr) qev_src_delete(q);
        ASSERT_EQ(load(d.build()), 0);
        EXPECT_EQ(s("pages[0]/usespagetransparency"), c.want) << c.resources << c.extra;
    }
}

TEST_F(ResListTest, TransparencyWalkOfFontsUsingEachOtherTwice)
{
    Doc d;
    const int n = 40;
    // Each Type3 font's resources name the next font twice, as /A and /B. Only font 50 has a
    // transparent graphics state. Without visiting each font once, the walk would follow about
    // 2^40 paths.
    for (int i = 0; i < n; i++) {
        std::string next = std::to_string(11 + i + 1) + " 0 R";
        std::string res = i + 1 < n ? "<< /Font << /A " + next + " /B " + next + " >> >>"
                                    : "<< /ExtGState << /G << /ca 0.5 >> >> >>";
        d.pdf.obj(11 + i, "<< /Type /Font /Subtype /Type3 /Resources " + res + " >>");
    }
    d.pages.push_back({"", "<< /Font << /F 11 0 R >> >>"});
    ASSERT_EQ(load(d.build()), 0);
    double t = krux_seconds([&] { EXPECT_EQ(s("pages[0]/usespagetransparency"), "true"); });
    EXPECT_LT(t, zt::hang_guard_seconds);
}

/* The walk reads each resource dictionary once and reaches its entries by
 * their objects: the answer is found among many opaque entries, direct and
 * indirect, null values, references to nothing and values of other types;
 * forms drawn twice and forms that draw themselves are examined once; a
 * damaged dictionary counts as empty, as its length cannot be read.  The
 * kruxids of the entries are the walk's own: the table is as long after it. */
TEST_F(ResListTest, TransparencyAmongManyEntries)
{
    std::string gs, im, ft;
    for (int i = 0; i < 40; i++) {
        // Forty opaque states (ca 1, CA 1, /Normal) that the walk has to pass over before reaching
        // the entry that decides.
        gs += "/O" + std::to_string(i) + " << /ca 1 /CA 1 /BM /Normal >> ";
        im += "/I" + std::to_string(i) + " " + std::to_string(20 + i) + " 0 R ";
        ft += "/F" + std::to_string(i) + " " + std::to_string(200 + i) + " 0 R ";
    }
    const std::string t3 = "/T3 << /Type /Font /Subtype /Type3 /Resources << /ExtGState << /G 11 0 R >> >> >>";
    // The direct annotation is opaque. Annotation 19's appearance states reach form 12 and thus
    // object 11. `twice` lets form 14 draw form 12 under two names.
    const std::string ap = "/Annots [<< /CA 1 >> 19 0 R]", twice = "/Z 12 0 R /Y 12 0 R ";
    static const char annot[] = "<< /Type /Annot /Subtype /Square /Rect [0 0 1 1] /AP << /N << /On 12 0 R "
                                "/Off 13 0 R >> /D 13 0 R >> >>";
    const struct {
        std::string resources;
        const char *g11; /* object 11, the graphics state the forms use */
        const char *want;
    } cases[] = {
        {"<< /ExtGState << " + gs + "/N null /M 99 0 R /S 5 /T 11 0 R >> >>", "<< /ca 0.5 >>", "true"},
        {"<< /ExtGState << " + gs + "/N null /M 99 0 R /S 5 /T 11 0 R >> >>", "<< /ca 1 >>", "false"},
        {"<< /ExtGState << " + gs + "/T << /CA 0.3 >> >> >>", "<< >>", "true"},
        {"<< /ExtGState 11 0 R >>", "<< /A << /ca 1 >> /B << /ca 0.5 >> >>", "true"},
        {"<< /ExtGState << /A << /ca 1 >> /B << /ca 0.5 >> 5 /C << >> >> >>", "<< >>", "false"},
        {"<< /XObject << " + im + "/F 12 0 R /E 7 >> >>", "<< /ca 0.5 >>", "true"},
        {"<< /XObject << " + im + "/F 12 0 R /E 7 >> >>", "<< /ca 1 >>", "false"},
        {"<< /XObject << " + im + "/S 13 0 R /G 14 0 R >> >>", "<< /BM /Multiply >>", "true"},
        {"<< /XObject << " + im + "/S 13 0 R /G 14 0 R >> >>", "<< /BM /Normal >>", "false"},
        {"<< /Font << " + ft + t3 + " >> >>", "<< /ca 0.5 >>", "true"},
        {"<< /Font << " + ft + t3 + " >> >>", "<< /ca 1 >>", "false"},
        {"<< /Pattern << /P0 << /PatternType 2 /Shading 17 0 R >> /P1 18 0 R >> >>", "<< /ca 0.5 >>", "true"},
        {"<< /Pattern << /P0 << /PatternType 2 /Shading 17 0 R /ExtGState << /CA 0.5 >> >> >> >>", "<< >>",
         "true"},
        {"<< >> " + ap, "<< /ca 0.5 >>", "true"},
        {"<< >> " + ap, "<< /ca 1 >>", "false"},
        /* a name given twice stands for its last entry, as a copy writes it */
        {"<< /ExtGState << /A << /ca 0.5 >> /A << /ca 1 >> >> >>", "<< >>", "false"},
        {"<< /ExtGState << /A << /ca 1 >> /A null /A << /ca 0.5 >> >> >>", "<< >>", "true"},
        {"<< /XObject << /F 20 0 R /F 12 0 R >> >>", "<< /ca 0.5 >>", "true"},
        {"<< /XObject << /F 12 0 R /F 20 0 R >> >>", "<< /ca 0.5 >>", "false"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.resources.substr(0, 40) + "... " + c.g11);
        Doc d;
        d.pdf.obj(11, c.g11);
        d.pdf.stream(12, " /Subtype /Form /BBox [0 0 1 1] /Resources << /ExtGState << /G 11 0 R >> >>", "");
        d.pdf.stream(13, " /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /S 13 0 R >> >>", "/S Do");
        /* a form drawing the same transparent form twice among the images */
        d.pdf.stream(14, " /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << " + im + twice + ">> >>", "");
        d.pdf.stream(17, " /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 1]", "");
        d.pdf.stream(18, " /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1 /YStep 1 "
                         "/Resources << /ExtGState << /G 11 0 R >> >>", "");
        d.pdf.obj(19, annot);
        for (int i = 0; i < 40; i++) {
            d.pdf.stream(20 + i, " /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray",
                         "x");
            d.pdf.obj(200 + i, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        }
        d.pages.push_back({"", c.resources});
        ASSERT_EQ(reload(d.build()), 0);
        // The page's /Resources kruxid is read before and after the walk. Asked again, it is
        // expected to be exactly one higher.
        double before = num("kruxid:pages[0]/Resources");
        EXPECT_EQ(s("pages[0]/usesanytransparency"), c.want);
        EXPECT_EQ(num("kruxid:pages[0]/Resources"), before + 1);
    }
}

/* A widget with /AS whose normal appearance is one stream (a signature
 * field's, a push button's) lists the fonts and images of that stream. */
TEST_F(ResListTest, SingleAppearanceStreamWithAppearanceState)
{
    Doc d;
    d.pdf.obj(11, font_dict);
    d.pdf.obj(12, font_desc);
    // The appearance form holds a font and an image in its own resources. The page content uses
    // neither.
    d.pdf.stream(13, " /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /Font << /F1 11 0 R >> "
                     "/XObject << /I 14 0 R >> >>",
                 "BT /F1 9 Tf (x) Tj ET /I Do");
    d.pdf.stream(14, " /Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                     "/ColorSpace /DeviceGray", "x");
    // /AS /Off cannot pick a state, because /N is a single stream. That stream is used as is.
    d.pdf.obj(15, "<< /Type /Annot /Subtype /Widget /FT /Sig /Rect [0 0 10 10] /AS /Off /AP << /N 13 0 R >> >>");
    /* the page dictionary's last entries: its resources, then /Annots */
    d.pages.push_back({"0 0 1 1 re f\n", "<< >> /Annots [15 0 R]"});
    ASSERT_EQ(load(d.build()), 0);
    EXPECT_EQ(num("length:pages[0]/fonts"), 1);
    EXPECT_EQ(num("objectid:pages[0]/fonts[0]"), 11);
    EXPECT_EQ(num("length:pages[0]/images"), 1);
    // The appearance's font joins the document list as well.
    EXPECT_EQ(num("length:fonts"), 1);
}

TEST_F(ResListTest, AnnotationAppearances)
{
    static const struct {
        const char *annot;
        int want;
    } cases[] = {
        {"/Rect [0 0 10 10] /AP << /N 12 0 R >>", 1},
        {"/Rect [0 0 10 10] /F 2 /AP << /N 12 0 R >>", 0},
        {"/Rect [0 0 0 10] /AP << /N 12 0 R >>", 0},
        {"/AP << /N 12 0 R >>", 0},
        {"/Rect [0 0 10 10] /AS /Off /AP << /N << /On 12 0 R >> >>", 0},
        {"/Rect [0 0 10 10] /AS /On /AP << /N << /On 12 0 R >> >>", 1},
        {"/Rect [0 0 10 10] /AP << /N 13 0 R >>", 0},
        /* /AS names a state only when /N is a dictionary of states */
        {"/Rect [0 0 10 10] /AS /Off /AP << /N 12 0 R >>", 1},
        {"/Rect [0 0 10 10] /AS /On /AP << /N 12 0 R /D << /On 13 0 R >> >>", 1},
    };
    for (const auto &c : cases) {
        Doc d;
        d.pdf.obj(11, std::string("<< /Type /Annot /Subtype /Square ") + c.annot + " >>");
        // The 10 by 10 box scaled by 2 gives a transformed box whose urx is 20.
        d.pdf.stream(12, " /BBox [0 0 10 10] /Matrix [2 0 0 2 0 0]", "0 0 1 1 re f");
        // The box of stream 13 has zero height, which refuses it as an appearance.
        d.pdf.stream(13, " /BBox [0 0 10 0]", "");
        d.pages.push_back({"", "<< >>"});
        qev_krux_delete(k);
        k = nullptr;
        if (q->src != nullptr) qev_src_delete(q);
        ASSERT_EQ(load(d.build()), 0);
        int got = -1;
        vkc_rect r, t;
        vkc_matrix m;
        // The source is positioned on annotation 11 before the query. The query returns 1 when a
        // usable appearance is found and fills the rectangle, matrix and transformed box.
        ASSERT_EQ(QT_ERRNUM(core, {
                      qev_src_goto_obj(q, 11);
                      got = qev_goto_annot_appearance_stream(q, &r, &m, &t);
                  }),
                  0);
        EXPECT_EQ(got, c.want) << c.annot;
        // Only an accepted appearance fills `t` and `m`. They are checked against stream 12's
        // /Matrix with scale 2 and the box it produces.
        if (got == 1) {
            EXPECT_EQ(t.urx, 20);
            EXPECT_EQ(m.a, 2);
        }
    }
}

} // namespace
