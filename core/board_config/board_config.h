#pragma once

#include <atomic>
#include <cstdint>

#include "core/param/param.h"
#include "core/rtc/rtc.h"
#include "platform/hal/functor.h"

/// The BRD_ parameters, the boot delay, and the stop for hardware that the vehicle cannot run without.
class QX_BoardConfig {
public:
    QX_HAS_PARAMS(QX_BoardConfig);

    QX_BoardConfig();

    /// Null in a program that has no board configuration.
    static QX_BoardConfig* get_singleton() { return _singleton; }

    /// First in the vehicle's initialisation: offers the hardware clock to the RTC and waits out BRD_BOOT_DELAY.
    void init();
    /// On the first pass of the main loop. This board has no safety switch or debug port to set up.
    void init_safety() {}

    /// Repeats the reason every five seconds and serves the ground station, so that the operator can correct the
    /// parameters, until the process is asked to stop. Main thread.
    [[noreturn, gnu::format(printf, 1, 2)]] static void config_error(const char* format, ...);
    static bool in_config_error() { return _in_sensor_config_error; }
    /// What config_error runs on every pass: the ground-station link's receive and send.
    static void set_link_service(Functor<void> service) { _link_service = service; }

    /// The next three may be asked from any thread, and answer false or 0 without a board configuration.
    static bool ftp_allowed();
    /// Whether the ground station may change parameters that are marked guarded.
    static bool allow_guarded_parameters();
    static float get_minimum_board_voltage();

    int8_t get_pwm_count() const { return _pwm_count; }
    int16_t get_serial_number() const { return _serial_number; }
    uint16_t get_safety_options() const { return static_cast<uint16_t>(_safety_options); }
    int8_t get_alt_config() const { return _alt_config; }

private:
    /// Bit numbers in BRD_OPTIONS.
    enum class Option : uint8_t { DISABLE_FTP = 1, ALLOW_GUARDED_PARAMETERS = 2 };

    static QX_BoardConfig* _singleton;
    static std::atomic<bool> _in_sensor_config_error;
    static Functor<void> _link_service;

    QX_ParamInt8 _pwm_count;
    QX_ParamInt16 _serial_number;
    QX_ParamInt16 _safety_options;
    QX_RTC _rtc;
    QX_ParamFloat _minimum_board_voltage;
    QX_ParamInt32 _options;
    QX_ParamInt16 _boot_delay_ms;
    QX_ParamInt8 _alt_config;
};
