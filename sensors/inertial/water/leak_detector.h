#pragma once

#include "core/param/param.h"
#include "platform/hal/own_ptr.h"

#include <array>
#include <optional>

class QX_LeakDetector_Backend;

/// Reports water in the hull, from up to three probes. Main thread.
class QX_LeakDetector {
public:
    QX_HAS_PARAMS(QX_LeakDetector);

    /// One probe's settings.
    struct Probe {
        QX_ParamInt8 pin;
        QX_ParamInt8 dry_level;
    };

    QX_LeakDetector();
    ~QX_LeakDetector();

    /// Takes on the probes whose pin is the board's leak input.
    void init();

    /// Polls the probes and returns `get_status()`. 3 Hz.
    bool update();

    /// True from a detection until HOLD_MS after the last one, so that a splash is not missed.
    bool get_status() const { return _leaking; }

    /// Records a detection made elsewhere, which shows at the next `update`.
    void set_detect();

private:
    static constexpr uint8_t MAX_PROBES = 3;
    static constexpr uint32_t HOLD_MS = 3000;

    std::array<Probe, MAX_PROBES> _probes;
    std::array<QX_HAL::OwnPtr<QX_LeakDetector_Backend>, MAX_PROBES> _backends;
    std::optional<uint32_t> _last_detection_ms;
    bool _leaking = false;
};
