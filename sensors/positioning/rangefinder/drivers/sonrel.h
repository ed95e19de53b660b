#pragma once

#include "sensors/positioning/rangefinder/drivers/sonrel_protocol.h"
#include "sensors/positioning/rangefinder/serial_backend.h"

/// The echo sounder. It streams its range once asked to, and is asked again whenever it falls silent.
class QX_RangeFinder_Sonrel : public QX_RangeFinder_Backend_Serial {
public:
    using QX_RangeFinder_Backend_Serial::QX_RangeFinder_Backend_Serial;

    void update() override;

private:
    bool get_reading(uint16_t& distance_cm) override;
    uint16_t read_timeout_ms() const override { return 1000; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

    void request_stream();
    void send(SonrelProtocol::MessageId id, uint16_t value);

    SonrelProtocol _protocol;
    uint32_t _last_request_ms = 0;
};
