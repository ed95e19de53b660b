// Which estimator answers, and whether it is fit to arm with.

#include "estimation/ahrs/ahrs_navekf.h"
#include "estimation/ahrs/filters.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/positioning/gnss/gnss.h"

using namespace ahrs_filters;
using enum QX_AHRS::EstimatorType;

namespace {

/// Holds other estimates against the attitude in use, and words the first disagreement.
class AttitudeComparison {
public:
    // Only borrows the failure buffer, which must outlive the object.
    AttitudeComparison(const Matrix3f& in_use, char* failure, uint8_t failure_size)
        : _failure(failure), _failure_size(failure_size)
    {
        _in_use.from_rotation_matrix(in_use.to_double());
    }

    bool tilt_agrees(EstimatorType source, const QuaternionD& other) const
    {
        return within(10, source, "Roll/Pitch", _in_use.roll_pitch_difference(other));
    }

    // Takes the whole difference as one rotation vector, whose length is the angle, and judges
    // only its z part. The sign is dropped, since a yaw error counts alike in both directions.
    bool yaw_agrees(EstimatorType source, const QuaternionD& other) const
    {
        Vector3d difference_rad;
        _in_use.angular_difference(other).to_axis_angle(difference_rad);
        return within(20, source, "Yaw", std::fabs(difference_rad.z));
    }

private:
    bool within(double limit_deg, EstimatorType source, const char* angle, double difference_rad) const
    {
        // An angle equal to the limit still agrees. A difference of 0.2 rad, about 11.5 degrees,
        // breaks the 10 degree limit but not the 20 degree one. The buffer is written only on
        // failure.
        if (difference_rad > radians(limit_deg)) {
            QX_HAL::Util::snprintf(_failure, _failure_size, "%s %s inconsistent by %d deg", label_of(source), angle,
                                   saturate_cast<int>(degrees(difference_rad)));
            return false;
        }
        return true;
    }

    QuaternionD _in_use;
    char* _failure = nullptr;
    uint8_t _failure_size = 0;
};

} // namespace

/// The vehicle cannot hold its depth on the direction-cosine estimator, so no value selects that alone.
EstimatorType QX_AHRS_NavEKF::configured_EKF_type() const
{
    const auto selected = _ekf_type.as<EstimatorType>();
    // DCM, like any other value, comes out as EKF2, so callers can count on one of EKF2, EKF3 and
    // EXTERNAL.
    return selected == EKF3 || selected == EXTERNAL ? selected : EKF2;
}

// Falls back to DCM when the configured estimator is unusable or, in a vehicle that needs one,
// lacks a full solution. The answer is worked out afresh at each call, so a caller that needs the
// same one throughout should keep it in a local. The checks used here must ask for the configured
// type; asking for the active one from there would recurse.
EstimatorType QX_AHRS_NavEKF::active_EKF_type() const
{
    const EstimatorType configured = configured_EKF_type();
    return is_usable(configured) && (!needs_full_solution() || has_full_solution()) ? configured : DCM;
}

bool QX_AHRS_NavEKF::is_running(EstimatorType filter) const
{
    return filter == EKF2 ? _ekf2_running : filter == EKF3 && _ekf3_running;
}

// Meant for EKF2 and EKF3 only: any other type would land on EKF3's flag.
void QX_AHRS_NavEKF::set_running(EstimatorType filter, bool running)
{
    (filter == EKF2 ? _ekf2_running : _ekf3_running) = running;
}

/// A filter that is merely unhealthy still does better than the fallback; only a fault rules it out.
bool QX_AHRS_NavEKF::is_usable(EstimatorType type) const
{
    if (type == EXTERNAL) {
        return true;
    }
    // Stays 0 when no filter is asked, so zero faults prove nothing without is_running().
    uint16_t faults = 0;
    with_filter(*this, type, [&](auto& filter) { filter.getFilterFaults(PRIMARY, faults); });
    return is_running(type) && faults == 0;
}

/// These cannot stop and wait, and can navigate on the direction-cosine estimator and GNSS.
bool QX_AHRS_NavEKF::needs_full_solution() const
{
    return get_vehicle_class() == VehicleClass::GROUND || get_vehicle_class() == VehicleClass::FIXED_WING;
}

// Judges the configured estimator, not the active one, by its status flags. While armed it must
// also be using GNSS if there is a 3D fix and it is set up for one. Armed or not, it needs
// attitude, vertical velocity and absolute height, and then either horizontal velocity with an
// absolute or relative position, or the excuse of standing still without a compass.
bool QX_AHRS_NavEKF::has_full_solution() const
{
    constexpr float AT_REST_MS = 2;

    nav_filter_status status;
    get_filter_status(status);
    const bool have_fix = QX::gps().status() >= GPS_OK_FIX_3D;

    if (hal.util->get_soft_armed()) {
        // EXTERNAL is no filter and cannot be asked this, so it is held to using the fix.
        bool meant_to_use_gps = true;
        with_filter(*this, configured_EKF_type(),
                    [&](auto& filter) { meant_to_use_gps = filter.configuredToUseGPSForPosXY(); });
        const bool ignores_fix = have_fix && meant_to_use_gps && !(status.gps_position_in_use && status.pos_horiz_abs);
        if (ignores_fix || status.const_pos_mode) {
            return false;
        }
    }
    if (!status.attitude || !status.velocity_vert || !status.pos_vert_abs) {
        return false;
    }
    if (status.velocity_horiz && (status.pos_horiz_abs || status.pos_horiz_rel)) {
        return true;
    }
    // Without a compass the filter can find neither heading nor position until the vehicle moves off.
    return !compass_used_for_yaw() && have_fix && QX::gps().ground_speed() < AT_REST_MS && status.gps_quality_ok;
}

// A vehicle that needs a full solution but has dropped to DCM is reported unhealthy even if the
// filter itself is content; one that does not need it is judged on the filter alone.
bool QX_AHRS_NavEKF::healthy() const
{
    const EstimatorType configured = configured_EKF_type();
    if (configured == EXTERNAL) {
        return _external->healthy();
    }
    return is_running(configured) && ask_filter(*this, configured, [](auto& filter) { return filter.healthy(); }) &&
           (!needs_full_solution() || active_EKF_type() == configured);
}

bool QX_AHRS_NavEKF::initialised() const
{
    constexpr uint32_t CONVERGENCE_MS = 20000;
    const EstimatorType configured = configured_EKF_type();
    if (configured == EXTERNAL) {
        return _external->initialised();
    }
    // An unset start counts as 0. With a start at 5000 ms the answer turns true just after 25000
    // ms, and the unsigned difference still holds when the clock wraps.
    return is_running(configured) && QX_HAL::millis() - _ekf_wait_start_ms.value_or(0) > CONVERGENCE_MS;
}

bool QX_AHRS_NavEKF::pre_arm_check(bool requires_position, char* failure, uint8_t failure_size) const
{
    // A more telling reason may be written over this one's.
    const bool is_healthy = QX_AHRS_DCM::pre_arm_check(requires_position, failure, failure_size);

    const EstimatorType configured = configured_EKF_type();
    if (configured == EXTERNAL) {
        return _external->pre_arm_check(failure, failure_size);
    }
    if (!is_running(configured)) {
        QX_HAL::Util::snprintf(failure, failure_size, "%s not started", label_of(configured));
        return false;
    }
    const auto check = [&](auto& filter) { return fit_to_arm(filter, requires_position, failure, failure_size); };
    // The filter's check stands first so that it runs, and can give its reason, even when DCM's
    // check has failed.
    return ask_filter(*this, configured, check) && is_healthy;
}

// Compares the filters' lanes with the attitude in use and stops at the first that disagrees, so
// the buffer keeps that one's reason. Yaw is compared only where the compass is used for it, and
// only once the tilt agrees.
bool QX_AHRS_NavEKF::attitudes_consistent(char* failure, uint8_t failure_size) const
{
    const AttitudeComparison comparison(get_rotation_body_to_ned(), failure, failure_size);
    const bool compare_yaw = compass_used_for_yaw();

    bool consistent = true;
    // Counted over all filters: one lane in each of two makes two, and the comparison with DCM
    // below is then skipped.
    unsigned lanes = 0;
    for_each_filter(*this, [&](auto& filter) {
        for (uint8_t lane = 0; consistent && lane < filter.activeCores(); lane++, lanes++) {
            Quaternion attitude;
            filter.getQuaternionBodyToNED(int8_t(lane), attitude);
            consistent = comparison.tilt_agrees(type_of(filter), attitude.to_double()) &&
                         (!compare_yaw || comparison.yaw_agrees(type_of(filter), attitude.to_double()));
        }
    });
    if (!consistent || lanes != 1) {
        return consistent;
    }

    // A lone lane has nothing else to be checked against.
    QuaternionD fallback;
    fallback.from_rotation_matrix(get_DCM_rotation_body_to_ned().to_double());
    return comparison.tilt_agrees(DCM, fallback);
}

bool QX_AHRS_NavEKF::get_filter_status(nav_filter_status& status) const
{
    // Cleared first, so a status that nothing fills has its flags false, which has_full_solution()
    // takes as no solution.
    status = {};
    if (configured_EKF_type() == EXTERNAL) {
        _external->get_filter_status(status);
    }
    with_filter(*this, configured_EKF_type(), [&](auto& filter) { filter.getFilterStatus(PRIMARY, status); });
    return true;
}

void QX_AHRS_NavEKF::send_ekf_status_report(mavlink_channel_t chan) const
{
    if (configured_EKF_type() == EXTERNAL) {
        _external->send_status_report(chan);
    }
    with_filter(*this, configured_EKF_type(), [&](auto& filter) { filter.send_status_report(chan); });
}

/// The IMU of the filter's primary lane, if it has lanes.
std::optional<uint8_t> QX_AHRS_NavEKF::imu_of(EstimatorType filter) const
{
    // IMU 0 is a valid answer, so a negative index has to stand for none.
    int8_t imu = -1;
    with_filter(*this, filter, [&](auto& found) { imu = found.getPrimaryCoreIMUIndex(); });
    return imu < 0 ? std::nullopt : std::optional<uint8_t>(imu);
}

int8_t QX_AHRS_NavEKF::get_primary_core_index() const
{
    return ask_filter(*this, active_EKF_type(), [](auto& filter) { return filter.getPrimaryCoreIndex(); });
}

uint8_t QX_AHRS_NavEKF::get_primary_accel_index() const
{
    return imu_of(configured_EKF_type()).value_or(QX_AHRS::get_primary_accel_index());
}

uint8_t QX_AHRS_NavEKF::get_primary_gyro_index() const
{
    return imu_of(configured_EKF_type()).value_or(QX_AHRS::get_primary_gyro_index());
}

// EKF3's choice holds only if that sensor is usable; otherwise the primary sensor is given.
// Without any sensors the index is 0, which then names no real one.
uint8_t QX_AHRS_NavEKF::get_active_airspeed_index() const
{
    const QX_Airspeed* sensors = QX::airspeed();
    if (sensors == nullptr) {
        return 0;
    }
    if (active_EKF_type() == EKF3) {
        const uint8_t chosen = ekf3_filter.getActiveAirspeed(get_primary_core_index());
        if (sensors->usable(chosen)) {
            return chosen;
        }
    }
    return sensors->get_primary();
}

bool QX_AHRS_NavEKF::use_compass() const
{
    // A filter's no is an answer and is kept; DCM is asked only when no filter was.
    bool in_use = false;
    const bool asked = with_filter(*this, active_EKF_type(), [&](auto& filter) { in_use = filter.use_compass(); });
    return asked ? in_use : QX_AHRS_DCM::use_compass();
}

bool QX_AHRS_NavEKF::is_ext_nav_used_for_yaw() const
{
    const EstimatorType filter = active_EKF_type() == EKF2 ? EKF2 : EKF3;
    return ask_filter(*this, filter, [](auto& found) { return uses_external_yaw(found); });
}

void QX_AHRS_NavEKF::getEkfControlLimits(float& ground_speed_limit_ms, float& velocity_gain_scale) const
{
    const EstimatorType active = active_EKF_type();
    // Set first because a filter then overwrites them. They stand as they are for DCM, with 50 m/s
    // and half gain, and for EXTERNAL, with 400 m/s and full gain.
    ground_speed_limit_ms = active == DCM ? 50 : 400;
    velocity_gain_scale = active == DCM ? 0.5f : 1;
    with_filter(*this, active,
                [&](auto& filter) { filter.getEkfControlLimits(ground_speed_limit_ms, velocity_gain_scale); });
}

float QX_AHRS_NavEKF::getEkfControlScaleZ() const
{
    return active_EKF_type() == DCM ? 0.25f : 1;
}
