/*
 * Decodes a stream that needs no request, so the frame parser is the only state kept between
 * polls.
 */
#pragma once

#include "sensors/positioning/rangefinder/framing.h"
#include "sensors/positioning/rangefinder/serial_backend.h"

/// The Lanbao infrared sensor, which streams six-byte frames of millimetres.
class QX_RangeFinder_Lanbao : public QX_RangeFinder_Backend_Serial {
public:
    using QX_RangeFinder_Backend_Serial::QX_RangeFinder_Backend_Serial;

private:
    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    bool get_reading(uint16_t& distance_cm) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

    // Two header bytes, two of distance and two of checksum.
    FixedFrame<6> _frame;
};
