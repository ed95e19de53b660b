#include "vehicle/arming_dovra.h"

#include "platform/hal/util.h"
#include "vehicle/dovra.h"

#include <algorithm>
#include <cmath>

namespace {

/// The LED takes a step on each update, and must show the armed state before the thrusters can turn.
constexpr int NOTIFY_UPDATES_ON_ARMING = 11;

/// A gyro of the board at rest reads within 1 °/s of zero uncalibrated, and a calibrated one drifts by less than that
/// between the bench's temperature and the water's; averaged over a quarter of a second its noise is a hundredth of
/// that. One that reads 3 °/s on a hull at rest has offsets that are wrong, and turns the hull by some 15° in the
/// first seconds of a dive, faster than the estimators learn a bias, while the station's heading stays put.
constexpr float MAX_RESTING_TURN_RADS = radians(3.0f);

/// A calibrated accelerometer at rest reads gravity to within a few hundredths of a g, and one straight from the
/// factory to within its zero-g tolerance of some 0.8 m/s/s; averaged over a quarter of a second its noise is a
/// hundredth of that. One that reads gravity off by more than this has a calibration that is wrong: depth hold would
/// take the difference for a climb or a sink, faster than the estimator learns a bias.
constexpr float MAX_RESTING_GRAVITY_ERROR_MSS = 1.0f;

constexpr int16_t HIGHEST_RADIO_MIN_US = 1300;
/// A hundredth of a stick's 400 µs travel from the joystick's centre: a trim within it asks for no more at rest.
constexpr int MOST_TRIM_OFF_CENTRE_US = 4;
constexpr int16_t LOWEST_RADIO_MAX_US = 1700;

/// A hundredth of the throttle's travel, as a stick's trim may lie a hundredth of its travel off centre: of the
/// throttle's reading from 0 to 1, and of the control from 0 to 1000 that a climb rate is taken from, in which a unit
/// is a centimetre a second.
constexpr float MOST_THROTTLE_OFF_NEUTRAL = 0.01f;
constexpr float THROTTLE_CONTROL_TRAVEL = 1000;
constexpr float MOST_CLIMB_AT_REST_CMS = MOST_THROTTLE_OFF_NEUTRAL * THROTTLE_CONTROL_TRAVEL;

/// The reading that RC_Channel::norm_input gives for this pulse, about the trim, which the modes take the throttle by.
/// The channel reads only the pulse of the moment, and the calibration is judged at rest whatever the stick does now.
float reading_at(const RC_Channel& channel, int32_t pulse_us)
{
    const int32_t min = channel.get_radio_min(), trim = channel.get_radio_trim(), max = channel.get_radio_max();
    float deflection = 0;
    if (pulse_us < trim && trim > min) {
        deflection = float(pulse_us - trim) / float(trim - min);
    } else if (pulse_us > trim && max > trim) {
        deflection = float(pulse_us - trim) / float(max - trim);
    }
    return std::clamp(channel.get_reverse() ? -deflection : deflection, -1.0f, 1.0f);
}

/// The climb rate that Dovra::get_pilot_desired_climb_rate takes from a throttle control, before its dead band, cm/s.
float climb_rate_cms(const RC_Channel& channel, float control)
{
    const int32_t middle_us = (channel.get_radio_min() + channel.get_radio_max()) / 2;
    return constrain_value(control, 0, THROTTLE_CONTROL_TRAVEL) - float(middle_us - 1000);
}

} // namespace

// Commands are served during start-up and while arming waits, when no failsafe is running yet.
bool QX_Arming_Dovra::arm(Method method, bool do_arming_checks)
{
    if (_arming_in_progress || !_vehicle._vehicle_state.initialised) {
        return false;
    }
    _arming_in_progress = true;
    const bool armed = QX_Arming::arm(method, do_arming_checks);
    if (armed) {
        become_armed();
    } else if (!_vehicle._motors.armed()) {
        QX_Notify::events.set(NotifyEvent::arming_failed);
    }
    _arming_in_progress = false;
    return armed;
}

void QX_Arming_Dovra::become_armed()
{
    Dovra& vehicle = _vehicle;
    vehicle._logger.set_vehicle_armed(true);
    vehicle.mainloop_failsafe_disable();

    QX_Notify::flags.armed = true;
    for (int i = 0; i < NOTIFY_UPDATES_ON_ARMING; i++) {
        vehicle._notify.update();
    }

    vehicle._heading.arming_heading_cd = vehicle._ahrs.yaw_cd;
    if (vehicle._ahrs.home_is_set() && !vehicle._ahrs.home_is_locked()) {
        vehicle.set_home_to_current_location(false);
    }
    vehicle._ahrs.set_gps_accel_correction(true);
    hal.util->set_soft_armed(true);
    vehicle.enable_motor_output();
    vehicle._motors.armed(true);

    vehicle._logger.Write_Mode(vehicle.get_mode(), vehicle.get_control_mode_reason());
    vehicle.mainloop_failsafe_enable();
    vehicle._scheduler.perf_info().ignore_this_loop();
}

bool QX_Arming_Dovra::disarm(Method method, bool /*do_disarm_checks*/)
{
    return _vehicle._motors.armed() && finish_disarm(method);
}

bool QX_Arming_Dovra::finish_disarm(Method method)
{
    if (!QX_Arming::disarm(method)) {
        return false;
    }

    // The next output pass may be far off: a calibration, which disarming allows, holds up the loop.
    _vehicle.stop_thrusters();
    save_learned_compass_offsets();
    _vehicle._motors.armed(false);
    _vehicle._mission.reset();
    _vehicle._logger.set_vehicle_armed(false);
    _vehicle._ahrs.set_gps_accel_correction(false);
    hal.util->set_soft_armed(false);
    _vehicle._joystick.clear_input_hold();
    return true;
}

void QX_Arming_Dovra::save_learned_compass_offsets()
{
    if (!_vehicle._ahrs.use_compass() || _vehicle._compass.get_learn_type() != Compass::LearnType::EKF) {
        return;
    }
    for (uint8_t slot = 0; slot < Compass::MAX_INSTANCES; slot++) {
        if (Vector3f offsets; _vehicle._ahrs.getMagOffsets(slot, offsets)) {
            _vehicle._compass.set_and_save_offsets(slot, offsets);
        }
    }
}

bool QX_Arming_Dovra::pre_arm_checks(bool report)
{
    if (!is_armed() && !_vehicle._joystick.has_disarm_button()) {
        return check_failed(report, "Must assign a disarm or arm_toggle button");
    }
    const bool passed = QX_Arming::pre_arm_checks(report);
    return resting_gyro_checks(report) && passed;
}

// Whatever ARMING_CHECK says, as the output channels' ends are checked: wrong offsets take the heading with them.
// The estimator's view is judged too: it learns the bias of a wrong offset, and once the offset is put right it takes
// the gyro for wrong by as much until it has unlearnt it.
bool QX_Arming_Dovra::resting_gyro_checks(bool report)
{
    if (is_armed()) {
        return true;
    }
    const QX_InertialSensor& ins = _vehicle._ins;
    float fastest_rads = 0;
    for (uint8_t i = 0; i < ins.get_gyro_count(); i++) {
        const std::optional<Vector3f> rate_rads = ins.resting_rate_rads(i);
        if (!ins.use_gyro(i) || !rate_rads) {
            continue;
        }
        fastest_rads = std::max(fastest_rads, rate_rads->length());
        if (i == ins.get_primary_gyro()) {
            fastest_rads = std::max(fastest_rads, (*rate_rads + _vehicle._ahrs.get_gyro_drift()).length());
        }
    }
    if (fastest_rads > MAX_RESTING_TURN_RADS) {
        return check_failed(report, "Gyros read a turn of %.1f deg/s at rest", double(degrees(fastest_rads)));
    }
    return resting_accel_checks(report);
}

// As the gyros: the accelerometers of a hull at rest, corrected by everything in force, read gravity.
bool QX_Arming_Dovra::resting_accel_checks(bool report)
{
    const QX_InertialSensor& ins = _vehicle._ins;
    std::optional<float> furthest_mss;
    for (uint8_t i = 0; i < ins.get_accel_count(); i++) {
        const std::optional<Vector3f> accel_mss = ins.resting_accel_mss(i);
        if (!ins.use_accel(i) || !accel_mss) {
            continue;
        }
        const float length_mss = accel_mss->length();
        if (!furthest_mss || std::fabs(length_mss - GRAVITY_MSS) > std::fabs(*furthest_mss - GRAVITY_MSS)) {
            furthest_mss = length_mss;
        }
    }
    if (furthest_mss && !(std::fabs(*furthest_mss - GRAVITY_MSS) <= MAX_RESTING_GRAVITY_ERROR_MSS)) {
        return check_failed(report, "Accels read %.1f m/s/s at rest, not 9.8", double(*furthest_mss));
    }
    return true;
}

bool QX_Arming_Dovra::ins_checks(bool report)
{
    if (!QX_Arming::ins_checks(report)) {
        return false;
    }
    if (char reason[50] = {};
        check_enabled(Check::INERTIAL) && !_vehicle._ahrs.pre_arm_check(false, reason, sizeof reason)) {
        return check_failed(Check::INERTIAL, report, "AHRS: %s", reason);
    }
    return true;
}

// Every channel that the joystick drives moves the hull from its trim, so each is judged as the four sticks are; the
// others drive lights and the camera, and need no more than a trim between their ends.
bool QX_Arming_Dovra::rc_calibration_checks(bool report)
{
    if (!check_selected(Check::RC)) {
        return true;
    }
    bool passed = true;
    for (const auto& [input, name] : {std::pair{Joystick::ROLL, "Roll"},
                                      {Joystick::PITCH, "Pitch"},
                                      {Joystick::THROTTLE, "Throttle"},
                                      {Joystick::YAW, "Yaw"},
                                      {Joystick::FORWARD, "Forward"},
                                      {Joystick::LATERAL, "Lateral"}}) {
        const RC_Channel& channel = *rc().channel(input);
        if (channel.get_radio_min() > HIGHEST_RADIO_MIN_US) {
            passed = check_failed(Check::RC, report, "%s radio min too high", name);
        }
        if (channel.get_radio_max() < LOWEST_RADIO_MAX_US) {
            passed = check_failed(Check::RC, report, "%s radio max too low", name);
        }

        // The throttle's trim sits at one end on purpose, so it is only remarked on.
        const bool trim_matters = input != Joystick::THROTTLE;
        if (channel.get_radio_trim() < channel.get_radio_min()) {
            check_failed(Check::RC, report, "%s radio trim below min", name);
            passed &= !trim_matters;
        }
        if (channel.get_radio_trim() > channel.get_radio_max()) {
            check_failed(Check::RC, report, "%s radio trim above max", name);
            passed &= !trim_matters;
        }

        // The joystick sends its centre with a stick at rest, and the modes read the deflection from the trim, MANUAL
        // and the forward and lateral thrust without a dead zone: a trim off that centre turns or pushes the hull with
        // the sticks at rest. The throttle reads from its trim at one end, and is judged by what it reads at rest.
        if (trim_matters &&
            std::abs(channel.get_radio_trim() - int{Joystick::resting_pulse_us(input)}) > MOST_TRIM_OFF_CENTRE_US) {
            passed = check_failed(Check::RC, report, "%s radio trim off centre", name);
        }
    }
    if (!throttle_reads_neutral_at_rest()) {
        passed = check_failed(Check::RC, report, "Throttle radio calibration off centre");
    }
    for (uint8_t index = Joystick::LATERAL + 1; index < NUM_RC_CHANNELS; index++) {
        const RC_Channel& channel = *rc().channel(index);
        const unsigned number = index + 1U;
        if (channel.get_radio_min() > channel.get_radio_trim()) {
            passed = check_failed(Check::RC, report, "RC%u_MIN is greater than RC%u_TRIM", number, number);
        }
        if (channel.get_radio_max() < channel.get_radio_trim()) {
            passed = check_failed(Check::RC, report, "RC%u_MAX is less than RC%u_TRIM", number, number);
        }
    }
    return passed;
}

// The joystick sends 1500 µs with the throttle at rest, and the modes read the throttle by its calibration: MANUAL,
// STABILIZE and ACRO take its reading about the trim as vertical thrust, and depth hold, position hold and CIRCLE take
// a climb rate from it that counts from the middle of its ends. A trim, an end or a reversal that moves either off
// neutral at rest climbs or sinks the hull with the stick at rest, so each is judged at the joystick's rest as the
// modes make it. The climb's dead band is not counted on: it narrows with the pilot's gain, which may change mid-dive.
// A trim beyond the throttle's ends, which the check of its ends only remarks on, is refused here when it moves either.
bool QX_Arming_Dovra::throttle_reads_neutral_at_rest() const
{
    const RC_Channel& throttle = *rc().channel(Joystick::THROTTLE);
    const float reading = reading_at(throttle, Joystick::resting_pulse_us(Joystick::THROTTLE));
    const float upward = (reading - QX_Motors6DOF::NEUTRAL_THROTTLE) * 2;
    const float depth_hold_climb_cms =
        climb_rate_cms(throttle, THROTTLE_CONTROL_TRAVEL / 2 + _vehicle.get_pilot_speed_up() * upward);
    const float circle_climb_cms = climb_rate_cms(throttle, reading * THROTTLE_CONTROL_TRAVEL);
    return std::fabs(reading - QX_Motors6DOF::NEUTRAL_THROTTLE) <= MOST_THROTTLE_OFF_NEUTRAL &&
           std::fabs(depth_hold_climb_cms) <= MOST_CLIMB_AT_REST_CMS &&
           std::fabs(circle_climb_cms) <= MOST_CLIMB_AT_REST_CMS;
}
