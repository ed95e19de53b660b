#pragma once

#include <cstdint>

class ByteWriter;

/// The payloads of the CRSF frames that tell the vehicle's state and describe its parameters.
namespace crsf {

inline constexpr uint8_t OWN_ADDRESS = 0xC8;
inline constexpr uint8_t VTX_ADDRESS = 0xCE;
inline constexpr uint8_t RECEIVER_ADDRESS = 0xEC;

void write_attitude(ByteWriter& out);
void write_battery(ByteWriter& out);
void write_gnss(ByteWriter& out);
/// False without the notify manager.
bool write_flight_mode(ByteWriter& out);

/// These two follow the addresses.
void write_device_info(ByteWriter& out);
/// Number 0 is the root folder; 1 to 18 are the lines of the display's parameter screens. False when there is no such
/// entry or chunk.
bool write_parameter_entry(ByteWriter& out, uint8_t number, uint8_t chunk);

} // namespace crsf
