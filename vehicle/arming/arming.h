#pragma once

#include "core/param/param.h"
#include "platform/hal/semaphore.h"

#include <array>
#include <cstdarg>

/// Holds the armed state and decides whether the vehicle may arm. Main thread, or under the scheduler's semaphore,
/// unless noted.
class QX_Arming {
public:
    /// Who armed or disarmed, as the log records it.
    enum class Method : uint8_t {
        MAVLINK = 1, ///< a command or a joystick button
        AUX_FUNCTION = 2,
        MOTOR_TEST = 3,
        SCRIPTING = 4,
        TERMINATION = 5,
        MAIN_LOOP_FAILSAFE = 6,
        BATTERY_FAILSAFE = 7,
        CRASH = 12,
        GCS_FAILSAFE = 18,
        TERRAIN_FAILSAFE = 21,
        MOTOR_DETECT_DONE = 22,
        BAD_DEPTH = 23,
        EKF_FAILSAFE = 24,
        GCS_FAILSAFE_SURFACE_REFUSED = 25,
        GCS_FAILSAFE_HOLD_REFUSED = 26,
        PILOT_INPUT_FAILSAFE = 29,
        UNKNOWN = 100,
    };

    /// The bits of ARMING_CHECK.
    enum class Check : uint8_t {
        ALL = 0,
        BAROMETER = 1,
        COMPASS = 2,
        GNSS = 3,
        INERTIAL = 4,
        PARAMETERS = 5,
        RC = 6,
        BOARD_VOLTAGE = 7,
        BATTERY = 8,
        LOGGING = 10,
        SAFETY_SWITCH = 11,
        GNSS_CONFIG = 12,
        SYSTEM = 13,
        MISSION = 14,
        RANGEFINDER = 15,
        CAMERA = 16,
        AUX_AUTHORISERS = 17,
        VISUAL_ODOMETRY = 18,
    };

    QX_HAS_PARAMS(QX_Arming);

    QX_Arming();
    virtual ~QX_Arming();
    QX_Arming(const QX_Arming&) = delete;
    QX_Arming& operator=(const QX_Arming&) = delete;

    static QX_Arming* get_singleton();

    /// Both are false when the vehicle is already in that state.
    virtual bool arm(Method method, bool do_arming_checks = true);
    virtual bool disarm(Method method, bool do_disarm_checks = true);

    // Any thread may ask these.
    bool is_armed() const { return _require == 0 || _armed; }
    Method last_disarm_method() const { return _last_disarm_method; }
    uint32_t get_enabled_checks() const { return _checks; }

    /// Runs every check, even after one has failed. With `report`, each failure is a status text.
    virtual bool pre_arm_checks(bool report);

    /// Up to three scripts can each make arming wait for their consent. Any thread.
    bool get_aux_auth_id(uint8_t& id);
    void set_aux_auth_passed(uint8_t id);
    void set_aux_auth_failed(uint8_t id, const char* reason);

protected:
    virtual bool arm_checks(Method method);
    virtual bool mandatory_checks(bool /*report*/) { return true; }
    virtual bool barometer_checks(bool report);
    virtual bool ins_checks(bool report);
    virtual bool compass_checks(bool report);
    virtual bool gps_checks(bool report);
    virtual bool board_voltage_checks(bool report);
    virtual bool rc_calibration_checks(bool report);
    virtual bool system_checks(bool report);
    virtual bool proximity_checks(bool report);

    bool check_enabled(Check check) const { return _checks.bit(Check::ALL) || _checks.bit(check); }

    /// For checks that the "all" bit covers only when it stands alone.
    bool check_selected(Check check) const { return _checks == 1 || _checks.bit(check); }

    /// Both return false, so that a check can end with `return check_failed(...)`.
    [[gnu::format(printf, 4, 5)]] bool check_failed(Check check, bool report, const char* format, ...) const;
    [[gnu::format(printf, 3, 4)]] bool check_failed(bool report, const char* format, ...) const;

    /// Room for a library's reason.
    using Reason = std::array<char, 51>;

private:
    enum class Authorisation : uint8_t { WAITING, FAILED, PASSED };
    static constexpr size_t MAX_AUTHORISERS = 3;
    static constexpr size_t MAX_IMUS = 3;

    void write_arm_record(Method method, uint32_t checks, bool forced) const;

    bool safety_switch_checks(bool report);
    bool accels_consistent();
    bool gyros_consistent();
    bool compass_field_checks(bool report);
    bool gps_position_checks(bool report);
    bool gps_config_checks(bool report);
    bool battery_checks(bool report);
    bool logging_checks(bool report);
    bool manual_transmitter_checks(bool report);
    bool mission_checks(bool report);
    bool rangefinder_checks(bool report);
    bool servo_checks(bool report);
    bool resource_checks(bool report);
    bool generator_checks(bool report);
    bool camera_checks(bool report);
    bool fettec_checks(bool report);
    bool visodom_checks(bool report);
    bool aux_auth_checks(bool report);
    bool disarm_switch_checks(bool report);
    bool fence_checks(bool report);
    bool rc_arm_checks();

    QX_ParamInt8 _require;
    QX_ParamInt32 _checks;
    QX_ParamFloat _accel_threshold_mss;
    QX_ParamInt8 _rudder_arming;
    QX_ParamInt32 _required_mission_items;

    std::atomic<bool> _armed{false};
    std::atomic<Method> _last_disarm_method{Method::UNKNOWN};
    std::array<uint32_t, MAX_IMUS> _accel_pass_ms{};
    std::array<uint32_t, MAX_IMUS> _gyro_pass_ms{};

    HAL_Semaphore _auth_semaphore; ///< guards all that follows
    std::array<Authorisation, MAX_AUTHORISERS> _authorisations{};
    uint8_t _authoriser_count = 0;
    bool _too_many_authorisers = false;
    uint8_t _refusing_authoriser = 0;
    std::array<char, 42> _refusal{};
};

namespace QX {
QX_Arming& arming();
}
