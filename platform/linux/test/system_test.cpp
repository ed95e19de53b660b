/*
 * Checks the Linux platform layer against a scripted board: a case sets which files, adapters,
 * failures and held devices the board offers, calls the drivers, then compares the bus calls,
 * registers, thread priorities or messages that result. Storage and log folder cases work on real
 * files in a temporary folder instead. Where work runs on another thread, the case waits with
 * `eventually`, or ends the thread before it compares final counts. Panics are checked by death
 * tests, whose statement runs in a child process, so nothing it changes reaches the case itself.
 * The board is one shared object: what a case scripts or records there stays until something
 * clears it.
 */
#include "platform/hal/rc_output.h"
#include "platform/hal/spi_device.h"
#include "platform/hal/system.h"
#include "platform/linux/bus/i2c.h"
#include "platform/linux/command_line.h"
#include "platform/linux/drivers/board_devices.h"
#include "platform/linux/drivers/gpio_rpi.h"
#include "platform/linux/log_folder.h"
#include "platform/linux/scheduler.h"
#include "platform/linux/storage.h"
#include "platform/linux/test/scripted_board.h"
#include "platform/linux/test/wait.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
using test::board;
using test::eventually;

// Hands over the recorded bus calls and leaves the record empty, so each comparison sees only the
// calls made since the one before.
Lines take_ioctls()
{
    return std::exchange(board().ioctls, {});
}

// Counts calls that arrive on scheduler or bus threads while the test thread reads the total,
// hence the atomic. The functor points at this object, so a counter must stay in place until
// whatever calls it has stopped.
struct Counter {
    std::atomic<int> calls{0};

    void count() { calls++; }
    Functor<void> functor() { return Functor<void>::bind<&Counter::count>(this); }
};

/// What `QX_HAL::panic` prints on standard error, the stream that a death test reads.
#define EXPECT_PANIC(statement, message) EXPECT_EXIT(statement, testing::ExitedWithCode(1), message)

TEST(CommandLine, TakesEveryFormOfOption)
{
    // Slot 0 is given twice, as "first" joined to its letter and then as a separate "a", and the
    // later one wins. The word after `--uartB` is its value even though it begins with a dash. The
    // bare "--" ends the options, so "-Cc" is left over and slot 2 stays null.
    const char* const words[] = {"kelvrin", "-Afirst", "-A",           "a",   "--uartI=i", "--uartB", "-b", "-ll", "-t",
                                 "t",       "-ss",     "--defaults=d", "-Mm", "-c1",       "--",      "-Cc"};
    const Linux::CommandLine line = Linux::parse_command_line(std::size(words), const_cast<char**>(words));

    EXPECT_STREQ(line.slot_paths[0], "a");
    EXPECT_STREQ(line.slot_paths[1], "-b");
    EXPECT_STREQ(line.slot_paths[2], nullptr);
    EXPECT_STREQ(line.slot_paths[8], "i");
    EXPECT_EQ((Lines{line.paths.log_directory, line.paths.terrain_directory, line.paths.storage_directory,
                     line.paths.defaults_file, line.module_directory}),
              (Lines{"l", "t", "s", "d", "m"}));
    EXPECT_TRUE(CPU_ISSET(1, &line.cpu_affinity));
    EXPECT_STREQ(words[line.first_unused_argument], "-Cc");
}

TEST(CommandLine, ReadsCpuSets)
{
    // The expected mask covers CPUs 0 to 7, and -1 stands for text that is refused. "0,2-3" gives
    // 1 + 4 + 8, or 0b1101. A CPU number too high for the set and a backward range are not errors:
    // both parse, and set none of these bits.
    const std::pair<const char*, int> cases[] = {
        {"1", 0b10}, {"1-3", 0b1110}, {"0,2-3", 0b1101}, {"2000", 0}, {"3-1", 0},  {"1,", -1},
        {"a", -1},   {"1-", -1},      {"-1", -1},        {"", -1},    {"1;2", -1},
    };
    for (const auto& [text, expected] : cases) {
        const std::optional<cpu_set_t> cpus = Linux::Util::parse_cpu_set(text);
        int mask = cpus ? 0 : -1;
        for (int cpu = 0; cpus && cpu < 8; cpu++) {
            mask |= CPU_ISSET(cpu, &*cpus) ? 1 << cpu : 0;
        }
        EXPECT_EQ(mask, expected) << text;
    }
    // The upper end does not fit in 64 bits. It must be cut to the 1024 CPUs that the set can
    // hold, and neither wrap round to a small number nor make the text invalid.
    const cpu_set_t all = Linux::Util::parse_cpu_set("0-99999999999999999999").value();
    EXPECT_EQ(CPU_COUNT(&all), 1024);
}

TEST(Semaphore, IsRecursiveAndTimesOutNoSoonerThanAsked)
{
    HAL_Semaphore semaphore;
    // Tries from a second thread, since a take by the holder would succeed at once. It waits at
    // most 5 ms, and gives back what it got so that the semaphore is left as it was found.
    const auto taken_elsewhere = [&] {
        bool taken = false;
        std::thread([&] { taken = semaphore.take(5) && semaphore.give(); }).join();
        return taken;
    };
    semaphore.take_blocking();
    EXPECT_TRUE(semaphore.take(1));
    // One give undoes only the second take. The first is still in force, which is why the attempt
    // from the other thread below has to fail.
    EXPECT_TRUE(semaphore.give());

    const uint64_t start_us = QX_HAL::micros64();
    EXPECT_FALSE(taken_elsewhere());
    EXPECT_GE(QX_HAL::micros64() - start_us, 5000U);
    EXPECT_TRUE(semaphore.give());
    EXPECT_TRUE(taken_elsewhere());
}

/// As the kernel schedules a thread of this process now: 0 to 39 for ordinary threads, 20 plus their niceness, and
/// lower when boosted.
int priority_of(pid_t thread)
{
    // The thread's name may itself contain spaces and brackets, so the fields are counted from the
    // last closing bracket. Skipping two characters passes the bracket and the space after it.
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    // After the name, in brackets, the priority is the 16th field.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int index = 0; index < 16; index++) {
        fields >> field;
    }
    return std::stoi(field);
}

TEST(Semaphore, LendsItsHolderThePriorityOfAThreadThatWaitsForIt)
{
    constexpr int NICEST = 19;
    const int ordinary = priority_of(gettid());
    // If the tests already ran at niceness 19, the waiter would be no better off than the holder,
    // and a loan of priority could not be seen.
    ASSERT_LT(ordinary, 20 + NICEST) << "the test needs a priority above the lowest";

    HAL_Semaphore semaphore;
    std::atomic<pid_t> holder = 0;
    std::atomic<bool> done = false;
    std::thread low([&] {
        // On Linux, a thread id given here changes the niceness of that one thread. Raising it
        // needs no privilege, and the kernel then reports 20 + 19 = 39 for the thread.
        setpriority(PRIO_PROCESS, gettid(), NICEST);
        WITH_SEMAPHORE(semaphore);
        // Published only once the semaphore is held, so when the test thread sees an id, the
        // waiter it starts next is bound to block.
        holder = gettid();
        while (!done) {
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(eventually([&] { return holder != 0; }));
    EXPECT_EQ(priority_of(holder), 20 + NICEST);

    // This thread inherits the ordinary niceness of the test thread. While it is blocked, the
    // holder must be shown with that priority instead of 39.
    std::thread waiter([&] { WITH_SEMAPHORE(semaphore); });
    EXPECT_TRUE(eventually([&] { return priority_of(holder) == ordinary; }));
    done = true;
    low.join();
    waiter.join();
}

TEST(Scheduler, RunsEachProcessOnceAPassFromTheRelease)
{
    // A scheduler of the case's own: the platform's starts once in a process, and a case may run more than once.
    // Starting it puts the calling thread under real-time scheduling, which the cases after this one do not expect.
    struct MainThreadScheduling {
        int policy = SCHED_OTHER;
        sched_param parameters{};
        // Reads the policy and parameters of the calling thread before the scheduler below exists.
        // This object is declared first and so destroyed last, which puts them back after the
        // scheduler has gone.
        MainThreadScheduling() { pthread_getschedparam(pthread_self(), &policy, &parameters); }
        ~MainThreadScheduling() { pthread_setschedparam(pthread_self(), policy, &parameters); }
    } const restored_at_the_end;
    Linux::Scheduler scheduler;
    std::array<Counter, 11> timers;
    // The first timer is registered here and again in the loop, yet must run once a pass and take
    // one place. Timers 0 to 9 then fill ten places, and the eleventh, timer 10, is dropped and
    // never called.
    scheduler.register_timer_process(timers[0].functor());
    for (Counter& timer : timers) {
        scheduler.register_timer_process(timer.functor());
    }
    // Static because the failsafe is a lambda without captures. The count is set to zero by hand,
    // as a static keeps its value when the case is repeated in one process.
    static Counter failsafe;
    failsafe.calls = 0;
    scheduler.register_timer_failsafe([] { failsafe.count(); }, 1000);

    scheduler.init();
    // The threads exist from `init`, but timers must hold still until the system is declared
    // initialized. The 10 ms give a pass that came too early time to show.
    scheduler.delay(10);
    EXPECT_EQ(timers[0].calls, 0);
    scheduler.set_system_initialized();
    EXPECT_TRUE(eventually([&] { return timers[0].calls > 5; }));
    scheduler.teardown();

    // The counts are compared after the teardown, when no pass is half done. The failsafe runs
    // once a pass, so its total is the number of passes, and equal totals mean that each timer ran
    // exactly once in each.
    EXPECT_EQ(timers[0].calls, failsafe.calls);
    EXPECT_EQ(timers[9].calls, failsafe.calls);
    EXPECT_EQ(timers[10].calls, 0);
    // Only root gets real-time priorities here. For another user, each of the four threads is
    // recorded with priority 0.
    EXPECT_EQ(board().thread_priorities, (geteuid() == 0 ? std::vector{15, 14, 13, 10} : std::vector{0, 0, 0, 0}));
    EXPECT_PANIC(scheduler.set_system_initialized(), "called more than once");
}

TEST(Scheduler, RunsTheDelayCallbackOnlyInLongDelaysOfTheMainThread)
{
    // The callback is a lambda without captures, so everything it touches has to be static.
    // `calls` is reset for a repeated run, while `depth` returns to zero by itself.
    static Linux::Scheduler* scheduler = nullptr;
    static int calls = 0;
    static int depth = 0;
    Linux::Scheduler own;
    scheduler = &own;
    calls = 0;
    scheduler->register_delay_callback(
        [] {
            // The callback delays for 5 ms itself, which is long enough to call it again. A depth
            // other than zero on entry would show that it had been entered from inside itself.
            EXPECT_EQ(depth++, 0);
            calls++;
            scheduler->delay(5);
            depth--;
        },
        5);

    // Two delays that must not call it: 4 ms is below the 5 ms asked for at registration, and 10
    // ms is long enough but is spent on another thread. The 5 ms delay that follows sits exactly
    // on the limit and counts.
    scheduler->delay(4);
    std::thread([] { scheduler->delay(10); }).join();
    EXPECT_EQ(calls, 0);
    scheduler->delay(5);
    EXPECT_EQ(calls, 1);
}

TEST(Scheduler, GivesWorkersThePriorityOfTheirClass)
{
    // The offset is added to the base of the class: class 4 gives 10 with no offset to spare below
    // it, so 10 more make 20. The result does not fall below 1, as class 11 shows, with the same 1
    // for offsets 0 and -5.
    const struct {
        int base, offset, priority;
    } cases[] = {{0, 1, 13}, {2, 0, 12},  {4, 10, 20}, {6, 5, 10},  {7, 1, 14}, {8, 1, 11},
                 {9, 0, 14}, {10, 0, 10}, {11, 0, 1},  {11, -5, 1}, {12, 3, 10}};
    for (const auto& [base, offset, priority] : cases) {
        EXPECT_EQ(Linux::Scheduler::thread_priority(Linux::Scheduler::priority_base(base), offset), priority) << base;
    }
}

TEST(Scheduler, CopesWithAWorkerThatEndsBeforeItsCreationReturns)
{
    struct Worker {
        // Sixteen bytes are the longest thread name that Linux keeps, with its terminator.
        char name[16] = {};
        void run() { pthread_getname_np(pthread_self(), name, sizeof(name)); }
    } worker;
    // Has the worker run to its end before the creation returns. The name can therefore be checked
    // below without waiting, and the scheduler has to cope with a thread that is already over.
    board().threads_finish_first = true;
    EXPECT_TRUE(hal.scheduler->thread_create(Functor<void>::bind<&Worker::run>(&worker), "log_io", 1324,
                                             QX_HAL::Scheduler::PRIORITY_IO, 1));
    EXPECT_STREQ(worker.name, "log_io");
    EXPECT_EQ(board().thread_priorities, std::vector{geteuid() == 0 ? 11 : 0});
}

TEST(PeriodicThread, DoesNotCatchUpAfterALatePass)
{
    struct Task {
        std::array<uint64_t, 4> started_us{};
        std::atomic<size_t> passes{0};

        void run()
        {
            // The thread goes on running until it is stopped, so passes after the fourth must not
            // write beyond the array.
            if (passes < started_us.size()) {
                started_us[passes] = QX_HAL::micros64();
            }
            // The count rises only after the start time is stored, so a reader that sees four
            // passes can read all four times. Only the first pass oversleeps, by five periods of
            // 10 ms.
            if (passes++ == 0) {
                std::this_thread::sleep_for(50ms);
            }
        }
    } task;
    Linux::PeriodicThread thread(Functor<void>::bind<&Task::run>(&task));
    ASSERT_TRUE(thread.set_rate(100));
    ASSERT_TRUE(thread.start("periodic", SCHED_FIFO, 1));
    EXPECT_TRUE(eventually([&] { return task.passes >= task.started_us.size(); }));
    // Stopping only asks the thread to end. The join must come before the times are read and
    // before `task`, which the thread uses, goes out of scope.
    EXPECT_TRUE(thread.stop());
    EXPECT_TRUE(thread.join());

    // The second pass starts no sooner than 50 ms after the first, and the next two each keep
    // their own 10 ms, which makes 70 ms. A thread that caught up would run the missed passes back
    // to back and reach the fourth soon after 50 ms.
    EXPECT_GE(task.started_us[3] - task.started_us[0], 50000U + 2 * 10000U);
}

/// The scripted board outlives a case: each starts with no adapters listed, no failures scripted and no calls recorded,
/// whatever the cases before it left, so that the cases pass run together as they do one at a time.
class I2C : public testing::Test {
protected:
    void SetUp() override
    {
        board().i2c_adapters.clear();
        board().failing_ioctls = 0;
        board().ioctls.clear();
    }
};

TEST_F(I2C, MakesOneCallForEachTransfer)
{
    const auto device = hal.i2c_mgr->get_device(1, 0x76);
    device->set_device_type(0x0B);
    // The id carries the device type 0x0B in its top byte, the address 0x76 in the middle and 0x09
    // at the bottom.
    EXPECT_EQ(device->get_bus_id(), 0x0B7609U);
    uint8_t bytes[6];

    EXPECT_TRUE(device->read_registers(0xF7, bytes, 6));
    EXPECT_TRUE(device->write_register(0xF4, 0x57));
    EXPECT_TRUE(device->transfer(nullptr, 0, bytes, 4));
    // With nothing to send and nothing to receive the transfer is refused before it reaches the
    // bus, so it has no entry in the record below.
    EXPECT_FALSE(device->transfer(nullptr, 0, nullptr, 0));
    // From here on a register read is two calls, the write of the register number and then the
    // read, where the first read of this case sent both in one.
    device->set_split_transfers(true);
    device->set_address(0x77);
    EXPECT_TRUE(device->read_registers(0xD0, bytes, 1));
    EXPECT_EQ(take_ioctls(), (Lines{"/dev/i2c-1 76:w[F7] 76:r6", "/dev/i2c-1 76:w[F457]", "/dev/i2c-1 76:r4",
                                    "/dev/i2c-1 77:w[D0]", "/dev/i2c-1 77:r1"}));

    // Two retries mean three attempts. The failed read uses three of the five scripted failures,
    // and each attempt stops at its write, so no read is recorded. The last two failures fall on
    // the register write that follows, which succeeds at its third and last attempt.
    device->set_retries(2);
    board().failing_ioctls = 5;
    EXPECT_FALSE(device->read_registers(0xD0, bytes, 1));
    EXPECT_EQ(take_ioctls(), Lines(3, "/dev/i2c-1 77:w[D0]"));
    EXPECT_TRUE(device->write_register(0xF4, 0x57));
}

TEST_F(I2C, PacksRepeatedReadsIntoFewCalls)
{
    uint8_t bytes[100] = {};
    ASSERT_TRUE(hal.i2c_mgr->get_device(1, 0x68)->read_registers_multiple(0x74, bytes, 2, 50));

    std::vector<long> pairs;
    for (const std::string& call : take_ioctls()) {
        pairs.push_back(std::count(call.begin(), call.end(), 'w'));
    }
    // Each repetition is a write of the register number and a read, two messages, and Linux takes
    // at most 42 messages in one call. That makes 21 repetitions a call, and 50 split into 21 + 21
    // + 8.
    EXPECT_EQ(pairs, (std::vector<long>{21, 21, 8}));
    // The last byte must be 99 on from the first, counted modulo 256, so the blocks from the
    // separate calls have to land one after another in the buffer.
    EXPECT_EQ(uint8_t(bytes[99] - bytes[0]), 99);
}

TEST_F(I2C, SharesABusUntilItsLastDeviceGoes)
{
    EXPECT_FALSE(hal.i2c_mgr->get_device(2, 0x10));
    auto first = hal.i2c_mgr->get_device(1, 0x10);
    auto second = hal.i2c_mgr->get_device(1, 0x11);
    EXPECT_EQ(first->get_semaphore(), second->get_semaphore());

    first.reset();
    EXPECT_EQ(board().open_files.size(), 1U);
    {
        // The device goes while its own bus semaphore is held, and the guard gives the semaphore
        // back only at the end of the block. The semaphore has to outlive the last device until
        // then.
        WITH_SEMAPHORE(second->get_semaphore());
        second.reset();
    }
    EXPECT_EQ(board().open_files.size(), 0U);
    EXPECT_TRUE(hal.i2c_mgr->get_device(1, 0x10)->write_register(0, 0));
}

// Each of the board's device files that another vehicle holds is left to it, however the vehicle reaches it: a bus
// opened as the drivers are built ends the start, and one asked for later is as a missing bus, said once.
TEST_F(I2C, LeavesEveryDeviceThatAnotherVehicleHoldsToIt)
{
    board().device_files.insert("/dev/i2c-4");
    board().held_elsewhere = {"/dev/i2c-4", "/dev/i2c-1", "/dev/spidev1.2", "/dev/mem"};
    // Runs in the child process of the death test. Its own exit code 2 sets a device that was
    // wrongly handed out, or a file left open, apart from the expected panic, which exits with 1.
    // The anchored message also shows that two attempts on one bus are reported once.
    const auto while_built = [] {
        if (hal.i2c_mgr->get_device(4, 0x40) || hal.i2c_mgr->get_device(4, 0x40) || !board().open_files.empty()) {
            _exit(2);
        }
        Linux::refuse_a_board_in_use();
    };
    EXPECT_PANIC(while_built(), "^Device /dev/i2c-4 is in use by another vehicle\n$");

    board().held_elsewhere.erase("/dev/i2c-4");
    const auto after_start = [] {
        // Bus 4 is free now and nothing else has been asked for yet, so this check has to let the
        // start go on. The six attempts on bus 1 that follow return nothing, and add one message
        // between them.
        Linux::refuse_a_board_in_use();
        for (int tries = 0; tries < 3; tries++) {
            if (hal.i2c_mgr->get_device(1, 0x48) || hal.i2c_mgr->get_device(1, 0x76)) {
                _exit(2);
            }
        }
        // The device just asked for lives to the end of the whole condition, so its bus is still
        // open while the files are counted. One open file means that the refused bus left none
        // behind.
        if (!hal.i2c_mgr->get_device(4, 0x40) || board().open_files.size() != 1) {
            _exit(3);
        }
        fputs("the rest runs\n", stderr);
        // A chip select held elsewhere ends the program, unlike the I2C bus above, which only
        // comes back as missing.
        hal.spi->get_device("icm20602");
    };
    EXPECT_EXIT(after_start(), testing::ExitedWithCode(1),
                "^Device /dev/i2c-1 is in use by another vehicle\nthe rest runs\n"
                "Device /dev/spidev1.2 is in use by another vehicle\nSPI: unable to open SPI bus /dev/spidev1.2");
    EXPECT_PANIC(hal.gpio->init(), "^Device /dev/mem is in use by another vehicle\n$");

    // A file is held as long as it is open, and taken again when it is opened again.
    board().held_elsewhere.clear();
    auto device = hal.i2c_mgr->get_device(1, 0x48);
    ASSERT_TRUE(device);
    device.reset();
    board().held_elsewhere = {"/dev/i2c-1"};
    EXPECT_FALSE(hal.i2c_mgr->get_device(1, 0x48));
}

TEST_F(I2C, LendsAHeldChipToNoOtherDevice)
{
    constexpr uint8_t BUS = 1;
    constexpr uint8_t HELD = 0x40;
    auto holder = hal.i2c_mgr->get_sole_device(BUS, HELD);
    ASSERT_TRUE(holder);
    EXPECT_FALSE(hal.i2c_mgr->get_sole_device(BUS, HELD)) << "one holder";

    // Its address, the same with the eighth bit set, which the adapter leaves off the wire, and the general call.
    for (const uint8_t address : {0x40, 0xC0, 0x00, 0x80}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(hal.i2c_mgr->get_device(BUS, address));
    }
    // The same chip is asked for by the path of its adapter, which leads to bus 1. Naming the bus
    // another way must not get round the hold.
    const char* const adapter[] = {"platform/soc/fe804000"};
    board().i2c_adapters = {{"i2c-1", "/sys/devices/platform/soc/fe804000.i2c"}};
    EXPECT_FALSE(hal.i2c_mgr->get_device(adapter, HELD));

    auto neighbour = hal.i2c_mgr->get_device(BUS, 0x41);
    // Moving an existing device onto the held chip, or onto the general call, has no effect. The
    // neighbour goes on using 0x41, as its write below shows: 35 is 0x23 and goes to 41, while the
    // holder's 29 is 0x1D and goes to 40.
    for (const uint8_t address : {0x40, 0xC0, 0x00}) {
        neighbour->set_address(address);
    }
    EXPECT_TRUE(neighbour->write_register(0xFE, 35));
    EXPECT_TRUE(holder->write_register(0xFE, 29));
    EXPECT_EQ(take_ioctls(), (Lines{"/dev/i2c-1 41:w[FE23]", "/dev/i2c-1 40:w[FE1D]"}))
        << "the neighbour stays where it was, and the holder reaches its chip";

    holder.reset();
    EXPECT_TRUE(hal.i2c_mgr->get_device(BUS, HELD)) << "let go with its device";
}

TEST_F(I2C, FindsABusByItsAdapter)
{
    // The paths are alternatives. The first matches no adapter in this case, so a device is found
    // only through the second.
    const char* const wanted[] = {"platform/none", "platform/soc/fe804000"};
    EXPECT_PANIC(hal.i2c_mgr->get_device(wanted, 0x10), "Could not get list of I2C buses");

    // An empty list of adapters is a panic, but a list without a match only returns no device.
    board().i2c_adapters = {{"i2c-6", "/sys/devices/platform/soc/fe205c00.i2c"}};
    EXPECT_FALSE(hal.i2c_mgr->get_device(wanted, 0x10));
    board().i2c_adapters.emplace_back("i2c-1", "/sys/devices/platform/soc/fe804000.i2c");
    EXPECT_EQ(hal.i2c_mgr->get_device(wanted, 0x10)->bus_num(), 1);
    // A bus number above 255 is refused outright. Cut to eight bits, 257 would silently become bus
    // 1.
    board().i2c_adapters.back().first = "i2c-257";
    EXPECT_PANIC(hal.i2c_mgr->get_device(wanted, 0x10), "n=257 higher than 255");
}

TEST(BusThread, RunsCallbacksHoldingTheBusForAsLongAsTheirDeviceLives)
{
    // Buses of the case's own, as their threads end with the case. The platform keeps a bus for good, so each
    // manager stays too, reachable to the end: the list is never destroyed.
    static std::vector<Linux::I2CDeviceManager*>& managers = *new std::vector<Linux::I2CDeviceManager*>;
    Linux::I2CDeviceManager& buses = *managers.emplace_back(new Linux::I2CDeviceManager);
    auto sensor = buses.get_device(1, 0x10);
    const auto neighbour = buses.get_device(1, 0x11);
    Counter sensor_polls;
    Counter neighbour_polls;
    // A period of 1000000 is refused with a panic, while 999999, used for the neighbour below, is
    // still accepted.
    EXPECT_PANIC(sensor->register_periodic_callback(1000000, sensor_polls.functor()), "Could not create periodic");

    sensor->register_periodic_callback(1000, sensor_polls.functor());
    void* const handle = neighbour->register_periodic_callback(999999, neighbour_polls.functor());
    // The counter's address is not a handle that registering returned, so it must be turned down.
    // The real handle then brings the neighbour's period from 999999 down to 1000, without which
    // its fifty calls would be long in coming.
    EXPECT_FALSE(neighbour->adjust_periodic_callback(&sensor_polls, 1000));
    EXPECT_TRUE(neighbour->adjust_periodic_callback(handle, 1000));
    EXPECT_TRUE(eventually([&] { return sensor_polls.calls > 50 && neighbour_polls.calls > 50; }));
    // Both devices are on bus 1 and share one thread, so a single priority is recorded.
    EXPECT_EQ(board().thread_priorities, std::vector{geteuid() == 0 ? 12 : 0});

    int last_poll = 0;
    {
        // Callbacks run with the bus held, so none can run inside this block and the count read
        // here is settled. The device is dropped before the bus is let go, which leaves its
        // callback no moment to run again.
        WITH_SEMAPHORE(sensor->get_semaphore());
        last_poll = sensor_polls.calls;
        hal.scheduler->delay(20);
        sensor.reset();
    }
    // Ten more polls of the neighbour show that the shared thread still makes its rounds after the
    // sensor has gone, so a callback left behind would have been called by then.
    const int target = neighbour_polls.calls + 10;
    EXPECT_TRUE(eventually([&] { return neighbour_polls.calls > target; }));
    // The manager is never destroyed, so this is what ends its thread, and it must happen before
    // the counters, which are local, go out of scope.
    buses.teardown();
    EXPECT_EQ(sensor_polls.calls, last_poll);
}

TEST(SPI, KeepsTheChipSelectedThroughATransfer)
{
    const auto imu = hal.spi->get_device("icm20602");
    const auto compass = hal.spi->get_device("mmc5983");
    EXPECT_EQ(imu->get_bus_id(), 0x020AU);
    EXPECT_EQ(imu->get_semaphore(), compass->get_semaphore());
    uint8_t bytes[14] = {0xAB, 0xCD};

    // One buffer is both sent and received into, and the record must still show the bytes as they
    // were before the transfer.
    EXPECT_TRUE(compass->transfer_fullduplex(bytes, bytes, 2));
    // The flag is set in the register number of reads: 0x3B becomes 0xBB on the wire, while the
    // write to 0x6B goes out unchanged.
    imu->set_read_flag(0x80);
    EXPECT_TRUE(imu->read_registers(0x3B, bytes, 14));
    imu->set_speed(QX_HAL::Device::SPEED_LOW);
    EXPECT_TRUE(imu->write_register(0x6B, 0x01));
    // The mode is set once for each chip, just before its first transfer. A register read is one
    // call with two parts, the number and then the 14 bytes. Two separate calls would let the chip
    // be deselected between them.
    EXPECT_EQ(take_ioctls(), (Lines{"/dev/spidev1.1 mode 0", "/dev/spidev1.1 10MHz8:w[ABCD]r2", "/dev/spidev1.2 mode 0",
                                    "/dev/spidev1.2 10MHz8:w[BB] 10MHz8:r14", "/dev/spidev1.2 4MHz8:w[6B01]"}));

    board().failing_ioctls = 1;
    EXPECT_FALSE(imu->write_register(0x6B, 0x01));
    // A name that is not on the board's list returns no device, whereas a listed device whose file
    // is missing is a panic.
    EXPECT_FALSE(hal.spi->get_device("icm"));
    EXPECT_PANIC(hal.spi->get_device("led"), "SPI: unable to open SPI bus /dev/spidev0.0: No such file");
}

TEST(GPIO, FindsTheRegistersOfEveryModel)
{
    // A model that is recognised wins over the processor line, so a Raspberry Pi 4 that reports
    // BCM2708 still gets 0xFE200000. A bare "Raspberry Pi" leaves the choice to the processor
    // text, where only the Hardware entries count and an unknown one does not end the search. A
    // Zero 2 must not be taken for a Zero, nor a 400 or a 4S for anything but a 4.
    const struct {
        const char* model;
        const char* cpuinfo;
        int64_t address;
    } cases[] = {
        {"Raspberry Pi 4 Model B Rev 1.4", "Hardware : BCM2708", 0xFE200000},
        {"Raspberry Pi 3 Model B", "", 0x3F200000},
        {"Raspberry Pi 2 Model B", "", 0x3F200000},
        {"Raspberry Pi Zero W", "", 0x20200000},
        {"Raspberry Pi Zero 2 W Rev 1.0", "", 0x3F200000},
        {"Raspberry Pi Compute Module Rev 1.0", "", 0x20200000},
        {"Raspberry Pi Compute Module 3 Plus Rev 1.0", "", 0x3F200000},
        {"Raspberry Pi Compute Module 4 Rev 1.0", "", 0xFE200000},
        {"Raspberry Pi 400 Rev 1.0", "", 0xFE200000},
        {"Raspberry Pi", "model : BCM2709\nHardware : other\nHardware : BCM2711\n", 0xFE200000},
        {"", "Hardware : BCM2708", 0x20200000},
        {"Raspberry Pi Model B Plus Rev 1.2", "", 0x20200000},
        {"Raspberry Pi Compute Module 4S Rev 1.0", "", 0xFE200000},
    };
    for (const auto& [model, cpuinfo, address] : cases) {
        board().text_files = {{"/sys/firmware/devicetree/base/model", model}, {"/proc/cpuinfo", cpuinfo}};
        Linux::GPIO_RPI(Linux::UtilRPI().get_rpi_version()).init();
        EXPECT_EQ(board().mapped_address, address) << model << cpuinfo;
    }

    // Where the board says nothing that is known, the user may name it; where it does, the name must agree.
    const struct {
        const char* model;
        const char* named;
        int64_t address;
    } named_cases[] = {
        {"", "4", 0xFE200000},
        {"", "Zero 2 W", 0x3F200000},
        {"", "Raspberry Pi Model B", 0x20200000},
        {"Orange Pi 5", "1", 0x20200000},
        {"Raspberry Pi 9 Model B", "3", 0x3F200000},
        {"Raspberry Pi 3 Model B", "Raspberry Pi 3", 0x3F200000},
        {"Raspberry Pi 3 Model B", "2", 0x3F200000}, // the same peripherals
    };
    for (const auto& [model, named, address] : named_cases) {
        board().text_files = {{"/sys/firmware/devicetree/base/model", model}};
        Linux::UtilRPI util;
        util.set_named_board(named);
        Linux::GPIO_RPI(util.get_rpi_version()).init();
        EXPECT_EQ(board().mapped_address, address) << model << " named " << named;
    }
    // Each of the objects above has gone by now, and none may leave a file open behind it.
    EXPECT_TRUE(board().open_files.empty());

    for (const char* const model : {"Raspberry Pi 5 Model B Rev 1.0", "Raspberry Pi Compute Module 5 Rev 1.0"}) {
        board().text_files = {{"/sys/firmware/devicetree/base/model", model}};
        EXPECT_PANIC(Linux::UtilRPI().get_rpi_version(), "its GPIO cannot be driven");
    }

    // The model is read when the registers are mapped, not when the drivers are made, as they are in every program
    // that links the platform.
    board().text_files = {};
    Linux::GPIO_RPI gpio([util = std::make_shared<Linux::UtilRPI>()] { return util->get_rpi_version(); });
    board().text_files = {{"/sys/firmware/devicetree/base/model", "Raspberry Pi 4 Model B Rev 1.4"}};
    gpio.init();
    EXPECT_EQ(board().mapped_address, 0xFE200000);

    board().device_files.clear();
    EXPECT_PANIC(hal.gpio->init(), "Can't open /dev/mem");
}

// Another board keeps other memory, or another device, where a Raspberry Pi has its pins: nothing is mapped or written
// on a guess.
TEST(GPIO, DrivesNoBoardThatIsNeitherKnownNorNamed)
{
    // Each row ends at the mapping with its own message, and a null name means that the user named
    // no board. Beginning like a known model is not enough, as "Raspberry Pie" shows, and a board
    // with another maker's name is not saved by its BCM2711 entry. A name given by the user must
    // be known, must be a board whose pins can be driven, and must not contradict what the board
    // reports.
    const struct {
        const char* model;
        const char* cpuinfo;
        const char* named;
        const char* said;
    } cases[] = {
        {"", "", nullptr, "Could not detect RPi version: no board model can be read. Name the board with --board\n"},
        {"", "Hardware : BCM2835", nullptr, "no board model can be read"},
        {"Raspberry Pi 6 Model B Rev 1.0", "", nullptr,
         "Raspberry Pi 6 Model B Rev 1.0 is no Raspberry Pi that this vehicle knows. Name the board with --board\n"},
        {"Banana Pi BPI-M5", "Hardware : BCM2711", nullptr, "Banana Pi BPI-M5 is no Raspberry Pi"},
        {"Raspberry Pie", "", nullptr, "Raspberry Pie is no Raspberry Pi"},
        {"Raspberry Pi Donut", "", nullptr, "Raspberry Pi Donut is no Raspberry Pi"},
        {"", "", "9", "--board=9 names no Raspberry Pi that this vehicle knows"},
        {"", "", "5", "Raspberry Pi 5: its GPIO cannot be driven"},
        {"Raspberry Pi 4 Model B", "", "3", "--board=3 is not this board, which is a Raspberry Pi 4 Model B\n"},
        {"", "Hardware : BCM2709", "1", "--board=1 is not this board, which is a Raspberry Pi 2/3 with BCM2709!"},
    };
    for (const auto& [model, cpuinfo, named, said] : cases) {
        SCOPED_TRACE(model);
        board().text_files = {{"/sys/firmware/devicetree/base/model", model}, {"/proc/cpuinfo", cpuinfo}};
        // The version is worked out inside `init`, and so in the child process, which is where the
        // panic is expected.
        Linux::GPIO_RPI gpio([named] {
            Linux::UtilRPI util;
            util.set_named_board(named);
            return util.get_rpi_version();
        });
        EXPECT_EXIT(gpio.init(), testing::ExitedWithCode(1), said);
    }
}

TEST(GPIO, ChangesOnlyThePinAskedFor)
{
    Linux::GPIO_RPI gpio(4);
    gpio.init();
    auto& registers = board().registers;
    // Each octal digit is the function of one pin, and this register holds pins 20 to 29, from the
    // right. With all digits set to 7, a change to a neighbouring pin would show.
    registers[2] = 07777777777;

    gpio.pinMode(27, HAL_GPIO_OUTPUT);
    gpio.pinMode(20, HAL_GPIO_INPUT);
    gpio.pinMode(12, HAL_GPIO_ALT, 0);
    gpio.pinMode(13, HAL_GPIO_ALT, 4);
    gpio.pinMode(14, HAL_GPIO_ALT, 9);
    gpio.pinMode(70, HAL_GPIO_OUTPUT);
    gpio.write(32, 1);
    // In the third register pin 20 becomes 0, an input, and pin 27 becomes 1, an output, with the
    // other digits still 7. In the second, pins 12, 13 and 14 hold 4, 3 and 2, the codes for
    // alternate functions 0, 4 and 5, so a 9 is cut down to 5. Pins 70 and 32 are out of range and
    // change nothing.
    EXPECT_EQ(registers, (std::array<uint32_t, 45>{0, 023400, 07717777770}));

    // Register 13 holds the levels that a toggle reads. Pin 25 is high, so its bit goes to the
    // clearing register 10, and pin 27 is low, so its bit goes to the setting register 7.
    registers[13] = 1U << 25;
    gpio.toggle(25);
    gpio.toggle(27);
    EXPECT_EQ(registers[10], 1U << 25);
    EXPECT_EQ(registers[7], 1U << 27);
}

TEST(GPIO, LeavesThePinsOfTheOutputsToTheirDriver)
{
    constexpr uint8_t ENABLE_LINE = 26;
    constexpr uint8_t THRUSTER_PIN = 3; // channel 2
    hal.gpio->init();
    // Pins count from 1 and channels from 0, so pin 3 is channel 2 and its mask is 1 << 2.
    hal.rcout->set_thruster_channels(1U << (THRUSTER_PIN - 1));
    auto& registers = board().registers;

    // Mode, write, toggle and a digital source are each tried on both pins, as any one of these
    // paths could reach an output behind its driver's back.
    for (const uint8_t pin : {ENABLE_LINE, THRUSTER_PIN}) {
        hal.gpio->pinMode(pin, HAL_GPIO_INPUT);
        hal.gpio->pinMode(pin, HAL_GPIO_ALT, 0);
        hal.gpio->write(pin, 1);
        hal.gpio->toggle(pin);
        QX_HAL::OwnPtr<QX_HAL::DigitalSource>(hal.gpio->channel(pin))->write(1);
    }
    EXPECT_EQ(registers, (std::array<uint32_t, 45>{})) << "the enable line is neither an input nor driven";
    EXPECT_EQ(hal.rcout->read(THRUSTER_PIN - 1), 0) << "the thruster's channel was not switched";

    const QX_HAL::OwnPtr<QX_HAL::DigitalSource> line(hal.gpio->channel_for_outputs(ENABLE_LINE));
    line->mode(HAL_GPIO_OUTPUT);
    line->write(1);
    // Pin 26 is the seventh pin of the third register, so its field of three bits starts at 6 * 3
    // = 18, and the value 1 there means output.
    EXPECT_EQ(registers[2], 1U << 18) << "the outputs' driver makes an output of it";
    EXPECT_EQ(registers[7], 1U << ENABLE_LINE) << "and drives it";
}

TEST(GPIO, TakesOtherPinsOfTheBoardForPwmChannels)
{
    // With no channel given to a thruster, pin 3 is free for general use, which the case before
    // this one shows refused.
    hal.rcout->set_thruster_channels(0);
    hal.gpio->init();
    hal.gpio->pinMode(3, HAL_GPIO_OUTPUT);
    for (const uint8_t pin : {0, 3, 20}) {
        hal.gpio->write(pin, 1);
        EXPECT_EQ(hal.gpio->read(pin), pin == 3 ? 1 : 0);
    }
    // Pin 3 was switched through its PWM channel, number 2 counted from 0, and not through the
    // GPIO registers, which stay untouched.
    EXPECT_EQ(hal.rcout->read(2), 1);
    EXPECT_EQ(board().registers, (std::array<uint32_t, 45>{}));
}

TEST(SystemId, FitsTheCallersBuffer)
{
    char text[QX_HAL::Util::SYSTEM_ID_SIZE];
    ASSERT_TRUE(hal.util->get_system_id(text));
    const std::string id = text;
    EXPECT_EQ(id.find('\n'), std::string::npos);

    uint8_t bytes[2] = {};
    // The length goes in as the room in the buffer and comes out as the bytes written. With room
    // for one, the second byte must keep its zero.
    uint8_t length = 1;
    EXPECT_TRUE(hal.util->get_system_id_unformatted(bytes, length));
    EXPECT_EQ(length, 1);
    EXPECT_EQ(bytes[0], id.at(0));
    EXPECT_EQ(bytes[1], 0);
}

// Gives each case a temporary folder and points the platform's storage path into it. The members
// depend on their order: the directory is built from the folder. The path is set after `storage`
// is constructed, which works because the file is opened at `init` or at the first access.
struct StorageFile : testing::Test {
    static constexpr const char* NAME = "var/lib/Kelvrin.stg";

    test::TempFolder folder;
    const std::string directory = folder.path("var/lib");
    Linux::Storage storage;

    StorageFile() { static_cast<Linux::Util*>(hal.util)->set_custom_paths({.storage_directory = directory.c_str()}); }
};

TEST_F(StorageFile, IsCreatedEmptyAndForItsOwnerAlone)
{
    // With no mask, the mode of the new file is exactly what the code asks for, so 0600 cannot be
    // the user's settings at work.
    umask(0);
    struct stat status = {};
    {
        // Kept in a block of its own, as its hold on the directory must end before another object
        // can open the same storage.
        Linux::Storage first;
        first.init();
        ASSERT_EQ(stat(folder.path(NAME).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600U);
        EXPECT_EQ(folder.read(NAME), std::string(16384, '\0'));
    }

    // It holds the link's signing key, so a file that others could read is closed to them, and so is every image
    // that replaces it.
    ASSERT_EQ(chmod(folder.path(NAME).c_str(), 0644), 0);
    Linux::Storage reopened;
    reopened.init();
    ASSERT_EQ(stat(folder.path(NAME).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    // A save puts a new file in the place of the old one, so the mode has to be right on the
    // replacement too, not only on the file that was found.
    reopened.write_block(100, "key", 3);
    reopened.flush();
    ASSERT_EQ(stat(folder.path(NAME).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    EXPECT_EQ(folder.read(NAME).substr(100, 3), "key");
}

TEST_F(StorageFile, ThrowsAwayAnImageThatAKillCutShort)
{
    folder.write(NAME, "old");
    // The leftover has the full size and could pass for a good image, but the file under the real
    // name is the one that counts. The read opens the storage without a call to `init`, and this
    // removes the leftover.
    folder.write("var/lib/Kelvrin.stg.new", std::string(16384, 'x'));
    char bytes[3] = {};
    storage.read_block(bytes, 0, 3);
    EXPECT_EQ(std::string(bytes, 3), "old");
    EXPECT_FALSE(folder.contains("var/lib/Kelvrin.stg.new"));
}

TEST_F(StorageFile, KeepsAShortFileAndIgnoresAccessPastTheEnd)
{
    folder.write(NAME, "abc");
    char bytes[] = "########";
    // Bytes 16380 to 16387 run past the end at 16384, so the whole access is ignored, not cut
    // short. The read of SIZE_MAX bytes from 1 is ignored as well, although the sum of the two
    // wraps round to 0 and would pass a simple comparison with the size.
    storage.write_block(16380, bytes, 8);
    storage.read_block(bytes, 16380, 8);
    storage.read_block(bytes, 1, SIZE_MAX);
    storage.read_block(bytes, 1, 3);
    EXPECT_EQ(std::string(bytes, 8), std::string("bc\0#####", 8));

    storage.flush();
    // The three bytes found are kept and the rest is filled with zeros: 3 + 16381 = 16384.
    EXPECT_EQ(folder.read(NAME), "abc" + std::string(16381, '\0'));
    storage.erase();
    storage.flush();
    EXPECT_EQ(folder.read(NAME), std::string(16384, '\0'));
}

TEST(StorageSchedule, WritesAfterAPauseOrAtTheLongestHoldAndRetriesAFailureLater)
{
    using Linux::StorageSchedule;
    static_assert(StorageSchedule::QUIET_MS == 100 && StorageSchedule::HOLD_MS == 500 &&
                  StorageSchedule::MIN_INTERVAL_MS == 250);
    static_assert(StorageSchedule::FIRST_RETRY_MS == 1000 && StorageSchedule::LONGEST_RETRY_MS == 5000);
    // The counter wraps 296 ms after the start, so an event at 300 has the clock value 4.
    // Comparing times directly, not by their difference, would fail these rows.
    constexpr uint32_t START_MS = 4294967000U; // the clock wraps in the middle
    struct Event {
        char kind; ///< 'c' a change, 'i' an image taken, 'f' that image failed, 's' it was saved
        uint32_t ms;
    };
    // Each row plays its events and asks once whether a save is due. A burst of changes is saved
    // 500 ms after its first one, whatever came last. An image at 0 and a change at 50 wait until
    // 250 for the shortest interval, though the pause is over at 150. Failures wait 1000, 2000,
    // 4000 and then 5000 ms: one at 210 is due at 1210, the next at 1220 is due at 3220, and a
    // fifth at 12000 is due at 17000.
    const struct {
        const char* story;
        std::vector<Event> events;
        uint32_t asked_ms;
        // When true, a change arrived after the last tick and the pause alone does not make a save
        // due. The longest hold and a retry whose time has come are not put off by it.
        bool changed_since_last_tick;
        bool due;
    } cases[] = {
        {"nothing changed", {}, 1000, false, false},
        {"a lone change, before its pause", {{'c', 0}}, 99, false, false},
        {"a lone change, after its pause", {{'c', 0}}, 100, false, true},
        {"a pause that no whole pass has followed", {{'c', 0}}, 100, true, false},
        {"a burst, still going", {{'c', 0}, {'c', 90}, {'c', 180}, {'c', 270}, {'c', 360}}, 400, false, false},
        {"a burst, held as long as it may be",
         {{'c', 0}, {'c', 90}, {'c', 180}, {'c', 270}, {'c', 360}, {'c', 450}},
         500,
         true,
         true},
        {"a pause too soon after the last image", {{'i', 0}, {'c', 50}}, 200, false, false},
        {"a pause long enough after the last image", {{'i', 0}, {'c', 50}}, 250, false, true},
        {"a change already in an image", {{'c', 0}, {'i', 200}}, 1000, false, false},
        {"a failed image, before its retry", {{'c', 0}, {'i', 200}, {'f', 210}}, 1209, false, false},
        {"a failed image, at its retry", {{'c', 0}, {'i', 200}, {'f', 210}}, 1210, false, true},
        {"a change after a failure, at its pause", {{'c', 0}, {'i', 200}, {'f', 210}, {'c', 300}}, 1000, false, false},
        {"a second failure, before its retry",
         {{'c', 0}, {'i', 200}, {'f', 210}, {'i', 1210}, {'f', 1220}},
         3219,
         false,
         false},
        {"a second failure, at its retry",
         {{'c', 0}, {'i', 200}, {'f', 210}, {'i', 1210}, {'f', 1220}},
         3220,
         true,
         true},
        {"a fifth failure, before the longest wait",
         {{'c', 0},
          {'i', 0},
          {'f', 0},
          {'i', 1000},
          {'f', 1000},
          {'i', 3000},
          {'f', 3000},
          {'i', 7000},
          {'f', 7000},
          {'i', 12000},
          {'f', 12000}},
         16999,
         false,
         false},
        {"a fifth failure, at the longest wait",
         {{'c', 0},
          {'i', 0},
          {'f', 0},
          {'i', 1000},
          {'f', 1000},
          {'i', 3000},
          {'f', 3000},
          {'i', 7000},
          {'f', 7000},
          {'i', 12000},
          {'f', 12000}},
         17000,
         false,
         true},
        {"a save after failures, then a change at its pause",
         {{'c', 0}, {'i', 0}, {'f', 0}, {'i', 1000}, {'f', 1000}, {'i', 3000}, {'s', 3010}, {'c', 3300}},
         3400,
         false,
         true},
        {"nothing changed since the retry saved",
         {{'c', 0}, {'i', 0}, {'f', 0}, {'i', 1000}, {'s', 1010}},
         9000,
         false,
         false},
    };
    for (const auto& [story, events, asked_ms, changed_since_last_tick, due] : cases) {
        // Starts afresh for each row, so that failures counted in one do not lengthen the waits of
        // the next.
        StorageSchedule schedule;
        for (const auto& [kind, ms] : events) {
            switch (kind) {
            case 'c':
                schedule.changed(START_MS + ms);
                break;
            case 'i':
                schedule.taken(START_MS + ms);
                break;
            case 'f':
                schedule.failed(START_MS + ms);
                break;
            default:
                schedule.saved();
            }
        }
        EXPECT_EQ(schedule.due(START_MS + asked_ms, changed_since_last_tick), due) << story;
    }
}

// The I/O thread's handlers run before its tick, so a tick that follows a whole pass without a change finds the image
// with every save that was queued with the changes in it.
TEST_F(StorageFile, WritesAChangeOnceAWholePassHasGoneByWithoutAnother)
{
    // However busy, a change is written at the longest hold after the first one: only ticks that end before it are
    // judged by the pause, as a loaded machine may reach them later.
    const auto first_change = std::chrono::steady_clock::now();
    // Allows one millisecond less than the hold, since the schedule counts in whole milliseconds.
    const auto within_the_hold = [&] {
        return std::chrono::steady_clock::now() - first_change <
               std::chrono::milliseconds(Linux::StorageSchedule::HOLD_MS) - 1ms;
    };
    storage.write_block(0, "a", 1);
    storage._timer_tick();
    if (within_the_hold()) {
        EXPECT_EQ(folder.read(NAME)[0], '\0');
    }

    storage.write_block(0, "b", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(Linux::StorageSchedule::QUIET_MS) + 20ms);
    // The pause is over, but this is the first tick since the second change and only takes note of
    // it. The next tick finds nothing new and saves.
    storage._timer_tick();
    if (within_the_hold()) {
        EXPECT_EQ(folder.read(NAME)[0], '\0');
    }
    storage._timer_tick();
    EXPECT_EQ(folder.read(NAME)[0], 'b');
    EXPECT_FALSE(folder.contains("var/lib/Kelvrin.stg.new"));
}

// Whatever moment a reader (or a kill) picks, the file holds all of one image: each image here is one write.
TEST_F(StorageFile, IsAlwaysOneWholeImage)
{
    storage.init();
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        for (int round = 1; round <= 300; round++) {
            // One letter fills the whole image, and the next round uses another, so a file that
            // mixes two images holds two different letters.
            const std::string image(16384, char('A' + round % 26));
            storage.write_block(0, image.data(), image.size());
            std::this_thread::sleep_for(100us);
        }
        finished = true;
    });
    // Saves without a break while the writer changes the image and the test thread reads the file,
    // so that reads fall at every stage of a replacement.
    std::thread write_back([&] {
        while (!finished) {
            storage.flush();
        }
    });
    int torn = 0;
    int reads = 0;
    while (!finished) {
        const std::string file = folder.read(NAME);
        // A file counts as torn if its size is wrong or any byte differs from the first. The zeros
        // from before the first round are a whole image too.
        torn += file.size() != 16384 || file.find_first_not_of(file[0]) != std::string::npos;
        reads++;
    }
    writer.join();
    write_back.join();
    EXPECT_EQ(torn, 0) << "of " << reads;
}

TEST_F(StorageFile, LosesNoChangeMadeDuringWriteBack)
{
    std::atomic<int> finished{0};
    const auto change_lines = [&](uint16_t first_line) {
        for (int round = 1; round <= 2000; round++) {
            // The storage is 32 lines of 512 bytes. One thread marks the even lines and the other
            // the odd ones, so each line has one writer and its last mark must be the "!" of round
            // 2000.
            for (uint16_t line = first_line; line < 32; line += 2) {
                const char mark = char(round == 2000 ? '!' : round);
                storage.write_block(line * 512, &mark, 1);
            }
        }
        finished++;
    };
    std::thread even(change_lines, 0);
    std::thread odd(change_lines, 1);
    while (finished < 2) {
        storage._timer_tick();
    }
    even.join();
    odd.join();
    // Saves what changed after the last tick. A change that was wrongly taken as saved during an
    // earlier write would be missing even after this.
    storage.flush();

    const std::string file = folder.read(NAME);
    EXPECT_EQ(std::count(file.begin(), file.end(), '!'), 32);
}

/// A disk that takes no file beyond `bytes`, for as long as it lives.
class SmallFiles {
public:
    explicit SmallFiles(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &_usual);
        // By default this signal kills the process when a write passes the limit. Ignored, it lets
        // the write fail with EFBIG, which the storage can report.
        signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without privilege.
        const rlimit small{bytes, _usual.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~SmallFiles() { setrlimit(RLIMIT_FSIZE, &_usual); }

private:
    rlimit _usual{};
};

// A disk that refuses a save for a while loses nothing it takes back before the vehicle stops, and is not written at
// every tick meanwhile. With nothing changed since, only the retry can save what was refused; a change made while it
// waits would be saved at its own time, were the retry not holding it back for the newest image.
TEST_F(StorageFile, RetriesAFailedSaveWithTheNewestImage)
{
    constexpr auto FIRST_RETRY = std::chrono::milliseconds(Linux::StorageSchedule::FIRST_RETRY_MS);
    // Past the quiet time and the shortest interval between two images, both of which a change waits for.
    constexpr auto CHANGE_WOULD_BE_SAVED =
        std::chrono::milliseconds(Linux::StorageSchedule::MIN_INTERVAL_MS + Linux::StorageSchedule::QUIET_MS) + 50ms;
    static_assert(CHANGE_WOULD_BE_SAVED < FIRST_RETRY);

    for (const bool changed_while_waiting : {false, true}) {
        SCOPED_TRACE(changed_while_waiting ? "changed while the retry waits" : "unchanged since");
        storage.write_block(8192, "a", 1);
        storage.flush();
        ASSERT_TRUE(storage.healthy());
        const std::string saved = folder.read(NAME);

        storage.write_block(8192, "x", 1);
        // The failure is timed between these two, in whole milliseconds.
        const auto before_failure = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point after_failure;
        {
            // The limit holds for the block only. An image of 16384 bytes cannot be written under
            // a limit of 4096, and the attempt must not leave its partial file behind.
            const SmallFiles disk_full(4096);
            storage.flush();
            after_failure = std::chrono::steady_clock::now();
            EXPECT_FALSE(storage.healthy());
            EXPECT_EQ(storage.save_error(), EFBIG);
            EXPECT_FALSE(folder.contains("var/lib/Kelvrin.stg.new"));
        }
        if (changed_while_waiting) {
            storage.write_block(8193, "y", 1);
        }

        // The disk has room again, but the first retry waits its second. Only ticks that end within it are judged
        // by it: a loaded machine may reach them later.
        std::this_thread::sleep_until(before_failure + CHANGE_WOULD_BE_SAVED);
        // Two ticks, because the first may only take note of the change made while waiting. The
        // second would save it, 250 + 100 + 50 = 400 ms after the failure began, if the retry at
        // 1000 ms did not hold it back.
        storage._timer_tick();
        storage._timer_tick();
        if (std::chrono::steady_clock::now() - before_failure < FIRST_RETRY - 1ms) {
            EXPECT_EQ(folder.read(NAME), saved);
            EXPECT_FALSE(storage.healthy());
        }

        std::this_thread::sleep_until(after_failure + FIRST_RETRY + 50ms);
        // One tick is enough here, since a due retry does not wait for a pass without changes. It
        // saves the storage as it is now, with the "y" written after the failure.
        storage._timer_tick();
        EXPECT_EQ(folder.read(NAME).substr(8192, 2), changed_while_waiting ? "xy" : "x" + std::string(1, '\0'));
        EXPECT_TRUE(storage.healthy());
        EXPECT_EQ(storage.save_error(), 0);
        // Puts the second byte back to zero, so that a round that expects "x" and a zero does not
        // depend on which round ran before it.
        storage.write_block(8193, "\0", 1);
    }
}

TEST_F(StorageFile, MakesALastTryAtAStopThoughTheRetryIsNotDue)
{
    storage.write_block(8192, "x", 1);
    {
        const SmallFiles disk_full(4096);
        storage.flush();
    }
    ASSERT_FALSE(storage.healthy());
    // An explicit flush does not wait for the retry that a tick would keep to, so a stop right
    // after a failure still gets its chance to save.
    storage.flush();
    EXPECT_EQ(folder.read(NAME)[8192], 'x');
    EXPECT_TRUE(storage.healthy());
}

// A second vehicle on the same storage stops before it changes anything there, even a leftover that a kill cut short.
TEST_F(StorageFile, BelongsToOneVehicleAtATime)
{
    folder.write(NAME, "short");
    folder.write("var/lib/Kelvrin.stg.new", "cut short");
    {
        Linux::Storage holder;
        // Takes the hold without opening the file, so the short file and the leftover are still as
        // written, and any change to them would be the second object's doing.
        holder.lock_directory();
        EXPECT_PANIC(storage.init(), "Storage folder .*/var/lib is in use by another vehicle\n");
        EXPECT_EQ(folder.read(NAME), "short");
        EXPECT_EQ(folder.read("var/lib/Kelvrin.stg.new"), "cut short");
    }
    storage.init();
    EXPECT_EQ(folder.read(NAME).size(), 16384U);
    EXPECT_FALSE(folder.contains("var/lib/Kelvrin.stg.new"));
}

TEST_F(StorageFile, PanicsWhereItCannotBeMade)
{
    // A plain file stands where the parent folder should be, so the directory cannot be created,
    // and the panic has to give the system's reason.
    folder.write("var", "not a directory");
    EXPECT_PANIC(storage.init(), "Failed to open storage directory: .*Cannot create storage .*\\(Not a directory\\)");
}

// A second vehicle on the same logs stops before it reads or changes anything there: it would number its log from the
// first one's note, and its clean-up and erase would remove the first one's logs.
TEST_F(StorageFile, LogFolderBelongsToOneVehicleAtATime)
{
    // The storage holds its own folder, var/lib. The logs are elsewhere, so they need a hold of
    // their own.
    storage.lock_directory();
    folder.write("logs/LASTLOG.TXT", "3\r\n");
    folder.write("logs/00000003.BIN", "log 3");
    const std::string logs = folder.path("logs");
    {
        Linux::LogFolder holder;
        holder.hold(logs.c_str(), storage);
        Linux::Storage other_storage;
        EXPECT_PANIC(Linux::LogFolder().hold(logs.c_str(), other_storage),
                     "Log folder .*/logs is in use by another vehicle\n");
        EXPECT_EQ(folder.read("logs/LASTLOG.TXT"), "3\r\n");
        EXPECT_EQ(folder.read("logs/00000003.BIN"), "log 3");
    }
    Linux::LogFolder after;
    after.hold(logs.c_str(), storage);
    // Passing the storage excuses only the folder that the storage holds itself. This one is held
    // by another log folder, so the same storage object does not help.
    EXPECT_PANIC(Linux::LogFolder().hold(logs.c_str(), storage), "Log folder .*/logs is in use by another vehicle\n");
}

TEST_F(StorageFile, LogFolderIsMadeThenHeldAndMayBeTheStorageFolder)
{
    storage.lock_directory();
    const std::string logs = folder.path("var/lib/logs");
    Linux::LogFolder made;
    // The folder does not exist yet, so it is made first and then held.
    made.hold(logs.c_str(), storage);
    struct stat status = {};
    ASSERT_EQ(stat(logs.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_PANIC(Linux::LogFolder().hold(logs.c_str(), storage), "Log folder .*/logs is in use by another vehicle\n");

    // Held already, by the storage.
    Linux::LogFolder shared;
    shared.hold(directory.c_str(), storage);
    // The new storage object holds nothing, so the lock on var/lib counts as somebody else's,
    // although the same folder was accepted just above with the storage that holds it.
    EXPECT_PANIC(Linux::LogFolder().hold(directory.c_str(), Linux::Storage()),
                 "Log folder .*/var/lib is in use by another vehicle\n");
}

} // namespace
