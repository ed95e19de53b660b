#include "sensors/positioning/gnss/framing/nova_framer.h"

#include "core/math/crc.h"

namespace {

constexpr std::array<uint8_t, 3> SYNC = {0xAA, 0x44, 0x12};
constexpr size_t MIN_HEADER_SIZE = 20;
constexpr size_t MAX_HEADER_SIZE = 28;

} // namespace

bool NOVA_Framer::feed(uint8_t byte)
{
    _bytes[_count++] = byte;
    if (!is_plausible()) {
        _bytes[0] = byte;
        _count = byte == SYNC[0] ? 1 : 0;
        return false;
    }
    const size_t size = header().size() + message_size() + CRC_SIZE;
    if (_count < MIN_HEADER_SIZE || _count < size) {
        return false;
    }

    _count = 0;
    // Without a final inversion, the CRC of a log together with its own CRC is zero.
    if (crc_crc32(0, {_bytes.data(), size}) != 0) {
        _crc_error_count++;
        return false;
    }
    return true;
}

/// Judges the newest byte: the sync bytes and both lengths are checked as they arrive.
bool NOVA_Framer::is_plausible() const
{
    const size_t position = _count - 1;
    if (position < SYNC.size()) {
        return _bytes[position] == SYNC[position];
    }
    if (position == HEADER_LENGTH_OFFSET) {
        return header().size() >= MIN_HEADER_SIZE && header().size() <= MAX_HEADER_SIZE;
    }
    return position != MESSAGE_LENGTH_OFFSET + 1 || header().size() + message_size() <= MAX_LOG_SIZE;
}
