/*
 * Decides whether the vehicle may arm by asking each subsystem in turn and passing on its reason
 * for refusing. pre_arm_checks() walks a table of steps and can run at any time before arming,
 * while arm_checks() follows it when arming is attempted. Many steps pass at once when their bit
 * of ARMING_CHECK is clear or their subsystem is absent, but some ignore the bits. Within a step
 * the first fault often ends it, so later faults appear only once that one is cured. The
 * accelerometer and gyro steps remember between calls when each sensor last agreed.
 */
#include "accessories/actuators/fettec.h"
#include "accessories/adsb/adsb.h"
#include "accessories/camera/runcam.h"
#include "accessories/notify/flags.h"
#include "accessories/osd/osd.h"
#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "control/rally/rally.h"
#include "control/terrain/terrain.h"
#include "core/board_config/board_config.h"
#include "core/internal_error/internal_error.h"
#include "estimation/ahrs/ahrs.h"
#include "logging/logger.h"
#include "mavlink/enums/mav_cmd.h"
#include "platform/hal/analog_in.h"
#include "platform/hal/hal.h"
#include "platform/hal/storage.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "scripting/scripting.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/battery/battery.h"
#include "sensors/positioning/generator/generator.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/proximity/proximity.h"
#include "sensors/positioning/rangefinder/rangefinder.h"
#include "sensors/positioning/visual_odometry/visual_odometry.h"
#include "vehicle/arming/arming.h"
#include "vehicle/rc/rc.h"
#include "vehicle/servo/servo.h"

namespace {

constexpr uint32_t INCONSISTENT_AFTER_MS = 10000;
// Converted because the gyro vectors are compared in radians per second; 5 degrees is about 0.087.
constexpr float GYRO_AGREEMENT_RADS = radians(5.0f);
constexpr int WEAKEST_FIELD_MGAUSS = 185;
constexpr int STRONGEST_FIELD_MGAUSS = 875;
constexpr double GNSS_AGREEMENT_M = 10;
constexpr float HIGHEST_BOARD_VOLTAGE = 5.8f;

// Ties a bit of the parameter to the command that the mission must then contain; the name appears
// in the failure text.
struct RequiredItem {
    uint8_t bit; ///< of ARMING_MIS_ITEMS
    MAV_CMD command;
    const char* name;
};

// Bits add up: a value of 9 has bits 0 and 3 set and asks for a land and a takeoff item. The first
// missing item in this order is the one reported.
constexpr RequiredItem REQUIRED_ITEMS[] = {
    {0, MAV_CMD_NAV_LAND, "land"},
    {1, MAV_CMD_NAV_VTOL_LAND, "vtol land"},
    {2, MAV_CMD_DO_LAND_START, "do land start"},
    {3, MAV_CMD_NAV_TAKEOFF, "takeoff"},
    {4, MAV_CMD_NAV_VTOL_TAKEOFF, "vtol takeoff"},
};
// Handled apart from the table because rally points are not mission items. A new row above must
// not reuse this bit.
constexpr uint8_t REQUIRE_RALLY_POINT_BIT = 5;

/// A sensor may disagree for a while, as it does when the vehicle is handled.
bool has_agreed_lately(bool agrees_now, uint32_t& last_agreed_ms)
{
    if (agrees_now) {
        last_agreed_ms = QX_HAL::millis();
    }
    // An agreement at 20000 ms carries a sensor through to 30000 ms, and at 30001 ms it fails. The
    // times move only when the check runs, so after a longer pause, such as a long armed spell,
    // one disagreeing reading fails at once.
    return QX_HAL::millis() - last_agreed_ms <= INCONSISTENT_AFTER_MS;
}

} // namespace

bool QX_Arming::pre_arm_checks(bool report)
{
    // The order here is the order of the messages. Calls through these pointers still reach the
    // overrides of a derived class for the virtual steps.
    static constexpr bool (QX_Arming::*STEPS[])(bool) = {
        &QX_Arming::safety_switch_checks, &QX_Arming::barometer_checks,   &QX_Arming::ins_checks,
        &QX_Arming::compass_checks,       &QX_Arming::gps_checks,         &QX_Arming::gps_config_checks,
        &QX_Arming::battery_checks,       &QX_Arming::logging_checks,     &QX_Arming::manual_transmitter_checks,
        &QX_Arming::mission_checks,       &QX_Arming::rangefinder_checks, &QX_Arming::servo_checks,
        &QX_Arming::board_voltage_checks, &QX_Arming::system_checks,      &QX_Arming::generator_checks,
        &QX_Arming::proximity_checks,     &QX_Arming::camera_checks,      &QX_Arming::fettec_checks,
        &QX_Arming::visodom_checks,       &QX_Arming::aux_auth_checks,    &QX_Arming::disarm_switch_checks,
        &QX_Arming::fence_checks,
    };
    // is_armed() is also true when REQUIRE is 0, so in that case no step runs.
    if (is_armed()) {
        return true;
    }
    bool passed = true;
    for (const auto step : STEPS) {
        // A plain && with the call on its right would skip the remaining steps after a failure,
        // and their messages with them.
        passed &= (this->*step)(report);
    }
    return passed;
}

bool QX_Arming::arm_checks(Method /*method*/)
{
    // The receiver is asked only once the RC checks have passed. A refusal by prepare_for_arming()
    // adds no text here.
    if (!rc_arm_checks() || (check_enabled(Check::GNSS_CONFIG) && !QX::gps().prepare_for_arming())) {
        return false;
    }
    if (QX_Logger* const logger = QX::logger(); logger != nullptr && logger->logging_present()) {
        // Runs before logging_started() is asked, and also when the logging check is off, so that
        // the logger is prepared on every attempt that gets this far.
        logger->PrepForArming();
        if (check_enabled(Check::LOGGING) && !logger->logging_started()) {
            return check_failed(Check::LOGGING, true, "Logging not started");
        }
    }
    return true;
}

bool QX_Arming::rc_arm_checks()
{
    // Without valid RC input there is nothing to judge, so a vehicle steered by other means can
    // arm.
    if (!check_enabled(Check::RC) || !rc().has_valid_input()) {
        return true;
    }
    bool passed = true;
    // The PARAMETERS bit only sets the severity of these two messages; the RC bit tested above
    // decides whether they can refuse arming.
    if (rc().duplicate_options_exist()) {
        passed = check_failed(Check::PARAMETERS, true, "Duplicate Aux Switch Options");
    }
    if (rc().flight_mode_channel_conflicts_with_rc_option()) {
        passed = check_failed(Check::PARAMETERS, true, "Mode channel and RC%d_OPTION conflict",
                              rc().flight_mode_channel_number());
    }
    return passed;
}

bool QX_Arming::safety_switch_checks(bool report)
{
    // Only the disarmed state refuses; every other state that the switch reports passes.
    if (check_enabled(Check::SAFETY_SWITCH) && hal.util->safety_switch_state() == QX_HAL::Util::SAFETY_DISARMED) {
        return check_failed(Check::SAFETY_SWITCH, report, "Hardware safety switch");
    }
    return true;
}

bool QX_Arming::barometer_checks(bool report)
{
    if (check_enabled(Check::BAROMETER) && !QX::baro().all_healthy()) {
        return check_failed(Check::BAROMETER, report, "Barometer not healthy");
    }
    return true;
}

bool QX_Arming::ins_checks(bool report)
{
    if (!check_enabled(Check::INERTIAL)) {
        return true;
    }
    const QX_InertialSensor& ins = QX::ins();
    // Declared outside the chain because the chosen fault may point into it until the message is
    // sent.
    Reason reason{};
    // The first fault found wins and the later conditions are not evaluated. The two consistency
    // checks therefore don't refresh their agreement times while a sensor is unhealthy or
    // uncalibrated.
    const char* const fault = !ins.get_gyro_health_all()        ? "Gyros not healthy"
                              : !ins.gyro_calibrated_ok_all()   ? "Gyros not calibrated"
                              : !ins.get_accel_health_all()     ? "Accels not healthy"
                              : !ins.accel_calibrated_ok_all()  ? "3D Accel calibration needed"
                              : ins.accel_cal_requires_reboot() ? "Accels calibrated requires reboot"
                              : !accels_consistent()            ? "Accels inconsistent"
                              : !gyros_consistent()             ? "Gyros inconsistent"
                              : ins.temperature_cal_running()   ? "temperature cal running"
                              : !QX::ahrs().attitudes_consistent(reason.data(), reason.size()) ? reason.data()
                                                                                               : nullptr;
    // Passed as an argument to "%s", since the text from the attitude check is not a format and
    // could hold a percent sign.
    return fault == nullptr || check_failed(Check::INERTIAL, report, "%s", fault);
}

bool QX_Arming::accels_consistent()
{
    const QX_InertialSensor& ins = QX::ins();
    bool consistent = true;
    // Each sensor is compared with the primary, and the loop goes on after a failure so that the
    // agreement times of the others stay fresh. The time arrays have MAX_IMUS entries, which the
    // sensor count must not exceed.
    for (uint8_t i = 0; i < ins.get_accel_count(); i++) {
        // The vertical axis and a third sensor both drift more with temperature.
        const Vector3f difference = (ins.get_accel(i) - ins.get_accel()).scaled_by({1, 1, 0.5f});
        // With the default of 0.75 the third sensor may differ by 2.25. A purely vertical
        // difference of 1.2 is halved to 0.6 and passes for the first two as well.
        const float threshold = _accel_threshold_mss * (i >= 2 ? 3 : 1);
        const bool compared = ins.use_accel(i) && ins.get_accel_count() > 1;
        consistent &= !compared || has_agreed_lately(difference.length() <= threshold, _accel_pass_ms[i]);
    }
    return consistent;
}

bool QX_Arming::gyros_consistent()
{
    const QX_InertialSensor& ins = QX::ins();
    bool consistent = true;
    for (uint8_t i = 0; i < ins.get_gyro_count(); i++) {
        // No test of the count is needed here: a lone gyro is compared with itself, which gives
        // zero. A gyro not in use is skipped and its agreement time left alone.
        consistent &=
            !ins.use_gyro(i) ||
            has_agreed_lately((ins.get_gyro(i) - ins.get_gyro()).length() <= GYRO_AGREEMENT_RADS, _gyro_pass_ms[i]);
    }
    return consistent;
}

bool QX_Arming::compass_checks(bool report)
{
    const Compass& compass = *QX::compass();
    // These first two refusals hold even when the compass check is switched off, and go out as
    // critical.
    if (compass.is_calibrating()) {
        return check_failed(report, "Compass calibration running");
    }
    if (compass.compass_cal_requires_reboot()) {
        return check_failed(report, "Compass calibrated requires reboot");
    }
    // The primary, not slot 0: with COMPASS_USE 0 the heading comes from the next compass allowed to give it.
    return !check_enabled(Check::COMPASS) || !compass.use_for_yaw(compass.get_first_usable()) ||
           compass_field_checks(report);
}

bool QX_Arming::compass_field_checks(bool report)
{
    Compass& compass = *QX::compass();
    // Health comes first because the steps below judge the readings and offsets of the compass.
    if (!compass.healthy()) {
        return check_failed(Check::COMPASS, report, "Compass not healthy");
    }
    // While offsets are being learnt in flight, the compass is not asked whether it is configured.
    if (Reason reason{};
        compass.get_learn_type() != Compass::LearnType::INFLIGHT && !compass.configured(reason.data(), reason.size())) {
        return check_failed(Check::COMPASS, report, "%s", reason.data());
    }
    // The limit applies to the length of the vector: offsets of 300, 400 and 0 count as 500.
    if (compass.get_offsets().length() > compass.get_offsets_max()) {
        return check_failed(Check::COMPASS, report, "Compass offsets too high");
    }
    // The strength of the whole field is judged, whatever its direction: components of 200, 300
    // and 600 give 700, which passes. Both limits themselves pass too.
    if (const float field = compass.get_field().length();
        field < WEAKEST_FIELD_MGAUSS || field > STRONGEST_FIELD_MGAUSS) {
        return check_failed(Check::COMPASS, report, "Check mag field: %4.0f, max %d, min %d", field,
                            STRONGEST_FIELD_MGAUSS, WEAKEST_FIELD_MGAUSS);
    }
    return compass.consistent() || check_failed(Check::COMPASS, report, "Compasses inconsistent");
}

bool QX_Arming::gps_checks(bool report)
{
    if (!check_enabled(Check::GNSS)) {
        return true;
    }
    // A refusal without a reason still fails the check, but sends no text, since an empty message
    // would tell the operator nothing.
    if (char reason[50] = {}; !QX::gps().backends_healthy(reason, sizeof reason)) {
        return check_failed(Check::GNSS, report && reason[0] != '\0', "%s", reason);
    }
    return gps_position_checks(report);
}

bool QX_Arming::gps_position_checks(bool report)
{
    const QX_GPS& gps = QX::gps();
    // The comparison relies on the status values rising with the quality of the fix, so anything
    // below a 3D fix is refused.
    if (!QX::ahrs().home_is_set() || gps.is_force_disabled() || gps.status() < GPS_OK_FIX_3D) {
        return check_failed(Check::GNSS, report, "Bad GPS Position");
    }
    if (!gps.is_healthy()) {
        return check_failed(Check::GNSS, report, "GPS is not healthy");
    }
    // The call fills in the distance that the message then shows.
    if (float distance_m = 0; !gps.all_consistent(distance_m)) {
        return check_failed(Check::GNSS, report, "GPS positions differ by %4.1fm", distance_m);
    }
    if (!gps.blend_health_check()) {
        return check_failed(Check::GNSS, report, "GPS blending unhealthy");
    }
    // Without a position from the AHRS the comparison is skipped and passes. A difference of
    // exactly 10 m passes as well.
    if (Location estimate;
        QX::ahrs().get_position(estimate) && gps.location().get_distance(estimate) > GNSS_AGREEMENT_M) {
        return check_failed(Check::GNSS, report, "GPS and AHRS differ by %4.1fm",
                            gps.location().get_distance(estimate));
    }
    return true;
}

bool QX_Arming::gps_config_checks(bool report)
{
    uint8_t receiver = 0;
    if (!check_enabled(Check::GNSS_CONFIG) || !QX::gps().first_unconfigured_gps(receiver)) {
        return true;
    }
    // The result is dropped because the receiver's own reason has to follow this text. Receivers
    // count from 0 in the code and from 1 in the message.
    check_failed(Check::GNSS_CONFIG, report, "GPS %d failing configuration checks", receiver + 1);
    // The broadcast takes no report flag, so a silent check must hold it back here.
    if (report) {
        QX::gps().broadcast_first_configuration_failure_reason();
    }
    return false;
}

bool QX_Arming::battery_checks(bool report)
{
    // This library takes the size before the buffer, unlike the other checks that fill a reason.
    if (Reason reason{}; check_enabled(Check::BATTERY) && !QX::battery().arming_checks(reason.size(), reason.data())) {
        return check_failed(Check::BATTERY, report, "%s", reason.data());
    }
    return true;
}

bool QX_Arming::logging_checks(bool report)
{
    const QX_Logger* const logger = QX::logger();
    // No logger, or none present, counts as a pass: only logging that is there can fail.
    if (!check_enabled(Check::LOGGING) || logger == nullptr || !logger->logging_present()) {
        return true;
    }
    if (logger->logging_failed()) {
        return check_failed(Check::LOGGING, report, "Logging failed");
    }
    return logger->CardInserted() || check_failed(Check::LOGGING, report, "No SD card");
}

bool QX_Arming::manual_transmitter_checks(bool report)
{
    if (!check_enabled(Check::RC)) {
        return true;
    }
    // During a radio failsafe the calibration is not looked at, so only the failsafe is reported.
    return QX_Notify::flags.radio_failsafe ? check_failed(Check::RC, report, "Radio failsafe on")
                                           : rc_calibration_checks(report);
}

bool QX_Arming::rc_calibration_checks(bool report)
{
    bool passed = true;
    // Counts from 1 to match the parameter names in the messages, and from 0 to fetch the channel.
    for (int number = 1; number <= NUM_RC_CHANNELS; number++) {
        const RC_Channel& channel = *rc().channel(number - 1);
        // Channels beyond those received matter only when overridden: with 8 valid channels,
        // channel 9 is skipped unless it has an override.
        if (number > RC_Channels::get_valid_channel_count() && !channel.has_override()) {
            continue;
        }
        // The trim must lie between the minimum and the maximum, either end included. A channel
        // that breaks both rules gets both messages.
        if (channel.get_radio_trim() < channel.get_radio_min()) {
            passed = check_failed(Check::RC, report, "RC%d_MIN is greater than RC%d_TRIM", number, number);
        }
        if (channel.get_radio_max() < channel.get_radio_trim()) {
            passed = check_failed(Check::RC, report, "RC%d_MAX is less than RC%d_TRIM", number, number);
        }
    }
    return passed;
}

bool QX_Arming::mission_checks(bool report)
{
    if (!check_enabled(Check::MISSION) || _required_mission_items == 0) {
        return true;
    }
    // Both libraries are required before any bit is read, because the lines below use their
    // pointers without another test.
    if (QX::mission() == nullptr) {
        return check_failed(Check::MISSION, report, "No mission library present");
    }
    if (QX::rally() == nullptr) {
        return check_failed(Check::MISSION, report, "No rally library present");
    }
    for (const RequiredItem& item : REQUIRED_ITEMS) {
        if (_required_mission_items.bit(item.bit) && !QX::mission()->contains_item(item.command)) {
            return check_failed(Check::MISSION, report, "Missing mission item: %s", item.name);
        }
    }
    // A value of 8 asks only for a takeoff item and ends here; 40 also asks for a rally point.
    if (!_required_mission_items.bit(REQUIRE_RALLY_POINT_BIT)) {
        return true;
    }
    Location position;
    // The search for a rally point starts from the current position, so without one the check
    // fails instead of passing unproven.
    if (!QX::ahrs().get_position(position)) {
        return check_failed(Check::MISSION, report, "Can't check rally without position");
    }
    // Only the success of the search counts; the point it returns is not used.
    RallyLocation nearest;
    return QX::rally()->find_nearest_rally_point(position, nearest) ||
           check_failed(Check::MISSION, report, "No sufficently close rally point located");
}

bool QX_Arming::rangefinder_checks(bool report)
{
    RangeFinder* const rangefinder = QX::rangefinder();
    if (Reason reason{}; check_enabled(Check::RANGEFINDER) && rangefinder != nullptr &&
                         !rangefinder->prearm_healthy(reason.data(), reason.size())) {
        return check_failed(Check::RANGEFINDER, report, "%s", reason.data());
    }
    return true;
}

bool QX_Arming::servo_checks(bool report)
{
    bool passed = true;
    // This step has no bit of its own, so an output with a bad range refuses arming whatever
    // ARMING_CHECK says.
    for (int number = 1; number <= NUM_SERVO_CHANNELS; number++) {
        const SRV_Channel& channel = *SRV_Channels::srv_channel(number - 1);
        // Outputs without a function are left out, so their ranges need not be in order.
        if (channel.get_function() == SRV_Channel::k_none) {
            continue;
        }
        if (channel.get_trim() < channel.get_output_min()) {
            passed = check_failed(report, "SERVO%d_MIN is greater than SERVO%d_TRIM", number, number);
        }
        if (channel.get_output_max() < channel.get_trim()) {
            passed = check_failed(report, "SERVO%d_MAX is less than SERVO%d_TRIM", number, number);
        }
    }
    return passed;
}

bool QX_Arming::board_voltage_checks(bool report)
{
    const float voltage = hal.analogin->board_voltage();
    const float lowest = QX_BoardConfig::get_minimum_board_voltage();
    // The lower limit comes from the board configuration and the upper one is fixed. Both limits
    // themselves pass: 5.8 V is accepted and 5.9 V refused.
    if (check_enabled(Check::BOARD_VOLTAGE) && (voltage < lowest || voltage > HIGHEST_BOARD_VOLTAGE)) {
        return check_failed(Check::BOARD_VOLTAGE, report, "Board (%1.1fv) out of range %1.1f-%1.1fv", voltage, lowest,
                            HIGHEST_BOARD_VOLTAGE);
    }
    return true;
}

bool QX_Arming::system_checks(bool report)
{
    // Called before the internal errors are looked at, so that a resource failure is reported even
    // when there are errors too. The SYSTEM bit governs only this half; internal errors refuse
    // arming regardless.
    const bool resources_ok = !check_enabled(Check::SYSTEM) || resource_checks(report);
    const QX_InternalError& errors = QX::internalerror();
    if (errors.errors() == 0) {
        return resources_ok;
    }
    char names[32];
    errors.errors_as_string(names, sizeof names);
    return check_failed(report, "Internal errors 0x%x l:%u %s", unsigned(errors.errors()),
                        unsigned(errors.last_error_line()), names);
}

bool QX_Arming::resource_checks(bool report)
{
    if (!hal.storage->healthy()) {
        return check_failed(Check::SYSTEM, report, "Param storage failed");
    }
    if (QX::terrain() != nullptr && QX::terrain()->init_failed()) {
        return check_failed(Check::SYSTEM, report, "Terrain out of memory");
    }
    // Scripting and ADSB count only when enabled, whereas terrain above counts whenever it exists.
    if (QX::scripting() != nullptr && QX::scripting()->enabled() && QX::scripting()->init_failed()) {
        return check_failed(Check::SYSTEM, report, "Scripting out of memory");
    }
    if (QX::ADSB() != nullptr && QX::ADSB()->enabled() && QX::ADSB()->init_failed()) {
        return check_failed(Check::SYSTEM, report, "ADSB out of memory");
    }
    return true;
}

bool QX_Arming::generator_checks([[maybe_unused]] bool report)
{
    // Whether this runs depends only on a generator being there, not on a bit of ARMING_CHECK.
    if (Reason reason{}; QX::generator() != nullptr && !QX::generator()->pre_arm_check(reason.data(), reason.size())) {
        return check_failed(report, "Generator: %s", reason.data());
    }
    return true;
}

bool QX_Arming::proximity_checks(bool report)
{
    // Only a status of no data refuses arming, and no bit switches this off; any other status
    // passes.
    if (QX::proximity() != nullptr && QX::proximity()->get_status() == QX_Proximity::Status::NoData) {
        return check_failed(report, "check proximity sensor");
    }
    return true;
}

bool QX_Arming::camera_checks(bool report)
{
    if (!check_enabled(Check::CAMERA)) {
        return true;
    }
    if (Reason reason{}; QX::runcam() != nullptr && !QX::runcam()->pre_arm_check(reason.data(), reason.size())) {
        return check_failed(Check::CAMERA, report, "%s", reason.data());
    }
    // The camera bit covers the on-screen display as well, which is asked only once the camera has
    // passed.
    if (Reason reason{}; QX::osd() != nullptr && !QX::osd()->pre_arm_check(reason.data(), reason.size())) {
        return check_failed(Check::CAMERA, report, "%s", reason.data());
    }
    return true;
}

bool QX_Arming::fettec_checks(bool report)
{
    const QX_FETtecOneWire* const escs = QX_FETtecOneWire::get_singleton();
    if (Reason reason{}; escs != nullptr && !escs->pre_arm_check(reason.data(), reason.size())) {
        // The check runs whatever the bits say, and ALL here only sets the severity: critical with
        // a value of 1, debug with a value of 16.
        return check_failed(Check::ALL, report, "FETtec: %s", reason.data());
    }
    return true;
}

bool QX_Arming::visodom_checks(bool report)
{
    // With a value of 1 this runs, but with 3 it doesn't, because the "all" bit no longer stands
    // alone and bit 18 is clear.
    if (Reason reason{}; check_selected(Check::VISUAL_ODOMETRY) && QX::visualodom() != nullptr &&
                         !QX::visualodom()->pre_arm_check(reason.data(), reason.size())) {
        return check_failed(Check::VISUAL_ODOMETRY, report, "VisOdom: %s", reason.data());
    }
    return true;
}

bool QX_Arming::disarm_switch_checks(bool report)
{
    const RC_Channel* const disarm_switch = rc().find_channel_for_option(RC_Channel::AuxFunction::DISARM);
    // Asking for ALL tests bit 0 itself, so a list of single checks leaves this one out. Without a
    // channel assigned to disarming there is nothing to refuse.
    if (check_enabled(Check::ALL) && disarm_switch != nullptr &&
        disarm_switch->get_aux_switch_pos() == RC_Channel::AuxSwitchPos::HIGH) {
        return check_failed(report, "Disarm Switch on");
    }
    return true;
}

bool QX_Arming::fence_checks(bool report)
{
    // The pointer starts as null so that a fence which refuses without giving a reason still gets
    // a usable text.
    if (const char* reason = nullptr; QX::fence() != nullptr && !QX::fence()->pre_arm_check(reason)) {
        return check_failed(report, "%s", reason != nullptr ? reason : "Check fence");
    }
    return true;
}
