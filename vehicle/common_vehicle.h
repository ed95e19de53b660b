/*
 * Holds the devices and estimators that vehicles share, and fixes the course of start-up, loop and
 * reboot, while derived classes fill in the steps between. The public entry points are final and
 * call the pure virtual hooks, so a concrete vehicle must supply its parameters, tasks,
 * initialisation and fast loop. Its own tasks and the common ones run from one scheduler and work
 * on the same protected members.
 */
#pragma once

#include "accessories/camera/runcam.h"
#include "accessories/notify/notify.h"
#include "accessories/telemetry/frsky/parameters.h"
#include "accessories/telemetry/hott/hott.h"
#include "accessories/telemetry/msp/msp.h"
#include "accessories/videotx/smart_audio.h"
#include "accessories/videotx/videotx.h"
#include "core/board_config/board_config.h"
#include "core/scheduler/scheduler.h"
#include "core/serial_manager/serial_manager.h"
#include "estimation/ahrs/ahrs_navekf.h"
#include "platform/hal/hal.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/external_ahrs/external_ahrs.h"
#include "sensors/positioning/generator/generator.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/minor/rssi.h"
#include "sensors/positioning/rangefinder/rangefinder.h"
#include "sensors/positioning/visual_odometry/visual_odometry.h"
#include "vehicle/actuators/button.h"
#include "vehicle/actuators/relay.h"
#include "vehicle/actuators/servo_relay_events.h"
#include "vehicle/interval.h"
#include "vehicle/vehicle.h"

/// A row of a task table: `VEHICLE_TASK(QX_GPS::update, &_gps, 50, 200)` runs at 50 Hz with a budget of 200 us.
// NOLINTBEGIN(bugprone-macro-parentheses): a pointer to a member, &method, cannot be put in parentheses
#define VEHICLE_TASK(method, object, rate_hz, budget_us)                                                               \
    QX_Scheduler::Task                                                                                                 \
    {                                                                                                                  \
        Functor<void>::bind<&method>(object), #method, rate_hz, budget_us                                              \
    }
// NOLINTEND(bugprone-macro-parentheses)

/// What any vehicle has: the sensors, the estimators and the accessories, and the start-up around the vehicle's own.
class CommonVehicle : public QX_Vehicle, public QX_HAL::HAL::Callbacks {
public:
    QX_HAS_PARAMS(CommonVehicle);

    void setup() final;
    void loop() final;
    void reboot(bool hold_in_bootloader) final;
    bool is_crashed() const final;

protected:
    CommonVehicle();
    // Protected, so that outside code cannot delete a vehicle through a pointer to this class.
    ~CommonVehicle() = default;

    // Called early in setup(), before the scheduler, the link and the sensors are started.
    virtual void load_parameters() = 0;
    // Must also set the log bit, which setup() passes on to the scheduler. The span has to refer
    // to a table that outlives the call, such as a member.
    virtual std::span<const QX_Scheduler::Task> get_scheduler_tasks(uint32_t& performance_log_bit) const = 0;
    // Called once the link, MSP and the external AHRS are up, and before the servo outputs are
    // initialised.
    virtual void init_morvane() = 0;
    virtual void fast_loop() = 0;
    virtual void update_dynamic_notch() {}
    // When true, reboot() zeroes the outputs before it does anything else.
    virtual bool should_zero_rc_outputs_on_reboot() const { return false; }

    void write_notch_log_messages() const;

    QX_Frsky_Parameters _frsky_parameters;
    QX_BoardConfig _board_config;
    QX_Scheduler _scheduler;
    QX_GPS _gps;
    QX_Baro _barometer;
    Compass _compass;
    QX_InertialSensor _ins;
    QX_Button _button;
    RangeFinder _rangefinder;
    QX_RSSI _rssi;
    QX_RunCam _runcam;
    QX_VideoTX _video_tx;
    QX_SerialManager _serial_manager;
    QX_Relay _relay;
    QX_ServoRelayEvents _servo_relay_events;
    QX_Notify _notify;
    QX_AHRS_NavEKF _ahrs;
    QX_Hott_Telem _hott_telem;
    QX_VisualOdom _visual_odometry;
    QX_MSP _msp;
    QX_Generator _generator;
    QX_ExternalAHRS _external_ahrs;
    QX_SmartAudio _smart_audio;

    MultiCopter _shared_params;

private:
    static void scheduler_delay_callback();
    void serve_during_delay();
    std::span<const QX_Scheduler::Task> get_common_scheduler_tasks() const { return _common_tasks; }
    void start_accessories();
    void finish_first_pass();

    void update_dynamic_notch_at_specified_rate();
    void send_watchdog_reset_statustext();
    void publish_osd_info();

    // The rows point at this object and its members. A row added in the constructor needs the size
    // raised here too, or it will not compile.
    const std::array<QX_Scheduler::Task, 6> _common_tasks;

    // Periods in milliseconds. The first three pace what serve_during_delay() does, each on its
    // own; the last limits notch updates to 200 a second.
    Interval _delay_heartbeat{1000};
    Interval _delay_link_service{20};
    Interval _delay_progress_text{5000};
    Interval _notch_update{5};
    bool _setup_done = false;
    // Makes finish_first_pass() run once, after the first pass of the scheduler.
    bool _first_pass_done = false;
};
