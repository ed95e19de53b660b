#pragma once

#include "vehicle/rc/rc_channel.h"

#include <array>

inline constexpr uint8_t NUM_RC_CHANNELS = 16;

/// The sixteen pilot inputs. Main thread, or under the scheduler's semaphore; any thread may read pulses and options.
class RC_Channels {
public:
    /// The bits of RC_OPTIONS.
    enum class Option : uint8_t {
        IGNORE_RECEIVER = 0,
        IGNORE_OVERRIDES = 1,
        REVERSE_SWITCHES = 7,
        CRSF_CUSTOM_TELEMETRY = 8,
        SUPPRESS_CRSF_MESSAGE = 9,
    };

    RC_Channels();
    virtual ~RC_Channels();
    RC_Channels(const RC_Channels&) = delete;
    RC_Channels& operator=(const RC_Channels&) = delete;

    static RC_Channels* get_singleton();

    /// Counted from 0; null from 16 on.
    virtual RC_Channel* channel(uint8_t index) = 0;

    void init();

    /// 50 Hz. True when some channel took a pulse.
    bool read_input();

    static void set_override(uint8_t index, uint16_t pulse_us, uint32_t timestamp_ms = 0);
    static void clear_overrides();
    uint16_t get_override_mask();
    bool gcs_overrides_enabled() const { return _gcs_overrides_enabled; }
    void set_gcs_overrides_enabled(bool enabled);
    void note_new_override() { _has_new_overrides = true; }
    float override_timeout_s() const { return _override_time_s; }

    /// Fills all `count` entries, with zeros beyond the channels, and returns the number of channels copied.
    uint8_t get_radio_in(uint16_t* pulses_us, uint8_t count);

    // These two count channels from 1.
    bool get_pwm(uint8_t number, uint16_t& pulse_us);
    RC_Channel::AuxSwitchPos get_channel_pos(uint8_t number);

    RC_Channel* find_channel_for_option(RC_Channel::AuxFunction function);
    bool duplicate_options_exist();
    bool flight_mode_channel_conflicts_with_rc_option();
    virtual uint8_t flight_mode_channel_number() const = 0;
    bool option_is_enabled(Option option) const { return _options.bit(option); }

    /// Runs an auxiliary function on behalf of a command, a mission or a script.
    bool run_aux_function(RC_Channel::AuxFunction function, RC_Channel::AuxSwitchPos position,
                          RC_Channel::AuxFuncTriggerSource source)
    {
        return channel(0)->run_aux_function(function, position, source);
    }

    // The radio receiver, on a board that has one.
    virtual bool has_valid_input() const { return false; }
    virtual RC_Channel* get_arming_channel() const { return nullptr; }
    virtual void read_mode_switch();
    bool has_had_receiver_input() const { return _has_had_receiver_input; }
    uint32_t last_input_ms() const { return _last_update_ms; }
    static uint8_t get_valid_channel_count();
    static int16_t get_receiver_rssi();
    static bool receiver_bind(int type);

protected:
    QX_ParamFloat _override_time_s;
    QX_ParamInt32 _options;
    QX_ParamInt32 _protocols;

private:
    RC_Channel& flight_mode_channel() { return *channel(flight_mode_channel_number() - 1); }

    uint32_t _last_update_ms = 0;
    bool _has_new_overrides = false;
    bool _has_had_receiver_input = false;
    bool _gcs_overrides_enabled = true;
};

/// This vehicle has no switch functions of its own, and ignores the mode switch.
class RC_Channel_Dovra final : public RC_Channel {};

class RC_Channels_Dovra final : public RC_Channels {
public:
    /// RC1 to RC6 carry the pilot's sticks.
    static constexpr uint8_t PILOT_CHANNELS = 6;

    QX_HAS_PARAMS(RC_Channels_Dovra);

    RC_Channels_Dovra();

    RC_Channel* channel(uint8_t index) override { return index < _channels.size() ? &_channels[index] : nullptr; }
    uint8_t flight_mode_channel_number() const override { return 1; }

private:
    std::array<RC_Channel_Dovra, NUM_RC_CHANNELS> _channels;
};

RC_Channels& rc();
