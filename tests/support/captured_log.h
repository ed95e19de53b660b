#pragma once

#include "logging/log_record.h"
#include "tests/support/log_decoder.h"

#include <mutex>

/// Stands in for the logger while it lives, and keeps what the functions of logging/log_record.h write:
///
///     CapturedLog log;
///     baro.update();
///     EXPECT_EQ(log.all<BaroRecord>().back()["Alt"], -2.5); // a record of the table, by its structure
///     EXPECT_EQ(log.all("CTRL").size(), 1u);                // a named record, or one of the logger's own
class CapturedLog final : public LogSink {
public:
    CapturedLog() { install(this); }
    ~CapturedLog() { install(nullptr); }

    /// `msg_type` is for records that share a layout.
    template <typename Record>
    std::vector<LogEntry> all(uint8_t msg_type = Record::STRUCTURE.msg_type) const
    {
        LogStructure row = log_structure_of<Record>();
        row.msg_type = msg_type;
        return all(row);
    }
    std::vector<LogEntry> all(const LogStructure& row) const;
    std::vector<LogEntry> all(const std::string& name) const;

    /// The ids of all records, in order.
    std::vector<uint8_t> ids() const;
    size_t count(uint8_t msg_type) const;
    /// Throws when there is no such record.
    LogPriority last_priority(uint8_t msg_type) const;

    std::vector<LogEvent> events() const;
    bool has_error(LogErrorSubsystem subsystem, LogErrorCode code) const;
    std::vector<std::string> messages() const;
    void clear();

    uint32_t bitmask = UINT32_MAX; ///< as LOG_BITMASK
    bool replay = false;           ///< as LOG_REPLAY
    bool started = true;
    bool ekf_may_start = true;
    bool full = false; ///< refuses every record

    bool write_record(std::span<const uint8_t> record, LogPriority priority) override;
    void write_named(const NamedLogFormat& format, std::span<const LogValue> values) override;
    bool should_log(uint32_t mask) const override { return (mask & bitmask) != 0; }
    bool logging_started() const override { return started; }
    bool allow_start_ekf() const override { return ekf_may_start; }

private:
    struct Written {
        std::vector<uint8_t> bytes;
        LogPriority priority = LogPriority::NORMAL;

        uint8_t id() const { return bytes.at(2); }
    };

    mutable std::recursive_mutex _mutex;
    std::vector<Written> _written;
    std::vector<LogStructure> _named;
};
