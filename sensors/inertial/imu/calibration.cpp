/*
 * Measures the offsets of gyros and accelerometers on a resting vehicle, takes over the results of
 * the multi-position accelerometer calibration, and derives trim angles. The blocking offset
 * searches call `update` themselves, set a flag that makes the backends pass samples uncorrected,
 * and average until successive averages agree. `calibrating` keeps them from starting during each
 * other or during a multi-position run. That run needs `acal_init` first and advances through
 * `acal_update`; its results are saved per accelerometer, and a trim computed from its first
 * position waits until `get_new_trim` collects it.
 */
#include "sensors/inertial/imu/imu.h"

#include "accessories/notify/flags.h"
#include "core/math/quaternion.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "sensors/inertial/imu/accel_cal.h"
#include "sensors/inertial/imu/rest_watch.h"

#include <algorithm>
#include <new>

namespace {

using ImuRest::MAX_GYRO_DIFFERENCE_DPS;
using ImuRest::READING_INTERVAL_MS;
using ImuRest::READINGS_PER_AVERAGE;
constexpr uint8_t SETTLING_READINGS = 5;

// Rounds spoilt by movement count as well, so the search ends even on a vehicle that never rests.
constexpr uint8_t MAX_GYRO_AVERAGES = 121;
constexpr uint32_t GYRO_AVERAGE_DELAY_MS = 1000;

constexpr uint8_t MAX_ACCEL_AVERAGES = 41;
constexpr float MAX_ACCEL_DIFFERENCE_MSS = 0.05f;
constexpr uint32_t ACCEL_FLUSH_TIME_MS = 500;
constexpr uint32_t ACCEL_CALIBRATION_DELAY_MS = 20'000;

constexpr int TRIM_SETTLING_TIME_MS = 100;
constexpr int TRIM_AVERAGING_TIME_MS = 400;
constexpr float MAX_TRIM_RAD = radians(10.0f);

/// The reading of a resting sensor is believed once two averages in a row agree.
class RestingValue {
public:
    const std::optional<Vector3f>& value() const { return _value; }

    /// Takes the mean of two averages that agree. If several pairs do while other sensors catch up, the smallest wins.
    void offer(const Vector3f& mean)
    {
        if (!_value || mean.length() < _value->length()) {
            _value = mean;
        }
    }

private:
    std::optional<Vector3f> _value;
};

/// Also keeps the closest pair of averages, as the best guess for a gyro that never settles.
class GyroOffsetSearch : public RestingValue {
public:
    void add(const Vector3f& average)
    {
        const float difference = (_last_average - average).length();
        const Vector3f mean = (average + _last_average) * 0.5f;
        // The first average has no partner, so its distance from zero becomes the difference to
        // beat. If 0.030, 0.050 and 0.045 rad/s come in on one axis and no pair agrees, the
        // differences are 0.030, 0.020 and 0.005, and the guess goes from 0.030 to 0.040 to
        // 0.0475.
        if (_best_difference < 0.0f) {
            _best_difference = difference;
            _best_guess = average;
        } else if (ImuRest::averages_agree(_last_average, average)) {
            offer(mean);
        } else if (difference < _best_difference) {
            _best_difference = difference;
            _best_guess = mean;
        }
        _last_average = average;
    }

    const Vector3f& best_guess() const { return _best_guess; }
    float best_difference_dps() const { return degrees(_best_difference); }

private:
    Vector3f _last_average{};
    Vector3f _best_guess{};
    float _best_difference = -1.0f; ///< rad/s; negative before the first average.
};

class RestingAccelSearch : public RestingValue {
public:
    void add(const Vector3f& average)
    {
        if (_last_average && (*_last_average - average).length() < MAX_ACCEL_DIFFERENCE_MSS) {
            // The mean takes the place of the last average, so the next one is compared with what
            // has settled so far. Averages of 9.80, 9.82 and 9.84 give means of 9.81 and 9.825, of
            // which the smaller is kept. A disagreeing average starts afresh but does not discard
            // a value already found.
            _last_average = (average + *_last_average) * 0.5f;
            offer(*_last_average);
        } else {
            _last_average = average;
        }
    }

private:
    std::optional<Vector3f> _last_average;
};

bool all_found(const auto& searches, uint8_t count)
{
    // Only the first `count` slots are looked at, since the others never get a value.
    return std::all_of(searches.begin(), searches.begin() + count,
                       [](const RestingValue& search) { return search.value().has_value(); });
}

/// While it lives, the sensors read in the board's own frame, which is where their offsets apply.
class BoardFrame {
public:
    explicit BoardFrame(SharedMounting& board) : _board(board), _saved(board.get()) { board.set({}); }
    // Restoring here covers the early return of `measure_resting_accels` too.
    ~BoardFrame() { _board.set(_saved); }

private:
    SharedMounting& _board;
    const Mounting _saved;
};

void erase_calibration(ImuChannel& channel)
{
    channel.id.set_and_save(0);
    channel.offsets.set_and_save({});
    channel.calibration_temperature_c.set_and_save_ifchanged(ImuChannel::NO_TEMPERATURE_C);
}

} // namespace

bool QX_InertialSensor::calibrating() const
{
    return _calibrating_gyro || calibrating_accels();
}

bool QX_InertialSensor::calibrating_accels() const
{
    const QX_AccelCal* acal = get_acal();
    // The backends ask this for each accelerometer sample and skip the correction while it is
    // true. The pointer is null before `acal_init`.
    return _calibrating_accel || (acal != nullptr && acal->running());
}

void QX_InertialSensor::let_filters_settle()
{
    // The callers have already set the flag and the board's frame, so these updates flush samples
    // that were still corrected or in the body's frame.
    for (uint8_t i = 0; i < SETTLING_READINGS; i++) {
        hal.scheduler->delay(READING_INTERVAL_MS);
        update();
    }
}

template <typename Channel>
QX_InertialSensor::Averages QX_InertialSensor::average_readings(const Bank<Channel>& bank)
{
    hal.console->printf("*");
    Averages averages{};
    for (uint8_t reading = 0; reading < READINGS_PER_AVERAGE; reading++) {
        // This also renews the accelerometers while gyros are averaged, which `_init_gyro` needs
        // for its check of movement.
        update();
        for (uint8_t i = 0; i < bank.count; i++) {
            averages[i] += bank.channels[i].value / READINGS_PER_AVERAGE;
        }
        hal.scheduler->delay(READING_INTERVAL_MS);
    }
    return averages;
}

void QX_InertialSensor::init_gyro()
{
    _init_gyro();
    _save_gyro_calibration();
}

void QX_InertialSensor::_init_gyro()
{
    if (calibrating()) {
        return;
    }
    // Set before the filters settle, so that uncorrected samples reach the averages; the new
    // offsets then replace the old ones instead of adding to them.
    _calibrating_gyro = true;
    QX_Notify::flags.initialising = true;
    hal.console->printf("Init Gyro");

    const BoardFrame board_frame(_board);
    let_filters_settle();
    std::array<float, MAX_INSTANCES> start_temperatures_c{};
    for (uint8_t i = 0; i < _gyros.count; i++) {
        start_temperatures_c[i] = get_temperature(i);
    }

    std::array<GyroOffsetSearch, MAX_INSTANCES> searches{};
    for (uint8_t round = 0; round < MAX_GYRO_AVERAGES && !all_found(searches, _gyros.count); round++) {
        const ExpectDelay busy(GYRO_AVERAGE_DELAY_MS);
        const Vector3f accel_before = get_accel(0);
        const Averages averages = average_readings(_gyros);

        // A changed acceleration means that the vehicle moved during the round, so its averages
        // may hold real rotation. They are dropped for all gyros, and the next average is compared
        // with the last one that was kept.
        if (!ImuRest::accel_held_still(accel_before, get_accel(0))) {
            continue;
        }
        for (uint8_t i = 0; i < _gyros.count; i++) {
            searches[i].add(averages[i]);
        }
    }
    hal.console->printf("\n");

    for (uint8_t i = 0; i < _gyros.count; i++) {
        GyroChannel& gyro = _gyros.channels[i];
        const GyroOffsetSearch& search = searches[i];
        gyro.calibration_ok = search.value().has_value();
        // A gyro that did not settle still gets its closest guess for this run, or zero if every
        // round was disturbed.
        gyro.offsets.set(search.value().value_or(search.best_guess()));
        if (gyro.calibration_ok) {
            // The sensor may warm up while it is measured, so the mean of both ends is kept: 30
            // and 32 give 31 °C.
            gyro.calibration_temperature_c.set((start_temperatures_c[i] + get_temperature(i)) / 2.0f);
        } else {
            hal.console->printf("gyro[%u] did not converge: diff=%f dps (expected < %f)\n", unsigned{i},
                                search.best_difference_dps(), MAX_GYRO_DIFFERENCE_DPS);
        }
    }
    // Cleared after the offsets are set, so the old ones are not applied in between.
    _calibrating_gyro = false;
    QX_Notify::flags.initialising = false;
}

/// A guess is never stored: after a restart it would count as a calibration.
void QX_InertialSensor::_save_gyro_calibration()
{
    for (GyroChannel& gyro : _gyros.present()) {
        if (gyro.calibration_ok) {
            gyro.offsets.save();
            gyro.id.save();
            gyro.calibration_temperature_c.save();
        }
    }
    std::ranges::for_each(_gyros.absent(), erase_calibration);
}

bool QX_InertialSensor::Trim::within_limit() const
{
    return std::fabs(roll_rad) <= MAX_TRIM_RAD && std::fabs(pitch_rad) <= MAX_TRIM_RAD;
}

QX_InertialSensor::Trim QX_InertialSensor::_calculate_trim(const Vector3f& a)
{
    // A level vehicle reads (0, 0, -g) and gives zero for both. (0.85, 0, -9.77) gives a pitch of
    // atan2(0.85, 9.77), about 5 degrees. Only the direction counts, so a scale error common to
    // all axes cancels out.
    return {.roll_rad = std::atan2(-a.y, -a.z), .pitch_rad = std::atan2(a.x, norm(a.y, a.z))};
}

bool QX_InertialSensor::calibrate_trim(float& roll, float& pitch)
{
    // A calibration in progress would deliver uncorrected samples and spoil the angles.
    if (calibrating()) {
        return false;
    }
    // At least 1 ms, because the interval divides the times below and a 0.4 ms loop would round to
    // 0. A 20 ms loop gives 5 settling and 20 averaged readings. The upper bound of 255 ms leaves
    // at least one reading to average.
    const auto interval_ms = std::max<uint8_t>(saturate_cast<uint8_t>(std::round(1000.0f * _loop_period_s)), 1);
    for (int i = 0; i < TRIM_SETTLING_TIME_MS / interval_ms; i++) {
        update();
        hal.scheduler->delay(interval_ms);
    }

    const int readings = TRIM_AVERAGING_TIME_MS / interval_ms;
    Vector3f sum;
    for (int i = 0; i < readings; i++) {
        update();
        if (!get_accel_health(0)) {
            return false;
        }
        sum += get_accel(0);
        hal.scheduler->delay(interval_ms);
    }

    const Trim trim = _calculate_trim(sum / static_cast<float>(readings));
    if (!trim.within_limit()) {
        send_text(MAV_SEVERITY_INFO, "trim over maximum of 10 degrees");
        return false;
    }
    roll = trim.roll_rad;
    pitch = trim.pitch_rad;
    send_text(MAV_SEVERITY_INFO, "Trim OK: roll=%.2f pitch=%.2f", degrees(roll), degrees(pitch));
    return true;
}

MAV_RESULT QX_InertialSensor::simple_accel_cal()
{
    if (calibrating()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    const ExpectDelay busy(ACCEL_CALIBRATION_DELAY_MS);
    _calibrating_accel = true;
    QX_Notify::flags.initialising = true;

    const std::optional<Averages> resting = measure_resting_accels();
    if (resting) {
        hal.console->printf("\nPASSED\n");
        // `measure_resting_accels` has put the mounting back by now, so gravity is turned from the
        // body's frame to the board's, where the averages were taken. For an unrotated board, an
        // average of (0.1, 0, -9.7) gives an offset of about (0.1, 0, 0.11).
        const Vector3f level_reading = _board.get().from_body({0.0f, 0.0f, -GRAVITY_MSS});
        for (uint8_t i = 0; i < _accels.count; i++) {
            // One position cannot tell scale from offset, so the scale stays 1.
            save_accel_calibration(i, (*resting)[i] - level_reading, {1.0f, 1.0f, 1.0f});
        }
    } else {
        hal.console->printf("\nFAILED\n");
    }
    // Cleared before the flush, as the backends apply the new offsets only from here on.
    _calibrating_accel = false;

    // The estimators must not start again from filters that still hold uncorrected samples.
    for (const uint32_t start_ms = QX_HAL::millis(); QX_HAL::millis() - start_ms < ACCEL_FLUSH_TIME_MS;) {
        update();
    }
    if (QX_AHRS* ahrs = QX_AHRS::get_singleton()) {
        if (resting) {
            ahrs->set_trim({}); // the offsets now hold the tilt
        }
        // Done after a failure as well, since the samples changed frame and correction either way.
        ahrs->reset(false);
    }
    QX_Notify::flags.initialising = false;
    return resting ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

/// In the board's frame; nothing unless every accelerometer comes to rest.
std::optional<QX_InertialSensor::Averages> QX_InertialSensor::measure_resting_accels()
{
    const BoardFrame board_frame(_board);
    let_filters_settle();

    std::array<RestingAccelSearch, MAX_INSTANCES> searches{};
    // `all_found` is tested first, so agreement in the last permitted round still counts.
    for (uint8_t round = 0; !all_found(searches, _accels.count); round++) {
        if (round == MAX_ACCEL_AVERAGES) {
            return std::nullopt;
        }
        const Averages averages = average_readings(_accels);
        for (uint8_t i = 0; i < _accels.count; i++) {
            searches[i].add(averages[i]);
        }
    }

    Averages resting{};
    for (uint8_t i = 0; i < _accels.count; i++) {
        resting[i] = *searches[i].value();
    }
    return resting;
}

void QX_InertialSensor::save_accel_calibration(uint8_t instance, const Vector3f& offsets, const Vector3f& scale)
{
    AccelChannel& accel = _accels.channels[instance];
    accel.offsets.set_and_save(offsets);
    accel.scale.set_and_save(scale);
    accel.id.save();
    accel.id_confirmed = true;
    accel.calibration_temperature_c.set_and_save(get_temperature(instance));
}

void QX_InertialSensor::force_save_calibration()
{
    for (AccelChannel& accel : _accels.present()) {
        // Accepts the present sensors without a new measurement; one whose ID is 0 is skipped.
        if (accel.id != 0) {
            accel.id.save();
            accel.scale.save();
            accel.id_confirmed = true;
        }
    }
}

void QX_InertialSensor::acal_init()
{
    if (get_acal() == nullptr) {
        // Repeated calls keep what exists, and a failed allocation is tried again at the next. The
        // store is a release because the sample threads read the pointer through
        // `calibrating_accels`.
        _acal.store(new (std::nothrow) QX_AccelCal, std::memory_order_release);
    }
    if (_accel_calibrators == nullptr) {
        _accel_calibrators = new (std::nothrow) AccelCalibrator[MAX_INSTANCES];
    }
}

void QX_InertialSensor::acal_update()
{
    if (QX_AccelCal* acal = get_acal()) {
        const ExpectDelay busy(ACCEL_CALIBRATION_DELAY_MS);
        acal->update();
        cancel_accel_cal_if_armed();
    }
}

/// A run leaves the accelerometers uncorrected, and the vehicle must not dive like that.
void QX_InertialSensor::cancel_accel_cal_if_armed()
{
    QX_AccelCal* acal = get_acal();
    if (acal != nullptr && acal->get_status() != accel_cal_status_t::NOT_STARTED && hal.util->get_soft_armed()) {
        acal->cancel();
    }
}

AccelCalibrator* QX_InertialSensor::_acal_get_calibrator(uint8_t i)
{
    return _accel_calibrators != nullptr && i < _accels.count ? &_accel_calibrators[i] : nullptr;
}

// The written failure clears every offset and scale until the next start, leaving the accelerometers uncorrected
// although nothing of the failed run was kept: the calibration in force before the run stays in force.
void QX_InertialSensor::_acal_event_failure() {}

void QX_InertialSensor::_acal_save_calibrations()
{
    for (uint8_t i = 0; i < _accels.count; i++) {
        // Decided per accelerometer: one that succeeded is saved even if another did not, and the
        // other loses its stored calibration.
        if (_accel_calibrators[i].get_status() == accel_cal_status_t::SUCCESS) {
            Vector3f offsets;
            Vector3f scale;
            _accel_calibrators[i].get_calibration(offsets, scale);
            save_accel_calibration(i, offsets, scale);
        } else {
            AccelChannel& accel = _accels.channels[i];
            accel.offsets.set_and_save({});
            accel.scale.set_and_save({});
            accel.calibration_temperature_c.set_and_save(ImuChannel::NO_TEMPERATURE_C);
        }
    }
    for (AccelChannel& accel : _accels.absent()) {
        erase_calibration(accel);
        accel.scale.set_and_save({});
    }

    // Without a trim option, a trim from an earlier run that has not been taken up yet still stands.
    if (_trim_option.as<TrimOption>() != TrimOption::NONE) {
        // Assigned even when empty, so a run that yields no trim also drops an older one.
        _new_trim = trim_from_calibration();
    }
    if (_new_trim && !_new_trim->within_limit()) {
        hal.console->printf("ERR: Trim over maximum of 10 degrees!!\n");
        _new_trim.reset();
    }
    _accel_cal_requires_reboot = true;
}

/// The first position is "level": either the operator held it truly so, or an accelerometer fixed to the hull shows
/// what it really was.
std::optional<QX_InertialSensor::Trim> QX_InertialSensor::trim_from_calibration() const
{
    Vector3f measured;
    if (!get_primary_accel_cal_sample_avg(0, measured)) {
        return std::nullopt;
    }
    const auto option = _trim_option.as<TrimOption>();
    if (option == TrimOption::LEVEL_SAMPLE) {
        return _calculate_trim(measured);
    }

    // The parameter counts from 1. At 0 the cast yields 255, which fails the check against the
    // number of accelerometers and gives an empty result.
    const auto aligned = corrected_cal_sample(static_cast<uint8_t>(_body_fixed_accel - 1), 0);
    if (option != TrimOption::BODY_FIXED_ACCEL || !aligned) {
        return std::nullopt;
    }
    const Vector3f axis = measured % *aligned;
    // The shortest turn from the measured gravity to the aligned one: `%` is the cross product and
    // `*` the dot product. For unit vectors 10 degrees apart the parts are 1 + cos 10 and sin 10,
    // which normalise to cos 5 and sin 5, the half angle that a quaternion needs.
    Quaternion turn(measured.length() * aligned->length() + measured * *aligned, axis.x, axis.y, axis.z);
    turn.normalize();
    return Trim{.roll_rad = turn.get_euler_roll(), .pitch_rad = turn.get_euler_pitch()};
}

/// In the body frame.
std::optional<Vector3f> QX_InertialSensor::corrected_cal_sample(uint8_t instance, uint8_t number) const
{
    Vector3f sample;
    if (_accel_calibrators == nullptr || instance >= _accels.count ||
        !_accel_calibrators[instance].get_sample_corrected(number, sample)) {
        return std::nullopt;
    }
    // Calibrators keep their samples in the board's frame, as `update_accel` hands them in.
    return _board.get().to_body(sample);
}

bool QX_InertialSensor::get_primary_accel_cal_sample_avg(uint8_t number, Vector3f& average) const
{
    constexpr uint8_t AVERAGED_ACCELS = 2;
    Vector3f sum;
    uint8_t averaged = 0;
    // Takes the first two accelerometers that have a corrected sample, not necessarily 0 and 1: if
    // 0 failed, 1 and 2 are averaged.
    for (uint8_t instance = 0; instance < _accels.count && averaged < AVERAGED_ACCELS; instance++) {
        if (const std::optional<Vector3f> sample = corrected_cal_sample(instance, number)) {
            sum += *sample;
            averaged++;
        }
    }
    if (averaged == 0) {
        return false;
    }
    average = sum / static_cast<float>(averaged);
    return true;
}

bool QX_InertialSensor::get_new_trim(float& roll, float& pitch)
{
    if (!_new_trim) {
        return false;
    }
    roll = _new_trim->roll_rad;
    pitch = _new_trim->pitch_rad;
    // Handed out once: a second call returns false until another calibration sets a new trim.
    _new_trim.reset();
    return true;
}
