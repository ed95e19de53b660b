#pragma once

#include "core/math/vector2.h"
#include "sensors/positioning/minor/optional_component.h"

struct mavlink_message_t;

namespace MSP {
struct msp_opflow_data_message_t;
}

/// A camera that measures how fast the bottom moves past. There is no driver, and the vehicle does not build it.
class OpticalFlow : public OptionalComponent<OpticalFlow> {
public:
    struct Reading {
        Vector2f flow_rate_rads; ///< about the body's x and y axes
        Vector2f body_rate_rads; ///< the share of it that the vehicle's own turning causes
        uint8_t quality = 0;
        uint8_t sensor_id = 0;
    };

    class Backend {
    public:
        virtual void handle_msg(const mavlink_message_t& message) = 0;
        virtual void handle_msp(const MSP::msp_opflow_data_message_t& message) = 0;
        virtual Reading reading() const = 0;

    protected:
        ~Backend() = default;
    };

    /// `backend` may be null.
    OpticalFlow(bool enabled, Backend* backend) : _enabled(enabled), _backend(backend) {}

    bool enabled() const { return _enabled; }

    /// True when it is enabled and has a backend. Otherwise messages are dropped and the reading is zero.
    bool active() const { return _enabled && _backend != nullptr; }

    void handle_msg(const mavlink_message_t& message);
    void handle_msp(const MSP::msp_opflow_data_message_t& message);

    Reading reading() const { return active() ? _backend->reading() : Reading{}; }

private:
    bool _enabled = false;
    Backend* _backend = nullptr;
};

namespace QX {
inline OpticalFlow* opticalflow()
{
    return OpticalFlow::get_singleton();
}
} // namespace QX
