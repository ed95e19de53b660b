#pragma once

#include <cstdint>

/// The control modes, by the numbers that ground stations and logs use.
enum class control_mode_t : uint8_t {
    STABILIZE = 0,     ///< holds attitude and heading
    ACRO = 1,          ///< the sticks command rotation rates
    ALT_HOLD = 2,      ///< holds depth as well
    AUTO = 3,          ///< runs the stored mission
    GUIDED = 4,        ///< follows targets from the ground station
    CIRCLE = 7,        ///< orbits a point
    SURFACE = 9,       ///< comes up, then holds depth
    POSHOLD = 16,      ///< holds position, depth and heading
    MANUAL = 19,       ///< the sticks go straight to the mixer
    MOTOR_DETECT = 20, ///< finds the thrusters that are wired backwards
};

/// Why the mode changed, as the log records it.
enum class ModeReason : uint8_t {
    UNKNOWN = 0,
    JOYSTICK = 1,
    GCS_COMMAND = 2,
    BATTERY_FAILSAFE = 4,
    GCS_FAILSAFE = 5,
    MISSION_END = 8,
    TERRAIN_FAILSAFE = 11,
    SURFACE_REACHED = 27,
    BAD_DEPTH = 28,
    LEAK_FAILSAFE = 29,
    SCRIPTING = 32,
    FRSKY_COMMAND = 42,
};
