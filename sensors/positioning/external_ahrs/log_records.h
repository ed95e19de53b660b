/*
 * Describes the fifteen-column log record of a unit's solution; labels, units, multipliers and
 * types must agree column by column.
 */
#pragma once

#include "logging/log_record.h"

inline constexpr NamedLogFormat EXTERNAL_SOLUTION_FORMAT{"EAH1",
                                                         "TimeUS,Roll,Pitch,Yaw,VN,VE,VD,Lat,Lon,Alt,UXY,UV,UR,UP,UY",
                                                         "sdddnnnDUmmnddd", "F000000GG000000", "QffffffLLffffff"};
