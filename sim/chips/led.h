#pragma once

#include "sim/chips/chip.h"

namespace sim {

/// The status LED. Its one data wire is the SPI output, so each byte on the bus draws one long or short pulse.
class Led : public Chip {
public:
    struct Colour {
        uint8_t red = 0;
        uint8_t green = 0;
        uint8_t blue = 0;

        bool operator==(const Colour&) const = default;
    };

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t>) override
    {
        if (send.size() >= BITS) {
            uint32_t grb = 0;
            for (const uint8_t pulse : send.first(BITS)) {
                grb = grb << 1 | (pulse >= LONG_PULSE);
            }
            _colour = {.red = uint8_t(grb >> 8), .green = uint8_t(grb >> 16), .blue = uint8_t(grb)};
        }
        return true;
    }

    Colour colour() const { return _colour; }

private:
    static constexpr size_t BITS = 24;
    static constexpr uint8_t LONG_PULSE = 0xF0;

    Colour _colour;
};

} // namespace sim
