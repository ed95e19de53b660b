#pragma once

#include "sim/peers/serial_peer.h"

namespace sim {

/// A Sonrel echo sounder that looks straight down from the hull. It is silent until asked to stream its range.
class EchoSounder : public SerialPeer {
public:
    EchoSounder(const World& world, Noise noise) : SerialPeer(world, noise) {}

private:
    void hear(std::span<const uint8_t> received) override;
    void speak(std::vector<uint8_t>& output) override;
    bool obey(std::span<const uint8_t> request);

    std::vector<uint8_t> _input;
    bool _streaming = false;
    uint64_t _interval_us = 100'000;
    uint64_t _next_report_us = 0;
};

} // namespace sim
