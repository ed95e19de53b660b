/*
 * Asks for eight distances and takes the shortest of each response. A complete response triggers
 * the next request at once, while silence triggers it after the timeout. Both paths go through
 * `request_distances`, which restarts that timeout.
 */
#include "sensors/positioning/rangefinder/drivers/leddar_vu8.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/system.h"
#include "sensors/positioning/rangefinder/modbus.h"

namespace {

constexpr uint8_t DEFAULT_SLAVE = 1;
constexpr uint16_t FIRST_DISTANCE_REGISTER = 0x0010;
constexpr uint32_t RESPONSE_TIMEOUT_MS = 200;
constexpr uint16_t NOTHING_SEEN_CM = 18500;

} // namespace

bool QX_RangeFinder_LeddarVu8::get_reading(uint16_t& distance_cm)
{
    if (QX_HAL::millis() - _last_request_ms > RESPONSE_TIMEOUT_MS) {
        request_distances();
    }

    // A frame must match the slave, the function and the 16 data bytes that eight registers fill.
    const uint8_t header[HEADER_SIZE] = {slave_address(), modbus::READ_INPUT_REGISTERS, DATA_SIZE};
    Mean distances_cm;
    bool answered = false;
    for_each_byte([&](uint8_t byte) {
        if (!_response.feed(byte, header) || !ends_in_modbus_crc(_response.bytes())) {
            return;
        }
        // Set even if no beam has an echo, which tells an empty view from a silent sensor.
        answered = true;
        if (const uint16_t shortest_cm = shortest_distance_cm(); shortest_cm != 0) {
            distances_cm.add(shortest_cm);
        }
    });

    if (answered) {
        // Placed after the loop, so several responses in one poll still cause a single request.
        request_distances();
    }
    return truncate_mean(distances_cm, distance_cm) || beyond_range(answered, NOTHING_SEEN_CM, distance_cm);
}

uint8_t QX_RangeFinder_LeddarVu8::slave_address() const
{
    return _params.address != 0 ? static_cast<uint8_t>(_params.address) : DEFAULT_SLAVE;
}

void QX_RangeFinder_LeddarVu8::request_distances()
{
    const auto request = modbus::read_request(slave_address(), FIRST_DISTANCE_REGISTER, SEGMENTS);
    _port->write(request.data(), request.size());
    _last_request_ms = QX_HAL::millis();
}

uint16_t QX_RangeFinder_LeddarVu8::shortest_distance_cm() const
{
    ByteReader in(_response.bytes().subspan(HEADER_SIZE));
    uint16_t shortest_cm = 0;
    for (uint8_t segment = 0; segment < SEGMENTS; segment++) {
        const uint16_t segment_cm = in.u16_be();
        // Zero marks a beam without an echo and must not win: 0, 350, 120 gives 120.
        if (segment_cm != 0 && (shortest_cm == 0 || segment_cm < shortest_cm)) {
            shortest_cm = segment_cm;
        }
    }
    return shortest_cm;
}
