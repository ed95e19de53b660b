#pragma once

#include <cstdint>

namespace QX {

/// Timing statistics of the main loop and, on request, of each task. Main thread.
class PerfInfo {
public:
    struct TaskInfo {
        uint16_t min_time_us = 0; ///< 0 until the first run
        uint16_t max_time_us = 0;
        uint32_t elapsed_time_us = 0;
        uint32_t run_count = 0;
        uint16_t slip_count = 0;
        uint16_t overrun_count = 0;
    };

    PerfInfo() = default;
    ~PerfInfo() { free_task_info(); }
    PerfInfo(const PerfInfo&) = delete;
    PerfInfo& operator=(const PerfInfo&) = delete;

    /// Starts a new period, for the loop and for the tasks.
    void reset();
    void set_loop_rate(uint16_t rate_hz);
    /// Leaves the current pass out of the timings: for passes known to be slow, such as the one that arms.
    void ignore_this_loop() { _ignore_loop = true; }
    void check_loop_time(uint32_t time_us);
    /// Sends the PERF status text.
    void update_logging(uint32_t extra_loop_us) const;

    uint16_t get_num_loops() const { return _loop_count; }
    uint32_t get_max_time() const { return _max_time_us; }
    uint16_t get_num_long_running() const { return _long_count; }
    float get_filtered_time() const { return _filtered_period_s; }

    /// Makes a record for each task, and one more at index `num_tasks` for the fast loop.
    void allocate_task_info(uint8_t num_tasks);
    void free_task_info();
    bool has_task_info() const { return _tasks != nullptr; }
    /// Null without task statistics, or past the fast loop's record.
    const TaskInfo* get_task_info(uint8_t index) const;
    void update_task_info(uint8_t index, uint16_t time_us, bool overrun);
    void task_slipped(uint8_t index);

private:
    uint32_t standard_deviation_us() const;

    uint16_t _loop_rate_hz = 0;
    uint16_t _long_threshold_us = 0;
    uint16_t _loop_count = 0;
    uint32_t _max_time_us = 0;
    uint32_t _min_time_us = 0; ///< 0 until the first pass
    uint64_t _sum_us = 0;
    uint64_t _sum_of_squares = 0;
    uint16_t _long_count = 0;
    uint32_t _last_check_us = 0;
    float _filtered_period_s = 0;
    bool _ignore_loop = false;
    uint8_t _num_tasks = 0;
    TaskInfo* _tasks = nullptr;
};

} // namespace QX
