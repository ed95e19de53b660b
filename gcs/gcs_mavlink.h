#pragma once

#include "core/location/location.h"
#include "gcs/channel.h"
#include "gcs/streams.h"
#include "mavlink/enums/mav_mission_result.h"
#include "mavlink/enums/mav_result.h"
#include "mavlink/enums/mav_state.h"

struct ChannelParts;
struct Mission_Command;
struct mavlink_command_int_t;
struct mavlink_command_long_t;

namespace QX_HAL {
class UARTDriver;
}

/// One MAVLink channel. The vehicle derives from it to add its own messages, commands and telemetry: an override deals
/// with what it knows and passes the rest to the operation it overrides. Main thread, except where one says otherwise.
class GCS_MAVLINK {
public:
    GCS_MAVLINK(GCS_MAVLINK_Parameters& parameters, QX_HAL::UARTDriver& port);
    virtual ~GCS_MAVLINK();
    GCS_MAVLINK(const GCS_MAVLINK&) = delete;
    GCS_MAVLINK& operator=(const GCS_MAVLINK&) = delete;

    /// Opens the channel on the `instance`-th MAVLink port. False when the serial manager has no channel for it.
    bool init(uint8_t instance);

    /// Handles the frames that are waiting, for about `budget_us` at most. A handler that waits may re-enter it.
    void update_receive(uint32_t budget_us);
    /// Sends what is due and has room.
    void update_send();

    mavlink_channel_t get_chan() const { return _chan; }
    QX_HAL::UARTDriver& get_uart() const { return _port; }
    bool sending_mavlink1() const;
    /// True when the port is set to MAVLink 2, whichever version the channel sends so far.
    bool port_speaks_mavlink2() const;
    bool signing_enabled() const;
    /// Signs, or stops signing, as the stored key record says. A channel whose port speaks MAVLink 2 sends version 2
    /// once it signs, channel 0 as well.
    void load_signing_key() const;
    /// True while serial control has borrowed the port.
    bool locked() const { return channel_locked(_chan); }
    bool have_flow_control() const { return ::have_flow_control(_chan); }
    /// True once anything but a radio has spoken on the channel.
    bool is_active() const;
    /// True when, at its last heartbeat, the channel had a stream to send.
    bool is_streaming() const;
    /// A private channel takes no part in routing and hears no broadcast status texts.
    bool is_private() const;
    static void set_channel_private(mavlink_channel_t chan);
    /// The telemetry radio's signal strength, 0..1. Radio reports are not evaluated, so it reads as no signal.
    static float telemetry_radio_rssi() { return 0.0f; }
    /// Added to the interval of every stream.
    uint16_t get_stream_slowdown_ms() const { return _stream_slowdown_ms; }

    /// Sends at once; false, counting an out-of-space event, when there is no room. Any thread, like the next four.
    template <typename Message>
    bool send(const Message& message) const
    {
        return send_mavlink(_chan, message);
    }
    /// True when a payload of this length would fit now; otherwise counts an out-of-space event.
    bool check_payload_space(size_t payload_length) const;
    /// A status text for this channel alone.
    [[gnu::format(printf, 3, 4)]] void send_text(MAV_SEVERITY severity, const char* format, ...) const;
    /// Names are cut at 10 characters. False when there is no room.
    bool send_named_float(const char* name, float value) const;
    /// Sends one message of this kind as soon as there is room.
    void send_message(qx_message kind);

    /// An interval of 0 restores the rate of the message's stream, and -1 stops the message.
    MAV_RESULT set_message_interval(uint32_t mavlink_id, int32_t interval_us);

    /// The altitude frame of a global MAV_FRAME; false for any other.
    static bool mavlink_coordinate_frame_to_location_alt_frame(uint8_t coordinate_frame, Location::AltFrame& frame);

    /// The channel's scheduler, parser and per-link services; see gcs/services.h.
    ChannelParts& parts() const { return *_parts; }

    // Who the vehicle is, and whom it listens to.

    virtual uint8_t sysid_my_gcs() const = 0;
    /// True to ignore every sender but the vehicle itself, its ground station and a radio.
    virtual bool sysid_enforce() const { return false; }
    /// MAV_MODE_FLAG bits.
    virtual uint8_t base_mode() const = 0;
    virtual MAV_STATE vehicle_system_status() const = 0;
    /// MAV_PROTOCOL_CAPABILITY bits.
    virtual uint64_t capabilities() const;
    virtual void send_banner();
    /// What each stream carries. The table must outlive the channel.
    virtual std::span<const StreamEntry> all_stream_entries() const = 0;
    /// Seconds after start-up, beyond the first, in which nothing is sent unasked.
    virtual uint32_t telem_delay() const = 0;
    /// True to save the rates that REQUEST_DATA_STREAM sets.
    virtual bool persist_streamrates() const { return false; }
    virtual bool params_ready() const { return true; }

    // Receiving.

    /// Routes a frame and, if it is for this vehicle, passes it to `handleMessage`.
    virtual void packetReceived(const mavlink_message_t& message);
    /// Passes whatever the vehicle does not deal with to `handle_common_message`.
    virtual void handleMessage(const mavlink_message_t& message) = 0;
    void handle_common_message(const mavlink_message_t& message);
    virtual void handle_command_ack(const mavlink_message_t& message);
    virtual void handle_mount_message(const mavlink_message_t& message);
    /// `time_ms` is when the target was seen, in local time.
    virtual void handle_landing_target(const mavlink_message_t& /*message*/, uint32_t /*time_ms*/) {}
    /// A mission item that asks to go somewhere now, and one that asks for another altitude.
    virtual bool handle_guided_request(Mission_Command& command) = 0;
    virtual MAV_MISSION_RESULT handle_change_alt_request(Mission_Command& command) = 0;

    // Commands. The link acknowledges and logs them.

    virtual MAV_RESULT handle_command_long_packet(const mavlink_command_long_t& command);
    virtual MAV_RESULT handle_command_int_packet(const mavlink_command_int_t& command);
    virtual MAV_RESULT handle_command_component_arm_disarm(const mavlink_command_long_t& command);
    virtual MAV_RESULT handle_preflight_reboot(const mavlink_command_long_t& command);
    virtual MAV_RESULT handle_flight_termination(const mavlink_command_long_t& command);
    /// Refuses while armed, and otherwise leaves the work to the next two.
    virtual MAV_RESULT handle_command_preflight_calibration(const mavlink_command_long_t& command);
    virtual MAV_RESULT _handle_command_preflight_calibration(const mavlink_command_long_t& command);
    virtual MAV_RESULT _handle_command_preflight_calibration_baro();
    virtual MAV_RESULT handle_command_mount(const mavlink_command_long_t& command);
    virtual MAV_RESULT handle_command_do_set_roi(const Location& location);
    virtual bool set_home_to_current_location(bool lock) = 0;
    virtual bool set_home(const Location& location, bool lock) = 0;

    // Telemetry. The link has made sure of room for one message before it calls a sender.

    /// Sends a kind now. False, when there is no room, leaves it due.
    virtual bool try_send_message(qx_message kind);
    virtual void send_nav_controller_output() = 0;
    virtual void send_pid_tuning() = 0;
    virtual void send_scaled_pressure3();
    virtual void send_attitude();
    virtual void send_attitude_quaternion();
    virtual void send_global_position_int();
    virtual void send_rangefinder();
    virtual void send_sim_state() {}
    virtual void send_position_target_global_int() {}
    virtual void send_position_target_local_ned() {}
    virtual void send_winch_status() {}
    /// Millimetres above sea level, and above home.
    virtual int32_t global_position_int_alt() const;
    virtual int32_t global_position_int_relative_alt() const;
    /// Metres per second, metres per second upward, metres, and percent.
    virtual float vfr_hud_airspeed() const;
    virtual float vfr_hud_climbrate() const;
    virtual float vfr_hud_alt() const;
    virtual int16_t vfr_hud_throttle() const { return 0; }
    /// A MAV_VTOL_STATE and a MAV_LANDED_STATE; 0 is "undefined".
    virtual uint8_t vtol_state() const { return 0; }
    virtual uint8_t landed_state() const { return 0; }

private:
    void wake_radio(uint32_t baud);
    void receive_frames(uint32_t budget_us);
    void log_mavlink_stats();

    QX_HAL::UARTDriver& _port;
    ChannelParts* const _parts;
    mavlink_channel_t _chan = MAVLINK_COMM_0;
    uint16_t _stream_slowdown_ms = 0;
};
