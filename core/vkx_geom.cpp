/* Plane geometry on doubles: matrices, vectors, polylines, boxes and
 * rectangles, circular and elliptical arcs, Bezier approximations and the
 * placement of an element in a box by a fit method, and the cutting of
 * polylines, paths and boxes.  Owns the point arrays of polylines and the
 * element arrays of paths (core allocator); calls the core errors, memory
 * and printf. */
#define VKC_UNIT "vkx_geom"

#include <math.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include "vkc.h"

// EPS is the tolerance behind every near-zero test in this file; a few tests use the fixed bounds
// 1e-12 or 0.001 instead.
#define EPS VKC_GEOM_EPS

// The test is strict, so a difference of exactly EPS counts as nonzero.
static inline int iszero(double v) { return fabs(v) < EPS; }

/* ------------------------------------------------------------------ */
/* matrices                                                            */
/* ------------------------------------------------------------------ */

vkc_matrix *vkc_identity_matrix(vkc_matrix *m)
{
    m->a = 1; m->b = 0; m->c = 0; m->d = 1; m->e = 0; m->f = 0;
    return m;
}

int vkc_is_identity_matrix(const vkc_matrix *m)
{
    // Each of the six entries is compared within EPS, so a translation shorter than EPS still
    // counts as the identity.
    return iszero(m->a - 1) && iszero(m->d - 1) && iszero(m->b) && iszero(m->c) && iszero(m->e) &&
           iszero(m->f);
}

int vkc_is_empty_matrix(const vkc_matrix *m)
{
    // Either diagonal entry near zero makes a·d vanish, and either off-diagonal entry near zero
    // makes b·c vanish, so the determinant is near zero too.
    return (iszero(m->a) || iszero(m->d)) && (iszero(m->b) || iszero(m->c));
}

int vkc_matrixes_equal(const vkc_matrix *m, const vkc_matrix *n)
{
    return iszero(m->a - n->a) && iszero(m->b - n->b) && iszero(m->c - n->c) &&
           iszero(m->d - n->d) && iszero(m->e - n->e) && iszero(m->f - n->f);
}

// Points map as x' = a·x + c·y + e and y' = b·x + d·y + f, so the product applies M first and then
// N. Example: M a translation by (5, 0) and N a scale by 2 give e = 10, so the point (1, 0) lands
// at (12, 0).
void vkc_multiply_matrix3(const vkc_matrix *M, const vkc_matrix *N, vkc_matrix *out)
{
    // The result is built in a local first, so out may be the same object as M or N.
    vkc_matrix r;
    r.a = M->a * N->a + M->b * N->c;
    r.b = M->a * N->b + M->b * N->d;
    r.c = M->c * N->a + M->d * N->c;
    r.d = M->c * N->b + M->d * N->d;
    r.e = M->e * N->a + M->f * N->c + N->e;
    r.f = M->e * N->b + M->f * N->d + N->f;
    *out = r;
}

void vkc_multiply_matrix(const vkc_matrix *M, vkc_matrix *N)
{
    // N becomes M·N, so M acts on points before the transform N held so far.
    vkc_multiply_matrix3(M, N, N);
}

void vkc_multiply_6s_matrix(vkc_matrix *m, double a, double b, double c, double d, double e, double f)
{
    vkc_matrix s;
    s.a = a; s.b = b; s.c = c; s.d = d; s.e = e; s.f = f;
    // The new matrix s is put in front of m, so s acts on points before the old m.
    vkc_multiply_matrix3(&s, m, m);
}

void vkc_invert_matrix(vkc_core *core, vkc_matrix *out, const vkc_matrix *in)
{
    // A determinant below 1e-12 counts as singular.
    double det = in->a * in->d - in->b * in->c;
    if (fabs(det) < 1e-12) {
        char buf[512];
        vkc_snprintf(core, buf, sizeof buf, "%f %f %f %f %f %f", in->a, in->b, in->c, in->d, in->e,
                     in->f);
        // Reports error 1914, with the six entries formatted into the message.
        vkc_error(core, 1914, buf, 0, 0, 0);
    }
    // out must differ from in, because the entries are written one by one while later lines still
    // read in->a, in->e and the others.
    VKC_ASSERT(core, out != in);
    // The 2×2 part is the adjugate over the determinant, and the new translation is the old one
    // run through that part and negated. Example: a scale by 2 with translation (4, 6) inverts to
    // a scale by 0.5 with translation (−2, −3).
    out->a = in->d / det;
    out->b = -in->b / det;
    out->c = -in->c / det;
    out->d = in->a / det;
    out->e = -(out->a * in->e + out->c * in->f);
    out->f = -(out->b * in->e + out->d * in->f);
}

vkc_matrix *vkc_translation_matrix(double tx, double ty, vkc_matrix *m)
{
    vkc_identity_matrix(m);
    m->e = tx;
    m->f = ty;
    return m;
}

vkc_matrix *vkc_scale_matrix(double sx, double sy, vkc_matrix *m)
{
    vkc_identity_matrix(m);
    m->a = sx;
    m->d = sy;
    return m;
}

double vkc_atan2(double y, double x)
{
    // Near the axes the exact angle is returned, so y within EPS of zero with a negative x yields
    // π and never −π.
    if (iszero(y)) return x < 0 ? 3.141592653589793 : 0.0;
    if (iszero(x)) return y < 0 ? -1.5707963267948966 : 1.5707963267948966;
    return atan2(y, x);
}

static double snap(double v)
{
    // Values within EPS of 0, 1 or −1 become exactly those numbers. For example, cos(π/2) is about
    // 6e-17 in doubles and becomes 0, so rotations by multiples of 90 degrees stay exact.
    if (iszero(v)) return 0.0;
    if (iszero(v - 1)) return 1.0;
    if (iszero(v + 1)) return -1.0;
    return v;
}

double vkc_cos(double rad) { return snap(cos(rad)); }
double vkc_sin(double rad) { return snap(sin(rad)); }

vkc_matrix *vkc_rotation_rad_matrix(double radians, vkc_matrix *m)
{
    double c = vkc_cos(radians), s = vkc_sin(radians);
    // With x' = a·x + c·y, this matrix rotates counterclockwise in a y-up system: 90 degrees maps
    // (1, 0) to (0, 1).
    m->a = c; m->b = s; m->c = -s; m->d = c; m->e = 0; m->f = 0;
    return m;
}

vkc_matrix *vkc_rotation_matrix(double degrees, vkc_matrix *m)
{
    return vkc_rotation_rad_matrix(degrees * VKC_DEG2RAD, m);
}

vkc_matrix *vkc_align_matrix(double dx, double dy, vkc_matrix *m)
{
    double len = sqrt(dx * dx + dy * dy);
    // The result rotates (1, 0) onto the direction of (dx, dy), and a direction shorter than EPS
    // gives the identity. Example: (3, 4) gives a = 0.6 and b = 0.8.
    if (len < EPS) return vkc_identity_matrix(m);
    m->a = dx / len; m->b = dy / len; m->c = -dy / len; m->d = dx / len; m->e = 0; m->f = 0;
    return m;
}

/* an odd multiple of 90 degrees within the tolerance */
static int is_odd_right_angle(double deg)
{
    // fabs and then fmod map every angle into [0, 180), so −90, 90 and 270 all give 90.
    double r = fmod(fabs(deg), 180.0);
    return fabs(r - 90.0) < EPS;
}

vkc_matrix *vkc_skew_matrix(vkc_core *core, double alpha, double beta, vkc_matrix *m)
{
    char buf[64];
    // tan grows without bound at odd right angles, so such an angle is reported as error 1108 with
    // the argument's name and its value.
    if (is_odd_right_angle(alpha)) {
        vkc_snprintf(core, buf, sizeof buf, "%f", alpha);
        vkc_error(core, 1108, "alpha", buf, 0, 0);
    }
    if (is_odd_right_angle(beta)) {
        vkc_snprintf(core, buf, sizeof buf, "%f", beta);
        vkc_error(core, 1108, "beta", buf, 0, 0);
    }
    // b adds tan(alpha)·x to y, and c adds tan(beta)·y to x.
    m->a = 1; m->b = tan(alpha * VKC_DEG2RAD); m->c = tan(beta * VKC_DEG2RAD); m->d = 1;
    m->e = 0; m->f = 0;
    return m;
}

double vkc_transform_scalar(const vkc_matrix *m, double length)
{
    // The length is scaled by the square root of the area factor |det|, the geometric mean of the
    // axis scales. With scales 2 and 8, a length of 1 becomes 4.
    return length * sqrt(fabs(m->a * m->d - m->b * m->c));
}

void vkc_transform_point(const vkc_matrix *m, double x, double y, double *xo, double *yo)
{
    // A null matrix acts as the identity.
    if (m == NULL) {
        *xo = x;
        *yo = y;
        return;
    }
    double nx = m->a * x + m->c * y + m->e;
    double ny = m->b * x + m->d * y + m->f;
    *xo = nx;
    *yo = ny;
}

void vkc_transform_vector(const vkc_matrix *m, vkc_vector *v, vkc_vector *out)
{
    // A null out transforms v in place.
    if (out == NULL) out = v;
    vkc_transform_point(m, v->x, v->y, &out->x, &out->y);
}

void vkc_get_vector(const vkc_matrix *m, double x, double y, vkc_vector *out)
{
    vkc_transform_point(m, x, y, &out->x, &out->y);
}

// For a relative vector the translation e, f is left out, so only the 2×2 part acts; a null matrix
// copies v unchanged.
void vkc_transform_rvector(const vkc_matrix *m, vkc_vector *v, vkc_vector *out)
{
    if (out == NULL) out = v;
    if (m == NULL) {
        *out = *v;
        return;
    }
    double nx = m->a * v->x + m->c * v->y;
    double ny = m->b * v->x + m->d * v->y;
    out->x = nx;
    out->y = ny;
}

double vkc_normalize_degree(double angle)
{
    // fmod keeps the sign of angle, so −30 stays −30 here and is moved to 330 on the next line.
    double r = fmod(angle, 360.0);
    if (r < 0) r += 360.0;
    if (r >= 360.0) r = 0.0; /* -tiny + 360 rounds up to 360 */
    return r;
}

/* ------------------------------------------------------------------ */
/* placement                                                           */
/* ------------------------------------------------------------------ */

void vkc_place_element(int fitmethod, const vkc_rect *box, const double boxpos[2], double width,
                       double height, const double elempos[2], vkc_rect *out, double scale[2],
                       double minscale, double orientation)
{
    // The box corners may come in either order, because only the absolute width W and height H are
    // used.
    double W = fabs(box->urx - box->llx);
    double H = fabs(box->ury - box->lly);
    double w = width, h = height;

    // Without fit, with clip, or with a box of no extent, the element keeps its own size and both
    // scales are 1.
    if (W <= EPS || H <= EPS || fitmethod == vkc_fit_nofit || fitmethod == vkc_fit_clip) {
        scale[0] = scale[1] = 1.0;
    } else if (fitmethod == vkc_fit_entire) {
        *out = *box;
        // entire fills the box with separate x and y scales and returns the box itself, so boxpos
        // and elempos play no part. A zero width or height keeps scale 1 on that axis.
        scale[0] = fabs(width) < EPS ? 1.0 : W / width;
        scale[1] = fabs(height) < EPS ? 1.0 : H / height;
        return;
    } else if (fitmethod == vkc_fit_slice || fitmethod == vkc_fit_meet || fitmethod == vkc_fit_auto) {
        // v > 0 means H / height > W / width, so the width is the tighter limit.
        double v = H * width - W * height;
        // meet and auto take the smaller ratio and slice takes the larger. Example: a box of 200 ×
        // 100 and an element of 100 × 100 give v = −10000, so meet scales by H / height = 1 and
        // slice by W / width = 2.
        int widthlimit = fitmethod == vkc_fit_slice ? (v <= 0) : (v > 0);
        double f;
        if (widthlimit)
            f = fabs(width) < EPS ? 1.0 : W / width;
        else
            f = fabs(height) < EPS ? 1.0 : H / height;
        // meet and slice scale uniformly. auto never enlarges, shrinks uniformly below minscale,
        // and otherwise shrinks only the limiting axis, which distorts the element.
        if (fitmethod != vkc_fit_auto) {
            scale[0] = scale[1] = f;
        } else if (f >= 1.0) {
            scale[0] = scale[1] = 1.0;
        } else if (f < minscale) {
            scale[0] = scale[1] = f;
        } else if (widthlimit) {
            scale[0] = f;
            scale[1] = 1.0;
        } else {
            scale[0] = 1.0;
            scale[1] = f;
        }
        w = width * scale[0];
        h = height * scale[1];
    } else {
        /* undefined method: the element takes the box's size, scale untouched */
        w = W;
        h = H;
    }

    // (X, Y) is the reference point in the box, found from boxpos as fractions of W and H.
    // Fractions are measured from the lower left, or from the upper edge downward when orientation
    // is −1.
    double X = box->llx + boxpos[0] * W;
    double Y = orientation == -1 ? box->ury + (1 - boxpos[1]) * H : box->lly + boxpos[1] * H;
    // The element's point elempos, given as fractions of w and h, is put on (X, Y). Example: a box
    // of 0..200 × 0..100, boxpos and elempos (0.5, 0.5), and a 100 × 100 element at scale 1 give
    // 50..150 × 0..100. With orientation −1 the y extent runs downward, so out->lly lies above
    // out->ury.
    out->llx = X - elempos[0] * w;
    out->lly = Y - elempos[1] * h * orientation;
    out->urx = X + (1 - elempos[0]) * w;
    out->ury = Y + (1 - elempos[1]) * h * orientation;
}

// fb->fitmethod places the window in the viewport, and fb->matrix then maps window coordinates so
// that the window's lower left lands on the placed rectangle's lower left, shifted by the old
// viewport origin.
void vkc_window2viewport(vkc_fitbox *fb)
{
    // The origin is saved and cleared so that placement works in a box at 0, 0. It returns only
    // through the matrix translation, and viewport[2] and viewport[3] serve as that box's
    // upper-right corner.
    double ox = fb->viewport[0], oy = fb->viewport[1];
    vkc_rect box, res;
    fb->viewport[0] = 0;
    fb->viewport[1] = 0;
    vkc_rect_init(&box, 0, 0, fb->viewport[2], fb->viewport[3]);
    res.llx = fb->rect[0]; res.lly = fb->rect[1]; res.urx = fb->rect[2]; res.ury = fb->rect[3];
    // One position serves both box and element, so (0, 0) puts the window's lower left on the
    // viewport's lower left. minscale 1 makes auto shrink uniformly whenever it shrinks at all.
    vkc_place_element(fb->fitmethod, &box, fb->position, fb->window[2] - fb->window[0],
                      fb->window[3] - fb->window[1], fb->position, &res, fb->scale, 1.0, 1.0);
    fb->rect[0] = res.llx; fb->rect[1] = res.lly; fb->rect[2] = res.urx; fb->rect[3] = res.ury;
    double sx = fb->scale[0], sy = fb->scale[1];
    fb->matrix.a = sx; fb->matrix.b = 0; fb->matrix.c = 0; fb->matrix.d = sy;
    // Example: a window starting at (10, 20), scale 2, a rectangle at the origin and an old
    // viewport origin of (100, 50) give e = 80 and f = 10, so the window point (10, 20) maps to
    // (100, 50).
    fb->matrix.e = ox + res.llx - sx * fb->window[0];
    fb->matrix.f = oy + res.lly - sy * fb->window[1];
}

/* ------------------------------------------------------------------ */
/* boxes and rectangles                                                */
/* ------------------------------------------------------------------ */

int vkc_normalize_box(vkc_box *box, double orientation)
{
    double t;
    if (box->ll.x > box->ur.x) { t = box->ll.x; box->ll.x = box->ur.x; box->ur.x = t; }
    // With orientation −1 the multiplications flip the test, so y ends up ordered downward with
    // ll.y the larger value.
    if (box->ll.y * orientation > box->ur.y * orientation) {
        t = box->ll.y; box->ll.y = box->ur.y; box->ur.y = t;
    }
    // The box is reordered in any case; the return value tells whether both sides then exceed
    // 0.001.
    return fabs(box->ur.x - box->ll.x) > 0.001 && fabs(box->ur.y - box->ll.y) > 0.001;
}

void vkc_init_box(vkc_box *box)
{
    // The start corners are inverted, so the first vkc_adapt_box_xy call sets both corners to its
    // point and later calls only widen the box.
    box->ll.x = box->ll.y = VKC_BIG_COORD;
    box->ur.x = box->ur.y = -VKC_BIG_COORD;
}

int vkc_is_init_box(const vkc_box *box)
{
    // Exact comparison, so this is true only while no point has been added since vkc_init_box.
    return box->ll.x == VKC_BIG_COORD && box->ll.y == VKC_BIG_COORD &&
           box->ur.x == -VKC_BIG_COORD && box->ur.y == -VKC_BIG_COORD;
}

void vkc_adapt_box_xy(vkc_box *box, double x, double y)
{
    // Each coordinate is tested separately, so the first point added to an initialized box moves
    // all four values.
    if (x < box->ll.x) box->ll.x = x;
    if (y < box->ll.y) box->ll.y = y;
    if (x > box->ur.x) box->ur.x = x;
    if (y > box->ur.y) box->ur.y = y;
}

void vkc_adapt_box(vkc_box *box, const vkc_vector *p) { vkc_adapt_box_xy(box, p->x, p->y); }

/* bounding rectangle of the four transformed corners, clamped to 1e18 */
static void bound_corners(const vkc_matrix *m, double llx, double lly, double urx, double ury,
                          double r[4])
{
    // All four corners are transformed because, under rotation or skew, any of them can become the
    // extreme one.
    double cx[4] = {llx, urx, urx, llx}, cy[4] = {lly, lly, ury, ury};
    r[0] = r[1] = VKC_BIG_COORD;
    r[2] = r[3] = -VKC_BIG_COORD;
    for (int i = 0; i < 4; i++) {
        double x, y;
        vkc_transform_point(m, cx[i], cy[i], &x, &y);
        if (x < r[0]) r[0] = x;
        if (y < r[1]) r[1] = y;
        if (x > r[2]) r[2] = x;
        if (y > r[3]) r[3] = y;
    }
}

void vkc_transform_box(const vkc_matrix *m, vkc_box *box, vkc_box *out)
{
    double r[4];
    bound_corners(m, box->ll.x, box->ll.y, box->ur.x, box->ur.y, r);
    // All corners are read before anything is written, so out may be box itself, or null to work
    // in place.
    if (out == NULL) out = box;
    out->ll.x = r[0]; out->ll.y = r[1]; out->ur.x = r[2]; out->ur.y = r[3];
}

int vkc_box_overlaps(const vkc_box *a, const vkc_box *b)
{
    double lx = fmax(a->ll.x, b->ll.x), ux = fmin(a->ur.x, b->ur.x);
    double ly = fmax(a->ll.y, b->ll.y), uy = fmin(a->ur.y, b->ur.y);
    // The overlap must have strictly positive area, so boxes that only share an edge do not
    // overlap.
    return ux - lx > 0 && uy - ly > 0;
}

void vkc_rect_init(vkc_rect *r, double llx, double lly, double urx, double ury)
{
    r->llx = llx; r->lly = lly; r->urx = urx; r->ury = ury;
}

int vkc_rect_isnull(const vkc_rect *r)
{
    // The all-zero rect is what intersect_ordered writes for an empty result.
    return r == NULL || (r->llx == 0 && r->lly == 0 && r->urx == 0 && r->ury == 0);
}

int vkc_rect_contains(const vkc_rect *a, const vkc_rect *b)
{
    // Containment is closed, so shared edges count. Both rects are taken as ordered.
    return a->llx <= b->llx && a->lly <= b->lly && a->urx >= b->urx && a->ury >= b->ury;
}

void vkc_rect_normalize(vkc_rect *r)
{
    double t;
    if (r->urx < r->llx) { t = r->llx; r->llx = r->urx; r->urx = t; }
    if (r->ury < r->lly) { t = r->lly; r->lly = r->ury; r->ury = t; }
}

void vkc_rect_normalize2(vkc_rect *dst, const vkc_rect *src)
{
    *dst = *src;
    vkc_rect_normalize(dst);
}

void vkc_rect_copy(vkc_rect *dst, const vkc_rect *src) { *dst = *src; }

void vkc_rect_expand(vkc_rect *r, double margin)
{
    r->llx -= margin; r->lly -= margin; r->urx += margin; r->ury += margin;
}

// Both rects must already have llx ≤ urx and lly ≤ ury. A result without positive area is written
// as the all-zero rect and returns 0, and out may be null to only test.
static int intersect_ordered(vkc_rect *out, const vkc_rect *a, const vkc_rect *b)
{
    vkc_rect res;
    res.llx = fmax(a->llx, b->llx);
    res.lly = fmax(a->lly, b->lly);
    res.urx = fmin(a->urx, b->urx);
    res.ury = fmin(a->ury, b->ury);
    if (res.urx - res.llx > 0 && res.ury - res.lly > 0) {
        if (out) *out = res;
        return 1;
    }
    if (out) vkc_rect_init(out, 0, 0, 0, 0);
    return 0;
}

int vkc_rect_norm_intersect(vkc_rect *out, const vkc_rect *a, const vkc_rect *b)
{
    vkc_rect na, nb;
    // The normalization works on copies, so a and b stay as given.
    vkc_rect_normalize2(&na, a);
    vkc_rect_normalize2(&nb, b);
    return intersect_ordered(out, &na, &nb);
}

int vkc_rect_intersect(vkc_rect *out, const vkc_rect *a, const vkc_rect *b)
{
    // No normalization happens here, so callers must pass ordered corners.
    return intersect_ordered(out, a, b);
}

void vkc_rect_transform(const vkc_matrix *m, const vkc_rect *r, vkc_rect *out)
{
    double b[4];
    bound_corners(m, r->llx, r->lly, r->urx, r->ury, b);
    vkc_rect_init(out, b[0], b[1], b[2], b[3]);
}

void vkc_polyline2rect(const vkc_vector *p, int n, vkc_rect *r)
{
    vkc_box b;
    vkc_init_box(&b);
    // With n == 0 the box keeps its inverted start values, and those become r.
    for (int i = 0; i < n; i++) vkc_adapt_box(&b, &p[i]);
    vkc_rect_init(r, b.ll.x, b.ll.y, b.ur.x, b.ur.y);
}

int vkc_get_rectpoints(const vkc_rect *r, int flags, vkc_vector out[4])
{
    /* corners in order lower left, lower right, upper right, upper left;
     * bit i of flags selects corner i; the points start with the lowest
     * selected corner */
    vkc_vector c[4] = {{r->llx, r->lly}, {r->urx, r->lly}, {r->urx, r->ury}, {r->llx, r->ury}};
    // Example: flags 10 (bits 1 and 3) give lower right and then upper left, with n = 2.
    int n = 0;
    for (int i = 0; i < 4; i++)
        if (flags & (1 << i)) out[n++] = c[i];
    return n;
}

/* ------------------------------------------------------------------ */
/* vectors and lines                                                   */
/* ------------------------------------------------------------------ */

double vkc_line_length(double dx, double dy) { return sqrt(dx * dx + dy * dy); }

double vkc_get_vector_length(const vkc_vector *p1, const vkc_vector *p2)
{
    return vkc_line_length(p2->x - p1->x, p2->y - p1->y);
}

// from may be null to mean the origin. The length is returned even when it is below EPS, and in
// that case the unit vector is zero.
double vkc_get_unitvector(const vkc_vector *from, const vkc_vector *to, vkc_vector *unit)
{
    double fx = from ? from->x : 0, fy = from ? from->y : 0;
    double len = vkc_line_length(to->x - fx, to->y - fy);
    if (len < EPS) {
        unit->x = unit->y = 0;
    } else {
        unit->x = (to->x - fx) / len;
        unit->y = (to->y - fy) / len;
    }
    return len;
}

int vkc_isident_points(const vkc_vector *p1, const vkc_vector *p2)
{
    return iszero(p1->x - p2->x) && iszero(p1->y - p2->y);
}

static double round_degree(double deg)
{
    // Values within 0.001 of an integer are rounded to it, so 89.9996 becomes 90 while 89.99 stays
    // as it is.
    double r = floor(deg + 0.5);
    return fabs(deg - r) < 0.001 ? r : deg;
}

static double norm180(double deg)
{
    // The result lies in (−180, 180]: 180 stays, and 190 becomes −170.
    double r = vkc_normalize_degree(deg);
    if (r > 180.0) r -= 360.0;
    return r;
}

void vkc_xlat_angles(double rotrad, double secondrad, double *rotdeg, double *seconddeg)
{
    double rot = norm180(round_degree(rotrad * VKC_RAD2DEG));
    // The second axis angle is given relative to the rotation plus 90, so a perpendicular axis
    // yields 0. Example: rotation 0 with a second axis at 100 degrees yields 0 and 10.
    double sec = norm180(round_degree(secondrad * VKC_RAD2DEG - rot - 90.0));
    *rotdeg = rot;
    *seconddeg = sec;
}

double vkc_dist_point_line(const vkc_vector *p, const vkc_vector *l1, const vkc_vector *l2)
{
    double dx = l2->x - l1->x, dy = l2->y - l1->y;
    double len = vkc_line_length(dx, dy);
    if (len < EPS) return vkc_get_vector_length(p, l1);
    // The result is signed: the cross product over the length is positive for p left of the
    // direction l1 to l2 in a y-up system. A line shorter than EPS gives the unsigned distance to
    // l1 instead.
    return (dx * (p->y - l1->y) - dy * (p->x - l1->x)) / len;
}

void vkc_parallel_translation(const vkc_vector *p1, const vkc_vector *p2, double dist,
                              vkc_vector *q1, vkc_vector *q2)
{
    vkc_vector u;
    vkc_get_unitvector(p1, p2, &u);
    /* left normal of the direction */
    double nx = -u.y * dist, ny = u.x * dist;
    // A positive dist shifts the segment to the left of p1→p2. A degenerate segment has a zero
    // unit vector, so q1 and q2 become copies of p1 and p2.
    vkc_vector a = *p1, b = *p2;
    q1->x = a.x + nx; q1->y = a.y + ny;
    q2->x = b.x + nx; q2->y = b.y + ny;
}

int vkc_intersect_lines(const vkc_vector *p1, const vkc_vector *p2, const vkc_vector *q1,
                        const vkc_vector *q2, vkc_vector *out, int *side)
{
    // Solves p1 + t·r = q1 + u·s with cross products, where t and u are the fractions along each
    // segment. Example: (0,0)-(2,0) against (1,−1)-(1,1) gives t = u = 0.5, the point (1,0) and a
    // return of 1.
    double rx = p2->x - p1->x, ry = p2->y - p1->y;
    double sx = q2->x - q1->x, sy = q2->y - q1->y;
    double det = rx * sy - ry * sx;
    if (side) {
        // side tells which side of the line q1→q2 the point p2 lies on: 1 for left, −1 for right,
        // 0 within EPS. It is set even for parallel lines.
        double cr = sx * (p2->y - q1->y) - sy * (p2->x - q1->x);
        *side = cr > EPS ? 1 : cr < -EPS ? -1 : 0;
    }
    // Parallel or degenerate lines return 0 and leave out untouched.
    if (fabs(det) < 1e-12) return 0;
    double t = ((q1->x - p1->x) * sy - (q1->y - p1->y) * sx) / det;
    double u = ((q1->x - p1->x) * ry - (q1->y - p1->y) * rx) / det;
    // out receives the crossing of the infinite lines even when it lies outside a segment; the
    // return value says whether both t and u lie in [0, 1] within EPS.
    if (out) {
        out->x = p1->x + t * rx;
        out->y = p1->y + t * ry;
    }
    return t >= -EPS && t <= 1 + EPS && u >= -EPS && u <= 1 + EPS;
}

int vkc_intersect_circle_line(const vkc_vector *center, double radius, const vkc_vector *l1,
                              const vkc_vector *l2, vkc_vector out[2])
{
    double dx = l2->x - l1->x, dy = l2->y - l1->y;
    // Substituting l1 + t·(l2 − l1) into the circle equation gives a·t² + b·t + c = 0 over the
    // infinite line, not just the segment.
    double fx = l1->x - center->x, fy = l1->y - center->y;
    double a = dx * dx + dy * dy;
    if (a < EPS * EPS) return 0;
    double b = 2 * (fx * dx + fy * dy);
    double c = fx * fx + fy * fy - radius * radius;
    double disc = b * b - 4 * a * c;
    if (disc < -EPS) return 0;
    // A discriminant within EPS of zero counts as a tangent with one point.
    if (disc < EPS) {
        double t = -b / (2 * a);
        out[0].x = l1->x + t * dx;
        out[0].y = l1->y + t * dy;
        return 1;
    }
    double sq = sqrt(disc);
    // Since a > 0, out[0] has the smaller t. Example: the unit circle at the origin and the line
    // (−2,0)-(2,0) give (−1,0) and then (1,0).
    double t1 = (-b - sq) / (2 * a), t2 = (-b + sq) / (2 * a);
    out[0].x = l1->x + t1 * dx; out[0].y = l1->y + t1 * dy;
    out[1].x = l1->x + t2 * dx; out[1].y = l1->y + t2 * dy;
    return 2;
}

// length receives L, and (xoff, yoff) receives the start of the stamp's baseline.
void vkc_fit_stampbox(double a, double b, double c, double *length, double *xoff, double *yoff)
{
    /* a stamp of length L and height L / c inside a box of a x b */
    if (a <= 0 || b <= 0 || c <= 0) {
        *length = *xoff = *yoff = 0;
        return;
    }
    // When c does not exceed the box's aspect ratio, the stamp runs along the longer side.
    // Example: a = 200, b = 100, c = 2 give L = min(200, 200) = 200 with offsets 0 and 0.
    if (c <= a / b + EPS || c <= b / a + EPS) {
        /* along the longer side */
        if (a >= b) {
            double L = fmin(a, b * c);
            *length = L;
            *xoff = (a - L) / 2;
            *yoff = (b - L / c) / 2;
        } else {
            double L = fmin(b, a * c);
            *length = L;
            *xoff = (a - L / c) / 2;
            *yoff = (b - L) / 2;
        }
        return;
    }
    // Otherwise the baseline runs along the diagonal, with direction (co, si). The rotated stamp's
    // extent L·co + h·si must fit a and L·si + h·co must fit b, and L is the largest length that
    // meets both.
    double diag = sqrt(a * a + b * b);
    double co = a / diag, si = b / diag;
    double L = fmin(a / (co + si / c), b / (si + co / c));
    // The rotated rectangle reaches h·si to the left of its baseline start, so the start sits that
    // far right of the centered extent's left edge. Its lowest point is the start itself, which is
    // why yoff centers the extent without a shift.
    double h = L / c;
    *length = L;
    *xoff = (a - (L * co + h * si)) / 2 + h * si;
    *yoff = (b - (L * si + h * co)) / 2;
}

/* ------------------------------------------------------------------ */
/* polylines                                                           */
/* ------------------------------------------------------------------ */

void vkc_init_polyline(vkc_polyline *pl)
{
    // An empty polyline owns no array.
    pl->count = 0;
    pl->p = NULL;
}

// Appends n points, copied from points or zeroed when points is null, and returns the array. The
// array may have moved, and the polyline owns it.
vkc_vector *vkc_modify_polyline(vkc_core *core, const vkc_vector *points, int n, vkc_polyline *pl)
{
    static const char fn[] = "zorv_vkc_modify_polyline";
    VKC_ASSERT(core, n >= 0 && pl->count >= 0);
    // n == 0 leaves the array untouched, even when it is null.
    if (n == 0) return pl->p;
    // Both the int count and the byte size are checked before the multiplication, and an overflow
    // is reported as error 1000.
    if (n > INT_MAX - pl->count || (size_t)(pl->count + n) > SIZE_MAX / sizeof(vkc_vector))
        vkc_error(core, 1000, fn, "(overflow)", 0, 0);
    int newcount = pl->count + n;
    size_t size = (size_t)newcount * sizeof(vkc_vector);
    /* reallocate first: the count only grows once the array holds it */
    vkc_vector *p = pl->p == NULL ? (vkc_vector *)vkc_malloc(core, size, fn)
                                  : (vkc_vector *)vkc_realloc(core, pl->p, size, fn);
    pl->p = p;
    if (points != NULL)
        memcpy(p + pl->count, points, (size_t)n * sizeof(vkc_vector));
    else
        memset(p + pl->count, 0, (size_t)n * sizeof(vkc_vector));
    pl->count = newcount;
    return p;
}

double vkc_get_polyline_length(const vkc_polyline *pl)
{
    double len = 0;
    // Fewer than two points give a length of 0.
    for (int i = 1; i < pl->count; i++) len += vkc_get_vector_length(&pl->p[i - 1], &pl->p[i]);
    return len;
}

// Finds the point at arc length dist and returns the index of the segment that holds it, or −1 for
// fewer than two points or a dist past the end. Example: (0,0), (3,0), (3,4) with dist 5 gives
// (3,2) and returns 1.
int vkc_get_polyline_start(const vkc_polyline *pl, double dist, vkc_vector *point)
{
    double done = 0;
    if (pl->count < 2) return -1;
    // Negative distances clamp to the first point.
    if (dist < 0) dist = 0;
    for (int i = 1; i < pl->count; i++) {
        double seg = vkc_get_vector_length(&pl->p[i - 1], &pl->p[i]);
        if (done + seg >= dist) {
            // A segment shorter than EPS yields its start point instead of dividing by its length.
            double t = seg < EPS ? 0 : (dist - done) / seg;
            point->x = pl->p[i - 1].x + t * (pl->p[i].x - pl->p[i - 1].x);
            point->y = pl->p[i - 1].y + t * (pl->p[i].y - pl->p[i - 1].y);
            return i - 1;
        }
        done += seg;
    }
    return -1;
}

void vkc_delete_polylinelist(vkc_core *core, vkc_polylinelist *list)
{
    // Frees each point array, then the line array, then the list itself; a null list is allowed.
    if (list == NULL) return;
    for (int i = 0; i < list->count; i++)
        if (list->lines[i].p) vkc_free(core, list->lines[i].p);
    if (list->lines) vkc_free(core, list->lines);
    vkc_free(core, list);
}

/* Room for n more points at the end of pl, the first of them returned:
 * a curve's points are added at one growth, not one growth a point. */
static vkc_vector *append_points(vkc_core *core, vkc_polyline *pl, int n)
{
    // The offset is added to the pointer returned after the growth, because the old array may have
    // moved.
    return vkc_modify_polyline(core, NULL, n, pl) + (pl->count - n);
}

void vkc_rect2polyline(vkc_core *core, const vkc_matrix *m, const vkc_rect *r, vkc_polyline *pl)
{
    // Five corners close the outline at its start. They are appended, not written over earlier
    // points.
    double cx[5] = {r->llx, r->urx, r->urx, r->llx, r->llx};
    double cy[5] = {r->lly, r->lly, r->ury, r->ury, r->lly};
    vkc_vector v[5];
    // A null m leaves the corners as they are.
    for (int i = 0; i < 5; i++) vkc_transform_point(m, cx[i], cy[i], &v[i].x, &v[i].y);
    vkc_modify_polyline(core, v, 5, pl);
}

void vkc_box2polyline(vkc_core *core, const vkc_matrix *m, const vkc_box *box, vkc_polyline *pl)
{
    vkc_rect r;
    vkc_rect_init(&r, box->ll.x, box->ll.y, box->ur.x, box->ur.y);
    vkc_rect2polyline(core, m, &r, pl);
}

/* ------------------------------------------------------------------ */
/* circular arcs                                                       */
/* ------------------------------------------------------------------ */

static double angle_deg(double dx, double dy)
{
    // The result is in degrees in [0, 360), measured counterclockwise from the x axis.
    return vkc_normalize_degree(vkc_atan2(dy, dx) * VKC_RAD2DEG);
}

int vkc_get_circarc_from_3points(const vkc_vector *p1, const vkc_vector *p2, const vkc_vector *p3,
                                 vkc_circarc *arc)
{
    double ax = p1->x, ay = p1->y, bx = p2->x, by = p2->y, cx = p3->x, cy = p3->y;
    // d is zero for collinear points, which lie on no circle.
    double d = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
    if (fabs(d) < EPS) return 0;
    double a2 = ax * ax + ay * ay, b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
    // Circumcenter formula; the radius is then taken from p1.
    double ux = (a2 * (by - cy) + b2 * (cy - ay) + c2 * (ay - by)) / d;
    double uy = (a2 * (cx - bx) + b2 * (ax - cx) + c2 * (bx - ax)) / d;
    arc->center.x = ux;
    arc->center.y = uy;
    arc->radius = vkc_line_length(ax - ux, ay - uy);
    double a1 = angle_deg(ax - ux, ay - uy);
    // am and ae are the angles of p2 and p3, measured counterclockwise from p1. If p2 comes first
    // the arc runs counterclockwise with sweep ae; otherwise it runs clockwise with sweep ae −
    // 360. Example: (1,0), (0,1), (−1,0) give start 0 and sweep 180; with (0,−1) in the middle the
    // sweep is −180.
    double am = vkc_normalize_degree(angle_deg(bx - ux, by - uy) - a1);
    double ae = vkc_normalize_degree(angle_deg(cx - ux, cy - uy) - a1);
    arc->start = a1;
    arc->sweep = am <= ae ? ae : ae - 360.0;
    return 1;
}

int vkc_get_circarc_from_flags(const vkc_vector *p1, const vkc_vector *p2, double radius,
                               int largearc, int clockwise, vkc_vector *center)
{
    // The center lies on the chord's perpendicular bisector, at distance h from the chord's
    // midpoint.
    double dx = p2->x - p1->x, dy = p2->y - p1->y;
    double d = vkc_line_length(dx, dy);
    if (d < EPS || radius < EPS) return 0;
    double half = d / 2;
    double h2 = radius * radius - half * half;
    // A radius short of half the chord by more than EPS fails. Within EPS, h is 0 and the center
    // is the midpoint. Example: (0,0), (2,0) with radius 1 give the center (1,0).
    if (h2 < -EPS) return 0;
    double h = h2 > 0 ? sqrt(h2) : 0;
    // Whether largearc and clockwise agree picks the side of the chord: s = 1 puts the center to
    // the left of p1→p2.
    double s = (largearc != 0) == (clockwise != 0) ? 1.0 : -1.0;
    center->x = (p1->x + p2->x) / 2 + s * h * (-dy / d);
    center->y = (p1->y + p2->y) / 2 + s * h * (dx / d);
    return 1;
}

// Builds the fillet: the circle of the given radius tangent to both legs from vertex to p0 and
// from vertex to p2, with t1 and t2 receiving the tangent points.
int vkc_get_circarc_from_vertex(const vkc_vector *p0, const vkc_vector *vertex,
                                const vkc_vector *p2, double radius, vkc_circarc *arc,
                                vkc_vector *t1, vkc_vector *t2)
{
    vkc_vector u1, u2;
    if (vkc_get_unitvector(vertex, p0, &u1) < EPS || vkc_get_unitvector(vertex, p2, &u2) < EPS)
        return 0;
    double dot = u1.x * u2.x + u1.y * u2.y;
    if (dot > 1) dot = 1;
    if (dot < -1) dot = -1;
    double theta = acos(dot);
    // Legs that are collinear, whether pointing the same way or opposite, have no fillet.
    if (theta < EPS || M_PI - theta < EPS) return 0;
    // The tangent points lie r / tan(θ/2) from the vertex along each leg, and the center lies r /
    // sin(θ/2) along the bisector. Example: a right angle with radius 1 gives tangent points 1
    // from the vertex and a center √2 away.
    double t = radius / tan(theta / 2);
    vkc_vector a, b, bis, zero = {0, 0}, sum;
    a.x = vertex->x + u1.x * t; a.y = vertex->y + u1.y * t;
    b.x = vertex->x + u2.x * t; b.y = vertex->y + u2.y * t;
    sum.x = u1.x + u2.x; sum.y = u1.y + u2.y;
    vkc_get_unitvector(&zero, &sum, &bis);
    double cd = radius / sin(theta / 2);
    arc->center.x = vertex->x + bis.x * cd;
    arc->center.y = vertex->y + bis.y * cd;
    arc->radius = radius;
    arc->start = angle_deg(a.x - arc->center.x, a.y - arc->center.y);
    // norm180 takes the short way from t1 to t2, and its sign gives the direction.
    arc->sweep = norm180(angle_deg(b.x - arc->center.x, b.y - arc->center.y) - arc->start);
    if (t1) *t1 = a;
    if (t2) *t2 = b;
    return 1;
}

static void arc_point(const vkc_circarc *arc, double deg, double *x, double *y)
{
    double r = deg * VKC_DEG2RAD;
    *x = arc->center.x + arc->radius * vkc_cos(r);
    *y = arc->center.y + arc->radius * vkc_sin(r);
}

// Only widens box, so the caller initializes it. It adds both end points and every axis point (0,
// 90, 180, 270 degrees) that the arc passes.
void vkc_circarc_bbox(const vkc_circarc *arc, vkc_box *box)
{
    double x, y;
    double lo = arc->sweep >= 0 ? arc->start : arc->start + arc->sweep;
    double span = fabs(arc->sweep);
    arc_point(arc, arc->start, &x, &y);
    vkc_adapt_box_xy(box, x, y);
    arc_point(arc, arc->start + arc->sweep, &x, &y);
    vkc_adapt_box_xy(box, x, y);
    for (int q = 0; q < 4; q++) {
        // rel is how far the axis angle lies counterclockwise past the arc's lower end. Example:
        // start 80 with sweep 20 gives rel = 10 ≤ 20 for 90 degrees, so the top of the circle is
        // included.
        double rel = vkc_normalize_degree(q * 90.0 - lo);
        if (rel <= span || span >= 360.0) {
            arc_point(arc, q * 90.0, &x, &y);
            vkc_adapt_box_xy(box, x, y);
        }
    }
}

int vkc_circarc_num_vertices(const vkc_circarc *arc, double tolerance)
{
    double sweep = fabs(arc->sweep) * VKC_DEG2RAD;
    if (arc->radius < EPS || tolerance <= 0 || tolerance >= arc->radius) return 3;
    // step is the angle whose chord stays within tolerance of the arc, where r·(1 − cos(step/2)) =
    // tolerance. Example: radius 2 with tolerance 1 gives a step of 120 degrees, so a full circle
    // takes 4 vertices.
    double step = 2 * acos(1 - tolerance / arc->radius);
    double n = ceil(sweep / step) + 1;
    if (n < 3) n = 3;
    // The count is kept between 3 and 100000, and a degenerate radius or tolerance gives 3.
    if (n > 100000) n = 100000;
    return (int)n;
}

void vkc_circarc2polyline(vkc_core *core, const vkc_circarc *arc, int n, vkc_polyline *pl)
{
    if (n < 2) n = 2;
    vkc_vector *v = append_points(core, pl, n);
    // n points spaced evenly in angle, with both ends included, are appended to pl.
    for (int i = 0; i < n; i++) arc_point(arc, arc->start + arc->sweep * i / (n - 1), &v[i].x, &v[i].y);
}

/* ------------------------------------------------------------------ */
/* Bezier curves and ellipses                                          */
/* ------------------------------------------------------------------ */

static void bezier_at(const vkc_vector cp[4], double t, double *x, double *y)
{
    double u = 1 - t;
    // These are the Bernstein weights of the cubic, and they sum to 1.
    double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    *x = b0 * cp[0].x + b1 * cp[1].x + b2 * cp[2].x + b3 * cp[3].x;
    *y = b0 * cp[0].y + b1 * cp[1].y + b2 * cp[2].y + b3 * cp[3].y;
}

int vkc_bezier_num_vertices(const vkc_vector cp[4], double tolerance)
{
    // d1 and d2 are the second differences of the control polygon, and the count grows with the
    // square root of their maximum over the tolerance. Example: d = 12 with tolerance 1 gives
    // ceil(3) + 1 = 4.
    double d1 = vkc_line_length(cp[0].x - 2 * cp[1].x + cp[2].x, cp[0].y - 2 * cp[1].y + cp[2].y);
    double d2 = vkc_line_length(cp[1].x - 2 * cp[2].x + cp[3].x, cp[1].y - 2 * cp[2].y + cp[3].y);
    double d = fmax(d1, d2);
    // A non-positive tolerance becomes EPS.
    if (tolerance <= 0) tolerance = EPS;
    double n = ceil(sqrt(0.75 * d / tolerance)) + 1;
    if (n < 3) n = 3;
    if (n > 100000) n = 100000;
    return (int)n;
}

void vkc_bezier2polyline(vkc_core *core, const vkc_vector cp[4], int n, vkc_polyline *pl)
{
    if (n < 2) n = 2;
    vkc_vector *v = append_points(core, pl, n);
    // The parameter steps are even in t, not in length.
    for (int i = 0; i < n; i++) bezier_at(cp, (double)i / (n - 1), &v[i].x, &v[i].y);
}

/* extreme points of one coordinate: roots of the derivative in (0, 1) */
static int bezier_extrema(double p0, double p1, double p2, double p3, double t[2])
{
    // a, b and c are the coefficients of the derivative divided by 3. The roots may fall outside
    // (0, 1), and a double root appears twice.
    double a = -p0 + 3 * p1 - 3 * p2 + p3;
    double b = 2 * (p0 - 2 * p1 + p2);
    double c = p1 - p0;
    int n = 0;
    // With a near zero the equation is linear; with b near zero too, the coordinate has no
    // interior extreme.
    if (fabs(a) < 1e-12) {
        if (fabs(b) > 1e-12) t[n++] = -c / b;
    } else {
        double disc = b * b - 4 * a * c;
        if (disc >= 0) {
            double sq = sqrt(disc);
            t[n++] = (-b + sq) / (2 * a);
            t[n++] = (-b - sq) / (2 * a);
        }
    }
    return n;
}

void vkc_bezier_bounds(const vkc_vector cp[4], vkc_box *box)
{
    double t[2];
    for (int axis = 0; axis < 2; axis++) {
        int n = axis == 0 ? bezier_extrema(cp[0].x, cp[1].x, cp[2].x, cp[3].x, t)
                          : bezier_extrema(cp[0].y, cp[1].y, cp[2].y, cp[3].y, t);
        for (int i = 0; i < n; i++) {
            // Only interior parameters are used; vkc_bezier_bbox adds the end points.
            if (t[i] > 0 && t[i] < 1) {
                double x, y;
                bezier_at(cp, t[i], &x, &y);
                vkc_adapt_box_xy(box, x, y);
            }
        }
    }
}

void vkc_bezier_bbox(const vkc_vector cp[4], vkc_box *box)
{
    // The inner control points are not added, so the box is the curve's own extent. box must be
    // initialized by the caller.
    vkc_adapt_box(box, &cp[0]);
    vkc_adapt_box(box, &cp[3]);
    vkc_bezier_bounds(cp, box);
}

void vkc_ellipse_to_bezier(double cx, double cy, double rx, double ry, vkc_vector out[13])
{
    // k is the usual control distance for a quarter circle, and the 13 points are four cubics that
    // share end points, 1 + 4 × 3.
    const double k = 0.552284749;
    /* start at (cx + rx, cy), counterclockwise */
    double px[13] = {1, 1, k, 0, -k, -1, -1, -1, -k, 0, k, 1, 1};
    double py[13] = {0, k, 1, 1, 1, k, 0, -k, -1, -1, -1, -k, 0};
    for (int i = 0; i < 13; i++) {
        out[i].x = cx + rx * px[i];
        out[i].y = cy + ry * py[i];
    }
}

void vkc_elli_short_arc(double cx, double cy, double rx, double ry, double start, double sweep,
                        vkc_vector out[4])
{
    double a0 = start * VKC_DEG2RAD, a1 = (start + sweep) * VKC_DEG2RAD;
    double h = (a1 - a0) / 2;
    // k is 4/3 · tan(sweep/4), written through h with tan(h/2) = (1 − cos h) / sin h; it puts the
    // control points on the end tangents. A zero sweep gives k = 0.
    double k = fabs(sin(h)) < 1e-12 ? 0 : 4.0 / 3.0 * (1 - cos(h)) / sin(h);
    double c0 = cos(a0), s0 = sin(a0), c1 = cos(a1), s1 = sin(a1);
    out[0].x = cx + rx * c0;
    out[0].y = cy + ry * s0;
    // The tangent at angle a0 points along (−sin, cos), scaled on each axis by rx and ry.
    out[1].x = cx + rx * (c0 - k * s0);
    out[1].y = cy + ry * (s0 + k * c0);
    out[2].x = cx + rx * (c1 + k * s1);
    out[2].y = cy + ry * (s1 - k * c1);
    out[3].x = cx + rx * c1;
    out[3].y = cy + ry * s1;
}

int vkc_elliarc_to_bezier(const vkc_vector *p1, const vkc_vector *p2, double rx, double ry,
                          int largearc, int clockwise, vkc_vector *out, int maxpoints, int *npoints)
{
    *npoints = 0;
    // Coincident end points give 1919; zero radii, or ends that no ellipse of these radii joins,
    // give 1917.
    if (vkc_isident_points(p1, p2)) return 1919;
    rx = fabs(rx);
    ry = fabs(ry);
    if (rx < EPS || ry < EPS) return 1917;
    /* scale y so that the ellipse becomes a circle of radius rx */
    double sy = rx / ry;
    // Scaled this way the ellipse becomes a circle, and its angles are the ellipse's parametric
    // angles, which vkc_elli_short_arc expects.
    vkc_vector q1 = {p1->x, p1->y * sy}, q2 = {p2->x, p2->y * sy}, c;
    // The radii are not enlarged, so ends more than a diameter apart fail.
    if (vkc_get_vector_length(&q1, &q2) > 2 * rx + EPS) return 1917;
    if (!vkc_get_circarc_from_flags(&q1, &q2, rx, largearc, clockwise, &c)) return 1917;
    double a1 = angle_deg(q1.x - c.x, q1.y - c.y);
    double a2 = angle_deg(q2.x - c.x, q2.y - c.y);
    // The counterclockwise sweep lies in [0, 360), and clockwise makes it negative. largearc acts
    // only through the choice of center.
    double sweep = vkc_normalize_degree(a2 - a1);
    if (clockwise && sweep > 0) sweep -= 360.0;
    // Each cubic covers at most 90 degrees, and the 1e-9 keeps a sweep of exactly 90 at one cubic.
    // Example: a sweep of 180 gives two cubics and 7 points.
    int nseg = (int)ceil(fabs(sweep) / 90.0 - 1e-9);
    if (nseg < 1) nseg = 1;
    // out must hold 1 + 3·nseg points, or the call fails with 1917.
    if (1 + 3 * nseg > maxpoints) return 1917;
    // Converts the center back to unscaled y.
    double cy = c.y / sy;
    int n = 0;
    for (int i = 0; i < nseg; i++) {
        vkc_vector seg[4];
        vkc_elli_short_arc(c.x, cy, rx, ry, a1 + sweep * i / nseg, sweep / nseg, seg);
        // Consecutive cubics share end points, so only the first cubic contributes its start
        // point.
        if (i == 0) out[n++] = seg[0];
        out[n++] = seg[1];
        out[n++] = seg[2];
        out[n++] = seg[3];
    }
    *npoints = n;
    return 0;
}

/* ------------------------------------------------------------------ */
/* cutting polylines, boxes and paths                                  */
/* ------------------------------------------------------------------ */

/* signed distance of p from the line l1-l2 (positive on its left) and the
 * side it gives: 1, -1, or 0 within the tolerance */
static int side_of_line(const vkc_vector *l1, const vkc_vector *l2, double len, const vkc_vector *p,
                        double *dist)
{
    // Same signed distance as vkc_dist_point_line, with the length supplied by the caller.
    double d = ((l2->x - l1->x) * (p->y - l1->y) - (l2->y - l1->y) * (p->x - l1->x)) / len;
    *dist = d;
    return d > EPS ? 1 : d < -EPS ? -1 : 0;
}

// Copies in to out, adding a point wherever two neighbours lie strictly on opposite sides of the
// infinite line l1-l2. sides receives one entry per output point, 0 for each added point, and the
// caller frees it with the core allocator. Returns the number of crossings.
int vkc_intersect_polyline(vkc_core *core, const vkc_vector *l1, const vkc_vector *l2,
                           const vkc_polyline *in, vkc_polyline *out, int **sides)
{
    static const char fn[] = "zorv_vkc_intersect_polyline";
    // out must be empty.
    VKC_ASSERT(core, out->count == 0 && in->count >= 0);
    *sides = NULL;
    if (in->count == 0) return 0;
    /* at most one crossing between two points; the array is sized for all
     * of them before the side array, so that a refused block leaves only
     * memory the caller's polyline already owns */
    if (in->count > INT_MAX / 2) vkc_error(core, 1000, fn, "(overflow)", 0, 0);
    // n points have n − 1 segments, and each segment adds at most one point.
    int most = 2 * in->count - 1;
    vkc_modify_polyline(core, NULL, most, out);
    // The array is kept; only the count is reset until the points are written.
    out->count = 0;
    int *sd = (int *)vkc_malloc(core, (size_t)most * sizeof(int), fn);
    double len = vkc_get_vector_length(l1, l2);
    int n = 0, crossings = 0, prevside = 0;
    double prevdist = 0;
    for (int i = 0; i < in->count; i++) {
        const vkc_vector *p = &in->p[i];
        double dist = 0;
        // A line shorter than EPS gives side 0 everywhere, so there are no crossings.
        int side = len < EPS ? 0 : side_of_line(l1, l2, len, p, &dist);
        // A point on the line (side 0) breaks the pair, so a polyline that only touches the line
        // there gets no added point.
        if (i > 0 && side != 0 && side == -prevside) {
            const vkc_vector *q = &in->p[i - 1];
            // Interpolates by the signed distances. Example: the line (−1,0)-(1,0) with points
            // (0,−1) and (0,1) gives distances −1 and 1, t = 0.5, an added point (0,0) and sides
            // −1, 0, 1.
            double t = prevdist / (prevdist - dist);
            out->p[n].x = q->x + t * (p->x - q->x);
            out->p[n].y = q->y + t * (p->y - q->y);
            sd[n++] = 0;
            crossings++;
        }
        out->p[n] = *p;
        sd[n++] = side;
        prevside = side;
        prevdist = dist;
    }
    out->count = n;
    *sides = sd;
    return crossings;
}

/* Walks a path and writes it to out (null: only counts), with a line back
 * to the start after every subpath that has segments and does not end at
 * its start.  A segment without a current point starts its subpath at its
 * own end point; after a close, drawing continues from the subpath's start
 * as in a PDF content stream. */
static int close_walk(const vkc_pathvec *in, vkc_pathelem *out)
{
    int n = 0, havecur = 0, open = 0;
    vkc_vector cur = {0, 0}, start = {0, 0};
    for (int i = 0; i <= in->count; i++) {
        const vkc_pathelem *e = i < in->count ? &in->e[i] : NULL;
        int ends = e == NULL || e->type == vkc_path_moveto;
        if (ends && open && !vkc_isident_points(&cur, &start)) {
            if (out) {
                memset(&out[n], 0, sizeof(out[n]));
                out[n].type = vkc_path_lineto;
                out[n].p[0] = start;
            }
            n++;
        }
        if (e == NULL) break;
        if (out) out[n] = *e;
        n++;
        switch (e->type) {
        case vkc_path_moveto:
            start = cur = e->p[0];
            havecur = 1;
            open = 0;
            break;
        case vkc_path_close:
            cur = start;
            open = 0;
            break;
        default: {
            // The end point is p[2] for a curve and p[0] for any other element.
            const vkc_vector *end = &e->p[e->type == vkc_path_curveto ? 2 : 0];
            if (!havecur) {
                start = *end;
                havecur = 1;
            } else {
                open = 1;
            }
            cur = *end;
        }
        }
    }
    return n;
}

void vkc_close_subpaths(vkc_core *core, const vkc_pathvec *in, vkc_pathvec *out)
{
    static const char fn[] = "zorv_vkc_close_subpaths";
    // Runs the same walk twice: the first pass counts and the second writes, so the array fits
    // exactly.
    int n = close_walk(in, NULL);
    // out is overwritten without freeing what it held, and an empty input leaves it null.
    out->count = 0;
    out->e = NULL;
    if (n == 0) return;
    out->e = (vkc_pathelem *)vkc_malloc(core, (size_t)n * sizeof(vkc_pathelem), fn);
    out->count = close_walk(in, out->e);
}

/* Scratch arrays of vkc_intersect_box_path live in temporary memory: freed
 * at its end, or at the end of the API call when a refused block raises on
 * the way. */
static double *grow_tmp(vkc_core *core, double *arr, int *cap, int need)
{
    static const char fn[] = "zorv_vkc_intersect_box_path";
    if (need <= *cap) return arr;
    if (*cap > INT_MAX / 2 - 64) vkc_error(core, 1000, fn, "(overflow)", 0, 0);
    // Capacity starts at 256 doubles and doubles whenever a request exceeds it.
    int n = *cap ? 2 * *cap : 256;
    size_t size = (size_t)n * sizeof(double);
    arr = (double *)(arr ? vkc_realloc_tmp(core, arr, size, fn) : vkc_malloc_tmp(core, size, NULL, NULL, fn));
    *cap = n;
    return arr;
}

/* edges (x0, y0, x1, y1), four doubles each */
typedef struct geom_edges_s {
    double *xy;
    int n, cap;
} geom_edges;

static void edges_add(vkc_core *core, geom_edges *ed, const vkc_vector *a, const vkc_vector *b)
{
    // Zero-length edges are dropped, since they cross no vertical line.
    if (vkc_isident_points(a, b)) return;
    if (ed->n > INT_MAX / 4 - 1) vkc_error(core, 1000, "zorv_vkc_intersect_box_path", "(overflow)", 0, 0);
    ed->xy = grow_tmp(core, ed->xy, &ed->cap, 4 * (ed->n + 1));
    // Edge i occupies xy[4i] through xy[4i + 3].
    double *e = ed->xy + 4 * ed->n++;
    e[0] = a->x; e[1] = a->y; e[2] = b->x; e[3] = b->y;
}

/* Curves are flattened to a hundredth of a unit after the matrix. */
#define GEOM_FLAT_TOLERANCE 0.01

/* the edges of the filled path: every subpath closed, curves flattened */
static void path_edges(vkc_core *core, const vkc_pathvec *path, const vkc_matrix *m, geom_edges *ed)
{
    vkc_vector cur = {0, 0}, start = {0, 0};
    int havecur = 0;
    for (int i = 0; i <= path->count; i++) {
        const vkc_pathelem *e = i < path->count ? &path->e[i] : NULL;
        // Adds the edge back to the subpath's start at each moveto, at each close and at the
        // path's end. After a close, cur equals start, so that edge is dropped as zero-length and
        // nothing is added twice.
        if (havecur && (e == NULL || e->type == vkc_path_moveto || e->type == vkc_path_close))
            edges_add(core, ed, &cur, &start);
        if (e == NULL) break;
        if (e->type == vkc_path_close) {
            cur = start;
            continue;
        }
        // The end point is p[2] for a curve.
        int last = e->type == vkc_path_curveto ? 2 : 0;
        vkc_vector end;
        vkc_get_vector(m, e->p[last].x, e->p[last].y, &end);
        // A moveto, or the first drawing segment without a current point, only starts a subpath
        // and adds no edge.
        if (e->type == vkc_path_moveto || !havecur) {
            start = cur = end;
            havecur = 1;
            continue;
        }
        if (e->type == vkc_path_lineto) {
            edges_add(core, ed, &cur, &end);
        } else {
            vkc_vector cp[4];
            cp[0] = cur;
            vkc_get_vector(m, e->p[0].x, e->p[0].y, &cp[1]);
            vkc_get_vector(m, e->p[1].x, e->p[1].y, &cp[2]);
            cp[3] = end;
            // Flattening happens after the matrix, so the tolerance is in output units.
            int nv = vkc_bezier_num_vertices(cp, GEOM_FLAT_TOLERANCE);
            vkc_vector prev = cur;
            for (int k = 1; k < nv; k++) {
                vkc_vector pt;
                bezier_at(cp, (double)k / (nv - 1), &pt.x, &pt.y);
                // The last vertex is the exact end point, so the next edge starts where this one
                // stops.
                if (k == nv - 1) pt = end;
                edges_add(core, ed, &prev, &pt);
                prev = pt;
            }
        }
        cur = end;
    }
}

static int cmp_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

/* y and direction of an edge crossing a vertical line */
typedef struct geom_cross_s {
    double y;
    int dir;
} geom_cross;

static int cmp_cross(const void *a, const void *b)
{
    return cmp_double(&((const geom_cross *)a)->y, &((const geom_cross *)b)->y);
}

// Tests the edge's bounding box against the closed box.
static int edge_in_box(const double *e, double x0, double y0, double x1, double y1)
{
    return fmax(e[0], e[2]) >= x0 && fmin(e[0], e[2]) <= x1 && fmax(e[1], e[3]) >= y0 &&
           fmin(e[1], e[3]) <= y1;
}

/* the x values inside (x0, x1) where the arrangement of the edges and the
 * box changes: end points, crossings with the box's lower and upper edge and
 * with each other */
static int slab_bounds(vkc_core *core, const geom_edges *ed, double x0, double y0, double x1,
                       double y1, double **out)
{
    double *xs = NULL;
    int n = 0, cap = 0;
    xs = grow_tmp(core, xs, &cap, 2);
    // x0 and x1 are always in the list, so every slab lies within the box. The list is sorted with
    // duplicates kept, and slabs of width EPS or less are skipped by the caller.
    xs[n++] = x0;
    xs[n++] = x1;
    for (int i = 0; i < ed->n; i++) {
        const double *e = ed->xy + 4 * i;
        if (!edge_in_box(e, x0, y0, x1, y1)) continue;
        double cand[4] = {e[0], e[2], 0, 0};
        int nc = 2;
        for (int k = 0; k < 2; k++) {
            double y = k ? y1 : y0;
            // The product is negative only when the edge strictly crosses y.
            if ((e[1] - y) * (e[3] - y) < 0) cand[nc++] = e[0] + (y - e[1]) / (e[3] - e[1]) * (e[2] - e[0]);
        }
        for (int k = 0; k < nc; k++) {
            if (cand[k] <= x0 || cand[k] >= x1) continue;
            xs = grow_tmp(core, xs, &cap, n + 1);
            xs[n++] = cand[k];
        }
        vkc_vector p1 = {e[0], e[1]}, p2 = {e[2], e[3]};
        // Every pair of edges in the box is tested, so the work grows with the square of the edge
        // count.
        for (int j = i + 1; j < ed->n; j++) {
            const double *f = ed->xy + 4 * j;
            if (!edge_in_box(f, x0, y0, x1, y1)) continue;
            vkc_vector q1 = {f[0], f[1]}, q2 = {f[2], f[3]}, x;
            if (!vkc_intersect_lines(&p1, &p2, &q1, &q2, &x, NULL) || x.x <= x0 || x.x >= x1) continue;
            xs = grow_tmp(core, xs, &cap, n + 1);
            xs[n++] = x.x;
        }
    }
    qsort(xs, (size_t)n, sizeof(double), cmp_double);
    *out = xs;
    return n;
}

/* whether the fill covers part of (y0, y1) on the vertical line at x */
static int slab_filled(const geom_edges *ed, geom_cross *cr, double x, double y0, double y1, int evenodd)
{
    int n = 0;
    for (int i = 0; i < ed->n; i++) {
        const double *e = ed->xy + 4 * i;
        /* half-open in x, so that a vertex on the line counts once */
        if ((e[0] <= x) == (e[2] <= x)) continue;
        // Edges that reach this line straddle x, so e[2] − e[0] is nonzero. dir is +1 for edges
        // that run to the right.
        cr[n].y = e[1] + (x - e[0]) / (e[2] - e[0]) * (e[3] - e[1]);
        cr[n++].dir = e[2] > e[0] ? 1 : -1;
    }
    qsort(cr, (size_t)n, sizeof(geom_cross), cmp_cross);
    // Crossings are taken from the bottom up. After crossing k, the winding number holds up to
    // crossing k + 1, or up to y1 above the last crossing. An inside interval counts only where
    // its part within (y0, y1) exceeds EPS.
    int winding = 0;
    for (int k = 0; k < n; k++) {
        winding += cr[k].dir;
        double lo = fmax(cr[k].y, y0), hi = fmin(k + 1 < n ? cr[k + 1].y : y1, y1);
        // The even-odd rule looks at parity; otherwise the nonzero winding rule applies.
        int inside = evenodd ? (winding & 1) != 0 : winding != 0;
        if (inside && hi - lo > EPS) return 1;
    }
    return 0;
}

/* The path is filled: every subpath closed, the fill rule from the flags.
 * The box meets it when the fill covers part of the box with positive area;
 * a box without area meets nothing.  Between two neighbouring x values of
 * slab_bounds no edges cross inside the box, so one vertical line per slab
 * meets every region of the arrangement. */
int vkc_intersect_box_path(vkc_core *core, const vkc_box *box, const vkc_pathvec *path,
                           const vkc_matrix *m, int flags)
{
    static const char fn[] = "zorv_vkc_intersect_box_path";
    double x0 = fmin(box->ll.x, box->ur.x), x1 = fmax(box->ll.x, box->ur.x);
    double y0 = fmin(box->ll.y, box->ur.y), y1 = fmax(box->ll.y, box->ur.y);
    // A box of width or height EPS or less, or an empty path, meets nothing.
    if (x1 - x0 <= EPS || y1 - y0 <= EPS || path->count == 0) return 0;
    geom_edges ed = {NULL, 0, 0};
    path_edges(core, path, m, &ed);
    if (ed.n == 0) return 0;
    double *xs = NULL;
    int nx = slab_bounds(core, &ed, x0, y0, x1, y1, &xs);
    // cr gets one entry per edge, the most crossings one vertical line can have.
    geom_cross *cr = (geom_cross *)vkc_malloc_tmp(core, (size_t)ed.n * sizeof(geom_cross), NULL, NULL, fn);
    int hit = 0;
    for (int k = 1; k < nx && !hit; k++) {
        if (xs[k] - xs[k - 1] <= EPS) continue;
        // Tests the midpoint of each slab wider than EPS, and stops at the first hit.
        hit = slab_filled(&ed, cr, (xs[k - 1] + xs[k]) / 2, y0, y1, flags & VKC_PATH_EVENODD);
    }
    vkc_free_tmp(core, cr);
    vkc_free_tmp(core, xs);
    vkc_free_tmp(core, ed.xy);
    return hit;
}

/* The part [t0, t1] of the segment p-q inside the closed box; 0 when the
 * segment misses the box or only touches it. */
static int clip_segment(const vkc_vector *p, const vkc_vector *q, double x0, double y0, double x1,
                        double y1, double *t0, double *t1)
{
    // Liang–Barsky clipping: each box side bounds t from below when pk < 0 and from above
    // otherwise.
    double dx = q->x - p->x, dy = q->y - p->y;
    double pk[4] = {-dx, dx, -dy, dy};
    double qk[4] = {p->x - x0, x1 - p->x, p->y - y0, y1 - p->y};
    double a = 0, b = 1;
    for (int k = 0; k < 4; k++) {
        // A segment parallel to a side is outside when it lies beyond that side by more than EPS;
        // otherwise that side gives no bound.
        if (fabs(pk[k]) < 1e-12) {
            if (qk[k] < -EPS) return 0;
            continue;
        }
        double t = qk[k] / pk[k];
        if (pk[k] < 0) a = fmax(a, t);
        else b = fmin(b, t);
    }
    // The clipped length must exceed EPS, so a segment that only touches the box gives 0. An empty
    // range with b < a fails here as well.
    if ((b - a) * vkc_line_length(dx, dy) <= EPS) return 0;
    *t0 = a;
    *t1 = b;
    return 1;
}

/* The outline of box b runs ll, lower right, ur, upper left and back.  The
 * points written, in that order, are the corners not hidden by box a (a
 * closed box: an outline along its edge counts as inside) and the points
 * where the outline enters and leaves a.  Segment i to i + 1 lies outside a
 * unless point i carries VKC_CUT_ENTER; a visible first corner where the
 * outline does not arrive from inside a is repeated at the end to close it.  Returns the number of points. */
int vkc_box_cut_box(const vkc_box *a, const vkc_box *b, vkc_vector pts[VKC_CUT_MAXPOINTS],
                    int flags[VKC_CUT_MAXPOINTS])
{
    // The corners of a may come in any order, while those of b are taken as given.
    double x0 = fmin(a->ll.x, a->ur.x), x1 = fmax(a->ll.x, a->ur.x);
    double y0 = fmin(a->ll.y, a->ur.y), y1 = fmax(a->ll.y, a->ur.y);
    vkc_vector c[4] = {{b->ll.x, b->ll.y}, {b->ur.x, b->ll.y}, {b->ur.x, b->ur.y}, {b->ll.x, b->ur.y}};
    double t0[4], t1[4];
    int inside[4];
    // inside[i], t0[i] and t1[i] describe edge i, which runs from corner i to corner i + 1.
    for (int i = 0; i < 4; i++) inside[i] = clip_segment(&c[i], &c[(i + 1) % 4], x0, y0, x1, y1, &t0[i], &t1[i]);
    int n = 0, first = -1;
    for (int i = 0; i < 4; i++) {
        const vkc_vector *p = &c[i], *q = &c[(i + 1) % 4];
        int prev = (i + 3) % 4;
        // Corner i is hidden only when the previous edge stays inside a to its end and edge i is
        // inside a from its start. Example: b inside a hides all four corners and gives n = 0; b
        // apart from a gives four corners plus the first repeated, 5 points.
        int endsin = inside[prev] && t1[prev] >= 1 - EPS;
        int startsin = inside[i] && t0[i] <= EPS;
        if (!endsin || !startsin) {
            /* a visible corner; on a's edge it is also where the outline
             * leaves or enters */
            flags[n] = VKC_CUT_CORNER | (endsin ? VKC_CUT_LEAVE : 0) | (startsin ? VKC_CUT_ENTER : 0);
            if (i == 0) first = n;
            pts[n++] = *p;
        }
        if (!inside[i]) continue;
        // The edge enters a after its start, so the entry point follows the corner.
        if (t0[i] > EPS) {
            pts[n].x = p->x + t0[i] * (q->x - p->x);
            pts[n].y = p->y + t0[i] * (q->y - p->y);
            flags[n++] = VKC_CUT_ENTER;
        }
        if (t1[i] < 1 - EPS) {
            pts[n].x = p->x + t1[i] * (q->x - p->x);
            pts[n].y = p->y + t1[i] * (q->y - p->y);
            flags[n++] = VKC_CUT_LEAVE;
        }
    }
    // first == 0 means corner 0 was written, and repeating it closes the outline back to it.
    if (first == 0 && n > 1 && !(flags[0] & VKC_CUT_LEAVE)) {
        pts[n] = pts[0];
        flags[n++] = flags[0];
    }
    return n;
}
