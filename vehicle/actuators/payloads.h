#pragma once

// Equipment that commands, missions and switches can address. This vehicle builds none of it: the accessors return null
// until an object exists, and every caller tests for that.

#include "platform/hal/semaphore.h"

#include <optional>

/// Makes the living object of a class known to its accessor.
template <typename T>
class Fitted {
public:
    Fitted(const Fitted&) = delete;
    Fitted& operator=(const Fitted&) = delete;

    static T* get_singleton() { return static_cast<T*>(_instance); }

protected:
    Fitted() { _instance = this; }
    ~Fitted() { _instance = nullptr; }

private:
    static inline Fitted* _instance = nullptr;
};

class QX_Gripper : public Fitted<QX_Gripper> {
public:
    class Backend {
    public:
        virtual void grab() = 0;
        virtual void release() = 0;

    protected:
        ~Backend() = default;
    };

    QX_Gripper(bool enabled, Backend* backend) : _enabled(enabled), _backend(backend) {}

    bool enabled() const { return _enabled; }
    void grab();
    void release();

private:
    const bool _enabled;
    Backend* const _backend;
};

class JQ_Sprayer : public Fitted<JQ_Sprayer> {
public:
    explicit JQ_Sprayer(bool enabled) : _enabled(enabled) {}

    void run(bool activate);
    bool running() const { return _running; }
    void test_pump(bool testing) { _testing = testing; }
    bool testing() const { return _testing; }

private:
    const bool _enabled;
    bool _running = false;
    bool _testing = false;
};

class QX_LandingGear : public Fitted<QX_LandingGear> {
public:
    enum class Position : uint8_t { RETRACT = 0, DEPLOY = 1 };

    void set_position(Position position);

private:
    bool _deployed = false;
};

class QX_Parachute : public Fitted<QX_Parachute> {
public:
    void enabled(bool on);
    void release();
    bool released() const { return _released; }

private:
    bool _enabled = false;
    bool _released = false;
    std::optional<uint32_t> _release_time_ms;
};

/// The switch that lets traffic reports steer the vehicle.
struct QX_Avoidance : Fitted<QX_Avoidance> {
    bool enabled = false;
};

/// Counts the time under way. Any thread.
class QX_Stats : public Fitted<QX_Stats> {
public:
    /// `earlier_flights_s` is the counter's value at start-up.
    explicit QX_Stats(uint32_t earlier_flights_s = 0) : _total_s(earlier_flights_s), _base_s(earlier_flights_s) {}

    void set_flying(bool flying);

    /// Since start-up.
    uint32_t get_flight_time_s();

private:
    HAL_Semaphore _semaphore;
    std::optional<uint32_t> _counted_until_ms;
    uint32_t _total_s = 0;
    const uint32_t _base_s = 0;
};

namespace QX {

inline QX_Gripper* gripper()
{
    return QX_Gripper::get_singleton();
}

inline JQ_Sprayer* sprayer()
{
    return JQ_Sprayer::get_singleton();
}

inline QX_LandingGear* landinggear()
{
    return QX_LandingGear::get_singleton();
}

inline QX_Parachute* parachute()
{
    return QX_Parachute::get_singleton();
}

inline QX_Avoidance* qx_avoidance()
{
    return QX_Avoidance::get_singleton();
}

inline QX_Stats* stats()
{
    return QX_Stats::get_singleton();
}

} // namespace QX
