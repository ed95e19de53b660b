#include "accessories/notify/flags.h"
#include "control/fence/fence.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"
#include "logging/logger.h"
#include "mavlink/enums/mav_sys_status_sensor.h"
#include "platform/hal/hal.h"
#include "platform/hal/util.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/battery/battery.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/visual_odometry/visual_odometry.h"
#include "vehicle/arming/arming.h"

namespace {

struct Condition {
    bool present = true;
    bool enabled = true;
    bool healthy = false;
};

constexpr Condition ABSENT{.present = false, .enabled = false};

Condition ahrs_condition()
{
    const QX_AHRS& ahrs = QX::ahrs();
    const bool calibrated = !ahrs.have_inertial_nav() || QX::ins().accel_calibrated_ok_all();
    return {.enabled = ahrs.initialised(), .healthy = ahrs.initialised() && ahrs.healthy() && calibrated};
}

Condition compass_condition()
{
    const Compass* const compass = QX::compass();
    return compass != nullptr && compass->available() ? Condition{.healthy = compass->healthy()} : ABSENT;
}

Condition gnss_condition(uint8_t least_status)
{
    const QX_GPS& gps = QX::gps();
    const bool found = gps.status() > NO_GPS;
    return {.present = found, .enabled = found, .healthy = gps.is_healthy() && gps.status() >= least_status};
}

Condition battery_condition()
{
    const QX_BattMonitor& battery = QX::battery();
    return {.enabled = battery.num_instances() > 0, .healthy = battery.all_healthy() && !battery.has_failsafed()};
}

Condition inertial_condition(bool healthy)
{
    const bool in_use = !QX::ins().calibrating();
    return {.enabled = in_use, .healthy = in_use && healthy};
}

Condition logging_condition()
{
    const QX_Logger* const logger = QX::logger();
    const QX_GPS& gps = QX::gps();
    return {.present = (logger != nullptr && logger->logging_present()) || gps.logging_present(),
            .enabled = (logger != nullptr && logger->logging_enabled()) || gps.logging_enabled(),
            .healthy = (logger == nullptr || !logger->logging_failed()) && !gps.logging_failed()};
}

Condition motor_outputs_condition()
{
    return {.enabled = hal.util->safety_switch_state() != QX_HAL::Util::SAFETY_DISARMED, .healthy = true};
}

Condition fence_condition()
{
    const JQ_Fence* const fence = QX::fence();
    if (fence == nullptr) {
        return ABSENT;
    }
    return {fence->sys_status_present(), fence->sys_status_enabled(), !fence->sys_status_failed()};
}

Condition vision_condition()
{
    const QX_VisualOdom* const vision = QX::visualodom();
    return vision != nullptr && vision->enabled() ? Condition{.healthy = vision->healthy()} : ABSENT;
}

Condition prearm_condition()
{
    const bool checked = QX::arming().get_enabled_checks() != 0;
    return {.enabled = checked, .healthy = checked && (hal.util->get_soft_armed() || QX_Notify::flags.prearm_passed)};
}

} // namespace

SensorStatusFlags GCS::update_sensor_status_flags()
{
    const QX_InertialSensor& ins = QX::ins();
    const struct {
        MAV_SYS_STATUS_SENSOR bit;
        Condition condition;
    } sensors[] = {
        {MAV_SYS_STATUS_AHRS, ahrs_condition()},
        {MAV_SYS_STATUS_SENSOR_3D_MAG, compass_condition()},
        {MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE, {.healthy = QX::baro().all_healthy()}},
        {MAV_SYS_STATUS_SENSOR_GPS, gnss_condition(min_status_for_gps_healthy())},
        {MAV_SYS_STATUS_SENSOR_BATTERY, battery_condition()},
        {MAV_SYS_STATUS_SENSOR_3D_ACCEL, inertial_condition(ins.get_accel_health_all())},
        {MAV_SYS_STATUS_SENSOR_3D_GYRO, inertial_condition(ins.get_gyro_health_all() && ins.gyro_calibrated_ok_all())},
        {MAV_SYS_STATUS_LOGGING, logging_condition()},
        {MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS, motor_outputs_condition()},
        {MAV_SYS_STATUS_GEOFENCE, fence_condition()},
        {MAV_SYS_STATUS_SENSOR_VISION_POSITION, vision_condition()},
        {MAV_SYS_STATUS_PREARM_CHECK, prearm_condition()},
    };

    SensorStatusFlags flags;
    for (const auto& [bit, condition] : sensors) {
        flags.present |= condition.present ? bit : 0U;
        flags.enabled |= condition.enabled ? bit : 0U;
        flags.health |= condition.healthy ? bit : 0U;
    }
    update_vehicle_sensor_status_flags(flags);
    return flags;
}

void GCS::get_sensor_status_flags(uint32_t& present, uint32_t& enabled, uint32_t& health)
{
    const SensorStatusFlags flags = update_sensor_status_flags();
    present = flags.present;
    enabled = flags.enabled;
    health = flags.health;
}
