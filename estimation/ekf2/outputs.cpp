// The answers in which this filter's lanes differ from the other's.

#include "estimation/ekf2/core.h"

using namespace ekf2;

// Higher is worse. A score of 0 can also mean that the lane has not aligned yet, so it is no proof
// of health on its own.
float NavEKF2_core::errorScore() const
{
    // Large corrections of the tilt show a failing IMU even while the innovations are inside their gates.
    constexpr double BAD_TILT_CORRECTION_RAD = 0.05;
    if (!_align.tiltAlignComplete || !_align.yawAlignComplete) {
        return 0;
    }
    // A filtered tilt correction of 0.1 rad scores 2 and outweighs a navigation score of 0.8.
    return float(std::fmax(navigation_error_score(), tiltErrFilt / BAD_TILT_CORRECTION_RAD));
}

// Fills in a location even when it returns false, so callers must check the result before relying
// on it. True may also mean that the horizontal position is the receiver's, not the filter's.
bool NavEKF2_core::getLLH(Location& location) const
{
    const nav_filter_status status = _health.filterStatus;
    Location origin;
    if (!status.pos_vert_abs || !getOriginLLH(origin)) {
        getGPSLLH(location);
        return false;
    }

    const bool has_position = status.pos_horiz_abs || status.pos_horiz_rel;
    const bool has_fix = _dal.gps().status(_selection.selected_gps) >= QX_DAL_GPS::FIX_2D;
    if (has_position) {
        location = location_at(_output.position_m().xy());
    } else if (has_fix) {
        location = _dal.gps().location(_selection.selected_gps);
    } else {
        location =
            location_at(aiding_mode() == AID_NONE ? _aiding.lastKnownPositionNE : _output.at_imu().position.xy());
    }
    // The height is the filter's whichever horizontal position was chosen. Altitudes are in
    // centimetres and down is positive: an origin at 10000 cm and a down position of -25 m give
    // 12500 cm.
    location.set_alt_cm(saturate_cast<int32_t>(origin.alt - 100 * down_position_m()), Location::AltFrame::ABSOLUTE);
    return has_position || has_fix;
}

/// By how much each gyro reads too high.
Vector3f NavEKF2_core::getGyroScaleErrorPercentage() const
{
    const Vector3d& scale = _states.gyro_scale;
    // The process model multiplies the measured turn by the scale, so a gyro that reads 1 % high
    // has a scale of 1/1.01, and 100 / scale - 100 gives back 1.
    return Vector3d(100 / scale.x - 100, 100 / scale.y - 100, 100 / scale.z - 100).to_float();
}

void NavEKF2_core::getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const
{
    // In the other modes both arguments keep the values that the caller gave them.
    if (aiding_mode() == AID_RELATIVE) {
        flow_speed_limits(ground_speed_limit_ms, velocity_gain_scale);
    }
}

bool NavEKF2_core::getHeightControlLimit(float& height_m) const
{
    return !_params.uses_gps() &&
           flow_height_limit(_params.alt_source_is(Parameters::AltSource::RANGEFINDER), height_m);
}

uint16_t NavEKF2_core::getFilterGpsStatus() const
{
    using enum GpsAlignmentChecks::Failure;
    // Bit 4 is never set. Failures of SATELLITES and HDOP alone give 8 + 64 = 72.
    constexpr struct {
        GpsAlignmentChecks::Failure check;
        unsigned bit;
    } BITS[] = {
        {SPEED_ACCURACY, 0}, {HORIZONTAL_ACCURACY, 1}, {YAW, 2}, {SATELLITES, 3},       {HORIZONTAL_DRIFT, 5},
        {HDOP, 6},           {VERTICAL_SPEED, 7},      {FIX, 8}, {HORIZONTAL_SPEED, 9}, {VERTICAL_ACCURACY, 10}};

    unsigned word = 0;
    for (const auto& [check, bit] : BITS) {
        word |= unsigned(_gps.alignment_checks.failed(check)) << bit;
    }
    return uint16_t(word);
}

/// This filter does not tell the ground station of a GNSS glitch.
void NavEKF2_core::send_status_report(mavlink_channel_t chan) const
{
    nav_filter_status status = _health.filterStatus;
    // Only this copy is changed; filterStatus keeps its flag.
    status.gps_glitch = false;
    ekf::send_status_report(chan, status, getVariances(), terrain_level());
}
