/*
 * Turns position errors into velocities through the square-root controller. The limit setters
 * convert the greatest output into a greatest error using the gain of that moment, so a later
 * change of gain needs them called again. Each update then compares its error with that bound and
 * drags the caller's target along when the error exceeds it.
 */
#include "control/pid/p.h"

#include "control/shaping/kinematics.h"

QX_PARAM_TABLE(JQ_P) = {
    QX_PARAM(0, "P", _kp, 0),
    QX_PARAM_END,
};

void JQ_P_Shaped::set_derivative_limits(float d_max, float d2_max)
{
    // Without a positive d_max the limit stays 0, whatever d2_max is. With a gain of 3, limits of
    // 250 and 375 give min(250, 375 / 3) = 125.
    _derivative_max = is_positive(d_max) ? d_max : 0;
    if (is_positive(d2_max) && is_positive(gain())) {
        _derivative_max = std::fmin(_derivative_max, d2_max / gain());
    }
}

float JQ_P_Shaped::error_for_output(float output) const
{
    return is_positive(gain()) ? inv_sqrt_controller(output, gain(), _derivative_max) : 0;
}

float JQ_P_1D::update_all(float& target, float measurement, bool& limit_min, bool& limit_max)
{
    _error = control_terms::bounded(target - measurement);
    limit_min = is_negative(_error_min) && _error < _error_min;
    limit_max = is_positive(_error_max) && _error > _error_max;
    if (limit_min || limit_max) {
        _error = limit_min ? _error_min : _error_max;
        target = measurement + _error;
    }
    return sqrt_controller(_error, gain(), _derivative_max, _dt_s);
}

void JQ_P_1D::set_limits(float output_min, float output_max, float d_max, float d2_max)
{
    // Goes first, because error_for_output() reads the derivative limit.
    set_derivative_limits(d_max, d2_max);
    _error_min = is_negative(output_min) ? error_for_output(output_min) : 0;
    _error_max = is_positive(output_max) ? error_for_output(output_max) : 0;
}

Vector2f JQ_P_2D::update_all(double& target_x, double& target_y, const Vector2f& measurement, bool& limit)
{
    // Subtracted in double, so a target far from the origin keeps its resolution until the
    // difference is taken.
    _error = control_terms::bounded((Vector2d(target_x, target_y) - measurement.to_double()).to_float());
    limit = is_positive(_error_max) && _error.limit_length(_error_max);
    if (limit) {
        target_x = double(measurement.x) + _error.x;
        target_y = double(measurement.y) + _error.y;
    }
    return sqrt_controller(_error, gain(), _derivative_max, _dt_s);
}

void JQ_P_2D::set_limits(float output_max, float d_max, float d2_max)
{
    set_derivative_limits(d_max, d2_max);
    _error_max = is_positive(output_max) ? error_for_output(output_max) : 0;
}

void JQ_P_2D::set_error_max(float error_max)
{
    if (is_positive(error_max)) {
        // 0 stands for no bound, so a plain minimum would discard the new one.
        _error_max = is_zero(_error_max) ? error_max : std::fmin(_error_max, error_max);
    }
}
