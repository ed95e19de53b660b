#pragma once

#include <cstdint>

/// The vehicle's state packed into the 32-bit words of the passthrough protocol.
namespace passthrough_words {

uint32_t attitude_and_range();
uint32_t velocity_and_yaw();
uint32_t vehicle_status();
uint32_t gnss_status();
uint32_t battery(uint8_t instance);
uint32_t home();
uint32_t rpm();
uint32_t terrain();

} // namespace passthrough_words
