#pragma once

#include "control/motors/motors.h"
#include "core/param/param.h"
#include "platform/hal/functor.h"

#include <array>

/// The output stage: spooling up and down, the throttle filter, battery compensation and the thrust curve.
class QX_MotorsMulticopter : public QX_Motors {
public:
    using PerMotor = std::array<float, MAX_MOTORS>;

    QX_HAS_PARAMS(QX_MotorsMulticopter);

    QX_MotorsMulticopter(uint16_t loop_rate_hz, uint16_t output_rate_hz);

    void output() override;
    void output_min() override;
    float get_throttle_hover() const override;
    uint16_t get_motor_mask() override;

    /// Drives the motors in `mask` at one thrust, with `rudder` as a roll differential, and idles the others.
    virtual void output_motor_mask(float thrust, uint16_t mask, float rudder);
    virtual void disable_yaw_torque() {}

    /// Tells the output driver the range of the pulses.
    void update_throttle_range();
    /// Adopts the throttle input's range for the pulses, unless the operator has chosen one.
    void convert_pwm_min_max_param(int16_t radio_min_us, int16_t radio_max_us);

    /// The callback may adjust the mixed thrusts before they become pulses.
    void set_thrust_compensation_callback(Functor<void, float*, uint8_t> callback) { _thrust_compensation = callback; }

    float get_throttle_thrust_max() const { return _throttle_thrust_max; }
    float get_lift_max() const { return _lift_max; }
    float get_batt_voltage_filt() const { return _battery_ratio_filter.get(); }
    float get_throttle_limit() const { return _throttle_limit; }

protected:
    virtual void output_to_motors() = 0;
    virtual void thrust_compensation() {}
    virtual float get_current_limit_max_throttle();
    virtual void output_boost_throttle();
    virtual void output_rpyt();
    void update_throttle_filter() override;
    void save_params_on_disarm() override;
    int8_t pwm_type() const override { return _pwm_type; }

    float get_compensation_gain() const;
    float thrust_to_actuator(float thrust) const;
    float actuator_spin_up_to_ground_idle() const;
    void set_actuator_with_slew(float& actuator, float wanted) const;
    int16_t output_to_pwm(float actuator) const;

    /// Calls `action` with the number of each enabled motor.
    template <typename Action>
    void for_each_motor(Action action) const
    {
        for (uint8_t motor = 0; motor < MAX_MOTORS; motor++) {
            if (_motor_enabled[motor]) {
                action(motor);
            }
        }
    }

    /// The share of its error that the current limit takes up in a pass.
    float current_limit_gain() const;

    QX_ParamInt16 _yaw_headroom_permille;
    QX_ParamFloat _battery_current_max_a;
    QX_ParamFloat _battery_current_tc_s;
    QX_ParamInt16 _pwm_min_us;
    QX_ParamInt16 _pwm_max_us;

    std::array<bool, MAX_MOTORS> _motor_enabled{};
    PerMotor _actuator{};
    float _throttle_thrust_max = 0;
    Functor<void, float*, uint8_t> _thrust_compensation;

private:
    void update_lift_max_from_batt_voltage();
    void output_logic();
    void run_ground_idle(float step);
    void run_spooling_up(float step);
    void run_unlimited(float step);
    void run_spooling_down(float step);
    void cut_thrust();
    int16_t pulse_for(float actuator) const;

    QX_ParamFloat _thrust_expo;
    QX_ParamFloat _spin_max;
    QX_ParamFloat _battery_voltage_max;
    QX_ParamFloat _battery_voltage_min;
    QX_ParamInt8 _pwm_type;
    QX_ParamFloat _spin_min;
    QX_ParamFloat _spin_arm;
    QX_ParamFloat _throttle_hover;
    QX_ParamInt8 _hover_learn;
    QX_ParamInt8 _safe_disarm;
    QX_ParamFloat _yaw_servo_angle_deg;
    QX_ParamFloat _spool_time_s;
    QX_ParamFloat _boost_scale;
    QX_ParamInt8 _battery_index;
    QX_ParamFloat _slew_up_time_s;
    QX_ParamFloat _slew_down_time_s;
    QX_ParamFloat _safe_time_s;

    float _spin_up_ratio = 0;
    LowPassFilter<float> _battery_ratio_filter;
    float _lift_max = 1;
    float _throttle_limit = 1;
    float _armed_time_s = 0; ///< counts up to the safe time
};
