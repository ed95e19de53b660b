// From IMU samples to predicted states, and what the samples say of the vehicle on the ground.

#include "estimation/ekf3/core.h"

#include "estimation/ekf3/log_records.h"

using namespace ekf3;

namespace {

/// A slow average that no single interval can throw far.
double averaged_interval(double average_s, double interval_s)
{
    // One interval raises the average by at most 2% and lowers it by at most 1%. With an average
    // of 2.5 ms, a stall of 100 ms counts as 5 ms and gives 2.55 ms.
    return 0.98 * average_s + 0.02 * constrain_value(interval_s, 0.5 * average_s, 2 * average_s);
}

} // namespace

void NavEKF3_core::readIMUData()
{
    _imu.dtIMUavg = averaged_interval(_imu.dtIMUavg, _dal.ins().get_loop_delta_t());
    read_clock();
    select_imu();
    learnInactiveBiases();
    updateMovementCheck();
    read_imu_sample();
    _imu.imuDataDownSampledNew.add(_imu.imuDataNew);

    const double step_s = _imu.imuDataDownSampledNew.angle_dt_s();
    // Half an IMU interval of slack picks the sample nearest the target. For a 10 ms target and 3
    // ms samples the limit is 8.5 ms, so three samples make a step. At twice the target the step
    // runs even without startPredictEnabled, which bounds the sum.
    _imu.runUpdates =
        (startPredictEnabled && step_s >= TARGET_STEP_S - _imu.dtIMUavg / 2) || step_s >= 2 * TARGET_STEP_S;
    if (_imu.runUpdates) {
        advance_horizon();
    }
}

// Stores the newest step, then recalls the delayed one that the states are predicted with. Drag is
// sampled from the newest step.
void NavEKF3_core::advance_horizon()
{
    const imu_elements step = store_step();
    _imu.dtEkfAvg = averaged_interval(_imu.dtEkfAvg, (step.delAngDT + step.delVelDT) / 2);
    SampleDragData(step);
    recall_step();
    _imu.angular_rate = _imu.imuDataDelayed.angular_rate();
}

void NavEKF3_core::predict_states()
{
    const Vector3d travel_m = UpdateStrapdownEquationsNED();
    for (unsigned i = 0; i < 4; i++) {
        _states.quat[i] = constrain_value(_states.quat[i], -1.0, 1.0);
    }
    ConstrainStates(_params.accel_bias_limit_mss);
    // The separate beacon position has no prediction of its own, so it is carried along by the
    // distance travelled, provided the horizontal velocity is good.
    if (_health.filterStatus.velocity_horiz) {
        _beacons.locator.receiverPos += travel_m;
    }
}

/// Without a compass, standing still is what lets the lane learn the vertical gyro's bias.
void NavEKF3_core::updateMovementCheck()
{
    constexpr double GYRO_LIMIT_RADS = radians(3.0);
    constexpr double ACCEL_LIMIT_MSS = 1;
    constexpr double HYSTERESIS = 0.7;
    constexpr uint32_t LOG_INTERVAL_MS = 200;

    MovementCheck& check = _movement;
    if (!_flight.onGround || (_sources.getYawSource() == SourceHeading::COMPASS && use_compass())) {
        check.onGroundNotMoving = false;
        return;
    }

    const double dt_s = _imu.dtEkfAvg;
    // The bias states are increments per filter step: 0.0001 rad over 10 ms is 0.01 rad/s.
    const Vector3d gyro = _dal.ins().get_gyro(gyro_index_active).to_double() - _states.gyro_bias / dt_s;
    const Vector3d accel = _dal.ins().get_accel(accel_index_active).to_double() - _states.accel_bias / dt_s;
    if (!_flight.prevOnGround) {
        // The first pass on the ground has no earlier reading to compare with. Both averages
        // restart at their limits, so with a scale of 1 and steady readings they need 36 samples
        // to decay below 0.7.
        check = {.previous_gyro = gyro, .previous_accel = accel, .last_log_ms = check.last_log_ms};
        return;
    }
    check.gyro_change = 0.99 * check.gyro_change + 0.01 * (gyro - check.previous_gyro).length() / dt_s;
    check.accel_change = 0.99 * check.accel_change + 0.01 * (accel - check.previous_accel).length() / dt_s;
    check.previous_gyro = gyro;
    check.previous_accel = accel;

    const double gyro_ratio = gyro.length() / GYRO_LIMIT_RADS;
    // Comparing the length with gravity makes tilt irrelevant. The sign is kept for the log and
    // dropped in the worst case below.
    const double accel_ratio = (accel.length() - GRAVITY_MSS) / ACCEL_LIMIT_MSS;
    const double gyro_change_ratio = check.gyro_change / MovementCheck::GYRO_CHANGE_LIMIT;
    const double accel_change_ratio = check.accel_change / MovementCheck::ACCEL_CHANGE_LIMIT;
    const double worst =
        std::fmax(std::fmax(gyro_ratio, std::fabs(accel_ratio)), std::fmax(gyro_change_ratio, accel_change_ratio));

    const bool was_still = check.onGroundNotMoving;
    // With a scale of 1, stillness begins below 0.7 and lasts up to 1; a ratio of 0.85 leaves the
    // verdict as it was.
    check.onGroundNotMoving =
        was_still ? worst <= _params.still_test_scale : worst < HYSTERESIS * _params.still_test_scale;
    if (check.onGroundNotMoving != was_still || age_ms(check.last_log_ms) > LOG_INTERVAL_MS) {
        check.last_log_ms = now_ms();
        log_write(MovementRecord{_dal.micros64(), logged_index(), check.onGroundNotMoving, float(gyro_ratio),
                                 float(accel_ratio), float(gyro_change_ratio), float(accel_change_ratio)});
    }
}

/// More than 1 g of forward acceleration on the ground is a launch.
void NavEKF3_core::detect_launch()
{
    if (_flight.inFlight || _dal.get_takeoff_expected() || !assume_zero_sideslip()) {
        return;
    }
    const double gravity_ms = GRAVITY_MSS * _imu.imuDataNew.delVelDT;
    // Adding gravity along the nose removes what the accelerometer senses at rest. Standing nose
    // up it reads +1 g, the matrix element is -1, and the sum is zero.
    if (_imu.imuDataNew.delVel.x + gravity_ms * _output.at_imu().quat.rotation_matrix()[2][0] > gravity_ms) {
        _dal.set_takeoff_expected();
    }
}
