#pragma once

#include "sensors/positioning/gnss/drivers/erb.h"
#include "sensors/positioning/gnss/drivers/mtk.h"
#include "sensors/positioning/gnss/drivers/nmea.h"
#include "sensors/positioning/gnss/drivers/sbp.h"
#include "sensors/positioning/gnss/drivers/sirf.h"
#include "sensors/positioning/gnss/drivers/ublox.h"

/// Listens to one port in every protocol that its receiver's type allows, until one of them yields a good frame.
class GPS_Probes {
public:
    /// A new driver when `byte`, received at `baud`, has shown which one the receiver needs; otherwise null.
    QX_GPS_Backend* offer(uint8_t byte, uint32_t baud, QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port);

private:
    UBLOX_detect_state _ublox;
    MTK_detect_state _mtk;
    MTK19_detect_state _mtk19;
    SBP_detect_state _sbp;
    SBP2_detect_state _sbp2;
    SIRF_detect_state _sirf;
    ERB_detect_state _erb;
    NMEA_detect_state _nmea;
};
