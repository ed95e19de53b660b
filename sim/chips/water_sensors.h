#pragma once

#include "sim/chips/chip.h"
#include "sim/noise.h"
#include "sim/world.h"

#include <array>
#include <optional>

namespace sim {

/// The command set that both sensors in the water share: eight words of PROM, and conversions of 24 bits that can each
/// be read once.
class PromSensor : public Chip {
public:
    using Prom = std::array<uint16_t, 8>;

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override;

protected:
    PromSensor(const World& world, Noise noise, const Prom& prom) : _world(world), _noise(noise), _prom(prom) {}

    virtual uint32_t convert(uint8_t command) = 0;

    const World& _world;
    Noise _noise;

private:
    Prom _prom{};
    uint8_t _command = 0;
    uint32_t _result = 0;
};

/// The depth sensor, in its 30 bar form.
class MS5837 : public PromSensor {
public:
    MS5837(const World& world, Noise noise);

    /// A frozen sensor goes on answering, always with the same counts.
    void set_frozen(bool frozen) { _frozen = frozen; }
    /// A sensor whose pressure conversions all give these counts, right or not; its temperature still lives.
    void set_pressure_count(std::optional<uint32_t> count) { _forced_pressure_count = count; }

private:
    uint32_t convert(uint8_t command) override;

    double _bias_pa = 0;
    uint32_t _pressure_count = 0;
    uint32_t _temperature_count = 0;
    bool _frozen = false;
    std::optional<uint32_t> _forced_pressure_count;
};

/// The water-temperature sensor.
class TSYS01 : public PromSensor {
public:
    TSYS01(const World& world, Noise noise);

    /// A sensor whose conversions all give these counts, right or not.
    void set_count(std::optional<uint32_t> count) { _forced_count = count; }

private:
    uint32_t convert(uint8_t command) override;

    std::optional<uint32_t> _forced_count;
};

} // namespace sim
