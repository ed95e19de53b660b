#pragma once

#include <cstddef>

#include "core/param/param.h"
#include "platform/hal/own_ptr.h"
#include "sensors/positioning/battery/failsafe_level.h"

class GCS_MAVLINK;
class QX_Generator_Backend;

/// One on-board fuel cell or engine-driven generator on a serial port. Battery monitor types 17 and 18 present it as a
/// battery. Main thread.
class QX_Generator {
public:
    QX_HAS_PARAMS(QX_Generator);

    /// GEN_TYPE.
    enum class Type : int8_t { NONE = 0, IE_650_800 = 1, IE_2400 = 2, RICHENPOWER = 3 };

    struct Readings {
        float voltage = 0;
        float current_amps = 0;
        float fuel_remaining = 0; ///< 0..1.
        float consumed_mah = 0;
        uint16_t rpm = 0;
    };

    /// Which of the readings the device provides.
    struct Capabilities {
        bool has_current = false;
        bool has_consumed_energy = false;
        bool has_fuel_remaining = false;
    };

    QX_Generator();
    ~QX_Generator();

    static QX_Generator* get_singleton() { return _singleton; }

    /// Creates the driver. A changed GEN_TYPE takes effect after a restart.
    void init();

    /// Reads the device and drives its run state. 10 Hz.
    void update();

    const Readings& readings() const { return _readings; }
    const Capabilities& capabilities() const { return _capabilities; }
    bool healthy() const { return _healthy; }

    /// The pilot's wishes. False when the device cannot be commanded.
    bool stop();
    bool idle();
    bool run();

    /// False, with the reason in `failure`, when the vehicle should not be armed.
    bool pre_arm_check(char* failure, size_t size) const;

    /// The level that the device's own error code calls for.
    BattFailsafeLevel update_failsafes() const;

    /// Sends GENERATOR_STATUS, for a device that has one to give.
    void send_generator_status(const GCS_MAVLINK& link) const;

private:
    friend class QX_Generator_Backend;

    static inline QX_Generator* _singleton = nullptr;

    QX_ParamInt8 _type;
    QX_HAL::OwnPtr<QX_Generator_Backend> _backend;
    Readings _readings;
    Capabilities _capabilities;
    bool _healthy = false;
};

namespace QX {

/// Null in a program that has no generator front end.
inline QX_Generator* generator()
{
    return QX_Generator::get_singleton();
}

} // namespace QX
