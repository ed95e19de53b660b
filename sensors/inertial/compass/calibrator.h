#pragma once

#include "core/location/location.h"
#include "core/math/geodesic_grid.h"
#include "core/math/rotation.h"
#include "platform/hal/semaphore.h"
#include "sensors/inertial/common/ellipsoid.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

/// Finds the calibration of one compass from readings taken while the vehicle is turned every way: first a sphere, for
/// the offsets, then an ellipsoid, for the soft iron; then the scale, and the way the compass is mounted. Fields are in
/// milligauss. `update` does all the work, on the calibration thread; everything else may be called from any thread.
class CompassCalibrator {
public:
    /// Sent as MAG_CAL_STATUS.
    enum class Status : uint8_t {
        NOT_STARTED = 0,
        WAITING_TO_START = 1,
        RUNNING_STEP_ONE = 2,
        RUNNING_STEP_TWO = 3,
        SUCCESS = 4,
        FAILED = 5,
        BAD_ORIENTATION = 6,
        BAD_RADIUS = 7,
    };

    /// A bit for each section of the geodesic grid in which there is a sample.
    using CompletionMask = std::array<uint8_t, QX_GeodesicGrid::NUM_SECTIONS / 8>;

    struct CalState {
        Status status = Status::NOT_STARTED;
        uint8_t attempt = 0;
        float completion_pct = 0.0f;
        CompletionMask completion_mask{};
    };

    struct CalReport {
        Status status = Status::NOT_STARTED;
        float fitness = 0.0f; ///< Root mean square of the residuals.
        Ellipsoid iron;
        float scale_factor = 0.0f; ///< 0 when there was no position to take the field's strength from.
        bool orientation_checked = false;
        float orientation_confidence = 0.0f; ///< How many times worse the second best orientation fits.
        Rotation old_orientation = Rotation::NONE;
        Rotation orientation = Rotation::NONE;
    };

    static constexpr bool is_running(Status s)
    {
        return s == Status::RUNNING_STEP_ONE || s == Status::RUNNING_STEP_TWO;
    }
    static constexpr bool is_active(Status s) { return s == Status::WAITING_TO_START || is_running(s); }
    static constexpr bool is_finished(Status s) { return s >= Status::SUCCESS; }
    static constexpr bool is_failure(Status s) { return s > Status::SUCCESS; }

    /// No sound compass needs a scale factor outside this range.
    static constexpr bool is_plausible_scale(float scale) { return scale >= 2.0 / 3.0 && scale <= 1.5; }

    /// Nor a soft-iron matrix with other terms than these.
    static constexpr bool is_plausible_diagonal(float diagonal) { return diagonal > 0.2f && diagonal < 5.0f; }
    static constexpr bool is_plausible_offdiagonal(float offdiagonal)
    {
        return offdiagonal > -1.0f && offdiagonal < 1.0f;
    }

    /// Has the next run check the orientation that the samples were turned by, and correct it if it may.
    void set_orientation(Rotation orientation, bool is_external, bool fix_orientation);

    /// Ignored while running. `tolerance` is the largest acceptable root mean square of the residuals.
    void start(bool retry, float delay_s, uint16_t offset_max, uint8_t compass_idx, float tolerance);
    void stop();

    /// The attitude, body to earth, of the samples that follow, and the position while there is a fix.
    void observe(const Matrix3f& attitude, const std::optional<Location>& position);

    /// A reading in the body frame, uncorrected. Only the latest is kept until the next `update`.
    void new_sample(const Vector3f& field);

    /// Takes a sample or runs one iteration of a fit; about once a millisecond.
    void update();

    /// A start or a stop shows in these at once, so an old result is never taken for the new run's.
    CalState get_state() const;
    CalReport get_report() const;
    Status status() const { return get_state().status; }
    bool running() const { return is_running(status()); }
    bool failed() const { return is_failure(status()); }

private:
    static constexpr uint16_t NUM_SAMPLES = 300;
    static constexpr float NO_FITNESS = 1.0e30f;

    struct param_t {
        float radius = 200.0f;
        Ellipsoid iron;
        float scale_factor = 0.0f;
    };

    /// Euler angles in 127ths of their ranges.
    struct AttitudeSample {
        int8_t roll = 0;
        int8_t pitch = 0;
        int8_t yaw = 0;

        void set_from_ahrs(const Matrix3f& body_to_earth);
        Matrix3f body_to_earth() const;
    };

    /// The field in eighths of a milligauss.
    struct CompassSample {
        AttitudeSample attitude;
        std::array<int16_t, 3> field{};

        void set(const Vector3f& value);
        Vector3f get() const;
    };

    struct OrientationCheck {
        Rotation orientation = Rotation::NONE;
        bool may_correct = false;
    };

    struct Settings {
        bool retry = false;
        float delay_s = 0.0f;
        uint32_t start_time_ms = 0;
        uint16_t offset_max = 0;
        uint8_t compass_idx = 0;
        float tolerance = 5.0f;
        std::optional<OrientationCheck> orientation_check;
    };

    enum class Shape : uint8_t { SPHERE, ELLIPSOID };

    std::span<CompassSample> samples() { return std::span(_sample_buffer).first(_samples_collected); }
    std::span<const CompassSample> samples() const { return std::span(_sample_buffer).first(_samples_collected); }

    void request(Status status);
    void exchange_with_main_thread();
    float completion_pct() const;

    void reset(Status status);
    void begin_when_due();
    void begin_step(Status step);
    void initialise_fit();
    void run_step_one();
    void run_step_two();
    Status judge_result();
    void finish(Status outcome);

    void pull_sample();
    bool accept_sample(const CompassSample& candidate) const;
    void thin_samples();
    void update_completion_mask(const Vector3f& field);
    void update_completion_mask();

    float calc_mean_squared_residuals(const param_t& params) const;
    void run_sphere_fit() { run_fit(Shape::SPHERE, _sphere_lambda); }
    void run_ellipsoid_fit() { run_fit(Shape::ELLIPSOID, _ellipsoid_lambda); }
    void run_fit(Shape shape, float& lambda);
    Ellipsoid::Gradient residual_gradient(Shape shape, const Vector3f& field) const;
    param_t stepped(Shape shape, std::span<const float> step) const;
    bool fit_acceptable() const;

    bool fix_radius();
    Status calculate_orientation(const OrientationCheck& check);
    Vector3f calculate_earth_field(const CompassSample& sample, Rotation from, Rotation to) const;
    float earth_field_variance(Rotation from, Rotation to) const;
    void reorient(Rotation from, Rotation to);

    mutable QX_HAL::Semaphore _state_sem; ///< Guards this group.
    CalState _published_state;
    CalReport _published_report;
    Settings _requested_settings;
    std::optional<OrientationCheck> _next_orientation_check;
    std::optional<Status> _requested_status;

    QX_HAL::Semaphore _sample_sem; ///< Guards this group.
    std::optional<CompassSample> _new_sample;
    AttitudeSample _attitude;
    std::optional<Location> _position;

    // Calibration thread only.
    Settings _settings;
    Status _status = Status::NOT_STARTED;
    uint8_t _attempt = 0;
    CompletionMask _completion_mask{};
    std::array<CompassSample, NUM_SAMPLES> _sample_buffer{};
    uint16_t _samples_collected = 0;
    uint16_t _samples_thinned = 0;
    param_t _params;
    uint16_t _fit_step = 0;
    float _fitness = NO_FITNESS; ///< Mean of the squared residuals.
    float _initial_fitness = NO_FITNESS;
    float _sphere_lambda = 1.0f;
    float _ellipsoid_lambda = 1.0f;
    Rotation _orientation_solution = Rotation::NONE;
    float _orientation_confidence = 0.0f;
};
