#include "accessories/notify/flags.h"
#include "gcs/status_text.h"
#include "logging/log_record.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "vehicle/actuators/payloads.h"
#include "vehicle/actuators/servo_relay_events.h"
#include "vehicle/arming/arming.h"
#include "vehicle/rc/rc.h"
#include "vehicle/servo/servo.h"

#include <algorithm>

namespace {

using Function = RC_Channel::AuxFunction;
using Position = RC_Channel::AuxSwitchPos;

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

bool is_left_to_scripts(Function function)
{
    return function >= Function::SCRIPTING_FIRST && function <= Function::SCRIPTING_LAST;
}

/// For functions that ignore the middle position.
template <auto SET>
void low_or_high(Position position)
{
    if (position != Position::MIDDLE) {
        SET(position == Position::HIGH);
    }
}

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
        sprayer->test_pump(position == Position::HIGH && !hal.util->get_soft_armed());
    }
}

void set_gripper(bool grab)
{
    if (QX_Gripper* const gripper = QX::gripper()) {
        grab ? gripper->grab() : gripper->release();
    }
}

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

void set_emergency_stop(bool on)
{
    SRV_Channels::set_emergency_stop(on);
    log_event(on ? LogEvent::EMERGENCY_STOP_ON : LogEvent::EMERGENCY_STOP_OFF);
}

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

void disarm()
{
    QX::arming().disarm(QX_Arming::Method::AUX_FUNCTION);
}

struct Action {
    Function function;
    void (*run)(Position);
};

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
};

} // namespace

void RC_Channel::init_aux()
{
    init_aux_function(option(), get_aux_switch_pos());
}

void RC_Channel::init_aux_function(AuxFunction function, AuxSwitchPos position)
{
    if (is_among(function, RUN_AT_START)) {
        run_aux_function(function, position, AuxFuncTriggerSource::INIT);
    } else if (!is_among(function, IDLE_AT_START) && !is_left_to_scripts(function)) {
        send_text(MAV_SEVERITY_WARNING, "Failed to init: RC%u_OPTION: %u\n", _index + 1U, unsigned(function));
    }
}

bool RC_Channel::run_aux_function(AuxFunction function, AuxSwitchPos position, AuxFuncTriggerSource source)
{
    const bool known = do_aux_function(function, position);
    log_write_named(AUXF_FORMAT, QX_HAL::micros64(), function, position, source, known);
    return known;
}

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

void RC_Channel::do_aux_function_armdisarm(AuxSwitchPos position)
{
    if (position == Position::HIGH) {
        QX::arming().arm(QX_Arming::Method::AUX_FUNCTION);
    } else if (position == Position::LOW) {
        disarm();
    }
}

void RC_Channel::do_aux_function_mission_reset(AuxSwitchPos /*position*/) {}
