#include "platform/linux/system.h"

#include "platform/hal/hal.h"
#include "platform/hal/rc_input.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/system.h"
#include "platform/linux/signals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <utility>

namespace {

std::atomic<bool> exit_flag{false};

constexpr uint32_t US_PER_S = 1000000;
constexpr uint32_t NS_PER_US = 1000;

/// Time for the serial thread to send its last bytes.
constexpr uint32_t PANIC_GRACE_US = 10000;

/// A panic's text, cut to this.
constexpr size_t PANIC_TEXT_BYTES = 512;

/// Written before main.
uint64_t start_us = 0;

thread_local bool panicking = false;

uint64_t monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * US_PER_S + now.tv_nsec / NS_PER_US;
}

} // namespace

void Linux::microsleep(uint32_t us)
{
    timespec remaining{};
    remaining.tv_sec = us / US_PER_S;
    remaining.tv_nsec = static_cast<long>(us % US_PER_S) * NS_PER_US;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void Linux::request_exit()
{
    exit_flag = true;
}

bool Linux::exit_requested()
{
    return exit_flag;
}

void Linux::exit_now(int status)
{
    fflush(stdout);
    std::_Exit(status);
}

void QX_HAL::init()
{
    start_us = monotonic_us();
}

uint64_t QX_HAL::micros64()
{
    return monotonic_us() - start_us;
}

void QX_HAL::panic(const char* format, ...)
{
    // The thrusters come first, since printing can block. The panic may come on a thread that holds a bus or the board,
    // so once the crash stop is armed the outputs stop as in a crash, taking no lock. Before, the drivers are being
    // built, or are null.
    const int error = errno;
    if (!std::exchange(panicking, true) && !Linux::stop_outputs_at_once() && hal.rcout != nullptr) {
        hal.rcout->shut_down();
        hal.rcin->teardown();
    }
    errno = error; // for "%m"

    // On standard error, as every failure is: standard output may be the console's link, and its reader takes bytes
    // for frames. Formatted here and written at once, so nothing allocates or waits on a stream's lock that another
    // thread may hold, and an allocation that failed may end here.
    char text[PANIC_TEXT_BYTES];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof(text) - 1, format, args);
    va_end(args);
    size_t size = length < 0 ? 0 : std::min(size_t(length), sizeof(text) - 2);
    text[size++] = '\n';
    for (size_t written = 0; written < size;) {
        const ssize_t count = write(STDERR_FILENO, text + written, size - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written += size_t(count);
    }

    Linux::microsleep(PANIC_GRACE_US);
    // Standard output's last bytes, unless another thread holds it and may never let go.
    if (ftrylockfile(stdout) == 0) {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    std::_Exit(EXIT_FAILURE);
}
