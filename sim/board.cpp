/*
 * Steps the simulated hull and connects the chips aboard to the buses and GPIO registers through
 * which they are reached. advance_to() moves the world on, find() gives the socket for a bus
 * transfer, and the register calls combine the GPIO block with the levels driven from outside.
 */
#include "sim/board.h"

namespace sim {
namespace {

constexpr uint32_t OUTPUT_DISABLE_LINE = 1U << 26;
constexpr uint32_t LEAK_LINE = 1U << 27;

} // namespace

bool Socket::transfer(std::span<const uint8_t> send, std::span<uint8_t> receive)
{
    if (dead) {
        std::fill(receive.begin(), receive.end(), 0);
        return kind == BusKind::SPI;
    }
    return _chip.transfer(send, receive);
}

// _seeds is declared before the chips, whose initialisers fork from it in order, so reordering
// them changes which noise each one gets.
Board::Board(const BoardOptions& options) : _seeds(options.seed), world{.hull = Hull(options.layout)} {}

void Board::advance_to(uint64_t time_us)
{
    // A remainder waits for a later call: from 0, a call with 2500 stops at 2000. The pulses are
    // read afresh for each step.
    while (world.time_us + STEP_US <= time_us) {
        Hull::Pulses pulses_us{};
        for (size_t channel = 0; channel < pulses_us.size(); channel++) {
            pulses_us[channel] = pwm.pulse_us(channel);
        }
        world.hull.step(pulses_us, STEP_US * 1e-6);
        world.time_us += STEP_US;
        imu.run_one_millisecond();
    }
}

Socket* Board::find(std::string_view name)
{
    for (Socket& socket : _sockets) {
        if (socket.name == name) {
            return &socket;
        }
    }
    return nullptr;
}

Socket* Board::find(BusKind kind, unsigned bus, unsigned address)
{
    for (Socket& socket : _sockets) {
        // The address alone is not enough, as 0x76 is used on I2C buses 1 and 6.
        if (socket.kind == kind && socket.bus == bus && socket.address == address) {
            return &socket;
        }
    }
    return nullptr;
}

uint32_t Board::outside_levels() const
{
    return OUTPUT_DISABLE_LINE | (world.leak ? LEAK_LINE : 0);
}

uint32_t Board::read_gpio_register(size_t word) const
{
    return _gpio.read(word, outside_levels());
}

void Board::write_gpio_register(size_t word, uint32_t value)
{
    _gpio.write(word, value);
    // The line disables when high, so the PWM outputs work only while it is low.
    pwm.set_outputs_enabled(!(_gpio.levels(outside_levels()) & OUTPUT_DISABLE_LINE));
}

} // namespace sim
