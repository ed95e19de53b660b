// The records whose layout both filters use, each under its own id.

#include "estimation/ekf_common/lane/lane.h"

#include "estimation/ekf_common/log_records.h"

namespace ekf {

// Turns a lane's state into log records. A method gathers values through the lane's getters or
// straight from its members, scales them to the record's units and hands the result to log_write
// with the caller's id. The caller's time and logged_index() go into every record, so that entries
// can be matched by moment and lane. Two methods also change state: log_beacon moves its turn on,
// so it takes repeated calls to get round the beacons, and log_timing clears the statistics it has
// written.
void Lane::log_solution(uint64_t time_us, LogMessages id) const
{
    const Vector3f eulers = getEulerAngles();
    Vector2f position_m;
    Location origin;
    // The result is dropped because getPosNE fills position_m even when it returns false. Without
    // aiding the record thus holds a stand-by position, or zero if there is no origin.
    getPosNE(position_m);
    getOriginLLH(origin);
    // Yaw is wrapped to 0 to 360 degrees before it goes into an unsigned field: -90 degrees
    // becomes 270 and is stored as 27000.
    const SolutionRecord record{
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
    };
    log_write(record, id);
}

void Lane::log_innovations(uint64_t time_us, LogMessages id, const Ranking& ranking) const
{
    Vector3f velocity, position, mag;
    float airspeed = 0, yaw = 0;
    getInnovations(velocity, position, mag, airspeed, yaw);
    // The field innovations are scaled by 1, not 100, because getInnovations already gives them in
    // milligauss. Yaw arrives in radians and goes through degrees first.
    log_write(InnovationRecord{time_us, logged_index(), scaled_axes(velocity, 100), scaled_axes(position, 100),
                               scaled_axes(mag, 1), hundredths(degrees(yaw)), hundredths(airspeed),
                               ranking.relative_error, ranking.error_score},
              id);
}

void Lane::log_health(uint64_t time_us, LogMessages id, uint8_t primary, double tilt_error_rad,
                      uint16_t gps_checks) const
{
    const InnovationLevels levels = getVariances();
    // The levels are square roots of test ratios, so 100 marks the edge of a gate and a ratio of
    // 0.25 is logged as 50. Each timeout has its own bit: position and height together give 1 + 4
    // = 5.
    const HealthRecord record{
        .time_us = time_us,
        .core = logged_index(),
        .velocity = hundredths(levels.velocity),
        .position = hundredths(levels.position),
        .height = hundredths(levels.height),
        .mag = hundredths(levels.largest_mag()),
        .airspeed = hundredths(levels.airspeed),
        .tilt_error_rad = float(tilt_error_rad),
        .reset_north_m = float(_resets.posResetNE.change.x),
        .reset_east_m = float(_resets.posResetNE.change.y),
        .faults = getFilterFaults(),
        .timeouts = uint8_t(_aiding.posTimeout << 0 | _aiding.velTimeout << 1 | _height.hgtTimeout << 2 |
                            _mag.magTimeout << 3 | _air.tasTimeout << 4),
        .status = _health.filterStatus.value(),
        .gps_checks = gps_checks,
        .primary = int8_t(primary),
    };
    log_write(record, id);
}

void Lane::log_terrain(uint64_t time_us, LogMessages id) const
{
    const TerrainEstimator& terrain = _terrain.estimator;
    // Only the worse flow axis is kept, and as a plain test ratio, not the square root that
    // log_health records. The terrain error is a standard deviation: a variance of 0.04 square
    // metres is logged as 20 cm.
    const TerrainRecord record{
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
    };
    log_write(record, id);
}

void Lane::log_quaternion(uint64_t time_us, LogMessages id) const
{
    const Quaternion attitude = getQuaternion();
    log_write(QuaternionRecord{time_us, logged_index(), attitude.q1, attitude.q2, attitude.q3, attitude.q4}, id);
}

/// One beacon each time, in turn.
void Lane::log_beacon(uint64_t time_us, LogMessages id, const Vector3d& receiver_m)
{
    // Times 100 this gives 65000, which still fits the unsigned 16-bit field, whose greatest value
    // is 65535.
    constexpr double GREATEST_TEST_RATIO = 650;
    // The count must be known not to be zero before it divides in the remainder below.
    if (!statesInitialised || _beacons.N_beacons == 0) {
        return;
    }
    // The remainder is taken on reading, so the index stays in range even if the number of beacons
    // has changed. With three beacons the turns run 0, 1, 2, and then the stored 3 gives 0 again.
    const auto beacon = uint8_t(_beacons.next_logged % _beacons.N_beacons);
    _beacons.next_logged = beacon + 1;
    const Beacons::Report& report = _beacons.reports[beacon];
    // The turn has already moved on, so a beacon without a range costs one call and does not hold
    // up the others.
    if (report.range_m <= 0) {
        return;
    }
    const BeaconRecord record{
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
        .receiver_cm = scaled_axes(receiver_m, 100),
    };
    log_write(record, id);
}

void Lane::log_timing(uint64_t time_us, LogMessages id)
{
    constexpr uint32_t INTERVAL_MS = 5000;
    // An early call neither writes nor clears, so the statistics go on gathering until more than
    // 5000 ms have passed.
    if (_dal.millis() - _shared.last_timing_log_ms <= INTERVAL_MS) {
        return;
    }
    _shared.last_timing_log_ms = _dal.millis();
    const TimingStatistics& timing = _imu.timing;
    log_write(TimingRecord{time_us, logged_index(), timing.count, timing.imu.min_s, timing.imu.max_s,
                           timing.prediction.min_s, timing.prediction.max_s, timing.delta_angle.min_s,
                           timing.delta_angle.max_s, timing.delta_velocity.min_s, timing.delta_velocity.max_s},
              id);
    // This has to follow the write, because timing is a reference to the same object. Each record
    // then covers only the time since the one before.
    _imu.timing = {};
}

} // namespace ekf
