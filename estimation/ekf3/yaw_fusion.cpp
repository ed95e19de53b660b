// The gradual correction of the yaw, from whichever source is selected.

#include "estimation/ekf3/core.h"

#include "estimation/ekf3/models.h"
#include "gcs/status_text.h"

using namespace ekf3;

namespace {

constexpr uint32_t SYNTHETIC_YAW_INTERVAL_MS = 140;
constexpr uint32_t GPS_YAW_TIMEOUT_MS = 10000;
constexpr double LEAST_YAW_ERROR_RAD = 0.05;

} // namespace

void NavEKF3_core::SelectMagFusion()
{
    _mag.magFusePerformed = false;
    const SourceHeading source = _sources.getYawSource();
    // A new source may disagree with the present yaw by any amount, so the change asks for a
    // realignment instead of a gradual correction.
    if (source != _source_change.yaw_source_last) {
        _source_change.yaw_source_last = source;
        _source_change.yaw_source_reset = true;
    }
    // While the vehicle moves, its yaw is recorded at every step. Once it stands still the record
    // is no longer renewed, and the last one serves as the STATIC measurement that stops the yaw
    // from drifting. The error has a floor: a setting of 0.02 rad counts as 0.05.
    if (!_movement.onGroundNotMoving) {
        const rotationOrder order = bestRotationOrder();
        _synthetic_yaw.yawAngDataStatic = {horizon_ms(), ekf::euler_yaw(_strapdown.prevTnb.transposed(), order),
                                           std::fmax(_params.yaw_noise_rad.get(), LEAST_YAW_ERROR_RAD), order};
    }

    if (!use_compass() && !is_external_yaw_sensor(source)) {
        steer_without_yaw_sensor(source);
        return;
    }
    if (source == SourceHeading::GPS || source == SourceHeading::GPS_COMPASS_FALLBACK) {
        const bool fused = select_gps_yaw();
        // Plain GPS ends here whether or not a yaw was fused. Only the variant with a fallback may
        // go on to the compass code below.
        if (source == SourceHeading::GPS || !falls_back_to_compass(fused)) {
            return;
        }
    }
    const bool ext_nav_recalled = storedExtNavYawAng.recall(_ext_nav_yaw.extNavYawAngDataDelayed, horizon_ms());
    if (source == SourceHeading::EXTNAV) {
        select_ext_nav_yaw(ext_nav_recalled);
    }
    select_compass_fusion(source);
    record_learned_field();
}

void NavEKF3_core::steer_without_yaw_sensor(SourceHeading source)
{
    constexpr double QUATERNION_VARIANCE_LIMIT = 0.01;

    // Tried before the interval check, so that an alignment need not wait for the next synthetic
    // yaw to fall due.
    if (needs_yaw_alignment() && _gsf.EKFGSF_yaw_valid_count >= GSF_VALID_COUNT) {
        _align.yawAlignComplete = EKFGSF_resetMainFilterYaw(source != SourceHeading::GSF);
        _source_change.yaw_source_reset = false;
    }
    if (age_ms(_synthetic_yaw.lastSynthYawTime_ms) <= SYNTHETIC_YAW_INTERVAL_MS) {
        return;
    }

    // The order matters, as fuseEulerYaw() changes the state: the estimator's yaw is tried only on
    // an aligned lane that does not assume zero sideslip. If it is fused, nothing is made up.
    if (!_align.yawAlignComplete || assume_zero_sideslip() || !fuseEulerYaw(yawFusionMethod::GSF)) {
        // With aiding, the vehicle's motion shows its yaw, and a made-up measurement would only hide that.
        const double quaternion_variance =
            P.variance(QUAT[0]) + P.variance(QUAT[1]) + P.variance(QUAT[2]) + P.variance(QUAT[3]);
        if (_movement.onGroundNotMoving) {
            // A lane with aiding in flight gets a predicted yaw only when its quaternion has
            // become too uncertain: four variances of 0.003 add up to 0.012, above the limit of
            // 0.01, while four of 0.002 would leave it alone.
            fuseEulerYaw(yawFusionMethod::STATIC);
        } else if (_flight.onGround || aiding_mode() == AID_NONE || quaternion_variance > QUATERNION_VARIANCE_LIMIT) {
            fuseEulerYaw(yawFusionMethod::PREDICTED);
        }
    }
    // No yaw sensor was tested here, so no ratio from an earlier one may linger. The time is
    // stamped even if nothing was fused, which keeps the next attempt a full interval away.
    _mag.magTestRatio = {};
    _yaw.yawTestRatio = 0;
    _synthetic_yaw.lastSynthYawTime_ms = now_ms();
}

/// Returns whether a GNSS yaw was used in this step.
bool NavEKF3_core::select_gps_yaw()
{
    if (!storedYawAng.recall(_gps_yaw.yawAngDataDelayed, horizon_ms())) {
        if (!_align.yawAlignComplete) {
            hold_unaligned_yaw();
        } else if (_align.tiltAlignComplete && _flight.onGround &&
                   age_ms(_gps_yaw.last_gps_yaw_fuse_ms) > GPS_YAW_TIMEOUT_MS) {
            // After ten seconds on the ground without a fused yaw, the next one is to realign the
            // lane. In flight this branch asks for no such jump.
            _source_change.yaw_source_reset = true;
        }
        return false;
    }

    // Stamped on arrival, unlike the time of fusion below. The compass fallback goes by this one,
    // so a yaw that arrives but is rejected still holds the fallback off.
    _gps_yaw.last_gps_yaw_ms = now_ms();
    if (!_align.tiltAlignComplete) {
        return false;
    }
    if (needs_yaw_alignment()) {
        alignYawAngle(_gps_yaw.yawAngDataDelayed);
        _synthetic_yaw.lastSynthYawTime_ms = now_ms();
    } else if (!fuseEulerYaw(yawFusionMethod::GPS)) {
        return false;
    }
    _gps_yaw.last_gps_yaw_fuse_ms = now_ms();
    return true;
}

/// While GNSS gives the yaw the compass is checked against it, and only one that agreed may stand in.
bool NavEKF3_core::falls_back_to_compass(bool gps_yaw_fused)
{
    // Done even while GNSS leads, since the compass can be compared with it only if its samples
    // keep coming in.
    readMagData();
    if (gps_yaw_fused) {
        if (_gps_yaw.gps_yaw_mag_fallback_active) {
            _gps_yaw.gps_yaw_mag_fallback_active = false;
            send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u yaw external", imu_index);
        }
        // Judged anew at each fused yaw, so the verdict in force when GNSS falls silent is the
        // latest one.
        _gps_yaw.gps_yaw_mag_fallback_ok = _field.have_table_earth_field && _flight.inFlight && learnMagBiasFromGPS();
        return false;
    }
    if (age_ms(_gps_yaw.last_gps_yaw_ms) < GPS_YAW_TIMEOUT_MS || !_gps_yaw.gps_yaw_mag_fallback_ok ||
        !_flight.inFlight) {
        return false;
    }
    if (!_gps_yaw.gps_yaw_mag_fallback_active) {
        _gps_yaw.gps_yaw_mag_fallback_active = true;
        send_text(MAV_SEVERITY_INFO, "EKF3 IMU%u yaw fallback active", imu_index);
    }
    return true;
}

void NavEKF3_core::select_ext_nav_yaw(bool recalled)
{
    if (!recalled) {
        if (!_align.yawAlignComplete) {
            hold_unaligned_yaw();
        }
        return;
    }
    _ext_nav_yaw.last_extnav_yaw_fusion_ms = now_ms();
    if (_align.tiltAlignComplete && needs_yaw_alignment()) {
        alignYawAngle(_ext_nav_yaw.extNavYawAngDataDelayed);
    } else if (_align.tiltAlignComplete) {
        fuseEulerYaw(yawFusionMethod::EXTNAV);
    }
}

/// Keeps the yaw's variance bounded while the lane waits for its yaw sensor.
void NavEKF3_core::hold_unaligned_yaw()
{
    // Shares its timer with steer_without_yaw_sensor(), so going from one to the other cannot fuse
    // synthetic yaws more often than every 140 ms.
    if (_align.tiltAlignComplete && age_ms(_synthetic_yaw.lastSynthYawTime_ms) > SYNTHETIC_YAW_INTERVAL_MS) {
        fuseEulerYaw(_movement.onGroundNotMoving ? yawFusionMethod::STATIC : yawFusionMethod::PREDICTED);
        _synthetic_yaw.lastSynthYawTime_ms = now_ms();
    }
}

std::optional<NavEKF3_core::YawObservation> NavEKF3_core::yaw_observation(yawFusionMethod method) const
{
    const auto of_record = [](const yaw_elements& record, double least_error_rad = 0) {
        return YawObservation{record.yawAng, sq(std::fmax(record.yawAngErr, least_error_rad)), record.order};
    };
    // The default for the methods without a record of their own: a setting of 0.5 rad gives a
    // variance of 0.25.
    YawObservation observation{.variance = sq(_params.yaw_noise_rad), .order = bestRotationOrder()};
    switch (method) {
    case yawFusionMethod::GPS:
        return of_record(_gps_yaw.yawAngDataDelayed);
    case yawFusionMethod::STATIC:
        return of_record(_synthetic_yaw.yawAngDataStatic);
    case yawFusionMethod::EXTNAV:
        // The floor applies to this source alone: a claimed error of 0.01 rad is raised to 0.05, a
        // variance of 0.0025.
        return of_record(_ext_nav_yaw.extNavYawAngDataDelayed, LEAST_YAW_ERROR_RAD);
    case yawFusionMethod::GSF:
        return EKFGSF_getYaw(observation.yaw_rad, observation.variance) ? std::optional(observation) : std::nullopt;
    case yawFusionMethod::MAGNETOMETER:
        observation.yaw_rad =
            ekf::magnetic_yaw(_states.quat, _mag.magDataDelayed.mag, MagDeclination(), observation.order);
        break;
    case yawFusionMethod::PREDICTED:
        // Measures the state against itself, so the innovation is zero: the yaw stays where it is
        // and only its variance shrinks.
        observation.yaw_rad = ekf::euler_yaw(_states.quat.rotation_matrix(), observation.order);
        break;
    }
    return observation;
}

/// False when there is no such observation, or it was rejected.
bool NavEKF3_core::fuseEulerYaw(yawFusionMethod method)
{
    const std::optional<YawObservation> measured = yaw_observation(method);
    // The Jacobian is taken in the measurement's own rotation order and is empty at that order's
    // singularity, in which case nothing is fused.
    const std::optional<ekf::Jacobian> H = measured ? yaw_jacobian(_states.quat, measured->order) : std::nullopt;
    return H && fuse_yaw(*H, *measured);
}

bool NavEKF3_core::using_external_yaw() const
{
    constexpr uint32_t IN_USE_MS = 5000;
    const SourceHeading source = _sources.getYawSource();
    // A compass source whose compass cannot be used does not end here; it counts as external for
    // as long as a synthetic yaw is less than five seconds old.
    if (source == SourceHeading::COMPASS && use_compass()) {
        return false;
    }
    const uint32_t last_fused_ms =
        source == SourceHeading::EXTNAV ? _ext_nav_yaw.last_extnav_yaw_fusion_ms : _gps_yaw.last_gps_yaw_fuse_ms;
    return age_ms(last_fused_ms) < IN_USE_MS || age_ms(_synthetic_yaw.lastSynthYawTime_ms) < IN_USE_MS;
}
