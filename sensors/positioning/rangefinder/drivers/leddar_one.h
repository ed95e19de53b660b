#pragma once

#include "sensors/positioning/rangefinder/serial_backend.h"

/// The LeddarOne, a Modbus slave. Each poll takes the exchange one step further, so that none has to wait.
class QX_RangeFinder_LeddarOne : public QX_RangeFinder_Backend_Serial {
public:
    using QX_RangeFinder_Backend_Serial::QX_RangeFinder_Backend_Serial;

private:
    enum class Exchange : uint8_t { FLUSH, REQUEST, AWAIT, RECEIVE };

    bool get_reading(uint16_t& distance_cm) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

    void enter(Exchange step);
    void await_response();
    bool receive_response(uint16_t& distance_cm);
    bool decode_response(uint16_t& distance_cm) const;
    void give_up_when_late();

    Exchange _exchange = Exchange::FLUSH;
    uint32_t _step_start_ms = 0;
    std::array<uint8_t, 25> _response{};
    size_t _fill = 0;
};
