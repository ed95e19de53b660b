#pragma once

// What a lane of this filter knows beside the common state, which says how to read the names.

#include "estimation/ekf3/observations.h"
#include "estimation/ekf3/shared.h"
#include "estimation/ekf3/states.h"
#include "estimation/ekf_common/lane/state.h"

namespace ekf3 {

using SourceXY = QX_NavEKF_Source::SourceXY;
using SourceHeading = QX_NavEKF_Source::SourceHeading;

constexpr bool involves_compass(SourceHeading source)
{
    return source == SourceHeading::COMPASS || source == SourceHeading::GPS_COMPASS_FALLBACK;
}

constexpr bool is_external_yaw_sensor(SourceHeading source)
{
    return source == SourceHeading::GPS || source == SourceHeading::GPS_COMPASS_FALLBACK ||
           source == SourceHeading::EXTNAV;
}

inline constexpr uint32_t tasDelay_ms = 100;

/// The observation buffers are sized for measurements that come no faster than these.
inline constexpr uint32_t sensorIntervalMin_ms = 50;
inline constexpr uint32_t flowIntervalMin_ms = 20;

/// Yaw estimates in a row after which the Gaussian-sum estimator is believed.
inline constexpr uint8_t GSF_VALID_COUNT = 5;

/// Tells a vehicle that stands still on the ground from one that is being carried about.
struct MovementCheck {
    static constexpr double GYRO_CHANGE_LIMIT = 0.2;  ///< rad/s²
    static constexpr double ACCEL_CHANGE_LIMIT = 5.0; ///< m/s³

    bool onGroundNotMoving = false;
    Vector3d previous_gyro;
    Vector3d previous_accel;
    double gyro_change = GYRO_CHANGE_LIMIT;
    double accel_change = ACCEL_CHANGE_LIMIT;
    uint32_t last_log_ms = 0;
};

/// The heading from a receiver with two antennas.
struct GpsYaw {
    yaw_elements yawAngDataDelayed;
    uint32_t yawMeasTime_ms = 0;
    uint32_t last_gps_yaw_ms = 0;
    uint32_t last_gps_yaw_fuse_ms = 0;
    uint8_t gps_yaw_fallback_good_counter = 0;
    bool gps_yaw_mag_fallback_ok = false;
    bool gps_yaw_mag_fallback_active = false;
};

struct Odometry {
    vel_odm_elements bodyOdmDataNew;
    vel_odm_elements bodyOdmDataDelayed;
    wheel_odm_elements wheelOdmDataDelayed;
    uint32_t prevBodyVelFuseTime_ms = 0;
    bool bodyVelFusionActive = false;
    bool bodyVelFusionDelayed = false;
    Vector3d bodyOdmInnov;
    Vector3d varInnovBodyVel;
};

struct Drag {
    /// The IMU steps that make up the next sample.
    struct Sum {
        Vector2d delta_velocity_ms;
        double dt_s = 0;
        uint64_t time_ms = 0;
        uint32_t count = 0;
    };

    bool dragFusionEnabled = false;
    Sum dragDownSampled;
    Vector2d innovDrag;
};

struct BiasLearning {
    bool inhibitDelVelBiasStates = true;
    bool inhibitDelAngBiasStates = true;

    /// An accelerometer bias that cannot be observed has its variance held.
    std::array<bool, 3> dvelBiasAxisInhibit{};
    Vector3d dvelBiasAxisVarPrev;
};

/// The sources last in use. A "reset" flag says that one has changed, and that the states are to jump to the new one.
struct SourceChange {
    SourceXY posxy_source_last = SourceXY::NONE;
    bool posxy_source_reset = false;
    SourceHeading yaw_source_last = SourceHeading::NONE;
    bool yaw_source_reset = false;
    SourceZ prevHgtSource = SourceZ::BARO;
};

/// How a source's velocity compared with the states, for reporting.
struct SourceInnovations {
    Vector3d innovations;
    Vector3d variances;
    std::optional<uint32_t> time_ms; ///< on the system's clock
};

/// When the accelerometer last seemed to alias, and last did not.
struct Aliasing {
    uint32_t badIMUdata_ms = 0;
    uint32_t goodIMUdata_ms = 0;
};

/// What is fused in place of a measured yaw.
struct SyntheticYaw {
    yaw_elements yawAngDataStatic; ///< the yaw at which the vehicle came to rest
    uint32_t lastSynthYawTime_ms = 0;
};

struct ExternalYaw {
    yaw_elements extNavYawAngDataDelayed;
    uint32_t last_extnav_yaw_fusion_ms = 0;
};

/// All of the above, so that one assignment restarts it.
struct LaneState {
    MovementCheck _movement;
    BiasLearning _bias_learning;
    SourceChange _source_change;
    SourceInnovations _gps_velocity;
    SourceInnovations _ext_nav_velocity;
    Aliasing _aliasing;
    SyntheticYaw _synthetic_yaw;
    GpsYaw _gps_yaw;
    ExternalYaw _ext_nav_yaw;
    Odometry _odometry;
    Drag _drag;

    double tiltErrorVariance = sq(TWO_PI);
    uint32_t vertVelVarClipCounter = 0;
    uint32_t lastLaunchAccelTime_ms = 0;
    uint32_t last_origin_move_ms = 0;
    bool flowFusionActive = false;
    bool bcnOriginEstInit = false;
    bool airDataFusionWindOnly = false;
};

} // namespace ekf3
