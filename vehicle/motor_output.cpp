#include "mavlink/enums/motor_test_order.h"
#include "mavlink/enums/motor_test_throttle_type.h"
#include "mavlink/messages/command_long.h"
#include "platform/hal/util.h"
#include "vehicle/dovra.h"

void Dovra::motors_output()
{
    SRV_Channels::count_down_overrides();
    // The written take-up, once a second, leaves an output that has just taken or lost a thruster's function to no
    // motor for as long: its motor drives it from this pass on.
    SRV_Channels::take_up_thruster_changes();

    if (_vehicle_state.motor_test && _motors.armed() && _motor_test.command_timeout.expired()) {
        send_text(MAV_SEVERITY_INFO, "Motor test timed out!");
        _arming.disarm(QX_Arming::Method::MOTOR_TEST);
        _motor_test.cooldown.open();
    }
    if (!_motors.armed()) {
        _vehicle_state.motor_test = false;
    }

    // A motor test and the detection mode write the pulses themselves, for as long as the vehicle is armed.
    SRV_Channels::cork();
    if (!_motors.armed() || (!_vehicle_state.motor_test && _control_mode != control_mode_t::MOTOR_DETECT)) {
        _motors.set_interlock(true);
        _motors.output();
    }
    SRV_Channels::push();
}

/// Does not wait for the next output pass. The timer thread calls it too, when the main loop is stuck.
void Dovra::stop_thrusters()
{
    // A script's timed pulse would hide the stop for the rest of its time, on a vehicle that disarming leaves still.
    SRV_Channels::release_thruster_overrides();
    SRV_Channels::cork();
    _motors.output_min();
    SRV_Channels::push();
}

bool Dovra::handle_do_motor_test(const mavlink_command_long_t& command)
{
    _motor_test.command_timeout.restart();
    if (!_vehicle_state.motor_test && _motor_test.retry_pause.is_open()) {
        return false;
    }

    // A refused request changes nothing: the whole request is checked before a test session starts, since a session
    // that no good request follows times out and disarms the vehicle under the pilot.
    const std::optional<MotorTestPulse> pulse = read_motor_test(command);
    if (!pulse) {
        return false;
    }
    if (!_vehicle_state.motor_test && !init_motor_test()) {
        send_text(MAV_SEVERITY_WARNING, "motor test initialization failed!");
        _motor_test.retry_pause.open();
        return false;
    }
    return _motors.output_test_num(pulse->motor, pulse->pulse_us);
}

std::optional<Dovra::MotorTestPulse> Dovra::read_motor_test(const mavlink_command_long_t& command)
{
    const float motor = command.param1, throttle_type = command.param2, throttle = command.param3,
                order = command.param6;

    if (!is_equal(order, MOTOR_TEST_ORDER_BOARD)) {
        send_text(MAV_SEVERITY_WARNING, "bad test type %0.2f", order);
        return std::nullopt;
    }
    if (is_equal(throttle_type, MOTOR_TEST_THROTTLE_PILOT)) {
        send_text(MAV_SEVERITY_WARNING, "bad throttle type %0.2f", throttle_type);
        return std::nullopt;
    }

    // Read as 0, a NaN throttle would be full reverse, and a NaN or negative motor the first one.
    const bool in_percent = is_equal(throttle_type, MOTOR_TEST_THROTTLE_PERCENT);
    if (std::isnan(throttle) || !(motor >= 0) || !(in_percent || is_equal(throttle_type, MOTOR_TEST_THROTTLE_PWM))) {
        return std::nullopt;
    }
    const uint8_t number = saturate_cast<uint8_t>(motor);
    if (!_motors.motor_is_enabled(number)) {
        return std::nullopt;
    }
    const int32_t low_us = _channel_throttle.get_radio_min(), high_us = _channel_throttle.get_radio_max();
    const float pulse_us =
        in_percent ? low_us + (high_us - low_us) * constrain_value(throttle, 0, 100) / 100 : throttle;
    return MotorTestPulse{number, saturate_cast<int16_t>(std::max(pulse_us, 0.0f))};
}

bool Dovra::init_motor_test()
{
    if (_motor_test.cooldown.is_open()) {
        send_text(MAV_SEVERITY_CRITICAL, "10 second cooldown required after motor test");
        return false;
    }
    if (hal.util->safety_switch_state() == QX_HAL::Util::SAFETY_DISARMED) {
        send_text(MAV_SEVERITY_CRITICAL, "Disarm hardware safety switch before testing motors.");
        return false;
    }
    if (!_motors.armed()) {
        send_text(MAV_SEVERITY_WARNING, "Arm motors before testing motors.");
        return false;
    }
    _motors.output_min();
    _vehicle_state.motor_test = true;
    return true;
}
