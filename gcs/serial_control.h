#pragma once

class GCS_MAVLINK;
struct mavlink_message_t;

/// SERIAL_CONTROL: lets the ground station talk through one of the serial ports, and take it from its usual user
/// meanwhile. It holds the main thread for as long as the request asks it to wait.
void handle_serial_control(const GCS_MAVLINK& link, const mavlink_message_t& message);
