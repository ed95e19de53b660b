#include "accessories/telemetry/frsky/words.h"

#include "accessories/notify/flags.h"
#include "accessories/telemetry/frsky/sport.h"
#include "accessories/telemetry/readings.h"
#include "control/fence/fence.h"
#include "control/terrain/terrain.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/rangefinder/rangefinder.h"

#include <algorithm>

using telemetry::nearest;

namespace {

/// Puts a value in the bits from `first` to `last`, and keeps it out of the neighbouring fields.
constexpr uint32_t bits(unsigned first, unsigned last, uint32_t value)
{
    return (value & (UINT32_MAX >> (31 - (last - first)))) << first;
}

constexpr uint32_t bit(unsigned number, bool value)
{
    return bits(number, number, value);
}

uint32_t packed(float value, uint8_t digits, uint8_t power)
{
    return QX_Frsky_SPort::prep_number(nearest<int32_t>(value), digits, power);
}

uint32_t fifths_of_degree(int32_t angle_cd)
{
    return uint32_t(angle_cd + 10) / 20;
}

/// Six bits of size, 63 for full throttle, and a sign bit.
uint32_t throttle_field()
{
    const auto links = gcs().links();
    const int16_t percent = links.empty() ? int16_t{0} : links.front()->vfr_hud_throttle();
    return uint32_t(std::min(std::abs(percent) * 63 / 100, 63)) | bit(6, percent < 0);
}

uint32_t imu_temperature_field()
{
    constexpr uint8_t LOWEST_C = 19;
    constexpr uint8_t HIGHEST_C = 82;
    const QX_InertialSensor* const ins = QX_InertialSensor::get_singleton();
    const auto temperature_c = nearest<uint8_t>(ins != nullptr ? ins->get_temperature(0) : 0);
    return std::clamp(temperature_c, LOWEST_C, HIGHEST_C) - LOWEST_C;
}

} // namespace

namespace passthrough_words {

uint32_t attitude_and_range()
{
    const telemetry::Attitude attitude = telemetry::attitude();
    const RangeFinder* const rangefinder = QX::rangefinder();
    const uint16_t range_cm = rangefinder != nullptr ? rangefinder->distance_cm_orient(Rotation::PITCH_270) : 0;
    return bits(0, 10, fifths_of_degree(attitude.roll_cd + 18000)) |
           bits(11, 20, fifths_of_degree(attitude.pitch_cd + 9000)) | bits(21, 31, packed(range_cm, 3, 1));
}

uint32_t velocity_and_yaw()
{
    return bits(0, 8, packed(telemetry::climb_rate_ms() * 10, 2, 1)) |
           bits(9, 16, packed(telemetry::speed_ms() * 10, 2, 1)) |
           bits(17, 27, fifths_of_degree(telemetry::attitude().yaw_cd));
}

uint32_t vehicle_status()
{
    const telemetry::MainLoopLock for_fence_and_throttle;
    const NotifyFlags& flags = QX_Notify::flags;
    const JQ_Fence* const fence = QX::fence();
    return bits(0, 4, gcs().custom_mode() + 1) | bit(5, gcs().simple_input_active()) |
           bit(6, gcs().supersimple_input_active()) | bit(7, flags.in_motion) | bit(8, flags.armed) |
           bit(9, flags.battery_failsafe) | bit(10, flags.ekf_bad) |
           bit(12, flags.battery_failsafe || flags.ekf_failsafe || flags.gcs_failsafe || flags.radio_failsafe) |
           bit(13, fence != nullptr && fence->enabled() && fence->present()) |
           bit(14, fence != nullptr && fence->get_breaches() != 0) | bits(19, 25, throttle_field()) |
           bits(26, 31, imu_temperature_field());
}

uint32_t gnss_status()
{
    const QX_GPS::GPS_State fix = telemetry::gnss_fix();
    const uint32_t basic_status = std::min(fix.status, GPS_OK_FIX_3D);
    return bits(0, 3, std::min<uint8_t>(fix.num_sats, 15)) | bits(4, 5, basic_status) |
           bits(6, 13, packed(fix.hdop / 10.0f, 2, 1)) | bits(14, 15, fix.status - basic_status) |
           bits(22, 31, packed(float(fix.location.alt) / 10, 2, 2));
}

uint32_t battery(uint8_t instance)
{
    const telemetry::Battery battery = telemetry::battery(instance);
    return bits(0, 8, nearest<uint32_t>(battery.volts * 10)) | bits(9, 16, packed(battery.amps * 10, 2, 1)) |
           bits(17, 31, std::min<uint32_t>(nearest<uint32_t>(battery.consumed_mah), 0x7FFF));
}

uint32_t home()
{
    constexpr float STEPS_PER_CD = 0.00333f; // three degrees a step
    const telemetry::Position position = telemetry::position();
    uint32_t word = bits(12, 24, packed(float(position.above_home_cm()) / 10, 3, 2));
    if (position.location && (position.home.lat != 0 || position.home.lng != 0)) {
        word |= bits(0, 11, packed(float(position.location->get_distance(position.home)), 3, 2)) |
                bits(25, 31, nearest<uint32_t>(float(position.location->get_bearing_to(position.home)) * STEPS_PER_CD));
    }
    return word;
}

uint32_t rpm()
{
    const auto tens = [](uint8_t instance) {
        return uint16_t(nearest<int16_t>(telemetry::rpm(instance).value_or(0) / 10));
    };
    return bits(0, 15, tens(0)) | bits(16, 31, tens(1));
}

uint32_t terrain()
{
    const telemetry::MainLoopLock for_terrain;
    QX_Terrain* const terrain = QX::terrain();
    if (terrain == nullptr || !terrain->enabled()) {
        return 0;
    }
    float height_m = 0;
    const bool has_data = terrain->height_above_terrain(height_m, false);
    const bool is_known = has_data || terrain->height_above_terrain(height_m, true);
    return bits(0, 12, is_known ? packed(height_m * 10, 3, 2) : 0) | bit(13, !has_data);
}

} // namespace passthrough_words
