/*
 * Gives three laser models one frame decoder. The models differ only in the answers to two virtual
 * questions, which the shared `get_reading` asks while it decodes: how far the model reaches, and
 * whether to check the reliability byte.
 */
#pragma once

#include "sensors/positioning/rangefinder/framing.h"
#include "sensors/positioning/rangefinder/serial_backend.h"

/// Benewake lasers on a serial port, which stream nine-byte frames.
class QX_RangeFinder_Benewake : public QX_RangeFinder_Backend_Serial {
public:
    using QX_RangeFinder_Backend_Serial::QX_RangeFinder_Backend_Serial;

private:
    // Used only when a poll brought no distance. Good readings are not held to it.
    virtual uint16_t model_dist_max_cm() const = 0;

    /// True when the model rates each reading's reliability.
    virtual bool has_signal_byte() const { return false; }

    bool get_reading(uint16_t& distance_cm) override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

    // Lives as long as the driver, so a frame split between two polls can be completed.
    FixedFrame<9> _frame;
};

// The one model here whose weak readings, rated below 7, count as nothing seen.
class QX_RangeFinder_Benewake_TF02 : public QX_RangeFinder_Benewake {
public:
    using QX_RangeFinder_Benewake::QX_RangeFinder_Benewake;

private:
    uint16_t model_dist_max_cm() const override { return 2200; }
    bool has_signal_byte() const override { return true; }
};

class QX_RangeFinder_Benewake_TFMini : public QX_RangeFinder_Benewake {
public:
    using QX_RangeFinder_Benewake::QX_RangeFinder_Benewake;

private:
    uint16_t model_dist_max_cm() const override { return 1200; }
};

class QX_RangeFinder_Benewake_TF03 : public QX_RangeFinder_Benewake {
public:
    using QX_RangeFinder_Benewake::QX_RangeFinder_Benewake;

private:
    uint16_t model_dist_max_cm() const override { return 18000; }
};
