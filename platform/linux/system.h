#pragma once

#include <cstdint>
#include <memory>

namespace Linux {

/// Sleeps for the whole time, whatever signals arrive.
void microsleep(uint32_t us);

/// The wish to stop, from a signal such as SIGTERM. Any thread, and safe in a signal handler.
void request_exit();
bool exit_requested();

/// Ends the process without destroying the static objects, which other threads are still using.
[[noreturn]] void exit_now(int status);

/// A stack for the crash handler of the thread that makes it, which lasts while the object does, so that a thread that
/// has overflowed its own stack still stops the outputs.
class SignalStack {
public:
    SignalStack();
    ~SignalStack();

    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    std::unique_ptr<uint8_t[]> _memory;
};

} // namespace Linux
