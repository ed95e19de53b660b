/*
 * Drives the Raspberry Pi's pins by mapping their registers from the memory device. init must come
 * first, as it finds the address for the board's version, takes the lock and sets _registers. The
 * public calls turn away pins that drive outputs, then pass to the virtual set_mode and set_level,
 * which a derived board can redirect. DigitalSource takes that public path through hal.gpio, while
 * OutputsLine calls the protected methods directly and so gets past the refusal.
 */
#include "platform/linux/drivers/gpio_rpi.h"

#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/linux/board_calls.h"
#include "platform/linux/drivers/board_devices.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <utility>

namespace Linux {

namespace {

constexpr const char* MEMORY_DEVICE = "/dev/mem";
constexpr size_t REGISTER_BLOCK_BYTES = 180;

// Words from the start of the block.
constexpr size_t GPFSEL0 = 0;
constexpr size_t GPSET0 = 7;
constexpr size_t GPCLR0 = 10;
constexpr size_t GPLEV0 = 13;

constexpr uint8_t LEVEL_PINS = 32;
constexpr uint8_t SELECT_WORDS = 6;
constexpr uint8_t PINS_PER_SELECT_WORD = 10;
constexpr uint8_t FUNCTION_BITS = 3;
constexpr uint32_t FUNCTION_MASK = 0b111;
constexpr uint32_t FUNCTION_INPUT = 0b000;
constexpr uint32_t FUNCTION_OUTPUT = 0b001;
// Indexed by the alternate function's number. The codes do not follow that order: function 0 is
// 0b100, but function 5 is 0b010.
constexpr uint32_t FUNCTION_ALTERNATE[] = {0b100, 0b101, 0b110, 0b111, 0b011, 0b010};
constexpr uint8_t LAST_ALTERNATE = 5;

off_t register_address(int rpi_version)
{
    switch (rpi_version) {
    case 1:
        return 0x20200000;
    case 2:
        return 0x3F200000;
    default:
        return 0xFE200000;
    }
}

} // namespace

void DigitalSource::mode(uint8_t mode)
{
    hal.gpio->pinMode(_pin, mode);
}

uint8_t DigitalSource::read()
{
    return hal.gpio->read(_pin);
}

void DigitalSource::write(uint8_t value)
{
    hal.gpio->write(_pin, value);
}

void OutputsLine::mode(uint8_t mode)
{
    _gpio.set_mode(_pin, mode);
}

uint8_t OutputsLine::read()
{
    return _gpio.read(_pin);
}

void OutputsLine::write(uint8_t value)
{
    _gpio.set_level(_pin, value);
}

GPIO_RPI::~GPIO_RPI()
{
    if (_memory_fd >= 0) {
        board::close(_memory_fd);
    }
}

void GPIO_RPI::init()
{
    // First, as a board that is not known ends the process here, before its memory is opened.
    const off_t address = register_address(_rpi_version());
    if (_memory_fd >= 0) {
        // The member becomes -1 before the close, so the destructor cannot close the same
        // descriptor again if the process ends before a new one is stored.
        board::close(std::exchange(_memory_fd, -1)); // its lock would keep this very object out
    }
    bool said = true; // the panic says it
    const int fd = open_board_device(MEMORY_DEVICE, O_RDWR | O_SYNC | O_CLOEXEC, said);
    if (fd < 0 && errno == EBUSY) {
        QX_HAL::panic("Device %s is in use by another vehicle", MEMORY_DEVICE);
    }
    if (fd < 0) {
        QX_HAL::panic("Can't open %s", MEMORY_DEVICE);
    }
    // Kept open, unlike the written behaviour: the file's lock is what keeps a second vehicle from the pins.
    _memory_fd = fd;
    // The mapping has to be shared, as stores to a private one would stay in the process's own
    // copy and not reach the registers.
    void* const block =
        board::mmap(REGISTER_BLOCK_BYTES, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED | MAP_LOCKED, fd, address);
    if (block == MAP_FAILED) {
        QX_HAL::panic("Failed to get GPIO memory map.");
    }
    _registers = static_cast<volatile uint32_t*>(block);
}

void GPIO_RPI::select_function(uint8_t pin, uint32_t function)
{
    if (pin >= SELECT_WORDS * PINS_PER_SELECT_WORD) {
        return;
    }
    // Each word holds ten pins of three bits. Pin 17 is in word 1 at shift 3 * 7 = 21; its old
    // bits are cleared and the new ones put in, so the other nine pins keep their functions.
    volatile uint32_t* const word = _registers + GPFSEL0 + pin / PINS_PER_SELECT_WORD;
    const uint32_t shift = FUNCTION_BITS * (pin % PINS_PER_SELECT_WORD);
    board::write_register(word, (board::read_register(word) & ~(FUNCTION_MASK << shift)) | function << shift);
}

void GPIO_RPI::pinMode(uint8_t pin, uint8_t mode)
{
    if (!drives_outputs(pin)) {
        set_mode(pin, mode);
    }
}

void GPIO_RPI::pinMode(uint8_t pin, uint8_t mode, uint8_t alternate_function)
{
    if (!drives_outputs(pin)) {
        set_mode(pin, mode, alternate_function);
    }
}

void GPIO_RPI::write(uint8_t pin, uint8_t value)
{
    if (!drives_outputs(pin)) {
        set_level(pin, value);
    }
}

void GPIO_RPI::toggle(uint8_t pin)
{
    if (!drives_outputs(pin)) {
        set_level(pin, read(pin) == 0);
    }
}

void GPIO_RPI::set_mode(uint8_t pin, uint8_t mode)
{
    select_function(pin, mode == HAL_GPIO_INPUT ? FUNCTION_INPUT : FUNCTION_OUTPUT);
}

void GPIO_RPI::set_mode(uint8_t pin, uint8_t mode, uint8_t alternate_function)
{
    if (mode == HAL_GPIO_ALT) {
        // A number above 5 is taken as 5, which keeps the index inside the table.
        select_function(pin, FUNCTION_ALTERNATE[std::min(alternate_function, LAST_ALTERNATE)]);
    } else {
        // The qualified name avoids virtual dispatch, so a derived class's override is not entered
        // again from here.
        GPIO_RPI::set_mode(pin, mode);
    }
}

uint8_t GPIO_RPI::read(uint8_t pin)
{
    // One level word covers pins 0 to 31; a higher pin reads as 0, and the test also keeps the
    // shift below the word's width.
    return pin < LEVEL_PINS ? (board::read_register(_registers + GPLEV0) >> pin) & 1 : 0;
}

void GPIO_RPI::set_level(uint8_t pin, uint8_t value)
{
    if (const RegisterStore store = level_store(pin, value); store.address != nullptr) {
        board::write_register(store.address, store.value);
    }
}

GPIO_RPI::RegisterStore GPIO_RPI::level_store(uint8_t pin, uint8_t value) const
{
    if (pin >= LEVEL_PINS || _registers == nullptr) {
        return {};
    }
    // Setting and clearing have separate registers in which zero bits change nothing, so one store
    // suffices and needs no read of the other pins. Pin 17 with value 0 stores 0x20000 to word 10.
    return {.address = _registers + (value != 0 ? GPSET0 : GPCLR0), .value = 1U << pin};
}

QX_HAL::DigitalSource* GPIO_RPI::channel(uint16_t pin)
{
    return new DigitalSource(static_cast<uint8_t>(pin));
}

QX_HAL::DigitalSource* GPIO_RPI::channel_for_outputs(uint16_t pin)
{
    return new OutputsLine(*this, static_cast<uint8_t>(pin));
}

} // namespace Linux
