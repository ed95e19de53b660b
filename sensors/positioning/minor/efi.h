#pragma once

#include "sensors/positioning/minor/optional_component.h"

#include <cstdint>

enum mavlink_channel_t : uint8_t;

/// A fuel-injected engine's controller. There is no driver, and the vehicle does not build it.
class QX_EFI : public OptionalComponent<QX_EFI> {
public:
    /// What a driver keeps up to date.
    struct EngineState {
        uint32_t last_update_ms = 0;
        uint8_t ecu_index = 0;
        float speed_rpm = 0;
        float fuel_consumed_cm3 = 0;
        float fuel_flow_cm3_per_min = 0;
        float load_pct = 0;
        float throttle_position_pct = 0;
        float spark_dwell_time_ms = 0;
        float barometric_pressure_kpa = 0;
        float intake_manifold_pressure_kpa = 0;
        float intake_manifold_temperature_k = 0;
        float cylinder_head_temperature_k = 0;
        float ignition_timing_deg = 0;
        float injection_time_ms = 0;
    };

    /// `engine` is null without a driver.
    explicit QX_EFI(const EngineState* engine) : _engine(engine) {}

    /// Sends EFI_STATUS, if there is an engine.
    void send_mavlink_status(mavlink_channel_t chan) const;

private:
    const EngineState* _engine = nullptr;
};

namespace QX {
inline QX_EFI* EFI()
{
    return QX_EFI::get_singleton();
}
} // namespace QX
