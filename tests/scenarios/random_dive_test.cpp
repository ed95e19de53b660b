// Dives in which anything may happen, across the wrap of both 32-bit clocks. To repeat one, or to run a long one:
//     KELVRIN_SEED=17 KELVRIN_MINUTES=60 random_dive_scenario_test --gtest_filter='*/0'

#include "estimation/ahrs/ahrs.h"
#include "mavlink/messages/set_position_target_local_ned.h"
#include "tests/support/dive.h"
#include "tests/support/mission_items.h"
#include "vehicle/parameters.h"

#include <gtest/gtest.h>

#include <random>

namespace test {
namespace {

using enum control_mode_t;

constexpr Duration OUTPUT_LAG = 50ms;
constexpr float BATTERY_LOW_VOLTS = 12;

long from_environment(const char* name, long otherwise)
{
    const char* const text = getenv(name);
    return text != nullptr ? atol(text) : otherwise;
}

class Dice {
public:
    explicit Dice(uint32_t seed) : _engine(seed) {}

    /// Both ends included.
    int between(int low, int high) { return low + int(_engine() % unsigned(high - low + 1)); }
    bool one_in(int times) { return between(1, times) == 1; }
    Duration up_to(Duration longest) { return Duration(between(0, int(longest.count()))); }

    template <typename T>
    T one_of(std::initializer_list<T> choices)
    {
        return choices.begin()[between(0, int(choices.size()) - 1)];
    }

private:
    std::mt19937 _engine;
};

class RandomDive {
public:
    explicit RandomDive(uint32_t seed) : _dice(seed), _dive{settings(), options(seed)}
    {
        _dive.on_pass = [this] { check_pass(); };
    }

    void run(Duration duration)
    {
        using Event = void (RandomDive::*)();
        const Duration start = now();
        for (const Duration end = now() + duration; now() < end && !testing::Test::HasFailure();) {
            const Event event =
                _dice.one_in(6)
                    ? _dice.one_of<Event>({&RandomDive::lose_joystick, &RandomDive::lose_heartbeat, &RandomDive::leak,
                                           &RandomDive::lose_depth_sensor, &RandomDive::lose_chip,
                                           &RandomDive::stir_water})
                    : _dice.one_of<Event>({&RandomDive::move_sticks, &RandomDive::move_sticks, &RandomDive::arm,
                                           &RandomDive::change_mode, &RandomDive::press_buttons,
                                           &RandomDive::fly_mission, &RandomDive::guide});
            (this->*event)();
            _dive.run(_dice.up_to(2s));
            _dive.forget();
        }
        EXPECT_GT(_passes_armed, _passes / 5) << "a vehicle that never arms proves nothing";
        printf("%.1f minutes of diving, %llu passes, %llu of them armed\n",
               std::chrono::duration<double>(now() - start).count() / 60, (unsigned long long)_passes,
               (unsigned long long)_passes_armed);

        // Neither of these can be recovered from without a restart.
        _dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {1});
        _dice.one_in(2) ? drain_battery() : lose_imu();
    }

private:
    Settings settings()
    {
        return {{"FS_GCS_ENABLE", _dice.between(1, 4)},
                {"FS_LEAK_ENABLE", _dice.between(1, 2)},
                {"FS_PILOT_INPUT", _dice.between(1, 2)},
                {"FS_CRASH_CHECK", _dice.between(0, 2)},
                {"FS_EKF_ACTION", _dice.between(0, 2)},
                {"FS_TERRAIN_ENAB", _dice.between(0, 2)},
                {"BATT_FS_LOW_ACT", _dice.between(2, 3)},
                {"BATT_LOW_VOLT", BATTERY_LOW_VOLTS},
                {"FENCE_ENABLE", _gnss && _dice.one_in(2)},
                {"LOG_BACKEND_TYPE", from_environment("KELVRIN_MINUTES", 0) == 0},
                {"SCHED_LOOP_RATE", _dice.one_of({200, 400})}};
    }

    DiveOptions options(uint32_t seed)
    {
        start_before_wrap(60s + _dice.up_to(60s));
        return {.board = {_dice.one_of({sim::Layout::VECTORED, sim::Layout::VECTORED_6DOF}), seed},
                .gnss = _gnss,
                .sounder = _dice.one_in(2)};
    }

    static void require(bool holds, const char* what)
    {
        if (!holds) {
            throw std::runtime_error(std::string(what) + " at " + std::to_string(now().count()) + " us");
        }
    }

    void check_pass()
    {
        _passes++;
        _passes_armed += _dive.armed();
        if (_dive.armed() || _dive.board().find("pca9685")->dead) {
            _may_thrust_until = now() + OUTPUT_LAG;
        }
        require(now() < _may_thrust_until || _dive.thrusters_stopped(), "thrust while disarmed");
        for (unsigned output = 1; output <= 16; output++) {
            const double pulse_us = _dive.board().pwm_us(output);
            require(pulse_us == 0 || (pulse_us > 1095 && pulse_us < 1905), "a pulse out of its limits");
        }

        const QX_AHRS& ahrs = QX::ahrs();
        Vector3f position, velocity;
        static_cast<void>(ahrs.get_relative_position_NED_origin(position));
        static_cast<void>(ahrs.get_velocity_NED(velocity));
        require(
            std::isfinite(ahrs.get_roll() + ahrs.get_pitch() + ahrs.get_yaw() + position.length() + velocity.length()),
            "an estimate that is not finite");
    }

    void move_sticks()
    {
        const auto axis = [&] { return int16_t(_dice.one_of({0, 0, -1000, 1000, _dice.between(-1000, 1000)})); };
        _dive.sticks = {axis(), axis(), int16_t(500 + axis() / 2), axis()};
    }

    void arm() { _dive.command(MAV_CMD_COMPONENT_ARM_DISARM, {float(!_dice.one_in(8))}); }
    void press_buttons() { _dive.press(1 << _dice.between(0, 15) | 1 << _dice.between(0, 15)); }

    void change_mode()
    {
        static_cast<void>(_dive.try_mode(
            _dice.one_of({MANUAL, STABILIZE, ACRO, ALT_HOLD, AUTO, GUIDED, CIRCLE, SURFACE, POSHOLD, MOTOR_DETECT})));
    }

    void fly_mission()
    {
        std::vector<Item> items{HOME};
        for (int count = _dice.between(1, 6); count > 0; count--) {
            const auto command = _dice.one_of({MAV_CMD_NAV_WAYPOINT, MAV_CMD_NAV_WAYPOINT, MAV_CMD_NAV_LOITER_TURNS,
                                               MAV_CMD_NAV_LOITER_TIME, MAV_CMD_NAV_LAND, MAV_CMD_DO_SET_ROI,
                                               MAV_CMD_CONDITION_YAW, MAV_CMD_NAV_RETURN_TO_LAUNCH});
            items.push_back(at(_dive.hull().north_m() + _dice.between(-3, 3),
                               _dive.hull().east_m() + _dice.between(-3, 3), _dice.between(0, 8),
                               item(command, _dice.between(0, 2), 0, _dice.between(0, 3))));
            if (_dice.one_in(8)) {
                items.back().frame = MAV_FRAME_GLOBAL_TERRAIN_ALT;
                items.back().z = _dice.between(20, 29);
            }
        }
        _dive.upload(items);
        if (_dive.try_mode(AUTO)) {
            _dive.run(_dice.up_to(15s));
        }
    }

    void guide()
    {
        const auto some = [&] { return _dice.between(-50, 50) / 10.0f; };
        static_cast<void>(_dive.try_mode(GUIDED));
        _dive.send(mavlink_set_position_target_local_ned_t{
            .coordinate_frame = _dice.one_of({MAV_FRAME_LOCAL_OFFSET_NED, MAV_FRAME_BODY_OFFSET_NED}),
            .type_mask = _dice.one_of<uint16_t>({0x1F8, 0x1C7, 0x1C0}),
            .x = some(),
            .y = some(),
            .z = some(),
            .vx = some(),
            .vy = some(),
            .vz = some()});
    }

    void stir_water()
    {
        _dive.hull().set_current_north(_dice.between(-5, 5) / 10.0);
        _dive.hull().set_current_east(_dice.between(-5, 5) / 10.0);
        _dive.hull().set_buoyancy(_dice.between(-10, 10));
    }

    /// SURFACE hands over to ALT_HOLD at the top, and some other failsafe may have disarmed the vehicle meanwhile.
    bool surfacing_or_stopped()
    {
        return !_dive.armed() || _dive.mode() == SURFACE || (_dive.mode() == ALT_HOLD && _dive.hull().depth_m() < 0.5);
    }

    void lose_joystick()
    {
        _dive.joystick_connected = false;
        _dive.run(3200ms);
        require(_dive.heard("Lost manual control"), "no warning of the lost joystick");
        require(_dive.param("FS_PILOT_INPUT") != float(FailsafeAction::DISARM) || !_dive.armed(),
                "still armed without a joystick");
        _dive.joystick_connected = true;
        _dive.run(200ms);
    }

    void lose_heartbeat()
    {
        // The joystick's messages count as a sign of life too.
        _dive.heartbeat_connected = _dive.joystick_connected = false;
        const auto acted = [&] {
            switch (GcsLossAction(_dive.param("FS_GCS_ENABLE"))) {
            case GcsLossAction::DISARM:
                return !_dive.armed();
            case GcsLossAction::HOLD_DEPTH:
                return !_dive.armed() || _dive.mode() == ALT_HOLD;
            case GcsLossAction::SURFACE:
                return surfacing_or_stopped();
            default:
                return true;
            }
        };
        require(_dive.run_until(acted, 3s), "no action without a ground station");
        _dive.heartbeat_connected = _dive.joystick_connected = true;
        _dive.run(1500ms);
    }

    void leak()
    {
        _dive.board().set_leak(true);
        if (_dive.param("FS_LEAK_ENABLE") == float(LeakAction::SURFACE)) {
            require(_dive.run_until([&] { return surfacing_or_stopped(); }, 1s), "not surfacing with a leak");
        }
        _dive.run(_dice.up_to(5s));
        _dive.board().set_leak(false);
        _dive.run(4s);
    }

    void lose_depth_sensor()
    {
        _dive.board().set_dead("ms5837");
        _dive.run(1s);
        const control_mode_t mode = _dive.mode();
        require(_dive.heard("Depth sensor error!"), "no warning of the dead depth sensor");
        require(mode == MANUAL || mode == STABILIZE || mode == ACRO || mode == MOTOR_DETECT, "holding depth blind");
        _dive.run(_dice.up_to(10s));
        _dive.board().set_dead("ms5837", false);
        _dive.run(1s);
    }

    /// For the PWM chip this is a run of failed writes.
    void lose_chip()
    {
        const char* const chip =
            _dice.one_of({"pca9685", "pca9685", "ads1115", "bmp280", "ak09916", "tsys01", "led", "mmc5983"});
        _dive.board().set_dead(chip);
        arm();
        _dive.run(_dice.up_to(3s));
        _dive.board().set_dead(chip, false);
        _dive.run(1s);
    }

    /// The main loop waits for its samples, so it stands still until another thread brings the chip back.
    void lose_imu()
    {
        bool stopped_in_time = false;
        _dive.board().set_dead("icm20602");
        spawn([&] {
            run_for(2200ms);
            stopped_in_time = !_dive.armed() && _dive.thrusters_stopped();
            _dive.board().set_dead("icm20602", false);
        });
        _dive.run(5s);
        require(stopped_in_time, "thrust with the main loop stuck");
        _dive.allow_internal_errors = true;
    }

    void drain_battery()
    {
        _dive.board().world.battery_volts = BATTERY_LOW_VOLTS - 1;
        const bool must_disarm = _dive.param("BATT_FS_LOW_ACT") == float(BatteryAction::DISARM);
        require(_dive.run_until([&] { return must_disarm ? !_dive.armed() : surfacing_or_stopped(); }, 12s),
                "no action on a flat battery");
    }

    Dice _dice;
    const bool _gnss = !_dice.one_in(4);
    Dive _dive;
    Duration _may_thrust_until{};
    uint64_t _passes = 0;
    uint64_t _passes_armed = 0;
};

struct Seed : testing::TestWithParam<int> {};

TEST_P(Seed, TheVehicleStaysSafeWhateverHappens)
{
    const long seed = from_environment("KELVRIN_SEED", 1) + GetParam();
    printf("seed %ld\n", seed);
    RandomDive(seed).run(std::chrono::minutes(from_environment("KELVRIN_MINUTES", 4)));
}

INSTANTIATE_TEST_SUITE_P(RandomDive, Seed, testing::Range(0, 4));

} // namespace
} // namespace test
