#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "core/param/param.h"
#include "core/scheduler/perf_info.h"
#include "platform/hal/functor.h"
#include "platform/hal/semaphore.h"

class ExpandingString;

/// Runs the main loop: each pass waits for an inertial sample, runs the fast loop, then runs the tasks that are due in
/// what is left of the period. Main thread, except where noted.
class QX_Scheduler {
public:
    QX_HAS_PARAMS(QX_Scheduler);

    /// Tasks run in table order, so the earlier ones win when time is short.
    struct Task {
        Functor<void> function;
        const char* name = nullptr; ///< the qualified method name
        float rate_hz = 0;          ///< 0 means every pass
        uint16_t max_time_us = 0;   ///< its budget, and the free time it needs before it is started
    };

    static constexpr uint32_t NEVER_LOG = 0xFFFFFFFF;

    /// `wait_for_sample` blocks until the next inertial sample, and so paces the whole program.
    explicit QX_Scheduler(Functor<void> fast_loop = nullptr, Functor<void> wait_for_sample = nullptr);
    ~QX_Scheduler();

    /// Null in a program that has no scheduler.
    static QX_Scheduler* get_singleton() { return _singleton; }

    /// Call once the parameters are loaded. The two tables, which must outlive the scheduler, run as one list.
    /// `log_performance_bit` is the LOG_BITMASK bit that selects the PM record.
    void init(std::span<const Task> vehicle_tasks, std::span<const Task> common_tasks, uint32_t log_performance_bit);
    /// One pass.
    void loop();

    /// Reports the statistics and starts a new period. A task, at 0.1 Hz.
    void update_logging();
    void Log_Write_Performance();
    /// Appends the task report; the first request only switches the statistics on. Any thread.
    void task_info(ExpandingString& out);

    /// What is left of the running task's budget.
    uint16_t time_available_usec() const;
    /// The share of the loop period in use, 0..1.
    float load_average() const;

    /// Fixed at first use: a change of SCHED_LOOP_RATE needs a restart. Any thread.
    uint16_t get_loop_rate_hz() const;
    uint16_t get_loop_period_us() const { return static_cast<uint16_t>(1000000U / get_loop_rate_hz()); }
    float get_loop_period_s() const { return 1.0f / get_loop_rate_hz(); }
    /// The measured time between the last two samples.
    float get_last_loop_time_s() const { return _last_loop_time_s; }
    /// Time granted beyond the period because tasks were starving.
    uint32_t get_extra_loop_us() const { return _extra_loop_us; }
    /// Counts passes, and wraps. Any thread.
    uint16_t ticks() const { return _tick_counter.load(std::memory_order_relaxed); }

    /// Held by the main loop except while it waits for a sample. Other threads take it to touch vehicle objects.
    HAL_Semaphore& get_semaphore() { return _semaphore; }
    QX::PerfInfo& perf_info() { return _perf_info; }

    /// The tasks as they run: the vehicle's table, then the common one. Fixed by `init`.
    uint8_t num_tasks() const { return _num_tasks; }
    const Task& task_at(uint8_t index) const;

private:
    static constexpr size_t MAX_TASKS = 255;

    uint32_t interval_ticks(const Task& task) const;
    int16_t limited_loop_rate_hz() const;
    void run(uint32_t time_available_us);
    uint32_t run_task(uint8_t index, uint32_t start_us);
    void record_spare_time(uint32_t spare_us);
    void adapt_extra_time();
    void restart_statistics();
    size_t copy_task_statistics(std::span<QX::PerfInfo::TaskInfo> records);

    static QX_Scheduler* _singleton;

    QX_ParamInt8 _debug;
    QX_ParamInt16 _loop_rate_hz;
    QX_ParamInt8 _options;

    Functor<void> _fast_loop;
    Functor<void> _wait_for_sample;
    std::span<const Task> _vehicle_tasks;
    std::span<const Task> _common_tasks;
    uint8_t _num_tasks = 0;
    std::array<uint16_t, MAX_TASKS> _last_run_tick{};
    std::atomic<uint16_t> _tick_counter{0};
    mutable std::atomic<uint16_t> _active_loop_rate_hz{0};

    uint32_t _task_time_allowed_us = 0;
    uint32_t _task_start_us = 0;
    uint32_t _spare_us = 0;
    uint8_t _spare_ticks = 0;
    bool _looping = false;
    uint32_t _loop_start_us = 0;
    float _last_loop_time_s = 0;

    bool _task_starved = false;
    uint32_t _good_passes = 0;
    uint32_t _extra_loop_us = 0;

    uint32_t _log_performance_bit = NEVER_LOG;
    QX::PerfInfo _perf_info;
    HAL_Semaphore _semaphore;
};

namespace QX {
QX_Scheduler& scheduler();
}
