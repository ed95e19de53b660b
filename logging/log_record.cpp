/*
 * Routes the free logging functions to the one installed LogSink. The event, error, message,
 * parameter, PID and position helpers build a packed record, which log_write or log_write_critical
 * puts behind its header and hands to log_write_block; values with a run-time format go through
 * log_write_values. Without a sink the helpers still build their record, and it is then dropped.
 */
#include "logging/log_record.h"

#include "logging/log_records.h"
#include "logging/value_packing.h"
#include "platform/hal/system.h"

namespace {

LogSink* current_sink = nullptr; // set before any thread starts

} // namespace

void LogSink::install(LogSink* sink)
{
    current_sink = sink;
}

bool should_log(uint32_t mask)
{
    return current_sink != nullptr && current_sink->should_log(mask);
}

bool logging_started()
{
    return current_sink != nullptr && current_sink->logging_started();
}

bool log_allows_ekf_start()
{
    // With no sink there are no opening records to wait for, so the estimators must not be held
    // back.
    return current_sink == nullptr || current_sink->allow_start_ekf();
}

bool log_write_block(std::span<const uint8_t> record, LogPriority priority)
{
    // For REPLAY the result means "not refused", which holds with no sink; for the other
    // priorities it means "taken", which does not.
    return current_sink != nullptr ? current_sink->write_record(record, priority) : priority == LogPriority::REPLAY;
}

void log_write_values(const NamedLogFormat& format, std::span<const LogValue> values)
{
    if (current_sink != nullptr) {
        current_sink->write_named(format, values);
    }
}

void log_event(LogEvent event)
{
    log_write_critical(EventRecord{QX_HAL::micros64(), event});
}

void log_error(LogErrorSubsystem subsystem, LogErrorCode code)
{
    log_write_critical(ErrorRecord{QX_HAL::micros64(), subsystem, code});
}

void log_message(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    log_write_critical(format_message_record(format, arguments));
    va_end(arguments);
}

void log_parameter(const char* name, float value)
{
    log_write_critical(make_parameter_record(name, value));
}

void log_pid(uint8_t msg_type, const PID_Info& info)
{
    const PidRecord record{
        .time_us = QX_HAL::micros64(),
        .target = info.target,
        .actual = info.actual,
        .error = info.error,
        .P = info.P,
        .I = info.I,
        .D = info.D,
        .FF = info.FF,
        .Dmod = info.Dmod,
        .slew_rate = info.slew_rate,
        .limit = info.limit,
    };
    // Without the explicit id, log_write would file the record as PIDR whichever controller it
    // came from.
    log_write(record, msg_type);
}

void log_position_axis(uint8_t msg_type, const PositionAxisInfo& axis)
{
    // A position of 250 cm is logged as 2.5 m; velocities and accelerations scale by the same
    // factor.
    constexpr float M_PER_CM = 0.01f;
    const PositionAxisRecord record{
        .time_us = QX_HAL::micros64(),
        .target_pos = axis.target_pos * M_PER_CM,
        .pos = axis.pos * M_PER_CM,
        .desired_vel = axis.desired_vel * M_PER_CM,
        .target_vel = axis.target_vel * M_PER_CM,
        .vel = axis.vel * M_PER_CM,
        .desired_accel = axis.desired_accel * M_PER_CM,
        .target_accel = axis.target_accel * M_PER_CM,
        .accel = axis.accel * M_PER_CM,
    };
    log_write(record, msg_type);
}
