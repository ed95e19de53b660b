#pragma once

// The messages that are answered with COMMAND_ACK. Main thread.

#include "gcs/qx_message.h"

class GCS_MAVLINK;
struct mavlink_message_t;

/// These two execute the command, acknowledge it and log it.
void handle_command_long(GCS_MAVLINK& link, const mavlink_message_t& message);
void handle_command_int(GCS_MAVLINK& link, const mavlink_message_t& message);

void handle_set_mode(const GCS_MAVLINK& link, const mavlink_message_t& message);

/// Sends a kind at once or, when there is no room, as soon as there is.
void send_now_or_later(GCS_MAVLINK& link, qx_message kind);
