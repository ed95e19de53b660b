/*
 * Declares a register chip that measures the world's enclosure when it is read.
 */
#pragma once

#include "sim/chips/register_chip.h"
#include "sim/noise.h"
#include "sim/world.h"

namespace sim {

/// The barometer inside the enclosure.
class BMP280 : public RegisterChip {
public:
    BMP280(const World& world, Noise noise);

private:
    uint8_t read(uint8_t reg) override;
    void measure();

    const World& _world;
    Noise _noise;
    // Initialised from _noise, so it must stay declared after it.
    double _bias_pa = 0;
};

} // namespace sim
