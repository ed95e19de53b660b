#pragma once

#include <cstdint>

/// The MSP2 sensor messages, as the "MSP" thread hands them to the sensor front ends. Members are in the order and of
/// the width that they have in the payload, which is little-endian and has no padding.
namespace MSP {

/// Command 0x1F01.
struct msp_rangefinder_data_message_t {
    uint8_t quality = 0;
    int32_t distance_mm = 0;
};

/// Command 0x1F02.
struct msp_opflow_data_message_t {
    uint8_t quality = 0;
    int32_t motion_x = 0;
    int32_t motion_y = 0;
};

/// Command 0x1F03.
struct msp_gps_data_message_t {
    /// The payload ends with seven bytes of calendar time, which nothing reads.
    static constexpr uint16_t PAYLOAD_SIZE = 52;
    static constexpr uint16_t NO_YAW = 65535;

    uint8_t instance = 0;
    uint16_t gps_week = 0;
    uint32_t time_of_week_ms = 0;
    uint8_t fix_type = 0; ///< Numbered as GPS_FixStatus.
    uint8_t satellites = 0;
    uint16_t horizontal_accuracy_cm = 0;
    uint16_t vertical_accuracy_cm = 0;
    uint16_t speed_accuracy_cms = 0;
    uint16_t hdop = 0;       ///< Hundredths.
    int32_t longitude = 0;   ///< 1e-7 degrees.
    int32_t latitude = 0;    ///< 1e-7 degrees.
    int32_t altitude_cm = 0; ///< Above mean sea level.
    int32_t velocity_north_cms = 0;
    int32_t velocity_east_cms = 0;
    int32_t velocity_down_cms = 0;
    uint16_t ground_course_cd = 0;
    uint16_t true_yaw_cd = NO_YAW;
};

/// Command 0x1F04.
struct msp_compass_data_message_t {
    uint8_t instance = 0;
    uint32_t time_ms = 0;
    int16_t field_x_mgauss = 0;
    int16_t field_y_mgauss = 0;
    int16_t field_z_mgauss = 0;
};

/// Command 0x1F05.
struct msp_baro_data_message_t {
    uint8_t instance = 0;
    uint32_t time_ms = 0;
    float pressure_pa = 0;
    int16_t temperature_cdeg = 0; ///< Hundredths of a degree Celsius.
};

/// Command 0x1F06.
struct msp_airspeed_data_message_t {
    static constexpr int16_t NO_TEMPERATURE = INT16_MIN;

    uint8_t instance = 0;
    uint32_t time_ms = 0;
    float pressure_pa = 0;                     ///< Differential.
    int16_t temperature_cdeg = NO_TEMPERATURE; ///< Hundredths of a degree Celsius.
};

} // namespace MSP
