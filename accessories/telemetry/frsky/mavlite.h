#pragma once

#include "accessories/telemetry/frsky/packet.h"
#include "platform/hal/ring_buffer.h"

/// A MAVLink message in the short form that fits an SPort link. It travels as its length, id, payload and checksum,
/// five bytes a packet, each packet led by its sequence number.
struct QX_Frsky_MAVlite_Message {
    static constexpr uint8_t MAX_PAYLOAD = 31;
    static constexpr uint8_t MAX_STRING = 16;
    static constexpr uint8_t MAX_PACKETS = 7;

    uint8_t msgid = 0;
    uint8_t length = 0;
    std::array<uint8_t, MAX_PAYLOAD> payload{};

    /// The getters are false for a field that lies beyond the length, the setters for one beyond the payload. A setter
    /// lengthens the message to hold its field.
    bool get_bytes(void* destination, uint8_t offset, uint8_t count) const;
    bool set_bytes(const void* source, uint8_t offset, uint8_t count);

    /// A string is the last field, and travels without a terminator.
    bool get_string(char (&destination)[MAX_STRING + 1], uint8_t offset) const;
    bool set_string(const char* source, uint8_t offset);

    /// The bits from `first_bit` to `last_bit`, shifted down.
    static uint8_t bit8_unpack(uint8_t value, uint8_t last_bit, uint8_t first_bit);
};

/// Cuts messages into downlink packets.
class QX_Frsky_MAVlite_MAVliteToSPort {
public:
    /// Queues all of the message's packets or, giving false, none. The caller is the queue's only writer.
    static bool process(ObjectBuffer_TS<sport_packet_t>& queue, const QX_Frsky_MAVlite_Message& message);
};

/// Joins packets into messages. A gap in the sequence, a wrong checksum or an impossible length loses the message.
class QX_Frsky_MAVlite_SPortToMAVlite {
public:
    /// True when the packet completes a message.
    bool process(QX_Frsky_MAVlite_Message& message, const sport_packet_t& packet);

private:
    enum class State : uint8_t { FAILED, AT_LENGTH, AT_MESSAGE_ID, AT_PAYLOAD, AT_CHECKSUM, COMPLETE };

    bool is_assembling() const { return _state != State::FAILED && _state != State::COMPLETE; }
    State take(uint8_t byte);

    State _state = State::FAILED;
    uint8_t _expected_sequence = 0;
    uint8_t _payload_count = 0;
    uint8_t _checksum = 0;
    QX_Frsky_MAVlite_Message _message;
};
