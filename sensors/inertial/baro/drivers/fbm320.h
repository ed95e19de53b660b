#pragma once

#include "sensors/inertial/baro/bus_backend.h"
#include "sensors/inertial/baro/wrapping.h"

/// The FBM320 barometer, which converts only on command.
class QX_Baro_FBM320 final : public QX_Baro_BusBackend {
public:
    using QX_Baro_BusBackend::QX_Baro_BusBackend;

    static QX_Baro_Backend* probe(QX_Baro& frontend, DevicePtr device);

private:
    struct Calibration {
        Wrapping32 C0, C1, C2, C3, C4, C5, C6, C7, C8, C9, C10, C11, C12;

        /// How far the chip is below 25 degrees, in hundredths of a degree with 15 bits of fraction.
        Wrapping32 coolness(Wrapping32 UT) const;
        Wrapping32 pressure_pa(Wrapping32 UP, Wrapping32 coolness) const;
    };

    std::optional<Sampling> _init() override;
    bool read_calibration();
    void start_conversion();
    void _timer() override;
    void take_result(Wrapping32 raw);

    Calibration _calibration;
    uint8_t _state = 0; ///< 0 while a temperature is being converted, then the number of the pressure
    bool _converting = false;
    Wrapping32 _coolness;
};
