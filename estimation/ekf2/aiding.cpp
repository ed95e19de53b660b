// The choice between absolute, relative and no aiding.

#include "estimation/ekf2/core.h"

#include "gcs/status_text.h"

#include <algorithm>

using namespace ekf2;

// Switches the lane between absolute, relative and no aiding, and prepares the state that each
// mode starts from. controlFilterModes() calls setAidingMode() last, and next_aiding_mode()
// decides from the present mode, the freshness of the sensors and the alignment flags. Asking has
// side effects: it can raise the timeouts, and it can update delAngBiasLearned, which
// updateFilterStatus() reads later. Velocity and position are reset here only when the mode
// changes.
void NavEKF2_core::setAidingMode()
{
    const AidingMode next = next_aiding_mode();
    if (next == aiding_mode()) {
        return;
    }
    _aiding.PV_AidingMode = next;
    switch (next) {
    case AID_NONE:
        send_text(MAV_SEVERITY_WARNING, "EKF2 IMU%u has stopped aiding", imu_index);
        hold_position();
        takeoff_height_m = _height.baroDataDelayed.hgt;
        break;
    case AID_RELATIVE:
        send_text(MAV_SEVERITY_INFO, "EKF2 IMU%u is using optical flow", imu_index);
        _aiding.posTimeout = _aiding.velTimeout = true;
        // Both ages start from zero here; with old times next_aiding_mode() could find the flow
        // lost on its next call.
        _flow.flowValidMeaTime_ms = _flow.prevFlowFuseTime_ms = now_ms();
        break;
    case AID_ABSOLUTE:
        start_absolute_aiding();
        break;
    }
    ResetVelocity();
    ResetPosition();
}

AidingMode NavEKF2_core::next_aiding_mode()
{
    constexpr uint32_t FLOW_TIMEOUT_MS = 5000;

    if (aiding_mode() == AID_ABSOLUTE) {
        return absolute_aiding_is_lost() ? AID_NONE : AID_ABSOLUTE;
    }
    if (aiding_mode() == AID_RELATIVE) {
        // The older of the two times counts, so flow is lost when valid measurements stop and also
        // when they are no longer fused: 100 ms since a valid one but 5001 ms since a fusion is
        // lost.
        const bool is_lost =
            std::max(age_ms(_flow.flowValidMeaTime_ms), age_ms(_flow.prevFlowFuseTime_ms)) > FLOW_TIMEOUT_MS;
        return readyToUseGPS() ? AID_ABSOLUTE : is_lost ? AID_NONE : AID_RELATIVE;
    }
    const bool stable = is_stable();
    if ((stable && (readyToUseGPS() || readyToUseRangeBeacon())) || readyToUseExtNav()) {
        return AID_ABSOLUTE;
    }
    return stable && readyToUseOptFlow() ? AID_RELATIVE : AID_NONE;
}

bool NavEKF2_core::is_stable()
{
    return _align.tiltAlignComplete && _align.yawAlignComplete && checkGyroCalStatus();
}

/// Without a compass the bias about the vertical cannot be learned at rest, and is not waited for.
bool NavEKF2_core::checkGyroCalStatus()
{
    // The bias is an angle over one step, so the limit scales with the step: at 10 ms it is
    // (0.0026 rad/s * 0.01 s)^2, about 6.9e-10 rad^2.
    const double limit = sq(radians(0.15) * _imu.dtEkfAvg);
    const Vector3d variances = P.variances(GYRO_BIAS);
    const Vector3d rotated = _strapdown.prevTnb * variances;
    _align.delAngBiasLearned = use_compass() ? std::max({variances.x, variances.y, variances.z}) <= limit
                                             : std::max(std::fabs(rotated.x), std::fabs(rotated.y)) < limit;
    return _align.delAngBiasLearned;
}

bool NavEKF2_core::readyToUseGPS() const
{
    return _params.uses_gps() && _origin.validOrigin && _align.tiltAlignComplete && _align.yawAlignComplete &&
           gpsGoodToAlign() && _gps.gpsDataToFuse;
}

bool NavEKF2_core::flow_is_for_navigation() const
{
    return _params.flow_use.as<Parameters::FlowUse>() == Parameters::FlowUse::NAVIGATION;
}

bool NavEKF2_core::readyToUseOptFlow() const
{
    constexpr uint32_t FRESH_MS = 200;
    return flow_is_for_navigation() && age_ms(_flow.flowMeaTime_ms) < FRESH_MS;
}

/// Also raises the timeouts, which make the fusions reset to their next measurement. A lane that has lost its position
/// gives up early only if optical flow can take over.
bool NavEKF2_core::absolute_aiding_is_lost()
{
    constexpr uint32_t IN_USE_MS = std::min({tiltDriftTimeMax_ms, posRetryTimeNoVel_ms, posRetryTimeUseVel_ms});

    const uint32_t position_age_ms =
        std::min(age_ms(_aiding.lastPosPassTime_ms), age_ms(_beacons.lastRngBcnPassTime_ms));
    const uint32_t velocity_age_ms = std::min(
        {age_ms(_aiding.lastVelPassTime_ms), age_ms(_flow.prevFlowFuseTime_ms), age_ms(_air.lastTasPassTime_ms)});
    // The limit depends on whether velocity, flow or airspeed was in use within IN_USE_MS. A
    // recent beacon range counts as position.
    if (position_age_ms <= (velocity_age_ms <= IN_USE_MS ? posRetryTimeUseVel_ms : posRetryTimeNoVel_ms)) {
        return false;
    }
    _aiding.posTimeout = _aiding.velTimeout = _gps.gpsNotAvailable = true;
    if (std::min(position_age_ms, velocity_age_ms) > tiltDriftTimeMax_ms) {
        _air.tasTimeout = true;
        return true;
    }
    // Giving up leads to AID_NONE first; a later call of next_aiding_mode() can then choose
    // AID_RELATIVE if the lane is stable.
    return readyToUseOptFlow() && height_source_is_ready(SourceZ::RANGEFINDER);
}

void NavEKF2_core::start_absolute_aiding()
{
    constexpr double LEAST_HEIGHT_ERROR_M = 0.1;

    _aiding.posTimeout = _aiding.velTimeout = false;
    // is_stable() is asked again because external navigation alone can start this mode before the
    // gyro bias is learned.
    if (readyToUseGPS() && is_stable()) {
        send_text(MAV_SEVERITY_INFO, "EKF2 IMU%u is using GPS", imu_index);
    }
    if (readyToUseRangeBeacon() && is_stable()) {
        announce_beacon_aiding();
    }
    if (readyToUseExtNav()) {
        announce_ext_nav_aiding();
        if (!use_compass()) {
            extNavYawResetRequest = true;
            controlMagYawReset();
        }
        observe_ext_nav_height(LEAST_HEIGHT_ERROR_M);
        ResetHeight();
    }
    // Ages count from the start of the mode, or absolute_aiding_is_lost() could end it on the next
    // call because of older times.
    _aiding.lastPosPassTime_ms = _aiding.lastVelPassTime_ms = _beacons.lastRngBcnPassTime_ms = now_ms();
}
