#pragma once

#include "core/math/quaternion.h"

#include <array>
#include <optional>

/// Estimates the attitude and the gyro bias of the gimbal's camera platform. The platform's own inertial sensor drives
/// the prediction; the vehicle's velocity corrects the tilt and the vehicle's compass, seen through the joints, the
/// heading. Main thread.
///
/// The attitude is kept as a quaternion, and the filter estimates its error: a small turn about the platform's own
/// axes, which is moved into the quaternion after every correction.
class SoloGimbalEKF {
public:
    /// The first of each three states: radians, m/s north, east and down, and radians for each report.
    enum StateIndex : uint8_t { ATTITUDE = 0, VELOCITY = 3, BIAS = 6, STATE_COUNT = 9 };
    using Vector9 = std::array<float, STATE_COUNT>;
    using Matrix9 = std::array<Vector9, STATE_COUNT>;

    void reset() { *this = {}; }

    /// One step, for one report. Joint angles are roll, elevation and azimuth.
    void RunEKF(float delta_time_s, const Vector3f& delta_angles, const Vector3f& delta_velocity,
                const Vector3f& joint_angles);

    void getGyroBias(Vector3f& bias_rads) const;
    void getQuat(Quaternion& attitude) const { attitude = _attitude; }
    /// True once the estimate is good enough to steer by.
    bool getStatus() const;

    /// F: how errors carry over a step that turned the platform by `turn` and left it at attitude `Tsn`.
    static Matrix9 transition_matrix(const Vector3f& turn, const Matrix3f& Tsn, const Vector3f& delta_velocity);
    /// H: how the heading of a field measured in platform axes changes with the attitude error. Nothing for a field
    /// without a horizontal part.
    static std::optional<Vector3f> heading_jacobian(const Matrix3f& Tsn, const Vector3f& field);

private:
    uint32_t ms_since_start() const;
    bool may_align_heading() const;
    void initialise(const Vector3f& joint_angles);

    void predictStates(const Vector3f& delta_angles, const Vector3f& delta_velocity);
    void predictCovariance(const Vector3f& delta_velocity);
    void fuseVelocity();
    bool readMagData();
    void alignHeading();
    void fuseCompass();
    Vector3f field_in_platform_axes() const;
    float calcMagHeadingInnov();
    Vector3f fuse(const Vector9& H, float innovation, float observation_variance);
    void turn_attitude(const Vector3f& turn);
    void force_symmetry();
    void fixCovariance();

    Quaternion _attitude;
    Vector3f _velocity_ms;
    Vector3f _delta_angle_bias;
    Matrix9 _p{};

    float _dt_s = 0;
    Matrix3f _tsn = Matrix3f::identity(); ///< platform to NED, as predicted
    Matrix3f _tms = Matrix3f::identity(); ///< vehicle, where the compass is, to platform
    Vector3f _unbiased_delta_angle;
    Vector3f _corrected_delta_angle;

    Vector3f _mag_mgauss;
    uint32_t _last_mag_update_us = 0;
    float _last_heading_innovation = 0;
    float _heading_turns_rad = 0; ///< whole turns that keep the innovation continuous

    std::optional<uint32_t> _start_ms;
    bool _initialised = false;
    bool _yaw_aligned = false;
    float _tilt_correction = 0; ///< squared size of the latest one
};
