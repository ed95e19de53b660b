// Starting the lanes, choosing the primary, and the answers that only this filter has.

#include "estimation/ekf3/ekf3.h"

#include "estimation/ekf3/core.h"
#include "gcs/status_text.h"

// Can be called until it returns true. A failed attempt keeps what it achieved: existing lanes are
// not built again, and only lanes still marked for setup are set up.
bool NavEKF3::InitialiseFilter()
{
    if (_shared.params.enable == 0 || _shared.params.imu_mask == 0) {
        return false;
    }
    QX::dal().start_frame(QX_DAL::FrameType::InitialiseFilterEKF3);
    if (!take_timing(ekf3::TARGET_STEP_S)) {
        return false;
    }
    convert_parameters();
    if ((!has_lanes() && !create_lanes()) || !set_up_lanes()) {
        return false;
    }

    // The ranking starts afresh, so errors summed up earlier do not favour or bar a lane.
    _primary = configured_primary();
    for (LaneRecord& record : _records) {
        record.relative_error = 0;
        record.last_primary_us = 0;
    }
    return start_lanes();
}

// When memory is short the filter is disabled, so the next InitialiseFilter() stops at its first
// check. After another failure it stays enabled and can try again.
bool NavEKF3::create_lanes()
{
    const Creation result = construct_lanes<NavEKF3_core>(_shared);
    if (result == Creation::NO_ROOM || result == Creation::ALLOCATION_FAILED) {
        _shared.params.enable.set(0);
        send_text(MAV_SEVERITY_CRITICAL,
                  result == Creation::NO_ROOM ? "EKF3 not enough memory" : "EKF3 allocation failed");
    }
    return result == Creation::DONE;
}

bool NavEKF3::set_up_lanes()
{
    bool all_set_up = true;
    for (uint8_t i = 0; i < _lane_count; i++) {
        LaneRecord& record = _records[i];
        // The lane's own flag is tested first, so a lane that is set up is not set up twice. The
        // loop does not stop at a failure, so the other lanes still get their turn.
        record.setup_required = record.setup_required && !_lanes[i]->setup_core(_imu_of_lane[i], i);
        all_set_up &= !record.setup_required;
    }
    return all_set_up;
}

uint8_t NavEKF3::configured_primary() const
{
    const int8_t configured = _shared.params.primary;
    // A value out of range means lane 0: with three lanes, both -1 and 3 do.
    return configured >= 0 && configured < _lane_count ? configured : 0;
}

void NavEKF3::UpdateFilter()
{
    QX_DAL& dal = QX::dal();
    dal.start_frame(QX_DAL::FrameType::UpdateFilterEKF3);
    if (!has_lanes()) {
        return;
    }
    run_lanes();

    // While armed, the lanes compete for the primary. While disarmed, the configured lane takes
    // over again as soon as it is healthy.
    if (selection_has_started() && dal.get_armed()) {
        select_primary();
    }

    // So that every dive starts on the same lane.
    if (!dal.get_armed() && _lanes[configured_primary()]->healthy()) {
        _primary = configured_primary();
    }
    _shared.sources.align_inactive_sources();
}

// Looks for the best rival first and then decides whether its lead justifies a switch, since every
// switch hands the vehicle to a different solution.
void NavEKF3::select_primary()
{
    constexpr float CLEAR_LEAD = -0.5f;
    update_relative_errors();

    uint8_t candidate = _primary;
    for (uint8_t i = 0; i < _lane_count; i++) {
        // Each lane has to beat the best one so far, not just the primary. A lane that was primary
        // shortly before is passed over, which stops two similar lanes from taking turns.
        if (i != _primary && coreBetterScore(i, candidate) &&
            _shared.imuSampleTime_us - _records[i].last_primary_us > SELECTION_DELAY_US) {
            candidate = i;
        }
    }
    if (candidate == _primary) {
        return;
    }
    const bool is_clearly_better = _records[candidate].relative_error <= CLEAR_LEAD ||
                                   (_lanes[candidate]->have_aligned_yaw() && !_lanes[_primary]->have_aligned_yaw());
    // A rival without a clear lead gets its chance only when the primary has a score above 1 or
    // the filter is not healthy.
    if (is_clearly_better || _records[_primary].error_score > 1 || !healthy()) {
        _records[_primary].last_primary_us = _shared.imuSampleTime_us;
        // The sums were measured against the old primary and mean nothing against the new one.
        for (LaneRecord& record : _records) {
            record.relative_error = 0;
        }
        switch_primary(candidate);
    }
}

/// Every lag behind the primary counts, but only a lead that exceeds the threshold.
void NavEKF3::update_relative_errors()
{
    // The floor keeps a zero or negative parameter from letting every tiny lead count.
    const float threshold = std::fmax(_shared.params.error_threshold.get(), 0.05f);
    const float primary_score = _lanes[_primary]->errorScore();
    for (uint8_t i = 0; i < _lane_count; i++) {
        LaneRecord& record = _records[i];
        record.error_score = _lanes[i]->errorScore();
        const float lag = record.error_score - primary_score;
        // With a threshold of 0.2 and a primary score of 0.5, a lane at 0.6 gains 0.1 per update
        // and one at 0.4 gains nothing. One at 0.2 loses 0.3 and is at -0.6 after two updates, a
        // clear lead. The primary's own lag is zero, so its sum stays put.
        if (lag > 0 || lag < -threshold) {
            record.relative_error = constrain_value(record.relative_error + lag, -1.0f, 1.0f);
        }
    }
}

bool NavEKF3::coreBetterScore(uint8_t candidate, uint8_t current) const
{
    // Fitness decides where it can, and the summed errors count only between lanes it does not
    // separate.
    return is_fitter(candidate, current)
        .value_or(_records[candidate].relative_error < _records[current].relative_error);
}

// Serves a request from outside, so it compares the scores of the moment and ignores both the
// summed errors and the delay after a lane's last turn as primary.
void NavEKF3::checkLaneSwitch()
{
    if (!takes_switch_request()) {
        return;
    }
    uint8_t best = _primary;
    for (uint8_t i = 0; i < _lane_count; i++) {
        const ekf::Lane& lane = *_lanes[i];
        // The comparison is strict, so with equal scores the present primary stays. A lane must
        // also beat WORST_ACCEPTED_SCORE, however bad the primary is.
        if (lane.healthy() && lane.have_aligned_yaw() && lane.have_aligned_tilt() &&
            lane.errorScore() < std::fmin(_lanes[best]->errorScore(), WORST_ACCEPTED_SCORE)) {
            best = i;
        }
    }
    if (best != _primary) {
        switch_primary(best);
    }
}

// Automatic and requested switches both come through here. The return to the configured lane while
// disarmed does not, so it sends no text.
void NavEKF3::switch_primary(uint8_t new_primary)
{
    make_primary(new_primary);
    send_text(MAV_SEVERITY_CRITICAL, "EKF3 lane switch %u", _primary);
}

void NavEKF3::writeBodyFrameOdom(float quality, const Vector3f& delta_position_m, const Vector3f& delta_angle_rad,
                                 float delta_time_s, uint32_t time_ms, uint16_t delay_ms,
                                 const Vector3f& sensor_offset_m)
{
    const QX_DAL::BodyOdometry odometry{quality, delta_position_m, delta_angle_rad, delta_time_s,
                                        time_ms, delay_ms,         sensor_offset_m};
    QX::dal().writeBodyFrameOdom(odometry);
    for (ekf::Lane* lane : lanes()) {
        // The cast holds because create_lanes() builds lanes of this type only.
        static_cast<NavEKF3_core*>(lane)->writeBodyFrameOdom(odometry);
    }
}

// Stops at the first failure, whose text is left in failure.
bool NavEKF3::pre_arm_check(bool requires_position, char* failure, uint8_t failure_size) const
{
    using enum ekf3::Parameters::MagCal;
    if (!_shared.sources.pre_arm_check(requires_position, failure, failure_size)) {
        return false;
    }
    const auto mag_cal = _shared.params.mag_cal.as<ekf3::Parameters::MagCal>();
    // These two retired settings are accepted only together with GNSS as the yaw source.
    if ((mag_cal == RETIRED_GPS_YAW || mag_cal == RETIRED_GPS_YAW_FALLBACK) &&
        _shared.sources.getYawSource() != ekf3::SourceHeading::GPS) {
        QX_DAL::snprintf(failure, failure_size, "EK3_MAG_CAL and EK3_SRC1_YAW inconsistent");
        return false;
    }
    return lanes_are_healthy(failure, failure_size);
}

void NavEKF3::Log_Write()
{
    if (!takes_log_request()) {
        return;
    }
    for (uint8_t i = 0; i < _lane_count; i++) {
        _lanes[i]->Log_Write(QX::dal().micros64(), {_records[i].relative_error, _records[i].error_score, _primary});
    }
    QX::dal().start_frame(QX_DAL::FrameType::LogWriteEKF3);
}

// Returns the base's lane under its real type. The callers below ask has_lanes() first, so that
// they do not call through a lane that does not exist.
const NavEKF3_core* NavEKF3::lane(int8_t instance) const
{
    return static_cast<const NavEKF3_core*>(FrontEnd::lane(instance));
}

bool NavEKF3::using_external_yaw() const
{
    return has_lanes() && lane(PRIMARY)->using_external_yaw();
}

bool NavEKF3::configuredToUseGPSForPosXY() const
{
    return _shared.sources.posXYSource() == ekf3::SourceXY::GPS;
}

void NavEKF3::getAccelBias(int8_t instance, Vector3f& bias_mss) const
{
    // Without lanes the caller's vector is left untouched.
    if (has_lanes()) {
        bias_mss = lane(instance)->getAccelBias();
    }
}

uint8_t NavEKF3::getActiveAirspeed(int8_t instance) const
{
    // UINT8_MAX stands for no sensor, since 0 is a valid index.
    return has_lanes() ? lane(instance)->getActiveAirspeed() : UINT8_MAX;
}

bool NavEKF3::getVelInnovationsAndVariancesForSource(int8_t instance, QX_NavEKF_Source::SourceXY source,
                                                     Vector3f& innovations, Vector3f& variances) const
{
    // Without lanes this returns false and writes neither vector.
    return has_lanes() && lane(instance)->getVelInnovationsAndVariancesForSource(source, innovations, variances);
}
