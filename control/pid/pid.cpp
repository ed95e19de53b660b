/*
 * Computes P, I, D and feed-forward terms for three kinds of controller block that share gains,
 * error filters and a time step. An update turns away input that is not finite before touching any
 * state, then filters the error, moves the integrator and builds the term record that its output
 * is summed from. In the block with a slew limiter, feed-forward stays outside that sum, and the
 * last pass's P and D feed the limiter.
 */
#include "control/pid/pid.h"

#include "core/internal_error/internal_error.h"

QX_PARAM_TABLE(JQ_PID_Gains) = {
    QX_PARAM(0, "P", _kp, 0),      QX_PARAM(1, "I", _ki, 0),
    QX_PARAM(2, "IMAX", _imax, 0), QX_PARAM(3, "FLTE", _error_cutoff_hz, 20),
    QX_PARAM(4, "D", _kd, 0),      QX_PARAM(5, "FLTD", _derivative_cutoff_hz, 10),
    QX_PARAM(6, "FF", _kff, 0),    QX_PARAM_END,
};

// Adds FLTT and SMAX to the shared set and numbers the common names differently: D is 2 here and 4
// in the other table.
QX_PARAM_TABLE(JQ_PID) = {
    QX_PARAM(0, "P", _kp, 0),
    QX_PARAM(1, "I", _ki, 0),
    QX_PARAM(2, "D", _kd, 0),
    QX_PARAM(4, "FF", _kff, 0),
    QX_PARAM(5, "IMAX", _imax, 0),
    QX_PARAM(9, "FLTT", _target_cutoff_hz, 0),
    QX_PARAM(10, "FLTE", _error_cutoff_hz, 0),
    QX_PARAM(11, "FLTD", _derivative_cutoff_hz, 20),
    QX_PARAM(12, "SMAX", _slew_rate_max, 0),
    QX_PARAM_END,
};

namespace {

using control_terms::bounded;

float total(const PID_Info& info)
{
    return bounded(info.P + info.I + info.D + info.FF);
}

} // namespace

JQ_PID_Gains::JQ_PID_Gains(float p, float i, float d, float ff, float imax, float flte_hz, float fltd_hz, float dt_s)
    : _dt_s(dt_s)
{
    _kp.set(p);
    _ki.set(i);
    _kd.set(d);
    _kff.set(ff);
    _imax.set(std::fabs(imax));
    _error_cutoff_hz.set(std::fabs(flte_hz));
    _derivative_cutoff_hz.set(std::fabs(fltd_hz));
}

// The derivative is taken from the filtered error, so the two filters act in series. With both
// moving halfway, an error going from 3 toward 7 becomes 5, and its slope of 2 / 0.01 s = 200
// brings the derivative from 0 to 100.
template <typename T>
void JQ_PID_Gains::filter_error(const T& raw_error, T& error, T& derivative)
{
    if (_reset_filter) {
        _reset_filter = false;
        error = bounded(raw_error);
        // There is no earlier error to difference against, so a fresh start gives no derivative
        // kick.
        derivative = T{};
        return;
    }
    const T last_error = error;
    error = bounded(error + (bounded(raw_error) - error) * calc_lowpass_alpha_dt(_dt_s, _error_cutoff_hz));
    if (is_positive(_dt_s)) {
        derivative = bounded(derivative + ((error - last_error) / _dt_s - derivative) *
                                              calc_lowpass_alpha_dt(_dt_s, _derivative_cutoff_hz));
    }
}

float JQ_PID_Gains::limit_integrator(float integrator) const
{
    return bounded(constrain_value(integrator, -i_max(), i_max()));
}

PID_Info JQ_PID_Gains::terms(float target, float actual, float error, float integrator, float derivative) const
{
    return {
        .target = target,
        .actual = actual,
        .error = error,
        .P = bounded(error * p_gain()),
        .I = integrator,
        .D = bounded(derivative * d_gain()),
        .FF = bounded(target * ff_gain()),
    };
}

JQ_PID::JQ_PID(float p, float i, float d, float ff, float imax, float fltt_hz, float flte_hz, float fltd_hz, float dt_s,
               float slew_rate_max, float slew_tau_s)
    : JQ_PID_Gains(p, i, d, ff, imax, flte_hz, fltd_hz, dt_s), _slew_tau_s(slew_tau_s)
{
    _target_cutoff_hz.set(std::fabs(fltt_hz));
    _slew_rate_max.set(slew_rate_max);
}

float JQ_PID::update_all(float target, float measurement, bool limit)
{
    if (!std::isfinite(target) || !std::isfinite(measurement)) {
        return 0;
    }
    target = bounded(target);
    // Reads the reset request before filter_error() clears it; any later, the target would be
    // smoothed from its stale value.
    _target = _reset_filter ? target
                            : bounded(_target + (target - _target) * calc_lowpass_alpha_dt(_dt_s, _target_cutoff_hz));
    filter_error(_target - measurement, _error, _derivative);
    update_i(limit);

    // The limiter watches what was last sent to the actuator.
    const float modifier = _slew_limiter.modifier(bounded((_info.P + _info.D) * _slew_limit_scale), _dt_s);
    // FF is carried over because get_ff() computes it, and it stays out of the returned sum.
    _info = {
        .target = _target,
        .actual = measurement,
        .error = _error,
        .P = bounded(_error * p_gain() * modifier),
        .I = _integrator,
        .D = bounded(_derivative * d_gain() * modifier),
        .FF = _info.FF,
        .Dmod = modifier,
        .slew_rate = _slew_limiter.get_slew_rate(),
        .limit = limit,
    };
    return bounded(_info.P + _info.I + _info.D);
}

void JQ_PID::update_i(bool limit)
{
    // Emptied, not frozen, so that no old integral stays in the output once the gain is 0.
    if (is_zero(i_gain()) || !is_positive(_dt_s)) {
        _integrator = 0;
        return;
    }
    // At a limit, an error of the opposite sign may still unwind the integrator, but an empty one
    // stays empty.
    const bool shrinking =
        (is_positive(_integrator) && is_negative(_error)) || (is_negative(_integrator) && is_positive(_error));
    if (!limit || shrinking) {
        _integrator = limit_integrator(_integrator + _error * i_gain() * _dt_s);
    }
}

float JQ_PID::get_ff()
{
    // Uses the target as the last update_all() filtered it, so it belongs after that call.
    _info.FF = bounded(_target * ff_gain());
    return _info.FF;
}

void JQ_PID::set_integrator(float integrator)
{
    _integrator = limit_integrator(integrator);
    _info.I = _integrator;
}

float JQ_PID_Basic::update_all(float target, float measurement, bool limit_negative, bool limit_positive)
{
    if (!std::isfinite(target) || !std::isfinite(measurement)) {
        QX_INTERNAL_ERROR(invalid_arguments);
        return 0;
    }
    filter_error(target - measurement, _error, _derivative);

    // The error's sign alone decides: limit_negative holds a negative error even while the
    // integrator is positive.
    const bool held = (limit_negative && is_negative(_error)) || (limit_positive && is_positive(_error));
    if (is_zero(i_gain())) {
        reset_I();
    } else if (!held) {
        set_integrator(_integrator + _error * i_gain() * _dt_s);
    }

    _info = terms(target, measurement, _error, _integrator, _derivative);
    return total(_info);
}

Vector2f JQ_PID_2D::update_all(const Vector2f& target, const Vector2f& measurement, const Vector2f& limit)
{
    if (target.is_nan() || target.is_inf() || measurement.is_nan() || measurement.is_inf()) {
        return {};
    }
    filter_error(target - measurement, _error, _derivative);
    update_i(limit);

    _info_x = terms(target.x, measurement.x, _error.x, _integrator.x, _derivative.x);
    _info_y = terms(target.y, measurement.y, _error.y, _integrator.y, _derivative.y);
    return {total(_info_x), total(_info_y)};
}

void JQ_PID_2D::update_i(const Vector2f& limit)
{
    if (is_zero(i_gain())) {
        reset_I();
        return;
    }
    const Vector2f change = _error * (i_gain() * _dt_s);
    // The length is tested first, so a zero limit is not normalized. An error across the limit
    // still integrates, as its projection is 0; one toward it holds both axes.
    const bool held = is_positive(limit.length_squared()) && is_positive(change * limit.normalized());
    set_integrator(held ? _integrator : _integrator + change);
}

void JQ_PID_2D::set_integrator(const Vector2f& integrator)
{
    // Components are bounded first, so the squares in the length stay finite: 1e15 squared is
    // 1e30, well inside a float.
    _integrator = bounded(integrator);
    _integrator.limit_length(i_max());
}
