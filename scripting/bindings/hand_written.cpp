/*
 * Gives scripts log records, I2C devices, clocks and mission messages through hand-written Lua
 * functions. A log write keeps a fixed order: check_description settles the number of fields,
 * find_message_type obtains the logger's type for them, and check_log_value reads each value by
 * its format letter before the record is packed and written. Values are located from the height of
 * the stack, so nothing may be pushed before they are read.
 */
#include "scripting/bindings/hand_written.h"

#include "logging/logger.h"
#include "logging/value_packing.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/system.h"
#include "scripting/bindings/conversion.h"
#include "scripting/scripting.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bindings {
namespace {

constexpr char TIME_LABEL[] = "TimeUS,";
constexpr size_t LABELS_LIMIT = 58;
constexpr size_t FORMAT_LIMIT = 15;

/// The positions of the arguments of `logger.write`. The values follow the format, or the multipliers.
enum LogArgument : int { NAME = 1, LABELS, FORMAT, UNITS, MULTIPLIERS };

/// A script's description of its record, with the time in front of its own fields.
struct RecordDescription {
    const char* name = nullptr;
    char labels[LOG_MAX_LABELS_LENGTH + 1] = {};
    char format[LOG_MAX_FIELDS + 1] = {};
    char units[LOG_MAX_FIELDS + 1] = {};
    char multipliers[LOG_MAX_FIELDS + 1] = {};
    bool has_units = false;
    int field_count = 0; ///< without the time
};

// Both limits are exclusive. With the time in front, the longest labels come to 7 + 57 = 64
// characters and the longest format to 1 + 14 = 15 letters. They must fit the arrays above,
// because join checks nothing.
static_assert(sizeof TIME_LABEL - 1 + LABELS_LIMIT - 1 <= LOG_MAX_LABELS_LENGTH && FORMAT_LIMIT <= LOG_MAX_FIELDS);

void require(lua_State* L, bool condition, const char* problem)
{
    if (!condition) {
        luaL_error(L, "%s", problem);
    }
}

/// The lengths have been checked.
void join(char* whole, const char* first, const char* second)
{
    std::strcat(std::strcpy(whole, first), second);
}

// Needs field_count, already known to be at most 14, since the equal lengths are what make the
// joins fit. The letters put in front describe the time: units "mm" for two fields become "smm".
void check_units(lua_State* L, RecordDescription& record)
{
    const char* const units = check_string(L, UNITS);
    const char* const multipliers = check_string(L, MULTIPLIERS);
    require(L, std::strlen(units) == size_t(record.field_count), "units must be same length as format");
    require(L, std::strlen(multipliers) == size_t(record.field_count), "multipliers must be same length as format");
    join(record.units, "s", units);
    join(record.multipliers, "F", multipliers);
}

RecordDescription check_description(lua_State* L)
{
    // At least one value must follow the format, so three arguments are already too few.
    if (lua_gettop(L) <= FORMAT) {
        call_error(L, "too few arguments");
    }
    RecordDescription record{.name = check_string(L, NAME)};
    const char* const labels = check_string(L, LABELS);
    const char* const format = check_string(L, FORMAT);
    require(L, std::strlen(record.name) <= LOG_MAX_NAME_LENGTH, "Name must be 4 or less chars long");
    require(L, std::strlen(labels) < LABELS_LIMIT, "labels must be less than 58 chars long");
    require(L, std::strlen(format) < FORMAT_LIMIT, "format must be less than 15 chars long");

    // There is one field more than there are commas: "Roll,Pitch" has two, and an empty text still
    // counts as one.
    record.field_count = 1 + int(std::count(labels, labels + std::strlen(labels), ','));
    if (std::strlen(format) != size_t(record.field_count)) {
        call_error(L, "label does not match format");
    }
    // The count alone tells the two layouts apart: two fields make 3 + 2 = 5 arguments without
    // units and multipliers, and 5 + 2 = 7 with them.
    record.has_units = lua_gettop(L) == MULTIPLIERS + record.field_count;
    if (record.has_units) {
        check_units(L, record);
    } else if (lua_gettop(L) != FORMAT + record.field_count) {
        call_error(L, "format does not match No. of arguments");
    }
    join(record.labels, TIME_LABEL, labels);
    join(record.format, "Q", format);
    return record;
}

/// A reader that goes by names would take the script's records for the vehicle's own.
bool names_a_vehicle_record(const QX_Logger& logger, const char* name)
{
    return std::ranges::any_of(logger.structures(), [name](const LogStructure& row) {
        return std::strncmp(row.name, name, LOG_MAX_NAME_LENGTH) == 0;
    });
}

QX_Logger::log_write_fmt& find_message_type(lua_State* L, QX_Logger& logger, const RecordDescription& record)
{
    // The whole zero-filled array is searched, so the zeros after the last letter must be let
    // through.
    if (std::ranges::any_of(record.format, [](char letter) {
            return letter != 0 && log_field(letter).kind == LogField::Kind::UNKNOWN;
        })) {
        call_error(L, "unknown format");
    }
    if (names_a_vehicle_record(logger, record.name)) {
        call_error(L, "could not map message type");
    }
    auto* const type = logger.msg_fmt_for_name(record.name, record.labels, record.has_units ? record.units : nullptr,
                                               record.has_units ? record.multipliers : nullptr, record.format, true);
    // Records carry no length, so one that differs from its type's description would make the rest of the log
    // unreadable.
    if (type == nullptr || std::strcmp(type->format, record.format) != 0) {
        call_error(L, "could not map message type");
    }
    return *type;
}

// The letter picks the C++ type, and with it the range: 'B' takes 0 to 255, 'i' any signed 32-bit
// integer. The default case catches letters that the logger knows but a script cannot supply, such
// as 'Q', which passes find_message_type because the time uses it.
LogValue check_log_value(lua_State* L, int position, char letter)
{
    switch (letter) {
    case 'B':
    case 'M':
        return check<uint8_t>(L, position);
    case 'E':
    case 'I':
        return check<uint32_t>(L, position);
    case 'L':
    case 'e':
    case 'i':
        return check<int32_t>(L, position);
    case 'f':
        // Infinities are let through, NaN is not. A value that is no number has raised its error
        // inside check_number.
        if (std::isnan(check_number(L, position))) {
            argument_error(L, position, OUT_OF_RANGE);
        }
        return double{lua_tonumber(L, position)};
    case 'n':
    case 'N':
    case 'Z':
        // A text of exactly `count` characters still passes. check_string has already turned a
        // number into text in its slot, so the lua_tostring below returns that same text.
        if (std::strlen(check_string(L, position)) > log_field(letter).count) {
            luaL_error(L, "arg %d too long for %c format", position, letter);
        }
        return lua_tostring(L, position);
    default:
        return luaL_error(L, "%c unsupported format", letter);
    }
}

int QX_Logger_Write(lua_State* L)
{
    QX_Logger* const logger = QX::logger();
    if (logger == nullptr) {
        not_supported_error(L, "logger");
    }
    const RecordDescription record = check_description(L);
    QX_Logger::log_write_fmt& type = find_message_type(L, *logger, record);

    // Index 0 is the time, matching the 'Q' in front of the format, so the script's fields start
    // at 1 and share their index with their letters.
    std::array<LogValue, LOG_MAX_FIELDS> values{QX_HAL::micros64()};
    // The values end the argument list in both layouts. With two fields, 5 - 2 or 7 - 2 puts the
    // first value at position 4 or 6.
    const int before_values = lua_gettop(L) - record.field_count;
    for (int field = 1; field <= record.field_count; field++) {
        values[field] = check_log_value(L, before_values + field, record.format[field]);
    }
    LogRecordBuffer buffer;
    // Reached only when every value has been accepted, so a bad one leaves no partial record. The
    // span takes one value more than field_count, for the time.
    logger->WriteFormattedBlock(
        type, pack_log_values(type.msg_type, record.format, std::span(values).first(record.field_count + 1), buffer));
    return 0;
}

int lua_get_i2c_device(lua_State* L)
{
    constexpr uint32_t DEFAULT_CLOCK_HZ = 400'000;

    const int count = lua_gettop(L);
    if (count < 2 || count > 4) {
        call_error(L, count < 2 ? "require i2c bus and address" : "too many arguments");
    }
    const auto bus = check<uint8_t>(L, 1, {0, 4}, "bus out of range");
    const auto address = check<uint8_t>(L, 2, {0, 127}, "address out of range");
    const uint32_t clock_hz = count >= 3 ? check<uint32_t>(L, 3) : DEFAULT_CLOCK_HZ;
    // A missing fourth argument reads as false, since lua_toboolean gives that for an empty
    // position.
    const bool use_smbus = check<bool>(L, 4);
    // Not handed out at all, though the bus opens: the chip that makes the thrusters' pulses is its driver's alone.
    refuse_output_chip(L, bus, address, 2);

    QX_Scripting& scripting = *QX::scripting();
    if (scripting.num_i2c_devices() == QX_Scripting::MAX_I2C_DEVICES) {
        argument_error(L, 1, "no i2c devices available");
    }
    QX_HAL::I2CDevice* const device = scripting.open_i2c_device(bus, address, clock_hz, use_smbus);
    // Without this test, push would return no values for a null pointer and the script would see
    // nil with no reason given.
    if (device == nullptr) {
        argument_error(L, 1, "i2c device nullptr");
    }
    return push(L, device);
}

void check_no_arguments(lua_State* L, const char* function)
{
    if (lua_gettop(L) != 0) {
        luaL_error(L, "%s expected %d arguments got %d", function, 0, lua_gettop(L));
    }
}

int lua_millis(lua_State* L)
{
    check_no_arguments(L, "millis");
    return push(L, QX_HAL::millis());
}

int lua_micros(lua_State* L)
{
    check_no_arguments(L, "micros");
    return push(L, QX_HAL::micros());
}

int lua_mission_receive(lua_State* L)
{
    check_no_arguments(L, "mission_receive");
    QX_Scripting::MissionMessage message;
    // With no message to hand over, the script gets no values at all.
    if (!QX::scripting()->receive_mission_message(message)) {
        return 0;
    }
    push(L, message.time_ms);
    push(L, message.p1);
    for (const float value : message.values) {
        push(L, value);
    }
    // The stack began empty, so its height is the number of results, whatever the size of
    // `values`.
    return lua_gettop(L);
}

// Expects the target table on top and leaves it there. The first setfield pops the function and
// the second pops the new table, so -2 is each time the table being filled.
void add_table_of_one(lua_State* L, const char* table, const char* name, lua_CFunction function)
{
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, function);
    lua_setfield(L, -2, name);
    lua_setfield(L, -2, table);
}

} // namespace

void refuse_output_chip(lua_State* L, uint8_t bus, uint8_t address, int address_position)
{
    if (QX_HAL::reaches_output_chip(bus, address)) {
        argument_error(L, address_position, "address reaches the output chip");
    }
}

void load_lua_bindings(lua_State* L)
{
    // The empty last entry ends the list for luaL_setfuncs.
    constexpr luaL_Reg FUNCTIONS[] = {
        {"millis", lua_millis}, {"micros", lua_micros}, {"mission_receive", lua_mission_receive}, {}};

    add_table_of_one(L, "logger", "write", QX_Logger_Write);
    add_table_of_one(L, "i2c", "get_device", lua_get_i2c_device);
    luaL_setfuncs(L, FUNCTIONS, 0);
}

} // namespace bindings
