/*
 * Turns roll, pitch, yaw, throttle, forward and lateral demands into one signed thrust per
 * thruster, using a table of factors picked by frame class. The base class's output() drives it:
 * output_armed_stabilizing() mixes the demands into _thrust and scales them for battery current,
 * then output_to_motors() makes pulses either side of neutral. The spool state worked out earlier
 * in the same pass bounds the throttle demand and decides whether pulses leave neutral at all.
 * setup_motors() has to fill the factors first, as the loops visit enabled motors only. The static
 * direction checks reach the object through _checked.
 */
#include "control/motors/motors_6dof.h"

#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"

#include "sensors/positioning/battery/battery.h"
#include "vehicle/servo/servo_channel.h"

#include <algorithm>
#include <span>

namespace {

constexpr float FULL_THRUST_US = 400;

// One row of a mixing table: the share of each demand that a thruster takes, signed. The row's
// position is the motor's slot, so reordering rows sends thrust to other motors.
struct Thruster {
    float roll, pitch, yaw, throttle, forward, lateral;
};

// clang-format off
//    roll  pitch  yaw  throttle  forward  lateral
constexpr Thruster TARNROV1_THRUSTERS[] = {
    {    0,     0,  -1,        0,       1,       0},
    {    0,     0,   1,        0,       1,       0},
    { -0.5,   0.5,   0,     0.45,       0,       0},
    {  0.5,   0.5,   0,     0.45,       0,       0},
    {    0,    -1,   0,        1,       0,       0},
    {-0.25,     0,   0,        0,       0,       1},
};
constexpr Thruster VECTORED_THRUSTERS[] = {
    {    0,     0,   1,        0,      -1,       1},
    {    0,     0,  -1,        0,      -1,      -1},
    {    0,     0,  -1,        0,       1,       1},
    {    0,     0,   1,        0,       1,      -1},
    {    1,     0,   0,       -1,       0,       0},
    {   -1,     0,   0,       -1,       0,       0},
};
// The first four rows answer only to yaw, forward and lateral, the last four only to roll, pitch
// and throttle. output_armed_stabilizing() relies on this split when it scales the two groups
// apart.
constexpr Thruster VECTORED_6DOF_THRUSTERS[] = {
    {    0,     0,   1,        0,      -1,       1},
    {    0,     0,  -1,        0,      -1,      -1},
    {    0,     0,  -1,        0,       1,       1},
    {    0,     0,   1,        0,       1,      -1},
    {    1,    -1,   0,       -1,       0,       0},
    {   -1,    -1,   0,       -1,       0,       0},
    {    1,     1,   0,       -1,       0,       0},
    {   -1,     1,   0,       -1,       0,       0},
};
constexpr Thruster VECTORED_6DOF_90DEG_THRUSTERS[] = {
    {    1,     1,   0,        1,       0,       0},
    {    0,     0,   1,        0,       1,       0},
    {    1,    -1,   0,        1,       0,       0},
    {    0,     0,   0,        0,       0,       1},
    {    0,     0,   0,        0,       0,       1},
    {   -1,     1,   0,        1,       0,       0},
    {    0,     0,  -1,        0,       1,       0},
    {   -1,    -1,   0,        1,       0,       0},
};
constexpr Thruster SIMPLEROV_3_THRUSTERS[] = {
    {    0,     0,  -1,        0,       1,       0},
    {    0,     0,   1,        0,       1,       0},
    {    0,     0,   0,       -1,       0,       0},
};
constexpr Thruster DEFAULT_THRUSTERS[] = {
    {    0,     0,  -1,        0,       1,       0},
    {    0,     0,   1,        0,       1,       0},
    {    1,     0,   0,       -1,       0,       0},
    {   -1,     0,   0,       -1,       0,       0},
    {    0,     0,   0,        0,       0,       1},
};
// clang-format on

struct FrameLayout {
    const char* name;
    std::span<const Thruster> thrusters;
};

FrameLayout layout_of(int frame_class)
{
    switch (frame_class) {
    case QX_Motors6DOF::TARNROV1:
        return {"TARNROV1", TARNROV1_THRUSTERS};
    case QX_Motors6DOF::VECTORED:
        return {"VECTORED", VECTORED_THRUSTERS};
    case QX_Motors6DOF::VECTORED_6DOF:
        return {"VECTORED_6DOF", VECTORED_6DOF_THRUSTERS};
    case QX_Motors6DOF::VECTORED_6DOF_90DEG:
        return {"VECTORED_6DOF_90DEG", VECTORED_6DOF_90DEG_THRUSTERS};
    case QX_Motors6DOF::SIMPLEROV_3:
    case QX_Motors6DOF::SIMPLEROV_3_ALIAS:
        return {"SIMPLEROV_3", SIMPLEROV_3_THRUSTERS};
    default:
        return {"DEFAULT", DEFAULT_THRUSTERS};
    }
}

} // namespace

// Index 9 belongs to the coupling, so from the ninth motor on the index runs one ahead of the
// number in the name: 9_DIRECTION has index 10 and sits in _direction[8].
QX_PARAM_TABLE(QX_Motors6DOF) = {
    QX_PARAM_BASE(0, "", QX_MotorsMulticopter),
    QX_PARAM(1, "1_DIRECTION", _direction[0], 1),
    QX_PARAM(2, "2_DIRECTION", _direction[1], 1),
    QX_PARAM(3, "3_DIRECTION", _direction[2], 1),
    QX_PARAM(4, "4_DIRECTION", _direction[3], 1),
    QX_PARAM(5, "5_DIRECTION", _direction[4], 1),
    QX_PARAM(6, "6_DIRECTION", _direction[5], 1),
    QX_PARAM(7, "7_DIRECTION", _direction[6], 1),
    QX_PARAM(8, "8_DIRECTION", _direction[7], 1),
    QX_PARAM(9, "FV_CPLNG_K", _forward_vertical_coupling, 1),
    QX_PARAM(10, "9_DIRECTION", _direction[8], 1),
    QX_PARAM(11, "10_DIRECTION", _direction[9], 1),
    QX_PARAM(12, "11_DIRECTION", _direction[10], 1),
    QX_PARAM(13, "12_DIRECTION", _direction[11], 1),
    QX_PARAM_END,
};

QX_Motors6DOF::QX_Motors6DOF(uint16_t loop_rate_hz, uint16_t output_rate_hz)
    : QX_MotorsMatrix(loop_rate_hz, output_rate_hz)
{
    QX_Param::setup_object_defaults(this, var_info);
    // A range that leaves out neutral holds every thruster off it; a larger direction multiplies the thrust.
    QX_Param::set_value_check(_pwm_min_us, SRV_Channel::is_thruster_low_end);
    QX_Param::set_value_check(_pwm_max_us, SRV_Channel::is_thruster_high_end);
    _checked = this;
    // A check receives only the value and cannot tell which parameter it judges, so each motor
    // gets its own instance of accepts_direction with the slot compiled in.
    [this]<size_t... MOTOR>(std::index_sequence<MOTOR...> /*motors*/)
    {
        (QX_Param::set_value_check(_direction[MOTOR], accepts_direction<MOTOR>), ...);
    }
    (std::make_index_sequence<MAX_MOTORS>());
}

// The value checks belong to parameters inside this object, so they go with it. _checked is
// cleared only if it still points here, as a later object may have taken it over.
QX_Motors6DOF::~QX_Motors6DOF()
{
    QX_Param::drop_value_checks(this, sizeof(*this));
    if (_checked == this) {
        _checked = nullptr;
    }
}

template <size_t MOTOR>
bool QX_Motors6DOF::accepts_direction(float value)
{
    if (value < -1 || value > 1) {
        return false;
    }
    // Rounded as the parameter will store it.
    constexpr float ROUNDING_ALLOWANCE = 0.01f;
    // The cast drops the fraction, so the allowance turns 0.995 into 1 and -0.995 into -1, while
    // 0.5 becomes 0. Without it, a direction sent back slightly off would count as a change and be
    // refused while armed.
    const auto direction = static_cast<int8_t>(value < 0 ? value - ROUNDING_ALLOWANCE : value + ROUNDING_ALLOWANCE);
    return !hal.util->get_soft_armed() || _checked == nullptr || _checked->_direction[MOTOR] == direction;
}

// The old motors go first, or a smaller frame would keep the extra ones: after eight thrusters, a
// three-thruster layout fills only slots 0 to 2. The frame type has no effect here.
void QX_Motors6DOF::setup_motors(motor_frame_class frame_class, motor_frame_type /*frame_type*/)
{
    remove_all_motors();
    const FrameLayout layout = layout_of(frame_class);
    _frame_name = layout.name;
    for (size_t motor = 0; motor < layout.thrusters.size(); motor++) {
        const Thruster& thruster = layout.thrusters[motor];
        add_motor_raw(motor, thruster.roll, thruster.pitch, thruster.yaw, motor + 1, thruster.throttle);
        _forward_factor[motor] = thruster.forward;
        _lateral_factor[motor] = thruster.lateral;
    }
}

// Rescales throttle about neutral, so 0.75 becomes 0.5 and 0.25 becomes -0.5. Only throttle is
// held within _throttle_thrust_max, which the spool logic ramps; the other demands pass whole.
// With a ceiling of 0.3, a rescaled throttle of 0.8 is cut to 0.3 and throttle_upper is set.
QX_Motors6DOF::Demands QX_Motors6DOF::take_demands()
{
    const float throttle = (get_throttle() - NEUTRAL_THROTTLE) * 2;
    const float allowed = constrain_value(throttle, -_throttle_thrust_max, _throttle_thrust_max);
    limit.set_all(false);
    limit.throttle_lower = throttle <= -_throttle_thrust_max;
    limit.throttle_upper = allowed >= _throttle_thrust_max;
    return {_roll_in + _roll_in_ff, _pitch_in + _pitch_in_ff, _yaw_in + _yaw_in_ff, allowed};
}

// On the vectored frame the trailing pair works in the wash of the vertical thrusters and would pitch the vehicle, so
// its share of the forward demand shrinks as they speed up.
float QX_Motors6DOF::forward_share(uint8_t motor, float throttle) const
{
    const bool trailing = _forward_factor[motor] * _forward_in > 0;
    if (_frame_class != VECTORED || !trailing) {
        return _forward_in;
    }
    // With a coupling of 1 and throttle at 0.6 either way, the bound is 0.4, so a forward demand
    // of 0.9 becomes 0.4 and -0.9 becomes -0.4. The floor of 0 keeps the two bounds in order when
    // the product exceeds 1.
    const float most = std::max(1 - _forward_vertical_coupling * std::abs(throttle), 0.0f);
    return constrain_value(_forward_in, -most, most);
}

void QX_Motors6DOF::output_armed_stabilizing()
{
    const Demands demand = take_demands();

    PerMotor vertical{};
    PerMotor horizontal{};
    // Starting from 1 means a group is only ever scaled down, never up to full thrust.
    float vertical_peak = 1;
    float horizontal_peak = 1;
    for_each_motor([&](uint8_t motor) {
        const Factors& factor = _factors[motor];
        vertical[motor] = demand.roll * factor.roll + demand.pitch * factor.pitch + demand.throttle * factor.throttle;
        horizontal[motor] = demand.yaw * factor.yaw + forward_share(motor, demand.throttle) * _forward_factor[motor] +
                            _lateral_in * _lateral_factor[motor];

        // This frame scales each group of thrusters to fit, which keeps the direction of the demand. The others clip.
        if (_frame_class == VECTORED_6DOF) {
            vertical_peak = std::max(vertical_peak, std::abs(vertical[motor]));
            horizontal_peak = std::max(horizontal_peak, std::abs(horizontal[motor]));
        }
    });
    // This needs a second pass because the peaks are known only after every motor is mixed. On
    // VECTORED_6DOF, roll 0.5, pitch 0.5 and throttle -0.6 give the last four 0.6, -0.4, 1.6 and
    // 0.6; divided by 1.6 they become 0.375, -0.25, 1 and 0.375.
    for_each_motor([&](uint8_t motor) {
        const float thrust = vertical[motor] / vertical_peak + horizontal[motor] / horizontal_peak;
        _thrust[motor] = constrain_value(thrust * direction_of(motor), -1.0f, 1.0f);
    });

    limit_battery_current();
}

// Scales every thruster by one ratio that persists between passes, falling while load is above 1
// and recovering while it is below. It has to follow the mixing, which writes _thrust afresh. The
// base class's current limit is overridden to a constant 1 here, so this is the limit that acts.
// Without a maximum or a reading, thrusts stay unscaled.
void QX_Motors6DOF::limit_battery_current()
{
    constexpr float LOOK_AHEAD_PASSES = 5;
    constexpr float SURGE_RATIO = 1.5f;
    constexpr float SURGE_PENALTY = 2.5f;

    const float max_a = _battery_current_max_a;
    float current_a = 0;
    if (max_a <= 0 || !QX::battery().current_amps(current_a, 0)) {
        return;
    }
    const float predicted_a = current_a + (current_a - _last_current_a) * LOOK_AHEAD_PASSES;
    _last_current_a = current_a;

    // With a maximum of 100 A, 90 A after 80 A predicts 140 A and gives a load of 1.4. A jump from
    // 80 A to 95 A predicts 170 A, beyond 150 A, so the load is 2.5 and the ratio falls by 1.5
    // times the gain.
    float load = current_a / max_a;
    if (predicted_a > SURGE_RATIO * max_a) {
        load = SURGE_PENALTY;
    } else if (current_a < max_a && predicted_a > max_a) {
        load = predicted_a / max_a;
    }
    _output_limit_ratio += current_limit_gain() * (1 - load);
    _output_limit_ratio = constrain_value(_output_limit_ratio, 0.0f, 1.0f);
    for_each_motor([&](uint8_t motor) { _thrust[motor] *= _output_limit_ratio; });
}

// The written value multiplies the thrust. Only its sign is a direction: a stored value that the outside routes now
// refuse, such as 127, reverses or keeps a thruster and no more.
float QX_Motors6DOF::direction_of(uint8_t motor) const
{
    const int8_t direction = _direction[motor];
    return direction > 0 ? 1.0f : direction < 0 ? -1.0f : 0.0f;
}

// A range stored before the outside routes refused such ranges may leave out neutral, which would hold every thruster
// off it, be empty, or pass the signals that a speed controller takes: each end is used only as far as an accepted one
// goes: neutral stays within it, and each end at least the least span from neutral.
int16_t QX_Motors6DOF::usable_low_end_us() const
{
    // Only the value in use is narrowed. The parameter keeps what was stored, so
    // report_stored_range() can still find it.
    return constrain_value<int16_t>(_pwm_min_us, SRV_Channel::THRUSTER_SHORTEST_US,
                                    SRV_Channel::THRUSTER_HIGHEST_LOW_END_US);
}

int16_t QX_Motors6DOF::usable_high_end_us() const
{
    return constrain_value<int16_t>(_pwm_max_us, SRV_Channel::THRUSTER_LOWEST_HIGH_END_US,
                                    SRV_Channel::THRUSTER_LONGEST_US);
}

void QX_Motors6DOF::report_stored_range() const
{
    const auto report = [](const char* name, const QX_ParamInt16& end, int16_t used_us) {
        if (!end.accepts(end)) {
            hal.console->printf("%s stored %d set aside, %d used\n", name, int{end.get()}, int{used_us});
            send_text(MAV_SEVERITY_WARNING, "%s stored %d set aside, %d used", name, int{end.get()}, int{used_us});
        }
    };
    report("MOT_PWM_MIN", _pwm_min_us, usable_low_end_us());
    report("MOT_PWM_MAX", _pwm_max_us, usable_high_end_us());
}

void QX_Motors6DOF::output_to_motors()
{
    const int16_t low_us = usable_low_end_us();
    const int16_t high_us = usable_high_end_us();
    // The mixing has run even in these two states, so its result has to be replaced by neutral
    // here.
    const bool stopped = _spool_state == SpoolState::SHUT_DOWN || _spool_state == SpoolState::GROUND_IDLE;
    for_each_motor([&](uint8_t motor) {
        const auto pulse_us =
            saturate_cast<int16_t>(SRV_Channel::THRUSTER_NEUTRAL_US + FULL_THRUST_US * _thrust[motor]);
        rc_write(motor, stopped ? SRV_Channel::THRUSTER_NEUTRAL_US : constrain_value(pulse_us, low_us, high_us));
    });
}

// Unlike the base version, this runs no output pass and leaves the spool state alone, so a later
// output() carries on from the state it finds.
void QX_Motors6DOF::output_min()
{
    limit = {.roll = true, .pitch = true, .yaw = true, .throttle_lower = false, .throttle_upper = false};
    for_each_motor([&](uint8_t motor) { rc_write(motor, SRV_Channel::THRUSTER_NEUTRAL_US); });
}

Vector3f QX_Motors6DOF::get_motor_angular_factors(int motor) const
{
    return is_slot(motor) ? Vector3f(_factors[motor].roll, _factors[motor].pitch, _factors[motor].yaw) : Vector3f();
}

bool QX_Motors6DOF::set_reversed(int motor, bool reversed)
{
    // An index outside the slots saves nothing and returns false. A stored 0 is overwritten as
    // well: asking for not reversed makes it 1.
    if (is_slot(motor)) {
        _direction[motor].set_and_save(reversed ? -1 : 1);
    }
    return is_slot(motor);
}
