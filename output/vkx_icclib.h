/* Reader of ICC colour profiles (ICC.1 versions 2 and 4) held in memory: the
 * header, the tag directory and the tag types, the profile description, the
 * profile ID and the names of profile classes.  Reads only.  Owns the profile
 * object, its directory and tag objects; the allocator object forwards to the
 * core memory functions.  Calls OpenSSL MD5, text conversion and logging.
 * Failures are kept in the profile object (error text and class); only the
 * core allocator raises through it. */
#ifndef VKX_ICCLIB_H
#define VKX_ICCLIB_H

#include "vkc.h"

#define VKC_ICC_SIG(a, b, c, d)                                                          \
    (((uint32_t)(unsigned char)(a) << 24) | ((uint32_t)(unsigned char)(b) << 16) |       \
     ((uint32_t)(unsigned char)(c) << 8) | (uint32_t)(unsigned char)(d))

typedef unsigned char vkc_icc_id[16];

typedef struct icmAlloc_s icmAlloc;
typedef struct icmFileMem_s icmFileMem;
typedef struct icc_s icc;
typedef struct icmHeader_s icmHeader;
typedef struct icmBase_s icmBase;

/* Allocator object: forwards to the core; never returns null (raises). */
struct icmAlloc_s {
    void *(*malloc)(icmAlloc *p, size_t size);
    void *(*calloc)(icmAlloc *p, size_t num, size_t size);
    void *(*realloc)(icmAlloc *p, void *ptr, size_t size);
    void (*free)(icmAlloc *p, void *ptr);
    void (*del)(icmAlloc *p);
    vkc_core *core;
};

/* Memory file over borrowed profile bytes. */
struct icmFileMem_s {
    int (*seek)(icmFileMem *p, uint32_t offset);
    size_t (*read)(icmFileMem *p, void *buffer, size_t size, size_t count);
    void (*del)(icmFileMem *p);
    vkc_core *core;
    const unsigned char *start, *cur, *end;
};

struct icmHeader_s {
    int (*read)(icmHeader *p, uint32_t len, uint32_t of);
    void (*del)(icmHeader *p);
    icc *icp;
    uint32_t size;
    uint32_t deviceClass;
    uint32_t colorSpace;
    uint32_t pcs;
    uint32_t renderingIntent;
    uint32_t manufacturer;
    uint32_t model;
    uint32_t attributes_l;
    uint32_t attributes_h;
    uint32_t flags;
    uint32_t creator;
    uint32_t cmmId;
    int majv, minv, bfv;
    int year, month, day, hours, minutes, seconds;
    uint32_t platform;
    double illumX, illumY, illumZ;
    unsigned char id[16];
};

/* Common head of every tag object. */
#define ICM_BASE_MEMBERS(TTYPE)                                                          \
    uint32_t ttype;                                                                      \
    icc *icp;                                                                            \
    int refcount;                                                                        \
    int (*read)(TTYPE * p, uint32_t len, uint32_t of);                                   \
    void (*del)(TTYPE * p);                                                              \
    int (*allocate)(TTYPE * p);

struct icmBase_s {
    ICM_BASE_MEMBERS(icmBase)
};

/* 'desc' */
typedef struct icmTextDescription_s icmTextDescription;
struct icmTextDescription_s {
    ICM_BASE_MEMBERS(icmTextDescription)
    int (*core_read)(icmTextDescription *p, const unsigned char **bpp, const unsigned char *end);
    uint32_t size;   /* ASCII count */
    char *desc;      /* ASCII text, zero-terminated */
    uint32_t _size;
    uint32_t ucLangCode;
    uint32_t ucSize; /* units */
    uint16_t *ucDesc;
    uint32_t _ucSize;
    uint16_t scCode;
    uint32_t scSize;
    unsigned char scDesc[67];
};

/* 'mluc' */
typedef struct icmMultiLocalizedUnicode_rec_s {
    uint16_t languageCode;
    uint16_t countryCode;
    uint32_t len;   /* units including the terminating zero */
    uint16_t *text; /* host order */
} icmMultiLocalizedUnicode_rec;

typedef struct icmMultiLocalizedUnicode_s icmMultiLocalizedUnicode;
struct icmMultiLocalizedUnicode_s {
    ICM_BASE_MEMBERS(icmMultiLocalizedUnicode)
    int (*core_read)(icmMultiLocalizedUnicode *p, const unsigned char **bpp,
                     const unsigned char *end);
    uint32_t count;
    uint32_t _count;
    icmMultiLocalizedUnicode_rec *data;
};

/* 'sf32' */
typedef struct icmS15Fixed16Array_s icmS15Fixed16Array;
struct icmS15Fixed16Array_s {
    ICM_BASE_MEMBERS(icmS15Fixed16Array)
    uint32_t size;
    uint32_t _size;
    double *data;
};

typedef struct icmTag_s {
    uint32_t sig;
    uint32_t ttype;
    uint32_t offset;
    uint32_t size;
    icmBase *objp;
} icmTag;

struct icc_s {
    int (*read)(icc *p, icmFileMem *fp, uint32_t of);
    void (*del)(icc *p);
    int (*find_tag)(icc *p, uint32_t sig);
    icmBase *(*read_tag)(icc *p, uint32_t sig);
    icmHeader *header;
    char err[512];
    int errc;
    double wpchtmx[3][3];
    double iwpchtmx[3][3];
    int useArts;
    uint32_t wpchtmx_class;
    double chadmx[3][3];
    int chadmxv;
    int naturalChad;
    icmAlloc *al;
    icmFileMem *fp;
    uint32_t of;
    uint32_t count;
    icmTag *data;
    /* Bytes actually available behind the profile's offset; every range is
     * checked against the smaller of this and the header's size. */
    uint32_t reallen;
};

/* The caller's record of one profile being read. */
typedef struct vkc_icc_reader_s {
    const char *data;
    size_t length;
    icmAlloc *al;
    icmFileMem *fp;
    icc *icp;
} vkc_icc_reader;

/* An allocator of the profile reader over the core's memory. */
icmAlloc *vkc_new_vkc_icmAlloc(vkc_core *core);
/* A read-only file over length bytes of data (not copied). */
icmFileMem *vkc_new_icmFileMem(vkc_core *core, const char *data, size_t length);
/* An empty profile record allocated with al; NULL when memory is short. */
icc *vkc_new_icc_a(icmAlloc *al);
/* Deletes the file, profile and allocator of a reader; NULL is accepted. */
void vkc_cleanup_icc(vkc_icc_reader *r);

/* The profile's last error text. */
const char *vkc_icc_get_errmsg(icc *p);
/* The profile's 'desc' text as UTF-8 (not converted when description is NULL):
 * 0, or 1965 (none) or 1966 (unknown tag type) with the message recorded. */
int vkc_get_icc_profile_desc(vkc_core *core, vkc_icc_reader *r, char **description, int *length);
/* The profile ID (MD5 over the profile with the flags, intent and ID fields
 * zeroed); logs a warning naming name when an embedded ID differs. */
void vkc_compute_icc_id(vkc_core *core, const char *name, int inflag, const unsigned char *data,
                        size_t length, unsigned char id[16]);
/* The word of a profile type code ("grayscale", "RGB", "CMYK", "n-colorant"). */
const char *vkc_icc_get_profile_typename(vkc_core *core, int code);
/* Number of components of a colour-space signature, 0 when unknown. */
int vkc_number_ColorSpaceSignature(uint32_t sig);
/* A signature as 'abcd' when printable, else as hex, into buf (11 bytes); returns buf. */
char *vkc_tag2str(uint32_t sig, char *buf);
/* Inverts a 3x3 matrix; dst stays unchanged when src is (nearly) singular. */
void icmInverse3x3(double dst[3][3], const double src[3][3]);
/* Value ranges of the components of a colour-space signature; returns their number. */
int vkc_getRange(vkc_core *core, void *ignored, uint32_t sig, double *min, double *max);

/* Decoding helpers shared by the header and several tag types. */
void read_DateTimeNumber(int *year, int *month, int *day, int *hours, int *minutes,
                         int *seconds, const unsigned char *p);

#endif
