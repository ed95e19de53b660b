/*
 * Brings the vehicle up, from board and sensors to pilot input, motors, the attitude estimate and
 * the watch on the main loop. One method runs the sequence and calls the others for inputs,
 * outputs, mount and depth sensor. The order matters, because later steps read what earlier ones
 * left in shared members, such as the barometer's bus or the throttle channel's pulse limits. The
 * search for a depth sensor settles the primary barometer and how much noise the estimator expects
 * in its altitude.
 */
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"
#include "vehicle/dovra.h"

namespace {

constexpr uint32_t LOCKUP_CHECK_PERIOD_US = 1000;
constexpr float DEPTH_SENSOR_NOISE_M = 0.1f;

/// Without a depth sensor the barometer in the enclosure is all there is, and it says nothing of depth.
constexpr float NO_DEPTH_SENSOR_NOISE_M = 10;

constexpr int16_t THROTTLE_RANGE = 1000;
constexpr int16_t DEAD_ZONE_US = 30;
constexpr int16_t YAW_DEAD_ZONE_US = 40;

} // namespace

void Dovra::init_morvane()
{
    _board_config.init();
    _fence.init();
    _notify.init();
    _battery.init();
    _barometer.init();
    // The thermometer is handed the barometer's external bus, so the barometer has to be
    // initialised first.
    _water_thermometer.init(_barometer.external_bus());
    _gcs.setup_uarts();
    log_init();

    rc().init();
    init_rc_in();
    init_rc_out();
    hold_stored_settings_within_bounds();
    _joystick.init_joystick();
    _relay.init();
    hal.scheduler->register_timer_failsafe(failsafe_check_static, LOCKUP_CHECK_PERIOD_US);

    _gps.set_log_gps_bit(MASK_LOG_GPS);
    _gps.init(_serial_manager);
    _compass.set_log_bit(MASK_LOG_COMPASS);
    _compass.init();
    init_mount();
    init_depth_sensor();
    _leak_detector.init();
    _hold.held_heading_cd = _ahrs.yaw_cd;
    init_rangefinder();
    _mission.init();
    _logger.setVehicle_Startup_Writer(Functor<void>::bind<&Dovra::Log_Write_Vehicle_Startup_Messages>(this));

    _ahrs.init();
    _ahrs.set_vehicle_class(QX_AHRS::VehicleClass::UNDERWATER);
    _ins.init(_scheduler.get_loop_rate_hz());
    _ahrs.reset(false);
    _g2.scripting.init();
    _g2.airspeed.init();

    // From here on nothing may make the main loop wait.
    _serial_manager.set_blocking_writes_all(false);
    // The timer check is registered before the sensors start, but the failsafe is enabled only
    // here, once the long initialisation that could pass for a stalled loop is over.
    mainloop_failsafe_enable();
    _ins.set_log_raw_bit(MASK_LOG_IMU_RAW);
    // Set last, because other threads read this flag and must not find it true while members are
    // still being set up.
    _vehicle_state.initialised = true;
}

void Dovra::init_mount()
{
    _mount.init();
    _joystick.centre_mount();
}

void Dovra::init_depth_sensor()
{
    _barometer.set_log_bit(MASK_LOG_IMU);
    _barometer.calibrate(false);
    _barometer.update();

    // The first water sensor wins, since the flag ends the loop: if instances 1 and 2 are both
    // water types, the index becomes 1 and 2 is not examined. If there is none, the index and the
    // depth health keep their earlier values.
    for (uint8_t i = 0; i < _barometer.num_instances() && !_vehicle_state.depth_sensor_present; i++) {
        if (_barometer.get_type(i) == QX_Baro::BARO_TYPE_WATER) {
            _vehicle_state.depth_sensor_present = true;
            _depth_sensor_index = i;
            _sensor_health.depth = _barometer.healthy(i);
        }
    }
    // A BARO_PRIMARY from storage or a defaults file that names another sensor is not kept, and the pilot is told.
    if (const QX_Param* const primary = QX_Param::find("BARO_PRIMARY", nullptr);
        primary != nullptr && primary->configured()) {
        float named = 0;
        QX_Param::get("BARO_PRIMARY", named);
        if (!is_equal(named, float(_depth_sensor_index))) {
            hal.console->printf("BARO_PRIMARY %g set aside, %u is primary\n", double(named),
                                unsigned{_depth_sensor_index});
            gcs().send_text(MAV_SEVERITY_WARNING, "BARO_PRIMARY %g set aside, %u is primary", double(named),
                            unsigned{_depth_sensor_index});
        }
    }
    _barometer.set_primary_baro(_depth_sensor_index);
    _ahrs.set_alt_measurement_noise(_vehicle_state.depth_sensor_present ? DEPTH_SENSOR_NOISE_M
                                                                        : NO_DEPTH_SENSOR_NOISE_M);
}

void Dovra::init_rc_in()
{
    // Throttle is left out because it is scaled as a range, not as an angle to either side of
    // centre.
    for (RC_Channel* stick : {&_channel_roll, &_channel_pitch, &_channel_yaw, &_channel_forward, &_channel_lateral}) {
        stick->set_angle(STICK_ANGLE_CD);
        stick->set_default_dead_zone(stick == &_channel_yaw ? YAW_DEAD_ZONE_US : DEAD_ZONE_US);
    }
    _channel_throttle.set_range(THROTTLE_RANGE);
    _channel_throttle.set_default_dead_zone(DEAD_ZONE_US);

    // The pulses are set as well: if the overrides were never taken, a pulse of 0 would read as full deflection.
    for (uint8_t input = 0; input < Joystick::INPUT_COUNT; input++) {
        const uint16_t pulse_us = Joystick::resting_pulse_us(Joystick::Input{input});
        rc().channel(input)->set_override(pulse_us, 0);
        rc().channel(input)->set_pulse(static_cast<int16_t>(pulse_us));
    }
}

void Dovra::init_rc_out()
{
    _motors.set_update_rate(_params.output_rate_hz);
    _motors.set_loop_rate(_scheduler.get_loop_rate_hz());
    _motors.init(_params.frame_config, 0);
    _motors.convert_pwm_min_max_param(_channel_throttle.get_radio_min(), _channel_throttle.get_radio_max());
    _motors.update_throttle_range();
    _motors.report_stored_range();
    // A failed check does not stop startup: motor output is not enabled here, but the auxiliary
    // functions are still updated.
    if (_arming.rc_calibration_checks(true)) {
        enable_motor_output();
    }
    SRV_Channels::update_aux_servo_function();
}
