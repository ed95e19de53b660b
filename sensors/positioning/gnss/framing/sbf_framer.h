#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes/byte_reader.h"

/// Separates the three things that an SBF receiver sends on one port: binary blocks, replies to commands and prompts.
class SBF_Framer {
public:
    enum class Event { NONE, BLOCK, REPLY, PROMPT };

    /// A block or a reply stays readable until the next byte.
    Event feed(uint8_t byte);

    /// Without the revision bits.
    uint16_t block_number() const;

    /// The whole block, header included.
    uint16_t block_size() const { return word_at(LENGTH_OFFSET); }
    std::span<const uint8_t> body() const { return {&_bytes[HEADER_SIZE], _count - HEADER_SIZE}; }

    /// What followed "$R", up to and with the line feed.
    std::string_view reply() const { return {reinterpret_cast<const char*>(_bytes.data()), _count}; }

    /// CRC and framing errors so far.
    uint32_t error_count() const { return _error_count; }

private:
    enum class Step : uint8_t { IDLE, KIND, BLOCK, REPLY };

    // The header as it is stored, without the two sync bytes.
    static constexpr size_t CRC_OFFSET = 0;
    static constexpr size_t ID_OFFSET = 2;
    static constexpr size_t LENGTH_OFFSET = 4;
    static constexpr size_t HEADER_SIZE = 6;
    static constexpr size_t MAX_BODY_SIZE = 256;

    bool take_prompt(char character);
    bool take_block(uint8_t byte);
    bool take_reply(uint8_t byte);
    bool has_valid_length();
    uint16_t word_at(size_t offset) const { return ByteReader(_bytes).seek(offset).u16_le(); }

    Step _step = Step::IDLE;
    std::array<uint8_t, HEADER_SIZE + MAX_BODY_SIZE> _bytes{};
    size_t _count = 0;
    std::array<char, 5> _prompt{};
    size_t _prompt_count = 0;
    uint32_t _error_count = 0;
};
