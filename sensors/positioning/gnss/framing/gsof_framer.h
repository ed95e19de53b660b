#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

/// Finds data-collector packets: STX, status, type, length, data, the sum of those four, and ETX.
class GSOF_Framer {
public:
    static constexpr uint8_t STX = 0x02;
    static constexpr uint8_t ETX = 0x03;

    /// True when the byte is a packet's matching sum. The packet stays readable until the next byte.
    bool feed(uint8_t byte);

    uint8_t type() const { return _bytes[1]; }
    std::span<const uint8_t> data() const { return {&_bytes[HEADER_SIZE], _bytes[HEADER_SIZE - 1]}; }

private:
    enum class Step : uint8_t { START, BODY, SUM, END };

    static constexpr size_t HEADER_SIZE = 3;

    Step _step = Step::START;
    std::array<uint8_t, HEADER_SIZE + UINT8_MAX> _bytes{};
    size_t _count = 0;
    uint8_t _sum = 0;
};
