#include "accessories/adsb/log_records.h"
#include "accessories/camera/log_records.h"
#include "control/avoidance/log_records.h"
#include "core/scheduler/log_records.h"
#include "estimation/ahrs/log_records.h"
#include "estimation/dal/log_records.h"
#include "estimation/ekf2/log_records.h"
#include "estimation/ekf3/log_records.h"
#include "gcs/log_records.h"
#include "logging/log_records.h"
#include "sensors/inertial/airspeed/log_records.h"
#include "sensors/inertial/baro/log_records.h"
#include "sensors/inertial/imu/log_records.h"
#include "sensors/positioning/battery/log_records.h"
#include "sensors/positioning/gnss/log_records.h"
#include "sensors/positioning/rangefinder/log_records.h"
#include "sensors/positioning/visual_odometry/log_records.h"
#include "vehicle/arming/log_records.h"
#include "vehicle/dovra.h"
#include "vehicle/log_records.h"

#include <algorithm>

namespace {

template <typename... Lists>
constexpr auto join(const Lists&... lists)
{
    std::array<LogStructure, (sizeof(Lists) + ...) / sizeof(LogStructure)> rows{};
    auto end = rows.begin();
    ((end = std::ranges::copy(lists, end).out), ...);
    return rows;
}

/// Every record with a fixed id, in the order in which a log describes them.
constexpr auto log_structure = join(std::to_array({
                                        log_structure_of<FormatRecord>(),
                                        log_structure_of<UnitRecord>(),
                                        log_structure_of<FormatUnitsRecord>(),
                                        log_structure_of<MultiplierRecord>(),
                                        log_structure_of<ParameterRecord>(),
                                        log_structure_of<GpsRecord>(),
                                        log_structure_of<GpsAccuracyRecord>(),
                                        log_structure_of<UbloxHardwareRecord>(),
                                        log_structure_of<UbloxSignalRecord>(),
                                        log_structure_of<GpsRawRecord>(),
                                        log_structure_of<GpsRawHeaderRecord>(),
                                        log_structure_of<GpsRawMeasurementRecord>(),
                                        log_structure_of<MessageRecord>(),
                                        log_structure_of<RcInputRecord>(),
                                        log_structure_of<RcInputExtraRecord>(),
                                        log_structure_of<RcOutputRecord>(),
                                        reserved_log_structure(LOG_RSSI_MSG, "RSSI"),
                                        log_structure_of<BaroRecord>(),
                                        reserved_log_structure(LOG_PL_MSG, "PL"),
                                        reserved_log_structure(LOG_POWR_MSG, "POWR"),
                                        log_structure_of<MissionCommandRecord>(),
                                        log_structure_of<MavlinkCommandRecord>(),
                                        reserved_log_structure(LOG_RAD_MSG, "RAD"),
                                        log_structure_of<CameraRecord>(),
                                        log_structure_of<CameraRecord>(LOG_TRIG_MSG, "TRIG"),
                                        log_structure_of<AirspeedRecord>(),
                                        log_structure_of<BatteryRecord>(),
                                        log_structure_of<BatteryCellsRecord>(),
                                        log_structure_of<CompassRecord>(),
                                        log_structure_of<ModeRecord>(),
                                        log_structure_of<RangeFinderRecord>(),
                                        log_structure_of<StreamStatsRecord>(),
                                        reserved_log_structure(LOG_BCN_MSG, "BCN"),
                                        reserved_log_structure(LOG_PRX_MSG, "PRX"),
                                        reserved_log_structure(LOG_PRXR_MSG, "PRXR"),
                                        log_structure_of<PerformanceRecord>(),
                                        reserved_log_structure(LOG_SRTL_MSG, "SRTL"),
                                        reserved_log_structure(LOG_OABR_MSG, "OABR"),
                                        reserved_log_structure(LOG_OADJ_MSG, "OADJ"),
                                        log_structure_of<AvoidanceRecord>(),
                                        reserved_log_structure(LOG_SIM_MSG, "SIM"),
                                        reserved_log_structure(LOG_TERR_MSG, "TERR"),
                                        reserved_log_structure(LOG_ESC_MSG, "ESC"),
                                        reserved_log_structure(LOG_CSRV_MSG, "CSRV"),
                                        log_structure_of<PidRecord>(),
                                        log_structure_of<PidRecord>(LOG_PIDP_MSG, "PIDP"),
                                        log_structure_of<PidRecord>(LOG_PIDY_MSG, "PIDY"),
                                        log_structure_of<PidRecord>(LOG_PIDA_MSG, "PIDA"),
                                        log_structure_of<PidRecord>(LOG_PIDS_MSG, "PIDS"),
                                        log_structure_of<PidRecord>(LOG_PIDN_MSG, "PIDN"),
                                        log_structure_of<PidRecord>(LOG_PIDE_MSG, "PIDE"),
                                        reserved_log_structure(LOG_DSTL_MSG, "DSTL"),
                                        log_structure_of<RawAccelRecord>(),
                                        log_structure_of<RawGyroRecord>(),
                                        log_structure_of<ImuRecord>(),
                                        log_structure_of<VibrationRecord>(),
                                        log_structure_of<ImuBatchHeaderRecord>(),
                                        log_structure_of<ImuBatchDataRecord>(),
                                    }),
                                    REPLAY_STRUCTURES, ekf2::LOG_STRUCTURES, ekf3::LOG_STRUCTURES,
                                    std::to_array({
                                        log_structure_of<YawEstimateRecord>(LOG_NKY0_MSG, "NKY0"),
                                        log_structure_of<YawInnovationRecord>(LOG_NKY1_MSG, "NKY1"),
                                        log_structure_of<SecondaryEstimateRecord>(),
                                        reserved_log_structure(LOG_AOA_MSG, "AOA"),
                                        log_structure_of<AttitudeRecord>(),
                                        log_structure_of<OriginRecord>(),
                                        log_structure_of<PositionRecord>(),
                                        log_structure_of<RateRecord>(),
                                        log_structure_of<WriteStatsRecord>(),
                                        reserved_log_structure(LOG_RPM_MSG, "RPM"),
                                        log_structure_of<RallyRecord>(),
                                        log_structure_of<LinkStatsRecord>(),
                                        log_structure_of<VisionDeltaRecord>(),
                                        log_structure_of<VisionPositionRecord>(),
                                        log_structure_of<VisionVelocityRecord>(),
                                        reserved_log_structure(LOG_OF_MSG, "OF"),
                                        reserved_log_structure(LOG_WENC_MSG, "WENC"),
                                        log_structure_of<AdsbRecord>(),
                                        log_structure_of<EventRecord>(),
                                        log_structure_of<ArmRecord>(),
                                        log_structure_of<ErrorRecord>(),
                                        reserved_log_structure(LOG_WINC_MSG, "WINC"),
                                        log_structure_of<PositionAxisRecord>(),
                                        log_structure_of<PositionAxisRecord>(LOG_PSCE_MSG, "PSCE"),
                                        log_structure_of<PositionAxisRecord>(LOG_PSCD_MSG, "PSCD"),
                                        log_structure_of<SbpHealthRecord>(),
                                        log_structure_of<SbpRawHeadRecord>(),
                                        log_structure_of<SbpRawMoreRecord>(),
                                        log_structure_of<SbpEventRecord>(),
                                        log_structure_of<ControlTuningRecord>(),
                                        log_structure_of<MotorBatteryRecord>(),
                                        log_structure_of<DataRecord<int16_t>>(),
                                        log_structure_of<DataRecord<uint16_t>>(),
                                        log_structure_of<DataRecord<int32_t>>(),
                                        log_structure_of<DataRecord<uint32_t>>(),
                                        log_structure_of<DataRecord<float>>(),
                                        log_structure_of<GuidedTargetRecord>(),
                                    }));

} // namespace

void Dovra::log_init()
{
    _logger.Init(log_structure.data(), log_structure.size());
}
