#pragma once

#include "sensors/positioning/rangefinder/framing.h"
#include "sensors/positioning/rangefinder/serial_backend.h"

/// The uLanding radar. Its two firmware generations frame their readings differently; the stream shows which it is.
class QX_RangeFinder_uLanding : public QX_RangeFinder_Backend_Serial {
public:
    using QX_RangeFinder_Backend_Serial::QX_RangeFinder_Backend_Serial;

private:
    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    uint16_t rx_bufsize() const override { return 128; }
    uint16_t tx_bufsize() const override { return 128; }
    bool get_reading(uint16_t& distance_cm) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_RADAR; }

    void detect_version(uint8_t byte);
    void decode_frame(Mean& distances) const;

    FixedFrame<6> _frame;
    bool _version_known = false;
    uint8_t _header = 0; ///< until the version is known, a candidate or 0
    uint8_t _bytes_since_candidate = 0;
};
