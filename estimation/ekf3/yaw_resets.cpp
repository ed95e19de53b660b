// Setting the yaw outright, and running the Gaussian-sum estimator that can supply one.

#include "estimation/ekf3/core.h"

#include "gcs/status_text.h"

using namespace ekf3;

namespace {

constexpr double LEAST_YAW_ERROR_RAD = 0.01;

double angle_between(const QuaternionD& a, const QuaternionD& b)
{
    Vector3d rotation;
    (a / b).to_axis_angle(rotation);
    return rotation.length();
}

} // namespace

/// For every compass sample. The yaw is aligned once the tilt is known, and again when the vehicle has risen clear of
/// the iron in the ground.
void NavEKF3_core::controlMagYawReset()
{
    constexpr double CLEAR_HEIGHT_M = 2.5;

    _yaw.gpsYawResetRequest =
        assume_zero_sideslip() && _flight.inFlight && !(_align.finalInflightYawInit && _align.yawAlignComplete);
    if (_yaw.gpsYawResetRequest) {
        return;
    }
    if (_flight.onGround) {
        _field.magYawAnomalyCount = 0;
    }

    const bool may_align = !_align.finalInflightYawInit && is_turning_slowly();
    const bool may_realign = may_align && !_flight.onGround && !assume_zero_sideslip();
    const bool is_initial = may_align && _align.tiltAlignComplete && !_align.yawAlignComplete;
    const bool is_final = may_realign && _flight.posDownAtTakeoff - _states.position.z > CLEAR_HEIGHT_M;
    const bool is_interim = may_realign && !is_final && has_left_magnetic_anomaly();
    _field.magYawResetRequest |= is_initial || is_final || is_interim;

    if (_field.magYawResetRequest && use_compass()) {
        const uint8_t compass = _mag.magSelectIndex;
        if (!_align.yawAlignComplete) {
            send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u MAG%u initial yaw alignment complete", imu_index, compass);
        }
        setYawFromMag();
        if (is_final) {
            send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u MAG%u in-flight yaw alignment complete", imu_index, compass);
        } else if (is_interim) {
            send_text(MAV_SEVERITY_WARNING, "EKF3 IMU%u MAG%u ground mag anomaly, yaw re-aligned", imu_index, compass);
            _field.magYawAnomalyCount++;
            _align.finalInflightYawInit = _field.finalInflightMagInit = false;
        }
        _field.magStateResetRequest |= !_field.magFieldLearned;
    }
    if (_field.magStateResetRequest) {
        resetMagFieldStates();
    }
}

/// In a fast turn the compass's timing error would spoil an alignment.
bool NavEKF3_core::is_turning_slowly()
{
    constexpr double LIMIT_RAD_PER_SAMPLE = 0.1745;
    const double turn_rad = angle_between(_states.quat, _field.prevQuatMagReset);
    _field.prevQuatMagReset = _states.quat;
    return turn_rad < LIMIT_RAD_PER_SAMPLE;
}

/// The sign is a yaw innovation that has grown with the height, by more than a turn could explain.
bool NavEKF3_core::has_left_magnetic_anomaly() const
{
    constexpr uint8_t MOST_REALIGNMENTS = 2;
    constexpr double CLIMB_M = 0.5;
    constexpr double INNOVATION_GROWTH_RAD = 0.25;

    const MagField::Reference& then = _field.at_last_reset;
    const double growth_rad = std::fabs(_yaw.innovYaw) - std::fabs(then.yaw_innovation_rad);
    return _field.magYawAnomalyCount < MOST_REALIGNMENTS && then.down_m - _states.position.z > CLIMB_M &&
           growth_rad > INNOVATION_GROWTH_RAD && angle_between(then.quat, _states.quat) <= growth_rad;
}

void NavEKF3_core::setYawFromMag()
{
    const rotationOrder order = bestRotationOrder();
    resetQuatStateYawOnly(ekf::magnetic_yaw(_states.quat, _mag.magDataDelayed.mag, MagDeclination(), order),
                          sq(std::fmax(_params.yaw_noise_rad.get(), LEAST_YAW_ERROR_RAD)), order);
}

void NavEKF3_core::alignYawAngle(const yaw_elements& yaw)
{
    resetQuatStateYawOnly(yaw.yawAng, sq(std::fmax(yaw.yawAngErr, LEAST_YAW_ERROR_RAD)), yaw.order);
    _yaw.yaw_source_reset = false;
    send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u yaw aligned", imu_index);
}

/// For a vehicle that points where it goes, and has no yaw yet or one that has made its velocity go wrong.
void NavEKF3_core::realignYawGPS()
{
    constexpr double LEAST_SPEED_MS = 5;
    constexpr double COURSE_ERROR_RAD = radians(45.0);

    const Vector3d& gps_velocity = _gps.gpsDataDelayed.vel;
    if (gps_velocity.xy().length() <= LEAST_SPEED_MS) {
        return;
    }
    const double course = std::atan2(gps_velocity.y, gps_velocity.x);
    const double error = std::fmax(std::fabs(wrap_PI(course - std::atan2(_states.velocity.y, _states.velocity.x))),
                                   std::fabs(wrap_PI(course - _states.quat.get_euler_yaw())));
    const bool is_wrong = error > COURSE_ERROR_RAD && _pos_vel.velTestRatio > 1 && aiding_mode() == AID_ABSOLUTE;
    if ((_align.yawAlignComplete && !is_wrong) || EKFGSF_resetMainFilterYaw(true)) {
        return;
    }

    resetQuatStateYawOnly(course, sq(COURSE_ERROR_RAD), bestRotationOrder());
    ResetVelocity(resetDataSource::GPS);
    ResetPosition(resetDataSource::GPS);
    send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u yaw aligned to GPS velocity", imu_index);
    _field.magStateResetRequest |= use_compass();
}

void NavEKF3_core::resetQuatStateYawOnly(double yaw_rad, double yaw_variance, rotationOrder order)
{
    const QuaternionD before = _states.quat;
    _states.quat = ekf::with_yaw(before, yaw_rad, order);
    _strapdown.prevTnb = _states.quat.inverse().rotation_matrix();
    _output.StoreQuatRotate(_states.quat / before);
    reset_attitude_covariance({_align.tiltErrorVariance / 2, _align.tiltErrorVariance / 2, yaw_variance});

    _resets.yawResetAngle.change += wrap_PI(yaw_rad - ekf::euler_yaw(before.rotation_matrix(), order));
    _resets.yawResetAngle.time_ms = now_ms();
    recordYawReset();
    _field.magYawResetRequest = _yaw.gpsYawResetRequest = false;
}

void NavEKF3_core::recordYawReset()
{
    _align.yawAlignComplete = true;
    _align.finalInflightYawInit |= _flight.inFlight;
}

void NavEKF3_core::control_yaw_estimator()
{
    const bool has_landed = _flight.onGround && !_flight.prevOnGround;
    if (has_landed || !_gps.flight_checks.speed_accuracy_good()) {
        _gsf.EKFGSF_run_filterbank = false;
    } else if (yawEstimator && !_gsf.EKFGSF_run_filterbank && (_flight.inFlight || _dal.get_takeoff_expected())) {
        _gsf = {.EKFGSF_run_filterbank = true};
        yawEstimator->setGyroBias(getGyroBias());
    }
}

bool NavEKF3_core::yaw_estimator_has_gps() const
{
    return yawEstimator && _sources.posXYSource() == SourceXY::GPS && _sources.useVelXYSource(SourceXY::GPS);
}

void NavEKF3_core::runYawEstimatorPrediction()
{
    if (yaw_estimator_has_gps()) {
        const imu_elements& imu = _imu.imuDataDelayed;
        const double airspeed_ms = assume_zero_sideslip() ? std::fmax(_air.tasDataDelayed.tas, 0) : 0;
        yawEstimator->update(imu.delAng, imu.delVel, imu.delAngDT, imu.delVelDT, _gsf.EKFGSF_run_filterbank,
                             airspeed_ms);
    }
}

void NavEKF3_core::runYawEstimatorCorrection()
{
    constexpr uint32_t REQUEST_LIFE_MS = 5000;
    if (!yaw_estimator_has_gps()) {
        return;
    }
    uint8_t& valid_count = _gsf.EKFGSF_yaw_valid_count;
    if (!_gsf.EKFGSF_run_filterbank) {
        valid_count = 0;
        return;
    }

    if (_gps.gpsDataToFuse) {
        yawEstimator->fuseVelData(_gps.gpsDataDelayed.vel.xy(),
                                  std::fmax(_gps.accuracy.gpsSpdAccuracy, _params.vel_ne_noise_ms.get()));
        double yaw_rad = 0, variance = 0;
        if (!EKFGSF_getYaw(yaw_rad, variance)) {
            valid_count = 0;
        } else if (valid_count < GSF_VALID_COUNT) {
            valid_count++;
        }
    }
    if (_gsf.EKFGSF_yaw_reset_request_ms != 0 && age_ms(_gsf.EKFGSF_yaw_reset_request_ms) < REQUEST_LIFE_MS) {
        EKFGSF_resetMainFilterYaw(true);
    }
}

/// False unless the estimator has a yaw that can be believed.
bool NavEKF3_core::EKFGSF_getYaw(double& yaw_rad, double& yaw_variance) const
{
    constexpr double GREATEST_ERROR_RAD = radians(15.0);
    constexpr double GREATEST_INNOVATION_MS = 2;

    if (!yawEstimator || !yawEstimator->getYawData(yaw_rad, yaw_variance) || !is_positive(float(yaw_variance)) ||
        yaw_variance >= sq(GREATEST_ERROR_RAD)) {
        return false;
    }
    double innovation_ms = 0;
    return assume_zero_sideslip() ||
           (yawEstimator->getVelInnovLength(innovation_ms) && innovation_ms < GREATEST_INNOVATION_MS);
}

/// An emergency reset overrules the compasses for good, and may be made only a few times.
bool NavEKF3_core::EKFGSF_resetMainFilterYaw(bool emergency)
{
    double yaw_rad = 0, variance = 0;
    if (!_params.gsf_use_mask.bit(core_index) || (emergency && _gsf.EKFGSF_yaw_reset_count >= _params.gsf_reset_max) ||
        !EKFGSF_getYaw(yaw_rad, variance)) {
        return false;
    }
    resetQuatStateYawOnly(yaw_rad, variance, bestRotationOrder());
    _gsf.EKFGSF_yaw_reset_request_ms = 0;
    _gsf.EKFGSF_yaw_reset_count++;
    if (use_compass() && _dal.compass().get_num_enabled() > 0) {
        send_text(MAV_SEVERITY_WARNING, "EKF3 IMU%u emergency yaw reset", imu_index);
    } else {
        send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u yaw aligned using GPS", imu_index);
    }
    _mag.allMagSensorsFailed |= emergency;

    ResetVelocity(resetDataSource::DEFAULT);
    ResetPosition(resetDataSource::DEFAULT);
    _pos_vel.velTestRatio = _pos_vel.posTestRatio = 0;
    return true;
}
