/*
 * Turns the angles that a mode asks for into positions of the vehicle's servo outputs. An update
 * takes either the parked angles as they are or new targets corrected for the vehicle's attitude,
 * keeps the result in _output_deg and moves the servos from it. When there is no new target,
 * _output_deg keeps its last value and the axes are commanded from that. Limits are applied on the
 * way out, so _output_deg may lie beyond them.
 */
#include "accessories/mount/drivers/servo.h"

#include "estimation/ahrs/ahrs.h"
#include "platform/hal/system.h"
#include "vehicle/servo/servo.h"

namespace {

/// The operator may reassign outputs while the vehicle runs.
constexpr uint32_t SERVO_MAP_CHECK_MS = 3000;

/// Nearer to the vertical, the roll rate grows without bound.
constexpr float MAX_PITCH_FOR_ROLL_LEAD_RAD = radians(60.0f);

constexpr int32_t TURN_DD = 3600;

/// Decidegrees into [0, 3600).
int32_t wrap_turn_dd(int32_t angle_dd)
{
    // The remainder keeps the sign of the angle, so a turn is added before the second remainder:
    // -100 becomes 3500, and 3600 becomes 0.
    return (angle_dd % TURN_DD + TURN_DD) % TURN_DD;
}

/// Decidegrees into [-1800, 1800).
int32_t wrap_half_turn_dd(int32_t angle_dd)
{
    const int32_t wrapped_dd = wrap_turn_dd(angle_dd);
    return wrapped_dd >= TURN_DD / 2 ? wrapped_dd - TURN_DD : wrapped_dd;
}

/// The angle as the servo's travel counts it. Where the travel crosses 180 degrees, an angle outside it becomes the
/// nearer limit; any other travel is left to the output's own clamp.
int32_t angle_on_travel_dd(int32_t angle_dd, int32_t min_dd, int32_t max_dd)
{
    // A travel from 900 to 2700 has the wrapped ends 900 and -900, and so crosses 180 degrees. A
    // travel of a full turn or more has no outside, so no limit needs choosing.
    if (wrap_half_turn_dd(min_dd) <= wrap_half_turn_dd(max_dd) || max_dd - min_dd >= TURN_DD) {
        return wrap_half_turn_dd(angle_dd);
    }
    // The inner wrap keeps the subtraction from overflowing on a saturated angle. On a travel from
    // 900 to 2700, -1000 becomes 2600, which is inside.
    const int32_t unwrapped_dd = min_dd + wrap_turn_dd(wrap_turn_dd(angle_dd) - min_dd);
    if (unwrapped_dd <= max_dd) {
        return unwrapped_dd;
    }
    // Compares the distance past the maximum with the distance left to the minimum one turn on. On
    // the same travel 300 unwraps to 3900, which is 1200 past one and 600 short of the other, so
    // the result is 900. A tie goes to the maximum.
    return unwrapped_dd - max_dd > min_dd + TURN_DD - unwrapped_dd ? min_dd : max_dd;
}

} // namespace

const QX_Mount_Servo::Functions& QX_Mount_Servo::functions() const
{
    using S = SRV_Channel;
    static constexpr Functions FIRST = {{S::k_mount_roll, S::k_mount_tilt, S::k_mount_pan}, S::k_mount_open};
    static constexpr Functions SECOND = {{S::k_mount2_roll, S::k_mount2_tilt, S::k_mount2_pan}, S::k_mount2_open};
    return _instance == 0 ? FIRST : SECOND;
}

void QX_Mount_Servo::check_servo_map()
{
    for (unsigned axis = 0; axis < QX_Mount::AXIS_COUNT; axis++) {
        _has_servo[axis] = SRV_Channels::function_assigned(functions().axes[axis]);
    }
    _last_check_ms = QX_HAL::millis();
}

void QX_Mount_Servo::update()
{
    // The unsigned difference stays right when the millisecond counter wraps.
    if (QX_HAL::millis() - _last_check_ms >= SERVO_MAP_CHECK_MS) {
        check_servo_map();
    }

    if (const auto parked_deg = parked_angles_deg()) {
        _output_deg = *parked_deg;
    } else if (update_targets({.calc_tilt = _has_servo[QX_Mount::TILT], .calc_pan = _has_servo[QX_Mount::PAN]})) {
        stabilize();
    }

    move_open_servo();
    for (unsigned axis = 0; axis < QX_Mount::AXIS_COUNT; axis++) {
        move_axis(axis);
    }
}

void QX_Mount_Servo::stabilize()
{
    _output_deg = targets_deg();
    // Turning the pan axis changes how the vehicle's lean divides between roll and tilt, so that
    // case needs the full rotation.
    if (is_stabilised(QX_Mount::PAN)) {
        stabilize_by_rotation();
    } else {
        stabilize_by_axis();
    }
}

void QX_Mount_Servo::stabilize_by_rotation()
{
    Matrix3f camera_to_ned;
    camera_to_ned.from_euler(_targets_rad.x, _targets_rad.y, _targets_rad.z);
    // The transpose of a rotation is its inverse. With the vehicle facing north and pitched up 10
    // degrees, a level target facing north gives a body tilt of -10.
    const Matrix3f camera_to_body = QX::ahrs().get_rotation_body_to_ned().transposed() * camera_to_ned;

    Vector3f body_rad;
    camera_to_body.to_euler(&body_rad.x, &body_rad.y, &body_rad.z);
    for (const QX_Mount::Axis axis : {QX_Mount::ROLL, QX_Mount::TILT, QX_Mount::PAN}) {
        if (is_stabilised(axis)) {
            _output_deg[axis] = degrees(body_rad[axis]);
        }
    }
}

// A servo lags, so each axis is also led by the rate of the Euler angle that it opposes.
void QX_Mount_Servo::stabilize_by_axis()
{
    const QX_AHRS& ahrs = QX::ahrs();
    const Vector3f& gyro = ahrs.get_gyro();

    if (is_stabilised(QX_Mount::ROLL)) {
        _output_deg.x -= degrees(ahrs.roll);
        if (!is_zero(_state.roll_lead_s) && std::fabs(ahrs.pitch) < MAX_PITCH_FOR_ROLL_LEAD_RAD) {
            const float tan_pitch = ahrs.sin_pitch() / ahrs.cos_pitch();
            const float roll_rate = gyro.x + tan_pitch * (gyro.y * ahrs.sin_roll() + gyro.z * ahrs.cos_roll());
            _output_deg.x -= degrees(roll_rate) * _state.roll_lead_s;
        }
    }
    if (is_stabilised(QX_Mount::TILT)) {
        _output_deg.y -= degrees(ahrs.pitch);
        if (!is_zero(_state.tilt_lead_s)) {
            const float pitch_rate = gyro.y * ahrs.cos_roll() - gyro.z * ahrs.sin_roll();
            // With a level target, a pitch of 10 degrees rising at 20 degrees a second and a lead
            // of 0.1 s, the output is 0 - 10 - 2 = -12.
            _output_deg.y -= degrees(pitch_rate) * _state.tilt_lead_s;
        }
    }
}

void QX_Mount_Servo::move_open_servo()
{
    const bool open = _state.mode != MAV_MOUNT_MODE_RETRACT;
    // The output is written on a change only. _open starts false, so a mount that starts retracted
    // gets no command here until it leaves that mode.
    if (open != _open) {
        _open = open;
        SRV_Channels::move_servo(functions().open, open, 0, 1);
    }
}

void QX_Mount_Servo::move_axis(unsigned axis) const
{
    // Tenths of a degree let a wrapped angle fit in 16 bits; a limit of 4500 becomes 450.
    const auto min_dd = int16_t(_state.axes[axis].min_cd / 10);
    const auto max_dd = int16_t(_state.axes[axis].max_cd / 10);
    const int32_t angle_dd = angle_on_travel_dd(saturate_cast<int32_t>(_output_deg[axis] * 10), min_dd, max_dd);
    SRV_Channels::move_servo(functions().axes[axis], int16_t(angle_dd), min_dd, max_dd);
}
