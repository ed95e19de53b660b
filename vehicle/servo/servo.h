#pragma once

#include "vehicle/servo/servo_channel.h"

#include <array>

class SerialActuators;

inline constexpr uint8_t NUM_SERVO_CHANNELS = 16;

/// The sixteen outputs. The rest of the system addresses them by function, and a function may sit on several outputs.
/// Outputs count from 0. Main thread, or under the scheduler's semaphore.
class SRV_Channels {
public:
    using Function = SRV_Channel::Aux_servo_function_t;

    /// The range of an output that a digital ESC protocol drives.
    static constexpr int16_t DIGITAL_MIN = 1000;
    static constexpr int16_t DIGITAL_MIDDLE = 1500;
    static constexpr int16_t DIGITAL_MAX = 2000;

    QX_HAS_PARAMS(SRV_Channels);

    SRV_Channels();
    ~SRV_Channels();
    SRV_Channels(const SRV_Channels&) = delete;
    SRV_Channels& operator=(const SRV_Channels&) = delete;

    static SRV_Channels* get_singleton();

    static void init();
    /// Widens function numbers that were stored as one byte.
    static void upgrade_parameters();

    /// Notes which outputs carry which function.
    static void update_aux_servo_function();
    /// 1 Hz: takes up changed functions, and holds the outputs that have a fixed pulse.
    static void enable_aux_servos();
    /// Takes up the functions at once where an output has taken or lost a thruster's. Before each output pass.
    static void take_up_thruster_changes();

    /// Writes between these two go to the PWM controller in one transfer; `push` also serves the serial actuators.
    static void cork();
    static void push();
    static void output_ch_all();
    /// Stops all pulses, before a restart.
    static void zero_rc_outputs();

    /// Sets the pulse and writes it at once. For a motor's function this is the motors' own pulse.
    static void set_output_pwm(Function function, uint16_t pulse_us);
    /// The same for a pulse from outside the motors, which a thruster's output takes only between its MIN and MAX, and
    /// shows only while armed.
    static void set_bounded_output_pwm(Function function, uint16_t pulse_us);
    static bool get_output_pwm(Function function, uint16_t& pulse_us);
    /// The value becomes a pulse when the function's pulse is next asked for.
    static void set_output_scaled(Function function, int16_t value);
    static int16_t get_output_scaled(Function function);
    static void set_output_norm(Function function, float value);
    static float get_output_norm(Function function);
    static void set_output_limit(Function function, SRV_Channel::Limit limit);
    /// Puts the servo as far between its ends as `value` is between `low` and `high`.
    static void move_servo(Function function, int16_t value, int16_t low, int16_t high);
    static void set_angle(Function function, uint16_t limit);
    static void set_range(Function function, uint16_t high);

    /// A thruster's output takes the pulse only between its MIN and MAX, as it does a timed one, and shows either only
    /// while armed.
    static void set_output_pwm_chan(uint8_t index, uint16_t pulse_us);
    /// Holds an output at a pulse for a time, whatever else is written to it; a thruster's, only while armed.
    static void set_output_pwm_chan_timeout(uint8_t index, uint16_t pulse_us, uint32_t timeout_ms);
    /// Once for each pass of the main loop.
    static void count_down_overrides();
    static void release_overrides();
    /// Ends the timed pulses on the thrusters' outputs alone, so that stopping the thrusters takes effect at once.
    static void release_thruster_overrides();

    static bool function_assigned(Function function) { return get_output_channel_mask(function) != 0; }
    static uint16_t get_output_channel_mask(Function function);
    /// The first output that carries the function.
    static bool find_channel(Function function, uint8_t& index);
    static SRV_Channel* get_channel_for(Function function, int8_t default_index = -1);
    /// Null from 16 on.
    static SRV_Channel* srv_channel(uint8_t index);
    /// Gives a function that has no output this one, if it is free. True when the function has an output afterwards.
    static bool set_aux_channel_default(Function function, uint8_t index);
    /// Motors count from 0.
    static Function get_motor_function(uint8_t motor);

    /// Gives outputs that a digital ESC protocol drives that protocol's range.
    static void set_digital_outputs(uint16_t digital_mask, uint16_t reversible_mask);
    /// True when the mask names outputs, and all of them are digital.
    static bool have_digital_outputs(uint16_t mask);

    /// While the stop is on, every thruster is held at neutral.
    static void set_emergency_stop(bool on);
    static bool get_emergency_stop();

private:
    struct FunctionState {
        uint16_t channel_mask = 0;
        int16_t scaled = 0;
    };

    template <typename Action>
    static void for_each_channel_with(Function function, Action action);
    static SRV_Channel* first_channel_computed(Function function);

    std::array<SRV_Channel, NUM_SERVO_CHANNELS> _channels;
    std::array<FunctionState, SRV_Channel::k_function_count> _functions{};
    bool _initialised = false;
    bool _emergency_stop = false;
    uint16_t _digital_mask = 0;
    uint16_t _reversible_mask = 0;
    SerialActuators* const _serial; ///< owned

    QX_ParamInt8 _auto_trim;
    QX_ParamInt16 _default_rate_hz;
    QX_ParamInt8 _dshot_rate;
    QX_ParamInt8 _dshot_esc_type;
};
