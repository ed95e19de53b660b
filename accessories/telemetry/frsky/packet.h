#pragma once

#include <array>
#include <cstdint>

/// What one SPort frame says.
struct sport_packet_t {
    enum Frame : uint8_t { DATA = 0x10, UPLINK = 0x30, UPLINK_WRITE = 0x31, DOWNLINK = 0x32 };

    uint8_t sensor = 0; ///< with its parity bits
    uint8_t frame = 0;
    uint16_t appid = 0;
    uint32_t data = 0;
};

namespace sport {

/// Opens a poll. Inside a frame it, and the escape itself, travel as the escape and the byte with one bit flipped.
inline constexpr uint8_t START = 0x7E;
inline constexpr uint8_t ESCAPE = 0x7D;
inline constexpr uint8_t ESCAPE_FLIP = 0x20;

/// One step of the checksum: an addition whose carry goes round into the lowest bit.
constexpr uint8_t add_with_carry(uint8_t sum, uint8_t byte)
{
    const unsigned total = sum + byte;
    return uint8_t(total + (total >> 8));
}

} // namespace sport

/// Picks the frames of other devices out of the bytes on an SPort bus.
class QX_Frsky_SPortParser {
public:
    /// True when the byte completes a sound packet. Receivers repeat an uplink frame until they have another, so one
    /// that equals the last is dropped.
    bool process_byte(sport_packet_t& packet, uint8_t byte);

private:
    enum class State : uint8_t { AWAIT_START, READ_SENSOR_ID, READ_BODY, UNSTUFF_NEXT };

    /// The sensor id, then frame id, appid, data and checksum.
    using Frame = std::array<uint8_t, 9>;

    void store(uint8_t byte);
    bool get_packet(sport_packet_t& packet);

    State _state = State::AWAIT_START;
    uint8_t _length = 0;
    Frame _frame{};
    Frame _last_frame{};
};
