/*
 * Fits one compass's offsets, soft iron, scale and mounting from readings that other threads hand
 * over. Those threads leave requests under `_state_sem`, and attitude, position and field under
 * `_sample_sem`; `update` picks them up on the calibration thread, keeps samples that lie far
 * enough apart, and once the buffer is full runs one fit per call. Step one fits a rough sphere,
 * then the buffer is thinned and refilled for step two, whose result is judged for plausibility,
 * strength and orientation. Progress goes back as published copies, so readers stay off the
 * working fields.
 */
#include "sensors/inertial/compass/calibrator.h"

#include "core/declination/declination.h"
#include "gcs/status_text.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "sensors/inertial/common/normal_equations.h"

#include <algorithm>
#include <utility>

namespace {

using enum CompassCalibrator::Status;

constexpr uint8_t MAX_COMPASS_INDEX = 3;
// An int16_t then reaches about 4096 milligauss either way, in steps of 0.125.
constexpr float FIELD_STEPS_PER_MGAUSS = 8.0f;
constexpr int8_t ANGLE_STEPS = 127;

/// Samples must be this share of the diameter apart: half the spacing of 300 points spread evenly over a sphere.
constexpr float MIN_SAMPLE_SPACING = 0.054971f;

// Fits are run one to an `update`. Step two's 35 are 15 of the sphere followed by 20 of the
// ellipsoid.
constexpr uint16_t STEP_ONE_FITS = 10;
constexpr uint16_t STEP_TWO_SPHERE_FITS = 15;
constexpr uint16_t STEP_TWO_FITS = 35;
// The two shares add up to 99, which leaves 100 for SUCCESS alone.
constexpr float STEP_ONE_PCT = 33.3f;
constexpr float STEP_TWO_PCT = 65.7f;

/// The radius, then the offsets.
constexpr size_t NUM_SPHERE_PARAMETERS = 4;
constexpr float DAMPING_FACTOR = 10.0f;

constexpr float MIN_RADIUS_MGAUSS = 150.0f;
constexpr float MAX_RADIUS_MGAUSS = 950.0f;

/// PITCH_7, the last, is too close to none for the search to tell them apart.
constexpr uint8_t NUM_SEARCHED_ROTATIONS = static_cast<uint8_t>(Rotation::PITCH_7);
constexpr float MIN_ORIENTATION_CONFIDENCE = 2.0f;
constexpr uint32_t ORIENTATION_SEARCH_MS = 1000;

// Maps plus or minus `range_rad` onto -127 to 127. The lower clamp keeps out -128, which would
// decode to an angle beyond the range.
int8_t encode_angle(float angle_rad, double range_rad)
{
    return std::max<int8_t>(saturate_cast<int8_t>(angle_rad / range_rad * ANGLE_STEPS), -ANGLE_STEPS);
}

float decode_angle(int8_t steps, double range_rad)
{
    return static_cast<float>(steps * range_rad / ANGLE_STEPS);
}

/// What a vector that was turned by `from` would be, had it been turned by `to`.
Vector3f remounted(Vector3f vector, Rotation from, Rotation to)
{
    vector.rotate_inverse(from);
    vector.rotate(to);
    return vector;
}

unsigned number(Rotation rotation)
{
    return static_cast<unsigned>(rotation);
}

struct OrientationRanking {
    Rotation best;
    Rotation second;
    float confidence;
};

// The confidence is the runner-up's variance over the best one's: variances of 4, 1 and 9 make
// rotation 1 the best, 0 the second, and the confidence 4.
OrientationRanking rank(const std::array<float, NUM_SEARCHED_ROTATIONS>& variances)
{
    const auto best = static_cast<uint8_t>(std::ranges::min_element(variances) - variances.begin());
    uint8_t second = best == 0 ? 1 : 0;
    for (uint8_t r = 0; r < NUM_SEARCHED_ROTATIONS; r++) {
        // A rotation that equals the best under another number is no rival: counting it would pull
        // the confidence down to about 1.
        if (!rotation_equal(Rotation{r}, Rotation{best}) && variances[r] < variances[second]) {
            second = r;
        }
    }
    return {Rotation{best}, Rotation{second}, variances[second] / variances[best]};
}

} // namespace

// Pitch spans half the range of roll and yaw, so its steps are about 0.7 degrees against their
// 1.4.
void CompassCalibrator::AttitudeSample::set_from_ahrs(const Matrix3f& body_to_earth)
{
    Vector3f euler;
    body_to_earth.to_euler(&euler.x, &euler.y, &euler.z);
    roll = encode_angle(euler.x, PI);
    pitch = encode_angle(euler.y, HALF_PI);
    yaw = encode_angle(euler.z, PI);
}

Matrix3f CompassCalibrator::AttitudeSample::body_to_earth() const
{
    Matrix3f matrix;
    matrix.from_euler(decode_angle(roll, PI), decode_angle(pitch, HALF_PI), decode_angle(yaw, PI));
    return matrix;
}

void CompassCalibrator::CompassSample::set(const Vector3f& value)
{
    for (unsigned axis = 0; axis < field.size(); axis++) {
        // Rounds to the nearest step and saturates rather than wraps: 250.3 milligauss becomes
        // 2002 steps and reads back as 250.25.
        field[axis] = saturate_cast<int16_t>(std::round(value[axis] * FIELD_STEPS_PER_MGAUSS));
    }
}

Vector3f CompassCalibrator::CompassSample::get() const
{
    return Vector3f(field[0], field[1], field[2]) / FIELD_STEPS_PER_MGAUSS;
}

void CompassCalibrator::set_orientation(Rotation orientation, bool is_external, bool fix_orientation)
{
    WithSemaphore lock(_state_sem);
    _next_orientation_check = OrientationCheck{orientation, is_external && fix_orientation};
}

void CompassCalibrator::start(bool retry, float delay_s, uint16_t offset_max, uint8_t compass_idx, float tolerance)
{
    WithSemaphore lock(_state_sem);
    // Taken before the guard, so an ignored start uses up the check as well and cannot pass it on
    // to a later run.
    const auto orientation_check = std::exchange(_next_orientation_check, std::nullopt);
    // `running` takes `_state_sem` again through `get_state`, so the semaphore must allow nesting.
    // A run that still waits for its delay does not count as running, and a new start replaces it.
    if (compass_idx > MAX_COMPASS_INDEX || running()) {
        return;
    }
    _requested_settings = {retry, delay_s, QX_HAL::millis(), offset_max, compass_idx, tolerance, orientation_check};
    request(WAITING_TO_START);
}

void CompassCalibrator::stop()
{
    WithSemaphore lock(_state_sem);
    request(NOT_STARTED);
}

// The caller holds `_state_sem`. The request itself waits for the next `update`; the published
// copies are overwritten here so that readers see the change before then.
void CompassCalibrator::request(Status status)
{
    _requested_status = status;
    _published_state = {.status = status, .attempt = 1};
    _published_report = {.status = status};
}

CompassCalibrator::CalState CompassCalibrator::get_state() const
{
    WithSemaphore lock(_state_sem);
    return _published_state;
}

CompassCalibrator::CalReport CompassCalibrator::get_report() const
{
    WithSemaphore lock(_state_sem);
    return _published_report;
}

void CompassCalibrator::observe(const Matrix3f& attitude, const std::optional<Location>& position)
{
    WithSemaphore lock(_sample_sem);
    _attitude.set_from_ahrs(attitude);
    _position = position;
}

void CompassCalibrator::new_sample(const Vector3f& field)
{
    if (!field.is_finite()) {
        return;
    }
    WithSemaphore lock(_sample_sem);
    // The attitude is attached now, not when `update` takes the sample, so that field and attitude
    // belong to about the same moment.
    _new_sample = CompassSample{.attitude = _attitude};
    _new_sample->set(field);
}

// The state is published before the fit of the same call, so an outcome shows one `update` later.
// A request that arrives in between is taken first, and the old outcome is then not published.
void CompassCalibrator::update()
{
    pull_sample();
    exchange_with_main_thread();
    if (_samples_collected < NUM_SAMPLES) {
        return;
    }
    if (_status == RUNNING_STEP_ONE) {
        run_step_one();
    } else if (_status == RUNNING_STEP_TWO) {
        run_step_two();
    }
}

void CompassCalibrator::exchange_with_main_thread()
{
    WithSemaphore lock(_state_sem);
    // Emptying the request makes it act once. The settings are copied under the same lock, so a
    // run works with one consistent set even if another start comes in.
    if (const auto requested = std::exchange(_requested_status, std::nullopt)) {
        _settings = _requested_settings;
        _attempt = 1;
        _orientation_solution = Rotation::NONE;
        _orientation_confidence = 0.0f;
        reset(*requested);
    }

    _published_state = {_status, _attempt, completion_pct(), _completion_mask};
    // `_fitness` is a mean of squares, hence the root. Until a first fit is accepted it is 1e30,
    // which reads here as 1e15.
    _published_report = {
        .status = _status,
        .fitness = std::sqrt(_fitness),
        .iron = _params.iron,
        .scale_factor = _params.scale_factor,
        .orientation_checked = _settings.orientation_check.has_value(),
        .orientation_confidence = _orientation_confidence,
        .old_orientation = _settings.orientation_check.value_or(OrientationCheck{}).orientation,
        .orientation = _orientation_solution,
    };
}

float CompassCalibrator::completion_pct() const
{
    switch (_status) {
    case RUNNING_STEP_ONE:
        return STEP_ONE_PCT * _samples_collected / NUM_SAMPLES;
    case RUNNING_STEP_TWO:
        return STEP_ONE_PCT + STEP_TWO_PCT * (_samples_collected - _samples_thinned) / (NUM_SAMPLES - _samples_thinned);
    case SUCCESS:
        return 100.0f;
    default:
        return 0.0f;
    }
}

// The sample count and the parameters must be cleared before `initialise_fit`, which computes the
// fitness from them. Orientation results are left alone, so they outlast a retry.
void CompassCalibrator::reset(Status status)
{
    _status = status;
    _completion_mask = {};
    _samples_collected = 0;
    _samples_thinned = 0;
    _params = {};
    initialise_fit();
    begin_when_due();
}

/// Only the first attempt waits for the operator's delay.
void CompassCalibrator::begin_when_due()
{
    // The unsigned difference stays right when the millisecond counter wraps.
    const float waited_s = static_cast<float>(QX_HAL::millis() - _settings.start_time_ms) * 1.0e-3f;
    const bool too_early = _attempt == 1 && waited_s < _settings.delay_s;
    if (_status == WAITING_TO_START && !too_early) {
        begin_step(RUNNING_STEP_ONE);
    }
}

void CompassCalibrator::begin_step(Status step)
{
    _status = step;
    initialise_fit();
}

// Must follow every change of the sample set that a fit is to be compared on, since later fits are
// accepted only if they beat `_fitness`. `_params` stays, so step two goes on from step one's
// sphere.
void CompassCalibrator::initialise_fit()
{
    _fitness = calc_mean_squared_residuals(_params);
    _initial_fitness = _fitness;
    _fit_step = 0;
    _sphere_lambda = 1.0f;
    _ellipsoid_lambda = 1.0f;
}

void CompassCalibrator::run_step_one()
{
    // Starts the sphere at the centre of the samples. Offsets are added to a reading, hence the
    // sign: samples that average 100 on x give an offset of -100.
    if (_fit_step == 0) {
        Vector3f sum;
        for (const CompassSample& sample : samples()) {
            sum += sample.get();
        }
        _params.iron.offset = -sum / NUM_SAMPLES;
    }

    if (_fit_step < STEP_ONE_FITS) {
        run_sphere_fit();
        _fit_step++;
    } else if (std::isnan(_fitness) || is_equal(_fitness, _initial_fitness)) {
        finish(FAILED);
    } else {
        // Thinning comes first because `begin_step` measures the fitness over the samples that are
        // left. If some were dropped, `update` holds the fits back until the buffer is full again.
        thin_samples();
        begin_step(RUNNING_STEP_TWO);
    }
}

void CompassCalibrator::run_step_two()
{
    if (_fit_step == STEP_TWO_FITS) {
        // Calls with `_fit_step` 0 to 14 fit the sphere and 15 to 34 the ellipsoid; the next one
        // judges. The sphere goes first because the ellipsoid fit leaves the radius as it finds
        // it.
        finish(judge_result());
    } else if (_fit_step++ < STEP_TWO_SPHERE_FITS) {
        run_sphere_fit();
    } else {
        run_ellipsoid_fit();
    }
}

CompassCalibrator::Status CompassCalibrator::judge_result()
{
    if (!fit_acceptable()) {
        return FAILED;
    }
    if (!fix_radius()) {
        return BAD_RADIUS;
    }
    return _settings.orientation_check ? calculate_orientation(*_settings.orientation_check) : SUCCESS;
}

// A retry starts collecting at once, because the raised `_attempt` skips the delay. Its failed
// status is therefore not published.
void CompassCalibrator::finish(Status outcome)
{
    if (outcome != SUCCESS && _settings.retry) {
        _attempt++;
        reset(WAITING_TO_START);
    } else {
        _status = outcome;
    }
}

void CompassCalibrator::pull_sample()
{
    std::optional<CompassSample> sample;
    {
        WithSemaphore lock(_sample_sem);
        // The swap empties the slot, so one reading is used once, and the lock is released before
        // the slower work.
        sample.swap(_new_sample);
    }
    if (!sample) {
        return;
    }
    // The delay is looked at when a sample arrives, and that same sample can be the first of the
    // run.
    begin_when_due();
    if (is_running(_status) && _samples_collected < NUM_SAMPLES && accept_sample(*sample)) {
        update_completion_mask(sample->get());
        _sample_buffer[_samples_collected++] = *sample;
    }
}

/// Keeping the samples apart is what makes the operator cover the sphere. The candidate may itself be in the buffer.
bool CompassCalibrator::accept_sample(const CompassSample& candidate) const
{
    // At the starting radius of 200 milligauss this is 400 * 0.054971, or about 22 milligauss.
    const float min_distance = 2.0f * _params.radius * MIN_SAMPLE_SPACING;
    const Vector3f field = candidate.get();
    return std::ranges::none_of(samples(), [&](const CompassSample& held) {
        // A held sample is recognised by its address, so `thin_samples` must pass the buffer's own
        // element. A copy would find itself at distance 0 and be refused.
        return &held != &candidate && (held.get() - field).length() < min_distance;
    });
}

/// Now that the radius is known, drops the samples that are too close for it. The shuffle keeps that from favouring
/// the first or the last part of the operator's dance.
void CompassCalibrator::thin_samples()
{
    // The buffer is full when this is called, so `i` starts at 299.
    for (uint16_t i = _samples_collected - 1; i > 0; i--) {
        std::swap(_sample_buffer[i], _sample_buffer[get_random16() % (i + 1)]);
    }
    _samples_thinned = 0;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        if (!accept_sample(_sample_buffer[i])) {
            _sample_buffer[i] = _sample_buffer[--_samples_collected];
            _samples_thinned++;
        }
    }
    // A dropped sample may have been the last one in its section, so the mask is built anew.
    update_completion_mask();
}

void CompassCalibrator::update_completion_mask(const Vector3f& field)
{
    // Sections are counted from the fitted centre, hence the correction. Section 19 sets bit 3 of
    // byte 2.
    const int section = QX_GeodesicGrid::section(_params.iron.correct(field), true);
    if (section != QX_GeodesicGrid::NO_SECTION) {
        _completion_mask[section / 8] |= 1U << (section % 8);
    }
}

void CompassCalibrator::update_completion_mask()
{
    _completion_mask = {};
    for (const CompassSample& sample : samples()) {
        update_completion_mask(sample.get());
    }
}

float CompassCalibrator::calc_mean_squared_residuals(const param_t& params) const
{
    // Avoids a division by zero, and gives a value that practically any fit improves on.
    if (samples().empty()) {
        return NO_FITNESS;
    }
    double sum = 0.0;
    for (const CompassSample& sample : samples()) {
        sum += sq(params.iron.residual(sample.get(), params.radius));
    }
    return static_cast<float>(sum / _samples_collected);
}

/// One Levenberg-Marquardt iteration: tries the present damping and a lighter one, and moves the damping toward
/// whichever helps.
void CompassCalibrator::run_fit(Shape shape, float& lambda)
{
    NormalEquations equations(shape == Shape::SPHERE ? NUM_SPHERE_PARAMETERS : Ellipsoid::NUM_PARAMETERS);
    for (const CompassSample& sample : samples()) {
        equations.add(residual_gradient(shape, sample.get()), _params.iron.residual(sample.get(), _params.radius));
    }
    const auto careful_step = equations.solve(lambda);
    const auto bold_step = equations.solve(lambda / DAMPING_FACTOR);
    // Without a solution the parameters and the damping stay, but the caller still counts the
    // iteration.
    if (!careful_step || !bold_step) {
        return;
    }

    const param_t careful = stepped(shape, *careful_step);
    const param_t bold = stepped(shape, *bold_step);
    const float careful_fitness = calc_mean_squared_residuals(careful);
    const float bold_fitness = calc_mean_squared_residuals(bold);

    // From a damping of 1, two worse trials raise it to 10 and change nothing else; a better bold
    // trial lowers it to 0.1. A trial is taken only when it compares lower, so `_fitness` cannot
    // rise or turn into NaN here.
    if (careful_fitness > _fitness && bold_fitness > _fitness) {
        lambda *= DAMPING_FACTOR;
    } else if (bold_fitness < _fitness && bold_fitness < careful_fitness) {
        lambda /= DAMPING_FACTOR;
        _params = bold;
        _fitness = bold_fitness;
        update_completion_mask();
    } else if (careful_fitness < _fitness) {
        _params = careful;
        _fitness = careful_fitness;
        update_completion_mask();
    }
}

Ellipsoid::Gradient CompassCalibrator::residual_gradient(Shape shape, const Vector3f& field) const
{
    const Ellipsoid::Gradient g = _params.iron.residual_gradient(field);
    // The residual grows one for one with the radius, hence the 1. The order, radius then offsets,
    // must match the one that `stepped` takes apart.
    return shape == Shape::SPHERE ? Ellipsoid::Gradient{1.0f, g[0], g[1], g[2]} : g;
}

CompassCalibrator::param_t CompassCalibrator::stepped(Shape shape, std::span<const float> step) const
{
    // Works on a copy, so that `run_fit` can weigh two trials and drop both.
    param_t params = _params;
    if (shape == Shape::SPHERE) {
        params.radius -= step.front();
        step = step.subspan(1);
    }
    params.iron = params.iron.stepped(step);
    return params;
}

bool CompassCalibrator::fit_acceptable() const
{
    const Ellipsoid& iron = _params.iron;
    for (unsigned axis = 0; axis < 3; axis++) {
        // Written so that a NaN fails, as each comparison with it is false.
        const bool plausible = std::fabs(iron.offset[axis]) < _settings.offset_max &&
                               is_plausible_diagonal(iron.diag[axis]) && is_plausible_offdiagonal(iron.offdiag[axis]);
        if (!plausible) {
            return false;
        }
    }
    // A tolerance of 5 milligauss accepts a mean square of up to 25.
    return _params.radius > MIN_RADIUS_MGAUSS && _params.radius < MAX_RADIUS_MGAUSS &&
           _fitness <= sq(_settings.tolerance);
}

/// Scales the field to the strength that the world model gives for this place, if the place is known.
bool CompassCalibrator::fix_radius()
{
    std::optional<Location> position;
    {
        WithSemaphore lock(_sample_sem);
        position = _position;
    }
    if (!position) {
        _params.scale_factor = 0.0f;
        return true;
    }

    const float expected_mgauss = QX_Declination::get_earth_field_ga(*position).length() * 1000.0f;
    // With 500 milligauss expected and a fitted radius of 400 the factor is 1.25, inside the
    // accepted range of 2/3 to 1.5.
    const float correction = expected_mgauss / _params.radius;
    if (!is_plausible_scale(correction)) {
        send_text(MAV_SEVERITY_ERROR, "Mag(%u) bad radius %.0f expected %.0f", unsigned{_settings.compass_idx},
                  _params.radius, expected_mgauss);
        return false;
    }
    _params.scale_factor = correction;
    return true;
}

/// With the right orientation, and only then, every sample shows the same field in the earth frame.
CompassCalibrator::Status CompassCalibrator::calculate_orientation(const OrientationCheck& check)
{
    const ExpectDelay busy(ORIENTATION_SEARCH_MS);
    std::array<float, NUM_SEARCHED_ROTATIONS> variances{};
    // All rotations are tried within a single `update`, each over the whole buffer, hence the
    // announced delay.
    for (uint8_t r = 0; r < NUM_SEARCHED_ROTATIONS; r++) {
        variances[r] = earth_field_variance(check.orientation, Rotation{r});
    }
    const auto [best, second, confidence] = rank(variances);
    _orientation_confidence = confidence;
    // Stands unless a clear winner replaces it below, so an unsure search reports the old
    // orientation.
    _orientation_solution = check.orientation;

    const unsigned compass = _settings.compass_idx;
    if (rotation_equal(best, check.orientation)) {
        send_text(MAV_SEVERITY_INFO, "Mag(%u) good orientation: %u %.1f", compass, number(check.orientation),
                  confidence);
        return SUCCESS;
    }
    // The negation also turns away a confidence that is NaN.
    if (!(confidence > MIN_ORIENTATION_CONFIDENCE)) {
        send_text(MAV_SEVERITY_CRITICAL, "Mag(%u) bad orientation: %u/%u %.1f", compass, number(best), number(second),
                  confidence);
        return BAD_ORIENTATION;
    }

    // Set before the permission is checked, so the report names the better orientation even where
    // it may not be applied.
    _orientation_solution = best;
    if (!check.may_correct) {
        send_text(MAV_SEVERITY_CRITICAL, "Mag(%u) internal bad orientation: %u %.1f", compass, number(best),
                  confidence);
        return BAD_ORIENTATION;
    }
    send_text(MAV_SEVERITY_INFO, "Mag(%u) new orientation: %u was %u %.1f", compass, number(best),
              number(check.orientation), confidence);
    reorient(check.orientation, best);
    // The refit has changed the parameters that were judged earlier, so they are judged again.
    return fit_acceptable() ? SUCCESS : FAILED;
}

Vector3f CompassCalibrator::calculate_earth_field(const CompassSample& sample, Rotation from, Rotation to) const
{
    // The offset alone is applied, because the soft iron belongs to the frame it was fitted in.
    return sample.attitude.body_to_earth() * remounted(sample.get() + _params.iron.offset, from, to);
}

float CompassCalibrator::earth_field_variance(Rotation from, Rotation to) const
{
    Vector3d sum;
    double sum_of_squares = 0.0;
    for (const CompassSample& sample : samples()) {
        const Vector3d field = calculate_earth_field(sample, from, to).to_double();
        sum += field;
        sum_of_squares += field.length_squared();
    }
    // The mean square less the square of the mean, in double because the two nearly cancel: 300
    // squares of 500 milligauss sum to 7.5e7, where a float resolves steps of 8.
    return static_cast<float>(sum_of_squares / _samples_collected - (sum / _samples_collected).length_squared());
}

/// The soft iron was fitted in the wrong frame too, so it is fitted again.
void CompassCalibrator::reorient(Rotation from, Rotation to)
{
    // The offset and the samples must turn together to stay in one frame.
    _params.iron.offset = remounted(_params.iron.offset, from, to);
    for (CompassSample& sample : samples()) {
        sample.set(remounted(sample.get(), from, to));
    }
    // The old fitness belongs to the unturned samples, and the two fits need one that matches the
    // new ones.
    initialise_fit();
    run_sphere_fit();
    run_ellipsoid_fit();
}
