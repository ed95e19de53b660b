#pragma once

#include "accessories/telemetry/frsky/packet.h"
#include "mavlink/enums/mav_severity.h"

#include <atomic>

class QX_Frsky_Backend;

/// Telemetry to the pilot's radio through a FrSky receiver, in the one protocol that a serial port is set to.
class QX_Frsky_Telem {
public:
    QX_Frsky_Telem() = default;
    ~QX_Frsky_Telem();
    QX_Frsky_Telem(const QX_Frsky_Telem&) = delete;
    QX_Frsky_Telem& operator=(const QX_Frsky_Telem&) = delete;

    /// Null until an `init` has succeeded, so that no thread can see a front end that is about to be deleted.
    static QX_Frsky_Telem* get_singleton() { return _singleton; }

    /// Creates the front end unless there is one. Null when its `init` fails.
    static QX_Frsky_Telem* start(bool external_mode);

    /// Starts the backend; false when there is none to start. In `external_mode` the passthrough protocol needs no
    /// port, as another link collects its packets with `get_telem_data`.
    bool init(bool external_mode);

    /// Any thread.
    void queue_message(MAV_SEVERITY severity, const char* text);

    /// Collects up to `max` passthrough packets; false when there are none. Starts the front end for the purpose, but
    /// only while disarmed.
    static bool get_telem_data(sport_packet_t* packets, uint8_t& count, uint8_t max);

private:
    static inline std::atomic<QX_Frsky_Telem*> _singleton{nullptr};

    std::atomic<QX_Frsky_Backend*> _backend{nullptr}; ///< never deleted once started: its thread does not end
};

namespace QX {

inline QX_Frsky_Telem* frsky_telem()
{
    return QX_Frsky_Telem::get_singleton();
}

} // namespace QX
