/*
 * Brings a vehicle up in a fixed order, then runs its scheduler, calling hooks of the derived
 * class for what differs between vehicles. Start-up goes from parameters to the link, then to the
 * sensors, the outputs and the accessories. While a long delay holds up the main thread, a
 * registered callback serves the link in its place, and `_setup_done` tells it whether start-up is
 * over. A reboot takes that callback away again before its last pause.
 */
#include "vehicle/common_vehicle.h"

#include "accessories/osd/osd.h"
#include "control/mission/mission.h"
#include "core/common/firmware_version.h"
#include "gcs/gcs.h"
#include "gcs/status_text.h"
#include "logging/logger.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "vehicle/arming/arming.h"
#include "vehicle/servo/servo.h"

namespace {

// Given to the HAL along with the delay callback. The pause in reboot(), 200 ms, is far longer, so
// it would be served too if the callback stayed registered.
constexpr uint16_t SHORTEST_SERVED_DELAY_MS = 5;
constexpr uint16_t REBOOT_DELAY_MS = 200;

} // namespace

QX_PARAM_TABLE(CommonVehicle) = {
    QX_PARAM_GROUP(1, "CAM_RC_", _runcam),          QX_PARAM_GROUP(3, "VISO", _visual_odometry),
    QX_PARAM_GROUP(4, "VTX_", _video_tx),           QX_PARAM_GROUP(5, "MSP", _msp),
    QX_PARAM_GROUP(6, "FRSKY_", _frsky_parameters), QX_PARAM_GROUP(7, "GEN_", _generator),
    QX_PARAM_GROUP(8, "EAHRS", _external_ahrs),     QX_PARAM_END,
};

// Binding takes only addresses, so `_ins` may be named here before it is constructed, but nothing
// may run a task until the whole vehicle exists: fast_loop() is pure virtual in this class. The
// notch row has a rate of 0 because its method paces itself.
CommonVehicle::CommonVehicle()
    : _scheduler(Functor<void>::bind<&CommonVehicle::fast_loop>(this),
                 Functor<void>::bind<&QX_InertialSensor::wait_for_sample>(&_ins)),
      _common_tasks{{
          VEHICLE_TASK(QX_RunCam::update, &_runcam, 50, 50),
          {Functor<void>::bind<&CommonVehicle::update_dynamic_notch_at_specified_rate>(this),
           "QX_Vehicle::update_dynamic_notch_at_specified_rate", 0, 200},
          VEHICLE_TASK(QX_VideoTX::update, &_video_tx, 2, 100),
          {Functor<void>::bind<&CommonVehicle::send_watchdog_reset_statustext>(this),
           "QX_Vehicle::send_watchdog_reset_statustext", 0.1f, 20},
          VEHICLE_TASK(QX_Generator::update, &_generator, 10, 50),
          {Functor<void>::bind<&CommonVehicle::publish_osd_info>(this), "QX_Vehicle::publish_osd_info", 1, 10},
      }}
{
}

void CommonVehicle::setup()
{
    QX_Param::setup_sketch_defaults();
    _serial_manager.init_console();
    hal.console->printf("\n\nInit %s\n\nFree RAM: %u\n", QX::fwversion().fw_string,
                        unsigned(hal.util->available_memory()));
    load_parameters();

    // get_scheduler_tasks() fills in the bit, so it is called on a line of its own: inside the
    // argument list of init(), the bit could be read before it was set.
    uint32_t performance_log_bit = 0;
    const auto tasks = get_scheduler_tasks(performance_log_bit);
    _scheduler.init(tasks, get_common_scheduler_tasks(), performance_log_bit);

    // The link comes up before the sensors, so that the operator can watch the rest.
    gcs().init();
    _serial_manager.init();
    gcs().setup_console();
    // The callback sends and receives through the GCS, so it is registered only once the link is
    // up. From here on, long delays in the rest of start-up keep the link served.
    hal.scheduler->register_delay_callback(scheduler_delay_callback, SHORTEST_SERVED_DELAY_MS);

    // These two feed the sensor front ends, which look for them as they start.
    _msp.init();
    _external_ahrs.init();
    _ahrs.attach_external(_external_ahrs);
    init_morvane();

    SRV_Channels::init();
    start_accessories();
    send_text(MAV_SEVERITY_INFO, "Morvane Ready");
    // Set last, so that a delay served in any step above still reports that the vehicle is
    // initialising.
    _setup_done = true;
}

void CommonVehicle::start_accessories()
{
    _runcam.init();
    _hott_telem.init();
    _visual_odometry.init();
    _video_tx.init();
    _smart_audio.init();
    // Sent once here without waiting for the scheduler; the 0.1 Hz task then repeats it every 10 s
    // for operators who connect later.
    send_watchdog_reset_statustext();
    _generator.init();
}

void CommonVehicle::loop()
{
    _scheduler.loop();
    if (!_first_pass_done) {
        finish_first_pass();
    }
}

void CommonVehicle::finish_first_pass()
{
    _first_pass_done = true;
    _board_config.init_safety();
    if (char banner[50] = {}; hal.rcout->get_output_mode_banner(banner, sizeof banner)) {
        send_text(MAV_SEVERITY_INFO, "%s", banner);
    }
}

// Static because the HAL is given a plain function with no object. The cast is unchecked, and
// relies on the registered vehicle deriving from CommonVehicle.
void CommonVehicle::scheduler_delay_callback()
{
    static_cast<CommonVehicle*>(QX::vehicle())->serve_during_delay();
}

// Runs inside somebody else's delay, so log writes are off throughout. They are switched on again
// unconditionally at the end: an early return added in between would leave logging off.
void CommonVehicle::serve_during_delay()
{
    QX::logger()->set_writes_enabled(false);
    if (_delay_heartbeat.tick()) {
        gcs().send_message(MSG_HEARTBEAT);
        gcs().send_message(MSG_SYS_STATUS);
    }
    if (_delay_link_service.tick()) {
        gcs().update_receive();
        gcs().update_send();
        _notify.update();
    }
    // A long command after start-up serves the link as start-up does, but the vehicle is not starting again.
    if (_delay_progress_text.tick()) {
        if (QX_BoardConfig::in_config_error()) {
            send_text(MAV_SEVERITY_CRITICAL, "Config Error: fix problem then reboot");
        } else if (!_setup_done) {
            send_text(MAV_SEVERITY_INFO, "Initialising Morvane");
        }
    }
    QX::logger()->set_writes_enabled(true);
}

void CommonVehicle::reboot(bool hold_in_bootloader)
{
    if (should_zero_rc_outputs_on_reboot()) {
        SRV_Channels::zero_rc_outputs();
    }
    // The scheduler does not get another turn before the restart, so the flag is shown by calling
    // update() directly.
    QX_Notify::flags.firmware_updating = true;
    _notify.update();
    hal.rcout->force_safety_on();
    // Parameter saves still pending must be written out before the restart, or they would be lost.
    QX_Param::flush();

    // The pause lets the acknowledgement leave, and no further command must be served in it.
    hal.scheduler->register_delay_callback(nullptr, SHORTEST_SERVED_DELAY_MS);
    hal.scheduler->delay(REBOOT_DELAY_MS);
    hal.scheduler->reboot(hold_in_bootloader);
}

// Derived from the last disarming rather than stored: it turns false on arming, and stays false if
// the next disarming has another cause.
bool CommonVehicle::is_crashed() const
{
    return !QX::arming().is_armed() && QX::arming().last_disarm_method() == QX_Arming::Method::CRASH;
}

void CommonVehicle::update_dynamic_notch_at_specified_rate()
{
    // With the option set, the interval is not even consulted and the notch is updated on each
    // call. Otherwise a tick is due every 5 ms, so a 400 Hz loop would update it on every second
    // pass.
    if (_ins.get_harmonic_notch_params().has_option(HarmonicNotchFilterParams::Option::UPDATE_EVERY_LOOP) ||
        _notch_update.tick()) {
        update_dynamic_notch();
    }
}

void CommonVehicle::write_notch_log_messages() const
{
    // Four centres are written whatever the count says, so NDn tells a reader how many of them are
    // in use. Labels, units, multipliers and format each describe the same six values, and must
    // change together.
    const auto& centres_hz = _ins.get_gyro_dynamic_notch_center_frequencies_hz();
    log_write_named({.name = "FTN",
                     .labels = "TimeUS,NDn,DnF1,DnF2,DnF3,DnF4",
                     .units = "s-zzzz",
                     .multipliers = "F-----",
                     .format = "QBffff"},
                    QX_HAL::micros64(), _ins.get_num_gyro_dynamic_notch_center_frequencies(), centres_hz[0],
                    centres_hz[1], centres_hz[2], centres_hz[3]);
}

void CommonVehicle::send_watchdog_reset_statustext()
{
    if (!hal.util->was_watchdog_reset()) {
        return;
    }
    const QX_HAL::Util::PersistentData& crash = hal.util->last_persistent_data;
    send_text(MAV_SEVERITY_CRITICAL, "WDG: T%d SL%u FL%u FT%u FA%x FTP%u FLR%x FICSR%u MM%u MC%u IE%u IEC%u TN:%.4s",
              crash.scheduler_task, crash.semaphore_line.load(), crash.fault_line, crash.fault_type, crash.fault_addr,
              crash.fault_thread_priority, crash.fault_return_addr, crash.fault_status, crash.last_mavlink_msgid,
              crash.last_mavlink_cmd, crash.internal_errors.load(), crash.internal_error_count.load(),
              crash.fault_thread_name);
}

// Publishes all or nothing: if a single getter returns false, the OSD is sent no update.
void CommonVehicle::publish_osd_info()
{
    QX_OSD* const osd = QX::osd();
    QX_OSD::NavInfo info;
    float bearing_deg = 0;
    if (osd == nullptr || QX::mission() == nullptr || !get_wp_distance_m(info.distance_m) ||
        !get_wp_bearing_deg(bearing_deg) || !get_wp_crosstrack_error_m(info.crosstrack_error_m)) {
        return;
    }
    // Degrees to centidegrees, 90.5 becoming 9050; a value beyond the range of int32_t is clamped,
    // where a plain cast would be undefined.
    info.bearing_cd = saturate_cast<int32_t>(bearing_deg * 100);
    info.waypoint = QX::mission()->get_current_nav_index(); // 0 when there is none
    osd->set_nav_info(info);
}
