// The types whose userdata hold the value itself.

#include "core/location/location.h"
#include "estimation/ahrs/ahrs.h"
#include "mavlink/messages/mission_item_int.h"
#include "platform/hal/pwm_source.h"
#include "scripting/bindings/method.h"
#include "scripting/parameter.h"

#include <cstdio>

namespace bindings {
namespace {

/// A field is a method that reads it, or with one more argument sets it.
template <typename T>
T& check_field_call(lua_State* L)
{
    // The type is checked before the count, so a wrong receiver is reported first.
    T& object = check_value<T>(L, 1);
    // The object and one new value make two at most.
    if (lua_gettop(L) > 2) {
        call_error(L, "too many arguments");
    }
    return object;
}

// Depends on the types of the object and the field but not on which field it is, so all fields of
// one type share this code; the member, name and range arrive at run time from field_method.
template <typename T, typename Field>
int access_field(lua_State* L, Field T::*member, const char* name, Range range)
{
    T& object = check_field_call<T>(L);
    if (lua_gettop(L) == 1) {
        return push(L, object.*member);
    }
    char problem[32];
    // Prepared before the check, because the check raises the error itself. The buffer leaves 18
    // characters for the name: 32 less the terminator and the 13 of " out of range". A longer name
    // would be cut short, not overrun.
    std::snprintf(problem, sizeof problem, "%s out of range", name);
    // An error leaves before the assignment, so a refused value keeps the old one in place.
    object.*member = check<Field>(L, 2, range, problem);
    return 0;
}

// A luaL_Reg has room for a name and a plain function and for no other data, so the member and its
// range have to be template arguments.
template <Name NAME, auto MEMBER, Range RANGE>
int field_method(lua_State* L)
{
    return access_field(L, MEMBER, NAME.text, RANGE);
}

// `NAME.text` lies in the template argument, which has static storage, so the pointer kept in the
// entry stays valid.
template <Name NAME, auto MEMBER, Range RANGE = ANY>
constexpr luaL_Reg field{NAME.text, field_method<NAME, MEMBER, RANGE>};

/// A macro, because no pointer can name a bit-field.
// clang-format off
#define LOCATION_FLAG(flag)                                     \
    luaL_Reg{#flag, [](lua_State* L) {                          \
        Location& location = check_field_call<Location>(L);     \
        if (lua_gettop(L) == 1) {                               \
            return push(L, int{location.flag});                 \
        }                                                       \
        location.flag = check<bool>(L, 2);                      \
        return 0;                                               \
    }}
// clang-format on

float bearing_rad(Location& from, const Location& to)
{
    // The bearing comes in hundredths of a degree: 9000 * 0.01 is 90 degrees, about 1.571 radians.
    return radians(from.get_bearing_to(to) * 0.01f);
}

bool vector_from_origin(Location& location, Vector3f& neu_cm)
{
    const QX_AHRS* const ahrs = QX_AHRS::get_singleton();
    // Without an estimator there is no semaphore to take, so the answer is false before anything
    // is locked.
    if (ahrs == nullptr) {
        return false;
    }
    // The vector is measured from the estimator's origin, so its semaphore is held for the whole
    // calculation.
    WITH_SEMAPHORE(ahrs->get_semaphore());
    return location.get_vector_from_origin_NEU(neu_cm);
}

using Place = Userdata<Location>;
// The bit-fields go through LOCATION_FLAG, the other members through `field`. The last two
// wrappers, bearing_rad and vector_from_origin, are there for a change of unit and for the lock.
constexpr luaL_Reg LOCATION_METHODS[] = {
    field<"lat", &Location::lat, Range{-Location::MAX_LAT, Location::MAX_LAT}>,
    field<"lng", &Location::lng, Range{-Location::MAX_LNG, Location::MAX_LNG}>,
    field<"alt", &Location::alt, ALTITUDE>,
    LOCATION_FLAG(relative_alt),
    LOCATION_FLAG(terrain_alt),
    LOCATION_FLAG(origin_alt),
    LOCATION_FLAG(loiter_xtrack),
    {"get_distance", method<Place, &Location::get_distance>},
    {"get_distance_NE", method<Place, &Location::get_distance_NE>},
    {"get_distance_NED", method<Place, &Location::get_distance_NED>},
    {"get_bearing", method<Place, bearing_rad>},
    {"offset", method<Place, &Location::offset>},
    {"offset_bearing", method<Place, &Location::offset_bearing>},
    {"get_vector_from_origin_NEU", method<Place, vector_from_origin>},
};

using Plane = Userdata<Vector2f>;
// Operators are ordinary members once their address is taken. `operator-` needs its parameter
// spelled out, as the name is overloaded.
constexpr luaL_Reg VECTOR2_METHODS[] = {
    field<"x", &Vector2f::x>, field<"y", &Vector2f::y>, {"length", method<Plane, &Vector2f::length>},
    {"normalize", method<Plane, &Vector2f::normalize>}, {"rotate", method<Plane, &Vector2f::rotate>},
    {"is_nan", method<Plane, &Vector2f::is_nan>}, {"is_inf", method<Plane, &Vector2f::is_inf>},
    {"is_zero", method<Plane, &Vector2f::is_zero>},
    {
        "__add",
        method < Plane,
        &Vector2f::operator+> },
        {"__sub", method<Plane, overload<const Vector2f&>(&Vector2f::operator-)>},
    };

using Space = Userdata<Vector3f>;
// `operator*` serves twice: with a vector it is `dot`, with a float it is `scale`. The parentheses
// around `&Vector3f::operator%` must stay: without them `%>` would be read as the digraph for a
// closing brace, and the row would not compile.
constexpr luaL_Reg VECTOR3_METHODS[] = {
    field<"x", &Vector3f::x>, field<"y", &Vector3f::y>, field<"z", &Vector3f::z>,
    {"length", method<Space, &Vector3f::length>}, {"normalize", method<Space, &Vector3f::normalize>},
    {"is_nan", method<Space, &Vector3f::is_nan>}, {"is_inf", method<Space, &Vector3f::is_inf>},
    {"is_zero", method<Space, &Vector3f::is_zero>},
    {"dot", method<Space, overload<const Vector3f&>(&Vector3f::operator*)>},
    {"cross", method<Space, (&Vector3f::operator%)>}, {"scale", method<Space, overload<float>(&Vector3f::operator*)>},
    {
        "__add",
        method < Space,
        &Vector3f::operator+> },
        {"__sub", method<Space, overload<const Vector3f&>(&Vector3f::operator-)>},
    };

using Item = mavlink_mission_item_int_t;
// The message is a plain C struct without methods, so its entries are all fields.
constexpr luaL_Reg ITEM_METHODS[] = {
    field<"param1", &Item::param1>, field<"param2", &Item::param2>,   field<"param3", &Item::param3>,
    field<"param4", &Item::param4>, field<"x", &Item::x, NEGATABLE>,  field<"y", &Item::y, NEGATABLE>,
    field<"z", &Item::z>,           field<"seq", &Item::seq>,         field<"command", &Item::command>,
    field<"frame", &Item::frame>,   field<"current", &Item::current>,
};

// As `param`'s setters: a value that the parameter cannot take, NaN among them, is answered false.
bool set_parameter(Parameter& handle, AnyNumber value)
{
    return handle.set(value.value);
}

bool set_and_save_parameter(Parameter& handle, AnyNumber value)
{
    return handle.set_and_save(value.value);
}

using Handle = Userdata<Parameter>;
constexpr luaL_Reg PARAMETER_METHODS[] = {
    {"init", method<Handle, &Parameter::init>},
    {"get", method<Handle, &Parameter::get>},
    {"set", method<Handle, set_parameter>},
    {"set_and_save", method<Handle, set_and_save_parameter>},
};

bool measure_pin(QX_HAL::PWMSource& source, uint8_t pin)
{
    return source.set_pin(pin, "Scripting");
}

/// Detaches the interrupt, which points into the userdata. A table with weak keys could still hand the userdata to a
/// script, so it also loses its type.
int finalise_pwm_source(lua_State* L)
{
    // Called by hand, because Lua frees the memory of a userdata but knows nothing of C++
    // destructors. From here on the bytes are no longer a PWMSource.
    check_value<QX_HAL::PWMSource>(L, 1).~PWMSource();
    // Setting nil removes the metatable, after which check_value no longer accepts the userdata,
    // so no binding can touch the destroyed object.
    lua_pushnil(L);
    lua_setmetatable(L, 1);
    return 0;
}

using Pulses = Userdata<QX_HAL::PWMSource>;
// The finaliser is named as a metamethod, so register_type puts it in the metatable while
// find_member hides it: a script cannot run it through `source:__gc()` on an object still in use.
constexpr luaL_Reg PWM_SOURCE_METHODS[] = {
    {"set_pin", method<Pulses, measure_pin>},
    {"get_pwm_us", method<Pulses, &QX_HAL::PWMSource::get_pwm_us>},
    {"get_pwm_avg_us", method<Pulses, &QX_HAL::PWMSource::get_pwm_avg_us>},
    {"__gc", finalise_pwm_source},
};

// These types get a constructor, where the singletons get one handle: each userdata is a separate
// value.
constexpr BoundType TYPES[] = {
    Place::type(LOCATION_METHODS),      Plane::type(VECTOR2_METHODS),    Space::type(VECTOR3_METHODS),
    Userdata<Item>::type(ITEM_METHODS), Handle::type(PARAMETER_METHODS), Pulses::type(PWM_SOURCE_METHODS),
};

} // namespace

constexpr std::span<const BoundType> VALUE_TYPES = TYPES;

} // namespace bindings
