#pragma once

#include <cstdint>

namespace QX_HAL {

class AnalogIn;
class DSP;
class Flash;
class GPIO;
class I2CDeviceManager;
class OpticalFlow;
class RCInput;
class RCOutput;
class SPIDeviceManager;
class Scheduler;
class Storage;
class UARTDriver;
class Util;

/// A platform's drivers. None is null. Include the header of each interface that you call.
struct Drivers {
    UARTDriver* uartA = nullptr;
    UARTDriver* uartB = nullptr;
    UARTDriver* uartC = nullptr;
    UARTDriver* uartD = nullptr;
    UARTDriver* uartE = nullptr;
    UARTDriver* uartF = nullptr;
    UARTDriver* uartG = nullptr;
    UARTDriver* uartH = nullptr;
    UARTDriver* uartI = nullptr;
    I2CDeviceManager* i2c_mgr = nullptr;
    SPIDeviceManager* spi = nullptr;
    AnalogIn* analogin = nullptr;
    Storage* storage = nullptr;
    UARTDriver* console = nullptr;
    GPIO* gpio = nullptr;
    RCInput* rcin = nullptr;
    RCOutput* rcout = nullptr;
    Scheduler* scheduler = nullptr;
    Util* util = nullptr;
    OpticalFlow* opticalflow = nullptr;
    Flash* flash = nullptr;
    DSP* dsp = nullptr;
};

/// The platform: everything a library may ask of the hardware and the operating system.
class HAL : public Drivers {
public:
    /// What the platform runs on the main thread.
    class Callbacks {
    public:
        virtual void setup() = 0;
        virtual void loop() = 0;

    protected:
        ~Callbacks() = default;
    };

    class FunCallbacks final : public Callbacks {
    public:
        FunCallbacks(void (*setup)(), void (*loop)()) : _setup(setup), _loop(loop) {}
        void setup() override { _setup(); }
        void loop() override { _loop(); }

    private:
        void (*_setup)() = nullptr;
        void (*_loop)() = nullptr;
    };

    static constexpr uint8_t NUM_SERIAL = 9;

    /// Starts the drivers, calls `setup` once and then `loop` until the process is asked to stop.
    virtual void run(int argc, char* const argv[], Callbacks* callbacks) const = 0;

    /// For code that never returns to `run`: if the process has been asked to stop, shuts down as `run` would and ends
    /// the process with status 0. Main thread.
    virtual void exit_if_requested() const {}

    /// The port with this number, null above 8. Numbers 1 to 3 are slots C, D and B.
    UARTDriver* serial(uint8_t number) const
    {
        UARTDriver* const ports[NUM_SERIAL] = {uartA, uartC, uartD, uartB, uartE, uartF, uartG, uartH, uartI};
        return number < NUM_SERIAL ? ports[number] : nullptr;
    }

protected:
    explicit HAL(const Drivers& drivers) : Drivers(drivers) {}
    ~HAL() = default;
};

/// The object that `hal` refers to.
const HAL& get_HAL();

} // namespace QX_HAL

/// Defined by the platform that the program links. It is built before every other static object and never destroyed,
/// so constructors and detached threads may use it.
extern const QX_HAL::HAL& hal;
