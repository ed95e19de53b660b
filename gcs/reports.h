#pragma once

// The telemetry messages that need no memory of their own. Each sends nothing when it has nothing to report, and counts
// an out-of-space event when there is no room. Main thread.

#include <cstdint>

class GCS_MAVLINK;

// reports_system.cpp
void send_heartbeat(const GCS_MAVLINK& link);
void send_autopilot_version(const GCS_MAVLINK& link);
void send_system_time(const GCS_MAVLINK& link);
void send_meminfo(const GCS_MAVLINK& link);
void send_rc_channels(const GCS_MAVLINK& link);
void send_rc_channels_raw(const GCS_MAVLINK& link);
void send_servo_output_raw(const GCS_MAVLINK& link);

// reports_navigation.cpp
void send_local_position(const GCS_MAVLINK& link);
void send_ahrs(const GCS_MAVLINK& link);
void send_ahrs2(const GCS_MAVLINK& link);
void send_home_position(const GCS_MAVLINK& link);
void send_gps_global_origin(const GCS_MAVLINK& link);
void send_mission_current(const GCS_MAVLINK& link);

// reports_sensors.cpp
void send_raw_imu(const GCS_MAVLINK& link);
void send_scaled_imu(const GCS_MAVLINK& link, uint8_t instance);
void send_scaled_pressure(const GCS_MAVLINK& link, uint8_t instance);
void send_vibration(const GCS_MAVLINK& link);
/// One DISTANCE_SENSOR for each rangefinder; false when it ran out of room.
bool send_rangefinder_distances(const GCS_MAVLINK& link);
void send_optical_flow(const GCS_MAVLINK& link);
void send_rpm(const GCS_MAVLINK& link);

// reports_power.cpp
void send_sys_status(const GCS_MAVLINK& link);
void send_hwstatus(const GCS_MAVLINK& link);
void send_power_status(const GCS_MAVLINK& link);
void send_battery2(const GCS_MAVLINK& link);
