#include "core/storage/storage.h"
#include "gcs/status_text.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "vehicle/dovra.h"
#include "vehicle/frame_types.h"

#include <algorithm>
#include <array>

namespace {

constexpr int16_t FORMAT_VERSION = 1;

constexpr QX_Param::ConversionInfo RETIRED_PARAMETERS[] = {
    {152, 0, VarType_Float, "BATT_LOW_VOLT"},     {151, 0, VarType_Float, "BATT_LOW_MAH"},
    {150, 0, VarType_Int8, "BATT_FS_LOW_ACT"},    {174, 0, VarType_Int8, "COMPASS_ENABLE"},
    {26, 2, VarType_Int16, "ARMING_CHECK"},       {53, 385, VarType_Float, "ATC_RAT_RLL_FLTE"},
    {53, 386, VarType_Float, "ATC_RAT_PIT_FLTE"}, {53, 387, VarType_Float, "ATC_RAT_YAW_FLTE"},
};

struct Setting {
    const char* name;
    float value;
};

/// Where this vehicle and its board differ from the libraries' defaults. Stored values and defaults files win.
constexpr Setting VEHICLE_DEFAULTS[] = {
    {"ARMING_CHECK", 448}, // RC, board voltage and battery
    {"CIRCLE_RATE", 2},
    {"ATC_ACCEL_Y_MAX", 110000},
    {"ATC_RATE_Y_MAX", 180},
    {"RC3_TRIM", 1100}, // so that the throttle reads from 0 to 1
    {"COMPASS_OFFS_MAX", 1000},
    {"INS_GYR_CAL", 0}, // a boat's deck is never still
    {"MNT_TYPE", 1},
    {"MNT_DEFLT_MODE", 3},
    {"MNT_JSTICK_SPD", 100},
    {"PSC_JERK_Z", 50},
    {"WPNAV_SPEED", 100},
    {"PILOT_SPEED_UP", 100},
    {"PSC_VELXY_P", 6},
    {"EK3_SRC1_VELZ", 0},
    {"BARO_PROBE_EXT", 0},
    {"BATT_MONITOR", 4},
    {"BATT_CAPACITY", 0},
    {"LEAK1_PIN", 27},
    {"SERVO13_FUNCTION", SRV_Channel::k_rcin9}, // the lights
    {"SERVO14_FUNCTION", SRV_Channel::k_rcin10},
    {"SERVO16_FUNCTION", SRV_Channel::k_mount_tilt},
    {"SERVO16_REVERSED", 1},
    {"SCHED_LOOP_RATE", 200},
};

/// The joystick code and the mixer depend on these, whatever is stored.
/// The surface as the depth sensor sees it, with the waves and the sensor's place on the hull, lies within 10 m of
/// where it reads zero, and never above it: a limit deeper would send depth hold down, and one above the water would
/// never count the vehicle surfaced.
constexpr float DEEPEST_SURFACE_CM = -1000;
constexpr float DEFAULT_SURFACE_CM = -10;

bool surface_depth_acceptable(float depth_cm)
{
    return depth_cm >= DEEPEST_SURFACE_CM && depth_cm <= 0;
}

// The speeds and the acceleration that the pilot's vertical stick asks of depth hold. Thrusters drive a working hull
// up or down at no more than about 1.5 m/s, and change its speed by no more than about 3 m/s/s; beyond these bounds
// a slight tilt of the hull turns a forward stick into a climb at full thrust.
// Below the least speed the stick moves the hull too slowly to steer it clear of anything, and at 0 not at all. A
// descent speed of 0 is meant: the climb speed serves for both.
constexpr float MOST_PILOT_SPEED_CMS = 300;
constexpr float LEAST_PILOT_SPEED_CMS = 50;
constexpr float MOST_PILOT_ACCEL_CMSS = 500;

bool pilot_speed_acceptable(float speed_cms)
{
    return std::fabs(speed_cms) >= LEAST_PILOT_SPEED_CMS && std::fabs(speed_cms) <= MOST_PILOT_SPEED_CMS;
}

bool pilot_descent_speed_acceptable(float speed_cms)
{
    return speed_cms == 0 || pilot_speed_acceptable(speed_cms);
}

bool pilot_accel_acceptable(float accel_cmss)
{
    return std::fabs(accel_cmss) <= MOST_PILOT_ACCEL_CMSS;
}

/// A parameter's full name, found by its place in the tree. Start-up only.
std::array<char, QX_Param::MAX_NAME_LENGTH + 1> name_of(const QX_Param& wanted)
{
    std::array<char, QX_Param::MAX_NAME_LENGTH + 1> name{'?'};
    QX_Param::ParamToken token;
    qx_var_type type = VarType_None;
    for (QX_Param* param = QX_Param::first(&token, &type); param; param = QX_Param::next_scalar(&token, &type)) {
        if (param == &wanted) {
            param->copy_name_token(token, name.data(), name.size() - 1, true);
            break;
        }
    }
    return name;
}

/// Says once, on the console and to the station, that a stored value is not used as it stands.
void say_set_aside(const QX_Param& param, float stored, float used)
{
    const auto name = name_of(param);
    hal.console->printf("%s stored %g set aside, %g used\n", name.data(), double(stored), double(used));
    send_text(MAV_SEVERITY_WARNING, "%s stored %g set aside, %g used", name.data(), double(stored), double(used));
}

/// Holds a stored integer's magnitude between `least` and `most`.
void hold_within(QX_ParamInt16& param, float most, float least = 0)
{
    const int16_t stored = param;
    const float magnitude = std::fabs(float(stored));
    if (magnitude > most || magnitude < least) {
        const float held = std::clamp(magnitude, least, most);
        param.set(static_cast<int16_t>(stored < 0 ? -held : held));
        say_set_aside(param, stored, param);
    }
}

constexpr Setting FIXED_SETTINGS[] = {{"MNT_RC_IN_PAN", 7}, {"MNT_RC_IN_TILT", 8}, {"MOT_THST_HOVER", 0.5f}};

} // namespace

// The numbers are storage keys: never change or reuse one.
QX_PARAM_TABLE(Dovra) = {
    QX_PARAM(175, "SURFACE_DEPTH", _params.surface_depth_cm, DEFAULT_SURFACE_CM),
    QX_PARAM(0, "FORMAT_VERSION", _params.format_version, 0),
    QX_PARAM(14, "SYSID_THISMAV", _params.sysid_this_mav, 1),
    QX_PARAM(15, "SYSID_MYGCS", _params.sysid_my_gcs, 255),
    QX_PARAM(179, "PILOT_THR_FILT", _params.throttle_filter_hz, 0),
    QX_PARAM_GROUP(23, "SERIAL", _serial_manager),
    QX_PARAM(178, "GCS_PID_MASK", _params.gcs_pid_mask, 0),
    QX_PARAM(168, "RNGFND_GAIN", _params.rangefinder_gain, 0.8),
    QX_PARAM(140, "FS_GCS_ENABLE", _params.failsafe_gcs, GcsLossAction::DISARM),
    QX_PARAM(141, "FS_LEAK_ENABLE", _params.failsafe_leak, LeakAction::WARN),
    QX_PARAM(142, "FS_PRESS_ENABLE", _params.failsafe_pressure, 0),
    QX_PARAM(144, "FS_TEMP_ENABLE", _params.failsafe_temperature, 0),
    QX_PARAM(143, "FS_PRESS_MAX", _params.failsafe_pressure_max_pa, 105000),
    QX_PARAM(145, "FS_TEMP_MAX", _params.failsafe_temperature_max_c, 62),
    QX_PARAM(146, "FS_TERRAIN_ENAB", _params.failsafe_terrain, TerrainAction::DISARM),
    QX_PARAM(153, "FS_PILOT_INPUT", _params.failsafe_pilot_input, FailsafeAction::DISARM),
    QX_PARAM(154, "FS_PILOT_TIMEOUT", _params.failsafe_pilot_timeout_s, 3),
    QX_PARAM(171, "XTRACK_ANG_LIM", _params.crosstrack_angle_limit_deg, 45),
    QX_PARAM(170, "WP_YAW_BEHAVIOR", _params.waypoint_yaw, WaypointYaw::CORRECT_CROSSTRACK),
    QX_PARAM(172, "PILOT_SPEED_UP", _params.pilot_speed_up_cms, 100),
    QX_PARAM(239, "PILOT_SPEED_DN", _params.pilot_speed_down_cms, 0),
    QX_PARAM(173, "PILOT_ACCEL_Z", _params.pilot_accel_z_cmss, 100),
    QX_PARAM(180, "THR_DZ", _params.throttle_dead_zone, 100),
    QX_PARAM(165, "LOG_BITMASK", _params.log_bitmask, 176126),
    QX_PARAM(167, "ANGLE_MAX", _shared_params.angle_max, 4500),
    QX_PARAM(148, "FS_EKF_ACTION", _params.failsafe_ekf, FailsafeAction::DISABLED),
    QX_PARAM(147, "FS_EKF_THRESH", _params.failsafe_ekf_threshold, 0.8),
    QX_PARAM(149, "FS_CRASH_CHECK", _params.failsafe_crash, FailsafeAction::DISABLED),
    QX_PARAM(89, "JS_GAIN_DEFAULT", _joystick.params.gain_default, 0.5),
    QX_PARAM(90, "JS_GAIN_MAX", _joystick.params.gain_max, 1),
    QX_PARAM(91, "JS_GAIN_MIN", _joystick.params.gain_min, 0.25),
    QX_PARAM(92, "JS_GAIN_STEPS", _joystick.params.gain_steps, 4),
    QX_PARAM(238, "JS_LIGHTS_STEPS", _joystick.params.lights_steps, 8),
    QX_PARAM(184, "JS_THR_GAIN", _joystick.params.throttle_gain, 1),
    QX_PARAM(186, "FRAME_CONFIG", _params.frame_config, QX_Motors6DOF::VECTORED),
    QX_PARAM_GROUP(95, "BTN0_", _joystick.params.buttons[0]),
    QX_PARAM_GROUP(96, "BTN1_", _joystick.params.buttons[1]),
    QX_PARAM_GROUP(97, "BTN2_", _joystick.params.buttons[2]),
    QX_PARAM_GROUP(98, "BTN3_", _joystick.params.buttons[3]),
    QX_PARAM_GROUP(99, "BTN4_", _joystick.params.buttons[4]),
    QX_PARAM_GROUP(100, "BTN5_", _joystick.params.buttons[5]),
    QX_PARAM_GROUP(101, "BTN6_", _joystick.params.buttons[6]),
    QX_PARAM_GROUP(102, "BTN7_", _joystick.params.buttons[7]),
    QX_PARAM_GROUP(103, "BTN8_", _joystick.params.buttons[8]),
    QX_PARAM_GROUP(104, "BTN9_", _joystick.params.buttons[9]),
    QX_PARAM_GROUP(105, "BTN10_", _joystick.params.buttons[10]),
    QX_PARAM_GROUP(106, "BTN11_", _joystick.params.buttons[11]),
    QX_PARAM_GROUP(107, "BTN12_", _joystick.params.buttons[12]),
    QX_PARAM_GROUP(108, "BTN13_", _joystick.params.buttons[13]),
    QX_PARAM_GROUP(109, "BTN14_", _joystick.params.buttons[14]),
    QX_PARAM_GROUP(110, "BTN15_", _joystick.params.buttons[15]),
    QX_PARAM(176, "RC_SPEED", _params.output_rate_hz, 200),
    QX_PARAM(223, "ACRO_RP_P", _params.acro_roll_pitch_gain, 4.5),
    QX_PARAM(220, "ACRO_YAW_P", _params.acro_yaw_gain, DEFAULT_YAW_GAIN),
    QX_PARAM(224, "ACRO_BAL_ROLL", _params.acro_balance_roll, 1),
    QX_PARAM(225, "ACRO_BAL_PITCH", _params.acro_balance_pitch, 1),
    QX_PARAM(221, "ACRO_TRAINER", _params.acro_trainer, AcroTrainer::LIMITED),
    QX_PARAM(222, "ACRO_EXPO", _params.acro_expo, 0.3),
    QX_PARAM(187, "CONTROL_FRAME", _params.control_frame, 0),
    QX_PARAM_GROUP(66, "RELAY_", _relay),
    QX_PARAM_GROUP(31, "COMPASS_", _compass),
    QX_PARAM_GROUP(30, "INS_", _ins),
    QX_PARAM_GROUP(55, "WPNAV_", _wp_nav),
    QX_PARAM_GROUP(63, "LOIT_", _loiter_nav),
    QX_PARAM_GROUP(60, "CIRCLE_", _circle_nav),
    QX_PARAM_GROUP(53, "ATC_", _attitude_control),
    QX_PARAM_GROUP(54, "PSC", _pos_control),
    QX_PARAM_GROUP(10, "SR0_", _gcs.chan_parameters[0]),
    QX_PARAM_GROUP(11, "SR1_", _gcs.chan_parameters[1]),
    QX_PARAM_GROUP(12, "SR2_", _gcs.chan_parameters[2]),
    QX_PARAM_GROUP(13, "SR3_", _gcs.chan_parameters[3]),
    QX_PARAM_GROUP(234, "SR4_", _gcs.chan_parameters[4]),
    QX_PARAM_GROUP(50, "AHRS_", _ahrs),
    QX_PARAM_GROUP(68, "MNT", _mount),
    QX_PARAM_GROUP(22, "LOG", _logger),
    QX_PARAM_GROUP(33, "BATT", _battery),
    QX_PARAM_GROUP(26, "ARMING_", _arming),
    QX_PARAM_GROUP(20, "BRD_", _board_config),
    QX_PARAM_GROUP(32, "BARO", _barometer),
    QX_PARAM_GROUP(36, "GPS", _gps),
    QX_PARAM_GROUP(34, "LEAK", _leak_detector),
    QX_PARAM_GROUP(21, "SCHED_", _scheduler),
    QX_PARAM_GROUP(57, "FENCE_", _fence),
    QX_PARAM_GROUP(65, "MOT_", _motors),
    QX_PARAM_GROUP(52, "EK2_", _ahrs.ekf2_filter),
    QX_PARAM_GROUP(62, "EK3_", _ahrs.ekf3_filter),
    QX_PARAM_GROUP(56, "MIS_", _mission),
    QX_PARAM_GROUP(35, "RNGFND", _rangefinder),
    QX_PARAM_GROUP(24, "NTF_", _notify),
    QX_PARAM_GROUP(2, "", _g2),
    QX_PARAM_BASE(257, "", CommonVehicle),
    QX_PARAM_END,
};

QX_PARAM_TABLE(ParametersG2) = {
    QX_PARAM_GROUP(2, "PRX", proximity),   QX_PARAM_GROUP(16, "SERVO", servo_channels),
    QX_PARAM_GROUP(17, "RC", rc_channels), QX_PARAM_GROUP(18, "SCR_", scripting),
    QX_PARAM_GROUP(19, "ARSPD", airspeed), QX_PARAM_END,
};

void Dovra::load_parameters()
{
    QX_Param::set_frame_type_flags(FRAME_TYPE_UNDERWATER);
    if (!QX_Param::check_var_info()) {
        hal.console->printf("Bad var table\n");
        QX_HAL::panic("Bad var table");
    }
    _ahrs.set_gps_accel_correction(false);
    hal.util->set_soft_armed(false);

    if (!_params.format_version.load() || _params.format_version != FORMAT_VERSION) {
        hal.console->printf("Firmware change: erasing EEPROM...\n");
        StorageManager::erase();
        QX_Param::erase_all();
        _params.format_version.set_and_save(FORMAT_VERSION);
        hal.console->printf("done.\r\n");
    }

    QX_Param::set_value_check(_params.surface_depth_cm, surface_depth_acceptable);
    QX_Param::set_value_check(_params.pilot_speed_up_cms, pilot_speed_acceptable);
    QX_Param::set_value_check(_params.pilot_speed_down_cms, pilot_descent_speed_acceptable);
    QX_Param::set_value_check(_params.pilot_accel_z_cmss, pilot_accel_acceptable);
    const uint32_t start_us = QX_HAL::micros();
    QX_Param::load_all();
    hal.console->printf("load_all took %uus\n", unsigned(QX_HAL::micros() - start_us));

    QX_Param::convert_old_parameters(RETIRED_PARAMETERS, std::size(RETIRED_PARAMETERS));
    SRV_Channels::upgrade_parameters();

    // A converted value counts as stored only once it has left the save queue, and a default must not replace it.
    QX_Param::flush();
    for (const auto& [name, value] : VEHICLE_DEFAULTS) {
        QX_Param::set_default_by_name(name, value);
    }
    for (const auto& [name, value] : FIXED_SETTINGS) {
        QX_Param::set_by_name(name, value);
    }
    QX_Param::invalidate_count();

    // Only now is the loop rate known.
    _attitude_control.init(_scheduler.get_loop_period_s());
    _pos_control.init(_scheduler.get_loop_period_s());
    _attitude_control.parameter_sanity_check();
}

// Values stored by an earlier build, or by another program, from before the outside routes refused them, are used
// only as far as an accepted one goes, and the pilot is told. Once the links are up, so that the station hears it.
void Dovra::hold_stored_settings_within_bounds()
{
    if (const float stored = _params.surface_depth_cm; !surface_depth_acceptable(stored)) {
        _params.surface_depth_cm.set(std::isnan(stored) ? DEFAULT_SURFACE_CM
                                                        : constrain_value(stored, DEEPEST_SURFACE_CM, 0.0f));
        say_set_aside(_params.surface_depth_cm, stored, _params.surface_depth_cm);
    }
    hold_within(_params.pilot_speed_up_cms, MOST_PILOT_SPEED_CMS, LEAST_PILOT_SPEED_CMS);
    hold_within(_params.pilot_speed_down_cms, MOST_PILOT_SPEED_CMS,
                _params.pilot_speed_down_cms == 0 ? 0 : LEAST_PILOT_SPEED_CMS);
    hold_within(_params.pilot_accel_z_cmss, MOST_PILOT_ACCEL_CMSS);

    const auto report = [](const QX_Param& gain, float stored) {
        say_set_aside(gain, stored, gain.cast_to_float(VarType_Float));
    };
    _attitude_control.gain_bounds().hold_within(report);
    _pos_control.gain_bounds().hold_within(report);
}
