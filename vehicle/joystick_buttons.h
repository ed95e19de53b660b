/*
 * Defines the numbers by which a button function is stored as a parameter, and the pair of
 * parameters that each button owns. A button holds one function for a plain press and one for a
 * shifted press, and hands back the one that matches the shift state it is given. Defaults are
 * supplied per button from outside, since the parameter table is shared by all buttons.
 */
#pragma once

#include "core/param/param.h"

/// The values of BTNn_FUNCTION and BTNn_SFUNCTION.
enum class ButtonFunction : int8_t {
    // These numbers are what the parameters store, so renumbering one would change the meaning of
    // settings already saved. The type holds values up to 127; the highest in use is 107.
    NONE = 0,
    SHIFT = 1,
    ARM_TOGGLE = 2,
    ARM = 3,
    DISARM = 4,
    MODE_MANUAL = 5,
    MODE_STABILIZE = 6,
    MODE_DEPTH_HOLD = 7,
    MODE_POSHOLD = 8,
    MODE_AUTO = 9,
    MODE_CIRCLE = 10,
    MODE_GUIDED = 11,
    MODE_ACRO = 12,
    MOUNT_CENTRE = 21,
    MOUNT_TILT_UP = 22,
    MOUNT_TILT_DOWN = 23,
    VIDEO_TOGGLE = 25,
    MOUNT_PAN_RIGHT = 26,
    MOUNT_PAN_LEFT = 27,
    LIGHTS1_CYCLE = 31,
    LIGHTS1_BRIGHTER = 32,
    LIGHTS1_DIMMER = 33,
    LIGHTS2_CYCLE = 34,
    LIGHTS2_BRIGHTER = 35,
    LIGHTS2_DIMMER = 36,
    GAIN_TOGGLE = 41,
    GAIN_UP = 42,
    GAIN_DOWN = 43,
    ROLL_TRIM_UP = 44,
    ROLL_TRIM_DOWN = 45,
    PITCH_TRIM_UP = 46,
    PITCH_TRIM_DOWN = 47,
    INPUT_HOLD = 48,
    ROLL_PITCH_TOGGLE = 49,
    RELAY1_ON = 51,
    RELAY1_OFF = 52,
    RELAY1_TOGGLE = 53,
    RELAY2_ON = 54,
    RELAY2_OFF = 55,
    RELAY2_TOGGLE = 56,
    RELAY3_ON = 57,
    RELAY3_OFF = 58,
    RELAY3_TOGGLE = 59,
    SERVO1_UP = 61,
    SERVO1_DOWN = 62,
    SERVO1_MIN = 63,
    SERVO1_MAX = 64,
    SERVO1_CENTRE = 65,
    SERVO2_UP = 66,
    SERVO2_DOWN = 67,
    SERVO2_MIN = 68,
    SERVO2_MAX = 69,
    SERVO2_CENTRE = 70,
    SERVO3_UP = 71,
    SERVO3_DOWN = 72,
    SERVO3_MIN = 73,
    SERVO3_MAX = 74,
    SERVO3_CENTRE = 75,
    SERVO1_MIN_MOMENTARY = 76,
    SERVO1_MAX_MOMENTARY = 77,
    SERVO1_MIN_TOGGLE = 78,
    SERVO1_MAX_TOGGLE = 79,
    SERVO2_MIN_MOMENTARY = 80,
    SERVO2_MAX_MOMENTARY = 81,
    SERVO3_MIN_MOMENTARY = 84,
    SERVO3_MAX_MOMENTARY = 85,
    RELAY4_ON = 101,
    RELAY4_OFF = 102,
    RELAY4_TOGGLE = 103,
    RELAY1_MOMENTARY = 104,
    RELAY2_MOMENTARY = 105,
    RELAY3_MOMENTARY = 106,
    RELAY4_MOMENTARY = 107,
};

/// What one joystick button does, alone and with a shift button held.
class JSButton {
public:
    QX_HAS_PARAMS(JSButton);

    ButtonFunction function(bool shift = false) const
    {
        // The caller tracks the shift state; a button knows nothing of the others.
        return (shift ? _shift_function : _function).as<ButtonFunction>();
    }

    /// For whichever of the two the operator has not set.
    void set_default(ButtonFunction plain, ButtonFunction shifted)
    {
        // The cast keeps the number, since the enum's underlying type is int8_t like the
        // parameter.
        _function.set_default(static_cast<int8_t>(plain));
        _shift_function.set_default(static_cast<int8_t>(shifted));
    }

private:
    QX_ParamInt8 _function;
    QX_ParamInt8 _shift_function;
};
