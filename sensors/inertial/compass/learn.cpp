/*
 * Takes samples on the main thread and lets the I/O thread work out which heading error explains
 * them best. `update` hands over a sample by setting `_sample_available`, and `io_timer` clears it
 * once `_guesses` and `_result` are up to date. The next `update` that sees enough change in the
 * field applies that result before it hands over another sample. When the result is good enough,
 * `finish` saves the offsets and clears the state instead.
 */
#include "sensors/inertial/compass/learn.h"

#include "accessories/notify/flags.h"
#include "core/declination/declination.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/common/ellipsoid.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/compass/context.h"
#include "sensors/inertial/compass/log_records.h"

#include <algorithm>

namespace {

constexpr uint32_t MIN_ARMED_TIME_MS = 3000;
constexpr float MIN_FIELD_CHANGE_MGAUSS = 60.0f;
constexpr float GUESS_SPACING_DEG = 5.0f;
constexpr float OLD_WEIGHT = 0.92f;

/// Done when one guess fits well and another plainly does not, which shows that the motion could tell them apart.
constexpr uint32_t MIN_SAMPLES = 30;
constexpr float MAX_BEST_ERROR_MGAUSS = 50.0f;
constexpr float MIN_WORST_ERROR_MGAUSS = 65.0f;

constexpr uint32_t PROGRESS_INTERVAL_MS = 5000;

bool under_way()
{
    return hal.util->get_soft_armed() && QX_HAL::millis() - hal.util->get_last_armed_change() >= MIN_ARMED_TIME_MS;
}

} // namespace

CompassLearn::CompassLearn(Compass& compass) : _compass(compass)
{
    send_text(MAV_SEVERITY_INFO, "CompassLearn: Initialised");
    for (uint8_t slot = 0; slot < Compass::MAX_INSTANCES; slot++) {
        if (in_use(slot)) {
            // Learning yields offsets and no scale, so the saved scale factor is zeroed first.
            _compass.set_and_save_scale_factor(slot, 0.0f);
        }
    }
}

bool CompassLearn::in_use(uint8_t slot) const
{
    return slot < _compass.get_count() && _compass._use[slot] != 0;
}

void CompassLearn::update()
{
    if (!under_way() || (!_have_earth_field && !find_earth_field())) {
        return;
    }
    QX_Notify::flags.compass_calibrating = true;

    const Vector3f field = _compass.get_field(0);
    // While the flag is set the I/O thread owns the sample and the results, so nothing below may
    // run. A field within 60 mG of the last sample is skipped, as it would hardly help to tell the
    // guesses apart.
    if (_sample_available.load(std::memory_order_acquire) || (field - _last_field).length() < MIN_FIELD_CHANGE_MGAUSS) {
        return;
    }
    // Must come before `apply_offsets`: the sample has to carry the offsets that were in force for
    // its field.
    _new_sample = {field, _compass.get_offsets(0), _compass._context.attitude_rad()};
    _last_field = field;
    _sample_count++;

    const Vector3f& offsets = _result.best_offsets;
    log_write_named(COMPASS_LEARN_FORMAT, QX_HAL::micros64(), offsets.x, offsets.y, offsets.z, _result.best_error,
                    _result.best_yaw_deg, _result.worst_error, _sample_count);
    // The result does not yet include the sample just taken. It is still zero at the first one,
    // and at the 31st, where `converged` can first be true, it rests on 30.
    apply_offsets();
    if (converged()) {
        finish();
    } else {
        _sample_available.store(true, std::memory_order_release);
    }
}

bool CompassLearn::find_earth_field()
{
    const auto position = _compass._context.position();
    if (!position) {
        return false;
    }
    _have_earth_field = true;
    _earth_field = QX_Declination::get_earth_field_ga(*position) * 1000.0f;
    _mat = _compass._get_state(0).iron().matrix();
    if (!_mat.invert()) {
        _mat = Matrix3f::identity();
    }
    // A large starting error keeps a guess from looking good too early. Of 500 mG about 45 are
    // left after 30 samples, since the first leaves the error alone and the other 29 each multiply
    // it by 0.92.
    _guesses.fill({.error = _earth_field.length()});

    send_text(MAV_SEVERITY_INFO, "CompassLearn: have earth field");
    hal.scheduler->register_io_process(Functor<void>::bind<&CompassLearn::io_timer>(this));
    return true;
}

/// Only the first compass is learned; the others are pulled onto its reading.
void CompassLearn::apply_offsets()
{
    _compass.set_offsets(0, _result.best_offsets);
    for (uint8_t slot = 1; slot < Compass::MAX_INSTANCES; slot++) {
        if (in_use(slot)) {
            // If this compass reads 170 on an axis where the first reads 200, its offset there
            // rises by 30.
            _compass.set_offsets(slot, _compass.get_offsets(slot) + _compass.get_field(0) - _compass.get_field(slot));
        }
    }
}

bool CompassLearn::converged() const
{
    return _sample_count > MIN_SAMPLES && _result.best_error < MAX_BEST_ERROR_MGAUSS &&
           _result.worst_error > MIN_WORST_ERROR_MGAUSS;
}

void CompassLearn::finish()
{
    for (uint8_t slot = 0; slot < Compass::MAX_INSTANCES; slot++) {
        if (in_use(slot)) {
            _compass.save_offsets(slot);
            _compass.set_and_save_scale_factor(slot, 0.0f);
        }
    }
    _compass.set_learn_type(Compass::LearnType::NONE, true);

    _have_earth_field = false;
    // Makes the next sample number 1, which seeds the guesses anew.
    _sample_count = 0;
    _result = {};

    send_text(MAV_SEVERITY_INFO, "CompassLearn: finished");
    QX_Notify::flags.compass_calibrating = false;
    QX_Notify::events.set(NotifyEvent::compass_cal_saved);
}

void CompassLearn::io_timer()
{
    if (_sample_available.load(std::memory_order_acquire)) {
        process_sample(_new_sample);
        report_progress();
        _sample_available.store(false, std::memory_order_release);
    }
}

void CompassLearn::process_sample(const sample& s)
{
    for (uint8_t i = 0; i < NUM_GUESSES; i++) {
        Matrix3f body_to_earth;
        body_to_earth.from_euler(s.attitude_rad.x, s.attitude_rad.y,
                                 wrap_2PI(s.attitude_rad.z + radians(i * GUESS_SPACING_DEG)));
        // The transposed rotation gives the field expected in the body frame. Its gap to the
        // measured field, freed of the soft-iron correction, is what the offsets in force lack.
        // With an identity matrix, 200 expected, 170 measured and an offset of 10 imply 40.
        const Vector3f implied_offsets = _mat * (body_to_earth.mul_transpose(_earth_field) - s.field) + s.offsets;

        Guess& guess = _guesses[i];
        if (_sample_count == 1) {
            guess.offsets = implied_offsets;
            continue;
        }
        // The error comes before the offsets, so that the sample is compared with an average that
        // does not contain it.
        guess.error = OLD_WEIGHT * guess.error + (1.0f - OLD_WEIGHT) * (implied_offsets - guess.offsets).length();
        guess.offsets = OLD_WEIGHT * guess.offsets + (1.0f - OLD_WEIGHT) * implied_offsets;
    }

    const auto [best, worst] = std::ranges::minmax_element(_guesses, {}, &Guess::error);
    _result = {
        .best_offsets = best->offsets,
        .best_error = best->error,
        .best_yaw_deg =
            wrap_360(static_cast<float>(best - _guesses.begin()) * GUESS_SPACING_DEG + degrees(s.attitude_rad.z)),
        .worst_error = worst->error,
    };
}

/// The mean of how near each of the three conditions is to being met.
void CompassLearn::report_progress()
{
    const uint32_t now_ms = QX_HAL::millis();
    if (now_ms - _last_progress_ms < PROGRESS_INTERVAL_MS) {
        return;
    }
    _last_progress_ms = now_ms;

    // The added 1 prevents a division by zero. A best error of 99, a worst of 65 and 30 samples
    // give 0.5, 1 and 1, which is reported as 83%.
    const float fit = std::min(1.0f, MAX_BEST_ERROR_MGAUSS / (_result.best_error + 1.0f));
    const float contrast = std::min(1.0f, _result.worst_error / MIN_WORST_ERROR_MGAUSS);
    const float samples = _sample_count >= MIN_SAMPLES ? 1.0f : 0.0f;
    send_text(MAV_SEVERITY_INFO, "CompassLearn: %d%%", saturate_cast<int>(100.0f * (fit + contrast + samples) / 3.0f));
}
