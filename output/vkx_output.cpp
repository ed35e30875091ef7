/* The PDF writer: output targets and buffer, the stack of output channels and
 * stream objects (Flate and encryption on the way in), object numbering and
 * value writers, object streams and digest, the /Encrypt dictionary, the
 * cross-reference section and trailer, PDF versions and conformance keywords,
 * transparency groups and PDF/VT properties.  Owns vkc_output.  Calls the
 * core and the ciphers of vkx_crypt, which never call back. */
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vkx_output.h"
#include "vkx_crypt.h"

#define VKC_UNIT "vkx_output"

// Size of the main buffer and of a memory-stream buffer when set up, and the first grow step. It
// is also the largest piece vkc_write_direct copies or encrypts at once, and the size
// memstream_reinit shrinks a grown buffer back to.
#define OUT_BUFSIZE 65536
// Upper bound of the doubling grow step in membuf_makeroom: a step of 524288 doubles once to
// 1048576 and then stays there.
#define OUT_MAXGROWSTEP (1 << 20)
// Starting size of the scratch buffer that holds deflate output before encryption, and whole
// encrypted strings. membuf_check_cbuf enlarges it on demand and memstream_reinit cuts it back to
// this size.
#define OUT_CBUFSIZE 1024

#define OLOG(out, level, ...) vkc_logg_cond((out)->core, (level), VKC_LC_OUTPUT, __VA_ARGS__)

// Declared ahead because vkc_init_output writes the file header with it before its definition
// further down.
static void out_write(vkc_output *out, const void *data, int64_t length);

/* ===================================================================== */
/* Element descriptors                                                     */
/* ===================================================================== */

static void pdf_channel_reclaim(void *item)
{
    *(vkc_channel **) item = NULL;
}

/* Context: the writer.  The built-in memory-stream channel is only marked
 * free; other channels are released by their kind and freed. */
static void pdf_channel_release(void *context, void *item)
{
    // The context is the writer handed to vkc_vtr_new in vkc_boot_output. It is needed to
    // recognise the built-in memory channel, which lives inside vkc_output and was never
    // allocated.
    vkc_output *out = (vkc_output *) context;
    vkc_core *core = out->core;
    vkc_channel *ch = *(vkc_channel **) item;

    *(vkc_channel **) item = NULL;
    // A slot already cleared, for instance by pdf_channel_reclaim, holds nothing to release.
    if (ch == NULL)
        return;
    // memchannelstate 0 means the built-in channel has no buffer yet, 1 that it is free and keeps
    // its buffer, and 2 that it sits on the stack. Going from 2 back to 1 lets
    // vkc_begin_stream_obj reuse the buffer through memstream_reinit instead of allocating a new
    // one.
    if (ch == &out->memchannel) {
        VKC_ASSERT(core, out->memchannelstate == 2);
        out->memchannelstate = 1;
        return;
    }
    // Only memory-stream channels own a byte buffer. A plain stream channel writes into out->buf,
    // and an object-stream channel points at a buffer on the writer's cosbufs list that
    // vkc_cos_deletebuf frees, so for both only the record is freed.
    if (ch->rtti->kind == VKC_CHANNEL_MEMSTREAM) {
        VKC_ASSERT(core, ch->rtti->release != NULL);
        ch->rtti->release(core, ch);
    }
    // Every channel other than the built-in one was made with vkc_calloc by
    // vkc_channel_push_plain_internal, memstream_new_channel or vkc__channel_push_cos.
    vkc_free(core, ch);
}

// Stack items are channel pointers, and the release function receives the writer as its context.
static const vkc_ced pdf_channel_ced = {sizeof(vkc_channel *), pdf_channel_reclaim,
                                        pdf_channel_release, NULL};
static const vkc_vtr_parms pdf_channel_parms = {0, 20, 10};

// Leaves an entry free with offset and generation 0, the same state vkc_mark_free and
// vkc_reset_output_for_update write.
static void xr_entry_reclaim(void *item)
{
    vkc_xref_entry *e = (vkc_xref_entry *) item;
    e->type = VKC_XREF_FREE;
    e->offset = 0;
    e->generation = 0;
}

static const vkc_ced xr_entry_ced = {sizeof(vkc_xref_entry), xr_entry_reclaim, NULL, NULL};

// One object collected in an object-stream buffer: its number and the byte offset of its first
// byte from the start of the buffer's area. cos_write lists these pairs at the head of the stream
// data.
typedef struct cos_entry_s {
    vkc_id number;
    int offset;
} cos_entry;

static const vkc_ced cos_entry_ced = {sizeof(cos_entry), NULL, NULL, NULL};

/* ===================================================================== */
/* Buffers                                                                 */
/* ===================================================================== */

/* Releases the cipher and deflate state of a buffer, keeping its bytes. */
static void membuf_release_state(vkc_core *core, vkc_membuf *mb)
{
    // The cipher context is deleted and cleared so membuf_crypt_defaults makes a fresh one when
    // the buffer is next set up for an encrypted document.
    if (mb->cctx != NULL)
        vkc_cryptctx_delete(mb->cctx);
    mb->cctx = NULL;
    if (mb->cbuf != NULL)
        vkc_free(core, mb->cbuf);
    mb->cbuf = NULL;
    mb->cbufsize = 0;
    mb->cstarted = 0;
    // zsinit guards deflateEnd, which zlib only accepts on an initialised stream. Clearing zsinit
    // lets membuf_setup build a new stream.
    if (mb->zsinit)
        deflateEnd(&mb->zs);
    mb->zsinit = 0;
    mb->compressing = 0;
    // activelevel -1 marks that no deflate stream is running, so vkc_end_pdfstream skips its
    // Z_FINISH loop.
    mb->activelevel = -1;
}

// Frees the bytes and all cipher and deflate state. growstep goes back to 64 KB so a buffer set up
// again starts its grow sequence from the beginning.
static void membuf_free(vkc_core *core, vkc_membuf *mb)
{
    if (mb->start != NULL)
        vkc_free(core, mb->start);
    mb->start = mb->pos = mb->end = NULL;
    mb->growstep = OUT_BUFSIZE;
    membuf_release_state(core, mb);
}

/* Encryption defaults of a buffer for a new object or stream. */
static void membuf_crypt_defaults(vkc_output *out, vkc_membuf *mb)
{
    // cstarted 0 makes the next vkc_begin_pdfstream start a cipher stream. With efonly the default
    // is off, because vkc_begin_stream_data switches encryption on per embedded-file stream. The
    // context is made once and kept for later objects.
    mb->cstarted = 0;
    if (out->crypt != NULL) {
        mb->encrypt = out->efonly ? 0 : 1;
        if (mb->cctx == NULL)
            mb->cctx = vkc_cryptctx_new(out->core);
    } else {
        mb->encrypt = 0;
    }
    // objnum stays -1 until vkc_begin_obj_gen or vkc_begin_stream_obj stores the number that
    // vkc_begin_encrypt receives from vkc_begin_pdfstream and vkc_put_pdfstring.
    mb->objnum = -1;
    mb->gen = 0;
}

// Prepares a buffer for a new document or memory stream. vkc_realloc works whether the pointers
// are NULL after membuf_free or still hold a block.
static void membuf_setup(vkc_output *out, vkc_membuf *mb)
{
    vkc_core *core = out->core;

    mb->start = (unsigned char *) vkc_realloc(core, mb->start, OUT_BUFSIZE, "zorv_vkc_membuf_setup");
    mb->pos = mb->start;
    mb->end = mb->start + OUT_BUFSIZE;
    mb->growstep = OUT_BUFSIZE;
    mb->cbuf = (unsigned char *) vkc_realloc(core, mb->cbuf, OUT_CBUFSIZE, "zorv_vkc_membuf_setup");
    mb->cbufsize = OUT_CBUFSIZE;
    membuf_crypt_defaults(out, mb);
    mb->compressing = 0;
    mb->level = out->compresslevel;
    mb->bufmode = out->bufmode;
    mb->activelevel = -1;
    mb->reinit = 0;
    // The deflate stream is created once and kept. A later change of level or buffer mode takes
    // effect in vkc_begin_pdfstream through the reinit flag, not here.
    if (!mb->zsinit) {
        vkc_gz_stream_init(core, &mb->zs);
        vkc_gz_deflate_init(core, &mb->zs, mb->bufmode, mb->level);
        mb->zsinit = 1;
    }
}

/* Room for n more bytes: flush the main buffer first, grow when that is not
 * enough (steps doubling from 64 KB up to 1 MB, then by a sixteenth). */
static void membuf_makeroom(vkc_output *out, vkc_membuf *mb, int64_t n)
{
    vkc_core *core = out->core;

    VKC_ASSERT(core, n >= 0);
    if (mb->end - mb->pos >= n)
        return;
    // Only the main buffer can be emptied by writing it to the target. vkc_flush_stream does
    // nothing while flushing is off, no target is set or a memory stream is current, so the second
    // test still decides. Memory-stream buffers always grow.
    if (mb == &out->buf)
        vkc_flush_stream(out);
    if (mb->end - mb->pos >= n)
        return;

    int64_t used = mb->pos - mb->start;
    int64_t cap = mb->end - mb->start;
    int64_t step = mb->growstep > 0 ? mb->growstep : OUT_BUFSIZE;
    // Keeps used + n below INT64_MAX / 2, so the capacity sums below cannot overflow; a larger
    // request raises 1000.
    if (n > INT64_MAX / 2 - used)
        vkc_error(core, 1000, "zorv_vkc_membuf_grow", "(too many)", NULL, NULL);
    int64_t need = used + n;
    /* A small area takes the steps, a large one grows by a sixteenth
     * (vkc_grow_buf): a constant step would copy all of it again for every
     * step written, doubling would hold up to its size again unused. */
    int64_t old = cap;
    // Example for an area below VKC_GROW_BUF_DOUBLING: cap 65536, used 65000, n 200000 and step
    // 65536 give need 265000. The loop takes cap to 131072, 262144 and 524288 while the step grows
    // to 524288, and that step is kept for the next growth.
    while (cap < need && old < VKC_GROW_BUF_DOUBLING) {
        cap += step;
        if (step < OUT_MAXGROWSTEP)
            step *= 2;
    }
    // When the loop did not run, cap still equals old and is below need, so need is passed on;
    // vkc_grow_buf then fixes the final size.
    cap = vkc_grow_buf(old, cap > need ? cap : need, 0, INT64_MAX);
    // size_t may be only 32 bits wide, where a 64-bit capacity would not fit.
    if ((uint64_t) cap > (uint64_t) SIZE_MAX)
        vkc_error(core, 1000, "zorv_vkc_membuf_grow", "(too many)", NULL, NULL);
    mb->growstep = step;
    mb->start = (unsigned char *) vkc_realloc(core, mb->start, (size_t) cap, "zorv_vkc_membuf_grow");
    // The block may have moved, so pos and end are rebuilt from the saved offset rather than kept
    // as pointers.
    mb->pos = mb->start + used;
    mb->end = mb->start + cap;
}

// Grows the scratch buffer to at least n bytes. A buffer already large enough is left as it is,
// and it never shrinks here.
static void membuf_check_cbuf(vkc_core *core, vkc_membuf *mb, int64_t n)
{
    if (mb->cbufsize >= n)
        return;
    if ((uint64_t) n > (uint64_t) SIZE_MAX)
        vkc_error(core, 1000, "zorv_vkc_check_crypt_buf", "(too many)", NULL, NULL);
    mb->cbuf = (unsigned char *) vkc_realloc(core, mb->cbuf, (size_t) n, "zorv_vkc_check_crypt_buf");
    mb->cbufsize = n;
}

/* ===================================================================== */
/* Channels: per-kind operations                                           */
/* ===================================================================== */

static void vkc_cos_writeproc(vkc_output *out, vkc_channel *ch, const void *data, int64_t length);

// A plain stream channel holds no bytes of its own. Everything goes to the main buffer out->buf,
// which also keeps the deflate and cipher state.
static void vkc_plain_writeproc(vkc_output *out, vkc_channel *ch, const void *data, int64_t length)
{
    VKC_ASSERT(out->core, ch->rtti->kind == VKC_CHANNEL_STREAM);
    vkc_write_direct(out, &out->buf, data, length);
}

// datastart is an absolute output offset from vkc_tell_out. Bytes flushed to the target during the
// stream therefore still count in the length stream_dataend derives.
static void stream_datastart(vkc_output *out, vkc_channel *ch)
{
    VKC_ASSERT(out->core, ch->rtti->kind == VKC_CHANNEL_STREAM);
    ch->sd.datastart = vkc_tell_out(out);
}

static void stream_dataend(vkc_output *out, vkc_channel *ch)
{
    VKC_ASSERT(out->core, ch->rtti->kind == VKC_CHANNEL_STREAM);
    ch->sd.datalength = vkc_tell_out(out) - ch->sd.datastart;
}

static vkc_stream_data *stream_streamdata(vkc_core *core, vkc_channel *ch)
{
    VKC_ASSERT(core, ch->rtti->kind == VKC_CHANNEL_STREAM);
    return &ch->sd;
}

static vkc_membuf *stream_buffer(vkc_output *out, vkc_channel *ch)
{
    VKC_ASSERT(out->core, ch->rtti->kind == VKC_CHANNEL_STREAM);
    return &out->buf;
}

static void vkc_memstream_writeproc(vkc_output *out, vkc_channel *ch, const void *data,
                                    int64_t length)
{
    VKC_ASSERT(out->core, ch->rtti->kind == VKC_CHANNEL_MEMSTREAM);
    vkc_write_direct(out, &ch->mb, data, length);
}

// Offsets of a memory stream count within its own buffer, because its bytes reach the main output
// only when vkc_end_stream_obj copies them.
static void memstream_datastart(vkc_output *out, vkc_channel *ch)
{
    VKC_ASSERT(out->core, ch->rtti->kind == VKC_CHANNEL_MEMSTREAM);
    ch->sd.datastart = ch->mb.pos - ch->mb.start;
}

static void memstream_dataend(vkc_output *out, vkc_channel *ch)
{
    VKC_ASSERT(out->core, ch->rtti->kind == VKC_CHANNEL_MEMSTREAM);
    ch->sd.datalength = (ch->mb.pos - ch->mb.start) - ch->sd.datastart;
}

// Reached through the rtti only for allocated memory channels; pdf_channel_release keeps the
// built-in channel's buffer instead.
static void vkc_memstream_release(vkc_core *core, vkc_channel *ch)
{
    VKC_ASSERT(core, ch->rtti->kind == VKC_CHANNEL_MEMSTREAM);
    membuf_free(core, &ch->mb);
}

static vkc_stream_data *memstream_streamdata(vkc_core *core, vkc_channel *ch)
{
    VKC_ASSERT(core, ch->rtti->kind == VKC_CHANNEL_MEMSTREAM);
    return &ch->sd;
}

static vkc_membuf *memstream_buffer(vkc_output *out, vkc_channel *ch)
{
    VKC_ASSERT(out->core, ch->rtti->kind == VKC_CHANNEL_MEMSTREAM);
    return &ch->mb;
}

// The object-stream kind has only a write procedure. The stream operations are reached through
// cur_stream_channel, which first asserts a stream or memory-stream channel.
static const vkc_channel_rtti vkc_cos_rtti = {VKC_CHANNEL_COS, vkc_cos_writeproc, NULL, NULL,
                                              NULL, NULL, NULL};
static const vkc_channel_rtti vkc_stream_rtti = {VKC_CHANNEL_STREAM, vkc_plain_writeproc,
                                                 stream_datastart, stream_dataend, NULL,
                                                 stream_streamdata, stream_buffer};
static const vkc_channel_rtti vkc_memstream_rtti = {
    VKC_CHANNEL_MEMSTREAM, vkc_memstream_writeproc, memstream_datastart, memstream_dataend,
    vkc_memstream_release, memstream_streamdata, memstream_buffer};

// NULL counts as not a stream, so callers may pass out->curchannel before any channel was pushed.
static int is_stream_kind(const vkc_channel *ch)
{
    return ch != NULL && (ch->rtti->kind == VKC_CHANNEL_STREAM ||
                          ch->rtti->kind == VKC_CHANNEL_MEMSTREAM);
}

/* The current channel, which must be a stream or memory-stream channel. */
static vkc_channel *cur_stream_channel(vkc_output *out)
{
    VKC_ASSERT(out->core, is_stream_kind(out->curchannel));
    return out->curchannel;
}

static vkc_membuf *cur_membuf(vkc_output *out)
{
    vkc_channel *ch = cur_stream_channel(out);
    return ch->rtti->buffer(out, ch);
}

// The stack stores the pointer, and out->curchannel caches the top, which out_write uses for every
// byte.
static void channel_push(vkc_output *out, vkc_channel *ch)
{
    vkc_vtr_push(out->channels, vkc_channel *) = ch;
    out->curchannel = ch;
}

// Run after every pop or resize. An empty stack leaves NULL, which out_write asserts against.
static void channel_set_top(vkc_output *out)
{
    out->curchannel = vkc_vtr_size(out->channels) > 0
                          ? *(vkc_channel **) vkc__vtr_top(out->channels)
                          : NULL;
}

// The flag bits are kept as masked values, nonzero meaning set. -1 in datalength, datastart and
// lenpos marks them as not yet known, and savedlevel -1 means vkc_begin_stream_data has not run.
static void stream_data_init(vkc_stream_data *sd, vkc_id lenobj, int flags)
{
    sd->compress = flags & VKC_STREAM_COMPRESS;
    sd->encrypt = flags & VKC_STREAM_ENCRYPT;
    sd->embfile = flags & VKC_STREAM_EMBFILE;
    sd->savedlevel = -1;
    sd->lenobj = lenobj;
    sd->datalength = -1;
    sd->datastart = -1;
    sd->directlen = 0;
    sd->lenpos = -1;
}

/* ===================================================================== */
/* Output document and targets                                             */
/* ===================================================================== */

vkc_output *vkc_boot_output(vkc_core *core)
{
    // volatile so the pointer assigned inside the try block is still seen by the catch block that
    // frees it.
    vkc_output *volatile out = NULL;

    VKC_TRY(core)
    {
        out = (vkc_output *) vkc_calloc(core, sizeof(vkc_output), "zorv_vkc_boot_output");
        out->core = core;
        out->flags = VKC_OUT_LIMITCHECK;
        out->encryptobj = -1;
        out->compresslevel = 6;
        out->bufmode = 1;
        out->objsperstream = 200;
        out->buf.growstep = OUT_BUFSIZE;
        out->buf.activelevel = -1;
        out->buf.objnum = -1;
        // Size thresholds for check_size_limits: a warning from 2^31 bytes written, and from 10^10
        // bytes a raise with a classic table or a one-time warning with a cross-reference stream.
        // maxobjects is 2^23 and is checked only by vkc_alloc_id.
        out->limits.warnsize = (int64_t) 1 << 31;
        out->limits.maxsize = 10000000000LL;
        out->limits.maxobjects = 8388608;
        out->id1 = vkc_bs_new(core);
        out->id2 = vkc_bs_new(core);
        // The writer itself is the release context of the channel stack, as pdf_channel_release
        // needs.
        out->channels = vkc_vtr_new(core, &pdf_channel_ced, out, &pdf_channel_parms);
    }
    // Only the ID strings can exist when a later step fails, since the channel vector is created
    // last. They and the record are freed before the raise goes on.
    if (VKC_CATCH(core)) {
        if (out != NULL) {
            if (out->id1 != NULL)
                vkc_bs_delete(out->id1);
            if (out->id2 != NULL)
                vkc_bs_delete(out->id2);
            vkc_free(core, out);
        }
        vkc_rethrow(core);
    }
    return out;
}

// Defaults: no target, limit check on, 200 objects per object stream, a classic cross-reference
// table, no encryption and no conformance level.
void vkc_init_outctl(vkc_outctl *ctl)
{
    ctl->filename = NULL;
    ctl->fp = NULL;
    ctl->writeproc = NULL;
    ctl->nooutput = 0;
    ctl->limitcheck = 1;
    ctl->flushstrategy = 1;
    ctl->objsperstream = 200;
    ctl->xrefstream = 0;
    ctl->bufmode = 1;
    ctl->pdfa = 0;
    ctl->pdfx = 0;
    ctl->pdfvt = 0;
    ctl->pdfua = 0;
    ctl->algorithm = 0;
    ctl->plainmeta = 0;
    ctl->efonly = 0;
    ctl->userpassword = NULL;
    ctl->masterpassword = NULL;
    ctl->permissions = 0;
    ctl->allocid = NULL;
    ctl->beginobj = NULL;
    ctl->updatebase = 0;
    ctl->numberend = 0;
    ctl->externalnum = 0;
    ctl->id1source = NULL;
    ctl->emptyid1 = 0;
    ctl->id2source = NULL;
}

// Empty strings count like NULL. Nonzero permissions alone switch encryption on.
int vkc_is_encrypting(const char *userpassword, const char *masterpassword, const char *third,
                      int permissions)
{
    return (userpassword != NULL && *userpassword) || (masterpassword != NULL && *masterpassword) ||
           (third != NULL && *third) || permissions != 0;
}

int vkc_is_encrypting_outctl(const vkc_outctl *ctl)
{
    return vkc_is_encrypting(ctl->userpassword, ctl->masterpassword, NULL, ctl->permissions);
}

// Returns 1 without opening anything when a file or write procedure is already given or no name is
// set. "-" selects stdout, which vkc_close_output never removes.
int vkc_open_pdffile(vkc_core *core, vkc_outctl *ctl)
{
    if (ctl->fp != NULL || ctl->writeproc != NULL || ctl->filename == NULL || *ctl->filename == 0)
        return 1;
    if (strcmp(ctl->filename, "-") == 0) {
        ctl->fp = stdout;
        return 1;
    }
    ctl->fp = vkc_fopen_logg(core, ctl->filename, "wb+");
    if (ctl->fp == NULL) {
        // The name is copied into 257 bytes for the message, so longer names are cut to 256
        // characters.
        char name[257];
        snprintf(name, sizeof name, "%s", ctl->filename);
        int num = vkc_get_fopen_errnum(core, 1012);
        vkc_set_fopen_errmsg(core, num, "PDF ", name);
        return 0;
    }
    return 1;
}

// The algorithm numbers that vkc_init_output sends through the recipient-callback path instead of
// the password path.
static int is_certsec_algorithm(int algorithm)
{
    return algorithm == 5 || algorithm == 6 || algorithm == 10 || algorithm == 12;
}

// Sets the writer up for a new document: the target from ctl, the document IDs, the cipher data,
// numbering, the main buffer, the bottom channel and the file header. opaque is what the allocid
// and beginobj callbacks receive.
void vkc_init_output(void *opaque, vkc_output *out, vkc_compatibility version, vkc_outctl *ctl,
                     const vkc_cryptdata *crypt)
{
    vkc_core *core = out->core;

    // Drops whatever a previous document left (buffer, table, cipher data and name), so one
    // vkc_output can write several documents in turn.
    vkc_cleanup_output(out, 0);

    // The file passes from the control record to the writer. Clearing ctl->fp keeps
    // vkc_shutdown_outctl from closing it a second time.
    out->fp = ctl->fp;
    ctl->fp = NULL;
    /* The name goes with the target, which a failure further on removes. */
    out->filename = (ctl->filename != NULL) ? vkc_strdup(core, ctl->filename) : NULL;
    out->writeproc = ctl->writeproc;
    // An open file overrides any write procedure given in ctl.
    if (out->fp != NULL)
        out->writeproc = vkc_writeproc_file;
    out->pdfa = ctl->pdfa;
    out->pdfx = ctl->pdfx;
    out->pdfvt = ctl->pdfvt;
    // The warning flags are cleared so each document warns on its own; nooutput and limitcheck are
    // taken afresh from ctl.
    out->flags &= (uint8_t) ~(VKC_OUT_WARNED_2GB | VKC_OUT_WARNED_1E10 | VKC_OUT_NOOUTPUT |
                              VKC_OUT_LIMITCHECK);
    if (ctl->nooutput)
        out->flags |= VKC_OUT_NOOUTPUT;
    if (ctl->limitcheck)
        out->flags |= VKC_OUT_LIMITCHECK;

    // id2 is copied first because id1 falls back to a copy of id2 when no source is given. The
    // other order would copy the previous document's second ID.
    if (ctl->id2source != NULL)
        vkc_bs_copy(out->id2, ctl->id2source);
    if (ctl->emptyid1)
        vkc_bs_rewrite(out->id1);
    else
        vkc_bs_copy(out->id1, ctl->id1source != NULL ? ctl->id1source : out->id2);

    out->encryptobj = -1;
    out->encryptgen = 0;

    // Cipher data handed in is duplicated and brings its own efonly. Otherwise it is built from
    // ctl: by recipients for the certificate algorithms, or by passwords when an algorithm is
    // named or vkc_is_encrypting_outctl finds a password or permission.
    if (crypt != NULL) {
        out->crypt = vkc_dup_cryptdata(core, crypt);
        out->efonly = vkc_encrypt_get_ef_only(out->crypt);
    } else {
        if (is_certsec_algorithm(ctl->algorithm)) {
            VKC_ASSERT(core, ctl->filekeycb != NULL && ctl->recipients != NULL);
            out->crypt = vkc_init_encrypt_callback(core, ctl->algorithm, ctl->permissions,
                                                   ctl->plainmeta, ctl->efonly, ctl->filekeycb,
                                                   ctl->filekeyopaque, ctl->recipients);
        } else if (ctl->algorithm != 0 || vkc_is_encrypting_outctl(ctl)) {
            out->crypt = vkc_init_encrypt(core, out->id1, ctl->algorithm, ctl->userpassword,
                                          ctl->masterpassword, ctl->permissions, version,
                                          ctl->plainmeta, ctl->efonly);
        }
        out->efonly = ctl->efonly;
    }

    out->opaque = opaque;
    out->externalnum = ctl->externalnum;
    out->allocid = ctl->allocid;
    out->beginobj = ctl->beginobj;
    out->updatebase = ctl->updatebase;
    out->numberend = ctl->numberend;
    // Reset to 6 for every document; vkc_set_compresslevel changes it afterwards.
    out->compresslevel = 6;
    out->flushstrategy = ctl->flushstrategy;
    out->objsperstream = ctl->objsperstream;
    out->bufmode = ctl->bufmode;
    out->cosbufs = NULL;
    out->coswriting = 0;
    out->xrefstream = ctl->xrefstream;
    // Any nonzero request gets the VKC_XREF_STREAM bit, which check_size_limits and
    // vkc_write_xref_and_trailer test.
    if (out->xrefstream != 0)
        out->xrefstream |= VKC_XREF_STREAM;
    out->xodigeston = 0;

    // With own numbering, the table starts with entry 0 marked free; that entry heads the free
    // list written in the cross-reference section.
    if (!out->externalnum) {
        out->xref = vkc_vtr_new(core, &xr_entry_ced, core, NULL);
        vkc_xref_entry *e = (vkc_xref_entry *) vkc__vtr_push(out->xref);
        e->type = VKC_XREF_FREE;
    }

    // Freed and set up fresh, so each document starts with a 64 KB buffer and the current
    // compression level and buffer mode.
    membuf_free(core, &out->buf);
    membuf_setup(out, &out->buf);

    /* Offsets count from where the stream stands; a stream without a
     * position (pipe, terminal) has had nothing written by us: 0. */
    out->baseoffset = 0;
    // Read before any byte is written. vkc_tell_out adds it, so table offsets count from the
    // file's start even when the file already held data.
    if (out->fp != NULL) {
        int64_t pos = vkc__ftell(out->fp);
        out->baseoffset = pos > 0 ? pos : 0;
    }

    // The stack is emptied, and the plain channel pushed here becomes the bottom one that
    // vkc_close_output cuts back to.
    vkc_vtr_resize(out->channels, 0);
    out->curchannel = NULL;
    vkc_channel_push_plain(out);

    if (!out->externalnum) {
        // An update appends to an existing file: no header is written, and the table is sized to
        // updatebase so new numbers begin there.
        if (out->updatebase != 0) {
            VKC_ASSERT(core, out->updatebase > 0 && out->updatebase < INT_MAX);
            vkc_vtr_resize(out->xref, (int) out->updatebase);
        } else {
            static const unsigned char second[6] = {0x25, 0xE4, 0xE3, 0xCF, 0xD2, 0x0A};
            // A new document starts with the version line followed by six fixed bytes.
            vkc_write_pdfversion(out, version);
            out_write(out, second, 6);
        }
    }
    // Set last, so a raise during set-up leaves the writer marked closed and vkc_close_output
    // takes its not-open branch.
    out->flags |= VKC_OUT_OPEN;
}

// Ends the document output, whatever state it is in. Channels are cut back, the buffer is flushed
// unless remove is set, the target is closed and the per-document state freed; a failure is raised
// only after all of that.
void vkc_close_output(vkc_output *out, int remove)
{
    vkc_core *core = out->core;
    int failed = 0;

    // OPEN is cleared first, so a second call after a failure takes the other branch.
    if (out->flags & VKC_OUT_OPEN) {
        out->flags &= (uint8_t) ~VKC_OUT_OPEN;
        VKC_TRY(core)
        {
            VKC_ASSERT(core, vkc_vtr_size(out->channels) >= 1);
            // Cuts the stack back to the bottom plain channel, dropping every stream or
            // object-stream channel still open.
            vkc_vtr_resize(out->channels, 1);
            channel_set_top(out);
            VKC_ASSERT(core, out->curchannel != NULL &&
                                 out->curchannel->rtti->kind == VKC_CHANNEL_STREAM);
            // Any nonzero strategy lets vkc_flush_stream write, since only 0 makes it return at
            // once.
            out->flushstrategy = 3;
            /* An output that is given up gets no more bytes. */
            if (!remove)
                vkc_flush_stream(out);
        }
        failed = VKC_CATCH(core);
    } else if (!remove || out->fp == NULL) {
        /* A set-up that failed after taking the target over still holds it. */
        return;
    }

    /* The target is closed and the per-document state freed whether or
     * not the last flush succeeded.  A file opened by name that is given
     * up, or whose last bytes could not be written, goes by the file
     * layer's rule, which never touches what the job did not write.  The
     * last block stdio holds is written only at the close, so a finished
     * document is closed through the check that fails the job when it
     * cannot be written. */
    if (out->fp != NULL) {
        FILE *volatile fp = out->fp;
        out->fp = NULL;
        // A given-up or failed output is removed only when it was opened by a real name, not
        // stdout or "-"; otherwise it is only closed.
        if (remove || failed) {
            if (fp != stdout && out->filename != NULL && *out->filename
                && strcmp(out->filename, "-") != 0)
                vkc_fclose_remove(core, fp, out->filename);
            else
                vkc_fclose_logg(core, fp);
        } else {
            // A raise here is kept in failed and raised again only after the state below is freed.
            VKC_TRY(core) { vkc_fclose_written(core, fp, out->filename != NULL ? out->filename : ""); }
            failed = VKC_CATCH(core);
        }
    }
    out->writeproc = NULL;
    if (out->filename != NULL)
        vkc_free(core, out->filename);
    out->filename = NULL;
    if (out->xref != NULL)
        vkc_vtr_delete(out->xref);
    out->xref = NULL;
    if (out->crypt != NULL)
        vkc_cryptdata_delete(core, out->crypt);
    out->crypt = NULL;
    // The raise comes after every per-document resource has been released.
    if (failed)
        vkc_rethrow(core);
}

void vkc_cleanup_output(vkc_output *out, int keepbuffer)
{
    vkc_core *core = out->core;
    vkc_membuf *mb = &out->buf;

    // keepbuffer keeps the collected bytes while the cipher and deflate state go; without it the
    // buffer is freed too.
    if (!keepbuffer) {
        if (mb->start != NULL)
            vkc_free(core, mb->start);
        mb->start = mb->pos = mb->end = NULL;
    }
    membuf_release_state(core, mb);
    if (out->xref != NULL)
        vkc_vtr_delete(out->xref);
    out->xref = NULL;
    if (out->crypt != NULL)
        vkc_cryptdata_delete(core, out->crypt);
    out->crypt = NULL;
    /* Left over only when the document was not closed (error paths). */
    if (out->filename != NULL)
        vkc_free(core, out->filename);
    out->filename = NULL;
}

void vkc_shutdown_output(vkc_output *out)
{
    vkc_core *core = out->core;

    if (out->id1 != NULL)
        vkc_bs_delete(out->id1);
    out->id1 = NULL;
    if (out->id2 != NULL)
        vkc_bs_delete(out->id2);
    out->id2 = NULL;
    if (out->channels != NULL)
        vkc_vtr_delete(out->channels);
    out->channels = NULL;
    out->curchannel = NULL;
    // States 1 and 2 both mean the built-in channel holds a buffer set up by membuf_setup; state 0
    // means none was ever made.
    if (out->memchannelstate == 1 || out->memchannelstate == 2) {
        VKC_ASSERT(core, out->memchannel.rtti != NULL &&
                             out->memchannel.rtti->kind == VKC_CHANNEL_MEMSTREAM);
        membuf_free(core, &out->memchannel.mb);
    }
    out->memchannelstate = 0;
    /* Whatever a skipped cleanup left behind. */
    vkc_cleanup_output(out, 0);
    if (out->fp != NULL) {
        vkc_fclose_logg(core, out->fp);
        out->fp = NULL;
    }
}

// Closes a file that vkc_open_pdffile opened but that never reached vkc_init_output, which would
// have taken it over and cleared ctl->fp.
void vkc_shutdown_outctl(vkc_outctl *ctl)
{
    if (ctl->fp != NULL)
        fclose(ctl->fp);
    ctl->fp = NULL;
}

// Prepares the writer for an update. Every entry becomes free and updatebase becomes the table
// size, so new objects are numbered after the old ones. The ID digest restarts from the previous
// second ID, and id2 is emptied for vkc_finish_digest to fill.
void vkc_reset_output_for_update(vkc_output *out)
{
    vkc_core *core = out->core;

    VKC_ASSERT(core, out->xref != NULL);
    int n = vkc_vtr_size(out->xref);
    for (int i = 0; i < n; i++) {
        vkc_xref_entry *e = &vkc_vtr_at(out->xref, i, vkc_xref_entry);
        e->type = VKC_XREF_FREE;
        e->offset = 0;
        e->generation = 0;
    }
    out->updatebase = n;
    MD5_Init(&out->iddigest);
    MD5_Update(&out->iddigest, vkc_bs_get_cptr(out->id2), out->id2->len);
    vkc_bs_rewrite(out->id2);
}

// Position in the main output: bytes already handed to the target plus bytes still buffered.
// Example: 131072 flushed and 500 buffered give 131572. Memory streams keep their own offsets
// instead.
int64_t vkc_tell_out(vkc_output *out)
{
    return out->baseoffset + (out->buf.pos - out->buf.start);
}

// Checked against baseoffset, the bytes already written, after each flush and each consuming
// vkc_get_stream_contents.
static void check_size_limits(vkc_output *out)
{
    vkc_core *core = out->core;

    if (out->baseoffset >= out->limits.warnsize && !(out->flags & VKC_OUT_WARNED_2GB)) {
        // PDF/A levels 1 to 8 (PDF/A-1 to -3) and PDF/X levels 7 to 11 (PDF/X-4 to -5pg), as
        // listed in the keyword tables below, get the warning naming their identifier.
        if (out->pdfa >= 1 && out->pdfa <= 8)
            vkc_warning(core, 1084, vkc_get_pdfa_identifier(out->pdfa), NULL, NULL, NULL);
        else if (out->pdfx >= 7 && out->pdfx <= 11)
            vkc_warning(core, 1084, vkc_get_pdfx_identifier(out->pdfx), NULL, NULL, NULL);
        else
            vkc_warning(core, 1082, NULL, NULL, NULL, NULL);
        out->flags |= VKC_OUT_WARNED_2GB;
    }
    // A classic table writes offsets with ten digits, which 10^10 and above would not fit, so
    // without a cross-reference stream this raises. With a cross-reference stream it only warns
    // once.
    if (out->baseoffset >= out->limits.maxsize) {
        if (!(out->xrefstream & VKC_XREF_STREAM))
            vkc_error(core, 1088, NULL, NULL, NULL, NULL);
        if (!(out->flags & VKC_OUT_WARNED_1E10)) {
            vkc_warning(core, 1090, NULL, NULL, NULL, NULL);
            out->flags |= VKC_OUT_WARNED_1E10;
        }
    }
}

void vkc_flush_stream(vkc_output *out)
{
    vkc_core *core = out->core;
    vkc_membuf *mb = &out->buf;

    // Returns without writing when there is no target, flushing is off, a memory stream is current
    // or nothing is buffered.
    if (out->writeproc == NULL || out->flushstrategy == 0 ||
        (out->curchannel != NULL && out->curchannel->rtti->kind == VKC_CHANNEL_MEMSTREAM) ||
        mb->pos == mb->start)
        return;
    int64_t n = mb->pos - mb->start;
    // errno is cleared so that the message below names EIO when a short write leaves errno
    // untouched.
    errno = 0;
    int64_t got = out->writeproc(out, mb->start, n);
    if (got != n) {
        int err = errno;
        // After a short write the buffer is freed and the target dropped, so later flushes return
        // at once. errno is saved around the free so the message reports the write's own cause.
        membuf_free(core, mb);
        out->writeproc = NULL;
        errno = err != 0 ? err : EIO;
        vkc_set_fwrite_errmsg(core, out->filename != NULL ? out->filename : "");
        vkc_rethrow(core);
    }
    // The written bytes move into baseoffset, so vkc_tell_out gives the same value before and
    // after the flush.
    out->baseoffset += n;
    mb->pos = mb->start;
    check_size_limits(out);
}

// Only for output collected in memory; with a target it raises 1052. With consume the bytes count
// as written and the buffer is reused, so the returned pointer is valid only until the next write.
const unsigned char *vkc_get_stream_contents(vkc_output *out, int64_t *length, int consume)
{
    vkc_membuf *mb = &out->buf;

    if (out->writeproc != NULL)
        vkc_error(out->core, 1052, NULL, NULL, NULL, NULL);
    int64_t n = mb->pos - mb->start;
    if (length != NULL)
        *length = n;
    const unsigned char *start = mb->start;
    if (consume) {
        out->baseoffset += n;
        mb->pos = mb->start;
        check_size_limits(out);
    }
    return start;
}

FILE *vkc_output_get_fileptr(vkc_output *out)
{
    return out->fp;
}

vkc_cryptdata *vkc_get_output_cryptdata(vkc_output *out)
{
    return out->crypt;
}

int vkc_output_is_open(vkc_output *out)
{
    return (out->flags & VKC_OUT_OPEN) != 0;
}

void *vkc_get_opaque(vkc_output *out)
{
    return out->opaque;
}

// True only when output collects in memory and something is buffered.
int vkc_stream_not_empty(vkc_output *out)
{
    return out->writeproc == NULL && out->buf.pos != out->buf.start;
}

// Returns the count fwrite reports; any short count makes vkc_flush_stream raise.
int64_t vkc_writeproc_file(vkc_output *out, const void *data, int64_t length)
{
    if (out->fp == NULL || length < 0)
        return -1;
    return (int64_t) vkc__fwrite(data, 1, (size_t) length, out->fp);
}

/* The one write rule: nothing without output; the XObject digest sees the
 * bytes; the current channel takes them. */
static void out_write(vkc_output *out, const void *data, int64_t length)
{
    // Without output nothing is written, and the XObject digest sees nothing either.
    if (out->flags & VKC_OUT_NOOUTPUT)
        return;
    if (length <= 0)
        return;
    // The digest is fed before the channel's write procedure. It therefore covers the bytes as
    // given, before any deflate or encryption in vkc_write_direct.
    if (out->xodigeston)
        MD5_Update(&out->xodigest, data, (size_t) length);
    VKC_ASSERT(out->core, out->curchannel != NULL);
    out->curchannel->rtti->write(out, out->curchannel, data, length);
}

void vkc_write(vkc_output *out, const void *data, int64_t length)
{
    out_write(out, data, length);
}

// Acts only on the buffer of the current stream or memory-stream channel. Strings written
// afterwards are not encrypted by vkc_put_pdfstring.
void vkc_disable_crypt(vkc_output *out)
{
    cur_membuf(out)->encrypt = 0;
}

void vkc_enable_crypt(vkc_output *out)
{
    vkc_membuf *mb = cur_membuf(out);
    if (out->crypt != NULL)
        mb->encrypt = 1;
}

/* ---- document ID ---- */

static void hex_upper(char *dst, const unsigned char *src, size_t n)
{
    // dst needs room for 2n + 1 bytes.
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        dst[2 * i] = digits[src[i] >> 4];
        dst[2 * i + 1] = digits[src[i] & 15];
    }
    dst[2 * n] = 0;
}

// Starts a new document ID: the digest restarts and both ID strings are emptied. vkc_update_digest
// and vkc_finish_digest then fill them.
void vkc_init_digest(vkc_output *out)
{
    MD5_Init(&out->iddigest);
    vkc_bs_rewrite(out->id1);
    vkc_bs_rewrite(out->id2);
    OLOG(out, 1, "\tInit digest\n");
}

/* The fed bytes are not logged: callers feed document data that must not
 * reach the log. */
void vkc_update_digest(vkc_output *out, const void *data, int64_t length)
{
    if (data == NULL || length <= 0)
        return;
    MD5_Update(&out->iddigest, data, (size_t) length);
}

void vkc_finish_digest(vkc_output *out)
{
    vkc_core *core = out->core;
    unsigned char digest[16];

    // When core->kqzrun is set, the time and random bytes are left out, so the same fed data gives
    // the same second ID.
    if (!core->kqzrun) {
        /* The time and fresh random bytes make the ID unique even for
         * equal document data. */
        int64_t now = vkc_get_time();
        unsigned char rnd[16];
        MD5_Update(&out->iddigest, &now, sizeof now);
        vkc_gen_rand(core, rnd, sizeof rnd);
        MD5_Update(&out->iddigest, rnd, sizeof rnd);
    }
    MD5_Final(digest, &out->iddigest);
    // id2 was emptied by vkc_init_digest or vkc_reset_output_for_update before this write.
    vkc_bs_write(out->id2, digest, 16);
    if (vkc_logg_is_enabled(core, 1, VKC_LC_OUTPUT)) {
        char hex[33];
        hex_upper(hex, digest, 16);
        vkc_logg(core, "\tFinish digest: <%s>\n", hex);
    }
}

vkc_bs *vkc_get_digest(vkc_output *out)
{
    return out->id2;
}

// Logs the bytes as upper-case hex in 256-byte pieces, so the 513-byte area always holds a piece
// and its terminator.
void vkc_logg_hex_string(vkc_core *core, const void *data, int64_t length)
{
    const unsigned char *p = (const unsigned char *) data;
    char hex[2 * 256 + 1];

    vkc_logg(core, "<");
    while (length > 0) {
        size_t k = length > 256 ? 256 : (size_t) length;
        hex_upper(hex, p, k);
        vkc_logg(core, "%s", hex);
        p += k;
        length -= (int64_t) k;
    }
    vkc_logg(core, ">");
}

/* ===================================================================== */
/* Output channels and stream objects                                      */
/* ===================================================================== */

void vkc_channel_push_plain(vkc_output *out)
{
    // -1 asks for no length object.
    vkc_channel_push_plain_internal(out, -1, 0);
}

void vkc_channel_push_plain_internal(vkc_output *out, vkc_id lenobj, int flags)
{
    vkc_core *core = out->core;

    // lenobj 0 asks for a fresh length object number, and -1 for none, which vkc_end_stream_obj
    // then skips.
    if (lenobj == 0)
        lenobj = vkc_alloc_id(out);
    vkc_channel *ch = (vkc_channel *) vkc_calloc(core, sizeof(vkc_channel),
                                                 "zorv_vkc_channel_push_plain_internal");
    ch->rtti = &vkc_stream_rtti;
    stream_data_init(&ch->sd, lenobj, flags);
    channel_push(out, ch);
    OLOG(out, 3, "\tvkc_channel_push_plain_internal end new %p count %d\n", (void *) ch,
         vkc_vtr_size(out->channels));
}

void vkc_channel_pop(vkc_output *out)
{
    vkc_vtr_pop(out->channels);
    channel_set_top(out);
    OLOG(out, 3, "\tvkc_channel_pop end count %d\n", vkc_vtr_size(out->channels));
}

/* Re-initialises the free built-in memory-stream buffer for a new stream. */
static void memstream_reinit(vkc_output *out, vkc_membuf *mb)
{
    vkc_core *core = out->core;

    // The buffer must already have been set up by membuf_setup.
    VKC_ASSERT(core, mb->start != NULL && mb->pos != NULL && mb->end != NULL && mb->cbuf != NULL);
    // A buffer grown by an earlier large stream goes back to 64 KB, and the scratch buffer back to
    // 1024 bytes, so one large stream does not hold on to its memory.
    if (mb->end - mb->start > OUT_BUFSIZE)
        mb->start = (unsigned char *) vkc_realloc(core, mb->start, OUT_BUFSIZE,
                                                  "zorv_vkc_memstream_reinit");
    mb->pos = mb->start;
    mb->end = mb->start + OUT_BUFSIZE;
    mb->growstep = OUT_BUFSIZE;
    if (mb->cbufsize > OUT_CBUFSIZE) {
        mb->cbuf = (unsigned char *) vkc_realloc(core, mb->cbuf, OUT_CBUFSIZE,
                                                 "zorv_vkc_memstream_reinit");
        mb->cbufsize = OUT_CBUFSIZE;
    }
    membuf_crypt_defaults(out, mb);
    // A changed level makes vkc_begin_pdfstream rebuild the kept deflate stream instead of only
    // resetting it.
    if (mb->level != out->compresslevel)
        mb->reinit = 1;
    mb->level = out->compresslevel;
    mb->bufmode = out->bufmode;
    mb->compressing = 0;
    mb->activelevel = -1;
}

static void memstream_setup(vkc_output *out, vkc_channel *ch, vkc_id lenobj, int flags)
{
    ch->rtti = &vkc_memstream_rtti;
    stream_data_init(&ch->sd, lenobj, flags);
    ch->out = out;
}

/* A memory-stream channel of its own, for a memory stream begun while the
 * built-in one is in use. */
static vkc_channel *memstream_new_channel(vkc_output *out, vkc_id lenobj, int flags)
{
    vkc_core *core = out->core;
    vkc_channel *ch = (vkc_channel *) vkc_calloc(core, sizeof(vkc_channel), "zorv_vkc_begin_stream_obj");

    memstream_setup(out, ch, lenobj, flags);
    // If setting up the buffer raises, whatever part was set up and the record are freed before
    // the raise goes on.
    VKC_TRY(core) { membuf_setup(out, &ch->mb); }
    if (VKC_CATCH(core)) {
        membuf_free(core, &ch->mb);
        vkc_free(core, ch);
        vkc_rethrow(core);
    }
    return ch;
}

// Begins a stream object and writes its dictionary up to the filters; callers add their entries
// and then call vkc_begin_stream_data. number 0 takes a fresh number; lenobj 0 takes a fresh
// length object and -1 none. Returns the object's number.
vkc_id vkc_begin_stream_obj(vkc_output *out, vkc_id number, int generation, vkc_id lenobj,
                            int flags)
{
    vkc_core *core = out->core;

    /* An incremental update gets no object that holds only a number: a
     * validator comparing signed revisions cannot tell what such an object
     * belongs to.  The stream is collected in memory, so that its length is
     * known when the dictionary is written out. */
    int directlen = lenobj == 0 && out->updatebase != 0 && !out->coswriting;
    // Example: in an update with lenobj 0, the stream is collected in memory and lenobj becomes
    // -1. /Length is later written straight into the dictionary at lenpos.
    if (directlen) {
        flags |= VKC_STREAM_MEMORY;
        lenobj = -1;
    }
    if (!(flags & VKC_STREAM_MEMORY)) {
        vkc_channel_push_plain_internal(out, lenobj, flags);
    } else {
        vkc_channel *ch;
        // Object streams are written only through the main buffer, so a memory stream cannot begin
        // while one is being written.
        VKC_ASSERT(core, !out->coswriting);
        if (lenobj == 0)
            lenobj = vkc_alloc_id(out);
        // State 0: the built-in channel is set up for the first time. State 1: its kept buffer is
        // reinitialised. State 2: it is already on the stack, so a nested memory stream gets a
        // channel and buffer of its own.
        switch (out->memchannelstate) {
        case 0:
            ch = &out->memchannel;
            memset(ch, 0, sizeof *ch);
            memstream_setup(out, ch, lenobj, flags);
            membuf_setup(out, &ch->mb);
            out->memchannelstate = 2;
            break;
        case 1:
            ch = &out->memchannel;
            VKC_ASSERT(core, ch->rtti == &vkc_memstream_rtti);
            memstream_setup(out, ch, lenobj, flags);
            memstream_reinit(out, &ch->mb);
            out->memchannelstate = 2;
            break;
        case 2:
            ch = memstream_new_channel(out, lenobj, flags);
            break;
        default:
            VKC_ASSERT(core, 0);
            return -1;
        }
        channel_push(out, ch);
        OLOG(out, 3, "\tvkc_channel_push_memstream_internal end new %p count %d\n", (void *) ch,
             vkc_vtr_size(out->channels));
    }

    vkc_channel *ch = cur_stream_channel(out);
    vkc_membuf *mb = ch->rtti->buffer(out, ch);
    // A memory stream gets no "obj" line and no table entry here. vkc_end_stream_obj writes both
    // when it copies the bytes out, so the entry records the offset where the object really lands.
    if (ch->rtti->kind == VKC_CHANNEL_MEMSTREAM) {
        if (number == 0) {
            number = vkc_alloc_id(out);
            generation = 0;
        }
        ch->objnum = number;
        ch->gen = generation;
        mb->objnum = number;
        mb->gen = generation;
    } else {
        number = vkc_begin_obj_gen(out, number, generation);
    }

    vkc_puts(out, "<<");
    if (directlen) {
        ch->sd.directlen = 1;
        // The offset just after "<<" in the memory buffer, where vkc_end_stream_obj later inserts
        // "/Length n".
        ch->sd.lenpos = mb->pos - mb->start;
    }
    if (ch->sd.lenobj != -1) {
        VKC_ASSERT(core, ch->sd.lenobj >= 1);
        vkc_printf(out, "%s %ld %d R", "/Length", (long) ch->sd.lenobj, 0);
    }

    // Compressed only when the stream asked for it and the buffer's level is above 0.
    int compressed = ch->sd.compress && mb->level > 0;
    // With efonly, only embedded-file streams that ask for encryption are encrypted, through the
    // named StdCF crypt filter placed before FlateDecode.
    if (out->crypt != NULL && out->efonly) {
        if (ch->sd.encrypt && ch->sd.embfile) {
            if (compressed)
                vkc_puts(out, "/Filter[/Crypt/FlateDecode]/DecodeParms[<</Name/StdCF>>null]");
            else
                vkc_puts(out, "/Filter/Crypt/DecodeParms<</Name/StdCF>>");
        } else if (compressed) {
            vkc_puts(out, "/Filter/FlateDecode");
        }
    } else if (out->crypt != NULL && !ch->sd.encrypt && !(flags & VKC_STREAM_NOCRYPTF)) {
        // When the document is encrypted but this stream is not, a /Crypt filter without
        // parameters comes first; VKC_STREAM_NOCRYPTF leaves that entry out.
        vkc_puts(out, compressed ? "/Filter[/Crypt/FlateDecode]" : "/Filter/Crypt");
    } else if (compressed) {
        vkc_puts(out, "/Filter/FlateDecode");
    }
    return number;
}

// Closes the dictionary and starts the data. An uncompressed stream sets the buffer's level to 0
// for its data and saves the old level, which vkc_end_stream_obj restores.
void vkc_begin_stream_data(vkc_output *out)
{
    vkc_channel *ch = cur_stream_channel(out);
    vkc_membuf *mb = ch->rtti->buffer(out, ch);

    vkc_puts(out, ">>");
    if (!ch->sd.compress && mb->level > 0) {
        ch->sd.savedlevel = mb->level;
        mb->level = 0;
        mb->reinit = 1;
    } else {
        ch->sd.savedlevel = 0;
    }
    // Sets encryption for the data: off for a stream that is not to be encrypted, on for an
    // embedded file under efonly. Otherwise the buffer's default stays.
    if (out->crypt != NULL) {
        if (!ch->sd.encrypt)
            mb->encrypt = 0;
        else if (out->efonly && ch->sd.embfile)
            mb->encrypt = 1;
    }
    vkc_begin_pdfstream(out);
}

// Writes the stream keyword, then starts the cipher and the deflate stream, so compressed data is
// encrypted after deflation.
void vkc_begin_pdfstream(vkc_output *out)
{
    vkc_core *core = out->core;
    vkc_channel *ch = cur_stream_channel(out);
    vkc_membuf *mb = ch->rtti->buffer(out, ch);

    vkc_puts(out, "\nstream\n");
    ch->rtti->datastart(out, ch);
    // Room for 16 bytes is made for what the cipher start writes at pos. Nothing starts under
    // nooutput, since no bytes are kept then.
    if (mb->encrypt && !mb->cstarted && out->crypt != NULL && !(out->flags & VKC_OUT_NOOUTPUT)) {
        membuf_makeroom(out, mb, 16);
        if (mb->cctx == NULL)
            mb->cctx = vkc_cryptctx_new(core);
        int k = vkc_begin_encrypt(mb->cctx, out->crypt, mb->objnum, mb->gen, mb->pos);
        mb->pos += k;
        mb->cstarted = 1;
    }
    if (mb->level == 0)
        return;
    VKC_ASSERT(core, mb->level > 0 && mb->zsinit);
    mb->activelevel = mb->level;
    // reinit rebuilds the deflate stream with the new level and buffer mode; otherwise
    // deflateReset keeps the settings. zlib's deflateEnd returns Z_DATA_ERROR for a stream freed
    // before it finished, so that result is accepted here.
    if (mb->reinit) {
        int r = deflateEnd(&mb->zs);
        mb->zsinit = 0;
        if (r != Z_OK && r != Z_DATA_ERROR)
            vkc_error(core, 1050, "deflateEnd", NULL, NULL, NULL);
        vkc_gz_stream_init(core, &mb->zs);
        vkc_gz_deflate_init(core, &mb->zs, mb->bufmode, mb->level);
        mb->zsinit = 1;
        mb->reinit = 0;
    } else if (deflateReset(&mb->zs) != Z_OK) {
        vkc_error(core, 1050, "deflateReset", NULL, NULL, NULL);
    }
    mb->zs.total_in = 0;
    mb->compressing = 1;
}

// Writes into a buffer through the active filters: deflate first, then encryption when a cipher
// stream is running; otherwise a plain copy.
void vkc_write_direct(vkc_output *out, vkc_membuf *mb, const void *data, int64_t length)
{
    vkc_core *core = out->core;
    const unsigned char *p = (const unsigned char *) data;

    if (length <= 0)
        return;
    if (mb->compressing) {
        // c is the room asked for per deflate call: a quarter of the input, at most 65520, plus
        // 16. Example: 1000 bytes give 266, and 1,000,000 bytes give 65536.
        int64_t c = (length / 4 < 65520 ? length / 4 : 65520) + 16;
        while (length > 0) {
            // avail_in is a 32-bit count, so longer input is fed in pieces.
            uInt piece = length > (int64_t) UINT32_MAX ? UINT32_MAX : (uInt) length;
            mb->zs.next_in = (Bytef *) p;
            mb->zs.avail_in = piece;
            // avail_out 0 makes the first pass take next_out from the current pos, which may have
            // moved when the buffer last grew.
            mb->zs.avail_out = 0;
            while (mb->zs.avail_in > 0) {
                // With a cipher running, deflate output goes to the scratch buffer and is then
                // encrypted into the buffer, with 16 bytes of room beyond c for what encryption
                // adds.
                if (mb->cstarted) {
                    membuf_makeroom(out, mb, c + 16);
                    membuf_check_cbuf(core, mb, c);
                    mb->zs.next_out = mb->cbuf;
                    mb->zs.avail_out = (uInt) c;
                    if (deflate(&mb->zs, Z_NO_FLUSH) != Z_OK)
                        vkc_error(core, 1050, "Z_NO_FLUSH", NULL, NULL, NULL);
                    int64_t produced = mb->zs.next_out - mb->cbuf;
                    mb->pos += vkc_encrypt(mb->cctx, produced, mb->cbuf, mb->pos);
                } else {
                    // Without a cipher, deflate writes straight into the buffer, and room is made
                    // only once its output space is used up.
                    if (mb->zs.avail_out == 0) {
                        membuf_makeroom(out, mb, c);
                        mb->zs.next_out = mb->pos;
                        int64_t room = mb->end - mb->pos;
                        mb->zs.avail_out = room > (int64_t) UINT32_MAX ? UINT32_MAX : (uInt) room;
                    }
                    if (deflate(&mb->zs, Z_NO_FLUSH) != Z_OK)
                        vkc_error(core, 1050, "Z_NO_FLUSH", NULL, NULL, NULL);
                    mb->pos = mb->zs.next_out;
                }
            }
            p += piece;
            length -= piece;
        }
        mb->zs.avail_out = 0;
        mb->zs.next_out = NULL;
        return;
    }
    // Plain data goes in pieces of at most 64 KB, so room is asked for one piece at a time and the
    // main buffer can flush between pieces.
    while (length > 0) {
        int64_t piece = length > OUT_BUFSIZE ? OUT_BUFSIZE : length;
        if (mb->cstarted) {
            membuf_makeroom(out, mb, piece + 16);
            mb->pos += vkc_encrypt(mb->cctx, piece, p, mb->pos);
        } else {
            membuf_makeroom(out, mb, piece);
            memcpy(mb->pos, p, (size_t) piece);
            mb->pos += piece;
        }
        p += piece;
        length -= piece;
    }
}

// Ends the stream data: finishes deflate, ends the cipher, records the data length and writes
// "endstream". The length returned counts only the encoded data.
void vkc_end_pdfstream(vkc_output *out, int64_t *length)
{
    vkc_core *core = out->core;
    vkc_channel *ch = cur_stream_channel(out);
    vkc_membuf *mb = ch->rtti->buffer(out, ch);

    if (mb->compressing) {
        // activelevel -1 means no deflate stream was started for this data.
        if (mb->activelevel != -1) {
            int r;
            mb->zs.next_in = NULL;
            mb->zs.avail_in = 0;
            do {
                // Each pass takes at most 128 bytes from deflate into the scratch buffer; the 144
                // bytes of room are those 128 plus 16 for the cipher.
                membuf_makeroom(out, mb, 144);
                membuf_check_cbuf(core, mb, 128);
                mb->zs.next_out = mb->cbuf;
                mb->zs.avail_out = 128;
                r = deflate(&mb->zs, Z_FINISH);
                if (r != Z_OK && r != Z_STREAM_END)
                    vkc_error(core, 1050, "Z_FINISH", NULL, NULL, NULL);
                int64_t produced = 128 - mb->zs.avail_out;
                if (mb->cstarted) {
                    mb->pos += vkc_encrypt(mb->cctx, produced, mb->cbuf, mb->pos);
                } else {
                    memcpy(mb->pos, mb->cbuf, (size_t) produced);
                    mb->pos += produced;
                }
            } while (r != Z_STREAM_END);
            mb->zs.next_out = NULL;
            mb->zs.avail_out = 0;
        }
        mb->activelevel = -1;
        mb->compressing = 0;
    }
    // The cipher's end may add up to 16 bytes, for which room is made first.
    if (mb->cstarted) {
        membuf_makeroom(out, mb, 16);
        mb->pos += vkc_end_encrypt(mb->cctx, mb->pos);
        mb->cstarted = 0;
    }
    // Taken before "\nendstream" is written, so the length covers the data only.
    ch->rtti->dataend(out, ch);
    vkc_puts(out, "\nendstream");
    if (length != NULL)
        *length = ch->sd.datalength;
}

// Ends a stream object begun with vkc_begin_stream_obj. It ends the data and the object, copies a
// memory stream out, writes the length object if there is one and pops the channel.
void vkc_end_stream_obj(vkc_output *out, int64_t *length)
{
    vkc_channel *ch = cur_stream_channel(out);
    vkc_membuf *mb = ch->rtti->buffer(out, ch);

    vkc_end_pdfstream(out, length);
    // Restores the document's default encryption, which vkc_begin_stream_data may have changed for
    // this stream.
    if (out->crypt != NULL)
        mb->encrypt = out->efonly ? 0 : 1;
    if (ch->sd.savedlevel > 0) {
        mb->level = ch->sd.savedlevel;
        mb->reinit = 1;
    }
    vkc_end_obj(out);
    // A memory stream is copied into the main output under a plain channel pushed for it, so
    // vkc_begin_obj_gen records the table offset of the copy.
    if (ch->rtti->kind == VKC_CHANNEL_MEMSTREAM) {
        vkc_channel_push_plain_internal(out, -1, 0);
        vkc_begin_obj_gen(out, ch->objnum, ch->gen);
        // Example: with directlen and lenpos 2, the buffer "<</Filter/FlateDecode>>..." goes out
        // as "<<", then "/Length 1234", then the rest. Without directlen, split is 0 and
        // everything goes out at once.
        int64_t split = ch->sd.directlen ? ch->sd.lenpos : 0;
        out_write(out, ch->mb.start, split);
        if (ch->sd.directlen) vkc_printf(out, "/Length %lld", (long long) ch->sd.datalength);
        out_write(out, ch->mb.start + split, (ch->mb.pos - ch->mb.start) - split);
        vkc_channel_pop(out);
    }
    // The length object follows the stream object, since its value is known only now.
    if (ch->sd.lenobj != -1)
        vkc_put_pdfstreamlength(out, ch->sd.lenobj);
    vkc_channel_pop(out);
}

// Writes the length object of the current stream. From a memory stream, a plain channel is pushed
// first so the object goes to the main output and not into the stream's buffer.
void vkc_put_pdfstreamlength(vkc_output *out, vkc_id lenobj)
{
    vkc_channel *ch = cur_stream_channel(out);
    int64_t len = ch->sd.datalength;
    int mem = ch->rtti->kind == VKC_CHANNEL_MEMSTREAM;

    if (mem)
        vkc_channel_push_plain_internal(out, -1, 0);
    vkc_begin_obj_gen(out, lenobj, 0);
    vkc_printf(out, "%lld", (long long) len);
    vkc_end_obj(out);
    if (mem)
        vkc_channel_pop(out);
}

// Sets the level for the document, the current stream buffer and the main buffer. reinit makes it
// take effect at the next stream start rather than in data already being deflated.
void vkc_set_compresslevel(vkc_output *out, int level)
{
    out->compresslevel = level;
    if (is_stream_kind(out->curchannel)) {
        vkc_membuf *mb = out->curchannel->rtti->buffer(out, out->curchannel);
        mb->level = level;
        mb->reinit = 1;
    }
    out->buf.level = level;
    out->buf.reinit = 1;
}

int vkc_get_compresslevel(vkc_output *out)
{
    return out->compresslevel;
}

int vkc_uses_aes(vkc_output *out)
{
    return out->crypt != NULL && vkc_is_aes(out->crypt) ? 1 : 0;
}

/* ===================================================================== */
/* Objects and values                                                      */
/* ===================================================================== */

static int in_limited_conformance(const vkc_output *out)
{
    // PDF/A levels 1 to 8 and PDF/X levels 7 to 11, as numbered in the keyword tables below.
    return (out->pdfa >= 1 && out->pdfa <= 8) || (out->pdfx >= 7 && out->pdfx <= 11);
}

/* Refuses number n beyond the numbers a reader of the output reads. */
static void check_number(vkc_output *out, vkc_id n)
{
    vkc_core *core = out->core;
    // numberend 0 or below sets no limit. Example: with numberend 100, number 99 passes, and 100
    // raises 4241 naming 99 as the highest allowed.
    if (out->numberend <= 0 || n < out->numberend) return;
    vkc_error(core, 4241, out->filename != NULL ? out->filename : "",
              vkc_errprintf(core, "%lld", (long long) n),
              vkc_errprintf(core, "%lld", (long long) out->numberend - 1), NULL);
}

vkc_id vkc_alloc_id(vkc_output *out)
{
    vkc_core *core = out->core;
    vkc_id n;

    // With external numbering the callback decides the number and no table is kept; with no
    // callback the result is 0.
    if (out->externalnum) {
        n = out->allocid != NULL ? out->allocid(out->opaque) : 0;
    } else {
        VKC_ASSERT(core, out->xref != NULL);
        vkc_id size = vkc_vtr_size(out->xref);
        /* A source handed down decides the number when there is one (the
         * reader of the input an update extends, which numbers what it
         * reads as well): above every number written, those between free. */
        n = out->allocid != NULL ? out->allocid(out->opaque) : size;
        // A number handed out must lie at or above the table's size, above every entry already in
        // it.
        VKC_ASSERT(core, n >= size);
        // The maxobjects limit (2^23 from vkc_boot_output) applies only with limit checking on and
        // a PDF/A or PDF/X level counted by in_limited_conformance.
        if (n >= out->limits.maxobjects && (out->flags & VKC_OUT_LIMITCHECK) &&
            in_limited_conformance(out))
            vkc_error(core, 1086, NULL, NULL, NULL, NULL);
        if (n >= INT_MAX)
            vkc_error(core, 1000, "zorv_vkc_alloc_id", "(too many)", NULL, NULL);
        check_number(out, n);
        // Example: table size 10 and number 14. Resizing to 14 and pushing puts the new entry at
        // 14, with 10 to 13 in between. Offset -1 marks a number given out but not written;
        // vkc_write_xref_and_trailer writes a null object for such entries from updatebase on.
        vkc_vtr_resize(out->xref, (int) n);
        vkc_xref_entry *e = (vkc_xref_entry *) vkc__vtr_push(out->xref);
        e->type = VKC_XREF_INUSE;
        e->offset = -1;
        e->generation = 0;
    }
    OLOG(out, 3, "\tnew ID: %ld\n", (long) n);
    return n;
}

/* The table entry of an explicit number; a number beyond the table grows
 * it (the numbers in between are free). */
static vkc_xref_entry *xref_entry(vkc_output *out, vkc_id number)
{
    // Unlike vkc_alloc_id, an explicit number may lie below the table's size, in which case its
    // existing entry is returned to be overwritten.
    vkc_core *core = out->core;

    VKC_ASSERT(core, out->xref != NULL);
    VKC_ASSERT(core, number >= 1);
    if (number >= vkc_vtr_size(out->xref)) {
        // The limit is INT_MAX - 1 because the table grows to number + 1 entries.
        if (number >= INT_MAX - 1)
            vkc_error(core, 1000, "zorv_vkc_begin_obj_gen", "(too many)", NULL, NULL);
        check_number(out, number);
        vkc_vtr_resize(out->xref, (int) number + 1);
    }
    return &vkc_vtr_at(out->xref, (int) number, vkc_xref_entry);
}

// Bytes next to which two objects in an object stream need no separating space.
static int is_ws_or_delim(unsigned char c)
{
    switch (c) {
    case 0: case '\t': case '\n': case '\f': case '\r': case ' ':
    case '%': case '(': case ')': case '/': case '<': case '>':
    case '[': case ']': case '{': case '}':
        return 1;
    default:
        return 0;
    }
}

static void cos_do_flush(vkc_output *out, vkc_cos_buf *buf);

/* Places a new object into the current object stream. */
static void cos_begin_object(vkc_output *out, vkc_id number, int generation)
{
    vkc_core *core = out->core;
    vkc_channel *ch = out->curchannel;
    vkc_cos_buf *buf = ch->cos;

    // Objects in an object stream always have generation 0.
    VKC_ASSERT(core, generation == 0);
    // A full buffer is first written out as an object stream, leaving it empty.
    if (vkc_vtr_size(buf->offsets) >= out->objsperstream) {
        cos_do_flush(out, buf);
        VKC_ASSERT(core, out->curchannel == ch && !out->coswriting);
        VKC_ASSERT(core, vkc_vtr_size(buf->offsets) == 0 && buf->number == -1);
    }
    // The object stream's own number is given out lazily, with its first object.
    if (buf->number == -1) {
        buf->number = vkc_alloc_id(out);
        buf->pos = buf->area;
        buf->sepneeded = 0;
    }
    int index = vkc_vtr_size(buf->offsets);
    cos_entry *ce = (cos_entry *) vkc__vtr_push(buf->offsets);
    ce->number = number;
    // Offsets count from the area's start, which cos_write places right after the header pairs, as
    // /First requires.
    ce->offset = (int) (buf->pos - buf->area);
    vkc_xref_entry *e = xref_entry(out, number);
    // A compressed entry stores the object stream's number in offset and the object's index within
    // the stream in generation: the two fields of its cross-reference stream row.
    e->type = VKC_XREF_COMPRESSED;
    e->offset = buf->number;
    e->generation = index;
}

vkc_id vkc_begin_obj(vkc_output *out, vkc_id number)
{
    return vkc_begin_obj_gen(out, number, 0);
}

// Begins an indirect object and returns its number. number 0 takes a fresh number, and generation
// must then be 0.
vkc_id vkc_begin_obj_gen(vkc_output *out, vkc_id number, int generation)
{
    vkc_core *core = out->core;

    VKC_ASSERT(core, generation >= 0 && generation <= 65535);
    VKC_ASSERT(core, !(generation != 0 && number == 0));
    VKC_ASSERT(core, number >= 0);
    if (number == 0)
        number = vkc_alloc_id(out);

    vkc_channel *ch = out->curchannel;
    VKC_ASSERT(core, ch != NULL);
    int streamkind = is_stream_kind(ch);
    // Numbers of an earlier revision with a beginobj callback, and any number under external
    // numbering, are reported to the callback with the current offset and get no table entry here.
    if ((number < out->updatebase && out->beginobj != NULL) || out->externalnum) {
        if (out->beginobj != NULL)
            out->beginobj(out->opaque, number, vkc_tell_out(out));
    } else if (streamkind) {
        vkc_xref_entry *e = xref_entry(out, number);
        e->type = VKC_XREF_INUSE;
        e->offset = vkc_tell_out(out);
        e->generation = generation;
    } else {
        cos_begin_object(out, number, generation);
    }
    // Only stream kinds get an "obj" line. An object in an object stream has just its
    // number-and-offset pair in the stream's header.
    if (streamkind) {
        vkc_membuf *mb = ch->rtti->buffer(out, ch);
        mb->objnum = number;
        mb->gen = generation;
        vkc_printf(out, "%ld %d obj\n", (long) number, generation);
    }
    return number;
}

static void cos_end_direct(vkc_output *out);

// Ends the current object. An object that overflowed its object stream ends that stream; a stream
// kind gets "endobj"; an object inside an object stream only records whether a separator must
// precede the next one.
void vkc_end_obj(vkc_output *out)
{
    vkc_core *core = out->core;
    vkc_channel *ch = out->curchannel;

    if (out->coswriting) {
        cos_end_direct(out);
        return;
    }
    VKC_ASSERT(core, ch != NULL);
    if (is_stream_kind(ch)) {
        vkc_puts(out, "\nendobj\n");
        return;
    }
    if (out->flags & VKC_OUT_NOOUTPUT)
        return;
    vkc_cos_buf *buf = ch->cos;
    int n = vkc_vtr_size(buf->offsets);
    VKC_ASSERT(core, n > 0);
    int last = vkc_vtr_at(buf->offsets, n - 1, cos_entry).offset;
    VKC_ASSERT(core, buf->pos - buf->area > last);
    // If the last byte is not whitespace or a delimiter, the next object's first byte could run
    // into it; vkc_cos_writeproc then adds a space.
    buf->sepneeded = !is_ws_or_delim(buf->pos[-1]);
}

// Numbers outside the table, or calls with no table, are ignored.
void vkc_mark_free(vkc_output *out, vkc_id number)
{
    if (out->xref == NULL || number < 1 || number >= vkc_vtr_size(out->xref))
        return;
    vkc_xref_entry *e = &vkc_vtr_at(out->xref, (int) number, vkc_xref_entry);
    e->type = VKC_XREF_FREE;
    e->offset = 0;
    e->generation = 0;
}

void vkc_objref(vkc_output *out, vkc_id number)
{
    vkc_objref2(out, number, 0);
}

// The leading space lets a reference follow any key or value directly.
void vkc_objref2(vkc_output *out, vkc_id number, int generation)
{
    VKC_ASSERT(out->core, number >= 1 && generation >= 0);
    vkc_printf(out, " %ld %d R", (long) number, generation);
}

void vkc_name_objref(vkc_output *out, const char *key, vkc_id number)
{
    vkc_name_objref2(out, key, number, 0);
}

void vkc_name_objref2(vkc_output *out, const char *key, vkc_id number, int generation)
{
    VKC_ASSERT(out->core, number >= 1 && generation >= 0);
    vkc_printf(out, "%s %ld %d R", key, (long) number, generation);
}

// Writes a name starting with '/', escaping bytes outside 0x21 to 0x7E and the delimiters as #XX.
// Example: "A B" gives "/A#20B". length 0 takes the text up to its terminator.
void vkc_put_pdfname(vkc_output *out, const char *bytes, int64_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    const unsigned char *p = (const unsigned char *) bytes;
    char area[256];
    int n = 0;

    if (length == 0)
        length = (int64_t) strlen(bytes);
    area[n++] = '/';
    for (int64_t i = 0; i < length; i++) {
        unsigned char c = p[i];
        // The area is flushed while fewer than three bytes remain free, the size of one escape.
        if (n > (int) sizeof area - 3) {
            out_write(out, area, n);
            n = 0;
        }
        if (c < 0x21 || c > 0x7E || strchr("()<>[]{}/%#", c) != NULL) {
            area[n++] = '#';
            area[n++] = digits[c >> 4];
            area[n++] = digits[c & 15];
        } else {
            area[n++] = (char) c;
        }
    }
    out_write(out, area, n);
}

// Writes a literal string. Inside a stream-kind object of an encrypted document, the string is
// encrypted first.
void vkc_put_pdfstring(vkc_output *out, const char *bytes, int64_t length)
{
    vkc_core *core = out->core;
    const unsigned char *p = (const unsigned char *) bytes;
    char area[256];
    int n = 0;

    if (length == 0 && bytes != NULL)
        length = (int64_t) strlen(bytes);
    // Longer strings are refused: at most 65535 bytes for compatibility 150 and below, and at most
    // 32767 for PDF/A levels 3 to 8 (PDF/A-2 and -3). Both raise 1934.
    if (core->compatibility <= 150 && length >= 65536)
        vkc_error(core, 1934, "65535", NULL, NULL, NULL);
    if (out->pdfa >= 3 && out->pdfa <= 8 && length >= 32768)
        vkc_error(core, 1934, "32767", NULL, NULL, NULL);

    vkc_channel *ch = out->curchannel;
    // Outside stream data, a string is encrypted whole, with its own cipher start and end, into
    // the scratch buffer; the 32 extra bytes leave room for what the cipher adds. On an
    // object-stream channel nothing is encrypted here, because the object stream is begun with the
    // encrypt flag.
    if (is_stream_kind(ch) && out->crypt != NULL && !(out->flags & VKC_OUT_NOOUTPUT)) {
        vkc_membuf *mb = ch->rtti->buffer(out, ch);
        if (mb->encrypt && !mb->cstarted) {
            membuf_check_cbuf(core, mb, length + 32);
            if (mb->cctx == NULL)
                mb->cctx = vkc_cryptctx_new(core);
            int64_t k = vkc_begin_encrypt(mb->cctx, out->crypt, mb->objnum, mb->gen, mb->cbuf);
            k += vkc_encrypt(mb->cctx, length, p, mb->cbuf + k);
            k += vkc_end_encrypt(mb->cctx, mb->cbuf + k);
            p = mb->cbuf;
            length = k;
        }
    }

    area[n++] = '(';
    for (int64_t i = 0; i < length; i++) {
        unsigned char c = p[i];
        // Each byte adds at most two characters, so the area is flushed while fewer than two are
        // free.
        if (n > (int) sizeof area - 2) {
            out_write(out, area, n);
            n = 0;
        }
        // Example: the bytes a, (, b and a newline are written as (a\(b\n), the newline as a
        // backslash and n.
        switch (c) {
        case '\n':
            area[n++] = '\\';
            area[n++] = 'n';
            break;
        case '\r':
            area[n++] = '\\';
            area[n++] = 'r';
            break;
        case '(': case ')': case '\\':
            area[n++] = '\\';
            area[n++] = (char) c;
            break;
        default:
            area[n++] = (char) c;
        }
    }
    // Makes room for the closing parenthesis.
    if (n > (int) sizeof area - 1) {
        out_write(out, area, n);
        n = 0;
    }
    area[n++] = ')';
    out_write(out, area, n);
}

// Writes a string that is never encrypted, even in an encrypted stream-kind object. The encrypt
// flag is restored on a raise as well.
void vkc_put_pdfstring_plain(vkc_output *out, const char *bytes, int64_t length)
{
    vkc_channel *ch = out->curchannel;
    if (!is_stream_kind(ch)) {
        vkc_put_pdfstring(out, bytes, length);
        return;
    }
    vkc_membuf *mb = ch->rtti->buffer(out, ch);
    int saved = mb->encrypt;
    mb->encrypt = 0;
    VKC_TRY(out->core)
    {
        vkc_put_pdfstring(out, bytes, length);
    }
    if (VKC_CATCH(out->core)) {
        mb->encrypt = saved;
        vkc_rethrow(out->core);
    }
    mb->encrypt = saved;
}

// Writes UTF-8 text as a PDF text string: in PDFDocEncoding when the converter can use it,
// otherwise in UTF-16 with a byte order mark.
void vkc_put_pdftextstring(vkc_output *out, const char *utf8, int length)
{
    vkc_core *core = out->core;
    int outformat = VKC_TF_UTF16BE;
    char *result = NULL;
    int outlength = 0;

    if (length == 0)
        length = (int) strlen(utf8);
    if (length == 0) {
        out_write(out, "()", 2);
        return;
    }
    /* PDFDocEncoding has no code for U+0000 (its byte 0 reads as no
     * character), so a text holding it stays UTF-16. */
    int flags = memchr(utf8, 0, (size_t) length) != NULL ? VKC_CONV_WITHBOM
                                                         : VKC_CONV_TRY8BIT | VKC_CONV_WITHBOM;
    vkc_convert_string(core, VKC_TF_UTF8, 0, NULL, NULL, utf8, length, &outformat,
                       vkc_get_encoding_vector(core, VKC_ENC_PDFDOC), &result, &outlength,
                       flags, 1);
    // The converted result is freed on both paths, including a raise while it is written.
    VKC_TRY(core) { vkc_put_pdfstring(out, result, outlength > 0 ? outlength : 0); }
    if (VKC_CATCH(core)) {
        vkc_free(core, result);
        vkc_rethrow(core);
    }
    vkc_free(core, result);
}

// NULL or empty text gives (); otherwise the converted string is written and then freed on every
// path.
void vkc_put_nativestring(vkc_output *out, const char *string)
{
    vkc_core *core = out->core;
    int outlength = 0;

    if (string == NULL || *string == 0) {
        out_write(out, "()", 2);
        return;
    }
    char *result = vkc_convert_pdfstring(core, string, &outlength);
    VKC_TRY(core)
    {
        if (outlength > 0)
            vkc_put_pdfstring(out, result, outlength);
        else
            out_write(out, "()", 2);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, result);
        vkc_rethrow(core);
    }
    vkc_free(core, result);
}

// Writes a file name as a string with its separators made uniform. UTF-16BE input is recognised by
// its FE FF mark and handled in 2-byte units.
void vkc_put_pdffilename(vkc_output *out, const char *bytes, int length)
{
    vkc_core *core = out->core;
    const unsigned char *p = (const unsigned char *) bytes;

    if (length == 0)
        length = (int) vkc_strlen(bytes);
    int utf16 = length >= 2 && p[0] == 0xFE && p[1] == 0xFF;
    int unit = utf16 ? 2 : 1;
    /* At most one slash more than the name has characters. */
    char *volatile res = (char *) vkc_malloc(core, (size_t) length + 4, "zorv_vkc_put_pdffilename");
    // The output holds at most the input plus a leading slash (2 bytes in UTF-16), since runs of
    // separators only shrink; length + 4 covers that.
    int n = 0, i = 0;
    if (utf16) {
        res[n++] = (char) 0xFE;
        res[n++] = (char) 0xFF;
        i = 2;
    }
    int hascolon = 0;
    // A colon anywhere (in UTF-16 only with a zero high byte) makes the result begin with a slash.
    for (int k = i; k + unit - 1 < length; k += unit)
        if ((!utf16 || p[k] == 0) && p[k + unit - 1] == ':')
            hascolon = 1;
    int lastslash = 0;
    if (hascolon) {
        if (utf16)
            res[n++] = 0;
        res[n++] = '/';
        lastslash = 1;
    }
    // '/', ':' and '\' all become '/', and a run of them becomes one. Example: "C:\dir\\a.pdf"
    // gives "/C/dir/a.pdf".
    for (; i + unit - 1 < length; i += unit) {
        unsigned char c = p[i + unit - 1];
        int sep = (!utf16 || p[i] == 0) && (c == '/' || c == ':' || c == '\\');
        if (sep) {
            if (lastslash)
                continue;
            if (utf16)
                res[n++] = 0;
            res[n++] = '/';
            lastslash = 1;
        } else {
            if (utf16)
                res[n++] = (char) p[i];
            res[n++] = (char) c;
            lastslash = 0;
        }
    }
    VKC_TRY(core) { vkc_put_pdfstring(out, res, n > 0 ? n : 0); }
    if (VKC_CATCH(core)) {
        vkc_free(core, res);
        vkc_rethrow(core);
    }
    vkc_free(core, res);
}

// Writes bytes as an upper-case hex string, 128 bytes per piece of the 257-byte area.
void vkc_write_hex_string(vkc_output *out, const void *bytes, int64_t length)
{
    const unsigned char *p = (const unsigned char *) bytes;
    char area[2 * 128 + 1];

    out_write(out, "<", 1);
    while (length > 0) {
        size_t k = length > 128 ? 128 : (size_t) length;
        hex_upper(area, p, k);
        out_write(out, area, (int64_t) (2 * k));
        p += k;
        length -= (int64_t) k;
    }
    out_write(out, ">", 1);
}

void vkc_printf(vkc_output *out, const char *format, ...)
{
    /* One call writes at most VKC_OUT_PRINTF_MAX bytes; longer output
     * raises 1909 rather than writing a cut object. */
    char buf[VKC_OUT_PRINTF_MAX + 1];
    va_list ap;

    va_start(ap, format);
    int n = vkc_vxprintf(out->core, VKC_PRINTF_PDFNUM, VKC_BOUND_RAISE, buf, sizeof buf, NULL,
                         format, ap);
    va_end(ap);
    out_write(out, buf, n);
}

void vkc_puts(vkc_output *out, const char *text)
{
    out_write(out, text, (int64_t) strlen(text));
}

void vkc_putc(vkc_output *out, int c)
{
    char ch = (char) c;
    out_write(out, &ch, 1);
}

void vkc_write_eof(vkc_output *out)
{
    out_write(out, "%%EOF\n", 6);
}

/* ===================================================================== */
/* Object streams and the output digest                                    */
/* ===================================================================== */

vkc_cos_buf *vkc_cos_newbuf(vkc_output *out, int64_t size)
{
    vkc_core *core = out->core;

    VKC_ASSERT(core, size >= 2 && size < INT_MAX);
    vkc_cos_buf *volatile buf = (vkc_cos_buf *) vkc_calloc(core, sizeof(vkc_cos_buf),
                                                           "zorv_vkc_cos_newbuf");
    VKC_TRY(core)
    {
        buf->number = -1;
        buf->area = (unsigned char *) vkc_malloc(core, (size_t) size, "zorv_vkc_cos_newbuf");
        buf->size = size;
        buf->pos = buf->area;
        buf->end = buf->area + size;
        buf->offsets = vkc_vtr_new(core, &cos_entry_ced, core, NULL);
    }
    if (VKC_CATCH(core)) {
        if (buf->area != NULL)
            vkc_free(core, buf->area);
        vkc_free(core, buf);
        vkc_rethrow(core);
    }
    // The buffer goes at the head of the writer's list, which vkc_cos_flushall writes out.
    buf->next = out->cosbufs;
    out->cosbufs = buf;
    return buf;
}

void vkc_cos_deletebuf(vkc_output *out, vkc_cos_buf *buf)
{
    vkc_core *core = out->core;

    if (buf == NULL)
        return;
    /* Unlink it, so that the writer's list never holds a freed buffer. */
    for (vkc_cos_buf **pp = &out->cosbufs; *pp != NULL; pp = &(*pp)->next) {
        if (*pp == buf) {
            *pp = buf->next;
            break;
        }
    }
    if (buf->offsets != NULL)
        vkc_vtr_delete(buf->offsets);
    if (buf->area != NULL)
        vkc_free(core, buf->area);
    vkc_free(core, buf);
}

// Makes an object-stream channel over buf the current channel. Objects begun after this go into
// the buffer until it is flushed.
void vkc__channel_push_cos(vkc_output *out, vkc_cos_buf *buf)
{
    vkc_core *core = out->core;

    VKC_ASSERT(core, !out->coswriting);
    VKC_ASSERT(core, buf != NULL);
    vkc_channel *ch = (vkc_channel *) vkc_calloc(core, sizeof(vkc_channel), "zorv_vkc__channel_push_cos");
    ch->rtti = &vkc_cos_rtti;
    ch->cos = buf;
    channel_push(out, ch);
    OLOG(out, 3, "\tvkc__channel_push_cos end new %p count %d\n", (void *) ch,
         vkc_vtr_size(out->channels));
}

// Counts decimal digits, including a minus sign. Example: -305 gives 4.
static int count_digits(int64_t v)
{
    int n = 1;
    if (v < 0) {
        n++;
        v = -v;
    }
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

/* Begins the object-stream object and writes the collected objects into
 * its data; the stream stays open. */
static void cos_write(vkc_output *out, vkc_cos_buf *buf)
{
    int n = vkc_vtr_size(buf->offsets);
    int64_t first = 0;

    // Set before the stream begins, so vkc_begin_stream_obj gives it a length object rather than a
    // direct length, and vkc_end_obj knows to end this stream.
    out->coswriting = 1;
    for (int i = 0; i < n; i++) {
        cos_entry *ce = &vkc_vtr_at(buf->offsets, i, cos_entry);
        // /First is the byte count of the "number offset\n" pairs. Example: objects 12 at 0 and 13
        // at 45 give "12 0\n" (5 bytes) and "13 45\n" (6 bytes), so 11.
        first += count_digits(ce->number) + 1 + count_digits(ce->offset) + 1;
    }
    vkc_begin_stream_obj(out, buf->number, 0, 0, VKC_STREAM_COMPRESS | VKC_STREAM_ENCRYPT);
    vkc_puts(out, "/Type/ObjStm");
    vkc_printf(out, "/N %d", n);
    vkc_printf(out, "/First %lld", (long long) first);
    vkc_begin_stream_data(out);
    for (int i = 0; i < n; i++) {
        cos_entry *ce = &vkc_vtr_at(buf->offsets, i, cos_entry);
        vkc_printf(out, "%ld %d\n", (long) ce->number, ce->offset);
    }
    // The stream stays open on the plain channel pushed above the object-stream channel. Either
    // cos_do_flush ends it, or an overflowing object continues in it.
    out_write(out, buf->area, buf->pos - buf->area);
}

// Writes and ends the object stream of a nonempty buffer, then empties the buffer for new objects.
static void cos_do_flush(vkc_output *out, vkc_cos_buf *buf)
{
    int n = vkc_vtr_size(buf->offsets);

    if (n == 0) {
        OLOG(out, 3, "\tvkc_cos_do_flush: nothing to flush\n");
        return;
    }
    OLOG(out, 3, "\tvkc_cos_do_flush: flushing %d entries\n", n);
    cos_write(out, buf);
    // Cleared before vkc_end_stream_obj, whose vkc_end_obj would otherwise take the cos_end_direct
    // path.
    out->coswriting = 0;
    vkc_end_stream_obj(out, NULL);
    // number -1 makes the next object give out a new object-stream number.
    vkc_vtr_resize(buf->offsets, 0);
    buf->number = -1;
}

/* Ends the object stream into which an oversized object was written. */
static void cos_end_direct(vkc_output *out)
{
    vkc_core *core = out->core;
    int n = vkc_vtr_size(out->channels);

    // The stack here is the object-stream channel with the plain stream channel, pushed by
    // cos_write, on top of it.
    VKC_ASSERT(core, n >= 2);
    vkc_channel *below = vkc_vtr_at(out->channels, n - 2, vkc_channel *);
    VKC_ASSERT(core, below != NULL && below->rtti->kind == VKC_CHANNEL_COS);
    VKC_ASSERT(core, out->curchannel != NULL && out->curchannel->rtti->kind == VKC_CHANNEL_STREAM);
    out->coswriting = 0;
    vkc_end_stream_obj(out, NULL);
    vkc_vtr_resize(below->cos->offsets, 0);
    below->cos->number = -1;
    below->cos->sepneeded = 0;
    VKC_ASSERT(core, out->curchannel == below && !out->coswriting);
}

// Collects an object's bytes in the buffer, adding a separator when needed. An object that does
// not fit ends the collection and writes on directly into the stream.
static void vkc_cos_writeproc(vkc_output *out, vkc_channel *ch, const void *data, int64_t length)
{
    vkc_core *core = out->core;
    const unsigned char *p = (const unsigned char *) data;

    VKC_ASSERT(core, ch->rtti->kind == VKC_CHANNEL_COS);
    vkc_cos_buf *buf = ch->cos;
    int n = vkc_vtr_size(buf->offsets);
    VKC_ASSERT(core, n > 0 && buf->number != -1);
    if (buf->sepneeded) {
        buf->sepneeded = 0;
        if (!is_ws_or_delim(p[0])) {
            *buf->pos++ = ' ';
            // The space now precedes the current object, so its recorded offset moves one byte
            // forward.
            vkc_vtr_at(buf->offsets, n - 1, cos_entry).offset++;
        }
    }
    int64_t room = buf->end - buf->pos;
    // One byte always stays spare. When a write does not fit, the collected objects go out as an
    // object stream and these bytes follow in its data. Further writes of the object reach the
    // stream through the channel cos_write pushed, and vkc_end_obj ends the stream.
    if (length + 1 >= room) {
        cos_write(out, buf);
        vkc_write_direct(out, &out->buf, data, length);
        return;
    }
    memcpy(buf->pos, data, (size_t) length);
    buf->pos += length;
}

// Flushes every buffer on the list and empties the list; the buffers themselves are not freed.
void vkc_cos_flushall(vkc_output *out)
{
    VKC_ASSERT(out->core, !out->coswriting);
    vkc_cos_buf *buf = out->cosbufs;
    while (buf != NULL) {
        vkc_cos_buf *next = buf->next;
        cos_do_flush(out, buf);
        buf->next = NULL;
        buf = next;
    }
    out->cosbufs = NULL;
}

// Starts the XObject digest, which out_write feeds until vkc_os_digest_off is called.
void vkc_os_digest_on(vkc_output *out)
{
    MD5_Init(&out->xodigest);
    out->xodigeston = 1;
}

void vkc_os_digest_off(vkc_output *out)
{
    out->xodigeston = 0;
}

// MD5_Final ends the context, so vkc_os_digest_on must run again before the digest is fed anew.
void vkc_os_digest_final(vkc_output *out, unsigned char digest[16])
{
    MD5_Final(digest, &out->xodigest);
}

/* ===================================================================== */
/* The /Encrypt dictionary                                                 */
/* ===================================================================== */

static void write_standard_dict(vkc_core *core, vkc_output *w, const vkc_cryptdata *cd)
{
    // R is the security handler revision; the key length is kept in bytes and written in bits.
    int R = cd->revision;
    int bits = 8 * cd->keylen;

    vkc_puts(w, "<<");
    vkc_puts(w, "/Filter/Standard");
    switch (R) {
    case 2: vkc_puts(w, "/V 1/R 2"); break;
    case 3:
        vkc_puts(w, "/V 2/R 3");
        vkc_printf(w, "/Length %d", bits);
        break;
    case 4:
        vkc_puts(w, "/V 4/R 4");
        vkc_printf(w, "/Length %d", bits);
        vkc_puts(w, "/CF<</StdCF<<");
        if (cd->efonly)
            vkc_puts(w, "/Length 16/CFM/AESV2/AuthEvent/EFOpen>>>>");
        else if (vkc_is_aes(cd))
            vkc_puts(w, "/Length 16/CFM/AESV2/AuthEvent/DocOpen>>>>");
        else
            vkc_puts(w, "/Length 16/CFM/V2/AuthEvent/DocOpen>>>>");
        break;
    case 5:
    case 6:
        vkc_printf(w, "/V 5/R %d", R);
        vkc_printf(w, "/Length %d", bits);
        vkc_puts(w, "/CF<</StdCF<<");
        if (cd->efonly)
            vkc_puts(w, "/Length 32/CFM/AESV3/AuthEvent/EFOpen>>>>");
        else
            vkc_puts(w, "/Length 32/CFM/AESV3/AuthEvent/DocOpen>>>>");
        break;
    default: VKC_ASSERT(core, 0);
    }
    if (R >= 4) {
        if (cd->efonly)
            vkc_puts(w, "/StmF/Identity/StrF/Identity/EFF/StdCF");
        else
            vkc_puts(w, "/StmF/StdCF/StrF/StdCF");
        if (cd->plainmeta) vkc_puts(w, "/EncryptMetadata false");
    }
    // /O and /U hold 48 bytes from revision 5 on, and 32 bytes before.
    int n = R >= 5 ? 48 : 32;
    vkc_puts(w, "/O");
    vkc_write_hex_string(w, cd->O, n);
    vkc_puts(w, "/U");
    vkc_write_hex_string(w, cd->U, n);
    if (R >= 5) {
        vkc_puts(w, "/OE");
        vkc_write_hex_string(w, cd->OE, 32);
        vkc_puts(w, "/UE");
        vkc_write_hex_string(w, cd->UE, 32);
        vkc_puts(w, "/Perms");
        vkc_write_hex_string(w, cd->Perms, 16);
    }
    // The permissions are written as a signed 32-bit integer.
    vkc_printf(w, "/P %d", (int) cd->P);
    vkc_puts(w, ">>");
}

static void write_pubkey_dict(vkc_core *core, vkc_output *w, const vkc_cryptdata *cd)
{
    VKC_ASSERT(core, cd->recipients != NULL);
    VKC_ASSERT(core, cd->algorithm == 6 || cd->algorithm == 10);

    vkc_puts(w, "<<");
    vkc_puts(w, "/Filter/Adobe.PubSec/SubFilter/adbe.pkcs7.s5/StmF/DefaultCryptFilter/StrF/"
                "DefaultCryptFilter");
    vkc_puts(w, cd->algorithm == 6 ? "/V 4" : "/V 5");
    vkc_puts(w, "/CF");
    vkc_puts(w, "<<");
    vkc_puts(w, "/DefaultCryptFilter");
    vkc_puts(w, "<<");
    vkc_puts(w, cd->algorithm == 6 ? "/CFM/AESV2/Length 128" : "/CFM/AESV3/Length 256");
    if (cd->plainmeta) vkc_puts(w, "/EncryptMetadata false");
    vkc_puts(w, "/Recipients");
    vkc_puts(w, "[");
    // The recipient strings are written unencrypted. vkc_enable_crypt turns encryption back on
    // only when the document encrypts.
    vkc_disable_crypt(w);
    int count = vkc_certsec_recipient_count(cd->recipients);
    for (int i = 0; i < count; i++) {
        const unsigned char *data;
        int len = vkc_certsec_get_recipient_data(cd->recipients, i, &data);
        /* an empty string must not be taken for a NUL-terminated one */
        if (len > 0)
            vkc_put_pdfstring(w, (const char *) data, len);
        else
            vkc_puts(w, "()");
    }
    vkc_enable_crypt(w);
    vkc_puts(w, "]");
    // Closes the crypt filter's dictionary, /CF and the outer dictionary.
    vkc_puts(w, ">>>>>>");
}

int64_t vkc_write_encrypt_dict(vkc_core *core, vkc_output *writer, vkc_cryptdata *cd,
                               int64_t objnum)
{
    int64_t id = vkc_begin_obj(writer, objnum);
    if (vkc_is_pubkey(cd))
        write_pubkey_dict(core, writer, cd);
    else
        write_standard_dict(core, writer, cd);
    vkc_end_obj(writer);
    return id;
}

// The dictionary is written at most once per cipher data; later calls return the stored number and
// generation.
int64_t vkc_update_encrypt_dict(vkc_core *core, vkc_output *writer, vkc_cryptdata *cd,
                                int64_t *objnum, int *gen)
{
    if (cd->encrypt_id == -1) {
        cd->encrypt_id = vkc_write_encrypt_dict(core, writer, cd, 0);
        cd->encrypt_gen = 0;
    }
    if (objnum != NULL) *objnum = cd->encrypt_id;
    if (gen != NULL) *gen = cd->encrypt_gen;
    return cd->encrypt_id;
}

// Without encryption, returns the stored number, which is -1 unless set earlier.
vkc_id vkc_make_encrypt_dict(vkc_output *out, vkc_id number)
{
    if (out->crypt == NULL)
        return out->encryptobj;
    out->encryptobj = vkc_write_encrypt_dict(out->core, out, out->crypt, number);
    out->encryptgen = 0;
    return out->encryptobj;
}

/* ===================================================================== */
/* Cross-reference section and trailer                                     */
/* ===================================================================== */

static int bytes_needed(uint64_t v)
{
    // Example: 70000 (0x11170) needs 3 bytes, and 0 needs 1.
    int n = 1;
    while (v > 0xFF) {
        v >>= 8;
        n++;
    }
    return n;
}

// The entries shared by the classic trailer and the cross-reference stream dictionary. /Size is
// the table length, one above the highest number.
static void write_trailer_entries(vkc_output *out, vkc_id info, int infogen, vkc_id root,
                                  int rootgen, int64_t prev)
{
    vkc_printf(out, "/Size %d", vkc_vtr_size(out->xref));
    if (prev != -1)
        vkc_printf(out, "/Prev %lld", (long long) prev);
    vkc_name_objref2(out, "/Root", root, rootgen);
    if (info != -1)
        vkc_name_objref2(out, "/Info", info, infogen);
    if (out->crypt != NULL)
        vkc_name_objref2(out, "/Encrypt", out->encryptobj, out->encryptgen);
    vkc_write_digest(out);
}

// /ID always holds both strings, the first ID and then the second.
void vkc_write_digest(vkc_output *out)
{
    vkc_core *core = out->core;

    vkc_puts(out, "/ID[");
    vkc_write_hex_string(out, vkc_bs_get_cptr(out->id1), (int64_t) out->id1->len);
    vkc_write_hex_string(out, vkc_bs_get_cptr(out->id2), (int64_t) out->id2->len);
    vkc_puts(out, "]");
    if (vkc_logg_is_enabled(core, 1, VKC_LC_API)) {
        vkc_logg(core, "[Document ID: ");
        vkc_logg_hex_string(core, vkc_bs_get_cptr(out->id1), (int64_t) out->id1->len);
        vkc_logg(core, " ");
        vkc_logg_hex_string(core, vkc_bs_get_cptr(out->id2), (int64_t) out->id2->len);
        vkc_logg(core, "]\n");
    }
}

// Writes big-endian in width bytes; higher bytes beyond width are dropped.
static void put_be(unsigned char *dst, uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        dst[i] = (unsigned char) (v & 0xFF);
        v >>= 8;
    }
}

/* One cross-reference stream row; with the predictor, the PNG Up filter
 * byte and the differences to the previous row. */
static void xref_stream_row(vkc_output *out, unsigned char *prev, int type, uint64_t f2, uint64_t f3,
                            int w, int w3, int predict)
{
    // 1 + w + w3 bytes must fit the 40-byte row, with one more byte in outrow for the filter byte.
    unsigned char row[40];
    unsigned char outrow[41];
    int len = 1 + w + w3;

    row[0] = (unsigned char) type;
    put_be(row + 1, f2, w);
    put_be(row + 1 + w, f3, w3);
    // Example: previous row 01 00 1A 00 00 and current row 01 00 2B 00 00 give 02 00 00 11 00 00.
    // The differences wrap modulo 256, and the first row is taken against zeros.
    if (predict) {
        outrow[0] = 2;
        for (int i = 0; i < len; i++) {
            outrow[i + 1] = (unsigned char) (row[i] - prev[i]);
            prev[i] = row[i];
        }
        out_write(out, outrow, len + 1);
    } else {
        out_write(out, row, len);
    }
}

// Writes the cross-reference section and trailer, then startxref and %%EOF, and returns the
// section's offset.
int64_t vkc_write_xref_and_trailer(vkc_output *out, vkc_id info, int infogen, vkc_id root,
                                   int rootgen, int64_t prev)
{
    vkc_core *core = out->core;

    VKC_ASSERT(core, out->xref != NULL);
    VKC_ASSERT(core, root >= 1 && rootgen >= 0);
    // Pushed so the section goes to the main output whatever channel is current.
    vkc_channel_push_plain_internal(out, -1, 0);

    // A new document writes the /Encrypt dictionary here. An update either writes it once through
    // vkc_update_encrypt_dict or keeps the number it already has.
    if (out->crypt != NULL) {
        if (out->updatebase == 0) {
            out->encryptobj = vkc_write_encrypt_dict(core, out, out->crypt, 0);
            out->encryptgen = 0;
        } else if (out->encryptobj == -1) {
            int64_t num = -1;
            int gen = 0;
            vkc_update_encrypt_dict(core, out, out->crypt, &num, &gen);
            out->encryptobj = num;
            out->encryptgen = gen;
            VKC_ASSERT(core, out->encryptobj != -1);
        }
    }

    int size = vkc_vtr_size(out->xref);
    // Numbers given out but never written (offset -1), from updatebase on, get a null object and
    // warning 1904, so every in-use entry points at an object.
    for (int n = out->updatebase > 1 ? (int) out->updatebase : 1; n < size; n++) {
        vkc_xref_entry *e = &vkc_vtr_at(out->xref, n, vkc_xref_entry);
        if (e->type == VKC_XREF_INUSE && e->offset == -1) {
            char num[32];
            snprintf(num, sizeof num, "%d", n);
            vkc_warning(core, 1904, num, NULL, NULL, NULL);
            vkc_begin_obj_gen(out, n, 0);
            vkc_printf(out, "null %% unused object\n");
            vkc_end_obj(out);
        }
    }

    // Taken before the section is written, as startxref needs.
    int64_t xrefoffset = vkc_tell_out(out);
    int update = out->updatebase != 0;

    if (out->xrefstream & VKC_XREF_STREAM) {
        // The stream's own number is given out first so its row is in the table; size is then read
        // again.
        vkc_id self = vkc_alloc_id(out);
        size = vkc_vtr_size(out->xref);

        int highestfree = 0;
        uint64_t maxf2 = (uint64_t) xrefoffset;
        uint64_t maxf3 = 0xFFFF;
        // The top-down scan takes the first free entry it meets as the highest. maxf3 starts at
        // 0xFFFF because row 0 carries 65535.
        for (int n = size - 1; n >= 0; n--) {
            vkc_xref_entry *e = &vkc_vtr_at(out->xref, n, vkc_xref_entry);
            if (e->type == VKC_XREF_FREE && highestfree == 0)
                highestfree = n;
            if (e->type == VKC_XREF_COMPRESSED) {
                VKC_ASSERT(core, !update);
                if ((uint64_t) e->offset > maxf2)
                    maxf2 = (uint64_t) e->offset;
            }
            if (e->type != VKC_XREF_FREE && (uint64_t) e->generation > maxf3)
                maxf3 = (uint64_t) e->generation;
        }
        /* The second field also carries object numbers (free list, object
         * streams), so it is sized for the larger of offsets and numbers. */
        if ((uint64_t) size > maxf2)
            maxf2 = (uint64_t) size;
        int w = bytes_needed(maxf2);
        int w3 = bytes_needed(maxf3);
        VKC_ASSERT(core, w <= 16);

        // lenobj -1 means /Length is written by hand below. The missing ENCRYPT flag keeps its
        // data unencrypted, and NOCRYPTF keeps /Filter/Crypt out of its dictionary.
        vkc_begin_stream_obj(out, self, 0, -1, VKC_STREAM_COMPRESS | VKC_STREAM_NOCRYPTF);
        vkc_channel *ch = cur_stream_channel(out);
        VKC_ASSERT(core, ch->rtti->kind == VKC_CHANNEL_STREAM);
        vkc_membuf *mb = ch->rtti->buffer(out, ch);
        // Rows are predicted only when they are deflated.
        int predict = mb->level > 0;

        vkc_puts(out, "/Type/XRef");
        // In an update, /Index lists the runs of entries that are not free. Example: 5 to 7 in
        // use, 8 free and 9 in use give [5 3 9 1].
        if (update) {
            vkc_puts(out, "/Index");
            vkc_puts(out, "[");
            int firstrun = 1;
            for (int n = 1; n < size;) {
                if (vkc_vtr_at(out->xref, n, vkc_xref_entry).type == VKC_XREF_FREE) {
                    n++;
                    continue;
                }
                int start = n;
                while (n < size && vkc_vtr_at(out->xref, n, vkc_xref_entry).type != VKC_XREF_FREE)
                    n++;
                vkc_printf(out, firstrun ? "%d %d" : " %d %d", start, n - start);
                firstrun = 0;
            }
            vkc_puts(out, "]");
        }
        vkc_printf(out, "/W[1 %d %d]", w, w3);
        write_trailer_entries(out, info, infogen, root, rootgen, prev);
        if (predict)
            vkc_printf(out, "/DecodeParms<</Columns %d/Predictor 12>>", 1 + w + w3);

        // Flushing is turned off so the placeholder stays inside the buffer until it is patched by
        // its offset.
        int savedflush = out->flushstrategy;
        out->flushstrategy = 0;
        vkc_puts(out, "/Length ");
        /* Patched by offset: the buffer may move while it grows. */
        int64_t lenpos = mb->pos - mb->start;
        // Ten spaces for up to ten digits; any unused ones stay as spaces.
        vkc_puts(out, "          ");
        vkc_begin_stream_data(out);

        unsigned char prevrow[40];
        memset(prevrow, 0, sizeof prevrow);
        int prevfree = 0;
        // The free list runs from row 0 to the highest free number, then down through each lower
        // free number to 0. Example: with 3 and 7 free, row 0 points to 7, row 7 to 3 and row 3 to
        // 0.
        for (int n = update ? 1 : 0; n < size; n++) {
            vkc_xref_entry *e = &vkc_vtr_at(out->xref, n, vkc_xref_entry);
            if (n == 0) {
                xref_stream_row(out, prevrow, 0, (uint64_t) highestfree, 65535, w, w3, predict);
            } else if (e->type == VKC_XREF_FREE) {
                // An update lists only the entries named in /Index, so free ones are skipped.
                if (update)
                    continue;
                xref_stream_row(out, prevrow, 0, (uint64_t) prevfree, 1, w, w3, predict);
                prevfree = n;
            } else {
                xref_stream_row(out, prevrow, e->type, (uint64_t) e->offset,
                                (uint64_t) e->generation, w, w3, predict);
            }
        }
        int64_t datalength = 0;
        vkc_end_pdfstream(out, &datalength);
        if (out->crypt != NULL)
            mb->encrypt = out->efonly ? 0 : 1;
        if (!(out->flags & VKC_OUT_NOOUTPUT)) {
            char digits[24];
            int k = snprintf(digits, sizeof digits, "%lld", (long long) datalength);
            // Under nooutput nothing was kept, so nothing is patched.
            VKC_ASSERT(core, k > 0 && k <= 10 && lenpos + k <= mb->pos - mb->start);
            memcpy(mb->start + lenpos, digits, (size_t) k);
        }
        out->flushstrategy = savedflush;
        vkc_end_obj(out);
        vkc_channel_pop(out);
    } else {
        for (int n = 1; n < size; n++) {
            vkc_xref_entry *e = &vkc_vtr_at(out->xref, n, vkc_xref_entry);
            /* Compressed entries cannot be expressed in a classic table. */
            VKC_ASSERT(core, e->type != VKC_XREF_COMPRESSED);
            // Offsets of 10^10 or more would not fit the ten digits of a table line.
            if (e->type == VKC_XREF_INUSE && e->offset >= out->limits.maxsize)
                vkc_error(core, 1088, NULL, NULL, NULL, NULL);
        }
        vkc_puts(out, "xref\n");
        if (update) {
            for (int n = 1; n < size;) {
                if (vkc_vtr_at(out->xref, n, vkc_xref_entry).type != VKC_XREF_INUSE) {
                    n++;
                    continue;
                }
                int start = n;
                while (n < size && vkc_vtr_at(out->xref, n, vkc_xref_entry).type == VKC_XREF_INUSE)
                    n++;
                vkc_printf(out, "%d %d\n", start, n - start);
                for (int i = start; i < n; i++) {
                    vkc_xref_entry *e = &vkc_vtr_at(out->xref, i, vkc_xref_entry);
                    vkc_printf(out, "%010lld %05d n \n", (long long) e->offset, e->generation);
                }
            }
        } else {
            int highestfree = 0;
            for (int n = size - 1; n > 0; n--)
                if (vkc_vtr_at(out->xref, n, vkc_xref_entry).type == VKC_XREF_FREE) {
                    highestfree = n;
                    break;
                }
            vkc_printf(out, "0 %ld\n", (long) size);
            vkc_printf(out, "%010ld 65535 f \n", (long) highestfree);
            int prevfree = 0;
            for (int n = 1; n < size; n++) {
                // 3000 lines of 20 bytes make 60000 bytes, so flushing every 3000 rows keeps the
                // table within the 64 KB buffer.
                if (n % 3000 == 0)
                    vkc_flush_stream(out);
                vkc_xref_entry *e = &vkc_vtr_at(out->xref, n, vkc_xref_entry);
                if (e->type == VKC_XREF_INUSE) {
                    vkc_printf(out, "%010lld %05d n \n", (long long) e->offset, e->generation);
                } else {
                    // A free entry points to the previous free number, with generation 1.
                    vkc_printf(out, "%010ld 00001 f \n", (long) prevfree);
                    prevfree = n;
                }
            }
        }
        vkc_puts(out, "trailer\n");
        vkc_puts(out, "<<");
        write_trailer_entries(out, info, infogen, root, rootgen, prev);
        vkc_puts(out, ">>");
        vkc_puts(out, "\n");
    }

    vkc_puts(out, "startxref\n");
    vkc_printf(out, "%lld\n", (long long) xrefoffset);
    out_write(out, "%%EOF\n", 6);
    vkc_channel_pop(out);
    return xrefoffset;
}

/* ===================================================================== */
/* PDF versions and conformance identifiers                                */
/* ===================================================================== */

const vkc_keylist vkc_compatibility_keylist[] = {
    {"1.0", 100},     {"1.1", 110},     {"1.2", 120},      {"1.3", 130},      {"1.4", 140},
    {"1.5", 150},     {"1.6", 160},     {"1.7", 170},      {"1.7ext1", 171},  {"1.7ext2", 172},
    {"1.7ext3", 173}, {"1.7ext4", 174}, {"1.7ext5", 175},  {"1.7ext6", 176},  {"1.7ext7", 177},
    {"1.7ext8", 178}, {"1.7ext9", 179}, {"1.7ext10", 180}, {"1.7ext11", 181}, {"2.0", 200},
    {NULL, 0}};

// Codes are 100 times the major version plus 10 times the minor plus the extension level;
// extension levels 10 and 11 take 180 and 181. A code this table maps is reported unsupported by
// vkc_is_version_supported and replaced by its mapping in vkc_to_supported_version.
const int vkc_compatibility_map[] = {171, 173, 172, 173, 174, 173, 175, 173,
                                     179, 178, 180, 178, 181, 178, VKC_NO_KEYCODE, 0};

const vkc_keylist vkc_pdfa_keylist[] = {
    {"none", 0},     {"PDF/A-1a:2005", 1}, {"PDF/A-1b:2005", 2}, {"PDF/A-2a", 3},
    {"PDF/A-2b", 4}, {"PDF/A-2u", 5},      {"PDF/A-3a", 6},      {"PDF/A-3b", 7},
    {"PDF/A-3u", 8}, {"PDF/A-4", 9},       {"PDF/A-4e", 10},     {"PDF/A-4f", 11},
    {NULL, 0}};

const vkc_keylist vkc_pdfx_keylist[] = {
    {"none", 0},          {"PDF/X-1:2001", 1},  {"PDF/X-1a:2001", 2}, {"PDF/X-1a:2003", 3},
    {"PDF/X-2:2003", 4},  {"PDF/X-3:2002", 5},  {"PDF/X-3:2003", 6},  {"PDF/X-4", 7},
    {"PDF/X-4p", 8},      {"PDF/X-5g", 9},      {"PDF/X-5n", 10},     {"PDF/X-5pg", 11},
    {"PDF/X-6", 12},      {"PDF/X-6n", 13},     {"PDF/X-6p", 14},     {NULL, 0}};

const vkc_keylist vkc_pdfvt_keylist[] = {
    {"none", 0}, {"PDF/VT-1", 1}, {"PDF/VT-2", 2}, {"PDF/VT-3", 3}, {NULL, 0}};

const vkc_keylist vkc_pdfe_keylist[] = {{"none", 0}, {"PDF/E-1", 1}, {NULL, 0}};

const vkc_keylist vkc_pdfua_keylist[] = {{"none", 0}, {"PDF/UA-1", 1}, {"PDF/UA-2", 2}, {NULL, 0}};

const vkc_keylist vkc_pdfvcr_keylist[] = {
    {"none", 0}, {"PDF/VCR-1", 1}, {"PDF/VCR-2", 2}, {NULL, 0}};

// Example: 175 gives 17 and level 5, 181 gives 17 and level 11, and 200 gives 20 and level 0.
int vkc_get_pdf_version(vkc_compatibility v)
{
    if (v >= 180 && v <= 199)
        return 17;
    return v / 10;
}

int vkc_get_pdf_extensionlevel(vkc_compatibility v)
{
    if (v >= 180 && v <= 199)
        return v - 170;
    return v % 10;
}

// Version 17 becomes "1.7"; buffer needs 8 bytes.
char *vkc_get_pdf_baseversion(vkc_core *core, char *buffer, vkc_compatibility v)
{
    int ver = vkc_get_pdf_version(v);
    vkc_snprintf(core, buffer, 8, "%d.%d", ver / 10, ver % 10);
    return buffer;
}

const char *vkc_get_pdf_fullversion(vkc_compatibility v)
{
    const char *word = vkc_get_keyword(v, vkc_compatibility_keylist);
    return word != NULL ? word : "Unknown PDF version";
}

// Example: "1.7" with level 3 gives 173. The first and third characters must be digits, while the
// second is not checked; anything else gives 0.
vkc_compatibility vkc_set_fullversion(const char *text, int level)
{
    if (text == NULL || strlen(text) <= 2)
        return 0;
    if (text[0] < '0' || text[0] > '9' || text[2] < '0' || text[2] > '9')
        return 0;
    return 100 * (text[0] - '0') + 10 * (text[2] - '0') + level;
}

// Codes outside 100 to 200 give 0. Otherwise the result is the mapped code, or else the next
// listed code at or above v. Example: 165, unless mapped, gives 170.
vkc_compatibility vkc_to_supported_version(vkc_compatibility v)
{
    if (v < 100 || v > 200)
        return 0;
    int mapped = vkc_map_keycode(v, vkc_compatibility_map);
    if (mapped != VKC_NO_KEYCODE)
        return mapped;
    for (int c = v; c <= 200; c++)
        if (vkc_get_keyword(c, vkc_compatibility_keylist) != NULL)
            return c;
    return 0;
}

int vkc_is_version_supported(vkc_compatibility v)
{
    if (vkc_map_keycode(v, vkc_compatibility_map) != VKC_NO_KEYCODE)
        return 0;
    return vkc_get_keyword(v, vkc_compatibility_keylist) != NULL;
}

void vkc_write_pdfversion(vkc_output *out, vkc_compatibility v)
{
    char base[8];
    vkc_printf(out, "%%PDF-%s\n", vkc_get_pdf_baseversion(out->core, base, v));
}

void vkc_write_extension_level(vkc_output *out, const char *name, vkc_compatibility v)
{
    char base[8];
    vkc_printf(out, "/%s", name);
    vkc_puts(out, "<<");
    vkc_printf(out, "/BaseVersion/%s", vkc_get_pdf_baseversion(out->core, base, v));
    vkc_printf(out, "/ExtensionLevel %d", vkc_get_pdf_extensionlevel(v));
    vkc_puts(out, ">>");
}

// Writes /Extensions only for codes with an extension level (last digit nonzero, or 180 to 199),
// giving the base version and level under /ADBE.
void vkc_write_fullversion(vkc_output *out, vkc_compatibility v)
{
    if ((v >= 180 && v <= 199) || v % 10 != 0) {
        vkc_puts(out, "/Extensions");
        vkc_puts(out, "<<");
        vkc_write_extension_level(out, "ADBE", v);
        vkc_puts(out, ">>");
    }
}

const char *vkc_get_pdfa_identifier(int level)
{
    return vkc_get_keyword(level, vkc_pdfa_keylist);
}

const char *vkc_get_pdfx_identifier(int level)
{
    return vkc_get_keyword(level, vkc_pdfx_keylist);
}

const char *vkc_get_pdfvt_identifier(int level)
{
    return vkc_get_keyword(level, vkc_pdfvt_keylist);
}

const char *vkc_get_pdfe_identifier(int level)
{
    return vkc_get_keyword(level, vkc_pdfe_keylist);
}

const char *vkc_get_pdfua_identifier(int level)
{
    return vkc_get_keyword(level, vkc_pdfua_keylist);
}

const char *vkc_get_pdfvcr_identifier(int level)
{
    return vkc_get_keyword(level, vkc_pdfvcr_keylist);
}

int vkc_out_get_pdfa(vkc_output *out)
{
    return out->pdfa;
}

int vkc_out_get_pdfx(vkc_output *out)
{
    return out->pdfx;
}

int vkc_out_get_pdfvt(vkc_output *out)
{
    return out->pdfvt;
}

// Example: level 5 gives part "2", conformance "U" and no revision; level 10 gives "4", "E" and
// "2020". Level 9 has no conformance letter.
void vkc_map_pdfa_identifier(vkc_core *core, int level, const char **part,
                             const char **conformance, const char **revision)
{
    static const char *const conf[] = {NULL, "A", "B", "A", "B", "U", "A", "B", "U", NULL, "E", "F"};

    VKC_ASSERT(core, level >= 1 && level <= 11);
    *part = level <= 2 ? "1" : level <= 5 ? "2" : level <= 8 ? "3" : "4";
    *conformance = conf[level];
    *revision = level >= 9 ? "2020" : NULL;
}

/* ===================================================================== */
/* Transparency groups and PDF/VT XObject properties                       */
/* ===================================================================== */

const vkc_keylist vkc_tgroup_cs_pdfkeylist[] = {
    {"DeviceGray", -4}, {"DeviceRGB", -5}, {"DeviceCMYK", -6}, {NULL, 0}};

// Colour space -1 or -2 writes no group.
void vkc_write_transgroup_ref(vkc_output *out, const vkc_transgroup *group)
{
    if (group == NULL || group->colorspace == -1 || group->colorspace == -2)
        return;
    VKC_ASSERT(out->core, group->groupobj >= 1);
    vkc_printf(out, "%s %ld %d R", "/Group", (long) group->groupobj, 0);
}

// -4 to -6 write the device name from the table, -7 a reference to csobj, and -3 no /CS. Flag bit
// 1 gives /I true and bit 2 /K true.
void vkc_write_transgroup_obj(vkc_output *out, const vkc_transgroup *group)
{
    vkc_core *core = out->core;
    int cs = group->colorspace;

    VKC_ASSERT(core, cs != -1 && cs != -2);
    vkc_puts(out, "<<");
    vkc_puts(out, "/S/Transparency");
    if (cs == -4 || cs == -5 || cs == -6) {
        vkc_printf(out, "/CS/%s", vkc_get_keyword(cs, vkc_tgroup_cs_pdfkeylist));
    } else if (cs == -7) {
        VKC_ASSERT(core, group->csobj >= 1);
        vkc_printf(out, "%s %ld %d R", "/CS", (long) group->csobj, 0);
    } else {
        VKC_ASSERT(core, cs == -3);
    }
    if (group->flags & 0x1)
        vkc_puts(out, "/I true");
    if (group->flags & 0x2)
        vkc_puts(out, "/K true");
    vkc_puts(out, ">>");
}

// groupobj and csobj stay -1 until set, and colour space -1 writes no group.
void vkc_init_transgroup(vkc_transgroup *group)
{
    group->groupobj = -1;
    group->colorspace = -1;
    group->flags = 0;
    group->csobj = -1;
}

// Writes fixed values for the text and graphics state operators, one operator per line.
void vkc_write_cs_reset_gstate(vkc_output *out)
{
    vkc_printf(out, "0 Tc\n0 Tw\n100 Tz\n0 TL\n0 Tr\n0 Ts\n1 w\n0 J\n0 j\n10 M\n[]0 d\n"
                    "/RelativeColorimetric ri\n0 i\n");
}

/* "uuid:" and the 32 lower-case hex digits with hyphens after bytes 4, 6, 8
 * and 10: 41 characters. */
static void xid_text(char *dst, const unsigned char *digest)
{
    static const char digits[] = "0123456789abcdef";
    int n = 0;

    memcpy(dst, "uuid:", 5);
    n = 5;
    for (int i = 0; i < 16; i++) {
        dst[n++] = digits[digest[i] >> 4];
        dst[n++] = digits[digest[i] & 15];
        if (i == 3 || i == 5 || i == 7 || i == 9)
            dst[n++] = '-';
    }
    dst[n] = 0;
}

// Writes 41 characters: 5 for "uuid:", 32 hex digits and 4 hyphens.
void vkc_vt_write_gts_xid_value(vkc_output *out, const unsigned char digest[16])
{
    char text[48];
    xid_text(text, digest);
    vkc_put_pdfstring(out, text, 41);
}

// scope 1 to 5 picks the scope name, and the environment is converted like a native string. withid
// writes GTS_XID from the digest inline when idobj is -1, and as a reference otherwise.
void vkc_vt_write_xobj_properties(vkc_output *out, const vkc_vt_xobj_properties *props,
                                  int withid, vkc_id idobj)
{
    static const char *const scopes[] = {NULL, "/SingleUse", "/Record", "/File", "/Stream",
                                         "/Global"};
    vkc_core *core = out->core;

    if (props == NULL)
        return;
    if (props->scope != 0) {
        VKC_ASSERT(core, props->scope >= 1 && props->scope <= 5);
        vkc_puts(out, "/GTS_Scope");
        vkc_puts(out, scopes[props->scope]);
    }
    if (props->environment != NULL) {
        int len = 0;
        vkc_puts(out, "/GTS_Env");
        char *s = vkc_convert_pdfstring(core, props->environment, &len);
        VKC_TRY(core)
        {
            if (len > 0)
                vkc_put_pdfstring(out, s, len);
            else
                vkc_puts(out, "()");
        }
        if (VKC_CATCH(core)) {
            vkc_free(core, s);
            vkc_rethrow(core);
        }
        vkc_free(core, s);
    }
    if (withid) {
        if (idobj == -1) {
            vkc_puts(out, "/GTS_XID");
            vkc_vt_write_gts_xid_value(out, props->digest);
        } else {
            VKC_ASSERT(core, idobj >= 1);
            vkc_printf(out, "%s %ld %d R", "/GTS_XID", (long) idobj, 0);
        }
    }
    if (props->encapsulated)
        vkc_puts(out, "/GTS_Encapsulated true");
}

unsigned char *vkc_vt_xobj_get_digest(vkc_vt_xobj_properties *props)
{
    return props->digest;
}

void vkc_vt_xobj_set_digest(vkc_vt_xobj_properties *props, const unsigned char digest[16])
{
    memcpy(props->digest, digest, 16);
}

void vkc_vt_xobj_final_digest(vkc_vt_xobj_properties *props, MD5_CTX *ctx)
{
    MD5_Final(props->digest, ctx);
}

char *vkc_vt_get_xid(vkc_core *core, const vkc_vt_xobj_properties *props)
{
    char text[48];
    xid_text(text, props->digest);
    return vkc_strdup(core, text);
}

vkc_vt_xobj_properties *vkc_vt_xobj_properties_new(vkc_core *core)
{
    return (vkc_vt_xobj_properties *) vkc_calloc(core, sizeof(vkc_vt_xobj_properties),
                                                 "zorv_vkc_vt_xobj_properties_new");
}

// Replaces any earlier environment with a copy of the new one.
void vkc_vt_xobj_properties_set(vkc_core *core, vkc_vt_xobj_properties *props, int scope,
                                const char *environment)
{
    props->scope = scope;
    if (props->environment != NULL)
        vkc_free(core, props->environment);
    props->environment = NULL;
    if (environment != NULL) {
        /* UTF-16 text (FE FF) ends in two zero bytes. */
        size_t n = vkc_strlen(environment);
        // n + 2 bytes leave room for the two terminating zero bytes.
        char *copy = (char *) vkc_malloc(core, n + 2, "zorv_vkc_vt_xobj_properties_set");
        memcpy(copy, environment, n);
        copy[n] = copy[n + 1] = 0;
        props->environment = copy;
    }
}

// NULL is accepted.
void vkc_vt_xobj_properties_delete(vkc_core *core, vkc_vt_xobj_properties *props)
{
    if (props == NULL)
        return;
    if (props->environment != NULL)
        vkc_free(core, props->environment);
    vkc_free(core, props);
}

void vkc_vt_xobj_set_encapsulated(vkc_vt_xobj_properties *props, int flag)
{
    props->encapsulated = flag;
}

// NULL reads as not encapsulated.
int vkc_vt_xobj_get_encapsulated(const vkc_vt_xobj_properties *props)
{
    return props != NULL && props->encapsulated ? 1 : 0;
}

int vkc_vt_get_scope(const vkc_vt_xobj_properties *props)
{
    return props->scope;
}

void vkc_init_bbox_options(vkc_bbox_options *opts)
{
    opts->boxselector = 0;
    opts->value1 = 0;
    opts->value2 = 0;
}

int vkc_bbox_options_are_defaults(const vkc_bbox_options *opts)
{
    return opts->boxselector == 3 && opts->value1 == 0 && opts->value2 == 0;
}
