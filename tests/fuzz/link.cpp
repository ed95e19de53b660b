// What a ground station, or anything else on the link, can send.
#include "tests/fuzz/link.h"

#include "core/bytes/byte_writer.h"
#include "fuzz/vocabulary.h"
#include "mavlink/enums/mav_frame.h"
#include "mavlink/enums/mav_ftp_opcode.h"
#include "mavlink/enums/mav_mission_type.h"
#include "mavlink/enums/mav_mode_flag.h"
#include "mavlink/frame.h"
#include "sensors/positioning/gnss/gnss.h"
#include "tests/support/serial_port.h"

#include <algorithm>

namespace fuzz {
namespace {

constexpr uint16_t COMMANDS[] = {FUZZ_COMMANDS};
constexpr uint16_t MISSION_COMMANDS[] = {MAV_CMD_NAV_WAYPOINT,         MAV_CMD_NAV_SPLINE_WAYPOINT,
                                         MAV_CMD_NAV_LOITER_UNLIM,     MAV_CMD_NAV_LOITER_TURNS,
                                         MAV_CMD_NAV_LOITER_TIME,      MAV_CMD_NAV_LAND,
                                         MAV_CMD_NAV_GUIDED_ENABLE,    MAV_CMD_NAV_DELAY,
                                         MAV_CMD_CONDITION_DELAY,      MAV_CMD_CONDITION_DISTANCE,
                                         MAV_CMD_CONDITION_YAW,        MAV_CMD_DO_JUMP,
                                         MAV_CMD_DO_CHANGE_SPEED,      MAV_CMD_DO_SET_HOME,
                                         MAV_CMD_DO_SET_ROI,           MAV_CMD_DO_MOUNT_CONTROL,
                                         MAV_CMD_DO_GUIDED_LIMITS,     MAV_CMD_DO_REPEAT_SERVO,
                                         MAV_CMD_NAV_RETURN_TO_LAUNCH, MAV_CMD_DO_SET_CAM_TRIGG_DIST};
constexpr uint16_t FENCE_COMMANDS[] = {MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION,
                                       MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION, MAV_CMD_NAV_FENCE_CIRCLE_INCLUSION,
                                       MAV_CMD_NAV_FENCE_CIRCLE_EXCLUSION, MAV_CMD_NAV_FENCE_RETURN_POINT};
// Sent as the second parameter of the arm command, after the 1 that asks for arming.
constexpr float FORCE_ARMING = 2989;
constexpr uint8_t VEHICLE = 1;
constexpr uint8_t GROUND_STATION = 255;

/// Switches on all that takes its readings or its orders from messages.
const test::Settings MESSAGE_FED = {
    {"GPS_TYPE2", 14},  {"RNGFND2_TYPE", 10}, {"RNGFND2_ORIENT", 0}, {"PRX_TYPE", 4},         {"FENCE_ENABLE", 1},
    {"FENCE_TYPE", 15}, {"FENCE_ACTION", 0},  {"FENCE_RADIUS", 300}, {"LOG_BACKEND_TYPE", 3}, {"NTF_LED_OVERRIDE", 1}};

template <typename T>
void fill(Input& in, T& field)
{
    field = in.number<T>();
}

// The more specialised overload, so arrays land here and not in the scalar one above. Text gets
// characters and numerals, byte arrays a payload with words inside, and wider elements a number
// each.
template <typename T, size_t N>
void fill(Input& in, std::array<T, N>& field)
{
    if constexpr (std::is_same_v<T, char>) {
        mavlink::set_text(field, in.text(N).c_str());
    } else if constexpr (sizeof(T) == 1) {
        std::memcpy(field.data(), in.payload(N).data(), N);
    } else {
        std::generate(field.begin(), field.end(), [&] { return in.number<T>(); });
    }
}

/// Addressed to the vehicle.
template <typename Message>
Message invent(Input& in)
{
    Message message;
    Message::for_each_field(message, [&](size_t, auto& field) { fill(in, field); });
    // Asks at compile time whether the message has both target fields; the assignment inside the
    // requires is never run. It comes after the fields are filled, or the random values would
    // overwrite the address.
    if constexpr (requires { message.target_component = message.target_system; }) {
        message.target_system = message.target_component = VEHICLE;
    }
    return message;
}

template <typename Message>
mavlink_message_t invent_frame(Input& in)
{
    return mavlink::as_received(invent<Message>(in));
}

template <typename... Messages>
mavlink_message_t invent_frame_among(Input& in)
{
    // One function pointer for each message type, so that a run-time draw can pick among types
    // known only at compile time. Naming a type twice would double its odds.
    static constexpr mavlink_message_t (*INVENTORS[])(Input&) = {invent_frame<Messages>...};
    mavlink_message_t frame = in.one_of(INVENTORS)(in);
    if (in.one_in(8)) {
        frame.sysid = in.number<uint8_t>();
        frame.compid = in.number<uint8_t>();
    }
    // The offset also covers messages that have a target system but no target component, which
    // invent leaves with a random one. About one frame in sixteen still gets an arbitrary address,
    // to try those meant for others.
    const uint8_t target_offset = mavlink::find_message(frame.msgid)->target_system_offset;
    if (target_offset != mavlink::MessageInfo::NO_TARGET) {
        frame.payload[target_offset] = in.one_in(16) ? in.byte() : VEHICLE;
    }
    return frame;
}

template <typename... Messages>
void send_among(Input& in)
{
    const mavlink_message_t frame = invent_frame_among<Messages...>(in);
    // Passes on only the first len bytes of the payload, under the sender's ids that may have been
    // changed above.
    dive().send_payload(frame.msgid, std::span(frame.payload).first(frame.len), frame.sysid, frame.compid);
}

/// Now and then a place close by, since one across the globe is refused before it can do much.
template <typename Message>
Message maybe_nearby(Input& in, Message message)
{
    // Applies to about two draws in three; the others keep the random place and frame.
    if (!in.one_in(3)) {
        // The remainders keep the sums within 32 bits whatever the receiver reports: at most
        // 899,999,999 + 32,767 for the latitude and 1,799,999,999 + 32,767 for the longitude, both
        // below 2,147,483,647.
        message.x = QX::gps().location(0).lat % 900'000'000 + in.number<int16_t>();
        message.y = QX::gps().location(0).lng % 1'800'000'000 + in.number<int16_t>();
        message.frame = in.one_of({MAV_FRAME_GLOBAL_RELATIVE_ALT, MAV_FRAME_GLOBAL, MAV_FRAME_GLOBAL_TERRAIN_ALT});
    }
    return message;
}

void send_command(Input& in)
{
    if (in.one_in(4)) {
        auto command = maybe_nearby(in, invent<mavlink_command_int_t>(in));
        // Set after the fields are invented, since a random number would seldom be a command that
        // the vehicle knows.
        command.command = in.one_of(COMMANDS);
        dive().send(command);
    } else {
        auto command = invent<mavlink_command_long_t>(in);
        command.command = in.one_of(COMMANDS);
        dive().send(command);
    }
}

void send_mode(control_mode_t mode)
{
    // The mode number travels in custom_mode, and the flag in base_mode says that it is to be read
    // from there.
    dive().send(mavlink_set_mode_t{
        .target_system = VEHICLE, .base_mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED, .custom_mode = uint32_t(mode)});
}

void change_mode(Input& in)
{
    using enum control_mode_t;
    // GUIDED is listed twice to double its odds.
    send_mode(in.one_of({GUIDED, GUIDED, AUTO, POSHOLD, CIRCLE, ALT_HOLD, STABILIZE, ACRO, SURFACE, MANUAL}));
    if (in.one_in(4)) {
        dive().send(mavlink_command_long_t{VEHICLE, VEHICLE, MAV_CMD_COMPONENT_ARM_DISARM, 0, 1, FORCE_ARMING});
    }
}

void steer(Input& in)
{
    // The targets below are meant for this mode, so it has to be asked for first.
    send_mode(control_mode_t::GUIDED);
    // Both messages are invented although one is sent, so the bytes used up do not depend on
    // which.
    auto local = invent<mavlink_set_position_target_local_ned_t>(in);
    auto global = invent<mavlink_set_position_target_global_int_t>(in);
    // A set bit tells the vehicle to ignore a field. 0xFF8 leaves the three position bits clear,
    // 0xFC7 the three velocity bits and 0xFC0 both; 0x9C0 clears the one for yaw as well.
    constexpr uint16_t POSITION_OR_VELOCITY_OR_BOTH[] = {0xFF8, 0xFC7, 0xFC0, 0x9C0};
    local.type_mask = global.type_mask = in.one_of(POSITION_OR_VELOCITY_OR_BOTH);
    local.coordinate_frame = in.one_of({MAV_FRAME_LOCAL_NED, MAV_FRAME_LOCAL_OFFSET_NED, MAV_FRAME_BODY_OFFSET_NED});
    global.coordinate_frame = in.one_of({MAV_FRAME_GLOBAL_INT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT});
    in.one_in(2) ? dive().send(local) : dive().send(global);
}

void upload_items(Input& in)
{
    const auto kind =
        in.one_of({MAV_MISSION_TYPE_MISSION, MAV_MISSION_TYPE_MISSION, MAV_MISSION_TYPE_FENCE, MAV_MISSION_TYPE_RALLY});
    const uint16_t count = 1 + in.below(5);
    // Drawn once for the whole upload, because the corners of one polygon must all be of the same
    // kind.
    const uint16_t fence_command = in.one_of(FENCE_COMMANDS);
    // Announces the number of items, which opens the upload. The items then follow in order from
    // 0, without waiting for the vehicle to request them.
    dive().send(mavlink_mission_count_t{VEHICLE, VEHICLE, count, kind});
    for (uint16_t seq = 0; seq < count; seq++) {
        mavlink_mission_item_int_t item = invent_mission_item(in);
        item.seq = seq;
        item.mission_type = kind;
        if (kind != MAV_MISSION_TYPE_MISSION) {
            item.command = kind == MAV_MISSION_TYPE_FENCE ? fence_command : uint16_t{MAV_CMD_NAV_RALLY_POINT};
            // For a polygon corner this parameter is the number of corners, so with a count of 4
            // four items that each say 4 make a whole polygon. A random value in about one of four
            // breaks that up.
            item.param1 = in.one_in(4) ? item.param1 : count;
        }
        dive().send(item);
    }
    // Half of the uploads, of whichever kind, are followed by an attempt to fly the mission from
    // item 1.
    if (in.one_in(2)) {
        dive().send(mavlink_mission_set_current_t{VEHICLE, VEHICLE, 1});
        send_mode(control_mode_t::AUTO);
    }
}

/// These reach the estimator and the controllers, so they get more than their share.
void send_measurement(Input& in)
{
    send_among<mavlink_gps_input_t, mavlink_hil_gps_t, mavlink_vision_position_estimate_t, mavlink_att_pos_mocap_t,
               mavlink_vision_speed_estimate_t, mavlink_vision_position_delta_t, mavlink_distance_sensor_t,
               mavlink_set_attitude_target_t, mavlink_manual_control_t, mavlink_rc_channels_override_t,
               mavlink_gimbal_report_t, mavlink_mount_control_t, mavlink_global_position_int_t>(in);
}

void play_messages(Input& in)
{
    constexpr auto any = send_among<FUZZ_MESSAGES>;
    play_steps(in, [&] {
        // The repeats are weights: of 15 draws, 6 send any message, 4 a command and 2 a
        // measurement, while uploads, steering and mode changes get 1 each.
        in.one_of({any, any, any, any, any, any, send_command, send_command, send_command, send_command,
                   send_measurement, send_measurement, upload_items, steer, change_mode})(in);
    });
}

void play_link_bytes(Input& in)
{
    play_steps(in, [&] {
        const mavlink_message_t message = invent_frame_among<FUZZ_MESSAGES>(in);
        const mavlink::Envelope envelope{.version = in.one_of({mavlink::Version::V2, mavlink::Version::V1}),
                                         .seq = in.byte(),
                                         .sysid = message.sysid};
        mavlink::FrameBuffer buffer;
        const auto frame = mavlink::build_frame(buffer, envelope, *mavlink::find_message(message.msgid),
                                                std::span(message.payload).first(message.len));
        test::MemoryPort& port = test::serial(in.below(2));
        // Two rounds let one frame be, say, both cut and padded. Each round spares seven of eight,
        // so at least 49 frames in 64 arrive whole.
        port.feed(in.damage(in.damage({frame.begin(), frame.end()})));
        if (in.one_in(4)) {
            // A false start: a start marker, then a random length byte and a few bytes that need
            // not add up to a frame. The parser may still be waiting for the rest when the next
            // real frame comes.
            port.feed({in.one_of({mavlink::START_V1, mavlink::START_V2}), in.number<uint8_t>(), in.number<uint8_t>()});
            port.feed(in.payload(in.below(40)));
        }
    });
}

/// Of the wrong length but with the right checksum, and perhaps with a signature.
void send_misshapen_frame(Input& in)
{
    const mavlink::MessageInfo info = in.one_of(mavlink::all_messages());
    const uint8_t flags = in.one_in(4) ? in.number<uint8_t>() : 0;
    // At most 255 bytes, so that the size fits the header's single length byte.
    const Bytes payload = in.payload(in.below(256));
    Bytes frame{mavlink::START_V2, uint8_t(payload.size()), flags, 0, 0, GROUND_STATION, 0};
    // The message id takes three bytes, lowest first: 300 becomes 2C 01 00.
    frame.insert(frame.end(), {uint8_t(info.id), uint8_t(info.id >> 8), uint8_t(info.id >> 16)});
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Computed over the finished header and payload with the message's own extra byte, so the
    // frame is not dropped for its checksum and its length gets looked at.
    const uint16_t checksum = mavlink::frame_checksum(frame, info.crc_extra);
    frame.insert(frame.end(), {uint8_t(checksum), uint8_t(checksum >> 8)});
    // If the flags announce a signature, one random byte is repeated for its whole length;
    // otherwise the size stays as it is. The byte is drawn in both cases.
    frame.resize(frame.size() + (flags & mavlink::INCOMPAT_SIGNED ? mavlink::SIGNATURE_LENGTH : 0), in.byte());
    test::serial(test::Dive::LINK_PORT).feed(frame);
}

std::string invent_path(Input& in)
{
    std::string path = in.one_of(
        {"@PARAM/param.pck", "@PARAM/param.pck?start=", "@PARAM/param.pck?count=", "@MISSION/mission.dat",
         "@MISSION/fence.dat", "@MISSION/rally.dat", "@SYS", "@SYS/tasks.txt", "@SYS/storage.bin", "@SYS/threads.txt",
         "@SYS/uarts.txt", "/", "logs", "logs/LASTLOG.TXT", "defaults.txt", "../..", "new", "new/file", ""});
    // The paths that end in an equals sign lack their number, so they get a numeral, which may
    // also be malformed.
    if (path.ends_with('=')) {
        return path + in.numeral();
    }
    return in.one_in(8) ? path + in.text(240) : path;
}

void send_ftp_request(Input& in, uint16_t sequence)
{
    constexpr size_t HEADER_SIZE = 12;
    constexpr size_t MOST_DATA = 239;
    // Half of the requests use four common operations, so that sessions get opened, used and
    // closed. The rest take any number from 0 to 17.
    const uint8_t opcode = in.one_in(2) ? in.one_of({MAV_FTP_OPCODE_READFILE, MAV_FTP_OPCODE_WRITEFILE,
                                                     MAV_FTP_OPCODE_TERMINATESESSION, MAV_FTP_OPCODE_OPENFILERO})
                                        : MAV_FTP_OPCODE(in.below(18));
    const bool takes_data = opcode == MAV_FTP_OPCODE_WRITEFILE || opcode == MAV_FTP_OPCODE_READFILE ||
                            opcode == MAV_FTP_OPCODE_BURSTREADFILE;
    const std::string path = invent_path(in);
    const Bytes data = takes_data ? in.payload(in.size_near(MOST_DATA)) : Bytes(path.begin(), path.end());

    mavlink_file_transfer_protocol_t message{.target_system = VEHICLE, .target_component = VEHICLE};
    ByteWriter out(message.payload);
    // play_ftp counts up by 2, so now and then a request carries the odd number in between, such
    // as 3 where 4 is due.
    out.u16_le(in.one_in(8) ? sequence - 1 : sequence);
    out.u8(in.one_in(16) ? in.byte() : 0);
    out.u8(opcode);
    // Usually the true size, otherwise anything up to 255, so the header may claim more or less
    // data than follows.
    out.u8(in.size_near(data.size()));
    // Five bytes are written so far, so 12 - 4 - 5 = 3 zeros bring the offset to byte 8, and the
    // data after it to byte 12.
    out.fill(0, HEADER_SIZE - sizeof(uint32_t) - out.size());
    // Half of the offsets are 0, 239, 478 or 717, which are the starts of successive full blocks;
    // the others may be extreme.
    out.u32_le(in.one_in(2) ? in.number<uint32_t>() : in.below(4) * MOST_DATA);
    // A path with a long tail, or an odd payload size, can exceed 239 bytes, so the copy is held
    // to what fits after the header.
    out.bytes(std::span(data).first(std::min(data.size(), MOST_DATA)));
    dive().send(message);
    // Gives the vehicle time to take up the request before the next one is sent.
    dive().run(10ms);
}

void play_ftp(Input& in)
{
    uint16_t sequence = 0;
    // The number is raised before each request, so the first one carries 2. Being 16 bits wide, it
    // wraps round to 0.
    play_steps(in, [&] { send_ftp_request(in, sequence += 2); });
}

void play_parameter_messages(Input& in)
{
    const std::vector<std::string> names = parameter_names();
    play_steps(in, [&] {
        auto set = invent<mavlink_param_set_t>(in);
        auto read = invent<mavlink_param_request_read_t>(in);
        mavlink::set_text(set.param_id, in.one_of(names).c_str());
        // Both messages name the same parameter, so the one just set is the one asked for.
        read.param_id = set.param_id;
        dive().send(set);
        dive().send(read);
        if (in.one_in(4)) {
            change_mode(in);
        }
    });
}

Target messages_target(const char* name, test::Settings settings, bool armed)
{
    settings.insert(settings.end(), MESSAGE_FED.begin(), MESSAGE_FED.end());
    // Captures by value, because the target is started long after this function's arguments are
    // gone.
    return {name, [=] { start_navigating(settings, armed); }, play_messages};
}

} // namespace

mavlink_mission_item_int_t invent_mission_item(Input& in)
{
    auto item = maybe_nearby(in, invent<mavlink_mission_item_int_t>(in));
    // Three items in four hold a command from the mission list; the others try one from the full
    // list of commands.
    item.command = in.one_in(4) ? in.one_of(COMMANDS) : in.one_of(MISSION_COMMANDS);
    // Cleared in most items, so that they count as plain mission entries.
    item.current = in.one_in(8) ? item.current : 0;
    return item;
}

void store_items()
{
    const auto item = [](MAV_MISSION_TYPE kind, uint16_t command, float param1, int north, int east) {
        // In units of 1e-7 degrees, so one step north is 0.0005 degrees, or about 55 metres.
        constexpr int32_t STEP = 5000;
        return mavlink_mission_item_int_t{.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT,
                                          .command = command,
                                          .param1 = param1,
                                          .x = QX::gps().location(0).lat + north * STEP,
                                          .y = QX::gps().location(0).lng + east * STEP,
                                          .z = -2,
                                          .mission_type = kind};
    };
    const auto waypoint = item(MAV_MISSION_TYPE_MISSION, MAV_CMD_NAV_WAYPOINT, 0, 1, 0);
    const auto corner = [&](int north, int east) {
        return item(MAV_MISSION_TYPE_FENCE, MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, 3, north, east);
    };
    dive().upload({waypoint, waypoint, item(MAV_MISSION_TYPE_MISSION, MAV_CMD_NAV_SPLINE_WAYPOINT, 0, 0, 1)});
    // A triangle around the vehicle's place, reaching 9 steps, or about 500 metres, to the north
    // and to the south. The waypoints lie one step away, well inside it. The 3 that corner passes
    // is the number of corners and has to change with them.
    dive().upload({corner(9, 0), corner(-9, 9), corner(-9, -9)});
}

void start_navigating(const test::Settings& settings, bool armed)
{
    start_vehicle(settings, {.gnss = true, .sounder = true});
    // The positions are worked out from the receiver's location, so the vehicle has to be started
    // first.
    store_items();
    if (armed) {
        dive().command(MAV_CMD_COMPONENT_ARM_DISARM, {1, FORCE_ARMING});
        dive().set_mode(control_mode_t::GUIDED);
        dive().run(1s);
    }
    // Checked after the second in GUIDED, so a vehicle that armed and then dropped out is caught
    // as well. Throwing here keeps a target from running in the wrong state.
    if (dive().armed() != armed) {
        throw std::runtime_error("the vehicle did not arm");
    }
}

std::vector<Target> link_targets()
{
    // Enough for the targets that test how frames are taken apart, which need neither a position
    // nor a mission.
    const auto start_plainly = [] { start_vehicle({}, {.wait_for_estimator = false}); };
    return {
        messages_target("mavlink_armed", {{"MNT_TYPE", 1}, {"VISO_TYPE", 1}}, true),
        messages_target("mavlink_disarmed", {{"MNT_TYPE", 2}, {"VISO_TYPE", 2}, {"LOG_DISARMED", 1}}, false),
        {"link_bytes", start_plainly, play_link_bytes},
        {"link_lengths", start_plainly, [](Input& in) { play_steps(in, [&] { send_misshapen_frame(in); }); }},
        {"ftp", [] { start_navigating({}, false); }, play_ftp},
        {"parameter_messages", [] { start_navigating({}, true); }, play_parameter_messages, ANY_ERROR},
    };
}

} // namespace fuzz
