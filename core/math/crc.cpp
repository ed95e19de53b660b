/*
 * Computes CRCs, sums and parities over buffers. The CRCs over byte buffers look each byte up in a
 * table built at compile time, through one template that shifts its register left and one that
 * shifts it right; the 4-bit CRC and the single-byte step work bit by bit. The public functions
 * supply the polynomial and, where the caller does not, the starting value. No state is kept
 * between calls.
 */
#include "core/math/crc.h"

#include <array>

namespace {

/// A table-driven CRC of WIDTH bits that takes the most significant bit first.
template <unsigned WIDTH, uint32_t POLYNOMIAL>
class ForwardCrc {
public:
    static uint32_t update(uint32_t crc, std::span<const uint8_t> data)
    {
        for (const uint8_t byte : data) {
            // The register's top byte picks the entry and then leaves by the shift. crc must fit
            // in WIDTH bits, or the index would pass 255; MASK keeps that true for the next byte.
            crc = (TABLE[(crc >> (WIDTH - 8)) ^ byte] ^ (crc << 8)) & MASK;
        }
        return crc;
    }

private:
    // WIDTH must lie between 8 and 31, or this shift or those by WIDTH - 8 would be undefined.
    static constexpr uint32_t MASK = (1U << WIDTH) - 1;
    static constexpr auto TABLE = [] {
        std::array<uint32_t, 256> table{};
        for (uint32_t byte = 0; byte < table.size(); byte++) {
            uint32_t crc = byte << (WIDTH - 8);
            for (int bit = 0; bit < 8; bit++) {
                // For WIDTH 8 and polynomial 0x07, byte 1 becomes 0x80 after seven shifts, and the
                // eighth drops that bit and leaves 0x07 as the entry.
                crc = ((crc << 1) ^ (crc >> (WIDTH - 1) ? POLYNOMIAL : 0)) & MASK;
            }
            table[byte] = crc;
        }
        return table;
    }();
};

/// A table-driven CRC that takes the least significant bit first.
template <uint32_t POLYNOMIAL>
class ReflectedCrc {
public:
    static uint32_t update(uint32_t crc, std::span<const uint8_t> data)
    {
        for (const uint8_t byte : data) {
            // Right shifts bring in only zeros, so a 16-bit start and polynomial stay within 16
            // bits without a mask.
            crc = TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8);
        }
        return crc;
    }

private:
    static constexpr auto TABLE = [] {
        std::array<uint32_t, 256> table{};
        for (uint32_t byte = 0; byte < table.size(); byte++) {
            uint32_t crc = byte;
            for (int bit = 0; bit < 8; bit++) {
                crc = (crc >> 1) ^ (crc & 1 ? POLYNOMIAL : 0);
            }
            table[byte] = crc;
        }
        return table;
    }();
};

constexpr uint8_t DVB_S2_POLYNOMIAL = 0xD5;

uint16_t crc4_step(uint16_t remainder, uint8_t byte)
{
    constexpr uint16_t POLYNOMIAL = 0x3000; // x^4 + x + 1, at the top of the register
    // The byte enters at the low end, so its bits reach the top, where the polynomial acts, only
    // after eight shifts.
    remainder ^= byte;
    for (int bit = 0; bit < 8; bit++) {
        remainder = uint16_t((remainder << 1) ^ (remainder & 0x8000 ? POLYNOMIAL : 0));
    }
    return remainder;
}

} // namespace

uint16_t crc_crc4(std::span<const uint16_t, 8> words)
{
    uint16_t remainder = 0;
    for (const uint16_t word : words) {
        // The high byte goes first, whatever the byte order of the processor.
        remainder = crc4_step(remainder, uint8_t(word >> 8));
        remainder = crc4_step(remainder, uint8_t(word));
    }
    return remainder >> 12;
}

uint8_t crc_crc8(std::span<const uint8_t> data)
{
    return crc8_dvb_update(0, data);
}

uint8_t crc8_dvb_update(uint8_t crc, std::span<const uint8_t> data)
{
    return uint8_t(ForwardCrc<8, 0x07>::update(crc, data));
}

uint8_t crc8_dvb_s2(uint8_t crc, uint8_t byte)
{
    // Gives what crc8_dvb_s2_update() gives for a buffer of one byte, so the two can be mixed
    // within one check.
    return crc8_dvb(crc, byte, DVB_S2_POLYNOMIAL);
}

uint8_t crc8_dvb_s2_update(uint8_t crc, std::span<const uint8_t> data)
{
    return uint8_t(ForwardCrc<8, DVB_S2_POLYNOMIAL>::update(crc, data));
}

uint16_t crc16_ccitt(std::span<const uint8_t> data, uint16_t crc)
{
    return uint16_t(ForwardCrc<16, 0x1021>::update(crc, data));
}

uint16_t crc16_8005(std::span<const uint8_t> data, uint16_t crc)
{
    return uint16_t(ForwardCrc<16, 0x8005>::update(crc, data));
}

uint16_t crc16_mcrf4xx(std::span<const uint8_t> data, uint16_t crc)
{
    return uint16_t(ReflectedCrc<0x8408>::update(crc, data));
}

uint16_t calc_crc_modbus(std::span<const uint8_t> data)
{
    return uint16_t(ReflectedCrc<0xA001>::update(0xFFFF, data));
}

uint32_t crc_crc24(std::span<const uint8_t> data)
{
    // This polynomial is written with its x^24 bit, which MASK removes along with the bit shifted
    // out.
    return ForwardCrc<24, 0x1864CFB>::update(0, data);
}

uint32_t crc_crc32(uint32_t crc, std::span<const uint8_t> data)
{
    return ReflectedCrc<0xEDB88320>::update(crc, data);
}

uint32_t sum_of_bytes(std::span<const uint8_t> data)
{
    uint32_t sum = 0;
    for (const uint8_t byte : data) {
        sum += byte;
    }
    return sum;
}

uint8_t xor_of_bytes(std::span<const uint8_t> data)
{
    uint8_t parity = 0;
    for (const uint8_t byte : data) {
        parity ^= byte;
    }
    return parity;
}
