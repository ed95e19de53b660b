/*
 * Drives a scheduler pass by pass on a simulated clock and checks when tasks run, how time is
 * granted and what the statistics report. The fixture splits one task list over the two tables.
 * `Work` objects spend a set cost on the clock, so the expected counts follow from costs, budgets
 * and the 5 ms period.
 */
#include "core/common/expanding_string.h"
#include "core/scheduler/log_records.h"
#include "core/scheduler/scheduler.h"
#include "tests/support/captured_log.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/serial_port.h"
#include "tests/support/status_texts.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t PM_BIT = 8;

/// Something to run, which takes a set time.
struct Work {
    test::Duration cost{0};
    unsigned runs = 0;
    uint16_t time_left_us = 0;

    void run()
    {
        ++runs;
        test::run_for(cost);
        time_left_us = QX::scheduler().time_available_usec();
    }
    Functor<void> functor() { return Functor<void>::bind<&Work::run>(this); }
};

/// A 200 Hz loop: samples come every 5 ms.
class Scheduler : public testing::Test {
protected:
    void start(std::vector<QX_Scheduler::Task> list)
    {
        tasks = std::move(list);
        // The list must hold at least one task. The spans point into `tasks`, which is declared
        // before the scheduler and so outlives it.
        scheduler.init(std::span(tasks).first(1), std::span(tasks).subspan(1), PM_BIT);
    }

    void run_passes(unsigned count)
    {
        while (count-- > 0) {
            scheduler.loop();
        }
    }

    // At 7 ms this waits 3 ms; exactly on a sample it waits the full 5 ms for the next.
    static void wait_for_sample() { test::run_for(5ms - test::now() % 5ms); }

    Work fast, first, second, third;
    std::vector<QX_Scheduler::Task> tasks;
    QX_Scheduler scheduler{fast.functor(), Functor<void>::bind<wait_for_sample>()};
    test::Params params{"SCHED_", scheduler, {{"SCHED_LOOP_RATE", 200}}};
};

TEST_F(Scheduler, KeepsRatesAcrossTheWrapOfTicksAndClock)
{
    // 350 s of passes cross the clock's wrap, and 70000 exceeds the 16-bit tick counter. At 200
    // Hz, 50 Hz means every 4th pass and 0.1 Hz every 2000th; 400 Hz is held to every pass.
    test::start_before_wrap(100s);
    start({{first.functor(), "a", 400, 100}, {second.functor(), "b", 50, 100}, {third.functor(), "c", 0.1f, 100}});
    run_passes(70000);
    EXPECT_EQ(fast.runs, 70000u);
    EXPECT_EQ(first.runs, 70000u);
    EXPECT_EQ(second.runs, 17500u);
    EXPECT_EQ(third.runs, 35u);
    EXPECT_EQ(scheduler.get_extra_loop_us(), 0u);
    EXPECT_FLOAT_EQ(scheduler.get_last_loop_time_s(), 0.005f);
}

TEST_F(Scheduler, SkipsATaskThatDoesNotFitAndStopsWhenTimeIsUp)
{
    fast.cost = 4000us;
    second.cost = 60us;
    start({{first.functor(), "big", 100, 1001}, {second.functor(), "small", 0, 100}, {third.functor(), "free", 0, 0}});
    run_passes(2);
    EXPECT_EQ(first.runs, 0u);
    EXPECT_EQ(second.runs, 2u);
    EXPECT_EQ(second.time_left_us, 40);

    fast.cost = 0us;
    // Overruns the budget of 1001 us, so the time left reads 0, and uses up the period, so "free"
    // gets no third run.
    first.cost = 5000us;
    run_passes(1);
    EXPECT_EQ(first.runs, 1u) << "it stayed due";
    EXPECT_EQ(first.time_left_us, 0);
    EXPECT_EQ(third.runs, 2u);
}

TEST_F(Scheduler, GrantsExtraTimeToAStarvingTaskAndTakesItBack)
{
    // Leaves 100 us where 400 are needed, so the task first fits once 300 us extra are granted.
    fast.cost = 4900us;
    start({{first.functor(), "hungry", 0, 400}});
    run_passes(3);
    EXPECT_EQ(scheduler.get_extra_loop_us(), 0u);
    run_passes(3);
    EXPECT_EQ(scheduler.get_extra_loop_us(), 300u);
    EXPECT_EQ(first.runs, 0u);
    run_passes(1);
    EXPECT_EQ(first.runs, 1u);

    fast.cost = 0us;
    run_passes(50);
    EXPECT_EQ(scheduler.get_extra_loop_us(), 400u);
    run_passes(1);
    EXPECT_EQ(scheduler.get_extra_loop_us(), 350u);
    EXPECT_EQ(scheduler.load_average(), 0) << "more than the period is spare";

    // The scheduler reads the table in place. This need can never be met, and the extra time stops
    // at one whole period.
    tasks[0].max_time_us = 20000;
    run_passes(100);
    EXPECT_EQ(scheduler.get_extra_loop_us(), 5000u);
}

TEST_F(Scheduler, LimitsTheLoopRateAndKeepsItUntilARestart)
{
    params.set("SCHED_LOOP_RATE", 10);
    start({{first.functor(), "a", 1, 10}});
    EXPECT_EQ(params.get("SCHED_LOOP_RATE"), 50);
    params.set("SCHED_LOOP_RATE", 400);
    EXPECT_EQ(scheduler.get_loop_period_us(), 20000);
}

TEST_F(Scheduler, LetsOtherThreadsInOnlyWhileWaitingForASample)
{
    // Holds the semaphore from the sample at 5 ms until 8 ms, so a thread that asks at 6 ms waits
    // for 2.
    fast.cost = 3ms;
    start({{first.functor(), "a", 1, 10}});
    test::Duration entered{};
    test::spawn([&] {
        test::run_for(6ms);
        WITH_SEMAPHORE(scheduler.get_semaphore());
        entered = test::now();
    });
    run_passes(3);
    EXPECT_EQ(entered, 8ms);
}

TEST_F(Scheduler, ReportsLoopStatistics)
{
    const CapturedLog log;
    const test::StatusTexts texts;
    fast.cost = 1000us;
    start({{first.functor(), "a", 0, 100}});
    run_passes(100);
    scheduler.update_logging();
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(log.all<PerformanceRecord>().back()["Load"], 200);

    params.set("SCHED_DEBUG", 3);
    // 1000 + 6000 us runs past a sample, so this loop lasts 10000 us. With three of 5000 the mean
    // is 6250 and sd = sqrt((3750^2 + 3 * 1250^2) / 4) = 2165.
    first.cost = 6000us;
    run_passes(1);
    first.cost = 0us;
    run_passes(3);
    scheduler.update_logging();
    EXPECT_EQ(test::console().take_text(), "Scheduler overrun task[0-a] (6000/100)\n");
    EXPECT_EQ(texts.last(), "PERF: 1/4 [10000:5000] F=198Hz sd=2165 Ex=0");

    first.cost = 6000us;
    run_passes(1);
    first.cost = 0us;
    // Keeps the 10000 us loop out of the long count and the maximum; both passes still count in
    // NLoop.
    scheduler.perf_info().ignore_this_loop();
    run_passes(1);
    scheduler.update_logging();
    const LogEntry record = log.all<PerformanceRecord>().back();
    EXPECT_EQ(record["NLoop"], 2);
    EXPECT_EQ(record["NLon"], 0);
    EXPECT_EQ(record["MaxT"], 5000);
}

TEST_F(Scheduler, TheFirstTaskReportSwitchesTheStatisticsOn)
{
    fast.cost = 1500us;
    first.cost = 500us;
    // Due every other pass, the second task slips twice in 5. The fast loop's 1500 us prints as
    // 999, but the totals use real time: 2500 and 7500 of 10000 us.
    start({{first.functor(), "Rig::steer", 0, 400}, {second.functor(), "Rig::never", 100, 60000}});
    ExpandingString report;
    scheduler.task_info(report);
    EXPECT_STREQ(report.get_string(), "TasksV1\n");

    scheduler.update_logging();
    run_passes(5);
    report.reset();
    scheduler.task_info(report);
    EXPECT_STREQ(report.get_string(),
                 "TasksV1\n"
                 "Rig::steer                       MIN=500 MAX=500 AVG=500 OVR=  5 SLP=  0, TOT=25.0%\n"
                 "Rig::never                       MIN=  0 MAX=  0 AVG=  0 OVR=  0 SLP=  2, TOT= 0.0%\n"
                 "fast_loop                        MIN=999 MAX=999 AVG=999 OVR=  0 SLP=  0, TOT=75.0%\n");
}

} // namespace
