#pragma once

#include "sensors/inertial/baro/bus_backend.h"
#include "sensors/inertial/baro/raw_average.h"

/// The Keller LD series of depth sensors, each of which tells its own pressure range.
class QX_Baro_KellerLD final : public QX_Baro_BusBackend {
public:
    using QX_Baro_BusBackend::QX_Baro_BusBackend;

    static QX_Baro_Backend* probe(QX_Baro& frontend, DevicePtr device);

    void update() override;

private:
    std::optional<Sampling> _init() override;
    bool read_calibration();
    std::optional<uint16_t> read_memory(uint8_t command);
    std::optional<float> read_range_limit(uint8_t high_command, uint8_t low_command);
    void _timer() override;

    float _mode_offset_bar = 0;
    float _minimum_bar = 0;
    float _maximum_bar = 0;

    RawAverage<128> _pressures;
    RawAverage<128> _temperatures;
};
