#pragma once

#include "sim/chips/register_chip.h"
#include "sim/noise.h"
#include "sim/world.h"

namespace sim {

/// The compass on the I2C bus, which measures 100 times a second once told to.
class AK09916 : public RegisterChip {
public:
    AK09916(const World& world, Noise noise);

private:
    uint8_t read(uint8_t reg) override;
    void write(uint8_t reg, uint8_t value) override;
    void reset();
    void measure();

    const World& _world;
    Noise _noise;
    Vector _bias_gauss;
    uint64_t _last_period = 0;
};

/// The compass on the SPI bus. Its bridge has a large offset, which only the SET and RESET pulses reveal: they flip the
/// sign of the field and leave the offset.
class MMC5983 : public RegisterChip {
public:
    MMC5983(const World& world, Noise noise);

private:
    void write(uint8_t reg, uint8_t value) override;
    void measure();

    const World& _world;
    Noise _noise;
    Vector _bias_gauss;
    Vector _bridge_offset_gauss;
    double _polarity = 1;
};

} // namespace sim
