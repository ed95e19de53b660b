/*
 * Writes one lane's states, innovations and health as log records. Log_Write is the entry and
 * stamps its records with the one time it is given, so they can be matched afterwards. Some
 * records are written for whichever lane is called, others only when that lane is the primary.
 * Odometry and variances are thinned further, by a new sample stamp and by elapsed time.
 */
#include "estimation/ekf3/core.h"

#include "estimation/ekf3/log_records.h"

using namespace ekf3;

void NavEKF3_core::Log_Write(uint64_t time_us, const Ranking& ranking)
{
    const bool is_primary = core_index == ranking.primary;
    log_solution(time_us, LOG_XKF1_MSG);
    log_environment(time_us);
    log_innovations(time_us, LOG_XKF3_MSG, ranking);
    // The root turns the tilt variance into a standard deviation in radians.
    log_health(time_us, LOG_XKF4_MSG, ranking.primary, safe_sqrt(float(tiltErrorVariance)),
               _gps.alignment_checks.status());
    if (is_primary) {
        log_terrain(time_us, LOG_XKF5_MSG);
    }
    log_write(SelectionRecord{time_us, logged_index(), _mag.magSelectIndex, _selection.selected_baro,
                              _selection.selected_gps, getActiveAirspeed()});
    log_quaternion(time_us, LOG_XKQ_MSG);
    if (yawEstimator) {
        yawEstimator->Log_Write(time_us, LOG_XKY0_MSG, LOG_XKY1_MSG, logged_index());
    }
    if (is_primary) {
        log_beacon(time_us, LOG_XKF0_MSG, _beacons.locator.receiverPos);
        log_odometry(time_us);
        log_variances(time_us);
    }
    log_timing(time_us, LOG_XKT_MSG);
}

void NavEKF3_core::log_environment(uint64_t time_us) const
{
    // Scaled fields trade range for size: a wind of 1.5 m/s is stored as 150.
    log_write(EnvironmentRecord{
        .time_us = time_us,
        .core = logged_index(),
        .accel_bias_cmss = scaled_axes(getAccelBias(), 100),
        .wind_north_cms = hundredths(_states.wind_vel.x),
        .wind_east_cms = hundredths(_states.wind_vel.y),
        .earth_field_mgauss = scaled_axes(getMagNED(), 1),
        .body_field_mgauss = scaled_axes(getMagXYZ(), 1),
        .drag_x_innovation_mss = float(_drag.innovDrag.x),
        .drag_y_innovation_mss = float(_drag.innovDrag.y),
        .sideslip_innovation_rad = float(_air.innovBeta),
    });
}

void NavEKF3_core::log_odometry(uint64_t time_us)
{
    const uint32_t newest_ms =
        ekf::later(_odometry.bodyOdmDataDelayed.stamp_ms, _odometry.wheelOdmDataDelayed.stamp_ms);
    // True only for a stamp later than the last one logged. After 5000, another 5000 writes
    // nothing and 5020 is written. The stamp is kept in _shared, not in the lane's own odometry
    // state.
    if (ekf::later(newest_ms, _shared.last_logged_odometry_ms) != _shared.last_logged_odometry_ms) {
        _shared.last_logged_odometry_ms = newest_ms;
        log_write(OdometryRecord{time_us, logged_index(), float_axes(_odometry.bodyOdmInnov),
                                 float_axes(_odometry.varInnovBodyVel)});
    }
}

void NavEKF3_core::log_variances(uint64_t time_us)
{
    constexpr uint32_t INTERVAL_MS = 490;
    // The unsigned difference stays right when the millisecond clock wraps.
    if (_dal.millis() - _last_variance_log_ms <= INTERVAL_MS) {
        return;
    }
    _last_variance_log_ms = _dal.millis();
    // Runs on across both records, so the first takes states 0 to 11 and the second 12 to 23.
    uint8_t state = 0;
    for (const LogMessages id : {LOG_XKV1_MSG, LOG_XKV2_MSG}) {
        VarianceRecord record{time_us, logged_index(), {}};
        for (size_t i = 0; i < ekf::STATE_COUNT / 2; i++) {
            record.variances[i] = float(P.variance(state++));
        }
        // The id is passed because both messages share one struct, whose own description names
        // only the first.
        log_write(record, id);
    }
}
