// Between MAVLink mission items and the compact commands. One table serves both directions.

#include "control/mission/mission.h"
#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_frame.h"
#include "mavlink/messages/mission_item.h"
#include "mavlink/messages/mission_item_int.h"

#include <cstddef>

namespace {

using Item = mavlink_mission_item_int_t;

// A parameter's position here is its key everywhere: entry i pairs with `slots[i]` of a layout and
// with the i-th "invalid parameter" result, so the order must stay param1 to param4.
constexpr std::array PARAMS{&Item::param1, &Item::param2, &Item::param3, &Item::param4};

/// What the 24 stored bits hold, in round figures.
constexpr float MAX_ALTITUDE_M = 83000;

/// How a command keeps one of an item's four parameters.
enum class Kept : uint8_t {
    NOT,
    // The first kinds, up to XTRACK, use `p1` or the flags of a location, and ignore the slot's
    // offset.
    P1,
    P1_CM,          ///< given in metres
    RADIUS,         ///< in p1; a negative one means anticlockwise
    TURNS,          ///< in the low byte of p1
    TURNS_RADIUS,   ///< as RADIUS, in the high byte of p1
    DIRECTION,      ///< only whether it is negative
    LAND_DIRECTION, ///< likewise, but a rounding error is no direction
    XTRACK,         ///< only whether it is positive
    // The rest are fields of the content.
    FLOAT,
    UINT8,
    INT8,
    UINT16,
    INT16,
    UINT16_CM, ///< given in metres
    FLAG,      ///< only whether it is positive
};
using enum Kept;

// Where and how one parameter is kept. The constructor is implicit so that the tables can write a
// bare `P1` or `NOT`, and a slot left out becomes NOT.
struct Slot {
    constexpr Slot(Kept how = NOT, size_t content_offset = 0) : kept(how), offset(uint8_t(content_offset)) {}

    Kept kept;
    // Counted in bytes from the start of the content; one byte is enough because the structures
    // are so small.
    uint8_t offset;
};

// Picks the kind from the type of a field, so that a table entry can't disagree with the
// structure: `Jump::repeat_count` is an int16_t and gives INT16. An integer wider than one byte is
// taken to have two, so a 32-bit field would need a kind of its own.
template <typename T>
constexpr Kept kept_as()
{
    if (std::is_floating_point_v<T>) {
        return FLOAT;
    }
    if (sizeof(T) == 1) {
        return std::is_signed_v<T> ? INT8 : UINT8;
    }
    return std::is_signed_v<T> ? INT16 : UINT16;
}

// An offset within a structure is also the offset within the content, since every member of a
// union starts at its first byte. Use this form where the conversion differs from what the field's
// type implies, as for `height_delay_cm`, which arrives in metres.
#define FIELD_AS(how, Structure, member) Slot(how, offsetof(Mission_Command::Structure, member))
// FIELD(Jump, repeat_count), for example, becomes the kind INT16 at offset 2, behind the two bytes
// of `target`.
#define FIELD(Structure, member) FIELD_AS(kept_as<decltype(Mission_Command::Structure::member)>(), Structure, member)

// One row of the tables: how a command's four parameters are kept, in the order of PARAMS.
// Trailing slots that a row omits are NOT: ignored on the way in, and sent as 0 on the way out.
struct Layout {
    uint16_t id;
    const char* name;
    std::array<Slot, PARAMS.size()> slots{};
};

// For commands that convert but have no short name; `type()` also gives it for an id in neither
// table.
constexpr const char* UNNAMED = "?";

// Being listed here is what makes a command's content a location: `stored_in_location` looks for
// the id in this table. The slots may use only `p1` and the location's flags, because a FIELD
// would share its bytes with the position, which is written afterwards.
constexpr Layout LOCATION_COMMANDS[] = {
    {MAV_CMD_NAV_WAYPOINT, "WP", {P1}},
    {MAV_CMD_NAV_LOITER_UNLIM, "LoitUnlim", {NOT, NOT, RADIUS}},
    {MAV_CMD_NAV_LOITER_TURNS, "LoitTurns", {TURNS, NOT, TURNS_RADIUS, XTRACK}},
    {MAV_CMD_NAV_LOITER_TIME, "LoitTime", {P1, NOT, DIRECTION, XTRACK}},
    {MAV_CMD_NAV_LAND, "Land", {P1, NOT, NOT, LAND_DIRECTION}},
    {MAV_CMD_NAV_TAKEOFF, "Takeoff", {P1}},
    {MAV_CMD_NAV_CONTINUE_AND_CHANGE_ALT, "ContinueAndChangeAlt", {P1}},
    {MAV_CMD_NAV_LOITER_TO_ALT, "LoitAltitude", {NOT, RADIUS, NOT, XTRACK}},
    {MAV_CMD_NAV_SPLINE_WAYPOINT, "SplineWP", {P1}},
    {MAV_CMD_NAV_VTOL_TAKEOFF, "VTOLTakeoff"},
    {MAV_CMD_NAV_VTOL_LAND, "VTOLLand"},
    {MAV_CMD_NAV_GUIDED_ENABLE, "GuidedEnable", {P1}},
    {MAV_CMD_NAV_PAYLOAD_PLACE, "PayloadPlace", {P1_CM}},
    {MAV_CMD_DO_SET_HOME, "SetHome", {P1}},
    {MAV_CMD_DO_LAND_START, "LandStart"},
    {MAV_CMD_DO_GO_AROUND, UNNAMED},
    {MAV_CMD_DO_SET_ROI, "SetROI", {P1}},
};

// clang-format off
constexpr Layout OTHER_COMMANDS[] = {
    {MAV_CMD_NAV_RETURN_TO_LAUNCH, "RTL"},
    {MAV_CMD_NAV_ALTITUDE_WAIT, "AltitudeWait",
     {FIELD(AltitudeWait, altitude_m), FIELD(AltitudeWait, descent_rate_ms), FIELD(AltitudeWait, wiggle_time_s)}},
    {MAV_CMD_NAV_DELAY, "Delay",
     {FIELD(NavDelay, seconds), FIELD(NavDelay, hour_utc), FIELD(NavDelay, min_utc), FIELD(NavDelay, sec_utc)}},
    {MAV_CMD_CONDITION_DELAY, "CondDelay", {FIELD(Delay, seconds)}},
    {MAV_CMD_CONDITION_DISTANCE, "CondDist", {FIELD(Distance, meters)}},
    {MAV_CMD_CONDITION_YAW, "CondYaw",
     {FIELD(Yaw, angle_deg), FIELD(Yaw, turn_rate_dps), FIELD(Yaw, direction), FIELD(Yaw, relative_angle)}},
    {MAV_CMD_DO_SET_MODE, UNNAMED, {P1}},
    {MAV_CMD_DO_JUMP, UNNAMED, {FIELD(Jump, target), FIELD(Jump, repeat_count)}},
    {MAV_CMD_DO_CHANGE_SPEED, "ChangeSpeed",
     {FIELD(Speed, speed_type), FIELD(Speed, target_ms), FIELD(Speed, throttle_pct)}},
    {MAV_CMD_DO_SET_RELAY, "SetRelay", {FIELD(Relay, number), FIELD(Relay, state)}},
    {MAV_CMD_DO_REPEAT_RELAY, "RepeatRelay",
     {FIELD(RepeatRelay, number), FIELD(RepeatRelay, repeat_count), FIELD(RepeatRelay, cycle_time_s)}},
    {MAV_CMD_DO_SET_SERVO, "SetServo", {FIELD(Servo, channel), FIELD(Servo, pulse_us)}},
    {MAV_CMD_DO_REPEAT_SERVO, "RepeatServo",
     {FIELD(RepeatServo, channel), FIELD(RepeatServo, pulse_us), FIELD(RepeatServo, repeat_count),
      FIELD(RepeatServo, cycle_time_s)}},
    {MAV_CMD_DO_SET_REVERSE, "SetReverse", {P1}},
    {MAV_CMD_DO_DIGICAM_CONFIGURE, "DigiCamCfg",
     {FIELD(CameraConfigure, shooting_mode), FIELD(CameraConfigure, shutter_speed), FIELD(CameraConfigure, aperture),
      FIELD(CameraConfigure, iso)}},
    {MAV_CMD_DO_DIGICAM_CONTROL, "DigiCamCtrl",
     {FIELD(CameraControl, session), FIELD(CameraControl, zoom_position), FIELD(CameraControl, zoom_step),
      FIELD(CameraControl, focus_lock)}},
    {MAV_CMD_DO_MOUNT_CONTROL, "MountControl",
     {FIELD(MountControl, pitch), FIELD(MountControl, roll), FIELD(MountControl, yaw)}},
    {MAV_CMD_DO_SET_CAM_TRIGG_DIST, "SetCamTrigDst",
     {FIELD(CameraTrigger, distance_m), NOT, FIELD(CameraTrigger, trigger_once)}},
    {MAV_CMD_DO_FENCE_ENABLE, "FenceEnable", {P1}},
    {MAV_CMD_DO_PARACHUTE, "Parachute", {P1}},
    {MAV_CMD_DO_INVERTED_FLIGHT, "InvertedFlight", {P1}},
    {MAV_CMD_DO_GRIPPER, "Gripper", {FIELD(Gripper, number), FIELD(Gripper, action)}},
    {MAV_CMD_DO_AUTOTUNE_ENABLE, "AutoTuneEnable", {P1}},
    {MAV_CMD_NAV_SET_YAW_SPEED, "SetYawSpd",
     {FIELD(YawSpeed, angle_deg), FIELD(YawSpeed, speed_ms), FIELD(YawSpeed, relative_angle)}},
    {MAV_CMD_DO_SET_RESUME_REPEAT_DIST, "SetRepeatDist", {P1}},
    {MAV_CMD_DO_SPRAYER, "Sprayer", {P1}},
    {MAV_CMD_DO_SCRIPTING, "Scripting", {P1, FIELD(Scripting, p1), FIELD(Scripting, p2), FIELD(Scripting, p3)}},
    {MAV_CMD_DO_AUX_FUNCTION, "AuxFunction", {FIELD(AuxFunction, function), FIELD(AuxFunction, switch_position)}},
    {MAV_CMD_DO_GUIDED_LIMITS, "GuidedLimits",
     {P1, FIELD(GuidedLimits, alt_min), FIELD(GuidedLimits, alt_max), FIELD(GuidedLimits, horiz_max)}},
    {MAV_CMD_DO_ENGINE_CONTROL, "EngineControl",
     {FIELD_AS(FLAG, EngineControl, start), FIELD_AS(FLAG, EngineControl, cold_start),
      FIELD_AS(UINT16_CM, EngineControl, height_delay_cm)}},
    {MAV_CMD_DO_VTOL_TRANSITION, "VTOLTransition", {FIELD(VtolTransition, target_state)}},
    {MAV_CMD_DO_WINCH, "Winch",
     {FIELD(Winch, number), FIELD(Winch, action), FIELD(Winch, release_length_m), FIELD(Winch, release_rate_ms)}},
};
// clang-format on

const Layout* find_in(std::span<const Layout> table, uint16_t id)
{
    for (const Layout& layout : table) {
        if (layout.id == id) {
            return &layout;
        }
    }
    return nullptr;
}

// Null for an id that neither table lists, 0 among them. The location table is searched first, so
// an id must be in one table only, or its second row would never be found.
const Layout* find_layout(uint16_t id)
{
    const Layout* const layout = find_in(LOCATION_COMMANDS, id);
    return layout != nullptr ? layout : find_in(OTHER_COMMANDS, id);
}

// Relies on MAVLink numbering these results consecutively: index 2, which is param3, gives
// MAV_MISSION_INVALID_PARAM3.
MAV_MISSION_RESULT invalid_param(size_t index)
{
    return MAV_MISSION_RESULT(MAV_MISSION_INVALID_PARAM1 + index);
}

/// Integer fields keep the low bits of the value. False where that would change the path that the vehicle takes.
bool pack(const Slot& slot, float value, Mission_Command& command)
{
    // Converting a float straight to a narrower integer that can't hold it is undefined in C++.
    // Going through 32 bits makes the narrowing below well defined: 300 in a UINT8 field leaves
    // 300 - 256 = 44.
    const auto whole = saturate_cast<uint32_t>(value);
    // Radii are stored without their sign, which goes to `loiter_anticlockwise` instead.
    const auto magnitude = saturate_cast<uint32_t>(std::fabs(value));
    Mission_Command::Content& content = command.content;
    // Fields are written as bytes, with their order spelled out, because a packed field may lie at
    // an odd address, as `pulse_us` does at offset 1. Kinds that don't live in the content leave
    // the writer unused.
    ByteWriter field(std::span(content.bytes).subspan(slot.offset));

    switch (slot.kept) {
    case NOT:
        break;
    case P1:
        command.p1 = uint16_t(whole);
        break;
    case P1_CM:
        // Centimetres in 16 bits reach 655.35 m; 2.5 m is stored as 250.
        command.p1 = uint16_t(saturate_cast<uint32_t>(value * 100));
        break;
    case RADIUS:
        command.p1 = uint16_t(magnitude);
        content.location.loiter_anticlockwise = value < 0;
        break;
    case TURNS:
        // Two parameters share `p1`, so each is ORed in, which needs `p1` to be 0 beforehand.
        // Three turns at a radius of -50 give 3 | 50 << 8 = 12803, with the anticlockwise flag
        // set.
        command.p1 |= uint8_t(whole);
        // One byte would turn 256 turns into 0, so more than 255 is refused rather than cut.
        return value <= UINT8_MAX;
    case TURNS_RADIUS:
        command.p1 |= uint16_t(magnitude << 8);
        content.location.loiter_anticlockwise = value < 0;
        // A radius of 300 would come back as 44, a quite different circle, so it is refused too.
        return std::fabs(value) <= UINT8_MAX;
    case DIRECTION:
        // The size is dropped: a radius of -60 reads back as -1.
        content.location.loiter_anticlockwise = value < 0;
        break;
    case LAND_DIRECTION:
        content.location.loiter_anticlockwise = is_negative(value);
        break;
    case XTRACK:
        content.location.loiter_xtrack = value > 0;
        break;
    case FLOAT:
        field.f32_le(value);
        break;
    case UINT8:
        field.u8(uint8_t(whole));
        break;
    case INT8:
        // `whole` is unsigned and can't carry a negative value, yet -1 has a meaning here, such as
        // "any" in the hours of a NavDelay. INT16 takes the same route for the sake of
        // `Jump::FOREVER`.
        field.i8(int8_t(saturate_cast<int32_t>(value)));
        break;
    case UINT16:
        field.u16_le(uint16_t(whole));
        break;
    case INT16:
        field.i16_le(int16_t(saturate_cast<int32_t>(value)));
        break;
    case UINT16_CM:
        field.u16_le(uint16_t(saturate_cast<uint32_t>(value * 100)));
        break;
    case FLAG:
        field.u8(value > 0);
        break;
    }
    return true;
}

// The reverse of `pack`, as far as the stored form allows: fractions in integer fields, and the
// size of a value kept only as a flag or direction, don't come back. Each kind must read just what
// `pack` writes for it.
float unpack(const Slot& slot, const Mission_Command& command)
{
    const Mission_Command::Content& content = command.content;
    // Puts the sign back on a radius: 80 with the anticlockwise flag becomes -80.
    const auto turning = [&](int size) { return float(content.location.loiter_anticlockwise ? -size : size); };
    ByteReader field(std::span(content.bytes).subspan(slot.offset));

    switch (slot.kept) {
    case NOT:
        break;
    case P1:
        return command.p1;
    case P1_CM:
        return command.p1 / 100.0f;
    case RADIUS:
        return turning(command.p1);
    case TURNS:
        return uint8_t(command.p1);
    case TURNS_RADIUS:
        // The high byte alone: 12803 >> 8 is 50, and the low byte holds the 3 turns.
        return turning(command.p1 >> 8);
    case DIRECTION:
    case LAND_DIRECTION:
        // Only the sense of turning was kept, so the answer is 1 or -1, never 0, even if the item
        // had 0.
        return turning(1);
    case XTRACK:
        return content.location.loiter_xtrack;
    case FLOAT:
        return field.f32_le();
    case UINT8:
        return field.u8();
    case INT8:
        return field.i8();
    case UINT16:
        return field.u16_le();
    case INT16:
        return field.i16_le();
    case UINT16_CM:
        return field.u16_le() / 100.0f;
    case FLAG:
        return field.u8() != 0;
    }
    // Reached for NOT: a parameter that isn't kept is reported as 0.
    return 0;
}

// Fills in the position without touching the loiter flags by name, since `pack` has set them by
// now. An unsupported frame is noticed only after latitude and longitude are written, so the
// location is of use only when the result is ACCEPTED.
MAV_MISSION_RESULT pack_location(const Item& item, Location& location)
{
    if (!check_lat(item.x)) {
        return MAV_MISSION_INVALID_PARAM5_X;
    }
    if (!check_lng(item.y)) {
        return MAV_MISSION_INVALID_PARAM6_Y;
    }
    // NaN needs its own test because every ordered comparison with it is false. The limit also
    // keeps the conversion to centimetres in range: a signed 24-bit number ends at 8388607 cm, or
    // about 83886 m.
    if (std::isnan(item.z) || std::fabs(item.z) >= MAX_ALTITUDE_M) {
        return MAV_MISSION_INVALID_PARAM7;
    }
    location.lat = item.x;
    location.lng = item.y;

    // Rounds towards zero, so 12.349 m becomes 1234 cm.
    const auto alt_cm = int32_t(item.z * 100);
    switch (item.frame) {
    case MAV_FRAME_GLOBAL:
    case MAV_FRAME_GLOBAL_INT:
    // An item in the mission frame is taken to have an absolute altitude.
    case MAV_FRAME_MISSION:
        location.set_alt_cm(alt_cm, Location::AltFrame::ABSOLUTE);
        return MAV_MISSION_ACCEPTED;
    case MAV_FRAME_GLOBAL_RELATIVE_ALT:
    case MAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
        location.set_alt_cm(alt_cm, Location::AltFrame::ABOVE_HOME);
        return MAV_MISSION_ACCEPTED;
    case MAV_FRAME_GLOBAL_TERRAIN_ALT:
    case MAV_FRAME_GLOBAL_TERRAIN_ALT_INT:
        location.set_alt_cm(alt_cm, Location::AltFrame::ABOVE_TERRAIN);
        return MAV_MISSION_ACCEPTED;
    default:
        return MAV_MISSION_UNSUPPORTED_FRAME;
    }
}

// The frames ending in _INT are not remembered: an item that came with one goes out with its plain
// counterpart, which has the same altitude reference.
bool unpack_location(const Location& location, Item& item)
{
    item.x = location.lat;
    item.y = location.lng;
    item.z = float(location.alt) / 100;
    if (!location.relative_alt) {
        item.frame = MAV_FRAME_GLOBAL;
        // A terrain altitude must have both flags set. `terrain_alt` without `relative_alt` has no
        // frame to match, so the conversion fails, though the item has been filled in.
        return !location.terrain_alt;
    }
    item.frame = location.terrain_alt ? MAV_FRAME_GLOBAL_TERRAIN_ALT : MAV_FRAME_GLOBAL_RELATIVE_ALT;
    return true;
}

/// Two camera commands have more than four settings, and carry the rest in place of a position.
bool has_settings_for_position(uint16_t id)
{
    // For these two, x and y are plain numbers. The scaling by 1e7 and the check of latitude and
    // longitude must both leave them out.
    return id == MAV_CMD_DO_DIGICAM_CONFIGURE || id == MAV_CMD_DO_DIGICAM_CONTROL;
}

// Call it only for a command that passes `has_settings_for_position`; anything but the first of
// the two is treated as DO_DIGICAM_CONTROL.
void pack_camera_settings(const Item& item, Mission_Command::Content& content)
{
    if (item.command == MAV_CMD_DO_DIGICAM_CONFIGURE) {
        content.camera_configure.exposure_type = uint8_t(item.x);
        content.camera_configure.command_id = uint8_t(item.y);
        content.camera_configure.engine_cutoff_time = item.z;
    } else {
        content.camera_control.shooting_command = uint8_t(item.x);
        content.camera_control.command_id = uint8_t(item.y);
    }
}

// Chooses by `item.command`, which must therefore be set before the call. DO_DIGICAM_CONTROL has
// no third setting, so its z stays as the caller left it.
void unpack_camera_settings(const Mission_Command::Content& content, Item& item)
{
    if (item.command == MAV_CMD_DO_DIGICAM_CONFIGURE) {
        item.x = content.camera_configure.exposure_type;
        item.y = content.camera_configure.command_id;
        item.z = content.camera_configure.engine_cutoff_time;
    } else {
        item.x = content.camera_control.shooting_command;
        item.y = content.camera_control.command_id;
    }
}

/// NaN is MAVLink's way to leave a heading, or an approach altitude, to the vehicle.
bool may_be_nan(uint16_t id, float Item::*param)
{
    if (param == &Item::param4) {
        return id == MAV_CMD_NAV_WAYPOINT || id == MAV_CMD_NAV_LAND || id == MAV_CMD_NAV_TAKEOFF ||
               id == MAV_CMD_NAV_VTOL_TAKEOFF || id == MAV_CMD_NAV_VTOL_LAND;
    }
    return param == &Item::param3 && id == MAV_CMD_NAV_VTOL_LAND;
}

// The two messages have the same field names but keep x and y in different types, degrees as float
// against scaled integers. Those two start as 0 here, and the caller must fill them in.
template <typename To, typename From>
To all_but_x_and_y(const From& item)
{
    return {.target_system = item.target_system,
            .target_component = item.target_component,
            .seq = item.seq,
            .frame = item.frame,
            .command = item.command,
            .current = item.current,
            .autocontinue = item.autocontinue,
            .param1 = item.param1,
            .param2 = item.param2,
            .param3 = item.param3,
            .param4 = item.param4,
            .z = item.z,
            .mission_type = item.mission_type};
}

// A double, so that the arithmetic is done in double: 180 degrees times 1e7 is 1.8e9, which takes
// 31 bits, while a float has 24 bits of precision.
double x_and_y_scale(uint16_t id)
{
    return has_settings_for_position(id) ? 1 : 1e7;
}

// Judges the float form, in degrees, for both directions of the conversion. Altitude and frame are
// left to `pack_location`.
MAV_MISSION_RESULT check_position(const mavlink_mission_item_t& item)
{
    if (has_settings_for_position(item.command)) {
        return MAV_MISSION_ACCEPTED;
    }
    if (!check_lat(item.x)) {
        return MAV_MISSION_INVALID_PARAM5_X;
    }
    return check_lng(item.y) ? MAV_MISSION_ACCEPTED : MAV_MISSION_INVALID_PARAM6_Y;
}

} // namespace

const char* Mission_Command::type() const
{
    if (id == MAV_CMD_DO_CONTROL_VIDEO) { // has a name, but no form on the link
        return "CtrlVideo";
    }
    const Layout* const layout = find_layout(id);
    return layout != nullptr ? layout->name : UNNAMED;
}

bool QX_Mission::is_nav_cmd(uint16_t id)
{
    // SET_YAW_SPEED is numbered beyond the range of navigation commands, so it is named
    // separately. An id of 0 passes as well, so test for "none" first where it matters.
    return id <= MAV_CMD_NAV_LAST || id == MAV_CMD_NAV_SET_YAW_SPEED;
}

bool QX_Mission::stored_in_location(uint16_t id)
{
    return find_in(LOCATION_COMMANDS, id) != nullptr;
}

MAV_MISSION_RESULT QX_Mission::sanity_check_params(const Item& item)
{
    // Looks at all four parameters, even those that the command ignores. It must come before
    // `pack`, because NaN and infinity have no integer value to store.
    for (size_t i = 0; i < PARAMS.size(); i++) {
        const float value = item.*PARAMS[i];
        if (std::isinf(value) || (std::isnan(value) && !may_be_nan(item.command, PARAMS[i]))) {
            return invalid_param(i);
        }
    }
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT QX_Mission::mavlink_int_to_mission_cmd(const Item& item, Mission_Command& command)
{
    // Starts from a clean command: `p1` takes its default of 0 and the content is zeroed. TURNS
    // and TURNS_RADIUS depend on that, and so does every byte that no slot writes.
    command = {.index = item.seq, .id = item.command, .content = {}};
    if (const MAV_MISSION_RESULT result = sanity_check_params(item); result != MAV_MISSION_ACCEPTED) {
        return result;
    }
    const Layout* const layout = find_layout(item.command);
    if (layout == nullptr) {
        // 0 means no command at all, which is a malformed item, whereas any other unlisted id is
        // merely one that isn't handled.
        return item.command == 0 ? MAV_MISSION_INVALID : MAV_MISSION_UNSUPPORTED;
    }

    // On a refusal the command is left half filled, so callers must go by the result.
    for (size_t i = 0; i < PARAMS.size(); i++) {
        if (!pack(layout->slots[i], item.*PARAMS[i], command)) {
            return invalid_param(i);
        }
    }
    if (has_settings_for_position(command.id)) {
        pack_camera_settings(item, command.content);
    }
    // The position comes last, on top of the flags that `pack` has set. For other commands the
    // item's frame is never looked at.
    return stored_in_location(command.id) ? pack_location(item, command.content.location) : MAV_MISSION_ACCEPTED;
}

bool QX_Mission::mission_cmd_to_mavlink_int(const Mission_Command& command, Item& item)
{
    item.seq = command.index;
    item.command = command.id;
    // Which command is current isn't known here; a caller that knows it must set this afterwards.
    item.current = 0;
    item.autocontinue = 1;

    const Layout* const layout = find_layout(command.id);
    if (layout == nullptr) {
        return false;
    }
    for (size_t i = 0; i < PARAMS.size(); i++) {
        // Every parameter is assigned, unused ones with 0, so nothing from an earlier use of the
        // item remains in them.
        item.*PARAMS[i] = unpack(layout->slots[i], command);
    }
    if (has_settings_for_position(command.id)) {
        unpack_camera_settings(command.content, item);
    }
    return !stored_in_location(command.id) || unpack_location(command.content.location, item);
}

MAV_MISSION_RESULT QX_Mission::convert_MISSION_ITEM_to_MISSION_ITEM_INT(const mavlink_mission_item_t& item,
                                                                        Item& item_int)
{
    item_int = all_but_x_and_y<Item>(item);
    // 47.5 degrees becomes 475000000, while a camera setting of 3 stays 3. The item is filled in
    // even when the check below refuses it.
    item_int.x = saturate_cast<int32_t>(item.x * x_and_y_scale(item.command));
    item_int.y = saturate_cast<int32_t>(item.y * x_and_y_scale(item.command));
    return check_position(item);
}

MAV_MISSION_RESULT QX_Mission::convert_MISSION_ITEM_INT_to_MISSION_ITEM(const Item& item_int,
                                                                        mavlink_mission_item_t& item)
{
    item = all_but_x_and_y<mavlink_mission_item_t>(item_int);
    // A float can't hold all the digits: near 47 degrees its steps are about 0.000004 degrees,
    // some 0.4 m of latitude. Converting there and back may thus shift a position slightly.
    item.x = float(item_int.x / x_and_y_scale(item.command));
    item.y = float(item_int.y / x_and_y_scale(item.command));
    return check_position(item);
}
