/*
 * Turns one pilot input's pulse, in microseconds, into the forms the vehicle uses: a scaled
 * integer, a fraction from -1 to 1, a percentage, a three-way switch position or a debounced mode
 * position. update() picks the source, with an override ahead of the receiver, and set_pulse()
 * stores the pulse and its scaled value together. The other readings are worked out from the
 * stored pulse each time they are asked for. The checks at the top guard the calibration on which
 * that arithmetic rests, and overrides obey the timeout and options held by rc().
 */
#include "vehicle/rc/rc_channel.h"

#include "core/math/scalar.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_input.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "vehicle/frame_types.h"
#include "vehicle/rc/rc.h"

#include <algorithm>
#include <cmath>

namespace {

// These two limits judge both a live pulse and a new calibration value, and both are exclusive:
// 900 and 2200 themselves are refused.
constexpr int16_t IMPLAUSIBLY_SHORT_US = 900;
constexpr int16_t IMPLAUSIBLY_LONG_US = 2200;
constexpr int16_t SWITCH_LOW_BELOW_US = 1200;
constexpr int16_t SWITCH_HIGH_ABOVE_US = 1800;
// Must stay in ascending order, because read_mode_switch() does a binary search. A pulse equal to
// a step belongs to the position above it: 1230 us is position 0, 1231 us is position 1 and 1750
// us is position 5.
constexpr int16_t MODE_SWITCH_STEPS_US[] = {1231, 1361, 1491, 1621, 1750};
constexpr uint32_t DEBOUNCE_MS = 200;

bool is_disarmed()
{
    return !hal.util->get_soft_armed();
}

// A calibration moves what a centred stick asks for, so it is made on the bench.
bool calibration_pulse_acceptable(float pulse_us)
{
    return is_disarmed() && pulse_us > IMPLAUSIBLY_SHORT_US && pulse_us < IMPLAUSIBLY_LONG_US;
}

bool calibration_setting_acceptable(float /*value*/)
{
    return is_disarmed();
}

// A stick travels about 500 us either side of its centre, and a real one rests within a few tens of us of it: a dead
// zone past 200 us leaves the stick less than three fifths of its travel, and one past 500 us leaves it dead.
constexpr int32_t WIDEST_DEAD_ZONE_US = 200;

bool dead_zone_acceptable(float dead_zone_us)
{
    // The sign is ignored, as in get_dead_zone(): -150 is accepted and acts as 150.
    return is_disarmed() && std::fabs(dead_zone_us) <= WIDEST_DEAD_ZONE_US;
}

} // namespace

QX_PARAM_TABLE(RC_Channel) = {
    QX_PARAM(1, "MIN", _min, 1100),
    QX_PARAM(2, "TRIM", _trim, 1500),
    QX_PARAM(3, "MAX", _max, 1900),
    QX_PARAM(4, "REVERSED", _reversed, 0),
    QX_PARAM(5, "DZ", _dead_zone, 0),
    QX_PARAM(6, "OPTION", _option, AuxFunction::DO_NOTHING).frames(OTHER_FRAME_TYPES),
    QX_PARAM_END,
};

RC_Channel::RC_Channel()
{
    QX_Param::setup_object_defaults(this, var_info);
}

// The scaled value is not recomputed here, so get_control_in() keeps to the old kind and limit
// until the next set_pulse().
void RC_Channel::set_angle(int16_t limit)
{
    _kind = InputKind::ANGLE;
    _scale = limit;
}

void RC_Channel::set_range(int16_t high)
{
    _kind = InputKind::RANGE;
    _scale = high;
}

void RC_Channel::set_default_dead_zone(int16_t dead_zone_us)
{
    _dead_zone.set_default(static_cast<int16_t>(std::abs(dead_zone_us)));
}

void RC_Channel::hold_calibration_while_armed()
{
    // A check is given the new value alone, so it cannot tell whether MIN lies below MAX. The
    // scaling methods therefore test their own divisors.
    for (const QX_Param* pulse : {&_min, &_trim, &_max}) {
        QX_Param::set_value_check(*pulse, calibration_pulse_acceptable);
    }
    QX_Param::set_value_check(_reversed, calibration_setting_acceptable);
    QX_Param::set_value_check(_dead_zone, dead_zone_acceptable);
}

// The magnitude is taken in 32 bits because -32768 has no 16-bit counterpart. A stored -350 comes
// out as 200.
int16_t RC_Channel::get_dead_zone() const
{
    // One stored from before the bound is used only as far as it.
    return static_cast<int16_t>(std::min(std::abs(int32_t(_dead_zone.get())), WIDEST_DEAD_ZONE_US));
}

bool RC_Channel::update()
{
    if (has_override() && !rc().option_is_enabled(RC_Channels::Option::IGNORE_OVERRIDES)) {
        // A plain cast would turn 40000 into -25536; saturating gives 32767.
        set_pulse(saturate_cast<int16_t>(_override_us)); // a wild value is a long pulse, not a short one
        return true;
    }
    if (rc().has_had_receiver_input() && !rc().option_is_enabled(RC_Channels::Option::IGNORE_RECEIVER)) {
        set_pulse(saturate_cast<int16_t>(hal.rcin->read(_index)));
        return true;
    }
    return false;
}

// Use this rather than set_radio_in() when the scaled value matters, since set_radio_in() leaves
// _control_in as it was.
void RC_Channel::set_pulse(int16_t pulse_us)
{
    set_radio_in(pulse_us);
    _control_in = _kind == InputKind::RANGE ? pwm_to_range() : pwm_to_angle_dz_trim(get_dead_zone(), _trim);
}

// A reversed pulse is mirrored before the dead zone is applied, so the dead zone lies at whichever
// end reads 0. With MIN 1100, MAX 1900, a dead zone of 50 and a scale of 1000, 1500 us gives 1000
// * 350 / 750 = 466.
int16_t RC_Channel::pwm_to_range() const
{
    const int32_t min = _min, max = _max;
    int32_t pulse = constrain_value(get_radio_in(), min, max);
    if (get_reverse()) {
        pulse = max - (pulse - min);
    }
    const int32_t low = min + get_dead_zone();
    return pulse > low && max != low ? static_cast<int16_t>(int64_t{_scale} * (pulse - low) / (max - low)) : int16_t{0};
}

// Each side is scaled by its own travel, so an off-centre trim still reaches the full limit at
// both ends, and the value grows from 0 at the edge of the dead zone without a jump. With a trim
// of 1500, MAX 1900, a dead zone of 30 and a scale of 4500, 1700 us gives 4500 * 170 / 370 = 2067.
int16_t RC_Channel::pwm_to_angle_dz_trim(int16_t dead_zone_us, int16_t trim_us) const
{
    const int32_t min = _min, max = _max;
    const int32_t high = trim_us + std::abs(int32_t{dead_zone_us});
    const int32_t low = trim_us - std::abs(int32_t{dead_zone_us});
    const int64_t scale = get_reverse() ? -_scale : _scale;
    const int32_t pulse = constrain_value(get_radio_in(), min, max);
    if (pulse > high && max != high) {
        return static_cast<int16_t>(scale * (pulse - high) / (max - high));
    }
    if (pulse < low && low != min) {
        return static_cast<int16_t>(scale * (pulse - low) / (low - min));
    }
    return 0;
}

float RC_Channel::norm_input_outside(int16_t dead_zone_us) const
{
    const int32_t pulse = get_radio_in(), min = _min, max = _max;
    const int32_t low = _trim - dead_zone_us;
    const int32_t high = _trim + dead_zone_us;
    float deflection = 0;
    if (pulse < low && low > min) {
        deflection = float(pulse - low) / float(low - min);
    } else if (pulse > high && max > high) {
        deflection = float(pulse - high) / float(max - high);
    }
    // The pulse was not held to MIN and MAX, so one past the end of the travel has to be cut back
    // here: with a trim of 1500 and MAX 1900, 2000 us gives 1.25 before the clamp.
    return std::clamp(get_reverse() ? -deflection : deflection, -1.0f, 1.0f);
}

float RC_Channel::norm_input_ignore_trim() const
{
    const int32_t min = _min, max = _max;
    if (max <= min) {
        return 0;
    }
    const float deflection = 2 * (float(get_radio_in() - min) / float(max - min) - 0.5f);
    return std::clamp(get_reverse() ? -deflection : deflection, -1.0f, 1.0f);
}

uint8_t RC_Channel::percent_input() const
{
    const int32_t pulse = get_radio_in(), min = _min, max = _max;
    // Only a pulse strictly between MIN and MAX reaches the division, which keeps the divisor
    // positive. The result is rounded down.
    const uint8_t percent = pulse <= min ? 0 : pulse >= max ? 100 : 100 * (pulse - min) / (max - min);
    return get_reverse() ? 100 - percent : percent;
}

void RC_Channel::set_override(uint16_t pulse_us, uint32_t timestamp_ms)
{
    if (!rc().gcs_overrides_enabled()) {
        return;
    }
    _override_us = pulse_us;
    // The timeout runs from the caller's time where one is given, so an old timestamp shortens the
    // override.
    _override_time_ms = timestamp_ms != 0 ? timestamp_ms : QX_HAL::millis();
    rc().note_new_override();
}

void RC_Channel::clear_override()
{
    _override_us = 0;
    _override_time_ms = 0;
}

// A negative timeout keeps an override for good, and a timeout of 0 lets none take effect. The
// unsigned subtraction still gives the right age when the millisecond clock wraps round.
bool RC_Channel::has_override() const
{
    const float timeout_s = rc().override_timeout_s();
    return _override_us != 0 &&
           (is_negative(timeout_s) || QX_HAL::millis() - _override_time_ms < saturate_cast<uint32_t>(timeout_s * 1000));
}

bool RC_Channel::pulse_is_plausible() const
{
    return get_radio_in() > IMPLAUSIBLY_SHORT_US && get_radio_in() < IMPLAUSIBLY_LONG_US;
}

RC_Channel::AuxSwitchPos RC_Channel::get_aux_switch_pos() const
{
    if (!pulse_is_plausible()) {
        return AuxSwitchPos::LOW;
    }
    // Reversal swaps the ends only if the option asks for it as well. An implausible pulse has
    // already returned LOW, unswapped.
    const bool swapped = get_reverse() && rc().option_is_enabled(RC_Channels::Option::REVERSE_SWITCHES);
    if (get_radio_in() < SWITCH_LOW_BELOW_US) {
        return swapped ? AuxSwitchPos::HIGH : AuxSwitchPos::LOW;
    }
    if (get_radio_in() > SWITCH_HIGH_ABOVE_US) {
        return swapped ? AuxSwitchPos::LOW : AuxSwitchPos::HIGH;
    }
    return AuxSwitchPos::MIDDLE;
}

// Needs calling repeatedly: a new position starts the timer, and a later call reports it once it
// has held for 200 ms. A switch first seen in position 3 at 1000 ms is reported at the first call
// from 1200 ms on, and then not again while it stays there. An implausible pulse leaves the timer
// running.
void RC_Channel::read_mode_switch()
{
    if (!pulse_is_plausible()) {
        return;
    }
    const auto position =
        static_cast<int8_t>(std::ranges::upper_bound(MODE_SWITCH_STEPS_US, get_radio_in()) - MODE_SWITCH_STEPS_US);
    const uint32_t now_ms = QX_HAL::millis();
    if (position != _debounce_position) {
        _debounce_position = position;
        _edge_time_ms = now_ms;
    } else if (position != _switch_position && now_ms - _edge_time_ms >= DEBOUNCE_MS) {
        _switch_position = position;
        mode_switch_changed(position);
    }
}

// Forgetting both positions makes the present one count as new, so it is reported again after the
// debounce time even if the switch has not moved.
void RC_Channel::reset_mode_switch()
{
    _debounce_position = NO_POSITION;
    _switch_position = NO_POSITION;
    read_mode_switch();
}
