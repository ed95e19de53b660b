/*
 * Runs the platform's periodic work on four threads, and gives the main thread its delays, its
 * start and its orderly end. init() prepares the main thread and starts the others, which wait at
 * a barrier until set_system_initialized() lets them all go, so that no pass touches a driver that
 * is not set up yet. From then on each pass runs the registered processes or ticks the drivers. At
 * the end prepare_to_exit() comes first, while the threads still run, and teardown() then stops
 * them.
 */
#include "platform/linux/scheduler.h"

#include "platform/hal/hal.h"
#include "platform/hal/rc_input.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/storage.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/linux/system.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sys/mman.h>
#include <sys/resource.h>

namespace Linux {

namespace {

constexpr int TIMER_PRIORITY = 15;
constexpr int UART_PRIORITY = 14;
constexpr int RCIN_PRIORITY = 13;
constexpr int IO_PRIORITY = 10;
constexpr int MIN_PRIORITY = 1;
constexpr int MAX_PRIORITY = 20;

constexpr size_t PERIODIC_STACK_BYTES = size_t{1024} * 1024;
/// Libraries state what their own code needs; the C library wants far more.
constexpr size_t EXTRA_STACK_BYTES = size_t{256} * 1024;

/// An I/O process may be stuck behind a lock that the exiting thread holds.
constexpr uint32_t IO_DRAIN_TIMEOUT_MS = 2000;

/// Once memory is locked every new stack counts against the lock limit, so a limit would make threads fail to start.
bool can_lock_without_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
        return false;
    }
    // Covers an unlimited setting, and keeps the sum below from overflowing.
    if (limit.rlim_cur > SIZE_MAX / 2) {
        return true;
    }
    // Being root does not tell whether the limit binds, as in a container it does. Ask the kernel for more than it.
    const size_t length = static_cast<size_t>(limit.rlim_cur) + size_t{1024} * 1024;
    // With a limit of 64 KiB this asks for 1088 KiB of locked memory, which the kernel grants only
    // where the limit does not bind.
    void* const probe = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, -1, 0);
    return probe != MAP_FAILED && munmap(probe, length) == 0;
}

} // namespace

Scheduler::Scheduler()
    : _timer_thread(Functor<void>::bind<&Scheduler::timer_pass>(this), *this),
      _uart_thread(Functor<void>::bind<&Scheduler::uart_pass>(this), *this),
      _rcin_thread(Functor<void>::bind<&Scheduler::rcin_pass>(this), *this),
      _io_thread(Functor<void>::bind<&Scheduler::io_pass>(this), *this)
{
}

void Scheduler::init()
{
    const struct {
        SchedulerThread& thread;
        const char* name;
        uint32_t rate_hz;
        int priority;
    } threads[] = {
        {_timer_thread, "qx-timer", 1000, TIMER_PRIORITY},
        {_uart_thread, "qx-uart", 100, UART_PRIORITY},
        {_rcin_thread, "qx-rcin", 100, RCIN_PRIORITY},
        {_io_thread, "qx-io", 50, IO_PRIORITY},
    };

    // Before the threads exist, as they inherit the processor set from this one.
    init_main_thread();
    // Five parties: the four threads and the caller of set_system_initialized().
    if (const int error = pthread_barrier_init(&_start_barrier, nullptr, std::size(threads) + 1)) {
        QX_HAL::panic("Scheduler: Failed to initialise barrier object: %s", strerror(error));
    }
    for (const auto& [thread, name, rate_hz, priority] : threads) {
        thread.set_rate(rate_hz);
        thread.set_stack_size(PERIODIC_STACK_BYTES);
        thread.start(name, SCHED_FIFO, priority);
    }
}

void Scheduler::init_main_thread()
{
    _main_thread = pthread_self();
    if (can_lock_without_limit()) {
        mlockall(MCL_CURRENT | MCL_FUTURE);
    }

    // An ordinary user is refused, and runs without.
    const sched_param parameters{.sched_priority = MAIN_PRIORITY};
    pthread_setschedparam(_main_thread, SCHED_FIFO, &parameters);

    if (CPU_COUNT(&_cpu_affinity) > 0 && sched_setaffinity(0, sizeof(_cpu_affinity), &_cpu_affinity) != 0) {
        QX_HAL::panic("Failed to set affinity for main process: %m");
    }
}

void Scheduler::set_system_initialized()
{
    // A second wait would not end, as the other threads pass the barrier just once.
    if (_system_initialized.exchange(true)) {
        QX_HAL::panic("PANIC: scheduler::set_system_initialized called more than once");
    }
    wait_at_start_barrier();
}

void Scheduler::wait_at_start_barrier()
{
    // The barrier is never destroyed: it holds no resource, and the other threads may still be leaving it.
    pthread_barrier_wait(&_start_barrier);
}

bool Scheduler::SchedulerThread::_run()
{
    _scheduler.wait_at_start_barrier();
    return PeriodicThread::_run();
}

// The outputs stop first, however long the rest takes. `_exiting` is set before the semaphore is
// taken, so that an I/O pass that gets it later runs no handlers. If a handler keeps it for the
// whole 2000 ms, the shut-down processes and the flush run all the same, and the semaphore, not
// being held, is not given back.
void Scheduler::prepare_to_exit()
{
    hal.rcout->shut_down();

    _exiting = true;
    const bool io_idle = _io_semaphore.take(IO_DRAIN_TIMEOUT_MS);
    _shutdown_processes.run();
    hal.storage->flush();
    if (io_idle) {
        _io_semaphore.give();
    }
}

// Ends the process with a failure status, without joining the threads as teardown() does.
void Scheduler::reboot(bool /*hold_in_bootloader*/)
{
    prepare_to_exit();
    exit_now(EXIT_FAILURE);
}

void Scheduler::teardown()
{
    SchedulerThread* const threads[] = {&_timer_thread, &_io_thread, &_rcin_thread, &_uart_thread};
    for (SchedulerThread* const thread : threads) {
        thread->stop();
    }
    // Joined only after all have been told to stop, so that they wind down side by side and not in
    // turn.
    for (SchedulerThread* const thread : threads) {
        thread->join();
    }
}

// The deadline is fixed up front, so the time that the callback takes counts towards the delay.
// The callback runs after each sleep of 1 ms, but only on the main thread and for delays of at
// least `_min_delay_cb_ms`.
void Scheduler::delay(uint16_t ms)
{
    const uint64_t end_us = QX_HAL::micros64() + uint64_t{ms} * 1000;
    while (QX_HAL::micros64() < end_us) {
        microsleep(1000);
        if (in_main_thread() && ms >= _min_delay_cb_ms) {
            call_delay_cb();
        }
    }
}

void Scheduler::delay_microseconds(uint16_t us)
{
    microsleep(us);
}

// A process that the table does not take is dropped with a message on the console; the caller is
// not told.
void Scheduler::add_process(QX_HAL::ProcessTable& table, QX_HAL::MemberProc process, const char* text_when_full)
{
    WITH_SEMAPHORE(_registration_semaphore);
    if (!table.add(process)) {
        hal.console->printf("%s", text_when_full); // printed, so that it keeps out of a link's frames
    }
}

void Scheduler::register_timer_process(QX_HAL::MemberProc process)
{
    add_process(_timer_processes, process, "Out of timer processes\n");
}

void Scheduler::register_io_process(QX_HAL::MemberProc process)
{
    add_process(_io_processes, process, "Out of IO processes\n");
}

void Scheduler::timer_pass()
{
    _timer_processes.run();
    // Read once, so that the check and the call use the same function.
    if (const QX_HAL::Proc failsafe = _failsafe) {
        failsafe();
    }
}

void Scheduler::uart_pass()
{
    for (uint8_t port = 0; port < QX_HAL::HAL::NUM_SERIAL; port++) {
        hal.serial(port)->_timer_tick();
    }
}

void Scheduler::rcin_pass()
{
    hal.rcin->_timer_tick();
}

void Scheduler::io_pass()
{
    if (_exiting) {
        return;
    }
    {
        WITH_SEMAPHORE(_io_semaphore);
        // Checked again, since prepare_to_exit() may have set it while this pass waited for the
        // semaphore.
        if (_exiting) {
            return;
        }
        _io_processes.run();
    }
    // After the handlers, so that an image never holds a change without the saves queued with it, such as mission
    // items without their count.
    hal.storage->_timer_tick();
}

bool Scheduler::in_main_thread() const
{
    return pthread_equal(pthread_self(), _main_thread) != 0;
}

// The offset cannot leave the range: 15 + 10 becomes 20, and 1 - 5 becomes 1. A base that is not
// in the table gets the I/O priority, without the offset.
int Scheduler::thread_priority(priority_base base, int8_t offset)
{
    constexpr struct {
        priority_base base;
        int priority;
    } PRIORITIES[] = {
        {PRIORITY_BOOST, MAIN_PRIORITY}, {PRIORITY_MAIN, MAIN_PRIORITY},     {PRIORITY_SPI, MAIN_PRIORITY},
        {PRIORITY_I2C, MAIN_PRIORITY},   {PRIORITY_CAN, TIMER_PRIORITY},     {PRIORITY_TIMER, TIMER_PRIORITY},
        {PRIORITY_RCIN, RCIN_PRIORITY},  {PRIORITY_IO, IO_PRIORITY},         {PRIORITY_UART, UART_PRIORITY},
        {PRIORITY_STORAGE, IO_PRIORITY}, {PRIORITY_SCRIPTING, MIN_PRIORITY},
    };
    for (const auto& entry : PRIORITIES) {
        if (entry.base == base) {
            return std::clamp(entry.priority + offset, MIN_PRIORITY, MAX_PRIORITY);
        }
    }
    return IO_PRIORITY;
}

bool Scheduler::thread_create(QX_HAL::MemberProc body, const char* name, uint32_t stack_size, priority_base base,
                              int8_t priority_offset)
{
    auto* const thread = new Thread(body);
    if (thread == nullptr) {
        return false;
    }
    thread->set_stack_size(stack_size + EXTRA_STACK_BYTES);
    // Set before the start, as the thread may end before start() returns. After a failed start the
    // object is still this function's to delete.
    thread->set_auto_free(true);
    if (!thread->start(name, SCHED_FIFO, thread_priority(base, priority_offset))) {
        delete thread;
        return false;
    }
    return true;
}

} // namespace Linux
