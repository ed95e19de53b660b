/*
 * Lays out the two generator log messages, whose labels, units, multipliers and types correspond
 * by position.
 */
#pragma once

#include "logging/log_record.h"

inline constexpr NamedLogFormat IE_2400_FORMAT{"IE24", "TimeUS,FUEL,SPMPWR,POUT,ERR", "s%WW-", "F2---", "Qfiii"};

inline constexpr NamedLogFormat RICHENPOWER_FORMAT{"GEN", "TimeUS,runTime,maintTime,errors,rpm,ovolt,ocurr,mode",
                                                   "s-------", "F-------", "QIIHHffB"};
