#pragma once

// Positions that come from outside. Main thread.

class GCS_MAVLINK;
struct mavlink_message_t;

/// Hands a vision or motion-capture message to visual odometry, with the sender's time stamp turned into local time.
void handle_external_navigation(const GCS_MAVLINK& link, const mavlink_message_t& message);

/// SET_GPS_GLOBAL_ORIGIN. An origin, once set, stays.
void set_ekf_origin(GCS_MAVLINK& link, const mavlink_message_t& message);
