/*
 * Joins the simulated board to the virtual platform for as long as the object lives. The
 * constructor attaches each chip to its bus, then puts the real GPIO, output and analog drivers
 * into `hal` and starts them. A periodic call moves the simulation on and carries bytes between
 * serial peers and ports. The GPIO driver's register accesses come back through the functions at
 * the end, which find the board through `powered_board`.
 */
#include "tests/support/simulated_board.h"

#include "platform/linux/board_calls.h"
#include "platform/linux/drivers/wendral.h"
#include "tests/support/buses.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"
#include "tests/support/virtual_threads.h"
#include "tests/support/worker.h"

#include <stdexcept>

namespace test {
namespace {

constexpr int RPI_VERSION = 4;
constexpr int ABOVE_ALL_THREADS = 99;

sim::Board* powered_board = nullptr;

/// Only gives the registers their addresses.
uint32_t gpio_mapping[sim::GpioBlock::WORDS];

} // namespace

struct SimulatedBoard::Wiring {
    struct Cable {
        sim::SerialPeer& peer;
        MemoryPort& port;
    };

    // Copied before the constructor body replaces any pointer, so the destructor can put them all
    // back.
    QX_HAL::Drivers fakes = test::drivers();
    Wendral real{RPI_VERSION, *hal.i2c_mgr};
    std::vector<Cable> cables;
    PeriodicCall clock;
};

SimulatedBoard::SimulatedBoard(const sim::BoardOptions& options)
    : Board(options), _wiring(new Wiring{.clock{"hull", ABOVE_ALL_THREADS, STEP_US, [this] { step(); }}})
{
    // Set before the drivers start, because register accesses go through this pointer.
    powered_board = this;
    for (sim::Socket& socket : sockets()) {
        if (socket.kind == sim::BusKind::I2C) {
            attach_i2c(socket.bus, socket.address, socket);
        } else {
            attach_spi(socket.name, socket);
        }
    }
    drivers().gpio = &_wiring->real.gpio;
    drivers().rcout = &_wiring->real.rcout;
    drivers().analogin = &_wiring->real.analogin;
    // Started through `hal` after the pointers are swapped, and after the chips are attached, so a
    // driver that talks to one while starting gets an answer.
    hal.gpio->init();
    hal.rcout->init();
    hal.analogin->init();
}

SimulatedBoard::~SimulatedBoard()
{
    // `hal` must let go of the real drivers before `_wiring`, which owns them, is destroyed.
    drivers() = _wiring->fakes;
    powered_board = nullptr;
}

void SimulatedBoard::set_dead(const char* chip, bool dead)
{
    sim::Socket* const socket = find(chip);
    if (socket == nullptr) {
        throw std::invalid_argument(std::string("the board has no ") + chip);
    }
    socket->dead = dead;
}

void SimulatedBoard::connect(sim::SerialPeer& peer, uint8_t serial_number)
{
    _wiring->cables.push_back({peer, serial(serial_number)});
}

void SimulatedBoard::step()
{
    const WorkScope work(Worker::SIMULATION);
    advance_to(world.time_us + STEP_US);
    for (const auto& [peer, port] : _wiring->cables) {
        // The exchange happens even when nothing was sent, so a peer can speak unasked.
        if (const Bytes output = peer.exchange(port.take_sent()); !output.empty()) {
            port.feed(output);
        }
    }
}

} // namespace test

// Of all the calls that reach the board, only the GPIO driver's are made here: the buses are the virtual platform's.
namespace Linux::board {

int open(const char*, int)
{
    return 0;
}

int close(int)
{
    return 0;
}

int lock(int)
{
    return 0;
}

void* mmap(size_t, int, int, int, off_t)
{
    return test::gpio_mapping;
}

uint32_t read_register(const volatile uint32_t* address)
{
    // Subtracting the pointers counts 32-bit words, not bytes: the address of `gpio_mapping[13]`
    // gives 13.
    return test::powered_board->read_gpio_register(size_t(address - test::gpio_mapping));
}

void write_register(volatile uint32_t* address, uint32_t value)
{
    test::powered_board->write_gpio_register(size_t(address - test::gpio_mapping), value);
}

} // namespace Linux::board
