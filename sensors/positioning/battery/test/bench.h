#pragma once

#include <cmath>
#include <gtest/gtest.h>

#include "platform/hal/hal.h"
#include "sensors/positioning/battery/battery.h"
#include "tests/support/captured_log.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "tests/support/status_texts.h"

/// The battery monitor under a vehicle that notes the actions it is handed, read at 10 Hz.
struct BatteryBench {
    static constexpr uint32_t LOG_BIT = 512;
    static constexpr int8_t PRIORITIES[] = {2, 3, 1, 0, -1};

    explicit BatteryBench(test::Params::Settings settings) : params("BATT", battery, settings) { battery.init(); }

    void run(test::Duration duration)
    {
        test::run_for(duration, 100ms, [this] { battery.read(); });
    }

    /// What the power module shows on the default pins, with the default scales.
    static void supply(float volts, float amps = 0)
    {
        test::analog_in().set_voltage(5, volts / 11);
        test::analog_in().set_voltage(4, 0.33f + amps / 37.8788f);
    }

    /// The front end's optional answers, NaN where there is none.
    float amps(uint8_t instance = 0) const { return ask(&QX_BattMonitor::current_amps, instance); }
    float mah(uint8_t instance = 0) const { return ask(&QX_BattMonitor::consumed_mah, instance); }
    float wh(uint8_t instance = 0) const { return ask(&QX_BattMonitor::consumed_wh, instance); }
    float temperature() const { return ask(&QX_BattMonitor::get_temperature, 0); }
    float percent(uint8_t instance = 0) const { return ask(&QX_BattMonitor::capacity_remaining_pct, instance); }

    template <typename T>
    float ask(bool (QX_BattMonitor::*query)(T&, uint8_t) const, uint8_t instance) const
    {
        T value{};
        return (battery.*query)(value, instance) ? value : NAN;
    }

    void act(const char* level, int8_t action) { actions.push_back(level + (" " + std::to_string(action))); }

    test::StatusTexts texts;
    CapturedLog log;
    std::vector<std::string> actions;
    QX_BattMonitor battery{LOG_BIT, QX_BattMonitor::FailsafeHandler::bind<&BatteryBench::act>(this), PRIORITIES};
    test::Params params;
};
