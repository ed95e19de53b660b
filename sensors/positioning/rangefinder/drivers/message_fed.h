#pragma once

#include "sensors/positioning/rangefinder/backend.h"

/// A sensor whose distances arrive in messages. Each holds for half a second.
class QX_RangeFinder_MessageFed : public QX_RangeFinder_Backend {
public:
    using QX_RangeFinder_Backend::QX_RangeFinder_Backend;

    void update() override;

protected:
    /// Any thread.
    void receive(uint16_t distance_cm);

private:
    // Under `_semaphore`.
    uint16_t _received_cm = 0;
    uint32_t _received_ms = 0;
};

/// Takes the DISTANCE_SENSOR messages that face down, from any sender.
class QX_RangeFinder_MAVLink : public QX_RangeFinder_MessageFed {
public:
    using QX_RangeFinder_MessageFed::QX_RangeFinder_MessageFed;

    void handle_msg(const mavlink_message_t& message) override;

    /// The narrower of the configured range and the one that the sender states, if it states one.
    int16_t max_distance_cm() const override;
    int16_t min_distance_cm() const override;

private:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return _sensor_type; }

    // Atomic for the queries of other threads.
    std::atomic<int16_t> _stated_max_cm{INT16_MAX};
    std::atomic<int16_t> _stated_min_cm{INT16_MIN};
    std::atomic<MAV_DISTANCE_SENSOR> _sensor_type{MAV_DISTANCE_SENSOR_UNKNOWN};
};

/// Takes MSP rangefinder messages.
class QX_RangeFinder_MSP : public QX_RangeFinder_MessageFed {
public:
    QX_RangeFinder_MSP(State& state, const QX_RangeFinder_Params& params) : QX_RangeFinder_MessageFed(state, params)
    {
        receive(0);
    }

    void handle_msp(const MSP::msp_rangefinder_data_message_t& message) override;

private:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_UNKNOWN; }
};
