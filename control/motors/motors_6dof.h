#pragma once

#include "control/motors/matrix.h"
#include "core/math/vector3.h"

/// Mixes roll, pitch, yaw, throttle, forward and lateral demands for thrusters that push both ways.
class QX_Motors6DOF final : public QX_MotorsMatrix {
public:
    /// Tells the pilot, once, of a stored range that the outside routes would refuse, and what is used of it.
    void report_stored_range() const;
    /// The values of FRAME_CONFIG. Any other gives the five-thruster frame.
    enum Frame : motor_frame_class {
        TARNROV1 = 0,
        VECTORED = 1,
        VECTORED_6DOF = 2,
        VECTORED_6DOF_90DEG = 3,
        SIMPLEROV_3 = 4,
        SIMPLEROV_3_ALIAS = 7,
    };

    /// The throttle at which the vertical thrusters stand still.
    static constexpr float NEUTRAL_THROTTLE = 0.5f;

    QX_HAS_PARAMS(QX_Motors6DOF);

    explicit QX_Motors6DOF(uint16_t loop_rate_hz = 400, uint16_t output_rate_hz = 490);
    ~QX_Motors6DOF() override;

    void output_min() override;
    float get_throttle_hover() const override { return NEUTRAL_THROTTLE; }

    bool motor_is_enabled(int motor) const { return is_slot(motor) && _motor_enabled[motor]; }
    /// The motor's roll, pitch and yaw factors.
    Vector3f get_motor_angular_factors(int motor) const;
    bool is_reversed(int motor) const { return is_slot(motor) && _direction[motor] < 0; }
    /// Saves the direction at once.
    bool set_reversed(int motor, bool reversed);

private:
    /// Whether a station, a script or a file may give this thruster's direction the value now: -1, 0 or 1, and while
    /// armed only the one it has, as a thruster turned round mid-dive throws the hull over.
    template <size_t MOTOR>
    static bool accepts_direction(float value);

    /// The motors whose directions the value checks judge: the last built.
    static inline const QX_Motors6DOF* _checked = nullptr;

    struct Demands {
        float roll = 0;
        float pitch = 0;
        float yaw = 0;
        float throttle = 0; ///< from -1 to 1
    };

    static bool is_slot(int motor) { return motor >= 0 && motor < MAX_MOTORS; }

    void setup_motors(motor_frame_class frame_class, motor_frame_type frame_type) override;
    void output_armed_stabilizing() override;
    void output_to_motors() override;
    float get_current_limit_max_throttle() override { return 1; }

    Demands take_demands();
    float direction_of(uint8_t motor) const;
    int16_t usable_low_end_us() const;
    int16_t usable_high_end_us() const;
    float forward_share(uint8_t motor, float throttle) const;
    void limit_battery_current();

    std::array<QX_ParamInt8, MAX_MOTORS> _direction;
    QX_ParamFloat _forward_vertical_coupling;

    PerMotor _forward_factor{};
    PerMotor _lateral_factor{};
    float _output_limit_ratio = 1;
    float _last_current_a = 0;
};
