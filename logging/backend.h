#pragma once

#include "logging/log_records.h"
#include "logging/logger.h"
#include "logging/message_writer.h"

/// A place where the log goes. The base decides whether a record may be written now and opens each log with its
/// description; a subclass stores the bytes. Records come from any thread; the rest is the main thread's unless noted.
class QX_Logger_Backend {
public:
    /// Logs are numbered from 1 to this, and then from 1 again.
    static constexpr uint16_t MAX_LOG_NUMBER = 500;

    explicit QX_Logger_Backend(QX_Logger& front);
    virtual ~QX_Logger_Backend() = default;

    virtual void Init() = 0;
    void periodic_tasks();
    /// "log_io" thread, about every millisecond.
    virtual void io_timer() {}

    /// The gate that every record passes. True when it was stored.
    bool WritePrioritisedBlock(std::span<const uint8_t> record, bool is_critical);

    template <typename Record>
    bool write(const Record& record, bool is_critical)
    {
        return WritePrioritisedBlock(LogFrame(record).bytes(), is_critical);
    }

    /// A record of a run-time format, and that format's FMT and FMTU.
    bool Write(uint8_t msg_type, std::span<const LogValue> values);
    bool Write_Emit_FMT(uint8_t msg_type);

    bool Write_Format(const LogStructure& row);
    bool Write_Format_Units(const LogStructure& row);
    bool Write_Unit(const UnitStructure& unit);
    bool Write_Multiplier(const MultiplierStructure& multiplier);
    bool Write_Parameter(const QX_Param& parameter, const QX_Param::ParamToken& token, qx_var_type type);
    bool Write_Message(const char* text);
    [[gnu::format(printf, 2, 3)]] bool Write_MessageF(const char* format, ...);
    bool Write_Mission_Cmd(uint16_t total, const mavlink_mission_item_int_t& item);
    bool Write_RallyPoint(uint8_t total, uint8_t sequence, const LogRallyPoint& point);
    void Write_EntireMission() { _writer.writeentiremission(); }
    void Write_Rally() { _writer.writeallrallypoints(); }

    /// The bytes that a non-critical record may still use.
    virtual uint32_t bufferspace_available() const = 0;
    virtual bool CardInserted() const = 0;
    virtual bool logging_started() const = 0;
    virtual bool logging_enabled() const;
    virtual bool logging_failed() const = 0;
    bool allow_start_ekf() const { return _writer.finished(); }

    virtual void PrepForArming();
    virtual void vehicle_was_disarmed();
    virtual void remote_log_block_status_msg(mavlink_channel_t /*link*/, const mavlink_message_t& /*message*/) {}

    /// The stored logs, as QX_Logger describes them. A backend that stores none keeps these defaults.
    virtual std::optional<uint16_t> get_num_logs() { return 0; }
    virtual void get_log_info(uint16_t /*list_entry*/, uint32_t& /*size*/, uint32_t& /*time_utc*/) {}
    virtual void get_log_boundaries(uint16_t /*list_entry*/, uint32_t& /*start_page*/, uint32_t& /*end_page*/) {}
    virtual int16_t get_log_data(uint16_t /*list_entry*/, uint32_t /*page*/, uint32_t /*offset*/, uint16_t /*length*/,
                                 uint8_t* /*buffer*/)
    {
        return 0;
    }
    /// Readies a log for a download before its size is asked. Main thread, disarmed.
    virtual void begin_log_reading(uint16_t /*list_entry*/) {}
    virtual void end_log_reading() {}
    virtual void EraseAll() {}
    /// Closes the log on the way out of the process, its buffered records written. Main thread, after the main loop.
    virtual void finish_log_for_exit() {}

    const QX_Logger& front() const { return _front; }

protected:
    /// Stores an accepted record whole, or refuses it.
    virtual bool _WritePrioritisedBlock(std::span<const uint8_t> record, // NOLINT(bugprone-reserved-identifier)
                                        bool is_critical) = 0;
    virtual bool WritesOK() const = 0;
    virtual void stop_logging() = 0;
    virtual void PrepForArming_start_logging() {}
    virtual void periodic_1Hz();
    virtual void periodic_10Hz() {}
    virtual void push_log_blocks() { WriteMoreStartupMessages(); }

    /// False until the log's FMT records are out; a refusal on the main thread pushes them on.
    bool WriteBlockCheckStartupMessages();
    void WriteMoreStartupMessages();
    /// True for the records of the opening sequence itself.
    bool writing_startup_messages() const;

    /// Call before the new log accepts records. Any thread.
    void start_new_log_reset_variables();

    /// Call with the semaphore held.
    void write_stats_gather(uint32_t bytes, uint32_t space_after);

    QX_Logger& _front;
    LoggerMessageWriter_LogStart _writer{*this};
    mutable HAL_Semaphore _write_semaphore; ///< guards the subclass's buffer, and the statistics
    std::atomic<bool> _initialised{false};
    std::atomic<uint32_t> _dropped{0}; ///< records lost from the current log

private:
    struct WriteStats {
        uint16_t blocks = 0;
        uint32_t bytes = 0;
        uint32_t min_space = UINT32_MAX;
        uint32_t max_space = 0;
        uint64_t space_sum = 0;
    };

    bool record_is_wanted(bool is_critical);
    WriteStatsRecord take_write_stats();

    WriteStats _stats;
    std::atomic<bool> _have_logged_armed{false};
    bool _writer_running = false;
    bool _rotate_pending = false;
    uint32_t _last_1hz_ms = 0;
    uint32_t _last_10hz_ms = 0;
};
