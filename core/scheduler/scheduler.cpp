/*
 * Runs the main loop: each pass waits for a sample, runs the fast loop, then spends the rest of
 * the period on the tasks that are due, in table order. init() must come first, on the same
 * thread, because it takes the semaphore that loop() gives up during the wait and takes back
 * afterwards. run() works within the time it is given and marks starvation, which makes
 * adapt_extra_time() lengthen later passes. PerfInfo gathers the timings, and task_info() copies
 * them under the semaphore before formatting.
 */
#include "core/scheduler/scheduler.h"

#include <algorithm>

#include "core/common/expanding_string.h"
#include "core/internal_error/internal_error.h"
#include "core/math/scalar.h"
#include "core/scheduler/log_records.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"

QX_PARAM_TABLE(QX_Scheduler) = {
    QX_PARAM(0, "DEBUG", _debug, 0),
    QX_PARAM(1, "LOOP_RATE", _loop_rate_hz, 400),
    QX_PARAM(2, "OPTIONS", _options, 0),
    QX_PARAM_END,
};

QX_Scheduler* QX_Scheduler::_singleton = nullptr;

namespace {

constexpr int16_t MIN_LOOP_RATE_HZ = 50;
constexpr int16_t MAX_LOOP_RATE_HZ = 2000;
constexpr uint8_t OPTION_BIT_TASK_STATISTICS = 0;
constexpr int8_t DEBUG_SHOW_OVERRUNS = 3;

/// A task has slipped, and then is starving, once it has waited this many of its intervals.
constexpr uint32_t SLIP_INTERVALS = 2;
constexpr uint32_t STARVATION_INTERVALS = 4;

// Time is granted quickly and withdrawn slowly: 50 starved passes reach the ceiling of 5000 us,
// while each 50 us step back takes 51 passes without starvation.
constexpr uint32_t EXTRA_TIME_RISE_US = 100;
constexpr uint32_t EXTRA_TIME_FALL_US = 50;
constexpr uint32_t MAX_EXTRA_TIME_US = 5000;
constexpr uint32_t GOOD_PASSES_BEFORE_FALL = 50;

/// What the main thread is doing when it is in no task.
enum Activity : int8_t { BETWEEN_TASKS = -1, FAST_LOOP = -2, AWAITING_SAMPLE = -3 };

/// Runs `function` under a mark that tells, after a watchdog reset, where the loop was stuck.
void run_marked(int8_t mark, const Functor<void>& function)
{
    int8_t& current_task = hal.util->persistent_data.scheduler_task;
    current_task = mark;
    // An empty function is allowed and does nothing.
    if (function) {
        function();
    }
    current_task = BETWEEN_TASKS;
}

void append_task_line(ExpandingString& out, const char* name, const QX::PerfInfo::TaskInfo& task, float total_us)
{
    // Held to 999 so that the columns stay three digits wide.
    const auto shown = [](uint32_t number) { return unsigned{std::min<uint32_t>(number, 999)}; };
    const uint32_t average_us = task.run_count > 0 ? task.elapsed_time_us / task.run_count : 0;
    out.printf("%-32.32s MIN=%3u MAX=%3u AVG=%3u OVR=%3u SLP=%3u, TOT=%4.1f%%\n", name, shown(task.min_time_us),
               shown(task.max_time_us), shown(average_us), shown(task.overrun_count), shown(task.slip_count),
               static_cast<double>(task.elapsed_time_us * 100.0f / total_us));
}

} // namespace

QX_Scheduler::QX_Scheduler(Functor<void> fast_loop, Functor<void> wait_for_sample)
    : _fast_loop(fast_loop), _wait_for_sample(wait_for_sample)
{
    // The first scheduler constructed keeps the singleton; a later one neither replaces it nor, in
    // its destructor, clears it.
    if (_singleton == nullptr) {
        _singleton = this;
    }
    QX_Param::setup_object_defaults(this, var_info);
}

QX_Scheduler::~QX_Scheduler()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

void QX_Scheduler::init(std::span<const Task> vehicle_tasks, std::span<const Task> common_tasks,
                        uint32_t log_performance_bit)
{
    // Not given back here. The main thread holds it from now on, except while loop() waits for a
    // sample.
    _semaphore.take_blocking();
    if (vehicle_tasks.size() + common_tasks.size() > MAX_TASKS) {
        QX_HAL::panic("Too many scheduler tasks");
    }
    // Writes the limited rate back, so that the divisions by _loop_rate_hz here and in
    // interval_ticks() start from a rate between 50 and 2000.
    _loop_rate_hz.set(limited_loop_rate_hz());
    _last_loop_time_s = 1.0f / _loop_rate_hz;

    _vehicle_tasks = vehicle_tasks;
    _common_tasks = common_tasks;
    _num_tasks = static_cast<uint8_t>(vehicle_tasks.size() + common_tasks.size());
    _last_run_tick.fill(0);
    _tick_counter = 0;
    _log_performance_bit = log_performance_bit;
    // Last, because it may allocate records for _num_tasks.
    restart_statistics();
}

int16_t QX_Scheduler::limited_loop_rate_hz() const
{
    return std::clamp(_loop_rate_hz.get(), MIN_LOOP_RATE_HZ, MAX_LOOP_RATE_HZ);
}

uint16_t QX_Scheduler::get_loop_rate_hz() const
{
    // The rate is fixed at first use, so a later change of LOOP_RATE does not alter what this
    // returns while a rate is stored.
    if (_active_loop_rate_hz.load(std::memory_order_relaxed) == 0) {
        _active_loop_rate_hz.store(limited_loop_rate_hz(), std::memory_order_relaxed);
    }
    return _active_loop_rate_hz.load(std::memory_order_relaxed);
}

void QX_Scheduler::loop()
{
    // The wait is when another thread can get at the statistics.
    _semaphore.give();
    run_marked(AWAITING_SAMPLE, _wait_for_sample);
    _semaphore.take_blocking();

    const uint32_t sample_us = QX_HAL::micros();
    // Measured from sample to sample, so it covers the whole previous pass, tasks and wait
    // included. The first pass has no predecessor and reports 0, with the nominal period as its
    // loop time.
    const uint32_t pass_time_us = _looping ? sample_us - _loop_start_us : 0;
    _last_loop_time_s = _looping ? pass_time_us * 1e-6f : get_loop_period_s();
    _loop_start_us = sample_us;
    _looping = true;

    run_marked(FAST_LOOP, _fast_loop);
    // Advanced before run(), so a task with an interval of one tick is already due in the first
    // pass.
    _tick_counter.store(ticks() + 1, std::memory_order_relaxed);

    const uint32_t period_us = get_loop_period_us();
    const uint32_t elapsed_us = QX_HAL::micros() - sample_us;
    _perf_info.update_task_info(_num_tasks, saturate_cast<uint16_t>(elapsed_us), elapsed_us > period_us);
    // At 400 Hz, a fast loop of 900 us and 100 us of extra time leave 2500 - 900 + 100 = 1700 us.
    // If the fast loop overruns the period, min() prevents a wrap and the extra time alone
    // remains.
    run(period_us - std::min(elapsed_us, period_us) + _extra_loop_us);

    // Follows run(), which sets the starvation mark; the new allowance applies from the next pass.
    adapt_extra_time();
    _perf_info.check_loop_time(pass_time_us);
}

const QX_Scheduler::Task& QX_Scheduler::task_at(uint8_t index) const
{
    // Indexes run through the vehicle's tasks and then the common ones. The index must be below
    // _num_tasks.
    return index < _vehicle_tasks.size() ? _vehicle_tasks[index] : _common_tasks[index - _vehicle_tasks.size()];
}

uint32_t QX_Scheduler::interval_ticks(const Task& task) const
{
    // A rate of 0 means every pass. At a 400 Hz loop, 50 Hz gives 8 ticks, and a rate above the
    // loop's is held to 1.
    return is_zero(task.rate_hz) ? 1 : std::max<uint32_t>(saturate_cast<uint32_t>(_loop_rate_hz / task.rate_hz), 1);
}

void QX_Scheduler::run(uint32_t time_available_us)
{
    uint32_t now_us = QX_HAL::micros();
    // Table order is priority: earlier tasks get the first claim on the time.
    for (uint8_t index = 0; index < _num_tasks; ++index) {
        const Task& task = task_at(index);
        const uint32_t interval = interval_ticks(task);
        // Kept to 16 bits so that the difference survives a wrap: from 65534 to 3 is 5 ticks. An
        // interval above 65535 would never come due.
        const uint16_t waited = ticks() - _last_run_tick[index];
        if (waited < interval) {
            continue;
        }
        _task_time_allowed_us = task.max_time_us;
        // Judged before the time check, so a task passed over for lack of time still counts. With
        // an interval of 8 it slips from 16 ticks and starves from 32.
        if (waited >= interval * SLIP_INTERVALS) {
            _perf_info.task_slipped(index);
        }
        _task_starved |= waited >= interval * STARVATION_INTERVALS;
        if (task.max_time_us > time_available_us) {
            continue; // it stays due, and a cheaper task may still fit
        }

        const uint32_t taken_us = run_task(index, now_us);
        // The end of one task is the start of the next, so the search between them is charged to
        // the next task.
        now_us += taken_us;
        time_available_us -= std::min(taken_us, time_available_us);
        if (time_available_us == 0) {
            break;
        }
    }
    record_spare_time(time_available_us);
}

uint32_t QX_Scheduler::run_task(uint8_t index, uint32_t start_us)
{
    const Task& task = task_at(index);
    _task_start_us = start_us;
    // Indexes share this signed byte with the negative activity marks.
    run_marked(static_cast<int8_t>(index), task.function);
    // The next interval counts from the actual run, and lateness is not made up: with an interval
    // of 8, a task due at tick 8 that runs at 11 is next due at 19.
    _last_run_tick[index] = ticks();

    const uint32_t taken_us = QX_HAL::micros() - start_us;
    const bool overrun = taken_us > task.max_time_us;
    if (overrun && _debug >= DEBUG_SHOW_OVERRUNS) {
        hal.console->printf("Scheduler overrun task[%u-%s] (%u/%u)\n", unsigned{index}, task.name, unsigned{taken_us},
                            unsigned{task.max_time_us});
    }
    _perf_info.update_task_info(index, saturate_cast<uint16_t>(taken_us), overrun);
    return taken_us;
}

void QX_Scheduler::record_spare_time(uint32_t spare_us)
{
    // Halving both keeps the average and lets old passes fade.
    constexpr uint8_t AVERAGING_TICKS = 32;
    _spare_us += spare_us;
    // A steady 500 us reaches 16000 over 32 ticks and is halved to 8000 over 16, still 500. After
    // that, halving comes every 16 passes.
    if (++_spare_ticks == AVERAGING_TICKS) {
        _spare_us /= 2;
        _spare_ticks /= 2;
    }
}

void QX_Scheduler::adapt_extra_time()
{
    if (_task_starved) {
        _extra_loop_us = std::min(_extra_loop_us + EXTRA_TIME_RISE_US, MAX_EXTRA_TIME_US);
        _task_starved = false;
        _good_passes = 0;
    } else if (_extra_loop_us > 0 && ++_good_passes > GOOD_PASSES_BEFORE_FALL) {
        // Cannot wrap when the allowance starts at 0: both steps and the ceiling are multiples of
        // 50, so a positive value is at least 50.
        _extra_loop_us -= EXTRA_TIME_FALL_US;
        _good_passes = 0;
    }
}

uint16_t QX_Scheduler::time_available_usec() const
{
    // Counts from the start of the running task, and the result stays at 0 once its allowance is
    // used up.
    const uint32_t used_us = QX_HAL::micros() - _task_start_us;
    return static_cast<uint16_t>(_task_time_allowed_us - std::min(used_us, _task_time_allowed_us));
}

float QX_Scheduler::load_average() const
{
    if (_spare_ticks == 0) {
        return 0;
    }
    // With extra time granted, more than the whole period can be spare.
    const uint32_t period_us = get_loop_period_us();
    // An average of 1500 us spare in a 2500 us period is a load of 0.4.
    return static_cast<float>(period_us - std::min(_spare_us / _spare_ticks, period_us)) / period_us;
}

void QX_Scheduler::update_logging()
{
    if (_debug != 0) {
        _perf_info.update_logging(_extra_loop_us);
    }
    if (_log_performance_bit != NEVER_LOG && should_log(_log_performance_bit)) {
        Log_Write_Performance();
    }
    // Comes after both reports, since it clears the numbers they use.
    restart_statistics();
}

void QX_Scheduler::restart_statistics()
{
    _perf_info.set_loop_rate(get_loop_rate_hz());
    _perf_info.reset();
    // A change of the option takes effect here, at the start of a period, and not when it is set.
    if (!_options.bit(OPTION_BIT_TASK_STATISTICS)) {
        _perf_info.free_task_info();
    } else if (!_perf_info.has_task_info()) {
        _perf_info.allocate_task_info(_num_tasks);
    }
}

void QX_Scheduler::Log_Write_Performance()
{
    const QX_InternalError& faults = QX::internalerror();
    const QX_HAL::Util::PersistentData& persistent = hal.util->persistent_data;
    // The initialisers must follow the field order of PerformanceRecord. A load of 0.4 is logged
    // as 400.
    log_write_critical(PerformanceRecord{
        .time_us = QX_HAL::micros64(),
        .long_loops = _perf_info.get_num_long_running(),
        .loops = _perf_info.get_num_loops(),
        .max_time_us = _perf_info.get_max_time(),
        .free_memory = hal.util->available_memory(),
        .load_permille = saturate_cast<uint16_t>(load_average() * 1000),
        .internal_error_line = faults.last_error_line(),
        .internal_errors = faults.errors(),
        .internal_error_count = faults.count(),
        .spi_count = persistent.spi_count,
        .i2c_count = persistent.i2c_count,
        .i2c_isr_count = persistent.i2c_isr_count,
        .extra_loop_us = _extra_loop_us,
    });
}

void QX_Scheduler::task_info(ExpandingString& out)
{
    out.printf("TasksV1\n");
    // The first request only switches the statistics on and returns the bare heading; figures
    // follow once restart_statistics() has made the records.
    if (!_options.bit(OPTION_BIT_TASK_STATISTICS)) {
        _options.set(static_cast<int8_t>(_options | 1 << OPTION_BIT_TASK_STATISTICS));
        return;
    }

    std::array<QX::PerfInfo::TaskInfo, MAX_TASKS + 1> records;
    const size_t count = copy_task_statistics(records);
    // Starts at 1 so that the percentages never divide by zero.
    float total_us = 1;
    for (size_t index = 0; index < count; ++index) {
        total_us += static_cast<float>(records[index].elapsed_time_us);
    }
    for (size_t index = 0; index < count; ++index) {
        // The last record belongs to the fast loop, which has no entry in the task tables.
        append_task_line(out, index + 1 < count ? task_at(index).name : "fast_loop", records[index], total_us);
    }
}

size_t QX_Scheduler::copy_task_statistics(std::span<QX::PerfInfo::TaskInfo> records)
{
    // The main loop waits for this copy, so the formatting is left until after it. During start-up, or stopped by a
    // configuration error, the main thread never lets go.
    constexpr uint32_t PATIENCE_MS = 1000;
    if (!_semaphore.take(PATIENCE_MS)) {
        return 0;
    }
    // Without records the count is 0, and task_info() prints no lines below its heading.
    const size_t count = _perf_info.has_task_info() ? _num_tasks + 1 : 0;
    for (size_t index = 0; index < count; ++index) {
        records[index] = *_perf_info.get_task_info(static_cast<uint8_t>(index));
    }
    _semaphore.give();
    return count;
}

QX_Scheduler& QX::scheduler()
{
    // A scheduler must exist before this is called.
    return *QX_Scheduler::get_singleton();
}
