/* Tests of the core's character-class table: each class against its
 * definition over all 256 byte values, and ASCII-only case folding. */
#include <gtest/gtest.h>

#include <string.h>

#include "vkc.h"

namespace {

// Builds the expected mask for each byte from plain range checks and requires the table entry to
// equal it exactly, so an extra bit fails as surely as a missing one; bytes 128 to 255 expect
// zero.
TEST(CtypeTest, ClassesMatchTheirDefinitions)
{
    for (int b = 0; b < 256; b++) {
        SCOPED_TRACE(b);
        unsigned m = 0;
        if (b >= 'a' && b <= 'z') m |= VKC_CT_LOWER;
        if (b >= 'A' && b <= 'Z') m |= VKC_CT_UPPER;
        if (b >= '0' && b <= '9') m |= VKC_CT_DIGIT;
        if ((b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
            (b >= 0x7B && b <= 0x7E))
            m |= VKC_CT_PUNCT;
        if (b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r' || b == ' ')
            m |= VKC_CT_SPACE;
        if (b == ' ') m |= VKC_CT_BLANK;
        if (b >= '0' && b <= '7') m |= VKC_CT_ODIGIT;
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f'))
            m |= VKC_CT_XDIGIT;
        // The b != 0 guard is needed because strchr matches the terminating NUL when given zero,
        // which would wrongly place byte 0 in these classes.
        if (b != 0 && strchr("%()/<>[]{}", b)) m |= VKC_CT_DELIM;
        if (b != 0 && strchr("+-.0123456789", b)) m |= VKC_CT_NUMCHAR;
        // Unlike the C space class, this set includes NUL and leaves out vertical tab.
        if (b == 0 || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ')
            m |= VKC_CT_PDFSPACE;
        EXPECT_EQ(vkc_ctype[b], m);
    }
}

TEST(CtypeTest, PredicatesAndFolding)
{
    EXPECT_TRUE(vkc_isdelim('/'));
    EXPECT_FALSE(vkc_isdelim('#'));
    // PDF and C whitespace differ on exactly these two bytes.
    EXPECT_TRUE(vkc_ispdfspace('\0'));
    EXPECT_FALSE(vkc_ispdfspace('\v'));
    EXPECT_TRUE(vkc_isspace('\v'));
    EXPECT_TRUE(vkc_isnumchar('.'));
    EXPECT_TRUE(vkc_isxdigit('f'));
    EXPECT_FALSE(vkc_isxdigit('g'));
    EXPECT_TRUE(vkc_isodigit('7'));
    EXPECT_FALSE(vkc_isodigit('8'));
    EXPECT_TRUE(vkc_isprint(' '));
    EXPECT_FALSE(vkc_isprint('\x7f'));
    /* Signed chars of high bytes index the table safely and have no class. */
    char hi = (char)0xE9;
    // As a signed char 0xE9 is negative; these expectations require it to be read as byte 0xE9,
    // classless and unchanged by folding.
    EXPECT_FALSE(vkc_isalpha(hi));
    EXPECT_EQ(vkc_tolower(hi), 0xE9);
    EXPECT_EQ(vkc_toupper((char)0xE9), 0xE9);
    EXPECT_EQ(vkc_tolower('Q'), 'q');
    EXPECT_EQ(vkc_toupper('q'), 'Q');
    // '[' and '@' sit just past 'Z' and before 'A', so folding must leave them alone.
    EXPECT_EQ(vkc_toupper('['), '[');
    EXPECT_EQ(vkc_tolower('@'), '@');
}

}  // namespace
