#pragma once

#include "control/pid/p.h"
#include "control/pid/pid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

/// The gains of a controller's blocks with their bounds, each a magnitude: refused beyond them from outside, and a
/// stored one, from before they were refused, used only as far as its bound. A gain far beyond any tuning makes its
/// loop bang-bang, every thruster slamming between its ends with the sticks at rest, and an integral or derivative
/// term well past a working tuning makes its loop swing; the owners choose bounds above any working tuning, so that
/// none that a vehicle uses is refused. A loop that the pilot's stick drives through a gain also has a least one: at 0
/// the stick asks for nothing.
class GainBounds {
public:
    /// The least magnitude of a gain that may be 0.
    static constexpr float NONE = 0;

    /// A value check is a plain function, so each bound is a constant that its check names.
    template <const float& LEAST, const float& MOST>
    static bool within(float gain)
    {
        return std::fabs(gain) >= LEAST && std::fabs(gain) <= MOST;
    }

    template <const float& LEAST_P, const float& P, const float& I, const float& D, const float& FF, const float& IMAX>
    void add(JQ_PID_Gains& pid)
    {
        add<LEAST_P, P>(pid.kP());
        add<NONE, I>(pid.kI());
        add<NONE, D>(pid.kD());
        add<NONE, FF>(pid.ff());
        add<NONE, IMAX>(pid.imax());
    }

    template <const float& LEAST, const float& MOST>
    void add(QX_ParamFloat& gain)
    {
        QX_Param::set_value_check(gain, within<LEAST, MOST>);
        if (_count < _gains.size()) {
            _gains[_count++] = {&gain, LEAST, MOST};
        }
    }

    struct Bounded {
        QX_ParamFloat* gain;
        float least;
        float most;
    };
    std::span<const Bounded> gains() const { return std::span(_gains).first(_count); }

    /// Holds every gain within its bound; `report` hears of each one that was not, with its value before.
    template <typename Report>
    void hold_within(Report&& report) const
    {
        for (const Bounded& bounded : gains()) {
            const float gain = *bounded.gain;
            if (std::fabs(gain) < bounded.least || std::fabs(gain) > bounded.most) {
                bounded.gain->set(std::copysign(std::clamp(std::fabs(gain), bounded.least, bounded.most), gain));
                report(*bounded.gain, gain);
            }
        }
    }

private:
    static constexpr size_t MOST_GAINS = 32;
    std::array<Bounded, MOST_GAINS> _gains{};
    uint8_t _count = 0;
};
