/*
 * Checks the virtual clock and scheduler through process rates, semaphore waits, bus callbacks,
 * threads and fatal ends. Time is virtual, so the tests can demand exact tick counts and times.
 */
#include "platform/hal/hal.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "tests/support/clock.h"

#include <gtest/gtest.h>

namespace {

struct Counter {
    void tick() { ticks++; }
    Functor<void> callback() { return Functor<void>::bind<&Counter::tick>(this); }

    int ticks = 0;
};

TEST(VirtualClock, ProcessesKeepTheirRatesAcrossTheWrap)
{
    Counter timer, io;
    hal.scheduler->register_timer_process(timer.callback());
    hal.scheduler->register_io_process(io.callback());

    test::start_before_wrap(400ms);
    // 400 ms before the wrap is 2^32 - 400, or UINT32_MAX - 399. One second later the counter has
    // wrapped and reads 1000 - 400 = 600.
    EXPECT_EQ(QX_HAL::millis(), UINT32_MAX - 399);
    test::run_for(1s);

    EXPECT_EQ(timer.ticks, 1000);
    EXPECT_EQ(io.ticks, 50);
    EXPECT_EQ(QX_HAL::millis(), 600U);
    EXPECT_EQ(QX_HAL::micros(), 600'000U);
}

TEST(VirtualClock, AWaiterGetsTheSemaphoreWhenItIsGivenOrTimesOut)
{
    HAL_Semaphore semaphore;
    test::spawn([&] {
        WITH_SEMAPHORE(semaphore);
        // The second take is by the thread that already holds the semaphore, and must not block
        // it.
        WITH_SEMAPHORE(semaphore);
        hal.scheduler->delay(30);
    });
    test::run_for(1ms);

    EXPECT_FALSE(semaphore.give());
    // The other thread holds the semaphore until 30 ms. This take starts at 1 ms and gives up
    // after 10, at 11 ms; the blocking one then lasts until the release.
    EXPECT_FALSE(semaphore.take(10));
    EXPECT_EQ(test::now(), 11ms);
    semaphore.take_blocking();
    EXPECT_EQ(test::now(), 30ms);
}

TEST(VirtualClock, BusCallbacksWaitForTheBusCanBeRetimedAndEndWithTheirDevice)
{
    Counter counter;
    auto device = hal.i2c_mgr->get_device(1, 0x10);
    const auto handle = device->register_periodic_callback(10000, counter.callback());
    {
        WITH_SEMAPHORE(device->get_semaphore());
        test::run_for(15ms);
        EXPECT_EQ(counter.ticks, 0);
    }
    test::run_for(5ms);
    // The call due at 10 ms waited for the semaphore and ran late; the one due at 20 ms kept its
    // time.
    EXPECT_EQ(counter.ticks, 2);

    ASSERT_TRUE(device->adjust_periodic_callback(handle, 1000));
    test::run_for(5ms);
    EXPECT_EQ(counter.ticks, 7);

    device.reset();
    test::run_for(1s);
    EXPECT_EQ(counter.ticks, 7);
}

TEST(VirtualClock, ThreadsComeAndGoAndABusyWaitStillEnds)
{
    int finished = 0;
    for (int i = 0; i < 100; i++) {
        // Adds 1 when run off the main thread, so the loop gives 100 and the delayed thread makes
        // 101.
        test::spawn([&] { finished += !hal.scheduler->in_main_thread(); });
        test::run_for(1us);
    }
    test::spawn([&] {
        hal.scheduler->delay(5);
        finished++;
    });
    // The loop never yields by itself, so it ends only if reading the clock moves time on.
    while (QX_HAL::millis() < 10) {
    }
    EXPECT_EQ(finished, 101);
}

TEST(VirtualClock, ADeadlockAndAPanicEndTheTest)
{
    HAL_Semaphore semaphore;
    test::spawn([&] { semaphore.take_blocking(); });
    test::run_for(1ms);
    // The spawned thread took the semaphore and never gives it, so this wait cannot end. The death
    // test runs it in a child process, and the test goes on.
    EXPECT_DEATH(semaphore.take_blocking(), "Deadlock");

    test::spawn([] { QX_HAL::panic("lost %d", 7); });
    EXPECT_EXIT(test::run_for(1ms), testing::ExitedWithCode(1), "lost 7");
}

} // namespace
