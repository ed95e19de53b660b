#pragma once

#include "sim/noise.h"
#include "sim/world.h"

#include <span>
#include <vector>

namespace sim {

/// A device at the far end of a serial port.
class SerialPeer {
public:
    virtual ~SerialPeer() = default;

    /// Takes what the vehicle has sent since the last call, and returns what the device has to say by now.
    std::vector<uint8_t> exchange(std::span<const uint8_t> received)
    {
        std::vector<uint8_t> output;
        if (!dead) {
            hear(received);
            speak(output);
        }
        return output;
    }

    /// A dead device neither hears nor speaks.
    bool dead = false;

protected:
    SerialPeer(const World& world, Noise noise) : _world(world), _noise(noise) {}

    virtual void hear(std::span<const uint8_t>) {}
    virtual void speak(std::vector<uint8_t>& output) = 0;

    const World& _world;
    Noise _noise;
};

} // namespace sim
