#pragma once

#include "core/math/vector3.h"
#include "core/param/param.h"

#include <array>
#include <atomic>
#include <cstdint>

class CompassContext;

/// Estimates the field of the first four motors at the first compass from their outputs.
class Compass_PerMotor {
public:
    QX_HAS_PARAMS(Compass_PerMotor);

    Compass_PerMotor() { QX_Param::setup_object_defaults(this, var_info); }

    bool enabled() const { return _enabled != 0; }

    /// Puts what comes from outside through `check` for the switch and the exponent, and `field_check` for each element
    /// of the motors' fields.
    void check_from_outside(QX_Param::ValueCheck check, QX_Param::ValueCheck field_check) const;

    /// Looks for the motors' output channels until all four are assigned. Main thread.
    void find_motors(const CompassContext& context);

    /// Writes what to add to the field, milligauss; zero until the motors are found. Sample thread.
    void compensate(Vector3f& offset) const;

private:
    static constexpr uint8_t NUM_MOTORS = 4;

    QX_ParamInt8 _enabled;
    QX_ParamFloat _exponent;
    std::array<QX_ParamVector3f, NUM_MOTORS> _full_scale_mgauss;

    /// Multiplies an output before the exponent. The board cannot tell what an output amounts to, so this is zero, and
    /// with a positive exponent so is the correction.
    float _output_scale = 0.0f;

    std::array<uint8_t, NUM_MOTORS> _motor_map{};
    std::atomic<bool> _have_motor_map{false}; ///< Set after `_motor_map`, which then stays.
};
