#pragma once

// How QX_AHRS_NavEKF reaches its navigation filters. They name most of their operations alike, so the front end is
// written once, in generic lambdas; what differs is an overload here.

#include "estimation/ahrs/ahrs_navekf.h"
#include "sensors/inertial/imu/imu.h"

namespace ahrs_filters {

using EstimatorType = QX_AHRS::EstimatorType;

/// The lane index that means a filter's primary lane.
constexpr int8_t PRIMARY = -1;

/// Older generation first.
template <typename Ahrs, typename Action>
void for_each_filter(Ahrs& ahrs, Action action)
{
    action(ahrs.ekf2_filter);
    action(ahrs.ekf3_filter);
}

constexpr EstimatorType type_of(const NavEKF2&)
{
    return EstimatorType::EKF2;
}

constexpr EstimatorType type_of(const NavEKF3&)
{
    return EstimatorType::EKF3;
}

inline Vector3f accel_bias(const NavEKF2& filter)
{
    Vector3f bias_mss;
    filter.getAccelZBias(PRIMARY, bias_mss.z);
    return bias_mss;
}

inline Vector3f accel_bias(const NavEKF3& filter)
{
    Vector3f bias_mss;
    filter.getAccelBias(PRIMARY, bias_mss);
    return bias_mss;
}

/// The accelerometer that accel_bias() is taken from, and whose reading is handed to the controllers.
inline uint8_t corrected_accel(const NavEKF2& filter)
{
    const int8_t imu = filter.getPrimaryCoreIMUIndex();
    return imu >= 0 ? uint8_t(imu) : QX::ins().get_primary_accel();
}

inline uint8_t corrected_accel(const NavEKF3&)
{
    return QX::ins().get_primary_accel();
}

inline bool uses_external_yaw(const NavEKF2& filter)
{
    return filter.isExtNavUsedForYaw();
}

inline bool uses_external_yaw(const NavEKF3& filter)
{
    return filter.using_external_yaw();
}

inline bool fit_to_arm(const NavEKF2& filter, bool /*requires_position*/, char* failure, uint8_t failure_size)
{
    return filter.pre_arm_check(failure, failure_size);
}

inline bool fit_to_arm(const NavEKF3& filter, bool requires_position, char* failure, uint8_t failure_size)
{
    return filter.pre_arm_check(requires_position, failure, failure_size);
}

/// Hands the filter of that type to `action`. False when the type is not that of a filter.
template <typename Ahrs, typename Action>
bool with_filter(Ahrs& ahrs, EstimatorType type, Action action)
{
    bool found = false;
    for_each_filter(ahrs, [&](auto& filter) {
        if (type_of(filter) == type) {
            action(filter);
            found = true;
        }
    });
    return found;
}

/// The answer of the filter of that type; false or 0 when the type is not that of a filter.
template <typename Ahrs, typename Query>
auto ask_filter(Ahrs& ahrs, EstimatorType type, Query query)
{
    decltype(query(ahrs.ekf3_filter)) answer{};
    with_filter(ahrs, type, [&](auto& filter) { answer = query(filter); });
    return answer;
}

constexpr const char* label_of(EstimatorType type)
{
    switch (type) {
    case EstimatorType::DCM:
        return "DCM";
    case EstimatorType::EKF2:
        return "EKF2";
    case EstimatorType::EKF3:
        return "EKF3";
    case EstimatorType::EXTERNAL:
        return "External";
    }
    return "???";
}

} // namespace ahrs_filters
