/* Private header of the content parser of the query layer: the content
 * scanner (rvt_scn, rvx_scan.cpp), the operator table and message table
 * (rvx_optab.cpp), the instruction parser with its inline-image reader
 * (rvt_prs, rvx_parse.cpp), the content iterator over nested environments
 * (rvt_page, rvx_page.cpp) and the content-parser context with its cached
 * resource table (rvt_pctx, rvx_doc.cpp).  Calls the reader and the core. */
#ifndef RVX_H
#define RVX_H

#include <stddef.h>
#include <stdint.h>

#include "vkc.h"
#include "qev.h"
#include "qex_istream.h"
#include "qex_page.h"

/* ---- token codes ---- */

/* 0-75: operators, the rows of op_table. */
#define RVT_OP_QUOT2 0
#define RVT_OP_QUOT1 1
#define RVT_OP_BDC 4
#define RVT_OP_BI 5
#define RVT_OP_BX 8
#define RVT_OP_CS 9
#define RVT_OP_DP 10
#define RVT_OP_Do 11
#define RVT_OP_EI 12
#define RVT_OP_EX 15
#define RVT_OP_G 17
#define RVT_OP_ID 18
#define RVT_OP_K 20
#define RVT_OP_Q 23
#define RVT_OP_RG 24
#define RVT_OP_SCN 27
#define RVT_OP_Tf 34
#define RVT_OP_Tr 37
#define RVT_OP_cs 47
#define RVT_OP_g 54
#define RVT_OP_gs 55
#define RVT_OP_k 59
#define RVT_OP_q 64
#define RVT_OP_rg 66
#define RVT_OP_scn 70
#define RVT_OP_sh 71
#define RVT_NOPS 76

#define RVT_T_ILLEGAL 76
#define RVT_T_INT 77
#define RVT_T_REAL 78
#define RVT_T_STRING 79
#define RVT_T_NAME 80
#define RVT_T_ARRBEG 81
#define RVT_T_ARREND 82
#define RVT_T_DICTBEG 83
#define RVT_T_DICTEND 84
#define RVT_T_INLINEIMAGE 85
#define RVT_T_ENDENV 86 /* a nested form or pattern ended */
#define RVT_T_EOD 87    /* end of data */

/* Allowed-state bits and paint kinds of op_table. */
#define RVT_S_PAGE 1
#define RVT_S_TEXT 2
#define RVT_S_PATH 4
#define RVT_S_CLIP 8

#define RVT_PAINT_NONE 0
#define RVT_PAINT_TEXT 1
#define RVT_PAINT_FILL 2
#define RVT_PAINT_STROKE 3
#define RVT_PAINT_FILLSTROKE 4
#define RVT_PAINT_FILLCOLOR 5
#define RVT_PAINT_STROKECOLOR 6

typedef struct rvt_op_entry_s {
    const char *word;   /* the operator as written in content */
    const char *name;   /* symbolic name for messages */
    uint8_t signature;
    uint8_t states;
    uint8_t next;
    uint8_t paint;
    const char *description;
} rvt_op_entry;

extern const rvt_op_entry op_table[RVT_NOPS];
extern const vkc_error_block rvt_errors;

/* Error table slot of the content parser. */
#define RVT_ERRSLOT 3

void rvt_register_errtab(vkc_core *core);
/* Token of an operator word of length n, RVT_T_ILLEGAL when it is none. */
int rvt_op_lookup(const char *word, size_t n);

int rvt_isnumber(int token);
int rvt_isnamstr(int token);

/* ---- scanner (rvx_scan.cpp) ---- */

#define RVT_SCN_BUFSIZE 512

typedef struct rvt_scn_s rvt_scn;

/* Takes over the stream (closed by rvt_scn_delete). */
rvt_scn *rvt_scn_new(vkc_core *core, qev_istr *stream);
void rvt_scn_delete(rvt_scn *s);
int rvt_scn_ntok(rvt_scn *s);
int rvt_scn_ctok(rvt_scn *s);
int32_t rvt_scn_ival(rvt_scn *s);
double rvt_scn_rval(rvt_scn *s);
const char *rvt_scn_sval(rvt_scn *s);
size_t rvt_scn_slen(rvt_scn *s);
/* Makes the next rvt_scn_ntok return the current token again. */
void rvt_scn_repeat(rvt_scn *s);
int rvt_scn_getc(rvt_scn *s);
void rvt_scn_ungetc(rvt_scn *s, int c);
void rvt_scn_getloc(rvt_scn *s, qev_streamloc *out);
void rvt_scn_setbuf(rvt_scn *s, vkc_bs *target);
void rvt_scn_setbuf_peek(rvt_scn *s, vkc_bs *target);
[[noreturn]] void rvt_scn_error(rvt_scn *s, int number, const char *p3, const char *p4);

/* Inline image data; the scanner stands after the ID operator word. */
void rvt_scn_skipimg_find_data_bin(rvt_scn *s);
void rvt_scn_skipimg_find_data_ascii(rvt_scn *s);
void rvt_scn_skipimg_known_length(rvt_scn *s, size_t n);
void rvt_scn_skipimg_ASCII85(rvt_scn *s);
void rvt_scn_skipimg_DCT(rvt_scn *s);
void rvt_scn_skipimg_RunLength(rvt_scn *s);
void rvt_scn_skipimg_find_EI(rvt_scn *s);

/* ---- instruction parser (rvx_parse.cpp) ---- */

#define RVT_MAXARGS 20
#define RVT_MAXSAVE 32

typedef struct rvt_prs_s rvt_prs;

/* Takes over the stream; a failure closes it and raises. */
rvt_prs *rvt_prs_new(qev *q, qev_istr *stream, int explicit_fill, int explicit_stroke);
void rvt_prs_delete(rvt_prs *p);
int rvt_prs_get_instr(rvt_prs *p);
int rvt_prs_argc(rvt_prs *p);
int rvt_prs_type(rvt_prs *p, int i);
const char *rvt_prs_cptr(rvt_prs *p, int i);
double rvt_prs_rval(rvt_prs *p, int i);
const qev_fileloc *rvt_prs_locval(rvt_prs *p, int i);
int rvt_prs_get_implicit_cs(rvt_prs *p);
void rvt_prs_propagate_implicit_cs(rvt_prs *p, int flag);
int rvt_prs_get_explicit_fill_cs(rvt_prs *p);
int rvt_prs_get_explicit_stroke_cs(rvt_prs *p);
unsigned rvt_prs_save_level(rvt_prs *p);
rvt_scn *rvt_prs_scanner(rvt_prs *p);

/* ---- content-parser context (rvx_doc.cpp) and resource tables ---- */

#define RVT_NRESTYPES 8

typedef struct rvt_res_table_s rvt_res_table;

rvt_pctx *rvt_pctx_new(vkc_core *core);
void rvt_pctx_delete(rvt_pctx *pctx);
/* The cached table when its resources location equals loc, else NULL. */
rvt_res_table *rvt_pctx_lookup(rvt_pctx *pctx, const qev_fileloc *loc);
/* Caches t when no table is cached yet; 1 when t became the cached one. */
int rvt_pctx_offer(rvt_pctx *pctx, rvt_res_table *t);
int rvt_pctx_is_cached(rvt_pctx *pctx, const rvt_res_table *t);

rvt_res_table *rvt_res_table_new(vkc_core *core, const qev_fileloc *resloc);
void rvt_res_table_delete(rvt_res_table *t);
const qev_fileloc *rvt_res_table_resloc(const rvt_res_table *t);
/* Index of name among the resources of type (reader positioned at the
 * resource), -1 when absent (warning 6350 unless the name starts with
 * "Default"). */
int rvt_res_table_goto(qev *q, rvt_res_table *t, int type, const char *name);

/* ---- content iterator (rvx_page.cpp) ---- */

#define RVT_MAXLEVELS 50

typedef struct rvt_page_s rvt_page;

rvt_page *rvt_contents_new(qev *q, const qev_fileloc *contents, const qev_fileloc *resources);
rvt_page *rvt_page_new(qev *q, const qev_page *pg);
void rvt_page_delete(rvt_page *it);
int rvt_page_get_instr(rvt_page *it);
int rvt_page_enter_xobj(rvt_page *it, qev_fileloc *loc);
int rvt_page_enter_pattern(rvt_page *it, qev_fileloc *loc);
int rvt_page_enter_gstate_form_xobj(rvt_page *it);
int rvt_page_goto_res(rvt_page *it, int type, const char *name);
int rvt_page_argc(rvt_page *it);
int rvt_page_type(rvt_page *it, int i);
const char *rvt_page_cptr(rvt_page *it, int i);
const qev_fileloc *rvt_page_locval(rvt_page *it, int i);
int rvt_page_get_implicit_cs(rvt_page *it);
/* Whether the current environment has resources at all. */
int rvt_page_has_resources(rvt_page *it);
/* Location of the current environment's resources (invalid when none). */
const qev_fileloc *rvt_page_resloc(rvt_page *it);
int rvt_page_level(rvt_page *it);
/* The state a nested environment entered now would inherit (resources of
 * the current environment, explicit colour flags), as a key: content run
 * twice under one key finds nothing new. */
int64_t rvt_page_run_key(rvt_page *it);
/* Implicit colour-space flag of the environment that ended last (86). */
int rvt_page_ended_implicit(rvt_page *it);
/* ORs a flag into the current environment, as if a nested one had ended. */
void rvt_page_add_implicit(rvt_page *it, int flag);

#endif
