// The yaw: correcting it gradually, setting it outright, and running the Gaussian-sum estimator that can supply one.

#include "estimation/ekf2/core.h"

#include "gcs/status_text.h"

using namespace ekf2;

void NavEKF2_core::SelectMagFusion()
{
    _mag.magFusePerformed = false;
    if (!use_compass() && _align.tiltAlignComplete) {
        steer_without_compass();
        return;
    }
    update_compass_timeout();
    readMagData();
    _mag.magDataToFuse = _buffers.storedMag.recall(_mag.magDataDelayed, horizon_ms());
    if (_mag.magDataToFuse && use_compass()) {
        controlMagYawReset();
        fuse_compass_sample();
    }
    record_learned_field();
}

/// Some yaw is fused every so often, if only the lane's own, so that its variance stays bounded. In flight the sideslip
/// does that for a vehicle that points where it goes.
void NavEKF2_core::steer_without_compass()
{
    constexpr uint32_t INTERVAL_MS = 140;
    if ((_flight.onGround || !assume_zero_sideslip()) && age_ms(last_yaw_fusion_ms) > INTERVAL_MS) {
        fuseEulerYaw();
    }
    if (!_align.yawAlignComplete) {
        EKFGSF_resetMainFilterYaw();
    }
}

void NavEKF2_core::readMagData()
{
    if (!gives_up_on_compasses()) {
        wait_out_compass_learning();
        read_compass(true);
    }
}

/// While the compass learns its offsets its field cannot be built on, and afterwards the yaw is aligned afresh.
void NavEKF2_core::wait_out_compass_learning()
{
    constexpr uint32_t SETTLING_TIME_MS = 1000;
    if (_dal.compass().learn_offsets_enabled()) {
        last_compass_learning_ms = now_ms();
        InitialiseVariablesMag();
    } else if (last_compass_learning_ms && age_ms(*last_compass_learning_ms) > SETTLING_TIME_MS) {
        last_compass_learning_ms.reset();
        _align.yawAlignComplete = false;
        InitialiseVariablesMag();
    }
}

/// For every external pose whose position is used.
void NavEKF2_core::use_ext_nav_yaw()
{
    extNavUsedForYaw = !use_compass();
    if (extNavUsedForYaw && _align.yawAlignComplete) {
        fuseEulerYaw();
    } else if (extNavUsedForYaw) {
        extNavYawResetRequest = true;
        _field.magYawResetRequest = _yaw.gpsYawResetRequest = false;
        controlMagYawReset();
        _align.finalInflightYawInit = true;
    }
}

/// From the best source that has one; failing all, the lane's own yaw.
Lane::YawObservation NavEKF2_core::yaw_observation() const
{
    // An older pose says where the vehicle pointed before the external system fell silent.
    constexpr uint32_t POSE_LIFE_MS = 500;
    constexpr uint32_t SIDESLIP_LIFE_MS = 1000;

    const rotationOrder order = bestRotationOrder();
    const double variance = sq(_params.yaw_noise_rad);
    if (use_compass() && _align.yawAlignComplete && _field.magStateInitComplete) {
        return {magnetic_yaw(_states.quat, _mag.magDataDelayed.mag, MagDeclination(), order), variance, order};
    }
    const ext_nav_elements& pose = _ext_nav.extNavDataDelayed;
    if (extNavUsedForYaw && horizon_ms() - pose.stamp_ms < POSE_LIFE_MS) {
        return {euler_yaw(pose.quat.rotation_matrix(), order), sq(pose.angErr), order};
    }
    YawObservation estimated{.order = order};
    if (age_ms(_air.prevBetaDragStep_ms) >= SIDESLIP_LIFE_MS && EKFGSF_getYaw(estimated.yaw_rad, estimated.variance)) {
        return estimated;
    }
    return {euler_yaw(_states.quat.rotation_matrix(), order), variance, order};
}

void NavEKF2_core::fuseEulerYaw()
{
    const YawObservation measured = yaw_observation();
    const std::optional<Jacobian> H = yaw_jacobian(_states.quat, measured.order);
    if (H && fuse_yaw(*H, measured) && !_health.has_fault(Health::YAW)) {
        last_yaw_fusion_ms = now_ms();
    }
}

/// For every compass sample, and when external navigation is to give the yaw.
void NavEKF2_core::controlMagYawReset()
{
    _yaw.gpsYawResetRequest = assume_zero_sideslip() && _flight.inFlight && !_align.finalInflightYawInit;
    if (_yaw.gpsYawResetRequest) {
        return;
    }
    const Realignment realignment = request_due_yaw_reset(true);
    if (extNavYawResetRequest) {
        align_yaw_to_ext_nav();
    } else if (_field.magYawResetRequest) {
        const bool was_aligned = _align.yawAlignComplete;
        calcQuatAndFieldStates(true);
        recordYawReset();
        conclude_compass_alignment(was_aligned, realignment);
        _field.magYawResetRequest = false;
    } else if (_field.magStateResetRequest) {
        calcQuatAndFieldStates(false);
    }
}

void NavEKF2_core::align_yaw_to_ext_nav()
{
    resetQuatStateYawOnly(_ext_nav.extNavDataDelayed.quat.get_euler_yaw(), rotationOrder::TAIT_BRYAN_321);
    if (!_align.yawAlignComplete) {
        send_text(MAV_SEVERITY_INFO, "EKF2 IMU%u ext nav yaw alignment complete", imu_index);
    }
    _align.yawAlignComplete = _align.finalInflightYawInit = true;
    extNavYawResetRequest = false;
}

/// Finds the yaw from the compass's newest field, and the earth's field from both. The lane takes that yaw if it
/// `turns`.
void NavEKF2_core::calcQuatAndFieldStates(bool turns)
{
    readMagData();
    const Vector3d& field = _mag.magDataNew.mag;
    const rotationOrder order = bestRotationOrder();
    const double yaw_rad = magnetic_yaw(_states.quat, field, MagDeclination(), order);
    if (turns) {
        resetQuatStateYawOnly(yaw_rad, order);
    }
    P.decorrelate(ATTITUDE);
    if (!_field.magFieldLearned) {
        reset_field_states(with_yaw(_states.quat, yaw_rad, order) * field);
    }
    recordMagReset();
}

void NavEKF2_core::realignYawGPS()
{
    const std::optional<double> course_rad = course_to_align_to();
    if (!course_rad) {
        return;
    }
    resetQuatStateYawOnly(*course_rad, rotationOrder::TAIT_BRYAN_321);
    ResetVelocity();
    ResetPosition();
    send_text(MAV_SEVERITY_INFO, "EKF2 IMU%u yaw aligned to GPS velocity", imu_index);
    P.decorrelate(ATTITUDE);
    recordYawReset();
    _yaw.gpsYawResetRequest = _field.magYawResetRequest = false;
    _field.magStateResetRequest |= use_compass();
}

/// Leaves the covariance to the caller. The vehicle moves its heading target along when it sees the jump that is
/// recorded here, which is the sum of this step's turns.
void NavEKF2_core::resetQuatStateYawOnly(double yaw_rad, rotationOrder order)
{
    Reset<double>& jump = _resets.yawResetAngle;
    jump = {(jump.time_ms == now_ms() ? jump.change : 0) + turn_to(yaw_rad, order), now_ms()};
}

/// The estimator is given no airspeed, since this vehicle has no usual one to fall back on.
void NavEKF2_core::runYawEstimatorPrediction()
{
    if (runs_yaw_estimator()) {
        const imu_elements& imu = _imu.imuDataDelayed;
        yawEstimator->update(imu.delAng, imu.delVel, imu.delAngDT, imu.delVelDT, _gsf.EKFGSF_run_filterbank, 0);
    }
}

void NavEKF2_core::runYawEstimatorCorrection()
{
    if (!runs_yaw_estimator() || !_gsf.EKFGSF_run_filterbank) {
        return;
    }
    if (_gps.gpsDataToFuse) {
        feed_yaw_estimator();
    }
    if (yaw_reset_is_requested()) {
        EKFGSF_resetMainFilterYaw();
    }
}

/// Overrules the compasses for good, and may be done only a few times in a flight.
bool NavEKF2_core::EKFGSF_resetMainFilterYaw()
{
    double yaw_rad = 0, variance = 0;
    if (!_params.gsf_use_mask.bit(core_index) || _gsf.EKFGSF_yaw_reset_count >= _params.gsf_reset_max ||
        !EKFGSF_getYaw(yaw_rad, variance)) {
        return false;
    }
    resetQuatStateYawOnly(yaw_rad, bestRotationOrder());
    set_yaw_variance(variance);
    recordYawReset();
    _yaw.gpsYawResetRequest = _field.magYawResetRequest = false;
    record_yaw_estimator_reset(use_compass());
    _mag.allMagSensorsFailed = true;
    ResetVelocity();
    ResetPosition();
    return true;
}
