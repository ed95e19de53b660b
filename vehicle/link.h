/*
 * Declares the vehicle's side of the MAVLink connection to the ground station. One class answers
 * for the vehicle as a whole and creates the channel backends; the other handles messages,
 * commands and telemetry on a single channel. Both keep a reference to the same vehicle and act on
 * it directly, and requests the channel class does not treat itself can go on to its base class.
 */
#pragma once

#include "gcs/gcs.h"
#include "gcs/gcs_mavlink.h"

class Dovra;
struct mavlink_manual_control_t;
struct mavlink_set_attitude_target_t;
struct mavlink_set_home_position_t;
struct mavlink_set_position_target_global_int_t;
struct mavlink_set_position_target_local_ned_t;

/// Gives the ground-station link the vehicle's identity.
class GCS_Dovra final : public GCS {
public:
    explicit GCS_Dovra(Dovra& vehicle) : _vehicle(vehicle) {}

    uint32_t custom_mode() const override;
    MAV_TYPE frame_type() const override { return MAV_TYPE_SUBMARINE; }
    bool vehicle_initialised() const override;

private:
    uint8_t sysid_this_mav() const override;
    GCS_MAVLINK* new_gcs_mavlink_backend(GCS_MAVLINK_Parameters& parameters, QX_HAL::UARTDriver& port) override;
    void update_vehicle_sensor_status_flags(SensorStatusFlags& flags) override;
    uint16_t min_loop_time_remaining_for_message_send_us() const override { return 250; }

    // A reference, not ownership: the vehicle must outlive the link.
    Dovra& _vehicle;
};

/// The vehicle's own messages, commands and telemetry on one channel.
class GCS_MAVLINK_Dovra final : public GCS_MAVLINK {
public:
    GCS_MAVLINK_Dovra(Dovra& vehicle, GCS_MAVLINK_Parameters& parameters, QX_HAL::UARTDriver& port)
        : GCS_MAVLINK(parameters, port), _vehicle(vehicle)
    {
    }

private:
    // link_telemetry.cpp
    uint8_t sysid_my_gcs() const override;
    uint8_t base_mode() const override;
    MAV_STATE vehicle_system_status() const override;
    uint64_t capabilities() const override;
    void send_banner() override;
    std::span<const StreamEntry> all_stream_entries() const override;
    uint32_t telem_delay() const override { return 0; }
    bool try_send_message(qx_message kind) override;
    void send_nav_controller_output() override;
    void send_pid_tuning() override;
    void send_scaled_pressure3() override;
    void send_named_values();
    int32_t global_position_int_alt() const override;
    int32_t global_position_int_relative_alt() const override;
    int16_t vfr_hud_throttle() const override;

    // link_commands.cpp
    void handleMessage(const mavlink_message_t& message) override;
    // The sender comes separately because the message body names its target but not the system
    // that sent it.
    void handle_manual_control(uint8_t sender, const mavlink_manual_control_t& control);
    void handle_attitude_target(const mavlink_set_attitude_target_t& target);
    void handle_local_target(const mavlink_set_position_target_local_ned_t& target);
    void handle_global_target(const mavlink_set_position_target_global_int_t& target);
    // The common end of the local and global target handlers. Vectors are north, east and up in
    // centimetres, and type_mask tells which of them the station really gave.
    void follow_target(uint16_t type_mask, const Vector3f& position_cm, const Vector3f& velocity_cms);
    void handle_home_position(const mavlink_set_home_position_t& home);
    bool handle_guided_request(Mission_Command& command) override;
    MAV_MISSION_RESULT handle_change_alt_request(Mission_Command& /*command*/) override
    {
        // Altitude changes that arrive as mission items are refused whatever they hold.
        return MAV_MISSION_UNSUPPORTED;
    }
    MAV_RESULT handle_command_long_packet(const mavlink_command_long_t& command) override;
    // Returns whether the angle and the frame were valid; an invalid command leaves the yaw as it
    // was.
    bool handle_condition_yaw(const mavlink_command_long_t& command);
    MAV_RESULT handle_flight_termination(const mavlink_command_long_t& command) override;
    MAV_RESULT _handle_command_preflight_calibration(const mavlink_command_long_t& command) override;
    MAV_RESULT _handle_command_preflight_calibration_baro() override;
    MAV_RESULT handle_command_do_set_roi(const Location& location) override;
    bool set_home_to_current_location(bool lock) override;
    // Adds a distance check before the vehicle's own set_home, so a false result may come from
    // either.
    bool set_home(const Location& location, bool lock) override;

    Dovra& _vehicle;
};
