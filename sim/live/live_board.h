#pragma once

#include "sim/board.h"

#include <mutex>

namespace sim {

/// Holds the process's one board for the life of a block, brought up to the wall clock. The board has no thread of its
/// own: whoever looks at it runs it.
///
/// Usable from any thread, before main and after it. KELVRIN_SIM_FRAME and KELVRIN_SIM_SEED configure the board.
class LiveBoard {
public:
    LiveBoard();

    /// For a signal handler, which may have interrupted a holder of the board on its own thread: the board as it
    /// stands, held if it comes free within a short wait, and used without otherwise. Allocates nothing.
    struct FromSignalHandler {};
    explicit LiveBoard(FromSignalHandler);

    Board& operator*() const { return _board; }
    Board* operator->() const { return &_board; }

private:
    struct Shared;
    static Shared& shared();

    std::unique_lock<std::mutex> _lock;
    Board& _board;
};

/// A whole number from the environment, or `fallback` if it is not set. Ends the process on any other text.
unsigned long setting(const char* name, unsigned long low, unsigned long high, unsigned long fallback);

/// Says why the simulation cannot run as it was asked to, and ends the process with status 1.
[[noreturn]] void give_up(const char* setting_name, const char* reason);

} // namespace sim
