/*
 * Maps the first four motors to output channels and sums their estimated fields into one
 * correction. `find_motors` must succeed once before `compensate` gives anything but zero, and
 * `_have_motor_map` tells the sample thread that it has. The parameters hold a field vector for
 * each motor and one exponent that they share.
 */
#include "sensors/inertial/compass/per_motor.h"

#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "sensors/inertial/compass/context.h"

QX_PARAM_TABLE(Compass_PerMotor) = {
    QX_PARAM(1, "_EN", _enabled, 0).enable_switch(),
    QX_PARAM(2, "_EXP", _exponent, 0.65),
    QX_PARAM(3, "1", _full_scale_mgauss[0], 0),
    QX_PARAM(4, "2", _full_scale_mgauss[1], 0),
    QX_PARAM(5, "3", _full_scale_mgauss[2], 0),
    QX_PARAM(6, "4", _full_scale_mgauss[3], 0),
    QX_PARAM_END,
};

void Compass_PerMotor::check_from_outside(QX_Param::ValueCheck check, QX_Param::ValueCheck field_check) const
{
    QX_Param::set_value_check(_enabled, check);
    QX_Param::set_value_check(_exponent, check);
    for (const QX_ParamVector3f& field : _full_scale_mgauss) {
        for (uint8_t axis = 0; axis < 3; axis++) {
            QX_Param::set_value_check(field.element(axis), field_check);
        }
    }
}

void Compass_PerMotor::find_motors(const CompassContext& context)
{
    if (_have_motor_map) {
        return;
    }
    for (uint8_t motor = 0; motor < NUM_MOTORS; motor++) {
        const auto channel = context.motor_channel(motor);
        if (!channel) {
            // A partly filled map stays unused, as the flag is still false, and the next call
            // begins again at motor 0.
            return;
        }
        _motor_map[motor] = *channel;
    }
    _have_motor_map = true;
}

void Compass_PerMotor::compensate(Vector3f& offset) const
{
    offset.zero();
    if (!_have_motor_map) {
        return;
    }
    for (uint8_t motor = 0; motor < NUM_MOTORS; motor++) {
        const uint16_t pulse_us = hal.rcout->read_last_sent(_motor_map[motor]);
        // Turns the range -1 to 1 into 0 to 1, so a value of 0 becomes 0.5.
        const float output = (hal.rcout->scale_esc_to_unity(pulse_us) + 1.0f) * 0.5f;
        // A motor at rest adds nothing. The test also keeps negative outputs from std::pow, which
        // returns NaN for a negative base with a fractional exponent.
        if (output > 0.0f) {
            offset += _full_scale_mgauss[motor].get() * std::pow(output * _output_scale, _exponent.get());
        }
    }
}
