#pragma once

#include "accessories/notify/notify.h"

/// Something that turns the notify state into light, text or sound. Main thread, except for the two script calls.
class NotifyDevice {
public:
    virtual ~NotifyDevice() = default;

    /// The manager calls this before init().
    void set_owner(const QX_Notify& owner) { _owner = &owner; }

    /// False when the device is absent or unusable, and is to be dropped.
    virtual bool init() = 0;
    /// 50 Hz.
    virtual void update() = 0;

    virtual void handle_led_control(const mavlink_message_t& /*message*/) {}
    virtual void handle_play_tune(const mavlink_message_t& /*message*/) {}

    /// Also called from the scripting thread.
    virtual void play_tune(const char* /*tune*/) {}
    virtual void rgb_control(uint8_t /*red*/, uint8_t /*green*/, uint8_t /*blue*/, uint8_t /*rate_hz*/) {}

protected:
    const QX_Notify& owner() const { return *_owner; }

private:
    const QX_Notify* _owner = nullptr;
};
