/*
 * Gathers one averaged acceleration per attitude and fits offsets and scales that bring every one
 * of them to the length of gravity. The owner calls start(), then collect_sample() for each
 * attitude, and new_sample() adds up fragments until that attitude has enough time. The status
 * guards each step, so calls that come out of turn do nothing. The last attitude triggers the fit
 * inside new_sample(), which ends in SUCCESS or FAILED.
 */
#include "sensors/inertial/imu/accel_calibrator.h"

#include "core/math/scalar.h"
#include "platform/hal/system.h"
#include "sensors/inertial/common/normal_equations.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

using enum accel_cal_status_t;

constexpr uint8_t MAX_FIT_ITERATIONS = 50;
constexpr float TIMEOUT_MARGIN_MS = 500.0f;

struct FitShape {
    size_t num_parameters;
    uint8_t min_samples;
};

constexpr FitShape shape_of(accel_cal_fit_type_t fit)
{
    return fit == accel_cal_fit_type_t::ELLIPSOID ? FitShape{9, 8} : FitShape{6, 6};
}

/// The chord, on the gravity sphere, of half the angle between neighbours among this many evenly spread points. Such
/// points are the corners of 2n - 4 equal spherical triangles, whose area gives their corner angle and then their side.
float min_sample_distance(uint8_t num_samples)
{
    // For 6 points there are 8 triangles with corners of 90 degrees, so the cosine is 0 and theta
    // is 45 degrees. The chord is then 2 * 9.81 * sin(22.5 degrees), about 7.5 m/s².
    const int faces = 2 * num_samples - 4;
    const float cos_corner = std::cos(static_cast<float>(4.0 * PI / (3.0 * faces) + PI / 3.0));
    const float theta = 0.5f * std::acos(cos_corner / (1.0f - cos_corner));
    return 2.0f * GRAVITY_MSS * std::sin(theta / 2.0f);
}

} // namespace

void AccelCalibrator::start(accel_cal_fit_type_t fit, uint8_t num_samples, float sample_time_s)
{
    if (running()) {
        return;
    }
    clear();
    _fit_type = fit;
    _num_samples_wanted = num_samples;
    _sample_time = sample_time_s;
    // The fit starts from the present parameters, so those of an earlier run must not remain.
    _param = {};
    if (num_samples < shape_of(fit).min_samples) {
        _status = FAILED;
        return;
    }

    _min_sample_dist = min_sample_distance(num_samples);
    _sample_buffer = new (std::nothrow) Sample[num_samples];
    // Without memory the status stays NOT_STARTED, as clear() left it, and no sample is accepted.
    if (_sample_buffer != nullptr) {
        _status = WAITING_FOR_ORIENTATION;
    }
}

// The parameters are kept, so get_calibration() still gives the last fit until the next start().
void AccelCalibrator::clear()
{
    _status = NOT_STARTED;
    _samples_collected = 0;
    delete[] _sample_buffer;
    _sample_buffer = nullptr;
}

bool AccelCalibrator::running() const
{
    return _status == WAITING_FOR_ORIENTATION || _status == COLLECTING_SAMPLE;
}

void AccelCalibrator::collect_sample()
{
    if (_status == WAITING_FOR_ORIENTATION) {
        _status = COLLECTING_SAMPLE;
        // The timeout counts from here; the time of the previous attitude's last fragment could
        // already be too old.
        _last_fragment_ms = QX_HAL::millis();
    }
}

void AccelCalibrator::new_sample(const Vector3f& delta_velocity, float dt_s)
{
    if (_status != COLLECTING_SAMPLE) {
        return;
    }
    Sample& sample = _sample_buffer[_samples_collected];
    sample.delta_velocity += delta_velocity;
    sample.delta_time_s += dt_s;
    _last_fragment_ms = QX_HAL::millis();
    // The time has to be exceeded: with 0.5 s wanted and fragments of 0.2 s, the third one
    // completes the sample.
    if (sample.delta_time_s <= _sample_time) {
        return;
    }

    // Checked before the sample is counted, or it would be compared with itself and always be too
    // close. Holding the same attitude twice fails the whole calibration.
    if (!is_new_attitude(sample.accel())) {
        _status = FAILED;
        return;
    }
    if (++_samples_collected < _num_samples_wanted) {
        _status = WAITING_FOR_ORIENTATION;
        return;
    }
    run_fit(MAX_FIT_ITERATIONS, _fitness);
    _status = fit_acceptable() ? SUCCESS : FAILED;
}

void AccelCalibrator::check_for_timeout()
{
    // For a sample time of 0.5 s this is 500 + 2 * 500 = 1500 ms. It limits the silence since the
    // last fragment, not the length of the collection.
    const auto timeout_ms = saturate_cast<uint32_t>(TIMEOUT_MARGIN_MS + 2.0f * _sample_time * 1000.0f);
    if (_status == COLLECTING_SAMPLE && QX_HAL::millis() - _last_fragment_ms > timeout_ms) {
        _status = FAILED;
    }
}

void AccelCalibrator::get_calibration(Vector3f& offset, Vector3f& scale) const
{
    offset = -_param.offset;
    scale = _param.diag;
}

bool AccelCalibrator::get_sample_corrected(uint8_t i, Vector3f& out) const
{
    // The status also vouches for the buffer, which clear() frees as it resets the status.
    if (_status != SUCCESS || i >= _samples_collected) {
        return false;
    }
    out = _param.correct(_sample_buffer[i].accel());
    return true;
}

bool AccelCalibrator::is_new_attitude(const Vector3f& accel) const
{
    return std::ranges::none_of(
        samples(), [&](const Sample& earlier) { return (earlier.accel() - accel).length() < _min_sample_dist; });
}

/// Gauss-Newton without damping. The best parameters seen are kept, but `fitness` is that of the last iteration, so a
/// fit that wanders off again is refused.
void AccelCalibrator::run_fit(uint8_t max_iterations, float& fitness)
{
    param_t work = _param;
    fitness = mean_squared_residual(work);
    float best_fitness = fitness;

    for (uint8_t iteration = 0; iteration < max_iterations; iteration++) {
        NormalEquations equations(shape_of(_fit_type).num_parameters);
        for (const Sample& sample : samples()) {
            equations.add(work.residual_gradient(sample.accel()), work.residual(sample.accel(), GRAVITY_MSS));
        }
        // Without a solution the best parameters so far remain, and the fitness of the last step
        // decides.
        const auto step = equations.solve();
        if (!step) {
            return;
        }

        work = work.stepped(*step);
        fitness = mean_squared_residual(work);
        // Leaves the fitness infinite or not a number. Neither is below the tolerance, so the fit
        // is refused.
        if (!std::isfinite(fitness)) {
            return;
        }
        if (fitness < best_fitness) {
            best_fitness = fitness;
            _param = work;
        }
    }
}

float AccelCalibrator::mean_squared_residual(const param_t& param) const
{
    float sum = 0.0f;
    for (const Sample& sample : samples()) {
        sum += sq(param.residual(sample.accel(), GRAVITY_MSS));
    }
    // Never a division by zero: the fit runs only with all samples collected, and start() insists
    // on at least 6.
    return sum / _samples_collected;
}

bool AccelCalibrator::fit_acceptable() const
{
    // A small residual is not enough, since a fit can also reach it with offsets or scales that no
    // real sensor has.
    for (uint8_t axis = 0; axis < 3; axis++) {
        if (!is_plausible_offset(_param.offset[axis]) || !is_plausible_scale(_param.diag[axis])) {
            return false;
        }
    }
    return _fitness < _tolerance;
}
