#pragma once

#include "core/param/param.h"

/// One output of the PWM controller, with the function that the operator has given it.
class SRV_Channel {
public:
    /// The values of SERVOn_FUNCTION.
    enum Aux_servo_function_t : uint16_t {
        k_none = 0,
        k_passthrough = 1, ///< of the input with the output's own number
        k_mount_pan = 6,
        k_mount_tilt = 7,
        k_mount_roll = 8,
        k_mount_open = 9,
        k_cam_trigger = 10,
        k_mount2_pan = 12,
        k_mount2_tilt = 13,
        k_mount2_roll = 14,
        k_mount2_open = 15,
        k_sprayer_pump = 22,
        k_sprayer_spinner = 23,
        k_gripper = 28,
        k_landing_gear = 29,
        k_motor1 = 33,
        k_motor8 = 40,
        k_generator_control = 42,
        k_rcin1 = 51,
        k_rcin9 = 59,
        k_rcin10 = 60,
        k_rcin16 = 66,
        k_throttle = 70,
        k_boost_throttle = 81,
        k_motor9 = 82,
        k_motor12 = 85,
        k_cam_iso = 90,
        k_cam_aperture = 91,
        k_cam_focus = 92,
        k_cam_shutter_speed = 93,
        k_led_string1 = 120,
        k_led_string4 = 123,
        k_roll_out = 124,
        k_pitch_out = 125,
        k_thrust_out = 126,
        k_yaw_out = 127,
        k_profiled1 = 129,
        k_profiled3 = 131,
        k_profiled_clock = 132,
        k_min = 134,
        k_trim = 135,
        k_max = 136,
        k_function_count = 138,
    };

    /// MIN and MAX swap on a reversed output.
    enum class Limit : uint8_t { TRIM = 0, MIN = 1, MAX = 2, ZERO_PWM = 3 };

    /// The pulse at which a thruster stands still.
    static constexpr uint16_t THRUSTER_NEUTRAL_US = 1500;
    /// The widest span of pulses that servo and ESC signals use. Past its period a pulse holds the output high.
    static constexpr uint16_t THRUSTER_SHORTEST_US = 800;
    static constexpr uint16_t THRUSTER_LONGEST_US = 2200;
    /// The least span between neutral and each end of a thruster's range. Speed controllers for thrusters hold still
    /// for up to about 25 to 50 us either side of neutral, and full thrust is 400 to 500 us away: an end closer than
    /// this to neutral leaves the thruster little or no thrust that way, and the hull cannot be held or driven.
    static constexpr uint16_t THRUSTER_LEAST_SPAN_US = 100;
    /// The ends nearest neutral that a thruster's range may have.
    static constexpr uint16_t THRUSTER_HIGHEST_LOW_END_US = THRUSTER_NEUTRAL_US - THRUSTER_LEAST_SPAN_US;
    static constexpr uint16_t THRUSTER_LOWEST_HIGH_END_US = THRUSTER_NEUTRAL_US + THRUSTER_LEAST_SPAN_US;

    /// True for a low end (a thruster output's MIN, or the motors' MOT_PWM_MIN) that a working thruster has: below
    /// neutral by at least the least span, so that the thruster can stop and push, and within the span of signals.
    static bool is_thruster_low_end(float pulse_us);
    static bool is_thruster_high_end(float pulse_us);

    /// Judge a value given to this output's MIN, MAX or FUNCTION from outside: a thruster's output keeps ends that a
    /// working thruster has, and only an output with such ends becomes one.
    bool accepts_min(float pulse_us) const;
    bool accepts_max(float pulse_us) const;
    bool accepts_function(float value) const;

    QX_HAS_PARAMS(SRV_Channel);

    SRV_Channel();

    /// The pulse for the next write. A script's timed pulse hides it for as long as that lasts. A thruster's output
    /// takes none: its pulses are the motors' own and the bounded ones below.
    void set_output_pwm(uint16_t pulse_us);
    /// The motors' own pulse, which a thruster's output carries while disarmed too.
    void set_motor_pwm(uint16_t pulse_us);
    /// For a pulse from outside the motors, which a thruster's output takes only between its MIN and MAX, and only
    /// while armed.
    void set_bounded_output_pwm(uint16_t pulse_us);
    uint16_t get_output_pwm() const;

    /// Sets the pulse from a scaled value, unless a pulse has been set since that value was.
    void calc_pwm(int16_t scaled);

    /// From -1 to 1, or from 0 to 1 on a range output.
    void set_output_norm(float value);
    float get_output_norm() const;
    uint16_t get_limit_pwm(Limit limit) const;

    /// Scaled values span -limit to +limit about the trim, or 0 to `high` from the minimum.
    void set_angle(uint16_t limit);
    void set_range(uint16_t high);

    /// Writes the pulse to the driver, first taking it from the input on a pass-through.
    void output_ch();

    /// Makes a pass-through keep its present pulse until its input moves by more than the dead zone.
    void ignore_small_rcin_changes() { _ignore_small_rcin_changes = true; }

    uint16_t get_output_min() const { return _min; }
    uint16_t get_output_max() const { return _max; }
    uint16_t get_trim() const { return _trim; }
    bool get_reversed() const { return _reversed != 0; }
    Aux_servo_function_t get_function() const { return _function.as<Aux_servo_function_t>(); }

    static bool is_motor(Aux_servo_function_t function);
    static bool should_e_stop(Aux_servo_function_t function);

private:
    friend class SRV_Channels;

    enum class OutputKind : uint8_t { UNSET, ANGLE, RANGE };

    void apply_default_kind();
    void follow_input();
    uint16_t pwm_from_scaled(int32_t scaled) const;
    /// On a thruster's output, kept between MIN and MAX, whichever way round they are set; 0, no pulse, stays.
    uint16_t bounded(uint16_t pulse_us) const;
    /// Notes whether the functions just taken up make this output a thruster's.
    void take_up_function();

    QX_ParamInt16 _min;
    QX_ParamInt16 _max;
    QX_ParamInt16 _trim;
    QX_ParamInt8 _reversed;
    QX_ParamInt16 _function;

    uint8_t _index = 0;
    OutputKind _kind = OutputKind::UNSET;
    uint16_t _scale = 0;
    uint16_t _pulse_us = 0;
    uint16_t _motor_pulse_us = 0;   ///< the last that the motors wrote
    bool _have_pwm = true;          ///< false while a scaled value waits to be turned into the pulse
    bool _driven_by_motors = false; ///< a thruster's output when the functions were last taken up

    uint16_t _previous_input_us = 0;
    bool _ignore_small_rcin_changes = false;

    bool _override_active = false;
    uint16_t _override_us = 0;
    uint16_t _override_counter = 0; ///< passes of the main loop that are left
};
