// The choice between absolute, relative and no aiding.

#include "estimation/ekf3/core.h"

#include "gcs/status_text.h"

#include <algorithm>

using namespace ekf3;

namespace {

// Each call to setAidingMode renews the verdict on the gyro bias, derives the next mode from the
// present one and the readyToUse checks, and runs a start or stop routine when the result differs
// from the mode at entry. The checks read alignment flags, configured sources and the samples
// recalled for this step, so those have to be up to date beforehand. The start routines stamp the
// times that the loss checks later measure, which gives a new mode a full timeout before it can be
// dropped.
constexpr uint32_t RELATIVE_AIDING_TIMEOUT_MS = 5000;
constexpr uint32_t FRESH_MEASUREMENT_MS = 200;

} // namespace

void NavEKF3_core::setAidingMode()
{
    // Taken before anything below can change the mode. drop_aiding_without_yaw writes AID_NONE
    // directly, and the comparison with this earlier value is what still lets stop_aiding run
    // afterwards.
    const AidingMode previous = aiding_mode();
    checkGyroCalStatus();
    if (_source_change.yaw_source_last == SourceHeading::NONE && _flight.onGround && previous != AID_NONE) {
        drop_aiding_without_yaw();
    }

    _aiding.PV_AidingMode = next_aiding_mode();
    if (aiding_mode() == previous) {
        return;
    }
    switch (aiding_mode()) {
    case AID_NONE:
        stop_aiding();
        break;
    case AID_RELATIVE:
        start_relative_aiding();
        break;
    case AID_ABSOLUTE:
        start_absolute_aiding();
        break;
    }
}

/// Without a yaw sensor the bias about the vertical cannot be learned at rest, and is not waited for.
void NavEKF3_core::checkGyroCalStatus()
{
    // The bias is held as an angle per filter step, so the 0.15 deg/s limit is scaled by the step
    // time before squaring. With 0.01 s steps it is 2.6e-5 rad, or about 6.9e-10 as a variance.
    const double limit = sq(radians(0.15) * _imu.dtEkfAvg);
    const Vector3d variances = P.variances(GYRO_BIAS);
    if (use_compass() || is_external_yaw_sensor(_sources.getYawSource())) {
        _align.delAngBiasLearned = variances.x <= limit && variances.y <= limit && variances.z <= limit;
    } else {
        // The three variances are turned like a vector, so a component can come out negative and
        // is compared by its magnitude.
        const Vector3d in_earth_axes = to_earth(variances);
        _align.delAngBiasLearned = std::fabs(in_earth_axes.x) < limit && std::fabs(in_earth_axes.y) < limit;
    }
}

/// A yaw that only motion has revealed is lost at rest, and with it what was learned through it.
void NavEKF3_core::drop_aiding_without_yaw()
{
    _align.yawAlignComplete = false;
    _align.finalInflightYawInit = false;
    // Set before next_aiding_mode runs, so that absolute_aiding_is_lost is not consulted and a
    // source has to pass its readyToUse check again.
    _aiding.PV_AidingMode = AID_NONE;
    ResetVelocity(resetDataSource::DEFAULT);
    ResetPosition(resetDataSource::DEFAULT);
    ResetHeight();
    // The columns start past the quaternion: its own block, the attitude uncertainty, is kept
    // while its coupling to the later states is zeroed.
    for (uint8_t row = QUAT.first; row <= QUAT.last; row++) {
        for (uint8_t column = QUAT.last + 1; column < ekf::STATE_COUNT; column++) {
            P.set(row, column, 0);
        }
    }
    P.decorrelate(IMU_BIASES);
}

AidingMode NavEKF3_core::next_aiding_mode()
{
    // Absolute aiding does not turn into relative aiding directly. A loss gives AID_NONE for this
    // step, and flow or odometry can take over at the next call. Relative aiding, by contrast,
    // rises to absolute as soon as a position source is ready.
    if (aiding_mode() == AID_ABSOLUTE) {
        return absolute_aiding_is_lost() ? AID_NONE : AID_ABSOLUTE;
    }
    if (readyToUseGPS() || readyToUseRangeBeacon() || readyToUseExtNav()) {
        return AID_ABSOLUTE;
    }
    if (aiding_mode() == AID_NONE) {
        return readyToUseOptFlow() || readyToUseBodyOdm() ? AID_RELATIVE : AID_NONE;
    }
    // The younger of the two ages counts, so one live source is enough: flow last fused 6000 ms
    // ago and odometry 1200 ms ago give 1200, and relative aiding goes on.
    const uint32_t unaided_ms = std::min(age_ms(_flow.prevFlowFuseTime_ms), age_ms(_odometry.prevBodyVelFuseTime_ms));
    return unaided_ms > RELATIVE_AIDING_TIMEOUT_MS ? AID_NONE : AID_RELATIVE;
}

/// Also raises the timeouts, which make the fusions reset to their next measurement.
bool NavEKF3_core::absolute_aiding_is_lost()
{
    // The shortest of the limits used below, so a source that counts as in use has not yet run
    // into any of them.
    constexpr uint32_t IN_USE_MS = std::min({tiltDriftTimeMax_ms, posRetryTimeNoVel_ms, posRetryTimeUseVel_ms});

    const uint32_t position_age_ms =
        std::min(age_ms(_aiding.lastPosPassTime_ms), age_ms(_beacons.lastRngBcnPassTime_ms));
    const uint32_t velocity_age_ms = std::min(age_ms(_aiding.lastVelPassTime_ms), age_ms(_flow.prevFlowFuseTime_ms));
    const uint32_t airspeed_age_ms = age_ms(_air.lastTasPassTime_ms);
    const bool has_odometry = age_ms(_odometry.prevBodyVelFuseTime_ms) <= IN_USE_MS;
    const bool has_ground_velocity = velocity_age_ms <= IN_USE_MS || has_odometry;
    const bool has_velocity = has_ground_velocity || airspeed_age_ms <= IN_USE_MS;

    // Recent odometry rules out a loss by itself. Otherwise position, velocity and airspeed must
    // all be older than the limit, since the youngest age is the one compared.
    const bool lost =
        !has_odometry && std::min({position_age_ms, velocity_age_ms, airspeed_age_ms}) > tiltDriftTimeMax_ms;
    // Position can time out while the mode stays absolute. The flags then go up but the return
    // value is false, and having a velocity source selects which retry time applies.
    if (lost || position_age_ms > (has_velocity ? posRetryTimeUseVel_ms : posRetryTimeNoVel_ms)) {
        _aiding.posTimeout = true;
        // Assigned rather than accumulated: a recent ground velocity clears the flag. Airspeed
        // does not count here, although it does count in choosing the retry time.
        _aiding.velTimeout = !has_ground_velocity;
        _air.tasTimeout |= lost;
        _gps.gpsNotAvailable = true;
    }
    return lost;
}

void NavEKF3_core::stop_aiding()
{
    send_text(MAV_SEVERITY_WARNING, "EKF3 IMU%u stopped aiding", imu_index);
    hold_position();
    flowFusionActive = _odometry.bodyVelFusionActive = false;
    ResetVelocity(resetDataSource::DEFAULT);
    ResetPosition(resetDataSource::DEFAULT);
}

void NavEKF3_core::start_relative_aiding()
{
    send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u started relative aiding", imu_index);
    // The stamp gives the chosen source its full RELATIVE_AIDING_TIMEOUT_MS to deliver a first
    // fusion. Without it an old fusion time could end the mode at the next call.
    if (readyToUseOptFlow()) {
        _flow.flowValidMeaTime_ms = _flow.prevFlowFuseTime_ms = now_ms();
    } else {
        _odometry.prevBodyVelFuseTime_ms = now_ms();
    }
    _aiding.posTimeout = _aiding.velTimeout = true;
    ResetVelocity(resetDataSource::DEFAULT);
    ResetPosition(resetDataSource::DEFAULT);
}

void NavEKF3_core::start_absolute_aiding()
{
    resetDataSource velocity_source = resetDataSource::DEFAULT;
    resetDataSource position_source = resetDataSource::DEFAULT;
    // Each check requires its own horizontal position source, so at most one of them holds.
    // next_aiding_mode has just found one ready, which is why the last branch can take external
    // navigation for granted.
    if (readyToUseGPS()) {
        send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u is using GPS", imu_index);
        velocity_source = position_source = resetDataSource::GPS;
    } else if (readyToUseRangeBeacon()) {
        announce_beacon_aiding();
        position_source = resetDataSource::RNGBCN;
    } else {
        start_ext_nav_aiding();
        velocity_source = _ext_nav.useExtNavVel ? resetDataSource::EXTNAV : resetDataSource::DEFAULT;
        position_source = resetDataSource::EXTNAV;
    }
    // Stamped whichever source starts, because absolute_aiding_is_lost takes the younger of the
    // position and beacon ages. The position age therefore starts from zero.
    _beacons.lastRngBcnPassTime_ms = now_ms();
    ResetVelocity(velocity_source);
    ResetPosition(position_source);
}

void NavEKF3_core::start_ext_nav_aiding()
{
    announce_ext_nav_aiding();
    if (_ext_nav.useExtNavVel) {
        const Vector3d& velocity = _ext_nav.extNavVelDelayed.vel;
        send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u initial vel NED = %3.1f,%3.1f,%3.1f (m/s)", imu_index, velocity.x,
                  velocity.y, velocity.z);
    }

    // The external height has a datum of its own, which must not displace that of another height source.
    if (_sources.posZSource() == SourceZ::EXTNAV) {
        observe_ext_nav_height();
        ResetHeight();
    }
}

bool NavEKF3_core::readyToUseGPS() const
{
    return _sources.posXYSource() == SourceXY::GPS && _origin.validOrigin && _align.tiltAlignComplete &&
           _align.yawAlignComplete && (_align.delAngBiasLearned || assume_zero_sideslip()) && gpsGoodToAlign() &&
           _gps.gpsDataToFuse;
}

bool NavEKF3_core::readyToUseRangeBeacon() const
{
    return _sources.posXYSource() == SourceXY::BEACON && _align.tiltAlignComplete && _align.yawAlignComplete &&
           _align.delAngBiasLearned && _beacons.locator.completed() && _beacons.rngBcnDataToFuse;
}

// Needs neither an aligned yaw nor a learned gyro bias, unlike GPS and beacons, so it can start
// absolute aiding as soon as the tilt is aligned.
bool NavEKF3_core::readyToUseExtNav() const
{
    return _sources.posXYSource() == SourceXY::EXTNAV && _align.tiltAlignComplete && _ext_nav.extNavDataToFuse;
}

bool NavEKF3_core::readyToUseOptFlow() const
{
    return flow_is_for_navigation() && age_ms(_flow.flowMeaTime_ms) < FRESH_MEASUREMENT_MS &&
           _align.tiltAlignComplete && _align.delAngBiasLearned;
}

bool NavEKF3_core::readyToUseBodyOdm() const
{
    constexpr double GREATEST_ERROR_MS = 1;
    const vel_odm_elements& odometry = _odometry.bodyOdmDataNew;
    const bool has_odometry = age_ms(odometry.stamp_ms) < FRESH_MEASUREMENT_MS && odometry.velErr < GREATEST_ERROR_MS;
    // The wheel sample comes from the delayed side of the filter, so its age is taken from the
    // fusion horizon, whereas the newest body odometry is measured against the present time.
    const bool has_wheels = horizon_ms() - _odometry.wheelOdmDataDelayed.stamp_ms < FRESH_MEASUREMENT_MS;
    return (_sources.useVelXYSource(SourceXY::EXTNAV) || _sources.useVelXYSource(SourceXY::WHEEL_ENCODER)) &&
           _align.tiltAlignComplete && _align.delAngBiasLearned && (has_odometry || has_wheels);
}
