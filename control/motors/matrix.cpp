/*
 * Keeps a table of rotor geometries and turns roll, pitch, yaw and throttle demands into one
 * thrust for each rotor. Frame setup fills the factors and enabled slots, scales them and then
 * applies the pulse rate, and that order matters because both later steps look only at enabled
 * motors. In flight, output_armed_stabilizing fills _thrust from the factors, and output_to_motors
 * turns it into slewed actuator values and pulses. The failure check filters the same thrusts and
 * picks the motor that yaw_allowed and thrust_range discount while thrust boost is on.
 */
#include "control/motors/matrix.h"

#include "mavlink/enums/mav_type.h"
#include "platform/hal/system.h"
#include "vehicle/servo/servo.h"

#include <algorithm>
#include <bit>

namespace {

constexpr int ANY_TYPE = -1;

/// Rotors evenly spaced round a circle, clockwise, turning alternately. Coaxial frames have two on each arm.
struct RotorLayout {
    int frame_class;
    int frame_type;
    const char* frame_name;
    const char* type_name;
    uint8_t arms;
    bool arm_ahead; ///< else the nose is midway between two arms
    int8_t first_spin = 1;
    uint8_t rotors_per_arm = 1;
};

// The first matching row wins, so the ANY_TYPE row of class 5 must stay below the rows for types
// 10 and 11, or it would hide them.
constexpr RotorLayout ROTOR_LAYOUTS[] = {
    {1, 0, "QUAD", "PLUS", 4, true, -1},
    {1, 1, "QUAD", "X", 4, false},
    {1, 2, "QUAD", "V", 4, false},
    {1, 3, "QUAD", "H", 4, false, -1},
    {1, 4, "QUAD", "VTAIL", 4, false},
    {1, 5, "QUAD", "ATAIL", 4, false, -1},
    {1, 6, "QUAD", "PLUSREV", 4, true},
    {1, 12, "QUAD", "BF_X", 4, false},
    {1, 13, "QUAD", "DJI_X", 4, false},
    {1, 14, "QUAD", "CW_X", 4, false},
    {1, 18, "QUAD", "X_REV", 4, false, -1},
    {2, 0, "HEXA", "PLUS", 6, true, -1},
    {2, 1, "HEXA", "X", 6, false},
    {2, 3, "HEXA", "H", 6, false, -1},
    {2, 13, "HEXA", "DJI_X", 6, false},
    {2, 14, "HEXA", "CW_X", 6, false},
    {3, 0, "OCTA", "PLUS", 8, true, -1},
    {3, 1, "OCTA", "X", 8, false},
    {3, 2, "OCTA", "V", 8, false},
    {3, 3, "OCTA", "H", 8, false, -1},
    {3, 13, "OCTA", "DJI_X", 8, false},
    {3, 14, "OCTA", "CW_X", 8, false},
    {3, 15, "OCTA", "I", 8, false, -1},
    {4, 0, "OCTAQUAD", "PLUS", 4, true, 1, 2},
    {4, 1, "OCTAQUAD", "X", 4, false, 1, 2},
    {4, 2, "OCTAQUAD", "V", 4, false, 1, 2},
    {4, 3, "OCTAQUAD", "H", 4, false, -1, 2},
    {4, 14, "OCTAQUAD", "CW_X", 4, false, 1, 2},
    {5, 10, "Y6", "Y6B", 3, false, -1, 2},
    {5, 11, "Y6", "Y6F", 3, false, 1, 2},
    {5, ANY_TYPE, "Y6", "default", 3, false, 1, 2},
    {12, 0, "DODECAHEXA", "PLUS", 6, true, 1, 2},
    {12, 1, "DODECAHEXA", "X", 6, false, 1, 2},
    {14, 0, "DECA", "PLUS", 10, true},
    {14, 1, "DECA", "X", 10, false},
};

// A count without a type of its own, such as 5 on a custom frame, is reported as generic.
MAV_TYPE vehicle_type_for(int motor_count)
{
    switch (motor_count) {
    case 3:
        return MAV_TYPE_TRICOPTER;
    case 4:
        return MAV_TYPE_QUADROTOR;
    case 6:
        return MAV_TYPE_HEXAROTOR;
    case 8:
        return MAV_TYPE_OCTOROTOR;
    case 10:
        return MAV_TYPE_DECAROTOR;
    case 12:
        return MAV_TYPE_DODECAROTOR;
    default:
        return MAV_TYPE_GENERIC;
    }
}

bool matrix_exists = false;

} // namespace

QX_MotorsMatrix::QX_MotorsMatrix(uint16_t loop_rate_hz, uint16_t output_rate_hz)
    : QX_MotorsMulticopter(loop_rate_hz, output_rate_hz)
{
    // The flag is cleared on destruction, so a new matrix may be built once the old one is gone.
    if (matrix_exists) {
        QX_HAL::panic("QX_MotorsMatrix must be singleton");
    }
    matrix_exists = true;
}

QX_MotorsMatrix::~QX_MotorsMatrix()
{
    matrix_exists = false;
}

void QX_MotorsMatrix::init(motor_frame_class frame_class, motor_frame_type frame_type)
{
    _frame_class = frame_class;
    _frame_type = frame_type;
    // A custom frame only has its class and type stored here. Its motors come from add_motor_raw,
    // and init with a motor count then completes it.
    if (frame_class != CUSTOM_FRAME) {
        setup_motors(frame_class, frame_type);
        // The rate goes to enabled motors only, so it has to follow the setup that enables them.
        set_update_rate(_output_rate_hz);
    }
}

bool QX_MotorsMatrix::init(uint8_t expected_motor_count)
{
    if (_frame_class != CUSTOM_FRAME) {
        return false;
    }
    // On a wrong count the frame stays incomplete, so add_motor_raw still takes motors and this
    // call can be repeated.
    _initialised_ok = std::popcount(enabled_mask()) == expected_motor_count;
    _mav_type = _initialised_ok ? vehicle_type_for(expected_motor_count) : MAV_TYPE_GENERIC;
    if (_initialised_ok) {
        normalise_rpy_factors();
        set_update_rate(_output_rate_hz);
    }
    return _initialised_ok;
}

void QX_MotorsMatrix::set_frame_class_and_type(motor_frame_class frame_class, motor_frame_type frame_type)
{
    // A repeat of the present class and type does nothing, so callers can pass the same values
    // often without rebuilding the frame.
    if (!armed() && (frame_class != _frame_class || frame_type != _frame_type)) {
        init(frame_class, frame_type);
    }
}

void QX_MotorsMatrix::set_update_rate(uint16_t rate_hz)
{
    _output_rate_hz = rate_hz;
    rc_set_freq(enabled_mask(), rate_hz);
}

void QX_MotorsMatrix::setup_motors(motor_frame_class frame_class, motor_frame_type frame_type)
{
    remove_all_motors();
    // Must be cleared before the loop below, because add_motor_raw ignores its call while the
    // frame counts as complete.
    _initialised_ok = false;

    const auto* const layout = std::ranges::find_if(ROTOR_LAYOUTS, [&](const RotorLayout& row) {
        return row.frame_class == frame_class && (row.frame_type == frame_type || row.frame_type == ANY_TYPE);
    });
    if (layout == std::end(ROTOR_LAYOUTS)) {
        _frame_name = _type_name = "UNSUPPORTED";
        _mav_type = MAV_TYPE_GENERIC;
        return;
    }

    const int count = layout->arms * layout->rotors_per_arm;
    for (int motor = 0; motor < count; motor++) {
        // Integer division puts coaxial neighbours on one arm: with two rotors per arm, motors 0
        // and 1 share arm 0, and motors 2 and 3 share arm 1.
        const int arm = motor / layout->rotors_per_arm;
        // The bearing runs clockwise from the nose. For class 1, type 1, arm 0 lies at 360 * 0.5 /
        // 4 = 45 degrees, giving roll -0.71 and pitch 0.71, which normalising brings to -0.5 and
        // 0.5.
        const auto bearing_rad = float(TWO_PI * (arm + (layout->arm_ahead ? 0 : 0.5)) / layout->arms);
        // Odd and even motors turn opposite ways, which alternates round the circle on
        // single-rotor arms and within the pair on coaxial ones.
        const float spin = motor % 2 == 0 ? layout->first_spin : -layout->first_spin;
        add_motor_raw(motor, -std::sin(bearing_rad), std::cos(bearing_rad), spin, motor + 1);
    }
    normalise_rpy_factors();
    _frame_name = layout->frame_name;
    _type_name = layout->type_name;
    _mav_type = vehicle_type_for(count);
    _initialised_ok = true;
}

void QX_MotorsMatrix::add_motor_raw(uint8_t motor, float roll, float pitch, float yaw, uint8_t testing_order,
                                    float throttle)
{
    if (_initialised_ok || motor >= MAX_MOTORS) {
        return;
    }
    _motor_enabled[motor] = true;
    _factors[motor] = {roll, pitch, yaw, throttle};
    _testing_order[motor] = testing_order;
    add_motor_num(motor);
}

// Zeroed factors matter as well as the cleared flag, since get_roll_factor reads them without
// asking whether the motor is enabled.
void QX_MotorsMatrix::remove_motor(uint8_t motor)
{
    if (motor < MAX_MOTORS) {
        _motor_enabled[motor] = false;
        _factors[motor] = {};
    }
}

void QX_MotorsMatrix::remove_all_motors()
{
    for (uint8_t motor = 0; motor < MAX_MOTORS; motor++) {
        remove_motor(motor);
    }
}

void QX_MotorsMatrix::disable_yaw_torque()
{
    for (Factors& factors : _factors) {
        factors.yaw = 0;
    }
}

void QX_MotorsMatrix::normalise_rpy_factors()
{
    // Each axis is scaled by itself and keeps the ratios between its motors: yaw factors of 1 and
    // -0.5 become 0.5 and -0.25. An axis with only zeros is left alone, which avoids a division by
    // zero.
    const auto scale_largest_to = [&](float Factors::*axis, float size) {
        float largest = 0;
        for_each_motor([&](uint8_t motor) { largest = std::max(largest, std::abs(_factors[motor].*axis)); });
        if (is_positive(largest)) {
            for_each_motor([&](uint8_t motor) { _factors[motor].*axis *= size / largest; });
        }
    };
    // Negative throttle shares are raised to zero first, so the scaling below sees only shares of
    // zero or more.
    for_each_motor([&](uint8_t motor) { _factors[motor].throttle = std::max(_factors[motor].throttle, 0.0f); });
    scale_largest_to(&Factors::roll, 0.5f);
    scale_largest_to(&Factors::pitch, 0.5f);
    scale_largest_to(&Factors::yaw, 0.5f);
    scale_largest_to(&Factors::throttle, 1);
}

uint16_t QX_MotorsMatrix::enabled_mask() const
{
    uint16_t mask = 0;
    for_each_motor([&](uint8_t motor) { mask |= 1U << motor; });
    return mask;
}

uint16_t QX_MotorsMatrix::get_motor_mask()
{
    // The result is in output channels, not motor numbers, and includes the outputs that the base
    // class claims.
    return motor_mask_to_srv_channel_mask(enabled_mask()) | QX_MotorsMulticopter::get_motor_mask();
}

void QX_MotorsMatrix::output_test_seq(uint8_t testing_order, int16_t pulse_us)
{
    // Motors that share a place in the order all get the pulse, and an unknown place moves none.
    // Table frames number their places from 1.
    for_each_motor([&](uint8_t motor) {
        if (_testing_order[motor] == testing_order) {
            output_test_num(motor, pulse_us);
        }
    });
}

bool QX_MotorsMatrix::output_test_num(uint8_t motor, int16_t pulse_us)
{
    if (!armed() || motor >= MAX_MOTORS || !_motor_enabled[motor]) {
        return false;
    }
    // A station's pulse, held to the thruster's ends as a script's is: beyond its period it would hold the output high.
    SRV_Channels::set_bounded_output_pwm(SRV_Channels::get_motor_function(motor), pulse_us);
    return true;
}

void QX_MotorsMatrix::thrust_compensation()
{
    if (_thrust_compensation) {
        _thrust_compensation(_thrust.data(), MAX_MOTORS);
    }
}

// Fades between two values as boost comes in: ratio 0 gives the normal one, 1 the boosted one, and
// 0.25 with 1 and 0.6 gives 0.7.
float QX_MotorsMatrix::boost_blend(float boosted, float normal) const
{
    return _thrust_boost_ratio * boosted + (1 - _thrust_boost_ratio) * normal;
}

/// The yaw that fits on top of roll and pitch with the throttle at `centre`, but at least the headroom.
float QX_MotorsMatrix::yaw_allowed(float yaw, float centre) const
{
    float allowed = 1;
    float allowed_by_lost_motor = FLT_MAX;
    for_each_motor([&](uint8_t motor) {
        const float factor = _factors[motor].yaw;
        if (!is_zero(factor)) {
            const float thrust = centre + _thrust[motor];
            // _thrust must hold only roll and pitch at this point. With a centre of 0.5, a share
            // of 0.1 and a factor of 0.5, positive yaw has 1 - 0.6 = 0.4 of room, so 0.8 is
            // allowed. Yaw that slows the motor is bounded by the distance to zero instead.
            const float room = std::max(is_positive(yaw * factor) ? 1 - thrust : thrust, 0.0f);
            float& bound = is_lost(motor) ? allowed_by_lost_motor : allowed;
            bound = std::min(bound, std::abs(room / factor));
        }
    });
    // The headroom may exceed the real room. The mixer then shrinks all three axes together.
    allowed = std::max(allowed, boost_blend(0.5f, _yaw_headroom_permille * 0.001f));
    // The lost motor's bound counts fully at boost ratio 0 and not at all at 1. Without a lost
    // motor it stays at FLT_MAX and changes nothing.
    return boost_blend(allowed, std::min(allowed, allowed_by_lost_motor));
}

QX_MotorsMatrix::ThrustRange QX_MotorsMatrix::thrust_range() const
{
    ThrustRange range;
    for_each_motor([&](uint8_t motor) {
        range.low = std::min(range.low, _thrust[motor]);
        if (!is_lost(motor)) {
            range.high = std::max(range.high, _thrust[motor]);
        }
    });
    // The lost motor's excess fades out of the upper end as the boost ratio rises, so it stops
    // holding back the others. Its low thrust still counts.
    if (_thrust_boost && _motor_enabled[_lost_motor] && _thrust[_lost_motor] > range.high) {
        range.high = boost_blend(range.high, _thrust[_lost_motor]);
    }
    return range;
}

// Roll and pitch come first, then yaw, and the throttle gives way to both.
void QX_MotorsMatrix::output_armed_stabilizing()
{
    const float gain = get_compensation_gain();
    const float roll = (_roll_in + _roll_in_ff) * gain;
    const float pitch = (_pitch_in + _pitch_in_ff) * gain;
    const float thrust_max = boost_blend(1, _throttle_thrust_max * gain);
    const float throttle = std::min(get_throttle() * gain, thrust_max);
    // The limits are only ever added to here, so a flag raised earlier in the pass survives.
    limit.throttle_lower |= get_throttle() <= 0;
    limit.throttle_upper |= throttle >= thrust_max;
    // Never below the throttle asked for, so attitude may raise the average but this bound cannot
    // lower it.
    const float average_max = constrain_value(_throttle_avg_max * gain, throttle, thrust_max);

    for_each_motor(
        [&](uint8_t motor) { _thrust[motor] = roll * _factors[motor].roll + pitch * _factors[motor].pitch; });

    const float wanted_yaw = (_yaw_in + _yaw_in_ff) * gain;
    const float allowed = yaw_allowed(wanted_yaw, std::min(0.5f, average_max));
    const float yaw = constrain_value(wanted_yaw, -allowed, allowed);
    limit.yaw |= std::abs(wanted_yaw) > allowed;
    for_each_motor([&](uint8_t motor) { _thrust[motor] += yaw * _factors[motor].yaw; });

    const auto [low, high] = thrust_range();
    // Shares from -0.7 to 0.9 span 1.6 and are scaled by 0.625, so that they just fit between 0
    // and 1.
    float scale = high - low > 1 ? 1 / (high - low) : 1;
    // The lowest motor would need more collective than the average may reach. With a maximum of
    // 0.2 and a low of -0.4, the scale of 0.5 brings the floor down to 0.2.
    if (average_max + low < 0) {
        scale = std::min(scale, -average_max / low);
    }

    // The least throttle that keeps every motor turning, and what the demand adds to that.
    const float floor = -low * scale;
    const float room = scale < 1 ? 0 : 1 - (high - low);
    if (scale < 1) {
        limit.roll = limit.pitch = limit.yaw = true;
    }
    limit.throttle_upper |= throttle - floor > room;
    // With shares from -0.1 to 0.2 the floor is 0.1 and the room 0.7. Throttle 0.5 passes
    // unchanged, 0.05 is raised to 0.1, and 0.95 is cut to 0.8, which puts the highest motor at 1.
    const float collective = floor + constrain_value(throttle - floor, 0.0f, room);

    for_each_motor(
        [&](uint8_t motor) { _thrust[motor] = scale * _thrust[motor] + collective * _factors[motor].throttle; });
    // Dividing by the gain returns the figure to the scale of the incoming throttle.
    _throttle_out = collective / gain;
    check_for_failed_motor(collective);
}

// A failed motor shows as the one that is asked for far more than the others.
void QX_MotorsMatrix::check_for_failed_motor(float throttle)
{
    constexpr float UNBALANCED_RATIO = 1.5f;
    // Between the two ratios the last verdict stands, so it does not flicker near one threshold.
    constexpr float BALANCED_RATIO = 1.25f;
    constexpr int FEWEST_MOTORS_WITH_SPARE = 6;

    int count = 0;
    float sum = 0;
    float largest = 0;
    for_each_motor([&](uint8_t motor) {
        float& filtered = _filtered_thrust[motor];
        // A low-pass with a time constant of half a second: at 400 loops a second each pass closes
        // 1/201 of the gap.
        filtered += (_thrust[motor] - filtered) / (1 + _loop_rate_hz * 0.5f);
        count++;
        sum += filtered;
        if (filtered > largest) {
            largest = filtered;
            // The choice is frozen during boost, since the motors that make up for the loss may by
            // then be asked for more.
            _lost_motor = _thrust_boost ? _lost_motor : motor;
        }
    });

    // The largest thrust over the mean. One motor at 0.9 and five at 0.3 give 6 * 0.9 / 2.4 =
    // 2.25, which is unbalanced. A sum near zero counts as balanced, as its ratio would mean
    // little.
    const float ratio = sum > 0.1f ? count * largest / sum : 1;
    if (count >= FEWEST_MOTORS_WITH_SPARE && ratio >= UNBALANCED_RATIO) {
        _thrust_balanced = false;
    } else if (ratio <= BALANCED_RATIO) {
        _thrust_balanced = true;
    }
    // Boost ends only when the throttle is back under its normal maximum, no motor is near its top
    // and the thrusts are balanced.
    if (_throttle_thrust_max * get_compensation_gain() > throttle && largest < 0.9f && _thrust_balanced) {
        _thrust_boost = false;
    }
}

void QX_MotorsMatrix::output_to_motors()
{
    for_each_motor([&](uint8_t motor) {
        float& actuator = _actuator[motor];
        if (_spool_state == SpoolState::SHUT_DOWN) {
            // Shutdown skips the slew so that the motor stops at once. The other states move from
            // the value kept from the last pass.
            actuator = 0;
        } else if (_spool_state == SpoolState::GROUND_IDLE) {
            set_actuator_with_slew(actuator, actuator_spin_up_to_ground_idle());
        } else {
            set_actuator_with_slew(actuator, thrust_to_actuator(_thrust[motor]));
        }
        rc_write(motor, output_to_pwm(actuator));
    });
}
