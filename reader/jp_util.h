/* JPEG helpers of the reader: the colour-space rule for DCT decompression
 * and a small reader of JP2 boxes (brand, image header, colour
 * specification, channel definitions) for the facts OpenJPEG does not
 * expose.  Implemented in jp_util.cpp; calls libjpeg only. */
#ifndef JP_UTIL_H
#define JP_UTIL_H

#include <stddef.h>
#include <stdint.h>

struct jpeg_decompress_struct;

/* For 3-component images: YCbCr with a JFIF marker; with an Adobe marker
 * YCbCr when its transform flag is set, else RGB; otherwise libjpeg's own
 * choice stays. */
void jp_fix_decompress_colorspace(struct jpeg_decompress_struct *cinfo);

/* Facts from the boxes of a JP2 file. */
typedef struct jp_boxinfo_s {
    uint32_t brand;        /* ftyp brand, 0 when absent */
    int has_ihdr;
    uint32_t height;
    uint32_t width;
    int numcomps;          /* ihdr NC */
    int bpc;               /* ihdr BPC + 1 (low 7 bits), 0 when it varies (255) */
    int meth;              /* colr METH, 0 when absent */
    uint32_t enumcs;       /* colr EnumCS for METH 1, else 0 */
    int has_cdef;
    int cdef_colour;       /* cdef entries of type colour (0) */
    int cdef_count;
} jp_boxinfo;

#define JP_BRAND_JP2 0x6A703220u /* "jp2 " */

/* Scans the top-level boxes of data (and the boxes inside jp2h).  Returns 1
 * when the data start with a JP2 signature box, else 0.  Never reads
 * outside data. */
int jp_read_boxes(const unsigned char *data, size_t length, jp_boxinfo *info);

#endif
