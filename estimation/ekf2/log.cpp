/*
 * Writes one lane's log records for one moment, all with the same time_us so that they can be
 * matched, and leaves the terrain and beacon records to the primary lane.
 */
#include "estimation/ekf2/core.h"

#include "estimation/ekf2/log_records.h"

using namespace ekf2;

void NavEKF2_core::Log_Write(uint64_t time_us, const Ranking& ranking)
{
    const bool is_primary = core_index == ranking.primary;
    log_solution(time_us, LOG_NKF1_MSG);
    // The Z bias goes into an int8 in cm/s², which spans about ±1.27 m/s². A gyro scale error of
    // 0.25 % is stored as 25.
    log_write(EnvironmentRecord{
        .time_us = time_us,
        .core = logged_index(),
        .accel_z_bias_cmss = hundredths<int8_t>(getAccelBias().z),
        .gyro_scale_error = scaled_axes(getGyroScaleErrorPercentage(), 100),
        .wind_north_cms = hundredths(_states.wind_vel.x),
        .wind_east_cms = hundredths(_states.wind_vel.y),
        .earth_field_mgauss = scaled_axes(getMagNED(), 1),
        .body_field_mgauss = scaled_axes(getMagXYZ(), 1),
        .compass = _mag.magSelectIndex,
    });
    log_innovations(time_us, LOG_NKF3_MSG, ranking);
    log_health(time_us, LOG_NKF4_MSG, ranking.primary, tiltErrFilt, getFilterGpsStatus());
    if (is_primary) {
        log_terrain(time_us, LOG_NKF5_MSG);
    }
    log_quaternion(time_us, LOG_NKQ_MSG);
    if (yawEstimator) {
        yawEstimator->Log_Write(time_us, LOG_NKY0_MSG, LOG_NKY1_MSG, logged_index());
    }
    if (is_primary) {
        log_beacon(time_us, LOG_NKF0_MSG, {});
    }
    log_timing(time_us, LOG_NKT_MSG);
}
