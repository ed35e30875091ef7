/* Private header of the query layer's page resources: the resource element
 * records of each resource type, the typed resource stores and page
 * resource sets (qex_krmgrcpp.cpp), and the resource context with its
 * collection, element parsers, list queries and transparency walk
 * (qex_kruxres.cpp).  Calls the reader, the content parser (rvx.h) and the
 * core. */
#ifndef QEX_KRUXRES_H
#define QEX_KRUXRES_H

#include <stddef.h>
#include <stdint.h>

#include "vkc.h"
#include "qev.h"

/* Resource types, numbered the same everywhere. */
#define KRUX_RT_COLORSPACE 0
#define KRUX_RT_EXTGSTATE 1
#define KRUX_RT_FONT 2
#define KRUX_RT_IMAGE 3
#define KRUX_RT_PATTERN 4
#define KRUX_RT_PROPERTY 5
#define KRUX_RT_SHADING 6
#define KRUX_RT_TEMPLATE 7
#define KRUX_NRESTYPES 8

typedef struct krux_pg_resmgr_s krux_pg_resmgr;
typedef struct krux_resmgr_s krux_resmgr_s;
typedef struct krux_rctx_s krux_rctx;
typedef struct qev_krux_s qev_krux;

/* The resource slot of a page, form XObject or tiling pattern. */
typedef struct krux_res_slot_s {
    krux_pg_resmgr *res;   /* ids used, per type; NULL until the first add */
    int collected;
    vkc_vtr *stack;        /* page slots only, while collecting: of krux_res_slot * */
    vkc_id_uset *runs;     /* forms and patterns: states this slot's content ran under */
    /* The slot this set was last copied into, and its size per type then:
     * sets only grow, so a copy into the same slot again takes only what
     * came since (a form drawn many times is not copied in full each time). */
    struct krux_res_slot_s *copiedto;
    int copied[KRUX_NRESTYPES];
} krux_res_slot;

/* Colour-space kinds (flags bits 0-3). */
enum {
    KRUX_CS_CALCMYK, KRUX_CS_CALGRAY, KRUX_CS_CALRGB, KRUX_CS_DEVICECMYK, KRUX_CS_DEVICEGRAY,
    KRUX_CS_DEVICEN, KRUX_CS_DEVICERGB, KRUX_CS_ICCBASED, KRUX_CS_INDEXED, KRUX_CS_LAB,
    KRUX_CS_PATTERN, KRUX_CS_SEPARATION, KRUX_CS_UNKNOWN
};
#define KRUX_CSF_KINDMASK 0x000F
#define KRUX_CSF_ARRAY 0x0010
#define KRUX_CSF_ALTONLY 0x0020
#define KRUX_CSF_NCOMPSHIFT 6
#define KRUX_CSF_NCOMPMASK 0x07C0

typedef struct krux_colorspace_hl_s {
    qev_fileloc loc;
    qev_fileloc param;
    uint16_t flags;
    int baseid;
    int iccid;
} krux_colorspace_hl_s;

typedef struct krux_extgstate_s {
    qev_fileloc loc;
} krux_extgstate_s;

typedef struct krux_property_s {
    qev_fileloc loc;
} krux_property_s;

typedef struct krux_font_s {
    qev_fileloc loc;
    char *name;
    char *fullname;
    char *type;
    int embedded;
    int vertical;
    double ascender, capheight, descender, xheight, weight, italicangle;
} krux_font_s;

#define KRUX_IMF_STENCIL 1
#define KRUX_IMF_INTERPOLATE 2
#define KRUX_IMF_INLINE 4

typedef struct krux_image_hl_s {
    qev_fileloc loc;
    int csid;
    int maskid;
    int bpc;
    qev_fileloc dploc;        /* DecodeParms of the first non-ASCII filter */
    char *filter;             /* full name of the first non-ASCII filter */
    int decodable;
    qev_fileloc csloc, decodeloc, dpsloc, filterloc, maskloc;
    int height, width;
    uint8_t flags;
} krux_image_hl_s;

typedef struct krux_pattern_s {
    qev_fileloc loc;
    krux_res_slot slot;
} krux_pattern_s;

typedef struct krux_shading_s {
    qev_fileloc loc;
    int csid;
} krux_shading_s;

typedef struct krux_template_s {
    qev_fileloc loc;
    krux_res_slot slot;
} krux_template_s;

/* Element callbacks (qex_kruxres.cpp), the T parameters of the stores. */
void krux_cs_reclaim_hl(void *item);
void krux_zero_reclaim_eg(void *item);
void krux_zero_reclaim_pr(void *item);
void krux_fn_reclaim(void *item);
void krux_fn_release(void *core, void *item);
void krux_im_reclaim(void *item);
void krux_im_release(void *core, void *item);
void krux_slot_reclaim_pt(void *item);
void krux_slot_reclaim_tm(void *item);
void krux_slot_release(void *core, void *item);
void krux_sh_reclaim(void *item);
void krux_nop_release(void *core, void *item);

/* ---- typed stores (qex_krmgrcpp.cpp) ---- */

typedef void (*krux_foreach_fn)(vkc_core *core, void *element, void *userdata);

typedef struct krux_res_mgr_s {
    void *(*add)(krux_resmgr_s *m, const qev_fileloc *loc, int *id);
    void *unused;
    void (*pop)(krux_resmgr_s *m);
    void *(*get_by_id)(krux_resmgr_s *m, int id);
    int (*get_by_loc)(krux_resmgr_s *m, const qev_fileloc *loc);
    void (*foreach)(krux_resmgr_s *m, krux_foreach_fn fn, void *userdata);
    int (*count)(krux_resmgr_s *m);
} krux_res_mgr;

extern const krux_res_mgr krux_res_mgrs[KRUX_NRESTYPES];

krux_resmgr_s *krux_resmgr_new(vkc_core *core);
void krux_resmgr_delete(krux_resmgr_s *m);

krux_pg_resmgr *krux_pg_resmgr_new(vkc_core *core);
void krux_pg_resmgr_delete(krux_pg_resmgr *set);
void krux_pg_rsrc_add(krux_pg_resmgr *set, int type, int id);
int krux_pg_rsrc_find(const krux_pg_resmgr *set, int type, int id);
void krux_pg_rsrc_copy(krux_pg_resmgr *target, const krux_pg_resmgr *source);
int krux_pg_rsrc_size(const krux_pg_resmgr *set, int type);
int krux_pg_rsrc_get_res_id(const krux_pg_resmgr *set, int type, int i);

/* ---- resource context (qex_kruxres.cpp) ---- */

krux_rctx *krux_rctx_new(qev *q, qev_props *props, qev_krux *krux, int enginemask);
void krux_rctx_delete(krux_rctx *rc);
void krux_collect_pg_hlres(krux_rctx *rc, int pageindex);

/* The query of a resource list path for the path evaluator.  prefix: 0
 * none, 1 length:, 2 objectid:, 3 kruxid:, 4 type:.  On return either
 * answered is set with type (a krux_type, or KRUX_T_COUNT for a length),
 * number and text, or the reader stands at the object to report (nothing
 * answered), or none is set when there is no result. */
typedef struct krux_resq_s {
    int prefix;
    const char *path;       /* the whole path, for messages */
    int answered;
    int none;
    int type;
    double number;
    const char *text;
    size_t textlen;
} krux_resq;

/* Resource type of a list name at the start of component, -1 none. */
int krux_res_lookup(const char *component);
void krux_get_hlres(krux_rctx *rc, krux_resq *rq, const char *rest, int type);
void krux_get_pg_hlres(krux_rctx *rc, krux_resq *rq, const char *rest, int type, int pageindex);
/* Number of colour spaces of the document met so far. */
int krux_cs_count(krux_rctx *rc);
/* 1 with the reader at the parameter object of colour space csid when it
 * is ICC-based (the profile stream, or what stands in its place), else 0. */
int krux_cs_goto_iccstream(krux_rctx *rc, int csid);
void krux_cs_set_iccprofileid(krux_rctx *rc, int csid, int profileid);

#endif
