#include "accessories/telemetry/frsky/sport.h"

#include "accessories/telemetry/readings.h"
#include "core/bytes/byte_writer.h"
#include "gcs/gcs.h"
#include "platform/hal/uart_driver.h"

#include <algorithm>
#include <bit>
#include <utility>

using telemetry::nearest;

namespace {

constexpr uint32_t MAX_BYTES_PER_PASS = 1024;
constexpr uint32_t MIN_TX_SPACE = 19;

/// As polled, with their parity bits.
enum Sensor : uint8_t { VARIO = 0x00, FAS = 0x22, GPS = 0x83, DIY = 0xC6, RPM = 0xE4 };

enum AppId : uint16_t {
    ALTITUDE_CM = 0x010F,
    CLIMB_RATE_CMS = 0x011F,
    CURRENT_DA = 0x020F,
    VOLTAGE_CV = 0x021F,
    MODE = 0x040F,
    GNSS_STATUS = 0x041F,
    FIRST_RPM = 0x050E,
    REMAINING_PCT = 0x060F,
    GNSS_ALTITUDE_CM = 0x082F,
    SPEED_MMS = 0x083F,
    HEADING_CD = 0x084F,
};

/// The turn that is due, which then passes to the next of `count`.
uint8_t take_turn(uint8_t& turn, uint8_t count)
{
    const uint8_t due = turn % count;
    turn = due + 1;
    return due;
}

} // namespace

QX_Frsky_SPort::QX_Frsky_SPort(QX_HAL::UARTDriver* port) : QX_Frsky_Backend(port)
{
    _singleton = this;
}

QX_Frsky_SPort::~QX_Frsky_SPort()
{
    _singleton = nullptr;
}

uint32_t QX_Frsky_SPort::bytes_to_read() const
{
    return _port->txspace() < MIN_TX_SPACE ? 0 : std::min(_port->available(), MAX_BYTES_PER_PASS);
}

void QX_Frsky_SPort::send()
{
    const uint32_t count = bytes_to_read();
    if (count == 0) {
        if (std::exchange(_nav_alt_stale, false)) {
            calc_nav_alt();
        }
        if (std::exchange(_position_stale, false)) {
            calc_gps_position();
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        const auto byte = uint8_t(_port->read());
        if (std::exchange(_start_seen, false)) {
            answer_poll(byte);
        } else {
            _start_seen = byte == sport::START;
        }
    }
}

void QX_Frsky_SPort::calc_nav_alt()
{
    _climb_rate_cms = saturate_cast<int32_t>(telemetry::climb_rate_ms() * 100);
    _nav_altitude_cm = telemetry::position().above_home_cm();
}

void QX_Frsky_SPort::calc_gps_position()
{
    const std::optional<Location> location = telemetry::position().location;
    _gnss_altitude_cm = location ? location->alt : 0;
    _ground_speed_cms = location ? saturate_cast<int32_t>(telemetry::ground_speed_ms() * 100) : 0;
    _heading_deg = telemetry::attitude().yaw_cd / 100 % 360;
}

void QX_Frsky_SPort::answer_poll(uint8_t sensor)
{
    switch (sensor) {
    case VARIO:
        return answer_vario();
    case FAS:
        return answer_battery();
    case GPS:
        return answer_gnss();
    case DIY:
        return answer_status();
    case RPM:
        return answer_rpm();
    default:
        if (const std::optional<sport_packet_t> packet = take_pushed_packet(sensor)) {
            send_sport_frame(packet->frame, packet->appid, packet->data);
        }
    }
}

void QX_Frsky_SPort::answer_vario()
{
    if (take_turn(_vario_turn, 2) == 0) {
        send_value(ALTITUDE_CM, _nav_altitude_cm);
    } else {
        send_value(CLIMB_RATE_CMS, _climb_rate_cms);
        _nav_alt_stale = true;
    }
}

void QX_Frsky_SPort::answer_battery()
{
    const telemetry::Battery battery = telemetry::battery();
    switch (take_turn(_battery_turn, 3)) {
    case 0:
        return send_value(REMAINING_PCT, battery.remaining_pct);
    case 1:
        return send_value(VOLTAGE_CV, nearest<int32_t>(battery.volts * 100));
    default:
        return send_value(CURRENT_DA, nearest<int32_t>(battery.amps * 10));
    }
}

void QX_Frsky_SPort::answer_gnss()
{
    switch (take_turn(_gnss_turn, 5)) {
    case 0:
    case 1:
        return send_sport_frame(sport_packet_t::DATA, COORDINATE_APPID, next_coordinate_word());
    case 2:
        return send_value(SPEED_MMS, saturate_cast<int32_t>(int64_t{_ground_speed_cms} * 10));
    case 3:
        return send_value(GNSS_ALTITUDE_CM, _gnss_altitude_cm);
    default:
        send_value(HEADING_CD, _heading_deg * 100);
        _position_stale = true;
    }
}

void QX_Frsky_SPort::answer_status()
{
    if (take_turn(_status_turn, 2) == 0) {
        send_value(GNSS_STATUS, gnss_status_number());
    } else {
        send_value(MODE, int32_t(gcs().custom_mode()));
    }
}

void QX_Frsky_SPort::answer_rpm()
{
    const uint8_t count = telemetry::rpm_sensor_count();
    if (count == 0) {
        return;
    }
    const uint8_t instance = take_turn(_rpm_turn, count);
    if (const std::optional<float> rpm = telemetry::rpm(instance)) {
        send_value(FIRST_RPM + instance, nearest<int32_t>(*rpm));
    }
}

uint32_t QX_Frsky_SPort::next_coordinate_word()
{
    constexpr uint32_t IS_NEGATIVE = 1U << 30;
    constexpr uint32_t IS_LONGITUDE = 1U << 31;

    const bool is_latitude = std::exchange(_latitude_is_next, !_latitude_is_next);
    const Location location = QX::gps().location(0);
    const int32_t coordinate = is_latitude ? location.lat : location.lng;
    const auto ten_thousandth_minutes = uint32_t(std::abs(coordinate / 100) * 6);
    return ten_thousandth_minutes | (coordinate < 0 ? IS_NEGATIVE : 0) | (is_latitude ? 0 : IS_LONGITUDE);
}

void QX_Frsky_SPort::send_value(uint16_t appid, int32_t value)
{
    send_sport_frame(sport_packet_t::DATA, appid, uint32_t(value));
}

void QX_Frsky_SPort::send_sport_frame(uint8_t frame, uint16_t appid, uint32_t data)
{
    uint8_t plain[8];
    ByteWriter fields(plain);
    fields.u8(frame);
    fields.u16_le(appid);
    fields.u32_le(data);
    uint8_t sum = 0;
    for (const uint8_t byte : fields.written()) {
        sum = sport::add_with_carry(sum, byte);
    }
    fields.u8(0xFF - sum);

    uint8_t stuffed[2 * sizeof plain];
    ByteWriter out(stuffed);
    for (const uint8_t byte : plain) {
        const bool is_special = byte == sport::START || byte == sport::ESCAPE;
        if (is_special) {
            out.u8(sport::ESCAPE);
        }
        out.u8(is_special ? byte ^ sport::ESCAPE_FLIP : byte);
    }
    _port->write(stuffed, out.size());
}

bool QX_Frsky_SPort::sport_telemetry_push(uint8_t sensor, uint8_t frame, uint16_t appid, int32_t data)
{
    WITH_SEMAPHORE(_push_semaphore);
    if (_pushed) {
        return false;
    }
    _pushed = {sensor, frame, appid, uint32_t(data)};
    return true;
}

bool QX_Frsky_SPort::has_pushed_packet()
{
    WITH_SEMAPHORE(_push_semaphore);
    return _pushed.has_value();
}

std::optional<sport_packet_t> QX_Frsky_SPort::take_pushed_packet(std::optional<uint8_t> sensor)
{
    WITH_SEMAPHORE(_push_semaphore);
    if (_pushed && sensor && _pushed->sensor != *sensor) {
        return std::nullopt;
    }
    return std::exchange(_pushed, std::nullopt);
}

uint8_t QX_Frsky_SPort::calc_sensor_id(uint8_t id)
{
    const auto parity = [id](unsigned mask) { return std::popcount(id & mask) & 1; };
    return uint8_t(id + (parity(0b00111) << 5) + (parity(0b11100) << 6) + (parity(0b10101) << 7));
}

uint16_t QX_Frsky_SPort::prep_number(int32_t number, uint8_t digits, uint8_t power)
{
    if (digits < 2 || digits > 3 || power < 1 || power > 2) {
        return 0;
    }
    const unsigned mantissa_bits = digits == 2 ? 7 : 10;
    const uint32_t first_too_long = digits == 2 ? 100 : 1000;
    const uint32_t highest_exponent = (1U << power) - 1;
    const uint32_t size = number < 0 ? 0U - uint32_t(number) : uint32_t(number);

    uint32_t exponent = 0;
    uint32_t scale = 1;
    for (; exponent < highest_exponent && size >= first_too_long * scale; exponent++) {
        scale *= 10;
    }
    const uint32_t mantissa = std::min((size + scale / 2) / scale, (1U << mantissa_bits) - 1);
    const uint32_t sign = number < 0 ? 1U << mantissa_bits : 0;
    return uint16_t((sign | mantissa) << power | exponent);
}
