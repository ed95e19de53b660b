/*
 * Loads the board's parameters, holds up the start for a configured delay, and provides a stop
 * that never returns to its caller. config_error formats its reason once, then loops: it reports
 * at intervals, runs the registered link service, checks for a requested exit and sleeps briefly.
 * The static getters read the registered instance and have a fixed answer without one.
 */
#include "core/board_config/board_config.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

QX_PARAM_TABLE(QX_BoardConfig) = {
    QX_PARAM(0, "PWM_COUNT", _pwm_count, 8),
    QX_PARAM(5, "SERIAL_NUM", _serial_number, 0),
    QX_PARAM(13, "SAFETYOPTION", _safety_options, 3),
    QX_PARAM_GROUP(14, "RTC", _rtc),
    QX_PARAM(15, "VBUS_MIN", _minimum_board_voltage, 4.3),
    QX_PARAM(19, "OPTIONS", _options, 0),
    QX_PARAM(20, "BOOT_DELAY", _boot_delay_ms, 0),
    QX_PARAM(22, "ALT_CONFIG", _alt_config, 0),
    QX_PARAM_END,
};

QX_BoardConfig* QX_BoardConfig::_singleton = nullptr;
constinit std::atomic<bool> QX_BoardConfig::_in_sensor_config_error{false};
constinit Functor<void> QX_BoardConfig::_link_service;

QX_BoardConfig::QX_BoardConfig()
{
    _singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
}

void QX_BoardConfig::init()
{
    _rtc.set_utc_usec(hal.util->get_hw_rtc(), QX_RTC::SOURCE_HARDWARE);

    // A vehicle that was reset while under way needs its controls back at once.
    constexpr int16_t ARMED_RESET_DELAY_MS = 200;
    // With a delay of 3000 ms, a normal start waits all of it and an armed reset 200 ms. A shorter
    // setting is kept, and zero or less means no wait.
    const int16_t limit_ms = hal.util->was_watchdog_armed() ? ARMED_RESET_DELAY_MS : INT16_MAX;
    const int16_t delay_ms = std::min(_boot_delay_ms.get(), limit_ms);
    if (delay_ms > 0) {
        hal.scheduler->delay(delay_ms);
    }
}

void QX_BoardConfig::config_error(const char* format, ...)
{
    constexpr uint32_t REPORT_INTERVAL_MS = 5000;
    constexpr uint16_t PASS_MS = 5;
    // Set before the loop, so the link service already sees it on its first run.
    _in_sensor_config_error = true;

    char reason[128];
    va_list arguments;
    va_start(arguments, format);
    QX_HAL::Util::vsnprintf(reason, sizeof(reason), format, arguments);
    va_end(arguments);

    for (uint32_t last_report_ms = 0;;) {
        const uint32_t now_ms = QX_HAL::millis();
        // Counting from zero, the first report comes once the clock has reached 5000 ms, or on the
        // first pass if it already has.
        if (now_ms - last_report_ms >= REPORT_INTERVAL_MS) {
            last_report_ms = now_ms;
            std::printf("Config error: %s\n", reason);
            std::fflush(stdout);
            send_text(MAV_SEVERITY_CRITICAL, "Config error: %s", reason);
        }
        if (_link_service) {
            _link_service();
        }
        hal.exit_if_requested();
        // Named so that it lives through the delay; a temporary would be gone before it.
        const ExpectDelay expected(2 * PASS_MS);
        hal.scheduler->delay(PASS_MS);
    }
}

bool QX_BoardConfig::ftp_allowed()
{
    // Allowed by default, since BRD_OPTIONS starts at 0 and the bit forbids.
    return _singleton != nullptr && !_singleton->_options.bit(Option::DISABLE_FTP);
}

bool QX_BoardConfig::allow_guarded_parameters()
{
    return _singleton != nullptr && _singleton->_options.bit(Option::ALLOW_GUARDED_PARAMETERS);
}

float QX_BoardConfig::get_minimum_board_voltage()
{
    return _singleton != nullptr ? _singleton->_minimum_board_voltage : 0.0f;
}
