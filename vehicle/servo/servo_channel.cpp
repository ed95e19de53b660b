#include "vehicle/servo/servo_channel.h"

#include "core/math/scalar.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/util.h"
#include "vehicle/rc/rc.h"
#include "vehicle/servo/servo.h"

#include <algorithm>
#include <span>

namespace {

struct FunctionRange {
    uint16_t first;
    uint16_t last = first;
};

// These include numbers that only other kinds of vehicle drive, since a script may use any of them.
constexpr FunctionRange PERCENT_FUNCTIONS[] = {{2, 3}, {11}, {70}, {73, 74}, {110}};
constexpr FunctionRange PER_MILLE_FUNCTIONS[] = {{31, 32}, {41}, {81}, {126}};
constexpr FunctionRange ANGLE_FUNCTIONS[] = {{4},      {16, 21},  {24, 26},   {45, 47}, {75, 80},
                                             {86, 87}, {94, 109}, {124, 125}, {127}};
constexpr FunctionRange STOPPED_FUNCTIONS[] = {{30, 40}, {69, 70}, {73, 74}, {81, 85}};

constexpr uint16_t DEFAULT_ANGLE_CD = 4500;

bool is_among(uint16_t function, std::span<const FunctionRange> ranges)
{
    return std::ranges::any_of(ranges,
                               [&](FunctionRange range) { return function >= range.first && function <= range.last; });
}

} // namespace

QX_PARAM_TABLE(SRV_Channel) = {
    QX_PARAM(1, "MIN", _min, 1100),
    QX_PARAM(2, "MAX", _max, 1900),
    QX_PARAM(3, "TRIM", _trim, 1500),
    QX_PARAM(4, "REVERSED", _reversed, 0),
    QX_PARAM(5, "FUNCTION", _function, k_none),
    QX_PARAM_END,
};

SRV_Channel::SRV_Channel()
{
    QX_Param::setup_object_defaults(this, var_info);
}

bool SRV_Channel::is_motor(Aux_servo_function_t function)
{
    return (function >= k_motor1 && function <= k_motor8) || (function >= k_motor9 && function <= k_motor12);
}

bool SRV_Channel::should_e_stop(Aux_servo_function_t function)
{
    return is_among(function, STOPPED_FUNCTIONS);
}

bool SRV_Channel::is_thruster_low_end(float pulse_us)
{
    return pulse_us >= THRUSTER_SHORTEST_US && pulse_us <= THRUSTER_HIGHEST_LOW_END_US;
}

bool SRV_Channel::is_thruster_high_end(float pulse_us)
{
    return pulse_us >= THRUSTER_LOWEST_HIGH_END_US && pulse_us <= THRUSTER_LONGEST_US;
}

bool SRV_Channel::accepts_min(float pulse_us) const
{
    return !is_motor(get_function()) || is_thruster_low_end(pulse_us);
}

bool SRV_Channel::accepts_max(float pulse_us) const
{
    return !is_motor(get_function()) || is_thruster_high_end(pulse_us);
}

bool SRV_Channel::accepts_function(float value) const
{
    // Rounded as the parameter will store it.
    constexpr float ROUNDING_ALLOWANCE = 0.01f;
    const auto number = saturate_cast<int16_t>(value < 0 ? value - ROUNDING_ALLOWANCE : value + ROUNDING_ALLOWANCE);
    const auto function = static_cast<Aux_servo_function_t>(static_cast<uint16_t>(number));
    // An output that gains or loses a thruster's function while armed starts or stops that thruster mid-dive, and the
    // hull turns: the thrusters' outputs are settled only while disarmed.
    const bool changes_thrusters = function != get_function() && (is_motor(function) || is_motor(get_function()));
    if (changes_thrusters && hal.util->get_soft_armed()) {
        return false;
    }
    return !is_motor(function) || (is_thruster_low_end(_min) && is_thruster_high_end(_max));
}

void SRV_Channel::apply_default_kind()
{
    if (is_among(get_function(), PERCENT_FUNCTIONS)) {
        set_range(100);
    } else if (is_among(get_function(), PER_MILLE_FUNCTIONS)) {
        set_range(1000);
    } else if (is_among(get_function(), ANGLE_FUNCTIONS)) {
        set_angle(DEFAULT_ANGLE_CD);
    }
}

void SRV_Channel::set_angle(uint16_t limit)
{
    _kind = OutputKind::ANGLE;
    _scale = limit;
}

void SRV_Channel::set_range(uint16_t high)
{
    _kind = OutputKind::RANGE;
    _scale = high;
}

// The written behaviour lets every user set any output's pulse. A thruster's takes no servo's: a repeating servo
// command that outlived the output's function, or a scaled value or a limit, for which a motor function has no scale
// and whose lowest pulse is full reverse.
void SRV_Channel::set_output_pwm(uint16_t pulse_us)
{
    if (!is_motor(get_function())) {
        _pulse_us = pulse_us;
    }
    _have_pwm = true;
}

void SRV_Channel::set_motor_pwm(uint16_t pulse_us)
{
    _pulse_us = pulse_us;
    _motor_pulse_us = pulse_us;
    _have_pwm = true;
}

void SRV_Channel::set_bounded_output_pwm(uint16_t pulse_us)
{
    if (!is_motor(get_function())) {
        set_output_pwm(pulse_us);
        return;
    }
    _pulse_us = bounded(pulse_us);
    _have_pwm = true;
}

uint16_t SRV_Channel::get_output_pwm() const
{
    if (!is_motor(get_function())) {
        if (SRV_Channels::get_emergency_stop() && should_e_stop(get_function())) {
            return _pulse_us;
        }
        return _override_active ? _override_us : _pulse_us;
    }
    // Until the functions are taken up, the motors do not drive an output just given a thruster's function. What it
    // carried before, as a servo of its own, would be thrust: it carries the thruster's disarmed pulse instead.
    if (!_driven_by_motors) {
        return THRUSTER_NEUTRAL_US;
    }
    // A thruster's minimum is full reverse.
    if (SRV_Channels::get_emergency_stop()) {
        return THRUSTER_NEUTRAL_US;
    }
    // The written override hides every pulse. Disarmed, a thruster carries what the motors give it, whatever a script
    // or its timed pulse asks: no thrust while disarmed.
    if (!hal.util->get_soft_armed()) {
        return bounded(_motor_pulse_us);
    }
    // A timed pulse is bounded by the ends and the function that the output has now, not when the pulse was set, and so
    // are the motors' own pulses.
    return bounded(_override_active ? _override_us : _pulse_us);
}

void SRV_Channel::take_up_function()
{
    // An output that starts or stops carrying a thruster's function may have a thruster on it either way: it carries
    // neutral until its new user writes it, not what its old user left there.
    const bool thruster = is_motor(get_function());
    if (thruster != _driven_by_motors) {
        _pulse_us = THRUSTER_NEUTRAL_US;
        _motor_pulse_us = THRUSTER_NEUTRAL_US;
    }
    _driven_by_motors = thruster;
}

// Past its period a pulse holds the output high, which no thruster may be given. No pulse at all is what an ESC
// takes for a lost signal, and it stops: raised to MIN, it would be full reverse. Ends that outside routes refuse may
// still come from storage written before, so neutral passes whatever they are, no pulse leaves the span of signals,
// and each end is at least the least span from neutral.
uint16_t SRV_Channel::bounded(uint16_t pulse_us) const
{
    if (!is_motor(get_function()) || pulse_us == 0) {
        return pulse_us;
    }
    const int32_t low =
        std::clamp<int32_t>(std::min<int32_t>(_min, _max), THRUSTER_SHORTEST_US, THRUSTER_HIGHEST_LOW_END_US);
    const int32_t high =
        std::clamp<int32_t>(std::max<int32_t>(_min, _max), THRUSTER_LOWEST_HIGH_END_US, THRUSTER_LONGEST_US);
    return saturate_cast<uint16_t>(std::clamp<int32_t>(pulse_us, low, high));
}

uint16_t SRV_Channel::pwm_from_scaled(int32_t scaled) const
{
    const int32_t min = _min, max = _max, trim = _trim, scale = _scale;
    if (_kind == OutputKind::ANGLE) {
        const int64_t angle = std::clamp(get_reversed() ? -scaled : scaled, -scale, scale);
        return angle == 0 ? trim : trim + angle * (angle > 0 ? max - trim : trim - min) / scale;
    }
    if (max <= min || scale == 0) {
        return min;
    }
    const int64_t value = std::clamp(scaled, 0, scale);
    return min + (get_reversed() ? scale - value : value) * (max - min) / scale;
}

void SRV_Channel::calc_pwm(int16_t scaled)
{
    if (!_have_pwm) {
        const bool stopped = SRV_Channels::get_emergency_stop() && should_e_stop(get_function());
        set_output_pwm(pwm_from_scaled(stopped ? 0 : scaled));
    }
}

void SRV_Channel::set_output_norm(float value)
{
    set_output_pwm(pwm_from_scaled(saturate_cast<int16_t>(value * _scale)));
}

float SRV_Channel::get_output_norm() const
{
    const int32_t min = _min, max = _max, pulse = get_output_pwm();
    const int32_t middle = (min + max) / 2;
    if (middle <= min) {
        return 0;
    }
    const float deflection = float(pulse - middle) / float(pulse < middle ? middle - min : max - middle);
    return get_reversed() ? -deflection : deflection;
}

uint16_t SRV_Channel::get_limit_pwm(Limit limit) const
{
    switch (limit) {
    case Limit::TRIM:
        return _trim;
    case Limit::MIN:
        return get_reversed() ? _max : _min;
    case Limit::MAX:
        return get_reversed() ? _min : _max;
    case Limit::ZERO_PWM:
        break;
    }
    return 0;
}

void SRV_Channel::follow_input()
{
    const Aux_servo_function_t function = get_function();
    if (function != k_passthrough && (function < k_rcin1 || function > k_rcin16)) {
        return;
    }
    const RC_Channel& input = *rc().channel(function == k_passthrough ? _index : function - k_rcin1);
    const uint16_t input_us = input.get_radio_in();
    if (!_ignore_small_rcin_changes || std::abs(input_us - _previous_input_us) > input.get_dead_zone()) {
        _pulse_us = input_us;
        _previous_input_us = input_us;
        _ignore_small_rcin_changes = false;
    }
}

void SRV_Channel::output_ch()
{
    follow_input();
    hal.rcout->write(_index, get_output_pwm());
}
