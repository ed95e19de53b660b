// The vehicle, with its mission, parameters, inputs, outputs and link.

#include "vehicle/vehicle.h"
#include "control/mission/mission.h"
#include "control/terrain/terrain.h"
#include "core/scheduler/scheduler.h"
#include "gcs/gcs.h"
#include "mavlink/messages/mission_item_int.h"
#include "scripting/bindings/method.h"
#include "vehicle/arming/arming.h"
#include "vehicle/rc/rc.h"
#include "vehicle/servo/servo.h"

namespace bindings {

// Returns the scheduler's own semaphore by reference, so whoever holds it shuts out whatever else
// takes that same one.
HAL_Semaphore& scheduler_semaphore()
{
    return QX::scheduler().get_semaphore();
}

namespace {

constexpr Range NORMALISED{-1, 1};
constexpr Range ROLL_DEG{-180, 180};
constexpr Range PITCH_DEG{-90, 90};
// Wide enough for both ways of giving a heading: west may be 270 or -90.
constexpr Range YAW_DEG{-360, 360};
// Relies on Roll being the lowest enumerator and Walking_Height the highest. An output added
// beyond either end stays out of a script's reach until these bounds move with it.
constexpr Range CONTROL_OUTPUT{int(QX_Vehicle::ControlOutput::Roll), int(QX_Vehicle::ControlOutput::Walking_Height)};

// Fills in the reason, so a script passes only the mode number and cannot name another source.
bool set_mode(QX_Vehicle& vehicle, uint8_t mode)
{
    return vehicle.set_mode(mode, ModeReason::SCRIPTING);
}

using Vehicle = Singleton<"vehicle", &QX_Vehicle::get_singleton, Lock::SCHEDULER>;
// A member function is bound directly where a script's arguments fit it, and through a small
// function where one has to be supplied. The ranges that follow limit numeric arguments, such as
// roll, pitch and yaw in that order.
constexpr luaL_Reg VEHICLE_METHODS[] = {
    {"set_mode", method<Vehicle, set_mode>},
    {"get_mode", method<Vehicle, &QX_Vehicle::get_mode>},
    {"get_control_mode_reason", method<Vehicle, &QX_Vehicle::get_control_mode_reason>},
    {"get_likely_flying", method<Vehicle, &QX_Vehicle::get_likely_flying>},
    {"get_time_flying_ms", method<Vehicle, &QX_Vehicle::get_time_flying_ms>},
    {"get_wp_distance_m", method<Vehicle, &QX_Vehicle::get_wp_distance_m>},
    {"get_wp_bearing_deg", method<Vehicle, &QX_Vehicle::get_wp_bearing_deg>},
    {"get_wp_crosstrack_error_m", method<Vehicle, &QX_Vehicle::get_wp_crosstrack_error_m>},
    {"get_control_output", method<Vehicle, &QX_Vehicle::get_control_output, CONTROL_OUTPUT>},
    {"start_takeoff", method<Vehicle, &QX_Vehicle::start_takeoff, ALTITUDE>},
    {"set_target_location", method<Vehicle, &QX_Vehicle::set_target_location>},
    {"get_target_location", method<Vehicle, &QX_Vehicle::get_target_location>},
    {"set_target_pos_NED", method<Vehicle, &QX_Vehicle::set_target_pos_NED, YAW_DEG>},
    {"set_target_posvel_NED", method<Vehicle, &QX_Vehicle::set_target_posvel_NED>},
    {"set_target_posvelaccel_NED", method<Vehicle, &QX_Vehicle::set_target_posvelaccel_NED, YAW_DEG>},
    {"set_target_velocity_NED", method<Vehicle, &QX_Vehicle::set_target_velocity_NED>},
    {"set_target_velaccel_NED", method<Vehicle, &QX_Vehicle::set_target_velaccel_NED, YAW_DEG>},
    {"set_target_angle_and_climbrate",
     method<Vehicle, &QX_Vehicle::set_target_angle_and_climbrate, ROLL_DEG, PITCH_DEG, YAW_DEG>},
    {"get_circle_radius", method<Vehicle, &QX_Vehicle::get_circle_radius>},
    {"set_circle_rate", method<Vehicle, &QX_Vehicle::set_circle_rate>},
    {"set_steering_and_throttle", method<Vehicle, &QX_Vehicle::set_steering_and_throttle, NORMALISED, NORMALISED>},
};

// NO_INDEX becomes 0, so a script gets a plain index whether or not a navigation command is
// current. It cannot tell from 0 alone that there is none.
uint16_t current_nav_index(QX_Mission& mission)
{
    const uint16_t index = mission.get_current_nav_index();
    return index == QX_Mission::NO_INDEX ? 0 : index;
}

bool set_current_cmd(QX_Mission& mission, uint16_t index)
{
    return mission.set_current_cmd(index);
}

using Mission = Singleton<"mission", &QX_Mission::get_singleton, Lock::SCHEDULER>;
// The limit on set_current_cmd is a member function rather than a Range, because the number of
// commands changes at run time, for instance after clear.
constexpr luaL_Reg MISSION_METHODS[] = {
    {"state", method<Mission, &QX_Mission::state>},
    {"num_commands", method<Mission, &QX_Mission::num_commands>},
    {"get_current_nav_index", method<Mission, current_nav_index>},
    {"get_current_nav_id", method<Mission, &QX_Mission::get_current_nav_id>},
    {"get_prev_nav_cmd_id", method<Mission, &QX_Mission::get_prev_nav_cmd_id>},
    {"get_current_do_cmd_id", method<Mission, &QX_Mission::get_current_do_cmd_id>},
    {"set_current_cmd", method<Mission, set_current_cmd, &QX_Mission::num_commands>},
    {"get_item", method<Mission, &QX_Mission::get_item>},
    {"set_item", method<Mission, &QX_Mission::set_item>},
    {"clear", method<Mission, &QX_Mission::clear>},
};
constexpr Constant MISSION_CONSTANTS[] = {
    {"MISSION_STOPPED", QX_Mission::MISSION_STOPPED},
    {"MISSION_RUNNING", QX_Mission::MISSION_RUNNING},
    {"MISSION_COMPLETE", QX_Mission::MISSION_COMPLETE},
};

enum TerrainStatus : uint8_t { TERRAIN_DISABLED = 0, TERRAIN_UNHEALTHY = 1, TERRAIN_OK = 2 };

/// Healthy when it knows the ground under the vehicle.
TerrainStatus terrain_status(QX_Terrain& terrain)
{
    // Asked first, so that terrain that is switched off reads as disabled and not as unhealthy.
    if (!terrain.enabled()) {
        return TERRAIN_DISABLED;
    }
    // Needed only as the place for the result: the height is dropped, and whether one could be
    // given decides the status.
    float height_m = 0;
    return terrain.height_above_terrain(height_m, false) ? TERRAIN_OK : TERRAIN_UNHEALTHY;
}

using Terrain = Singleton<"terrain", &QX_Terrain::get_singleton, Lock::SCHEDULER>;
constexpr luaL_Reg TERRAIN_METHODS[] = {
    {"enabled", method<Terrain, &QX_Terrain::enabled>},
    {"status", method<Terrain, terrain_status>},
    {"height_amsl", method<Terrain, &QX_Terrain::height_amsl>},
    {"height_terrain_difference_home", method<Terrain, &QX_Terrain::height_terrain_difference_home>},
    {"height_above_terrain", method<Terrain, &QX_Terrain::height_above_terrain>},
};
constexpr Constant TERRAIN_CONSTANTS[] = {
    {"TerrainStatusDisabled", TERRAIN_DISABLED},
    {"TerrainStatusUnhealthy", TERRAIN_UNHEALTHY},
    {"TerrainStatusOK", TERRAIN_OK},
};

/// The parameter system is all static, so an empty object stands for it.
struct ParameterTree {
    // Never null, as the object is static. It has the shape of the other getters, so Singleton can
    // take it like any of them.
    static ParameterTree* get_singleton() { return &instance; }
    static ParameterTree instance;
};
// Defined out here because the type is still incomplete inside its own body, where an object of it
// cannot be defined.
ParameterTree ParameterTree::instance;

// A value that no parameter takes, such as NaN, is answered false as any refused value is, not by an argument error,
// which would end the script.
bool set_by_name(const char* name, AnyNumber value)
{
    return QX_Param::set_by_name(name, value.value);
}

bool set_and_save_by_name(const char* name, AnyNumber value)
{
    return QX_Param::set_and_save_by_name(name, value.value);
}

using Param = Singleton<"param", &ParameterTree::get_singleton>;
constexpr luaL_Reg PARAM_METHODS[] = {
    {"get", method<Param, &QX_Param::get>},
    {"set", method<Param, set_by_name>},
    {"set_and_save", method<Param, set_and_save_by_name>},
};

constexpr Range SWITCH_POSITION{int(RC_Channel::AuxSwitchPos::LOW), int(RC_Channel::AuxSwitchPos::HIGH)};

// Fills in the trigger source. In the table, ANY holds the place of the function, so that
// SWITCH_POSITION limits the second argument.
bool run_aux_function(RC_Channels& inputs, RC_Channel::AuxFunction function, RC_Channel::AuxSwitchPos position)
{
    return inputs.run_aux_function(function, position, RC_Channel::AuxFuncTriggerSource::SCRIPTING);
}

using Inputs = Singleton<"rc", &RC_Channels::get_singleton, Lock::SCHEDULER>;
// Channels for get_pwm count from 1, while the servo outputs further down count from 0: with 16 of
// each, a script uses 1 to 16 here and 0 to 15 there.
constexpr luaL_Reg RC_METHODS[] = {
    {"get_pwm", method<Inputs, &RC_Channels::get_pwm, Range{1, NUM_RC_CHANNELS}>},
    {"find_channel_for_option", method<Inputs, &RC_Channels::find_channel_for_option>},
    {"run_aux_function", method<Inputs, run_aux_function, ANY, SWITCH_POSITION>},
};

using Input = Userdata<RC_Channel*>;
constexpr luaL_Reg RC_CHANNEL_METHODS[] = {
    {"norm_input", method<Input, &RC_Channel::norm_input>},
    {"norm_input_ignore_trim", method<Input, &RC_Channel::norm_input_ignore_trim>},
    {"get_aux_switch_pos", method<Input, &RC_Channel::get_aux_switch_pos>},
};

constexpr Range SERVO_FUNCTION{0, 137};
constexpr Range SERVO_INDEX{0, NUM_SERVO_CHANNELS - 1};

// The two times differ in unit: the pulse is in microseconds and the timeout in milliseconds. At
// 16 bits the longest timeout is 65535 ms, a little over a minute.
void override_output(uint8_t index, uint16_t pulse_us, uint16_t timeout_ms)
{
    SRV_Channels::set_output_pwm_chan_timeout(index, pulse_us, timeout_ms);
}

using Outputs = Singleton<"SRV_Channels", &SRV_Channels::get_singleton, Lock::SCHEDULER>;
// Two names differ from the functions behind them: a script's set_output_pwm calls
// set_bounded_output_pwm, and set_output_pwm_chan_timeout calls override_output.
constexpr luaL_Reg SERVO_METHODS[] = {
    {"find_channel", method<Outputs, &SRV_Channels::find_channel, SERVO_FUNCTION>},
    {"get_output_pwm", method<Outputs, &SRV_Channels::get_output_pwm, SERVO_FUNCTION>},
    {"get_output_scaled", method<Outputs, &SRV_Channels::get_output_scaled, SERVO_FUNCTION>},
    {"set_output_pwm", method<Outputs, &SRV_Channels::set_bounded_output_pwm, SERVO_FUNCTION>},
    {"set_output_scaled", method<Outputs, &SRV_Channels::set_output_scaled, SERVO_FUNCTION>},
    {"set_output_norm", method<Outputs, &SRV_Channels::set_output_norm, SERVO_FUNCTION, NORMALISED>},
    {"set_angle", method<Outputs, &SRV_Channels::set_angle, SERVO_FUNCTION>},
    {"set_range", method<Outputs, &SRV_Channels::set_range, SERVO_FUNCTION>},
    {"set_output_pwm_chan", method<Outputs, &SRV_Channels::set_output_pwm_chan, SERVO_INDEX>},
    {"set_output_pwm_chan_timeout", method<Outputs, override_output, SERVO_INDEX>},
};

// Fixes the method, so a script cannot claim to arm by another, and passes the result on to it.
bool arm(QX_Arming& arming)
{
    return arming.arm(QX_Arming::Method::SCRIPTING);
}

bool disarm(QX_Arming& arming)
{
    return arming.disarm(QX_Arming::Method::SCRIPTING);
}

using Arming = Singleton<"arming", &QX_Arming::get_singleton, Lock::SCHEDULER>;
constexpr luaL_Reg ARMING_METHODS[] = {
    {"is_armed", method<Arming, &QX_Arming::is_armed>},
    {"arm", method<Arming, arm>},
    {"disarm", method<Arming, disarm>},
    {"get_aux_auth_id", method<Arming, &QX_Arming::get_aux_auth_id>},
    {"set_aux_auth_passed", method<Arming, &QX_Arming::set_aux_auth_passed>},
    {"set_aux_auth_failed", method<Arming, &QX_Arming::set_aux_auth_failed>},
};

// In MAVLink a lower number is more urgent, so EMERGENCY, 0, is the lower end and DEBUG, 7, the
// upper.
constexpr Range SEVERITY{MAV_SEVERITY_EMERGENCY, MAV_SEVERITY_DEBUG};
constexpr Range LINK_PORT{0, 5};
// In MAVLink an interval of -1 stops a message and 0 asks for its default rate, so both must pass.
// The upper end is about 2147 seconds.
constexpr Range INTERVAL_US{-1, INT32_MAX};

// The text goes in as an argument and not as the format, so a percent sign in it, as in "50%
// done", is printed and not taken for a conversion.
void send_plain_text(GCS& link, MAV_SEVERITY severity, const char* text)
{
    link.send_text(severity, "%s", text);
}

using Link = Singleton<"gcs", &GCS::get_singleton>;
// Link names no scheduler lock of its own. Only set_message_interval asks for one, through With,
// so the binding does not request it for sending text or a named value.
constexpr luaL_Reg GCS_METHODS[] = {
    {"send_text", method<Link, send_plain_text, SEVERITY>},
    {"send_named_float", method<Link, &GCS::send_named_float>},
    {"set_message_interval",
     method<Link::With<Lock::SCHEDULER>, &GCS::set_message_interval, LINK_PORT, ANY, INTERVAL_US>},
};

constexpr BoundType TYPES[] = {
    Vehicle::type(VEHICLE_METHODS),
    Mission::type(MISSION_METHODS, MISSION_CONSTANTS),
    Terrain::type(TERRAIN_METHODS, TERRAIN_CONSTANTS),
    Param::type(PARAM_METHODS),
    Inputs::type(RC_METHODS),
    Input::type(RC_CHANNEL_METHODS),
    Outputs::type(SERVO_METHODS),
    Arming::type(ARMING_METHODS),
    Link::type(GCS_METHODS),
};

} // namespace

// Only a view: it copies nothing, and stays valid because TYPES has static storage.
constexpr std::span<const BoundType> VEHICLE_TYPES = TYPES;

} // namespace bindings
