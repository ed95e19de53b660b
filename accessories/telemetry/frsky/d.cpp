/*
 * Streams the vehicle's state as 16-bit items without waiting to be asked. Each call of `send`
 * checks two independent timers, one for the status items and one for heading and position. Values
 * that need more than one item are split by `send_coordinate` and `send_hundredths`, and
 * everything ends in `send_item`, which frames and escapes one item and writes it to the port.
 */
#include "accessories/telemetry/frsky/d.h"

#include "accessories/telemetry/readings.h"
#include "core/bytes/byte_writer.h"
#include "core/nmea/degrees_minutes.h"
#include "gcs/gcs.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

using telemetry::nearest;

enum class QX_Frsky_D::Item : uint8_t {
    GNSS_ALTITUDE_M = 0x01,
    MODE = 0x02,
    REMAINING_PCT = 0x04,
    GNSS_STATUS = 0x05,
    GNSS_ALTITUDE_FRACTION = 0x09,
    ALTITUDE_M = 0x10,
    SPEED_MS = 0x11,
    LONGITUDE_DDMM = 0x12,
    LATITUDE_DDMM = 0x13,
    HEADING_DEG = 0x14,
    SPEED_FRACTION = 0x19,
    LONGITUDE_FRACTION = 0x1A,
    LATITUDE_FRACTION = 0x1B,
    ALTITUDE_FRACTION = 0x21,
    EAST_OR_WEST = 0x22,
    NORTH_OR_SOUTH = 0x23,
    CURRENT_DA = 0x28,
    VOLTAGE_DV = 0x39,
};

namespace {

constexpr uint32_t STATUS_PERIOD_MS = 200;
constexpr uint32_t POSITION_PERIOD_MS = 1000;

constexpr uint8_t START = 0x5E;
constexpr uint8_t ESCAPE = 0x5D;
constexpr uint8_t ESCAPE_FLIP = 0x60;

} // namespace

void QX_Frsky_D::send()
{
    const uint32_t now_ms = QX_HAL::millis();
    // The unsigned difference stays right when the millisecond counter wraps round to zero.
    if (now_ms - _last_status_ms >= STATUS_PERIOD_MS) {
        _last_status_ms = now_ms;
        send_status();
    }
    if (now_ms - _last_position_ms >= POSITION_PERIOD_MS) {
        _last_position_ms = now_ms;
        send_heading_and_position();
    }
}

void QX_Frsky_D::send_status()
{
    const telemetry::Battery battery = telemetry::battery();
    send_item(Item::GNSS_STATUS, gnss_status_number());
    send_item(Item::MODE, uint16_t(gcs().custom_mode()));
    send_item(Item::REMAINING_PCT, battery.remaining_pct);
    send_item(Item::VOLTAGE_DV, nearest<uint16_t>(battery.volts * 10));
    send_item(Item::CURRENT_DA, nearest<uint16_t>(battery.amps * 10));
    send_hundredths(Item::ALTITUDE_M, Item::ALTITUDE_FRACTION, telemetry::position().above_home_cm());
}

void QX_Frsky_D::send_heading_and_position()
{
    // Centidegrees become whole degrees, and the remainder brings a full turn back to zero: 36000
    // gives 0, not 360.
    send_item(Item::HEADING_DEG, uint16_t(telemetry::attitude().yaw_cd / 100 % 360));
    // Heading does not depend on the fix, so it has already gone out; the rest is left out until
    // the fix is three-dimensional.
    if (telemetry::gnss_fix().status < GPS_OK_FIX_3D) {
        return;
    }
    const std::optional<Location> known = telemetry::position().location;
    const Location location = known.value_or(Location());
    send_coordinate(Item::LATITUDE_DDMM, Item::LATITUDE_FRACTION, location.lat);
    // With no known position the hemisphere is sent as 0, neither letter, so that the
    // place-holding coordinate is not marked as north or south.
    send_item(Item::NORTH_OR_SOUTH, !known ? 0 : location.lat < 0 ? 'S' : 'N');
    send_coordinate(Item::LONGITUDE_DDMM, Item::LONGITUDE_FRACTION, location.lng);
    send_item(Item::EAST_OR_WEST, location.lng < 0 ? 'W' : 'E');
    const float speed_ms = known ? telemetry::ground_speed_ms() : 0;
    send_hundredths(Item::SPEED_MS, Item::SPEED_FRACTION, saturate_cast<int32_t>(speed_ms * 100));
    send_hundredths(Item::GNSS_ALTITUDE_M, Item::GNSS_ALTITUDE_FRACTION, location.alt);
}

void QX_Frsky_D::send_coordinate(Item ddmm, Item fraction, int32_t coordinate)
{
    const DegreesMinutes angle = DegreesMinutes::truncated(coordinate, 10000);
    send_item(ddmm, angle.ddmm());
    send_item(fraction, uint16_t(angle.fraction));
}

void QX_Frsky_D::send_hundredths(Item whole, Item fraction, int32_t hundredths)
{
    // The whole part is in two's complement, but the fraction has no sign, so below zero it cannot be told.
    send_item(whole, uint16_t(hundredths / 100));
    // 1234 goes out as 12 and 34, while -150 goes out as 0xFFFF, which is -1, and 0.
    send_item(fraction, hundredths > 0 ? uint16_t(hundredths % 100) : 0);
}

void QX_Frsky_D::send_item(Item item, uint16_t value)
{
    // Room for the worst case: the start byte, then three bytes that each need an escape, 1 + 3 *
    // 2 = 7.
    uint8_t stuffed[7];
    ByteWriter out(stuffed);
    out.u8(START);
    // The value travels low byte first, and the item's number is subject to escaping just as the
    // value is.
    for (const uint8_t byte : {uint8_t(item), uint8_t(value), uint8_t(value >> 8)}) {
        if (byte == START || byte == ESCAPE) {
            // The flip keeps the start byte from appearing inside an item: 0x5E travels as 0x5D
            // 0x3E, and 0x5D as 0x5D 0x3D.
            out.u8(ESCAPE);
            out.u8(byte ^ ESCAPE_FLIP);
        } else {
            out.u8(byte);
        }
    }
    _port->write(stuffed, out.size());
}
