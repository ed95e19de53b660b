#pragma once

#include "sensors/positioning/rangefinder/serial_backend.h"

/// The GY-US42v2 sonar, which streams seven-byte frames. One frame is taken in each poll.
class QX_RangeFinder_GYUS42v2 : public QX_RangeFinder_Backend_Serial {
public:
    using QX_RangeFinder_Backend_Serial::QX_RangeFinder_Backend_Serial;

private:
    uint32_t initial_baudrate(uint8_t) const override { return 9600; }
    bool get_reading(uint16_t& distance_cm) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

    /// Drops the bytes before the first header byte at or after `first_candidate`.
    void skip_to_header(size_t first_candidate);

    std::array<uint8_t, 7> _buffer{};
    size_t _fill = 0;
};
