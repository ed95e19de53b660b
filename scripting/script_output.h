#pragma once

#include <cstddef>
#include <cstdint>

/// Where scripts' standard output and error go. Raw text must never enter a port that carries MAVLink, where it would
/// land inside the frames and break them: a text console takes it as it stands, and otherwise it reaches the operator
/// as DEBUG status texts, a line or a chunk of 50 characters each, at a bounded rate. Scripting thread.
class ScriptOutput {
public:
    /// Short enough for one STATUSTEXT chunk, so that a line costs the status-text queue one entry.
    static constexpr size_t PIECE_LENGTH = 50;
    /// Texts that may go out at once; after that one a second, and the rest of the output is dropped. The queue that
    /// all status texts share must keep its room for those that warn of danger.
    static constexpr uint8_t BURST_TEXTS = 5;
    static constexpr uint32_t TEXT_INTERVAL_MS = 1000;

    /// True when the console is a plain text console that raw text may enter.
    static bool console_takes_text();

    void write(const char* bytes, size_t length);
    /// Sends what waits for the end of its line.
    void flush();

private:
    void send_piece();
    bool take_allowance();

    char _piece[PIECE_LENGTH + 1]{};
    size_t _length = 0;
    uint8_t _allowance = BURST_TEXTS;
    uint32_t _last_refill_ms = 0;
};
