/*
 * Finds the gyros and accelerometers, paces the main loop by their data and publishes one
 * corrected reading per sensor each loop. Start-up goes from `init` to the backends, whose `start`
 * claims channels through `register_gyro` and `register_accel`; those also decide whether a stored
 * calibration belongs to the device found. After that, `update` waits for a sample, clears the
 * last publication, lets the backends fill the channels, judges health and picks the primary
 * sensors. The getters, the log writers and the watch for a hull at rest read the same channels,
 * so they belong after `update` in a loop. Checks installed at construction decide which
 * calibration values may be set from outside, and the registration steps apply the same limits to
 * stored ones.
 */
#include "sensors/inertial/imu/imu.h"

#include "accessories/notify/flags.h"
#include "core/board_config/board_config.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/spi_device.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "sensors/inertial/imu/accel_cal.h"
#include "sensors/inertial/imu/accel_calibrator.h"
#include "sensors/inertial/imu/backend.h"
#include "sensors/inertial/imu/drivers/external_ahrs.h"
#include "sensors/inertial/imu/drivers/invensense.h"
#include "sensors/inertial/imu/log_records.h"
#include "sensors/positioning/external_ahrs/external_ahrs.h"

#include <algorithm>
#include <bit>
#include <new>

namespace {

/// Full scale, 16 g and 2000 °/s, just fits 16 bits.
constexpr int16_t ACCEL_RAW_MULTIPLIER = 208;
// 2000 °/s is 34.907 rad/s, and 34.907 * 938 = 32742, just below the int16 limit of 32767; 939
// would already overflow. Likewise 16 g is 156.9 m/s/s, and 156.9 * 208 = 32636.
constexpr int16_t GYRO_RAW_MULTIPLIER = 938;

constexpr Rotation BOARD_IMU_ROTATION = Rotation::ROLL_180_YAW_270;
// At 400 Hz this caps a reported time step at 25 ms, however long the loop really took.
constexpr float MAX_TIME_STEP_LOOPS = 10.0f;
constexpr uint16_t POLL_INTERVAL_US = 100;
constexpr uint32_t STARTUP_TIME_MS = 2000;
constexpr uint8_t FULL_HARMONIC_SET = 0x0F;

/// Hands a channel to a device. Returns whether its stored calibration is that device's; nothing when none is stored.
std::optional<bool> claim_channel(ImuChannel& channel, uint16_t sample_rate_hz, int16_t multiplier, uint32_t device_id)
{
    channel.clock.set_rate_hz(sample_rate_hz);
    channel.oversampling = 1;
    channel.raw_multiplier = multiplier;

    const auto id = static_cast<int32_t>(device_id);
    // Must be settled before the new id is set on the next line, which would make every device
    // match itself.
    const auto same_device = channel.id.load() ? std::optional(channel.id == id) : std::nullopt;
    channel.id.set(id);
    return same_device;
}

// An empty bank counts as unhealthy; `all_of` alone would be true for it.
bool all_healthy(const auto& channels)
{
    return !channels.empty() && std::ranges::all_of(channels, &ImuChannel::healthy);
}

// Run before the backends update, so a sensor that publishes nothing this loop ends up unhealthy
// and without a delta. The last value is left standing, so a getter still returns the older
// reading.
void forget_publication(auto& channels)
{
    for (ImuChannel& channel : channels) {
        channel.healthy = false;
        channel.delta.reset();
    }
}

bool is_unset(const Vector3f& scale)
{
    // Zero and one both mean "no scaling known": zero is the never-calibrated value, and one is
    // what `register_accel` puts in its place.
    const auto zero_or_one = [](float factor) { return is_zero(factor) || is_equal(factor, 1.0f); };
    return zero_or_one(scale.x) && zero_or_one(scale.y) && zero_or_one(scale.z);
}

// For a calibration value that a station, a script or a file would set: taken only while disarmed, lest the attitude
// that a dive holds swing, and only where a calibration could have given it. A zero scale is what an accelerometer
// that was never calibrated has.

bool disarmed()
{
    return !hal.util->get_soft_armed();
}

/// What the gyro calibration learns on a still board is the gyro's zero-rate output. The MPU-6000, the widest of the
/// parts that the driver reads, is made to within 20 °/s of zero (the board's ICM-20602 to within 1 °/s); a gyro that
/// reads more at rest is broken, and an offset beyond it was never measured.
constexpr float MAX_GYRO_OFFSET_RADS = radians(20.0f);

// NaN fails the comparison and so is implausible, as is either infinity.
bool is_plausible_gyro_offset(float offset_rads)
{
    return std::fabs(offset_rads) <= MAX_GYRO_OFFSET_RADS;
}

bool gyro_offset_acceptable(float offset_rads)
{
    return disarmed() && is_plausible_gyro_offset(offset_rads);
}

bool accel_offset_acceptable(float offset_mss)
{
    return disarmed() && AccelCalibrator::is_plausible_offset(offset_mss);
}

// Zero has to pass as well, or a scale could not be put back to its uncalibrated state.
bool accel_scale_acceptable(float scale)
{
    return disarmed() && (is_zero(scale) || AccelCalibrator::is_plausible_scale(scale));
}

/// An IMU lies inside the hull, and the hulls that this autopilot drives are a metre or so across: one lying farther
/// than this from the centre is a mistake, and its lever arm would move the depth that depth hold keeps.
constexpr float MAX_POSITION_M = 2.0f;

bool is_plausible_position(float position_m)
{
    return std::fabs(position_m) <= MAX_POSITION_M;
}

bool position_acceptable(float position_m)
{
    return disarmed() && is_plausible_position(position_m);
}

// Finiteness is tested first because an infinite value would otherwise be clamped to the limit and
// look like a real lever arm. So 3.5 m gives 2 m, while NaN and infinity give 0.
float usable_position(float position_m)
{
    return std::isfinite(position_m) ? constrain_value(position_m, -MAX_POSITION_M, MAX_POSITION_M) : 0.0f;
}

// Parameters are set one element at a time, so the check goes on each axis and not on the vector.
void check_from_outside(const QX_ParamVector3f& vector, QX_Param::ValueCheck check)
{
    for (uint8_t axis = 0; axis < 3; axis++) {
        QX_Param::set_value_check(vector.element(axis), check);
    }
}

// Takes a plain function pointer, so a lambda passed here must capture nothing.
bool each_axis(const Vector3f& vector, bool (*is_plausible)(float))
{
    return is_plausible(vector.x) && is_plausible(vector.y) && is_plausible(vector.z);
}

/// Once, on the console and to the station, as any stored setting that is not used: each element that is given up.
void say_set_aside(const char* name, const Vector3f& stored)
{
    static constexpr char AXES[] = {'X', 'Y', 'Z'};
    const float values[] = {stored.x, stored.y, stored.z};
    for (uint8_t axis = 0; axis < 3; axis++) {
        // An element that is already zero loses nothing and is not mentioned. NaN is not zero, so
        // it is reported.
        if (!is_zero(values[axis])) {
            const double value = values[axis];
            hal.console->printf("%s_%c stored %g set aside, 0 used\n", name, AXES[axis], value);
            send_text(MAV_SEVERITY_WARNING, "%s_%c stored %g set aside, 0 used", name, AXES[axis], value);
        }
    }
}

// Indexed by instance, so each of these tables needs MAX_INSTANCES entries in instance order.
// `say_set_aside` appends the axis: instance 1, axis Y gives INS_GYR2OFFS_Y.
constexpr const char* GYRO_OFFSET_NAMES[] = {"INS_GYROFFS", "INS_GYR2OFFS", "INS_GYR3OFFS"};
constexpr const char* ACCEL_OFFSET_NAMES[] = {"INS_ACCOFFS", "INS_ACC2OFFS", "INS_ACC3OFFS"};
constexpr const char* ACCEL_SCALE_NAMES[] = {"INS_ACCSCAL", "INS_ACC2SCAL", "INS_ACC3SCAL"};
constexpr const char* POSITION_NAMES[] = {"INS_POS1", "INS_POS2", "INS_POS3"};

// A value check receives the value and nothing else, so the instance is baked in as a template
// argument. Without a front end there is nothing to judge against, and the value passes.
template <uint8_t INSTANCE>
bool use_acceptable_for(float use)
{
    const QX_InertialSensor* const ins = QX_InertialSensor::get_singleton();
    return ins == nullptr || ins->use_acceptable(INSTANCE, use);
}

} // namespace

QX_InertialSensor* QX_InertialSensor::_singleton = nullptr;

QX_InertialSensor& QX::ins()
{
    QX_InertialSensor* const existing = QX_InertialSensor::get_singleton();
    // The new object is not stored here: its constructor enters it in `_singleton`, where the next
    // call finds it.
    return existing != nullptr ? *existing : *new QX_InertialSensor;
}

// `_singleton` is set before the checks are installed, because the INS_USE checks reach the object
// through it. The checks go on every channel, present or not, since no sensor has registered yet
// at this point.
QX_InertialSensor::QX_InertialSensor()
{
    if (_singleton != nullptr) {
        QX_HAL::panic("Too many inertial sensors");
    }
    _singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
    QX_AccelCal::register_client(this);
    for (const GyroChannel& gyro : _gyros.channels) {
        check_from_outside(gyro.offsets, gyro_offset_acceptable);
        QX_Param::set_value_check(gyro.calibration_temperature_c, TCal::is_acceptable_calibration_temperature);
    }
    // Written out one by one because the template argument must be a constant; a larger
    // MAX_INSTANCES needs a line more for each instance.
    QX_Param::set_value_check(_use[0], use_acceptable_for<0>);
    QX_Param::set_value_check(_use[1], use_acceptable_for<1>);
    QX_Param::set_value_check(_use[2], use_acceptable_for<2>);
    // Where an IMU lies moves the depth and the position that the estimate gives, at once.
    for (const QX_ParamVector3f& position : _position_m) {
        check_from_outside(position, position_acceptable);
    }
    for (const AccelChannel& accel : _accels.channels) {
        check_from_outside(accel.offsets, accel_offset_acceptable);
        QX_Param::set_value_check(accel.calibration_temperature_c, TCal::is_acceptable_calibration_temperature);
        check_from_outside(accel.scale, accel_scale_acceptable);
    }
}

// A stored position beyond any vehicle's, from before such values were refused, is used only as far as one reaches.
Vector3f QX_InertialSensor::get_imu_pos_offset(uint8_t instance) const
{
    const Vector3f position_m = _position_m[instance];
    return {usable_position(position_m.x), usable_position(position_m.y), usable_position(position_m.z)};
}

// The rate must not be zero, since the sample period is an integer division by it. At 400 Hz the
// period is 2.5 ms, the longest time step 25 ms and the sample period 2500 µs. The sensors have to
// be registered before the gyro calibration and the notches, which work on the channels that are
// present.
void QX_InertialSensor::init(uint16_t loop_rate_hz)
{
    _loop_rate_hz = loop_rate_hz;
    _loop_period_s = 1.0f / loop_rate_hz;
    _max_time_step_s = MAX_TIME_STEP_LOOPS * _loop_period_s;

    // Sensors that are already registered are not started again, so a second call sets only the
    // rate, the schedule and the filters anew.
    if (_gyros.count == 0 && _accels.count == 0) {
        start_backends();
    }
    forget_implausible_positions();
    // After a watchdog reset the stored offsets stay in force, and start-up is not held up by a
    // calibration that blocks.
    if (!hal.util->was_watchdog_reset() && _calibrate_gyros_at_start != 0) {
        init_gyro();
    }

    _sample_period_us = 1'000'000 / loop_rate_hz;
    // Cleared after the gyro calibration, which can block for many seconds: a zero time step
    // together with a zero due time is what `sleep_until_due` takes for the first loop, so that
    // wait is not counted as one.
    _delta_time_s = 0.0f;
    _last_sample_us = 0;
    _next_sample_us = 0;
    _have_sample = false;

    _batch_sampler.init();
    start_harmonic_notches();
    // Remembers that learning was under way, so its end can be announced once.
    _learning_temperature = temperature_cal_running();
}

/// A position stored before such values were refused is not used: the estimate would move the depth with it.
void QX_InertialSensor::forget_implausible_positions()
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        // One implausible axis gives up all three. The report comes before the reset because it
        // reads the stored values.
        if (!each_axis(_position_m[i], is_plausible_position)) {
            say_set_aside(POSITION_NAMES[i], _position_m[i]);
            _position_m[i].set({});
        }
    }
}

void QX_InertialSensor::start_backends()
{
    detect_backends();
    // The backends register their gyros and accelerometers while they start, so the counts mean
    // nothing before this loop has ended.
    for (QX_InertialSensor_Backend* backend : backends()) {
        backend->start();
    }
    if (_gyros.count == 0 || _accels.count == 0) {
        QX_HAL::panic("INS needs at least 1 gyro and 1 accel");
    }

    // An id left over from a sensor that is gone would make `gyro_calibrated_ok_all` and
    // `accel_calibrated_ok_all` fail. For an accelerometer the offsets and scale are left alone,
    // and they still count against it there.
    for (GyroChannel& gyro : _gyros.absent()) {
        gyro.id.set(0);
    }
    for (AccelChannel& accel : _accels.absent()) {
        accel.id.set(0);
    }
}

/// Each place that is probed takes the next bit of INS_ENABLE_MASK.
void QX_InertialSensor::detect_backends()
{
    // `exchange` returns the old flag and raises it in one step, so probing happens once even if
    // the sensors are started again.
    if (std::exchange(_backends_detected, true)) {
        return;
    }

    // The board's own IMU moves by one bit when an external unit is configured. With a mask of 1
    // and no unit, the ICM-20602 is probed; with the same mask and a unit, the external one is
    // taken and the board's is not. The external backend is added first, so it also starts and
    // claims its instances first.
    const QX_ExternalAHRS* unit = QX_ExternalAHRS::get_singleton();
    const bool has_external_unit = unit != nullptr && unit->get_port() >= 0;
    if (has_external_unit && _enable_mask.bit(0)) {
        // A failed allocation gives null, which `add_backend` ignores, so start-up goes on with
        // whatever else is found.
        add_backend(new (std::nothrow) QX_InertialSensor_ExternalAHRS(*this, unit->get_port(), unit->get_rate()));
    }
    if (_enable_mask.bit(has_external_unit ? 1 : 0)) {
        add_backend(QX_InertialSensor_Invensense::probe(*this, hal.spi->get_device("icm20602"), BOARD_IMU_ROTATION));
    }

    // Backends handed to `add_backend` before `init` count here too.
    if (backends().empty()) {
        QX_BoardConfig::config_error("INS: unable to initialise driver");
    }
}

void QX_InertialSensor::add_backend(QX_InertialSensor_Backend* backend)
{
    if (backend == nullptr) {
        return;
    }
    const auto count = static_cast<uint8_t>(backends().size());
    if (count == MAX_BACKENDS) {
        QX_HAL::panic("Too many INS backends");
    }
    // The entry is written first and the count raised afterwards with release order, which pairs
    // with the acquire in `backends`: a thread that sees the new count also sees the pointer. The
    // count is read and stored in two steps, so only one thread at a time may add.
    _backends[count] = backend;
    _backend_count.store(count + 1, std::memory_order_release);
}

// The span covers the entries finished at the time of the call. Entries are appended and not
// moved, so it stays valid while the list grows.
std::span<QX_InertialSensor_Backend* const> QX_InertialSensor::backends() const
{
    return std::span(_backends).first(_backend_count.load(std::memory_order_acquire));
}

bool QX_InertialSensor::register_gyro(uint8_t& instance, uint16_t raw_sample_rate_hz, uint32_t id)
{
    if (_gyros.count == MAX_INSTANCES) {
        send_text(MAV_SEVERITY_WARNING, "Failed to register gyro id %u", static_cast<unsigned>(id));
        return false;
    }
    // The instance is the count before it is raised, so the first sensor to register gets 0 and
    // the numbering follows the order of registration.
    instance = _gyros.count++;
    GyroChannel& gyro = _gyros.channels[instance];
    // The stored id gives three cases: the same device keeps its calibration, another device makes
    // it invalid, and no stored id at all passes as calibrated. `register_accel` treats that last
    // case the other way.
    gyro.calibration_ok = claim_channel(gyro, raw_sample_rate_hz, GYRO_RAW_MULTIPLIER, id).value_or(true);
    // Offsets that no calibration gives, stored before they were refused, would take the attitude with them: they are
    // not used, and the arming checks ask for a calibration.
    if (!each_axis(gyro.offsets, is_plausible_gyro_offset)) {
        say_set_aside(GYRO_OFFSET_NAMES[instance], gyro.offsets);
        gyro.offsets.set({});
        gyro.calibration_ok = false;
    }
    return true;
}

bool QX_InertialSensor::register_accel(uint8_t& instance, uint16_t raw_sample_rate_hz, uint32_t id)
{
    if (_accels.count == MAX_INSTANCES) {
        send_text(MAV_SEVERITY_WARNING, "Failed to register accel id %u", static_cast<unsigned>(id));
        return false;
    }
    instance = _accels.count++;
    AccelChannel& accel = _accels.channels[instance];
    // With no stored id the calibration is not confirmed, so a new accelerometer has to be
    // calibrated before `accel_calibrated_ok_all` holds.
    accel.id_confirmed = claim_channel(accel, raw_sample_rate_hz, ACCEL_RAW_MULTIPLIER, id).value_or(false);
    // Likewise for an accelerometer.
    const auto plausible_scale = [](float scale) {
        return is_zero(scale) || AccelCalibrator::is_plausible_scale(scale);
    };
    // A single bad element, in the offsets or the scale, drops both vectors, so that no half of a
    // calibration stays in use.
    if (!each_axis(accel.offsets, AccelCalibrator::is_plausible_offset) || !each_axis(accel.scale, plausible_scale)) {
        say_set_aside(ACCEL_OFFSET_NAMES[instance], accel.offsets);
        say_set_aside(ACCEL_SCALE_NAMES[instance], accel.scale);
        accel.offsets.set({});
        accel.scale.set({});
        accel.id_confirmed = false;
    }
    // Comes after the block above because a scale set aside there is zero as well. From here on
    // the scale no longer shows that a present accelerometer is uncalibrated; the unconfirmed id
    // or the zero offsets do.
    if (accel.scale.get().is_zero()) {
        accel.scale.set({1.0f, 1.0f, 1.0f});
    }
    return true;
}

void QX_InertialSensor::start_harmonic_notches()
{
    using Option = HarmonicNotchFilterParams::Option;
    // The centres start at the configured frequency, with the other entries zeroed. This must
    // precede the loop below, since `gyro_tuning` hands these centres to each gyro.
    _notch_centres_hz = {_harmonic_notch.center_freq_hz()};
    _num_notch_centres = 1;

    const uint8_t harmonics =
        _harmonic_notch.has_option(Option::FULL_HARMONIC_SET) ? FULL_HARMONIC_SET : _harmonic_notch.harmonics();
    for (GyroChannel& gyro : _gyros.present()) {
        gyro.start_harmonic_notch(harmonics, _harmonic_notch.has_option(Option::DOUBLE_NOTCH), gyro_tuning());
    }
}

void QX_InertialSensor::update_harmonic_notch_frequencies_hz(std::span<const float> centres_hz)
{
    if (centres_hz.empty()) {
        return;
    }
    // The limit is applied before the cast to 8 bits; a list of 256 would otherwise become a count
    // of 0. Six centres keep the first four, and two leave the last two entries at zero.
    _num_notch_centres = static_cast<uint8_t>(std::min<size_t>(centres_hz.size(), MAX_NOTCH_FREQUENCIES));
    for (uint8_t i = 0; i < MAX_NOTCH_FREQUENCIES; i++) {
        _notch_centres_hz[i] = i < _num_notch_centres ? centres_hz[i] : 0.0f;
    }
}

// The centres are passed as a view cut to those in use, so the zeros that fill the rest of the
// array are left out.
GyroChannel::Tuning QX_InertialSensor::gyro_tuning() const
{
    return {_gyro_filter_hz, _notch, _harmonic_notch, std::span(_notch_centres_hz).first(_num_notch_centres)};
}

// `update` clears the pending flag. Until then further calls return at once, so a caller may wait
// here and then call `update` without losing a loop.
void QX_InertialSensor::wait_for_sample()
{
    if (_have_sample) {
        return;
    }
    sleep_until_due();
    poll_for_samples();

    const uint32_t now_us = QX_HAL::micros();
    // Unsigned subtraction stays right when the 32-bit microsecond clock wraps, about every 71
    // minutes: from 4294967000 to 2204 gives 2500 µs. The stored step is the raw one;
    // `get_delta_time` applies the limit.
    _delta_time_s = static_cast<float>(now_us - _last_sample_us) * 1.0e-6f;
    _last_sample_us = now_us;
    _have_sample = true;
}

/// Keeps to a fixed schedule, so that a slightly late loop is made up for by the next. After a real overrun the
/// schedule starts afresh, which is better than a burst of short loops.
void QX_InertialSensor::sleep_until_due()
{
    const uint32_t now_us = QX_HAL::micros();
    // Of these two unsigned differences one is the real distance and the other wraps to a huge
    // number. Due in 1000 µs, early is 1000 and late is 4294966296. The early test therefore has
    // to come first below, or every early loop would pass for an overrun.
    const uint32_t early_us = _next_sample_us - now_us;
    const uint32_t late_us = now_us - _next_sample_us;

    // A due time of zero can also come about when the clock wraps, so the time step must be zero
    // as well. The last sample is then placed one period back, which gives the first loop a normal
    // time step.
    const bool first_loop = _next_sample_us == 0 && _delta_time_s <= 0.0f;
    if (first_loop) {
        _last_sample_us = now_us - _sample_period_us;
        _next_sample_us = now_us;
    } else if (early_us <= _sample_period_us) {
        // Saturates because the delay takes 16 bits: at 10 Hz a wait of 100000 µs becomes 65535,
        // where a plain cast would leave 34464.
        hal.scheduler->delay_microseconds_boost(saturate_cast<uint16_t>(early_us));
    } else if (late_us >= _sample_period_us / 8) {
        // At 400 Hz the tolerance is 2500 / 8 = 312 µs. A loop 200 µs late keeps the schedule, and
        // the next one has only 2300 µs to its due time; one 400 µs late starts the schedule again
        // from now.
        _next_sample_us = now_us;
    }
    _next_sample_us += _sample_period_us;
}

void QX_InertialSensor::poll_for_samples()
{
    // At 400 Hz this is 2500 / 300 = 8 polls, so patience ends after about 0.8 ms of waiting past
    // the due time. The loop has no other way out than samples arriving.
    const uint32_t polls_in_third_of_loop = saturate_cast<uint32_t>(_loop_period_s * 1.0e6f) / (3 * POLL_INTERVAL_US);
    for (uint32_t polls = 0; !samples_arrived(polls >= polls_in_third_of_loop); polls++) {
        hal.scheduler->delay_microseconds(POLL_INTERVAL_US);
    }
}

/// Out of patience, one gyro and one accelerometer will do, and the silent ones are not waited for again until they
/// deliver.
bool QX_InertialSensor::samples_arrived(bool out_of_patience)
{
    // Done on every poll, before the channels are looked at, so that data a backend gathers here
    // counts at once.
    for (QX_InertialSensor_Backend* backend : backends()) {
        backend->accumulate();
    }
    const uint8_t gyros = note_arrivals(_gyros);
    const uint8_t accels = note_arrivals(_accels);
    // Holds even when patience has run out: a loop without any gyro or without any accelerometer
    // is not let through.
    if (gyros == 0 || accels == 0) {
        return false;
    }
    // Cutting the masks to what has arrived makes the test below pass. A sensor dropped here is
    // put back by `note_arrivals` with its next sample.
    if (out_of_patience) {
        _gyros.wait_mask &= gyros;
        _accels.wait_mask &= accels;
    }
    return (_gyros.wait_mask & ~gyros) == 0 && (_accels.wait_mask & ~accels) == 0;
}

/// Returns the mask of the instances that have new data. From now on, those that are in use are waited for.
template <typename Channel>
uint8_t QX_InertialSensor::note_arrivals(Bank<Channel>& bank)
{
    uint8_t arrived = 0;
    for (uint8_t i = 0; i < bank.count; i++) {
        if (bank.channels[i].has_new_data()) {
            const auto bit = static_cast<uint8_t>(1U << i);
            arrived |= bit;
            // A sensor enters the mask with its first delivery, so one that has been silent since
            // start-up holds nobody up. One that INS_USE excludes is taken out but still reported
            // as arrived.
            bank.wait_mask = allowed(i) ? bank.wait_mask | bit : bank.wait_mask & ~bit;
        }
    }
    return arrived;
}

// The order matters: old publications are cleared before the backends write new ones, and health
// is judged once all have written. The pending flag is dropped after publishing, so that the next
// wait sleeps again. Arming is watched here because `update` runs every loop, even when
// `acal_update` is not called.
void QX_InertialSensor::update()
{
    wait_for_sample();

    forget_publication(_gyros.channels);
    forget_publication(_accels.channels);
    for (QX_InertialSensor_Backend* backend : backends()) {
        backend->update();
    }
    judge_health(_gyros);
    judge_health(_accels);
    time_startup();

    _last_update_us = QX_HAL::micros();
    _have_sample = false;

    announce_end_of_temperature_learning();
    cancel_accel_cal_if_armed();
    watch_for_rest();
}

/// Only a disarmed hull is left to itself; a driven one may turn steadily on purpose.
void QX_InertialSensor::watch_for_rest()
{
    // While a calibration runs, samples may stay uncorrected, so adding the corrections back below
    // would falsify the record.
    if (hal.util->get_soft_armed() || calibrating()) {
        _rest_watch.interrupt();
        return;
    }
    const Mounting board = _board.get();
    std::array<Vector3f, MAX_INSTANCES> rates{};
    for (uint8_t i = 0; i < _gyros.count; i++) {
        const GyroChannel& gyro = _gyros.channels[i];
        // Undoes the published correction: the rate is turned back out of the body frame, then the
        // offset and temperature terms are added again. What is kept does not depend on the
        // offsets, so `resting_rate_rads` can apply whichever are in force when it is asked.
        rates[i] = board.from_body(gyro.value) + gyro.offsets.get() + gyro_temperature_correction(i);
    }
    std::array<Vector3f, MAX_INSTANCES> accels{};
    for (uint8_t i = 0; i < _accels.count; i++) {
        const AccelChannel& accel = _accels.channels[i];
        const Vector3f scale = accel.scale_in_force();
        const Vector3f scaled = board.from_body(accel.value);
        // The scale was applied last and so is removed first. With a scale of 0.98, an offset of
        // 0.2 and no temperature term, a published 9.8 becomes 9.8 / 0.98 + 0.2 = 10.2;
        // `resting_accel_mss` goes back by (10.2 - 0.2) * 0.98 = 9.8.
        accels[i] = Vector3f(scaled.x / scale.x, scaled.y / scale.y, scaled.z / scale.z) + accel.offsets.get() +
                    accel_temperature_correction(i);
    }
    _rest_watch.add(std::span(rates).first(_gyros.count), std::span(accels).first(_accels.count), get_accel(0),
                    QX_HAL::millis());
}

Vector3f QX_InertialSensor::gyro_temperature_correction(uint8_t instance) const
{
    return _tcal[instance].gyro_correction(get_temperature(instance),
                                           _gyros.channels[instance].calibration_temperature_c);
}

Vector3f QX_InertialSensor::accel_temperature_correction(uint8_t instance) const
{
    return _tcal[instance].accel_correction(get_temperature(instance),
                                            _accels.channels[instance].calibration_temperature_c);
}

namespace {

/// The values bit for bit, then the temperature correction's settings.
template <size_t N>
void fingerprint(std::initializer_list<float> values, const ImuTemperatureCal::Settings& settings,
                 std::array<uint32_t, N>& into)
{
    // Bits are compared instead of floats, so a NaN equals itself and 0 differs from -0. The array
    // must have room for the values and the settings together; its sizes in `Calibration`, 4 and 7
    // plus the settings, follow the two calls below.
    std::ranges::transform(values, into.begin(), [](float value) { return std::bit_cast<uint32_t>(value); });
    std::ranges::copy(settings, into.begin() + values.size());
}

} // namespace

QX_InertialSensor::Calibration QX_InertialSensor::calibration(uint8_t instance) const
{
    const GyroChannel& gyro = _gyros.channels[instance];
    const AccelChannel& accel = _accels.channels[instance];
    const Vector3f gyro_offsets = gyro.offsets.get();
    const Vector3f accel_offsets = accel.offsets.get();
    // The stored scale is taken here, not `scale_in_force`, which the published samples are undone
    // with.
    const Vector3f scale = accel.scale.get();
    Calibration calibration;
    fingerprint({gyro_offsets.x, gyro_offsets.y, gyro_offsets.z, gyro.calibration_temperature_c},
                _tcal[instance].settings(ImuSensorType::GYRO), calibration.gyro);
    fingerprint(
        {accel_offsets.x, accel_offsets.y, accel_offsets.z, scale.x, scale.y, scale.z, accel.calibration_temperature_c},
        _tcal[instance].settings(ImuSensorType::ACCEL), calibration.accel);
    return calibration;
}

std::optional<Vector3f> QX_InertialSensor::resting_rate_rads(uint8_t instance) const
{
    if (instance >= _gyros.count) {
        return std::nullopt;
    }
    // Built from the present offsets, so a calibration saved after the hull was last at rest
    // changes the answer without a new rest.
    const Vector3f correction = _gyros.channels[instance].offsets.get() + gyro_temperature_correction(instance);
    const auto rate = _rest_watch.resting_rate_rads(instance, correction);
    return rate ? std::optional(_board.get().to_body(*rate)) : std::nullopt;
}

std::optional<Vector3f> QX_InertialSensor::resting_accel_mss(uint8_t instance) const
{
    const auto uncorrected = instance < _accels.count ? _rest_watch.resting_accel_mss(instance) : std::nullopt;
    if (!uncorrected) {
        return std::nullopt;
    }
    const AccelChannel& accel = _accels.channels[instance];
    // The inverse of the steps in `watch_for_rest`, in reverse order: temperature and offset come
    // off first, then the scale is applied, then the result is turned into the body frame.
    const Vector3f corrected =
        (*uncorrected - accel_temperature_correction(instance) - accel.offsets.get()).scaled_by(accel.scale_in_force());
    return _board.get().to_body(corrected);
}

/// A sensor that has had errors since start-up is set aside, but only while a clean one can take over.
template <typename Channel>
void QX_InertialSensor::judge_health(Bank<Channel>& bank)
{
    std::array<bool, MAX_INSTANCES> clean{};
    for (uint8_t i = 0; i < bank.count; i++) {
        ImuChannel& channel = bank.channels[i];
        const uint32_t errors = channel.error_count.load(std::memory_order_relaxed);
        // During start-up the baseline follows the count. Later it moves only downwards, when a
        // count has dropped. With 3 errors at the end of start-up, a fourth makes the sensor
        // unclean for good, unless the count falls again.
        if (!_startup_over || channel.startup_error_count > errors) {
            channel.startup_error_count = errors;
        }
        clean[i] = channel.healthy && errors <= channel.startup_error_count;
    }
    // When no sensor is clean, the flags stay as the backends left them, so errors alone do not
    // take away the last one.
    if (std::ranges::count(clean, true) > 0) {
        for (uint8_t i = 0; i < bank.count; i++) {
            bank.channels[i].healthy = clean[i];
        }
    }

    // The lowest healthy and allowed instance becomes primary. If there is none, the previous
    // primary stays, and the getters go on returning its last value.
    for (uint8_t i = 0; i < bank.count; i++) {
        if (bank.healthy(i) && allowed(i)) {
            bank.primary = i;
            return;
        }
    }
}

void QX_InertialSensor::time_startup()
{
    const uint32_t now_ms = QX_HAL::millis();
    if (!_first_update_ms) {
        _first_update_ms = now_ms;
    } else if (now_ms - *_first_update_ms > STARTUP_TIME_MS) {
        // Set after health has been judged in the same `update`, so errors start to count from the
        // following loop. It is not cleared again.
        _startup_over = true;
    }
}

void QX_InertialSensor::announce_end_of_temperature_learning()
{
    // The flag set in `init` makes this happen once, in the first loop after the last IMU stops
    // learning.
    if (!_learning_temperature || temperature_cal_running()) {
        return;
    }
    _learning_temperature = false;
    QX_Notify::flags.temperature_calibrating = false;
    QX_Notify::events.set(NotifyEvent::temp_cal_saved);
    send_text(MAV_SEVERITY_WARNING, "TCAL finished all IMUs");
}

bool QX_InertialSensor::get_delta_angle(uint8_t instance, Vector3f& delta_angle, float& dt_s) const
{
    const GyroChannel& gyro = _gyros.channels[instance];
    const bool valid = get_delta(gyro, delta_angle, dt_s);
    // Callers may divide by the span, so an empty one is replaced by the measured loop time.
    // Unlike a change of velocity, a rotation gathered over a longer span is passed on whole.
    if (dt_s <= 0.0f) {
        dt_s = get_delta_time();
    }
    return valid;
}

bool QX_InertialSensor::get_delta_velocity(uint8_t instance, Vector3f& delta_velocity, float& dt_s) const
{
    const AccelChannel& accel = _accels.channels[instance];
    const bool valid = get_delta(accel, delta_velocity, dt_s);
    // Gathered over longer than the span given, as while a calibration holds the main loop, the whole change would
    // pass for a hard acceleration, and gravity for a climb: the mean over the span given is given instead.
    if (valid && accel.delta && accel.delta->dt_s > dt_s) {
        // At 400 Hz the span is cut to 0.025 s. One second of gravity gathers 9.81 m/s, and 9.81 *
        // 0.025 / 1 = 0.245 m/s is handed out.
        delta_velocity *= dt_s / accel.delta->dt_s;
    }
    return valid;
}

// A sum gathered by the backend is preferred, and counts even when `judge_health` has set the
// sensor aside. Without one, a healthy sensor's filtered value times the loop time stands in;
// failing that, only the span is written.
bool QX_InertialSensor::get_delta(const ImuChannel& channel, Vector3f& delta, float& dt_s) const
{
    if (channel.delta) {
        dt_s = limit_time_step(channel.delta->dt_s);
        delta = channel.delta->sum;
        return true;
    }
    dt_s = get_delta_time();
    if (channel.healthy) {
        delta = channel.value * dt_s;
    }
    return channel.healthy;
}

std::optional<float> QX_InertialSensor::measured_temperature(uint8_t instance) const
{
    // The known bit is read first and with acquire order, so a temperature stored before its bit
    // was released is visible to the read below.
    if ((_temperature_known_mask.load(std::memory_order_acquire) >> instance & 1U) == 0) {
        return std::nullopt;
    }
    return _temperature_c[instance].load(std::memory_order_relaxed);
}

void QX_InertialSensor::calc_vibration_and_clipping(uint8_t instance, const Vector3f& accel, float dt_s)
{
    if (instance >= backends().size()) {
        return;
    }
    AccelChannel& channel = _accels.channels[instance];
    if (backends()[instance]->is_clipped(accel)) {
        // Relaxed order is enough: the count stands alone, and no other data is read on the
        // strength of it.
        channel.clip_count.fetch_add(1, std::memory_order_relaxed);
    }
    channel.track_vibration(accel, dt_s);
}

Vector3f QX_InertialSensor::get_vibration_levels(uint8_t instance) const
{
    return instance < MAX_INSTANCES ? _accels.channels[instance].vibration_levels() : Vector3f{};
}

uint32_t QX_InertialSensor::get_accel_clip_count(uint8_t instance) const
{
    return instance < _accels.count ? _accels.channels[instance].clip_count.load(std::memory_order_relaxed) : 0;
}

bool QX_InertialSensor::get_gyro_health_all() const
{
    return all_healthy(_gyros.present());
}

bool QX_InertialSensor::get_accel_health_all() const
{
    return all_healthy(_accels.present());
}

bool QX_InertialSensor::gyro_calibrated_ok_all() const
{
    // The count is tested because `all_of` holds for an empty bank. A leftover id in an absent
    // channel means that a sensor the vehicle once had is missing.
    return _gyros.count > 0 && std::ranges::all_of(_gyros.present(), &GyroChannel::calibration_ok) &&
           std::ranges::all_of(_gyros.absent(), [](const GyroChannel& gyro) { return gyro.id == 0; });
}

bool QX_InertialSensor::accel_calibrated_ok_all() const
{
    // Offsets of exactly zero on all three axes are taken to mean that the accelerometer was never
    // calibrated.
    const auto calibrated = [](const AccelChannel& accel) {
        return accel.id_confirmed && !accel.offsets.get().is_zero() && !accel.scale.get().is_zero();
    };
    const auto blank = [](const AccelChannel& accel) {
        return accel.id == 0 && accel.offsets.get().is_zero() && is_unset(accel.scale);
    };
    return std::ranges::all_of(_accels.present(), calibrated) && std::ranges::all_of(_accels.absent(), blank);
}

bool QX_InertialSensor::temperature_cal_running() const
{
    return std::ranges::any_of(_tcal, &TCal::learning);
}

bool QX_InertialSensor::allowed(uint8_t instance) const
{
    if (instance >= MAX_INSTANCES) {
        return false;
    }
    // INS_USE values of absent IMUs do not count. With two present and the values 0, 0, 1, no
    // present one is chosen, so all are allowed.
    const uint8_t present = std::min<uint8_t>(std::max(_gyros.count, _accels.count), MAX_INSTANCES);
    return _use[instance] != 0 ||
           std::none_of(_use.begin(), _use.begin() + present, [](const QX_ParamInt8& use) { return use != 0; });
}

bool QX_InertialSensor::use_acceptable(uint8_t instance, float use) const
{
    const uint8_t present = std::min<uint8_t>(std::max(_gyros.count, _accels.count), MAX_INSTANCES);
    // Switching an IMU on, or changing one that is absent, cannot leave the vehicle without any.
    // With two present and the values 1, 0, clearing the first is refused; with 1, 1 it is
    // accepted.
    if (use != 0 || instance >= present) {
        return true;
    }
    for (uint8_t other = 0; other < present; other++) {
        if (other != instance && _use[other] != 0) {
            return true;
        }
    }
    return false;
}

void QX_InertialSensor::kill_imu(uint8_t instance, bool kill)
{
    if (instance >= MAX_INSTANCES) {
        return;
    }
    const auto bit = static_cast<uint8_t>(1U << instance);
    if (!kill) {
        _kill_mask &= static_cast<uint8_t>(~bit);
        return;
    }
    // The other IMU must have both a usable gyro and a usable accelerometer; two halves from
    // different IMUs do not count. When none qualifies, the request is dropped without a message.
    for (uint8_t other = 0; other < MAX_INSTANCES; other++) {
        if (other != instance && !is_killed(other) && use_gyro(other) && use_accel(other)) {
            _kill_mask |= bit;
            return;
        }
    }
}

void QX_InertialSensor::set_board_orientation(Rotation orientation, const Matrix3f* custom_matrix)
{
    _board.set(Mounting(orientation, custom_matrix));
}

void QX_InertialSensor::handle_external(const ExternalAHRS::ins_data_message_t& message)
{
    // May run on another thread while the list grows: `backends` hands out finished entries only.
    for (QX_InertialSensor_Backend* backend : backends()) {
        backend->handle_external(message);
    }
}

bool QX_InertialSensor::get_output_banner(uint8_t index, char* text, uint8_t size) const
{
    return index < backends().size() && backends()[index]->get_output_banner(text, size);
}

void QX_InertialSensor::Write_IMU() const
{
    const uint64_t now_us = QX_HAL::micros64();
    // Runs to the larger count, so an IMU with just one kind of sensor is logged too, its missing
    // half marked unhealthy. All records of one call share a time stamp, which lets them be
    // matched.
    for (uint8_t i = 0; i < std::max(_gyros.count, _accels.count); i++) {
        const GyroChannel& gyro = _gyros.channels[i];
        const AccelChannel& accel = _accels.channels[i];
        log_write(ImuRecord{
            .time_us = now_us,
            .instance = i,
            .gyro_x = gyro.value.x,
            .gyro_y = gyro.value.y,
            .gyro_z = gyro.value.z,
            .accel_x = accel.value.x,
            .accel_y = accel.value.y,
            .accel_z = accel.value.z,
            .gyro_errors = gyro.error_count,
            .accel_errors = accel.error_count,
            .temperature_c = get_temperature(i),
            .gyro_healthy = get_gyro_health(i),
            .accel_healthy = get_accel_health(i),
            .gyro_rate_hz = saturate_cast<uint16_t>(gyro.sensor_rate_hz()),
            .accel_rate_hz = saturate_cast<uint16_t>(accel.sensor_rate_hz()),
        });
    }
}

void QX_InertialSensor::Write_Vibration() const
{
    const uint64_t now_us = QX_HAL::micros64();
    for (uint8_t i = 0; i < _accels.count; i++) {
        // An accelerometer that is unhealthy or not allowed leaves a gap in the log, not a row of
        // stale levels.
        if (use_accel(i)) {
            const Vector3f levels = get_vibration_levels(i);
            log_write(VibrationRecord{now_us, i, levels.x, levels.y, levels.z, get_accel_clip_count(i)});
        }
    }
}
