/*
 * Writes the records that open a log, spread over many calls of process().
 * LoggerMessageWriter_LogStart goes through its stages in enum order and runs the system, mission
 * and rally writers within one of them. When the backend refuses a record or time runs out, the
 * stage and the position in it stay as they are, and the next call goes on from there. Another
 * thread can ask for a restart only through atomic flags; the positions belong to the thread that
 * calls process().
 */
#include "logging/message_writer.h"

#include "core/common/firmware_version.h"
#include "core/scheduler/scheduler.h"
#include "logging/backend.h"
#include "mavlink/messages/mission_item_int.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_input.h"
#include "platform/hal/util.h"

namespace {

constexpr uint16_t MIN_SPARE_TIME_US = 50;
constexpr uint32_t VEHICLE_MESSAGES_SPACE = 200;

bool has_spare_time(uint16_t needed_us = MIN_SPARE_TIME_US)
{
    const QX_Scheduler* scheduler = QX_Scheduler::get_singleton();
    return scheduler == nullptr || scheduler->time_available_usec() >= needed_us;
}

// Relies on consecutive enumerators with DONE last; callers stop at DONE, so the result stays
// within the enum.
template <typename Stage>
Stage following(Stage stage)
{
    return static_cast<Stage>(static_cast<uint8_t>(stage) + 1);
}

// Lets write_list(), which knows its source only as auto, obtain a variable of the right item
// type.
template <typename Item>
Item empty_item(const LogItemSource<Item>&)
{
    return {};
}

bool write_operating_system(QX_Logger_Backend& backend)
{
    const QX_FWVersion& version = QX::fwversion();
    // Nothing to report counts as written, or the sequence would stay at this stage.
    if (version.os_name == nullptr) {
        return true;
    }
    if (version.middleware_name == nullptr) {
        return backend.Write_MessageF("%s: %s", version.os_name, version.os_hash_str);
    }
    return backend.Write_MessageF("%s: %s %s: %s", version.middleware_name, version.middleware_hash_str,
                                  version.os_name, version.os_hash_str);
}

} // namespace

bool LoggerMessageWriter_WriteSysInfo::process()
{
    while (_stage != Stage::DONE && write_stage()) {
        _stage = following(_stage);
    }
    return _stage == Stage::DONE;
}

bool LoggerMessageWriter_WriteSysInfo::write_stage()
{
    switch (_stage) {
    case Stage::FIRMWARE:
        return _backend.Write_Message(QX::fwversion().fw_string);
    case Stage::OPERATING_SYSTEM:
        return write_operating_system(_backend);
    case Stage::SYSTEM_ID: {
        char id[QX_HAL::Util::SYSTEM_ID_SIZE] = {};
        return !hal.util->get_system_id(id) || _backend.Write_Message(id);
    }
    case Stage::PARAMETER_SPACE:
        return _backend.Write_MessageF("Param space used: %u/%u", unsigned{QX_Param::storage_used()},
                                       unsigned{QX_Param::storage_size()});
    case Stage::RC_PROTOCOL: {
        const char* protocol = hal.rcin->protocol();
        return _backend.Write_MessageF("RC Protocol: %s", protocol != nullptr ? protocol : "None");
    }
    case Stage::DONE:
        break;
    }
    return true;
}

void LoggerMessageWriter_List::reset()
{
    _stage = Stage::TITLE;
    _next_item = 0;
}

bool LoggerMessageWriter_List::write_list(const char* title, const auto& source, auto write_item)
{
    // This asks whether the source has a count function, not whether the count is zero: a set
    // source with no items still gets its title.
    if (_stage == Stage::DONE || !source.count) {
        return true;
    }
    if (_stage == Stage::TITLE && !_backend.Write_Message(title)) {
        return false;
    }
    _stage = Stage::ITEMS;
    // The total is read again on each call, so a list that shrank in between still ends the loop.
    for (const uint16_t total = source.count(); _next_item < total; ++_next_item) {
        if (!has_spare_time()) {
            return false;
        }
        auto item = empty_item(source);
        // An unreadable item is skipped, while a refused one is tried again at the next call.
        if (source.read(_next_item, item) && !write_item(total, _next_item, item)) {
            return false;
        }
    }
    _stage = Stage::DONE;
    return true;
}

bool LoggerMessageWriter_WriteEntireMission::process()
{
    return write_list("New mission", _backend.front().mission_source(),
                      [this](uint16_t total, uint16_t, const mavlink_mission_item_int_t& item) {
                          return _backend.Write_Mission_Cmd(total, item);
                      });
}

bool LoggerMessageWriter_WriteAllRallyPoints::process()
{
    return write_list("New rally", _backend.front().rally_source(),
                      [this](uint8_t total, uint8_t index, const LogRallyPoint& point) {
                          return _backend.Write_RallyPoint(total, index, point);
                      });
}

void LoggerMessageWriter_LogStart::reset()
{
    // Only flags are set, since process() may be using the positions on another thread; restart()
    // moves them back there.
    _restart_pending = true;
    _finished = false;
    _formats_done = false;
}

void LoggerMessageWriter_LogStart::restart()
{
    _stage = Stage::FORMATS;
    _next_row = 0;
    _parameter = QX_Param::first(&_token, &_parameter_type);
    _system_info.reset();
    _mission.reset();
    _rally.reset();
}

// Tests and clears _finished in one step. The system information and the other list stay DONE and
// pass at once, so only the chosen list is written again, followed by the vehicle messages.
bool LoggerMessageWriter_LogStart::repeat(LoggerMessageWriter_List& list)
{
    if (!_finished.exchange(false)) {
        return false;
    }
    _stage = Stage::INNER_WRITERS;
    list.reset();
    return true;
}

void LoggerMessageWriter_LogStart::process()
{
    if (_restart_pending.exchange(false)) {
        restart();
    }
    // Every other record is refused until the formats are out, so they take any time that is left.
    if (!has_spare_time(_stage == Stage::FORMATS ? 1 : MIN_SPARE_TIME_US)) {
        return;
    }
    while (_stage != Stage::DONE && write_stage()) {
        _stage = following(_stage);
        _next_row = 0;
        // FORMATS is the first stage to complete after a restart, so from here on the formats are
        // all out.
        _formats_done = true;
    }
    _finished = _stage == Stage::DONE;
}

bool LoggerMessageWriter_LogStart::write_rows(const auto& rows, auto write_row)
{
    // A refusal at row 40 leaves _next_row at 40 for the next call; process() zeroes it between
    // stages.
    for (; _next_row < std::size(rows); ++_next_row) {
        if (!(_backend.*write_row)(rows[_next_row])) {
            return false;
        }
    }
    return true;
}

bool LoggerMessageWriter_LogStart::write_stage()
{
    switch (_stage) {
    case Stage::FORMATS:
        return write_rows(_backend.front().structures(), &QX_Logger_Backend::Write_Format);
    case Stage::PARAMETERS:
        return write_parameters();
    case Stage::UNITS:
        return write_rows(LOG_UNITS, &QX_Logger_Backend::Write_Unit);
    case Stage::MULTIPLIERS:
        return write_rows(LOG_MULTIPLIERS, &QX_Logger_Backend::Write_Multiplier);
    case Stage::FORMAT_UNITS:
        return write_rows(_backend.front().structures(), &QX_Logger_Backend::Write_Format_Units);
    case Stage::INNER_WRITERS:
        // Each writer starts once the one before it is done; a finished one returns true at once
        // on later calls.
        return _system_info.process() && _mission.process() && _rally.process();
    case Stage::VEHICLE_MESSAGES:
        return write_vehicle_messages();
    case Stage::DONE:
        break;
    }
    return true;
}

bool LoggerMessageWriter_LogStart::write_parameters()
{
    // The step to the next parameter follows an accepted write, so a refused parameter is offered
    // again.
    for (; _parameter != nullptr; _parameter = QX_Param::next_scalar(&_token, &_parameter_type)) {
        if (!_backend.Write_Parameter(*_parameter, _token, _parameter_type)) {
            return false;
        }
    }
    return true;
}

bool LoggerMessageWriter_LogStart::write_vehicle_messages()
{
    const Functor<void> vehicle_writer = _backend.front().vehicle_message_writer();
    if (!vehicle_writer) {
        return true;
    }
    // The vehicle does not retry, so its records need room beforehand.
    if (_backend.bufferspace_available() < VEHICLE_MESSAGES_SPACE) {
        return false;
    }
    vehicle_writer();
    return true;
}
