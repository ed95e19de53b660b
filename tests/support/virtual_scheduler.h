#pragma once

#include "platform/hal/scheduler.h"
#include "tests/support/platform.h"
#include "tests/support/virtual_threads.h"

#include <optional>

namespace test {

/// The board's scheduler on the virtual clock, with its rates and priorities. The timer and I/O threads start with
/// their first process, so that a test without any can let hours pass for nothing.
class VirtualScheduler final : public QX_HAL::Scheduler {
public:
    SchedulerRecord record;

    void shut_down();

    void init() override {}
    void delay(uint16_t ms) override;
    void delay_microseconds(uint16_t us) override;
    void register_timer_process(QX_HAL::MemberProc process) override;
    void register_io_process(QX_HAL::MemberProc process) override;
    void register_timer_failsafe(QX_HAL::Proc failsafe, uint32_t period_us) override;
    void set_system_initialized() override { record.system_initialized = true; }
    bool is_system_initialized() override { return record.system_initialized; }
    void reboot(bool hold_in_bootloader) override;
    void stop_clock(uint64_t) override {}
    bool in_main_thread() const override { return _threads.in_main_thread(); }
    bool thread_create(QX_HAL::MemberProc body, const char* name, uint32_t stack_size, priority_base base,
                       int8_t priority_offset) override;

private:
    void start_timer_thread();

    VirtualThreads& _threads = VirtualThreads::instance();
    QX_HAL::ProcessTable _timer_processes;
    QX_HAL::ProcessTable _io_processes;
    QX_HAL::Proc _failsafe = nullptr;
    std::optional<PeriodicCall> _timer_thread;
    std::optional<PeriodicCall> _io_thread;
};

} // namespace test
