#pragma once

// The single-purpose messages and commands of the fence, the rally points, and the servos and relays. Main thread.

#include "mavlink/enums/mav_result.h"

class GCS_MAVLINK;
struct mavlink_command_long_t;
struct mavlink_message_t;

MAV_RESULT handle_command_do_fence_enable(const mavlink_command_long_t& command);
/// FENCE_POINT and FENCE_FETCH_POINT.
void handle_fence_message(const GCS_MAVLINK& link, const mavlink_message_t& message);
/// Sends nothing while the fence is off.
void send_fence_status(const GCS_MAVLINK& link);

/// RALLY_POINT and RALLY_FETCH_POINT.
void handle_common_rally_message(const GCS_MAVLINK& link, const mavlink_message_t& message);

/// DO_SET_RELAY, DO_REPEAT_RELAY, DO_SET_SERVO and DO_REPEAT_SERVO.
MAV_RESULT handle_servorelay_message(const mavlink_command_long_t& command);
