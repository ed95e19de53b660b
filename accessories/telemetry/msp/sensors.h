#pragma once

#include <cstdint>
#include <span>

namespace MSP {

constexpr bool is_sensor_message(uint16_t command)
{
    return command >= 0x1F00 && command <= 0x1FFF;
}

/// Hands a sensor module's reading to its front end. One that is short, or has no front end, is dropped.
void handle_sensor_message(uint16_t command, std::span<const uint8_t> payload);

} // namespace MSP
