#pragma once

// What a lane knows while it runs, by concern. The initialisers are the values with which it starts, and starts again.
// Times are in ms on the lane's clock, imuSampleTime_ms. A "delayed" record is the last one that the fusion time
// horizon reached, and a "to fuse" flag says that this happened in the current step.

#include "estimation/ekf_common/beacon_locator.h"
#include "estimation/ekf_common/gps_checks.h"
#include "estimation/ekf_common/nav_filter_status.h"
#include "estimation/ekf_common/resets.h"
#include "estimation/ekf_common/shared.h"
#include "estimation/ekf_common/source.h"
#include "estimation/ekf_common/states.h"

#include <optional>

namespace ekf {

using SourceZ = QX_NavEKF_Source::SourceZ;

inline constexpr uint32_t magDelay_ms = 60;
inline constexpr uint32_t extNavIntervalMin_ms = 20;

/// How long a compass may be silent or disagree before it counts as failed.
inline constexpr uint32_t magFailTimeLimit_ms = 10000;

/// How long the attitude can go without any measurement of motion.
inline constexpr uint32_t tiltDriftTimeMax_ms = 15000;

/// How long the position can go without a measurement, with and without one of the velocity.
inline constexpr uint32_t posRetryTimeUseVel_ms = 10000;
inline constexpr uint32_t posRetryTimeNoVel_ms = 7000;

enum AidingMode : uint8_t {
    AID_ABSOLUTE = 0, ///< by position measurements
    AID_NONE = 1,     ///< the position is held, to keep the tilt from drifting
    AID_RELATIVE = 2, ///< by velocity measurements in body axes
};

struct ImuIntake {
    struct Biases {
        Vector3d gyro_bias;
        Vector3d gyro_scale{1, 1, 1};
        Vector3d accel_bias;
    };

    uint32_t imuSampleTime_ms = 0;
    uint32_t localFilterTimeStep_ms = 0;
    double dtIMUavg = 0;
    double dtEkfAvg = 0;

    imu_elements imuDataNew;
    ImuDownSampler imuDataDownSampledNew;
    uint32_t newest_step_ms = 0;
    imu_elements imuDataDelayed; ///< its time is the fusion time horizon
    Vector3d angular_rate;       ///< at the horizon, rad/s
    bool runUpdates = false;     ///< this sample completed a step

    Vector3d accelPosOffset; ///< of the accelerometer in the body, m

    /// Of every IMU, so that a change of sensor starts from a learned value. The active ones mirror the states.
    std::array<Biases, 3> inactiveBias{};
    /// The newest sample's time when a reset of the gyro bias was asked for; the reset waits for the horizon to pass
    /// it.
    std::optional<uint32_t> gyro_bias_reset_ms;
    TimingStatistics timing;
};

struct Strapdown {
    Matrix3d prevTnb = Matrix3d::identity(); ///< earth to body, after the last prediction
    Vector3d earthRateNED;
    Vector3d velDotNEDfilt; ///< m/s²
    double accNavMag = 0;
    double accNavMagHoriz = 0;
};

/// For this vehicle, "on the ground" is disarmed.
struct FlightState {
    bool motorsArmed = false;
    bool prevMotorsArmed = false;
    bool onGround = true;
    bool prevOnGround = true;
    bool inFlight = false;
    double posDownAtTakeoff = 0;
    double rngAtStartOfFlight = 0;
};

struct Alignment {
    bool tiltAlignComplete = false;
    bool yawAlignComplete = false;
    bool finalInflightYawInit = false; ///< the yaw has been aligned clear of the ground's magnetic anomalies
    bool delAngBiasLearned = false;
};

/// Which states are being estimated, and what the covariance prediction keeps from one step to the next.
struct Learning {
    bool inhibitWindStates = true;
    bool inhibitMagStates = true;
    uint8_t stateIndexLim = WIND.last;

    bool lastInhibitMagStates = false;
    bool needMagBodyVarReset = false;
    double hgtRate = 0; ///< m/s up, slowly filtered
};

struct Aiding {
    AidingMode PV_AidingMode = AID_NONE;
    bool posTimeout = false;
    bool velTimeout = false;
    uint32_t lastPosPassTime_ms = 0;
    uint32_t lastVelPassTime_ms = 0;
    Vector2d lastKnownPositionNE; ///< held while there is no aiding
};

/// The place from which the lane's position states count.
struct Origin {
    Location EKF_origin;
    bool validOrigin = false;
    double ekfGpsRefHgt = 0; ///< its altitude as GNSS sees it, m
    double ekfOriginHgtVar = 0;
    uint32_t lastOriginHgtTime_ms = 0;
};

struct Selection {
    uint8_t selected_gps = 0;
    uint8_t preferred_gps = 0;
    uint8_t selected_baro = 0;
    uint8_t selected_airspeed = 0;
};

struct Gps {
    gps_elements gpsDataNew;
    gps_elements gpsDataDelayed;
    bool gpsDataToFuse = false;
    bool gpsNotAvailable = true;
    bool useGpsVertVel = false;
    uint32_t lastTimeGpsReceived_ms = 0;
    uint8_t last_gps_idx = 0; ///< the receiver to which the position was last reset
    double gpsNoiseScaler = 1;
    GpsAccuracy accuracy;
    GpsAlignmentChecks alignment_checks;
    GpsFlightChecks flight_checks;
};

struct Height {
    SourceZ activeHgtSource = SourceZ::BARO;
    double hgtMea = 0; ///< m above the origin
    double posDownObsNoise = 0;
    double hgtInnovFiltState = 0;
    bool hgtTimeout = false;
    uint32_t lastHgtPassTime_ms = 0;

    baro_elements baroDataDelayed;
    bool baroDataToFuse = false;
    uint32_t lastBaroReceived_ms = 0;
    double baroHgtOffset = 0; ///< from the height in use, while that comes from elsewhere

    RangeIntake range_intake;
    range_elements rangeDataDelayed;
    bool rangeDataToFuse = false;
};

/// The direct observations of velocity and position, in the order of their states.
enum VelPosObservation : unsigned { VEL_N, VEL_E, VEL_D, POS_N, POS_E, POS_D };
using VelPosVector = std::array<double, 6>;

struct PosVelFusion {
    bool fuseVelData = false;
    bool fusePosData = false;
    bool fuseHgtData = false;
    bool extNavUsedForVel = false;
    bool extNavUsedForPos = false;
    bool posVelFusionDelayed = false;

    VelPosVector velPosObs{};
    VelPosVector innovVelPos{};
    double velTestRatio = 0;
    double posTestRatio = 0;
    double hgtTestRatio = 0;

    /// Vibration is aliasing into the vertical acceleration, so the measurements are believed over the IMU.
    bool badIMUdata = false;
};

struct Resets {
    Reset<Vector2d> posResetNE;
    Reset<Vector2d> velResetNE;
    Reset<double> posResetD;
    Reset<double> yawResetAngle;
};

struct Magnetometer {
    uint8_t magSelectIndex = 0;
    uint32_t lastMagUpdate_us = 0;
    uint32_t lastMagRead_ms = 0;
    std::optional<Vector3f> lastMagOffsets;
    bool consistentMagData = false;
    mag_elements magDataNew;
    mag_elements magDataDelayed;
    bool magDataToFuse = false;
    bool magFusePerformed = false; ///< in this step, on all three axes

    Vector3d innovMag;
    Vector3d magTestRatio;
    bool magHealth = false;
    bool magTimeout = false;
    bool allMagSensorsFailed = false;
    uint32_t lastHealthyMagTime_ms = 0;
};

/// The resets and the learning of the magnetic field states.
struct MagField {
    /// The vehicle at the last reset of the field, against which a magnetic anomaly shows.
    struct Reference {
        double down_m = 0;
        double yaw_innovation_rad = 0;
        QuaternionD quat;
    };

    bool magYawResetRequest = false;
    bool magStateResetRequest = false;
    bool magStateInitComplete = false;
    bool finalInflightMagInit = false;
    uint32_t magYawResetTimer_ms = 0;
    uint8_t magYawAnomalyCount = 0;
    Reference at_last_reset;
    QuaternionD prevQuatMagReset;

    bool magFieldLearned = false;
    Vector3d earthMagFieldVar;
    Vector3d bodyMagFieldVar;

    bool have_table_earth_field = false;
    Vector3d table_earth_field_ga;
    double table_declination = 0;
};

struct YawFusion {
    double innovYaw = 0;
    double yawTestRatio = 0;
    bool gpsYawResetRequest = false; ///< to the course over ground
};

/// All of it starts again with the filter bank.
struct YawEstimatorControl {
    bool EKFGSF_run_filterbank = false;
    uint32_t EKFGSF_yaw_reset_request_ms = 0;
    int EKFGSF_yaw_reset_count = 0;
    uint8_t EKFGSF_yaw_valid_count = 0; ///< fusions in a row that gave a usable yaw, up to the number that is trusted
};

struct ExternalNav {
    ext_nav_elements extNavDataDelayed;
    bool extNavDataToFuse = false;
    uint32_t extNavMeasTime_ms = 0;
    uint32_t extNavLastPosResetTime_ms = 0;

    ext_nav_vel_elements extNavVelNew;
    ext_nav_vel_elements extNavVelDelayed;
    bool extNavVelToFuse = false;
    bool useExtNavVel = false; ///< one has been received
    uint32_t extNavVelMeasTime_ms = 0;
};

struct Flow {
    uint32_t flowMeaTime_ms = 0;
    uint32_t flowValidMeaTime_ms = 0;
    uint32_t prevFlowFuseTime_ms = 0;
    bool flowDataValid = false;
    bool optFlowFusionDelayed = false;
    Vector2d innovOptFlow;
    Vector2d flowTestRatio;
};

struct Terrain {
    TerrainEstimator estimator;
    bool inhibitGndState = false;
    bool gndOffsetValid = false;
    uint32_t gndHgtValidTime_ms = 0;
};

struct Beacons {
    static constexpr uint8_t MAX_COUNT = 4;

    /// The last fusion of one beacon's range, for the log.
    struct Report {
        double range_m = 0;
        RangeInnovation result;
        Vector3d position_m;
    };

    uint8_t N_beacons = 0;
    uint8_t lastRngBcnChecked = 0;
    std::array<uint32_t, MAX_COUNT> lastTimeRngBcn_ms{};
    rng_bcn_elements rngBcnDataDelayed;
    bool rngBcnDataToFuse = false;
    uint32_t rngBcnLast3DmeasTime_ms = 0;
    uint32_t lastRngBcnPassTime_ms = 0;
    bool rngBcnGoodToAlign = false;

    BeaconLocator locator;
    BeaconHeightOffset height_offset;
    Vector3d bcnPosOffsetNED; ///< added to the beacons' positions to bring them into the lane's frame

    std::array<Report, MAX_COUNT> reports{};
    uint8_t next_logged = 0;
};

struct AirData {
    tas_elements tasDataDelayed;
    bool tasDataToFuse = false;
    bool tasTimeout = false;
    uint32_t timeTasReceived_ms = 0;
    uint32_t lastTasPassTime_ms = 0;
    double innovVtas = 0;
    double tasTestRatio = 0;

    bool airSpdFusionDelayed = false;
    bool sideSlipFusionDelayed = false;
    uint32_t prevBetaDragStep_ms = 0;
    double innovBeta = 0;
};

struct Health {
    /// The fusions whose last attempt found the covariance ill-conditioned. The first five are in the fault word.
    enum Fault : uint8_t {
        MAG_X = 0, ///< and Y and Z
        AIRSPEED = 3,
        SIDESLIP = 4,
        VEL_POS = 5, ///< six, in the order of a VelPosVector
        YAW = 11,
        DECLINATION = 12,
        FLOW_X = 13, ///< and Y
        BEACON = 15,
        BODY_VELOCITY_X = 16, ///< and Y and Z
    };

    void set_fault(unsigned fault, bool present)
    {
        faultStatus = present ? faultStatus | 1U << fault : faultStatus & ~(1U << fault);
    }

    bool has_fault(Fault fault) const { return (faultStatus >> fault) & 1; }

    uint32_t faultStatus = 0;
    nav_filter_status filterStatus;
    uint32_t ekfStartTime_ms = 0;
    uint32_t last_status_ms = 0; ///< when the status last had any flag set
    char prearm_fail_string[41]{};
};

/// All of the above, so that one assignment restarts a lane.
struct CommonState {
    state_elements _states;
    Covariance P;
    ImuIntake _imu;
    Strapdown _strapdown;
    FlightState _flight;
    Alignment _align;
    Learning _learning;
    Aiding _aiding;
    Origin _origin;
    Selection _selection;
    Gps _gps;
    Height _height;
    PosVelFusion _pos_vel;
    Resets _resets;
    Magnetometer _mag;
    MagField _field;
    YawFusion _yaw;
    YawEstimatorControl _gsf;
    ExternalNav _ext_nav;
    Flow _flow;
    Terrain _terrain;
    Beacons _beacons;
    AirData _air;
    Health _health;
};

} // namespace ekf
