// The estimator and the sensor front ends. The front ends' queries are safe on any thread.

#include "estimation/ahrs/ahrs.h"
#include "scripting/bindings/method.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/positioning/battery/battery.h"
#include "sensors/positioning/gnss/gnss.h"
#include "sensors/positioning/minor/rpm.h"
#include "sensors/positioning/proximity/proximity.h"
#include "sensors/positioning/rangefinder/rangefinder.h"

namespace bindings {
namespace {

// Both ends count, so 3, 4, 5 and 6 are accepted.
constexpr Range VELOCITY_SOURCE{3, 6};
// Three sets, counted from 0.
constexpr Range SOURCE_SET{0, 2};

using Ahrs = Singleton<"ahrs", &QX_AHRS::get_singleton, Lock::OWN>;
/// For the calls that reach beyond the estimator, into what only the main loop touches.
using AhrsInLoop = Ahrs::With<Lock::BOTH>;
// Each row picks its lock. `Ahrs` holds the estimator's own, which is enough for what the
// estimator itself keeps; `AhrsInLoop` is for calls such as `set_home` or `get_accel`, which also
// touch data of the main loop. Before adding a row, look at what the call reaches: with the weaker
// lock it could run while the main loop changes the same data.
constexpr luaL_Reg AHRS_METHODS[] = {
    {"get_roll", method<Ahrs, &QX_AHRS::get_roll>},
    {"get_pitch", method<Ahrs, &QX_AHRS::get_pitch>},
    {"get_yaw", method<Ahrs, &QX_AHRS::get_yaw>},
    {"get_position", method<Ahrs, &QX_AHRS::get_position>},
    {"get_origin", method<Ahrs, &QX_AHRS::get_origin>},
    {"get_home", method<Ahrs, &QX_AHRS::get_home>},
    {"home_is_set", method<Ahrs, &QX_AHRS::home_is_set>},
    {"set_home", method<AhrsInLoop, &QX_AHRS::set_home>},
    {"healthy", method<Ahrs, &QX_AHRS::healthy>},
    {"get_gyro", method<Ahrs, &QX_AHRS::get_gyro>},
    {"get_accel", method<AhrsInLoop, &QX_AHRS::get_accel>},
    {"get_vibration", method<AhrsInLoop, &QX_AHRS::get_vibration>},
    {"get_velocity_NED", method<Ahrs, &QX_AHRS::get_velocity_NED>},
    {"groundspeed_vector", method<Ahrs, &QX_AHRS::groundspeed_vector>},
    {"wind_estimate", method<Ahrs, &QX_AHRS::wind_estimate>},
    {"airspeed_estimate", method<Ahrs, &QX_AHRS::airspeed_estimate>},
    {"get_EAS2TAS", method<Ahrs, &QX_AHRS::get_EAS2TAS>},
    {"get_hagl", method<Ahrs, &QX_AHRS::get_hagl>},
    {"get_relative_position_NED_home", method<Ahrs, &QX_AHRS::get_relative_position_NED_home>},
    {"get_relative_position_NED_origin", method<Ahrs, &QX_AHRS::get_relative_position_NED_origin>},
    {"body_to_earth", method<Ahrs, &QX_AHRS::body_to_earth>},
    {"earth_to_body", method<Ahrs, &QX_AHRS::earth_to_body>},
    {"get_variances", method<Ahrs, &QX_AHRS::get_variances>},
    {"get_vel_innovations_and_variances_for_source",
     method<Ahrs, &QX_AHRS::get_vel_innovations_and_variances_for_source, VELOCITY_SOURCE>},
    {"set_posvelyaw_source_set", method<AhrsInLoop, &QX_AHRS::set_posvelyaw_source_set, SOURCE_SET>},
};

using Gps = Singleton<"gps", &QX_GPS::get_singleton>;

/// Chooses the overload that names its receiver.
template <typename Result, typename... Outputs>
constexpr auto of(Result (QX_GPS::*query)(uint8_t, Outputs...) const)
{
    // The parameter type does the choosing. For `&QX_GPS::status` the compiler tries each overload
    // against a const member that takes a uint8_t first, and one without a receiver cannot match.
    // `Outputs` takes up whatever parameters follow and may be empty, so one template serves
    // queries that return their answer and queries that fill references.
    return query;
}

// The limit is a member function and not a Range, because the number of receivers is not a
// compile-time constant. It applies to the first argument after the handle, so a query used here
// must take the receiver first.
template <auto QUERY>
constexpr lua_CFunction per_receiver = method<Gps, QUERY, &QX_GPS::num_sensors>;

// The first three rows concern the receivers as a whole and take no index. `get_antenna_offset`
// does without `of`, since its name stands for one function and its address is unambiguous.
constexpr luaL_Reg GPS_METHODS[] = {
    {"num_sensors", method<Gps, &QX_GPS::num_sensors>},
    {"primary_sensor", method<Gps, &QX_GPS::primary_sensor>},
    {"first_unconfigured_gps", method<Gps, &QX_GPS::first_unconfigured_gps>},
    {"status", per_receiver<of(&QX_GPS::status)>},
    {"location", per_receiver<of(&QX_GPS::location)>},
    {"velocity", per_receiver<of(&QX_GPS::velocity)>},
    {"ground_speed", per_receiver<of(&QX_GPS::ground_speed)>},
    {"ground_course", per_receiver<of(&QX_GPS::ground_course)>},
    {"num_sats", per_receiver<of(&QX_GPS::num_sats)>},
    {"time_week", per_receiver<of(&QX_GPS::time_week)>},
    {"time_week_ms", per_receiver<of(&QX_GPS::time_week_ms)>},
    {"get_hdop", per_receiver<of(&QX_GPS::get_hdop)>},
    {"get_vdop", per_receiver<of(&QX_GPS::get_vdop)>},
    {"last_fix_time_ms", per_receiver<of(&QX_GPS::last_fix_time_ms)>},
    {"last_message_time_ms", per_receiver<of(&QX_GPS::last_message_time_ms)>},
    {"have_vertical_velocity", per_receiver<of(&QX_GPS::have_vertical_velocity)>},
    {"horizontal_accuracy", per_receiver<of(&QX_GPS::horizontal_accuracy)>},
    {"vertical_accuracy", per_receiver<of(&QX_GPS::vertical_accuracy)>},
    {"speed_accuracy", per_receiver<of(&QX_GPS::speed_accuracy)>},
    {"get_antenna_offset", per_receiver<&QX_GPS::get_antenna_offset>},
};
// Scripts read these from the handle without a call, as in `gps.GPS_OK_FIX_3D`. find_member
// searches the methods first, so a constant must not share a name with one of the methods above.
constexpr Constant GPS_CONSTANTS[] = {
    {"NO_GPS", NO_GPS},
    {"NO_FIX", NO_FIX},
    {"GPS_OK_FIX_2D", GPS_OK_FIX_2D},
    {"GPS_OK_FIX_3D", GPS_OK_FIX_3D},
    {"GPS_OK_FIX_3D_DGPS", GPS_OK_FIX_3D_DGPS},
    {"GPS_OK_FIX_3D_RTK_FLOAT", GPS_OK_FIX_3D_RTK_FLOAT},
    {"GPS_OK_FIX_3D_RTK_FIXED", GPS_OK_FIX_3D_RTK_FIXED},
};

// Presents a call that takes a set of batteries as one for a single battery, which gives it the
// leading index that per_battery expects.
bool reset_remaining(QX_BattMonitor& monitor, uint8_t instance, float percent)
{
    // Bit n stands for battery n: instance 2 gives 1 << 2 = 4, which selects that battery alone.
    // The shift needs an instance below 32, and the limit in per_battery is what bounds it.
    return monitor.reset_remaining_mask(1U << instance, percent);
}

using Battery = Singleton<"battery", &QX_BattMonitor::get_singleton>;

// The first limit, the number of batteries, belongs to the instance; LIMITS go to the arguments
// after it. For `reset_remaining`, Range{0, 100} therefore lands on `percent`.
template <auto QUERY, auto... LIMITS>
constexpr lua_CFunction per_battery = method<Battery, QUERY, &QX_BattMonitor::num_instances, LIMITS...>;

// `num_instances` and `has_failsafed` speak for all the batteries together, so they are bound
// without an index.
constexpr luaL_Reg BATTERY_METHODS[] = {
    {"num_instances", method<Battery, &QX_BattMonitor::num_instances>},
    {"has_failsafed", method<Battery, &QX_BattMonitor::has_failsafed>},
    {"healthy", per_battery<&QX_BattMonitor::healthy>},
    {"voltage", per_battery<&QX_BattMonitor::voltage>},
    {"voltage_resting_estimate", per_battery<&QX_BattMonitor::voltage_resting_estimate>},
    {"current_amps", per_battery<&QX_BattMonitor::current_amps>},
    {"consumed_mah", per_battery<&QX_BattMonitor::consumed_mah>},
    {"consumed_wh", per_battery<&QX_BattMonitor::consumed_wh>},
    {"capacity_remaining_pct", per_battery<&QX_BattMonitor::capacity_remaining_pct>},
    {"pack_capacity_mah", per_battery<&QX_BattMonitor::pack_capacity_mah>},
    {"overpower_detected", per_battery<&QX_BattMonitor::overpower_detected>},
    {"get_temperature", per_battery<&QX_BattMonitor::get_temperature>},
    {"get_cycle_count", per_battery<&QX_BattMonitor::get_cycle_count>},
    {"reset_remaining", per_battery<reset_remaining, Range{0, 100}>},
};

using Ranger = Singleton<"rangefinder", &RangeFinder::get_singleton>;

// The argument is an orientation and not the index of a sensor, so its bound is a constant and has
// nothing to do with `num_sensors`. With both ends included, 42 values pass, from 0 to 41.
template <auto QUERY>
constexpr lua_CFunction per_orientation = method<Ranger, QUERY, Range{0, 41}>;

// Apart from `num_sensors`, the rows ask by direction: a script names where a sensor points and
// does not learn which sensor answers.
constexpr luaL_Reg RANGEFINDER_METHODS[] = {
    {"num_sensors", method<Ranger, &RangeFinder::num_sensors>},
    {"has_orientation", per_orientation<&RangeFinder::has_orientation>},
    {"has_data_orient", per_orientation<&RangeFinder::has_data_orient>},
    {"status_orient", per_orientation<&RangeFinder::status_orient>},
    {"distance_cm_orient", per_orientation<&RangeFinder::distance_cm_orient>},
    {"min_distance_cm_orient", per_orientation<&RangeFinder::min_distance_cm_orient>},
    {"max_distance_cm_orient", per_orientation<&RangeFinder::max_distance_cm_orient>},
    {"ground_clearance_cm_orient", per_orientation<&RangeFinder::ground_clearance_cm_orient>},
    {"get_pos_offset_orient", per_orientation<&RangeFinder::get_pos_offset_orient>},
};

using Proximity = Singleton<"proximity", &QX_Proximity::get_singleton>;
constexpr luaL_Reg PROXIMITY_METHODS[] = {
    {"get_status", method<Proximity, &QX_Proximity::get_status>},
    {"num_sensors", method<Proximity, &QX_Proximity::num_sensors>},
    {"get_object_count", method<Proximity, &QX_Proximity::get_object_count>},
    {"get_closest_object", method<Proximity, &QX_Proximity::get_closest_object>},
    {"get_object_angle_and_distance", method<Proximity, &QX_Proximity::get_object_angle_and_distance>},
};

using Baro = Singleton<"baro", &QX_Baro::get_singleton>;
// The empty parameter list picks the forms that take no argument, so a script gets the front end's
// own choice of barometer and cannot name an instance.
constexpr luaL_Reg BARO_METHODS[] = {
    {"get_pressure", method<Baro, overload<>(&QX_Baro::get_pressure)>},
    {"get_temperature", method<Baro, overload<>(&QX_Baro::get_temperature)>},
    {"get_external_temperature", method<Baro, overload<>(&QX_Baro::get_external_temperature)>},
};

using Rpm = Singleton<"RPM", &QX::rpm>;
// Instances count from 0, so the highest accepted is one below MAX_INSTANCES. This is the
// compile-time maximum, not the number of sensors fitted.
constexpr luaL_Reg RPM_METHODS[] = {
    {"get_rpm", method<Rpm, &QX_RPM::get_rpm, Range{0, QX_RPM::MAX_INSTANCES - 1}>},
};

// `gps` is the one type here with constants, passed after its methods.
constexpr BoundType TYPES[] = {
    Ahrs::type(AHRS_METHODS),
    Gps::type(GPS_METHODS, GPS_CONSTANTS),
    Battery::type(BATTERY_METHODS),
    Ranger::type(RANGEFINDER_METHODS),
    Proximity::type(PROXIMITY_METHODS),
    Baro::type(BARO_METHODS),
    Rpm::type(RPM_METHODS),
};

} // namespace

// The span points at TYPES and copies nothing. The array needs static storage for a second reason:
// register_type stores the address of each element in a Lua closure, which find_member follows for
// as long as the interpreter lives.
constexpr std::span<const BoundType> SENSOR_TYPES = TYPES;

} // namespace bindings
