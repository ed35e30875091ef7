/* The reader's diagnostics: the message table 4100-4702 (registered by
 * qev_new), messages and warnings carrying the file name and the location
 * of the current token, location logging and the order of places in
 * content streams.  Calls the lexer (qex_lexer) for the current token and
 * the core. */
#define VKC_UNIT "qex_utils"
#include <stdio.h>

#include "qev.h"

/* ===================================================================== */
/* Message table                                                           */
/* ===================================================================== */

static const vkc_error_info qev_error_rows[] = {
    {2, 4100, "Bad page number $1 in PDF file '$2'"},
    {1, 4200, "PDF file '$1' is empty"},
    {1, 4202, "Xref table not found in file '$1'"},
    {3, 4204, "Decompression error in file '$1' ('$2: $3')"},
    {1, 4206, "Xref table not found in file '$1'"},
    {0, 4208, "During Xref rebuild: "},
    {1, 4210, "No trailer found in file '$1'"},
    {3, 4214, "COS id $2 in XRef entry for object $3 is itself in COS (file '$1')"},
    {3, 4215, "COS id $2 for PDF object id $3 is not a valid object id (file '$1')"},
    {1, 4218, "Circular reference in trailer chain found in file '$1'"},
    {2, 4222, "Cannot seek to offset $2 in file '$1'"},
    {3, 4224, "Document '$1' is encrypted with an unsupported algorithm (/V $2, /R $3)"},
    {2, 4228, "XRef subsection limits off by one (file '$1' offset $2)"},
    {2, 4230, "/Size of XRef is different from actual number of entries (file '$1' offset $2)"},
    {1, 4231, "Opening document '$1' in restricted mode requires suitable digital ID"},
    {1, 4232, "Opening document '$1' in full mode requires suitable digital ID and master permission"},
    {2, 4234, "Document '$1' is encrypted with certificate security, but the digital ID (subject='$2') is not included in the list of recipients"},
    {2, 4236, "Document '$1' is encrypted with certificate security, but doesn't set master permission for the supplied digital ID (subject='$2')"},
    {1, 4238, "Document '$1' is encrypted with certificate security, but failed to decode any CMS recipient object (document encrypted with Acrobat and EC certificate?)"},
    {3, 4240, "Object number $2 in file '$1' is too high for this operation (at most $3 for a file of this size)"},
    {3, 4241, "Object number $2 in file '$1' is above $3, the highest object number the reader reads"},
    {4, 4300, "Illegal value '$3' for $4 (file '$1'$2)"},
    {4, 4302, "PDF format error detected in file '$1'$2 ($3:$4)"},
    {3, 4304, "Illegal token '$3' (file '$1'$2)"},
    {3, 4306, "Unsupported filter '$3' (file '$1'$2)"},
    {3, 4310, "Illegal /Predictor $3 (file '$1'$2)"},
    {3, 4316, "Unsupported /W value $3 in xref stream (file '$1'$2)"},
    {3, 4326, "Unexpected end of $3stream (file '$1'$2)"},
    {2, 4332, "Illegal colorspace syntax (file '$1'$2)"},
    {3, 4334, "Unknown colorspace '$3' (file '$1'$2)"},
    {2, 4338, "Integer value expected (file '$1'$2)"},
    {2, 4339, "Numeric value expected (file '$1'$2)"},
    {2, 4340, "Boolean value expected (file '$1'$2)"},
    {2, 4342, "Name object expected (file '$1'$2)"},
    {2, 4344, "String object expected (file '$1'$2)"},
    {2, 4346, "Token 'stream' expected (file '$1'$2)"},
    {2, 4348, "Indirect object reference expected (file '$1'$2)"},
    {2, 4349, "Direct object expected (file '$1'$2)"},
    {2, 4350, "Token '[' expected (file '$1'$2)"},
    {2, 4352, "Token ']' expected (file '$1'$2)"},
    {2, 4354, "Token '<<' expected (file '$1'$2)"},
    {2, 4356, "Token '>>' expected (file '$1'$2)"},
    {2, 4358, "Token 'obj' expected (file '$1'$2)"},
    {2, 4360, "Stream length unknown (file '$1'$2)"},
    {2, 4362, "Unexpected end of data (file '$1'$2)"},
    {3, 4364, "Unexpected token '$3' (file '$1'$2)"},
    {4, 4366, "Missing entry /$3 in $4 dict (file '$1'$2)"},
    {2, 4367, "Unknown filter in object stream (file '$1'$2)"},
    {3, 4368, "$3 page tree kids name no page object and are left out (file '$1'$2)"},
    {3, 4369, "Page object $3 is listed more than once in the page tree (file '$1'$2)"},
    {2, 4370, "Illegal number of color components in output profile (file '$1'$2)"},
    {2, 4372, "Unknown crypt filter in stream object (file '$1'$2)"},
    {2, 4374, "Illegal non-space character after 'stream' (file '$1'$2)"},
    {2, 4376, "Illegal null character in name object (file '$1'$2)"},
    {2, 4378, "Illegal character in ASCIIHexDecode stream (file '$1'$2)"},
    {2, 4380, "LZW filter table overflow (file '$1'$2)"},
    {2, 4382, "Unusable DecodeParms array (file '$1'$2)"},
    {3, 4385, "The catalog (object $3) is the root of its own page tree (file '$1'$2)"},
    {2, 4386, "Missing or invalid /Height in image dict (file '$1'$2)"},
    {4, 4387, "Invalid object type found in PDF object cache for object $1 (file '$2': expected types $3, found type $4)"},
    {4, 4388, "Page tree nests Pages nodes $3 deep, more than the $4 levels read (file '$1'$2)"},
    {3, 4389, "Unable to retrieve page $3, loop in page tree assumed (file '$1'$2)"},
    {2, 4390, "Unknown filter in xref stream (file '$1'$2)"},
    {1, 4391, "Exceeded number of recipients supported for certificate security ($1)"},
    {3, 4392, "Corrupt JPEG stream: '$3' (file '$1'$2)"},
    {3, 4393, "Integer overflow: $3 (file '$1'$2)"},
    {3, 4394, "Unknown color space signature '$3' in output profile reference (file '$1'$2)"},
    {3, 4395, "Corrupt JPEG 2000 stream: '$3' (file '$1'$2)"},
    {3, 4397, "Internal error while trying to decompress JPEG 2000 stream: '$3' (file '$1'$2)"},
    {4, 4398, "Expected object $3, but found object $4 (file '$1'$2)"},
    {3, 4399, "Unsupported JPEG 2000 stream: '$3' (file '$1'$2)"},
    {4, 4400, "Resource '$3' of type '$4' referenced from content stream not found in resource dictionary (file '$1' at offset $2)"},
    {2, 4500, "Empty path (file '$1'$2)"},
    {3, 4502, "Empty path after prefix '$3' (file '$1'$2)"},
    {3, 4504, "Illegal index syntax in path '$3' (file '$1'$2)"},
    {3, 4506, "Object '$3' does not exist (file '$1'$2)"},
    {3, 4508, "Array object '$3' requires index (file '$1'$2)"},
    {3, 4510, "Invalid bookmark hierarchy (cyclic reference to object '$3') (file '$1'$2)"},
    {2, 4511, "Invalid bookmark hierarchy (cyclic parent relationship?) (file '$1'$2)"},
    {4, 4512, "Illegal attempt to get $1 object '$2' as a $3 (file '$4')"},
    {3, 4514, "Illegal index suffix in path '$3' (file '$1'$2)"},
    {3, 4516, "Illegal attempt to get path '$3' as a stream (file '$1'$2)"},
    {3, 4520, "Can't retrieve object '$3' in minimum mode (file '$1'$2)"},
    {3, 4522, "Can't retrieve string object '$3' in restricted mode (file '$1'$2)"},
    {3, 4524, "Can't retrieve stream object '$3' in restricted mode (file '$1'$2)"},
    {4, 4526, "Illegal prefix '$3' for pseudo object '$4' (file '$1'$2)"},
    {4, 4528, "Can't get kruxid for non-composite object '$3' of type '$4' (file '$1'$2)"},
    {3, 4530, "Path length exceeds $3 (file '$1'$2)"},
    {4, 4532, "Illegal index $3 in path '$4' (must be >= 0) (file '$1'$2)"},
    {1, 4534, "Opening document '$1' in full mode requires suitable master password"},
    {1, 4536, "Opening document '$1' in restricted mode requires suitable user or master password"},
    {1, 4538, "Document '$1' is encrypted with an unsupported algorithm"},
    {1, 4542, "Wrong attachment password for document '$1'"},
    {2, 4544, "Uncompressed stream is too large (> 2GB) (file '$1'$2)"},
    {3, 4546, "Target field in path '$3' does not contain a certification signature (file '$1'$2)"},
    {3, 4600, "Can't import page $1 of $2 document '$3'"},
    {0, 4601, " (doesn't match PDF standard of output document)"},
    {1, 4602, "  (incompatible with $1)"},
    {1, 4603, " (no output intent specified for $1 output document)"},
    {0, 4604, " (no output intent specified)"},
    {2, 4606, " (incompatible output intents: input ICC profile type: $1, output ICC profile type: $2)"},
    {1, 4611, " (document uses higher PDF version $1 than output document)"},
    {1, 4612, "Dynamic XFA form '$1' cannot be opened without option 'acceptdynamicxfa=true'"},
    {1, 4613, "Document '$1' is a static XFA form; variable contents may be lost"},
    {0, 4614, "Size of linearized file exceeds 2 GB, will not be recognized as linearized by Acrobat"},
    {0, 4615, " (PDF/X-5n/6n input document has different output intent than output document)"},
};

// The row count comes from sizeof, so adding or removing rows keeps it right. In each row the
// first column matches the highest $n placeholder the text uses, for example 2 for 4100 and 4 for
// 4387. In most reader messages $2 receives the location suffix built by qev_loc_suffix.
const vkc_error_block qev_errors = {(int) (sizeof qev_error_rows / sizeof qev_error_rows[0]),
                                    qev_error_rows};

/* ===================================================================== */
/* Diagnostics                                                             */
/* ===================================================================== */

void qev_loc_suffix(qev *q, char *buf, size_t size)
{
    // A NULL reader or a reader with no source still yields a usable suffix, so diagnostics can be
    // issued before a source is attached.
    qev_source *s = q != NULL ? q->src : NULL;
    if (s == NULL) {
        snprintf(buf, size, " at ???");
        return;
    }
    // Both values are widened before formatting so the %lld and %llX conversions match regardless
    // of the field types.
    long long id = (long long) s->curr_id;
    unsigned long long off = (unsigned long long) s->tok.offset;
    // lockind decides where the current token lives. Example: QEV_LOC_COS with curr_id 12, cos_id
    // 7 and offset 0x1A4 gives " object 12 in object stream 7 at offset 0x000001A4".
    switch (s->lockind) {
    case QEV_LOC_IMO:
        // %08llX pads offsets to at least eight hex digits. Larger offsets simply print wider, and
        // snprintf cuts the text to size.
        snprintf(buf, size, " imo object %lld at offset 0x%08llX", id, off);
        break;
    case QEV_LOC_COS:
        snprintf(buf, size, " object %lld in object stream %lld at offset 0x%08llX", id,
                 (long long) s->cos_id, off);
        break;
    case QEV_LOC_FILE:
        snprintf(buf, size, " object %lld at offset 0x%08llX", id, off);
        break;
    default:
        snprintf(buf, size, " object %lld at ???", id);
        break;
    }
}

static const char *qev_msg_fname(qev *q)
{
    if (q == NULL || q->src == NULL || q->src->filename == NULL) return "???";
    return q->src->filename;
}

// Records error n as the current message without raising it. The caller must pass a non-NULL q,
// because q->src is read here directly even though the helpers tolerate NULL.
void qev_set_errmsg(qev *q, int n, const char *p3, const char *p4)
{
    char suffix[200];
    // The suffix is captured before qev_src_recover runs, so whatever recovery changes in the
    // source does not reach the reported location.
    qev_loc_suffix(q, suffix, sizeof suffix);
    if (q->src != NULL) qev_src_recover(q);
    vkc_set_errmsg(q->core, n, qev_msg_fname(q), suffix, p3, p4);
}

// This is the raising counterpart of qev_set_errmsg, with the same order of suffix, recovery and
// core call. p3 and p4 fill $3 and $4, as in the "Illegal token '$3'" message.
void qev_error(qev *q, int n, const char *p3, const char *p4)
{
    // n == -1 means re-raise the error already held by the core instead of formatting a new one.
    if (n == -1) vkc_rethrow(q->core);
    char suffix[200];
    qev_loc_suffix(q, suffix, sizeof suffix);
    if (q->src != NULL) qev_src_recover(q);
    vkc_error(q->core, n, qev_msg_fname(q), suffix, p3, p4);
}

// Besides the core's own test, error 4241 (object number above the highest one the reader reads)
// is always treated as needing a rethrow.
int qev_needs_rethrow(qev *q)
{
    return vkc_needs_rethrow(q->core) || vkc_get_errnum(q->core) == 4241;
}

// This lets a caller that catches an error pass on the ones that must not be swallowed, as decided
// by qev_needs_rethrow.
void qev_check_rethrow(qev *q)
{
    if (qev_needs_rethrow(q)) vkc_rethrow(q->core);
}

// Warnings use the same file name and location suffix as errors, but they never call
// qev_src_recover, so the source position is left as it is.
void qev_warning(qev *q, int n, const char *p3, const char *p4)
{
    // n == -1 is passed to the core unchanged with no parameters, and no suffix is built for it.
    if (n == -1) {
        vkc_warning(q->core, -1, NULL, NULL, NULL, NULL);
        return;
    }
    char suffix[200];
    qev_loc_suffix(q, suffix, sizeof suffix);
    vkc_warning(q->core, n, qev_msg_fname(q), suffix, p3, p4);
}

// Reports the current token as unexpected. At end of input the EOF-specific message 4362 is raised
// first, and the 4364 call that quotes the token's text runs only if that call returns.
void qev_unxtok(qev *q)
{
    if (qev_src_ctok(q) == QEV_T_EOF) qev_error(q, 4362, NULL, NULL);
    qev_error(q, 4364, qev_src_sval(q), NULL);
}

// Only integer and real token types count as numbers, so other types such as names or strings do
// not pass.
int qev_isnumber(int type)
{
    return type == QEV_T_INT || type == QEV_T_REAL;
}

// loc->type packs a location kind (the bits under QEV_LOC_KINDMASK) together with the
// QEV_LOC_INDIRECT flag. The flag is printed as 0 or 1. A NULL prefix or suffix prints as nothing.
void qev_logg_loc(qev *q, const qev_fileloc *loc, const char *prefix, const char *suffix)
{
    // The id is narrowed to int for %d and the offset is widened for %llX, so large ids may print
    // differently from their stored value.
    vkc_logg(q->core, "%sfl_type %d indir %d fl_id %d fl_offs 0x%llX%s", prefix ? prefix : "",
             loc->type & QEV_LOC_KINDMASK, (loc->type & QEV_LOC_INDIRECT) != 0, (int) loc->id,
             (unsigned long long) loc->offset, suffix ? suffix : "");
}

// Orders two places in content streams, first by stream id and then by offset within it, returning
// -1, 0 or 1.
int qev_cmp_streamloc(int64_t ida, int64_t offa, int64_t idb, int64_t offb)
{
    // Example: (id 3, offset 500) against (id 4, offset 10) gives -1, because differing ids decide
    // before the offsets are looked at.
    if (ida != idb) return ida < idb ? -1 : 1;
    // Explicit comparisons are used instead of subtraction, because an int64 difference could
    // overflow or lose its sign when narrowed to int.
    if (offa != offb) return offa < offb ? -1 : 1;
    return 0;
}
