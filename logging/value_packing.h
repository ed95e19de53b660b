#pragma once

#include "logging/log_records.h"

#include <array>
#include <cstdarg>

using LogRecordBuffer = std::array<uint8_t, LOG_MAX_RECORD_LENGTH>;

/// Builds a record, header included, in `buffer` and returns its bytes. Returns none when the format is bad or the
/// values do not fit it: another count, or a text or array where a number belongs or the reverse.
std::span<const uint8_t> pack_log_values(uint8_t msg_type, const char* format, std::span<const LogValue> values,
                                         LogRecordBuffer& buffer);

FormatRecord describe_format(const LogStructure& row);

/// MSG and PARM records with the time of now. Longer texts are cut.
MessageRecord make_message_record(const char* text);
MessageRecord format_message_record(const char* format, va_list arguments);
ParameterRecord make_parameter_record(const char* name, float value);
