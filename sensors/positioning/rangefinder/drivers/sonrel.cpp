/*
 * Lets the base class read and publish, then asks for the stream again while there is no data, at
 * most once per read timeout. Received bytes pass through _protocol, which keeps an unfinished
 * frame from one call to the next, and each range report adds to the mean.
 */
#include "sensors/positioning/rangefinder/drivers/sonrel.h"

#include "core/bytes/byte_writer.h"
#include "platform/hal/system.h"

using MessageId = SonrelProtocol::MessageId;

void QX_RangeFinder_Sonrel::update()
{
    QX_RangeFinder_Backend_Serial::update();
    if (status() == Status::NoData && QX_HAL::millis() - _last_request_ms > read_timeout_ms()) {
        request_stream();
    }
}

void QX_RangeFinder_Sonrel::request_stream()
{
    constexpr uint16_t REPORT_INTERVAL_MS = 50;

    // The silence may be our own: after a damaged length the decoder would take minutes of reports for one payload.
    _protocol.reset();

    _last_request_ms = QX_HAL::millis();
    send(MessageId::INTERVAL_SET, REPORT_INTERVAL_MS);
    send(MessageId::STREAM_START, static_cast<uint16_t>(MessageId::RANGE_REPORT));
}

void QX_RangeFinder_Sonrel::send(MessageId id, uint16_t value)
{
    uint8_t payload[sizeof(value)] = {};
    ByteWriter(payload).u16_le(value);
    SonrelProtocol::send_message(_port, id, payload, sizeof(payload));
}

bool QX_RangeFinder_Sonrel::get_reading(uint16_t& distance_cm)
{
    Mean distances_cm;
    for_each_byte([&](uint8_t byte) {
        // An empty result also differs from RANGE_REPORT, so this one test drops both unfinished
        // frames and other messages.
        if (_protocol.parse_byte(byte) != MessageId::RANGE_REPORT) {
            return;
        }
        if (const std::optional<uint32_t> distance_mm = _protocol.distance_mm()) {
            // Dividing by 10.0 keeps the millimetres until the mean is truncated.
            distances_cm.add(*distance_mm / 10.0);
        }
    });
    return truncate_mean(distances_cm, distance_cm);
}
