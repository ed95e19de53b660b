#include "mavlink/messages/mission_item_int.h"
#include "vehicle/dovra.h"
#include "vehicle/log_records.h"

#include <utility>

namespace {

void log_health_change(bool& was_healthy, bool healthy, LogErrorSubsystem subsystem)
{
    if (std::exchange(was_healthy, healthy) != healthy) {
        log_error(subsystem, healthy ? LogErrorCode::RESOLVED : LogErrorCode::UNHEALTHY);
    }
}

} // namespace

bool Dovra::should_log(uint32_t mask)
{
    _vehicle_state.logging_started = _logger.logging_started();
    return _logger.should_log(mask);
}

void Dovra::ten_hz_logging_loop()
{
    if (should_log(MASK_LOG_ATTITUDE_MEDIUM) && !should_log(MASK_LOG_ATTITUDE_FAST)) {
        log_attitude_control();
    }
    if (should_log(MASK_LOG_MOTOR_BATTERY)) {
        Log_Write_MotBatt();
    }
    if (should_log(MASK_LOG_RC_IN)) {
        _logger.Write_RCIN();
    }
    if (should_log(MASK_LOG_RC_OUT)) {
        _logger.Write_RCOUT();
    }
    if (should_log(MASK_LOG_NAV_TUNING) && !mode_has_manual_throttle(_control_mode)) {
        _pos_control.write_log();
    }
    if (should_log(MASK_LOG_IMU | MASK_LOG_IMU_FAST | MASK_LOG_IMU_RAW)) {
        _ins.Write_Vibration();
    }
    if (should_log(MASK_LOG_CONTROL_TUNING)) {
        _attitude_control.control_monitor_log();
    }
}

void Dovra::twentyfive_hz_logging()
{
    if (should_log(MASK_LOG_ATTITUDE_FAST)) {
        log_attitude_control();
    }
    if (should_log(MASK_LOG_IMU) && !should_log(MASK_LOG_IMU_RAW)) {
        _ins.Write_IMU();
    }
}

void Dovra::log_attitude_control()
{
    Log_Write_Attitude();
    _ahrs_view.Write_Rate(_motors, _attitude_control, _pos_control);
    if (should_log(MASK_LOG_PID)) {
        log_pid(LOG_PIDR_MSG, _attitude_control.get_rate_roll_pid().get_pid_info());
        log_pid(LOG_PIDP_MSG, _attitude_control.get_rate_pitch_pid().get_pid_info());
        log_pid(LOG_PIDY_MSG, _attitude_control.get_rate_yaw_pid().get_pid_info());
        log_pid(LOG_PIDA_MSG, _pos_control.get_accel_z_pid().get_pid_info());
    }
}

void Dovra::Log_Write_Attitude()
{
    Vector3f targets_cd = _attitude_control.get_att_target_euler_cd();
    targets_cd.z = wrap_360_cd(targets_cd.z);
    _ahrs.Write_Attitude(targets_cd);
    _ahrs.Log_Write();
    _ahrs.Write_AHRS2();
    _ahrs.Write_POS();
}

void Dovra::Log_Write_Control_Tuning()
{
    log_write(ControlTuningRecord{.time_us = QX_HAL::micros64(),
                                  .throttle_in = _attitude_control.get_throttle_in(),
                                  .angle_boost = _attitude_control.angle_boost(),
                                  .throttle_out = _motors.get_throttle(),
                                  .throttle_hover = _motors.get_throttle_hover(),
                                  .desired_alt_m = float(_pos_control.get_pos_target_cm().z / 100),
                                  .alt_m = _inertial_nav.get_altitude() / 100,
                                  .baro_alt_m = _barometer.get_altitude(),
                                  .rangefinder_alt_cm = _downward_range.distance_cm,
                                  .target_climb_rate_cms = saturate_cast<int16_t>(_pos_control.get_vel_target_cms().z),
                                  .climb_rate_cms = _climb_rate_cms});
}

void Dovra::Log_Write_MotBatt()
{
    log_write(MotorBatteryRecord{QX_HAL::micros64(), _motors.get_lift_max(), _motors.get_batt_voltage_filt(),
                                 _battery.get_resistance(), _motors.get_throttle_limit()});
}

void Dovra::Log_Write_Data(uint8_t id, uint32_t value)
{
    if (should_log(MASK_LOG_ANY)) {
        log_write_critical(DataRecord<uint32_t>{QX_HAL::micros64(), id, value});
    }
}

void Dovra::Log_Write_GuidedTarget(const Vector3f& position, const Vector3f& velocity)
{
    log_write(GuidedTargetRecord{QX_HAL::micros64(), static_cast<uint8_t>(_guided_submode), position.x, position.y,
                                 position.z, velocity.x, velocity.y, velocity.z});
}

void Dovra::log_mission_command(const Mission_Command& command)
{
    if (mavlink_mission_item_int_t item; should_log(MASK_LOG_MISSION)) {
        QX_Mission::mission_cmd_to_mavlink_int(command, item);
        _logger.Write_Mission_Cmd(_mission.num_commands(), item);
    }
}

void Dovra::Log_Sensor_Health()
{
    log_health_change(_sensor_health.barometer, _barometer.healthy(), LogErrorSubsystem::BAROMETER);
    log_health_change(_sensor_health.compass, _compass.healthy(), LogErrorSubsystem::COMPASS);
}

void Dovra::Log_Write_Vehicle_Startup_Messages()
{
    _logger.Write_Mode(get_mode(), get_control_mode_reason());
    _ahrs.Log_Write_Home_And_Origin();
    _gps.Write_QX_Logger_Log_Startup_messages();
}
