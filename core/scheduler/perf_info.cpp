/*
 * Gathers timings of the main loop and, while records are allocated, of each task. Each pass feeds
 * check_loop_time() and the runs feed update_task_info(); reset() clears the sums for a new period
 * but leaves the filtered loop period alone. set_loop_rate() must come before the first check or
 * report, since it supplies the threshold and the filter's starting value.
 */
#include "core/scheduler/perf_info.h"

#include <algorithm>
#include <cmath>

#include "core/internal_error/internal_error.h"
#include "core/math/scalar.h"
#include "gcs/status_text.h"
#include "platform/hal/system.h"

namespace QX {

void PerfInfo::reset()
{
    _loop_count = 0;
    _max_time_us = 0;
    _min_time_us = 0;
    _long_count = 0;
    _sum_us = 0;
    _sum_of_squares = 0;
    if (_tasks != nullptr) {
        std::fill_n(_tasks, _num_tasks + 1, TaskInfo{});
    }
}

void PerfInfo::set_loop_rate(uint16_t rate_hz)
{
    constexpr float LONG_LOOP_FACTOR = 1.2f;
    // The rate must not be 0. At 400 Hz the period is 2500 us and a pass counts as long above 3000
    // us.
    const uint32_t loop_period_us = 1000000U / rate_hz;
    _long_threshold_us = saturate_cast<uint16_t>(static_cast<float>(loop_period_us) * LONG_LOOP_FACTOR);
    // Setting the same rate again keeps the filtered period that has built up.
    if (rate_hz != _loop_rate_hz) {
        _loop_rate_hz = rate_hz;
        _filtered_period_s = 1.0f / rate_hz;
    }
}

void PerfInfo::check_loop_time(uint32_t time_us)
{
    ++_loop_count;
    if (_ignore_loop) {
        _ignore_loop = false;
        return;
    }
    _max_time_us = std::max(_max_time_us, time_us);
    _min_time_us = _min_time_us == 0 ? time_us : std::min(_min_time_us, time_us);
    _long_count += time_us > _long_threshold_us;
    _sum_us += time_us;
    _sum_of_squares += uint64_t{time_us} * time_us;

    // A stall says nothing about the rate.
    constexpr uint32_t STALL_MARGIN_US = 10000;
    const uint32_t now_us = QX_HAL::micros();
    // Unsigned subtraction stays right when the microsecond counter wraps.
    const uint32_t period_us = now_us - _last_check_us;
    _last_check_us = now_us;
    if (period_us < _long_threshold_us + STALL_MARGIN_US) {
        // A pass moves the average by a hundredth of the difference: from 2500 us, one of 3500 us
        // brings it to 2510 us.
        _filtered_period_s = 0.99f * _filtered_period_s + 0.01f * period_us * 1e-6f;
    }
}

uint32_t PerfInfo::standard_deviation_us() const
{
    if (_loop_count == 0) {
        return 0;
    }
    // The mean of the squares less the square of the mean: passes of 2000 and 3000 us give 250000,
    // a deviation of 500 us.
    const uint64_t variance = (_sum_of_squares - _sum_us * _sum_us / _loop_count) / _loop_count;
    return saturate_cast<uint32_t>(std::sqrt(static_cast<float>(variance)));
}

void PerfInfo::update_logging(uint32_t extra_loop_us) const
{
    using ulong = unsigned long;
    send_text(MAV_SEVERITY_INFO, "PERF: %u/%u [%lu:%lu] F=%uHz sd=%lu Ex=%lu", unsigned{_long_count},
              unsigned{_loop_count}, ulong{_max_time_us}, ulong{_min_time_us},
              saturate_cast<unsigned>(1.0f / _filtered_period_s + 0.5f), ulong{standard_deviation_us()},
              ulong{extra_loop_us});
}

void PerfInfo::allocate_task_info(uint8_t num_tasks)
{
    // Drops earlier records first, so a repeated call does not leak them.
    free_task_info();
    _tasks = new TaskInfo[num_tasks + 1];
    _num_tasks = num_tasks;
}

void PerfInfo::free_task_info()
{
    delete[] _tasks;
    _tasks = nullptr;
    _num_tasks = 0;
}

const PerfInfo::TaskInfo* PerfInfo::get_task_info(uint8_t index) const
{
    // The bound is inclusive because the fast loop's record follows the last task's.
    return _tasks != nullptr && index <= _num_tasks ? &_tasks[index] : nullptr;
}

void PerfInfo::update_task_info(uint8_t index, uint16_t time_us, bool overrun)
{
    if (_tasks == nullptr) {
        return;
    }
    if (index > _num_tasks) {
        QX_INTERNAL_ERROR(flow_of_ctrl);
        return;
    }
    TaskInfo& task = _tasks[index];
    task.max_time_us = std::max(task.max_time_us, time_us);
    task.min_time_us = task.min_time_us == 0 ? time_us : std::min(task.min_time_us, time_us);
    task.elapsed_time_us += time_us;
    ++task.run_count;
    task.overrun_count += overrun;
}

void PerfInfo::task_slipped(uint8_t index)
{
    // An index out of range is ignored here, whereas update_task_info() reports it.
    if (get_task_info(index) != nullptr) {
        ++_tasks[index].slip_count;
    }
}

} // namespace QX
