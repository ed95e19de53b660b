#pragma once

#include "sensors/inertial/compass/bus_backend.h"

/// The MMC5983. Its bridges have an offset that drifts with temperature, so every few seconds it is magnetised one
/// way (SET) and then the other (RESET): the field changes sign between the two readings, and the offset does not.
class QX_Compass_MMC5XX3 final : public QX_Compass_BusBackend {
public:
    QX_Compass_MMC5XX3();

private:
    bool set_up() override;
    void announce() const override;
    void timer() override;

    enum class State : uint8_t { SET, MEASURE_SET, READ_SET, MEASURE_RESET, READ_RESET, READ };

    State step();
    State command(uint8_t bits, State next);
    State collect();
    State take_pair(const Vector3f& reset_reading);
    State take_single(const Vector3f& reading);

    State _state = State::SET;
    Vector3f _set_reading{}; ///< Milligauss, like the offset.
    std::optional<Vector3f> _offset;
    uint16_t _single_readings = 0;
};
