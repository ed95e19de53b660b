// Every derivative against finite differences of the model that it belongs to, written here a second time.

#include "estimation/ekf3/models.h"

#include "estimation/ekf_common/test/differences.h"

namespace {

using namespace ekf3;

constexpr double DT_S = 0.012;

/// The homogeneous rotation matrix, which unlike the usual one is not normalised.
Matrix3d rotation(const QuaternionD& q)
{
    // A quaternion of length s gives s * s times a rotation. A small step in one component alone
    // changes that length, so the differences contain the scaling too, and a Jacobian matches only
    // if it was derived from this same form.
    const auto [w, x, y, z] = q;
    return {{w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)},
            {2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)},
            {2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z}};
}

Vector3d in_body(const state_elements& x, const Vector3d& earth_vector)
{
    return rotation(x.quat).mul_transpose(earth_vector);
}

Vector3d through_fluid(const state_elements& x)
{
    // The wind has only two states, so its vertical part is taken as zero.
    return in_body(x, x.velocity - Vector3d(x.wind_vel, 0));
}

/// The first ten states after one step.
double stepped(const state_elements& x, const imu_elements& imu, unsigned state)
{
    // The rotation over the step is taken to first order, as (1, half the angle), and is not
    // normalised afterwards. Velocity and position both start from the old state: the position
    // moves by the old velocity, and the old attitude turns the velocity change into the earth
    // frame. Gravity is positive because z points down.
    const Vector3d half = (imu.delAng - x.gyro_bias) / 2;
    const QuaternionD quat = x.quat * QuaternionD(1, half.x, half.y, half.z);
    const Vector3d velocity = x.velocity + rotation(x.quat) * (imu.delVel - x.accel_bias) + Vector3d(0, 0, 9.8 * DT_S);
    const Vector3d position = x.position + x.velocity * DT_S;
    return state < 4 ? quat[state] : state < 7 ? velocity[state - 4] : position[state - 7];
}

// Runs each test at several attitudes. None of the states set here is zero, so a term missing from
// a derivative cannot hide behind a factor of zero.
struct Models : testing::TestWithParam<Vector3d>, test::Differences<add> {
    Models() { x.quat.from_euler(radians(GetParam().x), radians(GetParam().y), radians(GetParam().z)); }

    state_elements x{.velocity = {7, -3, 1.5},
                     .position = {10, 20, 5},
                     .gyro_bias = {1e-3, -2e-3, 3e-3},
                     .accel_bias = {0.01, 0.02, -0.01},
                     .earth_magfield = {0.22, 0.05, 0.41},
                     .body_magfield = {0.01, -0.02, 0.03},
                     .wind_vel = {-2, 1}};
    const imu_elements imu{.delAng = {0.02, -0.03, 0.05}, .delVel = {0.04, -0.02, -0.11}};
};

INSTANTIATE_TEST_SUITE_P(Attitudes, Models,
                         testing::Values(Vector3d(20, -35, 50), Vector3d(-160, 70, -140), Vector3d(80, 10, 175)));

TEST_P(Models, ObservationJacobiansMatchFiniteDifferences)
{
    using X = const state_elements&;
    // The range is a constant here and not a state, so the flow derivatives hold for a fixed
    // distance.
    constexpr double RANGE_M = 6, DRAG_SLOPE = 0.4;
    for (unsigned axis = 0; axis < 3; axis++) {
        expect_derivative(
            "magnetometer", magnetometer_jacobian(x, axis),
            [=](X s) { return (in_body(s, s.earth_magfield) + s.body_magfield)[axis]; }, x);
        expect_derivative(
            "body velocity", body_velocity_jacobian(x, axis), [=](X s) { return in_body(s, s.velocity)[axis]; }, x);
        expect_derivative(
            "drag", drag_jacobian(x, axis, DRAG_SLOPE), [=](X s) { return -DRAG_SLOPE * through_fluid(s)[axis]; }, x);
    }
    expect_derivative(
        "flow X", flow_jacobian(x, 0, RANGE_M), [](X s) { return in_body(s, s.velocity).y / RANGE_M; }, x);
    expect_derivative(
        "flow Y", flow_jacobian(x, 1, RANGE_M), [](X s) { return -in_body(s, s.velocity).x / RANGE_M; }, x);
    expect_derivative(
        "sideslip", *sideslip_jacobian(x), [](X s) { return through_fluid(s).y / through_fluid(s).x; }, x);
    expect_derivative(
        "airspeed", airspeed_jacobian(x, VELOCITY), [](X s) { return (s.velocity - Vector3d(s.wind_vel, 0)).length(); },
        x);
    expect_derivative(
        "declination", declination_jacobian(x), [](X s) { return std::atan2(s.earth_magfield.y, s.earth_magfield.x); },
        x);
    expect_derivative(
        "yaw 321", *yaw_jacobian(x.quat, rotationOrder::TAIT_BRYAN_321),
        [](X s) { return std::atan2(rotation(s.quat)[1][0], rotation(s.quat)[0][0]); }, x);
    expect_derivative(
        "yaw 312", *yaw_jacobian(x.quat, rotationOrder::TAIT_BRYAN_312),
        [](X s) { return std::atan2(-rotation(s.quat)[0][1], rotation(s.quat)[1][1]); }, x);
}

TEST_P(Models, SparsePredictionEqualsTheDenseProductOfFiniteDifferences)
{
    // The six noise variances all differ, so that swapped axes, or angle noise taken for velocity
    // noise, would change the result.
    const ProcessModel process(x, imu, DT_S);
    expect_prediction(process.F, stepped, x, imu, {1, 2, 3, 4, 5, 6}, [&](Covariance& P) {
        process.predict(P, {1, 2, 3}, {4, 5, 6}, STATE_COUNT - 1);
    });
}

TEST_P(Models, TiltVarianceSumsHowFarEachQuaternionErrorTipsTheVertical)
{
    ekf::Covariance P;
    double expected = 0;
    // The third row of the matrix is the vertical seen from the body. Its cross product with the
    // moved row, divided by the step, is the rate at which that error tips it; a pure turn about
    // the vertical gives zero. Only the diagonal of P is filled, so the squares simply add up,
    // weighted by 0.001 to 0.004.
    for (uint8_t i = 0; i < 4; i++) {
        P.variance(i) = 0.001 * (i + 1);
        QuaternionD moved = x.quat;
        moved[i] += 1e-7;
        expected += (rotation(x.quat)[2] % rotation(moved)[2] / 1e-7).length_squared() * P.variance(i);
    }
    EXPECT_NEAR(tilt_variance(x.quat, P), expected, 1e-6);
}

TEST(YawJacobian, IsRefusedAtTheSingularityOfItsOrder)
{
    QuaternionD nose_up;
    // At 90 degrees of pitch both arguments of the 321 order's arctangent vanish, so that yaw is
    // undefined. The 312 order uses two other elements, which do not both vanish here.
    nose_up.from_euler(0, HALF_PI, 1);
    EXPECT_FALSE(yaw_jacobian(nose_up, rotationOrder::TAIT_BRYAN_321));
    EXPECT_TRUE(yaw_jacobian(nose_up, rotationOrder::TAIT_BRYAN_312));
}

} // namespace
