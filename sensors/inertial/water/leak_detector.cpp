/*
 * Turns the levels of up to three leak probes into one held leak status. init builds a backend for
 * each probe set to the board's leak pin, update polls them, and set_detect stamps the time from
 * which the hold runs.
 */
#include "sensors/inertial/water/leak_detector.h"

#include "platform/hal/system.h"
#include "sensors/inertial/water/leak_probe.h"

namespace {

constexpr int8_t NO_PIN = -1;
constexpr int8_t BOARD_LEAK_PIN = 27;

} // namespace

QX_PARAM_TABLE(QX_LeakDetector) = {
    QX_PARAM(1, "1_PIN", _probes[0].pin, NO_PIN),
    QX_PARAM(2, "1_LOGIC", _probes[0].dry_level, 0),
    QX_PARAM(3, "2_PIN", _probes[1].pin, NO_PIN),
    QX_PARAM(4, "2_LOGIC", _probes[1].dry_level, 0),
    QX_PARAM(5, "3_PIN", _probes[2].pin, NO_PIN),
    QX_PARAM(6, "3_LOGIC", _probes[2].dry_level, 0),
    QX_PARAM_END,
};

QX_LeakDetector::QX_LeakDetector()
{
    QX_Param::setup_object_defaults(this, var_info);
}

// Defined here, where the backend type is complete and can be deleted.
QX_LeakDetector::~QX_LeakDetector() = default;

void QX_LeakDetector::init()
{
    for (uint8_t i = 0; i < MAX_PROBES; i++) {
        // Resetting to null also drops a backend from an earlier init when its pin has since
        // changed.
        _backends[i].reset(_probes[i].pin == BOARD_LEAK_PIN ? new QX_LeakDetector_Digital(_probes[i]) : nullptr);
    }
}

bool QX_LeakDetector::update()
{
    for (const auto& backend : _backends) {
        if (backend && backend->read()) {
            // Renewed on each wet poll, so the hold runs from the last one.
            set_detect();
        }
    }
    // An expired detection is forgotten, or it would look recent again when the clock wraps.
    if (_last_detection_ms && QX_HAL::millis() - *_last_detection_ms >= HOLD_MS) {
        _last_detection_ms.reset();
    }
    _leaking = _last_detection_ms.has_value();
    return _leaking;
}

void QX_LeakDetector::set_detect()
{
    _last_detection_ms = QX_HAL::millis();
}
