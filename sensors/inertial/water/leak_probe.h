#pragma once

#include "sensors/inertial/water/leak_detector.h"

class QX_LeakDetector_Backend {
public:
    virtual ~QX_LeakDetector_Backend() = default;

    /// True while the probe is wet.
    virtual bool read() = 0;
};

/// A probe that changes the level of a GPIO pin.
class QX_LeakDetector_Digital final : public QX_LeakDetector_Backend {
public:
    explicit QX_LeakDetector_Digital(const QX_LeakDetector::Probe& probe) : _probe(probe) {}

    bool read() override;

private:
    const QX_LeakDetector::Probe& _probe;
};
