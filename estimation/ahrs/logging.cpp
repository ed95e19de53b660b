/*
 * Turns the estimators' current answers into log records, stamps each with the time in
 * microseconds and passes it to log_write(). A position or secondary estimate that cannot be had
 * costs the whole record, while a height above an unknown origin is replaced by the marker NaN so
 * that the rest of the record survives. Down-positive quantities become heights, and angles are
 * brought into the ranges of the record fields.
 */
#include "control/attitude/attitude.h"
#include "control/motors/motors.h"
#include "control/position/position.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/ahrs/log_records.h"
#include "platform/hal/system.h"

#include <bit>

namespace {

/// The quiet NaN by which log tools know a value that was not available from one that was miscalculated.
constexpr uint32_t NOT_AVAILABLE_BITS = 0x7FC04152;

// Wraps before it narrows: -9000 becomes 27000, where a saturating cast alone would give 0.
uint16_t logged_heading(float heading_cd)
{
    return saturate_cast<uint16_t>(wrap_360_cd(heading_cd));
}

} // namespace

void QX_AHRS::Write_AHRS2() const
{
    Vector3f eulers;
    Location location;
    Quaternion attitude;
    // All three must succeed, so a record never pairs a known attitude with an unset position.
    if (!get_secondary_attitude(eulers) || !get_secondary_position(location) || !get_secondary_quaternion(attitude)) {
        return;
    }
    log_write(SecondaryEstimateRecord{
        .time_us = QX_HAL::micros64(),
        .roll_cd = int16_t(angle_cd(eulers.x)),
        .pitch_cd = int16_t(angle_cd(eulers.y)),
        .yaw_cd = logged_heading(degrees(eulers.z) * 100),
        .altitude_m = float(location.alt) * 0.01f,
        .latitude = location.lat,
        .longitude = location.lng,
        .q1 = attitude.q1,
        .q2 = attitude.q2,
        .q3 = attitude.q3,
        .q4 = attitude.q4,
    });
}

void QX_AHRS::Write_Attitude(const Vector3f& targets_cd) const
{
    // The targets come from the caller and may be out of range, so roll and pitch are clipped at
    // the int16_t limits while the heading is wrapped. Errors are kept in hundredths: 0.02 is
    // logged as 2.
    log_write(AttitudeRecord{
        .time_us = QX_HAL::micros64(),
        .target_roll_cd = saturate_cast<int16_t>(targets_cd.x),
        .roll_cd = int16_t(roll_cd),
        .target_pitch_cd = saturate_cast<int16_t>(targets_cd.y),
        .pitch_cd = int16_t(pitch_cd),
        .target_yaw_cd = logged_heading(targets_cd.z),
        .yaw_cd = uint16_t(yaw_cd),
        .error_rp = saturate_cast<uint16_t>(get_error_rp() * 100),
        .error_yaw = saturate_cast<uint16_t>(get_error_yaw() * 100),
        .active_estimator = uint8_t(get_active_AHRS_type()),
    });
}

void QX_AHRS::Write_POS() const
{
    Location location;
    if (!get_position(location)) {
        return;
    }
    float below_home_m = 0, below_origin_m = 0;
    get_relative_position_D_home(below_home_m);
    // Down is positive, so 3.2 m below becomes a height of -3.2. The marker itself is not negated,
    // as that would flip its sign bit and spoil the pattern.
    const bool have_origin = get_relative_position_D_origin(below_origin_m);
    log_write(PositionRecord{
        .time_us = QX_HAL::micros64(),
        .latitude = location.lat,
        .longitude = location.lng,
        .altitude_m = float(location.alt) * 0.01f,
        .above_home_m = -below_home_m,
        .above_origin_m = have_origin ? -below_origin_m : std::bit_cast<float>(NOT_AVAILABLE_BITS),
    });
}

void QX_AHRS::Write_Origin(OriginType type, const Location& location) const
{
    // The values are positional and must keep the order of OriginRecord's fields.
    log_write(OriginRecord{QX_HAL::micros64(), uint8_t(type), location.lat, location.lng, location.alt});
}

void QX_AHRS::Log_Write_Home_And_Origin() const
{
    if (Location origin; get_origin(origin)) {
        Write_Origin(OriginType::EKF_ORIGIN, origin);
    }
    if (home_is_set()) {
        Write_Origin(OriginType::HOME, get_home());
    }
}

void QX_AHRS_View::Write_Rate(const QX_Motors& motors, const JQ_AttitudeControl& attitude_control,
                              const JQ_PosControl& pos_control) const
{
    // The rates are in rad/s here and in deg/s in the record. At rest the earth-frame z
    // acceleration is -GRAVITY_MSS, so adding GRAVITY_MSS gives 0, and an upward 1 m/s/s comes out
    // as 100 cm/s/s.
    const Vector3f target_rads = attitude_control.rate_bf_targets();
    log_write(RateRecord{
        .time_us = QX_HAL::micros64(),
        .target_roll_dps = degrees(target_rads.x),
        .roll_dps = degrees(_gyro.x),
        .roll_out = motors.get_roll(),
        .target_pitch_dps = degrees(target_rads.y),
        .pitch_dps = degrees(_gyro.y),
        .pitch_out = motors.get_pitch(),
        .target_yaw_dps = degrees(target_rads.z),
        .yaw_dps = degrees(_gyro.z),
        .yaw_out = motors.get_yaw(),
        .target_accel_cmss = pos_control.get_accel_target_cmss().z,
        .accel_cmss = -(get_accel_ef_blended().z + GRAVITY_MSS) * 100,
        .throttle_out = motors.get_throttle(),
    });
}
