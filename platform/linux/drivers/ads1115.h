#pragma once

#include "platform/hal/i2c_device.h"

#include <array>
#include <atomic>

/// The companion board's 16-bit converter. It converts one of its six inputs every 100 ms, on the bus thread.
class QX_ADC_ADS1115 {
public:
    /// AIN0 and AIN1 against AIN3, then AIN0 to AIN3 against ground.
    static constexpr uint8_t INPUT_COUNT = 6;

    struct Report {
        uint8_t id = 0;
        float millivolts = 0;
    };

    /// False when the bus does not exist.
    bool init();

    /// Copies the latest results of the first `count` inputs, and returns how many. Any thread.
    size_t read(Report* reports, size_t count) const;

private:
    void convert();
    bool read_word(uint8_t reg, uint16_t& word);
    bool start_conversion(uint8_t input);
    float millivolts_per_count() const;

    QX_HAL::OwnPtr<QX_HAL::I2CDevice> _device;
    uint16_t _gain = 0;
    uint8_t _converting = 0;
    std::array<std::atomic<float>, INPUT_COUNT> _millivolts{};
};
