#pragma once

// Missions for the simulated hull, laid out in metres from where it starts.

#include "mavlink/enums/mav_cmd.h"
#include "mavlink/enums/mav_frame.h"
#include "mavlink/messages/mission_item_int.h"

#include <cmath>

namespace test {

using Item = mavlink_mission_item_int_t;

/// Round latitude 50 and longitude 0, in units of 1e-7 degrees.
inline int32_t latitude(double north_m)
{
    return 500'000'000 + std::lround(north_m / 0.011132);
}

inline int32_t longitude(double east_m)
{
    return std::lround(east_m / 0.0071555);
}

inline Item item(uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0, float p4 = 0)
{
    return {.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT,
            .command = command,
            .param1 = p1,
            .param2 = p2,
            .param3 = p3,
            .param4 = p4};
}

inline Item at(double north_m, double east_m, float depth_m, Item item)
{
    item.x = latitude(north_m);
    item.y = longitude(east_m);
    item.z = -depth_m;
    return item;
}

inline const Item HOME = item(MAV_CMD_NAV_WAYPOINT);

} // namespace test
