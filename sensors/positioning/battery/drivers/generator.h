#pragma once

#include "sensors/positioning/battery/backend.h"
#include "sensors/positioning/generator/generator.h"

/// The generator belongs to the main thread, so these two take what they need of it in `read` and answer from that.

/// The generator's electrical output.
class QX_BattMonitor_Generator_Elec final : public QX_BattMonitor_Backend {
public:
    using QX_BattMonitor_Backend::QX_BattMonitor_Backend;

    void read() override;
    bool has_current() const override { return _capabilities.has_current; }
    bool has_consumed_energy() const override { return _capabilities.has_consumed_energy; }
    BattFailsafeLevel update_failsafes() override;

private:
    QX_Generator::Capabilities _capabilities;
    BattFailsafeLevel _generator_level = BattFailsafeLevel::NONE;
};

/// The generator's tank. What is consumed is in percent.
class QX_BattMonitor_Generator_FuelLevel final : public QX_BattMonitor_Backend {
public:
    using QX_BattMonitor_Backend::QX_BattMonitor_Backend;

    void init() override;
    void read() override;
    bool has_current() const override { return _has_fuel_level; }
    bool has_consumed_energy() const override { return _has_fuel_level; }

private:
    bool _has_fuel_level = false;
};
