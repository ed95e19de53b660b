#pragma once

#include "core/filter/low_pass_filter.h"
#include "core/math/scalar.h"

#include <atomic>

/// The demands that modes and controllers hand to the motors, and the limits that they read back. Main thread.
class QX_Motors {
public:
    static constexpr uint8_t MAX_MOTORS = 12;

    /// Each kind of motors reads these numbers in its own way.
    using motor_frame_class = int;
    using motor_frame_type = int;

    enum class DesiredSpoolState : uint8_t { SHUT_DOWN = 0, GROUND_IDLE = 1, THROTTLE_UNLIMITED = 2 };
    enum class SpoolState : uint8_t {
        SHUT_DOWN = 0,
        GROUND_IDLE = 1,
        SPOOLING_UP = 2,
        THROTTLE_UNLIMITED = 3,
        SPOOLING_DOWN = 4,
    };

    /// The demands that could not be met in the last pass. Controllers hold their integrators on them.
    struct Limits {
        bool roll = true;
        bool pitch = true;
        bool yaw = true;
        bool throttle_lower = true;
        bool throttle_upper = true;

        void set_all(bool limited) { *this = {limited, limited, limited, limited, limited}; }
    };

    QX_Motors(uint16_t loop_rate_hz, uint16_t output_rate_hz);
    virtual ~QX_Motors();
    QX_Motors(const QX_Motors&) = delete;
    QX_Motors& operator=(const QX_Motors&) = delete;

    static QX_Motors* get_singleton();

    virtual void init(motor_frame_class frame_class, motor_frame_type frame_type) = 0;
    virtual void set_frame_class_and_type(motor_frame_class frame_class, motor_frame_type frame_type) = 0;
    virtual const char* get_frame_string() const = 0;
    virtual const char* get_type_string() const { return ""; }
    uint8_t get_frame_mav_type() const { return _mav_type; }
    bool initialised_ok() const { return _initialised_ok; }

    /// How often `output` is called, and the pulse frequency.
    void set_loop_rate(uint16_t rate_hz) { _loop_rate_hz = rate_hz; }
    virtual void set_update_rate(uint16_t rate_hz) { _output_rate_hz = rate_hz; }

    bool armed() const { return _armed; }
    void armed(bool arm);
    void set_interlock(bool enabled) { _interlock = enabled; }

    /// While disarmed only SHUT_DOWN is taken.
    void set_desired_spool_state(DesiredSpoolState state);
    DesiredSpoolState get_desired_spool_state() const { return _desired_spool_state; }
    SpoolState get_spool_state() const { return _spool_state; }

    // From -1 to 1, except the throttle, which runs from 0 to 1.
    void set_roll(float demand) { _roll_in = demand; }
    void set_pitch(float demand) { _pitch_in = demand; }
    void set_yaw(float demand) { _yaw_in = demand; }
    void set_roll_ff(float demand) { _roll_in_ff = demand; }
    void set_pitch_ff(float demand) { _pitch_in_ff = demand; }
    void set_yaw_ff(float demand) { _yaw_in_ff = demand; }
    void set_throttle(float demand) { _throttle_in = demand; }
    void set_forward(float demand) { _forward_in = demand; }
    void set_lateral(float demand) { _lateral_in = demand; }
    void set_throttle_avg_max(float throttle) { _throttle_avg_max = constrain_value(throttle, 0.0f, 1.0f); }
    void set_throttle_filter_cutoff(float cutoff_hz) { _throttle_filter.set_cutoff_frequency(cutoff_hz); }

    float get_roll() const { return _roll_in; }
    float get_pitch() const { return _pitch_in; }
    float get_yaw() const { return _yaw_in; }
    float get_throttle_in() const { return _throttle_in; }
    float get_forward() const { return _forward_in; }
    float get_lateral() const { return _lateral_in; }
    /// The filtered throttle, from 0 to 1.
    float get_throttle() const { return constrain_value(_throttle_filter.get(), 0.0f, 1.0f); }
    float get_throttle_out() const { return _throttle_out; }
    /// How high the mixer may raise the average throttle to make room for attitude, from 0 to 1.
    float get_throttle_avg_max() const { return _throttle_avg_max; }

    /// The throttle that neither lifts nor sinks the vehicle.
    virtual float get_throttle_hover() const = 0;

    /// Turns the demands into pulses. Once for each pass of the main loop.
    virtual void output() = 0;
    /// Stops the motors at once.
    virtual void output_min() = 0;
    /// While armed, sends a pulse to the motors that have this place in the testing order.
    virtual void output_test_seq(uint8_t testing_order, int16_t pulse_us) = 0;

    /// A bit for each output that drives a motor.
    virtual uint16_t get_motor_mask() = 0;
    virtual float get_roll_factor(uint8_t /*motor*/) const { return 0; }
    virtual uint8_t get_lost_motor() const { return 0; }

    void set_air_density_ratio(float ratio) { _air_density_ratio = ratio; }
    /// Lets the other motors make up for one that has failed.
    void set_thrust_boost(bool on) { _thrust_boost = on; }
    bool get_thrust_boost() const { return _thrust_boost; }
    bool is_thrust_balanced() const { return _thrust_balanced; }

    Limits limit;

protected:
    virtual void output_armed_stabilizing() = 0;
    virtual void update_throttle_filter() = 0;
    virtual void save_params_on_disarm() {}
    virtual int8_t pwm_type() const = 0;

    virtual void rc_write(uint8_t motor, uint16_t pulse_us);
    virtual void rc_write_angle(uint8_t motor, int16_t angle_cd);
    virtual void rc_set_freq(uint32_t motor_mask, uint16_t rate_hz);
    static uint32_t motor_mask_to_srv_channel_mask(uint32_t motor_mask);

    /// Finds the motor an output, by default the one with its own number.
    static void add_motor_num(uint8_t motor);

    float dt_s() const { return 1.0f / _loop_rate_hz; }

    uint16_t _loop_rate_hz = 0;
    uint16_t _output_rate_hz = 0;

    float _roll_in = 0;
    float _roll_in_ff = 0;
    float _pitch_in = 0;
    float _pitch_in_ff = 0;
    float _yaw_in = 0;
    float _yaw_in_ff = 0;
    float _throttle_in = 0;
    float _throttle_out = 0;
    float _forward_in = 0;
    float _lateral_in = 0;
    float _throttle_avg_max = 0;
    LowPassFilter<float> _throttle_filter;

    DesiredSpoolState _desired_spool_state = DesiredSpoolState::SHUT_DOWN;
    SpoolState _spool_state = SpoolState::SHUT_DOWN;

    float _air_density_ratio = 1;
    uint16_t _fast_motor_mask = 0;
    bool _thrust_boost = false;
    bool _thrust_balanced = true;
    float _thrust_boost_ratio = 0;

    uint8_t _mav_type = 0;
    bool _interlock = false;
    bool _initialised_ok = false;

private:
    std::atomic<bool> _armed{false}; ///< the lock-up failsafe clears it from the timer thread
};

namespace QX {
QX_Motors* motors();
}
