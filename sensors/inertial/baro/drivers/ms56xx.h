#pragma once

#include "sensors/inertial/baro/bus_backend.h"
#include "sensors/inertial/baro/raw_average.h"

/// A family of pressure sensors with one command set. The MS5837 is made for water, and is the usual depth sensor.
class QX_Baro_MS56XX final : public QX_Baro_BusBackend {
public:
    enum class MS56XX_TYPE : uint8_t { MS5611 = 0, MS5607 = 1, MS5637 = 2, MS5837 = 3 };

    static QX_Baro_Backend* probe(QX_Baro& frontend, DevicePtr device, MS56XX_TYPE variant);

    QX_Baro_MS56XX(QX_Baro& frontend, DevicePtr device, MS56XX_TYPE variant)
        : QX_Baro_BusBackend(frontend, std::move(device)), _variant(variant)
    {
    }

    void update() override;

private:
    using Prom = std::array<uint16_t, 8>;

    std::optional<Sampling> _init() override;
    bool read_prom_words(std::span<uint16_t> words);
    bool _read_prom_5611(Prom& prom);
    bool _read_prom_5637(Prom& prom);

    void _timer() override;
    void add_reading(uint32_t raw);

    const MS56XX_TYPE _variant;
    Prom _prom{};

    /// Bus thread. 0 while a temperature is being converted, 1 to 4 for the pressures that follow it.
    uint8_t _state = 0;
    bool _discard_next = false;

    RawAverage<128> _pressures;
    RawAverage<32> _temperatures;

    /// Main thread. The last mean of the raw temperature, which comes less often than the pressure.
    std::optional<float> _d2;
};
