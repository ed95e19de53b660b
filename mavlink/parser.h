#pragma once

#include "mavlink/frame.h"

namespace mavlink {

/// Finds the frames of both versions in a byte stream. After noise or a damaged frame it searches on from the very next
/// byte, so that no good frame is lost. All of its state is in the object: a handler may re-enter the receive loop.
class Parser {
public:
    /// Takes as many bytes as there is room for, and says how many.
    size_t feed(std::span<const uint8_t> bytes);

    /// What `feed` can take. Once `next` has returned false this is at least one frame's length.
    size_t room() const { return _buffer.size() - (_end - _begin); }

    /// Takes out the next good frame. With `signing`, that means one which the record verifies or accepts unsigned.
    bool next(mavlink_message_t& message, Signing* signing = nullptr);

    uint16_t received_count() const { return _received_count; }
    uint16_t dropped_count() const { return _dropped_count; }

private:
    enum class Outcome : uint8_t { FRAME, INCOMPLETE, DAMAGED };

    bool find_start();
    Outcome read_frame(mavlink_message_t& message) const;

    std::array<uint8_t, 2 * MAX_FRAME_LENGTH> _buffer{};
    size_t _begin = 0;
    size_t _end = 0;
    uint16_t _received_count = 0;
    uint16_t _dropped_count = 0;
};

} // namespace mavlink
