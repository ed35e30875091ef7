/* Page contents that fail while they are read or closed: a DCT-encoded
 * part whose image data is complete but whose end marker is missing
 * (libjpeg fails when the decoder is finished, i.e. when the part is
 * closed), alone or followed by another part, asked for as contents, as
 * emptiness and through the page's resource lists.  Each question gives
 * the decoder's error and frees everything once (the sanitizer build
 * checks the second half). */
#include "query/qex_krux_fixture.h"

#include <stdio.h>
#include <jpeglib.h>

namespace {

/* An 8x8 black grey-scale JPEG (every decoded sample is 0, white space to
 * the page-contents reader) whose final EOI marker is replaced by zeros. */
std::string jpeg_without_eoi()
{
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr err;
    unsigned char *buf = NULL;
    unsigned long size = 0;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = 8;
    c.image_height = 8;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    unsigned char row[8] = {0};
    JSAMPROW rows[1] = {row};
    while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, rows, 1);
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string j((const char *) buf, size);
    free(buf);
    if (j.size() >= 2 && (unsigned char) j[j.size() - 2] == 0xFF && (unsigned char) j[j.size() - 1] == 0xD9)
        j.resize(j.size() - 2);
    /* bytes the entropy decoder need not read: the image completes, and
     * only finishing looks for the missing marker */
    return j + std::string(64, '\0');
}

/* One page whose /Contents is the given value; object 4 the JPEG part,
 * object 5 a plain part. */
std::string page_with(const std::string &contents)
{
    zt::Pdf p;
    p.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    p.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /Font << /F1 6 0 R >> >> "
             "/Contents " + contents + " >>");
    p.stream(4, " /Filter /DCTDecode", jpeg_without_eoi());
    p.stream(5, "", "BT /F1 9 Tf ET");
    p.obj(6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    p.finish_table();
    return p.data;
}

class KruxContents : public KruxTest {};

TEST_F(KruxContents, PartThatFailsWhenClosed)
{
    const char *const contents[] = {"4 0 R", "[4 0 R]", "[4 0 R 5 0 R]", "[5 0 R 4 0 R]"};
    for (const char *c : contents) {
        SCOPED_TRACE(c);
        ASSERT_EQ(reload(page_with(c)), 0);
        EXPECT_EQ(stream("pages[0]/contents"), "<error 4392>");
        EXPECT_EQ(str("pages[0]/isempty"), "<error 4392>");
        EXPECT_EQ(str("pages[0]/isempty"), "<error 4392>");
        EXPECT_EQ(stream("pages[0]/contents"), "<error 4392>");
        /* the content parser may stop before the end, where the part is
         * abandoned rather than finished */
        num("length:pages[0]/fonts");
        EXPECT_TRUE(err == 0 || err == 4392) << err;
        /* the context goes on answering */
        EXPECT_EQ(num("pages[0]/width"), 10);
    }
}

}  // namespace
