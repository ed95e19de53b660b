#pragma once

#include "sim/chips/register_chip.h"

namespace sim {

/// The 16-channel PWM controller.
class PCA9685 : public RegisterChip {
public:
    static constexpr size_t CHANNELS = 16;

    PCA9685();

    /// The output-enable line, which the board pulls to disabled until it is driven.
    void set_outputs_enabled(bool enabled) { _outputs_enabled = enabled; }

    bool outputs_enabled() const { return _outputs_enabled; }

    /// How long the output (counted from 0) is high in each period: 0 when off, the whole period when fully on.
    double pulse_us(size_t channel) const { return _outputs_enabled ? programmed_pulse_us(channel) : 0; }
    /// The same, as the registers have it whether or not the outputs are enabled.
    double programmed_pulse_us(size_t channel) const;
    double period_us() const;

private:
    void write(uint8_t reg, uint8_t value) override;
    uint8_t register_after(uint8_t reg) const override;

    bool _outputs_enabled = false;
};

} // namespace sim
