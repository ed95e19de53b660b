#pragma once

#include "mavlink/enums/mav_severity.h"

/// What the ground-station link does for the telemetry protocols of the pilot's radio.
namespace telemetry {

/// Starts FrSky telemetry if a serial port is set to it. Main thread.
void start_radio_protocols();

/// Carries out a parameter request or command that has come from the radio, if one waits. Main thread.
void serve_radio_requests();

/// Offers a status text to every protocol that carries texts. Any thread.
void queue_status_text(MAV_SEVERITY severity, const char* text);

} // namespace telemetry
