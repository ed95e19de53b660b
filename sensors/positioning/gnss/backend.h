#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/common/jitter_correction.h"
#include "platform/hal/uart_driver.h"
#include "sensors/positioning/gnss/gnss.h"

/// The base of every receiver driver. The front end holds its semaphore whenever it calls one.
class QX_GPS_Backend {
public:
    /// `port` is null for a driver that is fed by messages.
    QX_GPS_Backend(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port);
    virtual ~QX_GPS_Backend() = default;

    /// Takes what has arrived into the state. True when that completed a message, whether or not it gives a fix.
    virtual bool read() = 0;
    virtual const char* name() const = 0;

    virtual GPS_FixStatus highest_supported_status() const { return GPS_OK_FIX_3D; }
    virtual bool is_configured() const { return true; }
    virtual void broadcast_configuration_failure_reason() const {}
    virtual bool is_healthy() const { return true; }
    virtual bool logging_healthy() const { return true; }
    virtual bool prepare_for_arming() { return true; }
    virtual bool get_error_codes(uint32_t& /*codes*/) const { return false; }

    /// How old a fix is when it arrives; false while that is only a guess.
    virtual bool get_lag(float& lag_sec) const;

    /// Passes corrections to the receiver, whole or not at all.
    virtual void inject_data(std::span<const uint8_t> data);

    /// The RTCM frame that a moving-baseline base holds for its rover until it is cleared.
    virtual bool get_RTCMV3(const uint8_t*& /*bytes*/, uint16_t& /*length*/) const { return false; }
    virtual void clear_RTCMV3() {}

    virtual void handle_msg(const mavlink_message_t& /*message*/) {}
    virtual void handle_msp(const MSP::msp_gps_data_message_t& /*message*/) {}
    virtual void handle_external(const ExternalAHRS::gps_data_message_t& /*record*/) {}

    virtual bool supports_mavlink_gps_rtk_message() const { return false; }
    virtual void send_mavlink_gps_rtk(mavlink_channel_t channel) const;

    /// Says which receiver this is, to the operator and at the start of a log.
    void broadcast_gps_type() const;
    virtual void Write_QX_Logger_Log_Startup_messages() const;

protected:
    static constexpr uint8_t BASELINE_NED = 1;

    const GPS_Settings& settings() const { return _gps.settings(); }
    const GPS_Settings::Receiver& receiver_settings() const { return settings().receivers[_state.instance]; }
    bool should_log() const { return _gps.should_log(); }
    static bool is_armed();

    /// As the operator counts.
    uint8_t receiver_number() const { return _state.instance + 1; }

    /// Offers `parse` the bytes that the port holds now, and is true if it was for any of them.
    template <typename Parse>
    bool read_port(Parse parse)
    {
        bool completed = false;
        for (uint32_t left = _port->available(); left > 0; left--) {
            const int16_t byte = _port->read();
            if (byte < 0) {
                break;
            }
            completed |= parse(uint8_t(byte));
        }
        return completed;
    }

    /// Both write everything, or nothing and give false when the port lacks room.
    bool send(std::span<const uint8_t> bytes);
    bool send(std::string_view text);

    /// True when corrections of this size may be written.
    bool can_inject(size_t size) const { return _port != nullptr && _port->txspace() > size; }

    /// Call with the time of week of every navigation message. At each new epoch it estimates when the fix really
    /// arrived, free of the jitter of the port and the scheduler.
    void check_new_itow(uint32_t itow_ms, uint32_t message_length);

    /// For protocols without a time of week: takes the port's estimate of when the message arrived.
    void set_uart_timestamp(uint16_t message_length);

    /// Sets the yaw from the baseline that a rover measured, from the base's antenna to its own. False, and no yaw,
    /// when the baseline does not fit the antennas' known positions.
    bool calculate_moving_base_yaw(float heading_deg, float distance_m, float down_m);

    /// Sets the week and the time of week from a UTC date (ddmmyy) and time (hhmmssmmm). An invalid date gives week 0
    /// and the time of day; an impossible time of day gives week 0 and no time.
    void make_gps_time(uint32_t date, uint32_t time);

    /// Derives a level velocity from the ground speed and course.
    void fill_3d_velocity();

    void set_position(double latitude_deg, double longitude_deg, double altitude_m);
    void set_position_accuracy(float horizontal_m, float vertical_m);
    void set_speed_accuracy(float accuracy_mps);
    void set_yaw(float yaw_deg);

    QX_HAL::UARTDriver* const _port = nullptr;
    QX_GPS& _gps;
    QX_GPS::GPS_State& _state;

private:
    std::array<char, 51> announcement() const;
    void estimate_interval(uint32_t measured_ms);
    std::optional<Vector3f> base_antenna_offset_m() const;
    bool fits_baseline(const Vector3f& expected_m, float distance_m, float down_m) const;

    uint32_t _last_itow_ms = 0;
    uint64_t _pseudo_itow_us = 0; ///< The epochs' times, counted from 0 so that they never wrap with the week.
    uint32_t _last_epoch_ms = 0;
    uint32_t _interval_ms = 0; ///< 0 until it has been estimated.
    uint32_t _last_measured_ms = 0;
    uint16_t _repeat_count = 0;
    JitterCorrection _jitter{500, 100};
};

/// Pairs the position and the velocity of one epoch, for protocols that send them in separate messages.
class EpochMatcher {
public:
    void note_position(uint32_t time_of_week_ms) { _position_ms = time_of_week_ms; }
    void note_velocity(uint32_t time_of_week_ms) { _velocity_ms = time_of_week_ms; }

    /// True once for each pair.
    bool take_fix()
    {
        if (!_position_ms || _position_ms != _velocity_ms) {
            return false;
        }
        *this = {};
        return true;
    }

private:
    std::optional<uint32_t> _position_ms;
    std::optional<uint32_t> _velocity_ms;
};
