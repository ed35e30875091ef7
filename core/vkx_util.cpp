/* Utilities of the core: numbers and API string arguments, time and PDF
 * dates, environment access, language codes, bit arrays, byte order,
 * checked arithmetic, bit streams, sorting, lookups, random numbers, keyed
 * hashes and named trees.  Owns the process's hash key.  Calls the core
 * spine (errors, memory), the printf engine, the logging unit (vkx_logg),
 * the file-name conversion and the operating system's random source. */
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include <openssl/rand.h>

#include "vkc.h"

#define VKC_UNIT "vkx_util"

/* ======================================================================
 * Numbers and API string arguments
 * ====================================================================== */

int vkc_isfinite(double x)
{
    return !isnan(x) && !isinf(x);
}

// Checks run in this order: a non-finite value is reported as 1111, then a magnitude above 1e18 as
// 1113, and only then the caller's limits as 1107 or 1109. Each report carries the value formatted
// with fifteen decimals. For example, with max 5 the value 2e18 meets the magnitude check first.
void vkc_check_number_limits(vkc_core *core, const char *name, double x, double min, double max)
{
    if (!vkc_isfinite(x)) vkc_error(core, 1111, name, NULL, NULL, NULL);
    if (fabs(x) > 1e18) vkc_error(core, 1113, name, vkc_errprintf(core, "%15.15f", x), NULL, NULL);
    if (x < min)
        vkc_error(core, 1107, name, vkc_errprintf(core, "%15.15f", x), vkc_errprintf(core, "%f", min),
                  NULL);
    if (x > max)
        vkc_error(core, 1109, name, vkc_errprintf(core, "%15.15f", x), vkc_errprintf(core, "%f", max),
                  NULL);
}

void vkc_check_number(vkc_core *core, const char *name, double x)
{
    // The limits equal the magnitude bound, so for this caller only the finiteness and magnitude
    // checks can report.
    vkc_check_number_limits(core, name, x, -1e18, 1e18);
}

void vkc_check_number_zero(vkc_core *core, const char *name, double x)
{
    vkc_check_number(core, name, x);
    // After the general checks, any value closer to zero than 1e-6 counts as zero and is reported
    // as 1101, for example 5e-7.
    if (fabs(x) < 1e-6) vkc_error(core, 1101, name, vkc_errprintf(core, "%15.15f", x), NULL, NULL);
}

// Returns the usable byte length of *text. NULL becomes "" with length 0. Length 0 means a C
// string measured with strlen. A text that is nothing but a byte-order mark (EF BB BF, FE FF or FF
// FE) also yields 0, while *text keeps pointing at the mark. For example, "\xEF\xBB\xBF" passed
// with length 0 measures 3 bytes and returns 0.
int vkc_check_text_length(vkc_core *core, const char **text, int length, int maximum)
{
    if (*text == NULL) {
        *text = "";
        return 0;
    }
    if (length == 0) {
        size_t n = strlen(*text);
        // The INT_MAX test keeps the cast to int from truncating a very long string, even when
        // maximum is near INT_MAX.
        if (n > (size_t) maximum || n > (size_t) INT_MAX)
            vkc_error(core, 1117, vkc_errprintf(core, "%zu", n), vkc_errprintf(core, "%d", maximum),
                      NULL, NULL);
        length = (int) n;
    }
    // An explicit negative length is refused here with the same error, 1117, as a length that is
    // too long.
    if (length < 0 || length > maximum)
        vkc_error(core, 1117, vkc_errprintf(core, "%d", length), vkc_errprintf(core, "%d", maximum),
                  NULL, NULL);
    const unsigned char *t = (const unsigned char *) *text;
    // Only an exact match of the whole text counts: a mark followed by other characters keeps its
    // full length.
    if (length == 3 && t[0] == 0xEF && t[1] == 0xBB && t[2] == 0xBF) return 0;
    if (length == 2 && ((t[0] == 0xFE && t[1] == 0xFF) || (t[0] == 0xFF && t[1] == 0xFE))) return 0;
    return length;
}

// Each mask bit selects one parameter: 0x1 selects p1, 0x2 p2, 0x4 p3 and 0x8 p4. A selected
// parameter is reformatted with the printf engine's %a conversion before the error is recorded.
// For example, mask 0x5 converts p1 and p3. NULL parameters are passed on untouched.
void vkc_ascii_error(vkc_core *core, int number, int mask, const char *p1, const char *p2,
                     const char *p3, const char *p4)
{
    if ((mask & 0x1) && p1 != NULL) p1 = vkc_errprintf(core, "%a", p1);
    if ((mask & 0x2) && p2 != NULL) p2 = vkc_errprintf(core, "%a", p2);
    if ((mask & 0x4) && p3 != NULL) p3 = vkc_errprintf(core, "%a", p3);
    if ((mask & 0x8) && p4 != NULL) p4 = vkc_errprintf(core, "%a", p4);
    vkc_error(core, number, p1, p2, p3, p4);
}

/* ======================================================================
 * Time and dates
 * ====================================================================== */

int64_t vkc_get_time(void)
{
    return (int64_t) time(NULL);
}

// Fills t with wall-clock time. On failure both fields become zero and the nonzero result of
// clock_gettime is returned, so callers must test the result rather than t.
int vkc_timespec_get(vkc_timespec *t)
{
    struct timespec ts;
    int rc = clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0) {
        t->sec = (int64_t) ts.tv_sec;
        t->nsec = (int64_t) ts.tv_nsec;
    } else {
        t->sec = 0;
        t->nsec = 0;
    }
    return rc;
}

// Seconds decide first and nanoseconds break ties; the result is always -1, 0 or 1.
int vkc_timespec_cmp(const vkc_timespec *a, const vkc_timespec *b)
{
    if (a->sec != b->sec) return a->sec < b->sec ? -1 : 1;
    if (a->nsec != b->nsec) return a->nsec < b->nsec ? -1 : 1;
    return 0;
}

// Expects both nsec fields in 0..999999999, so their sum is at most 1999999998 and one carry is
// enough. For example, 0.7 s + 0.6 s gives nsec 1300000000, which becomes 300000000 with one
// second carried. r may be a or b because all reads happen before the writes.
vkc_timespec *vkc_timespec_add(vkc_timespec *r, const vkc_timespec *a, const vkc_timespec *b)
{
    int64_t sec = a->sec + b->sec;
    int64_t nsec = a->nsec + b->nsec;
    if (nsec > 999999999) {
        nsec -= 1000000000;
        sec++;
    }
    r->sec = sec;
    r->nsec = nsec;
    return r;
}

// Borrows one second when the nanoseconds go negative. For example, {5, 100} - {3, 200} gives nsec
// -100, which becomes 999999900 with sec 1. A negative difference keeps nsec in range and puts the
// sign in sec.
vkc_timespec *vkc_timespec_diff(vkc_timespec *r, const vkc_timespec *a, const vkc_timespec *b)
{
    int64_t sec = a->sec - b->sec;
    int64_t nsec = a->nsec - b->nsec;
    if (nsec < 0) {
        nsec += 1000000000;
        sec--;
    }
    r->sec = sec;
    r->nsec = nsec;
    return r;
}

vkc_timespec vkc_timespec_zero(void)
{
    vkc_timespec z = {0, 0};
    return z;
}

/* The offset comes from the C library's own record of the local time
 * (tm_gmtoff), rounded half away from zero to minutes; localtime_r keeps
 * several contexts in several threads apart. */
int vkc_localtime_from_time_t(time_t tt, vkc_tm *t)
{
    struct tm lt;
    memset(&lt, 0, sizeof lt);
    // If the time cannot be converted, the epoch is used instead. If even that fails, every field
    // stays zero, and the function still returns 1.
    if (localtime_r(&tt, &lt) == NULL) {
        time_t zero = 0;
        memset(&lt, 0, sizeof lt);
        if (localtime_r(&zero, &lt) == NULL) memset(&lt, 0, sizeof lt);
    }
    // tm_gmtoff is in seconds east of UTC and is rounded to minutes. For example, 3569 s gives
    // (3569+30)/60 = 59, 3599 s gives 60, and -16200 s gives -270.
    long off = (long) lt.tm_gmtoff;
    t->sec = lt.tm_sec;
    t->min = lt.tm_min;
    t->hour = lt.tm_hour;
    t->mday = lt.tm_mday;
    t->wday = lt.tm_wday;
    t->mon = lt.tm_mon;
    t->year = lt.tm_year;
    t->gmtoff = (int32_t) (off >= 0 ? (off + 30) / 60 : -((-off + 30) / 60));
    return 1;
}

// When the clock fails, t is still filled, from the epoch, and 0 is returned; otherwise the result
// is 1.
int vkc_localtime(vkc_tm *t)
{
    time_t now = time(NULL);
    int ok = 1;
    if (now == (time_t) -1) {
        now = 0;
        ok = 0;
    }
    vkc_localtime_from_time_t(now, t);
    return ok;
}

// The sign of the minute offset chooses the suffix. For example, 330 gives "+05'30'", -270 gives
// "-04'30'" and 0 gives "Z". The year is stored from 1900 and the month from 0, hence the added
// 1900 and 1. buffer must hold VKC_PDFDATE_SIZE bytes, and the result of vkc_snprintf is returned.
int vkc_get_pdf_date(vkc_core *core, const vkc_tm *t, char *buffer)
{
    int off = t->gmtoff;
    if (off > 0)
        return vkc_snprintf(core, buffer, VKC_PDFDATE_SIZE, "D:%04d%02d%02d%02d%02d%02d+%02d'%02d'",
                            t->year + 1900, t->mon + 1, t->mday, t->hour, t->min, t->sec, off / 60,
                            off % 60);
    if (off < 0)
        return vkc_snprintf(core, buffer, VKC_PDFDATE_SIZE, "D:%04d%02d%02d%02d%02d%02d-%02d'%02d'",
                            t->year + 1900, t->mon + 1, t->mday, t->hour, t->min, t->sec, -off / 60,
                            -off % 60);
    return vkc_snprintf(core, buffer, VKC_PDFDATE_SIZE, "D:%04d%02d%02d%02d%02d%02dZ", t->year + 1900,
                        t->mon + 1, t->mday, t->hour, t->min, t->sec);
}

// flags is ignored. With fixed the stamp never changes and ends in "Z" because its offset is zero.
// The result is 0 only when the non-fixed path could not read the clock.
int vkc_get_timestr(vkc_core *core, char *buffer, int fixed, int flags)
{
    (void) flags;
    vkc_tm t;
    int valid = 1;
    if (fixed) {
        /* 2018-03-13 12:00:00 UTC, a Tuesday */
        t.sec = 0;
        t.min = 0;
        t.hour = 12;
        t.mday = 13;
        t.wday = 2;
        t.mon = 2;
        t.year = 118;
        t.gmtoff = 0;
    } else {
        valid = vkc_localtime(&t);
    }
    vkc_get_pdf_date(core, &t, buffer);
    return valid;
}

/* n decimal digits at text; -1 when one of them is not a digit. */
static int pdfdate_digits(const char *text, int n)
{
    // Does not check any range; callers compare the value themselves. With n at most 4 here, the
    // largest value, 9999, fits easily.
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9') return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// Copies at most seven bytes of the faulty component, records 1130 with the whole text, the
// component's offset and its bytes, and returns 0 so that callers can write "return
// pdfdate_fail(...)".
static int pdfdate_fail(vkc_core *core, const char *text, int offset, int n)
{
    char comp[8];
    if (n > (int) sizeof comp - 1) n = (int) sizeof comp - 1;
    memcpy(comp, text + offset, (size_t) n);
    comp[n] = 0;
    vkc_set_errmsg(core, 1130, text, vkc_errprintf(core, "%d", offset), comp, NULL);
    return 0;
}

// Accepts "D:" and a four-digit year, optionally followed by month, day, hour, minute, second, an
// offset sign, offset hours and "'mm'", which gives lengths 6, 8, 10, 12, 14, 16, 17, 19 and 23.
// For example, "D:202300" has length 8, its month 00 fails at offset 6, and the result is 0 with
// 1130. Lengths of 24 or more give 1129, and any other length gives 1128.
int vkc_check_pdf_date(vkc_core *core, const char *text)
{
    size_t len = strlen(text);
    if (len >= 24) {
        vkc_set_errmsg(core, 1129, text, NULL, NULL, NULL);
        return 0;
    }
    switch (len) {
    case 6: case 8: case 10: case 12: case 14: case 16: case 17: case 19: case 23: break;
    default:
        vkc_set_errmsg(core, 1128, text, NULL, NULL, NULL);
        return 0;
    }
    if (text[0] != 'D' || text[1] != ':') return pdfdate_fail(core, text, 0, 2);
    if (pdfdate_digits(text + 2, 4) < 0) return pdfdate_fail(core, text, 2, 4);

    int v;
    // Besides the prefix and the year, the switch checks the component that ends a string of the
    // given length.
    switch (len) {
    case 8:
        v = pdfdate_digits(text + 6, 2);
        if (v < 1 || v > 12) return pdfdate_fail(core, text, 6, 2);
        break;
    case 10:
        v = pdfdate_digits(text + 8, 2);
        if (v < 1 || v > 31) return pdfdate_fail(core, text, 8, 2);
        break;
    case 12:
        v = pdfdate_digits(text + 10, 2);
        if (v < 0 || v >= 24) return pdfdate_fail(core, text, 10, 2);
        break;
    case 14:
        v = pdfdate_digits(text + 12, 2);
        if (v < 0 || v >= 60) return pdfdate_fail(core, text, 12, 2);
        break;
    case 16:
        v = pdfdate_digits(text + 14, 2);
        if (v < 0 || v >= 60) return pdfdate_fail(core, text, 14, 2);
        break;
    case 17:
        if (text[16] != '+' && text[16] != '-' && text[16] != 'Z') return pdfdate_fail(core, text, 16, 1);
        break;
    case 19:
        v = pdfdate_digits(text + 17, 2);
        if (v < 0 || v >= 24) return pdfdate_fail(core, text, 17, 2);
        break;
    // The full offset form needs apostrophes around the two minute digits, at bytes 19 and 22.
    case 23:
        if (text[19] != '\'') return pdfdate_fail(core, text, 19, 1);
        v = pdfdate_digits(text + 20, 2);
        if (v < 0 || v >= 60) return pdfdate_fail(core, text, 20, 2);
        if (text[22] != '\'') return pdfdate_fail(core, text, 22, 1);
        break;
    default:
        break;
    }
    return 1;
}

/* ======================================================================
 * Environment and language codes
 * ====================================================================== */

static char *env_tmpcopy(vkc_core *core, const char *value, const char *caller)
{
    // The copy, in temporary memory, ends in two zero bytes rather than one.
    size_t n = strlen(value);
    char *c = (char *) vkc_malloc_tmp(core, n + 2, NULL, NULL, caller);
    memcpy(c, value, n);
    c[n] = 0;
    c[n + 1] = 0;
    return c;
}

// A variable that is unset or empty gives NULL. Otherwise the value is logged at level 1 in the
// file-search class, and a temporary copy is returned, so later changes to the environment do not
// alter what the caller holds.
char *vkc_getenv(vkc_core *core, const char *name)
{
    const char *value = getenv(name);
    if (value == NULL || *value == 0) return NULL;
    vkc_logg_cond(core, 1, VKC_LC_FILESEARCH, "\tEnvironment variable \"%s=%s\"\n", name, value);
    return env_tmpcopy(core, value, "zorv_vkc_getenv");
}

// The same NULL rule applies; the result is a second temporary copy of the value read by
// vkc_getenv.
char *vkc_getenv_filename(vkc_core *core, const char *name)
{
    char *value = vkc_getenv(core, name);
    if (value == NULL) return NULL;
    return env_tmpcopy(core, value, "zorv_vkc_getenv_filename");
}

/* ISO 639-1 and ISO 639-2 (B and T) codes, with mis, mul, und and zxx. */
static const char *const lang_codes_ISO639[] = {
    "aa", "aar", "ab", "abk", "ace", "ach", "ada", "ady", "ae", "af", "afa", "afh", "afr", "ain",
    "ak", "aka", "akk", "alb", "ale", "alg", "alt", "am", "amh", "an", "ang", "anp", "apa", "ar",
    "ara", "arc", "arg", "arm", "arn", "arp", "art", "arw", "as", "asm", "ast", "ath", "aus", "av",
    "ava", "ave", "awa", "ay", "aym", "az", "aze", "ba", "bad", "bai", "bak", "bal", "bam", "ban",
    "baq", "bas", "bat", "be", "bej", "bel", "bem", "ben", "ber", "bg", "bh", "bho", "bi", "bih",
    "bik", "bin", "bis", "bla", "bm", "bn", "bnt", "bo", "bod", "bos", "br", "bra", "bre", "bs",
    "btk", "bua", "bug", "bul", "bur", "byn", "ca", "cad", "cai", "car", "cat", "cau", "ce", "ceb",
    "cel", "ces", "ch", "cha", "chb", "che", "chg", "chi", "chk", "chm", "chn", "cho", "chp", "chr",
    "chu", "chv", "chy", "cmc", "cnr", "co", "cop", "cor", "cos", "cpe", "cpf", "cpp", "cr", "cre",
    "crh", "crp", "cs", "csb", "cu", "cus", "cv", "cy", "cym", "cze", "da", "dak", "dan", "dar",
    "day", "de", "del", "den", "deu", "dgr", "din", "div", "doi", "dra", "dsb", "dua", "dum", "dut",
    "dv", "dyu", "dz", "dzo", "ee", "efi", "egy", "eka", "el", "ell", "elx", "en", "eng", "enm",
    "eo", "epo", "es", "est", "et", "eu", "eus", "ewe", "ewo", "fa", "fan", "fao", "fas", "fat",
    "ff", "fi", "fij", "fil", "fin", "fiu", "fj", "fo", "fon", "fr", "fra", "fre", "frm", "fro",
    "frr", "frs", "fry", "ful", "fur", "fy", "ga", "gaa", "gay", "gba", "gd", "gem", "geo", "ger",
    "gez", "gil", "gl", "gla", "gle", "glg", "glv", "gmh", "gn", "goh", "gon", "gor", "got", "grb",
    "grc", "gre", "grn", "gsw", "gu", "guj", "gv", "gwi", "ha", "hai", "hat", "hau", "haw", "he",
    "heb", "her", "hi", "hil", "him", "hin", "hit", "hmn", "hmo", "ho", "hr", "hrv", "hsb", "ht",
    "hu", "hun", "hup", "hy", "hye", "hz", "ia", "iba", "ibo", "ice", "id", "ido", "ie", "ig", "ii",
    "iii", "ijo", "ik", "iku", "ile", "ilo", "ina", "inc", "ind", "ine", "inh", "io", "ipk", "ira",
    "iro", "is", "isl", "it", "ita", "iu", "ja", "jav", "jbo", "jpn", "jpr", "jrb", "jv", "ka",
    "kaa", "kab", "kac", "kal", "kam", "kan", "kar", "kas", "kat", "kau", "kaw", "kaz", "kbd", "kg",
    "kha", "khi", "khm", "kho", "ki", "kik", "kin", "kir", "kj", "kk", "kl", "km", "kmb", "kn",
    "ko", "kok", "kom", "kon", "kor", "kos", "kpe", "kr", "krc", "krl", "kro", "kru", "ks", "ku",
    "kua", "kum", "kur", "kut", "kv", "kw", "ky", "la", "lad", "lah", "lam", "lao", "lat", "lav",
    "lb", "lez", "lg", "li", "lim", "lin", "lit", "ln", "lo", "lol", "loz", "lt", "ltz", "lu",
    "lua", "lub", "lug", "lui", "lun", "luo", "lus", "lv", "mac", "mad", "mag", "mah", "mai", "mak",
    "mal", "man", "mao", "map", "mar", "mas", "may", "mdf", "mdr", "men", "mg", "mga", "mh", "mi",
    "mic", "min", "mis", "mk", "mkd", "mkh", "ml", "mlg", "mlt", "mn", "mnc", "mni", "mno", "moh",
    "mon", "mos", "mr", "mri", "ms", "msa", "mt", "mul", "mun", "mus", "mwl", "mwr", "my", "mya",
    "myn", "myv", "na", "nah", "nai", "nap", "nau", "nav", "nb", "nbl", "nd", "nde", "ndo", "nds",
    "ne", "nep", "new", "ng", "nia", "nic", "niu", "nl", "nld", "nn", "nno", "no", "nob", "nog",
    "non", "nor", "nqo", "nr", "nso", "nub", "nv", "nwc", "ny", "nya", "nym", "nyn", "nyo", "nzi",
    "oc", "oci", "oj", "oji", "om", "or", "ori", "orm", "os", "osa", "oss", "ota", "oto", "pa",
    "paa", "pag", "pal", "pam", "pan", "pap", "pau", "peo", "per", "phi", "phn", "pi", "pl", "pli",
    "pol", "pon", "por", "pra", "pro", "ps", "pt", "pus", "qu", "que", "raj", "rap", "rar", "rm",
    "rn", "ro", "roa", "roh", "rom", "ron", "ru", "rum", "run", "rup", "rus", "rw", "sa", "sad",
    "sag", "sah", "sai", "sal", "sam", "san", "sas", "sat", "sc", "scn", "sco", "sd", "se", "sel",
    "sem", "sg", "sga", "sgn", "shn", "si", "sid", "sin", "sio", "sit", "sk", "sl", "sla", "slk",
    "slo", "slv", "sm", "sma", "sme", "smi", "smj", "smn", "smo", "sms", "sn", "sna", "snd", "snk",
    "so", "sog", "som", "son", "sot", "spa", "sq", "sqi", "sr", "srd", "srn", "srp", "srr", "ss",
    "ssa", "ssw", "st", "su", "suk", "sun", "sus", "sux", "sv", "sw", "swa", "swe", "syc", "syr",
    "ta", "tah", "tai", "tam", "tat", "te", "tel", "tem", "ter", "tet", "tg", "tgk", "tgl", "th",
    "tha", "ti", "tib", "tig", "tir", "tiv", "tk", "tkl", "tl", "tlh", "tli", "tmh", "tn", "to",
    "tog", "ton", "tpi", "tr", "ts", "tsi", "tsn", "tso", "tt", "tuk", "tum", "tup", "tur", "tut",
    "tvl", "tw", "twi", "ty", "tyv", "udm", "ug", "uga", "uig", "uk", "ukr", "umb", "und", "ur",
    "urd", "uz", "uzb", "vai", "ve", "ven", "vi", "vie", "vo", "vol", "vot", "wa", "wak", "wal",
    "war", "was", "wel", "wen", "wln", "wo", "wol", "xal", "xh", "xho", "yao", "yap", "yi", "yid",
    "yo", "yor", "ypk", "za", "zap", "zbl", "zen", "zgh", "zh", "zha", "zho", "znd", "zu", "zul",
    "zun", "zxx", "zza",
};

static int lang_ascii_lower(int c)
{
    // Folds only A-Z, whatever the locale, so table lookups behave the same everywhere.
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Compares the first n bytes of a, ignoring case, against all of b, in the order strcmp would give
// for a's prefix. If b ends first, a is greater; if b is longer, a is less. For example, "en-US"
// with n 2 against "eng" gives -1, and against "en" gives 0.
static int lang_cmp(const char *a, size_t n, const char *b)
{
    for (size_t i = 0; i < n; i++) {
        int ca = lang_ascii_lower((unsigned char) a[i]);
        int cb = lang_ascii_lower((unsigned char) b[i]);
        if (cb == 0) return 1;
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return b[n] == 0 ? 0 : -1;
}

// NULL is refused, and an empty code passes only when not required. Codes starting "x-" or "i-"
// pass without a lookup. Otherwise the language part is the two letters before a hyphen at index
// 2, the three letters before a hyphen at index 3 (in codes longer than four), or the whole code.
// That part is looked up ignoring case, and nothing after the hyphen is checked. For example,
// "de-CH" finds "de", "EN" finds "en", and "english" gives 0.
int vkc_check_lang_code(vkc_core *core, const char *code, int required)
{
    (void) core;
    if (code == NULL) return 0;
    size_t len = strlen(code);
    if (len == 0) return required ? 0 : 1;
    if (len >= 3 && (code[0] == 'x' || code[0] == 'i') && code[1] == '-') return 1;
    size_t n = len;
    if (len >= 4 && code[2] == '-')
        n = 2;
    else if (len > 4 && code[3] == '-')
        n = 3;
    // The binary search depends on the table staying sorted by byte order of its lowercase
    // entries; new entries must be inserted in place.
    int lo = 0, hi = (int) (sizeof lang_codes_ISO639 / sizeof lang_codes_ISO639[0]) - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = lang_cmp(code, n, lang_codes_ISO639[mid]);
        if (c == 0) return 1;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return 0;
}

/* ======================================================================
 * Bit arrays
 * ====================================================================== */

vkc_bitarr *vkc_bitarr_new(vkc_core *core, size_t n)
{
    // Rounds up to whole bytes and allocates at least one byte, so n 0 still allocates. For
    // example, n 9 gives 2 bytes. vkc_calloc supplies the all-clear start.
    size_t bytes = n / 8 + (n % 8 != 0);
    if (bytes == 0) bytes = 1;
    return (vkc_bitarr *) vkc_calloc(core, bytes, "zorv_vkc_bitarr_new");
}

void vkc_setbit(vkc_bitarr *b, size_t i)
{
    // Bit i is bit i%8 of byte i/8, counted from the least significant end; for example, i 10 sets
    // 0x04 in byte 1. Nothing checks i against the size given to vkc_bitarr_new.
    b[i / 8] = (unsigned char) (b[i / 8] | (1u << (i % 8)));
}

void vkc_delbit(vkc_bitarr *b, size_t i)
{
    b[i / 8] = (unsigned char) (b[i / 8] & ~(1u << (i % 8)));
}

int vkc_getbit(const vkc_bitarr *b, size_t i)
{
    return (b[i / 8] >> (i % 8)) & 1;
}

// Counts from the most significant end instead; for example, i 10 sets 0x20 in byte 1. vkc_getbit
// reads the other order, so the two are not interchangeable.
void vkc_setbit_l2r(vkc_bitarr *b, size_t i)
{
    b[i / 8] = (unsigned char) (b[i / 8] | (0x80u >> (i % 8)));
}

// With unit 2 the text is read as 16-bit units in host byte order, copied with memcpy so alignment
// does not matter, and an odd last byte is ignored. Any other unit reads bytes. Values of max or
// more are skipped, so b must hold at least max bits.
void vkc_setbit_text(vkc_bitarr *b, const void *text, size_t n, unsigned max, int unit)
{
    const unsigned char *t = (const unsigned char *) text;
    if (unit == 2) {
        for (size_t i = 0; i + 1 < n; i += 2) {
            uint16_t u;
            memcpy(&u, t + i, 2);
            if (u < max) vkc_setbit(b, u);
        }
    } else {
        for (size_t i = 0; i < n; i++)
            if (t[i] < max) vkc_setbit(b, t[i]);
    }
}

// The combination works on whole bytes, so bits past n in the last byte are combined as well.
void vkc_and_bitarrs(vkc_bitarr *a, const vkc_bitarr *b, size_t n)
{
    size_t bytes = n / 8 + (n % 8 != 0);
    for (size_t i = 0; i < bytes; i++) a[i] = (unsigned char) (a[i] & b[i]);
}

void vkc_or_bitarrs(vkc_bitarr *a, const vkc_bitarr *b, size_t n)
{
    size_t bytes = n / 8 + (n % 8 != 0);
    for (size_t i = 0; i < bytes; i++) a[i] = (unsigned char) (a[i] | b[i]);
}

void vkc_purge_bitarr(vkc_bitarr *b, size_t n)
{
    memset(b, 0, n / 8 + (n % 8 != 0));
}

/* ======================================================================
 * Byte order
 * ====================================================================== */

#define BYTE_AT(p, i) ((uint32_t) ((const unsigned char *) (p))[i])

// For example, the bytes 0x34 0x12 read as 0x1234 here. The big-endian reader below turns 0xFF
// 0xFE into -2.
int16_t vkc_get_le_short(const void *p)
{
    return (int16_t) (uint16_t) (BYTE_AT(p, 0) | BYTE_AT(p, 1) << 8);
}

int16_t vkc_get_be_short(const void *p)
{
    return (int16_t) (uint16_t) (BYTE_AT(p, 0) << 8 | BYTE_AT(p, 1));
}

uint16_t vkc_get_le_ushort(const void *p)
{
    return (uint16_t) (BYTE_AT(p, 0) | BYTE_AT(p, 1) << 8);
}

uint16_t vkc_get_be_ushort(const void *p)
{
    return (uint16_t) (BYTE_AT(p, 0) << 8 | BYTE_AT(p, 1));
}

// Three-byte values fill only the low 24 bits, so the result is never negative.
uint32_t vkc_get_le_ulong3(const void *p)
{
    return BYTE_AT(p, 0) | BYTE_AT(p, 1) << 8 | BYTE_AT(p, 2) << 16;
}

uint32_t vkc_get_be_ulong3(const void *p)
{
    return BYTE_AT(p, 0) << 16 | BYTE_AT(p, 1) << 8 | BYTE_AT(p, 2);
}

int32_t vkc_get_le_long(const void *p)
{
    return (int32_t) vkc_get_le_ulong(p);
}

int32_t vkc_get_be_long(const void *p)
{
    return (int32_t) vkc_get_be_ulong(p);
}

uint32_t vkc_get_le_ulong(const void *p)
{
    return BYTE_AT(p, 0) | BYTE_AT(p, 1) << 8 | BYTE_AT(p, 2) << 16 | BYTE_AT(p, 3) << 24;
}

uint32_t vkc_get_be_ulong(const void *p)
{
    return BYTE_AT(p, 0) << 24 | BYTE_AT(p, 1) << 16 | BYTE_AT(p, 2) << 8 | BYTE_AT(p, 3);
}

// Lays x out big-endian in memory and returns those bytes as a host word. On a little-endian host
// 0x11223344 becomes 0x44332211; on a big-endian host x comes back unchanged.
uint32_t vkc_htonl(uint32_t x)
{
    unsigned char b[4] = {(unsigned char) (x >> 24), (unsigned char) (x >> 16),
                          (unsigned char) (x >> 8), (unsigned char) x};
    uint32_t r;
    memcpy(&r, b, 4);
    return r;
}

/* ======================================================================
 * Checked arithmetic
 * ====================================================================== */

int vkc_add_ok_uint(uint32_t a, uint32_t b)
{
    // a + b fits exactly when a is at most UINT32_MAX - b. For example, a 0xFFFFFFF0 with b 0x10
    // gives 0.
    return a <= UINT32_MAX - b;
}

int vkc_mult_ok_uint(uint32_t a, uint32_t b)
{
    // The division bound needs b nonzero, and a zero factor can never overflow.
    return b == 0 || a <= UINT32_MAX / b;
}

int vkc_mult_ok_size_t(size_t a, size_t b)
{
    return b == 0 || a <= SIZE_MAX / b;
}

// On wraparound the call logs at level 3, calls the callback when one is given and returns 0. The
// callback is the only way to tell this apart from 0 + 0.
uint32_t vkc_check_add_ok_uint(vkc_core *core, uint32_t a, uint32_t b, const char *text,
                               vkc_overflow_cb callback, void *data)
{
    if (!vkc_add_ok_uint(a, b)) {
        vkc_logg_cond(core, 3, VKC_LC_OTHER, "\tAddition wraparound: %s (%u + %u)\n", text, a, b);
        if (callback != NULL) callback(core, text, data);
        return 0;
    }
    return a + b;
}

size_t vkc_check_mult_ok_size_t(vkc_core *core, size_t a, size_t b, const char *text,
                                vkc_overflow_cb callback, void *data)
{
    if (!vkc_mult_ok_size_t(a, b)) {
        vkc_logg_cond(core, 3, VKC_LC_OTHER, "\tMultiplication wraparound: %s (%zu * %zu)\n", text, a,
                      b);
        if (callback != NULL) callback(core, text, data);
        return 0;
    }
    return a * b;
}

// Counts trailing zero bits, stopping at three; x 0 therefore gives 3.
static int trailing_zeros3(size_t x)
{
    int n = 0;
    while (n < 3 && (x & 1) == 0) {
        x >>= 1;
        n++;
    }
    return n;
}

// The product is a multiple of 8 when the two factors hold at least three factors of two together.
// For example, 6 and 4 give 1 + 2 = 3, and 24 is a multiple of 8, while 6 and 2 give 2.
int vkc_product_mod_char_bit_zero(size_t a, size_t b)
{
    return trailing_zeros3(a) + trailing_zeros3(b) >= 3;
}

/* a * b / 8 rounded down; *ok receives 0 when the product wrapped (the
 * callback has then been called). */
static size_t mult_div8(vkc_core *core, size_t a, size_t b, const char *text,
                        vkc_overflow_cb callback, void *data, int *ok)
{
    // Dividing a factor that is already a multiple of 8 before multiplying leaves more room before
    // overflow. For example, 16 * 3 becomes 2 * 3 = 6 exactly. Only when neither factor is a
    // multiple of 8 is the full product formed, as in 5 * 3 = 15, which divides to 1.
    size_t x = a, y = b;
    int divided = 1;
    if (a % 8 == 0)
        x = a / 8;
    else if (b % 8 == 0)
        y = b / 8;
    else
        divided = 0;
    *ok = 1;
    if (!vkc_mult_ok_size_t(x, y)) {
        vkc_logg_cond(core, 3, VKC_LC_OTHER, "\tMultiplication wraparound: %s / CHAR_BIT (%zu * %zu)\n",
                      text, x, y);
        *ok = 0;
        if (callback != NULL) callback(core, text, data);
        return 0;
    }
    return divided ? x * y : x * y / 8;
}

size_t vkc_mult_and_div_by_char_bit(vkc_core *core, size_t a, size_t b, const char *text,
                                    vkc_overflow_cb callback, void *data)
{
    int ok;
    return mult_div8(core, a, b, text, callback, data, &ok);
}

size_t vkc_mult_and_div_by_char_bit_round_up(vkc_core *core, size_t a, size_t b, const char *text,
                                             vkc_overflow_cb callback, void *data)
{
    int ok;
    size_t r = mult_div8(core, a, b, text, callback, data, &ok);
    // A product that is already a multiple of 8 needs no rounding. Otherwise the floor gets one
    // added; for example, 5 * 3 = 15 gives 1 + 1 = 2.
    if (!ok || vkc_product_mod_char_bit_zero(a, b)) return r;
    // Guards the increment from wrapping to 0 and reports it like any other overflow.
    if (r == SIZE_MAX) {
        vkc_logg_cond(core, 3, VKC_LC_OTHER,
                      "\tMultiplication wraparound when rounding up: (%s + (CHAR_BIT - 1)) / CHAR_BIT "
                      "(%zu * %zu)\n",
                      text, a, b);
        if (callback != NULL) callback(core, text, data);
        return 0;
    }
    return r + 1;
}

// Square-and-multiply, wrapping modulo 2^32. For example, 3^5 runs with exp 101 in binary: r
// becomes 3, base 9, then base 81, and finally r = 3 * 81 = 243. exp 0 gives 1 for every base.
uint32_t vkc_uipow(uint32_t base, uint32_t exp)
{
    uint32_t r = 1;
    while (exp != 0) {
        if (exp & 1) r *= base;
        exp >>= 1;
        base *= base;
    }
    return r;
}

// The maximum is taken before the minimum, so hi wins when lo > hi, and a NaN x becomes lo because
// x > lo is false.
double vkc_clamp_scalar(double x, double lo, double hi)
{
    double m = x > lo ? x : lo;
    return m < hi ? m : hi;
}

uint32_t vkc_clamp_uint(uint32_t x, uint32_t lo, uint32_t hi)
{
    uint32_t m = x > lo ? x : lo;
    return m < hi ? m : hi;
}

double vkc_a_plus_b_times_c(double a, double b, double c)
{
    return a + b * c;
}

/* ======================================================================
 * Bit stream
 * ====================================================================== */

int vkc_bitstream_init(vkc_bitstream *s, const void *data, size_t n)
{
    // The limit of 0x1FFFFFFF bytes keeps the bit count n * 8 (at most 0xFFFFFFF8) inside 32 bits.
    if (n > 0x1FFFFFFF) return 0;
    s->data = (const unsigned char *) data;
    s->pos = 0;
    s->length = (uint32_t) n * 8;
    return 1;
}

// Reads k bits, most significant bit first, and moves pos only on success. For example, for the
// byte 0xA5, k 3 gives binary 101, that is 5, and pos becomes 3. k 0 succeeds with 0. A read past
// the end, or k above 32, returns 0 and leaves pos unchanged.
int vkc_bitstream_get_bits(vkc_bitstream *s, uint32_t k, uint32_t *out)
{
    if (k > 32 || k > s->length - s->pos) return 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < k; i++) {
        uint32_t p = s->pos + i;
        v = (v << 1) | ((s->data[p >> 3] >> (7 - (p & 7))) & 1u);
    }
    s->pos += k;
    *out = v;
    return 1;
}

int vkc_bitstream_skip_bits(vkc_bitstream *s, uint32_t k)
{
    // A skip of the stream's whole length or more is refused, even from position 0.
    if (k >= s->length || k > s->length - s->pos) return 0;
    s->pos += k;
    return 1;
}

void vkc_bitstream_rewind(vkc_bitstream *s)
{
    s->pos = 0;
}

/* ======================================================================
 * Sorting
 * ====================================================================== */

#define SORT_TMP_SIZE 2000

// Carries one sort: exactly one of cmp and cmpsc is set, and tmp is the swap buffer. pos is
// present only for vkc_qsort_sc.
typedef struct sortctx_s {
    unsigned char *base;
    size_t size;
    vkc_compare_fn cmp;
    vkc_compare_sc_fn cmpsc;
    void *context;
    int32_t *pos; /* initial positions, for the order-keeping sort */
    unsigned char tmp[SORT_TMP_SIZE];
} sortctx;

// With cmpsc, ties are broken by the elements' original positions, which keeps equal elements in
// input order. An element compared with itself still gives 0.
static int sort_cmp(sortctx *c, size_t i, size_t j)
{
    const void *a = c->base + i * c->size;
    const void *b = c->base + j * c->size;
    if (c->cmpsc != NULL) {
        int r = c->cmpsc(a, b, c->context);
        if (r == 0 && c->pos != NULL && i != j) r = c->pos[i] < c->pos[j] ? -1 : 1;
        return r;
    }
    return c->cmp(a, b);
}

/* Three copies through the temporary area, in pieces of at most its size
 * for large elements. */
static void sort_swap(sortctx *c, size_t i, size_t j)
{
    // pos moves together with the element, so each slot keeps the original index of whatever
    // element is in it.
    if (i == j) return;
    unsigned char *a = c->base + i * c->size;
    unsigned char *b = c->base + j * c->size;
    for (size_t off = 0; off < c->size; off += SORT_TMP_SIZE) {
        size_t n = c->size - off < SORT_TMP_SIZE ? c->size - off : SORT_TMP_SIZE;
        memcpy(c->tmp, a + off, n);
        memcpy(a + off, b + off, n);
        memcpy(b + off, c->tmp, n);
    }
    if (c->pos != NULL) {
        int32_t t = c->pos[i];
        c->pos[i] = c->pos[j];
        c->pos[j] = t;
    }
}

/* Sorts the elements lo..hi (inclusive); recursion only into the smaller
 * part, so the depth stays logarithmic. */
static void sort_range(sortctx *c, size_t lo, size_t hi)
{
    // Two elements are ordered directly, because the median of three needs at least three.
    while (hi > lo) {
        if (hi - lo == 1) {
            if (sort_cmp(c, lo, hi) > 0) sort_swap(c, lo, hi);
            return;
        }
        size_t mid = lo + (hi - lo) / 2;
        // After these three steps lo <= mid <= hi, and mid holds the median.
        if (sort_cmp(c, lo, mid) > 0) sort_swap(c, lo, mid);
        if (sort_cmp(c, lo, hi) > 0) sort_swap(c, lo, hi);
        if (sort_cmp(c, mid, hi) > 0) sort_swap(c, mid, hi);
        sort_swap(c, mid, hi); /* the median becomes the pivot at hi */

        // Both scans stop on elements equal to the pivot as well, so runs of equal keys are split
        // between the two sides instead of all going to one.
        size_t i = lo, j = hi - 1;
        for (;;) {
            while (i < hi && sort_cmp(c, i, hi) < 0) i++;
            while (j > lo && sort_cmp(c, hi, j) < 0) j--;
            if (i >= j) break;
            sort_swap(c, i, j);
            i++;
            j--;
        }
        // The pivot goes to its final place i; everything before it compares no greater and
        // everything after it no less.
        sort_swap(c, i, hi);

        // Recursing only into the smaller part and looping on the larger keeps the stack depth
        // logarithmic, even for unlucky pivots.
        if (i - lo < hi - i) {
            if (i > lo + 1) sort_range(c, lo, i - 1);
            lo = i + 1;
        } else {
            if (hi > i + 1) sort_range(c, i + 1, hi);
            // Guards i - 1 against unsigned wraparound.
            if (i == 0) return;
            hi = i - 1;
        }
    }
}

// Not order-keeping. Element size is unlimited, since swaps go through the buffer in pieces. n
// below 2 or size 0 leaves the array untouched.
void vkc_qsort(void *base, size_t n, size_t size, vkc_compare_fn compare)
{
    if (n < 2 || size == 0) return;
    sortctx c;
    c.base = (unsigned char *) base;
    c.size = size;
    c.cmp = compare;
    c.cmpsc = NULL;
    c.context = NULL;
    c.pos = NULL;
    sort_range(&c, 0, n - 1);
}

void vkc_qsort_sc(vkc_core *core, void *base, size_t n, size_t size, vkc_compare_sc_fn compare,
                  void *context)
{
    // The order-keeping sort accepts only elements that fit the swap buffer in one piece.
    VKC_ASSERT(core, size <= SORT_TMP_SIZE);
    if (n < 2 || size == 0) return;
    VKC_ASSERT(core, n <= (size_t) INT32_MAX);
    // pos is volatile so that the catch branch, reached after a raising comparison, sees its value
    // reliably; the catch branch frees it and rethrows.
    int32_t *volatile pos = (int32_t *) vkc_malloc(core, n * sizeof(int32_t), "zorv_vkc_qsort_sc");
    for (size_t k = 0; k < n; k++) pos[k] = (int32_t) k;
    VKC_TRY(core)
    {
        sortctx c;
        c.base = (unsigned char *) base;
        c.size = size;
        c.cmp = NULL;
        c.cmpsc = compare;
        c.context = context;
        c.pos = pos;
        sort_range(&c, 0, n - 1);
    }
    if (VKC_CATCH(core)) {
        vkc_free(core, pos);
        vkc_rethrow(core);
    }
    vkc_free(core, pos);
}

/* ======================================================================
 * Lookups
 * ====================================================================== */

int vkc_name2idx(const char *const *names, int n, const char *name)
{
    // names must be sorted ascending by strcmp. The result is the index of name or -1, and n 0
    // gives -1.
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = strcmp(name, names[mid]);
        if (c == 0) return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// Scans in order and returns the first element that compares equal, with const cast away, or NULL.
// *n is only read.
void *vkc_lfind(const void *key, const void *base, size_t *n, size_t size, vkc_compare_fn compare)
{
    const unsigned char *p = (const unsigned char *) base;
    for (size_t i = 0; i < *n; i++)
        if (compare(key, p + i * size) == 0) return (void *) (p + i * size);
    return NULL;
}

/* ======================================================================
 * Keyed hashes
 * ====================================================================== */

/* SipHash-1-3: one compression round per 8-byte word, three at the end. */
#define SIP_ROTL(x, b) (uint64_t)(((x) << (b)) | ((x) >> (64 - (b))))
// One SipHash round: additions, rotations and xors on the four state words.
#define SIP_ROUND(v0, v1, v2, v3) \
    do {                          \
        v0 += v1;                 \
        v1 = SIP_ROTL(v1, 13);    \
        v1 ^= v0;                 \
        v0 = SIP_ROTL(v0, 32);    \
        v2 += v3;                 \
        v3 = SIP_ROTL(v3, 16);    \
        v3 ^= v2;                 \
        v0 += v3;                 \
        v3 = SIP_ROTL(v3, 21);    \
        v3 ^= v0;                 \
        v2 += v1;                 \
        v1 = SIP_ROTL(v1, 17);    \
        v1 ^= v2;                 \
        v2 = SIP_ROTL(v2, 32);    \
    } while (0)

// Reads eight bytes as a little-endian word on every host. memcpy allows unaligned input.
static inline uint64_t sip_le64(const unsigned char *p)
{
    uint64_t w;
    memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

/* The four words of a hash begun under the key (k0, k1); len and tail
 * start empty. */
static inline void sip_start(vkc_hash_state *st, uint64_t k0, uint64_t k1)
{
    // The standard SipHash initialisation constants mixed with the key.
    st->v0 = k0 ^ 0x736f6d6570736575ULL;
    st->v1 = k1 ^ 0x646f72616e646f6dULL;
    st->v2 = k0 ^ 0x6c7967656e657261ULL;
    st->v3 = k1 ^ 0x7465646279746573ULL;
    st->tail = 0;
    st->len = 0;
}

/* Takes one whole 8-byte word m. */
static inline void sip_word(vkc_hash_state *st, uint64_t m)
{
    // One round per message word, the "1" in SipHash-1-3.
    st->v3 ^= m;
    SIP_ROUND(st->v0, st->v1, st->v2, st->v3);
    st->v0 ^= m;
}

/* The hash after the last word b (the length in its top byte, the bytes
 * of an unfinished word below it); st stays as it was. */
static inline uint64_t sip_finish(const vkc_hash_state *st, uint64_t b)
{
    // Works on a copy, so the state can be finished and then continued with more bytes.
    vkc_hash_state f = *st;
    sip_word(&f, b);
    f.v2 ^= 0xff;
    SIP_ROUND(f.v0, f.v1, f.v2, f.v3);
    SIP_ROUND(f.v0, f.v1, f.v2, f.v3);
    SIP_ROUND(f.v0, f.v1, f.v2, f.v3);
    return f.v0 ^ f.v1 ^ f.v2 ^ f.v3;
}

uint64_t vkc_siphash13(uint64_t k0, uint64_t k1, const void *data, size_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    vkc_hash_state st;
    sip_start(&st, k0, k1);
    // For example, n 11 gives one whole word of bytes 0..7 and a last word of 11 << 56 | p[10] <<
    // 16 | p[9] << 8 | p[8]. Only the low byte of n survives the shift into the top byte.
    size_t whole = n - n % 8;
    for (size_t i = 0; i < whole; i += 8) sip_word(&st, sip_le64(p + i));
    uint64_t b = (uint64_t)n << 56;
    for (size_t i = n % 8; i > 0; i--) b |= (uint64_t)p[whole + i - 1] << (8 * (i - 1));
    return sip_finish(&st, b);
}

typedef struct hash_key_s {
    uint64_t k0, k1;
} hash_key;

/* Fills buf from the operating system's random source: 1, or 0 when none
 * answered.  Never raises and never touches the C library's generator (a
 * host may have seeded it for its own sequence). */
static int draw_random(unsigned char *buf, size_t n) noexcept
{
#if defined(__linux__)
    size_t got = 0;
    while (got < n) {
        // A failed or empty answer, including an interrupted call, stops the loop, and the
        // portable source below is tried instead.
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r <= 0) break;
        got += (size_t)r;
    }
    if (got == n) return 1;
#endif
    try {
        std::random_device rd;
        // Draws 4-byte words and copies only the bytes still needed from the last one; for
        // example, n 16 takes four draws. The catch keeps exceptions of std::random_device inside
        // this noexcept function.
        for (size_t i = 0; i < n; i += 4) {
            uint32_t w = rd();
            memcpy(buf + i, &w, n - i < 4 ? n - i : 4);
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

/* The key of this process, drawn on first use (the initialisation of a
 * local static is thread-safe).  Without any random source the places of
 * this function and of a stack variable (moved by address-space layout
 * randomisation) and the clock still make a key no input can know in
 * advance. */
static hash_key draw_hash_key() noexcept
{
    unsigned char buf[16];
    hash_key k;
    if (draw_random(buf, sizeof buf)) {
        k.k0 = sip_le64(buf);
        k.k1 = sip_le64(buf + 8);
        return k;
    }
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Mixes the four values twice, with different keys, so k0 and k1 differ.
    uint64_t seed[4] = {(uint64_t)(uintptr_t)&draw_hash_key, (uint64_t)(uintptr_t)buf, (uint64_t)ts.tv_sec,
                        (uint64_t)ts.tv_nsec};
    k.k0 = vkc_siphash13(0, 0, seed, sizeof seed);
    k.k1 = vkc_siphash13(k.k0, 1, seed, sizeof seed);
    return k;
}

static const hash_key &process_key()
{
    // Drawn once per process. Hashes therefore differ between processes and must not be stored or
    // compared across them.
    static const hash_key key = draw_hash_key();
    return key;
}

uint64_t vkc_hash_bytes(const void *data, size_t n)
{
    const hash_key &k = process_key();
    return vkc_siphash13(k.k0, k.k1, data, n);
}

// vkc_hash_begin, vkc_hash_add and vkc_hash_end give the same value as vkc_hash_bytes on the
// concatenated bytes, however the input is split between calls.
void vkc_hash_begin(vkc_hash_state *st)
{
    const hash_key &k = process_key();
    sip_start(st, k.k0, k.k1);
}

void vkc_hash_add(vkc_hash_state *st, const void *data, size_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < n; i++) {
        // Each byte enters the word at position len % 8; the word is compressed as soon as it
        // holds eight bytes. For example, adding "abc" and then "defghij" compresses one word and
        // leaves tail holding "ij" with len 10.
        st->tail |= (uint64_t)p[i] << (8 * (st->len % 8));
        if (++st->len % 8 != 0) continue;
        sip_word(st, st->tail);
        st->tail = 0;
    }
}

uint64_t vkc_hash_end(const vkc_hash_state *st)
{
    // The unfinished tail and the length's low byte form the last word, as in vkc_siphash13.
    return sip_finish(st, st->len << 56 | st->tail);
}

uint64_t vkc_hash_u64(uint64_t x)
{
    /* vkc_siphash13 of the word's 8 bytes in little-endian order */
    const hash_key &k = process_key();
    vkc_hash_state st;
    sip_start(&st, k.k0, k.k1);
    sip_word(&st, x);
    // The finishing word holds the length 8 and no tail bytes.
    return sip_finish(&st, (uint64_t)8 << 56);
}

/* ======================================================================
 * Random numbers
 * ====================================================================== */

uint32_t vkc_rand(vkc_core *core)
{
    unsigned char b[4];
    // OpenSSL's RAND_bytes supplies the bytes; if it fails, 1901 is reported. The bytes are
    // assembled big-endian.
    if (RAND_bytes(b, 4) != 1) vkc_error(core, 1901, NULL, NULL, NULL, NULL);
    return (uint32_t) b[0] << 24 | (uint32_t) b[1] << 16 | (uint32_t) b[2] << 8 | b[3];
}

// Seeding has no effect, and the generator counts as initialised from the start.
void vkc_srand(vkc_core *core, uint32_t seed)
{
    (void) core;
    (void) seed;
}

int vkc_rand_initialized(void)
{
    return 1;
}

/* ======================================================================
 * Named trees
 * ====================================================================== */

#define TREE_KIDS_FIRST 5
// Caps the length of an intermediate element's name reported through *name.
#define TREE_ELEM_MAX 256

// A writable empty string, so *name always points to something, even when nothing was reported.
static char tree_empty[1] = "";

static int tree_has_bom(const char *s)
{
    // The && chain stops at the first mismatch, so strings shorter than three bytes are never read
    // past their terminator.
    return (unsigned char) s[0] == 0xEF && (unsigned char) s[1] == 0xBB && (unsigned char) s[2] == 0xBF;
}

static char *tree_copy(vkc_core *core, const char *s, size_t n, int bom, int tmp)
{
    size_t extra = bom ? 3 : 0;
    // tmp selects temporary memory, used for names reported through *name. Branch names use
    // lasting memory, with the mark restored in front when bom is set.
    char *c = tmp ? (char *) vkc_malloc_tmp(core, n + extra + 1, NULL, NULL, "zorv_vkc_create_treebranch")
                  : (char *) vkc_malloc(core, n + extra + 1, "zorv_vkc_create_treebranch");
    if (bom) memcpy(c, "\xEF\xBB\xBF", 3);
    memcpy(c + extra, s, n);
    c[n + extra] = 0;
    return c;
}

static vkc_treebranch *tree_new_branch(vkc_core *core, char *name, void *data, int leaf)
{
    vkc_treebranch *b =
        (vkc_treebranch *) vkc_calloc(core, sizeof(vkc_treebranch), "zorv_vkc_create_treebranch");
    b->name = name;
    b->data = data;
    // Leaves get no kid slots and keep capacity 0, which vkc_create_treebranch treats as unable to
    // hold kids.
    if (!leaf) {
        b->kids = (vkc_treebranch **) vkc_calloc(core, TREE_KIDS_FIRST * sizeof(vkc_treebranch *),
                                                 "zorv_vkc_create_treebranch");
        b->capacity = TREE_KIDS_FIRST;
    }
    return b;
}

/* The kid of branch named like the n bytes at elem (a BOM in front of the
 * kid's name is ignored), or NULL. */
static vkc_treebranch *tree_find_kid(const vkc_treebranch *branch, const char *elem, size_t n)
{
    for (int k = 0; k < branch->count; k++) {
        const char *kn = branch->kids[k]->name;
        if (tree_has_bom(kn)) kn += 3;
        // Matches only a name of exactly n bytes; for example, the element "ab" does not match the
        // kid "abc".
        if (strncmp(kn, elem, n) == 0 && kn[n] == 0) return branch->kids[k];
    }
    return NULL;
}

/* Next element of a dot-separated path: skips separators; returns the
 * element's length (0 at the end) with *start set. */
static size_t tree_next_elem(const char **p, const char **start)
{
    // Runs of dots are skipped, so "a..b" yields "a" and then "b"; a trailing dot ends the path
    // with length 0.
    const char *s = *p;
    while (*s == '.') s++;
    *start = s;
    while (*s != 0 && *s != '.') s++;
    *p = s;
    return (size_t) (s - *start);
}

vkc_treebranch *vkc_init_tree(vkc_core *core)
{
    return vkc_create_treebranch(core, NULL, "__tree__root__", NULL, 0, 0, NULL, NULL);
}

// With no parent, a root named by the whole path is made. Otherwise the path is walked to the last
// element's parent and the branch is created there. errcode is 1 for an empty path or a missing
// intermediate element, 2 when the last element already exists and 3 when a branch on the way is a
// leaf. For example, "a.b.c" needs kids a and b to exist and adds c under b.
vkc_treebranch *vkc_create_treebranch(vkc_core *core, vkc_treebranch *parent, const char *path,
                                      void *data, int flags, size_t size, int *errcode,
                                      char **name)
{
    if (errcode != NULL) *errcode = 0;
    if (name != NULL) *name = tree_empty;

    if (parent == NULL) {
        char *nm = tree_copy(core, path, strlen(path), 0, 0);
        return tree_new_branch(core, nm, data, 0);
    }

    const char *p = path;
    while (*p == '.') p++;
    // A byte-order mark after the leading dots is removed before parsing and put back in front of
    // the new branch's name.
    int bom = tree_has_bom(p);
    if (bom) p += 3;

    /* count the elements */
    int count = 0;
    const char *q = p, *st;
    while (tree_next_elem(&q, &st) > 0) count++;
    if (count == 0) {
        if (errcode != NULL) *errcode = 1;
        return NULL;
    }

    vkc_treebranch *cur = parent;
    q = p;
    for (int e = 0; e < count - 1; e++) {
        size_t n = tree_next_elem(&q, &st);
        if (name != NULL) {
            const char *s = st;
            size_t m = n;
            if (m >= 3 && tree_has_bom(s)) {
                s += 3;
                m -= 3;
            }
            *name = tree_copy(core, s, m > TREE_ELEM_MAX ? TREE_ELEM_MAX : m, 0, 1);
        }
        if (cur->capacity == 0) {
            if (errcode != NULL) *errcode = 3;
            return NULL;
        }
        vkc_treebranch *kid = tree_find_kid(cur, st, n);
        if (kid == NULL) {
            if (errcode != NULL) *errcode = 1;
            return NULL;
        }
        cur = kid;
    }

    size_t n = tree_next_elem(&q, &st);
    if (tree_find_kid(cur, st, n) != NULL) {
        if (errcode != NULL) *errcode = 2;
        if (name != NULL) *name = tree_copy(core, st, n, bom, 1);
        return NULL;
    }
    if (cur->capacity == 0) {
        if (errcode != NULL) *errcode = 3;
        if (name != NULL) *name = tree_copy(core, st, n, bom, 1);
        return NULL;
    }
    // Grows the kid slots by doubling: 5, 10, 20 and so on.
    if (cur->count == cur->capacity) {
        VKC_ASSERT(core, cur->capacity <= INT_MAX / 2);
        size_t bytes = (size_t) cur->capacity * 2 * sizeof(vkc_treebranch *);
        cur->kids = (vkc_treebranch **) vkc_realloc(core, cur->kids, bytes, "zorv_vkc_create_treebranch");
        cur->capacity *= 2;
    }
    char *nm = tree_copy(core, st, n, bom, 0);
    vkc_treebranch *b = tree_new_branch(core, nm, data, (flags & VKC_TREE_LEAF) != 0);
    // With VKC_TREE_COPYDATA the parent's data is copied over the first size bytes of the caller's
    // data, when both exist.
    if ((flags & VKC_TREE_COPYDATA) && data != NULL && cur->data != NULL && size > 0)
        memcpy(data, cur->data, size);
    b->parent = cur;
    cur->kids[cur->count++] = b;
    return b;
}

void vkc_deactivate_name_treebranch(vkc_core *core, vkc_treebranch *branch)
{
    // Appending a dot hides the branch from lookups: path elements never contain dots, so
    // tree_find_kid cannot match the name, and a new branch of the old name can then be created.
    size_t n = strlen(branch->name);
    branch->name = (char *) vkc_realloc(core, branch->name, n + 2, "zorv_vkc_deactivate_name_treebranch");
    branch->name[n] = '.';
    branch->name[n + 1] = 0;
}

const char *vkc_get_name_treebranch(const vkc_treebranch *branch)
{
    return branch->name;
}

vkc_treebranch *vkc_get_parent_treebranch(const vkc_treebranch *branch)
{
    return branch->parent;
}

void *vkc_get_data_treebranch(const vkc_treebranch *branch)
{
    return branch->data;
}

vkc_treebranch **vkc_get_kids_treebranch(const vkc_treebranch *branch, int *count)
{
    if (count != NULL) *count = branch->count;
    return branch->kids;
}

// Frees kids first, then the branch's own memory, including data. Data handed to the tree must
// therefore come from the core's allocator.
void vkc_cleanup_treebranch(vkc_core *core, vkc_treebranch *branch)
{
    if (branch == NULL) return;
    for (int k = 0; k < branch->count; k++) vkc_cleanup_treebranch(core, branch->kids[k]);
    if (branch->kids != NULL) vkc_free(core, branch->kids);
    if (branch->name != NULL) vkc_free(core, branch->name);
    if (branch->data != NULL) vkc_free(core, branch->data);
    vkc_free(core, branch);
}
