/*
 * Checks the math library against values worked out by hand or by a second route, from scalar
 * helpers through rotations and matrices to polygons, curve fitting and a division of the sphere.
 * Many tests go there and back, or compute one result through two representations and compare the
 * effect on a probe vector. The tests that read the internal error recorder state exact counts, so
 * they need it to be empty when they begin. The random number test likewise needs a generator that
 * has not been drawn from.
 */
#include "core/internal_error/internal_error.h"
#include "core/math/crc.h"
#include "core/math/geodesic_grid.h"
#include "core/math/poly_fit.h"
#include "core/math/polygon.h"
#include "core/math/quaternion.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using Error = QX_InternalError::error_t;

template <typename Vector>
testing::AssertionResult near(const Vector& actual, const Vector& expected, double tolerance = 1e-5)
{
    // The tolerance is absolute, whatever the vectors' size. A NaN distance fails the comparison
    // below and so counts as a failure.
    const double distance = (actual - expected).length();
    return distance <= tolerance ? testing::AssertionSuccess() : testing::AssertionFailure() << "off by " << distance;
}

TEST(Scalar, AnglesWrapIntoHalfOpenRanges)
{
    EXPECT_EQ(wrap_180_cd(18000), 18000);
    EXPECT_EQ(wrap_180_cd(-18000), 18000);
    // 54001 - 36000 = 18001 is still above 18000, so another turn comes off and leaves -17999. The
    // upper end belongs to the range and the lower does not, which is why -18000 becomes 18000.
    EXPECT_EQ(wrap_180_cd(54001), -17999);
    EXPECT_EQ(wrap_180_cd(-35999.5f), 0.5f);
    EXPECT_EQ(wrap_360_cd(-1), 35999);
    EXPECT_EQ(wrap_360(720.0), 0);
    EXPECT_EQ(wrap_PI(PI), PI);
    EXPECT_EQ(wrap_PI(-PI), PI);
    EXPECT_NEAR(wrap_PI(7.0), 7 - TWO_PI, 1e-12);
    EXPECT_NEAR(wrap_2PI(-1.0), TWO_PI - 1, 1e-12);

    // In float, -1e-8 + 360 rounds to exactly 360, which is outside the range, so adding a turn is
    // not enough for tiny negative angles.
    EXPECT_LT(wrap_360(-1e-8f), 360);
    EXPECT_LT(wrap_2PI(-1e-8f), TWO_PI);
    EXPECT_TRUE(std::isnan(wrap_PI(NAN)));
}

TEST(Scalar, ClampReportsNanAtTheCallersLine)
{
    EXPECT_EQ(constrain_value(5, 2, 4), 4);
    EXPECT_EQ(constrain_value(-INFINITY, 2, 4), 2);
    EXPECT_EQ(constrain_value(2.5f, 2, 4), 2.5f);
    EXPECT_EQ(QX::internalerror().count(), 0U);

    // NaN gives the middle of the limits, (2 + 4) / 2 = 3, and raises an error. The infinity above
    // is merely clamped.
    EXPECT_EQ(constrain_value(NAN, 2, 4), 3);
    // The recorded line must be that of the call directly above, so nothing may be inserted
    // between the two.
    EXPECT_EQ(QX::internalerror().last_error_line(), __LINE__ - 1);
    EXPECT_TRUE(QX::internalerror().has(Error::cnstring_nan));
    EXPECT_EQ(QX::internalerror().count(), 1U);
}

TEST(Scalar, ConversionToIntegerSaturates)
{
    // 2147483648.0f is 2^31, one more than INT32_MAX. Float cannot hold INT32_MAX itself, so a
    // limit check done in float has to treat this value as too large.
    EXPECT_EQ(saturate_cast<int32_t>(2147483648.0f), INT32_MAX);
    EXPECT_EQ(saturate_cast<int32_t>(-1e30), INT32_MIN);
    EXPECT_EQ(saturate_cast<int32_t>(-2.9f), -2);
    EXPECT_EQ(saturate_cast<int16_t>(NAN), 0);
    EXPECT_EQ(saturate_cast<uint8_t>(-1.5f), 0);
    EXPECT_EQ(saturate_cast<uint64_t>(INFINITY), UINT64_MAX);
    // Mixed signs must be compared by value: UINT64_MAX is not -1 here, and the -1 below becomes 0
    // instead of wrapping to UINT32_MAX.
    EXPECT_EQ(saturate_cast<int8_t>(UINT64_MAX), 127);
    EXPECT_EQ(saturate_cast<uint32_t>(-1), 0U);
    EXPECT_EQ(saturate_cast<int16_t>(-40000), INT16_MIN);
}

TEST(Scalar, GuardedFunctionsNeverGiveNan)
{
    EXPECT_EQ(safe_sqrt(-4), 0);
    EXPECT_EQ(safe_sqrt(NAN), 0);
    EXPECT_EQ(safe_asin(NAN), 0);
    // A sine that rounding has pushed just past 1 gives pi/2 instead of NaN.
    EXPECT_FLOAT_EQ(safe_asin(1.0000001f), 1.5707964f);
    EXPECT_FLOAT_EQ(safe_asin(-3), -1.5707964f);
}

TEST(Scalar, RandomSequenceIsTheSameAtEveryStart)
{
    EXPECT_EQ(get_random16(), 58209);
    EXPECT_EQ(get_random16(), 40990);
}

TEST(Crc, PublishedCheckValues)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Feeding the digits in two pieces must give the same result as one pass, which shows that the
    // returned value carries the whole state.
    const auto head = std::span(digits).first(4), tail = std::span(digits).last(5);

    EXPECT_EQ(crc_crc8(digits), 0xF4);
    EXPECT_EQ(crc8_dvb_update(crc8_dvb_update(0, head), tail), 0xF4);
    EXPECT_EQ(crc8_dvb_s2(crc8_dvb_s2_update(0, std::span(digits).first(8)), '9'), 0xBC);
    EXPECT_EQ(crc16_ccitt(tail, crc16_ccitt(head, 0)), 0x31C3);
    EXPECT_EQ(crc16_8005(tail, crc16_8005(head, 0)), 0xFEE8);
    EXPECT_EQ(crc16_mcrf4xx(tail, crc16_mcrf4xx(head)), 0x6F91);
    EXPECT_EQ(calc_crc_modbus(digits), 0x4B37);
    EXPECT_EQ(crc_crc24(digits), 0xCDE703U);
    // The caller supplies the initial 0xFFFFFFFF and does the final inversion. Neither belongs to
    // the function, so that calls can be chained.
    EXPECT_EQ(~crc_crc32(crc_crc32(0xFFFFFFFF, head), tail), 0xCBF43926U);

    const uint16_t prom[] = {0x3132, 0x3334, 0x3536, 0x3738, 0x3940, 0x4142, 0x4344, 0x4500};
    EXPECT_EQ(crc_crc4(prom), 0xB);
}

TEST(Rotation, VectorsMatricesAndQuaternionsAgreeWithTheEulerAngles)
{
    // Roll, pitch and yaw in degrees, indexed by the numeric value of the rotation. A new rotation
    // needs its row at the same position; a row missing at the end would be filled with zeros and
    // expect no turn.
    const Vector3f euler_deg[NUM_ROTATIONS] = {
        {0, 0, 0},     {0, 0, 45},    {0, 0, 90},    {0, 0, 135},         {0, 0, 180},   {0, 0, 225},  {0, 0, 270},
        {0, 0, 315},   {180, 0, 0},   {180, 0, 45},  {180, 0, 90},        {180, 0, 135}, {0, 180, 0},  {180, 0, 225},
        {180, 0, 270}, {180, 0, 315}, {90, 0, 0},    {90, 0, 45},         {90, 0, 90},   {90, 0, 135}, {270, 0, 0},
        {270, 0, 45},  {270, 0, 90},  {270, 0, 135}, {0, 90, 0},          {0, 270, 0},   {0, 180, 90}, {0, 180, 270},
        {90, 90, 0},   {180, 90, 0},  {270, 90, 0},  {270, 0, 180},       {90, 0, 180},  {90, 270, 0}, {180, 270, 0},
        {270, 270, 0}, {270, 0, 270}, {90, 0, 270},  {90, 68.8f, 293.3f}, {0, 315, 0},   {90, 315, 0}, {0, 7, 0},
    };
    // The components differ in size, so a swapped axis or a wrong sign changes the result.
    const Vector3f probe(1, 2, 4);
    for (uint8_t value = 0; value < NUM_ROTATIONS; value++) {
        SCOPED_TRACE(int(value));
        const Vector3f euler = euler_deg[value] * radians(1);
        Matrix3f matrix;
        matrix.from_euler(euler.x, euler.y, euler.z);
        const Vector3f expected = matrix * probe;

        Vector3f vector = probe;
        vector.rotate(Rotation(value));
        EXPECT_TRUE(near(vector, expected));
        vector.rotate_inverse(Rotation(value));
        EXPECT_TRUE(near(vector, probe));

        Quaternion q;
        q.rotate(Rotation(value));
        EXPECT_TRUE(near(q * probe, expected));
        q.from_euler(euler.x, euler.y, euler.z);
        EXPECT_TRUE(near(q.rotation_matrix() * probe, expected));
        // The table includes half turns such as roll 180, whose matrix has trace -1 and whose
        // quaternion has a zero scalar part, so a conversion that divides by that part would fail
        // here.
        q.from_rotation_matrix(matrix);
        EXPECT_TRUE(near(q * probe, expected));
    }
    // Different angles can describe one orientation: roll 180 with yaw 90 equals pitch 180 with
    // yaw 270.
    EXPECT_TRUE(rotation_equal(Rotation(10), Rotation(27)));
    EXPECT_TRUE(rotation_equal(Rotation(14), Rotation(26)));
    EXPECT_FALSE(rotation_equal(Rotation(1), Rotation(2)));
    EXPECT_EQ(QX::internalerror().count(), 0U);
}

TEST(Rotation, UnusableValuesAreReportedAndChangeNothing)
{
    Vector3f vector(1, 2, 3);
    vector.rotate(Rotation::CUSTOM);
    EXPECT_EQ(QX::internalerror().errors(), uint32_t(Error::flow_of_ctrl));
    vector.rotate(Rotation(42));
    EXPECT_TRUE(QX::internalerror().has(Error::bad_rotation));
    EXPECT_EQ(vector, Vector3f(1, 2, 3));

    Quaternion q(0, 1, 0, 0);
    q.from_rotation(Rotation(42));
    EXPECT_EQ(q.q2, 1);
    // Two vector rotations and one quaternion conversion were refused, and repeats are counted
    // too.
    EXPECT_EQ(QX::internalerror().count(), 3U);
}

TEST(Attitude, EulerAnglesComposeInTheirOrderAndComeBack)
{
    const Vector3d angles(0.4, -0.9, 2.5), probe(1, 2, 4);
    const Vector3d roll(angles.x, 0, 0), pitch(0, angles.y, 0), yaw(0, 0, angles.z);
    QuaternionD order321, order312, q;
    // Turns are applied about the axes of the already turned body, so yaw comes first and roll
    // last.
    for (const Vector3d& turn : {yaw, pitch, roll}) {
        order321.rotate(turn);
    }
    for (const Vector3d& turn : {yaw, roll, pitch}) {
        order312.rotate(turn);
    }

    Vector3d result;
    order321.to_euler(result.x, result.y, result.z);
    EXPECT_TRUE(near(result, angles));
    order321.rotation_matrix().to_euler(&result.x, &result.y, &result.z);
    EXPECT_TRUE(near(result, angles));
    EXPECT_TRUE(near(order312.to_vector312(), angles));
    // Compared through the probe because q and -q are the same rotation, so components could
    // differ in sign.
    q.from_vector312(angles.x, angles.y, angles.z);
    EXPECT_TRUE(near(q * probe, order312 * probe));
}

TEST(Attitude, RollOfNinetyDegreesSurvivesRounding)
{
    // In 312 order the sine of roll is 2(q1 q2 + q3 q4), here about 1.0000003. Without a guard the
    // arcsine would be NaN.
    const Quaternion slightly_long(0.7071069f, 0.7071069f, 0, 0);
    EXPECT_FLOAT_EQ(slightly_long.to_vector312().x, radians(90));
}

TEST(Attitude, DifferencesAreInTheBodyFrameAndTheShortWayRound)
{
    Quaternion from, to;
    from.from_euler(0.3f, 0.2f, 1);
    to = from;
    // A turn of 270 degrees is the same as -90, the shorter way. It stays on the z axis although
    // the start is rolled and pitched, because the difference is expressed in the body frame.
    to.rotate(Vector3f(0, 0, radians(270)));
    Vector3f turn;
    (to / from).to_axis_angle(turn);
    EXPECT_TRUE(near(turn, Vector3f(0, 0, radians(-90))));

    // No rotation means no axis to divide out. The vector still holds the previous turn, so a call
    // that wrote nothing would be noticed.
    Quaternion().to_axis_angle(turn);
    EXPECT_TRUE(turn.is_zero());

    from.from_euler(0.3f, 0, 1);
    to.from_euler(-0.2f, 0, -2);
    // Roll differs by 0.3 - (-0.2) = 0.5, and the 3 radians between the headings must not
    // contribute.
    EXPECT_NEAR(to.roll_pitch_difference(from), 0.5, 1e-5);
}

TEST(Attitude, DegenerateQuaternionsStayFinite)
{
    Quaternion q(0, 0, 0, 0);
    q.normalize();
    EXPECT_EQ(q.length(), 0);
    q = {0, 3, 0, 4};
    q.normalize();
    EXPECT_FLOAT_EQ(q.q4, 0.8f);
    q.from_axis_angle(Vector3f());
    EXPECT_EQ(q.q1, 1);
}

TEST(Matrix3, SmallRotationFollowsTheBodyRate)
{
    Matrix3f matrix, expected;
    matrix.from_euler(0, 0, 1);
    expected.from_euler(0.001f, 0, 1);
    // The update may be first order: at 0.001 rad the neglected term is about 5e-7 per unit
    // length, far within the tolerance. A turn about the earth's x axis would miss by much more.
    matrix.rotate({0.001f, 0, 0});
    EXPECT_TRUE(near(matrix * Vector3f(1, 2, 4), expected * Vector3f(1, 2, 4)));
}

TEST(Matrix3, InvertsUnlessSingular)
{
    const Matrix3f matrix(2, 1, 0, -1, 3, 5, 4, 0, 1);
    Matrix3f inverse = matrix;
    ASSERT_TRUE(inverse.invert());
    EXPECT_TRUE(near(inverse * matrix * Vector3f(1, 2, 4), Vector3f(1, 2, 4)));

    // The second row is twice the first. On refusal the matrix must keep its contents.
    Matrix3f singular(1, 2, 3, 2, 4, 6, 0, 0, 1);
    EXPECT_FALSE(singular.invert());
    EXPECT_EQ(singular.b.z, 6);
}

TEST(Matrix3, SensorAheadOfATurningBodyIsCorrected)
{
    // Heading east and turning right, a sensor 2 m ahead swings south.
    Matrix3d body_to_earth;
    body_to_earth.from_euler(0, 0, HALF_PI);
    // 0.5 rad/s at 2 m moves the sensor at 1 m/s to the body's right, which is south here. The
    // correction is the opposite, 1 m/s north. The function takes the earth-to-body matrix, hence
    // the transpose.
    EXPECT_TRUE(near(get_vel_correction_for_sensor_offset({2, 0, 0}, body_to_earth.transposed(), {0, 0, 0.5}),
                     Vector3d(1, 0, 0)));
}

TEST(Vector, LengthLimitsAndPlanarAngles)
{
    Vector3f v(6, 8, 100);
    EXPECT_TRUE(v.limit_length_xy(5));
    EXPECT_EQ(v, Vector3f(3, 4, 100));
    // The length is now exactly 5, and a vector at the limit is not reported as shortened.
    EXPECT_FALSE(v.limit_length_xy(5));
    // The squares, near 1e61, overflow a float, so the length cannot be a plain float root of
    // their sum.
    EXPECT_FLOAT_EQ(Vector3f(3e30f, 4e30f, 0).length(), 5e30f);

    Vector2f planar(1, 0);
    planar.rotate(4);
    EXPECT_NEAR(planar.angle(), 4, 1e-6);
}

TEST(Geometry, SegmentsInThePlane)
{
    EXPECT_EQ(Vector2f::closest_point({1, 5}, {0, 0}, {4, 0}), Vector2f(1, 0));
    EXPECT_EQ(Vector2f::closest_point({9, 5}, {0, 0}, {4, 0}), Vector2f(4, 0));
    // A segment of no length has no direction to project on; its single point is the answer.
    EXPECT_EQ(Vector2f::closest_point({9, 5}, {2, 2}, {2, 2}), Vector2f(2, 2));

    Vector2f at;
    EXPECT_TRUE(Vector2f::segment_intersection({0, 0}, {4, 0}, {1, -1}, {1, 1}, at));
    EXPECT_EQ(at, Vector2f(1, 0));
    // The infinite lines meet at (1, 0), but the second segment starts above it.
    EXPECT_FALSE(Vector2f::segment_intersection({0, 0}, {4, 0}, {1, 1}, {1, 2}, at));
    EXPECT_FALSE(Vector2f::segment_intersection({0, 0}, {4, 0}, {2, 0}, {6, 0}, at));

    // At y = 3 the half chord is sqrt(25 - 9) = 4, so the circle is crossed at x = -3 and x = 5.
    // The next segment ends inside, which leaves -3.
    EXPECT_TRUE(Vector2f::circle_segment_intersection({-9, 3}, {9, 3}, {1, 0}, 5, at));
    EXPECT_TRUE(near(at, Vector2f(5, 3)));
    EXPECT_TRUE(Vector2f::circle_segment_intersection({-9, 3}, {0, 3}, {1, 0}, 5, at));
    EXPECT_TRUE(near(at, Vector2f(-3, 3)));
    // Wholly inside the circle, so there is no crossing.
    EXPECT_FALSE(Vector2f::circle_segment_intersection({0, 0}, {1, 1}, {1, 0}, 5, at));
    EXPECT_FALSE(Vector2f::circle_segment_intersection({-9, 6}, {9, 6}, {1, 0}, 5, at));
}

TEST(Geometry, SegmentsInSpace)
{
    EXPECT_EQ(Vector3f::point_on_line_closest_to_other_point({0, 0, 0}, {0, 0, 4}, {3, 3, 1}), Vector3f(0, 0, 1));
    EXPECT_EQ(Vector3f::point_on_line_closest_to_other_point({0, 0, 0}, {0, 0, 4}, {3, 3, -1}), Vector3f());

    const struct {
        Vector3f start, end;
        float closest_x;
    } cases[] = {
        {{1, -1, 1}, {3, 1, 1}, 2},  // passes over
        {{1, 1, 1}, {3, 3, 1}, 1},   // leads away
        {{1, -3, 1}, {3, -1, 1}, 3}, // stops short
        {{9, -1, 1}, {9, 1, 1}, 4},  // beyond the end
        {{-2, 1, 0}, {-1, 1, 0}, 0}, // parallel
    };
    // The target runs along x from 0 to 4, so the expected point is fully given by its x.
    for (const auto& [start, end, closest_x] : cases) {
        Vector3f closest;
        Vector3f::segment_to_segment_closest_point(start, end, {0, 0, 0}, {4, 0, 0}, closest);
        EXPECT_TRUE(near(closest, Vector3f(closest_x, 0, 0))) << closest_x;
    }

    const Vector3f up(0, 0, 1), plane(7, 7, 2);
    EXPECT_TRUE(Vector3f::segment_plane_intersect({0, 0, 0}, {1, 0, 3}, up, plane));
    EXPECT_FALSE(Vector3f::segment_plane_intersect({0, 0, 0}, {1, 0, 1}, up, plane));
    EXPECT_TRUE(Vector3f::segment_plane_intersect({0, 0, 2}, {1, 0, 2}, up, plane));
    EXPECT_FALSE(Vector3f::segment_plane_intersect({0, 0, 1}, {1, 0, 1}, up, plane));
}

/// A square with a wedge cut into its top, on a grid of points that includes the vertices' levels.
template <typename T>
void check_notched_square(T unit)
{
    std::vector<Vector2<T>> outline = {{-10, -10}, {10, -10}, {10, 10}, {0, 0}, {-10, 10}, {-10, -10}};
    for (Vector2<T>& vertex : outline) {
        vertex *= unit;
    }
    // Odd x and even y keep the points off the edges, where inside and outside are ambiguous. The
    // levels 0 and 10 pass through vertices, which a ray count must not count twice.
    for (int x = -11; x <= 11; x += 2) {
        for (int y : {-12, -8, -2, 0, 2, 4, 8, 10, 12}) {
            const bool inside = std::abs(x) < 10 && y > -10 && y < std::abs(x);
            const Vector2<T> point(x * unit, y * unit);
            EXPECT_EQ(Polygon_outside(point, outline.data(), 6), !inside) << x << ", " << y;
            // Leaving out the repeated closing vertex must not change the answer.
            EXPECT_EQ(Polygon_outside(point, outline.data(), 5), !inside) << x << ", " << y;
        }
    }
    EXPECT_TRUE(Polygon_outside(Vector2<T>(), outline.data(), 0));
    EXPECT_TRUE(Polygon_complete(outline.data(), 6));
    EXPECT_FALSE(Polygon_complete(outline.data(), 5));
}

TEST(Geometry, PolygonOfAnySize)
{
    check_notched_square(0.5f);
    check_notched_square<int32_t>(1);
    // Coordinates reach 12 * 170,000,000 = 2.04e9 and still fit, but the square's width of 3.4e9
    // does not, so differences need a wider type.
    check_notched_square<int32_t>(170'000'000);
}

TEST(MatrixN, InvertsEverySizeEvenWithoutADiagonal)
{
    for (const uint16_t n : {2, 3, 4, 5, 6, 9}) {
        for (const double clutter : {0.0, 0.1}) {
            std::vector<double> matrix(n * n);
            for (int i = 0; i < n * n; i++) {
                // The ones sit one column right of the diagonal and wrap round. Without clutter
                // the diagonal is zero, so elimination has to exchange rows.
                matrix[i] = i % n == (i / n + 1) % n ? 1 : clutter * std::sin(i * i);
            }
            std::vector<double> inverse = matrix;
            // Source and destination are the same buffer, so the input must not be overwritten
            // while it is still needed.
            ASSERT_TRUE(mat_inverse(inverse.data(), inverse.data(), n)) << n;
            const auto product = matrix_multiply(matrix.data(), inverse.data(), n);
            for (int i = 0; i < n * n; i++) {
                EXPECT_NEAR(product[i], i / n == i % n, 1e-12) << n;
            }
        }
    }
}

TEST(MatrixN, RefusesSingularMatrices)
{
    const std::vector<float> ones(36, 1);
    std::vector<float> inverse(36, 7);
    // The determinant is 1e-8: not zero, yet small enough to be refused.
    const float tiny[] = {1e-4f, 0, 0, 0, 1e-4f, 0, 0, 0, 1};
    EXPECT_FALSE(mat_inverse(tiny, inverse.data(), 3));
    EXPECT_FALSE(mat_inverse(ones.data(), inverse.data(), 4));
    // The sevens show that the refused 3x3 and 4x4 calls wrote nothing. The 6x6 call comes after
    // this check, so its effect on the buffer is left open.
    EXPECT_EQ(inverse[0], 7);
    EXPECT_FALSE(mat_inverse(ones.data(), inverse.data(), 6));
}

TEST(PolyFit, RecoversACubicFromManySamples)
{
    const Vector3f truth[] = {{1e-3f, 0, -2e-3f}, {0, 0.02f, 0.01f}, {0.5f, 0, -1}, {3, -4, 5}};
    PolyFit<> fit;
    Vector3f result[4];
    // One sample cannot fix four coefficients. It lies on the true curve, so it does not disturb
    // the fit below.
    fit.update(0, truth[3]);
    EXPECT_FALSE(fit.get_polynomial(result));

    for (float x = -10; x < 30; x += 0.01f) {
        // Coefficients run from the cube down to the constant. Using the same x on both sides
        // makes its accumulated rounding harmless.
        fit.update(x, ((truth[0] * x + truth[1]) * x + truth[2]) * x + truth[3]);
    }
    ASSERT_TRUE(fit.get_polynomial(result));
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(near(result[i], truth[i]));
    }
}

TEST(GeodesicGrid, NumbersQuartersAndBoundaries)
{
    const float g = 1.618034f;
    // Three neighbouring vertices of an icosahedron, 2 apart. Their sum points at the middle of
    // the face, and extra weight on one vertex moves into that corner's quarter.
    const Vector3f a(-g, 1, 0), b(-1, 0, -g), c(-g, -1, 0);
    EXPECT_EQ(QX_GeodesicGrid::section(a + b + c), 0);
    EXPECT_EQ(QX_GeodesicGrid::section(a * 3 + b + c), 1);
    EXPECT_EQ(QX_GeodesicGrid::section(a + b * 3 + c), 2);
    EXPECT_EQ(QX_GeodesicGrid::section(a + b + c * 3), 3);
    EXPECT_EQ(QX_GeodesicGrid::section(-(a + b + c * 3)), 43);
    EXPECT_EQ(QX_GeodesicGrid::section(a + b + Vector3f(0, g, -1)), 36);

    EXPECT_EQ(QX_GeodesicGrid::section(a), -1);
    // Halfway between the midpoints of two sides, hence on the border between the middle quarter
    // and a corner.
    EXPECT_EQ(QX_GeodesicGrid::section(a * 0.5f + (b + c) * 0.25f), -1);
    EXPECT_GE(QX_GeodesicGrid::section(a, true), 0);
    // Without a direction there is no section, even when boundaries are accepted.
    EXPECT_EQ(QX_GeodesicGrid::section({}, true), -1);
    EXPECT_EQ(QX_GeodesicGrid::section({NAN, 1, 1}, true), -1);
}

TEST(GeodesicGrid, SectionsCoverTheSphereEvenly)
{
    constexpr int SAMPLES = 16000;
    std::multiset<int> sections;
    for (int i = 0; i < SAMPLES; i++) {
        // A spiral of nearly uniform density: equal steps in z cover equal areas, and the half
        // step keeps z strictly between -1 and 1.
        const double z = (2.0 * i + 1) / SAMPLES - 1, radius = std::sqrt(1 - z * z), angle = 2.39996323 * i;
        sections.insert(QX_GeodesicGrid::section(Vector3f(radius * std::cos(angle), radius * std::sin(angle), z)));
    }
    for (int section = 0; section < QX_GeodesicGrid::NUM_SECTIONS; section++) {
        // The mean is 16000 / 80 = 200. The margin is needed because the quarters of a face differ
        // in area once projected on the sphere.
        EXPECT_NEAR(sections.count(section), SAMPLES / 80, 45) << section;
    }
}

} // namespace
