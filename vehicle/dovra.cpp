/*
 * Sets out when each part of the vehicle's work runs, from the fast loop down to a task every ten
 * seconds. The fast loop writes the motors first, then updates the estimate and runs the control
 * mode, whose demands go out on the next pass. Slower loops read the other sensors, check the
 * failsafes and refresh the pre-arm result. They share the members of the base class, so the order
 * of calls within a loop decides how fresh the data is that each step sees.
 */
#include "vehicle/dovra.h"

#include "platform/hal/storage.h"
#include "platform/hal/util.h"

#include <cstring>

namespace {

/// Most drastic first.
constexpr int8_t BATTERY_ACTION_PRIORITIES[] = {int8_t(BatteryAction::DISARM), int8_t(BatteryAction::SURFACE),
                                                int8_t(BatteryAction::WARN), int8_t(BatteryAction::NONE), -1};

constexpr uint8_t VEHICLE_STATE_DATA_ID = 7;

} // namespace

// Each row ends with its rate in Hz and its budget in microseconds: GCS::update_send, at 400 Hz
// and 550 us, may take 220 ms of each second, or 22 %. The fast loop has no row, as the base class
// hands it to the scheduler separately.
Dovra::Dovra()
    : _mission(Functor<bool, const Mission_Command&>::bind<&Dovra::start_command>(this),
               Functor<bool, const Mission_Command&>::bind<&Dovra::verify_command_callback>(this),
               Functor<void>::bind<&Dovra::exit_mission>(this)),
      _battery(MASK_LOG_BATTERY, Functor<void, const char*, int8_t>::bind<&Dovra::handle_battery_failsafe>(this),
               BATTERY_ACTION_PRIORITIES),
      _scheduler_tasks{{
          VEHICLE_TASK(Dovra::fifty_hz_loop, this, 50, 75),
          VEHICLE_TASK(QX_GPS::update, &_gps, 50, 200),
          VEHICLE_TASK(Dovra::update_batt_compass, this, 10, 120),
          VEHICLE_TASK(Dovra::read_rangefinder, this, 20, 100),
          VEHICLE_TASK(Dovra::update_altitude, this, 10, 100),
          VEHICLE_TASK(Dovra::three_hz_loop, this, 3, 75),
          VEHICLE_TASK(Dovra::update_turn_counter, this, 10, 50),
          VEHICLE_TASK(QX_Baro::accumulate, &_barometer, 50, 90),
          VEHICLE_TASK(QX_Notify::update, &_notify, 50, 90),
          VEHICLE_TASK(Dovra::one_hz_loop, this, 1, 100),
          VEHICLE_TASK(GCS::update_receive, &_gcs, 400, 180),
          VEHICLE_TASK(GCS::update_send, &_gcs, 400, 550),
          VEHICLE_TASK(JQ_Fence::update, &_fence, 10, 100),
          VEHICLE_TASK(QX_Mount::update, &_mount, 50, 75),
          VEHICLE_TASK(Dovra::ten_hz_logging_loop, this, 10, 350),
          VEHICLE_TASK(Dovra::twentyfive_hz_logging, this, 25, 110),
          VEHICLE_TASK(QX_Logger::periodic_tasks, &_logger, 400, 300),
          VEHICLE_TASK(QX_InertialSensor::periodic, &_ins, 400, 50),
          VEHICLE_TASK(QX_Scheduler::update_logging, &_scheduler, 0.1f, 75),
          VEHICLE_TASK(Compass::cal_update, &_compass, 100, 100),
          VEHICLE_TASK(Dovra::accel_cal_update, this, 10, 100),
          VEHICLE_TASK(Dovra::terrain_update, this, 10, 100),
          VEHICLE_TASK(Dovra::read_airspeed, this, 10, 100),
      }}
{
}

std::span<const QX_Scheduler::Task> Dovra::get_scheduler_tasks(uint32_t& performance_log_bit) const
{
    performance_log_bit = MASK_LOG_PERFORMANCE;
    return _scheduler_tasks;
}

// The motors are written first, straight after the gyro sample, with the demands of the pass before.
void Dovra::fast_loop()
{
    // The exchange reads and clears the request in one step, so one raised from elsewhere at that
    // moment is neither lost nor handled twice. It calls finish_disarm() because disarm() refuses
    // once the motors are no longer armed. Coming before motors_output(), it takes effect in this
    // pass.
    if (_lockup.disarm_unfinished.exchange(false)) {
        _arming.finish_disarm(QX_Arming::Method::MAIN_LOOP_FAILSAFE);
    }

    _ins.update();
    // In these two modes the rate controller stays out, so it cannot overwrite the demands that
    // the mode left in the pass before.
    if (_control_mode != control_mode_t::MANUAL && _control_mode != control_mode_t::MOTOR_DETECT) {
        _attitude_control.rate_controller_run();
    }
    motors_output();

    // The estimate comes after the output so that its run time does not delay the motors. The
    // steps below read its result, and the flight mode must see this pass's attitude and position.
    _ahrs.update(true);
    _ahrs_view.update();
    read_inertia();
    check_ekf_yaw_reset();
    update_flight_mode();
    update_home_from_EKF();
    update_surface_and_bottom_detector();
    _mount.update_fast();
    if (should_log(MASK_LOG_ANY)) {
        Log_Sensor_Health();
    }
}

void Dovra::fifty_hz_loop()
{
    failsafe_pilot_input_check();
    failsafe_crash_check();
    failsafe_ekf_check();
    failsafe_sensors_check();

    rc().read_input();
    // Outputs set between cork() and push() are held back and leave together, so a return added in
    // between would keep them from being sent.
    SRV_Channels::cork();
    SRV_Channels::output_ch_all();
    SRV_Channels::push();
}

void Dovra::update_batt_compass()
{
    _battery.read();
    if (_compass.available()) {
        // The throttle is handed over before the read, so that the compensation of this sample
        // uses the present motor load.
        if (_compass.get_motor_compensation_type() == Compass::MotorCompensation::THROTTLE) {
            _compass.set_throttle(_motors.get_throttle());
        }
        _compass.read();
    }
}

void Dovra::update_altitude()
{
    read_barometer();
    if (should_log(MASK_LOG_CONTROL_TUNING)) {
        Log_Write_Control_Tuning();
        write_notch_log_messages();
    }
}

void Dovra::three_hz_loop()
{
    // Updated first, so that the leak check right below judges a fresh reading.
    _leak_detector.update();
    failsafe_leak_check();
    failsafe_internal_pressure_check();
    failsafe_internal_temperature_check();
    failsafe_gcs_check();
    failsafe_terrain_check();
    fence_check();
    _servo_relay_events.update_events();
    storage_check();
}

// A failing save is retried for as long as the vehicle runs: the values it echoes stay in memory, and reach the disk
// only once it takes them. Reported once each way, not at every retry.
void Dovra::storage_check()
{
    const int error = hal.storage->save_error();
    // Returns while the state matches the one last reported. Only failing or not is compared, so a
    // change from one error code to another sends no new message.
    if ((error != 0) == _storage_failing) {
        return;
    }
    _storage_failing = error != 0;
    if (_storage_failing) {
        send_text(MAV_SEVERITY_WARNING, "Storage save failed: %s", strerror(error));
    } else {
        send_text(MAV_SEVERITY_WARNING, "Storage saved again");
    }
}

void Dovra::one_hz_loop()
{
    // Run without reports, so a failing check does not send its message every second. The flags
    // and the log entry below use this stored result, which may be up to a second old when read
    // elsewhere.
    _vehicle_state.pre_arm_check = _arming.pre_arm_checks(false);
    QX_Notify::flags.prearm_passed = _vehicle_state.pre_arm_check;
    QX_Notify::flags.prearm_position_ok = position_ok();
    QX_Notify::flags.in_motion = _motors.armed();
    Log_Write_Data(VEHICLE_STATE_DATA_ID, _vehicle_state.word());

    // Settings that must not change under a running vehicle.
    if (!_motors.armed()) {
        _ahrs.update_orientation();
        _motors.update_throttle_range();
    }
    SRV_Channels::enable_aux_servos();
    update_poscon_alt_max();
    set_likely_flying(hal.util->get_soft_armed());
}

bool Dovra::get_wp_distance_m(float& distance) const
{
    // The navigator works in centimetres: 1250 becomes 12.5 m.
    distance = _wp_nav.get_wp_distance_to_destination() * 0.01f;
    return true;
}

bool Dovra::get_wp_bearing_deg(float& bearing) const
{
    // From centidegrees, 9000 becoming 90 degrees; publish_osd_info() turns it back into
    // centidegrees.
    bearing = _wp_nav.get_wp_bearing_to_destination() * 0.01f;
    return true;
}

bool Dovra::get_wp_crosstrack_error_m(float& error) const
{
    // Gives a constant zero and still returns true, since a false would keep publish_osd_info()
    // from sending the distance and bearing as well.
    error = 0;
    return true;
}
