/* Plane geometry: PDF transformation matrices, points and vectors, polylines,
 * boxes and rectangles, arcs and Bezier approximations, and the placement of
 * an element in a box by a fit method.  Owns polyline point arrays (core
 * allocator); calls the core errors and memory functions. */
#ifndef VKX_GEOM_H
#define VKX_GEOM_H

#include "vkx_core.h"

#define VKC_GEOM_EPS 1e-6
#define VKC_DEG2RAD 0.0174532925199433
#define VKC_RAD2DEG 57.29577951308231
#define VKC_BIG_COORD 1e18

/* a point (x, y) maps to (a x + c y + e, b x + d y + f) */
typedef struct vkc_matrix_s {
    double a, b, c, d, e, f;
} vkc_matrix;

typedef struct vkc_vector_s {
    double x, y;
} vkc_vector;

typedef struct vkc_polyline_s {
    int count;
    vkc_vector *p; /* core allocator, owned by the polyline */
} vkc_polyline;

typedef struct vkc_box_s {
    vkc_vector ll, ur;
} vkc_box;

typedef struct vkc_rect_s {
    double llx, lly, urx, ury;
} vkc_rect;

/* Fit methods of vkc_place_element */
enum {
    vkc_fit_nofit = 0,
    vkc_fit_clip = 1,
    vkc_fit_slice = 2,
    vkc_fit_meet = 3,
    vkc_fit_entire = 4,
    vkc_fit_auto = 5
};

typedef struct vkc_fitbox_s {
    double viewport[4]; /* x, y of the origin, width, height */
    double window[4];   /* llx, lly, urx, ury */
    double position[2]; /* fractions of width and height */
    int fitmethod;
    double scale[2];     /* result sx, sy */
    double rect[4];      /* result rectangle */
    vkc_matrix matrix;   /* result matrix */
} vkc_fitbox;

/* One circular arc: centre, radius, start angle and sweep (degrees). */
typedef struct vkc_circarc_s {
    vkc_vector center;
    double radius;
    double start;
    double sweep;
} vkc_circarc;

/* A list of polylines (vkc_delete_polylinelist frees it). */
typedef struct vkc_polylinelist_s {
    int count;
    vkc_polyline *lines;
} vkc_polylinelist;

/* One element of a path.  A move or a line uses p[0] (its end point); a
 * curve uses p[0] and p[1] as control points and p[2] as its end point; a
 * close uses none. */
enum {
    vkc_path_moveto = 0,
    vkc_path_lineto = 1,
    vkc_path_curveto = 2,
    vkc_path_close = 3
};

typedef struct vkc_pathelem_s {
    int type;
    vkc_vector p[3];
} vkc_pathelem;

/* A vector of path elements (core allocator, owned by the vector). */
typedef struct vkc_pathvec_s {
    int count;
    vkc_pathelem *e;
} vkc_pathvec;

/* Fill rule of vkc_intersect_box_path: nonzero winding unless this is set. */
#define VKC_PATH_EVENODD 0x1

/* Point flags of vkc_box_cut_box (bits, combined for a corner on an edge). */
#define VKC_CUT_CORNER 0x1 /* a corner of the cut box */
#define VKC_CUT_ENTER 0x2  /* the outline enters the first box after this point */
#define VKC_CUT_LEAVE 0x4  /* the outline leaves the first box at this point */
#define VKC_CUT_MAXPOINTS 13

/* ---- functions the system calls ---- */
vkc_matrix *vkc_identity_matrix(vkc_matrix *m);
int vkc_is_identity_matrix(const vkc_matrix *m);
void vkc_multiply_matrix(const vkc_matrix *M, vkc_matrix *N); /* N = M x N */
void vkc_invert_matrix(vkc_core *core, vkc_matrix *out, const vkc_matrix *in);
double vkc_normalize_degree(double angle);
void vkc_place_element(int fitmethod, const vkc_rect *box, const double boxpos[2], double width,
                       double height, const double elempos[2], vkc_rect *out, double scale[2],
                       double minscale, double orientation);
void vkc_window2viewport(vkc_fitbox *fb);
int vkc_normalize_box(vkc_box *box, double orientation);
void vkc_transform_box(const vkc_matrix *m, vkc_box *box, vkc_box *out);
void vkc_rect_init(vkc_rect *r, double llx, double lly, double urx, double ury);
int vkc_rect_isnull(const vkc_rect *r);
int vkc_rect_contains(const vkc_rect *a, const vkc_rect *b);
void vkc_rect_normalize(vkc_rect *r);
int vkc_rect_norm_intersect(vkc_rect *out, const vkc_rect *a, const vkc_rect *b);
void vkc_rect_transform(const vkc_matrix *m, const vkc_rect *r, vkc_rect *out);
void vkc_init_polyline(vkc_polyline *pl);
vkc_vector *vkc_modify_polyline(vkc_core *core, const vkc_vector *points, int n, vkc_polyline *pl);

/* ---- further helpers ---- */
double vkc_atan2(double y, double x);
double vkc_cos(double rad);
double vkc_sin(double rad);
int vkc_is_empty_matrix(const vkc_matrix *m);
int vkc_matrixes_equal(const vkc_matrix *m, const vkc_matrix *n);
vkc_matrix *vkc_translation_matrix(double tx, double ty, vkc_matrix *m);
vkc_matrix *vkc_scale_matrix(double sx, double sy, vkc_matrix *m);
vkc_matrix *vkc_rotation_matrix(double degrees, vkc_matrix *m);
vkc_matrix *vkc_rotation_rad_matrix(double radians, vkc_matrix *m);
vkc_matrix *vkc_align_matrix(double dx, double dy, vkc_matrix *m);
vkc_matrix *vkc_skew_matrix(vkc_core *core, double alpha, double beta, vkc_matrix *m);
void vkc_multiply_matrix3(const vkc_matrix *M, const vkc_matrix *N, vkc_matrix *out); /* out = M x N */
void vkc_multiply_6s_matrix(vkc_matrix *m, double a, double b, double c, double d, double e,
                            double f); /* m = (a..f) x m */
double vkc_transform_scalar(const vkc_matrix *m, double length);
void vkc_transform_point(const vkc_matrix *m, double x, double y, double *xo, double *yo);
void vkc_transform_vector(const vkc_matrix *m, vkc_vector *v, vkc_vector *out); /* out null: in place */
void vkc_get_vector(const vkc_matrix *m, double x, double y, vkc_vector *out);
void vkc_transform_rvector(const vkc_matrix *m, vkc_vector *v, vkc_vector *out);
double vkc_get_vector_length(const vkc_vector *p1, const vkc_vector *p2);
double vkc_get_unitvector(const vkc_vector *from, const vkc_vector *to, vkc_vector *unit);
double vkc_get_polyline_length(const vkc_polyline *pl);
int vkc_get_polyline_start(const vkc_polyline *pl, double dist, vkc_vector *point);
int vkc_isident_points(const vkc_vector *p1, const vkc_vector *p2);
void vkc_xlat_angles(double rotrad, double secondrad, double *rotdeg, double *seconddeg);
double vkc_dist_point_line(const vkc_vector *p, const vkc_vector *l1, const vkc_vector *l2);
void vkc_parallel_translation(const vkc_vector *p1, const vkc_vector *p2, double dist,
                              vkc_vector *q1, vkc_vector *q2);
int vkc_get_circarc_from_3points(const vkc_vector *p1, const vkc_vector *p2, const vkc_vector *p3,
                                 vkc_circarc *arc);
int vkc_get_circarc_from_flags(const vkc_vector *p1, const vkc_vector *p2, double radius,
                               int largearc, int clockwise, vkc_vector *center);
int vkc_get_circarc_from_vertex(const vkc_vector *p0, const vkc_vector *vertex,
                                const vkc_vector *p2, double radius, vkc_circarc *arc,
                                vkc_vector *t1, vkc_vector *t2);
void vkc_circarc_bbox(const vkc_circarc *arc, vkc_box *box);
void vkc_adapt_box(vkc_box *box, const vkc_vector *p);
void vkc_adapt_box_xy(vkc_box *box, double x, double y);
void vkc_fit_stampbox(double a, double b, double c, double *length, double *xoff, double *yoff);
int vkc_intersect_lines(const vkc_vector *p1, const vkc_vector *p2, const vkc_vector *q1,
                        const vkc_vector *q2, vkc_vector *out, int *side);
int vkc_intersect_polyline(vkc_core *core, const vkc_vector *l1, const vkc_vector *l2,
                           const vkc_polyline *in, vkc_polyline *out, int **sides);
void vkc_close_subpaths(vkc_core *core, const vkc_pathvec *in, vkc_pathvec *out);
int vkc_intersect_box_path(vkc_core *core, const vkc_box *box, const vkc_pathvec *path,
                           const vkc_matrix *m, int flags);
int vkc_box_cut_box(const vkc_box *a, const vkc_box *b, vkc_vector pts[VKC_CUT_MAXPOINTS],
                    int flags[VKC_CUT_MAXPOINTS]);
void vkc_box2polyline(vkc_core *core, const vkc_matrix *m, const vkc_box *box, vkc_polyline *pl);
void vkc_rect2polyline(vkc_core *core, const vkc_matrix *m, const vkc_rect *r, vkc_polyline *pl);
int vkc_bezier_num_vertices(const vkc_vector cp[4], double tolerance);
void vkc_bezier2polyline(vkc_core *core, const vkc_vector cp[4], int n, vkc_polyline *pl);
int vkc_circarc_num_vertices(const vkc_circarc *arc, double tolerance);
void vkc_circarc2polyline(vkc_core *core, const vkc_circarc *arc, int n, vkc_polyline *pl);
void vkc_bezier_bounds(const vkc_vector cp[4], vkc_box *box);
void vkc_bezier_bbox(const vkc_vector cp[4], vkc_box *box);
int vkc_intersect_circle_line(const vkc_vector *center, double radius, const vkc_vector *l1,
                              const vkc_vector *l2, vkc_vector out[2]);
void vkc_delete_polylinelist(vkc_core *core, vkc_polylinelist *list);
void vkc_init_box(vkc_box *box);
int vkc_is_init_box(const vkc_box *box);
int vkc_box_overlaps(const vkc_box *a, const vkc_box *b);
void vkc_rect_copy(vkc_rect *dst, const vkc_rect *src);
void vkc_rect_expand(vkc_rect *r, double margin);
int vkc_rect_intersect(vkc_rect *out, const vkc_rect *a, const vkc_rect *b);
void vkc_rect_normalize2(vkc_rect *dst, const vkc_rect *src);
void vkc_polyline2rect(const vkc_vector *p, int n, vkc_rect *r);
int vkc_get_rectpoints(const vkc_rect *r, int flags, vkc_vector out[4]);
void vkc_ellipse_to_bezier(double cx, double cy, double rx, double ry, vkc_vector out[13]);
void vkc_elli_short_arc(double cx, double cy, double rx, double ry, double start, double sweep,
                        vkc_vector out[4]);
int vkc_elliarc_to_bezier(const vkc_vector *p1, const vkc_vector *p2, double rx, double ry,
                          int largearc, int clockwise, vkc_vector *out, int maxpoints, int *npoints);
double vkc_line_length(double dx, double dy);

#endif
