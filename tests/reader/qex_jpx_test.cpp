/* Tests of the JPEG 2000 size limits: codestreams whose SIZ marker declares
 * more samples or more tiles times components than the reader decodes are
 * refused (4399) before OpenJPEG reads the header, quickly and for raw
 * codestreams and JP2 files alike, on the decoding road and on the road of
 * the header facts; images within the limits reach OpenJPEG. */
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "reader/qev_fixture.h"

namespace {

struct Comp {
    int ssiz, dx, dy;
};

void be32(std::string &s, uint32_t v)
{
    for (int k = 3; k >= 0; k--) s += (char) ((v >> (8 * k)) & 0xFF);
}

/* SOC and a SIZ marker, nothing after it. */
std::string codestream(uint32_t x1, uint32_t y1, uint32_t tdx, uint32_t tdy,
                       const std::vector<Comp> &comps, uint32_t x0 = 0, uint32_t y0 = 0)
{
    std::string s = "\xFF\x4F\xFF\x51";
    int lsiz = 38 + 3 * (int) comps.size();
    s += (char) (lsiz >> 8);
    s += (char) (lsiz & 0xFF);
    s += std::string("\x00\x00", 2);
    be32(s, x1);
    be32(s, y1);
    be32(s, x0);
    be32(s, y0);
    be32(s, tdx);
    be32(s, tdy);
    be32(s, 0);
    be32(s, 0);
    s += (char) (comps.size() >> 8);
    s += (char) (comps.size() & 0xFF);
    for (const Comp &c : comps) {
        s += (char) c.ssiz;
        s += (char) c.dx;
        s += (char) c.dy;
    }
    return s;
}

/* A whole codestream: SIZ as above, COD (no wavelet levels), QCD, one
 * empty tile and EOC. */
std::string complete(uint32_t x1, uint32_t y1, const std::vector<Comp> &comps)
{
    std::string s = codestream(x1, y1, x1, y1, comps);
    s += std::string("\xFF\x52\x00\x0C\x00\x00\x00\x01\x00\x00\x04\x04\x00\x01", 14);
    s += std::string("\xFF\x5C\x00\x04\x40\x40", 6);
    s += std::string("\xFF\x90\x00\x0A\x00\x00\x00\x00\x00\x0E\x00\x01", 12);
    s += std::string("\xFF\x93\xFF\xD9", 4);
    return s;
}

/* The codestream in a JP2 file: signature, file type and jp2c boxes. */
std::string jp2(const std::string &cs)
{
    std::string s("\x00\x00\x00\x0CjP  \r\n\x87\n", 12);
    s += std::string("\x00\x00\x00\x14" "ftypjp2 \x00\x00\x00\x00jp2 ", 20);
    be32(s, (uint32_t) (8 + cs.size()));
    s += "jp2c" + cs;
    return s;
}

class JpxLimitTest : public QevTest {
  protected:
    /* Opens object 4 decoded: the error number and message, and the
     * processor time taken. */
    int decode(std::string *msg, double *seconds)
    {
        qev_istr *volatile s = NULL;
        vkc_init_errnum(core);
        int err = 0;
        *seconds = zt::cpu_seconds([&] {
            err = QT_ERRNUM(core, {
                qev_src_goto_obj(q, 4);
                s = qev_istr_open(q, 0);
            });
        });
        *msg = err != 0 ? vkc_get_errmsg(core) : "";
        if (s != NULL) QT_ERRNUM(core, qev_istr_close(s));
        return err;
    }
    /* The header facts of object 4: the error number (the call records it
     * and returns NULL). */
    int header()
    {
        qev_istr *volatile s = NULL;
        qev_jpx *volatile j = NULL;
        vkc_init_errnum(core);
        int err = QT_ERRNUM(core, {
            qev_src_goto_obj(q, 4);
            s = qev_istr_open(q, QEV_ISTR_STOP_BEFORE);
            j = qev_jpx_opj_stream_create(q, s, NULL, NULL);
        });
        if (err == 0 && j == NULL) err = vkc_get_errnum(core);
        if (j != NULL) qev_jpx_opj_stream_delete(q, j);
        if (s != NULL) QT_ERRNUM(core, qev_istr_close(s));
        return err;
    }
};

TEST_F(JpxLimitTest, OversizedImagesAndTileGridsAreRefusedBeforeDecoding)
{
    const std::vector<Comp> rgb = {{7, 1, 1}, {7, 1, 1}, {7, 1, 1}};
    const std::vector<Comp> gray = {{7, 1, 1}};
    struct Row {
        const char *what;
        std::string data;
        bool refused;
    } rows[] = {
        /* the fuzz finding: 16777266 x 396 in 54828 tiles of 3 components */
        {"wide image in many tiles",
         codestream(0x01000032, 396, 306, 396, {{7, 1, 7}, {1, 1, 7}, {1, 1, 1}}), true},
        {"65536 one-pixel tiles", codestream(256, 256, 1, 1, gray), true},
        {"6000 tiles of 3 components", codestream(6000, 1, 1, 1, rgb), true},
        {"2^28 + 1 samples", codestream(16385, 16384, 16385, 16384, gray), true},
        {"2^28 + 1 samples subsampled", codestream(32770, 16384, 32770, 16384, {{7, 2, 1}}), true},
        {"the same in a JP2 file", jp2(codestream(0x01000032, 396, 306, 396, rgb)), true},
        {"2^28 samples", codestream(16384, 16384, 16384, 16384, gray), false},
        {"4096 tiles", codestream(64, 64, 1, 1, gray), false},
        {"4097 tiles", codestream(4097, 1, 1, 1, gray), true},
        {"1366 tiles of 3 components", codestream(1366, 1, 1, 1, rgb), true},
        {"image offset inside the grid", codestream(1000, 1000, 1000, 1000, rgb, 990, 990), false},
        {"small image", codestream(64, 64, 64, 64, rgb), false},
        {"small image in a JP2 file", jp2(codestream(64, 64, 64, 64, rgb)), false},
        /* a readable header: the size is weighed against what the stream
         * may deliver (its output cap from the encoded length) */
        {"2^26 samples from 70 bytes", complete(8192, 8192, gray), true},
        {"64 samples from 70 bytes", complete(8, 8, gray), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        zt::Pdf pdf;
        pdf.basic();
        pdf.stream(4, " /Type /XObject /Subtype /Image /Filter /JPXDecode", row.data);
        pdf.finish_table();
        ASSERT_EQ(open(pdf.data), 1) << errnum;
        std::string msg;
        double seconds = 0;
        int err = decode(&msg, &seconds);
        bool limit = err == 4399 && msg.find("the decoding limit") != std::string::npos;
        EXPECT_EQ(limit, row.refused) << err << " " << msg;
        /* the refusal is judged by its answer; the bound only guards
         * against a hang */
        if (row.refused) {
            EXPECT_LT(seconds, zt::hang_guard_seconds);
        }
        /* the header facts need no decoding: only the SIZ limits apply */
        if (row.refused && msg.find("limits") != std::string::npos) {
            EXPECT_EQ(header(), 4399);
        }
    }
}

} // namespace
