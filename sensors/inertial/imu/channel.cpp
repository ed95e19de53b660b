/*
 * Turns raw gyro and accelerometer samples into a filtered value and an integral for the main
 * loop. On the sample thread ImuSampleClock::tick() gives a sample its time step, and add_sample()
 * integrates and filters it, then raises _new_data. On the main thread publish() hands the result
 * over, empties the accumulator and retunes the filters. _sem guards filters and accumulators
 * between the two threads, while the measured rate crosses as an atomic.
 */
#include "sensors/inertial/imu/channel.h"

#include "core/math/scalar.h"
#include "platform/hal/system.h"

namespace {

constexpr uint64_t CONVERGING_TIME_US = 30'000'000;
constexpr uint32_t RATE_WINDOW_US = 1'000'000;
constexpr uint64_t MAX_SAMPLE_GAP_US = 100'000;
constexpr float MIN_SAMPLE_RATE_HZ = 40.0f;

constexpr float VIBRATION_FLOOR_HZ = 5.0f;
constexpr float VIBRATION_HZ = 2.0f;

/// How far one window may pull the rate estimate.
struct RateTrust {
    float min_ratio;
    float max_ratio;
    float old_weight;
};
// With an estimate of 1000 Hz and a window that shows 1100, converging gives 0.2 * 1100 + 0.8 *
// 1000 = 1020 Hz. Once settled, 1100 is first cut to 1050, and 0.02 * 1050 + 0.98 * 1000 moves the
// estimate to 1001 Hz.
constexpr RateTrust CONVERGING_TRUST{0.5f, 2.0f, 0.8f};
constexpr RateTrust SETTLED_TRUST{0.95f, 1.05f, 0.98f};

} // namespace

bool ImuSampleClock::converging()
{
    return QX_HAL::micros64() < CONVERGING_TIME_US;
}

std::optional<ImuSampleClock::Tick> ImuSampleClock::tick(uint64_t sample_us)
{
    measure_rate();

    const uint64_t now_us = QX_HAL::micros64();
    Tick tick{.after_gap = now_us - _last_sample_us > MAX_SAMPLE_GAP_US};
    if (sample_us != 0 && _last_sample_us != 0) {
        tick.time_us = sample_us;
        // Subtracts as integers first, since a float holds whole microseconds exactly only up to
        // about 16.8 s.
        tick.dt_s = static_cast<float>(sample_us - _last_sample_us) * 1.0e-6f;
    } else if (rate_hz() >= MIN_SAMPLE_RATE_HZ) {
        tick.time_us = now_us;
        tick.dt_s = 1.0f / rate_hz();
    } else {
        return std::nullopt;
    }
    _last_sample_us = tick.time_us;
    return tick;
}

void ImuSampleClock::restart_measurement()
{
    _window_start_us = 0;
    _window_samples = 0;
}

void ImuSampleClock::measure_rate()
{
    const uint32_t now_us = QX_HAL::micros();
    // The sample that opens a window is not counted, so _window_samples counts intervals: at 1000
    // Hz the window closes after 1001 of them in 1,001,000 us. A start of 0 means that no window
    // is open.
    if (_window_start_us != 0) {
        _window_samples++;
        const uint32_t elapsed_us = now_us - _window_start_us;
        if (elapsed_us <= RATE_WINDOW_US) {
            return;
        }
        const RateTrust& trust = converging() ? CONVERGING_TRUST : SETTLED_TRUST;
        const float estimate_hz = rate_hz();
        // The limits are multiples of the estimate, so an estimate of 0 would stay 0: a nominal
        // rate has to be set first.
        const float observed_hz = constrain_value(_window_samples * 1.0e6f / static_cast<float>(elapsed_us),
                                                  trust.min_ratio * estimate_hz, trust.max_ratio * estimate_hz);
        set_rate_hz((1.0f - trust.old_weight) * observed_hz + trust.old_weight * estimate_hz);
    }
    _window_samples = 0;
    _window_start_us = now_us;
}

bool ImuChannel::publish_gathered()
{
    if (!_new_data.exchange(false, std::memory_order_relaxed)) {
        return false;
    }
    value = _filtered;
    delta = _accumulated;
    healthy = true;
    _accumulated = {};
    return true;
}

void GyroChannel::start_harmonic_notch(uint8_t harmonics, bool double_notch, const Tuning& tuning)
{
    WithSemaphore lock(_sem);
    _harmonic_notch.allocate_filters(harmonics, double_notch);
    tune_harmonic_notch(tuning, true);
}

Vector3f GyroChannel::add_sample(const Vector3f& gyro, const ImuSampleClock::Tick& tick, bool use_notch,
                                 bool use_harmonic_notch)
{
    WithSemaphore lock(_sem);
    integrate(gyro, tick);
    filter(gyro, use_notch, use_harmonic_notch);
    _new_data.store(true, std::memory_order_relaxed);
    return _filtered;
}

/// Trapezoidal integration. Rotations do not commute, so a rate vector that itself turns (coning) leaves a net rotation
/// that the plain sum misses; the cross product restores it.
void GyroChannel::integrate(const Vector3f& gyro, const ImuSampleClock::Tick& tick)
{
    float dt_s = tick.dt_s;
    Vector3f delta_angle = (gyro + _last_rate) * 0.5f * dt_s;
    // Must come before the updates below, as it needs the sum and the last step as they stood
    // before this sample. Rotation about a fixed axis makes the cross product zero.
    const Vector3f coning = ((_accumulated.sum + _last_delta_angle / 6.0f) % delta_angle) * 0.5f;

    if (tick.after_gap) {
        _accumulated = {};
        delta_angle = {};
        dt_s = 0.0f;
    }
    _accumulated.sum += delta_angle + coning;
    _accumulated.dt_s += dt_s;
    _last_delta_angle = delta_angle;
    // Kept after a gap too, so that the next trapezoid starts from this sample and not from a
    // stale rate.
    _last_rate = gyro;
}

void GyroChannel::filter(Vector3f gyro, bool use_notch, bool use_harmonic_notch)
{
    if (use_notch) {
        gyro = _notch.apply(gyro);
    }
    if (use_harmonic_notch) {
        gyro = _harmonic_notch.apply(gyro);
    }
    gyro = _low_pass.apply(gyro);

    if (gyro.is_finite()) {
        _filtered = gyro;
        return;
    }
    // A NaN would circulate in the recursive filters for good. Only the end of the chain is
    // tested, so all three are reset, and _filtered keeps its last finite value.
    _low_pass.reset();
    _notch.reset();
    _harmonic_notch.reset();
}

void GyroChannel::publish(const Tuning& tuning)
{
    WithSemaphore lock(_sem);
    publish_gathered();

    const bool rate_is_moving = ImuSampleClock::converging();
    // While the rate still moves, the coefficients are recomputed at each publication; later only
    // a changed cutoff does it, with the rate of that moment.
    if (rate_is_moving || tuning.low_pass_hz != _low_pass_cutoff_hz) {
        _low_pass.set_cutoff_frequency(clock.rate_hz(), tuning.low_pass_hz);
        _low_pass_cutoff_hz = tuning.low_pass_hz;
    }
    tune_harmonic_notch(tuning, rate_is_moving);
    tune_notch(tuning, rate_is_moving);
}

bool GyroChannel::NotchShape::same_width_and_depth(const NotchShape& other) const
{
    return is_equal(bandwidth_hz, other.bandwidth_hz) && is_equal(attenuation_db, other.attenuation_db);
}

void GyroChannel::tune_notch(const Tuning& tuning, bool always)
{
    const NotchShape shape{tuning.notch.center_freq_hz(), tuning.notch.bandwidth_hz(), tuning.notch.attenuation_db()};
    if (always || !shape.same_width_and_depth(_notch_shape) || !is_equal(shape.centre_hz, _notch_shape.centre_hz)) {
        _notch.init(clock.rate_hz(), shape.centre_hz, shape.bandwidth_hz, shape.attenuation_db);
        _notch_shape = shape;
    }
}

void GyroChannel::tune_harmonic_notch(const Tuning& tuning, bool always)
{
    const std::span<const float> centres_hz = tuning.harmonic_centres_hz;
    const NotchShape shape{centres_hz[0], tuning.harmonic_notch.bandwidth_hz(), tuning.harmonic_notch.attenuation_db()};

    // A new width or depth needs a full init(), while a centre that has moved alone takes only the
    // update() below.
    if (always || !shape.same_width_and_depth(_harmonic_shape)) {
        _harmonic_notch.init(clock.rate_hz(), shape.centre_hz, shape.bandwidth_hz, shape.attenuation_db);
    } else if (is_equal(shape.centre_hz, _harmonic_shape.centre_hz)) {
        return;
    } else if (centres_hz.size() > 1) {
        _harmonic_notch.update(static_cast<uint8_t>(centres_hz.size()), centres_hz.data());
    } else {
        _harmonic_notch.update(shape.centre_hz);
    }
    _harmonic_shape = shape;
}

AccelChannel::AccelChannel()
{
    _vibration_floor.set_cutoff_frequency(VIBRATION_FLOOR_HZ);
    _vibration_squared.set_cutoff_frequency(VIBRATION_HZ);
}

Vector3f AccelChannel::add_sample(const Vector3f& accel, const ImuSampleClock::Tick& tick)
{
    WithSemaphore lock(_sem);
    if (tick.after_gap) {
        _accumulated = {};
    } else {
        _accumulated.sum += accel * tick.dt_s;
        _accumulated.dt_s += tick.dt_s;
    }

    _filtered = _low_pass.apply(accel);
    if (!_filtered.is_finite()) {
        _low_pass.reset();
    }
    _new_data.store(true, std::memory_order_relaxed);
    return _filtered;
}

void AccelChannel::track_vibration(const Vector3f& accel, float dt_s)
{
    WithSemaphore lock(_sem);
    // Steady gravity passes the 5 Hz low-pass and cancels out, leaving the fast part. Its smoothed
    // square is a mean square: a fast sine of amplitude 2 m/s/s gives about 2, and
    // vibration_levels() returns the root, 1.41.
    const Vector3f shake = accel - _vibration_floor.apply(accel, dt_s);
    _vibration_squared.apply(shake.scaled_by(shake), dt_s);
}

Vector3f AccelChannel::vibration_levels() const
{
    WithSemaphore lock(_sem);
    const Vector3f squared = _vibration_squared.get();
    return Vector3f(safe_sqrt(squared.x), safe_sqrt(squared.y), safe_sqrt(squared.z));
}

bool AccelChannel::publish(int16_t low_pass_hz)
{
    WithSemaphore lock(_sem);
    const bool published = publish_gathered();
    if (low_pass_hz != _low_pass_cutoff_hz) {
        _low_pass.set_cutoff_frequency(clock.rate_hz(), low_pass_hz);
        _low_pass_cutoff_hz = low_pass_hz;
    }
    return published;
}
