#pragma once

#include "estimation/ahrs/ahrs_dcm.h"

namespace test {

/// An AHRS whose vehicle is wherever the test puts it. Home and the origin are the same place.
class ScriptedPosition final : public QX_AHRS_DCM {
public:
    static constexpr Location HOME{-335'000'000, 1'515'000'000, 0, Location::AltFrame::ABSOLUTE};

    /// The place that many metres from home.
    static Location at(double north_m, double east_m, double up_m = 0)
    {
        Location location = HOME;
        location.offset(north_m, east_m);
        location.set_alt_cm(int32_t(up_m * 100), Location::AltFrame::ABOVE_HOME);
        return location;
    }

    ScriptedPosition()
    {
        _home_location = HOME;
        _home_set = true;
    }

    Vector3f position_neu_m;
    bool has_position = true;

    bool get_position(Location& location) const override
    {
        location = at(position_neu_m.x, position_neu_m.y, position_neu_m.z);
        return has_position;
    }
    bool get_origin(Location& origin) const override
    {
        origin = HOME;
        return has_position;
    }
    bool get_relative_position_NE_home(Vector2f& position_m) const override
    {
        position_m = position_neu_m.xy();
        return has_position;
    }
    bool get_relative_position_NE_origin(Vector2f& position_m) const override
    {
        return get_relative_position_NE_home(position_m);
    }
    void get_relative_position_D_home(float& down_m) const override { down_m = -position_neu_m.z; }
};

} // namespace test
