/*
 * Finds out which way each thruster pushes by pulsing it and comparing the gyro's answer with the
 * mixer's factors. Each armed pass runs one step: wait until the vehicle is still, thrust, judge,
 * then try the other way or go on to the next thruster. The result is saved as the motor's
 * reversed setting. The scan ends by disarming, and disarming earlier sends it back to the first
 * thruster.
 */
#include "vehicle/dovra.h"

using Step = MotorDetectState::Step;

namespace {

constexpr int16_t TEST_THRUST_US = 300;
constexpr float STILL_BELOW_RADS = 0.1f;
constexpr float TILT_RATE_THRESHOLD_RADS = 0.4f;
constexpr float YAW_RATE_THRESHOLD_RADS = 0.5f;

// Reduces a rate to the 1, -1 or 0 that can be compared with the mixer's factors: with a threshold
// of 0.4, a rate of 0.5 gives 1 and -0.3 gives 0.
float sign_beyond(float rate, float threshold)
{
    return rate > threshold ? 1 : rate < -threshold ? -1 : 0;
}

} // namespace

bool Dovra::motordetect_init()
{
    _motor_detect.md_state = Step::STARTING;
    return true;
}

// Pulses one thruster at a time, and compares the way the vehicle turns with what the mixer expects.
void Dovra::motordetect_run()
{
    SRV_Channels::cork();
    if (_motors.armed()) {
        motordetect_step();
    } else {
        _motors.output_min();
        _motor_detect.md_state = Step::STARTING;
    }
    SRV_Channels::push();
}

void Dovra::motordetect_step()
{
    MotorDetectState& scan = _motor_detect;
    switch (scan.md_state) {
    case Step::STARTING:
        scan.current_motor = 0;
        scan.current_direction = 1;
        scan.settling_timer.restart();
        scan.md_state = Step::SETTLING;
        break;
    case Step::SETTLING:
        _motors.output_min();
        // Movement restarts the timer, so the vehicle must stay still for the whole of it.
        // Otherwise spin left from one pulse would be judged as the work of the next.
        if (_ahrs.get_gyro().length() > STILL_BELOW_RADS) {
            scan.settling_timer.restart();
        } else if (scan.settling_timer.expired()) {
            scan.thrusting_timer.restart();
            scan.md_state = Step::THRUSTING;
        }
        break;
    case Step::THRUSTING:
        if (scan.thrusting_timer.expired()) {
            // The pulse is written anew on each pass until the timer expires; if the mixer refuses
            // it, the scan ends.
            scan.md_state = Step::DETECTING;
        } else if (!_motors.output_test_num(scan.current_motor,
                                            static_cast<int16_t>(SRV_Channel::THRUSTER_NEUTRAL_US +
                                                                 TEST_THRUST_US * scan.current_direction))) {
            scan.md_state = Step::DONE;
        }
        break;
    case Step::DETECTING:
        motordetect_judge();
        break;
    case Step::DONE:
        _control_mode = _previous_mode;
        _arming.disarm(QX_Arming::Method::MOTOR_DETECT_DONE);
        break;
    }
}

void Dovra::motordetect_judge()
{
    MotorDetectState& scan = _motor_detect;
    // Undoes the sign of a backward pulse, so both directions are judged alike: a yaw rate of -0.8
    // from a backward pulse counts as 0.8, which gives 1.
    const Vector3f rate = _ahrs.get_gyro() * scan.current_direction;
    const Vector3f measured(sign_beyond(rate.x, TILT_RATE_THRESHOLD_RADS),
                            sign_beyond(rate.y, TILT_RATE_THRESHOLD_RADS),
                            sign_beyond(rate.z, YAW_RATE_THRESHOLD_RADS));
    const Vector3f expected = _motors.get_motor_angular_factors(scan.current_motor);
    const int number = scan.current_motor + 1;

    scan.md_state = Step::SETTLING;
    // All three axes must agree, so a turn about an axis where none is expected is also a
    // mismatch.
    if (measured == expected) {
        send_text(MAV_SEVERITY_INFO, "Thruster %d is ok!", number);

        // Test pulses bypass the direction, so one saved before the thruster was rewired would now be wrong.
        if (_motors.is_reversed(scan.current_motor)) {
            _motors.set_reversed(scan.current_motor, false);
        }
    } else if (-measured == expected) {
        send_text(MAV_SEVERITY_INFO, "Thruster %d is reversed! Saving it!", number);
        _motors.set_reversed(scan.current_motor, true);
    } else {
        send_text(MAV_SEVERITY_INFO, "Bad thrust read, trying to push the other way...");
        // A negative direction means that both ways have now been tried, so the scan stops at this
        // thruster.
        if (scan.current_direction < 0) {
            send_text(MAV_SEVERITY_WARNING, "Failed! Please check Thruster %d and frame setup!", number);
            scan.md_state = Step::DONE;
        }
        scan.current_direction = -1;
        return;
    }

    scan.current_direction = 1;
    // The first number without an enabled motor ends the scan, so thrusters must be numbered
    // without gaps to be tested.
    if (!_motors.motor_is_enabled(++scan.current_motor)) {
        send_text(MAV_SEVERITY_WARNING, "Motor direction detection is complete.");
        scan.md_state = Step::DONE;
    }
}
