#pragma once

#include "control/pid/terms.h"
#include "core/math/vector2.h"
#include "core/param/param.h"

/// A proportional gain as a parameter group.
class JQ_P {
public:
    QX_HAS_PARAMS(JQ_P);
    explicit JQ_P(float p = 0) { _kp.set(p); }

    float get_p(float error) const { return control_terms::bounded(error * gain()); }

    /// The gain in use: the parameter's magnitude.
    float gain() const { return control_terms::magnitude(_kp); }

    QX_ParamFloat& kP() { return _kp; }
    const QX_ParamFloat& kP() const { return _kp; }

protected:
    QX_ParamFloat _kp;
};

/// What the position-to-velocity stages share: a gain applied through the square-root controller.
class JQ_P_Shaped : public JQ_P {
public:
    /// The owner calls this once the loop rate is known.
    void set_dt(float dt_s) { _dt_s = dt_s; }

protected:
    JQ_P_Shaped(float p, float dt_s) : JQ_P(p), _dt_s(dt_s) {}

    void set_derivative_limits(float d_max, float d2_max);

    /// The error at which the output reaches `output`; 0, for no bound, without a gain.
    float error_for_output(float output) const;

    float _dt_s = 0;
    float _derivative_max = 0;
};

/// Turns a position error on one axis into a velocity. Where the error would ask for more than the limits, the target
/// is pulled along instead. Main thread.
class JQ_P_1D : public JQ_P_Shaped {
public:
    JQ_P_1D(float p, float dt_s) : JQ_P_Shaped(p, dt_s) {}

    /// The flags say whether, and at which bound, `target` was moved.
    float update_all(float& target, float measurement, bool& limit_min, bool& limit_max);

    /// Limits on the output and its first and second derivatives; 0 is none. Uses the gain as it is now.
    void set_limits(float output_min, float output_max, float d_max = 0, float d2_max = 0);

    float get_error() const { return _error; }
    float get_error_min() const { return _error_min; }
    float get_error_max() const { return _error_max; }

private:
    float _error = 0;
    float _error_min = 0;
    float _error_max = 0;
};

/// The same in the horizontal plane, with limits on length.
class JQ_P_2D : public JQ_P_Shaped {
public:
    JQ_P_2D(float p, float dt_s) : JQ_P_Shaped(p, dt_s) {}

    Vector2f update_all(double& target_x, double& target_y, const Vector2f& measurement, bool& limit);

    void set_limits(float output_max, float d_max = 0, float d2_max = 0);

    /// Tightens the bound that set_limits() gave; ignores a value that is not positive.
    void set_error_max(float error_max);

    const Vector2f& get_error() const { return _error; }
    float get_error_max() const { return _error_max; }

private:
    Vector2f _error;
    float _error_max = 0;
};
