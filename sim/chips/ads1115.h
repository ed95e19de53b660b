#pragma once

#include "sim/chips/chip.h"
#include "sim/noise.h"
#include "sim/world.h"

namespace sim {

/// The analogue-to-digital converter, with the battery's current sensor on AIN2 and its voltage divider on AIN3.
class ADS1115 : public Chip {
public:
    ADS1115(const World& world, Noise noise) : _world(world), _noise(noise) {}

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override;

private:
    void convert();

    const World& _world;
    Noise _noise;
    uint8_t _selected = 0;
    uint16_t _config = 0x8583;
    int16_t _conversion = 0;
};

} // namespace sim
