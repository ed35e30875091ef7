/* CCITT fax decoder (ITU-T T.4 one- and two-dimensional, T.6 Group 4 and
 * Modified Huffman run-length rows) for the CCITTFaxDecode filter: pulls the
 * encoded bytes through an input callback and delivers one decoded row at a
 * time.  Owns the decoder record, its run arrays and row buffer; calls the
 * core memory, errors and logging.  Decoding tables: vkx_fax3sm.cpp. */
#ifndef VKX_FAX3_H
#define VKX_FAX3_H

#include "vkc.h"

/* Parameters of /DecodeParms for CCITTFaxDecode.  The first seven fields are
 * the decoder's; DamagedRowsBeforeError is carried for the reader and not
 * used by the decoder. */
typedef struct vkc_fax_parms_s {
    int K;
    int EndOfLine;
    int EncodedByteAlign;
    int Columns;
    int Rows;
    int EndOfBlock;
    int BlackIs1;
    int DamagedRowsBeforeError;
} vkc_fax_parms;

#define VKC_FAX_INBUF_SIZE 512

/* Input buffer handed to the input callback: the callback puts up to 512
 * bytes into data, sets pos to data and count to the number of bytes; a
 * count of 0 means the end of the data. */
typedef struct vkc_fax_inbuf_s {
    unsigned char data[VKC_FAX_INBUF_SIZE];
    unsigned char *pos;
    int count;
} vkc_fax_inbuf;

/* Refills buf (data from pos, count bytes); a count of 0 ends the input. */
typedef void (*vkc_fax_input_fn)(vkc_fax_inbuf *buf, void *opaque);

typedef struct vkc_fax_s vkc_fax;

/* Largest Columns value accepted (pixels per row). */
#define VKC_FAX_MAX_COLUMNS (1 << 20)

/* Fills parms with the filter's defaults (K 0, Columns 1728, EndOfBlock true, the rest
 * 0) and returns it. */
vkc_fax_parms *vkc_fax_filter_defaults(vkc_fax_parms *parms);

/* Checks parameters that come from a file: returns NULL when the decoder can
 * use them, else the name of the offending parameter ("Columns", "Rows") with
 * its value in *value.  Rows 0 stands for defrows, which must then be
 * positive. */
const char *vkc_fax_check_parms(const vkc_fax_parms *parms, int defrows, int *value);

/* An unconfigured decoder. */
vkc_fax *vkc_fax_new(vkc_core *core);
/* Configures the decoder.  Returns 0, or -1 (nothing raised, nothing logged
 * but a line of class image) when vkc_fax_check_parms refuses the parameters;
 * such a decoder delivers no rows.  The caller raises its own filter error. */
int vkc_fax_init(vkc_fax *fax, const vkc_fax_parms *parms, int defrows, vkc_fax_input_fn input,
                 void *opaque);
/* Row length in bytes of a configured decoder ((Columns + 7) / 8), 0 before. */
int vkc_fax_rowbytes(const vkc_fax *fax);
/* 1 when a row was written to buf (length must be the row length), 0 when
 * all rows have been delivered (or the decoder was refused at init). */
int vkc_fax_decode_row(vkc_fax *fax, unsigned char *buf, int length);
/* 1 once the input callback has reported the end of the data and every bit
 * has been used up. */
int vkc_fax_at_eod(const vkc_fax *fax);
void vkc_fax_delete(vkc_fax *fax);

/* ---- decoding tables (vkx_fax3sm.cpp) ---- */
typedef struct vkc_faxtabent_s {
    unsigned char State;
    unsigned char Width;
    int32_t Param;
} vkc_faxtabent;

enum {
    VKC_FAXS_Null = 0,
    VKC_FAXS_Pass = 1,
    VKC_FAXS_Horiz = 2,
    VKC_FAXS_V0 = 3,
    VKC_FAXS_VR = 4,
    VKC_FAXS_VL = 5,
    VKC_FAXS_Ext = 6,
    VKC_FAXS_TermW = 7,
    VKC_FAXS_TermB = 8,
    VKC_FAXS_MakeUpW = 9,
    VKC_FAXS_MakeUpB = 10,
    VKC_FAXS_MakeUp = 11,
    VKC_FAXS_EOL = 12
};

extern const vkc_faxtabent TIFFFaxMainTable[128];
extern const vkc_faxtabent TIFFFaxWhiteTable[4096];
extern const vkc_faxtabent TIFFFaxBlackTable[8192];
extern const unsigned char TIFFBitRevTable[256];

#endif
