#pragma once

#include "accessories/notify/device.h"
#include "accessories/notify/mml_player.h"

#include <optional>
#include <utility>

/// Plays a tune for each change of the notify flags and each event, and the tunes of the ground station and scripts.
/// A new tune replaces the one that is playing. A repeating tone stays in force, and returns after any interruption.
class QX_ToneAlarm final : public NotifyDevice {
public:
    bool init() override;
    void update() override;
    void handle_play_tune(const mavlink_message_t& message) override;
    void play_tune(const char* tune) override;

private:
    enum class Tone : uint8_t;

    /// The last seen value of a flag.
    class Watch {
    public:
        /// Takes the flag's value, and says whether it is new.
        bool changed(bool now) { return std::exchange(_value, now) != now; }
        bool rose(bool now) { return changed(now) && now; }
        bool is_set() const { return _value; }

    private:
        bool _value = false;
    };

    void play_tone(Tone tone);
    void stop_repeating_tone();
    void resume_repeating_tone();

    /// True when calibration claims the buzzer, and nothing else is to be announced.
    bool announce_calibration();
    void follow_calibration(Watch& watch, bool calibrating);
    void announce_events(bool armed);
    void announce_link_failsafe(Watch& watch, bool failsafe, bool armed);
    void announce_arming(bool armed);
    void announce_alarms();
    void follow_alarm(Watch& watch, bool active, Tone tone);
    void announce_tuning();
    void timer_task();

    Watch _armed, _prearm_passed, _powering_off, _compass_calibrating, _temperature_calibrating;
    Watch _battery_failsafe, _radio_failsafe, _gcs_failsafe, _ekf_failsafe;
    Watch _parachute_released, _vehicle_lost, _awaiting_throw, _leak_detected;
    bool _ready_tone_played = false;

    std::optional<Tone> _last_tone;
    std::optional<Tone> _repeating_tone;
    uint32_t _last_tone_start_ms = 0;

    HAL_Semaphore _semaphore; ///< guards the player and its text against the timer and scripting threads
    MMLPlayer _player;
    char _tune[100] = {};
};
