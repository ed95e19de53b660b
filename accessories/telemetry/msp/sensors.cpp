#include "accessories/telemetry/msp/sensors.h"

#include "accessories/telemetry/msp/sensor_data.h"
#include "core/bytes/byte_reader.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/rangefinder/rangefinder.h"

namespace MSP {

namespace {

enum SensorCommand : uint16_t {
    RANGEFINDER = 0x1F01,
    GNSS = 0x1F03,
    COMPASS = 0x1F04,
    BAROMETER = 0x1F05,
    AIRSPEED = 0x1F06
};

msp_gps_data_message_t read_fix(ByteReader& in)
{
    const msp_gps_data_message_t fix{.instance = in.u8(),
                                     .gps_week = in.u16_le(),
                                     .time_of_week_ms = in.u32_le(),
                                     .fix_type = in.u8(),
                                     .satellites = in.u8(),
                                     .horizontal_accuracy_cm = in.u16_le(),
                                     .vertical_accuracy_cm = in.u16_le(),
                                     .speed_accuracy_cms = in.u16_le(),
                                     .hdop = in.u16_le(),
                                     .longitude = in.i32_le(),
                                     .latitude = in.i32_le(),
                                     .altitude_cm = in.i32_le(),
                                     .velocity_north_cms = in.i32_le(),
                                     .velocity_east_cms = in.i32_le(),
                                     .velocity_down_cms = in.i32_le(),
                                     .ground_course_cd = in.u16_le(),
                                     .true_yaw_cd = in.u16_le()};
    in.seek(msp_gps_data_message_t::PAYLOAD_SIZE);
    return fix;
}

template <typename Message>
Message read_pressure(ByteReader& in)
{
    return {.instance = in.u8(), .time_ms = in.u32_le(), .pressure_pa = in.f32_le(), .temperature_cdeg = in.i16_le()};
}

} // namespace

void handle_sensor_message(uint16_t command, std::span<const uint8_t> payload)
{
    ByteReader in(payload);
    const auto deliver = [&in](auto* front_end, const auto& message) {
        if (in.ok() && front_end != nullptr) {
            front_end->handle_msp(message);
        }
    };
    switch (command) {
    case RANGEFINDER:
        return deliver(QX::rangefinder(),
                       msp_rangefinder_data_message_t{.quality = in.u8(), .distance_mm = in.i32_le()});
    case GNSS:
        return deliver(QX_GPS::get_singleton(), read_fix(in));
    case COMPASS:
        return deliver(QX::compass(), msp_compass_data_message_t{.instance = in.u8(),
                                                                 .time_ms = in.u32_le(),
                                                                 .field_x_mgauss = in.i16_le(),
                                                                 .field_y_mgauss = in.i16_le(),
                                                                 .field_z_mgauss = in.i16_le()});
    case BAROMETER:
        return deliver(QX_Baro::get_singleton(), read_pressure<msp_baro_data_message_t>(in));
    case AIRSPEED:
        return deliver(QX::airspeed(), read_pressure<msp_airspeed_data_message_t>(in));
    }
}

} // namespace MSP
