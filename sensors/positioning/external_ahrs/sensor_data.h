#pragma once

#include <cstdint>

#include "core/math/vector3.h"

/// What an external navigation unit measures, as its reader thread hands it to the sensor front ends. QX_ExternalAHRS
/// offers the records under its own name too; they live here so that a front end need not know that class.
namespace ExternalAHRS {

struct baro_data_message_t {
    uint8_t instance = 0;
    float pressure_pa = 0;
    float temperature = 0; ///< Degrees Celsius.
};

struct mag_data_message_t {
    Vector3f field; ///< Milligauss.
};

struct ins_data_message_t {
    Vector3f accel;        ///< m/s/s.
    Vector3f gyro;         ///< rad/s.
    float temperature = 0; ///< Degrees Celsius.
};

struct gps_data_message_t {
    uint16_t gps_week = 0;
    uint32_t time_of_week_ms = 0;
    uint8_t fix_type = 0; ///< Numbered as GPS_FixStatus.
    uint8_t satellites = 0;
    float horizontal_accuracy_m = 0;
    float vertical_accuracy_m = 0;
    float speed_accuracy_mps = 0;
    float hdop = 0;          ///< The plain dilution, not hundredths.
    float vdop = 0;          ///< The plain dilution, not hundredths.
    int32_t longitude = 0;   ///< 1e-7 degrees.
    int32_t latitude = 0;    ///< 1e-7 degrees.
    int32_t altitude_cm = 0; ///< Above mean sea level.
    Vector3f velocity;       ///< North, east, down, m/s.
};

} // namespace ExternalAHRS
