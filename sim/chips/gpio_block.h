/*
 * Keeps the pin functions and an output latch behind registers numbered by 32-bit word, and merges
 * them with the outside levels: an output pin shows its latch, and a pin with another function
 * shows the outside level.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

/// The GPIO registers of a Raspberry Pi 4, for its first 32 pins.
class GpioBlock {
public:
    static constexpr uint32_t PHYSICAL_ADDRESS = 0xFE200000;
    static constexpr size_t WORDS = 45;

    /// `outside_levels` has a bit for each pin that the board pulls high.
    uint32_t read(size_t word, uint32_t outside_levels) const
    {
        if (word == GPLEV0) {
            return levels(outside_levels);
        }
        return word < _select.size() ? _select[word] : 0;
    }

    void write(size_t word, uint32_t value)
    {
        if (word < _select.size()) {
            _select[word] = value;
        } else if (word == GPSET0) {
            // The latch also takes bits for pins that are not outputs yet, so a level can be set
            // before the pin drives it.
            _latch |= value;
        } else if (word == GPCLR0) {
            _latch &= ~value;
        }
    }

    uint32_t levels(uint32_t outside_levels) const
    {
        uint32_t outputs = 0;
        for (unsigned pin = 0; pin < 32; pin++) {
            // Each select word holds ten 3-bit fields: pin 23 has bits 9 to 11 of word 2.
            outputs |= uint32_t{(_select[pin / 10] >> 3 * (pin % 10) & 7) == FUNCTION_OUTPUT} << pin;
        }
        return (_latch & outputs) | (outside_levels & ~outputs);
    }

private:
    static constexpr size_t GPSET0 = 7;
    static constexpr size_t GPCLR0 = 10;
    static constexpr size_t GPLEV0 = 13;
    static constexpr uint32_t FUNCTION_OUTPUT = 1;

    std::array<uint32_t, 6> _select{};
    uint32_t _latch = 0;
};

} // namespace sim
