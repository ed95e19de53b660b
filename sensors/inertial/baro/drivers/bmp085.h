#pragma once

#include "core/filter/average_filter.h"
#include "sensors/inertial/baro/bus_backend.h"
#include "sensors/inertial/baro/wrapping.h"

/// The BMP085 and BMP180 barometers, which convert only on command.
class QX_Baro_BMP085 final : public QX_Baro_BusBackend {
public:
    using QX_Baro_BusBackend::QX_Baro_BusBackend;

    static QX_Baro_Backend* probe(QX_Baro& frontend, DevicePtr device);

    /// Publishes the running average even when nothing new has come, so silence shows only as a lack of change.
    void update() override;

private:
    struct Calibration {
        Wrapping32 AC1, AC2, AC3, AC4, AC5, AC6, B1, B2, MB, MC, MD;

        /// Both give nothing where they would divide by zero.
        std::optional<Wrapping32> b5(Wrapping32 UT) const;
        std::optional<int32_t> pressure_pa(Wrapping32 UP, Wrapping32 B5) const;
    };

    std::optional<Sampling> _init() override;
    bool read_calibration();
    bool start_conversion();
    void _timer() override;
    void read_temperature();
    void read_pressure();

    Calibration _calibration;

    // Bus thread.
    uint8_t _state = 0; ///< 0 while a temperature is being converted, then the number of the pressure
    std::optional<uint32_t> _conversion_start_ms;
    std::optional<Wrapping32> _b5;

    AverageIntegralFilter<int32_t, int64_t, 10> _pressure_filter;
    std::optional<float> _latest_temperature; ///< set with the first pressure
};
