#pragma once

#include "logging/log_record.h"

struct [[gnu::packed]] RangeFinderRecord {
    static constexpr LogStructure STRUCTURE{LOG_RFND_MSG, 16,     "RFND", "QBCBB", "TimeUS,Instance,Dist,Stat,Orient",
                                            "s#m--",      "F-B--"};
    uint64_t time_us;
    uint8_t instance;
    uint16_t distance_cm;
    uint8_t status;
    uint8_t orientation;
};
