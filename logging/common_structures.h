#pragma once

#include "logging/log_records.h"

/// The rows of the records that the logger itself writes. The vehicle's table must hold them all, in any order.
inline constexpr LogStructure LOGGER_STRUCTURES[] = {
    log_structure_of<FormatRecord>(),
    log_structure_of<UnitRecord>(),
    log_structure_of<FormatUnitsRecord>(),
    log_structure_of<MultiplierRecord>(),
    log_structure_of<ParameterRecord>(),
    log_structure_of<MessageRecord>(),
    log_structure_of<RcInputRecord>(),
    log_structure_of<RcInputExtraRecord>(),
    log_structure_of<RcOutputRecord>(),
    log_structure_of<MissionCommandRecord>(),
    log_structure_of<MavlinkCommandRecord>(),
    log_structure_of<CompassRecord>(),
    log_structure_of<ModeRecord>(),
    log_structure_of<StreamStatsRecord>(),
    log_structure_of<PidRecord>(),
    log_structure_of<PidRecord>(LOG_PIDP_MSG, "PIDP"),
    log_structure_of<PidRecord>(LOG_PIDY_MSG, "PIDY"),
    log_structure_of<PidRecord>(LOG_PIDA_MSG, "PIDA"),
    log_structure_of<PidRecord>(LOG_PIDS_MSG, "PIDS"),
    log_structure_of<PidRecord>(LOG_PIDN_MSG, "PIDN"),
    log_structure_of<PidRecord>(LOG_PIDE_MSG, "PIDE"),
    log_structure_of<WriteStatsRecord>(),
    log_structure_of<RallyRecord>(),
    log_structure_of<EventRecord>(),
    log_structure_of<ErrorRecord>(),
    log_structure_of<PositionAxisRecord>(),
    PSCE_STRUCTURE,
    PSCD_STRUCTURE,
};
