#pragma once

#include "core/location/location.h"
#include "gcs/qx_message.h"

class GCS_MAVLINK;

/// Composes one channel's telemetry from the sensors and estimators, and keeps what the channel must remember between
/// messages. Main thread.
class Telemetry {
public:
    explicit Telemetry(GCS_MAVLINK& link) : _link(link) {}

    /// False when the kind found no room and is to stay due. One with nothing to report counts as sent.
    bool try_send(qx_message kind);

    void set_mission_item_reached(uint16_t index) { _mission_item_reached = index; }

    /// Takes what the AHRS knows of the position, which without a fix is the depth at most; the rest stays as it was.
    void refresh_location();
    const Location& location() const { return _location; }

private:
    void send_single(qx_message kind);
    void send_vfr_hud();
    void send_sensor_offsets();
    void send_battery_status();
    void send_proximity();

    GCS_MAVLINK& _link;
    Location _location;
    uint16_t _mission_item_reached = UINT16_MAX;
    uint8_t _sensor_offsets_calls = 0;
    uint8_t _next_battery = 0;
    uint8_t _proximity_sectors_seen = 0; ///< a bit for each sector that has ever had a distance
};
