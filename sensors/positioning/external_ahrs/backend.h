#pragma once

#include "sensors/positioning/external_ahrs/external_ahrs.h"

/// The driver of one make of unit. It fills the front end's state. Any thread.
class QX_ExternalAHRS_backend {
public:
    QX_ExternalAHRS_backend(const QX_ExternalAHRS& frontend, QX_ExternalAHRS::state_t& state)
        : _state(state), _frontend(frontend)
    {
    }
    virtual ~QX_ExternalAHRS_backend() = default;

    virtual int8_t get_port() const { return -1; }
    virtual bool healthy() const = 0;
    virtual bool initialised() const = 0;
    /// Why the vehicle should not be armed on this unit; null when it may be.
    virtual const char* pre_arm_failure() const = 0;
    virtual nav_filter_status get_filter_status() const { return {}; }
    virtual void send_status_report(mavlink_channel_t /*channel*/) const {}
    virtual void update() = 0;

protected:
    uint16_t get_rate() const { return _frontend.get_rate(); }

    QX_ExternalAHRS::state_t& _state;

private:
    const QX_ExternalAHRS& _frontend;
};
