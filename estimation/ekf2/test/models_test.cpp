// Every derivative against finite differences of the model that it belongs to, written here a second time.

#include "estimation/ekf2/models.h"

#include "estimation/ekf_common/test/differences.h"

namespace {

using namespace ekf2;
using X = const state_elements&;

// The state is filled in by its member initialisers first, and the constructor then sets the
// attitude from Euler angles in degrees. Apart from two axes of the accelerometer's bias the
// elements are not zero, so that few terms of a derivative vanish by chance.
struct Models : testing::TestWithParam<Vector3d>, test::Differences<add> {
    Models() { x.quat.from_euler(radians(GetParam().x), radians(GetParam().y), radians(GetParam().z)); }

    state_elements x{.velocity = {7, -3, 1.5},
                     .position = {10, 20, 5},
                     .gyro_bias = {1e-3, -2e-3, 3e-3},
                     .gyro_scale = {1.02, 0.97, 1.04},
                     .accel_bias = {0, 0, -0.01},
                     .earth_magfield = {0.22, 0.05, 0.41},
                     .body_magfield = {0.01, -0.02, 0.03},
                     .wind_vel = {-2, 1}};
};

// The attitudes include steep pitch, an inverted vehicle and a roll of 80 degrees, but stay off
// the points where a yaw order is singular. The tests below dereference the yaw Jacobians without
// a check and depend on this.
INSTANTIATE_TEST_SUITE_P(Attitudes, Models,
                         testing::Values(Vector3d(20, -35, 50), Vector3d(-160, 70, -140), Vector3d(80, 10, 90)));

Vector3d in_body(X s, const Vector3d& earth_vector)
{
    return s.quat.rotation_matrix().mul_transpose(earth_vector);
}

TEST_P(Models, ObservationJacobiansMatchFiniteDifferences)
{
    constexpr double TERRAIN_DOWN_M = 11;
    // The slant range is the vertical distance over the cosine of the tilt. In the first attitude
    // it is (11 - 5) / 0.77, about 7.8 m.
    const auto range_m = [](X s) { return (TERRAIN_DOWN_M - s.position.z) / s.quat.rotation_matrix()[2][2]; };
    const auto through_fluid = [](X s) { return in_body(s, s.velocity - Vector3d(s.wind_vel, 0)); };

    for (unsigned axis = 0; axis < 3; axis++) {
        expect_derivative(
            "magnetometer", magnetometer_jacobian(x, axis),
            [=](X s) { return (in_body(s, s.earth_magfield) + s.body_magfield)[axis]; }, x);
    }
    // The Jacobians are taken at x, while the models work out the range anew from each shifted
    // state. The flow's derivatives must therefore include the effect of height and tilt on the
    // range.
    const struct {
        const char* name;
        Jacobian H;
        Model model;
    } observations[] = {
        {"flow X", flow_jacobian(x, 0, range_m(x)), [&](X s) { return in_body(s, s.velocity).y / range_m(s); }},
        {"flow Y", flow_jacobian(x, 1, range_m(x)), [&](X s) { return -in_body(s, s.velocity).x / range_m(s); }},
        {"sideslip", *sideslip_jacobian(x), [&](X s) { return through_fluid(s).y / through_fluid(s).x; }},
        {"airspeed", airspeed_jacobian(x, VELOCITY), [&](X s) { return through_fluid(s).length(); }},
        {"yaw 321", *yaw_jacobian(x.quat, rotationOrder::TAIT_BRYAN_321), [](X s) { return s.quat.get_euler_yaw(); }},
        {"yaw 312", *yaw_jacobian(x.quat, rotationOrder::TAIT_BRYAN_312), [](X s) { return s.quat.to_vector312().z; }},
    };
    for (const auto& observation : observations) {
        expect_derivative(observation.name, observation.H, observation.model, x);
    }
}

TEST_P(Models, SparsePredictionEqualsTheDenseProductOfFiniteDifferences)
{
    constexpr double DT_S = 0.01;
    const imu_elements measured{.delAng = {0.02, -0.03, 0.05}, .delVel = {0.04, -0.02, -0.11}};
    const auto turned = [](X s, const imu_elements& imu) {
        QuaternionD attitude = s.quat;
        // The bias is an angle per step and not a rate, so it is subtracted without DT_S. On X
        // this gives 0.02 * 1.02 - 0.001 = 0.0194 rad.
        attitude.rotate(imu.delAng.scaled_by(s.gyro_scale) - s.gyro_bias);
        return attitude;
    };
    const Step stepped = [&](X s, const imu_elements& imu, unsigned state) {
        // The attitude's error is the small rotation from the unshifted result to the shifted one.
        // Twice the vector part of its quaternion gives the angles, and element 0, the scalar, is
        // skipped.
        const QuaternionD error = turned(x, measured).inverse() * turned(s, imu);
        const Vector3d velocity = s.velocity + s.quat * (imu.delVel - s.accel_bias) + Vector3d(0, 0, 9.8 * DT_S);
        const Vector3d position = s.position + s.velocity * DT_S;
        return state < 3 ? 2 * error[state + 1] : state < 6 ? velocity[state - 3] : position[state - 6];
    };

    const ProcessModel process(x, measured, DT_S);
    // The 2 and 5 in the list must match those passed to predict, or the two covariances differ.
    expect_prediction(process.F, stepped, x, measured, {2, 2, 2, 5, 5, 5},
                      [&](Covariance& P) { process.predict(P, 2, 5, STATE_COUNT - 1); });
}

TEST(YawJacobian, IsRefusedAtTheSingularityOfItsOrder)
{
    QuaternionD on_its_side;
    // A roll of 90 degrees is singular for the 312 order alone, so the other order must still give
    // a result.
    on_its_side.from_euler(HALF_PI, 0, 1);
    EXPECT_TRUE(yaw_jacobian(on_its_side, rotationOrder::TAIT_BRYAN_321));
    EXPECT_FALSE(yaw_jacobian(on_its_side, rotationOrder::TAIT_BRYAN_312));
}

} // namespace
