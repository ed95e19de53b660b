/*
 * Keeps one board for the whole process behind a mutex. An ordinary holder takes the lock and then
 * runs the board up to the time elapsed since it was made; a signal handler takes it without
 * advancing it.
 */
#include "sim/live/live_board.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace sim {

struct LiveBoard::Shared {
    std::mutex mutex;
    Board board{{.layout = Layout(setting("KELVRIN_SIM_FRAME", 1, 2, 1)),
                 .seed = setting("KELVRIN_SIM_SEED", 0, UINT32_MAX, 1)}};
    std::chrono::steady_clock::time_point power_on = std::chrono::steady_clock::now();
};

LiveBoard::Shared& LiveBoard::shared()
{
    // Made on first use and never deleted, so that code running during static destruction can
    // still reach it.
    static Shared* const instance = new Shared;
    return *instance;
}

LiveBoard::LiveBoard() : _lock(shared().mutex), _board(shared().board)
{
    // The clock is read after the lock is taken, so a thread that waited does not bring an older
    // time than the holder before it.
    const auto running = std::chrono::steady_clock::now() - shared().power_on;
    _board.advance_to(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(running).count()));
}

LiveBoard::LiveBoard(FromSignalHandler) : _lock(shared().mutex, std::defer_lock), _board(shared().board)
{
    // 1000 pauses of 0.1 ms make a wait of about 0.1 s.
    constexpr int TRIES = 1000;
    constexpr timespec PAUSE{.tv_sec = 0, .tv_nsec = 100000};
    for (int tries = 0; tries < TRIES && !_lock.try_lock(); tries++) {
        nanosleep(&PAUSE, nullptr);
    }
}

unsigned long setting(const char* name, unsigned long low, unsigned long high, unsigned long fallback)
{
    const char* const text = std::getenv(name);
    if (text == nullptr) {
        return fallback;
    }
    unsigned long value = 0;
    const auto [stop, error] = std::from_chars(text, text + std::strlen(text), value);
    // The number must fill the text: "2x" stops early and is refused, as are "" and "-1".
    if (error != std::errc() || *stop != '\0' || value < low || value > high) {
        char reason[80];
        std::snprintf(reason, sizeof(reason), "expected a number from %lu to %lu", low, high);
        give_up(name, reason);
    }
    return value;
}

void give_up(const char* setting_name, const char* reason)
{
    std::fprintf(stderr, "%s: %s\n", setting_name, reason);
    std::_Exit(1);
}

} // namespace sim
