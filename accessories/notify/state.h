#pragma once

#include <atomic>
#include <cstdint>

/// The vehicle state that the LEDs, the display and the buzzer show. Any thread may read or assign a member:
/// `QX_Notify::flags.armed = true`.
struct NotifyFlags {
    std::atomic<bool> initialising{false};  ///< gyros or accelerometers are calibrating: keep the vehicle still
    std::atomic<uint8_t> gps_fix_status{0}; ///< 0 no receiver, 1 no fix, 2 2D, 3 3D, 4 DGPS, 5 RTK float, 6 RTK fixed
    std::atomic<uint8_t> gps_satellites{0};
    std::atomic<uint8_t> flight_mode_number{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> in_motion{false};
    std::atomic<bool> prearm_passed{false};
    std::atomic<bool> prearm_position_ok{false};
    std::atomic<bool> trim_saving{false};
    std::atomic<bool> esc_calibrating{false};
    std::atomic<bool> radio_failsafe{false};
    std::atomic<bool> battery_failsafe{false};
    std::atomic<bool> gcs_failsafe{false};
    std::atomic<bool> ekf_failsafe{false};
    std::atomic<bool> parachute_released{false};
    std::atomic<bool> ekf_bad{false};
    std::atomic<bool> autopilot_mode{false}; ///< the mode steers by itself
    std::atomic<bool> firmware_updating{false};
    std::atomic<bool> compass_calibrating{false};
    std::atomic<bool> leak_detected{false};
    std::atomic<bool> gps_in_use{false};
    std::atomic<bool> gps_glitching{false};
    std::atomic<bool> absolute_position_ok{false};
    std::atomic<bool> vehicle_lost{false};
    std::atomic<bool> awaiting_throw{false};
    std::atomic<bool> powering_off{false};
    std::atomic<bool> temperature_calibrating{false};
};

/// Something that happened once. The value is its bit in the event word.
enum class NotifyEvent : uint8_t {
    arming_failed = 0,
    mode_changed = 1,
    mode_change_failed = 2,
    failsafe_changed_mode = 3,
    tuning_complete = 4,
    tuning_failed = 5,
    mission_finished = 7,
    waypoint_reached = 8,
    compass_cal_started = 9,
    compass_cal_saved = 10,
    compass_cal_failed = 11,
    compass_cal_cancelled = 12,
    tuning_started = 13,
    tuning_saved = 17,
    tuning_error = 18,
    temp_cal_started = 19,
    temp_cal_saved = 20,
    temp_cal_failed = 21,
};

/// The events that wait for the next pass of the devices. Any thread may raise one:
/// `QX_Notify::events.set(NotifyEvent::arming_failed)`.
class NotifyEvents {
public:
    void set(NotifyEvent event) { _word.fetch_or(mask(event)); }
    void clear(NotifyEvent event) { _word.fetch_and(~mask(event)); }
    bool is_set(NotifyEvent event) const { return (_word & mask(event)) != 0; }

    /// Asks for 1 to 7 beeps. The count has bits 14 to 16 of the word.
    void set_beep_count(uint8_t count) { _word.fetch_or((count & BEEP_COUNT_MASK) << BEEP_COUNT_SHIFT); }
    static constexpr uint8_t beep_count(uint32_t word) { return (word >> BEEP_COUNT_SHIFT) & BEEP_COUNT_MASK; }

    /// Returns the whole word and clears it in one step, so that no event is lost or seen twice.
    uint32_t take() { return _word.exchange(0); }

    static constexpr uint32_t mask(NotifyEvent event) { return uint32_t{1} << static_cast<uint8_t>(event); }

private:
    static constexpr uint32_t BEEP_COUNT_SHIFT = 14;
    static constexpr uint32_t BEEP_COUNT_MASK = 0x07;

    std::atomic<uint32_t> _word{0};
};
