#pragma once

#include <array>
#include <cstdint>
#include <span>

/// Picks RTCM 3 frames out of a receiver's output, in which they are mixed with other protocols.
class RTCM3_Parser {
public:
    /// True exactly when this byte completes a frame with a good CRC. A frame still held is dropped first.
    bool read(uint8_t byte);

    /// The length of the complete frame, at which `bytes` is pointed; 0 when there is none.
    uint16_t get_len(const uint8_t*& bytes) const;

    /// Drops the complete frame and keeps the bytes that follow it.
    void clear_packet();

    void reset();

private:
    /// A moving-baseline base sends nothing longer; frames that are get lost.
    static constexpr uint16_t MAX_FRAME_SIZE = 300;

    uint16_t payload_size() const;
    void drop(uint16_t count);
    void resync();

    std::array<uint8_t, MAX_FRAME_SIZE> _bytes{};
    uint16_t _count = 0;
    uint16_t _frame_size = 0; ///< Of the complete frame at the front; 0 for none.
};
