#pragma once

#include "core/serial_manager/serial_manager.h"

#include <array>

/// Gives the estimated position to other equipment, as a GNSS receiver would: a GGA and an RMC sentence on every port
/// that is set to NMEA output. The AHRS owns and drives it. Main thread.
class QX_NMEA_Output {
public:
    /// The one object, made on the first call at which there is a port for it; otherwise null.
    static QX_NMEA_Output* probe();

    /// Sends at most ten times a second, and only once the time is known.
    void update();

private:
    QX_NMEA_Output();

    static inline QX_NMEA_Output* _singleton = nullptr;

    std::array<QX_HAL::UARTDriver*, QX_SerialManager::NUM_PORTS> _ports{}; ///< null beyond the last
    uint32_t _last_output_ms = 0;
};
