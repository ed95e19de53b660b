#include "platform/linux/system.h"

#include "platform/hal/hal.h"
#include "platform/hal/rc_input.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/system.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace {

std::atomic<bool> exit_flag{false};

constexpr uint32_t US_PER_S = 1000000;
constexpr uint32_t NS_PER_US = 1000;

/// Time for the serial thread to send its last bytes.
constexpr uint32_t PANIC_GRACE_US = 10000;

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
    // The thrusters come first, since printing can block. The drivers are null while the platform is being built.
    const int error = errno;
    if (!std::exchange(panicking, true) && hal.rcout != nullptr) {
        hal.rcout->shut_down();
        hal.rcin->teardown();
    }
    errno = error; // for "%m"

    // On standard error, as every failure is: standard output may be the console's link, and its reader takes bytes
    // for frames. Unbuffered, so nothing here allocates, and an allocation that failed may end here.
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);

    Linux::microsleep(PANIC_GRACE_US);
    Linux::exit_now(EXIT_FAILURE);
}
