#pragma once

#include "core/nmea/nmea_parser.h"
#include "sensors/positioning/rangefinder/serial_backend.h"

#include <optional>

/// Depth sounders that speak NMEA 0183: DBT or DPT for the depth, MTW for the water's temperature.
class QX_RangeFinder_NMEA : public QX_RangeFinder_Backend_Serial {
public:
    using QX_RangeFinder_Backend_Serial::QX_RangeFinder_Backend_Serial;

    bool get_temp(float& temperature_degc) const override;

private:
    bool get_reading(uint16_t& distance_cm) override;
    uint16_t read_timeout_ms() const override { return 3000; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

    void handle_sentence(Mean& depths_m);

    NmeaParser _parser;
    float _temperature_degc = 0;
    std::optional<uint32_t> _temperature_time_ms;
};
