#pragma once

#include "sim/board.h"
#include "tests/support/clock.h"

#include <memory>

namespace test {

/// The simulated board on the virtual clock. While it lives, the hull moves as time passes, every chip answers on its
/// bus, and `hal.rcout`, `hal.analogin` and `hal.gpio` are the real drivers, started as on the board.
///
///     test::SimulatedBoard board({.layout = sim::Layout::VECTORED_6DOF, .seed = 7});
///     board.hull().place({0, 0, 5.0});
///     board.world.battery_volts = 13.2;
///
/// It lasts for the rest of the test: the converter's timer process cannot be taken back. Make it before any driver.
class SimulatedBoard : public sim::Board {
public:
    explicit SimulatedBoard(const sim::BoardOptions& options = {});
    ~SimulatedBoard();

    sim::Hull& hull() { return world.hull; }
    void set_leak(bool leak) { world.leak = leak; }

    /// Makes a chip stop answering. The name is its part number in lower case, such as "ms5837".
    void set_dead(const char* chip, bool dead = true);

    /// What output `number` (from 1) really drives: 0 when off, and up to one count short of what was written.
    double pwm_us(unsigned number) const { return pwm.pulse_us(number - 1); }

    /// Plugs a peer into the port that `hal.serial(serial_number)` gives, and takes all that is sent there.
    void connect(sim::SerialPeer& peer, uint8_t serial_number);
    void connect_gnss(uint8_t serial_number) { connect(gnss, serial_number); }
    void connect_sounder(uint8_t serial_number) { connect(sounder, serial_number); }

private:
    struct Wiring;

    void step();

    std::unique_ptr<Wiring> _wiring;
};

} // namespace test
