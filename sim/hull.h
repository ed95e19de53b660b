#pragma once

#include "sim/geometry.h"

#include <array>
#include <cstdint>
#include <span>

namespace sim {

constexpr double GRAVITY_MSS = 9.80665;
constexpr double BOTTOM_DEPTH_M = 30.0;

/// Where the thrusters sit. The values are those of the vehicle's FRAME_CONFIG.
enum class Layout : uint8_t { VECTORED = 1, VECTORED_6DOF = 2 };

/// One damped rigid body in water, between the surface and a flat bottom. It starts afloat, level and heading north.
class Hull {
public:
    static constexpr size_t MAX_THRUSTERS = 8;

    /// The pulse width at each thruster's speed controller; 0 for none.
    using Pulses = std::array<double, MAX_THRUSTERS>;

    explicit Hull(Layout layout = Layout::VECTORED);

    void step(const Pulses& pulses_us, double dt_s);

    /// From the starting point on the surface, in the earth frame.
    const Vector& position_m() const { return _position_m; }
    const Vector& velocity_ms() const { return _velocity_ms; }
    double north_m() const { return _position_m.x; }
    double east_m() const { return _position_m.y; }
    double depth_m() const { return _position_m.z; }

    const Attitude& attitude() const { return _attitude; }
    double roll_deg() const { return _attitude.roll_deg(); }
    double pitch_deg() const { return _attitude.pitch_deg(); }
    double yaw_deg() const { return _attitude.yaw_deg(); }

    /// What a perfect gyroscope and accelerometer would read, in the body frame.
    const Vector& rate_rads() const { return _rate_rads; }
    Vector specific_force_mss() const { return _attitude.to_body(_acceleration_mss - Vector{0, 0, GRAVITY_MSS}); }

    /// Buoyancy less weight when submerged, upward.
    void set_buoyancy(double newtons) { _buoyancy_n = newtons; }
    void set_current_north(double speed_ms) { _current_ms.x = speed_ms; }
    void set_current_east(double speed_ms) { _current_ms.y = speed_ms; }

    /// Swaps the wires of a thruster (counted from 0), so that it pushes the wrong way.
    void set_reversed(size_t thruster, bool reversed) { _reversed.at(thruster) = reversed; }

    /// Clamps the hull, as on a bench, or lets it go.
    void set_held(bool held);

    /// Holds the hull and turns it at a steady rate about its own axes, as one does to calibrate a compass.
    void turn_by_hand(const Vector& rate_rads);

    /// These move the hull at once, unfelt by the inertial sensor: they are for setting a scene.
    void place(const Vector& position_m) { _position_m = position_m; }
    void orient(double roll_deg, double pitch_deg, double yaw_deg);

    struct Thruster {
        Vector position_m;
        Vector direction; ///< of the force on the hull, for a pulse above neutral
    };

private:
    struct Load {
        Vector force_n;
        Vector torque_nm;
    };

    Load spin_thrusters(const Pulses& pulses_us, double dt_s);
    Load water_load() const;
    Vector surface_and_bottom_force_n() const;

    std::span<const Thruster> _thrusters;
    std::array<double, MAX_THRUSTERS> _thrust_n{};
    std::array<bool, MAX_THRUSTERS> _reversed{};

    Vector _position_m;
    Vector _velocity_ms;
    Vector _acceleration_mss;
    Attitude _attitude;
    Vector _rate_rads;

    double _buoyancy_n = 2.0;
    Vector _current_ms;
    bool _held = false;
};

} // namespace sim
