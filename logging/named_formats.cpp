// The logger's formats made at run time.

#include "core/internal_error/internal_error.h"
#include "logging/backend.h"
#include "logging/logger.h"

#include <algorithm>

namespace {

constexpr uint8_t HIGHEST_MSG_TYPE = 254;

/// `copy` must be zero-filled; it stays terminated.
template <size_t SIZE>
void keep_text(char (&copy)[SIZE], const char* text)
{
    std::memcpy(copy, text, strnlen(text, SIZE - 1));
}

/// Without a text, every field is marked unknown.
void keep_field_ids(char (&copy)[LOG_MAX_FIELDS + 1], const char* ids, const char* format)
{
    if (ids != nullptr) {
        keep_text(copy, ids);
    } else {
        // Fits with its terminator, as add_format() has by then refused formats of more than
        // LOG_MAX_FIELDS characters.
        std::memset(copy, '?', std::strlen(format));
    }
}

bool starts_with_time(const char* labels)
{
    // The comma is part of the match, so a label such as TimeUSB does not count; sizeof less the
    // terminator compares seven characters.
    constexpr char TIME_LABEL[] = "TimeUS,";
    return std::strncmp(labels, TIME_LABEL, sizeof TIME_LABEL - 1) == 0;
}

} // namespace

int16_t QX_Logger::Write_calc_msg_len(const char* format)
{
    if (std::strlen(format) > LOG_MAX_FIELDS) {
        return -1;
    }
    return log_record_length(format);
}

QX_Logger::log_write_fmt* QX_Logger::msg_fmt_for_name(const char* name, const char* labels, const char* units,
                                                      const char* multipliers, const char* format, bool compare_text)
{
    // Held across the search and the addition, so that two threads cannot add the same name twice.
    // fill_log_write_logstructure() takes it again further down, so it must allow nesting on one
    // thread.
    WITH_SEMAPHORE(_formats_semaphore);
    for (log_write_fmt* node = _formats; node != nullptr; node = node->next) {
        // Comparing addresses avoids reading the text, but the same name at another address gets a
        // format of its own.
        if (compare_text ? std::strncmp(node->name, name, LOG_MAX_NAME_LENGTH) == 0 : node->name_address == name) {
            return node;
        }
    }
    log_write_fmt* node = add_format({name, labels, units, multipliers, format});
    if (node != nullptr && !compare_text) {
        node->name_address = name;
    }
    return node;
}

// Null when every type from 254 down to 1 is taken or the format has no valid length. Both are
// settled before the allocation, so such a failure leaves nothing behind. The caller holds
// _formats_semaphore.
QX_Logger::log_write_fmt* QX_Logger::add_format(const NamedLogFormat& named)
{
    uint8_t msg_type = HIGHEST_MSG_TYPE;
    while (msg_type > 0 && msg_type_in_use(msg_type)) {
        --msg_type;
    }
    const int16_t length = Write_calc_msg_len(named.format);
    log_write_fmt* node = msg_type > 0 && length > 0 ? new log_write_fmt : nullptr;
    if (node == nullptr) {
        return nullptr;
    }
    node->msg_type = msg_type;
    node->msg_len = static_cast<uint8_t>(length);
    keep_text(node->name, named.name);
    keep_text(node->format, named.format);
    keep_text(node->labels, named.labels);
    keep_field_ids(node->units, named.units, named.format);
    keep_field_ids(node->multipliers, named.multipliers, named.format);
    if (named.multipliers == nullptr && starts_with_time(named.labels)) {
        node->units[0] = 's';
        node->multipliers[0] = 'F';
    }
    node->next = std::exchange(_formats, node);
    return node;
}

bool QX_Logger::msg_type_in_use(uint8_t msg_type) const
{
    LogStructure row;
    return std::ranges::count(_structures, msg_type, &LogStructure::msg_type) > 0 ||
           fill_log_write_logstructure(row, msg_type);
}

bool QX_Logger::fill_log_write_logstructure(LogStructure& row, uint8_t msg_type) const
{
    WITH_SEMAPHORE(_formats_semaphore);
    for (const log_write_fmt* node = _formats; node != nullptr; node = node->next) {
        if (node->msg_type == msg_type) {
            row = {msg_type, node->msg_len, node->name, node->format, node->labels, node->units, node->multipliers};
            return true;
        }
    }
    return false;
}

bool QX_Logger::ensure_described(log_write_fmt& format, uint8_t backend_index)
{
    // One bit for each backend, so index 2 uses mask 4. It is set only after the backend accepted
    // the description, and a refusal is therefore tried again at the next write.
    const uint8_t bit = 1U << backend_index;
    if ((format.sent_mask & bit) != 0) {
        return true;
    }
    if (!_backends[backend_index]->Write_Emit_FMT(format.msg_type)) {
        return false;
    }
    format.sent_mask |= bit;
    return true;
}

bool QX_Logger::Safe_Write_Emit_FMT(log_write_fmt* format)
{
    bool all_described = true;
    for (uint8_t i = 0; i < _backend_count; ++i) {
        // The &= does not short-circuit: the other backends are still tried after one has refused.
        all_described &= ensure_described(*format, i);
    }
    return all_described;
}

void QX_Logger::WriteFormattedBlock(log_write_fmt& format, std::span<const uint8_t> record)
{
    for (uint8_t i = 0; i < _backend_count; ++i) {
        // A backend that has not taken the description gets no record either, since a log reader
        // could not decode it.
        if (ensure_described(format, i)) {
            _backends[i]->WritePrioritisedBlock(record, false);
        }
    }
}

void QX_Logger::write_named(const NamedLogFormat& named, std::span<const LogValue> values)
{
    if (!logging_present()) {
        return;
    }
    log_write_fmt* format = msg_fmt_for_name(named.name, named.labels, named.units, named.multipliers, named.format);
    if (format == nullptr) {
        QX_INTERNAL_ERROR(mapfailure);
        return;
    }
    for (uint8_t i = 0; i < _backend_count; ++i) {
        if (ensure_described(*format, i)) {
            _backends[i]->Write(format->msg_type, values);
        }
    }
}

void QX_Logger::backend_starting_new_log(const QX_Logger_Backend* backend)
{
    const auto index = std::ranges::find(_backends, backend) - _backends;
    WITH_SEMAPHORE(_formats_semaphore);
    // Clearing this backend's bit makes the next write of each format describe it again in the new
    // log. With index 1, a mask of 3 becomes 1, and backend 0 is not affected.
    for (log_write_fmt* node = _formats; node != nullptr; node = node->next) {
        node->sent_mask &= ~(1U << index);
    }
}
