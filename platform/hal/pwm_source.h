#pragma once

#include <cstdint>

namespace QX_HAL {

/// Measures the width of the pulses on a pin, where the platform has pin interrupts.
class PWMSource {
public:
    PWMSource() = default;
    ~PWMSource();

    PWMSource(const PWMSource&) = delete;
    PWMSource& operator=(const PWMSource&) = delete;

    /// True while pulses are being measured. A failure is reported once, in the name of `user`, so this may be called
    /// on every update. Pins below 1 mean none.
    bool set_pin(int16_t pin, const char* user);
    int16_t pin() const { return _pin; }

    /// The latest width, or 0 when no pulse has ended since the last call.
    uint16_t get_pwm_us();
    /// The mean width since the last call, or 0.
    uint16_t get_pwm_avg_us();

private:
    void on_edge(uint8_t pin, bool high, uint32_t time_us);

    int16_t _pin = -1;
    bool _attached = false;

    // Written by the interrupt, read with interrupts disabled.
    uint32_t _rise_time_us = 0;
    uint16_t _last_width_us = 0;
    uint32_t _width_sum_us = 0;
    uint32_t _pulse_count = 0;
};

} // namespace QX_HAL
