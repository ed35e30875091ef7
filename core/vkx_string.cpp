/* Byte strings, UTF-16 strings, string rings and header pools; string
 * utilities (copies, comparisons, lists, escapes, numbers, readable
 * printing) and the C numeric locale they and the printf engine share.
 * Owns the core's string-header pools.  Calls the core spine, the character
 * classes, the printf engine (vkx_printf) and the logging unit (string
 * logging). */
#define VKC_UNIT "vkx_string"

#include <locale.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vkx_core.h"
#include "vkx_ctype.h"
#include "vkx_string.h"
#include "vkx_util.h"
#include "vkx_logg.h"
#include "vkx_printf.h"

/* Raised when a size computation would wrap: the request cannot be met. */
[[noreturn]] static void vkc_str_sizeoverflow(vkc_core *core, const char *caller)
{
    // The error text is SIZE_MAX in decimal. vkc_error is relied on not to return, as the
    // [[noreturn]] attribute requires.
    char num[32];
    snprintf(num, sizeof num, "%zu", (size_t)SIZE_MAX);
    vkc_error(core, 1000, caller, num, NULL, NULL);
}

static size_t vkc_str_add(vkc_core *core, size_t a, size_t b, const char *caller)
{
    // Tests before adding, so no wrapped sum is ever returned: a = SIZE_MAX - 1 with b = 2 raises.
    if (a > SIZE_MAX - b) vkc_str_sizeoverflow(core, caller);
    return a + b;
}

static size_t vkc_str_mul(vkc_core *core, size_t a, size_t b, const char *caller)
{
    // A zero factor can never overflow and skips the division.
    if (b != 0 && a > SIZE_MAX / b) vkc_str_sizeoverflow(core, caller);
    return a * b;
}

/* ===================================================================== */
/* Pools of fixed-size items                                               */
/* ===================================================================== */

#define VKC_MP_PERBLOCK 1000
// The block table grows by at least this many pointer slots, a size offered to vkc_grow_cap.
#define VKC_MP_TABINC 100

// Pool of equal-size items carved from blocks of perblock items. A free item stores the link to
// the next free item in its first bytes, and blocks go back to the allocator only in
// vkc_mp_delete.
struct vkc_mp_s {
    vkc_core *core;
    // Table of block starts: nblocks slots are in use out of tabcap.
    char **blocks;
    void *freelist;
    size_t perblock;
    size_t tabcap;
    size_t nblocks;
    size_t tabinc;
    size_t itemsize;
};

// Items are raised to at least pointer size because a free item holds the free-list link.
vkc_mp *vkc_mp_new(vkc_core *core, size_t itemsize)
{
    vkc_mp *pool = (vkc_mp *)vkc_malloc(core, sizeof(vkc_mp), "zorv_vkc_mp_new");
    if (itemsize < sizeof(void *)) itemsize = sizeof(void *);
    pool->core = core;
    pool->blocks = NULL;
    pool->freelist = NULL;
    pool->perblock = VKC_MP_PERBLOCK;
    pool->tabcap = 0;
    pool->nblocks = 0;
    pool->tabinc = VKC_MP_TABINC;
    // Rounded up to a multiple of 8, so a 20-byte item takes 24 bytes.
    pool->itemsize = (itemsize + 7) & ~(size_t)7;
    return pool;
}

void *vkc_mp_alloc(vkc_mp *pool)
{
    // A new block is carved only when no freed or unused item is left.
    if (pool->freelist == NULL) {
        vkc_core *core = pool->core;
        if (pool->nblocks == pool->tabcap) {
            size_t ncap = (size_t) vkc_grow_cap((int64_t) pool->tabcap, (int64_t) pool->nblocks + 1,
                                                (int64_t) (pool->tabcap + pool->tabinc), INT64_MAX);
            size_t bytes = vkc_str_mul(core, ncap, sizeof(char *), "zorv_vkc_mp_alloc");
            pool->blocks = (char **)vkc_realloc(core, pool->blocks, bytes, "zorv_vkc_mp_alloc");
            pool->tabcap = ncap;
        }
        // Block size is perblock times itemsize, checked for overflow: 1000 items of 24 bytes make
        // 24000 bytes.
        size_t bytes = vkc_str_mul(core, pool->perblock, pool->itemsize, "zorv_vkc_mp_alloc");
        char *block = (char *)vkc_malloc(core, bytes, "zorv_vkc_mp_alloc");
        pool->blocks[pool->nblocks++] = block;
        /* Thread the items so that the highest address comes first. */
        for (size_t i = 0; i < pool->perblock; i++) {
            void *item = block + i * pool->itemsize;
            *(void **)item = pool->freelist;
            pool->freelist = item;
        }
    }
    // Pops the head of the list; items are handed out last-in, first-out, freed ones included.
    void *item = pool->freelist;
    pool->freelist = *(void **)item;
    return item;
}

void vkc_mp_free(vkc_mp *pool, void *item)
{
    // A NULL item is ignored; any other item is pushed back for the next vkc_mp_alloc.
    if (item == NULL) return;
    *(void **)item = pool->freelist;
    pool->freelist = item;
}

void vkc_mp_delete(vkc_mp *pool)
{
    if (pool == NULL) return;
    vkc_core *core = pool->core;
    // Every block is freed, including items still handed out, so no item of the pool may be used
    // afterwards.
    for (size_t i = 0; i < pool->nblocks; i++) vkc_free(core, pool->blocks[i]);
    vkc_free(core, pool->blocks);
    vkc_free(core, pool);
}

void vkc_init_strings(vkc_core *core)
{
    // Safe to call repeatedly: pools that already exist are kept.
    if (core->bspool == NULL) core->bspool = vkc_mp_new(core, sizeof(vkc_bs));
    if (core->uspool == NULL) core->uspool = vkc_mp_new(core, sizeof(vkc_us));
}

void vkc_cleanup_strings(vkc_core *core)
{
    // With the pointers reset to NULL, vkc_bs_new and vkc_us_new take their headers from
    // vkc_malloc from now on.
    vkc_mp_delete(core->bspool);
    core->bspool = NULL;
    vkc_mp_delete(core->uspool);
    core->uspool = NULL;
}

/* ===================================================================== */
/* Byte strings                                                            */
/* ===================================================================== */

#define VKC_GROW_LIMIT 32768
// Up to VKC_GROW_LIMIT a buffer doubles its capacity. Beyond it, the buffer grows to the need
// times this factor, or times the string's own factor.
#define VKC_GROW_FACTOR 1.2

// A single zero text shared by every empty string; callers must not write through the pointer they
// get for an empty string.
static char vkc_bs_emptytext[2];
static uint16_t vkc_us_emptytext[2];

// Strings start in the inline ibuf and move to a heap buf on their first growth; every access goes
// through this choice.
static inline char *vkc_bs_data(vkc_bs *bs) { return bs->buf ? bs->buf : bs->ibuf; }
static inline const char *vkc_bs_cdata(const vkc_bs *bs) { return bs->buf ? bs->buf : bs->ibuf; }

static void vkc_bs_init(vkc_core *core, vkc_bs *bs)
{
    bs->core = core;
    bs->logg = 0;
    bs->fromalloc = 0;
    bs->buf = NULL;
    bs->len = 0;
    // cap counts the terminator byte, so an inline string holds at most VKC_BS_INLINE - 1 bytes of
    // text.
    bs->cap = VKC_BS_INLINE;
    bs->factor = 0;
}

/* Writes the whole contents to the log: a hex dump at level 3 of class
 * string, otherwise the text. */
static void vkc_bs_logg_contents(vkc_bs *bs, const char *title)
{
    // At logging level 3 of the string class the bytes are hex-dumped, so embedded zero bytes are
    // shown too.
    vkc_core *core = bs->core;
    if (vkc_logg_is_enabled(core, 3, VKC_LC_STRING))
        vkc_logg_hexdump(core, title, "\t\t", vkc_bs_data(bs), bs->len);
    else
        vkc_logg(core, "\t%s: \"%s\"\n", title, vkc_bs_get_cptr(bs));
}

vkc_bs *vkc_bs_new(vkc_core *core)
{
    vkc_bs *bs;
    // Headers come from the pool unless pooling is disabled or the pool is not created; fromalloc
    // records the source so that vkc_bs_delete can return the header the same way.
    int fromalloc = core->disablepool || core->bspool == NULL;
    if (fromalloc)
        bs = (vkc_bs *)vkc_malloc(core, sizeof(vkc_bs), "zorv_vkc_bs_new");
    else
        bs = (vkc_bs *)vkc_mp_alloc(core->bspool);
    vkc_bs_init(core, bs);
    bs->fromalloc = (uint8_t)fromalloc;
    // The logging flag is sampled once here; later changes of the logging level do not affect this
    // string.
    bs->logg = (uint8_t)(vkc_logg_is_enabled(core, 1, VKC_LC_STRING) != 0);
    return bs;
}

// For strings embedded in other records: no header is allocated and logging stays off.
void vkc_bs_boot(vkc_core *core, vkc_bs *bs) { vkc_bs_init(core, bs); }

void vkc_bs_shutdown(vkc_bs *bs)
{
    // Frees only the heap buffer and returns to the empty inline state, so the string can be
    // reused afterwards.
    if (bs->buf) vkc_free(bs->core, bs->buf);
    bs->buf = NULL;
    bs->len = 0;
    bs->cap = VKC_BS_INLINE;
}

void vkc_bs_delete(vkc_bs *bs)
{
    if (bs == NULL) return;
    vkc_core *core = bs->core;
    if (bs->buf) vkc_free(core, bs->buf);
    // The header goes back to where vkc_bs_new took it from.
    if (bs->fromalloc || core->bspool == NULL)
        vkc_free(core, bs);
    else
        vkc_mp_free(core->bspool, bs);
}

/* Makes room for a total of needed bytes. */
static void vkc_bs_reserve(vkc_bs *bs, size_t needed, const char *caller)
{
    // needed already includes the terminator byte. Example of growth below the limit: cap 1000 and
    // needed 3000 double to 2000, then 4000.
    if (bs->cap >= needed) return;
    size_t ncap;
    // Above the limit the growth is proportional: needed 40000 with the default factor gives
    // 48000.
    if (needed > VKC_GROW_LIMIT) {
        double f = bs->factor != 0 ? bs->factor : VKC_GROW_FACTOR;
        double want = (double)needed * f;
        // If the product would reach SIZE_MAX, exactly needed is allocated instead.
        ncap = want >= (double)SIZE_MAX ? needed : (size_t)want;
        if (ncap < needed) ncap = needed;
    } else {
        ncap = bs->cap;
        while (ncap < needed) ncap *= 2;
    }
    if (bs->buf) {
        bs->buf = (char *)vkc_realloc(bs->core, bs->buf, ncap, caller);
    } else {
        // On the first growth the inline bytes are copied into the new heap buffer; len bytes
        // suffice because the terminator is written only by vkc_bs_get_cptr.
        char *nb = (char *)vkc_malloc(bs->core, ncap, caller);
        memcpy(nb, bs->ibuf, bs->len);
        bs->buf = nb;
    }
    bs->cap = ncap;
}

void vkc_bs_write(vkc_bs *bs, const void *data, size_t n)
{
    if (data == NULL || n == 0) return;
    // One byte beyond the new length is reserved for the terminator that vkc_bs_get_cptr writes.
    size_t needed = vkc_str_add(bs->core, vkc_str_add(bs->core, bs->len, n, "zorv_vkc_bs_write"), 1,
                                "zorv_vkc_bs_write");
    /* The source may lie inside this string's own buffer. */
    const char *base = vkc_bs_data(bs);
    const char *src = (const char *)data;
    // The offset is taken before the reserve because a reallocation may move the buffer; memmove
    // then tolerates source and destination overlapping.
    if (src >= base && src < base + bs->cap) {
        size_t off = (size_t)(src - base);
        vkc_bs_reserve(bs, needed, "zorv_vkc_bs_write");
        memmove(vkc_bs_data(bs) + bs->len, vkc_bs_data(bs) + off, n);
    } else {
        vkc_bs_reserve(bs, needed, "zorv_vkc_bs_write");
        memcpy(vkc_bs_data(bs) + bs->len, src, n);
    }
    bs->len += n;
    // Logs the full contents after every write, when logging was on at creation.
    if (bs->logg) vkc_bs_logg_contents(bs, "byte string");
}

void vkc_bs_puts(vkc_bs *bs, const char *text)
{
    if (text) vkc_bs_write(bs, text, strlen(text));
}

void vkc_bs_putc(vkc_bs *bs, int c)
{
    // Only the low byte is stored: 0x1FF writes 0xFF.
    char ch = (char)c;
    vkc_bs_write(bs, &ch, 1);
}

vkc_bs *vkc_bs_dup(const vkc_bs *bs)
{
    vkc_bs *d = vkc_bs_new(bs->core);
    vkc_bs_write(d, vkc_bs_cdata(bs), bs->len);
    return d;
}

void vkc_bs_copy(vkc_bs *dst, const vkc_bs *src)
{
    // Copying a string onto itself is a no-op; the length is reset only for distinct strings.
    if (dst == src) return;
    dst->len = 0;
    vkc_bs_write(dst, vkc_bs_cdata(src), src->len);
}

void vkc_bs_concat(vkc_bs *dst, const vkc_bs *src)
{
    vkc_bs_write(dst, vkc_bs_cdata(src), src->len);
}

void vkc_bs_substr(vkc_bs *dst, const vkc_bs *src, size_t start, size_t n)
{
    // Tests n against len - start so the sum cannot wrap. With len 5, start 3 and n 3, the test 3
    // > 2 raises.
    if (start > src->len || n > src->len - start)
        vkc_error(dst->core, 1924, "zorv_vkc_bs_substr", NULL, NULL, NULL);
    // Extraction within the same string shifts the bytes down in place, with no reallocation.
    if (dst == src) {
        char *d = vkc_bs_data(dst);
        memmove(d, d + start, n);
        dst->len = n;
        if (dst->logg) vkc_bs_logg_contents(dst, "byte string");
        return;
    }
    dst->len = 0;
    vkc_bs_write(dst, vkc_bs_cdata(src) + start, n);
}

char *vkc_bs_get_cptr(vkc_bs *bs)
{
    // Empty strings return the shared zero text and write no terminator.
    if (bs->len == 0) return vkc_bs_emptytext;
    char *d = vkc_bs_data(bs);
    // The terminator goes at data[len]; every write reserved that byte, so it stays inside the
    // buffer.
    d[bs->len] = 0;
    return d;
}

void vkc_bs_shorten(vkc_bs *bs, size_t n)
{
    // Only ever cuts the length; the buffer and its capacity are kept.
    if (bs->len > n) bs->len = n;
}

void vkc_bs_tolower(vkc_bs *bs)
{
    char *d = vkc_bs_data(bs);
    // Converts all len bytes, including any embedded zero bytes.
    for (size_t i = 0; i < bs->len; i++) d[i] = (char)vkc_tolower(d[i]);
}

void vkc_bs_toupper(vkc_bs *bs)
{
    char *d = vkc_bs_data(bs);
    for (size_t i = 0; i < bs->len; i++) d[i] = (char)vkc_toupper(d[i]);
}

/* The buffer keeps room for the terminator, so the capacity becomes
 * length + 1; the bytes given back are returned. */
size_t vkc_bs_shrink(vkc_bs *bs)
{
    // Inline strings, and strings already at length + 1, give back nothing.
    if (bs->buf == NULL || bs->len + 1 >= bs->cap) return 0;
    size_t saved = bs->cap - (bs->len + 1);
    bs->buf = (char *)vkc_realloc(bs->core, bs->buf, bs->len + 1, "zorv_vkc_bs_shrink");
    bs->cap = bs->len + 1;
    return saved;
}

void vkc_bs_rewrite(vkc_bs *bs)
{
    bs->len = 0;
    // A string sized by vkc_bs_rewrite2 with a factor drops that buffer and returns to default
    // growth; any other string keeps its buffer for reuse.
    if (bs->factor != 0) {
        if (bs->buf) vkc_free(bs->core, bs->buf);
        bs->buf = NULL;
        bs->cap = VKC_BS_INLINE;
        bs->factor = 0;
    }
}

/* Target capacity of a reservation for t units/bytes. */
static size_t vkc_reserve_target(vkc_core *core, size_t t, float factor, const char *caller)
{
    // With an explicit factor the capacity is exactly t; the factor then steers later growth in
    // the reserve functions.
    if (factor != 0) return t;
    if (t > VKC_GROW_LIMIT) {
        double want = (double)t * VKC_GROW_FACTOR;
        if (want >= (double)SIZE_MAX) vkc_str_sizeoverflow(core, caller);
        size_t c = (size_t)want;
        return c < t ? t : c;
    }
    // Small targets round up to a power of two from 16384: t = 100 gives 16384, t = 20000 gives
    // 32768.
    size_t c = 16384;
    while (c < t) c *= 2;
    return c;
}

static void vkc_check_factor(vkc_core *core, float factor, const char *caller)
{
    /* A factor below 1 would give a capacity below the need. */
    if (factor != 0 && !(factor >= 1.0f)) vkc_error(core, 1924, caller, NULL, NULL, NULL);
}

void vkc_bs_rewrite2(vkc_bs *bs, size_t size, float factor)
{
    vkc_core *core = bs->core;
    vkc_check_factor(core, factor, "zorv_vkc_bs_rewrite2");
    // t counts the terminator byte that byte strings keep room for.
    size_t t = vkc_str_add(core, size, 1, "zorv_vkc_bs_rewrite2");
    if (t > VKC_BS_INLINE) {
        size_t target = vkc_reserve_target(core, t, factor, "zorv_vkc_bs_rewrite2");
        // A heap buffer that is already large enough is kept. Otherwise it is resized; its old
        // contents do not matter because the length becomes 0.
        if (!(bs->buf && bs->cap >= target)) {
            bs->buf = (char *)vkc_realloc(core, bs->buf, target, "zorv_vkc_bs_rewrite2");
            bs->cap = target;
        }
    } else {
        // Small sizes fit inline, so any heap buffer is released.
        if (bs->buf) vkc_free(core, bs->buf);
        bs->buf = NULL;
        bs->cap = VKC_BS_INLINE;
    }
    bs->factor = factor;
    bs->len = 0;
}

int vkc_bs_compare(const vkc_bs *a, const vkc_bs *b)
{
    // Compares the common prefix first; when it is equal, the shorter string sorts first, so "ab"
    // comes before "abc".
    size_t common = a->len < b->len ? a->len : b->len;
    int r = strncmp(vkc_bs_cdata(a), vkc_bs_cdata(b), common);
    if (r != 0) return r;
    if (a->len < b->len) return -1;
    if (a->len > b->len) return 1;
    return 0;
}

void vkc_bs_set(vkc_bs *bs, size_t pos, int c)
{
    // Only existing positions can be overwritten; the error text carries the position in decimal.
    if (pos >= bs->len) {
        char num[32];
        snprintf(num, sizeof num, "%zu", pos);
        vkc_error(bs->core, 1922, num, "zorv_vkc_bs_set", NULL, NULL);
    }
    vkc_bs_data(bs)[pos] = (char)c;
    if (bs->logg) vkc_bs_logg_contents(bs, "byte string");
}

void vkc_bs_reverse(vkc_bs *bs)
{
    char *d = vkc_bs_data(bs);
    // Swaps pairs from both ends toward the middle: "abc" becomes "cba". Lengths 0 and 1 stay
    // unchanged.
    for (size_t i = 0, j = bs->len; i + 1 < j; i++, j--) {
        char t = d[i];
        d[i] = d[j - 1];
        d[j - 1] = t;
    }
}

void vkc_bs_logg(vkc_bs *bs, const char *title)
{
    // Unlike the per-string flag, the logging level is checked on every call here.
    if (vkc_logg_is_enabled(bs->core, 1, VKC_LC_STRING)) vkc_bs_logg_contents(bs, title);
}

/* ===================================================================== */
/* UTF-16 strings                                                          */
/* ===================================================================== */

static inline uint16_t *vkc_us_data(vkc_us *us) { return us->buf ? us->buf : us->ibuf; }
static inline const uint16_t *vkc_us_cdata(const vkc_us *us) { return us->buf ? us->buf : us->ibuf; }

static void vkc_us_init(vkc_core *core, vkc_us *us)
{
    // For UTF-16 strings, len and cap count 16-bit units, not bytes.
    us->core = core;
    us->logg = 0;
    us->fromalloc = 0;
    us->buf = NULL;
    us->len = 0;
    us->cap = VKC_BS_INLINE;
    us->factor = 0;
}

static void vkc_us_logg_contents(vkc_us *us, const char *title)
{
    vkc_core *core = us->core;
    // Byte counts are units times 2; the text form passes that byte count after the pointer for
    // the printf engine's %T.
    if (vkc_logg_is_enabled(core, 3, VKC_LC_STRING))
        vkc_logg_hexdump(core, title, "\t\t", vkc_us_data(us), us->len * 2);
    else
        vkc_logg(core, "\t%s: \"%T\"\n", title, us->len ? (const char *)vkc_us_data(us) : "",
                 (int)(us->len * 2));
}

vkc_us *vkc_us_new(vkc_core *core, const uint16_t *units, size_t n)
{
    vkc_us *us;
    int fromalloc = core->disablepool || core->uspool == NULL;
    if (fromalloc)
        us = (vkc_us *)vkc_malloc(core, sizeof(vkc_us), "zorv_vkc_us_new");
    else
        us = (vkc_us *)vkc_mp_alloc(core->uspool);
    vkc_us_init(core, us);
    us->fromalloc = (uint8_t)fromalloc;
    us->logg = (uint8_t)(vkc_logg_is_enabled(core, 1, VKC_LC_STRING) != 0);
    // The header is fully set up before the first write, so vkc_us_delete can release it when the
    // write raises.
    if (units && n) {
        /* Do not leak the header when the write raises. */
        VKC_TRY(core) { vkc_us_write(us, units, n); }
        if (VKC_CATCH(core)) {
            vkc_us_delete(us);
            vkc_rethrow(core);
        }
    }
    return us;
}

void vkc_us_boot(vkc_core *core, vkc_us *us) { vkc_us_init(core, us); }

void vkc_us_shutdown(vkc_us *us)
{
    if (us->buf) vkc_free(us->core, us->buf);
    us->buf = NULL;
    us->len = 0;
    us->cap = VKC_BS_INLINE;
}

void vkc_us_delete(vkc_us *us)
{
    if (us == NULL) return;
    vkc_core *core = us->core;
    if (us->buf) vkc_free(core, us->buf);
    if (us->fromalloc || core->uspool == NULL)
        vkc_free(core, us);
    else
        vkc_mp_free(core->uspool, us);
}

static void vkc_us_reserve(vkc_us *us, size_t needed, const char *caller)
{
    // Unlike byte strings, no terminator unit is reserved; needed is exactly len + n.
    if (us->cap >= needed) return;
    size_t ncap;
    if (needed > VKC_GROW_LIMIT) {
        double f = us->factor != 0 ? us->factor : VKC_GROW_FACTOR;
        double want = (double)needed * f;
        // The cap uses SIZE_MAX / 2 because the capacity is turned into a byte count by
        // multiplying by 2, which vkc_str_mul checks as well.
        ncap = want >= (double)(SIZE_MAX / 2) ? needed : (size_t)want;
        if (ncap < needed) ncap = needed;
    } else {
        ncap = us->cap;
        while (ncap < needed) ncap *= 2;
    }
    size_t bytes = vkc_str_mul(us->core, ncap, 2, caller);
    if (us->buf) {
        us->buf = (uint16_t *)vkc_realloc(us->core, us->buf, bytes, caller);
    } else {
        uint16_t *nb = (uint16_t *)vkc_malloc(us->core, bytes, caller);
        // On the first move to the heap, the inline units are copied byte for byte.
        memcpy(nb, us->ibuf, us->len * 2);
        us->buf = nb;
    }
    us->cap = ncap;
}

void vkc_us_write(vkc_us *us, const uint16_t *units, size_t n)
{
    if (units == NULL || n == 0) return;
    size_t needed = vkc_str_add(us->core, us->len, n, "zorv_vkc_us_write");
    const uint16_t *base = vkc_us_data(us);
    // Same self-source handling as vkc_bs_write: the offset survives a moving reallocation and
    // memmove allows overlap.
    if (units >= base && units < base + us->cap) {
        size_t off = (size_t)(units - base);
        vkc_us_reserve(us, needed, "zorv_vkc_us_write");
        memmove(vkc_us_data(us) + us->len, vkc_us_data(us) + off, n * 2);
    } else {
        vkc_us_reserve(us, needed, "zorv_vkc_us_write");
        memcpy(vkc_us_data(us) + us->len, units, n * 2);
    }
    us->len += n;
    if (us->logg) vkc_us_logg_contents(us, "Unicode string");
}

void vkc_us_putc(vkc_us *us, unsigned unit)
{
    uint16_t u = (uint16_t)unit;
    vkc_us_write(us, &u, 1);
}

vkc_us *vkc_us_dup(const vkc_us *us) { return vkc_us_new(us->core, vkc_us_cdata(us), us->len); }

void vkc_us_copy(vkc_us *dst, const vkc_us *src)
{
    if (dst == src) return;
    dst->len = 0;
    vkc_us_write(dst, vkc_us_cdata(src), src->len);
}

void vkc_us_concat(vkc_us *dst, const vkc_us *src) { vkc_us_write(dst, vkc_us_cdata(src), src->len); }

void vkc_us_substr(vkc_us *dst, const vkc_us *src, size_t start, size_t n)
{
    if (start > src->len || n > src->len - start)
        vkc_error(dst->core, 1924, "zorv_vkc_us_substr", NULL, NULL, NULL);
    // Extraction within the same string shifts the units down in place; unlike the byte variant,
    // it logs nothing.
    if (dst == src) {
        uint16_t *d = vkc_us_data(dst);
        memmove(d, d + start, n * 2);
        dst->len = n;
        return;
    }
    dst->len = 0;
    vkc_us_write(dst, vkc_us_cdata(src) + start, n);
}

uint16_t *vkc_us_get_cptr(vkc_us *us)
{
    // The units are not terminated; callers must use len together with the pointer.
    if (us->len == 0) return vkc_us_emptytext;
    return vkc_us_data(us);
}

void vkc_us_shorten(vkc_us *us, size_t n)
{
    if (us->len > n) us->len = n;
}

void vkc_us_reverse(vkc_us *us)
{
    uint16_t *d = vkc_us_data(us);
    for (size_t i = 0, j = us->len; i + 1 < j; i++, j--) {
        uint16_t t = d[i];
        d[i] = d[j - 1];
        d[j - 1] = t;
    }
}

void vkc_us_rewrite(vkc_us *us)
{
    us->len = 0;
    if (us->factor != 0) {
        if (us->buf) vkc_free(us->core, us->buf);
        us->buf = NULL;
        us->cap = VKC_BS_INLINE;
        us->factor = 0;
    }
}

void vkc_us_rewrite2(vkc_us *us, size_t size, float factor)
{
    vkc_core *core = us->core;
    vkc_check_factor(core, factor, "zorv_vkc_us_rewrite2");
    // No extra unit is counted, because UTF-16 strings never store a terminator.
    size_t t = size;
    if (t > VKC_BS_INLINE) {
        size_t target = vkc_reserve_target(core, t, factor, "zorv_vkc_us_rewrite2");
        if (!(us->buf && us->cap >= target)) {
            size_t bytes = vkc_str_mul(core, target, 2, "zorv_vkc_us_rewrite2");
            us->buf = (uint16_t *)vkc_realloc(core, us->buf, bytes, "zorv_vkc_us_rewrite2");
            us->cap = target;
        }
    } else {
        if (us->buf) vkc_free(core, us->buf);
        us->buf = NULL;
        us->cap = VKC_BS_INLINE;
    }
    us->factor = factor;
    us->len = 0;
}

int vkc_us_compare(const vkc_us *a, const vkc_us *b)
{
    // Orders by length first, then by the raw bytes: any 2-unit string sorts before any 3-unit
    // string.
    if (a->len < b->len) return -1;
    if (a->len > b->len) return 1;
    if (a->len == 0) return 0;
    return memcmp(vkc_us_cdata(a), vkc_us_cdata(b), a->len * 2);
}

void vkc_us_set(vkc_us *us, size_t pos, unsigned unit)
{
    // Same position rule as vkc_bs_set, with the position shown in the error text.
    if (pos >= us->len) {
        char num[32];
        snprintf(num, sizeof num, "%zu", pos);
        vkc_error(us->core, 1922, num, "zorv_vkc_us_set", NULL, NULL);
    }
    vkc_us_data(us)[pos] = (uint16_t)unit;
    if (us->logg) vkc_us_logg_contents(us, "Unicode string");
}

void vkc_us_logg(vkc_us *us, const char *title)
{
    if (vkc_logg_is_enabled(us->core, 1, VKC_LC_STRING)) vkc_us_logg_contents(us, title);
}

/* ===================================================================== */
/* Rings of reusable strings                                               */
/* ===================================================================== */

vkc_bsrb *vkc_bsrb_new(vkc_core *core, int n)
{
    // At least one slot is required, because vkc_bsrb_next takes the index modulo n.
    if (n < 1) vkc_error(core, 1924, "zorv_vkc_bsrb_new", NULL, NULL, NULL);
    vkc_bsrb *ring = (vkc_bsrb *)vkc_malloc(core, sizeof(vkc_bsrb), "zorv_vkc_bsrb_new");
    ring->core = core;
    ring->n = n;
    ring->idx = 0;
    // The slot array is allocated on the first vkc_bsrb_next call.
    ring->strs = NULL;
    return ring;
}

vkc_bs *vkc_bsrb_next(vkc_bsrb *ring)
{
    vkc_core *core = ring->core;
    // All n strings start as empty inline strings.
    if (ring->strs == NULL) {
        size_t bytes = vkc_str_mul(core, (size_t)ring->n, sizeof(vkc_bs), "zorv_vkc_bsrb_next");
        ring->strs = (vkc_bs *)vkc_malloc(core, bytes, "zorv_vkc_bsrb_next");
        for (int i = 0; i < ring->n; i++) vkc_bs_init(core, &ring->strs[i]);
    }
    // The index advances before use, so with n = 3 the calls return slots 1, 2, 0, 1 and so on. A
    // result stays valid only until its slot comes round again, n calls later.
    ring->idx = (ring->idx + 1) % ring->n;
    vkc_bs *bs = &ring->strs[ring->idx];
    // Like vkc_bs_rewrite: a factor-sized buffer is released, any other buffer is kept for reuse.
    if (bs->factor != 0) {
        if (bs->buf) vkc_free(core, bs->buf);
        bs->buf = NULL;
        bs->cap = VKC_BS_INLINE;
        bs->factor = 0;
    }
    bs->len = 0;
    return bs;
}

// Returns NULL before the first vkc_bsrb_next call.
vkc_bs *vkc_bsrb_curr(vkc_bsrb *ring) { return ring->strs ? &ring->strs[ring->idx] : NULL; }

void vkc_bsrb_delete(vkc_bsrb *ring)
{
    if (ring == NULL) return;
    vkc_core *core = ring->core;
    if (ring->strs) {
        // The slots are plain records inside one array, so only their heap buffers and the array
        // itself are freed.
        for (int i = 0; i < ring->n; i++)
            if (ring->strs[i].buf) vkc_free(core, ring->strs[i].buf);
        vkc_free(core, ring->strs);
    }
    vkc_free(core, ring);
}

vkc_usrb *vkc_usrb_new(vkc_core *core, int n)
{
    // Same ring rules as the byte-string ring, with UTF-16 strings in the slots.
    if (n < 1) vkc_error(core, 1924, "zorv_vkc_usrb_new", NULL, NULL, NULL);
    vkc_usrb *ring = (vkc_usrb *)vkc_malloc(core, sizeof(vkc_usrb), "zorv_vkc_usrb_new");
    ring->core = core;
    ring->n = n;
    ring->idx = 0;
    ring->strs = NULL;
    return ring;
}

vkc_us *vkc_usrb_next(vkc_usrb *ring)
{
    vkc_core *core = ring->core;
    if (ring->strs == NULL) {
        size_t bytes = vkc_str_mul(core, (size_t)ring->n, sizeof(vkc_us), "zorv_vkc_usrb_next");
        ring->strs = (vkc_us *)vkc_malloc(core, bytes, "zorv_vkc_usrb_next");
        for (int i = 0; i < ring->n; i++) vkc_us_init(core, &ring->strs[i]);
    }
    // Slot order and reuse are as in vkc_bsrb_next.
    ring->idx = (ring->idx + 1) % ring->n;
    vkc_us *us = &ring->strs[ring->idx];
    if (us->factor != 0) {
        if (us->buf) vkc_free(core, us->buf);
        us->buf = NULL;
        us->cap = VKC_BS_INLINE;
        us->factor = 0;
    }
    us->len = 0;
    return us;
}

vkc_us *vkc_usrb_curr(vkc_usrb *ring) { return ring->strs ? &ring->strs[ring->idx] : NULL; }

void vkc_usrb_delete(vkc_usrb *ring)
{
    if (ring == NULL) return;
    vkc_core *core = ring->core;
    if (ring->strs) {
        for (int i = 0; i < ring->n; i++)
            if (ring->strs[i].buf) vkc_free(core, ring->strs[i].buf);
        vkc_free(core, ring->strs);
    }
    vkc_free(core, ring);
}

/* ===================================================================== */
/* String utilities: lengths and copies                                    */
/* ===================================================================== */

static inline int vkc_has_utf16bom(const char *s)
{
    const unsigned char *u = (const unsigned char *)s;
    // Reads two bytes. Callers test s[0] != 0 first, so s[1] is at worst the terminator.
    return (u[0] == 0xFE && u[1] == 0xFF) || (u[0] == 0xFF && u[1] == 0xFE);
}

static inline int vkc_has_utf8bom(const char *s, size_t n)
{
    const unsigned char *u = (const unsigned char *)s;
    // n is checked before any byte is read, so a short string is never read past.
    return n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF;
}

size_t vkc_strlen(const char *s)
{
    if (s == NULL) return 0;
    // Text led by a byte-order mark is taken as UTF-16; its length in bytes runs up to the first
    // aligned pair of zero bytes and includes the mark. FE FF 00 41 00 00 gives 4.
    if (s[0] != 0 && vkc_has_utf16bom(s)) {
        size_t i = 2;
        while (s[i] != 0 || s[i + 1] != 0) i += 2;
        return i;
    }
    return strlen(s);
}

size_t vkc_strlen_n(const char *s, size_t max)
{
    if (s == NULL || max == 0) return 0;
    // Same rule as vkc_strlen, but never reading or returning beyond max bytes.
    if (max >= 2 && s[0] != 0 && vkc_has_utf16bom(s)) {
        size_t i = 2;
        while (i + 1 < max && (s[i] != 0 || s[i + 1] != 0)) i += 2;
        return i < max ? i : max;
    }
    return strnlen(s, max);
}

size_t vkc_wstrlen(const char *s)
{
    if (s == NULL) return 0;
    // No mark test here: byte pairs are counted until an aligned pair of zero bytes.
    size_t i = 0;
    while (s[i] != 0 || s[i + 1] != 0) i += 2;
    return i;
}

/* Copy of n bytes followed by three zero bytes.  A copy starting with FE FF
 * or FF FE is read as UTF-16 by vkc_strlen, two bytes at a time from the
 * start; with an odd n two zero bytes would leave the last pair it reads
 * half outside the copy, the third keeps it inside. */
static char *vkc_copy2(vkc_core *core, const char *s, size_t n, int tmp, const char *caller)
{
    size_t bytes = vkc_str_add(core, n, 3, caller);
    char *d = tmp ? (char *)vkc_malloc_tmp(core, bytes, NULL, NULL, caller)
                  : (char *)vkc_malloc(core, bytes, caller);
    if (n) memcpy(d, s, n);
    d[n] = 0;
    d[n + 1] = 0;
    d[n + 2] = 0;
    return d;
}

char *vkc_strdup(vkc_core *core, const char *s)
{
    if (s == NULL) return NULL;
    // Length comes from strlen, so text is cut at its first zero byte; vkc_strdup_tmp below
    // measures with vkc_strlen and keeps UTF-16 text whole.
    return vkc_copy2(core, s, strlen(s), 0, "zorv_vkc_strdup");
}

char *vkc_strdup2(vkc_core *core, const char *s, size_t n)
{
    if (s == NULL) return NULL;
    return vkc_copy2(core, s, n, 0, "zorv_vkc_strdup2");
}

char *vkc_strdup_tmp(vkc_core *core, const char *s)
{
    if (s == NULL) return NULL;
    return vkc_copy2(core, s, vkc_strlen(s), 1, "zorv_vkc_strdup_tmp");
}

char *vkc_strdup_withbom(vkc_core *core, const char *s)
{
    if (s == NULL) return NULL;
    size_t n = vkc_strlen(s);
    // Text that already starts with the UTF-8 mark is copied unchanged. Otherwise the mark is put
    // in front and two zero bytes follow: "abc" becomes 8 bytes.
    if (vkc_has_utf8bom(s, n)) return vkc_copy2(core, s, n, 0, "zorv_vkc_strdup_withbom");
    size_t bytes = vkc_str_add(core, n, 5, "zorv_vkc_strdup_withbom");
    char *d = (char *)vkc_malloc(core, bytes, "zorv_vkc_strdup_withbom");
    memcpy(d, "\xEF\xBB\xBF", 3);
    memcpy(d + 3, s, n);
    d[n + 3] = 0;
    d[n + 4] = 0;
    return d;
}

char *vkc_strdup_ext_internal(vkc_core *core, const char *s, size_t n, int flags)
{
    if (s == NULL) return NULL;
    // n usually includes the terminator, as passed by vkc_strdup_ext and vkc_strdup_ext_c.
    if ((flags & VKC_STRDUP_DROPBOM) && vkc_has_utf8bom(s, n)) {
        s += 3;
        n -= 3;
    }
    int addbom = (flags & VKC_STRDUP_ADDBOM) && !vkc_has_utf8bom(s, n);
    // The 256-byte cap applies after any mark is dropped and before one is added.
    if ((flags & VKC_STRDUP_MAX256) && n > 256) n = 256;
    /* three zero bytes at the end, as vkc_copy2 writes them */
    size_t bytes = vkc_str_add(core, n, addbom ? 6 : 3, "zorv_vkc_strdup_ext");
    char *d = (flags & VKC_STRDUP_TMP)
                  ? (char *)vkc_malloc_tmp(core, bytes, NULL, NULL, "zorv_vkc_strdup_ext")
                  : (char *)vkc_malloc(core, bytes, "zorv_vkc_strdup_ext");
    size_t k = 0;
    if (addbom) {
        memcpy(d, "\xEF\xBB\xBF", 3);
        k = 3;
    }
    if (n) memcpy(d + k, s, n);
    d[k + n] = 0;
    d[k + n + 1] = 0;
    d[k + n + 2] = 0;
    return d;
}

char *vkc_strdup_ext(vkc_core *core, const char *s, int flags)
{
    if (s == NULL) return NULL;
    // The count includes the terminator: one zero byte for plain text, two for UTF-16 text led by
    // a mark. For example, "ab" gives n = 3.
    size_t n = vkc_strlen(s) + (s[0] != 0 && vkc_has_utf16bom(s) ? 2 : 1);
    return vkc_strdup_ext_internal(core, s, n, flags);
}

char *vkc_strdup_ext_c(vkc_core *core, const char *s, int flags)
{
    if (s == NULL) return NULL;
    // Always strlen + 1, with no UTF-16 test.
    return vkc_strdup_ext_internal(core, s, strlen(s) + 1, flags);
}

size_t vkc_convert_pascal_str(const unsigned char *p, char *dst)
{
    // The first byte is the length, 0 to 255, and dst must hold that many bytes plus a terminator.
    size_t n = p[0];
    memcpy(dst, p + 1, n);
    dst[n] = 0;
    return n;
}

char *vkc_insert_ringstring(vkc_core *core, char *s, size_t n)
{
    // Ownership of s passes to this function: it is freed on success and before the error is
    // passed on.
    if (s == NULL) return NULL;
    vkc_bs *volatile bs = NULL;
    VKC_TRY(core)
    {
        bs = vkc_bsrb_next(core->ring);
        vkc_bs_write(bs, s, n);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, s);
        vkc_rethrow(core);
    }
    vkc_free(core, s);
    // The result lives in a ring slot and stays valid only until the ring comes round to that slot
    // again.
    return vkc_bs_get_cptr(bs);
}

char *vkc_str2hexstr(vkc_core *core, const char *s, size_t n, const char *prefix, int flags)
{
    if (s == NULL) return NULL;
    // n = 0 means "measure with strlen", so an empty s gives an empty result.
    if (n == 0) n = strlen(s);
    if (prefix == NULL) prefix = "";
    // Each input byte becomes the prefix plus two lowercase hex digits: prefix "%" and the text
    // "AB" give "%41%42".
    size_t each = strlen(prefix) + 2;
    size_t bytes = vkc_str_add(core, vkc_str_mul(core, n, each, "zorv_vkc_str2hexstr"), 1,
                               "zorv_vkc_str2hexstr");
    char *d = (flags & VKC_STRDUP_TMP)
                  ? (char *)vkc_malloc_tmp(core, bytes, NULL, NULL, "zorv_vkc_str2hexstr")
                  : (char *)vkc_malloc(core, bytes, "zorv_vkc_str2hexstr");
    d[0] = 0;
    for (size_t i = 0; i < n; i++)
        vkc_sprintf(core, flags & VKC_PRINTF_PDFNUM, d + i * each, bytes - i * each, "%s%02x",
                    prefix, (unsigned)(unsigned char)s[i]);
    return d;
}

/* ===================================================================== */
/* Comparisons and searches                                                */
/* ===================================================================== */

int vkc_strcmp(const char *a, const char *b)
{
    // NULL sorts before any string, and two NULL pointers compare equal.
    if (a == b) return 0;
    if (a == NULL) return -1;
    if (b == NULL) return 1;
    return strcmp(a, b);
}

int vkc_stricmp(const char *a, const char *b)
{
    if (a == b) return 0;
    if (a == NULL) return -1;
    if (b == NULL) return 1;
    for (;; a++, b++) {
        // Returns the difference of the lowercased bytes, or 0 when both strings end together.
        int ca = vkc_tolower(*a), cb = vkc_tolower(*b);
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int vkc_stricmp_a(const char *a, const char *b) { return vkc_stricmp(a, b); }

int vkc_strincmp(const char *a, const char *b, size_t n)
{
    if (a == b) return 0;
    if (a == NULL) return -1;
    if (b == NULL) return 1;
    // Compares at most n bytes and stops early at a common terminator.
    for (size_t i = 0; i < n; i++) {
        int ca = vkc_tolower(a[i]), cb = vkc_tolower(b[i]);
        if (ca != cb || ca == 0) return ca - cb;
    }
    return 0;
}

int vkc_strincmp_a(const char *a, const char *b, size_t n) { return vkc_strincmp(a, b, n); }

int vkc_utf8_strcmp(const char *a, const char *b)
{
    if (a == b) return 0;
    if (a == NULL) return -1;
    if (b == NULL) return 1;
    // A leading UTF-8 mark on either side is skipped; strnlen limits the mark test to the string's
    // own bytes.
    if (vkc_has_utf8bom(a, strnlen(a, 3))) a += 3;
    if (vkc_has_utf8bom(b, strnlen(b, 3))) b += 3;
    return strcmp(a, b);
}

int vkc_wstrcmp(const char *a, const char *b, int flag)
{
    if (a == b) return 0;
    if (a == NULL) return -1;
    if (b == NULL) return 1;
    // flag selects BOM-aware vkc_strlen; otherwise both texts are measured as UTF-16 with
    // vkc_wstrlen. The common bytes decide first, then the shorter text sorts first.
    size_t la = flag ? vkc_strlen(a) : vkc_wstrlen(a);
    size_t lb = flag ? vkc_strlen(b) : vkc_wstrlen(b);
    size_t common = la < lb ? la : lb;
    int r = common ? memcmp(a, b, common) : 0;
    if (r != 0) return r;
    return la < lb ? -1 : la > lb ? 1 : 0;
}

char *vkc_strichr_a(const char *s, int c)
{
    if (s == NULL) return NULL;
    int fc = vkc_tolower(c);
    for (; *s; s++)
        if (vkc_tolower(*s) == fc) return (char *)s;
    // As with strchr, searching for 0 returns the terminator's address.
    return fc == 0 ? (char *)s : NULL;
}

char *vkc_stristr_a(const char *s, const char *t)
{
    if (s == NULL || t == NULL) return NULL;
    // An empty needle matches at the start; the helper stops at s's terminator, so s is never read
    // past its end.
    if (*t == 0) return (char *)s;
    size_t n = strlen(t);
    for (; *s; s++)
        if (vkc_strincmp(s, t, n) == 0) return (char *)s;
    return NULL;
}

size_t vkc_strspn(const char *s, const char *set)
{
    // A NULL string or set gives a span of 0.
    if (s == NULL || set == NULL) return 0;
    return strspn(s, set);
}

/* ===================================================================== */
/* In-place edits                                                          */
/* ===================================================================== */

char *vkc_strtrim(char *s)
{
    // Trailing whitespace only; the string is cut in place.
    if (s == NULL) return s;
    size_t n = strlen(s);
    while (n > 0 && vkc_isspace(s[n - 1])) n--;
    s[n] = 0;
    return s;
}

char *vkc_str2trim(char *s)
{
    if (s == NULL) return s;
    vkc_strtrim(s);
    size_t i = 0;
    while (s[i] && vkc_isspace(s[i])) i++;
    // Leading whitespace is removed by moving the rest down, terminator included.
    if (i) memmove(s, s + i, strlen(s + i) + 1);
    return s;
}

char *vkc_strtrim_replstr_utf8(char *s)
{
    if (s == NULL) return s;
    size_t n = strlen(s);
    while (n > 3 && memcmp(s + n - 3, "\xEF\xBF\xBD", 3) == 0) n -= 3;
    s[n] = 0;
    return s;
}

char *vkc_strtoupper(char *s)
{
    if (s)
        for (char *p = s; *p; p++) *p = (char)vkc_toupper(*p);
    return s;
}

char *vkc_strtolower(char *s)
{
    if (s)
        for (char *p = s; *p; p++) *p = (char)vkc_tolower(*p);
    return s;
}

size_t vkc_move_utf8bom(char *s, size_t n, int keep)
{
    if (s == NULL) return 0;
    int terminated = 0;
    // n = 0 means a terminated string: it is measured with strlen, and the result is terminated
    // again.
    if (n == 0) {
        n = strlen(s);
        terminated = 1;
    }
    size_t o = 0, removed = 0;
    // Every UTF-8 mark is removed from the n bytes, and the remaining bytes are packed together.
    for (size_t i = 0; i < n;) {
        if (vkc_has_utf8bom(s + i, n - i)) {
            removed++;
            i += 3;
        } else {
            s[o++] = s[i++];
        }
    }
    // Unless keep is set, one mark is put back at the front. There is room for it: each removal
    // freed 3 bytes, so o + 3 is at most n.
    if (removed && !keep) {
        memmove(s + 3, s, o);
        memcpy(s, "\xEF\xBB\xBF", 3);
        o += 3;
    }
    // A terminator is written only within the original n bytes, or when the input was a terminated
    // string.
    if (o < n || terminated) s[o] = 0;
    return o;
}

void vkc_swap_bytes2(char *s, size_t n, char *dst)
{
    // Swaps each byte pair; an odd last byte is neither swapped nor copied into dst. dst may be
    // NULL (work in place) or another buffer.
    if (n < 2) return;
    char *out = dst ? dst : s;
    for (size_t i = 0; i + 1 < n; i += 2) {
        char a = s[i], b = s[i + 1];
        out[i] = b;
        out[i + 1] = a;
    }
}

void vkc_swap_bytes4(char *s, size_t n, char *dst)
{
    // Reverses each 4-byte group; 1 to 3 leftover bytes are left untouched.
    if (n < 4) return;
    char *out = dst ? dst : s;
    for (size_t i = 0; i + 3 < n; i += 4) {
        char a = s[i], b = s[i + 1], c = s[i + 2], d = s[i + 3];
        out[i] = d;
        out[i + 1] = c;
        out[i + 2] = b;
        out[i + 3] = a;
    }
}

size_t vkc_inflate_ascii(const char *s, size_t n, char *dst, int format)
{
    if (s == NULL) return 0;
    if (n == 0) n = strlen(s);
    // Format 8 puts a zero byte before each byte, format 10 three zero bytes after it, and any
    // other format one zero byte after it. dst needs 2n or 4n bytes and gets no terminator.
    for (size_t i = 0; i < n; i++) {
        if (format == 8) {
            dst[2 * i] = 0;
            dst[2 * i + 1] = s[i];
        } else if (format == 10) {
            dst[4 * i] = s[i];
            dst[4 * i + 1] = 0;
            dst[4 * i + 2] = 0;
            dst[4 * i + 3] = 0;
        } else {
            dst[2 * i] = s[i];
            dst[2 * i + 1] = 0;
        }
    }
    return n;
}

void vkc_code2word(uint32_t code, char *dst)
{
    // Most significant byte first: 0x41424344 gives "ABCD" plus a terminator.
    dst[0] = (char)(code >> 24);
    dst[1] = (char)(code >> 16);
    dst[2] = (char)(code >> 8);
    dst[3] = (char)code;
    dst[4] = 0;
}

/* ===================================================================== */
/* String lists                                                            */
/* ===================================================================== */

/* One pass over the text.  With out/items NULL only counts; otherwise
 * copies the items into out and records their starts.  Returns the number
 * of items, -1 when a group is left open. */
static int vkc_split_scan(const char *p, const char *seps, int flags, char *out, char **items)
{
    // Flag 1 groups text in braces, flag 2 groups it in double quotes (ignored when 1 is set), and
    // flag 4 reserves room for a UTF-8 mark before each item. The counting and copying passes
    // share this logic, so their sizes agree.
    int braces = (flags & 1) != 0;
    int quotes = !braces && (flags & 2);
    int bom = (flags & 4) != 0;
    int depth = 0, inq = 0, initem = 0, count = 0;
    char *itemstart = NULL;
    int nonascii = 0;
    size_t o = 0;

// o advances in both passes, so the counting pass measures exactly what the copying pass writes.
#define VKC_EMIT(ch)                                                           \
    do {                                                                       \
        if (out) out[o] = (ch);                                                \
        o++;                                                                   \
    } while (0)

    while (*p) {
        unsigned char c = (unsigned char)*p;
        // A separator ends an item only outside groups; runs of separators produce no empty items.
        if (depth == 0 && !inq && strchr(seps, c) != NULL) {
            if (initem) {
                VKC_EMIT(0);
                // An item with any byte of 0x80 or above gets the mark written into the 3 bytes
                // reserved before it, and its pointer is moved back onto the mark.
                if (out && bom && nonascii && !vkc_has_utf8bom(itemstart, 3)) {
                    memcpy(itemstart - 3, "\xEF\xBB\xBF", 3);
                    items[count - 1] = itemstart - 3;
                }
                initem = 0;
            }
            p++;
            continue;
        }
        if (!initem) {
            // With flag 4, 3 bytes are skipped before every item, whether or not a mark is written
            // later.
            if (bom) o += 3;
            if (out) {
                itemstart = out + o;
                items[count] = itemstart;
            }
            count++;
            initem = 1;
            nonascii = 0;
        }
        if (c >= 0x80) nonascii = 1;
        if (c == '\\' && (braces || quotes)) {
            size_t k = 0;
            while (p[k] == '\\') k++;
            char next = p[k];
            // An odd run of backslashes before a grouping character escapes it. Inside nested
            // braces all backslashes are kept so the inner text can be split again; elsewhere half
            // are dropped: with quotes, three backslashes and '"' leave one backslash and the
            // quote.
            int literal = (k % 2 == 1) &&
                          ((braces && (next == '{' || next == '}')) || (quotes && next == '"'));
            if (literal) {
                size_t keep = (braces && depth > 1) ? k : k - (k + 1) / 2;
                for (size_t i = 0; i < keep; i++) VKC_EMIT('\\');
                VKC_EMIT(next);
                p += k + 1;
            } else {
                // An even run, or a run before any other byte, is copied whole, and the next byte
                // is handled normally.
                for (size_t i = 0; i < k; i++) VKC_EMIT('\\');
                p += k;
            }
            continue;
        }
        // Only the outermost braces are removed; inner ones stay in the item. A '}' with no open
        // brace falls through and is copied as an ordinary byte.
        if (braces && c == '{') {
            if (depth++ > 0) VKC_EMIT('{');
        } else if (braces && c == '}' && depth > 0) {
            if (--depth > 0) VKC_EMIT('}');
        } else if (quotes && c == '"') {
            // Quote characters are dropped; separators between them stay in the item.
            inq = !inq;
        } else {
            VKC_EMIT((char)c);
        }
        p++;
    }
    if (initem) {
        VKC_EMIT(0);
        if (out && bom && nonascii && !vkc_has_utf8bom(itemstart, 3)) {
            memcpy(itemstart - 3, "\xEF\xBB\xBF", 3);
            items[count - 1] = itemstart - 3;
        }
    }
#undef VKC_EMIT
    // An unclosed brace or quote fails the whole split.
    if (depth > 0 || inq) return -1;
    return count;
}

int vkc_split_stringlist(vkc_core *core, const char *text, const char *separators, int flags,
                         char ***list)
{
    // The list is set to NULL first, so callers see NULL for an empty input, a failed split or an
    // error.
    if (list) *list = NULL;
    if (text == NULL) return 0;
    const char *seps = separators ? separators : " \f\n\r\t\v";
    const char *p = text;
    while (*p && strchr(seps, *p)) p++;
    if (vkc_has_utf8bom(p, strnlen(p, 3))) {
        p += 3;
        while (*p && strchr(seps, *p)) p++;
    }
    int count = vkc_split_scan(p, seps, flags, NULL, NULL);
    if (count <= 0 || list == NULL) return count;
    /* One block: a hidden slot, the item pointers with a NULL after them,
     * then the characters. */
    size_t rem = vkc_str_add(core, strlen(p), 1, "zorv_vkc_split_stringlist");
    // With flag 4, three times the text length is reserved, which covers 3 mark bytes for every
    // possible item.
    size_t chars = (flags & 4) ? vkc_str_mul(core, rem, 3, "zorv_vkc_split_stringlist") : rem;
    size_t ptrs = vkc_str_mul(core, (size_t)count + 2, sizeof(char *), "zorv_vkc_split_stringlist");
    char **block = (char **)vkc_malloc(core, vkc_str_add(core, ptrs, chars, "zorv_vkc_split_stringlist"),
                                       "zorv_vkc_split_stringlist");
    char *buf = (char *)block + ptrs;
    // block[0] holds the start of the character area, and items begin at block + 1;
    // vkc_cleanup_stringlist relies on that layout.
    block[0] = buf;
    char **items = block + 1;
    vkc_split_scan(p, seps, flags, buf, items);
    items[count] = NULL;
    *list = items;
    return count;
}

void vkc_cleanup_stringlist(vkc_core *core, char **list)
{
    // Takes only lists from vkc_split_stringlist and frees the whole block through its hidden
    // first slot.
    if (list) vkc_free(core, list - 1);
}

/* ===================================================================== */
/* Wildcards and variables                                                 */
/* ===================================================================== */

int vkc_match_string(vkc_core *core, const char *text, const char *pattern)
{
    (void)core;
    // '*' is the only wildcard. Each literal part is searched at its leftmost place after the
    // previous one. Without a leading '*' the first part must start the text, and without a
    // trailing '*' the last part must end it: "*.txt" matches "a.txt".
    if (text == NULL || pattern == NULL) return 0;
    size_t plen = strlen(pattern);
    int leadstar = plen > 0 && pattern[0] == '*';
    int trailstar = plen > 0 && pattern[plen - 1] == '*';
    const char *pos = text;
    int first = 1, anyparts = 0;
    const char *q = pattern;
    while (*q) {
        while (*q == '*') q++;
        if (*q == 0) break;
        const char *e = strchr(q, '*');
        size_t n = e ? (size_t)(e - q) : strlen(q);
        anyparts = 1;
        if (first && !leadstar) {
            if (strncmp(pos, q, n) != 0) return 0;
            pos += n;
        } else {
            const char *found = NULL;
            for (const char *t = pos; *t; t++)
                if (strncmp(t, q, n) == 0) {
                    found = t;
                    break;
                }
            if (found == NULL) return 0;
            pos = found + n;
        }
        first = 0;
        q += n;
    }
    // A pattern of stars only matches any text; an empty pattern matches nothing, not even an
    // empty text.
    if (!anyparts) return leadstar;
    return *pos == 0 || trailstar;
}

char *vkc_substitute_variables(vkc_core *core, const char *text, int marker,
                               const char *delimiters, const char *const *names,
                               const char *const *values, int count, int out[2])
{
    // out = {-1, 0} means every name was found; otherwise it holds the byte offset of the unknown
    // marker and the name length plus 1.
    out[0] = -1;
    out[1] = 0;
    if (text == NULL) return NULL;
    if (delimiters == NULL) delimiters = "";
    size_t cap = strlen(text) + 1, len = 0;
    char *res = (char *)vkc_malloc_tmp(core, cap, NULL, NULL, "zorv_vkc_substitute_variables");
    const char *p = text;
    /* Inserted values are copied as they are and never scanned again, so a
     * value that contains a marker cannot make the substitution endless. */
    while (*p) {
        const char *piece = p;
        size_t n = 1;
        // A doubled marker yields one marker character. Otherwise the name runs up to the next
        // marker, a delimiter or the end, and that ending character is not consumed.
        if ((unsigned char)*p == (unsigned char)marker) {
            if ((unsigned char)p[1] == (unsigned char)marker) {
                p += 2;
            } else {
                const char *name = p + 1;
                const char *e = name;
                while (*e && (unsigned char)*e != (unsigned char)marker && !strchr(delimiters, *e))
                    e++;
                size_t nlen = (size_t)(e - name);
                int found = -1;
                for (int i = 0; i < count; i++)
                    if (names[i] && strlen(names[i]) == nlen && strncmp(names[i], name, nlen) == 0) {
                        found = i;
                        break;
                    }
                // On an unknown name, the result holds the text before the marker and substitution
                // stops.
                if (found < 0) {
                    out[0] = (int)(p - text);
                    out[1] = (int)nlen + 1;
                    break;
                }
                // A NULL value inserts nothing. With marker '$' and the name "y" mapped to "1",
                // "x$y" becomes "x1".
                piece = values[found] ? values[found] : "";
                n = strlen(piece);
                p = e;
            }
        } else {
            p++;
        }
        // The capacity doubles and adds the piece's length, so even a long value fits after a
        // single resize.
        if (len + n + 1 > cap) {
            cap = vkc_str_add(core, vkc_str_mul(core, cap, 2, "zorv_vkc_substitute_variables"), n,
                              "zorv_vkc_substitute_variables");
            res = (char *)vkc_realloc_tmp(core, res, cap, "zorv_vkc_substitute_variables");
        }
        memcpy(res + len, piece, n);
        len += n;
    }
    res[len] = 0;
    return res;
}

/* ===================================================================== */
/* Backslash escapes                                                       */
/* ===================================================================== */

static const struct {
    // Letters accepted after a backslash, each with the byte it produces; the NULL row ends the
    // search.
    const char *word;
    int code;
} vkc_ascii_escape_keylist[] = {
    {"\\", 92}, {"a", 7}, {"b", 8}, {"e", 27}, {"f", 12}, {"n", 10},
    {"r", 13},  {"t", 9}, {"v", 11}, {NULL, 0}};

static unsigned vkc_get_unit(const char *buf, size_t i, int wide, int swapped)
{
    // In wide mode, i indexes 16-bit units read in host order; swapped flips the two bytes of each
    // unit.
    if (!wide) return (unsigned char)buf[i];
    uint16_t u;
    memcpy(&u, buf + 2 * i, 2);
    if (swapped) u = (uint16_t)((u >> 8) | (u << 8));
    return u;
}

static void vkc_put_unit(char *buf, size_t i, unsigned v, int wide, int swapped)
{
    if (!wide) {
        buf[i] = (char)v;
        return;
    }
    uint16_t u = (uint16_t)v;
    if (swapped) u = (uint16_t)((u >> 8) | (u << 8));
    memcpy(buf + 2 * i, &u, 2);
}

static int vkc_hexval(unsigned c)
{
    if (c >= '0' && c <= '9') return (int)(c - '0');
    if (c >= 'a' && c <= 'f') return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (int)(c - 'A' + 10);
    return -1;
}

int64_t vkc_subst_backslash(vkc_core *core, char *buffer, size_t len, int textformat, int flags,
                            int stop, size_t *outpos, int raise)
{
    // Text format 7 works on 16-bit units; flag 0x800000 marks them as byte-swapped. Byte length
    // is len, and an odd last byte is ignored.
    int wide = textformat == 7;
    int swapped = wide && (flags & 0x800000);
    size_t us = wide ? 2 : 1;
    size_t nunits = len / us;
    /* Pass 0 checks and finds the stop character; pass 1 rewrites, so that
     * an erroneous text stays unchanged. */
    for (int pass = 0; pass < 2; pass++) {
        size_t i = 0, o = 0;
        while (i < nunits) {
            unsigned u = vkc_get_unit(buffer, i, wide, swapped);
            if (u != '\\') {
                // With a stop character, pass 0 only searches: it returns the byte offset of the
                // first unescaped stop unit and never rewrites the buffer.
                if (pass == 0 && stop != 0 && u == (unsigned)stop) {
                    if (outpos) *outpos = i * us;
                    return (int64_t)(i * us);
                }
                if (pass == 1) vkc_put_unit(buffer, o, u, wide, swapped);
                o++;
                i++;
                continue;
            }
            unsigned val = 0;
            size_t consumed = 0;
            if (i + 1 < nunits) {
                unsigned n1 = vkc_get_unit(buffer, i + 1, wide, swapped);
                // A unit above 255 after a backslash cannot be an escape. It is reported as four
                // hex digits, set as the error message, and raised too if raise is set.
                if (n1 > 255) {
                    char hex[16];
                    snprintf(hex, sizeof hex, "%04X", n1);
                    if (raise) vkc_error(core, 1576, hex, NULL, NULL, NULL);
                    vkc_set_errmsg(core, 1576, hex, NULL, NULL, NULL);
                    return -1;
                }
                // A table letter consumes two units: "\n" gives 10.
                for (int k = 0; vkc_ascii_escape_keylist[k].word; k++)
                    if ((unsigned char)vkc_ascii_escape_keylist[k].word[0] == n1) {
                        val = (unsigned)vkc_ascii_escape_keylist[k].code;
                        consumed = 2;
                        break;
                    }
                // "\x" needs exactly two hex digits and consumes four units: "\x41" gives 65.
                if (consumed == 0 && n1 == 'x' && i + 3 < nunits) {
                    int h1 = vkc_hexval(vkc_get_unit(buffer, i + 2, wide, swapped));
                    int h2 = vkc_hexval(vkc_get_unit(buffer, i + 3, wide, swapped));
                    if (h1 >= 0 && h2 >= 0) {
                        val = (unsigned)(h1 * 16 + h2);
                        consumed = 4;
                    }
                } else if (consumed == 0 && n1 >= '0' && n1 <= '7' && i + 3 < nunits) {
                    unsigned n2 = vkc_get_unit(buffer, i + 2, wide, swapped);
                    unsigned n3 = vkc_get_unit(buffer, i + 3, wide, swapped);
                    if (n2 >= '0' && n2 <= '7' && n3 >= '0' && n3 <= '7') {
                        val = (n1 - '0') * 64 + (n2 - '0') * 8 + (n3 - '0');
                        if (wide || val <= 255) consumed = 4;
                    }
                }
            }
            // Unknown or incomplete escape: the message shows the backslash and up to three
            // following units, stopping at 0 or at a unit above 255. The buffer is still unchanged
            // because pass 1 has not run.
            if (consumed == 0) {
                char shown[5];
                size_t k = 0;
                shown[k++] = '\\';
                for (size_t j = i + 1; j < nunits && j <= i + 3; j++) {
                    unsigned c = vkc_get_unit(buffer, j, wide, swapped);
                    if (c == 0 || c > 255) break;
                    shown[k++] = (char)c;
                }
                shown[k] = 0;
                if (raise) vkc_error(core, 1574, shown, NULL, NULL, NULL);
                vkc_set_errmsg(core, 1574, shown, NULL, NULL, NULL);
                return -1;
            }
            // An escaped stop character returns the offset where the escape starts, while outpos
            // points at its last unit.
            if (pass == 0 && stop != 0 && val == (unsigned)stop) {
                if (outpos) *outpos = (i + consumed - 1) * us;
                return (int64_t)(i * us);
            }
            if (pass == 1) vkc_put_unit(buffer, o, val, wide, swapped);
            o++;
            i += consumed;
        }
        // No stop character found: both the return value and outpos are the full length.
        if (pass == 0 && stop != 0) {
            if (outpos) *outpos = len;
            return (int64_t)len;
        }
        if (pass == 1) {
            /* Terminate when the text shrank; an unchanged text keeps the
             * caller's own terminator (there may be no room for one). */
            if (o < nunits) vkc_put_unit(buffer, o, 0, wide, swapped);
            return (int64_t)(o * us);
        }
    }
    return -1;
}

/* ===================================================================== */
/* Base64, hexadecimal pairs and numbers                                   */
/* ===================================================================== */

static int vkc_b64val(unsigned char c)
{
    // Maps the standard Base64 alphabet to 0 to 63; any other byte, '=' included, gives -1.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

size_t vkc_decode_base64(vkc_core *core, const char *text, size_t n, unsigned char **out)
{
    /* n/4*3 bytes for the full groups, up to 2 for a final partial group. */
    size_t size = vkc_str_add(core, n / 4 * 3, 3, "zorv_vkc_decode_base64");
    unsigned char *d = (unsigned char *)vkc_calloc(core, size, "zorv_vkc_decode_base64");
    size_t o = 0;
    unsigned acc = 0;
    int have = 0;
    for (size_t i = 0; i < n; i++) {
        int v = vkc_b64val((unsigned char)text[i]);
        // Bytes outside the alphabet, such as '=', line breaks or blanks, are skipped without
        // error.
        if (v < 0) continue;
        acc = (acc << 6) | (unsigned)v;
        if (++have == 4) {
            d[o++] = (unsigned char)(acc >> 16);
            d[o++] = (unsigned char)(acc >> 8);
            d[o++] = (unsigned char)acc;
            acc = 0;
            have = 0;
        }
    }
    // Two leftover characters give one byte: "QQ==" leaves acc = 16 * 64 + 16 = 1040, and 1040 >>
    // 4 = 65. Three leftovers give two bytes; a single leftover is dropped.
    if (have == 2) {
        d[o++] = (unsigned char)(acc >> 4);
    } else if (have == 3) {
        d[o++] = (unsigned char)(acc >> 10);
        d[o++] = (unsigned char)(acc >> 2);
    }
    *out = d;
    return o;
}

int vkc_hex2bin_a(const char *text, int i)
{
    // text[0] is the high digit and text[i] the low one; i < 0 returns the single digit. Any bad
    // digit returns 0, the same as "00".
    int h = vkc_hexval((unsigned char)text[0]);
    if (h < 0) return 0;
    if (i < 0) return h;
    int l = vkc_hexval((unsigned char)text[i]);
    if (l < 0) return 0;
    return h * 16 + l;
}

int vkc_str2integer(const char *text, int flags, void *out)
{
    // Flag 2 selects 8 bits, flag 4 16 bits, otherwise 32; flag 1 is unsigned and rejects '-'.
    // Flag 0x10 forces hex, 0x20 disables the '<', 'x' and '0x' prefixes, and 0x40 selects octal.
    int width = (flags & 0x2) ? 8 : (flags & 0x4) ? 16 : 32;
    // The output is zeroed first, so it reads 0 after any failure.
    if (out) {
        if (width == 8) *(uint8_t *)out = 0;
        else if (width == 16) *(uint16_t *)out = 0;
        else *(uint32_t *)out = 0;
    }
    if (text == NULL) return 0;
    const char *p = text;
    int neg = 0;
    if (*p == '+') {
        p++;
    } else if (*p == '-') {
        if (flags & 0x1) return 0;
        neg = 1;
        p++;
    }
    if (*p == 0) return 0;
    int hex = (flags & 0x10) != 0, angle = 0;
    if (!(flags & 0x20)) {
        if (*p == '<') {
            angle = 1;
            hex = 1;
            p++;
        } else if (*p == 'x' || *p == 'X') {
            hex = 1;
            p++;
        } else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            hex = 1;
            p += 2;
        }
        if (*p == 0) return 0;
    }
    double v = 0;
    int ndigits = 0;
    if (hex) {
        int h;
        while ((h = vkc_hexval((unsigned char)*p)) >= 0) {
            v = v * 16 + h;
            p++;
            ndigits++;
        }
        // The '<' prefix needs a closing '>': "<7F>" is 127.
        if (angle) {
            if (*p != '>') return 0;
            p++;
        }
    } else if (flags & 0x40) {
        while (*p >= '0' && *p <= '7') {
            v = v * 8 + (*p - '0');
            p++;
            ndigits++;
        }
    } else {
        while (vkc_isdigit(*p)) {
            v = v * 10 + (*p - '0');
            p++;
            ndigits++;
        }
    }
    // Trailing characters or no digits at all fail the whole parse.
    if (ndigits == 0 || *p != 0) return 0;
    if (neg) v = -v;
    // Digits are summed in a double and checked against the width's range before storing: "200"
    // fails with flag 2 alone and succeeds with flags 2 and 1.
    double max;
    if (flags & 0x1)
        max = width == 8 ? 255.0 : width == 16 ? 65535.0 : 4294967295.0;
    else
        max = width == 8 ? 127.0 : width == 16 ? 32767.0 : 2147483647.0;
    double min = (flags & 0x1) ? 0.0 : -max;
    if (v < min || v > max) return 0;
    if (out) {
        if (width == 8) {
            if (flags & 0x1) *(uint8_t *)out = (uint8_t)v;
            else *(int8_t *)out = (int8_t)v;
        } else if (width == 16) {
            if (flags & 0x1) *(uint16_t *)out = (uint16_t)v;
            else *(int16_t *)out = (int16_t)v;
        } else {
            if (flags & 0x1) *(uint32_t *)out = (uint32_t)v;
            else *(int32_t *)out = (int32_t)v;
        }
    }
    return 1;
}

int vkc_str2integer_ext(vkc_core *core, const char *text, size_t n, int copyflags, int flags,
                        void *out)
{
    if (text == NULL) return vkc_str2integer(NULL, flags, out);
    // The text is copied with the temporary flag cleared, because the copy is released with
    // vkc_free.
    char *copy = vkc_strdup_ext_internal(core, text, n, copyflags & ~VKC_STRDUP_TMP);
    int r = vkc_str2integer(copy, flags, out);
    vkc_free(core, copy);
    return r;
}

static locale_t vkc_c_locale;
static pthread_once_t vkc_c_locale_once = PTHREAD_ONCE_INIT;
// A "C" numeric locale created once per process, so '.' is the decimal point whatever the process
// locale; the result is (locale_t)0 if newlocale fails.
static void vkc_make_c_locale(void) { vkc_c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0); }

locale_t vkc_c_numeric_locale(void)
{
    pthread_once(&vkc_c_locale_once, vkc_make_c_locale);
    return vkc_c_locale;
}

// Accepts an optional sign, digits, '.' or ',' as the decimal separator and an optional exponent;
// no blanks are allowed anywhere. "1,5" gives 1.5, while "1." and "." fail.
int vkc_str2double(const char *text, double *out)
{
    if (out) *out = 0;
    if (text == NULL) return 0;
    const char *p = text;
    int neg = 0;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        p++;
        if (*p == 0) return 0;
    }
    const char *ibeg = p;
    while (vkc_isdigit(*p)) p++;
    size_t nint = (size_t)(p - ibeg);
    const char *fbeg = p, *fend = p;
    if (*p == '.' || *p == ',') {
        p++;
        fbeg = p;
        while (vkc_isdigit(*p)) p++;
        fend = p;
        if (fend == fbeg) return 0;
    }
    size_t nfrac = (size_t)(fend - fbeg);
    if (nint + nfrac == 0) return 0;
    int haveexp = 0;
    long exp = 0;
    if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == 0) {
            exp = 1; /* a bare "e" at the end multiplies by 10 */
            haveexp = 2;
        } else {
            int eneg = 0;
            if (*p == '+' || *p == '-') {
                eneg = *p == '-';
                p++;
            }
            const char *ebeg = p;
            while (vkc_isdigit(*p)) {
                // Exponent digits are still consumed once the value reaches 100000, but they no
                // longer enlarge it.
                if (exp < 100000) exp = exp * 10 + (*p - '0');
                p++;
            }
            if (p == ebeg || *p != 0) return 0;
            if (eneg) exp = -exp;
            haveexp = 1;
        }
    } else if (*p != 0) {
        return 0;
    }
    /* Build the canonical text and let the C library round it. */
    char tmp[512];
    double v;
    // Short mantissas are rebuilt as "int.frac" text and rounded by strtod under the C locale;
    // longer ones are summed digit by digit.
    if (nint + nfrac + 32 < sizeof tmp) {
        size_t k = 0;
        if (nint) memcpy(tmp, ibeg, nint);
        k = nint;
        if (nint == 0) tmp[k++] = '0';
        if (nfrac) {
            tmp[k++] = '.';
            memcpy(tmp + k, fbeg, nfrac);
            k += nfrac;
        }
        tmp[k] = 0;
        locale_t c = vkc_c_numeric_locale();
        // strtod is the fallback when the "C" locale could not be created.
        v = c != (locale_t)0 ? strtod_l(tmp, NULL, c) : strtod(tmp, NULL);
    } else {
        v = 0;
        for (const char *q = ibeg; q < ibeg + nint; q++) v = v * 10 + (*q - '0');
        double scale = 0.1;
        for (const char *q = fbeg; q < fend; q++, scale /= 10) v += (*q - '0') * scale;
    }
    if (haveexp == 1) {
        double l = log10(v);
        double absexp = (double)(exp < 0 ? -exp : exp);
        if (!(fabs(l + absexp) <= 300.0)) return 0;
        v *= pow(10.0, (double)exp);
    } else if (haveexp == 2) {
        v *= 10.0;
    }
    if (neg) v = -v;
    if (out) *out = v;
    return 1;
}

int vkc_str2double_ext(vkc_core *core, const char *text, size_t n, int copyflags, double *out)
{
    if (text == NULL) return vkc_str2double(NULL, out);
    char *copy = vkc_strdup_ext_internal(core, text, n, copyflags & ~VKC_STRDUP_TMP);
    int r = vkc_str2double(copy, out);
    vkc_free(core, copy);
    return r;
}

/* ===================================================================== */
/* Readable printing                                                       */
/* ===================================================================== */

int vkc_logg_isprint(int c) { return (c >= 32 && c <= 126) || c >= 160; }

static const char vkc_digits[] = "0123456789ABCDEF";

static size_t vkc_put_octal(char *d, unsigned c)
{
    d[0] = '\\';
    // The top octal digit keeps two bits, so 0 to 255 print as \000 to \377.
    d[1] = (char)('0' + ((c >> 6) & 3));
    d[2] = (char)('0' + ((c >> 3) & 7));
    d[3] = (char)('0' + (c & 7));
    return 4;
}

static size_t vkc_put_hex2(char *d, unsigned c)
{
    d[0] = '\\';
    d[1] = 'x';
    d[2] = vkc_digits[(c >> 4) & 15];
    d[3] = vkc_digits[c & 15];
    return 4;
}

static size_t vkc_put_u4(char *d, unsigned c)
{
    d[0] = '\\';
    d[1] = 'u';
    d[2] = vkc_digits[(c >> 12) & 15];
    d[3] = vkc_digits[(c >> 8) & 15];
    d[4] = vkc_digits[(c >> 4) & 15];
    d[5] = vkc_digits[c & 15];
    return 6;
}

static size_t vkc_put_readable(char *d, unsigned c, int nulblank)
{
    // nulblank shows a zero byte as a blank instead of \000.
    if (c == 0 && nulblank) {
        d[0] = ' ';
        return 1;
    }
    // Control bytes, 127 and 128 to 159 are written in octal; quote and backslash get a backslash
    // before them. An item never takes more than 4 bytes.
    if (c < 32 || c == 127 || (c >= 128 && c < 160)) return vkc_put_octal(d, c);
    if (c == '"' || c == '\\') {
        d[0] = '\\';
        d[1] = (char)c;
        return 2;
    }
    d[0] = (char)c;
    return 1;
}

char *vkc_strprint(vkc_core *core, const char *text, size_t n, int64_t limit, int format)
{
    // n = 0 means "measure with strlen"; NULL or empty text gives an empty temporary string.
    if (text != NULL && n == 0) n = strlen(text);
    if (text == NULL || n == 0) {
        char *e = (char *)vkc_malloc_tmp(core, 1, NULL, NULL, "zorv_vkc_strprint");
        e[0] = 0;
        return e;
    }
    // The Java form reads 16-bit host-order units only when n is even; with odd n it prints byte
    // by byte in the readable form.
    int java = format == VKC_STRFORM_JAVA && n % 2 == 0;
    size_t items = java ? n / 2 : n;
    int cut = limit > 0 && (uint64_t)limit < items;
    if (cut) items = (size_t)limit;
    size_t bytes = vkc_str_add(core, vkc_str_mul(core, items, 6, "zorv_vkc_strprint"), 3 * 6 + 1,
                               "zorv_vkc_strprint");
    char *d = (char *)vkc_malloc_tmp(core, bytes, NULL, NULL, "zorv_vkc_strprint");
    size_t k = 0;
    const unsigned char *u = (const unsigned char *)text;
    for (size_t i = 0; i < items; i++) {
        switch (format) {
        case VKC_STRFORM_OCTAL: k += vkc_put_octal(d + k, u[i]); break;
        case VKC_STRFORM_HEX: k += vkc_put_hex2(d + k, u[i]); break;
        case VKC_STRFORM_CPP:
            if (vkc_isprint(u[i]))
                k += vkc_put_readable(d + k, u[i], 0);
            else
                k += vkc_put_u4(d + k, u[i]);
            break;
        case VKC_STRFORM_JAVA:
            if (java) {
                uint16_t unit;
                memcpy(&unit, text + 2 * i, 2);
                k += vkc_put_u4(d + k, unit);
                break;
            }
            k += vkc_put_readable(d + k, u[i], 0);
            break;
        case VKC_STRFORM_READABLE0: k += vkc_put_readable(d + k, u[i], 1); break;
        default: k += vkc_put_readable(d + k, u[i], 0); break;
        }
    }
    if (cut) {
        // A cut adds three dots, written in the same escape form as the items for the octal, hex
        // and Java outputs.
        for (int i = 0; i < 3; i++) {
            if (format == VKC_STRFORM_OCTAL) k += vkc_put_octal(d + k, '.');
            else if (format == VKC_STRFORM_HEX) k += vkc_put_hex2(d + k, '.');
            else if (java) k += vkc_put_u4(d + k, '.');
            else d[k++] = '.';
        }
    }
    d[k] = 0;
    return d;
}

/* Length of the legal UTF-8 prefix of n bytes; n when all is legal. */
static size_t vkc_utf8_legal_prefix(const unsigned char *s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        size_t len;
        unsigned min;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            min = 0x10000;
        } else {
            return i;
        }
        // A sequence cut off by the end of the buffer ends the legal prefix.
        if (i + len > n) return i;
        // Keeps the payload bits of the lead byte: the mask is 0x1F for 2 bytes, 0x0F for 3 and
        // 0x07 for 4.
        unsigned cp = c & (0xFF >> (len + 1));
        for (size_t j = 1; j < len; j++) {
            if ((s[i + j] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (s[i + j] & 0x3F);
        }
        // Surrogate code points and values above 0x10FFFF are refused as well.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return n;
}

char *vkc_strprintf_build_utf8_string(vkc_core *core, const char *text, size_t n, int64_t limit)
{
    if (text == NULL) n = 0;
    else if (n == 0) n = strlen(text);
    size_t take = n;
    // A limit cuts the copy to that many bytes, then backs up so that no UTF-8 sequence is split.
    // text[take] exists because take < n.
    int cut = limit > 0 && (uint64_t)limit < n;
    if (cut) {
        take = (size_t)limit;
        /* Do not split a UTF-8 sequence. */
        while (take > 0 && ((unsigned char)text[take] & 0xC0) == 0x80) take--;
    }
    // The 4 extra bytes hold the three dots and the terminator.
    size_t bytes = vkc_str_add(core, take, 4, "zorv_vkc_strprintf_build_utf8_string");
    char *d = (char *)vkc_malloc_tmp(core, bytes, NULL, NULL, "zorv_vkc_strprintf_build_utf8_string");
    if (take) memcpy(d, text, take);
    if (cut) memcpy(d + take, "...", 3);
    d[take + (cut ? 3 : 0)] = 0;
    return d;
}

size_t vkc_utf16_units_to_utf8(const char *units, size_t n, char *dst)
{
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        uint16_t u;
        memcpy(&u, units + 2 * i, 2);
        uint32_t cp = u;
        // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. An unpaired surrogate returns (size_t)-1.
        if (u >= 0xD800 && u <= 0xDBFF) {
            uint16_t lo;
            if (i + 1 >= n) return (size_t)-1;
            memcpy(&lo, units + 2 * (i + 1), 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return (size_t)-1;
            cp = 0x10000 + (((uint32_t)u - 0xD800) << 10) + (lo - 0xDC00);
            i++;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return (size_t)-1;
        }
        // At most 3 output bytes per input unit, since a pair of units gives 4 bytes; dst needs 3n
        // + 1 bytes including the terminator.
        if (cp < 0x80) {
            dst[k++] = (char)cp;
        } else if (cp < 0x800) {
            dst[k++] = (char)(0xC0 | (cp >> 6));
            dst[k++] = (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            dst[k++] = (char)(0xE0 | (cp >> 12));
            dst[k++] = (char)(0x80 | ((cp >> 6) & 0x3F));
            dst[k++] = (char)(0x80 | (cp & 0x3F));
        } else {
            dst[k++] = (char)(0xF0 | (cp >> 18));
            dst[k++] = (char)(0x80 | ((cp >> 12) & 0x3F));
            dst[k++] = (char)(0x80 | ((cp >> 6) & 0x3F));
            dst[k++] = (char)(0x80 | (cp & 0x3F));
        }
    }
    dst[k] = 0;
    return k;
}

/* Host-order UTF-16 to UTF-8 for the log; NULL when the text is not legal
 * UTF-16.  Result in temporary memory. */
static char *vkc_strprint_utf16_to_utf8(vkc_core *core, const char *text, size_t n, size_t *outlen)
{
    // An odd byte count cannot be UTF-16 and returns NULL.
    if (n % 2 != 0) return NULL;
    size_t units = n / 2;
    size_t bytes = vkc_str_add(core, vkc_str_mul(core, units, 3, "zorv_vkc_strprint_utf8"), 1,
                               "zorv_vkc_strprint_utf8");
    char *d = (char *)vkc_malloc_tmp(core, bytes, NULL, NULL, "zorv_vkc_strprint_utf8");
    size_t k = vkc_utf16_units_to_utf8(text, units, d);
    if (k == (size_t)-1) {
        vkc_free_tmp(core, d);
        return NULL;
    }
    *outlen = k;
    return d;
}

char *vkc_strprint_utf8(vkc_core *core, const char *text, size_t n, int64_t limit, int format)
{
    // Any format other than UTF-8 goes to the escape printer unchanged.
    if (format != VKC_STRFORM_UTF8 || text == NULL) return vkc_strprint(core, text, n, limit, format);
    size_t len = n ? n : strlen(text);
    // With utf8api set, fully legal UTF-8 text is copied as it is, cut at the limit.
    if (core->utf8api && vkc_utf8_legal_prefix((const unsigned char *)text, len) == len)
        return vkc_strprintf_build_utf8_string(core, text, len, limit);
    if (core->unicaplang) {
        // With unicaplang set, an explicit byte count means host-order UTF-16; a measured text is
        // used directly only if it is legal UTF-8.
        if (n != 0) {
            size_t ulen = 0;
            char *u8 = vkc_strprint_utf16_to_utf8(core, text, n, &ulen);
            if (u8) {
                char *r = vkc_strprintf_build_utf8_string(core, u8, ulen, limit);
                vkc_free_tmp(core, u8);
                return r;
            }
        } else if (vkc_utf8_legal_prefix((const unsigned char *)text, len) == len) {
            return vkc_strprintf_build_utf8_string(core, text, len, limit);
        }
    }
    // Text that fits none of the cases falls back to the escape printer.
    return vkc_strprint(core, text, n, limit, format);
}
