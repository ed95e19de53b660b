#pragma once

#include "core/math/scalar.h"
#include "core/math/vector3.h"
#include "sensors/inertial/common/ellipsoid.h"

#include <cstdint>
#include <span>

/// Status of one calibrator, and of a whole calibration run.
enum class accel_cal_status_t : uint8_t {
    NOT_STARTED = 0,
    WAITING_FOR_ORIENTATION = 1,
    COLLECTING_SAMPLE = 2,
    SUCCESS = 3,
    FAILED = 4,
};

enum class accel_cal_fit_type_t : uint8_t {
    AXIS_ALIGNED_ELLIPSOID = 0, ///< Offsets and scale factors.
    ELLIPSOID = 1,              ///< Also the coupling between the axes.
};

/// Averages one accelerometer in several attitudes, then fits the correction that gives every average the length of
/// standard gravity. Main thread.
class AccelCalibrator {
public:
    using param_t = Ellipsoid;

    /// The MEMS accelerometers that the drivers read are made to within some 80 mg (0.8 m/s/s) of zero on each axis,
    /// and soldering and temperature move that by less than as much again; an offset beyond this was never measured on
    /// a working one.
    static constexpr float MAX_OFFSET_MSS = 1.5f;

    /// No sound accelerometer needs an offset (m/s/s) or a scale factor beyond these.
    static constexpr bool is_plausible_offset(float offset_mss)
    {
        return offset_mss >= -MAX_OFFSET_MSS && offset_mss <= MAX_OFFSET_MSS;
    }
    static constexpr bool is_plausible_scale(float scale) { return scale >= 0.8f && scale <= 1.2f; }

    AccelCalibrator() = default;
    AccelCalibrator(const AccelCalibrator&) = delete;
    AccelCalibrator& operator=(const AccelCalibrator&) = delete;
    ~AccelCalibrator() { clear(); }

    /// Begins to wait for the first attitude. Ignored while running; fails with too few samples for the fit.
    void start(accel_cal_fit_type_t fit, uint8_t num_samples, float sample_time_s);

    /// Forgets the samples and returns to NOT_STARTED.
    void clear();

    /// The vehicle is in position: average the next `sample_time_s` of data.
    void collect_sample();

    /// Adds a delta velocity (m/s, in the sensor board's frame, uncorrected) to the sample being collected.
    void new_sample(const Vector3f& delta_velocity, float dt_s);

    /// Fails a collection whose data have stopped.
    void check_for_timeout();

    accel_cal_status_t get_status() const { return _status; }
    bool running() const;
    uint8_t get_num_samples_collected() const { return _samples_collected; }

    /// The result as the sensor applies it: subtract `offset` (m/s/s), then multiply by `scale`.
    void get_calibration(Vector3f& offset, Vector3f& scale) const;

    /// Sample `i` with the fitted correction applied, m/s/s. False unless the calibration succeeded.
    bool get_sample_corrected(uint8_t i, Vector3f& out) const;

private:
    struct Sample {
        Vector3f delta_velocity{};
        float delta_time_s = 0.0f;

        Vector3f accel() const { return delta_velocity / delta_time_s; }
    };

    std::span<const Sample> samples() const { return {_sample_buffer, _samples_collected}; }
    bool is_new_attitude(const Vector3f& accel) const;
    void run_fit(uint8_t max_iterations, float& fitness);
    float mean_squared_residual(const param_t& param) const;
    bool fit_acceptable() const;

    uint8_t _num_samples_wanted = 0;
    float _sample_time = 0.0f; ///< Seconds.
    accel_cal_fit_type_t _fit_type = accel_cal_fit_type_t::AXIS_ALIGNED_ELLIPSOID;
    float _tolerance = 0.1f; ///< Largest acceptable `_fitness`.
    accel_cal_status_t _status = accel_cal_status_t::NOT_STARTED;
    Sample* _sample_buffer = nullptr; ///< Owned; `_num_samples_wanted` entries.
    uint8_t _samples_collected = 0;
    param_t _param{};
    float _fitness = 0.0f; ///< Mean squared residual, (m/s/s)².
    uint32_t _last_fragment_ms = 0;
    float _min_sample_dist = 0.0f; ///< m/s/s.
};
