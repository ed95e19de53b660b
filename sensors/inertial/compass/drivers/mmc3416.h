#pragma once

#include "sensors/inertial/compass/bus_backend.h"

/// The MMC3416. Its offset is found from a SET and a RESET reading, and before each it must recharge a capacitor.
class QX_Compass_MMC3416 final : public QX_Compass_BusBackend {
public:
    QX_Compass_MMC3416();

private:
    bool set_up() override;
    void announce() const override;
    uint16_t extra_startup_ms() const override { return 250; }
    void timer() override;

    enum class State : uint8_t { RECHARGE, SET, READ_SET, RESET, READ_RESET, READ };

    State step();
    State recharge(State next);
    State magnetise(uint8_t direction, State next);
    State collect();
    State deliver(const Vector3f& field, bool measure_again);

    State _state = State::RECHARGE;
    Vector3f _set_reading{}; ///< Milligauss, like the offset.
    std::optional<Vector3f> _offset;
    uint16_t _single_readings = 0;
    uint32_t _recharge_start_ms = 0;
    uint32_t _last_sample_ms = 0;
};
