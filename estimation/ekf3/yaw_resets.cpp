// Setting the yaw outright, and running the Gaussian-sum estimator that can supply one.

#include "estimation/ekf3/core.h"

#include "gcs/status_text.h"

using namespace ekf3;

namespace {

// A floor on the one-sigma yaw error. A source that reports an error of 0 still gives a variance
// of 0.0001 rad², so the filter never starts out certain of its yaw.
constexpr double LEAST_YAW_ERROR_RAD = 0.01;

} // namespace

/// For every compass sample. The yaw is aligned once the tilt is known, and again when the vehicle has risen clear of
/// the iron in the ground.
void NavEKF3_core::controlMagYawReset()
{
    // Worked out afresh on every call, so the request lapses as soon as its conditions do. While
    // it stands, the compass steps below are skipped, and a pending magStateResetRequest stays set
    // for a later call.
    _yaw.gpsYawResetRequest =
        assume_zero_sideslip() && _flight.inFlight && !(_align.finalInflightYawInit && _align.yawAlignComplete);
    if (_yaw.gpsYawResetRequest) {
        return;
    }

    const Realignment realignment = request_due_yaw_reset(_align.tiltAlignComplete);
    if (_field.magYawResetRequest && use_compass()) {
        // Read before the reset, so that conclude_compass_alignment() is told how things stood
        // beforehand.
        const bool was_aligned = _align.yawAlignComplete;
        setYawFromMag();
        conclude_compass_alignment(was_aligned, realignment);
        // Field states that have been learned survive the yaw reset. Otherwise the request raised
        // here is met a few lines down, in this same call.
        _field.magStateResetRequest |= !_field.magFieldLearned;
    }
    if (_field.magStateResetRequest) {
        resetMagFieldStates();
    }
}

void NavEKF3_core::setYawFromMag()
{
    const rotationOrder order = bestRotationOrder();
    // The order that the yaw is measured in must also be the one it is applied in, since the same
    // attitude has different yaws in the two orders.
    resetQuatStateYawOnly(ekf::magnetic_yaw(_states.quat, _mag.magDataDelayed.mag, MagDeclination(), order),
                          sq(std::fmax(_params.yaw_noise_rad.get(), LEAST_YAW_ERROR_RAD)), order);
}

void NavEKF3_core::alignYawAngle(const yaw_elements& yaw)
{
    resetQuatStateYawOnly(yaw.yawAng, sq(std::fmax(yaw.yawAngErr, LEAST_YAW_ERROR_RAD)), yaw.order);
    _source_change.yaw_source_reset = false;
    send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u yaw aligned", imu_index);
}

void NavEKF3_core::realignYawGPS()
{
    const std::optional<double> course = course_to_align_to();
    // The estimator is tried only when there is a course as well. If it succeeds, it has already
    // reset the velocity and position itself, so nothing remains to be done here.
    if (!course || EKFGSF_resetMainFilterYaw(true)) {
        return;
    }
    resetQuatStateYawOnly(*course, sq(COURSE_ERROR_RAD), bestRotationOrder());
    ResetVelocity(resetDataSource::GPS);
    ResetPosition(resetDataSource::GPS);
    send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u yaw aligned to GPS velocity", imu_index);
    _field.magStateResetRequest |= use_compass();
}

void NavEKF3_core::resetQuatStateYawOnly(double yaw_rad, double yaw_variance, rotationOrder order)
{
    // Changes add up: turns of 0.3 and then -0.1 rad leave 0.2, stamped with the time of the
    // second.
    _resets.yawResetAngle = {_resets.yawResetAngle.change + turn_to(yaw_rad, order), now_ms()};
    // The tilt variance is split evenly between the two horizontal axes, so 0.02 becomes 0.01 on
    // each, and only the vertical axis takes the new yaw's variance.
    reset_attitude_covariance({tiltErrorVariance / 2, tiltErrorVariance / 2, yaw_variance});
    recordYawReset();
    // One yaw satisfies both requests, whichever source it came from.
    _field.magYawResetRequest = _yaw.gpsYawResetRequest = false;
}

bool NavEKF3_core::yaw_estimator_has_gps() const
{
    return yawEstimator && _sources.posXYSource() == SourceXY::GPS && _sources.useVelXYSource(SourceXY::GPS);
}

void NavEKF3_core::runYawEstimatorPrediction()
{
    if (yaw_estimator_has_gps()) {
        const imu_elements& imu = _imu.imuDataDelayed;
        // A negative airspeed is passed on as 0, and so is that of a vehicle that may move
        // sideways.
        const double airspeed_ms = assume_zero_sideslip() ? std::fmax(_air.tasDataDelayed.tas, 0) : 0;
        yawEstimator->update(imu.delAng, imu.delVel, imu.delAngDT, imu.delVelDT, _gsf.EKFGSF_run_filterbank,
                             airspeed_ms);
    }
}

void NavEKF3_core::runYawEstimatorCorrection()
{
    if (!yaw_estimator_has_gps()) {
        return;
    }
    uint8_t& valid_count = _gsf.EKFGSF_yaw_valid_count;
    if (!_gsf.EKFGSF_run_filterbank) {
        valid_count = 0;
        return;
    }

    if (_gps.gpsDataToFuse) {
        feed_yaw_estimator();
        double yaw_rad = 0, variance = 0;
        // Counts once per GPS sample, not per call. One failure returns the count to 0, so
        // GSF_VALID_COUNT takes that many good samples in a row, and stopping there keeps the byte
        // from wrapping.
        if (!EKFGSF_getYaw(yaw_rad, variance)) {
            valid_count = 0;
        } else if (valid_count < GSF_VALID_COUNT) {
            valid_count++;
        }
    }
    if (yaw_reset_is_requested()) {
        EKFGSF_resetMainFilterYaw(true);
    }
}

/// An emergency reset overrules the compasses for good, and may be made only a few times.
bool NavEKF3_core::EKFGSF_resetMainFilterYaw(bool emergency)
{
    double yaw_rad = 0, variance = 0;
    // Every refusal comes before the first change to the filter. The limit on resets holds back
    // emergencies only.
    if (!_params.gsf_use_mask.bit(core_index) || (emergency && _gsf.EKFGSF_yaw_reset_count >= _params.gsf_reset_max) ||
        !EKFGSF_getYaw(yaw_rad, variance)) {
        return false;
    }
    resetQuatStateYawOnly(yaw_rad, variance, bestRotationOrder());
    record_yaw_estimator_reset(use_compass() && _dal.compass().get_num_enabled() > 0);
    // OR-ed in, so that a later reset that is no emergency leaves the mark of an earlier one
    // standing.
    _mag.allMagSensorsFailed |= emergency;

    ResetVelocity(resetDataSource::DEFAULT);
    ResetPosition(resetDataSource::DEFAULT);
    return true;
}
