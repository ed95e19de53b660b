/*
 * Sets up a known vehicle for the telemetry tests: a scripted AHRS and ground link with fixed
 * answers, and battery and receiver drivers fed with chosen inputs. The Bench constructor
 * registers and sets the parameters before it starts those drivers. A test then calls a protocol
 * directly or puts bytes on the port in memory, lets time run and compares what was sent. Many
 * expected numbers in the tests derive from the values here, so a change here moves them.
 */
#pragma once

#include "accessories/notify/flags.h"
#include "accessories/telemetry/msp/sensor_data.h"
#include "accessories/telemetry/test/peers.h"
#include "core/board_config/board_config.h"
#include "core/serial_manager/serial_manager.h"
#include "estimation/ahrs/ahrs_dcm.h"
#include "gcs/gcs.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/battery/battery.h"
#include "sensors/positioning/gnss/gnss.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/pins.h"
#include "tests/support/platform.h"
#include "tests/support/status_texts.h"
#include "vehicle/arming/arming.h"

namespace test {

/// 3 m below home and 50 m to the north-west of it; going east at 2 m/s and rising at 1 m/s.
struct ScriptedAhrs : QX_AHRS_DCM {
    ScriptedAhrs()
    {
        // Both forms of each angle must agree: a yaw of -89.5 degrees is 27050 hundredths once 360
        // is added.
        roll = radians(-10), pitch = radians(5), yaw = radians(-89.5f);
        roll_cd = -1000, pitch_cd = 500, yaw_cd = 27050;
        _home_location = location;
        _home_location.alt = -50;
        // Home starts as a copy of the vehicle's place and is moved 30.15 m south and 40.2 m east,
        // the opposite of what get_relative_position_NE_home() answers. The distance is about
        // 50.25 m.
        _home_location.offset(-30.15, 40.2);
        _home_set = true;
    }

    // The location is written even when has_position is false; the result alone tells the caller
    // to ignore it.
    bool get_position(Location& out) const override { return out = location, has_position; }
    bool get_velocity_NED(Vector3f& out) const override { return out = velocity_ms, true; }
    Vector2f groundspeed_vector() const override { return velocity_ms.xy(); }
    bool get_relative_position_NE_home(Vector2f& out) const override { return out = {30.15f, -40.2f}, true; }
    // Worked from the current location, so a test that moves the vehicle changes this too: -50 -
    // (-350) = 300 cm, or 3 m down.
    void get_relative_position_D_home(float& down_m) const override { down_m = float(-50 - location.alt) / 100; }
    Vector3f wind_estimate() const override { return wind_ms; }
    bool get_variances(float& velocity, float& position, float& height, Vector3f& mag, float& airspeed) const override
    {
        velocity = height = variance;
        position = airspeed = 0.9f;
        mag = {};
        return true;
    }

    Location location{-351'234'560, 1'492'500'000, -350, Location::AltFrame::ABSOLUTE};
    bool has_position = true;
    Vector3f velocity_ms{0, 2, -1};
    Vector3f wind_ms;
    float variance = 0;
};

struct ScriptedLink : GCS {
    uint32_t custom_mode() const override { return 19; }
    MAV_TYPE frame_type() const override { return MAV_TYPE_SUBMARINE; }
    uint8_t sysid_this_mav() const override { return 1; }
    GCS_MAVLINK* new_gcs_mavlink_backend(GCS_MAVLINK_Parameters&, QX_HAL::UARTDriver&) override { return nullptr; }
    void update_vehicle_sensor_status_flags(SensorStatusFlags& flags) override { flags = {~0U, ~0U, ~unhealthy}; }

    uint32_t unhealthy = 0;
};

/// All that the protocols report on, in a known state. The protocol under test has serial port 2.
///
/// The receiver has a differential fix from 12 satellites where the AHRS is. The battery gives 12.5 A at 16.6 V, and
/// has given 2500 of its 10000 mAh.
struct Bench {
    /// The protocols' threads never end, so what they use is never destroyed.
    template <typename T, typename... Arguments>
    static T& keep(Arguments&&... arguments)
    {
        // Nothing deletes the object. The volatile store cannot be dropped, so the object stays
        // reachable until a later call of the same instantiation replaces the pointer.
        static T* volatile kept = nullptr;
        kept = new T(std::forward<Arguments>(arguments)...);
        return *kept;
    }

    /// `fitted` adds to the vehicle before it starts.
    explicit Bench(int protocol, Params::Settings fitted = {})
    {
        params.add("SERIAL", ports);
        params.add("BRD_", board);
        params.add("GPS", gps);
        params.add("BATT", battery);
        params.set({{"SERIAL2_PROTOCOL", protocol},
                    {"GPS_TYPE", 19},
                    {"BATT_MONITOR", 4},
                    {"BATT_VOLT_MULT", 10},
                    {"BATT_AMP_PERVLT", 10},
                    {"BATT_AMP_OFFSET", 0},
                    {"BATT_CAPACITY", 10000}});
        // Set after the defaults, so an entry here overrides one above, and before battery.init().
        params.set(fitted);
        // Pin 5 gives 1.66 V x 10 = 16.6 V, and pin 4 gives 1.25 V x 10 A/V = 12.5 A.
        analog_in().set_voltage(5, 1.66f);
        analog_in().set_voltage(4, 1.25f);
        battery.init();
        battery.read();
        // 75 % left of 10000 mAh is what makes the consumed charge 2500.
        battery.reset_remaining_mask(1, 75);

        gps.init(ports);
        gps.update();
        gps.handle_msp({.fix_type = 4,
                        .satellites = 12,
                        .horizontal_accuracy_cm = 150,
                        .vertical_accuracy_cm = 200,
                        .speed_accuracy_cms = 25,
                        .hdop = 120,
                        .longitude = ahrs.location.lng,
                        .latitude = ahrs.location.lat,
                        .altitude_cm = ahrs.location.alt,
                        .velocity_east_cms = 200,
                        .velocity_down_cms = -100});
        gps.update();
    }

    /// To 12:34:56.789 on 29 February 2024.
    static void set_clock() { QX::rtc().set_utc_usec(1'709'210'096'789'000, QX_RTC::SOURCE_GPS); }

    /// What the protocol sends in answer.
    Bytes exchange(const Bytes& request, Duration wait = 12ms)
    {
        port.feed(request);
        run_for(wait);
        return port.take_sent();
    }

    QX_BoardConfig board;
    QX_SerialManager ports;
    QX_Notify notify;
    QX_InertialSensor ins;
    QX_Baro baro;
    QX_GPS gps;
    QX_BattMonitor battery{0, nullptr, nullptr};
    QX_Arming arming;
    ScriptedAhrs ahrs;
    ScriptedLink link;
    StatusTexts texts;
    // Declared after the objects that the constructor registers with it, so it is destroyed before
    // them.
    Params params;
    MemoryPort& port = serial(2);
};

} // namespace test
