#pragma once

#include "sensors/positioning/rangefinder/framing.h"
#include "sensors/positioning/rangefinder/serial_backend.h"

/// The LeddarVu8, a Modbus slave with eight beams, of which the shortest counts.
class QX_RangeFinder_LeddarVu8 : public QX_RangeFinder_Backend_Serial {
public:
    using QX_RangeFinder_Backend_Serial::QX_RangeFinder_Backend_Serial;

private:
    static constexpr uint8_t SEGMENTS = 8;
    static constexpr uint8_t HEADER_SIZE = 3;
    static constexpr uint8_t DATA_SIZE = SEGMENTS * sizeof(uint16_t);

    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    bool get_reading(uint16_t& distance_cm) override;
    uint16_t read_timeout_ms() const override { return 500; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

    uint8_t slave_address() const;
    void request_distances();

    /// Of the response just completed; 0 when no beam has an echo.
    uint16_t shortest_distance_cm() const;

    FixedFrame<HEADER_SIZE + DATA_SIZE + sizeof(uint16_t)> _response;
    uint32_t _last_request_ms = 0;
};
