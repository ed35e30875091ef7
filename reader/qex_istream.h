/* Decoded input streams of the reader: the qev_istr record, opening a stream
 * object at its dictionary into a chain of one raw (decrypted) stream and one
 * record per decoding filter, reading, unget and close, the filter test and
 * DecodeParms records, page-contents streams and the JPEG 2000 helpers the
 * query layer calls.  Implemented in qex_istream.cpp and qex_jpx.cpp. */
#ifndef QEX_ISTREAM_H
#define QEX_ISTREAM_H

#include <stddef.h>
#include <stdint.h>

#include "qev.h"
#include "vkx_fax3.h"

/* Kinds of a stream record; 0 to 8 also index the inflation estimates. */
typedef enum {
    QEV_ISTR_RAW = 0,
    QEV_ISTR_ASCII85 = 1,
    QEV_ISTR_ASCIIHEX = 2,
    QEV_ISTR_CCITTFAX = 3,
    QEV_ISTR_DCT = 4,
    QEV_ISTR_FLATE = 5,
    QEV_ISTR_LZW = 6,
    QEV_ISTR_RUNLENGTH = 7,
    QEV_ISTR_JPX = 8,
    QEV_ISTR_CONTENTS = 9
} qev_istr_kind;

/* Flags of qev_istr_open. */
#define QEV_ISTR_KEEP_UNSUPPORTED 0x02 /* deliver the data decoded up to an unsupported filter */
#define QEV_ISTR_STOP_BEFORE 0x04      /* stop before the deciding filter */
#define QEV_ISTR_DIRECT_PARMS 0x20     /* DecodeParms values must be direct (xref streams) */

/* Number of filter positions (and DecodeParms records) of one stream. */
#define QEV_MAX_FILTERS 10

/* Size of the unget buffer. */
#define QEV_ISTR_UNGET_SIZE 32

/* DecodeParms of one filter position. */
typedef struct qev_decodeparms_s {
    int BitsPerComponent;
    int Colors;
    int Columns;
    int Predictor;
    int EarlyChange;
    int ColorTransform; /* -1 when absent */
    vkc_fax_parms fax;
} qev_decodeparms;

/* Filter test result: index of the filter that decides (-1 none) and whether
 * it is supported. */
typedef struct qev_filtertest_s {
    int index;
    int supported;
} qev_filtertest;

/* The DecodeParms records of a stream's filter chain with the filter test. */
typedef struct qev_filterinfo_s {
    qev_decodeparms dp[QEV_MAX_FILTERS];
    qev_filtertest test;
} qev_filterinfo;

typedef int64_t (*qev_istr_read_fn)(qev_istr *s, unsigned char *buffer, int64_t n);
typedef void (*qev_istr_close_fn)(qev_istr *s);

/* One stream of a chain.  The decoder state is private to qex_istream.cpp
 * (and qex_jpx.cpp for JPX) and hangs off state. */
struct qev_istr_s {
    int kind;
    qev *q;
    int64_t id;
    qev_istr *upstream;
    uint64_t rawlength;
    int64_t cap;
    int capped;        /* the cap has been reached (logged once) */
    int64_t position;
    int chunk;
    int refcount;
    unsigned char *unget;
    int nunget;
    void *state;
    qev_istr_read_fn read;
    qev_istr_close_fn close;
};

/* ---- opening and reading (qex_istream.cpp) ---- */

/* The reader is positioned at the << of a stream dictionary.  Returns the
 * outermost stream of the chain, or NULL when a filter is unsupported (and
 * QEV_ISTR_KEEP_UNSUPPORTED is absent) or the stream cannot be decrypted.
 * The reader's location is restored. */
qev_istr *qev_istr_open(qev *q, int flags);
/* The raw (decrypted) stream of the dictionary at the current token, or
 * NULL when it cannot be decrypted (embedded-files-only encryption without
 * the key). */
qev_istr *qev_istr_native(qev *q);
/* Data length of the stream at the current dictionary, -1 when it cannot be
 * determined; repairs a missing or bad /Length by scanning once per id. */
int qev_istr_get_length(qev *q);
/* Bytes delivered (0 at the end of the data). */
int64_t qev_istr_read(qev_istr *s, void *buffer, int64_t n);
/* Pushes back bytes; at most QEV_ISTR_UNGET_SIZE in total (else 1926). */
void qev_istr_unget(qev_istr *s, const void *bytes, int n);
/* Drops one reference; the last one closes the whole chain.  NULL is
 * accepted. */
void qev_istr_close(qev_istr *s);
/* Reads the data to its end and closes the stream, also when reading
 * raises; returns the number of bytes read. */
int64_t qev_istr_drain(qev_istr *s);
/* Adds a reference. */
qev_istr *qev_istr_addref(qev_istr *s);
int64_t qev_istr_curr_id(const qev_istr *s);
/* Estimated decoded length (saturating). */
uint64_t qev_istr_estimate_length(const qev_istr *s);

/* ---- filter test ---- */
/* Filter test of the dictionary at the current token; fills *test.  The
 * location is restored. */
void qev_istr_filterinfo(qev *q, qev_filtertest *test);
/* Same, with the DecodeParms records of every position. */
void qev_istr_get_filterinfo(qev *q, int flags, qev_filterinfo *info);
int qev_istr_supported(qev *q);

/* ---- page contents ---- */
/* One stream of kind 9 joining the streams of a page's /Contents value at
 * loc; NULL when there is nothing to read or a part has an unsupported
 * filter (then *unsupported is set when given).  With bit 0 of flags the
 * reader sees -1 before each further part (boundary) and a newline after
 * it; without, the parts are joined by one newline. */
qev_istr *qev_istr_contents(qev *q, const qev_fileloc *loc, int *unsupported, int flags);
int64_t qev_istr_contents_length(qev *q, const qev_fileloc *loc);

/* ---- JPEG 2000 (qex_jpx.cpp) ---- */
typedef struct qev_jpx_s qev_jpx;

/* Header facts of a JPEG 2000 image. */
typedef struct qev_jpx_header_s {
    int format;        /* 0 raw codestream, 2 JP2 */
    int numcomps;
    int bpc;           /* bits per component of component 0 */
    int width;
    int height;
} qev_jpx_header;

/* Reads the whole encoded stream s (which stays open and owned by the
 * caller) and sets up the decoder; the image dictionary at dictloc decides
 * whether palette and channel boxes apply.  NULL with the message recorded
 * on failure (memory and interruption errors raise). */
qev_jpx *qev_jpx_opj_stream_create(qev *q, qev_istr *s, const qev_fileloc *dictloc,
                                   qev_jpx_header *header);
/* 1 when the image was decoded and the decompression ended, else 0. */
int qev_jpx_opj_decode(qev_jpx *j);
void qev_jpx_opj_stream_delete(qev *q, qev_jpx *j);
int qev_jpx_opj_codec_format(const qev_jpx *j);
/* JP2 facts: colour channels, bits per component, colour method, enumerated
 * colour space, brand kind (0 "jp2 ", 1 otherwise).  1926 for a raw
 * codestream. */
void qev_jpx_opj_jp2_info(qev *q, qev_jpx *j, int *channels, int *bpc, int *meth, int *enumcs,
                          int *brand);
/* Component count of a raw codestream; 1926 for a JP2 file. */
void qev_jpx_opj_j2k_info(qev *q, qev_jpx *j, int *numcomps);

/* Decoder set-up of kind 8, called by qev_istr_new (qex_jpx.cpp). */
void qev_init_jpx(qev_istr *s, const qev_fileloc *dictloc);

#endif
