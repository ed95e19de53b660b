#include "estimation/ekf3/core.h"

#include "estimation/ekf3/log_records.h"

using namespace ekf3;

namespace {

template <typename Stored = int16_t>
Stored hundredths(double value)
{
    return saturate_cast<Stored>(100 * value);
}

int16_t thousandths(double value)
{
    return saturate_cast<int16_t>(1000 * value);
}

template <typename T>
LoggedAxes<int16_t> scaled_axes(const Vector3<T>& v, double scale)
{
    return {saturate_cast<int16_t>(v.x * scale), saturate_cast<int16_t>(v.y * scale),
            saturate_cast<int16_t>(v.z * scale)};
}

template <typename T>
LoggedAxes<float> float_axes(const Vector3<T>& v)
{
    return {float(v.x), float(v.y), float(v.z)};
}

} // namespace

void NavEKF3_core::Log_Write(uint64_t time_us, const Ranking& ranking)
{
    const bool is_primary = core_index == ranking.primary;
    log_solution(time_us);
    log_environment(time_us);
    log_innovations(time_us, ranking);
    log_health(time_us, ranking);
    if (is_primary) {
        log_terrain(time_us);
    }
    log_write(SelectionRecord{time_us, logged_index(), _mag.magSelectIndex, _selection.selected_baro,
                              _selection.selected_gps, getActiveAirspeed()});
    const Quaternion attitude = getQuaternion();
    log_write(QuaternionRecord{time_us, logged_index(), attitude.q1, attitude.q2, attitude.q3, attitude.q4});
    if (yawEstimator) {
        yawEstimator->Log_Write(time_us, LOG_XKY0_MSG, LOG_XKY1_MSG, logged_index());
    }
    if (is_primary) {
        log_beacon(time_us);
        log_odometry(time_us);
        log_variances(time_us);
    }
    log_timing(time_us);
}

void NavEKF3_core::log_solution(uint64_t time_us) const
{
    const Vector3f eulers = getEulerAngles();
    Vector2f position_m;
    Location origin;
    getPosNE(position_m);
    getOriginLLH(origin);
    log_write(SolutionRecord{
        .time_us = time_us,
        .core = logged_index(),
        .roll_cd = hundredths(degrees(eulers.x)),
        .pitch_cd = hundredths(degrees(eulers.y)),
        .yaw_cd = hundredths<uint16_t>(wrap_360(degrees(eulers.z))),
        .velocity_ms = float_axes(getVelNED()),
        .down_rate_ms = getPosDownDerivative(),
        .position_m = {position_m.x, position_m.y, float(down_position_m())},
        .gyro_bias_cds = scaled_axes(getGyroBias(), rad_to_cd(1.0)),
        .origin_altitude_cm = origin.alt,
    });
}

void NavEKF3_core::log_environment(uint64_t time_us) const
{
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

void NavEKF3_core::log_innovations(uint64_t time_us, const Ranking& ranking) const
{
    Vector3f velocity, position, mag;
    float airspeed = 0, yaw = 0;
    getInnovations(velocity, position, mag, airspeed, yaw);
    log_write(InnovationRecord{time_us, logged_index(), scaled_axes(velocity, 100), scaled_axes(position, 100),
                               scaled_axes(mag, 1), hundredths(degrees(yaw)), hundredths(airspeed),
                               ranking.relative_error, ranking.error_score});
}

void NavEKF3_core::log_health(uint64_t time_us, const Ranking& ranking) const
{
    const ekf::InnovationLevels levels = getVariances();
    log_write(HealthRecord{
        .time_us = time_us,
        .core = logged_index(),
        .velocity = hundredths(levels.velocity),
        .position = hundredths(levels.position),
        .height = hundredths(levels.height),
        .mag = hundredths(levels.largest_mag()),
        .airspeed = hundredths(levels.airspeed),
        .tilt_error_rad = safe_sqrt(float(_align.tiltErrorVariance)),
        .reset_north_m = float(_resets.posResetNE.change.x),
        .reset_east_m = float(_resets.posResetNE.change.y),
        .faults = getFilterFaults(),
        .timeouts = uint8_t(_aiding.posTimeout << 0 | _aiding.velTimeout << 1 | _height.hgtTimeout << 2 |
                            _mag.magTimeout << 3 | _air.tasTimeout << 4),
        .status = _health.filterStatus.value(),
        .gps_checks = _gps.alignment_checks.status(),
        .primary = int8_t(ranking.primary),
    });
}

void NavEKF3_core::log_terrain(uint64_t time_us) const
{
    const ekf::TerrainEstimator& terrain = _terrain.estimator;
    log_write(TerrainRecord{
        .time_us = time_us,
        .core = logged_index(),
        .flow_test_percent = hundredths<uint8_t>(std::fmax(_flow.flowTestRatio.x, _flow.flowTestRatio.y)),
        .flow_x_innovation_mrads = thousandths(_flow.innovOptFlow.x),
        .flow_y_innovation_mrads = thousandths(_flow.innovOptFlow.y),
        .terrain_flow_innovation_mrads = thousandths(terrain.flow_innovation_rads.length()),
        .height_cm = hundredths(height_above_terrain_m()),
        .terrain_down_cm = hundredths(terrain.terrainState),
        .range_innovation_cm = hundredths(terrain.range_innovation_m),
        .range_cm = hundredths<uint16_t>(_height.rangeDataDelayed.rng),
        .terrain_error_cm = hundredths<uint16_t>(std::sqrt(terrain.variance_m2)),
        .tracking_error = float_axes(_output.tracking_error()),
    });
}

/// One beacon each time, in turn.
void NavEKF3_core::log_beacon(uint64_t time_us)
{
    constexpr double GREATEST_TEST_RATIO = 650;
    if (!statesInitialised || _beacons.N_beacons == 0) {
        return;
    }
    const auto beacon = uint8_t(_beacons.next_logged % _beacons.N_beacons);
    _beacons.next_logged = beacon + 1;
    const Beacons::Report& report = _beacons.reports[beacon];
    if (report.range_m <= 0) {
        return;
    }
    log_write(BeaconRecord{
        .time_us = time_us,
        .core = logged_index(),
        .beacon = beacon,
        .range_cm = hundredths(report.range_m),
        .innovation_cm = hundredths(report.result.innovation_m),
        .innovation_deviation_cm = hundredths<uint16_t>(std::sqrt(report.result.variance_m2)),
        .test_ratio_percent = hundredths<uint16_t>(std::fmin(report.result.test_ratio, GREATEST_TEST_RATIO)),
        .beacon_cm = scaled_axes(report.position_m, 100),
        .offset_high_cm = hundredths(_beacons.height_offset.high_m()),
        .offset_low_cm = hundredths(_beacons.height_offset.low_m()),
        .receiver_cm = scaled_axes(_beacons.locator.receiverPos, 100),
    });
}

void NavEKF3_core::log_odometry(uint64_t time_us)
{
    const uint32_t newest_ms =
        ekf::later(_odometry.bodyOdmDataDelayed.stamp_ms, _odometry.wheelOdmDataDelayed.stamp_ms);
    if (ekf::later(newest_ms, _shared.last_logged_odometry_ms) != _shared.last_logged_odometry_ms) {
        _shared.last_logged_odometry_ms = newest_ms;
        log_write(OdometryRecord{time_us, logged_index(), float_axes(_odometry.bodyOdmInnov),
                                 float_axes(_odometry.varInnovBodyVel)});
    }
}

void NavEKF3_core::log_variances(uint64_t time_us)
{
    constexpr uint32_t INTERVAL_MS = 490;
    if (_dal.millis() - _last_variance_log_ms <= INTERVAL_MS) {
        return;
    }
    _last_variance_log_ms = _dal.millis();
    uint8_t state = 0;
    for (const LogMessages id : {LOG_XKV1_MSG, LOG_XKV2_MSG}) {
        VarianceRecord record{time_us, logged_index(), {}};
        for (size_t i = 0; i < ekf::STATE_COUNT / 2; i++) {
            record.variances[i] = float(P.variance(state++));
        }
        log_write(record, id);
    }
}

void NavEKF3_core::log_timing(uint64_t time_us)
{
    constexpr uint32_t INTERVAL_MS = 5000;
    if (_dal.millis() - _shared.last_timing_log_ms <= INTERVAL_MS) {
        return;
    }
    _shared.last_timing_log_ms = _dal.millis();
    const ekf::TimingStatistics& timing = _imu.timing;
    log_write(TimingRecord{time_us, logged_index(), timing.count, timing.imu.min_s, timing.imu.max_s,
                           timing.prediction.min_s, timing.prediction.max_s, timing.delta_angle.min_s,
                           timing.delta_angle.max_s, timing.delta_velocity.min_s, timing.delta_velocity.max_s});
    _imu.timing = {};
}
