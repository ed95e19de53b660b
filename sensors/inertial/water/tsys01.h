#pragma once

#include "platform/hal/i2c_device.h"

#include <array>
#include <atomic>
#include <optional>

/// The water-temperature sensor, read 20 times a second on its bus's thread.
class TSYS01 {
public:
    /// False, with the reason on the console, when the sensor is not on this I2C bus.
    bool init(uint8_t bus);

    /// Degrees Celsius; 0 while not healthy. Any thread, like `healthy`.
    float temperature() const { return _temperature; }

    /// Whether the last reading succeeded and lies within what the chip can measure.
    bool healthy() const { return _healthy; }

private:
    bool start();
    bool send(uint8_t command);
    std::optional<uint32_t> read(uint8_t command, uint8_t width);
    void _timer();
    float _calculate(uint32_t adc) const;

    QX_HAL::OwnPtr<QX_HAL::I2CDevice> _device;
    std::atomic<float> _temperature{0};
    std::atomic<bool> _healthy{false};
    std::array<uint16_t, 5> _k{};
};
