#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes/byte_reader.h"
#include "sensors/positioning/gnss/framing/fletcher_framer.h"

/// The UBX protocol of u-blox receivers.
namespace ubx {

/// Two sync bytes, the class, the id and a little-endian length.
struct Format {
    static constexpr std::array<uint8_t, 2> SYNC = {0xB5, 0x62};
    static constexpr size_t SYNC_SIZE = SYNC.size();
    static constexpr size_t HEADER_SIZE = 6;
    static constexpr size_t KEPT_SIZE = 1040; ///< RXM-RAWX with 32 measurements. Longer frames are discarded.

    static bool fits(std::span<const uint8_t> header)
    {
        return header.size() < HEADER_SIZE ? continues_pattern(header, SYNC) : payload_size(header) <= KEPT_SIZE;
    }
    static size_t payload_size(std::span<const uint8_t> header) { return ByteReader(header).seek(4).u16_le(); }
};

inline constexpr size_t FRAME_OVERHEAD = Format::HEADER_SIZE + sizeof(FletcherSum);

/// The class in the high byte and the id in the low one, so that a big-endian field holds them in their order.
enum class Message : uint16_t {
    NAV_POSLLH = 0x0102,
    NAV_STATUS = 0x0103,
    NAV_DOP = 0x0104,
    NAV_SOL = 0x0106,
    NAV_PVT = 0x0107,
    NAV_VELNED = 0x0112,
    NAV_TIMEGPS = 0x0120,
    NAV_SVINFO = 0x0130,
    NAV_RELPOSNED = 0x013C,
    RXM_RAW = 0x0210,
    RXM_RAWX = 0x0215,
    ACK_ACK = 0x0501,
    CFG_PRT = 0x0600,
    CFG_MSG = 0x0601,
    CFG_RATE = 0x0608,
    CFG_CFG = 0x0609,
    CFG_SBAS = 0x0616,
    CFG_NAV5 = 0x0624,
    CFG_TP5 = 0x0631,
    CFG_GNSS = 0x063E,
    CFG_VALSET = 0x068A,
    CFG_VALGET = 0x068B,
    MON_VER = 0x0A04,
    MON_HW = 0x0A09,
    MON_HW2 = 0x0A0B,
};

enum class Class : uint8_t { NAV = 0x01, RXM = 0x02, ACK = 0x05 };

constexpr Class class_of(Message message)
{
    return Class(uint16_t(message) >> 8);
}

/// The newest receivers are configured by keys, each with a value.
struct Setting {
    uint32_t key = 0;
    uint32_t value = 0;
};

/// A key states the size of its value. 0 for a size that we do not know.
constexpr size_t value_size(uint32_t key)
{
    constexpr uint8_t SIZES[] = {0, 1, 1, 2, 4, 8, 0, 0};
    return SIZES[key >> 28 & 0x07];
}

} // namespace ubx
