/*
 * Gives the estimation filters one shared object for memory, text formatting and sensor data.
 * Range finder answers come from stored copies, while requests that act on the vehicle, such as a
 * barometer calibration, go to the live feed.
 */
#include "estimation/dal/dal.h"

#include "core/internal_error/internal_error.h"
#include "platform/hal/hal.h"
#include "platform/hal/util.h"

QX_DAL& QX::dal()
{
    // Built on the first call and shared by all callers.
    static QX_DAL instance;
    return instance;
}

void* QX_DAL::malloc_type(size_t size, Memory_Type type)
{
    // The cast carries the number over, so both enumerations must list the memory types in the
    // same order.
    return hal.util->malloc_type(size, QX_HAL::Util::Memory_Type(type));
}

void QX_DAL::free_type(void* memory, size_t size, Memory_Type type)
{
    hal.util->free_type(memory, size, QX_HAL::Util::Memory_Type(type));
}

int QX_DAL::snprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int length = QX_HAL::Util::vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

void QX_DAL_InertialSensor::update_filtered(uint8_t i)
{
    constexpr float CUTOFF_HZ = 20;
    // Worked out once, on first use, so the loop time must be known by then.
    if (!is_positive(filter_alpha)) {
        filter_alpha = calc_lowpass_alpha_dt(loop_delta_t_s, CUTOFF_HZ);
    }
    Instance& imu = instances[i];
    // Change divided by interval gives the mean rate: 0.005 rad in 5 ms is 1 rad/s. An interval of
    // zero is skipped, which avoids the division and keeps the last filtered value.
    if (is_positive(imu.delta_angle_dt_s)) {
        imu.filtered_gyro_rads += (imu.delta_angle_rad / imu.delta_angle_dt_s - imu.filtered_gyro_rads) * filter_alpha;
    }
    if (is_positive(imu.delta_velocity_dt_s)) {
        imu.filtered_accel_mss +=
            (imu.delta_velocity_ms / imu.delta_velocity_dt_s - imu.filtered_accel_mss) * filter_alpha;
    }
}

void QX_DAL_Baro::update_calibration() const
{
    QX::dal().feed().update_baro_calibration();
}

int16_t QX_DAL_RangeFinder::ground_clearance_cm_orient(Rotation orientation) const
{
    // The stored value covers the downward direction. Others are reported as an internal error and
    // answered live.
    if (orientation != DOWNWARD) {
        QX_INTERNAL_ERROR(flow_of_ctrl);
        return QX::dal().feed().ground_clearance_cm(orientation);
    }
    return ground_clearance_cm;
}

int16_t QX_DAL_RangeFinder::max_distance_cm_orient(Rotation orientation) const
{
    if (orientation != DOWNWARD) {
        QX_INTERNAL_ERROR(flow_of_ctrl);
        return QX::dal().feed().max_distance_cm(orientation);
    }
    return max_distance_cm;
}

bool QX_DAL_RangeFinder::has_orientation(Rotation orientation) const
{
    for (uint8_t i = 0; i < count; i++) {
        if (instances[i].orientation() == orientation) {
            return true;
        }
    }
    return false;
}

const QX_DAL_RangeFinder::Instance* QX_DAL_RangeFinder::get_backend(uint8_t i) const
{
    // An index beyond the array is a caller's error and is reported; one that is merely unused
    // quietly gives null.
    if (i >= MAX_INSTANCES) {
        QX_INTERNAL_ERROR(flow_of_ctrl);
        return nullptr;
    }
    return i < count ? &instances[i] : nullptr;
}

void QX_DAL_VisualOdom::align_position_to_ahrs(bool align_xy, bool align_z) const
{
    QX::dal().feed().align_visual_odometry(align_xy, align_z);
}
