/*
 * Turns frame snapshots and the data that reaches the filters between frames into replay records.
 * start_frame decides whether logging is on, closes the previous frame, and passes the snapshot to
 * the record overloads, which build packed records for WriteLogMessage. That method compares them
 * with the stored copies and writes what changed, was refused last time, or is forced. Frame
 * starts, frame ends, events and origins go straight to the logger, with no comparison. The
 * logging state settled in start_frame holds for all calls until the next frame.
 */
#include "estimation/dal/replay_log.h"

namespace {

/// The first argument is bit 0.
template <typename... Flags>
uint8_t pack_flags(Flags... flags)
{
    // The comma fold runs left to right, so bit numbers follow the argument order: (true, false,
    // true) gives 0b101. The braces reject narrowing, so an int argument does not compile.
    unsigned bit = 0, packed = 0;
    ((packed |= unsigned{flags} << bit++), ...);
    // A ninth flag would be cut off here; the vehicle record already uses all eight bits.
    return uint8_t(packed);
}

} // namespace

// Record is deduced from the stored copy alone, which lets callers pass the new record as a braced
// list.
template <typename Record>
void QX_DAL_ReplayLog::WriteLogMessage(Last<Record>& last, const Record& record) const
{
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): packed records, whose bytes the log keeps
    const bool changed = std::memcmp(&last.record, &record, sizeof(Record)) != 0;
    // The copy is updated even when nothing is written, so the comparison must come first. After a
    // refused write the next comparison may find no difference; the failed flag is then what
    // brings the record back.
    last.record = record;
    if (_logging_started && (changed || last.failed || _force_write)) {
        last.failed = !log_write_replay(record);
    }
}

// The order of the first steps matters: settle the logging state, end the old frame, then open the
// new one.
void QX_DAL_ReplayLog::start_frame(QX_DAL::FrameType type, const QX_DAL::Snapshot& frame)
{
    const bool was_logging = _logging_started;
    // Set before close_frame, so when logging has just stopped, the end of the open frame is not
    // written either.
    _logging_started = logging_started() && log_allows_ekf_start();
    close_frame();
    // Must follow close_frame, which would otherwise count this type in the old frame and then
    // clear it. It also runs while logging is off, so a frame opened then gets its end record at
    // the head of the next log.
    join_frame(type);
    if (!_logging_started) {
        return;
    }

    // The stored copies start as zeros, or match what an earlier log received. Without the force,
    // unchanged records would be absent from the new log.
    _force_write = !was_logging;
    // The flying time travels in this record, which is written for each logged frame, so a running
    // clock does not cause the vehicle record to be rewritten.
    log_write_replay(replay::FrameStart{frame.time_us, frame.vehicle.time_flying_ms});
    record(frame.vehicle);
    record(frame.ins);
    record(frame.baro);
    record(frame.gps);
    record(frame.compass);
    record(frame.airspeed);
    record(frame.rangefinder);
    record(frame.beacon);
    record(frame.visualodom);
    // Records that arrive between frames go back to the rule of change or refusal.
    _force_write = false;
}

// Nonzero frame types mean that a frame is open, so a second call in a row writes nothing.
void QX_DAL_ReplayLog::close_frame()
{
    if (_logging_started && _frame_end.frame_types != 0) {
        log_write_replay(_frame_end);
    }
    // The slow lane bits stay as they are: a lane marked late remains so in later frames until
    // note_lateness clears it.
    _frame_end.frame_types = 0;
}

bool QX_DAL_ReplayLog::note_lateness(QX_DAL::EKFType filter, uint8_t lane, bool late)
{
    constexpr unsigned BITS_PER_FILTER = 4;
    // Each filter has four neighbouring bits. A filter of value 1 with lane 2 gets bit 6; its lane
    // 4 would need bit 8 and is refused below.
    const unsigned bit = lane + BITS_PER_FILTER * unsigned(filter);
    if (bit >= 8) {
        return false;
    }
    // Clears the lane's bit before setting it, so late = false removes an earlier mark and the
    // other lanes keep theirs.
    _frame_end.slow_lanes = uint8_t((_frame_end.slow_lanes & ~(1U << bit)) | unsigned{late} << bit);
    return true;
}

// Events skip the comparison, because the same event twice is two requests. The message id tells a
// replay which filter was asked.
void QX_DAL_ReplayLog::record_event(QX_DAL::EKFType filter, QX_DAL::Event event)
{
    close_frame();
    if (_logging_started) {
        log_write_replay(replay::Event{uint8_t(event)}, filter == QX_DAL::EKFType::EKF2 ? LOG_REV2_MSG : LOG_REV3_MSG);
    }
}

// Leaves the frame open, so the origin lands before that frame's end record.
void QX_DAL_ReplayLog::record_origin(QX_DAL::EKFType filter, const Location& origin) const
{
    if (_logging_started) {
        // The casts keep the bits of negative coordinates: a latitude of -1 is stored as
        // 0xFFFFFFFF.
        log_write_replay(replay::SetOrigin{uint32_t(origin.lat), uint32_t(origin.lng), uint32_t(origin.alt)},
                         filter == QX_DAL::EKFType::EKF2 ? LOG_RSO2_MSG : LOG_RSO3_MSG);
    }
}

// The frame is closed even when the pose equals the last one and is not written again.
void QX_DAL_ReplayLog::record_pose(const QX_DAL::ExtNavPose& pose)
{
    close_frame();
    WriteLogMessage(_external_pose,
                    {.position_m = {pose.position_m.x, pose.position_m.y, pose.position_m.z},
                     .attitude = {pose.attitude.q1, pose.attitude.q2, pose.attitude.q3, pose.attitude.q4},
                     .position_error_m = pose.position_error_m,
                     .angle_error_rad = pose.angle_error_rad,
                     .time_ms = pose.time_ms,
                     .reset_time_ms = pose.reset_time_ms,
                     .delay_ms = pose.delay_ms});
}

void QX_DAL_ReplayLog::record_velocity(const QX_DAL::ExtNavVelocity& velocity)
{
    close_frame();
    const Vector3f& ned = velocity.velocity_ms;
    WriteLogMessage(_external_velocity,
                    {{ned.x, ned.y, ned.z}, velocity.error_ms, velocity.time_ms, velocity.delay_ms});
}

void QX_DAL_ReplayLog::record_odometry(const QX_DAL::BodyOdometry& odometry)
{
    close_frame();
    const Vector3f& moved = odometry.delta_position_m;
    const Vector3f& turned = odometry.delta_angle_rad;
    const Vector3f& offset = odometry.sensor_offset_m;
    // The record has the sensor offset before the delay, and the designators must follow the
    // record's order.
    WriteLogMessage(_body_odometry, {.quality = odometry.quality,
                                     .delta_position_m = {moved.x, moved.y, moved.z},
                                     .delta_angle_rad = {turned.x, turned.y, turned.z},
                                     .delta_time_s = odometry.delta_time_s,
                                     .time_ms = odometry.time_ms,
                                     .offset_m = {offset.x, offset.y, offset.z},
                                     .delay_ms = odometry.delay_ms});
}

void QX_DAL_ReplayLog::record(const QX_DAL::VehicleState& vehicle)
{
    // The second flag is inverted: bit 1 is set when the AHRS has no compass. Reordering the
    // arguments would change the meaning of logged bits.
    const uint8_t flags =
        pack_flags(vehicle.armed, !vehicle.ahrs_has_compass, vehicle.fly_forward, vehicle.airspeed_sensor_enabled,
                   vehicle.opticalflow_enabled, vehicle.wheelencoder_enabled, vehicle.takeoff_expected,
                   vehicle.touchdown_expected);
    WriteLogMessage(_vehicle, {.latitude = uint32_t(vehicle.home.lat),
                               .longitude = uint32_t(vehicle.home.lng),
                               .altitude_cm = uint32_t(vehicle.home.alt),
                               .eas2tas = vehicle.eas2tas,
                               .available_memory = vehicle.available_memory,
                               .trim_rad = {vehicle.trim_rad.x, vehicle.trim_rad.y, vehicle.trim_rad.z},
                               .vehicle_class = vehicle.vehicle_class,
                               .reserved = 0,
                               .flags = flags});
}

// All three slots are compared, whatever the sensor counts say. Position offsets and filtered
// values are not part of the record.
void QX_DAL_ReplayLog::record(const QX_DAL_InertialSensor& ins)
{
    WriteLogMessage(_ins.header, {ins.loop_rate_hz, ins.primary_gyro, ins.primary_accel, ins.loop_delta_t_s,
                                  ins.accel_count, ins.gyro_count});
    for (uint8_t i = 0; i < ins.MAX_INSTANCES; i++) {
        const auto& imu = ins.instances[i];
        WriteLogMessage(
            _ins.instances[i],
            {.delta_velocity_ms = {imu.delta_velocity_ms.x, imu.delta_velocity_ms.y, imu.delta_velocity_ms.z},
             .delta_angle_rad = {imu.delta_angle_rad.x, imu.delta_angle_rad.y, imu.delta_angle_rad.z},
             .delta_velocity_dt_s = imu.delta_velocity_dt_s,
             .delta_angle_dt_s = imu.delta_angle_dt_s,
             .flags = pack_flags(imu.use_accel, imu.use_gyro, imu.has_delta_velocity, imu.has_delta_angle),
             .instance = i});
    }
}

void QX_DAL_ReplayLog::record(const QX_DAL_Baro& baro)
{
    WriteLogMessage(_baro.header, {baro.primary, baro.count});
    // Here the count sets the limit, and it must not exceed MAX_INSTANCES, since it indexes both
    // the sensor and the stored copies. Slots past it keep their old copies.
    for (uint8_t i = 0; i < baro.count; i++) {
        WriteLogMessage(_baro.instances[i], {baro.get_last_update(i), baro.get_altitude(i), baro.healthy(i), i});
    }
}

// Each receiver slot gives two records, compared separately, so a new position does not rewrite an
// unchanged antenna offset or satellite count.
void QX_DAL_ReplayLog::record(const QX_DAL_GPS& gps)
{
    WriteLogMessage(_gps.header, {gps.count, gps.primary});
    for (uint8_t i = 0; i < gps.MAX_INSTANCES; i++) {
        const auto& fix = gps.instances[i];
        // The bit order differs from the member order of the instance: lag is bit 3 and yaw bit 5,
        // so those two alone give 0b101000.
        const uint8_t flags = pack_flags(fix.has_vertical_velocity, fix.has_horizontal_accuracy,
                                         fix.has_vertical_accuracy, fix.has_lag, fix.has_speed_accuracy, fix.has_yaw);
        const Vector3f& offset = fix.antenna_offset_m;
        WriteLogMessage(_gps.instances[i],
                        {{offset.x, offset.y, offset.z}, fix.lag_s, flags, fix.status, fix.num_sats, i});
        WriteLogMessage(_gps_fixes[i], {.last_message_ms = fix.last_message_time_ms,
                                        .velocity_ms = {fix.velocity_ms.x, fix.velocity_ms.y, fix.velocity_ms.z},
                                        .speed_accuracy_ms = fix.speed_accuracy_ms,
                                        .yaw_deg = fix.yaw_deg,
                                        .yaw_accuracy_deg = fix.yaw_accuracy_deg,
                                        .yaw_time_ms = fix.yaw_time_ms,
                                        .latitude = fix.lat,
                                        .longitude = fix.lng,
                                        .altitude_cm = fix.alt_cm,
                                        .horizontal_accuracy_m = fix.horizontal_accuracy_m,
                                        .vertical_accuracy_m = fix.vertical_accuracy_m,
                                        .hdop = fix.hdop,
                                        .instance = i});
    }
}

void QX_DAL_ReplayLog::record(const QX_DAL_Compass& compass)
{
    // learn_offsets_enabled answers false, so that field of the header is constant.
    WriteLogMessage(_compass.header,
                    {compass.declination_rad, compass.count, compass.auto_declination, compass.num_enabled,
                     compass.learn_offsets_enabled(), compass.is_consistent, compass.first_usable});
    for (uint8_t i = 0; i < compass.count; i++) {
        const auto& sensor = compass.instances[i];
        WriteLogMessage(_compass.instances[i],
                        {.last_update_us = sensor.last_update_us,
                         .offsets_mgauss = {sensor.offsets_mgauss.x, sensor.offsets_mgauss.y, sensor.offsets_mgauss.z},
                         .field_mgauss = {sensor.field_mgauss.x, sensor.field_mgauss.y, sensor.field_mgauss.z},
                         .use_for_yaw = sensor.use_for_yaw,
                         .healthy = sensor.healthy,
                         .has_scale_factor = sensor.has_scale_factor,
                         .instance = i});
    }
}

void QX_DAL_ReplayLog::record(const QX_DAL_Airspeed& airspeed)
{
    WriteLogMessage(_airspeed.header, {airspeed.primary, airspeed.count});
    // Both slots are recorded even when the count is zero.
    for (uint8_t i = 0; i < airspeed.MAX_INSTANCES; i++) {
        const auto& sensor = airspeed.instances[i];
        WriteLogMessage(_airspeed.instances[i],
                        {sensor.airspeed_ms, sensor.last_update_ms, sensor.healthy, sensor.use, i});
    }
}

// The ground clearance and maximum distance are those of the downward orientation, the one the
// frame holds.
void QX_DAL_ReplayLog::record(const QX_DAL_RangeFinder& rangefinder)
{
    WriteLogMessage(_rangefinder.header,
                    {rangefinder.ground_clearance_cm, rangefinder.max_distance_cm, rangefinder.count});
    for (uint8_t i = 0; i < rangefinder.count; i++) {
        const auto& sensor = rangefinder.instances[i];
        const Vector3f& offset = sensor.pos_offset_m;
        WriteLogMessage(
            _rangefinder.instances[i],
            {{offset.x, offset.y, offset.z}, sensor.range_cm, uint8_t(sensor.facing), sensor.status_value, i});
    }
}

void QX_DAL_ReplayLog::record(const QX_DAL_Beacon& beacon)
{
    const Vector3f& vehicle = beacon.vehicle_position_m;
    WriteLogMessage(_beacon.header,
                    {.vehicle_position_m = {vehicle.x, vehicle.y, vehicle.z},
                     .accuracy_m = beacon.vehicle_accuracy_m,
                     .latitude = beacon.origin.lat,
                     .longitude = beacon.origin.lng,
                     .altitude_cm = beacon.origin.alt,
                     .flags = pack_flags(beacon.has_vehicle_position, beacon.has_origin, beacon.is_enabled),
                     .count = beacon.beacon_count});
    // All four slots are compared, and the header's count tells how many beacons are in use.
    for (uint8_t i = 0; i < beacon.MAX_INSTANCES; i++) {
        const auto& anchor = beacon.instances[i];
        const Vector3f& place = anchor.position_m;
        WriteLogMessage(_beacon.instances[i],
                        {anchor.last_update_ms, {place.x, place.y, place.z}, anchor.distance_m, anchor.healthy, i});
    }
}

void QX_DAL_ReplayLog::record(const QX_DAL_VisualOdom& odometry)
{
    const Vector3f& offset = odometry.pos_offset_m;
    WriteLogMessage(_visual_odometry,
                    {{offset.x, offset.y, offset.z}, odometry.delay_ms, odometry.is_healthy, odometry.is_enabled});
}
