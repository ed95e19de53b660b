/*
 * Puts the estimator, the sensor front ends and their parameters together on a simulated board,
 * for tests to run step by step. Construction registers the parameters and applies the test's
 * settings; start() then initialises the sensors and the estimator, and step(), run() and
 * sink_to() move time on. A single step counter decides which sensors are read in a step.
 */
#pragma once

#include "core/serial_manager/serial_manager.h"
#include "estimation/ahrs/ahrs_navekf.h"
#include "platform/hal/system.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/external_ahrs/sensor_data.h"
#include "sensors/positioning/gnss/gnss.h"
#include "tests/support/captured_log.h"
#include "tests/support/params.h"
#include "tests/support/simulated_board.h"
#include "tests/support/status_texts.h"

#include <gtest/gtest.h>

// 50 degrees north on the zero meridian, in units of 1e-7 degrees, and 120 m up, in centimetres.
inline constexpr Location HARBOUR(500'000'000, 0, 12'000, Location::AltFrame::ABSOLUTE);

// Compares the length of the difference, not each axis. A tolerance of 0 demands equality, and a
// NaN in either vector fails.
inline testing::AssertionResult near(const Vector3f& actual, const Vector3f& expected, float tolerance)
{
    return testing::AssertionResult((actual - expected).length() <= tolerance)
           << "it is (" << actual.x << ", " << actual.y << ", " << actual.z << ")";
}

/// The AHRS on the simulated board with the real sensor front ends, run as the vehicle's loop runs them. The hull is
/// clamped until the test lets it go.
struct Rig {
    explicit Rig(test::Params::Settings settings = {})
    {
        params.add("INS_", ins);
        params.add("BARO", baro);
        params.add("COMPASS_", compass);
        params.add("GPS", gps);
        params.add("AHRS_", ahrs);
        params.add("EK2_", ahrs.ekf2_filter);
        params.add("EK3_", ahrs.ekf3_filter);
        // Parameters can be set by name once they are registered above. The test's own settings
        // come last, so they win over this one.
        params.set("GPS_TYPE", QX_GPS::GPS_TYPE_EXTERNAL_AHRS);
        params.set(settings);
        board.hull().set_held(true);
    }

    void start()
    {
        gps.init(serial_manager);
        compass.init();
        baro.init();
        baro.calibrate(true);
        for (uint8_t i = 0; i < baro.num_instances(); i++) {
            // Depth needs the water pressure sensor. If there are several, the last one becomes
            // the primary.
            if (baro.get_type(i) == QX_Baro::BARO_TYPE_WATER) {
                baro.set_primary_baro(i);
            }
        }
        ahrs.init();
        ahrs.set_vehicle_class(QX_AHRS::VehicleClass::UNDERWATER);
        ahrs.set_alt_measurement_noise(0.1f);
        // 200 samples a second make one step 5 ms long.
        ins.init(200);
        ahrs.reset(false);
    }

    void step()
    {
        // The samples are fetched first, so that the estimator works on those of this step.
        ins.update();
        ahrs.update(true);
        // At 200 Hz, fixes come at 5 Hz, the receiver is read at 50 Hz, and compass and barometer
        // at 10 Hz. Since 40 is a multiple of 4, a fix is read in the step that sends it.
        if (++steps % 40 == 0 && has_fix) {
            send_fix();
        }
        if (steps % 4 == 0) {
            gps.update();
        }
        if (steps % 20 == 0) {
            compass.read();
            baro.update();
        }
    }

    void run(test::Duration duration)
    {
        // Relies on step() to advance the clock, and may overrun the end by part of a step.
        for (const test::Duration end = test::now() + duration; test::now() < end;) {
            step();
        }
    }

    /// The hull's own place and velocity, unless the test has set `reported_velocity`.
    void send_fix()
    {
        const sim::Hull& hull = board.hull();
        const sim::Vector& velocity = hull.velocity_ms();
        Location place = HARBOUR;
        place.offset(hull.north_m(), hull.east_m());
        // Height falls as depth grows: 3 m down gives 12000 - 300 = 11700 cm.
        gps.handle_external({
            .gps_week = 2300,
            .time_of_week_ms = QX_HAL::millis(),
            .fix_type = GPS_OK_FIX_3D,
            .satellites = 12,
            .horizontal_accuracy_m = 0.5f,
            .vertical_accuracy_m = 0.5f,
            .speed_accuracy_mps = 0.1f,
            .hdop = 0.8f,
            .vdop = 0.8f,
            .longitude = place.lng,
            .latitude = place.lat,
            .altitude_cm = place.alt - int32_t(hull.depth_m() * 100),
            .velocity = reported_velocity.value_or(Vector3f(float(velocity.x), float(velocity.y), float(velocity.z))),
        });
    }

    /// Sinks to that depth and is clamped there.
    void sink_to(double depth_m)
    {
        board.hull().set_held(false);
        board.hull().set_buoyancy(-20);
        while (board.hull().depth_m() < depth_m) {
            step();
        }
        // Neutral from here on, the hull coasts for 15 s before it is clamped, so it ends up
        // deeper than asked. Tests read the true depth from the hull.
        board.hull().set_buoyancy(0);
        run(15s);
        board.hull().set_held(true);
    }

    Vector3f attitude_deg() const { return {degrees(ahrs.roll), degrees(ahrs.pitch), degrees(ahrs.yaw)}; }

    test::SimulatedBoard board;
    test::StatusTexts texts;
    CapturedLog log;
    QX_SerialManager serial_manager;
    QX_InertialSensor ins;
    QX_Baro baro;
    Compass compass;
    QX_GPS gps;
    QX_AHRS_NavEKF ahrs;
    // Declared after the objects it refers to, so it is destroyed before them.
    test::Params params;

    bool has_fix = false;
    std::optional<Vector3f> reported_velocity;
    // Carries on from one run() to the next, which keeps the sensor rates regular.
    unsigned steps = 0;
};
