#pragma once

#include "core/param/param.h"
#include "logging/download.h"
#include "logging/log_record.h"
#include "platform/hal/functor.h"
#include "platform/hal/semaphore.h"

#include <optional>

class QX_Logger_Backend;
struct mavlink_command_int_t;
struct mavlink_mission_item_int_t;
enum class ModeReason : uint8_t;

/// What a RALY record shows of a rally point.
struct LogRallyPoint {
    int32_t latitude = 0; ///< 1e-7 degrees
    int32_t longitude = 0;
    int16_t altitude_m = 0;
};

/// A stored list that every log repeats at its start. Main thread.
template <typename Item>
struct LogItemSource {
    Functor<uint16_t> count;
    Functor<bool, uint16_t, Item&> read; ///< false for an item that cannot be read
};

/// The flight log: passes every record to a file, to a MAVLink client or to both, and serves the stored logs. A library
/// that only writes records needs logging/log_record.h alone.
///
/// Records may be written, and the state asked, from any thread. Everything else belongs to the main thread.
class QX_Logger final : public LogSink {
public:
    using PID_Info = ::PID_Info;

    static constexpr uint8_t MAX_BACKENDS = 2;

    /// A format made at run time. It keeps its own copy of the texts, and is never freed.
    struct log_write_fmt {
        log_write_fmt* next = nullptr;
        const char* name_address = nullptr; ///< identifies the format; never read through
        uint8_t msg_type = 0;
        uint8_t msg_len = 0;
        std::atomic<uint8_t> sent_mask{0}; ///< bit n: backend n's current log has the FMT record
        char name[LOG_MAX_NAME_LENGTH + 1] = {};
        char format[LOG_MAX_FIELDS + 1] = {};
        char labels[LOG_MAX_LABELS_LENGTH + 1] = {};
        char units[LOG_MAX_FIELDS + 1] = {};
        char multipliers[LOG_MAX_FIELDS + 1] = {};
    };

    struct Params {
        QX_ParamInt8 backend_types;
        QX_ParamInt16 file_bufsize_kib;
        QX_ParamInt8 log_disarmed;
        QX_ParamInt8 log_replay;
        QX_ParamInt8 file_disarm_rotate;
        QX_ParamInt8 mav_bufsize_kib;
        QX_ParamInt16 file_timeout_s;
        QX_ParamInt16 min_free_mb;
    };

    QX_HAS_PARAMS(QX_Logger);

    explicit QX_Logger(const QX_ParamInt32& log_bitmask);
    QX_Logger(const QX_Logger&) = delete;
    QX_Logger& operator=(const QX_Logger&) = delete;

    /// Creates the backends and starts the "log_io" thread. The table must outlive the logger and hold the rows of
    /// logging/common_structures.h, with FMT first.
    void Init(const LogStructure* structures, uint8_t count);

    /// The writer is called once for each log, as the last step of its opening sequence.
    void setVehicle_Startup_Writer(Functor<void> writer) { _vehicle_writer = writer; }
    void set_mission_source(const LogItemSource<mavlink_mission_item_int_t>& source) { _mission = source; }
    void set_rally_source(const LogItemSource<LogRallyPoint>& source) { _rally = source; }

    /// The logger's task, 400 Hz.
    void periodic_tasks();

    /// The log download messages and REMOTE_LOG_BLOCK_STATUS; others are ignored.
    void handle_mavlink_msg(mavlink_channel_t link, const mavlink_message_t& message);
    void handle_log_send() { _download.handle_log_send(); }

    /// Opens a log ahead of arming. May block for a second.
    void PrepForArming();
    /// Arming ends a download.
    void set_vehicle_armed(bool armed);
    /// Keeps logging for 15 s, so that the log shows why arming was refused.
    void arming_failure();
    /// No record is accepted while this is off, as during the long delays of start-up.
    void set_writes_enabled(bool enabled) { _writes_enabled = enabled; }

    bool should_log(uint32_t mask) const override;
    bool logging_started() const override;
    bool allow_start_ekf() const override;
    bool logging_present() const { return _backend_count > 0; }
    bool logging_enabled() const;
    bool logging_failed() const;
    bool CardInserted() const;
    bool log_while_disarmed() const;
    bool in_log_download() const;
    bool vehicle_is_armed() const { return _armed; }
    bool writes_enabled() const { return _writes_enabled; }

    /// Ready records, with their header.
    void WriteBlock(const void* record, uint16_t size) { WriteBlock_first_succeed(record, size); }
    void WriteCriticalBlock(const void* record, uint16_t size);
    bool WriteBlock_first_succeed(const void* record, uint16_t size);
    /// `fields` come without a header. False only when LOG_REPLAY is on and a backend refused.
    bool WriteReplayBlock(uint8_t msg_id, const void* fields, uint16_t size);

    /// A record that has no row in the table; see NamedLogFormat. One whose first two values are texts needs the longer
    /// form, or log_write_named().
    template <typename... Values>
    void Write(const char* name, const char* labels, const char* format, Values... values)
    {
        log_write_named({.name = name, .labels = labels, .format = format}, values...);
    }
    template <typename... Values>
    void Write(const char* name, const char* labels, const char* units, const char* multipliers, const char* format,
               Values... values)
    {
        log_write_named({name, labels, units, multipliers, format}, values...);
    }

    void Write_Event(LogEvent event) { log_event(event); }
    void Write_Error(LogErrorSubsystem subsystem, LogErrorCode code) { log_error(subsystem, code); }
    void Write_Message(const char* text);
    [[gnu::format(printf, 2, 3)]] void Write_MessageF(const char* format, ...);
    void Write_Mode(uint8_t mode, ModeReason reason);
    void Write_Parameter(const char* name, float value) { log_parameter(name, value); }
    void Write_PID(uint8_t msg_type, const PID_Info& info) { log_pid(msg_type, info); }
    void Write_PSCN(const PositionAxisInfo& north) { log_position_axis(LOG_PSCN_MSG, north); }
    void Write_PSCE(const PositionAxisInfo& east) { log_position_axis(LOG_PSCE_MSG, east); }
    void Write_PSCD(const PositionAxisInfo& down) { log_position_axis(LOG_PSCD_MSG, down); }

    /// RCIN, and RCI2 from the first time that channel 15, channel 16 or an override is in use.
    void Write_RCIN();
    void Write_RCOUT();
    /// A MAG record for each compass, all with one time.
    void Write_Compass();
    void Write_Compass_instance(uint64_t time_us, uint8_t instance);
    /// `result` is a MAV_RESULT.
    void Write_Command(const mavlink_command_int_t& command, uint8_t result, bool was_command_long = false);
    void Write_Mission_Cmd(uint16_t total, const mavlink_mission_item_int_t& item);
    void Write_RallyPoint(uint8_t total, uint8_t sequence, const LogRallyPoint& point);
    /// These two write the whole list again, over the next passes of the task.
    void Write_EntireMission();
    void Write_Rally();
    /// Writes nothing: this board does not measure its own supply rails.
    void Write_Power() {}

    /// Finds a format by the text of its name, or by its address, or else makes it. Null for a bad format or when no id
    /// is free. For callers that pack their own records.
    log_write_fmt* msg_fmt_for_name(const char* name, const char* labels, const char* units, const char* multipliers,
                                    const char* format, bool compare_text = false);
    /// Describes the format in every log that lacks it. False when a backend refused: a record written then could not
    /// be decoded, so use WriteFormattedBlock, which leaves such a backend out.
    bool Safe_Write_Emit_FMT(log_write_fmt* format);
    /// Writes a ready record of a run-time format, described first where need be.
    void WriteFormattedBlock(log_write_fmt& format, std::span<const uint8_t> record);
    /// -1 for an unknown letter, more than 16 fields or more than 255 bytes.
    static int16_t Write_calc_msg_len(const char* format);
    /// False when no run-time format has this id.
    bool fill_log_write_logstructure(LogStructure& row, uint8_t msg_type) const;

    /// The stored logs of the first backend. `list_entry` counts from 1, the oldest. Nullopt when the backend could
    /// not read its logs: that is not "none".
    std::optional<uint16_t> get_num_logs();
    void get_log_info(uint16_t list_entry, uint32_t& size, uint32_t& time_utc);
    void get_log_boundaries(uint16_t list_entry, uint32_t& start_page, uint32_t& end_page);
    /// The number of bytes read, or -1.
    int16_t get_log_data(uint16_t list_entry, uint32_t page, uint32_t offset, uint16_t length, uint8_t* buffer);
    /// Before a download asks the size of the log: a log still being written is closed first.
    void begin_log_reading(uint16_t list_entry);
    void end_log_reading();
    void EraseAll();

    /// For the backends.
    const Params& params() const { return _params; }
    uint32_t log_bitmask() const { return static_cast<uint32_t>(_log_bitmask.get()); }
    std::span<const LogStructure> structures() const { return _structures; }
    Functor<void> vehicle_message_writer() const { return _vehicle_writer; }
    const LogItemSource<mavlink_mission_item_int_t>& mission_source() const { return _mission; }
    const LogItemSource<LogRallyPoint>& rally_source() const { return _rally; }
    bool download_suspends_logging() const;
    void backend_starting_new_log(const QX_Logger_Backend* backend);

    bool write_record(std::span<const uint8_t> record, LogPriority priority) override;
    void write_named(const NamedLogFormat& format, std::span<const LogValue> values) override;

private:
    std::span<QX_Logger_Backend* const> backends() const { return {_backends, _backend_count}; }
    void add_backend(QX_Logger_Backend* backend);
    void io_thread();
    void finish_logs_for_exit();

    log_write_fmt* add_format(const NamedLogFormat& named);
    bool msg_type_in_use(uint8_t msg_type) const;
    bool ensure_described(log_write_fmt& format, uint8_t backend_index);

    Params _params;
    const QX_ParamInt32& _log_bitmask;
    std::span<const LogStructure> _structures;
    Functor<void> _vehicle_writer;
    LogItemSource<mavlink_mission_item_int_t> _mission;
    LogItemSource<LogRallyPoint> _rally;

    QX_Logger_Backend* _backends[MAX_BACKENDS] = {};
    std::atomic<uint8_t> _backend_count{0}; ///< raised once the backend is ready, as sensor threads already write
    QX_Logger_Download _download{*this};

    mutable HAL_Semaphore _formats_semaphore;
    log_write_fmt* _formats = nullptr; ///< newest first; under the semaphore

    std::atomic<bool> _armed{false};
    std::atomic<bool> _writes_enabled{false};
    std::atomic<uint32_t> _last_arming_failure_ms{0}; ///< 0 before the first
    bool _rc_extra_in_use = false;
    bool _io_thread_started = false;
};

namespace QX {
/// Null in a program that has no logger.
QX_Logger* logger();
} // namespace QX
