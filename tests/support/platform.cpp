/*
 * Builds one set of fake drivers, hands their addresses to a HAL object and binds the global `hal`
 * to that object. The accessors in `test` reach the same fakes, so a test and the code it
 * exercises share state. A pointer replaced through `drivers()` changes what `hal` gives, while
 * the accessors go on returning the fakes. The scheduler's record ties the two sides together: a
 * reboot counted there ends the main loop, and an exit request there ends the process.
 */
#include "tests/support/platform.h"

#include "platform/hal/empty.h"
#include "platform/hal/system.h"
#include "tests/support/bus_managers.h"
#include "tests/support/pins.h"
#include "tests/support/serial_port.h"
#include "tests/support/virtual_scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace test {
namespace {

constexpr uint32_t CONSOLE_BAUD = 115200;

struct Fakes {
    std::array<MemoryPort, QX_HAL::HAL::NUM_SERIAL> ports;
    FakeAnalogIn analog_in;
    MemoryStorage storage;
    FakeGPIO gpio;
    FakeRCInput rc_input;
    FakePWM pwm;
    VirtualScheduler scheduler;
    FakeUtil util;
    Empty::OpticalFlow optical_flow;
    Empty::Flash flash;
    QX_HAL::DSP dsp;
};

/// Never destroyed, like `hal` itself.
Fakes& fakes()
{
    // Made on first use, so the fakes exist by the time the constructor of `virtual_hal` needs
    // their addresses.
    static Fakes* const instance = new Fakes;
    return *instance;
}

class VirtualHAL final : public QX_HAL::HAL {
public:
    // Port numbers do not follow the letters: uartB is port 3, uartC port 1 and uartD port 2. The
    // console shares port 0 with uartA.
    explicit VirtualHAL(Fakes& fake)
        : HAL({.uartA = &fake.ports[0],
               .uartB = &fake.ports[3],
               .uartC = &fake.ports[1],
               .uartD = &fake.ports[2],
               .uartE = &fake.ports[4],
               .uartF = &fake.ports[5],
               .uartG = &fake.ports[6],
               .uartH = &fake.ports[7],
               .uartI = &fake.ports[8],
               .i2c_mgr = &i2c_manager(),
               .spi = &spi_manager(),
               .analogin = &fake.analog_in,
               .storage = &fake.storage,
               .console = &fake.ports[0],
               .gpio = &fake.gpio,
               .rcin = &fake.rc_input,
               .rcout = &fake.pwm,
               .scheduler = &fake.scheduler,
               .util = &fake.util,
               .opticalflow = &fake.optical_flow,
               .flash = &fake.flash,
               .dsp = &fake.dsp})
    {
        console->begin(CONSOLE_BAUD);
    }

    /// There are no signals here, so only a reboot ends the loop.
    void run(int, char* const[], Callbacks* callbacks) const override
    {
        callbacks->setup();
        // A reboot during setup() is seen before the first pass; one during a pass lets that pass
        // finish.
        while (test::scheduler().reboots == 0) {
            callbacks->loop();
        }
    }

    void exit_if_requested() const override
    {
        if (test::scheduler().exit_requested) {
            test::shut_down();
            // `_Exit` runs no destructors or exit handlers, so the outputs are stopped and the
            // open streams flushed by hand first.
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
};

// 101 is the earliest priority open to programs, so this is built before static objects of default
// priority whose constructors use `hal`.
[[gnu::init_priority(101)]] VirtualHAL virtual_hal(fakes());

bool fits_storage(uint16_t offset, size_t length)
{
    // The length is checked first so that the subtraction cannot wrap. If the storage held 100
    // bytes, offset 90 with length 10 would pass and offset 91 would not.
    return length > 0 && length <= HAL_STORAGE_SIZE && offset <= HAL_STORAGE_SIZE - length;
}

} // namespace

void MemoryStorage::read_block(void* destination, uint16_t offset, size_t length)
{
    // A range that does not fit is refused whole, and the destination keeps what it had.
    if (fits_storage(offset, length)) {
        std::memcpy(destination, &bytes[offset], length);
    }
}

void MemoryStorage::write_block(uint16_t offset, const void* source, size_t length)
{
    if (fits_storage(offset, length)) {
        std::memcpy(&bytes[offset], source, length);
        write_count++;
    }
}

void FakeUtil::commandline_arguments(uint8_t& argc, char* const*& argv)
{
    argc = 0;
    argv = nullptr;
}

bool FakeUtil::get_system_id(char* text)
{
    // copy() returns how many characters it copied, which is where the terminator goes. A longer
    // id is cut to leave room for it.
    text[system_id.copy(text, SYSTEM_ID_SIZE - 1)] = '\0';
    return !system_id.empty();
}

bool FakeUtil::get_system_id_unformatted(uint8_t* buffer, uint8_t& length)
{
    // `length` is the buffer's capacity on entry and the number of bytes copied on return. No
    // terminator is added.
    length = uint8_t(system_id.copy(reinterpret_cast<char*>(buffer), length));
    return !system_id.empty();
}

void FakeUtil::toneAlarm_set_buzzer_tone(float frequency_hz, float volume, uint32_t duration_ms)
{
    tones.push_back({frequency_hz, volume, duration_ms, QX_HAL::millis()});
}

MemoryPort& serial(uint8_t number)
{
    return fakes().ports.at(number);
}

FakeGPIO& gpio()
{
    return fakes().gpio;
}

FakePWM& pwm()
{
    return fakes().pwm;
}

FakeAnalogIn& analog_in()
{
    return fakes().analog_in;
}

FakeRCInput& rc_input()
{
    return fakes().rc_input;
}

MemoryStorage& storage()
{
    return fakes().storage;
}

FakeUtil& util()
{
    return fakes().util;
}

SchedulerRecord& scheduler()
{
    return fakes().scheduler.record;
}

void shut_down()
{
    fakes().scheduler.shut_down();
}

QX_HAL::Drivers& drivers()
{
    return virtual_hal;
}

} // namespace test

// `constinit` makes the compiler prove that the reference is bound before any constructor runs.
constinit const QX_HAL::HAL& hal = test::virtual_hal;

const QX_HAL::HAL& QX_HAL::get_HAL()
{
    return hal;
}

void QX_HAL::panic(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::fflush(nullptr);
    std::_Exit(1);
}
