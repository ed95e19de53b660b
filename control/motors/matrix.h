#pragma once

#include "control/motors/multicopter.h"

/// Twelve motor slots with their share of each demand, and a mixer for rotors that push one way only.
class QX_MotorsMatrix : public QX_MotorsMulticopter {
public:
    /// The class of a frame that its user builds with `add_motor_raw`.
    static constexpr motor_frame_class CUSTOM_FRAME = 15;

    QX_MotorsMatrix(uint16_t loop_rate_hz, uint16_t output_rate_hz);
    ~QX_MotorsMatrix() override;

    void init(motor_frame_class frame_class, motor_frame_type frame_type) override;
    /// Completes a custom frame. False unless it has this many motors.
    virtual bool init(uint8_t expected_motor_count);
    /// Ignored while armed.
    void set_frame_class_and_type(motor_frame_class frame_class, motor_frame_type frame_type) override;
    void set_update_rate(uint16_t rate_hz) override;

    /// Ignored once the frame is complete.
    void add_motor_raw(uint8_t motor, float roll, float pitch, float yaw, uint8_t testing_order, float throttle = 1);
    void remove_motor(uint8_t motor);
    void disable_yaw_torque() override;

    void output_test_seq(uint8_t testing_order, int16_t pulse_us) override;
    /// Sends a pulse to one motor. False while disarmed, and for a motor that the frame lacks.
    bool output_test_num(uint8_t motor, int16_t pulse_us);

    const char* get_frame_string() const override { return _frame_name; }
    const char* get_type_string() const override { return _type_name; }
    uint16_t get_motor_mask() override;
    float get_roll_factor(uint8_t motor) const override { return motor < MAX_MOTORS ? _factors[motor].roll : 0; }
    uint8_t get_lost_motor() const override { return _lost_motor; }

protected:
    struct Factors {
        float roll = 0;
        float pitch = 0;
        float yaw = 0;
        float throttle = 0;
    };

    virtual void setup_motors(motor_frame_class frame_class, motor_frame_type frame_type);
    void output_armed_stabilizing() override;
    void output_to_motors() override;
    void thrust_compensation() override;

    void remove_all_motors();

    std::array<Factors, MAX_MOTORS> _factors{};
    PerMotor _thrust{};
    motor_frame_class _frame_class = 0;
    const char* _frame_name = "";

private:
    struct ThrustRange {
        float low = 1;
        float high = -1;
    };

    uint16_t enabled_mask() const;
    void normalise_rpy_factors();
    bool is_lost(uint8_t motor) const { return _thrust_boost && motor == _lost_motor; }
    float boost_blend(float boosted, float normal) const;
    float yaw_allowed(float yaw, float centre) const;
    ThrustRange thrust_range() const;
    void check_for_failed_motor(float throttle);

    std::array<uint8_t, MAX_MOTORS> _testing_order{};
    PerMotor _filtered_thrust{};
    uint8_t _lost_motor = 0;
    motor_frame_type _frame_type = 0;
    const char* _type_name = "";
};
