#pragma once

#include "sim/chips/chip.h"

#include <array>

namespace sim {

/// A chip with 8-bit registers: the first byte sent selects a register, and further bytes in either direction move on
/// from it.
class RegisterChip : public Chip {
public:
    /// On SPI the top bit of the first byte only says that a read follows.
    enum class Bus { I2C, SPI };

    explicit RegisterChip(Bus bus) : _address_mask(bus == Bus::SPI ? 0x7F : 0xFF) {}

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        if (!send.empty()) {
            _selected = send.front() & _address_mask;
            for (const uint8_t value : send.subspan(1)) {
                write(_selected, value);
                _selected = register_after(_selected);
            }
        }
        for (uint8_t& value : receive) {
            value = read(_selected);
            _selected = register_after(_selected);
        }
        return true;
    }

protected:
    virtual uint8_t read(uint8_t reg) { return _registers[reg]; }
    virtual void write(uint8_t reg, uint8_t value) { _registers[reg] = value; }
    virtual uint8_t register_after(uint8_t reg) const { return uint8_t(reg + 1); }

    std::span<uint8_t> registers(uint8_t first, size_t count) { return std::span(_registers).subspan(first, count); }

    std::array<uint8_t, 256> _registers{};

private:
    uint8_t _address_mask = 0xFF;
    uint8_t _selected = 0;
};

} // namespace sim
