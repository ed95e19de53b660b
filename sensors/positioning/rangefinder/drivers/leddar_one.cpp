/*
 * Spreads a Modbus request and its response over several polls. One poll flushes the port, sends
 * the request and starts to wait; later ones collect the response, decode it and return to the
 * flush. `_exchange` holds the current step and `_step_start_ms` its start, from which the timeout
 * runs.
 */
#include "sensors/positioning/rangefinder/drivers/leddar_one.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/system.h"
#include "sensors/positioning/rangefinder/framing.h"
#include "sensors/positioning/rangefinder/modbus.h"

namespace {

constexpr uint8_t SLAVE = 1;
constexpr uint16_t FIRST_REGISTER = 0x0014;
constexpr uint16_t REGISTER_COUNT = 10;
constexpr uint32_t RESPONSE_TIMEOUT_MS = 200;

constexpr size_t FUNCTION_OFFSET = 1;
constexpr size_t DETECTION_COUNT_OFFSET = 10;
constexpr uint8_t MAX_DETECTIONS = 3;

} // namespace

bool QX_RangeFinder_LeddarOne::get_reading(uint16_t& distance_cm)
{
    if (_exchange == Exchange::RECEIVE) {
        return receive_response(distance_cm);
    }
    // The steps are separate `if`s, so a flush runs on into the request and the wait within the
    // same poll.
    if (_exchange == Exchange::FLUSH) {
        _port->discard_input();
        _fill = 0;
        enter(Exchange::REQUEST);
    }
    if (_exchange == Exchange::REQUEST) {
        const auto request = modbus::read_request(SLAVE, FIRST_REGISTER, REGISTER_COUNT);
        _port->write(request.data(), request.size());
        enter(Exchange::AWAIT);
    }
    await_response();
    return false;
}

void QX_RangeFinder_LeddarOne::enter(Exchange step)
{
    // The clock restarts with each step, so waiting and receiving have 200 ms each.
    _exchange = step;
    _step_start_ms = QX_HAL::millis();
}

void QX_RangeFinder_LeddarOne::await_response()
{
    if (_port->available() > 0) {
        enter(Exchange::RECEIVE);
    } else {
        give_up_when_late();
    }
}

bool QX_RangeFinder_LeddarOne::receive_response(uint16_t& distance_cm)
{
    _fill += _port->read(_response.data() + _fill, static_cast<uint16_t>(_response.size() - _fill));
    if (_fill < _response.size()) {
        give_up_when_late();
        return false;
    }
    // Entered before the response is judged, so a bad one also leads to a fresh start.
    enter(Exchange::FLUSH);
    const bool too_long = _port->available() > 0;
    return !too_long && decode_response(distance_cm);
}

bool QX_RangeFinder_LeddarOne::decode_response(uint16_t& distance_cm) const
{
    ByteReader in(_response);
    const uint8_t function = in.seek(FUNCTION_OFFSET).u8();
    const uint8_t detections = in.seek(DETECTION_COUNT_OFFSET).u8();
    // The count must be checked before the loop: three detections of 4 bytes from offset 11 end at
    // 23, just before the checksum of the 25-byte response.
    if (function != modbus::READ_INPUT_REGISTERS || !ends_in_modbus_crc(_response) || detections > MAX_DETECTIONS) {
        return false;
    }
    Mean distances_cm;
    for (uint8_t i = 0; i < detections; i++) {
        const int reading_cm = in.u16_be() / 10;
        distances_cm.add(reading_cm);
        in.skip(sizeof(uint16_t)); // the echo's amplitude
    }
    return truncate_mean(distances_cm, distance_cm);
}

void QX_RangeFinder_LeddarOne::give_up_when_late()
{
    if (QX_HAL::millis() - _step_start_ms > RESPONSE_TIMEOUT_MS) {
        // With nothing received a new request is enough, but a partial response must be flushed
        // first.
        enter(_fill == 0 ? Exchange::REQUEST : Exchange::FLUSH);
    }
}
