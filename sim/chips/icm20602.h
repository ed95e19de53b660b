#pragma once

#include "sim/chips/register_chip.h"
#include "sim/noise.h"
#include "sim/world.h"

#include <deque>

namespace sim {

/// The inertial sensor, with a FIFO that fills on the chip's own clock.
///
/// A host that falls behind is no fault of the vehicle's, so the FIFO never shows more than the driver will trust:
/// later samples wait behind it, and the driver catches up over the next few reads.
class ICM20602 : public RegisterChip {
public:
    ICM20602(const World& world, Noise noise);

    /// Takes the samples of one millisecond.
    void run_one_millisecond();

    /// Errors for a calibration to find, in the body frame. They start small and follow from the seed.
    Vector gyro_bias_rads;
    Vector accel_bias_mss;

private:
    using Sample = std::array<uint8_t, 14>;

    uint8_t read(uint8_t reg) override;
    void write(uint8_t reg, uint8_t value) override;
    uint8_t register_after(uint8_t reg) const override;

    void reset();
    void clear_fifo();
    uint8_t pop_fifo_byte();
    Sample measure(const Vector& specific_force_mss);

    const World& _world;
    Noise _noise;
    std::deque<Sample> _fifo;
    size_t _bytes_read_of_first = 0;
};

} // namespace sim
