#pragma once

#include "logging/backend.h"
#include "logging/log_directory.h"
#include "platform/hal/ring_buffer.h"

#include <optional>

/// Writes the log into numbered files. Writers only append to a ring buffer; the "log_io" thread moves it to the disk,
/// so that a slow card costs records and never main-loop time. While the vehicle is armed, only that thread touches a
/// file. A log closed in good order gets the rest of its records first, and so ends with a whole one.
class QX_Logger_File final : public QX_Logger_Backend {
public:
    QX_Logger_File(QX_Logger& front, const char* default_directory);

    void Init() override;
    void io_timer() override;

    uint32_t bufferspace_available() const override;
    bool CardInserted() const override { return _initialised && !_io_stuck && !recent_open_error(); }
    bool logging_started() const override { return _write_fd != NO_FILE; }
    bool logging_failed() const override;

    std::optional<uint16_t> get_num_logs() override;
    void get_log_info(uint16_t list_entry, uint32_t& size, uint32_t& time_utc) override;
    void get_log_boundaries(uint16_t list_entry, uint32_t& start_page, uint32_t& end_page) override;
    int16_t get_log_data(uint16_t list_entry, uint32_t page, uint32_t offset, uint16_t length,
                         uint8_t* buffer) override;
    void begin_log_reading(uint16_t list_entry) override;
    void end_log_reading() override;
    void EraseAll() override;
    void finish_log_for_exit() override;

private:
    static constexpr int NO_FILE = -1;

    /// What becomes of the records still buffered for a log that is closed.
    enum class Tail : uint8_t { WRITE, DISCARD };

    struct LogInfo {
        uint32_t size = 0;
        uint32_t time_utc = 0;
    };

    /// What the operator is told of once, until the call that failed works again.
    enum class Failure : uint8_t { FOLDER, OPEN, NOTE, WRITE };

    bool _WritePrioritisedBlock(std::span<const uint8_t> record, bool is_critical) override;
    bool WritesOK() const override { return logging_started() && !recent_open_error(); }
    /// The buffered tail is written first, so that the log ends with its last record, whole.
    void stop_logging() override { close_log(Tail::WRITE); }
    void close_log(Tail tail);
    bool log_closing() const { return _closing_fd != NO_FILE; }
    void PrepForArming_start_logging() override;
    void periodic_1Hz() override;
    void push_log_blocks() override;

    bool allocate_buffer();
    uint32_t critical_reserve() const;
    bool startup_message_must_wait(uint32_t space);

    void start_log_if_due();
    void start_new_log();
    std::optional<uint16_t> next_log_number();
    bool open_log(uint16_t number, bool report_failure);
    void note_last_log(uint16_t number);
    void retry_note_if_due(uint32_t now_ms);
    [[gnu::format(printf, 3, 4)]] void report_once(Failure failure, const char* format, ...);
    void works_again(Failure failure);
    bool restart_if_removed();
    bool refuse_when_nearly_full();
    void note_open_error();
    bool recent_open_error() const;

    void flush_if_due(uint32_t now_ms);
    bool write_chunk(int fd, uint32_t now_ms);
    bool write_failing_too_long(uint32_t now_ms) const;
    void handle_write_failure(int fd, uint32_t now_ms);
    void finish_closed_log(uint32_t now_ms);
    void close_handed_over_files();
    void wait_for_closing_log(std::optional<uint32_t> limit_ms);
    void erase_next();
    bool io_thread_alive() const;
    void watch_io_thread();

    /// One file of the log folder, told apart from a later one that takes its number.
    struct LogFile {
        uint16_t number = 0;
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const LogFile&) const = default;
    };

    LogInfo log_info(uint16_t number);
    LogFile log_file(uint16_t number) const;
    bool open_for_reading(const LogFile& file);

    LogDirectory _directory;
    ByteBuffer _buffer;
    uint32_t _last_startup_message_ms = 0;

    HAL_Semaphore _write_fd_semaphore; ///< held while the log is opened or written, and so by the buffer's reader
    std::atomic<int> _write_fd{NO_FILE};
    std::atomic<uint16_t> _write_log_number{0};
    std::atomic<uint32_t> _write_offset{0};
    std::atomic<uint32_t> _log_size{0}; ///< bytes taken for the current log, written or still buffered
    uint32_t _last_write_ms = 0;        ///< of the last success; under the semaphore
    std::atomic<bool> _last_write_failed{false};

    std::atomic<bool> _open_failed{false};
    std::atomic<uint32_t> _open_error_ms{0};
    std::atomic<uint8_t> _reported{0}; ///< a bit for each Failure said and not yet over

    // Requests to the I/O thread.
    std::atomic<bool> _start_new_log_pending{false};
    std::atomic<uint16_t> _next_log_to_erase{0}; ///< 0 unless an erase is running
    std::atomic<bool> _restart_after_erase{false};
    std::atomic<int> _closing_fd{NO_FILE};  ///< a closed log that the I/O thread finishes writing, and then closes
    std::atomic<bool> _discard_tail{false}; ///< that log gets nothing more; cleared when a log opens
    std::atomic<int> _read_fd_to_close{NO_FILE};

    // Written by the I/O thread.
    std::atomic<uint32_t> _io_passes{0};
    std::atomic<const char*> _io_operation{""};
    uint32_t _last_write_attempt_ms = 0;
    uint32_t _last_space_check_ms = 0;
    uint32_t _last_note_retry_ms = 0;

    // The watch on the I/O thread. Main thread, but for the flag.
    std::atomic<bool> _io_stuck{false}; ///< its log abandoned to it until it moves again
    uint32_t _seen_io_passes = 0;
    uint32_t _io_still_ms = 0; ///< time that the main loop has run since the I/O thread last moved
    uint32_t _last_watch_ms = 0;

    // The log being downloaded. Main thread.
    int _read_fd = NO_FILE;
    LogFile _read_file; ///< what _read_fd reads
    /// The list entry that the download asked for, and the file that it named then: what the download goes on reading,
    /// however the list changes under it.
    uint16_t _download_entry = 0;
    LogFile _download_file;
    uint32_t _read_offset = 0;
    uint32_t _last_read_ms = 0;
};
