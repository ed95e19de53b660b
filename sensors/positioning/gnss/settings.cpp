#include "sensors/positioning/gnss/settings.h"

#include "sensors/positioning/gnss/gnss.h"

QX_PARAM_TABLE(MovingBase) = {
    QX_PARAM(1, "TYPE", type, Type::OTHER_RECEIVER).enable_switch(),
    QX_PARAM(2, "OFS", offset_m, 0),
    QX_PARAM_END,
};

QX_PARAM_TABLE(QX_GPS) = {
    QX_PARAM(0, "_TYPE", _settings.receivers[0].type, GPS_TYPE_AUTO),
    QX_PARAM(1, "_TYPE2", _settings.receivers[1].type, GPS_TYPE_NONE),
    QX_PARAM(2, "_NAVFILTER", _settings.nav_filter, 8),
    QX_PARAM(3, "_AUTO_SWITCH", _settings.auto_switch, GPS_Settings::AutoSwitch::USE_BEST),
    QX_PARAM(4, "_MIN_DGPS", _settings.min_dgps, 100),
    QX_PARAM(5, "_SBAS_MODE", _settings.sbas_mode, GPS_Settings::SbasMode::KEEP),
    QX_PARAM(6, "_MIN_ELEV", _settings.min_elevation_deg, GPS_Settings::KEEP_MIN_ELEVATION),
    QX_PARAM(7, "_INJECT_TO", _settings.inject_to, GPS_Settings::INJECT_TO_ALL),
    QX_PARAM(8, "_SBP_LOGMASK", _settings.sbp_log_mask, int16_t(0xFF00)),
    QX_PARAM(9, "_RAW_DATA", _settings.raw_data, 0),
    QX_PARAM(10, "_GNSS_MODE", _settings.receivers[0].gnss_mode, 0),
    QX_PARAM(11, "_SAVE_CFG", _settings.save_config, GPS_Settings::SaveConfig::WHEN_CHANGED),
    QX_PARAM(12, "_GNSS_MODE2", _settings.receivers[1].gnss_mode, 0),
    QX_PARAM(13, "_AUTO_CONFIG", _settings.auto_config, 1),
    QX_PARAM(14, "_RATE_MS", _settings.receivers[0].rate_ms, 200),
    QX_PARAM(15, "_RATE_MS2", _settings.receivers[1].rate_ms, 200),
    QX_PARAM(16, "_POS1", _settings.receivers[0].antenna_offset_m, 0),
    QX_PARAM(17, "_POS2", _settings.receivers[1].antenna_offset_m, 0),
    QX_PARAM(18, "_DELAY_MS", _settings.receivers[0].delay_ms, 0),
    QX_PARAM(19, "_DELAY_MS2", _settings.receivers[1].delay_ms, 0),
    QX_PARAM(20, "_BLEND_MASK", _settings.blend_mask, 5),
    QX_PARAM(21, "_BLEND_TC", _settings.blend_time_constant_s, 10),
    QX_PARAM(22, "_DRV_OPTIONS", _settings.driver_options, 0),
    QX_PARAM(23, "_COM_PORT", _settings.receivers[0].com_port, 1),
    QX_PARAM(24, "_COM_PORT2", _settings.receivers[1].com_port, 1),
    QX_PARAM_GROUP(25, "_MB1_", _settings.receivers[0].moving_base),
    QX_PARAM_GROUP(26, "_MB2_", _settings.receivers[1].moving_base),
    QX_PARAM(27, "_PRIMARY", _settings.primary, 0),
    QX_PARAM_END,
};
