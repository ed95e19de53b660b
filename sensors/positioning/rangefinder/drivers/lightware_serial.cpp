/*
 * Drains the port on each call and feeds every byte to the text decoder, the binary decoder or,
 * while the form is unknown, both. Their readings go into one mean in metres, and the count that
 * each decoder has reached settles the form for good. Each call ends by asking the sensor for
 * more, so the answers are picked up by a later call.
 */
#include "sensors/positioning/rangefinder/drivers/lightware_serial.h"

#include "core/bytes/text.h"
#include "platform/hal/system.h"

bool QX_RangeFinder_LightWareSerial::get_reading(uint16_t& distance_cm)
{
    constexpr uint16_t NOTHING_SEEN_CM = 10000;

    Mean distances_m;
    bool saw_nothing = false;
    const auto take = [&](std::optional<float> distance_m, uint32_t& readings) {
        if (distance_m && is_negative(*distance_m)) {
            saw_nothing = true;
        } else if (distance_m) {
            distances_m.add(*distance_m);
            readings++;
        }
    };
    for_each_byte([&](uint8_t byte) {
        if (_form != Form::BINARY) {
            take(decode_text(byte), _text_readings);
        }
        if (_form != Form::TEXT) {
            take(decode_binary(byte), _binary_readings);
        }
    });
    settle_form();
    request_reading();
    // A real distance wins over "nothing in range": beyond_range() is consulted only when
    // round_mean() returns false.
    return round_mean(distances_m, distance_cm) || beyond_range(saw_nothing, NOTHING_SEEN_CM, distance_cm);
}

std::optional<float> QX_RangeFinder_LightWareSerial::decode_text(uint8_t byte)
{
    // A line left with no number, such as an empty one, or the low byte 0x0D of a binary pair while the form is in
    // doubt, is no reading rather than 0 m.
    if (byte == '\r') {
        return parse_decimal(_line.take());
    }
    if (is_part_of_number(byte)) {
        _line.append(byte);
    }
    return std::nullopt;
}

std::optional<float> QX_RangeFinder_LightWareSerial::decode_binary(uint8_t byte)
{
    constexpr uint8_t HIGH_BYTE_MARK = 0x80;
    // The top bit marks the high byte, and each byte carries 7 bits: 0x83 then 0x10 gives 3 * 128
    // + 16 = 400 cm, or 4 m. A low byte with no high byte before it is dropped.
    if ((byte & HIGH_BYTE_MARK) != 0) {
        _high_byte = byte - HIGH_BYTE_MARK;
        return std::nullopt;
    }
    if (!_high_byte) {
        return std::nullopt;
    }
    const int distance_cm = *_high_byte << 7 | byte;
    _high_byte.reset();
    return static_cast<float>(distance_cm) * 0.01f;
}

void QX_RangeFinder_LightWareSerial::settle_form()
{
    constexpr uint32_t READINGS_IN_DOUBT = 10;
    if (_form != Form::UNKNOWN) {
        return;
    }
    // It takes an eleventh reading to settle. ASCII text never sets the top bit and so gives no
    // binary readings, while binary pairs can pass for text, which is why binary is tested first.
    if (_binary_readings > READINGS_IN_DOUBT) {
        _form = Form::BINARY;
    } else if (_text_readings > READINGS_IN_DOUBT) {
        _form = Form::TEXT;
    }
}

void QX_RangeFinder_LightWareSerial::request_reading()
{
    constexpr uint32_t SILENCE_MS = 1000;
    const uint32_t now_ms = QX_HAL::millis();
    // The wake line goes out on the first call, and later only when both the last wake and the
    // last reading are more than a second old.
    if (!_last_wake_ms || (now_ms - *_last_wake_ms > SILENCE_MS && now_ms - last_reading_ms() > SILENCE_MS)) {
        _port->write("www\r\n"); // switches a sensor that also has I2C to its serial port
        _last_wake_ms = now_ms;
    } else {
        _port->write('d');
    }
}
