/*
 * Runs the vehicle's compasses and keeps their calibrations. `read` is the periodic path: it
 * refreshes the declination and the motor inputs, lets each backend deliver, then updates health,
 * learning and the log. Callers name a compass by slot; the slot's priority id is matched against
 * the detected ids to find its record, and a slot without a match falls to a spare record, which
 * the setters refuse to write. The first instance becomes the singleton and hooks checks onto the
 * parameters, and those checks look at the singleton in turn. Stored device ids tie a calibration
 * to the device it was made on.
 */
#include "sensors/inertial/compass/compass.h"

#include "accessories/telemetry/msp/sensor_data.h"
#include "core/declination/declination.h"
#include "gcs/status_text.h"
#include "logging/logger.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/common/ellipsoid.h"
#include "sensors/inertial/compass/backend.h"
#include "sensors/inertial/compass/calibrator.h"
#include "sensors/inertial/compass/context.h"
#include "sensors/inertial/compass/learn.h"

#include <algorithm>
#include <new>

namespace {

// A compass is healthy while its latest sample is younger than this.
constexpr uint32_t HEALTH_TIMEOUT_MS = 500;

constexpr double MAX_FIELD_ANGLE_RAD = PI / 2;
constexpr double MAX_HORIZONTAL_ANGLE_RAD = PI / 3;
constexpr float MAX_HORIZONTAL_DIFFERENCE_MGAUSS = 200.0f;

constinit Compass* singleton = nullptr;
constinit CompassContext vehicle_context;

template <typename Vector>
float angle_between(const Vector& a, const Vector& b)
{
    // Rounding can push the product of two unit vectors just past 1, where acos gives NaN.
    return std::acos(constrain_value(a.normalized() * b.normalized(), -1.0f, 1.0f));
}

// For a calibration value that a station, a script or a file would set: taken only while disarmed, lest the heading
// that a dive holds swing, and only where a calibration could have given it. A zero diagonal or scale is what a
// compass that was never calibrated has.

bool disarmed()
{
    return !hal.util->get_soft_armed();
}

bool offset_acceptable(float offset)
{
    // A check sees one element at a time, so the other axes are passed as zero, which is within
    // any limit. `singleton` must be set before this can run.
    return singleton->may_take_offsets({offset, 0.0f, 0.0f});
}

bool is_plausible_diagonal(float diagonal)
{
    return is_zero(diagonal) || CompassCalibrator::is_plausible_diagonal(diagonal);
}

bool is_plausible_scale(float scale_factor)
{
    return is_zero(scale_factor) || CompassCalibrator::is_plausible_scale(scale_factor);
}

/// What the motors add may be no stronger than the largest offset.
bool is_plausible_field(float field_mgauss)
{
    return std::fabs(field_mgauss) <= singleton->get_offsets_max();
}

bool diagonal_acceptable(float diagonal)
{
    return disarmed() && is_plausible_diagonal(diagonal);
}

bool offdiagonal_acceptable(float offdiagonal)
{
    return disarmed() && CompassCalibrator::is_plausible_offdiagonal(offdiagonal);
}

bool scale_factor_acceptable(float scale_factor)
{
    return disarmed() && is_plausible_scale(scale_factor);
}

bool motor_field_acceptable(float field_mgauss)
{
    return disarmed() && is_plausible_field(field_mgauss);
}

bool each_axis(const Vector3f& vector, bool (*is_plausible)(float))
{
    return is_plausible(vector.x) && is_plausible(vector.y) && is_plausible(vector.z);
}

bool acceptable_while_disarmed(float)
{
    // The value itself does not matter here, just the armed state.
    return disarmed();
}

/// The heading turns with it as well, and by as much.
bool declination_acceptable(float declination_rad)
{
    return disarmed() && std::fabs(declination_rad) <= PI;
}

/// A value that names no orientation would turn the field by none that the rotations know.
bool orientation_acceptable(float orientation)
{
    return is_listed_rotation(orientation);
}

void check_from_outside(const QX_ParamVector3f& vector, QX_Param::ValueCheck check)
{
    // The check is attached to each element as a parameter of its own, so it judges one axis
    // without knowing the others.
    for (uint8_t axis = 0; axis < 3; axis++) {
        QX_Param::set_value_check(vector.element(axis), check);
    }
}

bool fields_agree(const Vector3f& a, const Vector3f& b)
{
    // The first test covers `b` alone; the caller has to rule out a zero horizontal part in `a`.
    // Horizontal fields of (300, 0) and (90, 0) point the same way but fail, being 210 milligauss
    // apart.
    return !b.xy().is_zero() && angle_between(a, b) <= MAX_FIELD_ANGLE_RAD &&
           angle_between(a.xy(), b.xy()) <= MAX_HORIZONTAL_ANGLE_RAD &&
           (a.xy() - b.xy()).length() <= MAX_HORIZONTAL_DIFFERENCE_MGAUSS;
}

} // namespace

Compass* QX::compass()
{
    return singleton;
}

Compass::Compass() : Compass(vehicle_context) {}

Compass::Compass(CompassContext& context) : _context(context)
{
    // Holds the place of the custom mounting, without a matrix, until
    // `build_external_custom_rotation` sets the real one.
    _external_custom.set(Mounting(Rotation::CUSTOM, nullptr));
    if (singleton == nullptr) {
        // Set before the checks are attached, because several of them reach their limits through
        // it. A further instance skips this whole block.
        singleton = this;
        QX_Param::setup_object_defaults(this, var_info);
        for (const mag_state& record : records()) {
            check_from_outside(record.offsets, offset_acceptable);
            check_from_outside(record.diagonals, diagonal_acceptable);
            check_from_outside(record.offdiagonals, offdiagonal_acceptable);
            QX_Param::set_value_check(record.scale_factor, scale_factor_acceptable);
            check_from_outside(record.motor_comp, motor_field_acceptable);
            QX_Param::set_value_check(record.orientation, orientation_acceptable);
        }
        QX_Param::set_value_check(_motor_comp_type, acceptable_while_disarmed);
        QX_Param::set_value_check(_declination_rad, declination_acceptable);
        _per_motor_comp.check_from_outside(acceptable_while_disarmed, motor_field_acceptable);
    }
}

/// A calibration stored before such values were refused, that no calibration gives, would take the heading with it:
/// it is not used, and the arming checks ask for a calibration.
void Compass::forget_implausible_calibrations()
{
    for (mag_state& record : records()) {
        // The armed state plays no part here, unlike in the checks on incoming values. A NaN fails
        // every one of these tests.
        const bool plausible =
            each_axis(record.offsets, is_plausible_field) && each_axis(record.diagonals, is_plausible_diagonal) &&
            each_axis(record.offdiagonals, CompassCalibrator::is_plausible_offdiagonal) &&
            is_plausible_scale(record.scale_factor) && each_axis(record.motor_comp, is_plausible_field);
        if (!plausible) {
            // One bad value discards the whole set, since its parts were fitted together. The zero
            // offsets are what makes `is_calibrated` return false; the stored values are not
            // touched.
            record.offsets.set({});
            record.diagonals.set({});
            record.offdiagonals.set({});
            record.scale_factor.set(0);
            record.motor_comp.set({});
        }
    }
}

bool Compass::may_take_offsets(const Vector3f& offsets) const
{
    // The limit itself is still accepted, and it holds for each axis rather than for the length.
    const auto acceptable = [limit = float(_offsets_max.get())](float offset) { return std::fabs(offset) <= limit; };
    return !hal.util->get_soft_armed() && acceptable(offsets.x) && acceptable(offsets.y) && acceptable(offsets.z);
}

bool Compass::mag_state::has_scale_factor() const
{
    // An uncalibrated 0 lies outside the plausible range, so it counts as having no factor.
    return CompassCalibrator::is_plausible_scale(scale_factor);
}

Ellipsoid Compass::mag_state::iron() const
{
    return {.offset = offsets, .diag = diagonals, .offdiag = offdiagonals};
}

Compass::StateIndex Compass::_get_state_id(Priority priority) const
{
    const int32_t id = priority < MAX_INSTANCES ? _priority_ids[priority] : 0;
    // An id of 0 marks an empty slot and must not be searched for, or it would match a record
    // whose `detected_id` is 0.
    for (StateIndex index(0); id != 0 && index < MAX_INSTANCES; ++index) {
        if (_state[index].detected_id == id) {
            return index;
        }
    }
    return SPARE_RECORD;
}

Compass::mag_state* Compass::find_state(uint8_t slot)
{
    const StateIndex index = _get_state_id(Priority(slot));
    // The spare record belongs to no compass, so writers get a null pointer in its place.
    return index == SPARE_RECORD ? nullptr : &_state[index];
}

std::span<QX_Compass_Backend* const> Compass::backends() const
{
    // The acquire makes list entries visible that were written before a release store of the
    // count.
    return std::span(_backend_list).first(_num_backends.load(std::memory_order_acquire));
}

// Health is judged after the backends have had their turn, so that samples they deliver in this
// call count.
bool Compass::read()
{
    update_declination();
    update_motor_inputs();
    for (QX_Compass_Backend* backend : backends()) {
        backend->read();
    }
    update_health();
    update_learning();
    write_log();

    // The lowest slot that is marked for use wins. If none is marked, the previous choice stays.
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        if (_use[slot] != 0) {
            _first_usable_slot = slot;
            break;
        }
    }
    return healthy();
}

/// Once, and in memory only: the next dive may be somewhere else.
void Compass::update_declination()
{
    if (_declination_set || !auto_declination_enabled() || !available()) {
        return;
    }
    if (const auto position = _context.position()) {
        // Marked as done only once there is a position, so each `read` tries again until then.
        _declination_set = true;
        // The position is in units of 1e-7 degrees: a `lat` of 473000000 is 47.3 degrees.
        _declination_rad.set(radians(QX_Declination::get_declination(position->lat * 1e-7f, position->lng * 1e-7f)));
    }
}

void Compass::update_motor_inputs()
{
    if (get_motor_compensation_type() == MotorCompensation::CURRENT) {
        // Without a current reading 0 A is stored, not the last value. Relaxed order is enough for
        // a number that stands alone.
        _battery_current_a.store(_context.battery_current_a().value_or(0.0f), std::memory_order_relaxed);
    }
    if (_per_motor_comp.enabled()) {
        _per_motor_comp.find_motors(_context);
    }
}

void Compass::update_health()
{
    for (mag_state& record : records()) {
        // In this order, or a sample that arrives in between would seem 49 days old.
        const uint32_t last_update_ms = record.last_update_ms;
        // A sample 499 ms old still counts, one of 500 ms does not.
        record.healthy = record.registered && QX_HAL::millis() - last_update_ms < HEALTH_TIMEOUT_MS;
    }
}

void Compass::update_learning()
{
    if (get_learn_type() != LearnType::INFLIGHT) {
        return;
    }
    if (_learner == nullptr) {
        // Created on first need and kept for later calls. If the allocation fails, learning is
        // skipped and the next `read` tries again.
        _learner = new (std::nothrow) CompassLearn(*this);
    }
    if (_learner != nullptr) {
        _learner->update();
    }
}

void Compass::write_log() const
{
    QX_Logger* logger = QX::logger();
    if (logger != nullptr && std::ranges::any_of(records(), &mag_state::healthy) && _log_mask_bit != NO_LOG_BIT &&
        should_log(_log_mask_bit)) {
        logger->Write_Compass();
    }
}

Vector3f Compass::get_motor_offsets(uint8_t slot) const
{
    const auto& offsets = _get_state(slot).motor_offsets;
    return {offsets[0], offsets[1], offsets[2]};
}

bool Compass::get_uncorrected_field(uint8_t slot, Vector3f& field) const
{
    const Ellipsoid iron = _get_state(slot).iron();
    Matrix3f soft_iron = iron.matrix();
    if (!soft_iron.invert()) {
        return false;
    }
    // Undoes the correction in reverse, the matrix before the offset. With a diagonal of 1.1 and
    // an offset of 50 on x, a field of 220 gives 220 / 1.1 - 50 = 150. A matrix without an inverse
    // leaves `field` as it was.
    field = soft_iron * get_field(slot) - iron.offset;
    return true;
}

bool Compass::use_for_yaw(uint8_t slot) const
{
    // While the offsets are learned in flight, no compass is used for yaw.
    return slot < MAX_INSTANCES && _use[slot] != 0 && get_learn_type() != LearnType::INFLIGHT;
}

uint8_t Compass::get_num_enabled() const
{
    uint8_t count = 0;
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        count += use_for_yaw(slot);
    }
    // The use flags are settings and may be on with no compass present, so the count is then 0.
    return get_count() > 0 ? count : 0;
}

/// The last row of the attitude is the vertical in the body frame, which is all it takes to level the field.
float Compass::calculate_heading(const Matrix3f& body_to_earth, uint8_t slot) const
{
    const Vector3f& down = body_to_earth.c;
    const Vector3f& m = get_field(slot);
    // Both terms carry the same factor, the cosine of the pitch, which atan2 cancels. When level,
    // `down` is (0, 0, 1), and a field of (200, -200, 400) gives 200 and 200, a heading of 45
    // degrees before the declination.
    const float left = m.z * down.y - m.y * down.z;
    const float ahead = m.x * (1.0f - down.x * down.x) - (m.y * down.y + m.z * down.z) * down.x;
    return wrap_PI(std::atan2(left, ahead) + get_declination());
}

bool Compass::consistent() const
{
    const Vector3f& primary = get_field();
    // `fields_agree` does not test its first argument for this, and the angle to a zero vector has
    // no meaning.
    if (primary.xy().is_zero()) {
        return false;
    }
    for (uint8_t slot = 0; slot < get_count(); slot++) {
        if (use_for_yaw(slot) && !fields_agree(primary, get_field(slot))) {
            return false;
        }
    }
    return true;
}

// `reason` is written only when the result is false. All slots are checked for missing or
// reordered compasses first, because a calibration can be judged only for a compass that is there.
bool Compass::configured(char* reason, uint8_t size)
{
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        if (_priority_ids[Priority(slot)] == 0 || !use_for_yaw(slot)) {
            continue;
        }
        if (!_get_state(slot).registered) {
            QX_HAL::Util::snprintf(reason, size, "Compass %d not Found", slot);
            return false;
        }
        if (priority_changed(slot)) {
            QX_HAL::Util::snprintf(reason, size, "Compass order change requires reboot");
            return false;
        }
    }
    for (uint8_t slot = 0; slot < get_count(); slot++) {
        if (use_for_yaw(slot) && !is_calibrated(slot)) {
            QX_HAL::Util::snprintf(reason, size, "Compass not calibrated");
            return false;
        }
    }
    return true;
}

/// In memory `dev_id` names the device that was found; only the stored value says which one was calibrated.
bool Compass::is_calibrated(uint8_t slot)
{
    // Offsets of exactly zero are what an uncalibrated or discarded record holds.
    const mag_state* record = find_state(slot);
    if (record == nullptr || record->offsets.get().is_zero()) {
        return false;
    }
    const int32_t stored_id = stored_dev_id(static_cast<uint8_t>(record - records().data()));
    // Both must match: after a compass is swapped, the stored id still names the old device and
    // its offsets do not count.
    return stored_id == record->dev_id && stored_id == record->detected_id;
}

/// Read beside the parameter, never into it: the I/O thread may be storing a save of it at this moment, and would
/// store whatever it found there.
int32_t Compass::stored_dev_id(uint8_t record_index) const
{
    uint16_t key = 0;
    QX_ParamInt32 stored;
    if (QX_Param::find_top_level_key_by_pointer(this, key)) {
        // Relies on the device ids of the records having consecutive indices in the parameter
        // table.
        const QX_Param::ConversionInfo record{key, FIRST_DEV_ID_INDEX + record_index, VarType_Int32};
        QX_Param::find_old_parameter(&record, &stored);
    }
    return stored;
}

/// Frees the stored slots and records of compasses that have gone. The slots in force stay until the next start-up.
void Compass::_reset_compass_id()
{
    for (uint8_t slot = 0; slot < MAX_INSTANCES; slot++) {
        const int32_t id = _stored_priority_ids[slot];
        // `_get_state` goes by the ids in force, so a slot whose stored id has changed since is
        // passed over: its record would say nothing about the new id.
        if (id != 0 && !priority_changed(slot) && !_get_state(slot).registered) {
            _stored_priority_ids[slot].set_and_save(0);
            // The id goes through uint32_t so that one with its top bit set is not printed with
            // its sign extended.
            send_text(MAV_SEVERITY_ALERT, "Mag: Compass #%d with DEVID %lu removed", slot,
                      static_cast<unsigned long>(static_cast<uint32_t>(id)));
        }
    }
    for (mag_state& record : records()) {
        // A record that expected a compass but has none in memory saves that 0 over the stored id.
        if (record.dev_id == 0 && record.expected_id != 0) {
            record.dev_id.save();
        }
    }
}

void Compass::set_learn_type(LearnType type, bool save)
{
    if (save) {
        _learn_type.set_and_save(static_cast<int8_t>(type));
    } else {
        _learn_type.set(static_cast<int8_t>(type));
    }
}

void Compass::set_board_orientation(Rotation orientation, const Matrix3f* custom_matrix)
{
    _board.set(Mounting(orientation, custom_matrix));
}

void Compass::build_external_custom_rotation()
{
    // Built once. Changes to the angle parameters after that do not reach the mounting until a
    // restart.
    if (std::exchange(_external_custom_built, true)) {
        return;
    }
    Matrix3f matrix;
    matrix.from_euler(radians(_custom_roll_deg), radians(_custom_pitch_deg), radians(_custom_yaw_deg));
    _external_custom.set(Mounting(Rotation::CUSTOM, &matrix));
}

// Changes memory only, and does nothing for a slot without a compass.
void Compass::set_offsets(uint8_t slot, const Vector3f& offsets)
{
    if (mag_state* record = find_state(slot)) {
        record->offsets.set(offsets);
    }
}

bool Compass::set_and_save_offsets(uint8_t slot, const Vector3f& offsets)
{
    // The setters ignore an empty slot silently, so it is tested here to let the caller know.
    if (find_state(slot) == nullptr) {
        return false;
    }
    set_offsets(slot, offsets);
    save_offsets(slot);
    return true;
}

void Compass::save_offsets(uint8_t slot)
{
    if (mag_state* record = find_state(slot)) {
        record->offsets.save();
        // Stores the detected device as the owner of these offsets, which is what `is_calibrated`
        // compares. Saving the other parts of a calibration does not do this.
        record->dev_id.set_and_save(record->detected_id);
    }
}

void Compass::set_and_save_diagonals(uint8_t slot, const Vector3f& diagonals)
{
    if (mag_state* record = find_state(slot)) {
        record->diagonals.set_and_save(diagonals);
    }
}

void Compass::set_and_save_offdiagonals(uint8_t slot, const Vector3f& offdiagonals)
{
    if (mag_state* record = find_state(slot)) {
        record->offdiagonals.set_and_save(offdiagonals);
    }
}

void Compass::set_and_save_scale_factor(uint8_t slot, float scale_factor)
{
    if (mag_state* record = find_state(slot)) {
        record->scale_factor.set_and_save(scale_factor);
    }
}

void Compass::set_and_save_orientation(uint8_t slot, Rotation orientation)
{
    if (mag_state* record = find_state(slot)) {
        // Skips the write to storage when the orientation is already the stored one.
        record->orientation.set_and_save_ifchanged(static_cast<int8_t>(orientation));
    }
}

// Accepts the present calibrations for the devices now in place, by storing the ids held in
// memory. A record with zero offsets still counts as uncalibrated.
void Compass::force_save_calibration()
{
    for (mag_state& record : records()) {
        if (record.dev_id != 0) {
            record.dev_id.save();
        }
    }
}

void Compass::handle_msp(const MSP::msp_compass_data_message_t& message)
{
    if (!driver_enabled(DriverType::MSP)) {
        return;
    }
    // Until initialisation is done, a message serves just to note that its instance exists, and
    // its reading is dropped. Instance 2 sets bit 2; the bound keeps the shift within the known
    // instances.
    if (!_init_done) {
        if (message.instance < MAX_MSP_INSTANCES) {
            _msp_instances |= static_cast<uint8_t>(1U << message.instance);
        }
        return;
    }
    for (QX_Compass_Backend* backend : backends()) {
        backend->handle_msp(message);
    }
}

void Compass::handle_external(const ExternalAHRS::mag_data_message_t& message)
{
    if (!driver_enabled(DriverType::EXTERNAL_AHRS)) {
        return;
    }
    // Each backend is offered the message. Before any is registered the list is empty and the
    // message is dropped.
    for (QX_Compass_Backend* backend : backends()) {
        backend->handle_external(message);
    }
}
