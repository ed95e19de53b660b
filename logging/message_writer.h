#pragma once

#include "core/param/param.h"

#include <atomic>

class QX_Logger_Backend;

/// Writes a series of records a few at a time: each call goes on from the record that the backend last refused.
class LoggerMessageWriter {
public:
    explicit LoggerMessageWriter(QX_Logger_Backend& backend) : _backend(backend) {}

protected:
    QX_Logger_Backend& _backend;
};

/// The firmware, the board and the use of the parameter storage, as MSG records.
class LoggerMessageWriter_WriteSysInfo : public LoggerMessageWriter {
public:
    using LoggerMessageWriter::LoggerMessageWriter;

    void reset() { _stage = Stage::FIRMWARE; }
    /// True once everything is written.
    bool process();

private:
    enum class Stage : uint8_t { FIRMWARE, OPERATING_SYSTEM, SYSTEM_ID, PARAMETER_SPACE, RC_PROTOCOL, DONE };

    bool write_stage();

    Stage _stage = Stage::FIRMWARE;
};

/// A title, then each item of a stored list.
class LoggerMessageWriter_List : public LoggerMessageWriter {
public:
    using LoggerMessageWriter::LoggerMessageWriter;

    void reset();

protected:
    /// `write_item(total, index, item)` is false when the backend refused.
    bool write_list(const char* title, const auto& source, auto write_item);

private:
    enum class Stage : uint8_t { TITLE, ITEMS, DONE };

    Stage _stage = Stage::TITLE;
    uint16_t _next_item = 0;
};

class LoggerMessageWriter_WriteEntireMission : public LoggerMessageWriter_List {
public:
    using LoggerMessageWriter_List::LoggerMessageWriter_List;
    bool process();
};

class LoggerMessageWriter_WriteAllRallyPoints : public LoggerMessageWriter_List {
public:
    using LoggerMessageWriter_List::LoggerMessageWriter_List;
    bool process();
};

/// The opening sequence that makes a log describe itself. It runs on the main thread, in the loop's spare time.
class LoggerMessageWriter_LogStart : public LoggerMessageWriter {
public:
    using LoggerMessageWriter::LoggerMessageWriter;

    /// Any thread, since the I/O thread opens logs too: the next process() starts from the beginning.
    void reset();
    bool formats_done() const { return _formats_done; }
    bool finished() const { return _finished; }

    void process();

    /// These write the list again. False while the sequence is still running.
    bool writeentiremission() { return repeat(_mission); }
    bool writeallrallypoints() { return repeat(_rally); }

private:
    /// In the order of writing.
    enum class Stage : uint8_t {
        FORMATS,
        PARAMETERS,
        UNITS,
        MULTIPLIERS,
        FORMAT_UNITS,
        INNER_WRITERS,
        VEHICLE_MESSAGES,
        DONE,
    };

    void restart();
    bool repeat(LoggerMessageWriter_List& list);
    bool write_stage();
    bool write_rows(const auto& rows, auto write_row);
    bool write_parameters();
    bool write_vehicle_messages();

    std::atomic<bool> _restart_pending{true};
    std::atomic<bool> _formats_done{false};
    std::atomic<bool> _finished{false};

    Stage _stage = Stage::FORMATS;
    uint16_t _next_row = 0;
    QX_Param::ParamToken _token;
    QX_Param* _parameter = nullptr;
    qx_var_type _parameter_type = VarType_None;
    LoggerMessageWriter_WriteSysInfo _system_info{_backend};
    LoggerMessageWriter_WriteEntireMission _mission{_backend};
    LoggerMessageWriter_WriteAllRallyPoints _rally{_backend};
};
