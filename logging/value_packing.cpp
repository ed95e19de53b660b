/*
 * Turns a format text and a list of tagged values into the bytes of one record, and fills the
 * fixed records for formats, messages and parameters. pack_log_values() writes the header, then
 * walks letters and values in step; pack_value() settles texts and arrays and leaves single
 * numbers to pack_number(). The first misfit ends the walk with an empty result, though the buffer
 * may already hold part of a record.
 */
#include "logging/value_packing.h"

#include "core/bytes/byte_writer.h"
#include "core/math/scalar.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

namespace {

bool pack_number(ByteWriter& out, LogField field, const LogValue& value)
{
    const bool is_real = value.kind == LogValue::Kind::REAL;
    if (!is_real && value.kind != LogValue::Kind::INTEGER) {
        return false;
    }
    if (field.kind != LogField::Kind::REAL) {
        // A real is saturated first because casting one beyond the int64_t range is undefined.
        // Negative numbers survive the unsigned cast as two's complement: the low two bytes of
        // -300 are D4 FE.
        out.unsigned_le(static_cast<uint64_t>(is_real ? saturate_cast<int64_t>(value.real) : value.integer),
                        field.size);
        return true;
    }
    const double real = is_real ? value.real : static_cast<double>(value.integer);
    if (field.size == sizeof(float)) {
        out.f32_le(static_cast<float>(real));
    } else {
        out.f64_le(real);
    }
    return true;
}

bool pack_value(ByteWriter& out, LogField field, const LogValue& value)
{
    if (field.count == 1) {
        return field.kind != LogField::Kind::UNKNOWN && pack_number(out, field, value);
    }
    if (field.kind == LogField::Kind::TEXT && value.kind == LogValue::Kind::TEXT) {
        out.text(value.text, field.count);
        return true;
    }
    if (field.kind == LogField::Kind::SIGNED && value.kind == LogValue::Kind::ARRAY) {
        // The array comes without a length, so the caller must supply at least `field.count`
        // elements.
        for (const int16_t element : std::span(value.array, field.count)) {
            out.i16_le(element);
        }
        return true;
    }
    return false;
}

} // namespace

std::span<const uint8_t> pack_log_values(uint8_t msg_type, const char* format, std::span<const LogValue> values,
                                         LogRecordBuffer& buffer)
{
    // Equal counts keep the `*format++` below from running past the terminator. With format "BH",
    // the values 1 and 300 give the three header bytes, then 01 2C 01.
    if (std::strlen(format) != values.size()) {
        return {};
    }
    ByteWriter out(buffer);
    out.u8(LOG_HEAD_BYTE1);
    out.u8(LOG_HEAD_BYTE2);
    out.u8(msg_type);
    for (const LogValue& value : values) {
        if (!pack_value(out, log_field(*format++), value) || !out.ok()) {
            return {};
        }
    }
    return out.written();
}

FormatRecord describe_format(const LogStructure& row)
{
    FormatRecord record{.type = row.msg_type, .length = row.msg_len};
    log_copy_text(record.name, row.name);
    log_copy_text(record.format, row.format);
    log_copy_text(record.labels, row.labels);
    return record;
}

MessageRecord make_message_record(const char* text)
{
    MessageRecord record{.time_us = QX_HAL::micros64()};
    log_copy_text(record.text, text);
    return record;
}

MessageRecord format_message_record(const char* format, va_list arguments)
{
    // vsnprintf() spends the last byte on a terminator, so the extra one lets a text fill the
    // whole field.
    char text[sizeof(MessageRecord::text) + 1];
    QX_HAL::Util::vsnprintf(text, sizeof text, format, arguments);
    return make_message_record(text);
}

ParameterRecord make_parameter_record(const char* name, float value)
{
    ParameterRecord record{.time_us = QX_HAL::micros64(), .value = value};
    log_copy_text(record.name, name);
    return record;
}
