/*
 * Runs a functor on a pthread, either once or periodically. `start` turns the stored settings into
 * pthread attributes and hands the object to `trampoline`, which on the new thread names it, fills
 * its unused stack and calls the virtual `_run`. The base version runs the task once, while the
 * periodic one loops until `stop` raises a flag. `_started` refuses changes to stack size and
 * rate, so both must be set before `start`.
 */
#include "platform/linux/thread.h"

#include "platform/hal/system.h"
#include "platform/linux/board_calls.h"
#include "platform/linux/system.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace Linux {

namespace {

constexpr size_t MIN_STACK_BYTES = 16384;
constexpr uint32_t STACK_PATTERN = 0xBEBACAFE;

/// Fills the stack from `lowest` up to its own frame.
[[gnu::noinline]] __attribute__((no_sanitize("address", "thread"))) void fill_unused_stack(uintptr_t lowest)
{
    // The fill stops 256 bytes short of this function's frame address, so that the loop doesn't
    // overwrite its own locals.
    constexpr uintptr_t OWN_FRAME_BYTES = 256;
    const uintptr_t end = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - OWN_FRAME_BYTES;
    for (uintptr_t address = lowest; address < end; address += sizeof(STACK_PATTERN)) {
        *reinterpret_cast<volatile uint32_t*>(address) = STACK_PATTERN;
    }
}

/// An error number, or 0.
int set_scheduling(pthread_attr_t& attributes, int policy, int priority)
{
    const sched_param parameters{.sched_priority = priority};
    // Without explicit scheduling the new thread would inherit its creator's and ignore the two
    // settings below.
    if (const int error = pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED)) {
        return error;
    }
    if (const int error = pthread_attr_setschedpolicy(&attributes, policy)) {
        return error;
    }
    return pthread_attr_setschedparam(&attributes, &parameters);
}

} // namespace

bool Thread::set_stack_size(size_t bytes)
{
    if (_started) {
        return false;
    }
    // A request for 4096 bytes, or even 0, is stored as 16384, so a stored 0 means that no size
    // was ever set and the system's default applies.
    _stack_size = std::max(bytes, MIN_STACK_BYTES);
    return true;
}

bool Thread::start(const char* name, int policy, int priority)
{
    if (_started) {
        return false;
    }
    name = name == nullptr ? "" : name;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (const int error = geteuid() == 0 ? set_scheduling(attributes, policy, priority) : 0) {
        QX_HAL::panic("Failed to set attributes for thread '%s': %s", name, strerror(error));
    }
    if (_stack_size != 0 && pthread_attr_setstacksize(&attributes, _stack_size) != 0) {
        pthread_attr_destroy(&attributes);
        return false;
    }
    // Copied to a local because an auto-free object may already be deleted when this is read again
    // after the creation.
    const bool joinable = !_auto_free;
    pthread_attr_setdetachstate(&attributes, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);

    // An auto-free object may be gone by the time the creation returns, so it is made complete beforehand.
    snprintf(_name, sizeof(_name), "%s", name);
    // Set before the creation because a periodic `_run` clears it at its end, and a later store
    // could overwrite that.
    _started = true;
    pthread_t handle{};
    if (const int error = board::create_thread(&handle, &attributes, trampoline, this)) {
        QX_HAL::panic("Failed to create thread '%s': %s", name, strerror(error));
    }
    pthread_attr_destroy(&attributes);
    if (joinable) {
        _handle = handle;
    }
    return true;
}

void* Thread::trampoline(void* argument)
{
    auto* const thread = static_cast<Thread*>(argument);
    const SignalStack signal_stack;
    if (thread->_name[0] != '\0') {
        pthread_setname_np(pthread_self(), thread->_name);
    }
    thread->poison_stack();
    thread->_run();
    if (thread->_auto_free) {
        delete thread;
    }
    return nullptr;
}

void Thread::poison_stack()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return;
    }
    void* base = nullptr;
    size_t size = 0;
    size_t guard_size = 0;
    pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_getguardsize(&attributes, &guard_size);
    pthread_attr_destroy(&attributes);

    // Skips the guard area, where a write would fault.
    _stack_lowest = reinterpret_cast<uintptr_t>(base) + guard_size;
    _stack_top = reinterpret_cast<uintptr_t>(base) + size;
    fill_unused_stack(_stack_lowest);
}

bool Thread::_run()
{
    if (!_task) {
        return false;
    }
    _task();
    return true;
}

bool Thread::join()
{
    // Taking the handle out makes a second join return false instead of joining the same pthread
    // twice. A detached thread never stored one.
    const std::optional<pthread_t> handle = std::exchange(_handle, std::nullopt);
    void* result = nullptr;
    return handle && pthread_join(*handle, &result) == 0 && result == nullptr;
}

bool PeriodicThread::set_rate(uint32_t rate_hz)
{
    if (_started || rate_hz == 0) {
        return false;
    }
    // Whole microseconds: 400 Hz gives 2500, 3 Hz gives 333333. A rate above 1000000 gives 0,
    // which `_run` refuses.
    _period_us = 1000000 / rate_hz;
    return true;
}

bool PeriodicThread::stop()
{
    if (!_started) {
        return false;
    }
    // The loop looks at this only between passes, so a request made during the sleep still lets
    // one more task run.
    _stop_requested = true;
    return true;
}

bool PeriodicThread::_run()
{
    if (_period_us == 0) {
        return false;
    }
    uint64_t next_us = QX_HAL::micros64() + _period_us;
    while (!_stop_requested) {
        const uint64_t now_us = QX_HAL::micros64();
        // Unsigned, so a missed deadline wraps to a huge value and takes the late branch. With a
        // period of 2500 and a deadline of 10000, a pass at 9000 sleeps 1000 and moves the
        // deadline to 12500; one at 10300 doesn't sleep and moves it to 12800.
        const uint64_t wait_us = next_us - now_us;
        if (wait_us > _period_us) {
            next_us = now_us + _period_us;
        } else {
            microsleep(static_cast<uint32_t>(wait_us));
            next_us += _period_us;
        }
        Thread::_run();
    }
    _started = false;
    _stop_requested = false;
    return true;
}

} // namespace Linux
