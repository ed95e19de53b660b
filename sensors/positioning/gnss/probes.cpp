#include "sensors/positioning/gnss/probes.h"

namespace {

using enum QX_GPS::GPS_Type;
using enum GPS_Settings::DriverOption;

/// A u-blox receiver is taken only at the rate that the start-up blob moves it to, which has room for its messages.
bool suits_ublox(QX_GPS::GPS_Type type, uint32_t baud, const GPS_Settings& settings)
{
    switch (type) {
    case GPS_TYPE_AUTO:
    case GPS_TYPE_UBLOX:
        if (settings.auto_config == 0) {
            return baud >= 38400;
        }
        return baud == 230400 || (baud >= 115200 && settings.has(UBLOX_115200));
    case GPS_TYPE_UBLOX_MB_BASE:
    case GPS_TYPE_UBLOX_MB_ROVER:
        return baud == (settings.has(UBLOX_DIRECT_LINK) ? 230400 : 460800);
    default:
        return false;
    }
}

QX_GPS::GPS_Role role_of(QX_GPS::GPS_Type type)
{
    if (type == GPS_TYPE_UBLOX_MB_BASE) {
        return QX_GPS::GPS_ROLE_MB_BASE;
    }
    return type == GPS_TYPE_UBLOX_MB_ROVER ? QX_GPS::GPS_ROLE_MB_ROVER : QX_GPS::GPS_ROLE_NORMAL;
}

} // namespace

QX_GPS_Backend* GPS_Probes::offer(uint8_t byte, uint32_t baud, QX_GPS& gps, QX_GPS::GPS_State& state,
                                  QX_HAL::UARTDriver* port)
{
    const QX_GPS::GPS_Type type = gps.get_type(state.instance);
    const auto allows = [type](QX_GPS::GPS_Type own) { return type == own || type == GPS_TYPE_AUTO; };

    // Should one byte end a frame in two protocols, u-blox gives way.
    const bool is_ublox = suits_ublox(type, baud, gps.settings()) && QX_GPS_UBLOX::_detect(_ublox, byte);

    if (allows(GPS_TYPE_MTK19) && QX_GPS_MTK19::_detect(_mtk19, byte)) {
        return new QX_GPS_MTK19(gps, state, port);
    }
    if (allows(GPS_TYPE_MTK) && QX_GPS_MTK::_detect(_mtk, byte)) {
        return new QX_GPS_MTK(gps, state, port);
    }
    if (allows(GPS_TYPE_SBP) && QX_GPS_SBP2::_detect(_sbp2, byte)) {
        return new QX_GPS_SBP2(gps, state, port);
    }
    if (allows(GPS_TYPE_SBP) && QX_GPS_SBP::_detect(_sbp, byte)) {
        return new QX_GPS_SBP(gps, state, port);
    }
    if (allows(GPS_TYPE_SIRF) && QX_GPS_SIRF::_detect(_sirf, byte)) {
        return new QX_GPS_SIRF(gps, state, port);
    }
    if (allows(GPS_TYPE_ERB) && QX_GPS_ERB::_detect(_erb, byte)) {
        return new QX_GPS_ERB(gps, state, port);
    }

    // Most receivers start out in NMEA, so looking for it automatically would hide their better protocols.
    const bool allows_nmea = type == GPS_TYPE_NMEA || type == GPS_TYPE_NMEA_JCMD || type == GPS_TYPE_NMEA_PHD;
    if (allows_nmea && QX_GPS_NMEA::_detect(_nmea, byte)) {
        return new QX_GPS_NMEA(gps, state, port);
    }
    return is_ublox ? new QX_GPS_UBLOX(gps, state, port, role_of(type)) : nullptr;
}
