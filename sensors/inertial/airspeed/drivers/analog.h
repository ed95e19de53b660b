#pragma once

#include "platform/hal/analog_in.h"
#include "sensors/inertial/airspeed/backend.h"

/// A pressure sensor whose output is a fraction of its supply.
class QX_Airspeed_Analog final : public QX_Airspeed_Backend {
public:
    using QX_Airspeed_Backend::QX_Airspeed_Backend;

    bool init() override;
    std::optional<float> get_differential_pressure() override;
    std::optional<float> get_temperature() override { return std::nullopt; }

private:
    QX_HAL::AnalogSource* _source = nullptr;
};
