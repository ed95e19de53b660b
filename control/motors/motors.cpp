/*
 * Holds the state shared by all kinds of motors and passes their numbers on to servo channels and
 * the PWM hardware. Motor numbers become output functions, and functions become channels, so a
 * motor need not sit on the output with its own number. A derived class first claims channels with
 * add_motor_num, then sets their rate and mode through rc_set_freq, and writes pulses in each
 * pass.
 */
#include "control/motors/motors.h"

#include "accessories/notify/flags.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "vehicle/servo/servo.h"

#include <algorithm>

namespace {

using QX_HAL::RCOutput;

constexpr uint16_t SERVO_RATE_HZ = 50;
/// The PWM chip gives all its outputs one period, and a pulse as long as that period holds an output high: the fastest
/// rate whose period still holds a thruster's longest pulse.
constexpr uint16_t FASTEST_RATE_HZ = 1000000 / SRV_Channel::THRUSTER_LONGEST_US;

/// By the value of MOT_PWM_TYPE.
constexpr RCOutput::output_mode OUTPUT_MODES[] = {
    RCOutput::MODE_PWM_NORMAL,   RCOutput::MODE_PWM_ONESHOT,   RCOutput::MODE_PWM_ONESHOT125,
    RCOutput::MODE_PWM_BRUSHED,  RCOutput::MODE_PWM_DSHOT150,  RCOutput::MODE_PWM_DSHOT300,
    RCOutput::MODE_PWM_DSHOT600, RCOutput::MODE_PWM_DSHOT1200,
};

// Null before the first construction and after destruction, so users of either accessor have to
// allow for that.
QX_Motors* singleton = nullptr;

} // namespace

QX_Motors::QX_Motors(uint16_t loop_rate_hz, uint16_t output_rate_hz)
    : _loop_rate_hz(loop_rate_hz), _output_rate_hz(output_rate_hz)
{
    // Makes get_throttle start from zero rather than from an unset filter.
    _throttle_filter.reset(0);
    singleton = this;
}

QX_Motors::~QX_Motors()
{
    singleton = nullptr;
}

QX_Motors* QX_Motors::get_singleton()
{
    return singleton;
}

QX_Motors* QX::motors()
{
    return singleton;
}

void QX_Motors::armed(bool arm)
{
    // The exchange reads and sets in one atomic step, so of two threads asking for the same change
    // only one runs the steps below.
    if (_armed.exchange(arm) == arm) {
        return;
    }
    QX_Notify::flags.armed = arm;
    if (!arm) {
        save_params_on_disarm();
    }
}

void QX_Motors::set_desired_spool_state(DesiredSpoolState state)
{
    // Any other state asked for while disarmed is dropped, not remembered for the next arming.
    if (_armed || state == DesiredSpoolState::SHUT_DOWN) {
        _desired_spool_state = state;
    }
}

void QX_Motors::rc_write(uint8_t motor, uint16_t pulse_us)
{
    SRV_Channels::set_output_pwm(SRV_Channels::get_motor_function(motor), pulse_us);
}

void QX_Motors::rc_write_angle(uint8_t motor, int16_t angle_cd)
{
    SRV_Channels::set_output_scaled(SRV_Channels::get_motor_function(motor), angle_cd);
}

uint32_t QX_Motors::motor_mask_to_srv_channel_mask(uint32_t motor_mask)
{
    uint32_t channel_mask = 0;
    for (uint8_t motor = 0; motor < 32; motor++) {
        if ((motor_mask >> motor & 1) != 0) {
            // One motor can add several channels, if more than one output carries its function.
            channel_mask |= SRV_Channels::get_output_channel_mask(SRV_Channels::get_motor_function(motor));
        }
    }
    return channel_mask;
}

// The written behaviour takes the rate as it is; RC_SPEED 1000 would hold every thruster high.
void QX_Motors::rc_set_freq(uint32_t motor_mask, uint16_t asked_rate_hz)
{
    const uint16_t rate_hz = std::min(asked_rate_hz, FASTEST_RATE_HZ);
    const bool fast = rate_hz > SERVO_RATE_HZ;
    if (fast) {
        _fast_motor_mask |= motor_mask;
    }
    const uint32_t channel_mask = motor_mask_to_srv_channel_mask(motor_mask);
    hal.rcout->set_freq(channel_mask, rate_hz);

    const auto type = static_cast<uint8_t>(pwm_type());
    // A negative parameter turns into a large number in the unsigned cast, so it falls back to the
    // first mode just as one past the end does.
    const RCOutput::output_mode mode = OUTPUT_MODES[type < std::size(OUTPUT_MODES) ? type : 0];
    const bool one_shot = mode == RCOutput::MODE_PWM_ONESHOT || mode == RCOutput::MODE_PWM_ONESHOT125;
    // One-shot modes are set only for rates above 50 Hz with at least one channel. Otherwise the
    // mode is left as it was.
    if (!one_shot || (fast && channel_mask != 0)) {
        hal.rcout->set_output_mode(channel_mask, mode);
    }
}

void QX_Motors::add_motor_num(uint8_t motor)
{
    // The range is checked before any channel is looked up. A failed lookup is only reported as
    // text, and the caller gets no result.
    if (motor < MAX_MOTORS &&
        SRV_Channels::get_channel_for(SRV_Channels::get_motor_function(motor), static_cast<int8_t>(motor)) == nullptr) {
        send_text(MAV_SEVERITY_ERROR, "Motors: unable to setup motor %u", unsigned{motor});
    }
}
