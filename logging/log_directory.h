#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>

/// The numbered log files of one directory, and the "LASTLOG.TXT" that names the newest. Log numbers run from 1 to 500
/// and then wrap; 0 means none. Only regular files are logs. Every call may block on the filesystem, and an answer
/// that needs a call that failed is none (nullopt), never "no logs".
class LogDirectory {
public:
    struct Path {
        char text[PATH_MAX] = {};
    };

    /// What the folder holds at one log's name.
    struct Stored {
        bool present = false;
        uint32_t size = 0;
        timespec modified{};
    };

    explicit LogDirectory(const char* path) : _path(path) {}

    const char* path() const { return _path; }
    void set_path(const char* path) { _path = path; }
    void ensure_exists() const;

    /// The short name "7.BIN" if such a file exists, otherwise "00000007.BIN". False when the name is too long.
    bool log_path(uint16_t number, Path& path) const;

    /// QX_Filesystem's open, for a file of the vehicle's own: never through a link, nor waiting on a pipe.
    static int open_for_writing(const char* path, int flags);

    /// The log at that number's name, or nullopt when the folder could not tell.
    std::optional<Stored> stored(uint16_t number) const;

    std::optional<uint16_t> find_last_log() const;
    /// False when the note could not be written. The log is the last one all the same, whatever the note says, until
    /// it is.
    bool set_last_log(uint16_t number);
    bool note_is_pending() const { return _unnoted != 0; }
    /// Writes the note that could not be written. True when it is now written.
    bool retry_note();
    uint16_t find_oldest_log();
    std::optional<uint16_t> get_num_logs() const;
    /// Entry 1 is the oldest log.
    uint16_t log_num_from_list_entry(uint16_t list_entry);

    /// Deletes the oldest logs until this many bytes are free.
    void Prep_MinSpace(int64_t target_bytes);
    /// False when the log cannot even be named.
    bool remove_log(uint16_t number);
    void remove_last_log_note();

    /// True only when the filesystem's size is known.
    bool is_nearly_full() const;

private:
    std::optional<bool> log_exists(uint16_t number) const;
    bool note_is_behind(uint16_t noted) const;
    std::optional<uint16_t> newest_in_folder() const;
    std::optional<uint16_t> count_down_from(uint16_t first, uint16_t floor) const;
    bool last_log_note_path(Path& path) const;
    bool write_note(uint16_t number) const;
    bool remove_for_space(uint16_t number, int64_t free_bytes, int64_t target_bytes);

    const char* _path = nullptr;
    std::atomic<uint16_t> _cached_oldest{0}; ///< 0 when not known
    std::atomic<uint16_t> _unnoted{0};       ///< the last log when the note does not name it, else 0
};
