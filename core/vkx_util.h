/* Numbers, time and dates, environment access, bit arrays, byte order,
 * checked arithmetic, sorting, lookups, keyed hashes, random numbers and
 * named trees (vkx_util.cpp), plus the polling side of the interrupt records
 * (vkx_intr.cpp; the records themselves are declared in vkx_core.h). */
#ifndef VKX_UTIL_H
#define VKX_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include "vkx_core.h"

/* ---- numbers and string arguments ---- */
int vkc_isfinite(double x);
void vkc_check_number_limits(vkc_core *core, const char *name, double x, double min, double max);
void vkc_check_number(vkc_core *core, const char *name, double x);
void vkc_check_number_zero(vkc_core *core, const char *name, double x);
/* Length of an API string argument: a null text becomes "", length 0 means
 * strlen, a lone UTF-8 or UTF-16 byte order mark counts as empty; a negative
 * length or one above maximum raises 1117. */
int vkc_check_text_length(vkc_core *core, const char **text, int length, int maximum);
/* Raises number; parameters whose mask bit is set (0x1 p1 .. 0x8 p4) are
 * formatted with %a first. */
[[noreturn]] void vkc_ascii_error(vkc_core *core, int number, int mask, const char *p1,
                                  const char *p2, const char *p3, const char *p4);

/* ---- time and dates ---- */
/* Broken-down time; gmtoff is the offset of local time from UTC in minutes,
 * positive east of Greenwich. */
typedef struct vkc_tm_s {
    int32_t sec;
    int32_t min;
    int32_t hour;
    int32_t mday;   /* 1-31 */
    int32_t wday;   /* 0 Sunday */
    int32_t mon;    /* 0-11 */
    int32_t year;   /* years since 1900 */
    int32_t gmtoff; /* minutes */
} vkc_tm;

#define VKC_PDFDATE_SIZE 51

/* Seconds since the epoch. */
int64_t vkc_get_time(void);
/* The wall-clock time into t (zero on failure); 0, or the clock's failure code. */
int vkc_timespec_get(vkc_timespec *t);
/* Orders two times (-1, 0, 1). */
int vkc_timespec_cmp(const vkc_timespec *a, const vkc_timespec *b);
/* r = a + b and r = a - b, normalised; return r. */
vkc_timespec *vkc_timespec_add(vkc_timespec *r, const vkc_timespec *a, const vkc_timespec *b);
vkc_timespec *vkc_timespec_diff(vkc_timespec *r, const vkc_timespec *a, const vkc_timespec *b);
/* The time 0. */
vkc_timespec vkc_timespec_zero(void);
/* The local time now (the epoch's when the clock fails: then 0, else 1). */
int vkc_localtime(vkc_tm *t);
/* The local time of time with its offset in minutes; returns 1. */
int vkc_localtime_from_time_t(time_t time, vkc_tm *t);
/* PDF date of t into a buffer of VKC_PDFDATE_SIZE bytes; returns its length. */
int vkc_get_pdf_date(vkc_core *core, const vkc_tm *t, char *buffer);
/* PDF date of the current local time, or of the fixed time
 * 2018-03-13 12:00:00 UTC when fixed is non-zero (callers pass core->kqzrun).
 * flags is reserved and ignored.  Returns 1 when the time is valid. */
int vkc_get_timestr(vkc_core *core, char *buffer, int fixed, int flags = 0);
int vkc_check_pdf_date(vkc_core *core, const char *text);

/* ---- environment and language codes ---- */
/* Value of an environment variable as temporary memory (two NUL bytes at the
 * end), or NULL when unset or empty; a found value is logged (filesearch). */
char *vkc_getenv(vkc_core *core, const char *name);
char *vkc_getenv_filename(vkc_core *core, const char *name);
int vkc_check_lang_code(vkc_core *core, const char *code, int required);

/* ---- bit arrays: bit i is bit (i mod 8), least significant first, of
 * byte i / 8; freed with vkc_free ---- */
typedef unsigned char vkc_bitarr;
vkc_bitarr *vkc_bitarr_new(vkc_core *core, size_t n);
void vkc_setbit(vkc_bitarr *b, size_t i);
void vkc_delbit(vkc_bitarr *b, size_t i);
int vkc_getbit(const vkc_bitarr *b, size_t i);
void vkc_setbit_l2r(vkc_bitarr *b, size_t i);
void vkc_setbit_text(vkc_bitarr *b, const void *text, size_t n, unsigned max, int unit);
void vkc_and_bitarrs(vkc_bitarr *a, const vkc_bitarr *b, size_t n);
void vkc_or_bitarrs(vkc_bitarr *a, const vkc_bitarr *b, size_t n);
void vkc_purge_bitarr(vkc_bitarr *b, size_t n);

/* ---- byte order (no alignment needed) ---- */
int16_t vkc_get_le_short(const void *p);
int16_t vkc_get_be_short(const void *p);
uint16_t vkc_get_le_ushort(const void *p);
uint16_t vkc_get_be_ushort(const void *p);
uint32_t vkc_get_le_ulong3(const void *p);
uint32_t vkc_get_be_ulong3(const void *p);
int32_t vkc_get_le_long(const void *p);
int32_t vkc_get_be_long(const void *p);
uint32_t vkc_get_le_ulong(const void *p);
uint32_t vkc_get_be_ulong(const void *p);
uint32_t vkc_htonl(uint32_t x);

/* ---- checked arithmetic: on wraparound the check functions log (class
 * other, level 3), call the callback with the caller's expression text and
 * data (it normally raises) and give 0 ---- */
typedef void (*vkc_overflow_cb)(vkc_core *core, const char *text, void *data);
int vkc_add_ok_uint(uint32_t a, uint32_t b);
int vkc_mult_ok_uint(uint32_t a, uint32_t b);
int vkc_mult_ok_size_t(size_t a, size_t b);
uint32_t vkc_check_add_ok_uint(vkc_core *core, uint32_t a, uint32_t b, const char *text,
                               vkc_overflow_cb callback, void *data);
size_t vkc_check_mult_ok_size_t(vkc_core *core, size_t a, size_t b, const char *text,
                                vkc_overflow_cb callback, void *data);
int vkc_product_mod_char_bit_zero(size_t a, size_t b);
size_t vkc_mult_and_div_by_char_bit(vkc_core *core, size_t a, size_t b, const char *text,
                                    vkc_overflow_cb callback, void *data);
size_t vkc_mult_and_div_by_char_bit_round_up(vkc_core *core, size_t a, size_t b, const char *text,
                                             vkc_overflow_cb callback, void *data);
uint32_t vkc_uipow(uint32_t base, uint32_t exp);
double vkc_clamp_scalar(double x, double lo, double hi);
uint32_t vkc_clamp_uint(uint32_t x, uint32_t lo, uint32_t hi);
double vkc_a_plus_b_times_c(double a, double b, double c);

/* ---- bit stream, most significant bit first ---- */
typedef struct vkc_bitstream_s {
    const unsigned char *data;
    uint32_t pos;    /* current bit */
    uint32_t length; /* in bits */
} vkc_bitstream;
int vkc_bitstream_init(vkc_bitstream *s, const void *data, size_t n);
int vkc_bitstream_get_bits(vkc_bitstream *s, uint32_t k, uint32_t *out);
int vkc_bitstream_skip_bits(vkc_bitstream *s, uint32_t k);
void vkc_bitstream_rewind(vkc_bitstream *s);

/* ---- sorting and lookups ---- */
typedef int (*vkc_compare_fn)(const void *a, const void *b);
typedef int (*vkc_compare_sc_fn)(const void *a, const void *b, void *context);
void vkc_qsort(void *base, size_t n, size_t size, vkc_compare_fn compare);
/* Keeps equal elements in their initial order; elements of at most 2000
 * bytes. */
void vkc_qsort_sc(vkc_core *core, void *base, size_t n, size_t size, vkc_compare_sc_fn compare,
                  void *context);
int vkc_name2idx(const char *const *names, int n, const char *name);
void *vkc_lfind(const void *key, const void *base, size_t *n, size_t size,
                vkc_compare_fn compare);

/* ---- keyed hashes ----
 * Tables keyed by values an input chooses (object numbers, names, places)
 * hash them under a key drawn once per process from the operating
 * system's random source, so no input can choose keys that share slots:
 * SipHash-1-3 of bytes, and of an integer as of its 8 bytes in
 * little-endian order.  A hash differs from process to process: nothing a
 * library object writes or answers may depend on it (nor on the order of
 * a table's slots). */
uint64_t vkc_hash_bytes(const void *data, size_t n);
uint64_t vkc_hash_u64(uint64_t x);
/* The same hash of bytes given in pieces: begin, add each piece, end (the
 * hash of the bytes added so far; the state may go on). */
typedef struct vkc_hash_state_s {
    uint64_t v0, v1, v2, v3;
    uint64_t tail; /* the bytes of an unfinished word */
    uint64_t len;  /* bytes added */
} vkc_hash_state;
void vkc_hash_begin(vkc_hash_state *st);
void vkc_hash_add(vkc_hash_state *st, const void *data, size_t n);
uint64_t vkc_hash_end(const vkc_hash_state *st);
/* SipHash-1-3 of n bytes under the key (k0, k1): the first 8 key bytes in
 * little-endian order, then the last 8. */
uint64_t vkc_siphash13(uint64_t k0, uint64_t k1, const void *data, size_t n);

/* ---- random numbers (the cryptographic library's generator) ---- */
uint32_t vkc_rand(vkc_core *core);
void vkc_srand(vkc_core *core, uint32_t seed);
int vkc_rand_initialized(void);

/* ---- named trees addressed by dot-separated paths ---- */
typedef struct vkc_treebranch_s vkc_treebranch;
struct vkc_treebranch_s {
    char *name;
    void *data;             /* owned by the branch */
    int capacity;           /* 0 for a leaf */
    int count;
    vkc_treebranch **kids;
    vkc_treebranch *parent;
};
#define VKC_TREE_COPYDATA 1
#define VKC_TREE_LEAF 2
vkc_treebranch *vkc_init_tree(vkc_core *core);
/* errcode: 0 ok, 1 path element not found, 2 name exists, 3 parent is a
 * leaf; name receives the offending element (temporary memory). */
vkc_treebranch *vkc_create_treebranch(vkc_core *core, vkc_treebranch *parent, const char *path,
                                      void *data, int flags, size_t size, int *errcode,
                                      char **name);
void vkc_deactivate_name_treebranch(vkc_core *core, vkc_treebranch *branch);
const char *vkc_get_name_treebranch(const vkc_treebranch *branch);
vkc_treebranch *vkc_get_parent_treebranch(const vkc_treebranch *branch);
void *vkc_get_data_treebranch(const vkc_treebranch *branch);
vkc_treebranch **vkc_get_kids_treebranch(const vkc_treebranch *branch, int *count);
void vkc_cleanup_treebranch(vkc_core *core, vkc_treebranch *branch);

/* ---- interrupt polling (vkx_intr.cpp) ---- */
typedef struct vkc_resopt_s vkc_resopt;
void vkc_intr_set_callbacks(vkc_intr *rec, vkc_intr_callback callback, vkc_intr_handler handler,
                            void *userdata);
void vkc_intr_set_doc(vkc_intr *rec, int document);
void vkc_intr_set_page(vkc_intr *rec, int page);
void vkc_intr_run_callback(vkc_core *core, vkc_intr *rec, void *arg, int reason);
void vkc_intr_do_callback(vkc_core *core, vkc_intr *rec, void *arg, int reason);
void vkc_intr_run_callback_forced(vkc_core *core, vkc_intr *rec, void *arg, int reason);
int vkc_intr_timelimit_cb(void *tl);
/* Reads the options timeout (seconds; below 1 removes the time limit) and
 * inputcallbackperiod (polls skipped, in thousands) of a parsed list. */
void vkc_intr_set_opts(vkc_core *core, vkc_resopt *list, vkc_intr_handler handler, void *userdata);
/* Raises the interruption error that fits the record and reason: 1087/1089
 * for reason 6 (time limit), 1083/1085 otherwise. */
[[noreturn]] void vkc_intr_default_handler(vkc_core *core, vkc_intr *rec, int reason);

#endif
