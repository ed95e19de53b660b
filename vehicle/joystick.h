#pragma once

#include "vehicle/joystick_buttons.h"

#include <array>

class Dovra;

/// Turns the pilot's axes and buttons into overrides of the RC inputs, and into actions. Main thread.
class Joystick {
public:
    static constexpr uint8_t NUM_BUTTONS = 16;

    /// The RC inputs that the joystick drives, counted from 0.
    enum Input : uint8_t {
        PITCH,
        ROLL,
        THROTTLE,
        YAW,
        FORWARD,
        LATERAL,
        CAMERA_PAN,
        CAMERA_TILT,
        LIGHTS1,
        LIGHTS2,
        VIDEO_SWITCH,
        INPUT_COUNT
    };

    struct Params {
        QX_ParamFloat gain_default;
        QX_ParamFloat gain_max;
        QX_ParamFloat gain_min;
        QX_ParamInt8 gain_steps;
        QX_ParamInt16 lights_steps;
        QX_ParamFloat throttle_gain;
        std::array<JSButton, NUM_BUTTONS> buttons;
    };

    explicit Joystick(Dovra& vehicle) : _vehicle(vehicle) {}

    void init_joystick();
    static uint16_t resting_pulse_us(Input input);

    /// x, y and r run from -1000 to 1000, and z from 0 to 1000 with 500 at rest.
    void transform_manual_control_to_rc_override(int16_t x, int16_t y, int16_t z, int16_t r, uint16_t buttons);

    void set_neutral_controls();
    void clear_input_hold();
    void centre_mount();

    /// Whether the pilot has any way of disarming.
    bool has_disarm_button() const;

    float gain() const { return _gain; }
    bool input_hold_engaged() const { return _held_input.x != 0 || _held_input.y != 0 || _held_input.z != 0; }
    /// True while the translation stick commands roll and pitch instead.
    bool roll_pitch_flag() const { return _roll_pitch_flag; }

    Params params;

private:
    static constexpr uint16_t LOW_US = 1100;
    static constexpr uint16_t CENTRE_US = 1500;
    static constexpr uint16_t HIGH_US = 1900;

    /// Deflections from rest.
    struct Sticks {
        int32_t x = 0;
        int32_t y = 0;
        int32_t z = 0;
    };

    struct Light {
        Input input;
        int32_t pulse_us = LOW_US;
        bool increasing = true;
    };

    // joystick.cpp
    Sticks apply_input_hold(const Sticks& sticks);
    void write_overrides(const Sticks& sticks, int32_t yaw);
    void handle_buttons(uint16_t buttons);
    static bool vehicle_waits_inside_command();
    void handle_buttons_while_waiting(uint16_t buttons, bool shift);
    void hold_input();
    void step_gain(int direction);
    void toggle_gain();

    // joystick_buttons.cpp
    void apply_default_buttons();
    void handle_jsbutton_press(uint8_t button, bool shift, bool held);
    void handle_jsbutton_release(uint8_t button);
    void on_first_press(ButtonFunction function);
    void while_pressed(ButtonFunction function);
    void step_light(Light& light, int direction);
    void cycle_light(Light& light);
    void trim_attitude(int roll_steps, int pitch_steps);

    Dovra& _vehicle;
    float _gain = 0;
    bool _lowGain = false;

    uint16_t _buttons_prev = 0;
    std::array<ButtonFunction, NUM_BUTTONS> _momentary{}; ///< what each button is to undo when it is let go

    Sticks _last_sticks;
    Sticks _held_input;
    bool _controls_reset_since_input_hold = true;
    bool _roll_pitch_flag = false;
    int32_t _rollTrim = 0; ///< microseconds off centre
    int32_t _pitchTrim = 0;

    uint16_t _cam_pan = CENTRE_US; ///< microseconds
    uint16_t _cam_tilt = CENTRE_US;
    Light _lights1{LIGHTS1};
    Light _lights2{LIGHTS2};
    bool _video_toggle = false; ///< true for the second source
};
