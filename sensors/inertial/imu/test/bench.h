/*
 * Feeds the inertial front end with made-up sensors, so that a test can decide each sample and the
 * temperature. A timer callback evaluates the test's signals at the current time and passes the
 * results through the backend's correction and notify calls; the main loop then publishes them by
 * way of update(). The bench sets the parameters first, then takes the sensors, and only then
 * starts the front end. From there on time passes only through its run loop or the test's own
 * waits.
 */
#pragma once

#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "sensors/inertial/common/test/helpers.h"
#include "sensors/inertial/imu/backend.h"
#include "tests/support/captured_log.h"
#include "tests/support/status_texts.h"

namespace test {

// The z axis points down, so an accelerometer at rest reads the upward support force as minus
// gravity.
inline constexpr Vector3f LEVEL{0.0f, 0.0f, -GRAVITY_MSS};

/// An IMU at 1 kHz that reads, in the board's frame, whatever the test says for each moment.
class ScriptedImu final : public QX_InertialSensor_Backend {
public:
    using Signal = std::function<Vector3f(double time_s)>;

    ScriptedImu(QX_InertialSensor& imu, uint32_t id) : QX_InertialSensor_Backend(imu), _id(id) {}

    static Signal steady(Vector3f value)
    {
        return [value](double) { return value; };
    }

    void start() override
    {
        // The accelerometer is registered only if the gyro was, and without both no sample or
        // temperature is passed on.
        _started =
            _imu.register_gyro(_instance, claimed_rate_hz, _id) && _imu.register_accel(_instance, claimed_rate_hz, _id);
        hal.scheduler->register_timer_process(Functor<void>::bind<&ScriptedImu::sample>(this));
    }

    bool update() override
    {
        if (_started) {
            update_accel(_instance);
            update_gyro(_instance);
            _publish_temperature(_instance, temperature_c);
        }
        return _started;
    }

    void have_gyro_error() { _inc_gyro_error_count(_instance); }
    /// Delivers one sample now, even while silent.
    void deliver_sample() { deliver(); }

    Signal gyro = steady({});
    Signal accel = steady(LEVEL);
    float temperature_c = 30.0f;
    uint16_t claimed_rate_hz = 1000;
    bool silent = false;

private:
    void sample()
    {
        if (!silent) {
            deliver();
        }
    }

    void deliver()
    {
        if (!_started) {
            return;
        }
        // Both signals get the same moment, so a scripted motion stays consistent between gyro and
        // accelerometer.
        const double time_s = static_cast<double>(QX_HAL::micros64()) * 1e-6;
        Vector3f a = accel(time_s);
        Vector3f g = gyro(time_s);
        _rotate_and_correct_accel(_instance, a);
        _notify_new_accel_raw_sample(_instance, a);
        _rotate_and_correct_gyro(_instance, g);
        _notify_new_gyro_raw_sample(_instance, g);
    }

    const uint32_t _id;
    uint8_t _instance = 0;
    bool _started = false;
};

/// The front end with the vehicle's settings and whatever the storage holds.
class ImuBench {
public:
    explicit ImuBench(Params::Settings settings = {})
    {
        params.load();
        // Set before the test's own settings, so that a test passing INS_GYR_CAL as 1 still gets
        // its start-up calibration.
        params.set("INS_GYR_CAL", 0);
        params.set(settings);
    }
    ~ImuBench() { QX_Param::save_io_handler(); }

    ScriptedImu& add_imu(uint32_t id = 77)
    {
        auto* imu = new ScriptedImu(ins, id);
        ins.add_backend(imu);
        return *imu;
    }

    void start(uint16_t loop_rate_hz = 200)
    {
        ins.init(loop_rate_hz);
        run(200ms);
    }

    /// Runs the main loop.
    void run(
        Duration duration, const std::function<void()>& each_loop = [] {})
    {
        // Nothing in this loop sleeps or steps the clock, so it relies on time passing inside the
        // calls it makes.
        for (const Duration end = now() + duration; now() < end;) {
            ins.update();
            ins.periodic();
            each_loop();
        }
    }

    StatusTexts texts;
    CapturedLog log;
    QX_InertialSensor& ins = QX::ins();
    // Declared after ins, which its initialiser uses.
    Params params{"INS_", ins};
};

} // namespace test
