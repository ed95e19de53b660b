#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes/byte_reader.h"

/// Finds NovAtel binary logs: a header that states its own length, the message and a CRC-32, all little-endian.
class NOVA_Framer {
public:
    /// True when the byte completes a log with a good CRC, which stays readable until the next byte.
    bool feed(uint8_t byte);

    /// From the first sync byte; always long enough to hold the time of week.
    std::span<const uint8_t> header() const { return {_bytes.data(), _bytes[HEADER_LENGTH_OFFSET]}; }
    std::span<const uint8_t> message() const { return {&_bytes[header().size()], message_size()}; }

    uint32_t crc_error_count() const { return _crc_error_count; }

private:
    static constexpr size_t HEADER_LENGTH_OFFSET = 3;
    static constexpr size_t MESSAGE_LENGTH_OFFSET = 8;
    static constexpr size_t MAX_LOG_SIZE = 256;
    static constexpr size_t CRC_SIZE = 4;

    bool is_plausible() const;
    size_t message_size() const { return ByteReader(_bytes).seek(MESSAGE_LENGTH_OFFSET).u16_le(); }

    std::array<uint8_t, MAX_LOG_SIZE + CRC_SIZE> _bytes{};
    size_t _count = 0;
    uint32_t _crc_error_count = 0;
};
