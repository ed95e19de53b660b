#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes/byte_reader.h"

/// Finds SBP frames: preamble, type, sender, length, payload and CRC, all little-endian.
class SBP_Framer {
public:
    enum class Result { PARTIAL, FRAME, BAD_CRC };

    /// After FRAME the message stays readable until the next byte.
    Result feed(uint8_t byte);

    uint16_t type() const { return ByteReader(_bytes).u16_le(); }
    uint16_t sender() const { return ByteReader(_bytes).seek(2).u16_le(); }
    std::span<const uint8_t> payload() const { return {&_bytes[HEADER_SIZE], _bytes[HEADER_SIZE - 1]}; }

private:
    static constexpr size_t HEADER_SIZE = 5;
    static constexpr size_t CRC_SIZE = 2;

    std::array<uint8_t, HEADER_SIZE + UINT8_MAX + CRC_SIZE> _bytes{}; ///< What follows the preamble.
    size_t _count = 0;
    bool _in_frame = false;
};
