#pragma once

// Reads and writes the registers of any chip on the board's buses, for work on the bench. Main thread, which waits for
// the bus. Every request is answered.

class GCS_MAVLINK;
struct mavlink_message_t;

void handle_device_op_read(const GCS_MAVLINK& link, const mavlink_message_t& message);
void handle_device_op_write(const GCS_MAVLINK& link, const mavlink_message_t& message);
