/*
 * Keeps log records in memory as raw bytes and decodes them when a test asks. Both write methods
 * end in `write_record`; the readers that return entries put a format record before the matching
 * bytes and run the result through the log decoder. `_mutex` guards the records and the named
 * formats, and must allow its holder to lock it again, because `write_named` and the lookup by
 * name call other locking methods.
 */
#include "tests/support/captured_log.h"

#include "logging/common_structures.h"
#include "logging/value_packing.h"

#include <stdexcept>

bool CapturedLog::write_record(std::span<const uint8_t> record, LogPriority priority)
{
    const std::lock_guard lock(_mutex);
    // An unwanted replay record is dropped but reported as written, even when the log is full. Any
    // other record is refused with false when full.
    if (priority == LogPriority::REPLAY && !replay) {
        return true;
    }
    if (!full) {
        _written.push_back({{record.begin(), record.end()}, priority});
    }
    return !full;
}

void CapturedLog::write_named(const NamedLogFormat& format, std::span<const LogValue> values)
{
    const std::lock_guard lock(_mutex);
    size_t index = 0;
    while (index < _named.size() && std::strcmp(_named[index].name, format.name) != 0) {
        ++index;
    }
    // Named formats count down from 254 in order of first use: the first name gets 254, the second
    // 253, and a repeated name finds its old id.
    const auto id = static_cast<uint8_t>(254 - index);
    LogRecordBuffer buffer;
    const auto record = pack_log_values(id, format.format, values, buffer);
    // Thrown before the name is added, so a failed first write uses up no id.
    if (record.empty()) {
        throw std::invalid_argument(std::string("the values do not fit the format of ") + format.name);
    }
    if (index == _named.size()) {
        _named.push_back({id, static_cast<uint8_t>(record.size()), format.name, format.format, format.labels});
    }
    write_record(record, LogPriority::NORMAL);
}

std::vector<LogEntry> CapturedLog::all(const LogStructure& row) const
{
    const std::lock_guard lock(_mutex);
    const LogFrame format(describe_format(row));
    std::vector<uint8_t> bytes(format.bytes().begin(), format.bytes().end());
    for (const Written& record : _written) {
        if (record.id() == row.msg_type) {
            bytes.insert(bytes.end(), record.bytes.begin(), record.bytes.end());
        }
    }
    const DecodedLog log(bytes);
    if (!log.error().empty() || log.trailing_bytes() != 0) {
        throw std::invalid_argument(std::string(row.name) + " does not decode: " + log.error());
    }
    // The first entry is the format record put in above, so it is skipped. Without matching
    // records the list is empty.
    return {log.entries().begin() + 1, log.entries().end()};
}

// Looks among the named formats first, then in the logger's own table. An unknown name gives an
// empty list, just like a known one without records.
std::vector<LogEntry> CapturedLog::all(const std::string& name) const
{
    const std::lock_guard lock(_mutex);
    for (const auto rows : {std::span<const LogStructure>(_named), std::span<const LogStructure>(LOGGER_STRUCTURES)}) {
        for (const LogStructure& row : rows) {
            if (name == row.name) {
                return all(row);
            }
        }
    }
    return {};
}

std::vector<uint8_t> CapturedLog::ids() const
{
    const std::lock_guard lock(_mutex);
    std::vector<uint8_t> list;
    for (const Written& record : _written) {
        list.push_back(record.id());
    }
    return list;
}

size_t CapturedLog::count(uint8_t msg_type) const
{
    // No lock is needed here, as `ids` returns a copy made under its own.
    size_t found = 0;
    for (const uint8_t id : ids()) {
        found += id == msg_type;
    }
    return found;
}

LogPriority CapturedLog::last_priority(uint8_t msg_type) const
{
    const std::lock_guard lock(_mutex);
    // Searches from the newest record back, and throws if the id was never stored.
    for (auto record = _written.rbegin(); record != _written.rend(); ++record) {
        if (record->id() == msg_type) {
            return record->priority;
        }
    }
    throw std::out_of_range("no record with id " + std::to_string(msg_type));
}

std::vector<LogEvent> CapturedLog::events() const
{
    std::vector<LogEvent> list;
    for (const LogEntry& entry : all("EV")) {
        list.push_back(static_cast<LogEvent>(entry["Id"]));
    }
    return list;
}

bool CapturedLog::has_error(LogErrorSubsystem subsystem, LogErrorCode code) const
{
    for (const LogEntry& entry : all("ERR")) {
        // Both values must match within one entry; a subsystem and a code from different errors do
        // not count.
        if (entry["Subsys"] == static_cast<int>(subsystem) && entry["ECode"] == static_cast<int>(code)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> CapturedLog::messages() const
{
    std::vector<std::string> texts;
    for (const LogEntry& entry : all("MSG")) {
        texts.push_back(entry.text("Message"));
    }
    return texts;
}

void CapturedLog::clear()
{
    const std::lock_guard lock(_mutex);
    // The named formats stay, so a name keeps its id after clearing.
    _written.clear();
}
