#pragma once

#include "sensors/positioning/rangefinder/framing.h"
#include "sensors/positioning/rangefinder/serial_backend.h"

/// Maxsonar LV sonars, which send lines such as "R0100", in inches, unasked.
class QX_RangeFinder_MaxsonarSerialLV : public QX_RangeFinder_Backend_Serial {
public:
    using QX_RangeFinder_Backend_Serial::QX_RangeFinder_Backend_Serial;

private:
    bool get_reading(uint16_t& distance_cm) override;
    uint16_t read_timeout_ms() const override { return 500; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

    LineBuffer _line;
};
