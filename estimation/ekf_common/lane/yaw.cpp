// Correcting the yaw, deciding when to set it outright, and running the Gaussian-sum estimator that can supply one.

#include "estimation/ekf_common/lane/lane.h"

#include "gcs/status_text.h"

namespace ekf {

namespace {

double angle_between(const QuaternionD& a, const QuaternionD& b)
{
    Vector3d rotation;
    (a / b).to_axis_angle(rotation);
    return rotation.length();
}

} // namespace

/// False when the observation was rejected.
bool Lane::fuse_yaw(const Jacobian& H, const YawObservation& measured)
{
    constexpr double INNOVATION_LIMIT_RAD = 0.5;

    _yaw.innovYaw = wrap_PI(euler_yaw(_states.quat.rotation_matrix(), measured.order) - measured.yaw_rad);
    const double S = P.projected(H) + measured.variance;
    _health.set_fault(Health::YAW, S < measured.variance);
    if (S < measured.variance) {
        CovarianceInit();
        return false;
    }

    // On the ground even a yaw that fails is fused, so that the lane recovers from being carried past iron.
    _yaw.yawTestRatio = test_ratio(_yaw.innovYaw, S, _params.yaw_gate);
    _mag.magHealth = _yaw.yawTestRatio <= 1;
    if (!_mag.magHealth && _flight.inFlight) {
        return false;
    }
    const double innovation = constrain_value(_yaw.innovYaw, -INNOVATION_LIMIT_RAD, INNOVATION_LIMIT_RAD);
    _health.set_fault(Health::YAW, !fuse({H, innovation, S}));
    return true;
}

/// For every compass sample. The yaw is aligned as soon as it `may_start`, and again when the vehicle rises away from
/// the iron in the ground.
Lane::Realignment Lane::request_due_yaw_reset(bool may_start)
{
    constexpr double CLEAR_HEIGHT_M = 2.5;
    if (_flight.onGround) {
        _field.magYawAnomalyCount = 0;
    }
    if (_align.finalInflightYawInit || !is_turning_slowly()) {
        return Realignment::NONE;
    }

    Realignment realignment = Realignment::NONE;
    if (!_flight.onGround && !assume_zero_sideslip()) {
        realignment = _flight.posDownAtTakeoff - _states.position.z > CLEAR_HEIGHT_M ? Realignment::FINAL
                      : has_left_magnetic_anomaly()                                  ? Realignment::INTERIM
                                                                                     : Realignment::NONE;
    }
    _field.magYawResetRequest |= (may_start && !_align.yawAlignComplete) || realignment != Realignment::NONE;
    return realignment;
}

/// In a fast turn the compass's timing error would spoil an alignment.
bool Lane::is_turning_slowly()
{
    constexpr double LIMIT_RAD_PER_SAMPLE = 0.1745;
    const double turn_rad = angle_between(_states.quat, _field.prevQuatMagReset);
    _field.prevQuatMagReset = _states.quat;
    return turn_rad < LIMIT_RAD_PER_SAMPLE;
}

/// The sign is a yaw innovation that has grown with the height, by more than a turn could explain.
bool Lane::has_left_magnetic_anomaly() const
{
    constexpr uint8_t MOST_REALIGNMENTS = 2;
    constexpr double CLIMB_M = 0.5;
    constexpr double INNOVATION_GROWTH_RAD = 0.25;

    const MagField::Reference& then = _field.at_last_reset;
    const double growth_rad = std::fabs(_yaw.innovYaw) - std::fabs(then.yaw_innovation_rad);
    return _field.magYawAnomalyCount < MOST_REALIGNMENTS && then.down_m - _states.position.z > CLIMB_M &&
           growth_rad > INNOVATION_GROWTH_RAD && angle_between(then.quat, _states.quat) <= growth_rad;
}

/// After the yaw has been set from the compass. An interim alignment leaves the final one still to be made.
void Lane::conclude_compass_alignment(bool was_aligned, Realignment realignment)
{
    const uint8_t compass = _mag.magSelectIndex;
    if (!was_aligned) {
        send_text(MAV_SEVERITY_INFO, "%s IMU%u MAG%u initial yaw alignment complete", _design.name, imu_index, compass);
    }
    if (realignment == Realignment::FINAL) {
        send_text(MAV_SEVERITY_INFO, "%s IMU%u MAG%u in-flight yaw alignment complete", _design.name, imu_index,
                  compass);
    } else if (realignment == Realignment::INTERIM) {
        send_text(MAV_SEVERITY_WARNING, "%s IMU%u MAG%u ground mag anomaly, yaw re-aligned", _design.name, imu_index,
                  compass);
        _field.magYawAnomalyCount++;
        _align.finalInflightYawInit = _field.finalInflightMagInit = false;
    }
}

/// For a vehicle that points where it goes, and has no yaw yet or one that has made its velocity go wrong.
std::optional<double> Lane::course_to_align_to() const
{
    constexpr double LEAST_SPEED_MS = 5;

    const Vector3d& gps_velocity = _gps.gpsDataDelayed.vel;
    if (gps_velocity.xy().length() <= LEAST_SPEED_MS) {
        return std::nullopt;
    }
    const double course = std::atan2(gps_velocity.y, gps_velocity.x);
    const double error = std::fmax(std::fabs(wrap_PI(course - std::atan2(_states.velocity.y, _states.velocity.x))),
                                   std::fabs(wrap_PI(course - _states.quat.get_euler_yaw())));
    const bool is_wrong = error > COURSE_ERROR_RAD && _pos_vel.velTestRatio > 1 && aiding_mode() == AID_ABSOLUTE;
    return is_wrong || !_align.yawAlignComplete ? std::optional(course) : std::nullopt;
}

/// Turns the states and the outputs about the vertical. Returns by how much, in rad.
double Lane::turn_to(double yaw_rad, rotationOrder order)
{
    const QuaternionD before = _states.quat;
    _states.quat = with_yaw(before, yaw_rad, order);
    _strapdown.prevTnb = _states.quat.inverse().rotation_matrix();
    _output.StoreQuatRotate(_states.quat / before);
    return wrap_PI(yaw_rad - euler_yaw(before.rotation_matrix(), order));
}

void Lane::recordYawReset()
{
    _align.yawAlignComplete = true;
    _align.finalInflightYawInit |= _flight.inFlight;
}

void Lane::control_yaw_estimator(bool may_start)
{
    const bool has_landed = _flight.onGround && !_flight.prevOnGround;
    if (has_landed || !_gps.flight_checks.speed_accuracy_good()) {
        _gsf.EKFGSF_run_filterbank = false;
    } else if (yawEstimator && !_gsf.EKFGSF_run_filterbank && may_start) {
        _gsf = {.EKFGSF_run_filterbank = true};
        yawEstimator->setGyroBias(getGyroBias());
    }
}

/// False unless the estimator has a yaw that can be believed.
bool Lane::EKFGSF_getYaw(double& yaw_rad, double& yaw_variance) const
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

void Lane::feed_yaw_estimator()
{
    yawEstimator->fuseVelData(_gps.gpsDataDelayed.vel.xy(),
                              std::fmax(_gps.accuracy.gpsSpdAccuracy, _params.vel_ne_noise_ms.get()));
}

bool Lane::yaw_reset_is_requested() const
{
    constexpr uint32_t REQUEST_LIFE_MS = 5000;
    return _gsf.EKFGSF_yaw_reset_request_ms != 0 && age_ms(_gsf.EKFGSF_yaw_reset_request_ms) < REQUEST_LIFE_MS;
}

/// After the yaw has been set from the estimator, which also explains the innovations that led up to it.
void Lane::record_yaw_estimator_reset(bool overrules_compass)
{
    _gsf.EKFGSF_yaw_reset_request_ms = 0;
    _gsf.EKFGSF_yaw_reset_count++;
    _pos_vel.velTestRatio = _pos_vel.posTestRatio = 0;
    if (overrules_compass) {
        send_text(MAV_SEVERITY_WARNING, "%s IMU%u emergency yaw reset", _design.name, imu_index);
    } else {
        send_text(MAV_SEVERITY_INFO, "%s IMU%u yaw aligned using GPS", _design.name, imu_index);
    }
}

} // namespace ekf
