#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace QX_HAL {
class UARTDriver;
}

/// The echo sounder's frames: "KZ", payload length, message id, source, destination, payload, and the 16-bit sum of
/// all of that. Little-endian.
class SonrelProtocol {
public:
    enum class MessageId : uint16_t {
        INTERVAL_SET = 1004, ///< to the sensor: milliseconds between reports
        RANGE_REPORT = 1211, ///< from the sensor: millimetres, then fields that we ignore
        STREAM_START = 1400, ///< to the sensor: the id of the message to repeat
    };

    /// Sends the frame whole, or not at all when the port lacks the room.
    static void send_message(QX_HAL::UARTDriver* port, MessageId id, const uint8_t* payload, uint16_t length);

    /// The message's id when `byte` is the last of a sound frame.
    std::optional<MessageId> parse_byte(uint8_t byte);

    /// The distance in the message just completed; empty when its payload is too short to hold one.
    std::optional<uint32_t> distance_mm() const;

    /// Abandons the frame in progress.
    void reset() { _state = ParseState::START_1; }

private:
    /// In the order of the frame.
    enum class ParseState : uint8_t {
        START_1,
        START_2,
        LENGTH_LOW,
        LENGTH_HIGH,
        ID_LOW,
        ID_HIGH,
        SOURCE,
        DESTINATION,
        PAYLOAD,
        CHECKSUM_LOW,
        CHECKSUM_HIGH,
    };

    /// Takes a byte of the field that is due, and returns the field that follows.
    ParseState take(uint8_t byte);

    ParseState _state = ParseState::START_1;
    std::array<uint8_t, 20> _payload{}; ///< further bytes are summed but not kept
    uint16_t _length = 0;
    uint16_t _id = 0;
    uint16_t _received = 0;
    uint16_t _checksum = 0;
    uint16_t _sum = 0;
};
