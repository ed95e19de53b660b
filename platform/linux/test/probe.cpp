// The least vehicle that shows the platform from outside, on the simulated board. It runs a thruster, has one change
// queued for saving and every storage line dirty when it stops, and tells what the PWM chip was left doing.
//
// A first argument after the options chooses how it ends: "panic", "reboot", "crash" (on a bus thread, while the main
// thread holds the PWM chip's bus), "overflow" (of a thread's stack), "memory" (a container that finds none left on the
// I/O thread), or else on a signal.

#include "platform/hal/analog_in.h"
#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/semaphore.h"
#include "platform/hal/spi_device.h"
#include "platform/hal/storage.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "platform/linux/scheduler.h"
#include "sim/live/live_board.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

void report_outputs(const sim::LiveBoard& board)
{
    const bool enabled = (board->read_gpio_register(13) & 1U << 26) == 0;
    const double pulse_us = board->pwm.pulse_us(0);
    board->pwm.set_outputs_enabled(true);
    printf("pulse %.0f, enabled %d, programmed %.0f\n", pulse_us, enabled, board->pwm.pulse_us(0));
    fflush(stdout);
}

class Probe final : public QX_HAL::HAL::Callbacks {
public:
    /// Uses the platform before main, as the vehicle's members do.
    Probe() { hal.scheduler->register_timer_process(Functor<void>::bind<&Probe::on_timer>(this)); }

    void setup() override
    {
        hal.scheduler->register_io_process(Functor<void>::bind<&Probe::on_io>(this));
        hal.scheduler->register_shutdown_process(Functor<void>::bind<&Probe::save_queue>(this));
        hal.storage->init();
        hal.rcout->set_freq(0xFF, 400);
        hal.rcout->write(0, 1700);
        report_outputs(sim::LiveBoard());

        uint8_t count = 0;
        char* const* words = nullptr;
        hal.util->commandline_arguments(count, words);
        _ending = count > 0 ? words[0] : "";
        if (_ending.empty()) {
            report_board();
        }
        puts("ready");
        fflush(stdout);
    }

    void loop() override
    {
        const std::string image(HAL_STORAGE_SIZE, _passes++ % 2 == 0 ? 'a' : 'b');
        hal.storage->write_block(0, image.data(), image.size());
        hal.console->write(".");
        hal.scheduler->delay(5);

        if (_ending == "panic") {
            QX_HAL::panic("pressure %x", 255U);
        } else if (_ending == "reboot") {
            hal.scheduler->reboot();
        } else if (_ending == "crash") {
            crash_on_a_bus_thread();
        } else if (_ending == "memory") {
            _out_of_memory = true;
            hal.scheduler->delay(UINT16_MAX);
        } else if (_ending == "memory on the board") {
            _out_of_memory_on_board = true;
            hal.scheduler->delay(UINT16_MAX);
        } else if (_ending == "overflow") {
            hal.scheduler->thread_create(Functor<void>::bind<&Probe::overflow>(this), "overflow", 16384,
                                         QX_HAL::Scheduler::PRIORITY_IO, 0);
            hal.scheduler->delay(UINT16_MAX);
        }
    }

private:
    void report_board()
    {
        const auto imu = hal.spi->get_device("icm20602");
        uint8_t identity = 0;
        imu->set_read_flag(0x80);
        imu->read_registers(0x75, &identity, 1);
        sim::LiveBoard()->world.leak = true;

        QX_HAL::AnalogSource* const battery = hal.analogin->channel(5);
        while (battery->voltage_average() == 0) {
            hal.scheduler->delay(10);
        }
        printf("imu %02x, leak %d, battery pin %.1f V\n", identity, hal.gpio->read(27), battery->voltage_average());
        report_threads();
    }

    void report_threads()
    {
        for (const Linux::PeriodicThread* const thread :
             static_cast<const Linux::Scheduler*>(hal.scheduler)->periodic_threads()) {
            printf("%s every %llu us\n", thread->name(), static_cast<unsigned long long>(thread->period_us()));
        }

        // Counted over a window of their own, as start-up is no fair sample, which holds every pass counted. It lasts
        // until each thread has made a pass in it, however long a busy machine or a slow disk under the storage's
        // saves holds one back.
        const uint64_t start_us = QX_HAL::micros64();
        const unsigned timer_passes = _timer_passes;
        const unsigned io_passes = _io_passes;
        hal.scheduler->delay(RATE_WINDOW_MS);
        while (_timer_passes == timer_passes || _io_passes == io_passes) {
            hal.scheduler->delay(1);
        }
        const unsigned timer_passed = _timer_passes - timer_passes;
        const unsigned io_passed = _io_passes - io_passes;
        const uint64_t window_us = QX_HAL::micros64() - start_us;
        printf("timer %u passes, io %u passes, in %llu us\n", timer_passed, io_passed,
               static_cast<unsigned long long>(window_us));
    }

    void crash_on_a_bus_thread()
    {
        const auto pwm_bus = hal.i2c_mgr->get_device(4, 0x41);
        const auto other_bus = hal.i2c_mgr->get_device(1, 0x50);
        WITH_SEMAPHORE(pwm_bus->get_semaphore());
        other_bus->register_periodic_callback(1000, Functor<void>::bind<&Probe::crash>(this));
        hal.scheduler->delay(UINT16_MAX);
    }

    void crash() { *_nowhere = 1; }

    /// Deep enough to pass any stack, and never made into a loop.
    void overflow()
    {
        volatile uint8_t frame[1024];
        frame[0] = 1;
        if (_deeper) {
            overflow();
        }
        frame[1] = frame[0];
    }

    void on_timer() { _timer_passes++; }

    void on_io()
    {
        _io_passes++;
        if (_out_of_memory.exchange(false)) {
            run_out_of_memory();
        }
        // As a simulated sensor's allocation does, while a bus transfer holds the board.
        if (_out_of_memory_on_board.exchange(false)) {
            const sim::LiveBoard board;
            run_out_of_memory();
        }
    }

    /// A gigabyte, beyond a limit a quarter of that above what the process has: the kernel refuses it, whatever it
    /// would overcommit. An emulator may pass the limit by, so a 32-bit system is asked for more than it can address.
    static void run_out_of_memory()
    {
        constexpr size_t GIGABYTE = size_t{1} << 30;
        constexpr size_t ASKED = sizeof(size_t) > 4 ? GIGABYTE : size_t{PTRDIFF_MAX};
        unsigned long pages = 0;
        FILE* const status = fopen("/proc/self/statm", "re");
        if (status == nullptr || fscanf(status, "%lu", &pages) != 1) {
            return;
        }
        fclose(status);
        const rlimit limit{.rlim_cur = pages * size_t(sysconf(_SC_PAGESIZE)) + GIGABYTE / 4, .rlim_max = RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);

        printf("nothrow gives %s\n", new (std::nothrow) uint8_t[ASKED] == nullptr ? "null" : "memory");
        fflush(stdout);
        std::vector<uint8_t> samples;
        samples.resize(ASKED);
        printf("resized to %zu\n", samples.size());
        fflush(stdout);
    }

    void save_queue()
    {
        hal.rcout->write(0, 1900); // as a script or the lock-up failsafe still might
        hal.storage->write_block(HAL_STORAGE_SIZE - 5, "saved", 5);
    }

    static constexpr uint16_t RATE_WINDOW_MS = 2000;

    std::string _ending;
    volatile bool _deeper = true;
    int* volatile _nowhere = reinterpret_cast<int*>(uintptr_t{16}); ///< never mapped, but not null to a sanitizer
    unsigned _passes = 0;
    std::atomic<unsigned> _timer_passes{0};
    std::atomic<unsigned> _io_passes{0};
    std::atomic<bool> _out_of_memory{false};
    std::atomic<bool> _out_of_memory_on_board{false};
};

Probe probe;

} // namespace

// Under a sanitizer, as without: an allocation that cannot be had gives nothing, for the program to answer.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" [[noreturn]] void __real__Exit(int status);

/// The chip outlives the process only on a real board, so it is asked at the last moment, by whichever thread ends it,
/// which may hold the board.
extern "C" [[noreturn]] void __wrap__Exit(int status)
{
    report_outputs(sim::LiveBoard(sim::LiveBoard::FromSignalHandler()));
    __real__Exit(status);
}

int main(int argc, char* argv[])
{
    hal.run(argc, argv, &probe);
    report_outputs(sim::LiveBoard());
    return 0;
}
