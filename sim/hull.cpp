/*
 * Moves the hull by one time step at a time. Pulses become lagged thruster forces, which join
 * drag, buoyancy and the push of surface and bottom in the body frame; velocity and position are
 * then integrated in the earth frame, and turning rates in the body frame. Thrust, velocity and
 * attitude carry over between steps, so the result depends on the steps before.
 */
#include "sim/hull.h"

#include <algorithm>

namespace sim {
namespace {

constexpr double MASS_KG = 11.0;
constexpr double WEIGHT_N = MASS_KG * GRAVITY_MSS;

// Both include the water that moves with the hull.
constexpr Vector INERTIAL_MASS_KG{MASS_KG + 5.0, MASS_KG + 9.0, MASS_KG + 12.0};
constexpr Vector INERTIA_KGM2{0.30, 0.35, 0.40};

// Down is positive, so this lies above the body's origin and buoyancy rights a tilted hull: at 90
// degrees of roll with about 1.6 Nm.
constexpr Vector CENTRE_OF_BUOYANCY_M{0, 0, -0.015};

// The absolute value keeps the quadratic part opposed to the motion in both directions. Forward at
// 1 m/s, the hull meets 8 + 40 = 48 N.
struct Drag {
    Vector linear;
    Vector quadratic;

    Vector against(const Vector& speed) const
    {
        return {-speed.x * (linear.x + quadratic.x * std::abs(speed.x)),
                -speed.y * (linear.y + quadratic.y * std::abs(speed.y)),
                -speed.z * (linear.z + quadratic.z * std::abs(speed.z))};
    }
};
constexpr Drag TRANSLATION_DRAG{.linear = {8, 12, 14}, .quadratic = {40, 60, 70}};
constexpr Drag ROTATION_DRAG{.linear = {0.7, 0.7, 0.7}, .quadratic = {1.0, 1.0, 1.5}};

// The hull loses all its buoyancy over the first 0.1 m that it rises out of the water.
constexpr double SURFACE_STIFFNESS_N_PER_M = WEIGHT_N / 0.1;
constexpr double SURFACE_DAMPING_NS_PER_M = 200;
constexpr double BOTTOM_STIFFNESS_N_PER_M = 4000;
constexpr double BOTTOM_DAMPING_NS_PER_M = 400;
constexpr double BOTTOM_FRICTION_NS_PER_M = 100;

constexpr double FULL_THRUST_N = 35.0;
constexpr double THRUSTER_LAG_S = 0.04;
constexpr double NEUTRAL_US = 1500;
constexpr double FULL_SCALE_US = 400;
constexpr double DEAD_BAND_US = 10;
constexpr double VALID_RANGE_US = 700; // a speed controller stops on pulses further from neutral than this

constexpr double DIAGONAL = std::numbers::sqrt2 / 2;
constexpr Vector AFT_TO_STARBOARD{-DIAGONAL, DIAGONAL, 0};
constexpr Vector AFT_TO_PORT{-DIAGONAL, -DIAGONAL, 0};
constexpr Vector AHEAD_TO_STARBOARD{DIAGONAL, DIAGONAL, 0};
constexpr Vector AHEAD_TO_PORT{DIAGONAL, -DIAGONAL, 0};
constexpr Vector DOWN{0, 0, 1};

// Equal thrust on these four cancels in force and in yaw. Each has a yaw arm of (0.15 + 0.11) *
// 0.707 = 0.184 m, positive for the starboard bow and port quarter, negative for the other two.
constexpr Hull::Thruster STARBOARD_BOW{{0.15, 0.11, 0}, AFT_TO_STARBOARD};
constexpr Hull::Thruster PORT_BOW{{0.15, -0.11, 0}, AFT_TO_PORT};
constexpr Hull::Thruster STARBOARD_QUARTER{{-0.15, 0.11, 0}, AHEAD_TO_STARBOARD};
constexpr Hull::Thruster PORT_QUARTER{{-0.15, -0.11, 0}, AHEAD_TO_PORT};

// The hull keeps a span over this table, not a copy. The order is the index used for pulses and
// reversed wires.
constexpr Hull::Thruster VECTORED_THRUSTERS[] = {
    STARBOARD_BOW, PORT_BOW, STARBOARD_QUARTER, PORT_QUARTER, {{0, 0.12, 0}, DOWN}, {{0, -0.12, 0}, DOWN},
};

constexpr Hull::Thruster VECTORED_6DOF_THRUSTERS[] = {
    STARBOARD_BOW,
    PORT_BOW,
    STARBOARD_QUARTER,
    PORT_QUARTER,
    {{0.12, 0.20, 0}, DOWN},
    {{0.12, -0.20, 0}, DOWN},
    {{-0.12, 0.20, 0}, DOWN},
    {{-0.12, -0.20, 0}, DOWN},
};

// A pulse of 1705 us gives (205 - 10) / 390 = 0.5, so 17.5 N; 1295 us gives -17.5 N. Inside the
// dead band the clamp yields zero, and a pulse of 0, meaning none, is out of range and also stops
// the thruster.
double demanded_thrust_n(double pulse_us)
{
    const double offset_us = std::abs(pulse_us - NEUTRAL_US);
    if (offset_us > VALID_RANGE_US) {
        return 0;
    }
    const double fraction = std::clamp((offset_us - DEAD_BAND_US) / (FULL_SCALE_US - DEAD_BAND_US), 0.0, 1.0);
    return std::copysign(fraction * FULL_THRUST_N, pulse_us - NEUTRAL_US);
}

} // namespace

Hull::Hull(Layout layout) : _thrusters(VECTORED_THRUSTERS)
{
    if (layout == Layout::VECTORED_6DOF) {
        _thrusters = VECTORED_6DOF_THRUSTERS;
    }
    // Starts about 1.9 mm out of the water, where the lost buoyancy equals the surplus of 2 N, so
    // the hull neither sinks nor bobs.
    _position_m.z = -_buoyancy_n / SURFACE_STIFFNESS_N_PER_M;
}

void Hull::step(const Pulses& pulses_us, double dt_s)
{
    // Thrusters spin up even while the hull is held, so their thrust is already there on release.
    const Load thrust = spin_thrusters(pulses_us, dt_s);
    if (!_held) {
        const Load water = water_load();
        const Vector force_n = thrust.force_n + water.force_n + _attitude.to_body(surface_and_bottom_force_n());
        // The moving water makes the mass differ by axis, so the division must come before the
        // turn into the earth frame.
        _acceleration_mss = _attitude.to_earth(divide_each(force_n, INERTIAL_MASS_KG));
        _velocity_ms += _acceleration_mss * dt_s;
        _position_m += _velocity_ms * dt_s;
        _rate_rads += divide_each(thrust.torque_nm + water.torque_nm, INERTIA_KGM2) * dt_s;
    }
    // Runs for a held hull too, which is what lets turn_by_hand() work.
    _attitude.turn(_rate_rads * dt_s);
}

Hull::Load Hull::spin_thrusters(const Pulses& pulses_us, double dt_s)
{
    constexpr double NEGLIGIBLE_N = 1e-9; // left to decay, the thrust would end in slow subnormal arithmetic
    Load load;
    for (size_t i = 0; i < _thrusters.size(); i++) {
        const double demand_n = demanded_thrust_n(pulses_us[i]) * (_reversed[i] ? -1 : 1);
        const double error_n = demand_n - _thrust_n[i];
        // The factor stays below 1 for any positive step, so thrust cannot overshoot: a step of
        // 0.01 s closes 0.01 / 0.05 = 20% of the gap.
        _thrust_n[i] += std::abs(error_n) < NEGLIGIBLE_N ? error_n : error_n * dt_s / (dt_s + THRUSTER_LAG_S);

        const Vector force_n = _thrusters[i].direction * _thrust_n[i];
        load.force_n += force_n;
        load.torque_nm += cross(_thrusters[i].position_m, force_n);
    }
    return load;
}

// Buoyancy here is already net of weight, so gravity is not added again. The righting torque needs
// the full weight. Drag follows the speed relative to the current, so a hull at rest is carried
// along.
Hull::Load Hull::water_load() const
{
    const Vector up = _attitude.to_body({0, 0, -1});
    const Vector through_water_ms = _attitude.to_body(_velocity_ms - _current_ms);
    return {.force_n = up * _buoyancy_n + TRANSLATION_DRAG.against(through_water_ms),
            .torque_nm = cross(CENTRE_OF_BUOYANCY_M, up * WEIGHT_N) + ROTATION_DRAG.against(_rate_rads)};
}

Vector Hull::surface_and_bottom_force_n() const
{
    if (depth_m() < 0) {
        // The cap is the whole lift, so a hull clear of the water is left with just its weight,
        // apart from drag and damping.
        const double lost_buoyancy_n = std::min(-depth_m() * SURFACE_STIFFNESS_N_PER_M, WEIGHT_N + _buoyancy_n);
        return {0, 0, lost_buoyancy_n - _velocity_ms.z * SURFACE_DAMPING_NS_PER_M};
    }
    if (depth_m() > BOTTOM_DEPTH_M) {
        const double support_n =
            (depth_m() - BOTTOM_DEPTH_M) * BOTTOM_STIFFNESS_N_PER_M + _velocity_ms.z * BOTTOM_DAMPING_NS_PER_M;
        // Without the floor at zero, damping would let the bottom pull back a hull that leaves it
        // quickly.
        return {-_velocity_ms.x * BOTTOM_FRICTION_NS_PER_M, -_velocity_ms.y * BOTTOM_FRICTION_NS_PER_M,
                -std::max(support_n, 0.0)};
    }
    return {};
}

void Hull::set_held(bool held)
{
    _held = held;
    if (held) {
        // step() leaves these alone while held. Old values would resume on release, and a stale
        // acceleration would show in specific_force_mss().
        _velocity_ms = _acceleration_mss = _rate_rads = {};
    }
}

void Hull::turn_by_hand(const Vector& rate_rads)
{
    // Must come first, since holding clears the rate.
    set_held(true);
    _rate_rads = rate_rads;
}

void Hull::orient(double roll_deg, double pitch_deg, double yaw_deg)
{
    _attitude = Attitude::from_euler_deg(roll_deg, pitch_deg, yaw_deg);
}

} // namespace sim
