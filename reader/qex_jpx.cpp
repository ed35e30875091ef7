/* JPEG 2000 streams of the reader: reads the whole encoded stream into
 * memory, decodes it with OpenJPEG and delivers the colour components
 * pixel-interleaved as 8- or 16-bit samples (kind 8 of qev_istr); also the
 * header facts the query layer asks for.  Owns the decoder object and the
 * decoded image; calls OpenJPEG, jp_util, the input streams and the core. */
#define VKC_UNIT "qex_jpx"
#include <stdio.h>
#include <string.h>

#include <openjpeg.h>

#include "jp_util.h"
#include "qex_istream.h"

#define JPX_PIECE 1024
/* The encoded copy is presized from the estimate, but never beyond this;
 * it grows as needed. */
#define JPX_PRESIZE_MAX ((size_t) 64 << 20)
#define JPX_MSG_SIZE 512
/* Largest image read: the decoder holds every sample as a 32-bit value, so
 * 2^28 samples need 1 GiB. */
#define JPX_MAX_SAMPLES ((uint64_t) 1 << 28)
/* Largest number of tiles times components: OpenJPEG sets up a record for
 * each while it reads the main header, before any data is decoded, and a
 * few bytes of SIZ marker can ask for millions. */
#define JPX_MAX_TILECOMPS 4096

// One decoder per stream: data, len and cap hold the growing copy of the whole encoded input, and
// pos is the cursor that jpx_read, jpx_skip and jpx_seek share. errmsg and has_err keep the last
// OpenJPEG error so a later raise can quote it. boxes is filled only for JP2 input. codec, stream
// and image are released by qev_jpx_opj_stream_delete unless image has been handed on.
struct qev_jpx_s {
    qev *q;
    unsigned char *data;   /* the encoded stream */
    size_t len;
    size_t cap;
    size_t pos;
    opj_stream_t *stream;
    opj_codec_t *codec;
    int format;            /* 0 raw codestream, 2 JP2 */
    opj_image_t *image;
    jp_boxinfo boxes;
    char errmsg[JPX_MSG_SIZE];
    int has_err;
};

/* ---- OpenJPEG callbacks: they never raise ---- */

static void jpx_copy_msg(char *dst, size_t size, const char *msg)
{
    // A NULL message becomes empty, and a longer one is cut to size - 1 bytes. Trailing line ends
    // are stripped because the log format adds its own.
    snprintf(dst, size, "%s", msg != NULL ? msg : "");
    size_t n = strlen(dst);
    while (n > 0 && (dst[n - 1] == '\n' || dst[n - 1] == '\r')) dst[--n] = 0;
}

static void jpx_info_handler(const char *msg, void *data)
{
    // data is the qev_jpx that jpx_setup registered with each handler.
    qev_jpx *j = (qev_jpx *) data;
    char text[JPX_MSG_SIZE];
    jpx_copy_msg(text, sizeof text, msg);
    vkc_logg_cond(j->q->core, 2, VKC_LC_QEV, "\tlibjpeg2000: info: '%s'\n", text);
}

static void jpx_warning_handler(const char *msg, void *data)
{
    qev_jpx *j = (qev_jpx *) data;
    char text[JPX_MSG_SIZE];
    jpx_copy_msg(text, sizeof text, msg);
    vkc_logg_cond(j->q->core, 2, VKC_LC_QEV, "\tlibjpeg2000: warning: '%s'\n", text);
}

static void jpx_error_handler(const char *msg, void *data)
{
    qev_jpx *j = (qev_jpx *) data;
    // Only the latest error is kept; jpx_errtext prefers it over the caller's fallback text.
    jpx_copy_msg(j->errmsg, sizeof j->errmsg, msg);
    j->has_err = 1;
    vkc_logg_cond(j->q->core, 1, VKC_LC_QEV, "\tlibjpeg2000: error: '%s'\n", j->errmsg);
}

static OPJ_SIZE_T jpx_read(void *buffer, OPJ_SIZE_T n, void *data)
{
    qev_jpx *j = (qev_jpx *) data;
    // At or past the end the read returns (OPJ_SIZE_T) -1, which OpenJPEG takes as end of stream.
    // Otherwise it copies min(n, len - pos): with len 100, pos 90 and n 4096, 10 bytes are copied.
    if (j->pos >= j->len) return (OPJ_SIZE_T) -1;
    size_t k = j->len - j->pos;
    if (k > n) k = n;
    memcpy(buffer, j->data + j->pos, k);
    j->pos += k;
    return k;
}

static OPJ_OFF_T jpx_skip(OPJ_OFF_T n, void *data)
{
    qev_jpx *j = (qev_jpx *) data;
    // Negative skips are refused, and so is any skip that would overflow pos. pos may move past
    // len, and jpx_read then reports the end.
    if (n < 0 || (uint64_t) n > SIZE_MAX - j->pos) return -1;
    j->pos += (size_t) n;
    return n;
}

static OPJ_BOOL jpx_seek(OPJ_OFF_T n, void *data)
{
    qev_jpx *j = (qev_jpx *) data;
    if (n < 0) return OPJ_FALSE;
    // Seeks are absolute offsets into data, and any non-negative value is accepted.
    j->pos = (size_t) n;
    return OPJ_TRUE;
}

/* ---- decoder object ---- */

void qev_jpx_opj_stream_delete(qev *q, qev_jpx *j)
{
    // Tolerates NULL and any partly built object, since the failure paths call it at any step of
    // the set-up; vkc_calloc left unset pointers NULL.
    if (j == NULL) return;
    if (j->codec != NULL) opj_destroy_codec(j->codec);
    if (j->stream != NULL) opj_stream_destroy(j->stream);
    if (j->image != NULL) opj_image_destroy(j->image);
    vkc_free(q->core, j->data);
    vkc_free(q->core, j);
}

int qev_jpx_opj_codec_format(const qev_jpx *j)
{
    // 0 for a raw codestream, 2 for JP2, as set by jpx_setup from the magic bytes.
    return j->format;
}

static const char *jpx_errtext(qev_jpx *j, const char *fallback)
{
    return j->has_err ? j->errmsg : fallback;
}

static void jpx_append(qev_jpx *j, const unsigned char *bytes, size_t n)
{
    vkc_core *core = j->q->core;
    // Raises error 1000 before len + n could wrap around.
    if (n > SIZE_MAX - j->len) vkc_error(core, 1000, "qev_jpx_opj_stream_create", "SIZE_MAX", NULL, NULL);
    if (j->len + n > j->cap) {
        size_t cap = j->cap > 0 ? j->cap : JPX_PIECE;
        while (cap < j->len + n) cap = cap > SIZE_MAX / 2 ? SIZE_MAX : cap * 2;
        j->data = (unsigned char *) vkc_realloc(core, j->data, cap, "qev_jpx_opj_stream_create");
        j->cap = cap;
    }
    memcpy(j->data + j->len, bytes, n);
    j->len += n;
}

/* Reads the whole upstream, at most as much as its own cap would allow. */
static void jpx_read_all(qev_jpx *j, qev_istr *s)
{
    vkc_core *core = j->q->core;
    // est feeds two values: limit = est * 1000 stops the copy, and a presize of 1.1 * est is
    // clamped to [JPX_PIECE, JPX_PRESIZE_MAX]. For est 10000 that gives 11000 bytes presized and a
    // 10,000,000-byte limit. An estimate of 0 gives limit 0, and the check in the loop then means
    // no limit.
    uint64_t est = qev_istr_estimate_length(s);
    uint64_t limit = est > (uint64_t) INT64_MAX / 1000 ? (uint64_t) INT64_MAX : est * 1000;
    double pre = 1.1 * (double) est;
    size_t presize = pre > (double) JPX_PRESIZE_MAX ? JPX_PRESIZE_MAX : (size_t) pre;
    if (presize < JPX_PIECE) presize = JPX_PIECE;
    j->data = (unsigned char *) vkc_malloc(core, presize, "qev_jpx_opj_stream_create");
    j->cap = presize;
    unsigned char piece[JPX_PIECE];
    for (;;) {
        int64_t r = qev_istr_read(s, piece, JPX_PIECE);
        // A zero or negative read, which is the end or a failure of the upstream, ends the copy.
        if (r <= 0) break;
        jpx_append(j, piece, (size_t) r);
        // The limit is checked after each piece, so the copy can overshoot it by up to JPX_PIECE -
        // 1 bytes.
        if (limit > 0 && j->len >= limit) break;
    }
}

static int jpx_indexed(qev *q, const qev_fileloc *dictloc)
{
    // Returns 1 only when the dictionary at dictloc has ColorSpace as an array whose first element
    // is the name Indexed. A plain name as ColorSpace gives 0. The lexer position is saved and
    // restored so the caller's token stream is undisturbed.
    if (dictloc == NULL || !qev_src_loc_valid(dictloc)) return 0;
    qev_fileloc saved;
    qev_src_get_loc(q, &saved);
    int indexed = 0;
    qev_src_set_loc(q, dictloc);
    if (qev_src_ctok(q) == QEV_T_DICTBEG && qev_src_search_dict(q, "ColorSpace") &&
        qev_src_ctok(q) == QEV_T_ARRBEG && qev_src_search_arr(q, 0) && qev_src_ctok(q) == QEV_T_NAME)
        indexed = strcmp(qev_src_sval(q), "Indexed") == 0;
    qev_src_set_loc(q, &saved);
    return indexed;
}

/* The set-up proper; raises on every failure. */
static uint32_t jpx_be32(const unsigned char *p)
{
    // Big-endian 32-bit read, the byte order of JP2 box headers and codestream markers.
    return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

// Rounds up, and a zero divisor yields 0: 10 / 4 gives 3.
static uint64_t jpx_ceildiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

/* The codestream of the data: the whole data for a raw codestream, the
 * contents of the first top-level jp2c box for a JP2 file; NULL when there
 * is none. */
static const unsigned char *jpx_codestream(const unsigned char *d, size_t len, int format,
                                           size_t *cslen)
{
    if (format == 0) {
        *cslen = len;
        return d;
    }
    size_t pos = 0;
    // Each box starts with a 4-byte length and a 4-byte type. Length 1 means a 64-bit length
    // follows and the header is 16 bytes. Length 0 means the box runs to the end of the data.
    while (len - pos >= 8) {
        uint64_t boxlen = jpx_be32(d + pos);
        size_t head = 8;
        if (boxlen == 1) {
            if (len - pos < 16) return NULL;
            boxlen = (uint64_t) jpx_be32(d + pos + 8) << 32 | jpx_be32(d + pos + 12);
            head = 16;
        } else if (boxlen == 0) {
            boxlen = len - pos;
        }
        // A length too small for its header, or past the data, is clamped to the rest of the data.
        // A jp2c box with a bad length therefore yields everything after its header, and any other
        // such box ends the walk.
        if (boxlen < head || boxlen > len - pos) boxlen = len - pos;
        if (memcmp(d + pos + 4, "jp2c", 4) == 0) {
            *cslen = (size_t) boxlen - head;
            return d + pos + head;
        }
        if (boxlen < head) return NULL;
        pos += (size_t) boxlen;
    }
    return NULL;
}

/* Checks the image and tile grid of the SIZ marker before OpenJPEG reads
 * the header: an image of more than JPX_MAX_SAMPLES samples, or more than
 * JPX_MAX_TILECOMPS tiles times components, is refused.  A marker that
 * cannot be read is left to OpenJPEG to report. */
static void jpx_check_siz(qev *q, const qev_jpx *j)
{
    size_t n = 0;
    const unsigned char *c = jpx_codestream(j->data, j->len, j->format, &n);
    // The SIZ marker must follow SOC directly. 42 bytes cover its fixed fields: Xsiz and Ysiz at
    // 8, the offsets at 16, the tile sizes at 24, the tile offsets at 32 and Csiz at 40. Three
    // bytes per component follow from 42.
    if (c == NULL || n < 42 || c[0] != 0xFF || c[1] != 0x4F || c[2] != 0xFF || c[3] != 0x51)
        return;
    uint64_t x1 = jpx_be32(c + 8), y1 = jpx_be32(c + 12);
    uint64_t x0 = jpx_be32(c + 16), y0 = jpx_be32(c + 20);
    uint64_t tdx = jpx_be32(c + 24), tdy = jpx_be32(c + 28);
    uint64_t tx0 = jpx_be32(c + 32), ty0 = jpx_be32(c + 36);
    uint64_t ncomp = (uint64_t) c[40] << 8 | c[41];
    // Degenerate geometry is not judged here; OpenJPEG reports it when it reads the header.
    if (x1 <= x0 || y1 <= y0 || x1 <= tx0 || y1 <= ty0 || tdx == 0 || tdy == 0) return;
    // Tile columns are ceil((x1 - tx0) / tdx). For x1 1000, tx0 0 and tdx 256 that is 4, and with
    // the same rows tiles is 16.
    uint64_t tiles = jpx_ceildiv(x1 - tx0, tdx) * jpx_ceildiv(y1 - ty0, tdy);
    uint64_t samples = 0;
    // Component entries that lie beyond the available bytes are not counted.
    for (uint64_t i = 0; i < ncomp && 42 + 3 * i + 3 <= n; i++) {
        uint64_t dx = c[42 + 3 * i + 1], dy = c[42 + 3 * i + 2];
        if (dx == 0 || dy == 0) return;
        // A component spans ceil(x1/dx) - ceil(x0/dx) columns. With x0 1, x1 10 and dx 2 that is 5
        // - 1 = 4.
        uint64_t w = jpx_ceildiv(x1, dx) - jpx_ceildiv(x0, dx);
        uint64_t h = jpx_ceildiv(y1, dy) - jpx_ceildiv(y0, dy);
        uint64_t wh = w * h; /* both below 2^32 */
        samples = wh > UINT64_MAX - samples ? UINT64_MAX : samples + wh;
    }
    // tiles is tested alone first, so tiles * ncomp is only computed when tiles is at most 4096
    // and cannot overflow with a 16-bit ncomp.
    if (samples > JPX_MAX_SAMPLES || tiles > JPX_MAX_TILECOMPS || tiles * ncomp > JPX_MAX_TILECOMPS)
        qev_error(q, 4399,
                  vkc_errprintf(q->core, "%llu tiles of %llu components, %llu samples exceed the decoding limits",
                                (unsigned long long) tiles, (unsigned long long) ncomp,
                                (unsigned long long) samples),
                  NULL);
}

// Order matters: the magic bytes choose the format, the full copy must exist before the boxes and
// SIZ are inspected, and the SIZ check runs before opj_read_header allocates per-tile records.
// Every failure raises.
static void jpx_setup(qev *q, qev_jpx *j, qev_istr *s, const qev_fileloc *dictloc, qev_jpx_header *header)
{
    vkc_core *core = q->core;
    static const unsigned char jp2sig[12] = {0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    unsigned char magic[12];
    int64_t got = 0;
    // The 12 signature bytes may arrive over several reads. All of them are pushed back, even
    // fewer than 12, so jpx_read_all copies the stream from its first byte.
    while (got < 12) {
        int64_t r = qev_istr_read(s, magic + got, 12 - got);
        if (r <= 0) break;
        got += r;
    }
    qev_istr_unget(s, magic, (int) got);
    if (got < 12) qev_error(q, 4395, "invalid JPEG 2000 magic number", NULL);
    // The first pattern is the 12-byte JP2 signature box. A raw codestream starts with the SOC
    // marker followed by SIZ.
    if (memcmp(magic, jp2sig, 12) == 0)
        j->format = 2;
    else if (magic[0] == 0xFF && magic[1] == 0x4F && magic[2] == 0xFF && magic[3] == 0x51)
        j->format = 0;
    else
        qev_error(q, 4395, "invalid JPEG 2000 magic number", NULL);

    jpx_read_all(j, s);
    if (j->format == 2) jp_read_boxes(j->data, j->len, &j->boxes);
    jpx_check_siz(q, j);

    // A 4096-byte input stream whose callbacks serve bytes from j->data. The declared length tells
    // OpenJPEG where the data end.
    j->stream = opj_stream_create(4096, OPJ_TRUE);
    if (j->stream == NULL) vkc_error(core, 1000, "opj_stream_create", "4096", NULL, NULL);
    opj_stream_set_user_data(j->stream, j, NULL);
    opj_stream_set_user_data_length(j->stream, (OPJ_UINT64) j->len);
    opj_stream_set_read_function(j->stream, jpx_read);
    opj_stream_set_skip_function(j->stream, jpx_skip);
    opj_stream_set_seek_function(j->stream, jpx_seek);

    j->codec = opj_create_decompress(j->format == 2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    if (j->codec == NULL) vkc_error(core, 1000, "opj_create_decompress", "8", NULL, NULL);
    opj_set_info_handler(j->codec, jpx_info_handler, j);
    opj_set_warning_handler(j->codec, jpx_warning_handler, j);
    opj_set_error_handler(j->codec, jpx_error_handler, j);

    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    // With an Indexed PDF colour space, OpenJPEG is told to leave the palette, mapping and
    // channel-definition boxes unapplied, so the samples stay palette indices.
    if (jpx_indexed(q, dictloc)) {
        /* the PDF colour space indexes the samples itself */
        params.flags |= OPJ_DPARAMETERS_IGNORE_PCLR_CMAP_CDEF_FLAG;
        vkc_logg_cond(core, 2, VKC_LC_QEV, "\tJPEG 2000: Indexed colour space, palette boxes ignored\n");
    }
    if (!opj_setup_decoder(j->codec, &params)) qev_error(q, 4397, "failed to set up decoder", NULL);
    // 0 threads keeps decoding in the calling thread.
    opj_codec_set_threads(j->codec, 0);
    // The error text is the last message from jpx_error_handler when there is one.
    if (!opj_read_header(j->stream, j->codec, &j->image) || j->image == NULL)
        qev_error(q, 4395, jpx_errtext(j, "failed to read header"), NULL);

    opj_image_t *img = j->image;
    // Guards the reads of comps[0] below.
    if (img->numcomps == 0 || img->comps == NULL) qev_error(q, 4395, "no image components", NULL);
    if (j->format == 2)
        vkc_logg_cond(core, 2, VKC_LC_QEV, "\tJPEG 2000 information: numcomps %u bpc %u METH %u EnumCS %u ftyp %d\n",
                      img->numcomps, img->comps[0].prec, (unsigned) j->boxes.meth, j->boxes.enumcs,
                      j->boxes.brand == JP_BRAND_JP2 ? 0 : 1);
    else
        vkc_logg_cond(core, 2, VKC_LC_QEV, "\tRaw JPEG 2000 code stream: numcomps %u\n", img->numcomps);

    const opj_image_comp_t *c0 = &img->comps[0];
    // Every component must match component 0 in subsampling, precision and signedness. That is why
    // the header reports component 0 alone.
    for (OPJ_UINT32 i = 1; i < img->numcomps; i++) {
        const opj_image_comp_t *c = &img->comps[i];
        if (c->dx != c0->dx || c->dy != c0->dy || c->prec != c0->prec || c->sgnd != c0->sgnd) {
            vkc_logg_cond(core, 2, VKC_LC_QEV, "\tJPEG 2000 component %u differs from component 0\n", i);
            qev_error(q, 4399, "non-uniform component parameters", NULL);
        }
    }
    if (header != NULL) {
        header->format = j->format;
        header->numcomps = (int) img->numcomps;
        header->bpc = (int) c0->prec;
        header->width = (int) c0->w;
        header->height = (int) c0->h;
    }
}

qev_jpx *qev_jpx_opj_stream_create(qev *q, qev_istr *s, const qev_fileloc *dictloc, qev_jpx_header *header)
{
    vkc_core *core = q->core;
    // Zeroed allocation lets qev_jpx_opj_stream_delete run safely at any point of jpx_setup.
    qev_jpx *j = (qev_jpx *) vkc_calloc(core, sizeof(qev_jpx), "qev_jpx_opj_stream_create");
    j->q = q;
    VKC_TRY(core)
    {
        jpx_setup(q, j, s, dictloc, header);
    }
    // On any raise inside jpx_setup the half-built decoder is freed. vkc_check_rethrow then
    // decides whether the error propagates; if it returns, the caller gets NULL.
    if (VKC_CATCH(core)) {
        qev_jpx_opj_stream_delete(q, j);
        vkc_check_rethrow(core);
        return NULL;
    }
    return j;
}

int qev_jpx_opj_decode(qev_jpx *j)
{
    // Returns 1 only when both opj_decode and opj_end_decompress succeed, and 0 when the header
    // left no image.
    if (j->image == NULL) return 0;
    if (!opj_decode(j->codec, j->stream, j->image)) return 0;
    return opj_end_decompress(j->codec, j->stream) ? 1 : 0;
}

void qev_jpx_opj_jp2_info(qev *q, qev_jpx *j, int *channels, int *bpc, int *meth, int *enumcs, int *brand)
{
    // Only for JP2 input; raw codestreams use qev_jpx_opj_j2k_info.
    VKC_ASSERT(q->core, j->format == 2);
    const jp_boxinfo *b = &j->boxes;
    // The component count comes from the ihdr box if present, else from the decoded header.
    // channels prefers the colour count of a cdef box. bpc falls back to component 0's precision
    // when the boxes give none.
    int nc = b->has_ihdr ? b->numcomps : (j->image != NULL ? (int) j->image->numcomps : 0);
    *channels = b->has_cdef ? b->cdef_colour : nc;
    *bpc = b->bpc > 0 ? b->bpc : (j->image != NULL ? (int) j->image->comps[0].prec : 0);
    *meth = b->meth;
    *enumcs = (int) b->enumcs;
    vkc_logg_cond(q->core, 2, VKC_LC_QEV, "\tJPEG 2000 brand 0x%X\n", b->brand);
    // Any brand other than JP2 is reported as 1.
    if (b->brand == JP_BRAND_JP2) {
        *brand = 0;
    } else {
        if (b->brand != 0x6A707820u) /* "jpx " */
            vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tunknown JPEG 2000 brand 0x%X, taken as JPX\n", b->brand);
        *brand = 1;
    }
}

void qev_jpx_opj_j2k_info(qev *q, qev_jpx *j, int *numcomps)
{
    VKC_ASSERT(q->core, j->format == 0);
    *numcomps = j->image != NULL ? (int) j->image->numcomps : 0;
    if (*numcomps == 0) vkc_logg_cond(q->core, 1, VKC_LC_QEV, "\tJPEG 2000 code stream without components\n");
}

/* ---- the stream of kind 8 ---- */

typedef struct {
    // pos counts delivered bytes. One pixel is bpp bytes: ncomp colour components of bytespc bytes
    // each, in map order.
    opj_image_t *image;
    uint64_t pos;          /* byte position */
    uint64_t npixels;
    int bpp;               /* bytes per pixel */
    int bytespc;           /* bytes per component: 1 or 2 */
    int prec;
    int sgnd;
    int32_t lo, hi;        /* sample range */
    uint32_t maxval;       /* 2^prec - 1, for rescaling */
    int nalpha;
    int ncomp;
    // map lists the non-alpha image components in order, so slot k of a pixel reads image
    // component map[k].
    int *map;              /* delivered component -> image component */
} jpx_state;

static int32_t jpx_sample(const jpx_state *st, uint64_t pixel, int slot)
{
    // Decoded values are clamped to the range the precision and sign allow before conversion.
    int32_t v = st->image->comps[st->map[slot]].data[pixel];
    if (v < st->lo) v = st->lo;
    if (v > st->hi) v = st->hi;
    return v;
}

static int64_t qev_read_jpx_8bpp(qev_istr *s, unsigned char *buf, int64_t n)
{
    jpx_state *st = (jpx_state *) s->state;
    // The byte position splits into a pixel and a slot. With bpp 3, position 7 is pixel 2, slot 1.
    uint64_t end = st->npixels * (uint64_t) st->bpp;
    int64_t got = 0;
    while (got < n && st->pos < end) {
        uint64_t pixel = st->pos / (uint64_t) st->bpp;
        int slot = (int) (st->pos % (uint64_t) st->bpp);
        buf[got++] = (unsigned char) jpx_sample(st, pixel, slot);
        st->pos++;
    }
    return got;
}

static int64_t qev_read_jpx_1_to_7_bpp(qev_istr *s, unsigned char *buf, int64_t n)
{
    jpx_state *st = (jpx_state *) s->state;
    uint64_t end = st->npixels * (uint64_t) st->bpp;
    int64_t got = 0;
    while (got < n && st->pos < end) {
        uint64_t pixel = st->pos / (uint64_t) st->bpp;
        int slot = (int) (st->pos % (uint64_t) st->bpp);
        int64_t v = jpx_sample(st, pixel, slot);
        // Scales 0..maxval to 0..255. With prec 4 (maxval 15), 15 becomes 255 and 7 becomes 119.
        buf[got++] = (unsigned char) (v * 255 / (int64_t) st->maxval);
        st->pos++;
    }
    return got;
}

/* Two bytes per component, most significant first; rescale: 9 to 15 bits. */
static int64_t jpx_read16(qev_istr *s, unsigned char *buf, int64_t n, int rescale)
{
    jpx_state *st = (jpx_state *) s->state;
    uint64_t end = st->npixels * (uint64_t) st->bpp;
    int64_t got = 0;
    while (got < n && st->pos < end) {
        uint64_t pixel = st->pos / (uint64_t) st->bpp;
        // byte / 2 picks the component and an even byte gives the high half. With bpp 6, position
        // 9 is pixel 1, component 1, low byte.
        int byte = (int) (st->pos % (uint64_t) st->bpp);
        int64_t v = jpx_sample(st, pixel, byte / 2);
        // Scales to the full 16-bit range. At 12 bits, 4095 becomes 65535.
        if (rescale) v = v * 65535 / (int64_t) st->maxval;
        uint16_t u = (uint16_t) v;
        buf[got++] = (unsigned char) ((byte & 1) == 0 ? u >> 8 : u & 0xFF);
        st->pos++;
    }
    return got;
}

static int64_t qev_read_jpx_9_to_15_bpp(qev_istr *s, unsigned char *buf, int64_t n)
{
    return jpx_read16(s, buf, n, 1);
}

static int64_t qev_read_jpx_16bpp(qev_istr *s, unsigned char *buf, int64_t n)
{
    return jpx_read16(s, buf, n, 0);
}

static void qev_close_jpx(qev_istr *s)
{
    // Frees the decoded image and the map, and clearing s->state makes a second close do nothing.
    jpx_state *st = (jpx_state *) s->state;
    if (st != NULL) {
        if (st->image != NULL) opj_image_destroy(st->image);
        vkc_free(s->q->core, st->map);
        vkc_free(s->q->core, st);
    }
    s->state = NULL;
}

/* Refuses an image before it is decoded when its samples exceed
 * JPX_MAX_SAMPLES, or when its decoded bytes exceed the most the stream
 * will ever deliver (the output cap that qev_istr_open sets from the
 * encoded length): the whole image must be decoded before the first byte
 * is delivered, and a few encoded bytes may declare billions of samples. */
static void jpx_check_size(qev_istr *s, const opj_image_t *img)
{
    // Sums samples over all components, alpha included, saturating at UINT64_MAX.
    uint64_t samples = 0;
    for (OPJ_UINT32 i = 0; i < img->numcomps; i++) {
        uint64_t n = (uint64_t) img->comps[i].w * img->comps[i].h;
        samples = n > UINT64_MAX - samples ? UINT64_MAX : samples + n;
    }
    uint64_t est = qev_istr_estimate_length(s);
    // Same factor of 1000 over the estimate as jpx_read_all; an estimate of 0 disables the byte
    // cap.
    uint64_t cap = est > UINT64_MAX / 1000 ? UINT64_MAX : est * 1000;
    // Precision above 8 bits delivers two bytes per sample.
    uint64_t bytes = img->comps[0].prec > 8 ? (samples > UINT64_MAX / 2 ? UINT64_MAX : samples * 2)
                                            : samples;
    if (samples > JPX_MAX_SAMPLES || (cap > 0 && bytes > cap))
        qev_error(s->q, 4399,
                  vkc_errprintf(s->q->core, "image of %llu samples exceeds the decoding limit",
                                (unsigned long long) samples),
                  NULL);
}

// Turns an overflow report from vkc_check_mult_ok_size_t into qev error 4393.
static void jpx_overflow_cb(vkc_core *, const char *text, void *data)
{
    qev_error((qev *) data, 4393, text, NULL);
}

void qev_init_jpx(qev_istr *s, const qev_fileloc *dictloc)
{
    qev *q = s->q;
    vkc_core *core = q->core;
    // close is installed before anything can raise, so the stream's close frees state on every
    // failure path.
    s->close = qev_close_jpx;
    jpx_state *st = (jpx_state *) vkc_calloc(core, sizeof(jpx_state), "qev_init_jpx");
    s->state = st;

    // No header is requested. A NULL result means the error was not propagated by create, and it
    // is rethrown here.
    qev_jpx *j = qev_jpx_opj_stream_create(q, s->upstream, dictloc, NULL);
    if (j == NULL) vkc_rethrow(core);
    VKC_TRY(core)
    {
        // Checked before decoding, since opj_decode allocates every component's full sample array.
        jpx_check_size(s, j->image);
        if (!qev_jpx_opj_decode(j)) qev_error(q, 4395, jpx_errtext(j, "failed to decode image"), NULL);
        opj_image_t *img = j->image;
        const opj_image_comp_t *c0 = &img->comps[0];
        // Only 1 to 16 bits per component can be delivered; the readers below cover exactly that
        // range.
        if (c0->prec < 1 || c0->prec > 16)
            qev_error(q, 4399, vkc_errprintf(core, "unsupported bits per component value %u", c0->prec), NULL);
        st->map = (int *) vkc_malloc(core, sizeof(int) * img->numcomps, "qev_init_jpx");
        for (OPJ_UINT32 i = 0; i < img->numcomps; i++) {
            const opj_image_comp_t *c = &img->comps[i];
            // Alpha components are counted but never delivered.
            if (c->alpha != 0) {
                vkc_logg_cond(core, 2, VKC_LC_QEV, "\tJPEG 2000 alpha channel in component %u (alpha value %u)\n",
                              i, (unsigned) c->alpha);
                st->nalpha++;
                continue;
            }
            /* decoding may leave components of other sizes or without data */
            if (c->data == NULL || c->w != c0->w || c->h != c0->h || c->prec != c0->prec)
                qev_error(q, 4399, "non-uniform component parameters", NULL);
            vkc_logg_cond(core, 2, VKC_LC_QEV, "\tPDF component %u is JPEG 2000 component %u\n",
                          (unsigned) st->ncomp, i);
            // At most numcomps entries are written, which matches the size of map.
            st->map[st->ncomp++] = (int) i;
        }
        if (st->ncomp == 0) qev_error(q, 4399, "no colour components", NULL);
        st->prec = (int) c0->prec;
        st->sgnd = (int) c0->sgnd;
        st->bytespc = st->prec <= 8 ? 1 : 2;
        st->bpp = st->bytespc * st->ncomp;
        // Both w * h and w * h * bpp must fit a size_t, or the callback raises 4393.
        st->npixels = vkc_check_mult_ok_size_t(core, c0->w, c0->h, "jpx.w * jpx.h", jpx_overflow_cb, q);
        (void) vkc_check_mult_ok_size_t(core, (size_t) st->npixels, (size_t) st->bpp, "jpx.w * jpx.h * bpp",
                                        jpx_overflow_cb, q);
        // prec is at most 16, so the shift cannot overflow. Signed 8-bit gives lo -128 and hi 127;
        // unsigned gives 0..maxval.
        st->maxval = (uint32_t) ((1u << st->prec) - 1);
        if (st->sgnd) {
            st->lo = -(int32_t) (1u << (st->prec - 1));
            st->hi = (int32_t) ((1u << (st->prec - 1)) - 1);
        } else {
            st->lo = 0;
            st->hi = (int32_t) st->maxval;
        }
        // Below 8 bits samples are widened to bytes; 9 to 15 bits are widened to 16.
        if (st->prec < 8)
            s->read = qev_read_jpx_1_to_7_bpp;
        else if (st->prec == 8)
            s->read = qev_read_jpx_8bpp;
        else if (st->prec < 16)
            s->read = qev_read_jpx_9_to_15_bpp;
        else
            s->read = qev_read_jpx_16bpp;
        /* the decoded image stays; the encoded copy goes */
        st->image = j->image;
        // Ownership of the decoded image moves to the stream state. Clearing j->image keeps
        // qev_jpx_opj_stream_delete from destroying it.
        j->image = NULL;
    }
    if (VKC_CATCH(core)) {
        // On failure the decoder is freed here and the error rethrown; state and its map are left
        // to qev_close_jpx.
        qev_jpx_opj_stream_delete(q, j);
        vkc_rethrow(core);
    }
    qev_jpx_opj_stream_delete(q, j);
}
