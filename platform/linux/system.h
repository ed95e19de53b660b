#pragma once

#include <cstdint>

namespace Linux {

/// Sleeps for the whole time, whatever signals arrive.
void microsleep(uint32_t us);

/// Ends the process without destroying the static objects, which other threads are still using.
[[noreturn]] void exit_now(int status);

} // namespace Linux
