#pragma once

#include "core/bytes/byte_writer.h"
#include "core/math/crc.h"

#include <array>

namespace modbus {

inline constexpr uint8_t READ_INPUT_REGISTERS = 4;

/// The RTU frame that asks a slave for `count` input registers.
inline std::array<uint8_t, 8> read_request(uint8_t slave, uint16_t first_register, uint16_t count)
{
    std::array<uint8_t, 8> request{};
    ByteWriter out(request);
    out.u8(slave);
    out.u8(READ_INPUT_REGISTERS);
    out.u16_be(first_register);
    out.u16_be(count);
    out.u16_le(calc_crc_modbus(out.written()));
    return request;
}

} // namespace modbus
