#pragma once

#include <cstdint>

class AccelCalibrator;

/// An owner of accelerometers that takes part in the six-position calibration. All calls come on the main thread.
class QX_AccelCal_Client {
public:
    /// True while the results are still being stored; the run does not end before.
    virtual bool _acal_get_saving() { return false; }
    virtual bool _acal_get_ready_to_sample() { return true; }

    /// True to refuse results that every calibrator has accepted.
    virtual bool _acal_get_fail() { return false; }

    /// The client's calibrator number `i`; null past the last. A client with none sits the run out.
    virtual AccelCalibrator* _acal_get_calibrator(uint8_t i) = 0;

    virtual void _acal_save_calibrations() = 0;
    virtual void _acal_event_success() {}
    virtual void _acal_event_cancellation() {}
    virtual void _acal_event_failure() {}

protected:
    ~QX_AccelCal_Client() = default;
};
