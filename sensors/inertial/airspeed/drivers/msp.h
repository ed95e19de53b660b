#pragma once

#include "sensors/inertial/airspeed/backend.h"

/// A pressure sensor whose readings arrive over MSP. Each is given once: without news there is no reading.
class QX_Airspeed_MSP final : public QX_Airspeed_Backend {
public:
    QX_Airspeed_MSP(QX_Airspeed::Settings& settings, uint8_t msp_instance)
        : QX_Airspeed_Backend(settings), _msp_instance(msp_instance)
    {
    }

    bool init() override { return true; }
    std::optional<float> get_differential_pressure() override { return take(_pressure_pa); }
    std::optional<float> get_temperature() override { return take(_temperature); }
    void handle_msp(const MSP::msp_airspeed_data_message_t& message) override;

private:
    void add(Average& average, float sample);
    std::optional<float> take(Average& average);

    const uint8_t _msp_instance;
    Average _pressure_pa; ///< Under the semaphore.
    Average _temperature; ///< Under the semaphore.
};
