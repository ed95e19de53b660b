#pragma once

#include "control/pid/terms.h"
#include "core/filter/slew_limiter.h"
#include "core/math/vector2.h"
#include "core/param/param.h"
#include "logging/log_record.h"

/// The gains, error filters and time step that all PID blocks have. Gains are in the units of the owning loop, and a
/// cutoff of 0 means no filtering. The blocks run on the main thread, and give 0 for an input that is not finite.
class JQ_PID_Gains {
public:
    /// The table of JQ_PID_Basic and JQ_PID_2D; JQ_PID has its own.
    QX_HAS_PARAMS(JQ_PID_Gains);

    /// The owner calls this once the loop rate is known.
    void set_dt(float dt_s) { _dt_s = dt_s; }

    /// Makes the next update start the filters afresh from its inputs.
    void reset_filter() { _reset_filter = true; }

    QX_ParamFloat& kP() { return _kp; }
    QX_ParamFloat& kI() { return _ki; }
    QX_ParamFloat& kD() { return _kd; }
    QX_ParamFloat& ff() { return _kff; }
    QX_ParamFloat& imax() { return _imax; }
    QX_ParamFloat& filt_E_hz() { return _error_cutoff_hz; }
    QX_ParamFloat& filt_D_hz() { return _derivative_cutoff_hz; }

protected:
    JQ_PID_Gains(float p, float i, float d, float ff, float imax, float flte_hz, float fltd_hz, float dt_s);

    /// Brings the filtered error and its filtered derivative up to date, and clears the reset request.
    template <typename T>
    void filter_error(const T& raw_error, T& error, T& derivative);

    float limit_integrator(float integrator) const;

    // The gains in use.
    float p_gain() const { return control_terms::magnitude(_kp); }
    float i_gain() const { return control_terms::magnitude(_ki); }
    float d_gain() const { return control_terms::magnitude(_kd); }
    float ff_gain() const { return control_terms::magnitude(_kff); }
    float i_max() const { return control_terms::magnitude(_imax); }

    /// The terms of one axis, for the log.
    PID_Info terms(float target, float actual, float error, float integrator, float derivative) const;

    QX_ParamFloat _kp;
    QX_ParamFloat _ki;
    QX_ParamFloat _kd;
    QX_ParamFloat _kff;
    QX_ParamFloat _imax;
    QX_ParamFloat _error_cutoff_hz;
    QX_ParamFloat _derivative_cutoff_hz;
    float _dt_s = 0;
    bool _reset_filter = true;
};

/// One axis with a filtered target, whose P and D gains are turned down while the output oscillates.
class JQ_PID : public JQ_PID_Gains {
public:
    QX_HAS_PARAMS(JQ_PID);
    JQ_PID(float p, float i, float d, float ff, float imax, float fltt_hz, float flte_hz, float fltd_hz, float dt_s,
           float slew_rate_max = 0, float slew_tau_s = 1);

    /// P + I + D; the owner adds get_ff() if it wants it. With `limit` the integrator may only shrink.
    float update_all(float target, float measurement, bool limit = false);

    /// The feed-forward for the filtered target, which this also notes for the log.
    float get_ff();

    float get_i() const { return _integrator; }
    void reset_I() { _integrator = 0; }

    /// Held within IMAX.
    void set_integrator(float integrator);

    const PID_Info& get_pid_info() const { return _info; }

    QX_ParamFloat& filt_T_hz() { return _target_cutoff_hz; }
    QX_ParamFloat& slew_limit() { return _slew_rate_max; }

    /// Scales the output into the unit in which SMAX is given.
    void set_slew_limit_scale(int8_t scale) { _slew_limit_scale = scale; }

private:
    void update_i(bool limit);

    QX_ParamFloat _target_cutoff_hz;
    QX_ParamFloat _slew_rate_max;
    const float _slew_tau_s;
    SlewLimiter _slew_limiter{_slew_rate_max, _slew_tau_s};
    int8_t _slew_limit_scale = 1;
    float _target = 0;
    float _error = 0;
    float _derivative = 0;
    float _integrator = 0;
    PID_Info _info;
};

/// One axis whose integrator can be held in either direction. An input that is not finite is an internal error.
class JQ_PID_Basic : public JQ_PID_Gains {
public:
    JQ_PID_Basic(float p, float i, float d, float ff, float imax, float flte_hz, float fltd_hz, float dt_s)
        : JQ_PID_Gains(p, i, d, ff, imax, flte_hz, fltd_hz, dt_s)
    {
    }

    /// P + I + D + feed-forward.
    float update_all(float target, float measurement, bool limit_negative = false, bool limit_positive = false);

    float get_error() const { return _error; }
    float get_i() const { return _integrator; }
    void reset_I() { _integrator = 0; }

    /// Held within IMAX.
    void set_integrator(float integrator) { _integrator = limit_integrator(integrator); }

    const PID_Info& get_pid_info() const { return _info; }

private:
    float _error = 0;
    float _derivative = 0;
    float _integrator = 0;
    PID_Info _info;
};

/// Two axes with the same gains, and a limit on the length of the integrator.
class JQ_PID_2D : public JQ_PID_Gains {
public:
    JQ_PID_2D(float p, float i, float d, float ff, float imax, float flte_hz, float fltd_hz, float dt_s)
        : JQ_PID_Gains(p, i, d, ff, imax, flte_hz, fltd_hz, dt_s)
    {
    }

    /// P + I + D + feed-forward. `limit` points the way in which the vehicle is saturated, or is zero.
    Vector2f update_all(const Vector2f& target, const Vector2f& measurement, const Vector2f& limit = {});

    /// Integrates the filtered error for one step, unless it points toward `limit`.
    void update_i(const Vector2f& limit);

    const Vector2f& get_error() const { return _error; }
    const Vector2f& get_i() const { return _integrator; }
    void reset_I() { _integrator.zero(); }

    /// Shortened to IMAX.
    void set_integrator(const Vector2f& integrator);

    const PID_Info& get_pid_info_x() const { return _info_x; }
    const PID_Info& get_pid_info_y() const { return _info_y; }

private:
    Vector2f _error;
    Vector2f _derivative;
    Vector2f _integrator;
    PID_Info _info_x;
    PID_Info _info_y;
};
