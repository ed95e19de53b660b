/*
 * Lays out the scheduler's performance log record, with the description that goes with it.
 */
#pragma once

#include "logging/log_record.h"

struct [[gnu::packed]] PerformanceRecord {
    /* The format letters, the labels and the two strings after them have one entry for each field
       below, in the same order, so they must change together. */
    static constexpr LogStructure STRUCTURE{LOG_PM_MSG,
                                            51,
                                            "PM",
                                            "QHHIIHHIIIIII",
                                            "TimeUS,NLon,NLoop,MaxT,Mem,Load,ErrL,IntE,ErrC,SPIC,I2CC,I2CI,Ex",
                                            "s---b%------s",
                                            "F---0A------F"};
    uint64_t time_us;
    uint16_t long_loops, loops;
    uint32_t max_time_us, free_memory;
    uint16_t load_permille, internal_error_line;
    uint32_t internal_errors, internal_error_count;
    uint32_t spi_count, i2c_count, i2c_isr_count;
    uint32_t extra_loop_us;
};
