/* ICC profile reader: header, tag directory, tag objects made on demand, the
 * profile description, the profile ID and the names of profile classes.
 * Every range is checked against the smaller of the header's nominated size
 * and the bytes really present, and every count against its data before
 * anything is allocated.  Failures are kept in the profile object (error text
 * and class); only the core allocator raises through the reader.  Owns the
 * profile object, its directory and tag objects; calls the core memory,
 * messages and logging, the text converter and OpenSSL MD5. */
#define VKC_UNIT "vkx_icclib"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <openssl/md5.h>
#include "vkx_icclib.h"

// Shorthand for the four-character signature builder; every type, tag, class and colour-space
// constant below is made with it and compared against values that rd32 reads from the data.
#define SIG VKC_ICC_SIG

/* ------------------------------------------------------------------ */
/* small helpers                                                       */
/* ------------------------------------------------------------------ */

static inline uint32_t rd32(const unsigned char *p)
{
    // Reads a big-endian 32-bit value: bytes 00 00 01 00 give 256. Every multi-byte field of the
    // profile is read through this or rd16.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
// Big-endian 16-bit read: bytes 01 CD give 461.
static inline uint16_t rd16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }
// Signed 15.16 fixed point: the 32-bit value is reinterpreted as signed before scaling, so bytes
// 00 01 80 00 give 98304 / 65536 = 1.5 and FF FF 80 00 give -32768 / 65536 = -0.5.
static inline double s15f16(const unsigned char *p) { return (int32_t)rd32(p) / 65536.0; }
// Unsigned 16.16 fixed point: the same bytes 00 01 80 00 give 1.5, but FF FF 80 00 give about
// 65535.5 instead of a negative value.
static inline double u16f16(const unsigned char *p) { return rd32(p) / 65536.0; }

// Records a failure in the profile object: formats the message into the fixed err buffer,
// truncating to its size, and stores the class. It returns the class so callers can write return
// icm_err(...). Class 1 is used for malformed data and class 2 for a tag that is absent or of an
// unknown type.
static int icm_err(icc *p, int cls, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(p->err, sizeof p->err, fmt, ap);
    va_end(ap);
    p->errc = cls;
    return cls;
}

// True only when a zero byte occurs in the first n bytes; n of 0 gives false, so every caller
// treats an empty area as unterminated unless it checks n first.
static int has_zero(const unsigned char *p, size_t n) { return n > 0 && memchr(p, 0, n) != NULL; }

// Formats a signature for messages into buf, which must hold at least 11 bytes. When all four
// bytes are printable it gives the quoted form, e.g. 'desc' (7 bytes with the zero); otherwise
// hex, e.g. 0x1020304. The longest hex form, 0x plus 8 digits plus the zero, fills exactly 11
// bytes.
char *vkc_tag2str(uint32_t sig, char *buf)
{
    unsigned char c[4] = {(unsigned char)(sig >> 24), (unsigned char)(sig >> 16),
                          (unsigned char)(sig >> 8), (unsigned char)sig};
    int printable = 1;
    for (int i = 0; i < 4; i++)
        if (!vkc_ct_is(c[i], VKC_CT_LOWER | VKC_CT_UPPER | VKC_CT_DIGIT | VKC_CT_PUNCT | VKC_CT_BLANK))
            printable = 0;
    if (printable)
        snprintf(buf, 11, "'%c%c%c%c'", c[0], c[1], c[2], c[3]);
    else
        snprintf(buf, 11, "0x%x", (unsigned)sig);
    return buf;
}

/* ------------------------------------------------------------------ */
/* allocator object                                                    */
/* ------------------------------------------------------------------ */

static void *icmAlloc_malloc(icmAlloc *p, size_t size)
{
    // The allocator methods route every profile allocation through the core memory functions, so
    // an allocation failure is handled by the core allocator rather than by a NULL check in the
    // reader.
    return vkc_malloc_impl(p->core, size, "zorv_icmAlloc_malloc");
}

// The product is computed with an overflow check; when num times size does not fit, SIZE_MAX is
// requested instead of a wrapped, small size, so an oversized count can never yield a short
// buffer.
static void *icmAlloc_calloc(icmAlloc *p, size_t num, size_t size)
{
    size_t total;
    if (__builtin_mul_overflow(num, size, &total)) total = SIZE_MAX;
    return vkc_calloc_impl(p->core, total, "zorv_icmAlloc_calloc");
}

static void *icmAlloc_realloc(icmAlloc *p, void *ptr, size_t size)
{
    return vkc_realloc_impl(p->core, ptr, size, "zorv_icmAlloc_realloc");
}

// NULL is accepted and ignored, so callers may free fields that were never allocated.
static void icmAlloc_free(icmAlloc *p, void *ptr)
{
    if (ptr != NULL) vkc_free(p->core, ptr);
}

// Frees only the allocator record itself; it must be the last object released, since the profile
// and its tags free through it.
static void icmAlloc_delete(icmAlloc *p) { vkc_free(p->core, p); }

// Makes the allocator used by vkc_new_icc_a; its methods all take the record as first argument and
// reach the core through p->core.
icmAlloc *vkc_new_vkc_icmAlloc(vkc_core *core)
{
    icmAlloc *p = (icmAlloc *)vkc_calloc(core, sizeof(icmAlloc), "zorv_vkc_new_vkc_icmAlloc");
    p->malloc = icmAlloc_malloc;
    p->calloc = icmAlloc_calloc;
    p->realloc = icmAlloc_realloc;
    p->free = icmAlloc_free;
    p->del = icmAlloc_delete;
    p->core = core;
    return p;
}

/* ------------------------------------------------------------------ */
/* memory file                                                         */
/* ------------------------------------------------------------------ */

static int icmFileMem_seek(icmFileMem *p, uint32_t offset)
{
    // Seeks only to offsets strictly inside the data: with 200 bytes, offset 199 succeeds and
    // offset 200 returns 1, so a seek to the very end is refused as a failure.
    if ((size_t)offset >= (size_t)(p->end - p->start)) return 1;
    p->cur = p->start + offset;
    return 0;
}

// Reads whole items only: with 10 bytes left, size 4 and count 3, the count is cut to 2, 8 bytes
// are copied and 2 is returned. Callers detect a short read by comparing the result with the count
// they asked for. A size of 0 returns 0 without moving.
static size_t icmFileMem_read(icmFileMem *p, void *buffer, size_t size, size_t count)
{
    size_t left = (size_t)(p->end - p->cur);
    if (size == 0) return 0;
    if (count > left / size) count = left / size;
    memcpy(buffer, p->cur, size * count);
    p->cur += size * count;
    return count;
}

static void icmFileMem_delete(icmFileMem *p) { vkc_free(p->core, p); }

// Wraps a caller's buffer without copying it, so the bytes must stay alive until the file object
// is deleted. A NULL data pointer gives an empty file whatever length says, which makes every seek
// fail.
icmFileMem *vkc_new_icmFileMem(vkc_core *core, const char *data, size_t length)
{
    icmFileMem *p = (icmFileMem *)vkc_calloc(core, sizeof(icmFileMem), "zorv_vkc_new_icmFileMem");
    p->seek = icmFileMem_seek;
    p->read = icmFileMem_read;
    p->del = icmFileMem_delete;
    p->core = core;
    p->start = (const unsigned char *)data;
    p->cur = p->start;
    p->end = p->start + (data ? length : 0);
    return p;
}

/* ------------------------------------------------------------------ */
/* shared decoders                                                     */
/* ------------------------------------------------------------------ */

static void clamp(int *v, int lo, int hi)
{
    // Limits *v to [lo, hi] in place; lo is applied first, so with lo above hi the result is hi.
    if (*v < lo) *v = lo;
    if (*v > hi) *v = hi;
}

// Decodes the six 16-bit date-time fields at p (year, month, day, hours, minutes, seconds) and
// repairs out-of-range values instead of failing. Four cases are tried in order: all valid; year
// and month valid with the rest clamped; a field arrangement whose pairs are swapped back; and a
// last-resort clamp of every field.
void read_DateTimeNumber(int *year, int *month, int *day, int *hours, int *minutes, int *seconds,
                         const unsigned char *p)
{
    int y = rd16(p), mo = rd16(p + 2), d = rd16(p + 4), h = rd16(p + 6), mi = rd16(p + 8),
        s = rd16(p + 10);
    int yok = y >= 1900 && y <= 3000, mok = mo >= 1 && mo <= 12;
    // Hours, minutes and seconds are only checked from above: they come from rd16 and cannot be
    // negative.
    if (yok && mok && d >= 1 && d <= 31 && h < 24 && mi < 60 && s < 60) {
        /* valid */
    } else if (yok && mok) {
        clamp(&d, 1, 31);
        if (h > 23) h = 23;
        if (mi > 59) mi = 59;
        if (s > 59) s = 59;
    } else if (mo >= 1900 && mo <= 3000 && y >= 1 && y <= 12 && h >= 1 && h <= 31 && d < 24 &&
               mi < 60 && s < 60) {
        int t;
        t = y; y = mo; mo = t;
        t = d; d = h; h = t;
        t = mi; mi = s; s = t;
    } else {
        // Two-digit years are read as 19xx (e.g. 98 becomes 1998); other years outside 1900..3000
        // are pinned to the nearer bound.
        if (y < 100)
            y += 1900;
        else if (y < 1900)
            y = 1900;
        else if (y > 3000)
            y = 3000;
        clamp(&mo, 1, 12);
        clamp(&d, 1, 31);
        if (h > 23) h = 23;
        if (mi > 59) mi = 59;
        if (s > 59) s = 59;
    }
    *year = y; *month = mo; *day = d; *hours = h; *minutes = mi; *seconds = s;
}

/* Decodes a PCS value; 0 for an unsupported connection space. */
static int read_PCSNumber(icc *icp, uint32_t csig, double out[3], const unsigned char *p, int le)
{
    // Decodes three 16-bit PCS components at p into out, big-endian unless le is set, in which
    // case each value is read low byte first. The signature chooses the scaling; 'PCS ' is first
    // replaced by the header's PCS and plain 'Lab ' by the 'Lab2' or 'Lab4' form depending on the
    // header's major version. Returns 1 on success; any other signature leaves out untouched and
    // returns 0.
    unsigned v[3];
    for (int i = 0; i < 3; i++)
        v[i] = le ? (unsigned)(p[2 * i] | (p[2 * i + 1] << 8)) : rd16(p + 2 * i);
    if (csig == SIG('P', 'C', 'S', ' ')) csig = icp->header->pcs;
    if (csig == SIG('L', 'a', 'b', ' '))
        csig = icp->header->majv < 4 ? SIG('L', 'a', 'b', '2') : SIG('L', 'a', 'b', '4');
    if (csig == SIG('L', 'a', 'b', '8')) {
        // Lab8 uses only the high byte of each value: 0xFF00 gives L = 255 / 255 * 100 = 100, and
        // 0x8000 gives a = 128 - 128 = 0.
        out[0] = (v[0] >> 8) / 255.0 * 100.0;
        out[1] = (v[1] >> 8) / 255.0 * 255.0 - 128.0;
        out[2] = (v[2] >> 8) / 255.0 * 255.0 - 128.0;
    } else if (csig == SIG('L', 'a', 'b', '2')) {
        out[0] = v[0] / 65535.0 * 6553500.0 / 65280.0;
        out[1] = v[1] / 65535.0 * 16711425.0 / 65280.0 - 128.0;
        out[2] = v[2] / 65535.0 * 16711425.0 / 65280.0 - 128.0;
    } else if (csig == SIG('L', 'a', 'b', '4')) {
        // Lab4 scales the full 16 bits: L 65535 gives 100, and a 0x8080 (32896) gives 32896 /
        // 65535 * 255 - 128, which is exactly 0.
        out[0] = v[0] / 65535.0 * 100.0;
        out[1] = v[1] / 65535.0 * 255.0 - 128.0;
        out[2] = v[2] / 65535.0 * 255.0 - 128.0;
    } else if (csig == SIG('X', 'Y', 'Z', ' ')) {
        // 65535 maps to 1.999969482421875, the largest value; this is the XYZMAX bound in the
        // range table below.
        for (int i = 0; i < 3; i++) out[i] = v[i] / 65535.0 * 1.999969482421875;
    } else {
        return 0;
    }
    return 1;
}

// Gives the number of channels of a colour-space signature, or 0 when it is not known. Callers use
// it to size per-entry device data (parse_ncol) and per-channel ranges (vkc_getRange).
int vkc_number_ColorSpaceSignature(uint32_t sig)
{
    switch (sig) {
    case SIG('G', 'R', 'A', 'Y'): case SIG('Y', ' ', ' ', ' '): case SIG('L', ' ', ' ', ' '):
    case SIG('L', ' ', ' ', '2'): case SIG('L', ' ', ' ', '4'): case SIG('L', ' ', ' ', '8'):
        return 1;
    case SIG('2', 'C', 'L', 'R'):
        return 2;
    case SIG('X', 'Y', 'Z', ' '): case SIG('L', 'a', 'b', ' '): case SIG('L', 'a', 'b', '2'):
    case SIG('L', 'a', 'b', '4'): case SIG('L', 'a', 'b', '8'): case SIG('L', 'u', 'v', ' '):
    case SIG('L', 'p', 't', ' '): case SIG('Y', 'C', 'b', 'r'): case SIG('Y', 'x', 'y', ' '):
    case SIG('R', 'G', 'B', ' '): case SIG('H', 'S', 'V', ' '): case SIG('H', 'L', 'S', ' '):
    case SIG('C', 'M', 'Y', ' '): case SIG('P', 'C', 'S', ' '): case SIG('3', 'C', 'L', 'R'):
        return 3;
    case SIG('C', 'M', 'Y', 'K'): case SIG('4', 'C', 'L', 'R'):
        return 4;
    default: break;
    }
    // nCLR forms not handled by the switch: '5CLR'..'9CLR' give 5..9 and 'ACLR'..'FCLR' give
    // 10..15, so 'BCLR' gives 11.
    if ((sig & 0xFFFFFF) == SIG(0, 'C', 'L', 'R')) {
        int c = (int)(sig >> 24);
        if (c >= '5' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    // 'MCH5'..'MCH8' give 5..8 channels; other last characters fall through to 0.
    if ((sig & 0xFFFFFF00u) == SIG('M', 'C', 'H', 0)) {
        int c = (int)(sig & 0xFF);
        if (c >= '5' && c <= '8') return c - '0';
    }
    return 0;
}

// Inverts a 3x3 matrix by cofactors: A, B and C are the cofactors of the first row, det is
// expanded along that row, and each element of dst is a cofactor divided by det, transposed.
void icmInverse3x3(double dst[3][3], const double src[3][3])
{
    double a = src[0][0], b = src[0][1], c = src[0][2];
    double d = src[1][0], e = src[1][1], f = src[1][2];
    double g = src[2][0], h = src[2][1], i = src[2][2];
    double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    double det = a * A + b * B + c * C;
    // With |det| below 1e-8 the function returns without writing, so dst keeps whatever it held
    // before; callers that need a defined result preset dst.
    if (det < 1e-8 && det > -1e-8) return;
    dst[0][0] = A / det;
    dst[1][0] = B / det;
    dst[2][0] = C / det;
    dst[0][1] = -(b * i - c * h) / det;
    dst[1][1] = (a * i - c * g) / det;
    dst[2][1] = -(a * h - b * g) / det;
    dst[0][2] = (b * f - c * e) / det;
    dst[1][2] = -(a * f - c * d) / det;
    dst[2][2] = (a * e - b * d) / det;
}

/* ------------------------------------------------------------------ */
/* common tag reading                                                  */
/* ------------------------------------------------------------------ */

/* Length check, buffer and read of the tag data. */
static int tag_load(icc *icp, const char *rname, uint32_t minlen, uint32_t len, uint32_t of,
                    unsigned char **bufp)
{
    *bufp = NULL;
    // Shared first step of the tag readers: refuses a tag shorter than minlen before allocating,
    // then allocates len bytes and reads them at absolute offset of. On any failure *bufp stays
    // NULL and nothing is left allocated; on success the caller owns the buffer and must free it
    // through the allocator.
    if (len < minlen) return icm_err(icp, 1, "%s: Tag too small to be legal", rname);
    unsigned char *buf = (unsigned char *)icp->al->malloc(icp->al, len);
    // The read must deliver exactly len bytes; a tag that runs past the data shows up here as a
    // short read.
    if (icp->fp->seek(icp->fp, of) != 0 || icp->fp->read(icp->fp, buf, 1, len) != len) {
        icp->al->free(icp->al, buf);
        return icm_err(icp, 1, "%s: fseek() or fread() failed", rname);
    }
    *bufp = buf;
    return 0;
}

/* ---------------- 'desc' ---------------- */

static void icmTextDescription_free_arrays(icmTextDescription *p)
{
    // Releases the two text arrays and zeroes the size bookkeeping without freeing the record, so
    // it serves both heap records (through delete) and records embedded in a profile-sequence
    // array.
    icmAlloc *al = p->icp->al;
    if (p->desc) al->free(al, p->desc);
    if (p->ucDesc) al->free(al, p->ucDesc);
    p->desc = NULL;
    p->ucDesc = NULL;
    p->_size = p->_ucSize = 0;
}

// Reallocates each array only when the requested size differs from the allocated one (_size,
// _ucSize); fresh arrays come from calloc and are zero-filled. A requested size of 0 leaves the
// pointer NULL. It always returns 0.
static int icmTextDescription_allocate(icmTextDescription *p)
{
    icmAlloc *al = p->icp->al;
    if (p->size != p->_size) {
        if (p->desc) al->free(al, p->desc);
        p->desc = p->size ? (char *)al->calloc(al, p->size, 1) : NULL;
        p->_size = p->size;
    }
    if (p->ucSize != p->_ucSize) {
        if (p->ucDesc) al->free(al, p->ucDesc);
        p->ucDesc = p->ucSize ? (uint16_t *)al->calloc(al, p->ucSize, sizeof(uint16_t)) : NULL;
        p->_ucSize = p->ucSize;
    }
    return 0;
}

// Decodes one 'desc' structure starting at *bpp and ending no later than end, and on success moves
// *bpp past it, which lets parse_pseq read several in a row. Layout: 8 bytes of type and reserved
// field, an ASCII count and string, a language code, a Unicode count and 16-bit units, a script
// code, a one-byte count and a 67-byte area. Each length is checked against end before it is used.
static int icmTextDescription_core_read(icmTextDescription *p, const unsigned char **bpp,
                                        const unsigned char *end)
{
    icc *icp = p->icp;
    const unsigned char *bp = *bpp;
    const char *rn = "icmTextDescription_read";
    char tb[16];

    if (end - bp < 8) return icm_err(icp, 1, "%s: Data too short to type descriptor", rn);
    uint32_t t = rd32(bp);
    if (t != p->ttype)
        return icm_err(icp, 1, "%s: Wrong tag type ('%s') for icmTextDescription", rn,
                       vkc_tag2str(t, tb));
    // Skips the type and the four reserved bytes that follow it.
    bp += 8;

    if (end - bp < 4) return icm_err(icp, 1, "%s: Data too short to read Ascii header", rn);
    uint32_t n = rd32(bp);
    bp += 4;
    // An ASCII count of 0 leaves desc as it was (NULL for a fresh record); a non-zero count must
    // cover a zero byte inside the string.
    if (n > 0) {
        if ((size_t)(end - bp) < n) return icm_err(icp, 1, "%s: Data too short to read Ascii string", rn);
        const unsigned char *z = (const unsigned char *)memchr(bp, 0, n);
        if (z == NULL) return icm_err(icp, 1, "%s: ascii string is not terminated", rn);
        p->size = n;
        p->allocate(p);
        // Copies only up to and including the first zero, so desc holds a terminated string even
        // when the counted area is longer; the rest of the calloc'd buffer stays zero.
        memcpy(p->desc, bp, (size_t)(z - bp) + 1);
        bp += n;
    }

    if (end - bp < 8) return icm_err(icp, 1, "%s: Data too short to read Unicode string", rn);
    p->ucLangCode = rd32(bp);
    uint32_t u = rd32(bp + 4);
    bp += 8;
    // u counts 16-bit units; comparing it with half the remaining bytes rather than 2 * u with the
    // byte count keeps the test free of overflow for large u.
    if (u > 0) {
        if (u > (size_t)(end - bp) / 2)
            return icm_err(icp, 1, "%s: Data too short to read Unicode string", rn);
        uint32_t k;
        for (k = 0; k < u; k++)
            if (rd16(bp + 2 * k) == 0) break;
        if (k == u) return icm_err(icp, 1, "%s: Unicode string is not terminated", rn);
        p->ucSize = u;
        p->allocate(p);
        for (uint32_t j = 0; j < k; j++) p->ucDesc[j] = rd16(bp + 2 * j);
        p->ucDesc[k] = 0;
        // ucSize is shortened to the terminated length while _ucSize keeps the allocated count.
        // Example: u = 10 with the zero at unit 3 gives ucSize 4 and _ucSize 10.
        if (k + 1 < u) p->ucSize = k + 1; /* the allocation keeps its own count */
        bp += 2 * (size_t)u;
    }

    // The script code header is 2 bytes of code plus 1 byte of count.
    if (end - bp < 3) return icm_err(icp, 1, "%s: Data too short to read ScriptCode header", rn);
    p->scCode = rd16(bp);
    uint32_t c = bp[2];
    if (c == 0) {
        memset(p->scDesc, 0, sizeof p->scDesc);
    } else {
        // Counts of 68 or more are refused so that the copy below fits scDesc.
        if (c >= 68) return icm_err(icp, 1, "%s: ScriptCode string too long", rn);
        if ((size_t)(end - bp - 3) < c)
            return icm_err(icp, 1, "%s: Data too short to read ScriptCode string", rn);
        memcpy(p->scDesc, bp + 3, c);
        // If the c copied bytes contain no zero, the last one is overwritten with 0, so scDesc is
        // always terminated within its count.
        if (memchr(p->scDesc, 0, c) == NULL) p->scDesc[c - 1] = 0;
    }
    p->scSize = c;
    /* the ScriptCode area is 67 bytes whatever its count; the cursor never
     * passes the end of the data */
    bp = (end - bp) > 70 ? bp + 70 : end;
    *bpp = bp;
    return 0;
}

// 23 bytes is the smallest legal record: 8 header bytes, a 4-byte ASCII count, 8 bytes of language
// code and Unicode count, and 3 bytes of script code header, with every count 0.
static int icmTextDescription_read(icmTextDescription *p, uint32_t len, uint32_t of)
{
    unsigned char *buf;
    int rc = tag_load(p->icp, "icmTextDescription_read", 23, len, of, &buf);
    if (rc) return rc;
    const unsigned char *bp = buf;
    rc = p->core_read(p, &bp, buf + len);
    p->icp->al->free(p->icp->al, buf);
    return rc;
}

static void icmTextDescription_delete(icmTextDescription *p)
{
    icmAlloc *al = p->icp->al;
    icmTextDescription_free_arrays(p);
    al->free(al, p);
}

// Sets the type, owner and methods on a record whose memory is already zeroed; used for heap
// records and for the calloc'd description array of parse_pseq, whose entries are released with
// free_arrays rather than delete.
static void init_desc(icmTextDescription *p, icc *icp)
{
    p->ttype = SIG('d', 'e', 's', 'c');
    p->icp = icp;
    p->refcount = 1;
    p->read = icmTextDescription_read;
    p->del = icmTextDescription_delete;
    p->allocate = icmTextDescription_allocate;
    p->core_read = icmTextDescription_core_read;
}

// Factory used by the type table for 'desc'; the record starts with refcount 1, owned by the
// directory entry that will hold it.
static icmBase *new_icmTextDescription(icc *icp)
{
    icmTextDescription *p =
        (icmTextDescription *)icp->al->calloc(icp->al, 1, sizeof(icmTextDescription));
    if (p == NULL) return NULL;
    init_desc(p, icp);
    return (icmBase *)p;
}

/* ---------------- 'mluc' ---------------- */

static int icmMultiLocalizedUnicode_allocate(icmMultiLocalizedUnicode *p)
{
    // Reallocates the record array only when count differs from _count; the new records are
    // zeroed, so every text pointer starts NULL.
    icmAlloc *al = p->icp->al;
    if (p->count != p->_count) {
        if (p->data) al->free(al, p->data);
        p->data = p->count ? (icmMultiLocalizedUnicode_rec *)al->calloc(
                                 al, p->count, sizeof(icmMultiLocalizedUnicode_rec))
                           : NULL;
        p->_count = p->count;
    }
    return 0;
}

// Decodes a 'mluc' tag: a 16-byte header of type, reserved field, record count N and record size
// S, then N records at 16 + i * S, each read as 12 bytes (language, country, byte length L, offset
// O). Name offsets are measured from the start of the tag. Each record gets its own terminated
// copy of its name.
static int icmMultiLocalizedUnicode_core_read(icmMultiLocalizedUnicode *p,
                                              const unsigned char **bpp, const unsigned char *end)
{
    icc *icp = p->icp;
    const unsigned char *b = *bpp;
    const char *rn = "icmMultiLocalizedUnicode_read";
    char tb[16];
    uint64_t B = (uint64_t)(end - b);

    if (B < 8) return icm_err(icp, 1, "%s: Data too short to type descriptor", rn);
    uint32_t t = rd32(b);
    if (t != p->ttype)
        return icm_err(icp, 1, "%s: Wrong tag type ('%s') for icmMultiLocalizedUnicode", rn,
                       vkc_tag2str(t, tb));
    if (B < 12) return icm_err(icp, 1, "%s: Data too short to read number of names", rn);
    uint32_t N = rd32(b + 8);
    if (N == 0) return icm_err(icp, 1, "%s: Number of name records is 0", rn);
    if (B < 16) return icm_err(icp, 1, "%s: Data too short to read name record size", rn);
    uint64_t S = rd32(b + 12);
    /* Records closer than their 12 bytes of fields would let a small tag
     * claim an unbounded number of them: the fit is checked with a stride
     * of at least 12. */
    uint64_t stride = S < 12 ? 12 : S;
    // The first test uses the widened stride, the second the real size. Example: N = 3, S = 12, B
    // = 52 gives 16 + 36 = 52 for both, so it fits; with S = 0 the first test alone limits N to (B
    // - 16) / 12.
    if (16 + (uint64_t)N * stride > B || 16 + (uint64_t)(N - 1) * S + 12 > B)
        return icm_err(icp, 1, "%s: Data to short to read name records", rn);

    p->count = N;
    p->allocate(p);
    uint64_t total = 0;
    for (uint32_t i = 0; i < N; i++) {
        // With S below 12 the records overlap; they are still read at i * S, which the second
        // length test keeps inside the data.
        const unsigned char *r = b + 16 + (uint64_t)i * S;
        icmMultiLocalizedUnicode_rec *rec = &p->data[i];
        rec->languageCode = rd16(r);
        rec->countryCode = rd16(r + 2);
        uint32_t L = rd32(r + 4), O = rd32(r + 8);
        if (L & 1) return icm_err(icp, 1, "%s: Odd number of bytes in localized Unicode name", rn);
        // Names may overlap or repeat, so the sum of all L is bounded separately: copying stops
        // being allowed once it exceeds four times the tag size plus 65536.
        total += L;
        if ((uint64_t)O + L > B || total > 4 * B + 65536)
            return icm_err(icp, 1, "%s: Data to short to read  localized Unicode name", rn);
        uint32_t units = L / 2, k;
        for (k = 0; k < units; k++)
            if (rd16(b + O + 2 * k) == 0) break;
        // Only the units before the first zero are kept, plus a terminator; len counts that
        // terminator, so an empty name gives len 1.
        rec->text = (uint16_t *)icp->al->calloc(icp->al, (size_t)k + 1, sizeof(uint16_t));
        for (uint32_t j = 0; j < k; j++) rec->text[j] = rd16(b + O + 2 * j);
        rec->text[k] = 0;
        rec->len = k + 1;
    }
    *bpp = end;
    return 0;
}

static int icmMultiLocalizedUnicode_read(icmMultiLocalizedUnicode *p, uint32_t len, uint32_t of)
{
    unsigned char *buf;
    // 28 bytes covers the 16-byte header and one 12-byte record.
    int rc = tag_load(p->icp, "icmMultiLocalizedUnicode_read", 28, len, of, &buf);
    if (rc) return rc;
    const unsigned char *bp = buf;
    rc = p->core_read(p, &bp, buf + len);
    p->icp->al->free(p->icp->al, buf);
    return rc;
}

static void icmMultiLocalizedUnicode_delete(icmMultiLocalizedUnicode *p)
{
    // Iterates over _count, the allocated number, so records already allocated are freed even when
    // a read failed part-way.
    icmAlloc *al = p->icp->al;
    if (p->data) {
        for (uint32_t i = 0; i < p->_count; i++)
            if (p->data[i].text) al->free(al, p->data[i].text);
        al->free(al, p->data);
    }
    al->free(al, p);
}

static icmBase *new_icmMultiLocalizedUnicode(icc *icp)
{
    icmMultiLocalizedUnicode *p = (icmMultiLocalizedUnicode *)icp->al->calloc(
        icp->al, 1, sizeof(icmMultiLocalizedUnicode));
    if (p == NULL) return NULL;
    p->ttype = SIG('m', 'l', 'u', 'c');
    p->icp = icp;
    p->refcount = 1;
    p->read = icmMultiLocalizedUnicode_read;
    p->del = icmMultiLocalizedUnicode_delete;
    p->allocate = icmMultiLocalizedUnicode_allocate;
    p->core_read = icmMultiLocalizedUnicode_core_read;
    return (icmBase *)p;
}

/* ---------------- 'sf32' ---------------- */

static int icmS15Fixed16Array_allocate(icmS15Fixed16Array *p)
{
    // Refuses sizes above 536870911 before any allocation; otherwise reallocates only on a size
    // change, with zeroed memory.
    icmAlloc *al = p->icp->al;
    if (p->size != p->_size) {
        if (p->size > 536870911)
            return icm_err(p->icp, 1, "icmS15Fixed16Array_alloc: size overflow");
        if (p->data) al->free(al, p->data);
        p->data = p->size ? (double *)al->calloc(al, p->size, sizeof(double)) : NULL;
        p->_size = p->size;
    }
    return 0;
}

static int icmS15Fixed16Array_read(icmS15Fixed16Array *p, uint32_t len, uint32_t of)
{
    icc *icp = p->icp;
    unsigned char *buf;
    int rc = tag_load(icp, "icmS15Fixed16Array_read", 8, len, of, &buf);
    if (rc) return rc;
    if (rd32(buf) != p->ttype) {
        icp->al->free(icp->al, buf);
        return icm_err(icp, 1, "icmS15Fixed16Array_read: Wrong tag type for icmS15Fixed16Array");
    }
    // Trailing bytes that do not form a whole 4-byte value are ignored: len 44 gives (44 - 8) / 4
    // = 9 values, and len 47 does too.
    p->size = (len - 8) / 4;
    rc = p->allocate(p);
    if (rc == 0)
        for (uint32_t i = 0; i < p->size; i++) p->data[i] = s15f16(buf + 8 + 4 * (size_t)i);
    icp->al->free(icp->al, buf);
    return rc;
}

static void icmS15Fixed16Array_delete(icmS15Fixed16Array *p)
{
    icmAlloc *al = p->icp->al;
    if (p->data) al->free(al, p->data);
    al->free(al, p);
}

static icmBase *new_icmS15Fixed16Array(icc *icp)
{
    icmS15Fixed16Array *p =
        (icmS15Fixed16Array *)icp->al->calloc(icp->al, 1, sizeof(icmS15Fixed16Array));
    if (p == NULL) return NULL;
    p->ttype = SIG('s', 'f', '3', '2');
    p->icp = icp;
    p->refcount = 1;
    p->read = icmS15Fixed16Array_read;
    p->del = icmS15Fixed16Array_delete;
    p->allocate = icmS15Fixed16Array_allocate;
    return (icmBase *)p;
}

/* ------------------------------------------------------------------ */
/* the other tag types: one record shape, one decoder per type          */
/* ------------------------------------------------------------------ */

typedef struct icmGeneric_s icmGeneric;
// Each type parser receives the whole tag buffer including its 8-byte type header, so its offsets
// are from the tag start, and the full tag length.
typedef int (*generic_parse)(icmGeneric *p, const unsigned char *b, uint32_t len);

// Describes one generic tag type: the minimum length checked before reading, an optional
// replacement for the too-short message, the type the record starts with, the zero-terminated list
// of accepted type signatures, and its parser.
typedef struct generic_kind_s {
    const char *name;      /* record name, e.g. "icmCurve" */
    uint32_t minlen;
    const char *shortmsg;  /* message for a too-short tag, NULL for the usual one */
    uint32_t inittype;
    const uint32_t *types; /* accepted type signatures (0-terminated) */
    generic_parse parse;
} generic_kind;

// One record shape for all the remaining tag types; what each field holds depends on the kind's
// parser. Fields that a parser leaves unset stay zero from calloc.
struct icmGeneric_s {
    ICM_BASE_MEMBERS(icmGeneric)
    const generic_kind *kind;
    uint32_t count;        /* entries decoded into vals */
    uint32_t _count;
    double *vals;
    char *text;            /* owned text, zero-terminated */
    icmTextDescription *descs; /* profile sequence: two per description */
    uint32_t ndescs;
    uint32_t fields[8];    /* small scalar fields of the type */
};

// Same reallocate-on-change scheme as the other records; vals starts zeroed and is NULL for a
// count of 0.
static int generic_allocate(icmGeneric *p)
{
    icmAlloc *al = p->icp->al;
    if (p->count != p->_count) {
        if (p->vals) al->free(al, p->vals);
        p->vals = p->count ? (double *)al->calloc(al, p->count, sizeof(double)) : NULL;
        p->_count = p->count;
    }
    return 0;
}

// Frees every owned array; the embedded description records are emptied one by one before their
// array is freed, since they are not separate allocations.
static void generic_delete(icmGeneric *p)
{
    icmAlloc *al = p->icp->al;
    if (p->vals) al->free(al, p->vals);
    if (p->text) al->free(al, p->text);
    if (p->descs) {
        for (uint32_t i = 0; i < p->ndescs; i++) icmTextDescription_free_arrays(&p->descs[i]);
        al->free(al, p->descs);
    }
    al->free(al, p);
}

// Common read for every generic type: the kind's minimum length first (before any allocation),
// then the buffer via tag_load, then the type signature against the kind's list, and only then the
// kind's parser. The buffer is freed whatever the parser returns.
static int generic_read(icmGeneric *p, uint32_t len, uint32_t of)
{
    icc *icp = p->icp;
    const generic_kind *k = p->kind;
    char rn[64];
    unsigned char *buf;
    snprintf(rn, sizeof rn, "%s_read", k->name);
    if (len < k->minlen) {
        if (k->shortmsg) return icm_err(icp, 1, "%s", k->shortmsg);
        return icm_err(icp, 1, "%s: Tag too small to be legal", rn);
    }
    int rc = tag_load(icp, rn, 0, len, of, &buf);
    if (rc) return rc;
    uint32_t t = rd32(buf);
    int ok = 0;
    // Several kinds accept more than one signature, e.g. 'ncol' and 'ncl2'; the parser tells them
    // apart by the ttype stored just below.
    for (const uint32_t *ty = k->types; *ty; ty++)
        if (*ty == t) ok = 1;
    if (!ok) {
        icp->al->free(icp->al, buf);
        if (k->inittype == SIG('s', 'i', 'g', ' '))
            return icm_err(icp, 1, "icmSignaturSignatureng tag type for icmSignature");
        return icm_err(icp, 1, "%s: Wrong tag type for %s", rn, k->name);
    }
    // The record takes the signature actually found, so its ttype may differ from inittype. None
    // of the lists contains 'desc', 'mluc' or 'sf32', which keeps tag_read and tag_delete sending
    // generic records to the generic methods.
    p->ttype = t;
    rc = k->parse(p, buf, len);
    icp->al->free(icp->al, buf);
    return rc;
}

/* decode n values of the given width (1, 2 or 4 bytes, or 8 for 64 bit) */
static void decode_vals(icmGeneric *p, const unsigned char *b, uint32_t n, int width, double div)
{
    // Sizes vals to n and converts n values of width bytes starting at b, dividing each by div. A
    // width of 8 joins two 32-bit halves into one 64-bit integer before the conversion to double;
    // any width other than 1, 2 or 8 is read as 4 bytes. Callers check that n * width bytes lie
    // inside the buffer.
    p->count = n;
    p->allocate(p);
    for (uint32_t i = 0; i < n; i++) {
        const unsigned char *q = b + (size_t)i * width;
        double v;
        switch (width) {
        case 1: v = q[0]; break;
        case 2: v = rd16(q); break;
        case 8: v = (double)(((uint64_t)rd32(q) << 32) | rd32(q + 4)); break;
        default: v = rd32(q); break;
        }
        p->vals[i] = v / div;
    }
}

// Decodes a 'curv': a 32-bit count at offset 8, then 16-bit entries at 12. A count of 0 stores
// nothing; a count of 1 is one 8.8 value, e.g. 0x0200 / 256 = 2.0 and 0x01CD gives 461 / 256 =
// 1.80078125; more entries are scaled to 0..1. Example: len 524 allows (524 - 12) / 2 = 256
// entries. fields[0] keeps the count.
static int parse_curve(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    uint32_t n = rd32(b + 8);
    if (n > 1 && n > (len - 12) / 2) return icm_err(icp, 1, "icmCurve_read: size overflow");
    if (n == 1 && len < 14) return icm_err(icp, 1, "icmCurve_read: Data too short for curve gamma");
    if (n > 536870911) return icm_err(icp, 1, "icmCurve_alloc: size overflow");
    p->fields[0] = n;
    if (n == 1) {
        p->count = 1;
        p->allocate(p);
        p->vals[0] = rd16(b + 12) / 256.0;
    } else if (n > 1) {
        decode_vals(p, b + 12, n, 2, 65535.0);
    }
    return 0;
}

// Decodes a 'data' tag: a 32-bit flag at 8 and the payload from 12 to the end. Only the three
// listed flags are accepted; with flag 0 the payload must contain a zero byte. fields[0] is the
// flag and fields[1] the payload length; text stays NULL when the payload is empty.
static int parse_data(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    uint32_t flag = rd32(b + 8);
    if (flag != 0 && flag != 1 && flag != 16777216)
        return icm_err(icp, 1, "icmData_read: Unknown flag value 0x%x", flag);
    uint32_t n = len - 12;
    if (flag == 0 && n > 0 && !has_zero(b + 12, n))
        return icm_err(icp, 1, "icmData_read: ACSII is not null terminated");
    if (n > 0) {
        p->text = (char *)icp->al->malloc(icp->al, n);
        memcpy(p->text, b + 12, n);
    }
    p->fields[0] = flag;
    p->fields[1] = n;
    return 0;
}

// The 12 bytes of date and time at offset 8 are repaired by read_DateTimeNumber and stored in
// fields[0..5]; the kind's minimum of 20 bytes covers them.
static int parse_dtim(icmGeneric *p, const unsigned char *b, uint32_t)
{
    int f[6];
    read_DateTimeNumber(&f[0], &f[1], &f[2], &f[3], &f[4], &f[5], b + 8);
    for (int i = 0; i < 6; i++) p->fields[i] = (uint32_t)f[i];
    return 0;
}

// Fixed layout within the 36-byte minimum: observer at 8, three s15.16 values at 12..24, geometry
// at 24, a u16.16 value at 28 and illuminant at 32.
static int parse_meas(icmGeneric *p, const unsigned char *b, uint32_t)
{
    p->count = 4;
    p->allocate(p);
    p->fields[0] = rd32(b + 8);               /* observer */
    for (int i = 0; i < 3; i++) p->vals[i] = s15f16(b + 12 + 4 * i);
    p->fields[1] = rd32(b + 24);              /* geometry */
    p->vals[3] = u16f16(b + 28);              /* flare */
    p->fields[2] = rd32(b + 32);              /* illuminant */
    return 0;
}

// A single 32-bit signature at offset 8 is stored in fields[0]; the minimum of 12 bytes covers it.
static int parse_sig(icmGeneric *p, const unsigned char *b, uint32_t)
{
    p->fields[0] = rd32(b + 8);
    return 0;
}

// Six s15.16 values at 8..32 into vals and a 32-bit field at 32 into fields[0], within the 36-byte
// minimum.
static int parse_view(icmGeneric *p, const unsigned char *b, uint32_t)
{
    p->count = 6;
    p->allocate(p);
    for (int i = 0; i < 6; i++) p->vals[i] = s15f16(b + 8 + 4 * i);
    p->fields[0] = rd32(b + 32);
    return 0;
}

// The text runs from offset 8 to the end and is copied whole, including anything after its first
// zero; an empty text leaves text NULL and succeeds.
static int parse_text(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    uint32_t n = len - 8;
    if (n == 0) return 0;
    if (!has_zero(b + 8, n)) return icm_err(icp, 1, "icmText_read: text is not null terminated");
    p->text = (char *)icp->al->malloc(icp->al, n);
    memcpy(p->text, b + 8, n);
    return 0;
}

// The array parsers take every whole element after the 8-byte header and drop a partial last one:
// len 19 gives (19 - 8) / 4 = 2 values. Counts above each parser's limit are refused before
// decode_vals allocates.
static int parse_uf32(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    uint32_t n = (len - 8) / 4;
    if (n > 536870911) return icm_err(p->icp, 1, "icmU16Fixed16Array_alloc: size overflow");
    decode_vals(p, b + 8, n, 4, 65536.0);
    return 0;
}

static int parse_ui16(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    uint32_t n = (len - 8) / 2;
    if (n > 1073741823) return icm_err(p->icp, 1, "icmUInt16Array_alloc:: size overflow");
    decode_vals(p, b + 8, n, 2, 1.0);
    return 0;
}

static int parse_ui32(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    uint32_t n = (len - 8) / 4;
    if (n > 1073741823) return icm_err(p->icp, 1, "icmUInt32Array_alloc: size overflow");
    decode_vals(p, b + 8, n, 4, 1.0);
    return 0;
}

static int parse_ui64(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    uint32_t n = (len - 8) / 8;
    if (n > 536870911) return icm_err(p->icp, 1, "icmUInt64Array_alloc: size overflow");
    decode_vals(p, b + 8, n, 8, 1.0);
    return 0;
}

static int parse_ui08(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    uint32_t n = len - 8;
    if (n > 1073741823) return icm_err(p->icp, 1, "icmUInt8Array_alloc: size overflow");
    decode_vals(p, b + 8, n, 1, 1.0);
    return 0;
}

// Whole XYZ triples only: len 44 gives (44 - 8) / 12 = 3 triples, stored as 9 consecutive values.
static int parse_xyz(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    uint32_t n = (len - 8) / 12;
    if (n > 178956970) return icm_err(p->icp, 1, "icmXYZArray_alloc: size overflow");
    p->count = 3 * n;
    p->allocate(p);
    for (uint32_t i = 0; i < 3 * n; i++) p->vals[i] = s15f16(b + 8 + 4 * (size_t)i);
    return 0;
}

// Decodes 'scrn': flags at 8, count n at 12, then n 12-byte entries of two s15.16 values and a
// 32-bit value, stored as three vals per entry. Example: n = 2 needs 16 + 24 = 40 bytes.
static int parse_scrn(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    uint32_t n = rd32(b + 12);
    if (n > 178956970) return icm_err(icp, 1, "icmScreening_alloc: size overflow");
    /* compared with the data before anything is allocated */
    if ((uint64_t)16 + 12 * (uint64_t)n > len)
        return icm_err(icp, 1, "icmScreening_read: Data too short to read Screening Data");
    p->fields[0] = rd32(b + 8);
    p->count = 3 * n;
    p->allocate(p);
    for (uint32_t i = 0; i < n; i++) {
        const unsigned char *q = b + 16 + 12 * (size_t)i;
        p->vals[3 * i] = s15f16(q);
        p->vals[3 * i + 1] = s15f16(q + 4);
        p->vals[3 * i + 2] = rd32(q + 8);
    }
    return 0;
}

// Decodes 'bfd ': a UCR count and 16-bit entries, then a black-generation count and entries, then
// an optional text to the end of the tag. Positions are kept in 64 bits so a huge count cannot
// wrap the bound tests. Both tables go into vals, UCR first; fields[0] and fields[1] hold the two
// counts.
static int parse_bfd(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    uint64_t pos = 8;
    uint32_t ucr = rd32(b + pos);
    pos += 4;
    if (pos + 2 * (uint64_t)ucr > len) return icm_err(icp, 1, "icmUcrBg_read: Data too short to read UCR Data");
    uint64_t ucrpos = pos;
    pos += 2 * (uint64_t)ucr;
    if (pos + 4 > len) return icm_err(icp, 1, "icmData_read: Data too short to read Black Gen count");
    uint32_t bg = rd32(b + pos);
    pos += 4;
    if (pos + 2 * (uint64_t)bg > len) return icm_err(icp, 1, "icmUcrBg_read: Data too short to read BG Data");
    uint64_t bgpos = pos;
    pos += 2 * (uint64_t)bg;
    uint32_t rest = (uint32_t)(len - pos);
    if (rest > 0 && !has_zero(b + pos, rest))
        return icm_err(icp, 1, "icmUcrBg_read: string is not null terminated");
    if (ucr > 536870911 || bg > 536870911) return icm_err(icp, 1, "icmUcrBg_allocate: size overflow");
    p->fields[0] = ucr;
    p->fields[1] = bg;
    p->count = ucr + bg;
    p->allocate(p);
    // A table of one entry keeps its raw 16-bit value; longer tables are scaled to 0..1 by 65535.
    for (uint32_t i = 0; i < ucr; i++)
        p->vals[i] = ucr == 1 ? rd16(b + ucrpos) : rd16(b + ucrpos + 2 * (size_t)i) / 65535.0;
    for (uint32_t i = 0; i < bg; i++)
        p->vals[ucr + i] = bg == 1 ? rd16(b + bgpos) : rd16(b + bgpos + 2 * (size_t)i) / 65535.0;
    if (rest > 0) {
        p->text = (char *)icp->al->malloc(icp->al, rest);
        memcpy(p->text, b + pos, rest);
    }
    return 0;
}

// Decodes 'vcgt': type 1 is nine s15.16 values at 12..48; type 0 is a table with channel count,
// entries per channel and entry size (1 or 2 bytes) at 12, 14 and 16 and data from 18. Example: 3
// channels, 256 entries, size 2 need 18 + 1536 = 1554 bytes. The table values are stored unscaled.
static int parse_vcgt(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    uint32_t type = rd32(b + 8);
    p->fields[0] = type;
    if (type == 1) {
        if (len < 48) return icm_err(icp, 1, "icmVideoCardGamma_read: Tag too small to be legal");
        p->count = 9;
        p->allocate(p);
        for (int i = 0; i < 9; i++) p->vals[i] = s15f16(b + 12 + 4 * i);
        return 0;
    }
    if (type != 0)
        return icm_err(icp, 1,
                       "icmVideoCardGammaTable_read: Unknown gamma format for icmVideoCardGamma");
    uint32_t ch = rd16(b + 12), ent = rd16(b + 14), size = rd16(b + 16);
    if (size != 1 && size != 2)
        return icm_err(icp, 1, "icmVideoCardGamma_alloc: unsupported table entry size");
    uint64_t n = (uint64_t)ch * ent;
    if (size == 2 && n >= ((uint64_t)1 << 31))
        return icm_err(icp, 1, "icmVideoCardGamma_alloc: size overflow");
    if (18 + n * size > len) return icm_err(icp, 1, "icmVideoCardGamma_read: Tag too small to be legal");
    p->fields[1] = ch;
    p->fields[2] = ent;
    p->fields[3] = size;
    if (n > 0) decode_vals(p, b + 18, (uint32_t)n, (int)size, 1.0);
    return 0;
}

// Checks the 'crdi' layout without keeping any of it: a counted product name, then four counted
// names, each of which must fit in the tag and contain a zero when non-empty. The 28-byte minimum
// covers the five counts with every string empty.
static int parse_crdi(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    uint64_t pos = 8;
    uint32_t n = rd32(b + pos);
    pos += 4;
    if (n > len - pos) return icm_err(icp, 1, "icmCrdInfo_read: Data to short to read Postscript product string");
    if (n > 0 && !has_zero(b + pos, n))
        return icm_err(icp, 1, "icmCrdInfo_read: Postscript product name is not terminated");
    pos += n;
    for (int k = 0; k < 4; k++) {
        if (pos + 4 > len) return icm_err(icp, 1, "icmCrdInfo_read: Data too short to read CRD%d name", k);
        n = rd32(b + pos);
        pos += 4;
        if (n > len - pos) return icm_err(icp, 1, "icmCrdInfo_read: Data to short to read CRD%d string", k);
        if (n > 0 && !has_zero(b + pos, n))
            return icm_err(icp, 1, "icmCrdInfo_read: CRD%d name is not terminated", k);
        pos += n;
    }
    return 0;
}

// Decodes the 8- and 16-bit lookup-table types: channel counts and grid points at 8, 9 and 10;
// 'mft2' adds the input and output table sizes at 48 and 50, while 'mft1' fixes both at 256. 'mAB
// ' and 'mBA ' pass the type list in generic_read but are refused here. The required size is
// checked first, then the channel limits (1..15 inputs, at most 15 outputs), then the table sizes.
static int parse_lut(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    int mft1 = p->ttype == SIG('m', 'f', 't', '1');
    if (p->ttype != SIG('m', 'f', 't', '1') && p->ttype != SIG('m', 'f', 't', '2'))
        return icm_err(icp, 1, "icmLut_read: Wrong tag type for icmLut");
    if (len < (mft1 ? 48u : 52u)) return icm_err(icp, 1, "icmLut_read: Tag too small to be legal");
    uint32_t in = b[8], out = b[9], g = b[10];
    uint64_t n = mft1 ? 256 : rd16(b + 48), m = mft1 ? 256 : rd16(b + 50);
    // gi is the number of grid points, g to the power in, capped at 0xFFFFFFFF so the size test
    // below cannot overflow and fails instead.
    uint64_t gi = 1;
    for (uint32_t i = 0; i < in; i++) {
        gi *= g;
        if (gi > 0xFFFFFFFFu) { gi = 0xFFFFFFFFu; break; }
    }
    // Example for 'mft1' with 3 inputs, 3 outputs and 17 grid points: gi = 4913, need = 48 + 768 +
    // 14739 + 768 = 16323 bytes.
    uint64_t need = mft1 ? 48 + 256 * (uint64_t)in + gi * out + 256 * (uint64_t)out
                         : 52 + 2 * ((uint64_t)in * n + gi * out + (uint64_t)out * m);
    if (need > len) return icm_err(icp, 1, "icmLut_read: Tag wrong size for contents");
    if (in == 0) return icm_err(icp, 1, "icmLut_alloc: Can't handle %d input channels\n", 0);
    if (in >= 16) return icm_err(icp, 1, "icmLut_alloc: Can't handle > %d input channels\n", 15);
    if (out >= 16) return icm_err(icp, 1, "icmLut_alloc: Can't handle > %d output channels\n", 15);
    uint64_t tin = in * n, tgrid = gi * out, tout = out * m;
    if (tin > 536870911 || tgrid > 536870911 || tout > 536870911)
        return icm_err(icp, 1, "icmLut_alloc: size overflow");
    uint64_t total = tin + tgrid + tout;
    if (total > 0xFFFFFFFFu) return icm_err(icp, 1, "icmLut_alloc size overflow");
    // fields[0..2] keep inputs, outputs and grid points; vals receives input tables, grid and
    // output tables in file order, scaled to 0..1.
    p->fields[0] = in;
    p->fields[1] = out;
    p->fields[2] = g;
    /* input tables, grid, output tables, in file order */
    decode_vals(p, b + (mft1 ? 48 : 52), (uint32_t)total, mft1 ? 1 : 2, mft1 ? 255.0 : 65535.0);
    return 0;
}

// A 'link' class profile has no PCS of its own in this reader's view, so colorant values are
// decoded as Lab; other classes use the header's PCS.
static uint32_t pcs_of(icc *icp)
{
    return icp->header->deviceClass == SIG('l', 'i', 'n', 'k') ? SIG('L', 'a', 'b', ' ')
                                                               : icp->header->pcs;
}

// Only Lab and XYZ connection spaces can be decoded by read_PCSNumber from these tables.
static int pcs_ok(uint32_t pcs)
{
    return pcs == SIG('L', 'a', 'b', ' ') || pcs == SIG('X', 'Y', 'Z', ' ');
}

// Decodes 'clrt' and 'trlc'; 'trlc' takes its count from one byte and its PCS values low byte
// first. Each entry is 38 bytes: a 32-byte name that must contain a zero, then three 16-bit PCS
// values, stored as three vals. Example: len 88 allows (88 - 12) / 38 = 2 entries.
static int parse_clrt(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    int le = p->ttype == SIG('t', 'r', 'l', 'c');
    if (len < 12) return icm_err(icp, 1, "icmColorantTable_read: Tag too small to be legal");
    uint32_t n = le ? b[8] : rd32(b + 8);
    if (n > (len - 12) / 38)
        return icm_err(icp, 1, "icmColorantTable_read count overflow, count %x, len %d", n, (int)len);
    if (n > 67108863)
        return icm_err(icp, 1, "icmColorantTable_alloc: count overflow (%d of %lu bytes)", (int)n,
                       (unsigned long)64);
    uint32_t pcs = pcs_of(icp);
    p->count = 3 * n;
    p->allocate(p);
    for (uint32_t i = 0; i < n; i++) {
        const unsigned char *q = b + 12 + 38 * (size_t)i;
        if (!has_zero(q, 32))
            return icm_err(icp, 1, "icmColorantTableVal_read: Name string not terminated");
        // With a PCS other than Lab or XYZ the parse ends with 1 and leaves the err text as it
        // was.
        if (!pcs_ok(pcs)) return 1;
        read_PCSNumber(icp, pcs, p->vals + 3 * i, q + 32, le);
    }
    return 0;
}

// Decodes 'ncl2': flags at 8, count at 12, device channel count k at 16, 32-byte prefix and suffix
// at 20 and 52, then entries of 38 + 2k bytes: a 32-byte root name, three 16-bit PCS values and k
// 16-bit device values. Each entry fills 3 + k vals. Example: k = 4 gives 46-byte entries and 7
// values each.
static int parse_ncl2(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    uint32_t n = rd32(b + 12), k = rd32(b + 16);
    if (k > 15) return icm_err(icp, 1, "icmNamedColor_read: Can't handle more than %d device channels", 15);
    if (!has_zero(b + 20, 32)) return icm_err(icp, 1, "icmNamedColor_read: Color prefix is not null terminated");
    if (!has_zero(b + 52, 32)) return icm_err(icp, 1, "icmNamedColor_read: Color suffix is not null terminated");
    if (n > 23342213) return icm_err(icp, 1, "icmNamedColor_alloc: size overflow");
    uint64_t esize = 38 + 2 * (uint64_t)k;
    /* the count is compared with the data before anything is allocated */
    if (84 + n * esize > len) return icm_err(icp, 1, "icmNamedColorVal2_read: Data too short to read");
    uint32_t pcs = icp->header->pcs;
    p->fields[0] = rd32(b + 8);
    p->fields[1] = n;
    p->fields[2] = k;
    p->count = (uint32_t)((3 + k) * (uint64_t)n);
    p->allocate(p);
    for (uint32_t i = 0; i < n; i++) {
        const unsigned char *q = b + 84 + esize * i;
        if (!has_zero(q, 32))
            return icm_err(icp, 1, "icmNamedColorVal2_read: Root name string not terminated");
        if (!pcs_ok(pcs)) return 1;
        double *v = p->vals + (size_t)(3 + k) * i;
        // In this type plain Lab values are decoded with the 'Lab2' scaling whatever the header
        // version.
        read_PCSNumber(icp, pcs == SIG('L', 'a', 'b', ' ') ? SIG('L', 'a', 'b', '2') : pcs, v, q + 32, 0);
        for (uint32_t j = 0; j < k; j++) v[3 + j] = rd16(q + 38 + 2 * j) / 65535.0;
    }
    return 0;
}

/* zero-terminated string of at most 32 bytes at pos; its length with the
 * zero, or 0 when not terminated */
static uint32_t str32(const unsigned char *b, uint32_t pos, uint32_t len)
{
    // Looks at no more than 32 bytes and never past len. Example: "Red" followed by a zero at pos
    // returns 4; 32 non-zero bytes return 0.
    uint32_t n = len - pos < 32 ? len - pos : 32;
    const unsigned char *z = (const unsigned char *)memchr(b + pos, 0, n);
    return z ? (uint32_t)(z - (b + pos)) + 1 : 0;
}

// Decodes 'ncol': flags at 8, count at 12, then a prefix and a suffix of up to 32 bytes each, then
// per entry a root name of up to 32 bytes and k one-byte device values. k is the channel count of
// the header's colour space, so an unknown colour space gives k = 0 and names only. Values are
// scaled by 255 into n * k vals.
static int parse_ncol(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    uint32_t n = rd32(b + 12);
    uint32_t k = (uint32_t)vkc_number_ColorSpaceSignature(icp->header->colorSpace);
    uint32_t pos = 16, l;
    if ((l = str32(b, pos, len)) == 0)
        return icm_err(icp, 1, "icmNamedColor_read: Color prefix is not null terminated");
    pos += l;
    if (pos >= len) return icm_err(icp, 1, "icmNamedColor_read: Data too short to read");
    if ((l = str32(b, pos, len)) == 0)
        return icm_err(icp, 1, "icmNamedColor_read: Color suffix is not null terminated");
    pos += l;
    if (n > 0 && pos >= len) return icm_err(icp, 1, "icmNamedColor_read: Data too short to read");
    /* every entry takes at least 1 + k bytes */
    if ((uint64_t)n * (1 + k) > len - pos) return icm_err(icp, 1, "icmNamedColorVal_read: Data too short to read");
    p->fields[0] = rd32(b + 8);
    p->fields[1] = n;
    p->fields[2] = k;
    p->count = n * k;
    p->allocate(p);
    for (uint32_t i = 0; i < n; i++) {
        if (pos >= len) return icm_err(icp, 1, "icmNamedColorVal_read: Data too short to read");
        if ((l = str32(b, pos, len)) == 0)
            return icm_err(icp, 1, "icmNamedColorVal_read: Root name string not terminated");
        pos += l;
        if (len - pos < k)
            return icm_err(icp, 1, "icmNamedColorVal_read: Data too short to read device coords");
        for (uint32_t j = 0; j < k; j++) p->vals[(size_t)i * k + j] = b[pos + j] / 255.0;
        pos += k;
    }
    return 0;
}

// Decodes 'pseq': a count n at 8, then per profile 20 bytes of five 32-bit fields into vals and
// two embedded 'desc' structures read with core_read, which moves bp forward. Example: n = 2 needs
// at least 12 + 40 bytes before the descriptions are even checked.
static int parse_pseq(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    icc *icp = p->icp;
    uint32_t n = rd32(b + 8);
    if (n > 10956549) return icm_err(icp, 1, "icmProfileSequenceDesc_allocate: size overflow");
    /* each description needs at least its 20 bytes of fixed fields */
    if ((uint64_t)n * 20 > len - 12) return icm_err(icp, 1, "icmDescStruct_read: Data too short read header");
    p->fields[0] = n;
    if (n == 0) return 0;
    p->count = 5 * n;
    p->allocate(p);
    p->descs = (icmTextDescription *)icp->al->calloc(icp->al, 2 * (size_t)n, sizeof(icmTextDescription));
    p->ndescs = 2 * n;
    // Every embedded record is initialised before any read, so delete can empty all 2 * n of them
    // even when a read fails part-way.
    for (uint32_t i = 0; i < 2 * n; i++) init_desc(&p->descs[i], icp);
    const unsigned char *bp = b + 12, *end = b + len;
    for (uint32_t i = 0; i < n; i++) {
        if (end - bp < 20) return icm_err(icp, 1, "icmDescStruct_read: Data too short read header");
        for (int j = 0; j < 5; j++) p->vals[5 * i + j] = rd32(bp + 4 * j);
        bp += 20;
        for (int j = 0; j < 2; j++) {
            icmTextDescription *d = &p->descs[2 * i + j];
            // core_read checks the 'desc' type of each embedded structure and stops at end, so a
            // short tag fails here instead of reading past the buffer.
            int rc = d->core_read(d, &bp, end);
            if (rc) return rc;
        }
    }
    return 0;
}


// Zero-terminated lists of type signatures accepted by each generic kind, searched by
// generic_read.
static const uint32_t t_clrt[] = {SIG('c', 'l', 'r', 't'), SIG('t', 'r', 'l', 'c'), 0};
static const uint32_t t_crdi[] = {SIG('c', 'r', 'd', 'i'), 0};
static const uint32_t t_curv[] = {SIG('c', 'u', 'r', 'v'), SIG('p', 'a', 'r', 'a'), 0};
static const uint32_t t_data[] = {SIG('d', 'a', 't', 'a'), 0};
static const uint32_t t_dtim[] = {SIG('d', 't', 'i', 'm'), 0};
static const uint32_t t_lut[] = {SIG('m', 'f', 't', '2'), SIG('m', 'f', 't', '1'), SIG('m', 'A', 'B', ' '),
                                 SIG('m', 'B', 'A', ' '), 0};
static const uint32_t t_meas[] = {SIG('m', 'e', 'a', 's'), 0};
static const uint32_t t_ncol[] = {SIG('n', 'c', 'o', 'l'), SIG('n', 'c', 'l', '2'), 0};
static const uint32_t t_pseq[] = {SIG('p', 's', 'e', 'q'), 0};
static const uint32_t t_scrn[] = {SIG('s', 'c', 'r', 'n'), 0};
static const uint32_t t_sig[] = {SIG('s', 'i', 'g', ' '), 0};
static const uint32_t t_text[] = {SIG('t', 'e', 'x', 't'), 0};
static const uint32_t t_uf32[] = {SIG('u', 'f', '3', '2'), 0};
static const uint32_t t_bfd[] = {SIG('b', 'f', 'd', ' '), 0};
static const uint32_t t_vcgt[] = {SIG('v', 'c', 'g', 't'), 0};
static const uint32_t t_ui16[] = {SIG('u', 'i', '1', '6'), 0};
static const uint32_t t_ui32[] = {SIG('u', 'i', '3', '2'), 0};
static const uint32_t t_ui64[] = {SIG('u', 'i', '6', '4'), 0};
static const uint32_t t_ui08[] = {SIG('u', 'i', '0', '8'), 0};
static const uint32_t t_view[] = {SIG('v', 'i', 'e', 'w'), 0};
static const uint32_t t_xyz[] = {SIG('X', 'Y', 'Z', ' '), 0};

// 'para' is in the curve's type list, but only 'curv' is parsed; a 'para' tag is refused here.
static int parse_curve_checked(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    if (p->ttype != SIG('c', 'u', 'r', 'v'))
        return icm_err(p->icp, 1, "icmCurve_read: Wrong tag type for icmCurve");
    return parse_curve(p, b, len);
}

// 'ncl2' requires 84 bytes for its fixed header before parse_ncl2; the 'ncol' form makes do with
// the kind's minimum of 16.
static int parse_ncol_any(icmGeneric *p, const unsigned char *b, uint32_t len)
{
    if (p->ttype == SIG('n', 'c', 'l', '2')) {
        if (len < 84) return icm_err(p->icp, 1, "icmNamedColor_read: Tag too small to be legal");
        return parse_ncl2(p, b, len);
    }
    return parse_ncol(p, b, len);
}

// The minimum lengths cover each parser's fixed reads: e.g. 36 for 'meas' and 'view' (last field
// at 32..36), 18 for 'vcgt' (table header ends at 18) and 12 for 'curv' (count at 8..12).
static const generic_kind k_clrt = {"icmColorantTable", 4, NULL, SIG('c', 'l', 'r', 't'), t_clrt, parse_clrt};
static const generic_kind k_crdi = {"icmCrdInfo", 28, NULL, SIG('c', 'r', 'd', 'i'), t_crdi, parse_crdi};
static const generic_kind k_curv = {"icmCurve", 12, NULL, SIG('c', 'u', 'r', 'v'), t_curv, parse_curve_checked};
static const generic_kind k_data = {"icmData", 12, NULL, SIG('d', 'a', 't', 'a'), t_data, parse_data};
static const generic_kind k_dtim = {"icmDateTimeNumber", 20, NULL, SIG('d', 't', 'i', 'm'), t_dtim, parse_dtim};
static const generic_kind k_lut = {"icmLut", 4, NULL, SIG('m', 'f', 't', '2'), t_lut, parse_lut};
static const generic_kind k_meas = {"icmMeasurement", 36, NULL, SIG('m', 'e', 'a', 's'), t_meas, parse_meas};
static const generic_kind k_ncol = {"icmNamedColor", 16, NULL, SIG('n', 'c', 'l', '2'), t_ncol, parse_ncol_any};
static const generic_kind k_pseq = {"icmProfileSequenceDesc", 12, NULL, SIG('p', 's', 'e', 'q'), t_pseq, parse_pseq};
static const generic_kind k_scrn = {"icmScreening", 16, NULL, SIG('s', 'c', 'r', 'n'), t_scrn, parse_scrn};
static const generic_kind k_sig = {"icmSignature", 12, NULL, SIG('s', 'i', 'g', ' '), t_sig, parse_sig};
static const generic_kind k_text = {"icmText", 8, "icmText_read: Tag too short to be legal", SIG('t', 'e', 'x', 't'), t_text, parse_text};
static const generic_kind k_uf32 = {"icmU16Fixed16Array", 8, NULL, SIG('u', 'f', '3', '2'), t_uf32, parse_uf32};
static const generic_kind k_bfd = {"icmUcrBg", 16, NULL, SIG('b', 'f', 'd', ' '), t_bfd, parse_bfd};
static const generic_kind k_vcgt = {"icmVideoCardGamma", 18, NULL, SIG('v', 'c', 'g', 't'), t_vcgt, parse_vcgt};
static const generic_kind k_ui16 = {"icmUInt16Array", 8, NULL, SIG('u', 'i', '1', '6'), t_ui16, parse_ui16};
static const generic_kind k_ui32 = {"icmUInt32Array", 8, NULL, SIG('u', 'i', '3', '2'), t_ui32, parse_ui32};
static const generic_kind k_ui64 = {"icmUInt64Array", 8, NULL, SIG('u', 'i', '6', '4'), t_ui64, parse_ui64};
static const generic_kind k_ui08 = {"icmUInt8Array", 8, NULL, SIG('u', 'i', '0', '8'), t_ui08, parse_ui08};
static const generic_kind k_view = {"icmViewingConditions", 36, NULL, SIG('v', 'i', 'e', 'w'), t_view, parse_view};
static const generic_kind k_xyz = {"icmXYZArray", 8, NULL, SIG('X', 'Y', 'Z', ' '), t_xyz, parse_xyz};

// Makes a zeroed generic record bound to one kind; ttype starts at the kind's inittype and is
// replaced by the actual signature on read.
static icmBase *new_generic(icc *icp, const generic_kind *k)
{
    icmGeneric *p = (icmGeneric *)icp->al->calloc(icp->al, 1, sizeof(icmGeneric));
    if (p == NULL) return NULL;
    p->ttype = k->inittype;
    p->icp = icp;
    p->refcount = 1;
    p->read = generic_read;
    p->del = generic_delete;
    p->allocate = generic_allocate;
    p->kind = k;
    return (icmBase *)p;
}

// One factory per type-table entry; all but the three own-record types share new_generic.
static icmBase *new_icmColorantTable(icc *icp) { return new_generic(icp, &k_clrt); }
static icmBase *new_icmCrdInfo(icc *icp) { return new_generic(icp, &k_crdi); }
static icmBase *new_icmCurve(icc *icp) { return new_generic(icp, &k_curv); }
static icmBase *new_icmData(icc *icp) { return new_generic(icp, &k_data); }
static icmBase *new_icmDateTimeNumber(icc *icp) { return new_generic(icp, &k_dtim); }
static icmBase *new_icmLut(icc *icp) { return new_generic(icp, &k_lut); }
static icmBase *new_icmMeasurement(icc *icp) { return new_generic(icp, &k_meas); }
static icmBase *new_icmNamedColor(icc *icp) { return new_generic(icp, &k_ncol); }
static icmBase *new_icmProfileSequenceDesc(icc *icp) { return new_generic(icp, &k_pseq); }
static icmBase *new_icmScreening(icc *icp) { return new_generic(icp, &k_scrn); }
static icmBase *new_icmSignature(icc *icp) { return new_generic(icp, &k_sig); }
static icmBase *new_icmText(icc *icp) { return new_generic(icp, &k_text); }
static icmBase *new_icmU16Fixed16Array(icc *icp) { return new_generic(icp, &k_uf32); }
static icmBase *new_icmUcrBg(icc *icp) { return new_generic(icp, &k_bfd); }
static icmBase *new_icmVideoCardGamma(icc *icp) { return new_generic(icp, &k_vcgt); }
static icmBase *new_icmUInt16Array(icc *icp) { return new_generic(icp, &k_ui16); }
static icmBase *new_icmUInt32Array(icc *icp) { return new_generic(icp, &k_ui32); }
static icmBase *new_icmUInt64Array(icc *icp) { return new_generic(icp, &k_ui64); }
static icmBase *new_icmUInt8Array(icc *icp) { return new_generic(icp, &k_ui08); }
static icmBase *new_icmViewingConditions(icc *icp) { return new_generic(icp, &k_view); }
static icmBase *new_icmXYZArray(icc *icp) { return new_generic(icp, &k_xyz); }

// Maps a tag type signature to the factory of its record.
typedef struct typetable_row_s {
    uint32_t ttype;
    icmBase *(*new_obj)(icc *icp);
} typetable_row;

// Searched linearly by find_type; the row with a NULL factory ends the search, and a type not
// listed makes the tag unreadable (icc_find_tag reports 1, icc_read_tag fails with class 2).
static const typetable_row typetable[] = {
    {SIG('c', 'l', 'r', 't'), new_icmColorantTable},
    {SIG('t', 'r', 'l', 'c'), new_icmColorantTable},
    {SIG('c', 'r', 'd', 'i'), new_icmCrdInfo},
    {SIG('c', 'u', 'r', 'v'), new_icmCurve},
    {SIG('d', 'a', 't', 'a'), new_icmData},
    {SIG('d', 't', 'i', 'm'), new_icmDateTimeNumber},
    {SIG('m', 'f', 't', '2'), new_icmLut},
    {SIG('m', 'f', 't', '1'), new_icmLut},
    {SIG('m', 'A', 'B', ' '), new_icmLut},
    {SIG('m', 'B', 'A', ' '), new_icmLut},
    {SIG('m', 'e', 'a', 's'), new_icmMeasurement},
    {SIG('m', 'l', 'u', 'c'), new_icmMultiLocalizedUnicode},
    {SIG('n', 'c', 'o', 'l'), new_icmNamedColor},
    {SIG('n', 'c', 'l', '2'), new_icmNamedColor},
    {SIG('p', 'a', 'r', 'a'), new_icmCurve},
    {SIG('p', 's', 'e', 'q'), new_icmProfileSequenceDesc},
    {SIG('s', 'f', '3', '2'), new_icmS15Fixed16Array},
    {SIG('s', 'c', 'r', 'n'), new_icmScreening},
    {SIG('s', 'i', 'g', ' '), new_icmSignature},
    {SIG('d', 'e', 's', 'c'), new_icmTextDescription},
    {SIG('t', 'e', 'x', 't'), new_icmText},
    {SIG('u', 'f', '3', '2'), new_icmU16Fixed16Array},
    {SIG('b', 'f', 'd', ' '), new_icmUcrBg},
    {SIG('v', 'c', 'g', 't'), new_icmVideoCardGamma},
    {SIG('u', 'i', '1', '6'), new_icmUInt16Array},
    {SIG('u', 'i', '3', '2'), new_icmUInt32Array},
    {SIG('u', 'i', '6', '4'), new_icmUInt64Array},
    {SIG('u', 'i', '0', '8'), new_icmUInt8Array},
    {SIG('v', 'i', 'e', 'w'), new_icmViewingConditions},
    {SIG('X', 'Y', 'Z', ' '), new_icmXYZArray},
    {0, NULL},
};

/* The read and delete methods of a tag object, called through the pointer
 * type of the object's own record: each record declares its methods with
 * itself as first argument, so calling them through the icmBase view would
 * call a function through a pointer of another type.  The three records
 * with methods of their own keep their type signature; every other type is
 * a generic record. */
static int tag_read(icmBase *o, uint32_t len, uint32_t of)
{
    // Correct dispatch relies on ttype still being one of the three own-record signatures for
    // those records; a generic record's ttype comes only from its kind's type list, none of which
    // includes them.
    switch (o->ttype) {
    case SIG('d', 'e', 's', 'c'): {
        icmTextDescription *t = (icmTextDescription *)o;
        return t->read(t, len, of);
    }
    case SIG('m', 'l', 'u', 'c'): {
        icmMultiLocalizedUnicode *t = (icmMultiLocalizedUnicode *)o;
        return t->read(t, len, of);
    }
    case SIG('s', 'f', '3', '2'): {
        icmS15Fixed16Array *t = (icmS15Fixed16Array *)o;
        return t->read(t, len, of);
    }
    default: {
        icmGeneric *t = (icmGeneric *)o;
        return t->read(t, len, of);
    }
    }
}

static void tag_delete(icmBase *o)
{
    switch (o->ttype) {
    case SIG('d', 'e', 's', 'c'): {
        icmTextDescription *t = (icmTextDescription *)o;
        t->del(t);
        break;
    }
    case SIG('m', 'l', 'u', 'c'): {
        icmMultiLocalizedUnicode *t = (icmMultiLocalizedUnicode *)o;
        t->del(t);
        break;
    }
    case SIG('s', 'f', '3', '2'): {
        icmS15Fixed16Array *t = (icmS15Fixed16Array *)o;
        t->del(t);
        break;
    }
    default: {
        icmGeneric *t = (icmGeneric *)o;
        t->del(t);
        break;
    }
    }
}

// Returns the table row for a type signature, or NULL when no reader exists for it.
static const typetable_row *find_type(uint32_t ttype)
{
    for (int i = 0; typetable[i].new_obj != NULL; i++)
        if (typetable[i].ttype == ttype) return &typetable[i];
    return NULL;
}

/* ------------------------------------------------------------------ */
/* header                                                              */
/* ------------------------------------------------------------------ */

static int icmHeader_read(icmHeader *p, uint32_t len, uint32_t of)
{
    // Reads the fixed 128-byte header at offset of; the magic signature at 36 is checked first,
    // then the nominated size at 0, which must be at least 132 so the tag count after the header
    // fits.
    icc *icp = p->icp;
    unsigned char b[128];
    if (len != 128) return icm_err(icp, 1, "icmHeader_read: Length expected to be 128");
    if (icp->fp->seek(icp->fp, of) != 0 || icp->fp->read(icp->fp, b, 1, 128) != 128)
        return icm_err(icp, 1, "icmHeader_read: fseek() or fread() failed");
    uint32_t magic = rd32(b + 36);
    if (magic != SIG('a', 'c', 's', 'p'))
        return icm_err(icp, 1, "icmHeader_read: wrong magic number 0x%x", magic);
    p->size = rd32(b);
    if (p->size <= 131)
        return icm_err(icp, 1, "icmHeader_read: file size %d too small to be legal", (int)p->size);
    p->cmmId = rd32(b + 4);
    // The version byte is read as two decimal digits: 0x04 gives 4, 0x21 gives 21.
    p->majv = (b[8] >> 4) * 10 + (b[8] & 0xF);
    p->minv = b[9] >> 4;
    p->bfv = b[9] & 0xF;
    p->deviceClass = rd32(b + 12);
    p->colorSpace = rd32(b + 16);
    p->pcs = rd32(b + 20);
    read_DateTimeNumber(&p->year, &p->month, &p->day, &p->hours, &p->minutes, &p->seconds, b + 24);
    p->platform = rd32(b + 40);
    p->flags = rd32(b + 44);
    p->manufacturer = rd32(b + 48);
    p->model = rd32(b + 52);
    p->attributes_h = rd32(b + 56);
    p->attributes_l = rd32(b + 60);
    p->renderingIntent = rd32(b + 64);
    p->illumX = s15f16(b + 68);
    p->illumY = s15f16(b + 72);
    p->illumZ = s15f16(b + 76);
    p->creator = rd32(b + 80);
    // The 16-byte profile ID is taken from offset 84 only for major version 4 and above; older
    // headers get an all-zero ID.
    if (p->majv >= 4)
        memcpy(p->id, b + 84, 16);
    else
        memset(p->id, 0, 16);
    return 0;
}

// The header is allocated with the profile and freed by icc_delete.
static void icmHeader_delete(icmHeader *p)
{
    icmAlloc *al = p->icp->al;
    al->free(al, p);
}

/* ------------------------------------------------------------------ */
/* profile object                                                      */
/* ------------------------------------------------------------------ */

static const struct {
    // Long tag names, used only to make the not-found message of icc_read_tag readable; signatures
    // missing here get an "Unrecognized" form via tag_name.
    uint32_t sig;
    const char *name;
} tagnames[] = {
    {SIG('A', '2', 'B', '0'), "AToB0 Multidimentional Transform"},
    {SIG('A', '2', 'B', '1'), "AToB1 Multidimentional Transform"},
    {SIG('A', '2', 'B', '2'), "AToB2 Multidimentional Transform"},
    {SIG('B', '2', 'A', '0'), "BToA0 Multidimentional Transform"},
    {SIG('B', '2', 'A', '1'), "BToA1 Multidimentional Transform"},
    {SIG('B', '2', 'A', '2'), "BToA2 Multidimentional Transform"},
    {SIG('a', 'r', 't', 's'), "Absolute to Media Relative Transformation Space matrix"},
    {SIG('b', 'T', 'R', 'C'), "Blue Tone Reproduction Curve"},
    {SIG('b', 'X', 'Y', 'Z'), "Blue Colorant"},
    {SIG('b', 'f', 'd', ' '), "Under Color Removal & Black Generation"},
    {SIG('b', 'k', 'p', 't'), "Media Black Point"},
    {SIG('c', 'a', 'l', 't'), "Calibration Date & Time"},
    {SIG('c', 'h', 'a', 'd'), "Chromatic Adaptation"},
    {SIG('c', 'p', 'r', 't'), "Copyright"},
    {SIG('c', 'r', 'd', 'i'), "CRD Info"},
    {SIG('d', 'e', 's', 'c'), "Profile Description"},
    {SIG('d', 'm', 'd', 'd'), "Device Model Description"},
    {SIG('d', 'm', 'n', 'd'), "Device Manufacturer Description"},
    {SIG('g', 'T', 'R', 'C'), "Green Tone Reproduction Curve"},
    {SIG('g', 'X', 'Y', 'Z'), "Green Colorant"},
    {SIG('g', 'a', 'm', 't'), "Gamut"},
    {SIG('k', 'T', 'R', 'C'), "Gray Tone Reproduction Curve"},
    {SIG('l', 'u', 'm', 'i'), "Luminance"},
    {SIG('m', 'e', 'a', 's'), "Measurement"},
    {SIG('n', 'c', 'l', '2'), "Named Color 2"},
    {SIG('n', 'c', 'o', 'l'), "Named Color"},
    {SIG('p', 'r', 'e', '0'), "Preview0"},
    {SIG('p', 'r', 'e', '1'), "Preview1"},
    {SIG('p', 'r', 'e', '2'), "Preview2"},
    {SIG('p', 's', '2', 'i'), "PS Level 2 Rendering Intent"},
    {SIG('p', 's', '2', 's'), "PS Level 2 color space array"},
    {SIG('p', 's', 'd', '0'), "PS Level 2 CRD perceptual"},
    {SIG('p', 's', 'd', '1'), "PS Level 2 CRD colorimetric"},
    {SIG('p', 's', 'd', '2'), "PS Level 2 CRD saturation"},
    {SIG('p', 's', 'd', '3'), "PS Level 2 CRD absolute"},
    {SIG('p', 's', 'e', 'q'), "Profile Sequence"},
    {SIG('r', 'T', 'R', 'C'), "Red Tone Reproduction Curve"},
    {SIG('r', 'X', 'Y', 'Z'), "Red Colorant"},
    {SIG('s', 'c', 'r', 'd'), "Screening Description"},
    {SIG('s', 'c', 'r', 'n'), "Screening Attributes"},
    {SIG('t', 'a', 'r', 'g'), "Characterization Target"},
    {SIG('t', 'e', 'c', 'h'), "Device Technology"},
    {SIG('v', 'c', 'g', 't'), "Video Card Gamma Curve"},
    {SIG('v', 'i', 'e', 'w'), "Viewing Condition Paramaters"},
    {SIG('v', 'u', 'e', 'd'), "Viewing Condition Description"},
    {SIG('w', 't', 'p', 't'), "Media White Point"},
};

// Returns the table name when known, otherwise formats a fallback into buf and returns buf; the
// result is valid only while buf is.
static const char *tag_name(uint32_t sig, char *buf, size_t size)
{
    char tb[16];
    for (size_t i = 0; i < sizeof tagnames / sizeof tagnames[0]; i++)
        if (tagnames[i].sig == sig) return tagnames[i].name;
    snprintf(buf, size, "Unrecognized - %s", vkc_tag2str(sig, tb));
    return buf;
}

// Releases the directory array and empties it; tag objects must already be released, since entries
// are not walked.
static void free_directory(icc *p)
{
    if (p->data) p->al->free(p->al, p->data);
    p->data = NULL;
    p->count = 0;
}

// Returns the object of the first directory entry with signature sig, reading it on first use and
// caching it in the entry. A missing signature or an unknown type sets a class-2 error and returns
// NULL; a read failure deletes the new object and leaves the entry empty, so a later call tries
// again.
static icmBase *icc_read_tag(icc *p, uint32_t sig)
{
    uint32_t i;
    for (i = 0; i < p->count; i++)
        if (p->data[i].sig == sig) break;
    if (i >= p->count) {
        char nb[64];
        icm_err(p, 2, "icc_read_tag: Tag '%s' not found", tag_name(sig, nb, sizeof nb));
        return NULL;
    }
    icmTag *e = &p->data[i];
    if (e->objp != NULL) return e->objp;
    // Entries with the same type, offset and size share one object: it is handed out again with
    // its reference count raised, and icc_delete drops one reference per entry.
    for (uint32_t j = 0; j < p->count; j++) {
        icmTag *o = &p->data[j];
        if (j != i && o->objp != NULL && o->ttype == e->ttype && o->offset == e->offset &&
            o->size == e->size) {
            e->objp = o->objp;
            e->objp->refcount++;
            return e->objp;
        }
    }
    const typetable_row *row = find_type(e->ttype);
    if (row == NULL) {
        icm_err(p, 2, "icc_read_tag_ix: found unknown tag");
        return NULL;
    }
    icmBase *obj = row->new_obj(p);
    if (obj == NULL) return NULL;
    // The tag's offset is relative to the profile start, so the profile's own offset of within the
    // file is added.
    if (tag_read(obj, e->size, p->of + e->offset) != 0) {
        tag_delete(obj);
        return NULL;
    }
    e->objp = obj;
    return obj;
}

// Returns 0 when the signature is present with a type that has a reader, 1 when present but of an
// unknown type, and 2 when absent; it reads nothing.
static int icc_find_tag(icc *p, uint32_t sig)
{
    for (uint32_t i = 0; i < p->count; i++)
        if (p->data[i].sig == sig) return find_type(p->data[i].ttype) != NULL ? 0 : 1;
    return 2;
}

// Rounds to the nearest multiple of 1/65536: 0.8951 * 65536 = 58661.27, which gives 58661 / 65536
// = 0.8950958...
static double fix16(double v) { return floor(v * 65536.0 + 0.5) / 65536.0; }

// Reads the header, the tag directory and each tag's type signature, then sets up the white-point
// and chromatic-adaptation matrices. Tag data itself is read later on demand by icc_read_tag.
// Every bound uses limit, the smaller of the nominated size and the bytes present after of. On
// failure the directory is freed and a class-1 error is left in the profile.
static int icc_read(icc *p, icmFileMem *fp, uint32_t of)
{
    unsigned char tmp[4];
    char tb[16];
    int rc;

    p->fp = fp;
    p->of = of;
    if (p->header == NULL) return icm_err(p, 1, "icc_read: No header defined");
    if ((rc = p->header->read(p->header, 128, of)) != 0) return rc;

    /* The nominated size is only believed as far as the data reaches. */
    size_t avail = (size_t)(fp->end - fp->start);
    avail = avail > of ? avail - of : 0;
    p->reallen = avail > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)avail;
    // Example: a header claiming 5000 bytes with only 3000 present after of gives a limit of 3000.
    uint32_t limit = p->header->size < p->reallen ? p->header->size : p->reallen;

    if (fp->seek(fp, of + 128) != 0 || fp->read(fp, tmp, 1, 4) != 4)
        return icm_err(p, 1, "icc_read: fseek() or fread() failed on tag count");
    uint32_t count = rd32(tmp);
    // Each directory entry takes 12 bytes after the 132-byte header and count: with limit 1000, at
    // most (1000 - 132) / 12 = 72 tags are accepted.
    if (count > 357913940 || limit < 132 || count > (limit - 132) / 12)
        return icm_err(p, 1, "icc_read: tag count %d is too large to be legal", (int)count);

    if (count > 0) {
        // Counts of 2^27 or more are refused before the directory is allocated.
        if (count >= (1u << 27)) return icm_err(p, 1, "icc_read: size overflow");
        p->data = (icmTag *)p->al->calloc(p->al, count, sizeof(icmTag));
        p->count = count;
        unsigned char *buf = (unsigned char *)p->al->malloc(p->al, 12 * (size_t)count);
        if (fp->seek(fp, of + 132) != 0 || fp->read(fp, buf, 1, 12 * (size_t)count) != 12 * (size_t)count) {
            p->al->free(p->al, buf);
            free_directory(p);
            return icm_err(p, 1, "icc_read: fseek() or fread() failed on tag table");
        }
        for (uint32_t i = 0; i < count; i++) {
            p->data[i].sig = rd32(buf + 12 * (size_t)i);
            p->data[i].offset = rd32(buf + 12 * (size_t)i + 4);
            p->data[i].size = rd32(buf + 12 * (size_t)i + 8);
        }
        p->al->free(p->al, buf);

        // first is the end of the directory; tag data may not start inside the header or the
        // directory.
        uint32_t first = 132 + 12 * count;
        for (uint32_t i = 0; i < count; i++) {
            icmTag *e = &p->data[i];
            uint64_t endpos = (uint64_t)e->offset + e->size;
            // A tag is accepted only when it begins at or after first, is at least 4 bytes long
            // (room for its type) and ends within limit; the end is computed in 64 bits so offset
            // + size cannot wrap. One bad entry rejects the whole directory.
            if (e->offset < first || e->offset > limit || e->size < 4 || e->size > limit - first ||
                endpos > 0xFFFFFFFFu || endpos > limit) {
                icm_err(p, 1,
                        "icc_read: tag %d sig %s offset %d size %d is out of range of the nominated "
                        "file size %d",
                        (int)i, vkc_tag2str(e->sig, tb), (int)e->offset, (int)e->size, (int)limit);
                free_directory(p);
                return 1;
            }
        }
        // The first 4 bytes of each tag give its type, which selects the reader later; objp starts
        // empty for every entry.
        for (uint32_t i = 0; i < count; i++) {
            icmTag *e = &p->data[i];
            if (fp->seek(fp, of + e->offset) != 0 || fp->read(fp, tmp, 1, 4) != 4) {
                free_directory(p);
                return icm_err(p, 1, "icc_read: fseek() or fread() failed on tag headers");
            }
            e->ttype = rd32(tmp);
            e->objp = NULL;
        }
    }

    /* white-point adaptation */
    icmBase *arts = icc_read_tag(p, SIG('a', 'r', 't', 's'));
    icmS15Fixed16Array *sf = (icmS15Fixed16Array *)arts;
    // A missing 'arts' leaves the class-2 not-found message in err even though this read then
    // succeeds. An 'arts' of type 'sf32' with at least 9 values becomes the white-point matrix,
    // and its inverse is computed; with a singular matrix the inverse stays as it was.
    if (arts != NULL && arts->ttype == SIG('s', 'f', '3', '2') && sf->size >= 9) {
        for (int i = 0; i < 9; i++) p->wpchtmx[i / 3][i % 3] = sf->data[i];
        icmInverse3x3(p->iwpchtmx, (const double(*)[3])p->wpchtmx);
        p->useArts = 1;
    } else {
        static const double bradford[3][3] = {
            {0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
        // Without a usable 'arts', a profile whose creator is 'argl' or whose class is 'mntr' gets
        // the fixed matrix rounded to 16.16 fixed point; all others get the identity.
        int usebf = p->header->creator == SIG('a', 'r', 'g', 'l') ||
                    p->header->deviceClass == SIG('m', 'n', 't', 'r');
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 3; c++) {
                p->wpchtmx[r][c] = usebf ? fix16(bradford[r][c]) : (r == c ? 1.0 : 0.0);
                // The inverse is preset to identity so it has a defined value even when
                // icmInverse3x3 finds the matrix singular and writes nothing.
                p->iwpchtmx[r][c] = r == c ? 1.0 : 0.0;
            }
        if (usebf) icmInverse3x3(p->iwpchtmx, (const double(*)[3])p->wpchtmx);
        p->useArts = 0;
    }
    // Records which device class the matrices were set up for.
    p->wpchtmx_class = p->header->deviceClass;

    /* chromatic adaptation */
    if (p->header->deviceClass == SIG('p', 'r', 't', 'r') ||
        p->header->deviceClass == SIG('m', 'n', 't', 'r')) {
        // Only printer and monitor classes look for 'chad', and only an 'sf32' of exactly 9 values
        // is taken; otherwise chadmx, chadmxv and naturalChad keep their previous values.
        icmBase *chad = icc_read_tag(p, SIG('c', 'h', 'a', 'd'));
        sf = (icmS15Fixed16Array *)chad;
        if (chad != NULL && chad->ttype == SIG('s', 'f', '3', '2') && sf->size == 9) {
            for (int i = 0; i < 9; i++) p->chadmx[i / 3][i % 3] = sf->data[i];
            p->chadmxv = 1;
            p->naturalChad = 1;
        }
    }
    return 0;
}

// Drops one reference per directory entry and deletes an object when its count reaches 0, so an
// object shared by several entries is deleted once. Entries are cleared before the directory is
// freed, and the allocator itself is left to its owner.
static void icc_delete(icc *p)
{
    icmAlloc *al = p->al;
    if (p->header) p->header->del(p->header);
    p->header = NULL;
    for (uint32_t i = 0; i < p->count; i++) {
        icmBase *o = p->data[i].objp;
        if (o != NULL) {
            p->data[i].objp = NULL;
            if (--o->refcount == 0) tag_delete(o);
        }
    }
    free_directory(p);
    al->free(al, p);
}

// Creates an empty profile with its header; on failure to allocate the header the profile is freed
// and NULL returned. read must be called before any tag is looked up.
icc *vkc_new_icc_a(icmAlloc *al)
{
    icc *p = (icc *)al->calloc(al, 1, sizeof(icc));
    if (p == NULL) return NULL;
    p->read = icc_read;
    p->del = icc_delete;
    p->find_tag = icc_find_tag;
    p->read_tag = icc_read_tag;
    p->al = al;
    p->header = (icmHeader *)al->calloc(al, 1, sizeof(icmHeader));
    if (p->header == NULL) {
        al->free(al, p);
        return NULL;
    }
    p->header->read = icmHeader_read;
    p->header->del = icmHeader_delete;
    p->header->icp = p;
    return p;
}

// Releases a reader's parts in dependency order: the memory file, then the profile (which frees
// through the allocator), then the allocator last. Missing parts are skipped, so a partly built
// reader can be cleaned up.
void vkc_cleanup_icc(vkc_icc_reader *r)
{
    if (r == NULL) return;
    if (r->fp && r->fp->del) r->fp->del(r->fp);
    if (r->icp && r->icp->del) r->icp->del(r->icp);
    if (r->al && r->al->del) r->al->del(r->al);
}

// Returns the text stored by the last icm_err on this profile.
const char *vkc_icc_get_errmsg(icc *p) { return p->err; }

/* ------------------------------------------------------------------ */
/* description, ID, class names, ranges                                */
/* ------------------------------------------------------------------ */

static int desc_missing(vkc_core *core)
{
    // Sets the core message for a missing description and returns the same code, so callers can
    // return it directly.
    vkc_set_errmsg(core, 1965, 0, 0, 0, 0);
    return 1965;
}

// Fetches the profile description as UTF-8. A 'mluc' description uses its first record as UTF-16
// text; an old 'desc' description uses its ASCII string. A missing, empty or unreadable
// description reports the missing-description code; any other tag type reports 1966. With
// description NULL only the presence check is made and 0 is returned.
int vkc_get_icc_profile_desc(vkc_core *core, vkc_icc_reader *r, char **description, int *length)
{
    *length = 0;
    icmBase *obj = r->icp->read_tag(r->icp, SIG('d', 'e', 's', 'c'));
    if (obj == NULL) return desc_missing(core);
    const char *text;
    int textlen, informat;
    if (obj->ttype == SIG('m', 'l', 'u', 'c')) {
        icmMultiLocalizedUnicode *m = (icmMultiLocalizedUnicode *)obj;
        if (m->count == 0 || m->data == NULL || m->data[0].text == NULL) return desc_missing(core);
        text = (const char *)m->data[0].text;
        // Byte length without the terminator: a record with len 5 (four units plus zero) gives (5
        // - 1) * 2 = 8 bytes.
        textlen = (int)((m->data[0].len - 1) * 2);
        informat = VKC_TF_UTF16;
    } else if (obj->ttype == SIG('d', 'e', 's', 'c')) {
        icmTextDescription *d = (icmTextDescription *)obj;
        if (d->desc == NULL || d->desc[0] == 0) return desc_missing(core);
        text = d->desc;
        textlen = (int)strlen(d->desc);
        informat = VKC_TF_BYTES;
    } else {
        vkc_set_errmsg(core, 1966, 0, 0, 0, 0);
        return 1966;
    }
    if (description == NULL) return 0;
    int outfmt = VKC_TF_UTF8;
    int rc = vkc_convert_string(core, informat, 0, NULL, NULL, text, textlen, &outfmt, NULL,
                                description, length, VKC_CONV_COPY, 0);
    // A missing-result code from the converter is turned into the description-missing error so the
    // core message matches it.
    if (rc == 1965) return desc_missing(core);
    return rc;
}

// Computes the MD5 profile ID into id. For a profile of at least 128 bytes the header fields at
// 44..48 and 64..68 and the 16-byte ID at 84..100 are hashed as zeros, matching the offsets the
// header reader uses for flags, rendering intent and ID; all other bytes are hashed as they are.
void vkc_compute_icc_id(vkc_core *core, const char *name, int inflag, const unsigned char *data,
                        size_t length, unsigned char id[16])
{
    static const unsigned char zeros[16] = {0};
    int logg = vkc_logg_is_enabled(core, 2, VKC_LC_IMAGE);
    MD5_CTX ctx;
    MD5_Init(&ctx);
    // Each data range skips exactly one zeroed span: 44 + 4 + 16 + 4 + 16 + 16 = 100 bytes of
    // header, then the rest from 100.
    if (length >= 128) {
        MD5_Update(&ctx, data, 44);
        MD5_Update(&ctx, zeros, 4);
        MD5_Update(&ctx, data + 48, 16);
        MD5_Update(&ctx, zeros, 4);
        MD5_Update(&ctx, data + 68, 16);
        MD5_Update(&ctx, zeros, 16);
        MD5_Update(&ctx, data + 100, length - 100);
        MD5_Final(id, &ctx);
        // The embedded ID is compared only when logging is enabled; an all-zero ID is treated as
        // absent and never warned about.
        if (logg && memcmp(data + 84, zeros, 16) != 0 && memcmp(data + 84, id, 16) != 0) {
            vkc_warning(core, 1800, inflag ? "in " : "", name ? name : "", 0, 0);
            vkc_logg_hexdump(core, "Embedded ICC profile id", "\t", data + 84, 16);
        }
    } else {
        // A profile shorter than the header is hashed whole with nothing zeroed; an empty one
        // gives the MD5 of no data.
        if (length > 0) MD5_Update(&ctx, data, length);
        MD5_Final(id, &ctx);
        if (logg) vkc_logg_cond(core, 2, VKC_LC_IMAGE, "\tICC profile id: broken profile, header too short\n");
    }
    if (logg) vkc_logg_hexdump(core, "Computed ICC profile id", "\t", id, 16);
}

// Names for the profile type codes 2 to 5, looked up by vkc_icc_get_profile_typename.
static const vkc_keylist icc_profile_typenames[] = {
    {"grayscale", 2}, {"RGB", 3}, {"CMYK", 4}, {"n-colorant", 5}, {NULL, 0},
};

// Returns the name of a code from the table; any other code trips the core assertion and gives
// NULL.
const char *vkc_icc_get_profile_typename(vkc_core *core, int code)
{
    for (int i = 0; icc_profile_typenames[i].word != NULL; i++)
        if (icc_profile_typenames[i].code == code) return icc_profile_typenames[i].word;
    VKC_ASSERT(core, 0);
    return NULL;
}

// Per-signature minimum and maximum of up to three channels; only some signatures use all three,
// see vkc_getRange.
typedef struct range_row_s {
    uint32_t sig;
    double min[3], max[3];
} range_row;

// The largest value of the XYZ decoding in read_PCSNumber, 65535 / 65536 * 1.999969482421875
// scaled up to full range, i.e. 65535 / 32768.
#define XYZMAX 1.999969482421875
// Searched linearly by vkc_getRange; 'Lab ' is not listed because it is mapped to 'Lab8' before
// the search.
static const range_row ranges[] = {
    {SIG('X', 'Y', 'Z', ' '), {0, 0, 0}, {XYZMAX, XYZMAX, XYZMAX}},
    {SIG('L', 'a', 'b', '8'), {0, -128, -128}, {100, 127, 127}},
    {SIG('L', 'a', 'b', '2'), {0, -128, -128}, {100.390625, 127.99609375, 127.99609375}},
    {SIG('L', 'a', 'b', '4'), {0, -128, -128}, {100, 127, 127}},
    {SIG('L', 'u', 'v', ' '), {0, -128, -128}, {100, 127.99609375, 127.99609375}},
    {SIG('Y', 'C', 'b', 'r'), {0, -0.5, -0.5}, {1, 0.5, 0.5}},
    {SIG('Y', 'x', 'y', ' '), {0, 0, 0}, {1, 1, 1}},
    {SIG('R', 'G', 'B', ' '), {0, 0, 0}, {1, 1, 1}},
    {SIG('G', 'R', 'A', 'Y'), {0, 0, 0}, {1, 1, 1}},
    {SIG('H', 'S', 'V', ' '), {0, 0, 0}, {1, 1, 1}},
    {SIG('H', 'L', 'S', ' '), {0, 0, 0}, {1, 1, 1}},
    {SIG('C', 'M', 'Y', 'K'), {0, 0, 0}, {1, 1, 1}},
    {SIG('C', 'M', 'Y', ' '), {0, 0, 0}, {1, 1, 1}},
    {SIG('2', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('3', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('4', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('5', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('6', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('7', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('8', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('9', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('A', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('B', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('C', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('D', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('E', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('F', 'C', 'L', 'R'), {0, 0, 0}, {1, 1, 1}},
    {SIG('M', 'C', 'H', '5'), {0, 0, 0}, {1, 1, 1}},
    {SIG('M', 'C', 'H', '6'), {0, 0, 0}, {1, 1, 1}},
    {SIG('M', 'C', 'H', '7'), {0, 0, 0}, {1, 1, 1}},
    {SIG('M', 'C', 'H', '8'), {0, 0, 0}, {1, 1, 1}},
    {SIG('L', 'p', 't', ' '), {0, 0, 0}, {1, 1, 1}},
    {SIG('Y', ' ', ' ', ' '), {0, 0, 0}, {1, 1, 1}},
    {SIG('L', ' ', ' ', ' '), {0, 0, 0}, {100, 100, 100}},
    {SIG('P', 'C', 'S', ' '), {0, 0, 0}, {XYZMAX, XYZMAX, XYZMAX}},
    {SIG('L', ' ', ' ', '8'), {0, 0, 0}, {100, 100, 100}},
};

// Fills min and max for each channel of sig and returns the channel count; min and max must hold
// that many entries, up to 15 for 'FCLR'. Example: 'CMYK' gives 4 channels, each [0, 1]. An
// unknown signature trips the core assertion and returns 0 with nothing written.
int vkc_getRange(vkc_core *core, void *ignored, uint32_t sig, double *min, double *max)
{
    (void)ignored;
    if (sig == SIG('L', 'a', 'b', ' ')) sig = SIG('L', 'a', 'b', '8');
    for (size_t i = 0; i < sizeof ranges / sizeof ranges[0]; i++) {
        if (ranges[i].sig != sig) continue;
        int n = vkc_number_ColorSpaceSignature(sig);
        if (n == 0) n = 3;
        // Only the Lab, Luv and YCbr rows have channels with different ranges; every other row
        // copies its first triple to all channels, e.g. 'L   ' gives one channel of [0, 100].
        int perch = sig == SIG('L', 'a', 'b', '8') || sig == SIG('L', 'a', 'b', '2') ||
                    sig == SIG('L', 'a', 'b', '4') || sig == SIG('L', 'u', 'v', ' ') ||
                    sig == SIG('Y', 'C', 'b', 'r');
        for (int c = 0; c < n; c++) {
            min[c] = perch ? ranges[i].min[c] : ranges[i].min[0];
            max[c] = perch ? ranges[i].max[c] : ranges[i].max[0];
        }
        return n;
    }
    VKC_ASSERT(core, 0);
    return 0;
}
