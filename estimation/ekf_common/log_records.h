#pragma once

#include "logging/log_record.h"

/// The yaw estimator's result and its five hypotheses. Also the layout of NKY0.
struct [[gnu::packed]] YawEstimateRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKY0_MSG,
                                            60,
                                            "XKY0",
                                            "QBffffffffffff",
                                            "TimeUS,C,YC,YCS,Y0,Y1,Y2,Y3,Y4,W0,W1,W2,W3,W4",
                                            "s#rrrrrrr-----",
                                            "F-000000000000"};
    uint64_t time_us;
    uint8_t core;
    float yaw_rad, yaw_deviation_rad;
    float model_yaw_rad[5], model_weight[5];
};

/// The velocity innovations of the yaw estimator's hypotheses. Also the layout of NKY1.
struct [[gnu::packed]] YawInnovationRecord {
    static constexpr LogStructure STRUCTURE{LOG_XKY1_MSG,
                                            52,
                                            "XKY1",
                                            "QBffffffffff",
                                            "TimeUS,C,IVN0,IVN1,IVN2,IVN3,IVN4,IVE0,IVE1,IVE2,IVE3,IVE4",
                                            "s#nnnnnnnnnn",
                                            "F-0000000000"};
    uint64_t time_us;
    uint8_t core;
    float north_ms[5], east_ms[5];
};
