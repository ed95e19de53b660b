#pragma once

// The records of NavEKF2. All but one have the layout of a record of NavEKF3.

#include "estimation/ekf_common/log_records.h"

namespace ekf2 {

/// The sensors' errors and the surroundings.
struct [[gnu::packed]] EnvironmentRecord {
    static constexpr LogStructure STRUCTURE{LOG_NKF2_MSG,
                                            36,
                                            "NKF2",
                                            "QBbccccchhhhhhB",
                                            "TimeUS,C,AZbias,GSX,GSY,GSZ,VWN,VWE,MN,ME,MD,MX,MY,MZ,MI",
                                            "s#o%%%nnGGGGGG-",
                                            "F-BBBBBBCCCCCC-"};
    uint64_t time_us;
    uint8_t core;
    int8_t accel_z_bias_cmss;
    ekf::LoggedAxes<int16_t> gyro_scale_error; ///< hundredths of a percent
    int16_t wind_north_cms, wind_east_cms;
    ekf::LoggedAxes<int16_t> earth_field_mgauss, body_field_mgauss;
    uint8_t compass;
};

/// The rows for the vehicle's table, but for those of the yaw estimator.
inline constexpr LogStructure LOG_STRUCTURES[] = {
    log_structure_of<ekf::BeaconRecord>(LOG_NKF0_MSG, "NKF0"),
    log_structure_of<ekf::SolutionRecord>(LOG_NKF1_MSG, "NKF1"),
    log_structure_of<EnvironmentRecord>(),
    log_structure_of<ekf::InnovationRecord>(LOG_NKF3_MSG, "NKF3"),
    log_structure_of<ekf::HealthRecord>(LOG_NKF4_MSG, "NKF4"),
    log_structure_of<ekf::TerrainRecord>(LOG_NKF5_MSG, "NKF5"),
    log_structure_of<ekf::QuaternionRecord>(LOG_NKQ_MSG, "NKQ"),
    log_structure_of<ekf::TimingRecord>(LOG_NKT_MSG, "NKT"),
};

} // namespace ekf2
