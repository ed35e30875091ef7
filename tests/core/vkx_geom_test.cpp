/* Tests of the geometry unit: matrices, degree normalisation, placement by
 * fit method, window to viewport, boxes and rectangles, polylines, arcs, and
 * the cutting of polylines, paths and boxes. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "vkc.h"
#include "core_fixture.h"
#include "test_support.h"

namespace {

using zt::raised;

// Checks the geometry unit with gtest, mostly through tables whose rows are fed one by one to the
// function under test, with SCOPED_TRACE or streamed labels naming the failing row. Calls that can
// report an error run inside raised(core, lambda); the tests expect 0 from it when no error occurs
// and a specific error number otherwise. GeomTest takes core from zt::CoreTest, while the first
// test builds its own core over a counting allocator. parse_path and format_path turn a small text
// notation into path elements and back, so path cases are written and compared as strings. Memory
// the unit hands back is released with vkc_free on the same core; EXPECT_MATRIX compares all six
// entries to within 1e-9.
#define EXPECT_MATRIX(m, A, B, C, D, E, F)                                                    \
    do {                                                                                      \
        EXPECT_NEAR((m).a, A, 1e-9); EXPECT_NEAR((m).b, B, 1e-9);                             \
        EXPECT_NEAR((m).c, C, 1e-9); EXPECT_NEAR((m).d, D, 1e-9);                             \
        EXPECT_NEAR((m).e, E, 1e-9); EXPECT_NEAR((m).f, F, 1e-9);                             \
    } while (0)

// Makes growing the polyline fail part way and checks that the count and the existing points
// survive the failed call, and that a later append still works.
TEST(GeomPolyline, FailedGrowthKeepsCountAndPoints)
{
    zt::LiveCount mem; /* refuses blocks above a size while armed */
    // Uses its own core over mem rather than the fixture's core, so that allocation can be
    // refused.
    vkc_core *core = zt::new_core(&mem);
    ASSERT_NE(core, nullptr);
    vkc_polyline pl;
    vkc_init_polyline(&pl);
    vkc_vector pts[4] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    ASSERT_EQ(raised(core, [&] { vkc_modify_polyline(core, pts, 4, &pl); }), 0);
    // The limit equals the current four-point array, so any block large enough for six points is
    // refused and the call raises 1000.
    mem.refuse_above = 4 * sizeof(vkc_vector);
    EXPECT_EQ(raised(core, [&] { vkc_modify_polyline(core, pts, 2, &pl); }), 1000);
    // Zero lifts the limit again, so the append below can allocate.
    mem.refuse_above = 0;
    EXPECT_EQ(pl.count, 4); /* the count only grows with the array */
    ASSERT_NE(pl.p, nullptr);
    EXPECT_EQ(pl.p[3].y, 8);
    // With NULL points the call still appends the requested count; the test expects five points,
    // the new one with x 0.
    ASSERT_EQ(raised(core, [&] { vkc_modify_polyline(core, NULL, 1, &pl); }), 0);
    EXPECT_EQ(pl.count, 5);
    EXPECT_EQ(pl.p[4].x, 0);
    vkc_free(core, pl.p);
    vkc_delete_core(core);
}

class GeomTest : public zt::CoreTest {};

TEST_F(GeomTest, NormalizeDegree)
{
    // The expected results lie in [0, 360): -90 gives 270, 450 gives 90, 720 gives 0. For -1e-20
    // the test expects 0, not 360 - 1e-20, which as a double would round to 360.
    struct { double in, out; } cases[] = {
        {-90, 270}, {720, 0}, {359.5, 359.5}, {0, 0}, {-360, 0}, {450, 90}, {-1e-20, 0},
    };
    for (auto &c : cases) EXPECT_DOUBLE_EQ(vkc_normalize_degree(c.in), c.out) << c.in;
}

TEST_F(GeomTest, Matrices)
{
    vkc_matrix m, n, inv;
    vkc_identity_matrix(&m);
    EXPECT_TRUE(vkc_is_identity_matrix(&m));
    // The identity test accepts a deviation of 1e-7 in e but not 1e-5, so its tolerance lies
    // between the two.
    m.e = 1e-7;
    EXPECT_TRUE(vkc_is_identity_matrix(&m));
    m.e = 1e-5;
    EXPECT_FALSE(vkc_is_identity_matrix(&m));

    /* M applied first */
    vkc_translation_matrix(10, 0, &m);
    vkc_scale_matrix(2, 2, &n);
    // The product is stored in n. The translation by 10 is applied first and is then doubled by
    // the scale, so e becomes 20.
    vkc_multiply_matrix(&m, &n);
    EXPECT_MATRIX(n, 2, 0, 0, 2, 20, 0);

    // x' = 2x + 10 solves to x = 0.5x' - 5, and likewise y = 0.5y' - 10, giving the expected
    // inverse.
    vkc_matrix in = {2, 0, 0, 2, 10, 20};
    ASSERT_EQ(raised(core, [&] { vkc_invert_matrix(core, &inv, &in); }), 0);
    EXPECT_MATRIX(inv, 0.5, 0, 0, 0.5, -5, -10);

    // The determinant 1*4 - 2*2 is zero, so inversion raises 1914. The message must list all six
    // entries with six decimals, and inv is zeroed first so that any write would show at the check
    // below.
    vkc_matrix sing = {1, 2, 2, 4, 0, 0};
    memset(&inv, 0, sizeof inv);
    EXPECT_EQ(raised(core, [&] { vkc_invert_matrix(core, &inv, &sing); }), 1914);
    EXPECT_NE(strstr(vkc_get_errmsg(core), "1.000000 2.000000 2.000000 4.000000 0.000000 0.000000"),
              nullptr)
        << vkc_get_errmsg(core);
    EXPECT_MATRIX(inv, 0, 0, 0, 0, 0, 0); /* nothing written */

    /* rotation snaps cos and sin */
    vkc_rotation_matrix(90, &m);
    // Exact comparisons: the rotation is expected to give cos 90 as exactly 0, not the tiny
    // residue the library cosine returns.
    EXPECT_EQ(m.a, 0.0);
    EXPECT_EQ(m.b, 1.0);
    EXPECT_EQ(m.c, -1.0);
    // Its determinant 0*5 - 1*0 is zero, and the test expects this matrix to count as empty.
    vkc_matrix e = {0, 1, 0, 5, 0, 0};
    EXPECT_TRUE(vkc_is_empty_matrix(&e));
    // 90 and -270 name the same angle, whose tangent is unbounded, and both are refused with 1108.
    // At 45 degrees the test expects b to be tan 45 = 1.
    EXPECT_EQ(raised(core, [&] { vkc_skew_matrix(core, 90, 0, &m); }), 1108);
    EXPECT_EQ(raised(core, [&] { vkc_skew_matrix(core, 0, -270, &m); }), 1108);
    EXPECT_EQ(raised(core, [&] { vkc_skew_matrix(core, 45, 0, &m); }), 0);
    EXPECT_NEAR(m.b, 1.0, 1e-12);
}

// With a 200 x 100 element in a 100 x 100 box the per-axis ratios are 0.5 and 1. Fit 3 takes the
// smaller for both axes, fit 4 takes each axis on its own, and fit 5 gives 0.5, 0.5 with minscale
// 1 but 0.5, 1 with minscale 0.25.
TEST_F(GeomTest, PlaceElementTable)
{
    /* a 200 x 100 element in a 100 x 100 box */
    struct {
        int fit;
        double minscale;
        double sx, sy;
    } cases[] = {
        {3, 1, 0.5, 0.5}, {2, 1, 1, 1}, {4, 1, 0.5, 1}, {5, 1, 0.5, 0.5}, {5, 0.25, 0.5, 1},
        {0, 1, 1, 1},     {1, 1, 1, 1},
    };
    vkc_rect box = {0, 0, 100, 100}, out;
    double pos[2] = {0, 0};
    for (auto &c : cases) {
        // Seeded with -1 so that a method which never writes the scale fails the check instead of
        // passing on leftovers.
        double scale[2] = {-1, -1};
        vkc_place_element(c.fit, &box, pos, 200, 100, pos, &out, scale, c.minscale, 1);
        EXPECT_DOUBLE_EQ(scale[0], c.sx) << "fit " << c.fit << " min " << c.minscale;
        EXPECT_DOUBLE_EQ(scale[1], c.sy) << "fit " << c.fit << " min " << c.minscale;
    }
    /* centred meet */
    double mid[2] = {0.5, 0.5}, scale[2];
    // At scale 0.5 the element is 100 x 50; centred in the 100-high box it spans y from 25 to 75.
    vkc_place_element(3, &box, mid, 200, 100, mid, &out, scale, 1, 1);
    EXPECT_DOUBLE_EQ(out.llx, 0);
    EXPECT_DOUBLE_EQ(out.lly, 25);
    EXPECT_DOUBLE_EQ(out.urx, 100);
    EXPECT_DOUBLE_EQ(out.ury, 75);
    /* method 4: the box itself */
    vkc_place_element(4, &box, mid, 200, 100, mid, &out, scale, 1, 1);
    EXPECT_DOUBLE_EQ(out.urx, 100);
    EXPECT_DOUBLE_EQ(out.ury, 100);
    /* a degenerate box keeps the element's size */
    vkc_rect flat = {0, 0, 100, 0};
    vkc_place_element(3, &flat, pos, 20, 10, pos, &out, scale, 1, 1);
    EXPECT_DOUBLE_EQ(scale[0], 1);
    EXPECT_DOUBLE_EQ(out.urx, 20);
    EXPECT_DOUBLE_EQ(out.ury, 10);
}

TEST_F(GeomTest, WindowToViewport)
{
    vkc_fitbox fb;
    memset(&fb, 0, sizeof fb);
    // Entries 2 and 3 act as the viewport's width and height: reading them as a corner would give
    // ratios of 0.45 and 0.3, not the 0.5 expected.
    fb.viewport[0] = 10; fb.viewport[1] = 20; fb.viewport[2] = 100; fb.viewport[3] = 50;
    fb.window[2] = 200; fb.window[3] = 100;
    fb.fitmethod = 3;
    // A window of 200 x 100 in a viewport of 100 x 50 gives the ratio 0.5 on both axes. The matrix
    // therefore scales by 0.5 and carries the viewport's offset (10, 20).
    vkc_window2viewport(&fb);
    EXPECT_DOUBLE_EQ(fb.scale[0], 0.5);
    EXPECT_DOUBLE_EQ(fb.scale[1], 0.5);
    EXPECT_DOUBLE_EQ(fb.rect[0], 0);
    EXPECT_DOUBLE_EQ(fb.rect[1], 0);
    EXPECT_DOUBLE_EQ(fb.rect[2], 100);
    EXPECT_DOUBLE_EQ(fb.rect[3], 50);
    EXPECT_MATRIX(fb.matrix, 0.5, 0, 0, 0.5, 10, 20);
    // After the call the test expects the viewport origin to be 0, while the offset now lives only
    // in the matrix.
    EXPECT_EQ(fb.viewport[0], 0);
    EXPECT_EQ(fb.viewport[1], 0);
}

TEST_F(GeomTest, RectanglesAndBoxes)
{
    struct {
        vkc_rect a, b;
        int res;
        vkc_rect out;
    } cases[] = {
        {{0, 0, 10, 10}, {10, 0, 20, 10}, 0, {0, 0, 0, 0}},
        {{10, 10, 0, 0}, {5, 5, 20, 20}, 1, {5, 5, 10, 10}},
        {{0, 0, 10, 10}, {2, 3, 4, 5}, 1, {2, 3, 4, 5}},
        {{0, 0, 10, 10}, {20, 20, 30, 30}, 0, {0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        // Pre-filled with 9s, so the exact memcmp also checks that a miss writes all zeros into
        // out.
        vkc_rect out = {9, 9, 9, 9};
        EXPECT_EQ(vkc_rect_norm_intersect(&out, &c.a, &c.b), c.res);
        EXPECT_EQ(memcmp(&out, &c.out, sizeof out), 0);
    }
    // A NULL output still returns the intersection result.
    EXPECT_EQ(vkc_rect_norm_intersect(NULL, &cases[1].a, &cases[1].b), 1);

    EXPECT_TRUE(vkc_rect_isnull(NULL));
    vkc_rect z = {0, 0, 0, 0}, r = {0, 0, 1, 0};
    EXPECT_TRUE(vkc_rect_isnull(&z));
    EXPECT_FALSE(vkc_rect_isnull(&r));

    // Containment includes shared edges: small touches big at x = 10.
    vkc_rect big = {0, 0, 10, 10}, small = {1, 1, 10, 9};
    EXPECT_TRUE(vkc_rect_contains(&big, &small));
    EXPECT_FALSE(vkc_rect_contains(&small, &big));

    vkc_rect rev = {10, 20, 0, 5};
    vkc_rect_normalize(&rev);
    EXPECT_EQ(rev.llx, 0); EXPECT_EQ(rev.lly, 5); EXPECT_EQ(rev.urx, 10); EXPECT_EQ(rev.ury, 20);

    vkc_box b = {{0.0005, 10}, {0, 0}};
    // Sorting the corners to ascending order swaps both axes here; the test expects a return of 0.
    EXPECT_EQ(vkc_normalize_box(&b, 1), 0);
    EXPECT_EQ(b.ll.x, 0); EXPECT_EQ(b.ur.x, 0.0005); EXPECT_EQ(b.ll.y, 0); EXPECT_EQ(b.ur.y, 10);
    vkc_box d = {{0, 0}, {5, 5}};
    // With orientation -1 the y values are ordered descending, so ll.y becomes 5; the test expects
    // a return of 1.
    EXPECT_EQ(vkc_normalize_box(&d, -1), 1);
    EXPECT_EQ(d.ll.y, 5); /* descending y with orientation -1 */

    /* transformed bounding boxes, with clamping at 1e18 */
    vkc_matrix rot;
    // The 90-degree rotation maps (x, y) to (-y, x). The corners (10, 0) and (10, 20) go to (0,
    // 10) and (-20, 10), which gives the box from (-20, 0) to (0, 10).
    vkc_rotation_matrix(90, &rot);
    vkc_rect sq = {0, 0, 10, 20}, t;
    vkc_rect_transform(&rot, &sq, &t);
    EXPECT_NEAR(t.llx, -20, 1e-9); EXPECT_NEAR(t.lly, 0, 1e-9);
    EXPECT_NEAR(t.urx, 0, 1e-9); EXPECT_NEAR(t.ury, 10, 1e-9);
    // With a NULL matrix the coordinates are expected back unchanged, even though they lie beyond
    // 1e18.
    vkc_rect huge = {-1e20, 0, 1e20, 1};
    vkc_rect_transform(NULL, &huge, &t);
    EXPECT_EQ(t.llx, -1e20);
    vkc_box hb = {{-1e20, 0}, {1e20, 1}};
    vkc_transform_box(NULL, &hb, NULL);
    EXPECT_EQ(hb.ll.x, -1e20);
    EXPECT_EQ(hb.ur.x, 1e20);
    vkc_box ib;
    // After initialisation the first adapted point sets both corners of the box.
    vkc_init_box(&ib);
    EXPECT_TRUE(vkc_is_init_box(&ib));
    vkc_adapt_box_xy(&ib, 3, 4);
    EXPECT_EQ(ib.ll.x, 3);
    EXPECT_EQ(ib.ur.y, 4);
}

TEST_F(GeomTest, Polylines)
{
    vkc_polyline pl;
    vkc_init_polyline(&pl);
    EXPECT_EQ(pl.count, 0);
    EXPECT_EQ(pl.p, nullptr);
    vkc_vector pts[3] = {{0, 0}, {3, 4}, {3, 10}};
    // Each call appends, so fifty rounds of three points make 150. Index 148 = 49*3 + 1 is the
    // second point of the last round.
    for (int round = 0; round < 50; round++) {
        ASSERT_EQ(raised(core, [&] { vkc_modify_polyline(core, pts, 3, &pl); }), 0);
    }
    EXPECT_EQ(pl.count, 150);
    EXPECT_EQ(pl.p[148].x, 3);
    EXPECT_EQ(pl.p[148].y, 4);
    vkc_free(core, pl.p);

    vkc_init_polyline(&pl);
    vkc_modify_polyline(core, pts, 3, &pl);
    // The segment lengths are 5 (a 3-4-5 triangle) and 6, so the total is 11. Distance 7 lies 2
    // units into the second segment, at (3, 6), and the call returns 1 there; past 11 it returns
    // -1.
    EXPECT_DOUBLE_EQ(vkc_get_polyline_length(&pl), 11);
    vkc_vector at;
    EXPECT_EQ(vkc_get_polyline_start(&pl, 7, &at), 1);
    EXPECT_DOUBLE_EQ(at.y, 6);
    EXPECT_EQ(vkc_get_polyline_start(&pl, 12, &at), -1);
    vkc_free(core, pl.p);

    vkc_init_polyline(&pl);
    vkc_rect r = {0, 0, 2, 1};
    // The 2 x 1 rectangle becomes a closed ring of five points whose perimeter is 6.
    vkc_rect2polyline(core, NULL, &r, &pl);
    EXPECT_EQ(pl.count, 5);
    EXPECT_DOUBLE_EQ(vkc_get_polyline_length(&pl), 6);
    vkc_free(core, pl.p);
}

TEST_F(GeomTest, ArcsAndCurves)
{
    vkc_vector p1 = {1, 0}, p2 = {0, 1}, p3 = {-1, 0}, c;
    vkc_circarc arc;
    // Three points on the unit circle give centre 0, radius 1, a start of 0 degrees and a sweep of
    // 180 degrees.
    ASSERT_EQ(vkc_get_circarc_from_3points(&p1, &p2, &p3, &arc), 1);
    EXPECT_NEAR(arc.center.x, 0, 1e-9);
    EXPECT_NEAR(arc.radius, 1, 1e-9);
    EXPECT_NEAR(arc.start, 0, 1e-9);
    EXPECT_NEAR(arc.sweep, 180, 1e-9);
    vkc_vector q = {2, 0};
    EXPECT_EQ(vkc_get_circarc_from_3points(&p1, &q, &p3, &arc), 0); /* collinear */

    vkc_vector a = {0, 0}, b = {2, 0};
    // Chord from (0, 0) to (2, 0) with radius 2: the centre lies at x = 1 and y = ±sqrt(4 - 1).
    // The first flag picks the sign.
    ASSERT_EQ(vkc_get_circarc_from_flags(&a, &b, 2, 0, 0, &c), 1);
    EXPECT_NEAR(c.y, sqrt(3.0), 1e-9);
    ASSERT_EQ(vkc_get_circarc_from_flags(&a, &b, 2, 1, 0, &c), 1);
    EXPECT_NEAR(c.y, -sqrt(3.0), 1e-9);

    vkc_circarc half = {{0, 0}, 1, 0, 180};
    vkc_box box;
    vkc_init_box(&box);
    // The box must reach y = 1 at the arc's top, not only the endpoint heights.
    vkc_circarc_bbox(&half, &box);
    EXPECT_NEAR(box.ll.x, -1, 1e-9); EXPECT_NEAR(box.ur.x, 1, 1e-9);
    EXPECT_NEAR(box.ll.y, 0, 1e-9); EXPECT_NEAR(box.ur.y, 1, 1e-9);

    vkc_vector cp[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    vkc_init_box(&box);
    // Here y(t) = 3t(1 - t), whose peak at t = 0.5 is 0.75, below the control points' height of 1.
    vkc_bezier_bbox(cp, &box);
    EXPECT_NEAR(box.ur.y, 0.75, 1e-9);
    EXPECT_GE(vkc_bezier_num_vertices(cp, 0.01), 3);

    vkc_vector out[13];
    int n = 0;
    vkc_vector e1 = {1, 0}, e2 = {-1, 0};
    // Equal endpoints raise 1919. A radius of 0.4 cannot span endpoints 2 apart and raises 1917.
    // Radius 1 gives a half circle of seven points: a start plus three per cubic, with (0, 1) in
    // the middle.
    EXPECT_EQ(vkc_elliarc_to_bezier(&e1, &e1, 1, 1, 0, 0, out, 13, &n), 1919);
    EXPECT_EQ(vkc_elliarc_to_bezier(&e1, &e2, 0.4, 0.4, 0, 0, out, 13, &n), 1917);
    ASSERT_EQ(vkc_elliarc_to_bezier(&e1, &e2, 1, 1, 0, 0, out, 13, &n), 0);
    EXPECT_EQ(n, 7);
    EXPECT_NEAR(out[3].x, 0, 1e-9);
    EXPECT_NEAR(out[3].y, 1, 1e-9);
    EXPECT_NEAR(out[6].x, -1, 1e-9);

    vkc_vector ip[2];
    vkc_vector l1 = {-5, 0}, l2 = {5, 0}, o = {0, 0};
    // The radius-2 circle at the origin meets the x axis twice.
    EXPECT_EQ(vkc_intersect_circle_line(&o, 2, &l1, &l2, ip), 2);
    vkc_vector s1 = {0, -1}, s2 = {0, 1}, x;
    int side;
    EXPECT_EQ(vkc_intersect_lines(&l1, &l2, &s1, &s2, &x, &side), 1);
    EXPECT_NEAR(x.x, 0, 1e-12);
    // Exact values are required. For x = 1e-9 the test expects exactly pi/2, not the value about
    // 5e-10 below it.
    EXPECT_NEAR(vkc_atan2(0, -3), 3.141592653589793, 0);
    EXPECT_EQ(vkc_atan2(2, 1e-9), 1.5707963267948966);
}

/* ---- cutting polylines, paths and boxes ---- */

struct PolyCutCase {
    // Row label passed to SCOPED_TRACE.
    const char *what;
    // The cutting line passes through these two points and is taken as unbounded.
    vkc_vector l1, l2;
    std::vector<vkc_vector> in;
    // Expected return value: the number of crossing points inserted into the output.
    int crossings;
    std::vector<vkc_vector> out;
    // Expected side of each output point: 1 left of the line running from l1 to l2, -1 right, 0 on
    // it.
    std::vector<int> sides;
};

TEST_F(GeomTest, IntersectPolylineTable)
{
    const vkc_vector o = {0, 0}, ex = {1, 0};
    const PolyCutCase cases[] = {
        {"empty polyline", o, ex, {}, 0, {}, {}},
        {"one point left of the line", o, ex, {{3, 2}}, 0, {{3, 2}}, {1}},
        {"two crossings inserted", o, ex, {{0, 1}, {0, -1}, {2, -1}, {2, 1}}, 2,
         {{0, 1}, {0, 0}, {0, -1}, {2, -1}, {2, 0}, {2, 1}}, {1, 0, -1, -1, 0, 1}},
        {"oblique crossing", o, ex, {{0, 1}, {4, -3}}, 1, {{0, 1}, {1, 0}, {4, -3}}, {1, 0, -1}},
        {"vertex on the line is not doubled", o, ex, {{0, 1}, {1, 0}, {2, -1}}, 0,
         {{0, 1}, {1, 0}, {2, -1}}, {1, 0, -1}},
        {"segment along the line", o, ex, {{0, 0}, {5, 0}}, 0, {{0, 0}, {5, 0}}, {0, 0}},
        {"touching from one side", o, ex, {{0, 1}, {1, 0}, {2, 1}}, 0, {{0, 1}, {1, 0}, {2, 1}},
         {1, 0, 1}},
        {"the line extends beyond its two points", o, ex, {{50, 1}, {50, -1}}, 1,
         {{50, 1}, {50, 0}, {50, -1}}, {1, 0, -1}},
        {"reversed line swaps the sides", ex, o, {{0, 1}, {0, -1}}, 1, {{0, 1}, {0, 0}, {0, -1}},
         {-1, 0, 1}},
        {"within the tolerance counts as on the line", o, ex, {{0, 1e-7}, {1, -1e-7}}, 0,
         {{0, 1e-7}, {1, -1e-7}}, {0, 0}},
        {"degenerate line: copied, no sides", o, o, {{0, 1}, {0, -1}}, 0, {{0, 1}, {0, -1}}, {0, 0}},
    };
    for (const PolyCutCase &c : cases) {
        SCOPED_TRACE(c.what);
        vkc_polyline in, out;
        vkc_init_polyline(&in);
        vkc_init_polyline(&out);
        // The empty row leaves in as initialised.
        if (!c.in.empty()) vkc_modify_polyline(core, c.in.data(), (int)c.in.size(), &in);
        // Seeded with a non-null marker so the empty case can prove the call writes NULL rather
        // than leaving the pointer as it was.
        int *sides = (int *)1;
        int got = -1;
        ASSERT_EQ(raised(core, [&] { got = vkc_intersect_polyline(core, &c.l1, &c.l2, &in, &out, &sides); }), 0);
        EXPECT_EQ(got, c.crossings);
        ASSERT_EQ(out.count, (int)c.out.size());
        if (c.out.empty()) {
            EXPECT_EQ(sides, nullptr);
        }
        for (int i = 0; i < out.count; i++) {
            EXPECT_NEAR(out.p[i].x, c.out[i].x, 1e-9) << "point " << i;
            EXPECT_NEAR(out.p[i].y, c.out[i].y, 1e-9) << "point " << i;
            EXPECT_EQ(sides[i], c.sides[i]) << "point " << i;
        }
        if (sides) vkc_free(core, sides);
        if (out.p) vkc_free(core, out.p);
        if (in.p) vkc_free(core, in.p);
    }
}

// The output must start empty. One that already holds a point is refused with 1926 and left as it
// was.
TEST_F(GeomTest, IntersectPolylineWantsAnEmptyOutput)
{
    vkc_vector pts[2] = {{0, 1}, {0, -1}}, l1 = {0, 0}, l2 = {1, 0};
    vkc_polyline in, out;
    vkc_init_polyline(&in);
    vkc_init_polyline(&out);
    vkc_modify_polyline(core, pts, 2, &in);
    vkc_modify_polyline(core, pts, 1, &out);
    int *sides = NULL;
    EXPECT_EQ(raised(core, [&] { vkc_intersect_polyline(core, &l1, &l2, &in, &out, &sides); }), 1926);
    EXPECT_EQ(out.count, 1);
    vkc_free(core, out.p);
    vkc_free(core, in.p);
}

/* A path written as operators and numbers: "m x y", "l x y",
 * "c x1 y1 x2 y2 x3 y3", "h". */
std::vector<vkc_pathelem> parse_path(const char *text)
{
    std::vector<vkc_pathelem> v;
    std::istringstream in(text);
    std::string op;
    // Reads whitespace-separated tokens; the first letter of each selects the element type.
    while (in >> op) {
        vkc_pathelem e;
        // Zeroes the points a type does not use, so the elements compare cleanly.
        memset(&e, 0, sizeof(e));
        int npts = 1;
        switch (op[0]) {
        case 'm': e.type = vkc_path_moveto; break;
        case 'l': e.type = vkc_path_lineto; break;
        case 'c': e.type = vkc_path_curveto; npts = 3; break;
        // Any other token, such as "h", becomes a close with no points.
        default: e.type = vkc_path_close; npts = 0; break;
        }
        for (int k = 0; k < npts; k++) in >> e.p[k].x >> e.p[k].y;
        v.push_back(e);
    }
    return v;
}

std::string format_path(const vkc_pathvec *pv)
{
    std::ostringstream out;
    for (int i = 0; i < pv->count; i++) {
        const vkc_pathelem &e = pv->e[i];
        if (i) out << ' ';
        // Indexes the letters by e.type, so they match only while the moveto, lineto, curveto and
        // close values are 0 to 3 in that order.
        out << "mlch"[e.type];
        int npts = e.type == vkc_path_curveto ? 3 : e.type == vkc_path_close ? 0 : 1;
        // Streams doubles in their default format, so 1e-7 prints as "1e-07", the form the tables
        // use.
        for (int k = 0; k < npts; k++) out << ' ' << e.p[k].x << ' ' << e.p[k].y;
    }
    return out.str();
}

TEST_F(GeomTest, CloseSubpathsTable)
{
    struct {
        const char *what, *in, *out;
    } cases[] = {
        {"empty path", "", ""},
        {"open triangle gets its closing line", "m 0 0 l 4 0 l 4 3", "m 0 0 l 4 0 l 4 3 l 0 0"},
        {"ending at the start is closed already", "m 0 0 l 4 0 l 4 3 l 0 0", "m 0 0 l 4 0 l 4 3 l 0 0"},
        {"within the tolerance of the start", "m 0 0 l 4 0 l 1e-07 0", "m 0 0 l 4 0 l 1e-07 0"},
        {"explicit close is kept", "m 0 0 l 4 0 l 4 3 h", "m 0 0 l 4 0 l 4 3 h"},
        {"every subpath is closed", "m 0 0 l 1 0 l 1 1 m 5 5 l 6 5 l 6 6",
         "m 0 0 l 1 0 l 1 1 l 0 0 m 5 5 l 6 5 l 6 6 l 5 5"},
        {"lone moves have nothing to close", "m 0 0 m 1 1 m 2 2", "m 0 0 m 1 1 m 2 2"},
        {"a curve is closed by a line", "m 0 0 c 1 1 2 1 3 0", "m 0 0 c 1 1 2 1 3 0 l 0 0"},
        {"drawing after a close starts at the start", "m 0 0 l 1 0 l 1 1 h l 2 2",
         "m 0 0 l 1 0 l 1 1 h l 2 2 l 0 0"},
        {"segment without current point starts the subpath", "l 1 1 l 2 2", "l 1 1 l 2 2 l 1 1"},
        {"a close alone is copied", "h", "h"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<vkc_pathelem> elems = parse_path(c.in);
        // A count of -1 shows whether the call writes out at all.
        vkc_pathvec in = {(int)elems.size(), elems.data()}, out = {-1, NULL};
        ASSERT_EQ(raised(core, [&] { vkc_close_subpaths(core, &in, &out); }), 0);
        EXPECT_EQ(format_path(&out), c.out);
        if (out.count == 0) {
            EXPECT_EQ(out.e, nullptr);
        }
        if (out.e) vkc_free(core, out.e);
    }
}

TEST_F(GeomTest, IntersectBoxPathTable)
{
    const char *square = "m 0 0 l 10 0 l 10 10 l 0 10 h";
    // 5.5228475 is 10 times the usual cubic constant for a quarter circle, so the curve follows a
    // radius-10 arc around the origin.
    const char *quarter = "m 0 0 l 10 0 c 10 5.5228475 5.5228475 10 0 10 h";
    // The edges cross at (5, 5), splitting the filled area into a left and a right triangle with
    // open gaps above and below the crossing.
    const char *bowtie = "m 0 0 l 10 10 l 10 0 l 0 10 h";
    vkc_matrix ident, twice, moved;
    vkc_identity_matrix(&ident);
    vkc_scale_matrix(2, 2, &twice);
    vkc_translation_matrix(100, 0, &moved);
    struct {
        const char *what, *path;
        const vkc_matrix *m;
        vkc_box box;
        int flags, expect;
    } cases[] = {
        {"box inside", square, &ident, {{2, 2}, {3, 3}}, 0, 1},
        {"box outside", square, &ident, {{20, 20}, {30, 30}}, 0, 0},
        {"box touching an edge only", square, &ident, {{10, 0}, {20, 10}}, 0, 0},
        {"box touching a corner only", square, &ident, {{10, 10}, {20, 20}}, 0, 0},
        {"box around the whole path", square, &ident, {{-5, -5}, {15, 15}}, 0, 1},
        {"box over a corner", square, &ident, {{8, 8}, {12, 12}}, 0, 1},
        {"corners of the box given reversed", square, &ident, {{3, 3}, {2, 2}}, 0, 1},
        {"box without width", square, &ident, {{5, 0}, {5, 10}}, 0, 0},
        {"empty path", "", &ident, {{0, 0}, {1, 1}}, 0, 0},
        {"moves only", "m 0 0 m 10 10", &ident, {{0, 0}, {10, 10}}, 0, 0},
        {"matrix enlarges the path", square, &twice, {{15, 15}, {16, 16}}, 0, 1},
        {"matrix moves the path away", square, &moved, {{2, 2}, {3, 3}}, 0, 0},
        {"null matrix leaves the path", square, NULL, {{2, 2}, {3, 3}}, 0, 1},
        {"unclosed subpath is filled closed", "m 0 0 l 10 0 l 0 10", &ident, {{1, 1}, {2, 2}}, 0, 1},
        {"beyond the implicit closing line", "m 0 0 l 10 0 l 0 10", &ident, {{6, 6}, {9, 9}}, 0, 0},
        {"inside the quarter circle", quarter, &ident, {{6, 6}, {7, 7}}, 0, 1},
        {"outside the arc, inside its chord box", quarter, &ident, {{8, 8}, {9, 9}}, 0, 0},
        {"hole of a ring, same direction, nonzero", "m 0 0 l 10 0 l 10 10 l 0 10 h m 3 3 l 7 3 l 7 7 l 3 7 h",
         &ident, {{4, 4}, {6, 6}}, 0, 1},
        {"hole of a ring, same direction, even-odd", "m 0 0 l 10 0 l 10 10 l 0 10 h m 3 3 l 7 3 l 7 7 l 3 7 h",
         &ident, {{4, 4}, {6, 6}}, VKC_PATH_EVENODD, 0},
        {"hole of a ring, reversed, nonzero", "m 0 0 l 10 0 l 10 10 l 0 10 h m 3 3 l 3 7 l 7 7 l 7 3 h",
         &ident, {{4, 4}, {6, 6}}, 0, 0},
        {"box over the hole's edge", "m 0 0 l 10 0 l 10 10 l 0 10 h m 3 3 l 3 7 l 7 7 l 7 3 h",
         &ident, {{2, 4}, {4, 6}}, 0, 1},
        {"square drawn twice, nonzero", "m 0 0 l 10 0 l 10 10 l 0 10 h m 0 0 l 10 0 l 10 10 l 0 10 h",
         &ident, {{-1, -1}, {11, 11}}, 0, 1},
        {"square drawn twice, even-odd", "m 0 0 l 10 0 l 10 10 l 0 10 h m 0 0 l 10 0 l 10 10 l 0 10 h",
         &ident, {{-1, -1}, {11, 11}}, VKC_PATH_EVENODD, 0},
        {"bowtie wing", bowtie, &ident, {{1, 4}, {2, 6}}, 0, 1},
        {"bowtie open top", bowtie, &ident, {{4, 6}, {6, 9}}, 0, 0},
        {"bowtie wing tip reaching into the box", bowtie, &ident, {{4, 5.5}, {6, 9}}, 0, 1},
        {"box on the bowtie crossing", bowtie, &ident, {{4.9, 4.9}, {5.1, 5.1}}, VKC_PATH_EVENODD, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<vkc_pathelem> elems = parse_path(c.path);
        vkc_pathvec pv = {(int)elems.size(), elems.data()};
        int got = -1;
        ASSERT_EQ(raised(core, [&] { got = vkc_intersect_box_path(core, &c.box, &pv, c.m, c.flags); }), 0);
        EXPECT_EQ(got, c.expect);
    }
}

TEST_F(GeomTest, BoxCutBoxTable)
{
    // Corner flags mark corners of the second box; enter and leave flags mark where its outline
    // crosses into or out of the first box.
    const int C = VKC_CUT_CORNER, E = VKC_CUT_ENTER, L = VKC_CUT_LEAVE;
    const vkc_box a = {{0, 0}, {10, 10}};
    struct Pt {
        double x, y;
        int flags;
    };
    struct {
        const char *what;
        vkc_box b;
        std::vector<Pt> expect;
    } cases[] = {
        {"inside: nothing left", {{2, 2}, {8, 8}}, {}},
        {"equal to the first box: nothing left", {{0, 0}, {10, 10}}, {}},
        {"disjoint: the closed outline", {{20, 0}, {30, 5}},
         {{20, 0, C}, {30, 0, C}, {30, 5, C}, {20, 5, C}, {20, 0, C}}},
        {"around the first box: the closed outline", {{-1, -1}, {11, 11}},
         {{-1, -1, C}, {11, -1, C}, {11, 11, C}, {-1, 11, C}, {-1, -1, C}}},
        {"over the upper right corner", {{5, 5}, {15, 15}},
         {{10, 5, L}, {15, 5, C}, {15, 15, C}, {5, 15, C}, {5, 10, E}}},
        {"strip across", {{-5, 3}, {15, 7}},
         {{-5, 3, C}, {0, 3, E}, {10, 3, L}, {15, 3, C}, {15, 7, C}, {10, 7, E}, {0, 7, L}, {-5, 7, C}, {-5, 3, C}}},
        {"over the lower right corner", {{8, -2}, {12, 2}},
         {{8, -2, C}, {12, -2, C}, {12, 2, C}, {10, 2, E}, {8, 0, L}, {8, -2, C}}},
        {"sharing an edge", {{10, 0}, {20, 10}},
         {{10, 0, C | L}, {20, 0, C}, {20, 10, C}, {10, 10, C | E}}},
        {"touching at a corner only", {{10, 10}, {20, 20}},
         {{10, 10, C}, {20, 10, C}, {20, 20, C}, {10, 20, C}, {10, 10, C}}},
        {"corners given reversed", {{15, 15}, {5, 5}},
         {{15, 15, C}, {5, 15, C}, {5, 10, E}, {10, 5, L}, {15, 5, C}, {15, 15, C}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vkc_vector pts[VKC_CUT_MAXPOINTS];
        int flags[VKC_CUT_MAXPOINTS];
        // The arrays are sized by VKC_CUT_MAXPOINTS, the most points one cut may return; the strip
        // case uses nine.
        int n = vkc_box_cut_box(&a, &c.b, pts, flags);
        ASSERT_EQ(n, (int)c.expect.size());
        for (int i = 0; i < n; i++) {
            EXPECT_NEAR(pts[i].x, c.expect[i].x, 1e-9) << "point " << i;
            EXPECT_NEAR(pts[i].y, c.expect[i].y, 1e-9) << "point " << i;
            EXPECT_EQ(flags[i], c.expect[i].flags) << "point " << i;
        }
    }
}

} // namespace
