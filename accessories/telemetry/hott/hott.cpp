#include "accessories/telemetry/hott/hott.h"

#include "accessories/notify/flags.h"
#include "accessories/telemetry/readings.h"
#include "control/mission/mission.h"
#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"
#include "core/nmea/degrees_minutes.h"
#include "core/serial_manager/serial_manager.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "sensors/inertial/baro/baro.h"
#include "vehicle/actuators/payloads.h"

#include <algorithm>
#include <cstring>

using telemetry::nearest;

namespace {

constexpr uint8_t BINARY_POLL = 0x80;
enum Sensor : uint8_t { VARIO = 0x89, GPS = 0x8A, ELECTRIC_AIR = 0x8E };

constexpr size_t PACKET_SIZE = 44;
constexpr uint8_t PACKET_START = 0x7C;
constexpr uint8_t PACKET_END = 0x7D;
constexpr uint8_t SENSOR_VERSION = 0x01;

constexpr uint16_t POLL_INTERVAL_US = 1500;
constexpr uint16_t TURNAROUND_US = 4000;
constexpr uint16_t BYTE_SPACING_US = 1200;
constexpr uint16_t RETRY_US = 100;

constexpr float KMH_PER_MS = 3.6f;

// The fields have no sign, so each is sent with an offset.

uint16_t altitude_field(float altitude_m)
{
    return nearest<uint16_t>(altitude_m + 500);
}

/// Centimetres gained in so many seconds.
uint16_t climb_field(float climb_ms, float seconds)
{
    return nearest<uint16_t>(climb_ms * seconds * 100 + 30000);
}

/// Metres gained in three seconds.
uint8_t coarse_climb_field(float climb_ms)
{
    return nearest<uint8_t>(climb_ms * 3 + 120);
}

uint8_t temperature_field(float temperature_c)
{
    return nearest<uint8_t>(temperature_c + 20);
}

uint8_t fix_character(GPS_FixStatus status)
{
    constexpr char BY_STATUS[] = " -23456";
    return status <= GPS_OK_FIX_3D_RTK_FIXED ? uint8_t(BY_STATUS[status]) : '?';
}

Vector3f velocity_ms()
{
    return telemetry::velocity_ms().value_or(Vector3f());
}

/// Leaves the bytes up to `offset` zero.
ByteWriter& at(ByteWriter& out, size_t offset)
{
    out.fill(0, offset - out.size());
    return out;
}

void write_coordinate(ByteWriter& out, int32_t coordinate)
{
    const DegreesMinutes angle = DegreesMinutes::rounded(coordinate, 10000);
    out.u8(coordinate < 0);
    out.u16_le(angle.ddmm());
    out.u16_le(uint16_t(angle.fraction));
}

void write_gps(ByteWriter& out)
{
    const QX_GPS::GPS_State fix = telemetry::gnss_fix();
    const Vector2f from_home_m = telemetry::offset_from_home_m();
    const Vector3f velocity = velocity_ms();
    const CalendarTime utc = telemetry::utc().value_or(CalendarTime());

    at(out, 6).u8(nearest<uint8_t>(fix.ground_course / 2));
    out.u16_le(nearest<uint16_t>(fix.ground_speed * KMH_PER_MS));
    write_coordinate(out, fix.location.lat);
    write_coordinate(out, fix.location.lng);
    out.u16_le(saturate_cast<uint16_t>(from_home_m.length()));
    out.u16_le(altitude_field(telemetry::altitude_above_home_m()));
    out.u16_le(climb_field(-velocity.z, 1));
    out.u8(coarse_climb_field(-velocity.z));
    out.u8(fix.num_sats);
    out.u8(fix_character(fix.status));
    out.u8(nearest<uint8_t>(wrap_360(degrees(std::atan2(from_home_m.y, from_home_m.x))) / 2));
    out.i16_le(nearest<int16_t>(velocity.x * 1000));
    out.u8(fix.have_speed_accuracy ? nearest<uint8_t>(fix.speed_accuracy * 100) : 0);
    out.u8(utc.hour);
    out.u8(utc.minute);
    out.u8(utc.second);
    at(out, 36).i16_le(nearest<int16_t>(velocity.y * 1000));
    out.u8(fix.have_horizontal_accuracy ? nearest<uint8_t>(fix.horizontal_accuracy * 100) : 0);
    at(out, 41).u8(fix_character(fix.status));
    out.u8(SENSOR_VERSION);
}

void write_electric_air(ByteWriter& out)
{
    const telemetry::Battery battery = telemetry::battery(0);
    const QX_Baro& baro = QX::baro();
    const float climb_ms = -velocity_ms().z;
    const uint32_t flight_time_s = QX::stats() != nullptr ? QX::stats()->get_flight_time_s() : 0;

    at(out, 20).u16_le(nearest<uint16_t>(battery.volts * 10));
    out.u16_le(nearest<uint16_t>(telemetry::battery(1).volts * 10));
    out.u8(temperature_field(baro.get_temperature(0)));
    out.u8(baro.healthy(1) ? temperature_field(baro.get_temperature(1)) : 0);
    out.u16_le(altitude_field(telemetry::altitude_above_home_m()));
    out.u16_le(nearest<uint16_t>(battery.amps * 10));
    out.u16_le(nearest<uint16_t>(battery.volts * 10));
    out.u16_le(saturate_cast<uint16_t>(battery.consumed_mah / 10));
    out.u16_le(climb_field(climb_ms, 1));
    out.u8(coarse_climb_field(climb_ms));
    out.u16_le(saturate_cast<uint16_t>(telemetry::rpm(0).value_or(0) / 10));
    out.u8(saturate_cast<uint8_t>(flight_time_s / 60));
    out.u8(uint8_t(flight_time_s % 60));
    out.u16_le(nearest<uint16_t>(telemetry::speed_ms() * KMH_PER_MS));
}

unsigned current_waypoint(const QX_Mission& mission)
{
    const telemetry::MainLoopLock for_mission;
    const uint16_t index = mission.get_current_nav_index();
    return index == QX_Mission::NO_INDEX ? 0 : index;
}

/// The vario's three lines of seven characters: the mode, the armed state, and what matters in that state.
void write_text_lines(ByteWriter& out)
{
    constexpr size_t LINE_LENGTH = 7;
    constexpr size_t MODE_LENGTH = 5;

    const char* const mode = QX::notify() != nullptr ? QX::notify()->flight_mode_text() : "";
    const bool armed = hal.util->get_soft_armed();
    char detail[LINE_LENGTH + 1] = {};
    if (!armed) {
        std::strcpy(detail, QX_Notify::flags.prearm_passed ? "CK:PASS" : "CK:FAIL");
    } else if (std::strcmp(mode, "AUTO") == 0 && QX::mission() != nullptr) {
        QX_HAL::Util::snprintf(detail, sizeof detail, "WP %3u", current_waypoint(*QX::mission()));
    }
    out.text(mode, MODE_LENGTH);
    out.fill(0, LINE_LENGTH - MODE_LENGTH);
    out.text(armed ? "ARMED" : "DISARM", LINE_LENGTH);
    out.text(detail, LINE_LENGTH);
}

} // namespace

void QX_Hott_Telem::init()
{
    _port = QX::serialmanager().find_serial(QX_SerialManager::SerialProtocol_Hott, 0);
    if (_port != nullptr && !hal.scheduler->thread_create(Functor<void>::bind<&QX_Hott_Telem::loop>(this), "Hott", 1024,
                                                          QX_HAL::Scheduler::PRIORITY_BOOST, 1)) {
        hal.console->printf("Failed to create Hott thread\n");
    }
}

void QX_Hott_Telem::loop()
{
    constexpr uint32_t POLL_SIZE = 2;

    _port->begin(19200, 10, 10);
    _port->set_unbuffered_writes(true);
    _port->set_blocking_writes(true);
    for (;;) {
        hal.scheduler->delay_microseconds(POLL_INTERVAL_US);
        const uint32_t waiting = _port->available();
        if (waiting > POLL_SIZE) {
            _port->discard_input(); // another sensor is answering
        } else if (waiting == POLL_SIZE) {
            const int16_t kind = _port->read();
            const int16_t sensor = _port->read();
            if (kind == BINARY_POLL) {
                answer_poll(uint8_t(sensor));
            }
        }
    }
}

void QX_Hott_Telem::answer_poll(uint8_t sensor)
{
    uint8_t packet[PACKET_SIZE];
    ByteWriter out(packet);
    out.u8(PACKET_START);
    out.u8(sensor);
    at(out, 3).u8(uint8_t(sensor << 4)); // the sensor's id in text mode
    switch (sensor) {
    case GPS:
        write_gps(out);
        break;
    case ELECTRIC_AIR:
        write_electric_air(out);
        break;
    case VARIO:
        write_vario(out);
        break;
    default:
        return;
    }
    out.u8(PACKET_END);
    send_packet(out.written());
}

void QX_Hott_Telem::write_vario(ByteWriter& out)
{
    const float altitude_m = telemetry::altitude_above_home_m();
    const float climb_ms = -velocity_ms().z;
    _lowest_altitude_m = std::min(_lowest_altitude_m, altitude_m);
    _highest_altitude_m = std::max(_highest_altitude_m, altitude_m);

    at(out, 5).u16_le(altitude_field(altitude_m));
    out.u16_le(altitude_field(_highest_altitude_m));
    out.u16_le(altitude_field(_lowest_altitude_m));
    out.u16_le(climb_field(climb_ms, 1));
    out.u16_le(climb_field(climb_ms, 3));
    out.u16_le(climb_field(climb_ms, 10));
    write_text_lines(out);
    at(out, 41).u8(uint8_t(telemetry::attitude().yaw_cd / 200));
    out.u8(SENSOR_VERSION);
}

void QX_Hott_Telem::send_packet(std::span<const uint8_t> packet)
{
    const auto send_byte = [this](uint8_t byte) {
        while (_port->write(byte) == 0) {
            hal.scheduler->delay_microseconds(RETRY_US);
        }
        hal.scheduler->delay_microseconds(BYTE_SPACING_US);
    };
    hal.scheduler->delay_microseconds(TURNAROUND_US);
    for (const uint8_t byte : packet) {
        send_byte(byte);
    }
    send_byte(uint8_t(sum_of_bytes(packet)));

    // On one wire, all that was sent comes back.
    hal.scheduler->delay_microseconds(BYTE_SPACING_US);
    while (_port->read() >= 0) {
        hal.scheduler->delay_microseconds(RETRY_US);
    }
}
