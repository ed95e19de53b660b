#pragma once

#include <cstdint>

/// Carries out servo and relay commands from the ground station, missions and buttons. Servos count from 1 and relays
/// from 0. One repeating event runs at a time. Main thread, or under the scheduler's semaphore.
class QX_ServoRelayEvents {
public:
    QX_ServoRelayEvents();
    ~QX_ServoRelayEvents();

    /// Refused for an output that another part of the system drives.
    bool do_set_servo(uint8_t servo, uint16_t pulse_us);

    /// 0 switches off, 1 on, and anything else toggles.
    bool do_set_relay(uint8_t relay, uint8_t state);

    /// A negative count repeats for ever. The servo alternates between the pulse and its trim.
    bool do_repeat_servo(uint8_t servo, uint16_t pulse_us, int16_t count, uint16_t period_ms);
    bool do_repeat_relay(uint8_t relay, int16_t count, uint32_t period_ms);

    /// 3 Hz, which is also the fastest that an event steps.
    void update_events();

private:
    enum class Kind : uint8_t { RELAY, SERVO };

    struct Event {
        Kind kind = Kind::RELAY;
        uint8_t channel = 0;
        uint16_t pulse_us = 0;
        uint32_t half_period_ms = 0;
        int32_t steps_left = 0; ///< negative without end
        uint32_t step_start_ms = 0;
    };

    void start(const Event& event);
    void stop(Kind kind, uint8_t channel);
    void step();

    Event _event;
};

namespace QX {
QX_ServoRelayEvents* servorelayevents();
}
