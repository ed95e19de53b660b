/*
 * Decides whether a log record may be stored now, and builds the records that a backend writes
 * itself. The writers here end in WritePrioritisedBlock(), which asks record_is_wanted() and
 * WritesOK() before the subclass stores the bytes. A new log begins with
 * start_new_log_reset_variables(); periodic_tasks() then pushes the opening description out
 * through _writer, and until that has finished, records from other threads are refused. Disarming
 * only marks a log for closing, which happens later in periodic_1Hz() or PrepForArming().
 */
#include "logging/backend.h"

#include "core/internal_error/internal_error.h"
#include "logging/value_packing.h"
#include "mavlink/messages/mission_item_int.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

QX_Logger_Backend::QX_Logger_Backend(QX_Logger& front) : _front(front) {}

bool QX_Logger_Backend::WritePrioritisedBlock(std::span<const uint8_t> record, bool is_critical)
{
    return record_is_wanted(is_critical) && WritesOK() && _WritePrioritisedBlock(record, is_critical);
}

// Not a pure test: a record that gets this far while armed sets _have_logged_armed, and nothing
// here clears it. With file_disarm_rotate at 0, a critical record is then still accepted after
// disarming, while an ordinary one needs log_while_disarmed().
bool QX_Logger_Backend::record_is_wanted(bool is_critical)
{
    if (!_front.writes_enabled() || !_initialised) {
        return false;
    }
    if (!_writer.finished() && !hal.scheduler->in_main_thread()) {
        return false;
    }
    if (_front.download_suspends_logging()) {
        return false;
    }
    // A log that stays open between dives keeps the mode changes and messages that explain the next one.
    if (is_critical && _have_logged_armed && _front.params().file_disarm_rotate == 0) {
        return true;
    }
    if (_front.vehicle_is_armed()) {
        _have_logged_armed = true;
        return true;
    }
    return _front.log_while_disarmed();
}

bool QX_Logger_Backend::writing_startup_messages() const
{
    // The thread is tested first, so _writer_running, a plain bool, is read only on the main
    // thread, which also sets it.
    return hal.scheduler->in_main_thread() && _writer_running;
}

bool QX_Logger_Backend::WriteBlockCheckStartupMessages()
{
    if (_writer.formats_done() || writing_startup_messages()) {
        return true;
    }
    if (hal.scheduler->in_main_thread()) {
        // If the subclass calls this method for the records that the push writes,
        // writing_startup_messages() is true for them, which stops a recursion. The record that
        // set off the push is refused even if the push completes the formats.
        push_log_blocks();
    }
    return false;
}

void QX_Logger_Backend::WriteMoreStartupMessages()
{
    // A log is reset before it opens, so a writer that waits for an open log never continues the previous one.
    if (!WritesOK() || _writer.finished()) {
        return;
    }
    _writer_running = true;
    _writer.process();
    _writer_running = false;
}

void QX_Logger_Backend::start_new_log_reset_variables()
{
    _dropped = 0;
    _writer.reset();
    _front.backend_starting_new_log(this);
}

void QX_Logger_Backend::periodic_tasks()
{
    const uint32_t now_ms = QX_HAL::millis();
    // Intervals count from the last run, so a late call shifts the schedule instead of causing a
    // burst to catch up. Unsigned subtraction carries them over a wrap of the clock.
    if (now_ms - _last_1hz_ms > 1000) {
        periodic_1Hz();
        _last_1hz_ms = now_ms;
    }
    if (now_ms - _last_10hz_ms > 100) {
        periodic_10Hz();
        _last_10hz_ms = now_ms;
    }
    push_log_blocks();
}

void QX_Logger_Backend::periodic_1Hz()
{
    // While records are also wanted when disarmed, the log stays open here and the rotation waits
    // for PrepForArming().
    if (_rotate_pending && !logging_enabled()) {
        _rotate_pending = false;
        stop_logging();
    }
    write(take_write_stats(), false);
}

void QX_Logger_Backend::write_stats_gather(uint32_t bytes, uint32_t space_after)
{
    ++_stats.blocks;
    _stats.bytes += bytes;
    _stats.space_sum += space_after;
    // min_space starts at UINT32_MAX, so the first block sets it. After free spaces of 4000, 3000
    // and 2000, the record shows a minimum of 2000, a maximum of 4000 and a mean of 3000.
    if (space_after < _stats.min_space) {
        _stats.min_space = space_after;
    }
    if (space_after > _stats.max_space) {
        _stats.max_space = space_after;
    }
}

WriteStatsRecord QX_Logger_Backend::take_write_stats()
{
    // Copying and clearing under one lock loses no block that another thread adds. The lock is
    // released on return, before periodic_1Hz() writes the record. _dropped is not cleared, since
    // it counts over the whole log.
    WITH_SEMAPHORE(_write_semaphore);
    const WriteStats stats = std::exchange(_stats, {});
    return {
        .time_us = QX_HAL::micros64(),
        .dropped = _dropped,
        .blocks = stats.blocks,
        .bytes = stats.bytes,
        .min_space = stats.min_space,
        .max_space = stats.max_space,
        .mean_space = stats.blocks == 0 ? 0 : static_cast<uint32_t>(stats.space_sum / stats.blocks),
    };
}

bool QX_Logger_Backend::logging_enabled() const
{
    return hal.util->get_soft_armed() || _front.log_while_disarmed();
}

void QX_Logger_Backend::vehicle_was_disarmed()
{
    if (_front.params().file_disarm_rotate != 0) {
        _rotate_pending = true;
    }
}

void QX_Logger_Backend::PrepForArming()
{
    if (std::exchange(_rotate_pending, false)) {
        stop_logging();
    }
    if (!logging_started()) {
        PrepForArming_start_logging();
    }
}

bool QX_Logger_Backend::Write(uint8_t msg_type, std::span<const LogValue> values)
{
    LogStructure row;
    LogRecordBuffer buffer;
    std::span<const uint8_t> record;
    if (_front.fill_log_write_logstructure(row, msg_type)) {
        record = pack_log_values(msg_type, row.format, values, buffer);
    }
    if (record.empty()) {
        QX_INTERNAL_ERROR(write_mssfmt);
        return false;
    }
    return bufferspace_available() >= record.size() && WritePrioritisedBlock(record, false);
}

bool QX_Logger_Backend::Write_Emit_FMT(uint8_t msg_type)
{
    LogStructure row;
    if (!_front.fill_log_write_logstructure(row, msg_type)) {
        QX_INTERNAL_ERROR(miss_struct);
        return false;
    }
    // The units follow only once the format is stored. A retry after a false result writes the
    // format again.
    return Write_Format(row) && Write_Format_Units(row);
}

bool QX_Logger_Backend::Write_Format(const LogStructure& row)
{
    return write(describe_format(row), true);
}

bool QX_Logger_Backend::Write_Format_Units(const LogStructure& row)
{
    FormatUnitsRecord record{.time_us = QX_HAL::micros64(), .type = row.msg_type};
    log_copy_text(record.units, row.units);
    log_copy_text(record.multipliers, row.multipliers);
    return write(record, true);
}

bool QX_Logger_Backend::Write_Unit(const UnitStructure& unit)
{
    UnitRecord record{.time_us = QX_HAL::micros64(), .id = static_cast<int8_t>(unit.id)};
    log_copy_text(record.label, unit.unit);
    return write(record, true);
}

bool QX_Logger_Backend::Write_Multiplier(const MultiplierStructure& multiplier)
{
    return write(MultiplierRecord{QX_HAL::micros64(), static_cast<int8_t>(multiplier.id), multiplier.multiplier}, true);
}

bool QX_Logger_Backend::Write_Parameter(const QX_Param& parameter, const QX_Param::ParamToken& token, qx_var_type type)
{
    char name[QX_Param::MAX_NAME_LENGTH + 1] = {};
    parameter.copy_name_token(token, name, sizeof name, true);
    // Every parameter type is logged through a float, so an integer beyond 16777216 may be
    // rounded.
    return write(make_parameter_record(name, parameter.cast_to_float(type)), true);
}

bool QX_Logger_Backend::Write_Message(const char* text)
{
    return write(make_message_record(text), true);
}

bool QX_Logger_Backend::Write_MessageF(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const MessageRecord record = format_message_record(format, arguments);
    va_end(arguments);
    return write(record, true);
}

bool QX_Logger_Backend::Write_Mission_Cmd(uint16_t total, const mavlink_mission_item_int_t& item)
{
    // The x and y fields stay the scaled integers of MISSION_ITEM_INT: in a global frame,
    // 473977420 means 47.397742 degrees.
    const MissionCommandRecord record{
        .time_us = QX_HAL::micros64(),
        .total = total,
        .index = item.seq,
        .command = item.command,
        .param1 = item.param1,
        .param2 = item.param2,
        .param3 = item.param3,
        .param4 = item.param4,
        .latitude = item.x,
        .longitude = item.y,
        .altitude_m = item.z,
        .frame = item.frame,
    };
    return write(record, false);
}

bool QX_Logger_Backend::Write_RallyPoint(uint8_t total, uint8_t sequence, const LogRallyPoint& point)
{
    return write(RallyRecord{QX_HAL::micros64(), total, sequence, point.latitude, point.longitude, point.altitude_m},
                 false);
}
