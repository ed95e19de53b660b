#pragma once

// Reads a flight log as an outside tool would: from its FMT records alone. It shares no code with the logger.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

/// One decoded record. Asking for a label that it lacks throws, which fails the test.
struct LogEntry {
    struct Field {
        std::string label;
        char letter = 0;
        std::vector<uint8_t> bytes;
    };

    /// The number as stored, without its multiplier.
    double operator[](const std::string& label) const;
    std::string text(const std::string& label) const;
    std::vector<int16_t> array(const std::string& label) const;

    uint8_t id = 0;
    std::string name;
    size_t length = 0; ///< with the header
    std::vector<Field> fields;
};

class DecodedLog {
public:
    explicit DecodedLog(std::span<const uint8_t> bytes);
    static DecodedLog from_file(const std::string& path);

    /// Empty when the log is sound; otherwise what stopped the decoder, and where.
    const std::string& error() const { return _error; }
    /// Bytes of an unfinished record at the end, as a log that is still open has.
    size_t trailing_bytes() const { return _trailing_bytes; }

    const std::vector<LogEntry>& entries() const { return _entries; }
    std::vector<LogEntry> all(const std::string& name) const;
    size_t count(const std::string& name) const;
    /// Throws when there is none.
    const LogEntry& last(const std::string& name) const;

    /// The texts of the MSG records.
    std::vector<std::string> messages() const;
    /// The record names in order, each run of one name given once.
    std::vector<std::string> sequence() const;

private:
    std::vector<LogEntry> _entries;
    std::string _error;
    size_t _trailing_bytes = 0;
};
