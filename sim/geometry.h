#pragma once

#include <cmath>
#include <numbers>

/// The simulation does its own geometry, so that a wrong sign in core/math cannot cancel against itself.
namespace sim {

constexpr double RADIANS_PER_DEGREE = std::numbers::pi / 180.0;

/// North, east, down in the earth frame; forward, right, down in the body frame.
struct Vector {
    double x = 0;
    double y = 0;
    double z = 0;

    constexpr Vector operator+(const Vector& v) const { return {x + v.x, y + v.y, z + v.z}; }
    constexpr Vector operator-(const Vector& v) const { return {x - v.x, y - v.y, z - v.z}; }
    constexpr Vector operator*(double factor) const { return {x * factor, y * factor, z * factor}; }
    constexpr Vector& operator+=(const Vector& v) { return *this = *this + v; }
    double length() const { return std::sqrt(x * x + y * y + z * z); }
};

constexpr Vector cross(const Vector& a, const Vector& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

constexpr Vector divide_each(const Vector& a, const Vector& b)
{
    return {a.x / b.x, a.y / b.y, a.z / b.z};
}

/// How the body frame lies in the earth frame, as a unit quaternion.
class Attitude {
public:
    static Attitude from_euler_deg(double roll_deg, double pitch_deg, double yaw_deg)
    {
        Attitude attitude;
        attitude.turn({0, 0, yaw_deg * RADIANS_PER_DEGREE});
        attitude.turn({0, pitch_deg * RADIANS_PER_DEGREE, 0});
        attitude.turn({roll_deg * RADIANS_PER_DEGREE, 0, 0});
        return attitude;
    }

    /// Turns by a rotation vector given in the body frame.
    void turn(const Vector& rotation_rad)
    {
        const double angle = rotation_rad.length();
        if (angle == 0) {
            return;
        }
        const double w = std::cos(angle / 2);
        const Vector v = rotation_rad * (std::sin(angle / 2) / angle);
        const double new_w = _w * w - _v.x * v.x - _v.y * v.y - _v.z * v.z;
        _v = v * _w + _v * w + cross(_v, v);
        _w = new_w;
    }

    Vector to_earth(const Vector& body) const { return rotate(body, _w); }
    Vector to_body(const Vector& earth) const { return rotate(earth, -_w); }

    double roll_deg() const
    {
        const Vector down = to_body({0, 0, 1});
        return std::atan2(down.y, down.z) / RADIANS_PER_DEGREE;
    }

    double pitch_deg() const
    {
        const Vector nose = to_earth({1, 0, 0});
        return std::atan2(-nose.z, std::hypot(nose.x, nose.y)) / RADIANS_PER_DEGREE;
    }

    /// From -180 to 180, positive toward east.
    double yaw_deg() const
    {
        const Vector nose = to_earth({1, 0, 0});
        return std::atan2(nose.y, nose.x) / RADIANS_PER_DEGREE;
    }

private:
    Vector rotate(const Vector& v, double w) const { return v + cross(_v, cross(_v, v) + v * w) * 2; }

    double _w = 1;
    Vector _v;
};

} // namespace sim
