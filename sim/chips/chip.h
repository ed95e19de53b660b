#pragma once

#include <cstdint>
#include <span>

namespace sim {

/// What answers at one I2C address or SPI chip select.
class Chip {
public:
    virtual ~Chip() = default;

    /// One transaction: the chip takes `send`, then fills `receive`. Either may be empty. False is a failed transfer.
    virtual bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) = 0;
};

} // namespace sim
