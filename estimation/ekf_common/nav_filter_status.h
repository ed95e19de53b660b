#pragma once

#include <bit>
#include <cstdint>

/// Which parts of an estimator's solution can be trusted. The flags are in bit order, which logs and the ground station
/// rely on.
struct nav_filter_status {
    uint32_t attitude : 1 = 0;
    uint32_t velocity_horiz : 1 = 0;
    uint32_t velocity_vert : 1 = 0;
    uint32_t pos_horiz_rel : 1 = 0; ///< relative to where aiding began
    uint32_t pos_horiz_abs : 1 = 0;
    uint32_t pos_vert_abs : 1 = 0;
    uint32_t pos_vert_agl : 1 = 0;   ///< height above the terrain
    uint32_t const_pos_mode : 1 = 0; ///< nothing measures horizontal motion, so the position is held
    uint32_t pred_pos_horiz_rel : 1 = 0;
    uint32_t pred_pos_horiz_abs : 1 = 0;
    uint32_t takeoff_seen : 1 = 0;
    uint32_t takeoff_expected : 1 = 0;
    uint32_t touchdown_expected : 1 = 0;
    uint32_t gps_position_in_use : 1 = 0;
    uint32_t gps_glitch : 1 = 0;
    uint32_t gps_quality_ok : 1 = 0;
    uint32_t initialised : 1 = 0;
    uint32_t unused : 15 = 0;

    uint32_t value() const { return std::bit_cast<uint32_t>(*this); }
};
