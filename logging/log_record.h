#pragma once

/// All that a library needs to write to the flight log. It declares its records in its own log_records.h:
///
///     struct [[gnu::packed]] RallyRecord {
///         static constexpr LogStructure STRUCTURE{
///             LOG_RALY_MSG, 23, "RALY", "QBBLLh", "TimeUS,Tot,Seq,Lat,Lng,Alt", "s--DUm", "F--GG0"};
///         uint64_t time_us;
///         uint8_t total, sequence;
///         int32_t latitude, longitude;
///         int16_t altitude_m;
///     };
///
/// and writes one with `log_write(RallyRecord{.time_us = QX_HAL::micros64(), .total = 3, ...})`. The structure holds
/// the fields alone; the stated length counts the three header bytes too. Members are numbers, bools, enumerations or
/// arrays (no Vector3f, no bit-fields). Length, member types, labels, units and multipliers are checked against the
/// format wherever the record is written or listed.
///
/// The functions here may be called from any thread, and do nothing (or answer false) when there is no logger.

#include "logging/log_ids.h"
#include "logging/log_structure.h"

#include <cstring>
#include <span>

/// The record's row for the vehicle's table.
template <typename Record>
constexpr LogStructure log_structure_of()
{
    static_assert(log_check::verify<Record>());
    return Record::STRUCTURE;
}

/// The row of a record that has another's layout under its own id and name.
template <typename Record>
constexpr LogStructure log_structure_of(LogMessages id, const char* name)
{
    LogStructure row = log_structure_of<Record>();
    row.msg_type = id;
    row.name = name;
    return row;
}

/// A record behind its header, as it goes into the log.
template <typename Record>
struct [[gnu::packed]] LogFrame {
    static_assert(log_check::verify<Record>());

    explicit LogFrame(const Record& record, uint8_t msg_type = Record::STRUCTURE.msg_type)
        : header{LOG_HEAD_BYTE1, LOG_HEAD_BYTE2, msg_type}, fields(record)
    {
    }

    std::span<const uint8_t> bytes() const { return {reinterpret_cast<const uint8_t*>(this), sizeof(*this)}; }

    uint8_t header[LOG_HEADER_LENGTH];
    Record fields;
};

/// Fills a character field: the text up to the field's width, then zeros. A full field has no terminator.
template <size_t WIDTH>
void log_copy_text(char (&field)[WIDTH], const char* text)
{
    std::memset(field, 0, WIDTH);
    std::memcpy(field, text, strnlen(text, WIDTH));
}

/// One value of a record whose format is given at run time. A number is converted to what its letter says.
struct LogValue {
    enum class Kind : uint8_t { INTEGER, REAL, TEXT, ARRAY };

    LogValue() = default;
    template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T> LogValue(T value) : integer(static_cast<int64_t>(value)) {}
    LogValue(double value) : kind(Kind::REAL), real(value) {}
    LogValue(const char* value) : kind(Kind::TEXT), text(value) {}
    LogValue(const int16_t* thirty_two_values) : kind(Kind::ARRAY), array(thirty_two_values) {}

    Kind kind = Kind::INTEGER;
    union {
        int64_t integer = 0;
        double real;
        const char* text;
        const int16_t* array;
    };
};

/// A format that is not in the vehicle's table: the log describes it where it is first used. The texts must last as
/// long as the process, and the address of the name identifies the format. Units and multipliers may be null.
struct NamedLogFormat {
    const char* name = nullptr;
    const char* labels = nullptr;
    const char* units = nullptr;
    const char* multipliers = nullptr;
    const char* format = nullptr;
};

enum class LogPriority : uint8_t {
    NORMAL,
    CRITICAL, ///< may use the buffer's reserve, and is still written after disarming
    REPLAY,   ///< critical, and written only with LOG_REPLAY
};

/// What the functions below reach: the logger, or a test's recorder. Keeps the writers from depending on the logger.
class LogSink {
public:
    virtual bool write_record(std::span<const uint8_t> record, LogPriority priority) = 0;
    virtual void write_named(const NamedLogFormat& format, std::span<const LogValue> values) = 0;
    virtual bool should_log(uint32_t mask) const = 0;
    virtual bool logging_started() const = 0;
    virtual bool allow_start_ekf() const = 0;

    /// Null removes the sink. Only while no other thread is writing.
    static void install(LogSink* sink);

protected:
    ~LogSink() = default;
};

/// True when a bit of the mask is set in LOG_BITMASK and logging is due now.
bool should_log(uint32_t mask);

/// True while a log is open.
bool logging_started();

/// False while a replay log still lacks its opening records, which must come before the estimators' first frame.
/// True without a logger.
bool log_allows_ekf_start();

/// Writes a record that already has its header. Returns whether the first backend took it; for REPLAY, whether no
/// backend refused it.
bool log_write_block(std::span<const uint8_t> record, LogPriority priority = LogPriority::NORMAL);

/// Returns whether the first backend took the record. `msg_type` is for records that share a layout.
template <typename Record>
bool log_write(const Record& record, uint8_t msg_type = Record::STRUCTURE.msg_type)
{
    return log_write_block(LogFrame(record, msg_type).bytes());
}

template <typename Record>
bool log_write_critical(const Record& record)
{
    return log_write_block(LogFrame(record).bytes(), LogPriority::CRITICAL);
}

/// False only when replay logging is on and a backend refused the record.
template <typename Record>
bool log_write_replay(const Record& record, uint8_t msg_type = Record::STRUCTURE.msg_type)
{
    return log_write_block(LogFrame(record, msg_type).bytes(), LogPriority::REPLAY);
}

void log_write_values(const NamedLogFormat& format, std::span<const LogValue> values);

/// Writes a record that has no row in the table:
/// `log_write_named({.name = "TSYN", .labels = "TimeUS,RTT", .format = "QQ"}, now_us, round_trip_us)`.
template <typename... Values>
void log_write_named(const NamedLogFormat& format, Values... values)
{
    const LogValue list[] = {values...};
    log_write_values(format, list);
}

/// EV, ERR, MSG (at most 64 characters) and PARM records, all critical.
void log_event(LogEvent event);
void log_error(LogErrorSubsystem subsystem, LogErrorCode code);
[[gnu::format(printf, 1, 2)]] void log_message(const char* format, ...);
void log_parameter(const char* name, float value);

/// The state of a PID controller after its latest step.
struct PID_Info {
    float target = 0;
    float actual = 0;
    float error = 0;
    float P = 0;
    float I = 0;
    float D = 0;
    float FF = 0;
    float Dmod = 0; ///< the factor by which the slew limiter scales the gains
    float slew_rate = 0;
    bool limit = false;
};

/// `msg_type` is one of LOG_PIDR_MSG to LOG_PIDE_MSG.
void log_pid(uint8_t msg_type, const PID_Info& info);

/// One axis of the position controller, in cm, cm/s and cm/s/s.
struct PositionAxisInfo {
    float target_pos = 0;
    float pos = 0;
    float desired_vel = 0;
    float target_vel = 0;
    float vel = 0;
    float desired_accel = 0;
    float target_accel = 0;
    float accel = 0;
};

/// `msg_type` is LOG_PSCN_MSG, LOG_PSCE_MSG or LOG_PSCD_MSG. The record is in metres.
void log_position_axis(uint8_t msg_type, const PositionAxisInfo& axis);
