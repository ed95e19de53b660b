#pragma once

#include <array>
#include <span>

#include "core/location/location.h"
#include "core/math/quaternion.h"

/// The two binary streams that the driver asks of the unit. A packet is the sync byte, a header that names the fields,
/// the fields, and a CRC.
namespace vectornav {

inline constexpr uint8_t SYNC = 0xFA;

using Header = std::array<uint8_t, 9>;

struct Position {
    double latitude_deg = 0;
    double longitude_deg = 0;
    double altitude_m = 0;

    Location location() const;
};

struct EulerAngles {
    float yaw_deg = 0;
    float pitch_deg = 0;
    float roll_deg = 0;
};

/// The inertial measurements and the solution, at EAHRS_RATE.
struct MainPacket {
    static constexpr Header HEADER{0x35, 0x03, 0x00, 0x2C, 0x0F, 0x47, 0x01, 0x13, 0x06};
    static constexpr size_t SIZE = 194;

    static MainPacket parse(std::span<const uint8_t> payload);

    /// False when any field is NaN or infinite, or so large that their sum is, or when an inertial reading lies beyond
    /// anything the unit can measure: such values would overflow the inertial sensor's filters.
    bool is_usable() const;

    float pressure_kpa = 0;
    Vector3f field_gauss;
    Vector3f accel; ///< m/s/s.
    Vector3f gyro;  ///< rad/s.
    EulerAngles angles;
    Quaternion attitude;
    EulerAngles angle_uncertainty;
    Position position;
    Vector3f velocity_ms; ///< North, east, down.
    float position_uncertainty_m = 0;
    float velocity_uncertainty_ms = 0;
};

/// The unit's two GNSS receivers and its temperature, at 5 Hz.
struct SecondaryPacket {
    static constexpr Header HEADER{0x4E, 0x02, 0x00, 0x10, 0x00, 0xB8, 0x20, 0x18, 0x20};
    static constexpr size_t SIZE = 120;

    static SecondaryPacket parse(std::span<const uint8_t> payload);

    /// False when any field is NaN or infinite, or so large that their sum is.
    bool is_usable() const;

    uint64_t gps_time_ns = 0;
    float temperature = 0; ///< Degrees Celsius.
    uint8_t satellites = 0;
    uint8_t fix_type = 0;
    Position position;
    Vector3f velocity_ms; ///< North, east, down.
    float vdop = 0;
    float hdop = 0;
    uint8_t second_receiver_fix_type = 0;
};

enum class Match : uint8_t { NO, NOT_YET, YES };

/// Whether `bytes`, which begin with SYNC, begin with an intact packet of this kind.
Match match(std::span<const uint8_t> bytes, const Header& header, size_t size);

/// What follows the header.
std::span<const uint8_t> payload_of(std::span<const uint8_t> packet);

} // namespace vectornav
