#pragma once

#include "sim/peers/serial_peer.h"

#include <string>

namespace sim {

/// Sends RMC and GGA five times a second, each fix one period late. Like an acoustic positioning system that speaks
/// NMEA, it keeps its fix under water. Its clock starts at noon UTC on 1 June 2024.
class GnssReceiver : public SerialPeer {
public:
    GnssReceiver(const World& world, Noise noise) : SerialPeer(world, noise) {}

    bool has_fix = true;

    /// Added to the position, in the earth frame: a glitch.
    Vector error_m;

private:
    void speak(std::vector<uint8_t>& output) override;
    std::string measure();

    uint64_t _epoch = 0;
    std::string _last_fix;
};

} // namespace sim
