#pragma once

#include "platform/hal/rc_input.h"

namespace Linux {

/// The board has no receiver: the pilot's input arrives as overrides from the ground station.
class RCInput final : public QX_HAL::RCInput {
public:
    void init() override {}
    bool new_input() override { return false; }
    uint8_t num_channels() override { return 0; }
    uint16_t read(uint8_t /*channel*/) override { return 0; }
    const char* protocol() const override { return "Unknown"; }

    uint8_t read(uint16_t* pulses_us, uint8_t count) override
    {
        for (uint8_t channel = 0; channel < count; channel++) {
            pulses_us[channel] = read(channel);
        }
        return count;
    }
};

} // namespace Linux
