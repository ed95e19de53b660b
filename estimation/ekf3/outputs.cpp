// The answers that depend on this filter's sources.

#include "estimation/ekf3/core.h"

#include "platform/hal/system.h"

using namespace ekf3;

// The score is the largest of its parts, not their sum, so a minor sensor matters only once its
// weighted ratio exceeds the navigation score. It stays zero until both tilt and yaw are aligned.
float NavEKF3_core::errorScore() const
{
    // These two count only when the lanes have different sensors for them, and then for less.
    constexpr double MINOR_WEIGHT = 0.3;
    if (!_align.tiltAlignComplete || !_align.yawAlignComplete) {
        return 0;
    }
    double score = navigation_error_score();
    const QX_DAL_Airspeed* airspeed = _dal.airspeed();
    if (_params.affinity.bit(Parameters::Affinity::AIRSPEED) && assume_zero_sideslip() && airspeed != nullptr &&
        airspeed->get_num_sensors() > 1) {
        score = std::fmax(score, MINOR_WEIGHT * _air.tasTestRatio);
    }
    if (_params.affinity.bit(Parameters::Affinity::COMPASS)) {
        // The three axes are summed before they are weighted: ratios of 0.5 on each give 0.45.
        score = std::fmax(score, MINOR_WEIGHT * (_mag.magTestRatio.x + _mag.magTestRatio.y + _mag.magTestRatio.z));
    }
    return float(score);
}

bool NavEKF3_core::getLLH(Location& location) const
{
    Location origin;
    if (!getOriginLLH(origin)) {
        return getGPSLLH(location);
    }
    const nav_filter_status status = _health.filterStatus;
    const bool navigates = status.pos_vert_abs && aiding_mode() != AID_NONE;
    const bool has_position = navigates && (status.pos_horiz_abs || status.pos_horiz_rel);
    // Without a position of its own the filter prefers the receiver's. If that fails too, the code
    // below still fills in a best guess, but the function returns false.
    if (!has_position && getGPSLLH(location)) {
        return true;
    }

    // When not navigating, the last known position stands in for the estimate, with the output's
    // offset added to it.
    const Location estimate = location_at(navigates ? _output.position_m().xy()
                                                    : _aiding.lastKnownPositionNE + _output.position_offset_m().xy());
    location.lat = estimate.lat;
    location.lng = estimate.lng;
    if (navigates) {
        // The origin is in centimetres and the down position in metres: 10000 cm and -25 m give
        // 12500 cm. When not navigating, this function does not set the altitude.
        location.set_alt_cm(saturate_cast<int32_t>(origin.alt - 100 * down_position_m()), Location::AltFrame::ABSOLUTE);
    }
    return has_position;
}

bool NavEKF3_core::getVelInnovationsAndVariancesForSource(SourceXY source, Vector3f& innovations,
                                                          Vector3f& variances) const
{
    constexpr uint32_t LIFE_MS = 500;
    if (source != SourceXY::GPS && source != SourceXY::EXTNAV) {
        return false;
    }
    const auto& last = source == SourceXY::GPS ? _gps_velocity : _ext_nav_velocity;
    // The time is empty until a first sample has been compared. An age of exactly 500 ms still
    // counts as fresh.
    if (!last.time_ms || QX_HAL::millis() - *last.time_ms > LIFE_MS) {
        return false;
    }
    innovations = last.innovations.to_float();
    variances = last.variances.to_float();
    return true;
}

void NavEKF3_core::getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const
{
    constexpr uint32_t ODOMETRY_LIFE_MS = 1000;
    constexpr uint32_t FLOW_LIFE_MS = 10000;

    // The limits apply only while relative aiding rests on recent flow, without body odometry in
    // the last second. Otherwise the arguments are not touched, so the caller must set them first,
    // as NavEKF3::getEkfControlLimits does.
    if (aiding_mode() == AID_RELATIVE && age_ms(_odometry.prevBodyVelFuseTime_ms) > ODOMETRY_LIFE_MS &&
        age_ms(_flow.flowValidMeaTime_ms) <= FLOW_LIFE_MS) {
        flow_speed_limits(ground_speed_limit_ms, velocity_gain_scale);
    }
}

bool NavEKF3_core::getHeightControlLimit(float& height_m) const
{
    return _sources.useVelXYSource(SourceXY::OPTFLOW) &&
           flow_height_limit(_sources.posZSource() == SourceZ::RANGEFINDER, height_m);
}

void NavEKF3_core::send_status_report(mavlink_channel_t chan) const
{
    ekf::send_status_report(chan, _health.filterStatus, getVariances(), terrain_level());
}
