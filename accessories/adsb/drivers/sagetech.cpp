/*
 * Keeps a serial transponder supplied with the vehicle's callsign, operating settings and
 * position. Each update() first passes received bytes to the framer, then sends at most one
 * message, chosen in a fixed order: preflight, operating, GPS. The send functions fill zeroed
 * payloads of fixed size and hand them to send_frame(), which adds header, message id and
 * checksum. init() must have found a port before update() runs.
 */
#include "accessories/adsb/drivers/sagetech.h"

#include "accessories/adsb/adsb.h"
#include "accessories/telemetry/readings.h"
#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/nmea/degrees_minutes.h"
#include "core/serial_manager/serial_manager.h"
#include "platform/hal/format.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

#include <algorithm>
#include <utility>

namespace {

constexpr uint8_t OPENING[] = {0xA5, 0x01};
constexpr uint8_t END = 0x5A;

constexpr uint32_t MAX_BYTES_PER_UPDATE = 520;
constexpr uint32_t PREFLIGHT_PERIOD_MS = 8200;
constexpr uint32_t MIN_OPERATING_PERIOD_MS = 1000;
constexpr uint32_t FLYING_GPS_PERIOD_MS = 200;
constexpr uint32_t IDLE_GPS_PERIOD_MS = 1000;
constexpr int32_t ALTITUDE_STEP_CM = 1555; ///< just over half of the 100 ft in which altitude is reported

constexpr size_t PREFLIGHT_SIZE = 10;
constexpr size_t OPERATING_SIZE = 8;
constexpr size_t GPS_SIZE = 52;

constexpr double METRES_PER_FOOT = 0.3048;
constexpr float KNOTS_PER_MS = 3600.0f / 1852;

/// The running sum is the high byte.
uint16_t fletcher16(std::span<const uint8_t> bytes)
{
    // Both sums are kept modulo 255. The bytes 1, 2 give sums of 1 then 3 and running sums of 1
    // then 4, so the result is 0x0403.
    unsigned sum = 0;
    unsigned running_sum = 0;
    for (const uint8_t byte : bytes) {
        sum = (sum + byte) % 255;
        running_sum = (running_sum + sum) % 255;
    }
    return uint16_t(running_sum << 8 | sum);
}

uint16_t hundreds_of_feet(int32_t altitude_cm)
{
    // Drops the fraction of a foot, then adds 50 before dividing: 100000 cm is 3280 ft, and 3330 /
    // 100 gives 33.
    const auto feet = int32_t(altitude_cm * 0.01 / METRES_PER_FOOT);
    return uint16_t(saturate_cast<int16_t>((feet + 50) / 100));
}

} // namespace

bool SagetechFramer::feed(uint8_t byte)
{
    // A byte that breaks the opening may itself be the first byte of the real one, so A5 A5 01
    // still opens a frame.
    if (_length < sizeof OPENING && byte != OPENING[_length]) {
        _length = byte == OPENING[0] ? 1 : 0;
        return false;
    }
    _frame[_length++] = byte;
    // The length byte is there only once the header is complete, so that test comes first. The
    // longest frame, 5 + 255 + 3 bytes, just fills the buffer.
    if (_length < HEADER_SIZE || _length < HEADER_SIZE + payload().size() + TRAILER_SIZE) {
        return false;
    }
    // The length is reset whether or not the check bytes match, so the next byte starts a new
    // search.
    ByteReader in(_frame.data(), std::exchange(_length, 0));
    const uint16_t expected = fletcher16(in.bytes(in.remaining() - TRAILER_SIZE));
    return in.u16_be() == expected;
}

bool QX_ADSB_Sagetech::init()
{
    _port = QX::serialmanager().find_serial(QX_SerialManager::SerialProtocol_ADSB, 0);
    return _port != nullptr;
}

void QX_ADSB_Sagetech::update()
{
    for (uint32_t count = std::min(_port->available(), MAX_BYTES_PER_UPDATE); count > 0; count--) {
        _framer.feed(uint8_t(_port->read()));
    }
    const uint32_t now_ms = QX_HAL::millis();
    const uint32_t gps_period_ms = _frontend.own_state().is_flying ? FLYING_GPS_PERIOD_MS : IDLE_GPS_PERIOD_MS;
    // Only one branch runs per call. A message passed over keeps its old time, so it is still due
    // at the next call. The empty optional makes the first call send a preflight message.
    if (!_last_preflight_ms || now_ms - *_last_preflight_ms >= PREFLIGHT_PERIOD_MS) {
        _last_preflight_ms = now_ms;
        send_preflight();
    } else if (is_operating_message_due(now_ms)) {
        // Recorded before sending, because send_operating() takes its values from here.
        _operating = {now_ms, _frontend.own_state().location.alt, _frontend.settings.squawk,
                      _frontend.settings.rf_select};
        send_operating();
    } else if (now_ms - _last_gps_ms >= gps_period_ms) {
        _last_gps_ms = now_ms;
        send_gps();
    }
}

bool QX_ADSB_Sagetech::is_operating_message_due(uint32_t now_ms) const
{
    if (!_operating) {
        return true;
    }
    // Measured from the altitude last sent, so a slow climb adds up until it passes the step.
    // Widened, as the difference of two int32_t values can overflow.
    const int64_t climb_cm = int64_t{_frontend.own_state().location.alt} - _operating->altitude_cm;
    return now_ms - _operating->time_ms >= MIN_OPERATING_PERIOD_MS &&
           (std::abs(climb_cm) > ALTITUDE_STEP_CM || _frontend.settings.squawk != _operating->squawk ||
            _frontend.settings.rf_select != _operating->rf_select);
}

void QX_ADSB_Sagetech::send_preflight()
{
    const QX_ADSB::Callsign& callsign = _frontend.settings.callsign;
    uint8_t payload[PREFLIGHT_SIZE] = {};
    ByteWriter(payload).text(callsign.data(), callsign.size() - 1);
    send_frame(MessageType::PREFLIGHT, payload);
}

void QX_ADSB_Sagetech::send_operating()
{
    constexpr uint8_t HOST_GIVES_ALTITUDE = 1;
    constexpr uint16_t USE_OWN_ALTIMETER = 0x0080;

    uint8_t payload[OPERATING_SIZE] = {};
    ByteWriter out(payload);
    out.u16_le(_operating->squawk);
    out.u16_le(_frontend.settings.rf_capabilities & HOST_GIVES_ALTITUDE ? hundreds_of_feet(_operating->altitude_cm)
                                                                        : USE_OWN_ALTIMETER);
    out.u8(_operating->rf_select);
    send_frame(MessageType::OPERATING, payload);
}

void QX_ADSB_Sagetech::send_gps()
{
    constexpr uint8_t NORTH = 1 << 0;
    constexpr uint8_t EAST = 1 << 1;
    constexpr uint8_t NO_POSITION = 1 << 7;
    constexpr uint32_t STEPS_PER_MINUTE = 100000;

    const Location& location = _frontend.own_state().location;
    const QX_GPS::GPS_State fix = telemetry::gnss_fix();
    const DegreesMinutes longitude = DegreesMinutes::rounded(location.lng, STEPS_PER_MINUTE);
    const DegreesMinutes latitude = DegreesMinutes::rounded(location.lat, STEPS_PER_MINUTE);
    // Capped at 999.99 knots to keep the field six characters wide; 2 m/s becomes 389 and prints
    // as 003.89.
    const unsigned speed = std::min(telemetry::nearest<unsigned>(fix.ground_speed * KNOTS_PER_MS * 100), 99999U);
    // The remainder turns a course that rounds up to 360.0000 into 000.0000.
    const unsigned track = telemetry::nearest<unsigned>(fix.ground_course * 10000) % 3600000;

    uint8_t payload[GPS_SIZE] = {};
    BufferPrinter out(reinterpret_cast<char*>(payload), sizeof payload);
    out.printf("%03u%02u.%05u", longitude.degrees, longitude.minutes, unsigned(longitude.fraction));
    out.printf("%02u%02u.%05u", latitude.degrees, latitude.minutes, unsigned(latitude.fraction));
    out.printf("%03u.%02u", speed / 100, speed % 100);
    out.printf("%03u.%04u", track / 10000, track % 10000);
    // The digits carry no sign, so these bits give the hemisphere; zero counts as north and east.
    out.write(uint8_t((location.lat >= 0 ? NORTH : 0) | (location.lng >= 0 ? EAST : 0) |
                      (fix.status < GPS_OK_FIX_2D ? NO_POSITION : 0)));
    if (const std::optional<CalendarTime> utc = telemetry::utc()) {
        out.printf("%02u%02u%06.3f", utc->hour, utc->minute, utc->seconds());
    } else {
        // Ten blanks, as wide as the time, keep the layout the same.
        out.write("          ");
    }
    send_frame(MessageType::GPS, payload);
}

void QX_ADSB_Sagetech::send_frame(MessageType type, std::span<const uint8_t> payload)
{
    // Sized for the GPS payload, the largest of the three.
    uint8_t frame[SagetechFramer::HEADER_SIZE + GPS_SIZE + SagetechFramer::TRAILER_SIZE];
    ByteWriter out(frame);
    out.bytes(OPENING);
    out.u8(uint8_t(type));
    out.u8(_next_message_id++);
    out.u8(uint8_t(payload.size()));
    out.bytes(payload);
    out.u16_be(fletcher16(out.written()));
    out.u8(END);
    _port->write(frame, out.size());
}
