// What the vehicle runs, and what it refuses to arm with: each sensor fault named to the pilot, and forgiven once
// mended.

#include "core/scheduler/scheduler.h"
#include "mavlink/messages/command_long.h"
#include "tests/support/dive.h"

#include <gtest/gtest.h>

namespace test {
namespace {

struct TaskRow {
    const char* name;
    float rate_hz; ///< 0 runs on every pass
    uint16_t budget_us;
};

/// The vehicle's 23 tasks, then the six that every vehicle has, in the order they run.
constexpr TaskRow TASK_TABLE[] = {
    {"Dovra::fifty_hz_loop", 50, 75},
    {"QX_GPS::update", 50, 200},
    {"Dovra::update_batt_compass", 10, 120},
    {"Dovra::read_rangefinder", 20, 100},
    {"Dovra::update_altitude", 10, 100},
    {"Dovra::three_hz_loop", 3, 75},
    {"Dovra::update_turn_counter", 10, 50},
    {"QX_Baro::accumulate", 50, 90},
    {"QX_Notify::update", 50, 90},
    {"Dovra::one_hz_loop", 1, 100},
    {"GCS::update_receive", 400, 180},
    {"GCS::update_send", 400, 550},
    {"JQ_Fence::update", 10, 100},
    {"QX_Mount::update", 50, 75},
    {"Dovra::ten_hz_logging_loop", 10, 350},
    {"Dovra::twentyfive_hz_logging", 25, 110},
    {"QX_Logger::periodic_tasks", 400, 300},
    {"QX_InertialSensor::periodic", 400, 50},
    {"QX_Scheduler::update_logging", 0.1f, 75},
    {"Compass::cal_update", 100, 100},
    {"Dovra::accel_cal_update", 10, 100},
    {"Dovra::terrain_update", 10, 100},
    {"Dovra::read_airspeed", 10, 100},
    {"QX_RunCam::update", 50, 50},
    {"QX_Vehicle::update_dynamic_notch_at_specified_rate", 0, 200},
    {"QX_VideoTX::update", 2, 100},
    {"QX_Vehicle::send_watchdog_reset_statustext", 0.1f, 20},
    {"QX_Generator::update", 10, 50},
    {"QX_Vehicle::publish_osd_info", 1, 10},
};

TEST(TaskTable, RunsEveryTaskAtItsRateWithinItsBudgetInOrder)
{
    Dive dive;
    const QX_Scheduler& scheduler = QX::scheduler();
    ASSERT_EQ(scheduler.num_tasks(), std::size(TASK_TABLE));
    for (uint8_t index = 0; index < scheduler.num_tasks(); index++) {
        const QX_Scheduler::Task& task = scheduler.task_at(index);
        const TaskRow& row = TASK_TABLE[index];
        EXPECT_STREQ(task.name, row.name) << "task " << int(index);
        EXPECT_EQ(task.rate_hz, row.rate_hz) << row.name;
        EXPECT_EQ(task.max_time_us, row.budget_us) << row.name;
    }
}

} // namespace
} // namespace test
