/*
 * Hands out up to six analog sources and refreshes them from the converter. A timer callback
 * copies the converter's latest results at most ten times a second and gives each, in volts, to
 * the sources whose pin equals its id.
 */
#include "platform/linux/drivers/analog_in_ads1115.h"

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

void AnalogIn_ADS1115::init()
{
    _adc.init();
    hal.scheduler->register_timer_process(Functor<void>::bind<&AnalogIn_ADS1115::refresh>(this));
}

QX_HAL::AnalogSource* AnalogIn_ADS1115::channel(int16_t pin)
{
    WITH_SEMAPHORE(_semaphore);
    if (_source_count == MAX_SOURCES) {
        hal.console->printf("Out of analog channels\n");
        return nullptr;
    }
    AnalogSource_ADS1115& source = _sources[_source_count++];
    source._pin = pin;
    return &source;
}

void AnalogIn_ADS1115::refresh()
{
    const uint32_t now_us = QX_HAL::micros();
    // Unsigned subtraction keeps the interval right when the microsecond count wraps.
    if (now_us - _last_refresh_us < REFRESH_PERIOD_US) {
        return;
    }
    _last_refresh_us = now_us;

    std::array<QX_ADC_ADS1115::Report, QX_ADC_ADS1115::INPUT_COUNT> reports;
    _adc.read(reports.data(), reports.size());
    for (const QX_ADC_ADS1115::Report& report : reports) {
        // A source not handed out holds pin -1, which matches no id.
        for (AnalogSource_ADS1115& source : _sources) {
            if (source._pin == report.id) {
                source._volts = report.millivolts / 1000;
            }
        }
    }
}
