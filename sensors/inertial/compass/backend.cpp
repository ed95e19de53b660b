#include "sensors/inertial/compass/backend.h"

#include "platform/hal/system.h"
#include "sensors/inertial/common/ellipsoid.h"
#include "sensors/inertial/compass/calibrator.h"

namespace {

constexpr float LENGTH_FILTER_GAIN = 0.1f;

} // namespace

bool QX_Compass_Backend::register_compass(uint32_t dev_id, Rotation rotation, bool force_external)
{
    uint8_t index = 0;
    if (!_frontend.register_compass(static_cast<int32_t>(dev_id), index)) {
        return false;
    }
    _instance = Compass::StateIndex(index);
    set_dev_id(static_cast<int32_t>(dev_id));
    set_rotation(rotation);
    if (force_external) {
        set_external();
    }
    return true;
}

/// Not saved: the stored id says which device was calibrated.
void QX_Compass_Backend::set_dev_id(int32_t dev_id)
{
    record().dev_id.set_and_notify(dev_id);
    record().detected_id = dev_id;
}

void QX_Compass_Backend::set_rotation(Rotation rotation)
{
    record().sensor_rotation = rotation;
    if (record().rotation() == Rotation::CUSTOM) {
        _frontend.build_external_custom_rotation();
    }
}

void QX_Compass_Backend::set_external()
{
    using enum Compass::Placement;
    if (record().external.as<Compass::Placement>() != FORCED_EXTERNAL) {
        record().external.set_and_notify(static_cast<int8_t>(EXTERNAL));
    }
}

void QX_Compass_Backend::accumulate_sample(Vector3f field, uint32_t max_samples)
{
    rotate_field(field);
    if (CompassCalibrator* calibrator = _frontend.calibrator(record().priority.get_int())) {
        calibrator->new_sample(field);
    }
    correct_field(field);

    WithSemaphore lock(_sem);
    if (!field_ok(field)) {
        return;
    }
    // Only a sample that is taken keeps the compass healthy: one whose every sample is refused is as good as silent.
    record().last_update_ms = QX_HAL::millis();
    _accum_sum += field;
    _accum_count++;
    if (max_samples != 0 && _accum_count >= max_samples) {
        _accum_count /= 2;
        _accum_sum /= 2.0f;
    }
}

void QX_Compass_Backend::drain_accumulated_samples(const Vector3f& scaling)
{
    WithSemaphore lock(_sem);
    if (_accum_count == 0) {
        return;
    }
    record().field = _accum_sum.scaled_by(scaling) / static_cast<float>(_accum_count);
    record().last_update_ms = QX_HAL::millis();
    record().last_update_usec = QX_HAL::micros();
    _accum_sum.zero();
    _accum_count = 0;
}

/// An internal compass turns with the board; an external one has only its own orientation.
void QX_Compass_Backend::rotate_field(Vector3f& field) const
{
    field.rotate(record().sensor_rotation);

    const auto orientation = record().rotation();
    if (!is_external()) {
        field = _frontend._board.get().to_body(field);
    } else if (orientation == Rotation::CUSTOM) {
        field = _frontend._external_custom.get().to_body(field);
    } else {
        field.rotate(orientation);
    }
}

void QX_Compass_Backend::correct_field(Vector3f& field)
{
    Compass::mag_state& state = record();
    if (state.diagonals.get().is_zero()) {
        state.diagonals.set({1.0f, 1.0f, 1.0f});
    }
    field = state.iron().correct(field);
    if (state.has_scale_factor()) {
        field *= state.scale_factor;
    }

    // A correction that is no number, as a negative COMPASS_PMOT_EXP makes of a motor at rest, would spoil every
    // sample.
    Vector3f motors = motor_interference();
    if (!motors.is_finite()) {
        motors.zero();
    }
    for (unsigned axis = 0; axis < 3; axis++) {
        state.motor_offsets[axis].store(motors[axis], std::memory_order_relaxed);
    }
    field += motors;
}

Vector3f QX_Compass_Backend::motor_interference() const
{
    if (_frontend._per_motor_comp.enabled() && instance() == 0) {
        Vector3f offset;
        _frontend._per_motor_comp.compensate(offset);
        return offset;
    }
    switch (_frontend.get_motor_compensation_type()) {
    case Compass::MotorCompensation::THROTTLE:
        return record().motor_comp.get() * _frontend._throttle.load(std::memory_order_relaxed);
    case Compass::MotorCompensation::CURRENT:
        return record().motor_comp.get() * _frontend._battery_current_a.load(std::memory_order_relaxed);
    default:
        return {};
    }
}

/// Rejects a field whose length is far from the running mean. A rejected one still moves the mean, the less the further
/// off it is, so that a lasting change is accepted in the end.
bool QX_Compass_Backend::field_ok(const Vector3f& field)
{
    // A field too strong for its length to be a number would also overflow the average of the samples, or the mean.
    if (!field.is_finite() || !std::isfinite(field.length())) {
        return false;
    }
    const auto range_percent = static_cast<uint8_t>(_frontend.get_filter_range());
    if (range_percent == 0) {
        return true;
    }

    const float length = field.length();
    if (is_zero(_field_length_mean)) {
        _field_length_mean = length;
        return true;
    }
    const float deviation = std::fabs(_field_length_mean - length) / (_field_length_mean + length);
    const bool in_range = deviation * 200.0f <= range_percent;
    const float gain = in_range ? LENGTH_FILTER_GAIN : LENGTH_FILTER_GAIN / (deviation * 10.0f);
    _field_length_mean += (length - _field_length_mean) * gain;
    _rejected_count += !in_range;
    return in_range;
}
