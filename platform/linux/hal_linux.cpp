#include "platform/hal/empty.h"
#include "platform/hal/hal.h"
#include "platform/hal/setup_hooks.h"
#include "platform/hal/system.h"
#include "platform/linux/bus/i2c.h"
#include "platform/linux/bus/spi.h"
#include "platform/linux/command_line.h"
#include "platform/linux/drivers/board_devices.h"
#include "platform/linux/drivers/rc_input.h"
#include "platform/linux/drivers/wendral.h"
#include "platform/linux/log_folder.h"
#include "platform/linux/scheduler.h"
#include "platform/linux/serial/terminal.h"
#include "platform/linux/serial/uart_driver.h"
#include "platform/linux/signals.h"
#include "platform/linux/storage.h"
#include "platform/linux/system.h"
#include "platform/linux/util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t CONSOLE_BAUD = 115200;

/// Under a service manager standard output is no terminal, and its lines would otherwise wait for the process to end.
/// On a terminal, no line waits for it.
struct LineBufferedOutput {
    LineBufferedOutput()
    {
        Linux::own_standard_streams();
        // A peer that hangs up, or a closed console pipe, must not take the vehicle with it.
        signal(SIGPIPE, SIG_IGN);
        setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
};

/// Run by the loader before any constructor of the program or of the libraries that it uses, any of which could open a
/// file in the place of a closed standard stream.
[[gnu::used, gnu::section(".preinit_array")]] void (*before_any_constructor)() = Linux::hold_closed_standard_streams;

/// Every driver, in the order of construction.
struct LinuxDrivers {
    LineBufferedOutput output; ///< first, before any driver that prints
    Linux::UtilRPI util;
    Linux::UARTDriver slots[QX_HAL::HAL::NUM_SERIAL] = {Linux::UARTDriver(true)}; ///< A, the console, to I
    Linux::I2CDeviceManager i2c;
    Linux::SPIDeviceManager spi;
    Linux::Storage storage;
    Linux::LogFolder log_folder;
    Linux::RCInput rcin;
    Wendral board{[this] { return util.get_rpi_version(); }, i2c};
    Linux::Scheduler scheduler;
    Empty::OpticalFlow optical_flow;
    Empty::Flash flash;
    QX_HAL::DSP dsp;

    QX_HAL::Drivers interfaces()
    {
        return {
            .uartA = &slots[0],
            .uartB = &slots[1],
            .uartC = &slots[2],
            .uartD = &slots[3],
            .uartE = &slots[4],
            .uartF = &slots[5],
            .uartG = &slots[6],
            .uartH = &slots[7],
            .uartI = &slots[8],
            .i2c_mgr = &i2c,
            .spi = &spi,
            .analogin = &board.analogin,
            .storage = &storage,
            .console = &slots[0],
            .gpio = &board.gpio,
            .rcin = &rcin,
            .rcout = &board.rcout,
            .scheduler = &scheduler,
            .util = &util,
            .opticalflow = &optical_flow,
            .flash = &flash,
            .dsp = &dsp,
        };
    }
};

class HAL_Linux final : public QX_HAL::HAL {
public:
    explicit HAL_Linux(LinuxDrivers& drivers) : HAL(drivers.interfaces()), _drivers(drivers) { QX_HAL::init(); }

    void run(int argc, char* const argv[], Callbacks* callbacks) const override
    {
        const Linux::CommandLine command_line = Linux::parse_command_line(argc, argv);
        configure(command_line);
        _drivers.util.get_rpi_version(); // the board's line comes first of all that a start prints
        // Before anything is driven or stored: the PWM chip's bus was opened as the drivers were built.
        Linux::refuse_a_board_in_use();
        // First of all that writes, so that a vehicle started on another's storage or logs leaves them as it found
        // them.
        _drivers.storage.lock_directory();
        hold_log_folder();
        _drivers.util.init(argc - command_line.first_unused_argument, argv + command_line.first_unused_argument);
        Linux::install_signal_handlers();
        start_drivers();

        QX_HAL::setup_hooks.before(command_line.module_directory);
        callbacks->setup();
        QX_HAL::setup_hooks.after();

        while (!Linux::exit_requested()) {
            callbacks->loop();
        }
        shut_down();
        Linux::end_as_a_stray_stop_signal_would();
    }

    void exit_if_requested() const override
    {
        if (Linux::exit_requested()) {
            shut_down();
            Linux::end_as_a_stray_stop_signal_would();
            Linux::exit_now(EXIT_SUCCESS);
        }
    }

private:
    void configure(const Linux::CommandLine& command_line) const
    {
        for (uint8_t slot = 0; slot < NUM_SERIAL; slot++) {
            _drivers.slots[slot].set_device_path(command_line.slot_paths[slot]);
        }
        _drivers.util.set_custom_paths(command_line.paths);
        _drivers.util.set_named_board(command_line.named_board);
        _drivers.scheduler.set_cpu_affinity(command_line.cpu_affinity);
    }

    void hold_log_folder() const
    {
        const char* const custom_directory = _drivers.util.get_custom_log_directory();
        _drivers.log_folder.hold(custom_directory != nullptr ? custom_directory : HAL_LOG_DIRECTORY, _drivers.storage);
    }

    void start_drivers() const
    {
        scheduler->init();
        gpio->init();
        rcout->init();
        arm_crash_stop();
        rcin->init();
        console->begin(CONSOLE_BAUD);
        analogin->init();
        scheduler->set_system_initialized();
    }

    /// A crash stops the outputs as shut-down does, though the lines of code that do that may not be run then.
    void arm_crash_stop() const
    {
        const uint8_t disabled = 1; // the line is active low
        Linux::arm_crash_stop(_drivers.board.rcout,
                              _drivers.board.gpio.level_store(Wendral::OUTPUT_ENABLE_PIN, disabled),
                              _drivers.i2c.prepare_signal_safe_write(Wendral::PWM_BUS, Wendral::PWM_ADDRESS,
                                                                     Linux::RCOutput_PCA9685::ALL_OFF_WRITE));
    }

    void shut_down() const
    {
        _drivers.scheduler.prepare_to_exit();
        rcin->teardown();
        _drivers.i2c.teardown();
        _drivers.spi.teardown();
        _drivers.scheduler.teardown();
    }

    LinuxDrivers& _drivers;
};

/// Never destroyed, because the threads that libraries create run until the process is gone.
template <typename T>
union Immortal {
    template <typename... Args>
    explicit Immortal(Args&... args) : object(args...)
    {
    }
    ~Immortal() {}

    T object;
};

// The vehicle is a static object too, and its constructors use the platform.
[[gnu::init_priority(200)]] Immortal<LinuxDrivers> drivers;
[[gnu::init_priority(201)]] Immortal<HAL_Linux> hal_linux(drivers.object);

} // namespace

constinit const QX_HAL::HAL& hal = hal_linux.object;

const QX_HAL::HAL& QX_HAL::get_HAL()
{
    return hal;
}
