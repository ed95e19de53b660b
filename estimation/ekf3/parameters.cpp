/*
 * Ties the filter's stored parameters to the shared settings and carries older settings over to
 * the newer source parameters. The two tables map indexes and names to fields, and the constructor
 * loads the defaults from both. convert_parameters then looks up retired values by their old
 * index, translates them through the small arrays here and saves the result by name. It does
 * nothing once the sources are in storage, so later choices of the user are not overwritten.
 */
#include "estimation/dal/dal.h"
#include "estimation/ekf3/ekf3.h"

namespace {

using MagCal = ekf3::Parameters::MagCal;
using FlowUse = ekf3::Parameters::FlowUse;
using SourceXY = QX_NavEKF_Source::SourceXY;
using SourceZ = QX_NavEKF_Source::SourceZ;
using SourceHeading = QX_NavEKF_Source::SourceHeading;

/// The indexes of retired parameters that older storage may still hold.
constexpr uint8_t RETIRED_GPS_TYPE = 1;
// Neither this index nor the one above may be given to a new parameter, or convert_parameters
// would read the new value as an old setting.
constexpr uint8_t RETIRED_ALT_SOURCE = 9;

/// What GPS_TYPE 0, 1 and 2 stood for, beside a GNSS position. Higher values turned GNSS off.
constexpr struct {
    // The old GPS_TYPE is the index into this array, so the order of the rows is part of the
    // stored format.
    SourceXY velxy;
    SourceZ velz;
} GPS_TYPES[] = {{SourceXY::GPS, SourceZ::GPS}, {SourceXY::GPS, SourceZ::NONE}, {SourceXY::NONE, SourceZ::NONE}};
// Kept as a signed int so that a negative stored value compares as negative. Against the unsigned
// result of std::size it would turn into a huge number.
constexpr int GPS_TYPE_COUNT = std::size(GPS_TYPES);

/// What ALT_SOURCE 1 and up stood for; 0 was the barometer, which is still the default.
constexpr SourceZ ALT_SOURCES[] = {SourceZ::RANGEFINDER, SourceZ::GPS, SourceZ::BEACON, SourceZ::EXTNAV};

// Looks up a value by the key of the whole object and the old index within it. Empty means that
// storage holds no such value, which convert_parameters must tell apart from a stored 0, since 0
// is a valid GPS_TYPE.
std::optional<int8_t> retired_value(uint16_t key, uint8_t index)
{
    const QX_Param::ConversionInfo info{.old_key = key, .old_group_element = index, .type = VarType_Int8};
    QX_ParamInt8 value;
    return QX_Param::find_old_parameter(&info, &value) ? std::optional(value.get()) : std::nullopt;
}

template <typename Source>
void save_source(const char* name, Source source)
{
    // The number of the enumerator is what goes into storage, so renumbering a source enum would
    // change the meaning of settings already saved.
    QX_Param::set_and_save_by_name(name, int8_t(source));
}

} // namespace

// Indexes 1, 8, 9, 27, 29 and 59 are retired.
QX_PARAM_TABLE(NavEKF3) = {
    QX_PARAM(0, "ENABLE", _shared.params.enable, 1).enable_switch(),
    QX_PARAM(2, "VELNE_M_NSE", _shared.params.vel_ne_noise_ms, 0.5),
    QX_PARAM(3, "VELD_M_NSE", _shared.params.vel_d_noise_ms, 0.7),
    QX_PARAM(4, "VEL_I_GATE", _shared.params.vel_gate, 500),
    QX_PARAM(5, "POSNE_M_NSE", _shared.params.pos_ne_noise_m, 0.5),
    QX_PARAM(6, "POS_I_GATE", _shared.params.pos_gate, 500),
    QX_PARAM(7, "GLITCH_RAD", _shared.params.glitch_radius_m, 25),
    QX_PARAM(10, "ALT_M_NSE", _shared.params.baro_noise_m, 2),
    QX_PARAM(11, "HGT_I_GATE", _shared.params.height_gate, 500),
    QX_PARAM(12, "HGT_DELAY", _shared.params.height_delay_ms, 60),
    QX_PARAM(13, "MAG_M_NSE", _shared.params.mag_noise_gauss, 0.05),
    QX_PARAM(14, "MAG_CAL", _shared.params.mag_cal, MagCal::AFTER_FIRST_CLIMB),
    QX_PARAM(15, "MAG_I_GATE", _shared.params.mag_gate, 300),
    QX_PARAM(16, "EAS_M_NSE", _shared.params.airspeed_noise_ms, 1.4),
    QX_PARAM(17, "EAS_I_GATE", _shared.params.airspeed_gate, 400),
    QX_PARAM(18, "RNG_M_NSE", _shared.params.range_noise_m, 0.5),
    QX_PARAM(19, "RNG_I_GATE", _shared.params.range_gate, 500),
    QX_PARAM(20, "MAX_FLOW", _shared.params.max_flow_rads, 2.5),
    QX_PARAM(21, "FLOW_M_NSE", _shared.params.flow_noise_rads, 0.25),
    QX_PARAM(22, "FLOW_I_GATE", _shared.params.flow_gate, 300),
    QX_PARAM(23, "FLOW_DELAY", _shared.params.flow_delay_ms, 10),
    QX_PARAM(24, "GYRO_P_NSE", _shared.params.gyro_noise_rads, 0.015),
    QX_PARAM(25, "ACC_P_NSE", _shared.params.accel_noise_mss, 0.35),
    QX_PARAM(26, "GBIAS_P_NSE", _shared.params.gyro_bias_noise, 0.001),
    QX_PARAM(28, "ABIAS_P_NSE", _shared.params.accel_bias_noise, 0.003),
    QX_PARAM(30, "WIND_P_NSE", _shared.params.wind_noise_mss, 0.1),
    QX_PARAM(31, "WIND_PSCALE", _shared.params.wind_climb_scale, 1),
    QX_PARAM(32, "GPS_CHECK", _shared.params.gps_check, 31),
    QX_PARAM(33, "IMU_MASK", _shared.params.imu_mask, 3),
    QX_PARAM(34, "CHECK_SCALE", _shared.params.gps_check_scale_percent, 100),
    QX_PARAM(35, "NOAID_M_NSE", _shared.params.no_aid_noise_m, 10),
    QX_PARAM(36, "BETA_MASK", _shared.params.sideslip_mask, 0),
    QX_PARAM(37, "YAW_M_NSE", _shared.params.yaw_noise_rad, 0.5),
    QX_PARAM(38, "YAW_I_GATE", _shared.params.yaw_gate, 300),
    QX_PARAM(39, "TAU_OUTPUT", _shared.params.output_tau_cs, 25),
    QX_PARAM(40, "MAGE_P_NSE", _shared.params.earth_field_noise, 0.001),
    QX_PARAM(41, "MAGB_P_NSE", _shared.params.body_field_noise, 0.0001),
    QX_PARAM(42, "RNG_USE_HGT", _shared.params.range_use_percent, -1),
    QX_PARAM(43, "TERR_GRAD", _shared.params.terrain_gradient, 0.1),
    QX_PARAM(44, "BCN_M_NSE", _shared.params.beacon_noise_m, 1),
    QX_PARAM(45, "BCN_I_GTE", _shared.params.beacon_gate, 500),
    QX_PARAM(46, "BCN_DELAY", _shared.params.beacon_delay_ms, 50),
    QX_PARAM(47, "RNG_USE_SPD", _shared.params.range_use_speed_ms, 2),
    QX_PARAM(48, "ACC_BIAS_LIM", _shared.params.accel_bias_limit_mss, 1),
    QX_PARAM(49, "MAG_MASK", _shared.params.mag_mask, 0),
    QX_PARAM(50, "OGN_HGT_MASK", _shared.params.origin_height_mask, 0),
    QX_PARAM(51, "VIS_VERR_MIN", _shared.params.odometry_error_min_ms, 0.1),
    QX_PARAM(52, "VIS_VERR_MAX", _shared.params.odometry_error_max_ms, 0.9),
    QX_PARAM(53, "WENC_VERR", _shared.params.wheel_error_ms, 0.1),
    QX_PARAM(54, "FLOW_USE", _shared.params.flow_use, FlowUse::NAVIGATION),
    QX_PARAM(55, "HRT_FILT", _shared.params.climb_filter_hz, 2),
    QX_PARAM(56, "MAG_EF_LIM", _shared.params.earth_field_limit_mgauss, 50),
    QX_PARAM(57, "GSF_RUN_MASK", _shared.params.gsf_run_mask, 3),
    QX_PARAM(58, "GSF_USE_MASK", _shared.params.gsf_use_mask, 3),
    QX_PARAM(60, "GSF_RST_MAX", _shared.params.gsf_reset_max, 2),
    QX_PARAM(61, "ERR_THRESH", _shared.params.error_threshold, 0.2),
    QX_PARAM(62, "AFFINITY", _shared.params.affinity, 0),
    QX_PARAM_MORE(63, "", var_info2),
    QX_PARAM_END,
};

// The first table leads here through its entry 63, whose empty name adds no prefix. The indexes
// start again at 1 and are separate from those of the first table, so DRAG_BCOEF_X can have index
// 2 although VELNE_M_NSE has it there.
constinit const QX_Param::GroupInfo NavEKF3::var_info2[] = {
    QX_PARAM_GROUP(1, "SRC", _shared.sources),
    QX_PARAM(2, "DRAG_BCOEF_X", _shared.params.ballistic_coefficient[0], 0),
    QX_PARAM(3, "DRAG_BCOEF_Y", _shared.params.ballistic_coefficient[1], 0),
    QX_PARAM(4, "DRAG_M_NSE", _shared.params.drag_noise_mss, 0.5),
    QX_PARAM(5, "DRAG_MCOEF", _shared.params.momentum_drag, 0),
    QX_PARAM(6, "OGNM_TEST_SF", _shared.params.still_test_scale, 2),
    QX_PARAM(7, "GND_EFF_DZ", _shared.params.ground_effect_dead_zone_m, 4),
    QX_PARAM(8, "PRIMARY", _shared.params.primary, 0),
    QX_PARAM_END,
};

NavEKF3::NavEKF3() : FrontEnd(ekf::Generation::EKF3, _shared, _shared.params)
{
    QX_Param::setup_object_defaults(this, var_info);
    QX_Param::setup_object_defaults(this, var_info2);
}

// The steps are independent of one another: GNSS, height, yaw and flow are translated in turn, and
// a retired value that is absent or out of range leaves its source parameter as it is.
void NavEKF3::convert_parameters()
{
    uint16_t key = 0;
    // The sources are checked first, and the search fills in the key under which the retired
    // values lie. Without a key none of them can be found, so nothing is saved or marked.
    if (_shared.sources.configured_in_storage() || !QX_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }

    const std::optional<int8_t> gps_type = retired_value(key, RETIRED_GPS_TYPE);
    // Both bounds are checked because the value comes from storage and indexes an array. A 1 gives
    // GPS for position and horizontal velocity but no source for vertical velocity; a 3 goes to
    // the other branch.
    if (gps_type && *gps_type >= 0 && *gps_type < GPS_TYPE_COUNT) {
        save_source("EK3_SRC1_POSXY", SourceXY::GPS);
        save_source("EK3_SRC1_VELXY", GPS_TYPES[*gps_type].velxy);
        save_source("EK3_SRC1_VELZ", GPS_TYPES[*gps_type].velz);
    } else {
        // No GNSS source is saved on this path, so the mark is set explicitly for the check at the
        // top to find on the next start.
        _shared.sources.mark_configured_in_storage();
    }

    // An absent value becomes 0, the barometer, which fails the lower bound and keeps the default.
    // The array starts at the old value 1, hence the shift: a stored 2 picks element 1, GPS.
    const int alt_source = retired_value(key, RETIRED_ALT_SOURCE).value_or(0);
    if (alt_source >= 1 && alt_source <= int(std::size(ALT_SOURCES))) {
        save_source("EK3_SRC1_POSZ", ALT_SOURCES[alt_source - 1]);
    }

    // MAG_CAL is still a live parameter, so it is read from the current settings and not from
    // retired storage. Two of its values used to select a yaw source; only that source is saved
    // here, and MAG_CAL keeps its value.
    const auto mag_cal = _shared.params.mag_cal.as<MagCal>();
    if (mag_cal == MagCal::RETIRED_GPS_YAW) {
        save_source("EK3_SRC1_YAW", SourceHeading::GPS);
    } else if (mag_cal == MagCal::RETIRED_GPS_YAW_FALLBACK) {
        save_source("EK3_SRC1_YAW", SourceHeading::GPS_COMPASS_FALLBACK);
    }

    // Flow goes into the second source set, so the first keeps what was saved above. An absent
    // GPS_TYPE counts as 0 and passes. A stored value of 3 or more does not, because it had turned
    // GNSS off.
    if (QX::dal().opticalflow_enabled() && gps_type.value_or(0) < GPS_TYPE_COUNT) {
        save_source("EK3_SRC2_VELXY", SourceXY::OPTFLOW);
    }
}
