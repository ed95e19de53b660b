/*
 * Turns the position of an auxiliary switch into an action on some part of the vehicle. At start,
 * init_aux takes the channel's option and position, and init_aux_function decides whether to act
 * at once, wait for the switch to move, or warn. Every action goes through run_aux_function, which
 * logs it, and do_aux_function, which handles two functions itself and looks the others up in
 * ACTIONS. Small templates adapt plain setters to the three positions, so a table row also states
 * what the middle position means.
 */
#include "accessories/adsb/adsb.h"
#include "accessories/camera/camera.h"
#include "accessories/camera/runcam.h"
#include "accessories/mount/mount.h"
#include "accessories/notify/flags.h"
#include "control/avoidance/avoidance.h"
#include "control/fence/fence.h"
#include "control/mission/mission.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/status_text.h"
#include "logging/log_record.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/generator/generator.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/visual_odometry/visual_odometry.h"
#include "vehicle/actuators/payloads.h"
#include "vehicle/actuators/servo_relay_events.h"
#include "vehicle/arming/arming.h"
#include "vehicle/rc/rc.h"
#include "vehicle/servo/servo.h"

#include <algorithm>

namespace {

using Function = RC_Channel::AuxFunction;
using Position = RC_Channel::AuxSwitchPos;

// The labels, units, multipliers and format letters run in parallel, one per value, in the order
// in which run_aux_function passes them. A new field has to be added to all four strings and to
// that call.
constexpr NamedLogFormat AUXF_FORMAT{.name = "AUXF",
                                     .labels = "TimeUS,function,pos,source,result",
                                     .units = "s----",
                                     .multipliers = "F----",
                                     .format = "QHBBB"};

/// Functions whose state follows the switch from the start.
constexpr Function RUN_AT_START[] = {
    Function::FENCE,
    Function::SPRAYER,
    Function::GRIPPER,
    Function::MISSION_RESET,
    Function::RETRACT_MOUNT,
    Function::EMERGENCY_STOP,
    Function::AVOID_ADSB,
    Function::AVOID_PROXIMITY,
    Function::RC_OVERRIDE_ENABLE,
    Function::GPS_DISABLE,
    Function::RUNCAM_CONTROL,
    Function::RUNCAM_OSD_CONTROL,
    Function::KILL_IMU1,
    Function::KILL_IMU2,
    Function::GPS_DISABLE_YAW,
    Function::DISABLE_AIRSPEED_USE,
};

/// Functions that wait for the switch to move.
constexpr Function IDLE_AT_START[] = {
    Function::DO_NOTHING,      Function::CAMERA_TRIGGER,
    Function::RELAY1,          Function::RELAY2,
    Function::RELAY3,          Function::RELAY4,
    Function::RELAY5,          Function::RELAY6,
    Function::LANDING_GEAR,    Function::LOST_VEHICLE_SOUND,
    Function::ARMDISARM,       Function::CLEAR_MISSION,
    Function::COMPASS_LEARN,   Function::VISODOM_ALIGN,
    Function::DISARM,          Function::GENERATOR,
    Function::EKF_SOURCE_SET,  Function::VTX_POWER,
    Function::EKF_LANE_SWITCH, Function::EKF_YAW_RESET,
};

bool is_among(Function function, std::span<const Function> functions)
{
    return std::ranges::find(functions, function) != functions.end();
}

// Both ends are included. Numbers in this range raise no warning at start and no "invalid" message
// later; do_aux_function accepts them and does nothing itself.
bool is_left_to_scripts(Function function)
{
    return function >= Function::SCRIPTING_FIRST && function <= Function::SCRIPTING_LAST;
}

/// For functions that ignore the middle position.
template <auto SET>
void low_or_high(Position position)
{
    // The middle position makes no call, so the last state stays. Moving from high to middle
    // leaves the gripper holding, while the fence, which uses on_when_high, is switched off by the
    // same move.
    if (position != Position::MIDDLE) {
        SET(position == Position::HIGH);
    }
}

// RELAY counts from 0, so RELAY1 drives relay 0. The middle position switches the relay off, as
// low does.
template <uint8_t RELAY>
void switch_relay(Position position)
{
    if (QX_ServoRelayEvents* const events = QX::servorelayevents()) {
        events->do_set_relay(RELAY, position == Position::HIGH);
    }
}

void switch_sprayer(Position position)
{
    if (JQ_Sprayer* const sprayer = QX::sprayer()) {
        sprayer->run(position == Position::HIGH);
        // The pump test is for a disarmed vehicle only. With the switch high, an armed vehicle
        // gets run(true) and test_pump(false); a disarmed one gets true for both.
        sprayer->test_pump(position == Position::HIGH && !hal.util->get_soft_armed());
    }
}

void set_gripper(bool grab)
{
    if (QX_Gripper* const gripper = QX::gripper()) {
        grab ? gripper->grab() : gripper->release();
    }
}

// Used through low_or_high: high retracts, low deploys and the middle leaves the gear where it is.
// LANDING_GEAR is also in IDLE_AT_START, so powering up does not move it.
void set_landing_gear(bool retract)
{
    if (QX_LandingGear* const gear = QX::landinggear()) {
        gear->set_position(retract ? QX_LandingGear::Position::RETRACT : QX_LandingGear::Position::DEPLOY);
    }
}

void set_lost_vehicle_sound(bool on)
{
    QX_Notify::flags.vehicle_lost = on;
}

// EMERGENCY_STOP is in RUN_AT_START, so a switch that is already high engages the stop during
// initialisation, and a low one logs EMERGENCY_STOP_OFF then.
void set_emergency_stop(bool on)
{
    SRV_Channels::set_emergency_stop(on);
    log_event(on ? LogEvent::EMERGENCY_STOP_ON : LogEvent::EMERGENCY_STOP_OFF);
}

// Switching this off also drops the overrides in force, and switching it on again does not bring
// them back.
void set_overrides_enabled(bool enabled)
{
    rc().set_gcs_overrides_enabled(enabled);
}

/// For functions that act in the high position alone.
template <auto ACT>
void when_high(Position position)
{
    if (position == Position::HIGH) {
        ACT();
    }
}

// Shared by the DISARM function in the high position and ARMDISARM in the low one.
void disarm()
{
    QX::arming().disarm(QX_Arming::Method::AUX_FUNCTION);
}

/// Calls a method of a library that may be absent.
template <auto LIBRARY, auto METHOD, typename... Arguments>
void call(Arguments... arguments)
{
    // An absent library is passed over silently, and do_aux_function still returns true. ACTIONS
    // names the argument type, as in the bool of the fence row, because nothing can be deduced
    // when the function itself is a template argument.
    if (auto* const library = LIBRARY()) {
        (library->*METHOD)(arguments...);
    }
}

/// For functions that are on in the high position, and off in both others.
template <auto SET>
void on_when_high(Position position)
{
    SET(position == Position::HIGH);
}

// IMU counts from 0, so KILL_IMU1 acts on 0. Leaving the high position passes false, which undoes
// the kill.
template <uint8_t IMU>
void kill_imu(bool kill)
{
    QX::ins().kill_imu(IMU, kill);
}

// Run through when_high, so lowering the switch does not stop learning that has begun.
void start_compass_learning()
{
    QX::compass()->set_learn_type(Compass::LearnType::INFLIGHT, false);
}

void select_source_set(Position position)
{
    // The position's numeric value is used as the index of the source set, so the numbering of
    // AuxSwitchPos matters here. Values above HIGH are ignored.
    if (position <= Position::HIGH) {
        QX::ahrs().set_posvelyaw_source_set(static_cast<uint8_t>(position));
    }
}

// High retracts and low returns to the mount's default mode. It also runs at start, so a low
// switch sets the default mode then.
void retract_mount(bool retract)
{
    if (QX_Mount* const mount = QX::mount()) {
        retract ? mount->set_mode(MAV_MOUNT_MODE_RETRACT) : mount->set_mode_to_default();
    }
}

void do_aux_function_avoid_adsb(bool enable)
{
    QX_Avoidance* const avoidance = QX::qx_avoidance();
    if (avoidance == nullptr || QX::ADSB() == nullptr) {
        return;
    }
    // Only enabling depends on the receiver being ready. A refusal returns before anything is
    // written, so the previous setting stays and no event is logged; disabling goes through
    // regardless.
    if (enable && !QX::ADSB()->check_startup()) {
        send_text(MAV_SEVERITY_CRITICAL, "ADSB not available");
        return;
    }
    avoidance->enabled = enable;
    log_event(enable ? LogEvent::ADSB_AVOIDANCE_ENABLED : LogEvent::ADSB_AVOIDANCE_DISABLED);
    send_text(MAV_SEVERITY_CRITICAL, enable ? "ADSB Avoidance Enabled" : "ADSB Avoidance Disabled");
}

// Here the middle position has a meaning of its own, so the function takes the raw position rather
// than a bool. It runs at start too, where a low switch calls stop_recording.
void control_runcam(Position position)
{
    switch (position) {
    case Position::LOW:
        return call<QX::runcam, &QX_RunCam::stop_recording>();
    case Position::MIDDLE:
        return call<QX::runcam, &QX_RunCam::osd_option>();
    case Position::HIGH:
        return call<QX::runcam, &QX_RunCam::start_recording>();
    }
}

void show_runcam_menu(bool show)
{
    show ? call<QX::runcam, &QX_RunCam::enter_osd>() : call<QX::runcam, &QX_RunCam::exit_osd>();
}

// GENERATOR is in IDLE_AT_START, so a switch left high at power-up does not call run during
// initialisation.
void control_generator(Position position)
{
    switch (position) {
    case Position::LOW:
        return call<QX::generator, &QX_Generator::stop>();
    case Position::MIDDLE:
        return call<QX::generator, &QX_Generator::idle>();
    case Position::HIGH:
        return call<QX::generator, &QX_Generator::run>();
    }
}

// A plain function pointer is enough, since the rows hold free functions, template instances and
// lambdas without captures. That lets the whole table be constexpr.
struct Action {
    Function function;
    void (*run)(Position);
};

// Searched from the top, so only the first row for a function takes effect. ARMDISARM and
// MISSION_RESET are absent because do_aux_function deals with them before the lookup. A function
// added here also belongs in RUN_AT_START or IDLE_AT_START, or init_aux_function warns about it.
// The two EKF rows with lambdas ignore the position, so each call acts, whichever way the switch
// moved.
constexpr Action ACTIONS[] = {
    {Function::SPRAYER, switch_sprayer},
    {Function::GRIPPER, low_or_high<set_gripper>},
    {Function::RELAY1, switch_relay<0>},
    {Function::RELAY2, switch_relay<1>},
    {Function::RELAY3, switch_relay<2>},
    {Function::RELAY4, switch_relay<3>},
    {Function::RELAY5, switch_relay<4>},
    {Function::RELAY6, switch_relay<5>},
    {Function::LANDING_GEAR, low_or_high<set_landing_gear>},
    {Function::LOST_VEHICLE_SOUND, low_or_high<set_lost_vehicle_sound>},
    {Function::EMERGENCY_STOP, low_or_high<set_emergency_stop>},
    {Function::RC_OVERRIDE_ENABLE, low_or_high<set_overrides_enabled>},
    {Function::DISARM, when_high<disarm>},
    {Function::FENCE, on_when_high<call<QX::fence, &JQ_Fence::enable, bool>>},
    {Function::CLEAR_MISSION, when_high<call<QX::mission, &QX_Mission::clear>>},
    {Function::AVOID_ADSB, on_when_high<do_aux_function_avoid_adsb>},
    {Function::AVOID_PROXIMITY, low_or_high<call<QX::jq_avoid, &JQ_Avoid::proximity_avoidance_enable, bool>>},
    {Function::RETRACT_MOUNT, low_or_high<retract_mount>},
    {Function::CAMERA_TRIGGER, when_high<call<QX::camera, &QX_Camera::take_picture>>},
    {Function::CAMERA_MODE_TOGGLE, when_high<call<QX::camera, &QX_Camera::cam_mode_toggle>>},
    {Function::RUNCAM_CONTROL, control_runcam},
    {Function::RUNCAM_OSD_CONTROL, on_when_high<show_runcam_menu>},
    {Function::GENERATOR, control_generator},
    {Function::COMPASS_LEARN, when_high<start_compass_learning>},
    {Function::GPS_DISABLE, on_when_high<call<QX_GPS::get_singleton, &QX_GPS::set_force_disable_gps, bool>>},
    {Function::GPS_DISABLE_YAW, on_when_high<call<QX_GPS::get_singleton, &QX_GPS::set_force_disable_yaw, bool>>},
    {Function::KILL_IMU1, on_when_high<kill_imu<0>>},
    {Function::KILL_IMU2, on_when_high<kill_imu<1>>},
    {Function::DISABLE_AIRSPEED_USE, low_or_high<call<QX::airspeed, &QX_Airspeed::force_disable_use, bool>>},
    {Function::VISODOM_ALIGN, when_high<call<QX::visualodom, &QX_VisualOdom::align_sensor_to_vehicle>>},
    {Function::EKF_SOURCE_SET, select_source_set},
    {Function::EKF_LANE_SWITCH, [](Position) { QX::ahrs().check_lane_switch(); }},
    {Function::EKF_YAW_RESET, [](Position) { QX::ahrs().request_yaw_reset(); }},
};

} // namespace

void RC_Channel::init_aux()
{
    init_aux_function(option(), get_aux_switch_pos());
}

void RC_Channel::init_aux_function(AuxFunction function, AuxSwitchPos position)
{
    if (is_among(function, RUN_AT_START)) {
        // The INIT source lets the log tell this run from one caused by a moving switch.
        run_aux_function(function, position, AuxFuncTriggerSource::INIT);
    } else if (!is_among(function, IDLE_AT_START) && !is_left_to_scripts(function)) {
        // The message counts channels from 1: _index 6 is reported as RC7_OPTION.
        // RC_Channels::init has to number the channels before this runs.
        send_text(MAV_SEVERITY_WARNING, "Failed to init: RC%u_OPTION: %u\n", _index + 1U, unsigned(function));
    }
}

// Logged after the action, and for unknown functions too, with a result of 0.
bool RC_Channel::run_aux_function(AuxFunction function, AuxSwitchPos position, AuxFuncTriggerSource source)
{
    const bool known = do_aux_function(function, position);
    log_write_named(AUXF_FORMAT, QX_HAL::micros64(), function, position, source, known);
    return known;
}

// True means that the number was recognised, not that the action worked: a refused arming or an
// absent library still gives true.
bool RC_Channel::do_aux_function(AuxFunction function, AuxSwitchPos position)
{
    if (function == Function::ARMDISARM) {
        do_aux_function_armdisarm(position);
    } else if (function == Function::MISSION_RESET) {
        do_aux_function_mission_reset(position);
    } else if (const auto* action = std::ranges::find(ACTIONS, function, &Action::function);
               action != std::end(ACTIONS)) {
        action->run(position);
    } else if (!is_left_to_scripts(function)) {
        send_text(MAV_SEVERITY_INFO, "Invalid channel option (%u)", unsigned(function));
        return false;
    }
    return true;
}

// The middle position changes nothing. As ARMDISARM is in IDLE_AT_START, a switch that is already
// high during initialisation does not arm the vehicle.
void RC_Channel::do_aux_function_armdisarm(AuxSwitchPos position)
{
    if (position == Position::HIGH) {
        QX::arming().arm(QX_Arming::Method::AUX_FUNCTION);
    } else if (position == Position::LOW) {
        disarm();
    }
}

// MISSION_RESET is in RUN_AT_START, so a switch that is high at power-up resets the mission then
// as well.
void RC_Channel::do_aux_function_mission_reset(AuxSwitchPos position)
{
    when_high<call<QX::mission, &QX_Mission::reset>>(position);
}
