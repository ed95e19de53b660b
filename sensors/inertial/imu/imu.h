#pragma once

#include "core/math/vector3.h"
#include "core/param/param.h"
#include "mavlink/enums/mav_result.h"
#include "sensors/inertial/common/mounting.h"
#include "sensors/inertial/imu/accel_cal_client.h"
#include "sensors/inertial/imu/batch_sampler.h"
#include "sensors/inertial/imu/channel.h"
#include "sensors/inertial/imu/rest_watch.h"
#include "sensors/inertial/imu/temperature_cal.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

class QX_AccelCal;
class QX_InertialSensor_Backend;

namespace ExternalAHRS {
struct ins_data_message_t;
}

/// The gyros and accelerometers: publishes their readings once a loop, paces that loop, and calibrates them. Vectors
/// are in the body frame and corrected. Everything here is for the main thread unless it says otherwise, and an
/// instance is below MAX_INSTANCES wherever the result is a reading or a parameter.
class QX_InertialSensor final : public QX_AccelCal_Client {
public:
    QX_HAS_PARAMS(QX_InertialSensor);

    using BatchSampler = ImuBatchSampler;
    using TCal = ImuTemperatureCal;

    static constexpr uint8_t MAX_INSTANCES = 3;
    static constexpr uint8_t MAX_BACKENDS = 6;
    static constexpr uint8_t MAX_NOTCH_FREQUENCIES = 4;
    static constexpr uint32_t NO_LOG_BIT = UINT32_MAX;

    /// Panics when there is one already.
    QX_InertialSensor();

    /// Null before construction.
    static QX_InertialSensor* get_singleton() { return _singleton; }

    /// Finds and starts the sensors, and calibrates the gyros if INS_GYR_CAL says so. Does not return without a sensor.
    void init(uint16_t loop_rate_hz);

    /// Sleeps until the next loop is due and every sensor in use has delivered. Returns at once while a sample is
    /// pending. When no sensor delivers it never returns, which the lock-up failsafe catches.
    void wait_for_sample();

    /// Publishes the pending sample, first waiting for one if need be.
    void update();

    /// Feeds the batch sampler's data to the log; 400 Hz.
    void periodic() { _batch_sampler.periodic(); }

    uint8_t get_gyro_count() const { return _gyros.count; }
    uint8_t get_accel_count() const { return _accels.count; }
    uint8_t get_primary_gyro() const { return _gyros.primary; }
    uint8_t get_primary_accel() const { return _accels.primary; }

    /// Filtered rate, rad/s.
    const Vector3f& get_gyro(uint8_t instance) const { return _gyros.channels[instance].value; }
    const Vector3f& get_gyro() const { return get_gyro(_gyros.primary); }

    /// Filtered specific force, m/s/s.
    const Vector3f& get_accel(uint8_t instance) const { return _accels.channels[instance].value; }
    const Vector3f& get_accel() const { return get_accel(_accels.primary); }

    /// The rotation (rad) or change of velocity (m/s) since the previous loop, and its time span. False, with only the
    /// span written, when the sensor has nothing to give.
    bool get_delta_angle(uint8_t instance, Vector3f& delta_angle, float& dt_s) const;
    bool get_delta_velocity(uint8_t instance, Vector3f& delta_velocity, float& dt_s) const;

    /// Degrees Celsius; 0 until the sensor has reported. Any thread.
    float get_temperature(uint8_t instance) const { return measured_temperature(instance).value_or(0.0f); }

    /// Root mean square of the vibration, m/s/s; zero for an instance out of range.
    Vector3f get_vibration_levels(uint8_t instance) const;
    Vector3f get_vibration_levels() const { return get_vibration_levels(_accels.primary); }

    /// How many samples have reached the end of the measuring range; 0 for an absent instance.
    uint32_t get_accel_clip_count(uint8_t instance) const;

    /// False for an absent instance.
    bool get_gyro_health(uint8_t instance) const { return _gyros.healthy(instance); }
    bool get_accel_health(uint8_t instance) const { return _accels.healthy(instance); }

    /// There is at least one, and none is unhealthy.
    bool get_gyro_health_all() const;
    bool get_accel_health_all() const;

    /// Healthy, and allowed by its INS_USE parameter.
    bool use_gyro(uint8_t instance) const { return get_gyro_health(instance) && allowed(instance); }
    bool use_accel(uint8_t instance) const { return get_accel_health(instance) && allowed(instance); }

    /// Whether an instance's INS_USE parameter lets it be used. When that of no IMU present does, every one is
    /// allowed: a vehicle cannot hold its attitude without one.
    bool allowed(uint8_t instance) const;

    /// For a value of an instance's INS_USE parameter from outside: one that would leave no IMU present in use is
    /// refused.
    bool use_acceptable(uint8_t instance, float use) const;

    /// Makes an IMU fall silent, or brings it back. The last usable one cannot be killed.
    void kill_imu(uint8_t instance, bool kill);

    uint16_t get_loop_rate_hz() const { return _loop_rate_hz; }

    /// The nominal loop period, seconds.
    float get_loop_delta_t() const { return _loop_period_s; }

    /// The measured length of the last loop, seconds; at most ten nominal periods.
    float get_delta_time() const { return limit_time_step(_delta_time_s); }
    uint32_t get_last_update_usec() const { return _last_update_us; }
    /// When `wait_for_sample` is next due to return.
    uint32_t get_next_sample_usec() const { return _next_sample_us; }

    /// The most that a gyro's bias is expected to move, rad/s per second: half a degree a minute.
    static constexpr float get_gyro_drift_rate() { return 1.4544411e-4f; }

    /// Where the IMU sits in the body frame, metres.
    Vector3f get_imu_pos_offset(uint8_t instance) const;
    Vector3f get_gyro_offsets(uint8_t instance) const { return _gyros.channels[instance].offsets; }

    /// Everything that an IMU's samples are corrected by but their temperature, as stored, bit for bit: the estimators
    /// align themselves and learn a drift against it.
    struct Calibration {
        std::array<uint32_t, 4 + ImuTemperatureCal::Settings{}.size()> gyro{};
        std::array<uint32_t, 7 + ImuTemperatureCal::Settings{}.size()> accel{};

        bool operator==(const Calibration&) const = default;
    };
    Calibration calibration(uint8_t instance) const;
    Vector3f get_accel_offsets(uint8_t instance) const { return _accels.channels[instance].offsets; }
    Vector3f get_accel_scale(uint8_t instance) const { return _accels.channels[instance].scale; }

    /// The matrix is for Rotation::CUSTOM. It is copied, so call again when it changes.
    void set_board_orientation(Rotation orientation, const Matrix3f* custom_matrix = nullptr);

    /// The bit of LOG_BITMASK that asks for a record of every raw sample.
    void set_log_raw_bit(uint32_t bit) { _log_raw_bit.store(bit, std::memory_order_relaxed); }
    void Write_IMU() const;
    void Write_Vibration() const;

    /// Writes what backend `index` has to say at start-up; false when that is nothing.
    bool get_output_banner(uint8_t index, char* text, uint8_t size) const;

    const HarmonicNotchFilterParams& get_harmonic_notch_params() const { return _harmonic_notch; }

    /// The centres of the harmonic notch: one base frequency, or one for each notch. Unused entries are zero.
    uint8_t get_num_gyro_dynamic_notch_center_frequencies() const { return _num_notch_centres; }
    const std::array<float, MAX_NOTCH_FREQUENCIES>& get_gyro_dynamic_notch_center_frequencies_hz() const
    {
        return _notch_centres_hz;
    }

    /// Moves the harmonic notch. An empty list is ignored, and a long one cut.
    void update_harmonic_notch_frequencies_hz(std::span<const float> centres_hz);

    /// Takes a sample of the external AHRS. Any thread, at any time.
    void handle_external(const ExternalAHRS::ins_data_message_t& message);

    /// Every sensor has a calibration that was made with it, and none is stored for a sensor that is missing.
    bool gyro_calibrated_ok_all() const;
    bool accel_calibrated_ok_all() const;

    /// What gyro `instance`, corrected by the offsets in force, read when the disarmed hull was last at rest, in the
    /// body frame, rad/s; nothing before it has been seen at rest.
    std::optional<Vector3f> resting_rate_rads(uint8_t instance) const;

    /// What accelerometer `instance`, corrected by the calibration in force, read when the disarmed hull was last at
    /// rest, in the body frame, m/s/s; nothing before it has been seen at rest.
    std::optional<Vector3f> resting_accel_mss(uint8_t instance) const;

    /// A gyro or accelerometer calibration is in progress.
    bool calibrating() const;
    bool temperature_cal_running() const;

    /// A six-position calibration has been saved since start-up.
    bool accel_cal_requires_reboot() const { return _accel_cal_requires_reboot; }

    /// Measures and saves the gyro offsets. Blocks for a second, or up to half a minute if the vehicle is not still.
    void init_gyro();

    /// Measures the tilt of a vehicle that the operator has levelled, radians. Blocks for half a second.
    bool calibrate_trim(float& roll, float& pitch);

    /// Measures and saves the accelerometer offsets of a level vehicle. Blocks for up to eleven seconds.
    MAV_RESULT simple_accel_cal();

    /// Declares the stored accelerometer calibration to belong to the sensors that are present.
    void force_save_calibration();

    /// Prepares for six-position calibrations; `get_acal` is null until then.
    void acal_init();
    QX_AccelCal* get_acal() const { return _acal.load(std::memory_order_acquire); }

    /// Advances the six-position calibration; 10 Hz. Arming cancels it even when this is no longer called.
    void acal_update();

    /// True once after a six-position calibration has found a new level trim, radians.
    bool get_new_trim(float& roll, float& pitch);

    /// Corrected sample `number` of the six-position calibration, in the body frame, averaged over the first two
    /// accelerometers that succeeded and hold it: a failed first one leaves the next two, not one alone.
    bool get_primary_accel_cal_sample_avg(uint8_t number, Vector3f& average) const;

    AccelCalibrator* _acal_get_calibrator(uint8_t i) override;
    void _acal_save_calibrations() override;
    void _acal_event_failure() override;

    /// Takes a backend, if it is not null, for good. `init` starts it along with those that it finds itself.
    void add_backend(QX_InertialSensor_Backend* backend);

    /// For a backend's `start`: claims the next instance for the device with this id. False when all are taken.
    bool register_gyro(uint8_t& instance, uint16_t raw_sample_rate_hz, uint32_t id);
    bool register_accel(uint8_t& instance, uint16_t raw_sample_rate_hz, uint32_t id);

    /// For the sample path, on its thread.
    void calc_vibration_and_clipping(uint8_t instance, const Vector3f& accel, float dt_s);

private:
    friend class QX_InertialSensor_Backend;
    friend class ImuBatchSampler;

    enum class TrimOption : int8_t { NONE = 0, LEVEL_SAMPLE = 1, BODY_FIXED_ACCEL = 2 };

    struct Trim {
        float roll_rad = 0.0f;
        float pitch_rad = 0.0f;

        bool within_limit() const;
    };

    /// The sensors of one kind.
    template <typename Channel>
    struct Bank {
        std::array<Channel, MAX_INSTANCES> channels;
        uint8_t count = 0;
        uint8_t primary = 0;
        uint8_t wait_mask = 0; ///< The instances that the loop waits for.

        std::span<Channel> present() { return std::span(channels).first(count); }
        std::span<const Channel> present() const { return std::span(channels).first(count); }
        std::span<Channel> absent() { return std::span(channels).subspan(count); }
        std::span<const Channel> absent() const { return std::span(channels).subspan(count); }
        bool healthy(uint8_t instance) const { return instance < count && channels[instance].healthy; }
    };

    std::span<QX_InertialSensor_Backend* const> backends() const;
    void detect_backends();
    void start_backends();
    void start_harmonic_notches();
    GyroChannel::Tuning gyro_tuning() const;

    void sleep_until_due();
    void poll_for_samples();
    bool samples_arrived(bool out_of_patience);
    template <typename Channel>
    uint8_t note_arrivals(Bank<Channel>& bank);
    template <typename Channel>
    void judge_health(Bank<Channel>& bank);
    void time_startup();
    void announce_end_of_temperature_learning();
    void watch_for_rest();
    Vector3f gyro_temperature_correction(uint8_t instance) const;
    Vector3f accel_temperature_correction(uint8_t instance) const;
    void forget_implausible_positions();

    float limit_time_step(float dt_s) const { return dt_s < _max_time_step_s ? dt_s : _max_time_step_s; }
    bool get_delta(const ImuChannel& channel, Vector3f& delta, float& dt_s) const;
    std::optional<float> measured_temperature(uint8_t instance) const;
    bool is_killed(uint8_t instance) const { return (_kill_mask.load(std::memory_order_relaxed) >> instance) & 1U; }

    /// Whether the samples must stay uncorrected for a calibration. Any thread.
    bool calibrating_accels() const;

    using Averages = std::array<Vector3f, MAX_INSTANCES>;
    void let_filters_settle();
    template <typename Channel>
    Averages average_readings(const Bank<Channel>& bank);
    void _init_gyro();
    void _save_gyro_calibration();
    std::optional<Averages> measure_resting_accels();
    void save_accel_calibration(uint8_t instance, const Vector3f& offsets, const Vector3f& scale);
    static Trim _calculate_trim(const Vector3f& level_accel);
    std::optional<Vector3f> corrected_cal_sample(uint8_t instance, uint8_t number) const;
    std::optional<Trim> trim_from_calibration() const;
    void cancel_accel_cal_if_armed();

    static QX_InertialSensor* _singleton;

    Bank<GyroChannel> _gyros;
    Bank<AccelChannel> _accels;
    BatchSampler _batch_sampler{*this};
    std::array<TCal, MAX_INSTANCES> _tcal{TCal(0), TCal(1), TCal(2)};

    /// Other threads may walk the list while it grows: the count is raised after the entry is written.
    std::array<QX_InertialSensor_Backend*, MAX_BACKENDS> _backends{};
    std::atomic<uint8_t> _backend_count{0};
    bool _backends_detected = false;

    QX_ParamInt16 _gyro_filter_hz;
    QX_ParamInt16 _accel_filter_hz;
    std::array<QX_ParamInt8, MAX_INSTANCES> _use;
    std::array<QX_ParamVector3f, MAX_INSTANCES> _position_m;
    QX_ParamFloat _still_threshold;
    QX_ParamInt8 _calibrate_gyros_at_start;
    QX_ParamInt8 _trim_option;
    QX_ParamInt8 _body_fixed_accel; ///< Counted from 1.
    QX_ParamInt8 _fast_sampling_mask;
    QX_ParamInt8 _fast_sampling_rate;
    QX_ParamInt8 _enable_mask;
    QX_ParamInt32 _tcal_options;
    NotchFilterParams _notch;
    HarmonicNotchFilterParams _harmonic_notch;
    std::array<float, MAX_NOTCH_FREQUENCIES> _notch_centres_hz{};
    uint8_t _num_notch_centres = 1;

    // Written by the main thread and read by the sample threads.
    SharedMounting _board;
    std::array<std::atomic<float>, MAX_INSTANCES> _temperature_c{};
    std::atomic<uint8_t> _temperature_known_mask{0};
    std::atomic<uint8_t> _kill_mask{0};
    std::atomic<uint32_t> _log_raw_bit{NO_LOG_BIT};
    std::atomic<bool> _calibrating_gyro{false};
    std::atomic<bool> _calibrating_accel{false};
    std::atomic<bool> _learning_temperature{false};
    std::atomic<QX_AccelCal*> _acal{nullptr};

    uint16_t _loop_rate_hz = 0;
    float _loop_period_s = 0.0f;
    float _max_time_step_s = 0.0f;
    float _delta_time_s = 0.0f;
    uint32_t _sample_period_us = 0;
    uint32_t _last_sample_us = 0;
    uint32_t _next_sample_us = 0;
    uint32_t _last_update_us = 0;
    bool _have_sample = false;

    /// Errors in the first seconds are not held against a sensor.
    std::optional<uint32_t> _first_update_ms;
    bool _startup_over = false;

    AccelCalibrator* _accel_calibrators = nullptr; ///< MAX_INSTANCES of them, once `acal_init` has run.
    std::optional<Trim> _new_trim;
    bool _accel_cal_requires_reboot = false;
    ImuRestWatch _rest_watch;
};

namespace QX {

/// Constructs a front end if there is none, so no static constructor that runs before the vehicle's may call it.
QX_InertialSensor& ins();

} // namespace QX
