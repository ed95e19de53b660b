/*
 * Runs the output pass: output() filters the throttle, estimates lift from battery voltage, steps
 * the spool state machine, then has the subclass mix the demands and send pulses. The state
 * machine ramps two shared values, _spin_up_ratio for idle speed and _throttle_thrust_max for the
 * thrust ceiling, on the way between shut down and unlimited throttle. The current limit can lower
 * that ceiling towards hover throttle. Other methods help a subclass turn thrust into actuator
 * travel, and travel into a pulse within the stored range.
 */
#include "control/motors/multicopter.h"

#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "sensors/positioning/battery/battery.h"
#include "vehicle/frame_types.h"
#include "vehicle/servo/servo.h"

#include <algorithm>

namespace {

constexpr float BATTERY_FILTER_HZ = 0.5f;
constexpr float MIN_SPOOL_TIME_S = 0.05f;
constexpr float MAX_SLEW_TIME_S = 0.5f;
constexpr float MIN_HOVER_THROTTLE = 0.125f;
constexpr float MAX_HOVER_THROTTLE = 0.6875f;
// Even the hardest current limit leaves a fifth of the range above hover: with hover at 0.35 the
// ceiling stays at 0.35 + 0.65 * 0.2 = 0.48 or more.
constexpr float MIN_THROTTLE_LIMIT = 0.2f;
constexpr int8_t HOVER_LEARN_AND_SAVE = 2;

} // namespace

// Several zeros in the last column switch a feature off: no full voltage means no voltage
// compensation, no maximum current means no current limit, and a zero slew time means no slew
// limit.
QX_PARAM_TABLE(QX_MotorsMulticopter) = {
    QX_PARAM(6, "YAW_HEADROOM", _yaw_headroom_permille, 200),
    QX_PARAM(8, "THST_EXPO", _thrust_expo, 0.65),
    QX_PARAM(9, "SPIN_MAX", _spin_max, 0.95),
    QX_PARAM(10, "BAT_VOLT_MAX", _battery_voltage_max, 0),
    QX_PARAM(11, "BAT_VOLT_MIN", _battery_voltage_min, 0),
    QX_PARAM(12, "BAT_CURR_MAX", _battery_current_max_a, 0),
    QX_PARAM(15, "PWM_TYPE", _pwm_type, 0),
    QX_PARAM(16, "PWM_MIN", _pwm_min_us, 1000),
    QX_PARAM(17, "PWM_MAX", _pwm_max_us, 2000),
    QX_PARAM(18, "SPIN_MIN", _spin_min, 0.15),
    QX_PARAM(19, "SPIN_ARM", _spin_arm, 0.1),
    QX_PARAM(20, "BAT_CURR_TC", _battery_current_tc_s, 5),
    QX_PARAM(21, "THST_HOVER", _throttle_hover, 0.35),
    QX_PARAM(22, "HOVER_LEARN", _hover_learn, HOVER_LEARN_AND_SAVE),
    QX_PARAM(23, "SAFE_DISARM", _safe_disarm, 0),
    QX_PARAM(35, "YAW_SV_ANGLE", _yaw_servo_angle_deg, 30).frames(OTHER_FRAME_TYPES),
    QX_PARAM(36, "SPOOL_TIME", _spool_time_s, 0.5),
    QX_PARAM(37, "BOOST_SCALE", _boost_scale, 0),
    QX_PARAM(39, "BAT_IDX", _battery_index, 0),
    QX_PARAM(40, "SLEW_UP_TIME", _slew_up_time_s, 0),
    QX_PARAM(41, "SLEW_DN_TIME", _slew_down_time_s, 0),
    QX_PARAM(42, "SAFE_TIME", _safe_time_s, 1),
    QX_PARAM_END,
};

QX_MotorsMulticopter::QX_MotorsMulticopter(uint16_t loop_rate_hz, uint16_t output_rate_hz)
    : QX_Motors(loop_rate_hz, output_rate_hz), _battery_ratio_filter(BATTERY_FILTER_HZ)
{
    QX_Param::setup_object_defaults(this, var_info);
    _battery_ratio_filter.reset(1);
}

// The order matters: output_logic() settles the spool state and the thrust ceiling that the mixing
// reads, and thrust_compensation() has its turn after the mixing but before thrusts become pulses.
void QX_MotorsMulticopter::output()
{
    update_throttle_filter();
    update_lift_max_from_batt_voltage();
    output_logic();
    output_armed_stabilizing();
    thrust_compensation();
    output_to_motors();
    output_boost_throttle();
    output_rpyt();
}

void QX_MotorsMulticopter::output_min()
{
    set_desired_spool_state(DesiredSpoolState::SHUT_DOWN);
    _spool_state = SpoolState::SHUT_DOWN;
    output();
}

void QX_MotorsMulticopter::update_throttle_filter()
{
    // The bounded result is put back into the filter, so its memory cannot wind up beyond 0 to 1.
    // While disarmed it is held at 0, so each arming starts from no throttle.
    _throttle_filter.reset(armed() ? constrain_value(_throttle_filter.apply(_throttle_in, dt_s()), 0.0f, 1.0f) : 0);
}

void QX_MotorsMulticopter::output_boost_throttle()
{
    const float boost = _boost_scale > 0 ? constrain_value(get_throttle() * _boost_scale, 0.0f, 1.0f) : 0;
    SRV_Channels::set_output_scaled(SRV_Channel::k_boost_throttle, saturate_cast<int16_t>(boost * 1000));
}

void QX_MotorsMulticopter::output_rpyt()
{
    SRV_Channels::set_output_scaled(SRV_Channel::k_roll_out, saturate_cast<int16_t>(_roll_in_ff * 4500));
    SRV_Channels::set_output_scaled(SRV_Channel::k_pitch_out, saturate_cast<int16_t>(_pitch_in_ff * 4500));
    SRV_Channels::set_output_scaled(SRV_Channel::k_yaw_out, saturate_cast<int16_t>(_yaw_in_ff * 4500));
    SRV_Channels::set_output_scaled(SRV_Channel::k_thrust_out, saturate_cast<int16_t>(get_throttle() * 1000));
}

void QX_MotorsMulticopter::output_logic()
{
    const bool waiting = _safe_disarm != 0 && _armed_time_s < _safe_time_s;
    // With SAFE_DISARM set, this counts up from arming and holds the machine in SHUT_DOWN until
    // the safe time is reached. Without it, the count jumps to the safe time on the first armed
    // pass, so there is no wait.
    _armed_time_s = !armed() ? 0 : waiting ? _armed_time_s + dt_s() : _safe_time_s;

    // Disarming or losing the interlock skips the ramps. The request is dropped as well, so
    // spooling up again needs a new one.
    if (!armed() || !_interlock) {
        _desired_spool_state = DesiredSpoolState::SHUT_DOWN;
        _spool_state = SpoolState::SHUT_DOWN;
    }
    if (_spool_time_s < MIN_SPOOL_TIME_S) {
        _spool_time_s.set(MIN_SPOOL_TIME_S);
    }
    // The share of a full ramp covered in one pass: 400 Hz and 0.5 s make 200 passes of 0.005. The
    // minimum set above keeps the divisor from reaching zero.
    const float step = 1.0f / (_loop_rate_hz * _spool_time_s);

    limit.set_all(_spool_state == SpoolState::SHUT_DOWN || _spool_state == SpoolState::GROUND_IDLE);
    switch (_spool_state) {
    case SpoolState::SHUT_DOWN:
        _spin_up_ratio = 0;
        cut_thrust();
        if (_desired_spool_state != DesiredSpoolState::SHUT_DOWN && _armed_time_s >= _safe_time_s) {
            _spool_state = SpoolState::GROUND_IDLE;
        }
        break;
    case SpoolState::GROUND_IDLE:
        run_ground_idle(step);
        break;
    case SpoolState::SPOOLING_UP:
        run_spooling_up(step);
        break;
    case SpoolState::THROTTLE_UNLIMITED:
        run_unlimited(step);
        break;
    case SpoolState::SPOOLING_DOWN:
        run_spooling_down(step);
        break;
    }
}

void QX_MotorsMulticopter::cut_thrust()
{
    _throttle_thrust_max = 0;
    _thrust_boost = false;
    _thrust_boost_ratio = 0;
}

void QX_MotorsMulticopter::run_ground_idle(float step)
{
    switch (_desired_spool_state) {
    case DesiredSpoolState::SHUT_DOWN:
        _spin_up_ratio = std::max(_spin_up_ratio - step, 0.0f);
        if (_spin_up_ratio <= 0) {
            _spool_state = SpoolState::SHUT_DOWN;
        }
        break;
    case DesiredSpoolState::THROTTLE_UNLIMITED:
        _spin_up_ratio = std::min(_spin_up_ratio + step, 1.0f);
        if (_spin_up_ratio >= 1) {
            _spool_state = SpoolState::SPOOLING_UP;
        }
        break;
    case DesiredSpoolState::GROUND_IDLE:
        // Moves towards the ratio that makes the idle output equal _spin_arm: 0.1 / 0.15 is 0.667,
        // which actuator_spin_up_to_ground_idle() multiplies by 0.15 to give 0.1 again. A zero
        // _spin_min makes the target 0 instead of dividing by it.
        _spin_up_ratio += constrain_value((_spin_min > 0 ? _spin_arm / _spin_min : 0) - _spin_up_ratio, -step, step);
        break;
    }
    cut_thrust();
}

void QX_MotorsMulticopter::run_spooling_up(float step)
{
    if (_desired_spool_state != DesiredSpoolState::THROTTLE_UNLIMITED) {
        _spool_state = SpoolState::SPOOLING_DOWN;
        return;
    }
    _spin_up_ratio = 1;
    _throttle_thrust_max = std::max(_throttle_thrust_max + step, 0.0f);
    // Kept in a local because each call of the base version moves _throttle_limit on by a step; a
    // second call would apply the current limit twice in a pass.
    const float ceiling = get_current_limit_max_throttle();
    // The ramp ends once it no longer holds the pilot's throttle back. At a throttle of 0.4 and a
    // step of 0.005 that takes about 80 passes, and the ceiling then jumps to its full value.
    if (_throttle_thrust_max >= std::min(ceiling, get_throttle())) {
        _throttle_thrust_max = ceiling;
        _spool_state = SpoolState::THROTTLE_UNLIMITED;
    }
    _thrust_boost = false;
    _thrust_boost_ratio = std::max(_thrust_boost_ratio - step, 0.0f);
}

void QX_MotorsMulticopter::run_unlimited(float step)
{
    if (_desired_spool_state != DesiredSpoolState::THROTTLE_UNLIMITED) {
        _spool_state = SpoolState::SPOOLING_DOWN;
        return;
    }
    _spin_up_ratio = 1;
    _throttle_thrust_max = get_current_limit_max_throttle();
    const bool boosting = _thrust_boost && !_thrust_balanced;
    _thrust_boost_ratio = std::clamp(_thrust_boost_ratio + (boosting ? step : -step), 0.0f, 1.0f);
}

void QX_MotorsMulticopter::run_spooling_down(float step)
{
    if (_desired_spool_state == DesiredSpoolState::THROTTLE_UNLIMITED) {
        _spool_state = SpoolState::SPOOLING_UP;
        return;
    }
    _spin_up_ratio = 1;
    // Clamping at 0 makes the ramp land exactly on zero, which the test below needs to pass on to
    // GROUND_IDLE. The motors keep their full idle speed until then.
    _throttle_thrust_max = std::clamp(_throttle_thrust_max - step, 0.0f, get_current_limit_max_throttle());
    if (is_zero(_throttle_thrust_max)) {
        _spool_state = SpoolState::GROUND_IDLE;
    }
    _thrust_boost_ratio = std::max(_thrust_boost_ratio - step, 0.0f);
}

void QX_MotorsMulticopter::update_lift_max_from_batt_voltage()
{
    const float full_v = _battery_voltage_max;
    const bool compensating = full_v > 0 && full_v > _battery_voltage_min;
    const float resting_v = compensating ? QX::battery().voltage_resting_estimate(_battery_index) : 0;
    // A resting voltage under a quarter of the minimum is not taken as a real battery level, so
    // lift returns to 1 and the filter starts afresh.
    if (!compensating || resting_v < 0.25f * _battery_voltage_min) {
        _battery_ratio_filter.reset(1);
        _lift_max = 1;
        return;
    }

    _battery_voltage_min.set(std::max(_battery_voltage_min.get(), 0.6f * full_v));
    const float ratio =
        _battery_ratio_filter.apply(constrain_value(resting_v, _battery_voltage_min, full_v) / full_v, dt_s());
    // The thrust curve evaluated at full drive: with an expo of 0.65 and a voltage ratio of 0.9,
    // lift is 0.65 * 0.81 + 0.35 * 0.9 = 0.84. thrust_to_actuator() inverts the same curve, so the
    // two must change together.
    const float expo = constrain_value(_thrust_expo, -1.0f, 1.0f);
    _lift_max = expo * ratio * ratio + (1 - expo) * ratio;
}

float QX_MotorsMulticopter::get_current_limit_max_throttle()
{
    float current_a = 0;
    if (_battery_current_max_a <= 0 || !armed() || !QX::battery().current_amps(current_a, _battery_index) ||
        is_zero(QX::battery().get_resistance(_battery_index))) {
        _throttle_limit = 1;
        return 1;
    }

    // The voltage left above the minimum, divided by the battery's resistance, is the extra
    // current it can give before sagging to that minimum. At 40 A with 2 V spare and 0.02 ohm that
    // allows 140 A, so a maximum of 60 A decides. Below the minimum voltage the allowed current
    // drops under the present one and the limit tightens.
    const float spare_v = QX::battery().voltage(_battery_index) - _battery_voltage_min;
    const float allowed_a =
        std::min(_battery_current_max_a.get(), current_a + spare_v / QX::battery().get_resistance(_battery_index));
    _throttle_limit += current_limit_gain() * (1 - current_a / allowed_a);
    _throttle_limit = constrain_value(_throttle_limit, MIN_THROTTLE_LIMIT, 1.0f);
    return get_throttle_hover() + (1 - get_throttle_hover()) * _throttle_limit;
}

// MOT_BAT_CURR_TC is used as its magnitude: a negative one would turn the limit round, and one near minus a pass make
// its gain infinite.
float QX_MotorsMulticopter::current_limit_gain() const
{
    // With a pass of 0.0025 s and a time constant of 5 s the gain is about 0.0005. A time constant
    // of 0 gives 1, taking up the whole error at once.
    const float gain = dt_s() / (dt_s() + std::fabs(_battery_current_tc_s.get()));
    return std::isfinite(gain) ? gain : 1.0f;
}

float QX_MotorsMulticopter::get_compensation_gain() const
{
    if (_lift_max <= 0) {
        return 1;
    }
    // A ratio outside 0.3 to 1.5 is ignored altogether, while one inside is still clamped: 0.4
    // counts as 0.5, but 0.2 counts as 1.
    const bool density_plausible = _air_density_ratio > 0.3f && _air_density_ratio < 1.5f;
    return 1 / _lift_max / (density_plausible ? std::clamp(_air_density_ratio, 0.5f, 1.25f) : 1);
}

float QX_MotorsMulticopter::thrust_to_actuator(float thrust) const
{
    // Inverts thrust = (1 - expo) x + expo x^2, where x is the drive times the battery's voltage ratio.
    const float lift = _lift_max * constrain_value(thrust, 0.0f, 1.0f);
    const float expo = constrain_value(_thrust_expo, -1.0f, 1.0f);
    float drive = lift;
    // The formula divides by expo, so a zero has to bypass it. With expo 0.65, full lift and a
    // voltage ratio of 1, a thrust of 0.5 gives a root of 1.193 and a drive of 0.648.
    if (!is_zero(expo)) {
        const float voltage_ratio = is_positive(get_batt_voltage_filt()) ? get_batt_voltage_filt() : 1;
        const float root = safe_sqrt((1 - expo) * (1 - expo) + 4 * expo * lift);
        drive = constrain_value((expo - 1 + root) / (2 * expo * voltage_ratio), 0.0f, 1.0f);
    }
    return _spin_min + (_spin_max - _spin_min) * drive;
}

float QX_MotorsMulticopter::actuator_spin_up_to_ground_idle() const
{
    return constrain_value(_spin_up_ratio, 0.0f, 1.0f) * _spin_min;
}

void QX_MotorsMulticopter::set_actuator_with_slew(float& actuator, float wanted) const
{
    // The largest change in one pass: 0.0025 s over 0.2 s is 0.0125. A zero or negative time gives
    // 1, the whole actuator range, so nothing is held back. Times above 0.5 s count as 0.5 s.
    const auto step = [&](float time_s) {
        return is_positive(time_s) ? dt_s() / std::min(time_s, MAX_SLEW_TIME_S) : 1;
    };
    actuator = constrain_value(wanted, std::max(actuator - step(_slew_down_time_s), 0.0f),
                               std::min(actuator + step(_slew_up_time_s), 1.0f));
}

int16_t QX_MotorsMulticopter::pulse_for(float actuator) const
{
    return saturate_cast<int16_t>(_pwm_min_us + (_pwm_max_us - _pwm_min_us) * actuator);
}

int16_t QX_MotorsMulticopter::output_to_pwm(float actuator) const
{
    if (_spool_state != SpoolState::SHUT_DOWN) {
        return pulse_for(actuator);
    }
    // Pulses stop entirely only when SAFE_DISARM is set and the motors are disarmed. Once armed,
    // the minimum pulse is sent throughout the safe-time wait in output_logic().
    return _safe_disarm != 0 && !armed() ? int16_t{0} : _pwm_min_us.get();
}

void QX_MotorsMulticopter::output_motor_mask(float thrust, uint16_t mask, float rudder)
{
    for_each_motor([&](uint8_t motor) {
        const bool driven = armed() && (mask >> motor & 1) != 0;
        if (driven) {
            // With a thrust of 0.5, a roll factor of 0.5 and a rudder of 0.4, the motor is asked
            // for 0.6. The spool state plays no part here.
            set_actuator_with_slew(_actuator[motor], thrust + get_roll_factor(motor) * rudder * 0.5f);
        }
        rc_write(motor, pulse_for(driven ? _actuator[motor] : 0));
    });
}

float QX_MotorsMulticopter::get_throttle_hover() const
{
    return constrain_value(_throttle_hover, MIN_HOVER_THROTTLE, MAX_HOVER_THROTTLE);
}

void QX_MotorsMulticopter::save_params_on_disarm()
{
    if (_hover_learn == HOVER_LEARN_AND_SAVE) {
        _throttle_hover.save();
    }
}

uint16_t QX_MotorsMulticopter::get_motor_mask()
{
    return SRV_Channels::get_output_channel_mask(SRV_Channel::k_boost_throttle);
}

void QX_MotorsMulticopter::update_throttle_range()
{
    // Digital outputs replace the stored range with fixed ends. This has to come before the driver
    // is told, as it is given whatever the two parameters then hold.
    if (SRV_Channels::have_digital_outputs(get_motor_mask())) {
        _pwm_min_us.set(SRV_Channels::DIGITAL_MIN);
        _pwm_max_us.set(SRV_Channels::DIGITAL_MAX);
    }
    hal.rcout->set_esc_scaling(_pwm_min_us, _pwm_max_us);
}

// Both ends are adopted or neither, so a new minimum is never paired with an old maximum. The
// output driver is not told here; that is left to update_throttle_range().
void QX_MotorsMulticopter::convert_pwm_min_max_param(int16_t radio_min_us, int16_t radio_max_us)
{
    // The throttle input's limits are settings too: a range that the motors would refuse from outside is not adopted.
    const bool acceptable = _pwm_min_us.accepts(radio_min_us) && _pwm_max_us.accepts(radio_max_us);
    if (acceptable && !_pwm_min_us.configured() && !_pwm_max_us.configured()) {
        _pwm_min_us.set_and_save(radio_min_us);
        _pwm_max_us.set_and_save(radio_max_us);
    }
}
