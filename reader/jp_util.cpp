/* JPEG helpers of the reader: the DCT colour-space rule and a bounded reader
 * of JP2 boxes for brand, image header, colour specification and channel
 * definitions.  Owns nothing; calls libjpeg's decompression record only. */
#define VKC_UNIT "jp_util"
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>

#include "jp_util.h"

void jp_fix_decompress_colorspace(struct jpeg_decompress_struct *cinfo)
{
    if (cinfo->num_components != 3) return;
    if (cinfo->saw_JFIF_marker)
        cinfo->jpeg_color_space = JCS_YCbCr;
    else if (cinfo->saw_Adobe_marker)
        cinfo->jpeg_color_space = cinfo->Adobe_transform != 0 ? JCS_YCbCr : JCS_RGB;
}

static uint32_t jp_be32(const unsigned char *p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

#define BOX(a, b, c, d) (((uint32_t) (a) << 24) | ((uint32_t) (b) << 16) | ((uint32_t) (c) << 8) | (uint32_t) (d))

/* One box at p (avail bytes): its type, payload start and payload length.
 * 0 when the header does not fit or the box runs past the data. */
static int jp_box(const unsigned char *p, size_t avail, uint32_t *type, size_t *hdr, size_t *len)
{
    if (avail < 8) return 0;
    uint64_t lbox = jp_be32(p);
    *type = jp_be32(p + 4);
    *hdr = 8;
    if (lbox == 1) {
        if (avail < 16) return 0;
        lbox = ((uint64_t) jp_be32(p + 8) << 32) | jp_be32(p + 12);
        *hdr = 16;
    } else if (lbox == 0) {
        lbox = avail; /* the box runs to the end of the data */
    }
    if (lbox < *hdr || lbox > avail) return 0;
    *len = (size_t) lbox - *hdr;
    return 1;
}

static void jp_read_jp2h(const unsigned char *p, size_t n, jp_boxinfo *info)
{
    size_t off = 0;
    while (off < n) {
        uint32_t type;
        size_t hdr, len;
        if (!jp_box(p + off, n - off, &type, &hdr, &len)) return;
        const unsigned char *d = p + off + hdr;
        if (type == BOX('i', 'h', 'd', 'r') && len >= 14) {
            info->has_ihdr = 1;
            info->height = jp_be32(d);
            info->width = jp_be32(d + 4);
            info->numcomps = (d[8] << 8) | d[9];
            info->bpc = d[10] == 255 ? 0 : (d[10] & 0x7F) + 1;
        } else if (type == BOX('c', 'o', 'l', 'r') && len >= 3 && info->meth == 0) {
            /* the first colour specification box counts */
            info->meth = d[0];
            if (d[0] == 1 && len >= 7) info->enumcs = jp_be32(d + 3);
        } else if (type == BOX('c', 'd', 'e', 'f') && len >= 2) {
            int count = (d[0] << 8) | d[1];
            info->has_cdef = 1;
            info->cdef_count = 0;
            info->cdef_colour = 0;
            for (int i = 0; i < count && 2 + (size_t) i * 6 + 6 <= len; i++) {
                const unsigned char *e = d + 2 + (size_t) i * 6;
                info->cdef_count++;
                if (((e[2] << 8) | e[3]) == 0) info->cdef_colour++;
            }
        }
        off += hdr + len;
    }
}

int jp_read_boxes(const unsigned char *data, size_t length, jp_boxinfo *info)
{
    static const unsigned char sig[12] = {0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    memset(info, 0, sizeof *info);
    if (length < 12 || memcmp(data, sig, 12) != 0) return 0;
    size_t off = 12;
    while (off < length) {
        uint32_t type;
        size_t hdr, len;
        if (!jp_box(data + off, length - off, &type, &hdr, &len)) break;
        const unsigned char *d = data + off + hdr;
        if (type == BOX('f', 't', 'y', 'p') && len >= 4)
            info->brand = jp_be32(d);
        else if (type == BOX('j', 'p', '2', 'h'))
            jp_read_jp2h(d, len, info);
        else if (type == BOX('j', 'p', '2', 'c'))
            break;
        off += hdr + len;
    }
    return 1;
}
