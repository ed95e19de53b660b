#pragma once

#include <cstdint>

namespace Linux {

/// Sleeps for the whole time, whatever signals arrive.
void microsleep(uint32_t us);

/// The wish to stop, from SIGTERM or SIGINT. Any thread, and safe in a signal handler.
void request_exit();
bool exit_requested();

/// Ends the process without destroying the static objects, which other threads are still using.
[[noreturn]] void exit_now(int status);

} // namespace Linux
