// The stored mission: a version word, then a record of fixed size for each command.

#include "control/mission/mission.h"
#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/status_text.h"
#include "logging/logger.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/mission_item_int.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"

namespace {

// init() empties a store that holds any other number, so a new value here discards stored missions
// at the next start.
constexpr uint32_t FORMAT_VERSION = 26030;
constexpr unsigned OPTION_CLEAR_AT_START = 0;
constexpr uint16_t UNREADABLE_COMMAND = 65535;

/// In place of a one-byte id: a two-byte id follows, at the cost of two bytes of content.
constexpr uint8_t LONG_FORM = 0;

// These bits are part of the stored format; renumbering them would change the meaning of records
// already written.
enum LocationOption : uint8_t {
    RELATIVE_ALT = 1 << 0,
    LOITER_ANTICLOCKWISE = 1 << 2,
    TERRAIN_ALT = 1 << 3,
    ORIGIN_ALT = 1 << 4,
    LOITER_XTRACK = 1 << 5,
};

// Takes 12 bytes: one of options, three of altitude and four for each coordinate. With a one-byte
// id and p1 that fills a record of 15, so a command stored this way has no room for a two-byte id.
void write_location(ByteWriter& out, const Location& location)
{
    out.u8(uint8_t(location.relative_alt * RELATIVE_ALT | location.loiter_anticlockwise * LOITER_ANTICLOCKWISE |
                   location.terrain_alt * TERRAIN_ALT | location.origin_alt * ORIGIN_ALT |
                   location.loiter_xtrack * LOITER_XTRACK));
    // In centimetres, 24 signed bits reach about 83,886 m either way.
    out.i24_le(location.alt);
    out.i32_le(location.lat);
    out.i32_le(location.lng);
}

Location read_location(ByteReader& in)
{
    Location location;
    const uint8_t options = in.u8();
    location.relative_alt = (options & RELATIVE_ALT) != 0;
    location.loiter_anticlockwise = (options & LOITER_ANTICLOCKWISE) != 0;
    location.terrain_alt = (options & TERRAIN_ALT) != 0;
    location.origin_alt = (options & ORIGIN_ALT) != 0;
    location.loiter_xtrack = (options & LOITER_XTRACK) != 0;
    location.alt = in.i24_le();
    location.lat = in.i32_le();
    location.lng = in.i32_le();
    return location;
}

void write_record(ByteWriter out, const Mission_Command& command)
{
    // Id 0 takes the long form too, as a leading 0 is the mark for it.
    if (command.id == LONG_FORM || command.id > UINT8_MAX) {
        out.u8(LONG_FORM);
        out.u16_le(command.id);
    } else {
        out.u8(uint8_t(command.id));
    }
    out.u16_le(command.p1);
    if (QX_Mission::stored_in_location(command.id)) {
        write_location(out, command.content.location);
    } else {
        // Uses whatever room is left: 12 bytes after a one-byte id, 10 after the long form.
        out.bytes(std::span(command.content.bytes).first(out.remaining()));
    }
}

Mission_Command read_record(ByteReader in)
{
    Mission_Command command;
    command.id = in.u8();
    if (command.id == LONG_FORM) {
        command.id = in.u16_le();
    }
    command.p1 = in.u16_le();
    if (QX_Mission::stored_in_location(command.id)) {
        command.content.location = read_location(in);
    } else {
        in.copy_to(std::span(command.content.bytes).first(in.remaining()));
    }
    return command;
}

} // namespace

QX_PARAM_TABLE(QX_Mission) = {
    QX_PARAM(0, "TOTAL", _total, 0).guarded(),
    QX_PARAM(1, "RESTART", _restart, 0),
    QX_PARAM(2, "OPTIONS", _options, 0),
    QX_PARAM_END,
};

QX_Mission::QX_Mission(CommandCallback start, CommandCallback verify, Functor<void> complete)
    : _start_callback(start), _verify_callback(verify), _complete_callback(complete)
{
    QX_Param::setup_object_defaults(this, var_info);
    _singleton = this;
}

QX_Mission::~QX_Mission()
{
    // A later object may have taken this place already and must stay registered.
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void QX_Mission::init()
{
    hal.scheduler->register_io_process(Functor<void>::bind<&QX_Mission::store_unsaved_total>());
    hal.scheduler->register_shutdown_process(Functor<void>::bind<&QX_Mission::store_unsaved_total>());

    WITH_SEMAPHORE(_rsem);
    // The number is written after a successful clear() alone. A running mission refuses to be
    // cleared, and its store keeps the old number until a later init().
    if (_storage.read_uint32(0) != FORMAT_VERSION && clear()) {
        _storage.write_uint32(0, FORMAT_VERSION);
    }
    if (_options.bit(OPTION_CLEAR_AT_START)) {
        send_text(MAV_SEVERITY_INFO, "Clearing Mission");
        clear();
    }
    _last_change_ms = QX_HAL::millis();

    if (QX_Logger* const logger = QX::logger()) {
        logger->set_mission_source(
            {Functor<uint16_t>::bind<&QX_Mission::num_commands>(this),
             Functor<bool, uint16_t, mavlink_mission_item_int_t&>::bind<&QX_Mission::read_item>(this)});
    }
}

bool QX_Mission::read_cmd_from_storage(uint16_t index, Mission_Command& command) const
{
    // Home comes from the AHRS, not from storage, so index 0 can be read even when the mission is
    // empty.
    if (index == 0) {
        command = {};
        command.id = MAV_CMD_NAV_WAYPOINT;
        command.content.location = QX::ahrs().get_home();
        return true;
    }

    // Taken before the count is compared, so that the count and the record belong together. On
    // failure the caller's command is left as it was.
    WITH_SEMAPHORE(_rsem);
    std::array<uint8_t, RECORD_SIZE> record{};
    if (index >= num_commands() ||
        !_storage.read_block(record.data(), VERSION_SIZE + index * RECORD_SIZE, record.size())) {
        return false;
    }
    command = read_record(ByteReader(record));
    command.index = index;
    return true;
}

bool QX_Mission::write_cmd_to_storage(uint16_t index, const Mission_Command& command)
{
    // Measured against the capacity and not the count, since add_cmd() writes its record just
    // beyond the count.
    if (index >= num_commands_max()) {
        return false;
    }
    std::array<uint8_t, RECORD_SIZE> record{};
    write_record(ByteWriter(record), command);

    WITH_SEMAPHORE(_rsem);
    _storage.write_block(VERSION_SIZE + index * RECORD_SIZE, record.data(), record.size());
    _last_change_ms = QX_HAL::millis();
    return true;
}

bool QX_Mission::add_cmd(Mission_Command& command)
{
    // Taken again inside write_cmd_to_storage() and extend(), so this must remain a recursive
    // semaphore.
    WITH_SEMAPHORE(_rsem);
    const uint16_t index = num_commands();
    if (!write_cmd_to_storage(index, command)) {
        return false;
    }
    command.index = index;
    // The count follows the record, so it does not cover a slot that is yet to be written.
    extend(index + 1);
    return true;
}

void QX_Mission::extend(uint16_t count)
{
    WITH_SEMAPHORE(_rsem);
    if (count > num_commands() && count <= num_commands_max()) {
        set_total(count);
    }
}

bool QX_Mission::replace_cmd(uint16_t index, const Mission_Command& command)
{
    WITH_SEMAPHORE(_rsem);
    return index < num_commands() && write_cmd_to_storage(index, command);
}

bool QX_Mission::set_item(uint16_t index, const mavlink_mission_item_int_t& item)
{
    Mission_Command command;
    if (mavlink_int_to_mission_cmd(item, command) != MAV_MISSION_ACCEPTED) {
        return false;
    }
    WITH_SEMAPHORE(_rsem);
    // The next free index appends and a lower one replaces; a higher one fails in replace_cmd(),
    // so no gaps arise. With three records stored, index 3 appends and index 4 is refused.
    return index == num_commands() ? add_cmd(command) : replace_cmd(index, command);
}

bool QX_Mission::get_item(uint16_t index, mavlink_mission_item_int_t& item) const
{
    item = {.target_system = 1, .target_component = 1};
    // read_item() answers for home even in an empty mission, hence the count is compared first.
    if (index >= num_commands() || !read_item(index, item)) {
        item.command = UNREADABLE_COMMAND;
        return false;
    }
    item.current = index == get_current_nav_index();
    return true;
}

bool QX_Mission::read_item(uint16_t index, mavlink_mission_item_int_t& item) const
{
    Mission_Command command;
    return read_cmd_from_storage(index, command) && mission_cmd_to_mavlink_int(command, item);
}

void QX_Mission::truncate(uint16_t count)
{
    WITH_SEMAPHORE(_rsem);
    // Lowers the count and leaves the records in place; a count at or above the present one
    // changes nothing.
    if (num_commands() > count) {
        set_total(count);
    }
}

bool QX_Mission::clear()
{
    if (_state == MISSION_RUNNING) {
        return false;
    }
    WITH_SEMAPHORE(_rsem);
    set_total(0);
    _nav.drop();
    _do.drop();
    return true;
}

// The records are in storage already; a count left unsaved would bring back the old mission, or part of it, at the next
// start, after the ground station had been told that the new one was taken.
void QX_Mission::set_total(uint16_t count)
{
    const bool unchanged = _total == int16_t(count);
    _total.set(int16_t(count));
    // Where the save cannot be queued, the flag hands it over to store_unsaved_total().
    if (!_total.try_save(unchanged)) {
        _total_unsaved = true;
    }
}

void QX_Mission::store_unsaved_total()
{
    // Registered without an object, so it finds the mission through _singleton, which may be null
    // by then.
    QX_Mission* const mission = _singleton;
    // The flag is lowered before saving: a set_total() that fails meanwhile raises it again, and
    // the newer count is stored on the next call.
    if (mission != nullptr && mission->_total_unsaved.exchange(false)) {
        mission->_total.save_sync(false, true);
    }
}

bool QX_Mission::contains_item(uint16_t id) const
{
    Mission_Command command;
    // Home is left out; the first index beyond the count fails to read and ends the loop.
    for (uint16_t index = FIRST_COMMAND; read_cmd_from_storage(index, command); index++) {
        if (command.id == id) {
            return true;
        }
    }
    return false;
}
