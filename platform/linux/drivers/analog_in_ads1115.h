#pragma once

#include "platform/hal/analog_in.h"
#include "platform/linux/drivers/ads1115.h"

/// Follows the converter input whose id is its pin. Every reading is the latest value, in volts.
class AnalogSource_ADS1115 final : public QX_HAL::AnalogSource {
public:
    void set_pin(uint8_t pin) override { _pin = pin; }
    float read_average() override { return _volts; }
    float read_latest() override { return _volts; }
    float voltage_average() override { return _volts; }
    float voltage_latest() override { return _volts; }
    float voltage_average_ratiometric() override { return _volts; }

private:
    friend class AnalogIn_ADS1115;

    std::atomic<int16_t> _pin{-1}; ///< -1 while the source is not in use
    std::atomic<float> _volts{0};  ///< written by the timer thread
};

class AnalogIn_ADS1115 final : public QX_HAL::AnalogIn {
public:
    void init() override;
    QX_HAL::AnalogSource* channel(int16_t pin) override;

    /// The board cannot measure its own supply.
    float board_voltage() override { return 5.0f; }

private:
    static constexpr uint8_t MAX_SOURCES = 6;
    static constexpr uint32_t REFRESH_PERIOD_US = 100000;

    void refresh();

    QX_ADC_ADS1115 _adc;
    std::array<AnalogSource_ADS1115, MAX_SOURCES> _sources;
    uint32_t _last_refresh_us = 0;

    HAL_Semaphore _semaphore;
    uint8_t _source_count = 0; ///< under _semaphore
};
