#pragma once

#include <cstdint>

/// How a board or sensor is mounted, as 3-2-1 Euler angles in degrees. The values are stored in parameters, which is
/// why two of the rotations keep a second number.
enum class Rotation : uint8_t {
    NONE = 0,
    YAW_45 = 1,
    YAW_90 = 2,
    YAW_135 = 3,
    YAW_180 = 4,
    YAW_225 = 5,
    YAW_270 = 6,
    YAW_315 = 7,
    ROLL_180 = 8,
    ROLL_180_YAW_45 = 9,
    ROLL_180_YAW_90 = 10,
    ROLL_180_YAW_135 = 11,
    PITCH_180 = 12,
    ROLL_180_YAW_225 = 13,
    ROLL_180_YAW_270 = 14,
    ROLL_180_YAW_315 = 15,
    ROLL_90 = 16,
    ROLL_90_YAW_45 = 17,
    ROLL_90_YAW_90 = 18,
    ROLL_90_YAW_135 = 19,
    ROLL_270 = 20,
    ROLL_270_YAW_45 = 21,
    ROLL_270_YAW_90 = 22,
    ROLL_270_YAW_135 = 23,
    PITCH_90 = 24,
    PITCH_270 = 25,
    PITCH_180_YAW_90 = 26,  ///< the same as ROLL_180_YAW_270
    PITCH_180_YAW_270 = 27, ///< the same as ROLL_180_YAW_90
    ROLL_90_PITCH_90 = 28,
    ROLL_180_PITCH_90 = 29,
    ROLL_270_PITCH_90 = 30,
    ROLL_270_YAW_180 = 31,
    ROLL_90_YAW_180 = 32,
    ROLL_90_PITCH_270 = 33,
    ROLL_180_PITCH_270 = 34,
    ROLL_270_PITCH_270 = 35,
    ROLL_270_YAW_270 = 36,
    ROLL_90_YAW_270 = 37,
    ROLL_90_PITCH_68_YAW_293 = 38,
    PITCH_315 = 39,
    ROLL_90_PITCH_315 = 40,
    PITCH_7 = 41,
    CUSTOM = 100, ///< given by a matrix that the user of the orientation holds
};

/// The fixed orientations are the values below this.
inline constexpr uint8_t NUM_ROTATIONS = 42;

/// True for a value that names an orientation: a fixed one or the custom one.
constexpr bool is_listed_rotation(float value)
{
    return (value >= 0 && value < NUM_ROTATIONS && value == float(int(value))) || value == float(Rotation::CUSTOM);
}

/// The orientation a stored value names, or none where it names no orientation, so that an unknown one turns nothing.
constexpr Rotation listed_rotation_or_none(float value)
{
    return is_listed_rotation(value) ? Rotation(uint8_t(value)) : Rotation::NONE;
}

/// True if the two turn every vector alike.
bool rotation_equal(Rotation first, Rotation second);
