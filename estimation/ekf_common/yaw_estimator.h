#pragma once

#include "core/math/matrix3.h"
#include "logging/log_ids.h"

#include <array>

/// Finds the yaw without a compass, from the IMU and horizontal GNSS velocity. Five hypotheses start at headings spread
/// round the circle; when the vehicle accelerates, the wrong ones mispredict its velocity and lose their weight in a
/// Gaussian sum. Main thread only.
class EKFGSF_yaw {
public:
    /// The prediction, for every IMU step. The tilt is tracked always, the yaw only while `run_filter_bank` holds.
    /// A true airspeed above zero lets the tilt correction allow for the acceleration of a turn.
    void update(const Vector3d& delta_angle_rad, const Vector3d& delta_velocity_ms, double delta_angle_dt_s,
                double delta_velocity_dt_s, bool run_filter_bank, double true_airspeed_ms);

    /// The correction, with north and east velocity. The first one after the request to run starts the hypotheses.
    void fuseVelData(const Vector2d& velocity_ms, double accuracy_ms);

    /// These two are false until the hypotheses have started.
    bool getYawData(double& yaw_rad, double& yaw_variance) const;
    bool getVelInnovLength(double& length_ms) const;

    void setGyroBias(const Vector3f& bias_rads);

    /// Writes the estimate and the innovations under the given ids, while running.
    void Log_Write(uint64_t time_us, LogMessages estimate_id, LogMessages innovation_id, uint8_t core) const;

private:
    static constexpr size_t MODEL_COUNT = 5;

    struct ImuStep {
        Vector3d delta_angle;
        Vector3d delta_velocity;
        double angle_dt = 0;
        double velocity_dt = 0;
    };

    /// A complementary filter that keeps the tilt; its yaw belongs to the YawFilter.
    struct Attitude {
        void predict(const ImuStep& imu, const Vector3d& gravity_pull);
        void turn(double yaw_change_rad);
        double yaw() const;

        Matrix3d R; ///< body to earth
        Vector3d gyro_bias;
    };

    /// An EKF of north velocity, east velocity and yaw.
    struct YawFilter {
        void predict(const ImuStep& imu, const Attitude& attitude);
        bool correct(const Vector2d& measured_velocity, double variance);
        double density() const;
        double determinant() const { return S[0].x * S[1].y - S[0].y * S[1].x; }
        Vector2d adjugate_times(const Vector2d& v) const { return {v % S[1], S[0] % v}; }
        void condition_covariance();

        Vector2d velocity;
        double yaw = 0;
        Matrix3d P;
        std::array<Vector2d, 2> S{}; ///< the innovation covariance
        Vector2d innovation;
    };

    struct Model {
        Attitude attitude;
        YawFilter filter;
        double weight = 0;
    };

    void align_tilt(const Vector3d& accel_mss);
    Vector3d gravity_pull(const ImuStep& imu, double true_airspeed_ms) const;
    void combine_models();
    void start(const Vector2d& velocity_ms, double variance);
    void reweigh();
    void reset();

    std::array<Model, MODEL_COUNT> _models{};
    Vector3d _filtered_accel_mss;
    double _yaw_rad = 0;
    double _yaw_variance = 0;
    bool _tilt_aligned = false;
    bool _run_requested = false;
    bool _running = false;
};
