#pragma once

#include "core/nmea/nmea_parser.h"
#include "sensors/inertial/airspeed/backend.h"

namespace QX_HAL {
class UARTDriver;
}

/// A through-hull speed log, which sends the speed through the water (VHW) and the water's temperature (MTW).
class QX_Airspeed_NMEA final : public QX_Airspeed_Backend {
public:
    using QX_Airspeed_Backend::QX_Airspeed_Backend;

    bool init() override;
    bool needs_offset() const override { return false; }
    bool has_airspeed() const override { return true; }
    bool get_airspeed(float& speed_ms) override;
    std::optional<float> get_temperature() override;

private:
    bool take_sentence();

    QX_HAL::UARTDriver* _port = nullptr;
    NmeaParser _parser;
    Average _speed_ms;
    Average _temperature; ///< Under the semaphore.
    uint64_t _last_sentence_ms = 0;
};
