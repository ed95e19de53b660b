#pragma once

#include "mavlink/enums/mav_result.h"
#include "platform/hal/semaphore.h"

#include <atomic>
#include <cstddef>

/// The console's files: the ground station appends lines to ./repl/in, and reads the answers from ./repl/out.
///
/// The main thread starts and stops the console, and the scripting thread does all the rest. A stop and a new start
/// may both come between two of its polls, so it only ever serves the start that it last attended to.
class ScriptTerminal {
public:
    static constexpr size_t MAX_LINE_LENGTH = 255;

    struct Line {
        char text[MAX_LINE_LENGTH + 1] = {}; ///< not terminated
        size_t length = 0;
        bool too_long = false; ///< then the text is not to be used
    };

    /// Says whether there is a thread to serve the console. One that is left unserved closes.
    void set_served(bool served);

    /// Makes the files afresh, unless the console is active already. Fails while armed, like all the main thread's
    /// file operations.
    MAV_RESULT start();
    void stop() { _active = false; }
    bool active() const { return _active; }

    /// Begins to serve the latest start, from the top of its input.
    void attend();
    /// False once that start has been stopped, or its output has failed.
    bool attended() const { return _active && _attended_start == _start_count; }

    /// Waits for the next whole line; false when the console is stopped first.
    bool read_line(Line& line);
    /// How many bytes of the input have been used up.
    int64_t input_offset() const { return _input_offset; }

    /// Writes through to the storage. A failure stops the console.
    void write(const char* text, size_t length);

    /// Removes the files of a console that has been stopped.
    void repl_cleanup();

private:
    bool make_files();
    size_t peek_input(Line& line) const;

    std::atomic<bool> _active{false};
    std::atomic<uint32_t> _start_count{0};

    HAL_Semaphore _semaphore; ///< held to change the files or the two members below
    std::atomic<int> _output_fd{-1};
    bool _served = false;

    // The scripting thread's own.
    uint32_t _attended_start = 0;
    int64_t _input_offset = 0;
};
