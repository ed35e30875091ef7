/* Tests of option lists: syntax (separators, "no" prefix, braces,
 * backslashes, length prefixes), typed conversion and its errors, handles
 * through the handle-check callback, list-level checks, retrieval, the
 * lifetime of parsed lists as temporary memory and the masking of secret
 * values in renderings and messages. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vkc.h"
#include "test_support.h"

namespace {

// Handler given to zt::new_core in SetUp; it only prints the message to stderr with an "uncaught:"
// prefix, so an error that reaches it shows in the test output.
void oa_handler(void *, const char *message)
{
    fprintf(stderr, "uncaught: %s\n", message);
}

/* ---- handle check: documents 0, 1 and 2 are open ---- */
struct HandleLog {
    // Number of check_handle calls; SetUp resets the whole log, so the counts of one test never
    // carry into the next.
    int calls = 0;
    // The handle value the parser last passed to the callback; HandlesThroughCallback reads it to
    // see the value after any hastobepos shift, not the value as written.
    int lastvalue = 0;
    // The value type of the last checked handle, which separates document handles from string
    // handles.
    int lasttype = 0;
};
// Global because the callback gets only an opaque pointer and the tests read the log after the
// parse returns.
HandleLog g_handles;

// Installed as core->handlecheck by SetUp; 0 accepts the handle, any nonzero result refuses it,
// and "document 7" then fails with 1434 in bad_cases.
int check_handle(void *, int value, int type)
{
    g_handles.calls++;
    g_handles.lastvalue = value;
    g_handles.lasttype = type;
    // Only document handles are checked, against the open set 0 to 2: 1 passes, 7 is refused.
    if (type == VKC_OT_DOCUMENTHANDLE) return (value >= 0 && value <= 2) ? 0 : 1118;
    // Every other handle type is accepted whatever its value, so "strhandle 5" parses.
    return 0;
}

// Each keyword table ends at its NULL row. "Slow" is capitalised on purpose: "mode slow" matches
// it case-insensitively (2), while casemode, flagged VKC_OPT_CASESENSITIVE, refuses "slow" with
// 1414 and accepts only "Slow".
const vkc_keylist mode_keys[] = {{"fast", 1}, {"Slow", 2}, {NULL, 0}};
// With VKC_OPT_ORMASK the values of all listed keywords are OR-ed into one value, so they are
// distinct bits: "noprint nocopy" gives 4|16 = 20. Inside this option "nocopy" is a keyword, not
// the boolean "copy" with the "no" prefix.
const vkc_keylist perm_keys[] = {{"noprint", 4}, {"nocopy", 16}, {"nomodify", 8}, {NULL, 0}};
// The keyword value -1 lies below size's numeric range 0..1000 yet "size auto" parses to -1, so a
// keyword value is not held to that range.
const vkc_keylist size_keys[] = {{"auto", -1}, {NULL, 0}};
// Used with VKC_OPT_FIRSTKEYWORD: "none" is taken only as the first value, so "levels {none 3}"
// gives -2|3 while "levels {1 none}" fails with 1412.
const vkc_keylist first_keys[] = {{"none", -2}, {NULL, 0}};

/* Every value type and every flag the system's own tables use, and the
 * other flags of the shared machinery. */
const vkc_optdef test_defs[] = {
    {"copy", VKC_OT_BOOLEAN, 0, 1, 1, 0, 0, NULL},
    {"nodefault", VKC_OT_BOOLEAN, 0, 1, 1, 0, 0, NULL},
    {"title", VKC_OT_STRING, 0, 1, 1, 0, 100, NULL},
    {"words", VKC_OT_STRING, VKC_OPT_EQUALSEP, 1, 10, 0, 100, NULL},
    {"token", VKC_OT_STRING, VKC_OPT_NOSPACES, 1, 1, 1, 8, NULL},
    {"name", VKC_OT_STRING, VKC_OPT_NAME, 1, 1, 0, 10, NULL},
    {"password", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0, 65535, NULL},
    {"pin", VKC_OT_STRING, VKC_OPT_SECRET | VKC_OPT_NOSPACES, 1, 1, 4, 8, NULL},
    {"credentials", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0, 1024, NULL},
    {"mode", VKC_OT_KEYWORD, 0, 1, 1, 0, 0, mode_keys},
    {"casemode", VKC_OT_KEYWORD, VKC_OPT_CASESENSITIVE, 1, 1, 0, 0, mode_keys},
    {"permissions", VKC_OT_KEYWORD, VKC_OPT_ORMASK, 1, 10, 0, 0, perm_keys},
    {"count", VKC_OT_INTEGER, 0, 1, 1, 1, 100, NULL},
    {"offset", VKC_OT_INTEGER, 0, 1, 1, -10, 10, NULL},
    {"size", VKC_OT_INTEGER, 0, 1, 1, 0, 1000, size_keys},
    {"levels", VKC_OT_INTEGER, VKC_OPT_FIRSTKEYWORD, 1, 3, -2, 10, first_keys},
    {"ratio", VKC_OT_FLOAT, 0, 1, 1, 0, 1, NULL},
    {"width", VKC_OT_DOUBLE, VKC_OPT_PERCENT | VKC_OPT_PERCENTRANGE | VKC_OPT_RELATIVE, 1, 4,
     -1000, 1000, NULL},
    {"pairs", VKC_OT_SCALAR, VKC_OPT_EVEN, 0, 8, -1e6, 1e6, NULL},
    {"scale", VKC_OT_DOUBLE, VKC_OPT_NONZERO, 1, 1, -10, 10, NULL},
    {"raw", VKC_OT_INTEGER, VKC_OPT_KEEPRAW, 1, 4, 0, 100, NULL},
    {"document", VKC_OT_DOCUMENTHANDLE, 0, 1, 1, -1, 0, NULL},
    {"strhandle", VKC_OT_STRINGHANDLE, 0, 1, 1, 0, 0, NULL},
    {"newfeature", VKC_OT_BOOLEAN, VKC_OPT_PDF20, 1, 1, 0, 0, NULL},
    {"path", VKC_OT_POLYLINE, VKC_OPT_CLOSEDPATH, 1, 1, 0, 0, NULL},
    {"box", VKC_OT_POLYLINE, VKC_OPT_BOX, 1, 1, 0, 0, NULL},
    {"char", VKC_OT_UNICHAR, 0, 1, 1, 0, 0x10FFFF, NULL},
    {"legacy", VKC_OT_BOOLEAN, VKC_OPT_UNSUPPORTED, 1, 1, 0, 0, NULL},
    {"special", VKC_OT_BOOLEAN, VKC_OPT_SPECIAL, 1, 1, 0, 0, NULL},
    {NULL, 0, 0, 0, 0, 0, 0, NULL}};

/* Requirement and dominance rules. */
const vkc_optdef req_defs[] = {
    {"input", VKC_OT_STRING, VKC_OPT_REQUIRED, 1, 1, 0, 1024, NULL},
    {"a", VKC_OT_INTEGER, 0, 1, 1, 0, 100, NULL},
    {"b", VKC_OT_INTEGER, VKC_OPT_DOMINATED, 1, 1, 0, 100, NULL},
    {"c", VKC_OT_INTEGER, 0, 1, 1, 0, 100, NULL},
    {"d", VKC_OT_INTEGER, VKC_OPT_REQUIREDIF, 1, 1, 0, 100, NULL},
    {NULL, 0, 0, 0, 0, 0, 0, NULL}};

// A row reads: name, value type, flags, least and most number of values, least and most value (the
// length bounds for strings), keyword table; the row with a NULL name ends the table. This one has
// no secret row, so vkc_optdefs_have_secret gives 0 and vkc_mask_optionlist returns its input
// pointer itself.
const vkc_optdef plain_defs[] = {
    {"title", VKC_OT_STRING, 0, 1, 1, 0, 100, NULL},
    {NULL, 0, 0, 0, 0, 0, 0, NULL}};

/* Parses inside a try level; *err receives the error number (0: none). */
vkc_resopt *try_parse(vkc_core *core, const char *text, const vkc_optdef *defs, int *err)
{
    // res stays NULL if the parse raises, because the assignment inside the lambda never runs. The
    // final argument 1 makes a failure raise, which zt::error_of catches and turns into its
    // number; with 0 the parse returns NULL without raising (see
    // SoftFailureReturnsNullWithoutRaising).
    vkc_resopt *res = NULL;
    *err = zt::error_of(core, [&] { res = vkc_parse_optionlist(core, text, defs, 1); });
    // The list is given only when no error was caught, so callers need to test just the pointer.
    return *err != 0 ? NULL : res;
}

// Linear search by exact, case-sensitive name; gives NULL when no row has that name.
const vkc_optdef *find_def(const vkc_optdef *defs, const char *name)
{
    // Stops at the NULL-named row that ends every table here.
    for (int i = 0; defs[i].name; i++)
        if (strcmp(defs[i].name, name) == 0) return &defs[i];
    return NULL;
}

/* The values of an option as text: "v1|v2|...", or "-" when not given. */
std::string render(vkc_resopt *list, const vkc_optdef *defs, const char *name)
{
    // With a NULL destination and &values the call yields the count and the values as an array
    // whose element type follows the option's value type; it also makes this option the list's
    // last option for the vkc_is_lastopt_* queries.
    void *values = NULL;
    int n = vkc_get_optvalues(name, list, NULL, &values);
    const vkc_optdef *def = find_def(defs, name);
    // A count of 0 renders as "-": an option not given, and equally one given with an empty list,
    // as "pairs {}" shows.
    if (n == 0) return "-";
    std::string out;
    char buf[128];
    for (int i = 0; i < n; i++) {
        if (i) out += "|";
        // The cast follows the row's type: booleans as int, strings as char*, FLOAT as float,
        // DOUBLE and SCALAR as double, polylines as vkc_polyline.
        switch (def->type) {
        case VKC_OT_BOOLEAN: out += ((int *) values)[i] ? "true" : "false"; break;
        case VKC_OT_STRING: out += ((char **) values)[i]; break;
        // Printed with %g, so "ratio 0.25" renders "0.25" and "ratio 1" renders "1".
        case VKC_OT_FLOAT: snprintf(buf, sizeof buf, "%g", ((float *) values)[i]); out += buf; break;
        case VKC_OT_DOUBLE:
        case VKC_OT_SCALAR: snprintf(buf, sizeof buf, "%g", ((double *) values)[i]); out += buf; break;
        // Points are written in stored order, so the stored form shows: the closed path "{{0 0 10
        // 0 10 10}}" repeats its first point as (0,0)(10,0)(10,10)(0,0), and the box "{{10 20 0
        // 0}}" comes back with its corners ordered as (0,0)(10,20).
        case VKC_OT_POLYLINE: {
            vkc_polyline *pl = &((vkc_polyline *) values)[i];
            for (int k = 0; k < pl->count; k++) {
                snprintf(buf, sizeof buf, "(%g,%g)", pl->p[k].x, pl->p[k].y);
                out += buf;
            }
            break;
        }
        // Integers, keywords, handles and unichars are all read as int: "char U+20AC" gives 8364
        // and "permissions {noprint nocopy}" gives the single OR-ed value 20.
        default: snprintf(buf, sizeof buf, "%d", ((int *) values)[i]); out += buf; break;
        }
    }
    return out;
}

// Each test gets its own core built on a counting allocator, with check_handle installed and an
// API call entered. TearDown leaves the call and deletes the core, then requires zero live
// allocations, so anything a test hands over must be freed by the test itself.
class OptParse : public ::testing::Test {
protected:
    // Counts live allocations of the core; ListsDieWithTheApiCall compares it against a baseline
    // to follow the memory of parsed lists.
    zt::LiveCount alloc;
    vkc_core *core = NULL;

    void SetUp() override
    {
        core = zt::new_core(&alloc, oa_handler);
        ASSERT_NE(core, nullptr);
        // Set before any parse, so that handle options reach the callback.
        core->handlecheck = check_handle;
        // The log is global, so it is reset here and never carries values from another test.
        g_handles = HandleLog();
        // Parses run inside an API call; lists they return are temporary memory of that call (see
        // ListsDieWithTheApiCall). A result other than 1 stops the test.
        ASSERT_EQ(vkc_enter_api(core, "ZORV_test"), 1);
    }
    void TearDown() override
    {
        // Leaving the call releases its temporary memory, including every list the test parsed and
        // did not clean up early.
        vkc_exit_api_logg_impl(core, 1, NULL);
        vkc_delete_core(core);
        // Any allocation still live here, such as a hand-over never freed, fails the test.
        EXPECT_EQ(alloc.live, 0);
    }
    // Parses against test_defs and renders one option; a failed parse gives "<error>", which never
    // equals an expected rendering, so the table shows it as a mismatch next to the error check.
    std::string value_of(const char *text, const char *name, int *err)
    {
        vkc_resopt *list = try_parse(core, text, test_defs, err);
        if (list == NULL) return "<error>";
        return render(list, test_defs, name);
    }
};

/* ---- syntax and conversion: lists that parse ---- */

struct GoodCase {
    // The option list handed to the parser.
    const char *text;
    // The option whose values are rendered.
    const char *option;
    // The rendering that render must give, with values joined by "|".
    const char *expected;
};

// "nocopy false" gives true, since the prefix inverts the value written. "title a{b c}d" drops the
// inner braces, giving "ab cd". With "title[3] a}b" the prefix takes exactly three characters, so
// the brace is plain text. "count 0x10" is read as hexadecimal 16 and "width 50%" is divided by
// 100 to give 0.5.
const GoodCase good_cases[] = {
    /* separators */
    {"count=5", "count", "5"},
    {"count 5", "count", "5"},
    {"  count = 5  ", "count", "5"},
    {"count==5", "count", "5"},
    {"\tcount\n5\r", "count", "5"},
    /* booleans and the "no" prefix */
    {"copy", "copy", "true"},
    {"nocopy", "copy", "false"},
    {"copy false", "copy", "false"},
    {"nocopy false", "copy", "true"},
    {"nocopy true", "copy", "false"},
    {"NoCopy", "copy", "false"},
    {"COPY", "copy", "true"},
    {"copy {true}", "copy", "true"},
    {"copy title x", "copy", "true"},
    {"title x copy", "copy", "true"},
    {"nodefault", "nodefault", "true"},
    {"nonodefault", "nodefault", "false"},
    {"NONODEFAULT", "nodefault", "false"},
    /* names differing in case */
    {"Title x", "title", "x"},
    {"TITLE x", "title", "x"},
    /* braces and backslashes */
    {"title {a b}", "title", "a b"},
    {"title {{a b} c}", "title", "{a b} c"},
    {"title a{b c}d", "title", "ab cd"},
    {"title \\{x", "title", "{x"},
    {"title \\\\\\{x", "title", "\\{x"},
    {"title {a \\} b}", "title", "a } b"},
    {"title {a\\\\}", "title", "a\\"},
    {"title {x {y \\} z} w}", "title", "x {y \\} z} w"},
    {"title a\\b", "title", "a\\b"},
    {"title {}", "title", ""},
    /* length prefixes */
    {"title[3] {a b}", "title", "a b"},
    {"title[3] a}b copy", "title", "a}b"},
    {"title[3] a}b copy", "copy", "true"},
    {"title[5] {a{b}c}", "title", "a{b}c"},
    {"title[0] xyz", "title", "xyz"},
    /* the last occurrence wins */
    {"title x title y", "title", "y"},
    {"count 1 count 2", "count", "2"},
    /* strings */
    {"words {a b c}", "words", "a|b|c"},
    {"words {a=b=c}", "words", "a|b|c"},
    {"words {a {b c}}", "words", "a|b c"},
    {"token abc", "token", "abc"},
    {"name Cafe", "name", "Cafe"},
    {"title {\xEF\xBB\xBF" "abc}", "title", "\xEF\xBB\xBF" "abc"},
    /* keywords */
    {"mode FAST", "mode", "1"},
    {"mode slow", "mode", "2"},
    {"casemode Slow", "casemode", "2"},
    {"permissions {noprint nocopy}", "permissions", "20"},
    {"permissions nomodify", "permissions", "8"},
    /* numbers */
    {"count 1", "count", "1"},
    {"count 100", "count", "100"},
    {"count 0x10", "count", "16"},
    {"offset -5", "offset", "-5"},
    {"size auto", "size", "-1"},
    {"size 999", "size", "999"},
    {"levels {none 3}", "levels", "-2|3"},
    {"ratio 0.25", "ratio", "0.25"},
    {"ratio 1", "ratio", "1"},
    {"width {50% 10r 3}", "width", "0.5|10|3"},
    {"width 100%", "width", "1"},
    {"pairs {1 2 3 4}", "pairs", "1|2|3|4"},
    {"pairs {}", "pairs", "-"},
    {"scale -0.5", "scale", "-0.5"},
    {"raw {1 2}", "raw", "1|2"},
    /* handles */
    {"document 2", "document", "2"},
    {"document -1", "document", "-1"},
    {"strhandle 5", "strhandle", "5"},
    /* polylines */
    {"path {{0 0 10 0 10 10}}", "path", "(0,0)(10,0)(10,10)(0,0)"},
    {"box {{10 20 0 0}}", "box", "(0,0)(10,20)"},
    /* unichar */
    {"char A", "char", "65"},
    {"char U+20AC", "char", "8364"},
    /* version field: compatibility 200 allows PDF 2.0 options */
    {"newfeature", "newfeature", "true"},
};

// All cases run in one API call, so their lists pile up until TearDown; a failure prints the list
// and the core's message.
TEST_F(OptParse, GoodListsTable)
{
    for (const GoodCase &c : good_cases) {
        int err = -1;
        std::string got = value_of(c.text, c.option, &err);
        EXPECT_EQ(err, 0) << c.text << ": " << vkc_get_errmsg(core);
        EXPECT_EQ(got, c.expected) << "list: " << c.text;
    }
}

/* ---- lists that fail ---- */

struct BadCase {
    // The list parsed against test_defs.
    const char *text;
    // The error number the parse must raise.
    int err;
    const char *message; /* exact message, or NULL */
};

// "copy maybe" names 'maybe' as unknown, so a word that is not a boolean value is read as the next
// option name. "title[2] {abc}" fails because the prefix takes only "{ab", leaving its brace
// unclosed. 2147483647 is read as a length and refused as too long, but 2147483648 does not fit an
// int and is an illegal length. "title[3]{abc}" without a separator after the prefix is a name
// syntax error.
const BadCase bad_cases[] = {
    {"nofoo", 1400, "Unknown option 'nofoo'"},
    {"nocount 5", 1400, "Unknown option 'nocount'"},
    {"xyz 1", 1400, "Unknown option 'xyz'"},
    {"count", 1406, "Option 'count' doesn't have any value"},
    {"count   ", 1406, NULL},
    {"copy maybe", 1400, "Unknown option 'maybe'"},
    {"copy trueish", 1408, "Option 'copy' has bad boolean value 'trueish'"},
    {"title {abc", 1470, "Option 'title': Closing brace '}' is missing at the end of value 'abc'"},
    {"title abc}", 1472, "Option 'title': Opening brace '{' is missing within the value 'abc'"},
    {"title {{a}", 1470, NULL},
    {"words {a \\{b}", 1470, NULL},
    {"title[4] ab", 1468, "Option 'title': Too long value length '4'"},
    {"title[3] {abc", 1468, NULL},
    {"title[2] {abc}", 1470, "Option 'title': Closing brace '}' is missing at the end of value '{ab'"},
    {"title[x] 1", 1466, "Option 'title[x]': Illegal value length 'x'"},
    {"title[-1] a", 1466, NULL},
    {"title[] a", 1466, NULL},
    {"title[3]{abc}", 1464, "Option 'title[3]{abc}': Illegal name syntax"},
    {"title[2147483647] ab", 1468, "Option 'title': Too long value length '2147483647'"},
    {"title[2147483648] ab", 1466, NULL},
    {"token {a b}", 1426, "Option 'token' has bad string value 'a b' (contains whitespaces)"},
    {"token {}", 1422, "String value '' for option 'token' is too short (minimum 1)"},
    {"token abcdefghi", 1424, "String value 'abcdefghi' for option 'token' is too long (maximum 8)"},
    {"mode medium", 1414, "Option 'mode' has bad keyword 'medium'"},
    {"casemode slow", 1414, NULL},
    {"permissions {noprint nothing}", 1414, "Option 'permissions' has bad keyword 'nothing'"},
    {"count 0", 1416, "Value 0 for option 'count' is too small (minimum 1)"},
    {"count 101", 1418, "Value 101 for option 'count' is too large (maximum 100)"},
    {"count abc", 1412, "Option 'count' has bad number value 'abc'"},
    {"count -1", 1412, NULL},
    {"count {1 2}", 1404, "Option 'count' has too many values (> 1)"},
    {"count {}", 1402, "Option 'count' has too few values (< 1)"},
    {"offset -11", 1416, "Value -11 for option 'offset' is too small (minimum -10)"},
    {"levels {1 none}", 1412, NULL},
    {"ratio 1.5", 1418, "Value 1.5 for option 'ratio' is too large (maximum 1)"},
    {"width 150%", 1419, "Value 150% for option 'width' is too large (maximum 100%)"},
    {"pairs {1 2 3}", 1442, "Option 'pairs' has odd number of values"},
    {"scale 0", 1420, "Option 'scale' has bad value 0"},
    {"document 7", 1434, "Option 'document' has bad QEV document handle 7"},
    {"document -2", 1434, NULL},
    {"path {{0 0 10 0}}", 1458, NULL},
    {"path {{0 0 10}}", 1442, NULL},
    {"box {{0 0 10}}", 1442, NULL},
    {"box {{0 0 10 10 20 20}}", 1452, NULL},
    {"box {{0 0 0 10}}", 1453, "Option 'box' has bad box 'llx=0, lly=0, urx=0, ury=10' (degenerated)"},
    {"char U+D800", 1415, NULL},
    {"legacy", 1438, "Option 'legacy' not supported in this configuration"},
};

// Every case must yield NULL with the listed number; the message is compared exactly only when the
// table gives one.
TEST_F(OptParse, BadListsTable)
{
    for (const BadCase &c : bad_cases) {
        int err = 0;
        vkc_resopt *list = try_parse(core, c.text, test_defs, &err);
        // vkc_get_errmsg is read after zt::error_of has returned, so the core keeps the text of
        // the last error after the try level ends.
        EXPECT_EQ(list, nullptr) << c.text;
        EXPECT_EQ(err, c.err) << c.text << ": " << vkc_get_errmsg(core);
        if (c.message) {
            EXPECT_STREQ(vkc_get_errmsg(core), c.message) << c.text;
        }
    }
}

// With the last argument 0 a failed parse returns NULL and records its number, yet the core is not
// left in error state.
TEST_F(OptParse, SoftFailureReturnsNullWithoutRaising)
{
    // Clears any earlier number, so the 1416 checked below can only come from this call.
    vkc_init_errnum(core);
    EXPECT_EQ(vkc_parse_optionlist(core, "count 0", test_defs, 0), nullptr);
    EXPECT_EQ(vkc_get_errnum(core), 1416);
    EXPECT_EQ(vkc_in_error(core), 0);
}

// NULL, an empty string, blanks and separators alone all give a list with no options; the same
// texts fail against req_defs because "input" is VKC_OPT_REQUIRED there.
TEST_F(OptParse, EmptyListsAndRequiredOptions)
{
    int err;
    // " = \t\n" shows that '=' counts as a separator, as blanks do.
    const char *empties[] = {NULL, "", "   ", " = \t\n"};
    for (const char *t : empties) {
        vkc_resopt *list = try_parse(core, t, test_defs, &err);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(vkc_get_num_optvalues(list), 0);
        EXPECT_EQ(try_parse(core, t, req_defs, &err), nullptr);
        EXPECT_EQ(err, 1428);
        EXPECT_STREQ(vkc_get_errmsg(core), "Required option 'input' is missing");
    }
}

// In req_defs "b" is VKC_OPT_DOMINATED: given together with "a" it is dropped, but alone it is
// kept. "d" is VKC_OPT_REQUIREDIF and here must come once "c" is given, while "a" does not call
// for it.
TEST_F(OptParse, DominatedAndConditionallyRequired)
{
    int err;
    vkc_resopt *list = try_parse(core, "input x a 1 b 2", req_defs, &err);
    ASSERT_NE(list, nullptr) << vkc_get_errmsg(core);
    EXPECT_EQ(render(list, req_defs, "a"), "1");
    EXPECT_EQ(render(list, req_defs, "b"), "-"); /* dropped with warning 1436 */
    // Two entries, "input" and "a", after "b" was dropped.
    EXPECT_EQ(vkc_get_num_optvalues(list), 2);

    list = try_parse(core, "input x b 2", req_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(render(list, req_defs, "b"), "2");

    // "c" without "d" fails with the same number as a required option left out of the list.
    EXPECT_EQ(try_parse(core, "input x c 1", req_defs, &err), nullptr);
    EXPECT_EQ(err, 1428);
    EXPECT_STREQ(vkc_get_errmsg(core), "Required option 'd' is missing");
    EXPECT_NE(try_parse(core, "input x c 1 d 2", req_defs, &err), nullptr);
}

// A VKC_OPT_PDF20 row is refused with 1432 while compatibility is 170, and the message names PDF
// 1.7; at 200 the same list parses.
TEST_F(OptParse, VersionFieldAgainstCompatibility)
{
    int err;
    core->compatibility = 170;
    EXPECT_EQ(try_parse(core, "newfeature", test_defs, &err), nullptr);
    EXPECT_EQ(err, 1432);
    EXPECT_STREQ(vkc_get_errmsg(core), "Option 'newfeature' is not supported in PDF 1.7");
    core->compatibility = 200;
    EXPECT_NE(try_parse(core, "newfeature", test_defs, &err), nullptr);
}

// Three occurrences of "title" leave one entry holding the last value, so the list counts 2
// entries.
TEST_F(OptParse, LastOccurrenceKeepsOneEntry)
{
    int err;
    vkc_resopt *list = try_parse(core, "title x count 3 title y title z", test_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(vkc_get_num_optvalues(list), 2);
    EXPECT_EQ(render(list, test_defs, "title"), "z");
    /* entries are sorted by name */
    EXPECT_STREQ(list->entries[0].name, "count");
    // Sorted order puts "count" first although "title" was written first.
    EXPECT_STREQ(list->entries[1].name, "title");
}

/* ---- host-language length prefixes ---- */

TEST_F(OptParse, LengthPrefixInCharacters)
{
    int err;
    // With unicaplang set, a length prefix counts UTF-16 units: "[2]" spans the 5 bytes of the two
    // characters below.
    core->unicaplang = 1;
    /* e-acute is 1 UTF-16 unit in 2 bytes, the euro sign 1 unit in 3 bytes */
    vkc_resopt *list = try_parse(core, "title[2] {\xC3\xA9\xE2\x82\xAC} count 1", test_defs, &err);
    ASSERT_NE(list, nullptr) << vkc_get_errmsg(core);
    EXPECT_EQ(render(list, test_defs, "title"), "\xC3\xA9\xE2\x82\xAC");
    /* U+1F600 takes two UTF-16 units: a count of 1 would split it */
    EXPECT_EQ(try_parse(core, "title[1] \xF0\x9F\x98\x80", test_defs, &err), nullptr);
    // A count of 1 would end inside the two-unit pair, so the length is illegal (1466), not too
    // long.
    EXPECT_EQ(err, 1466);
    EXPECT_NE(try_parse(core, "title[2] \xF0\x9F\x98\x80", test_defs, &err), nullptr);
    // "ab" has 2 units, fewer than the 3 asked for, so the length is too long (1468).
    EXPECT_EQ(try_parse(core, "title[3] ab", test_defs, &err), nullptr);
    EXPECT_EQ(err, 1468);
    /* an internal list counts bytes */
    list = try_parse(core, "\x01title[3] \xC3\xA9x", test_defs, &err);
    // A list that starts with byte 0x01 is internal and counts bytes: "[3]" covers the 2-byte
    // character plus "x".
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(render(list, test_defs, "title"), "\xC3\xA9x");

    /* a C++ binding counts in the API text format */
    char cpp[] = "C++";
    // binding points at the local array cpp, so it is set back to NULL before the function
    // returns. With a C++ binding the prefix counts units of the API text format: in UTF-32 "[2]"
    // covers the 4-byte character plus "x", in UTF-8 exactly the 2 bytes of its character.
    core->binding = cpp;
    core->apitextformat = VKC_TF_UTF32;
    list = try_parse(core, "title[2] \xF0\x9F\x98\x80x", test_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(render(list, test_defs, "title"), "\xF0\x9F\x98\x80x");
    core->apitextformat = VKC_TF_UTF8;
    list = try_parse(core, "title[2] \xC3\xA9", test_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(render(list, test_defs, "title"), "\xC3\xA9");
    /* contradictory settings are an option error, not an internal one */
    core->apitextformat = VKC_TF_UNDEFINED;
    // A C++ binding with no text format, or a UTF-8 format without a binding, is refused as an
    // option error, 1438.
    EXPECT_EQ(try_parse(core, "title[2] ab", test_defs, &err), nullptr);
    EXPECT_EQ(err, 1438);
    core->binding = NULL;
    core->apitextformat = VKC_TF_UTF8;
    EXPECT_EQ(try_parse(core, "title[2] ab", test_defs, &err), nullptr);
    EXPECT_EQ(err, 1438);
    // Restores the settings this test changed before TearDown runs.
    core->apitextformat = VKC_TF_UNDEFINED;
    core->unicaplang = 0;
}

// A list starting with the three-byte UTF-8 mark sets VKC_OPTL_UTF8; vkc_get_opt_utf8string then
// gives the value with those bytes in front and vkc_is_lastopt_utf8 reports 1. A plain list gives
// the bare value and 0.
TEST_F(OptParse, Utf8ListMarksStrings)
{
    int err;
    vkc_resopt *list = try_parse(core, "\xEF\xBB\xBF title abc", test_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list->flags & VKC_OPTL_UTF8, 0u);
    char *s = vkc_get_opt_utf8string("title", list, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "\xEF\xBB\xBF" "abc");
    EXPECT_EQ(vkc_is_lastopt_utf8(list), 1);

    list = try_parse(core, "title abc", test_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(vkc_get_opt_utf8string("title", list, 0), "abc");
    EXPECT_EQ(vkc_is_lastopt_utf8(list), 0);
}

/* ---- handles ---- */

TEST_F(OptParse, HandlesThroughCallback)
{
    int err;
    vkc_resopt *list = try_parse(core, "document 1", test_defs, &err);
    ASSERT_NE(list, nullptr);
    // Without hastobepos the callback receives the handle exactly as written.
    EXPECT_EQ(g_handles.lastvalue, 1);
    EXPECT_EQ(g_handles.lasttype, VKC_OT_DOCUMENTHANDLE);

    /* hastobepos: handles are written one higher than stored */
    core->hastobepos = 1;
    list = try_parse(core, "document 1", test_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(render(list, test_defs, "document"), "0");
    EXPECT_EQ(g_handles.lastvalue, 0);
    list = try_parse(core, "document 0", test_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(render(list, test_defs, "document"), "-1"); /* "none", whatever the callback says */
    EXPECT_EQ(try_parse(core, "document 4", test_defs, &err), nullptr);
    EXPECT_EQ(err, 1434);
    /* string handles are not shifted */
    list = try_parse(core, "strhandle 1", test_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(render(list, test_defs, "strhandle"), "1");
    // The string handle went through the callback with its own type and kept its value of 1.
    EXPECT_EQ(g_handles.lasttype, VKC_OT_STRINGHANDLE);
    core->hastobepos = 0;

    /* without a callback no handle is accepted */
    core->handlecheck = NULL;
    // With no callback every real document handle fails with 1434, but -1 is still accepted.
    EXPECT_EQ(try_parse(core, "document 1", test_defs, &err), nullptr);
    EXPECT_EQ(err, 1434);
    list = try_parse(core, "document -1", test_defs, &err);
    EXPECT_NE(list, nullptr);
    // The name of a handle type, as used in the 1434 message "bad QEV document handle 7"; a type
    // that has no name gives NULL.
    EXPECT_STREQ(vkc_get_handletype(VKC_OT_DOCUMENTHANDLE), "QEV document");
    EXPECT_EQ(vkc_get_handletype(9), nullptr);
}

/* ---- retrieval ---- */

TEST_F(OptParse, RetrievalAndLastOption)
{
    int err;
    vkc_resopt *list = try_parse(core, "title {a b} words {x y} width {50% 2r} count 7", test_defs,
                                 &err);
    ASSERT_NE(list, nullptr);

    // 101 bytes fit title's 100-byte maximum plus the terminator. For a single-valued string the
    // destination is a character buffer, while for words, which takes up to 10 values, it is an
    // array of char pointers.
    char buf[101];
    EXPECT_EQ(vkc_get_optvalues("title", list, buf, NULL), 1);
    EXPECT_STREQ(buf, "a b");

    char *words[10];
    EXPECT_EQ(vkc_get_optvalues("words", list, words, NULL), 2);
    EXPECT_STREQ(words[0], "x");
    EXPECT_STREQ(words[1], "y");

    // Four slots, as width takes at most four values.
    double w[4];
    EXPECT_EQ(vkc_get_optvalues("width", list, w, NULL), 2);
    EXPECT_DOUBLE_EQ(w[0], 0.5);
    // Percent and relative marks are queried by value position: the first value was written "50%",
    // the second "2r"; position 256 lies beyond the values and gives 0.
    EXPECT_EQ(vkc_is_lastopt_percent(list, 0), 1);
    EXPECT_EQ(vkc_is_lastopt_percent(list, 1), 0);
    EXPECT_EQ(vkc_is_lastopt_relative(list, 1), 1);
    EXPECT_EQ(vkc_is_lastopt_percent(list, 256), 0);

    /* not given: 0, destination untouched, last option unchanged */
    int v = 42;
    // An option not given returns 0, leaves v at 42 and keeps width as the last option, as the
    // next check shows.
    EXPECT_EQ(vkc_get_optvalues("offset", list, &v, NULL), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(vkc_is_lastopt_relative(list, 1), 1);

    EXPECT_EQ(vkc_get_optvalues("count", list, &v, NULL), 1);
    EXPECT_EQ(v, 7);
    // count became the last option at the call above.
    EXPECT_EQ(vkc_save_lastopt(list, 2), nullptr); /* not a string */
    EXPECT_EQ(vkc_save_lastopt(list, 3), nullptr);
    // A NULL list gives 0.
    EXPECT_EQ(vkc_get_optvalues("title", NULL, buf, NULL), 0);
}

// vkc_get_boolean_bit returns 1 when "copy" was given and then sets the mask 4 in target if its
// value is true: 1|4 = 5. A false value left the old bits alone here (1 stays 1); when "copy" is
// not given it returns 0 and target is not touched.
TEST_F(OptParse, BooleanBits)
{
    int err;
    int target = 1;
    vkc_resopt *list = try_parse(core, "copy", test_defs, &err);
    EXPECT_EQ(vkc_get_boolean_bit("copy", list, &target, 4), 1);
    EXPECT_EQ(target, 5);
    list = try_parse(core, "nocopy", test_defs, &err);
    target = 1;
    EXPECT_EQ(vkc_get_boolean_bit("copy", list, &target, 4), 1);
    EXPECT_EQ(target, 1);
    list = try_parse(core, "title x", test_defs, &err);
    target = 1;
    EXPECT_EQ(vkc_get_boolean_bit("copy", list, &target, 4), 0);
    EXPECT_EQ(target, 1);
}

TEST_F(OptParse, SpecialAndRawText)
{
    int err;
    // With VKC_OPT_KEEPRAW the written text is kept, double blank included.
    vkc_resopt *list = try_parse(core, "raw {1  2}", test_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(vkc_has_special_options(list), 0);
    // Makes "raw" the last option, which vkc_save_lastopt acts on.
    EXPECT_EQ(vkc_get_optvalues("raw", list, NULL, NULL), 2);
    char *raw = (char *) vkc_save_lastopt(list, 4);
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(raw, "1  2");
    // The handed-over text outlives the cleanup of the list and is then freed with vkc_free;
    // without that, TearDown's live count would not be zero.
    vkc_cleanup_optionlist(core, list); /* the raw text now belongs to us */
    EXPECT_STREQ(raw, "1  2");
    vkc_free(core, raw);

    list = try_parse(core, "special", test_defs, &err);
    // A list holding a VKC_OPT_SPECIAL option reports 1.
    EXPECT_EQ(vkc_has_special_options(list), 1);
}

/* A stored value longer than the option's maximum (as a conversion to
 * UTF-8 can make it) is copied only up to the maximum. */
TEST_F(OptParse, StringCopyHonoursTheBound)
{
    int err;
    vkc_resopt *list = try_parse(core, "token abc", test_defs, &err);
    ASSERT_NE(list, nullptr);
    // token is the only option, so entries[0] is its row.
    ASSERT_EQ(list->count, 1);
    char **values = (char **) list->entries[0].values;
    // The stored string is freed before it is replaced, which keeps the allocation count balanced
    // for TearDown.
    vkc_free(core, values[0]);
    values[0] = vkc_strdup(core, "abcdefghijklmnop"); /* 16 bytes, maximum 8 */

    // 9 bytes take token's 8-byte maximum plus the terminator; 4 more bytes preset to 'X' show any
    // write past that point. buf[9] still being 'X' proves at most 9 bytes were written.
    char buf[9 + 4];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(vkc_get_optvalues("token", list, buf, NULL), 1);
    EXPECT_STREQ(buf, "abcdefgh");
    EXPECT_EQ(buf[9], 'X');

    /* a converted name longer than the maximum is refused, never stored */
    list = try_parse(core, "name {\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9}", test_defs, &err);
    // Either outcome is accepted: if the converted name exceeds 10 bytes the parse fails with
    // 1424; if it was stored, the copy must fit 10 bytes plus the terminator and leave name[11]
    // untouched.
    if (list != NULL) {
        char name[11 + 4];
        memset(name, 'X', sizeof name);
        vkc_get_optvalues("name", list, name, NULL);
        EXPECT_LE(strlen(name), 10u);
        EXPECT_EQ(name[11], 'X');
    } else {
        EXPECT_EQ(err, 1424);
    }
}

/* ---- lifetime ---- */

TEST_F(OptParse, ListsDieWithTheApiCall)
{
    int err;
    /* one call to settle the temporary-memory table */
    try_parse(core, "title x", test_defs, &err);
    vkc_exit_api_logg_impl(core, 1, NULL);
    // Baseline taken after a first call, so one-time growth of the temporary-memory table is not
    // counted in it.
    long base = alloc.live;

    ASSERT_EQ(vkc_enter_api(core, "ZORV_test"), 1);
    vkc_resopt *list = try_parse(core, "title {a b} words {x y z} path {{0 0 1 0 1 1}}", test_defs,
                                 &err);
    ASSERT_NE(list, nullptr);
    // The parsed list's allocations are counted while the call lasts.
    EXPECT_GT(alloc.live, base);
    /* a hand-over survives the call */
    EXPECT_EQ(vkc_get_optvalues("words", list, NULL, NULL), 3);
    // Hands the words array over; it is no longer the call's temporary memory.
    char **words = (char **) vkc_save_lastopt(list, 1);
    /* a failed parse leaves nothing behind either */
    EXPECT_EQ(try_parse(core, "title x count 0", test_defs, &err), nullptr);
    // Leaving the call frees the list and whatever the failed parse allocated; only the hand-over
    // remains, 1 array + 3 strings = base + 4.
    vkc_exit_api_logg_impl(core, 1, NULL);
    EXPECT_EQ(alloc.live, base + 4); /* the array and its three strings */
    EXPECT_STREQ(words[2], "z");
    // Frees the array and its 3 strings together, bringing the count back to base.
    vkc_cleanup_optstringlist(core, words, 3);
    EXPECT_EQ(alloc.live, base);

    /* early cleanup */
    ASSERT_EQ(vkc_enter_api(core, "ZORV_test"), 1);
    list = try_parse(core, "title x", test_defs, &err);
    // Early cleanup frees the list at once, inside the call.
    vkc_cleanup_optionlist(core, list);
    EXPECT_EQ(alloc.live, base);
    char *copy;
    list = try_parse(core, "title x", test_defs, &err);
    vkc_get_optvalues("title", list, NULL, NULL);
    // The handed-over string is freed by the test with vkc_free; the list itself goes when
    // TearDown leaves the call.
    copy = (char *) vkc_save_lastopt(list, 8);
    EXPECT_STREQ(copy, "x");
    vkc_free(core, copy);
}

/* ---- secrets ---- */

struct MaskCase {
    // A list parsed against test_defs.
    const char *text;
    // The exact rendering vkc_mask_optionlist must give.
    const char *masked;
};

// A secret value becomes "****" whatever its length or braces, and its length prefix is dropped
// ("password[6] secret copy" gives "password **** copy"). After an unknown name such as "pasword"
// everything is hidden, since its value may be a secret. A value sent to the wrong option stays
// hidden too: "title password=x" gives "title ****=****".
const MaskCase mask_cases[] = {
    {"password=secret", "password=****"},
    {"password secret title x", "password **** title x"},
    {"title {a b} password {s e c} copy", "title {a b} password **** copy"},
    {"credentials={username=u password=p} count 3", "credentials=**** count 3"},
    {"password[6] secret copy", "password **** copy"},
    {"password[6] {secret} copy", "password **** copy"},
    {"PassWord=x", "PassWord=****"},
    {"pin 1234 nocopy", "pin **** nocopy"},
    {"pasword=secret", "pasword=****"},            /* an unknown name hides the rest */
    {"password=my secret pass title x", "password=**** ****"},
    {"count 1 bogus 2", "count 1 bogus ****"},
    {"password {s} bogus 2", "password **** bogus ****"}, /* braces end the secret */
    {"password s bogus 2", "password **** ****"},  /* "bogus" may be the secret's next word */
    {"password[1] sx bogus", "password ********"}, /* "x" follows the value */
    {"title {password=x} bogus 2", "title **** ****"},
    {"count 1 bog[us", "count 1 bog[us"},
    {"title {abc password=x} count 1", "title **** count 1"}, /* brace closed too late */
    {"title password=x", "title ****=****"},
    {"title {abc password=x", "title ****"},       /* syntax lost: the rest is hidden */
    {"title[99] password=x", "title[99] ****"},
    {"copy password x", "copy password ****"},
    {"\xEF\xBB\xBFpassword x", "\xEF\xBB\xBFpassword ****"},
    {"count 1", "count 1"},
    {"", ""},
};

TEST_F(OptParse, MaskedRendering)
{
    for (const MaskCase &c : mask_cases) {
        // Nothing here frees m; the zero-live check in TearDown covers it.
        const char *m = vkc_mask_optionlist(core, c.text, test_defs);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m, c.masked) << c.text;
    }
    const char *t = "title secret";
    // With no secret row nothing is masked and the very input pointer comes back.
    EXPECT_EQ(vkc_mask_optionlist(core, t, plain_defs), t);
    EXPECT_EQ(vkc_mask_optionlist(core, NULL, test_defs), nullptr);
    // Reports whether any row of the table carries VKC_OPT_SECRET.
    EXPECT_EQ(vkc_optdefs_have_secret(test_defs), 1);
    EXPECT_EQ(vkc_optdefs_have_secret(plain_defs), 0);
}

// Each list fails, and its message must show "****" where a value appears and never the fragments
// "12" or "abc" of the secret.
TEST_F(OptParse, SecretsStayOutOfMessages)
{
    const char *lists[] = {"pin {12 34}",        "pin 123",           "pin 123456789",
                           "password {abc",      "password[3] {abcd}", "pin {abc}}",
                           "password=my abc 12", "pin 1234 12[x] 1",   "pin 1234 abc[2"};
    for (const char *t : lists) {
        int err;
        EXPECT_EQ(try_parse(core, t, test_defs, &err), nullptr) << t;
        const char *msg = vkc_get_errmsg(core);
        EXPECT_EQ(strstr(msg, "12"), nullptr) << msg;
        EXPECT_EQ(strstr(msg, "abc"), nullptr) << msg;
        EXPECT_NE(strstr(msg, "****"), nullptr) << msg;
    }
    /* the value itself parses normally */
    int err;
    // Masking touches only messages and renderings; valid secret values are stored as written.
    vkc_resopt *list = try_parse(core, "pin 1234 password {a b}", test_defs, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(render(list, test_defs, "pin"), "1234");
    EXPECT_EQ(render(list, test_defs, "password"), "a b");
}

/* Only secrets are hidden: beside a secret, a misspelt name, a bad keyword
 * or a bad number is still named in the message. */
TEST_F(OptParse, MessagesNameWhatIsNotSecret)
{
    struct {
        const char *text, *msg;
    } cases[] = {
        {"password {abc} bogus 2", "Unknown option 'bogus'"},
        {"bogus 2 password {abc}", "Unknown option 'bogus'"},
        {"pin {1234} permissions {noprint nocopyy}", "'nocopyy'"},
        {"password=abc permissions {noprint nocopyy}", "'nocopyy'"},
        {"credentials={user=u password=p} count 500", "500"},
        {"password {abc} bog[us 1", "'bog[us'"},
        /* a word that may go on from a secret written without braces */
        {"password=abc bogus 2", "Unknown option '****'"},
        {"title password=abc", "Unknown option '****'"},
    };
    // Each message must name the non-secret item it blames and never hold "abc" or "1234". The
    // last two cases show '****' because the word may go on from a secret written without braces.
    for (const auto &c : cases) {
        int err;
        EXPECT_EQ(try_parse(core, c.text, test_defs, &err), nullptr) << c.text;
        const char *msg = vkc_get_errmsg(core);
        EXPECT_NE(strstr(msg, c.msg), nullptr) << c.text << ": " << msg;
        EXPECT_EQ(strstr(msg, "abc"), nullptr) << msg;
        EXPECT_EQ(strstr(msg, "1234"), nullptr) << msg;
    }
}

/* The keywords of a secret row (a nested list switched off with "none")
 * are no secret: such a value is shown and a misspelt name after it is
 * named; after any other value written without braces it stays hidden. */
TEST_F(OptParse, KeywordOfASecretRowIsNoSecret)
{
    // "none" is the only keyword of the secret sublist row.
    static const vkc_keylist off_keys[] = {{"none", 0}, {NULL, 0}};
    static const vkc_optdef defs[] = {
        {"title", VKC_OT_STRING, 0, 1, 1, 0, 100, NULL},
        {"sublist", VKC_OT_STRING, VKC_OPT_SECRET, 1, 1, 0, 1000, off_keys},
        {NULL, 0, 0, 0, 0, 0, 0, NULL},
    };
    struct {
        const char *text, *msg, *shown;
    } cases[] = {
        {"sublist=none bogus=1", "Unknown option 'bogus'", "sublist=none bogus=****"},
        {"sublist=NONE bogus", "Unknown option 'bogus'", "sublist=NONE bogus"},
        {"sublist={a=b} bogus", "Unknown option 'bogus'", "sublist=**** bogus"},
        {"sublist=nonex bogus", "Unknown option '****'", "sublist=**** ****"},
        {"sublist=no ne", "Unknown option '****'", "sublist=**** ****"},
    };
    // Each case fails with 1400 and must match both the message and the masked rendering exactly.
    // "NONE" matches the keyword case-insensitively, while "nonex" and "no ne" are not the
    // keyword, so the following word stays hidden.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int err;
        EXPECT_EQ(try_parse(core, c.text, defs, &err), nullptr);
        EXPECT_EQ(err, 1400);
        EXPECT_STREQ(vkc_get_errmsg(core), c.msg);
        EXPECT_STREQ(vkc_mask_optionlist(core, c.text, defs), c.shown);
    }
    // After the keyword value the rest shows; after any other unbraced value only that value is
    // masked here, as a known name follows it.
    EXPECT_STREQ(vkc_mask_optionlist(core, "sublist=none title=x", defs), "sublist=none title=x");
    EXPECT_STREQ(vkc_mask_optionlist(core, "sublist=abc title=x", defs), "sublist=**** title=x");
}

/* A list that is a secret as a whole (the value of a secret sub-list row):
 * a misspelt name is named only after a braced value or a value of a
 * keyword, number or boolean option; anywhere else (first in the list,
 * after a string written without braces or a boolean without value) it
 * may be a misplaced secret.
 * Errors that show values show none of them; names of rows are shown. */
TEST_F(OptParse, SecretListNamesOnlyWhatCannotBeSecret)
{
    struct {
        const char *text;
        int err;
        const char *msg;
    } cases[] = {
        {"s3cret", 1400, "Unknown option '****'"},
        {"title=x s3cret", 1400, "Unknown option '****'"},
        {"title={x} bogus", 1400, "Unknown option 'bogus'"},
        {"mode=fast bogus", 1400, "Unknown option 'bogus'"},
        {"count=5 bogus", 1400, "Unknown option 'bogus'"},
        {"copy s3cret", 1400, "Unknown option '****'"},
        {"copy=true bogus", 1400, "Unknown option 'bogus'"},
        {"password=s3 cret", 1400, "Unknown option '****'"},
        {"password={s3cret} bogus", 1400, "Unknown option 'bogus'"},
        {"title", 1406, "Option 'title' doesn't have any value"},
        {"mode=s3cret", 1414, "'****'"},
        {"count=s3cret", 1412, "'****'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // vkc_parse_secret_optionlist treats the whole text as a secret list; zt::error_of catches
        // what it raises.
        int err = zt::error_of(core, [&] { vkc_parse_secret_optionlist(core, c.text, test_defs); });
        EXPECT_EQ(err, c.err) << vkc_get_errmsg(core);
        EXPECT_NE(strstr(vkc_get_errmsg(core), c.msg), nullptr) << vkc_get_errmsg(core);
        // No message may hold the fragment "s3" of the secret words.
        EXPECT_EQ(strstr(vkc_get_errmsg(core), "s3"), nullptr) << vkc_get_errmsg(core);
    }
    vkc_resopt *list = NULL;
    // A valid secret list parses and its values read back normally.
    EXPECT_EQ(zt::error_of(core, [&] { list = vkc_parse_secret_optionlist(core, "title=x count=5", test_defs); }), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(render(list, test_defs, "count"), "5");
}

/* The log shows option lists and values with secrets masked. */
TEST_F(OptParse, LogLinesMaskSecrets)
{
    char path[] = "/tmp/vkx_optparse_logXXXXXX";
    // mkstemp creates and opens a unique file from the template; it is closed at once so the
    // logger can open it by name.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Braces keep the path as one value even if it holds blanks or '='.
    std::string opts = std::string("filename={") + path + "} classes={optlist=5 api=1}";
    // zt::raised gives a nonzero result if setting the log options raised.
    ASSERT_EQ(zt::raised(core, [&] { vkc_set_logg_options(core, opts.c_str()); }), 0) << vkc_get_errmsg(core);

    int err;
    vkc_resopt *list = try_parse(core, "title visible password s3cr3t pin 4711 "
                                       "credentials={user=u password=p4ss}",
                                 test_defs, &err);
    ASSERT_NE(list, nullptr) << vkc_get_errmsg(core);
    // A failing parse is also logged; its value "47 11" must not appear.
    EXPECT_EQ(try_parse(core, "pin {47 11}", test_defs, &err), nullptr);
    // Leaves the call and deletes the logger before the file is read, then enters again so
    // TearDown's exit has a call to leave.
    vkc_exit_api_logg_impl(core, 1, NULL);
    vkc_delete_logg(core);
    ASSERT_EQ(vkc_enter_api(core, "ZORV_test"), 1);

    FILE *fp = fopen(path, "rb");
    ASSERT_NE(fp, nullptr);
    std::string log;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) log.append(buf, n);
    fclose(fp);
    remove(path);

    // Skips when the log holds no option list lines, as then nothing could show a leak.
    if (log.find("Option list") == std::string::npos) GTEST_SKIP() << "optlist logging not active";
    EXPECT_NE(log.find("visible"), std::string::npos);
    EXPECT_NE(log.find("password ****"), std::string::npos) << log;
    // The line the log writes for the first value of a secret option.
    EXPECT_NE(log.find("Value 1: {****}"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    EXPECT_EQ(log.find("4711"), std::string::npos) << log;
    EXPECT_EQ(log.find("47 11"), std::string::npos) << log;
    EXPECT_EQ(log.find("p4ss"), std::string::npos) << log;
}

/* Property over generated lists: a secret never shows in the masked
 * rendering or in a message, whatever the syntax around it; nothing the
 * parser does with such lists leaks memory or crashes. */
TEST_F(OptParse, GeneratedListsNeverLeakSecrets)
{
    // Syntax fragments mixed with option names; SECRET is listed three times to make it come up
    // more often.
    static const char *const pieces[] = {
        "title", "copy", "nocopy", "count", "pin", "password", "credentials", "words",
        "{", "}", "\\", "\\{", " ", "=", "[3]", "[x]", "[", "]", "1", "true", "zz",
        "{user=u password=", "SECRET", "SECRET", "SECRET"};
    const int npieces = (int) (sizeof pieces / sizeof pieces[0]);
    // A fixed seed makes every run generate the same 3000 lists, so a failure can be reproduced.
    unsigned seed = 12345;
    for (int iter = 0; iter < 3000; iter++) {
        std::string text;
        // A linear congruential step; bits from 16 up are used, giving 1 to 12 pieces per list.
        int n = 1 + (int) ((seed = seed * 1103515245u + 12345u) >> 16) % 12;
        for (int k = 0; k < n; k++) {
            seed = seed * 1103515245u + 12345u;
            const char *p = pieces[(seed >> 16) % npieces];
            /* SECRET only as the value of a secret option */
            if (strcmp(p, "SECRET") == 0) {
                // Bit 0x100 picks the braced pin form or the unbraced password form. SECRET
                // appears nowhere else, so any "SECRET" in the output is a leak.
                text += (seed & 0x100) ? " pin {SECRET} " : " password=SECRET ";
                continue;
            }
            text += p;
            if (seed & 0x200) text += " ";
        }
        const char *m = vkc_mask_optionlist(core, text.c_str(), test_defs);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(strstr(m, "SECRET"), nullptr) << text << " -> " << m;
        // "ECRE" also catches a partial leak that kept only some of the characters.
        EXPECT_EQ(strstr(m, "ECRE"), nullptr) << text << " -> " << m;
        int err;
        // Only a failed parse leaves a message to check.
        if (try_parse(core, text.c_str(), test_defs, &err) == NULL) {
            EXPECT_EQ(strstr(vkc_get_errmsg(core), "ECRE"), nullptr) << text;
        }
        // Every 100 lists the API call is left and entered again, which releases the lists and
        // masked texts of the call so they do not pile up over 3000 iterations.
        if (iter % 100 == 99) {
            vkc_exit_api_logg_impl(core, 1, NULL);
            ASSERT_EQ(vkc_enter_api(core, "ZORV_test"), 1);
        }
    }
}

} // namespace
