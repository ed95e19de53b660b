#pragma once

#include "logging/log_record.h"

/// The state of the offset learning at each of its samples.
inline constexpr NamedLogFormat COMPASS_LEARN_FORMAT{
    .name = "COFS", .labels = "TimeUS,OfsX,OfsY,OfsZ,Var,Yaw,WVar,N", .format = "QffffffI"};
