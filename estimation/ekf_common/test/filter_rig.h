#pragma once

#include "estimation/ekf_common/front_end.h"
#include "estimation/ekf_common/lane/lane.h"
#include "estimation/ekf_common/test/simulated_dive.h"
#include "gcs/wire.h"
#include "mavlink/messages/ekf_status_report.h"
#include "mavlink/parser.h"
#include "tests/support/params.h"
#include "tests/support/serial_port.h"
#include "tests/support/status_texts.h"

#include <gtest/gtest.h>

#include <span>

/// Reaches into the primary lane.
struct LaneProbe {
    explicit LaneProbe(ekf::FrontEnd& filter, int8_t instance = -1)
        : lane(const_cast<ekf::Lane&>(*filter.lane(instance)))
    {
    }

    const ekf::Covariance& covariance() const { return lane.P; }
    QuaternionD& attitude() { return lane._states.quat; }
    Vector3d& velocity() { return lane._states.velocity; }

    void write_flow(const of_elements& flow)
    {
        lane._buffers.storedOF.push(flow);
        lane._flow.flowMeaTime_ms = lane._flow.flowValidMeaTime_ms = lane.now_ms();
    }

    ekf::Lane& lane;
};

/// A filter aboard a simulated vehicle, set up as the real one sets it up. At the end of every run it checks that the
/// covariance is sound and that nothing has raised an internal error.
template <typename Filter>
struct FilterRig : test::SimulatedDive {
    static constexpr uint16_t STORAGE_KEY = 300;

    FilterRig(const test::Equipment& equipment, const char* prefix, test::Params::Settings settings)
        : SimulatedDive(equipment)
    {
        params.add(prefix, ekf, STORAGE_KEY);
        params.set(settings);
    }

    test::WorstErrors run(test::Duration duration)
    {
        test::WorstErrors worst;
        for (; duration > 0s; duration -= sample_time()) {
            step();
            if (started) {
                ekf.UpdateFilter();
            } else {
                started = ekf.InitialiseFilter();
            }
            if (each_sample) {
                each_sample();
            }
            worst.add(truth(), attitude(), velocity(), position());
        }
        expect_sound();
        return worst;
    }

    /// Runs until the filter says something that contains `text`.
    [[nodiscard]] bool run_until_heard(const char* text, test::Duration limit)
    {
        for (; limit > 0s && !texts.heard(text); limit -= 100ms) {
            run(100ms);
        }
        return texts.heard(text);
    }

    /// Surges, sways, dives and turns for a minute, ending at rest.
    test::WorstErrors cruise()
    {
        const auto other_work = each_sample;
        const uint32_t start_ms = now_ms();
        each_sample = [&] {
            const double t = std::min(0.001 * (now_ms() - start_ms), 56.0) * TWO_PI / 56;
            target_velocity_ms = Vector3d(std::sin(2 * t), 0.6 * std::sin(3 * t), 0.5 * std::sin(t));
            body_rate_rads = Vector3d(0.1 * std::sin(9 * t), 0.08 * std::sin(7 * t), 0.3 * std::sin(2 * t));
            if (other_work) {
                other_work();
            }
        };
        const test::WorstErrors worst = run(60s);
        each_sample = other_work;
        return worst;
    }

    /// Hard to and fro, which shows the yaw estimator the heading.
    void shuttle()
    {
        max_accel_mss = 2;
        for (const double north_ms : {3, -3, 3, -3, 3, -3, 0}) {
            target_velocity_ms = {north_ms, 0, 0};
            run(3s);
        }
    }

    /// Arms as soon as GNSS is in use, and waits until the filter counts the vehicle as under way.
    void start_on_gps()
    {
        ASSERT_TRUE(run_until_heard("IMU0 is using GPS", 120s)) << testing::PrintToString(texts.all());
        set_armed(true);
        run(11s);
    }

    /// Rises far enough for the filter to count the vehicle as clear of the ground.
    void climb_clear()
    {
        target_velocity_ms = {0, 0, -0.5};
        ASSERT_TRUE(run_until_heard("IMU0 MAG0 in-flight yaw alignment complete", 10s));
        target_velocity_ms = {};
        run(5s);
    }

    /// From now on the vehicle moves through the current along its heading.
    void fly_forward(double speed_ms)
    {
        max_accel_mss = 4;
        each_sample = [this, speed_ms] {
            const double heading = truth().attitude.get_euler_yaw() + body_rate_rads.z / 2;
            target_velocity_ms = {Vector2d(std::cos(heading), std::sin(heading)) * speed_ms + current_ms, 0};
        };
    }

    void feed_flow()
    {
        frame().vehicle.opticalflow_enabled = true;
        each_sample = [this] {
            if (started && every(100ms)) {
                const test::Truth& then = truth_before(10ms);
                const Vector2d flow = flow_at(then) + noise3(0.01).xy();
                LaneProbe(ekf).write_flow({now_ms() - 10, flow - then.body_rate.xy(), flow, then.body_rate, {}});
            }
        };
    }

    void feed_external_navigation()
    {
        each_sample = [this] {
            if (vision.reports && every(vision.period)) {
                const test::Truth& then = truth_before(vision.delay);
                const auto delay_ms = uint16_t(vision.delay / 1ms);
                ekf.writeExtNavData((then.position - vision.datum_m + noise3(0.02)).to_float(),
                                    then.attitude.to_float(), 0.1f, vision.angle_error_rad, now_ms(), delay_ms,
                                    vision.reset_time_ms);
                if (vision.velocities) {
                    ekf.writeExtNavVelData((then.velocity + noise3(0.02)).to_float(), 0.1f, now_ms(), delay_ms);
                }
            }
        };
    }

    mavlink_ekf_status_report_t status_report()
    {
        mavlink_wire(MAVLINK_COMM_1).open(port);
        ekf.send_status_report(MAVLINK_COMM_1);
        mavlink::Parser parser;
        mavlink_message_t message;
        parser.feed(port.take_sent());
        EXPECT_TRUE(parser.next(message));
        return mavlink::decode<mavlink_ekf_status_report_t>(message);
    }

    /// The time of the last horizontal reset.
    uint32_t last_horizontal_reset_ms()
    {
        Vector2f jump_m;
        return ekf.getLastPosNorthEastReset(jump_m);
    }

    Vector2d wind() const
    {
        Vector3f wind_ms;
        ekf.getWind(-1, wind_ms);
        return wind_ms.xy().to_double();
    }

    nav_filter_status status() const
    {
        nav_filter_status flags;
        ekf.getFilterStatus(-1, flags);
        return flags;
    }

    Quaternion attitude() const
    {
        Quaternion quaternion;
        ekf.getQuaternion(-1, quaternion);
        return quaternion;
    }

    Vector3f velocity() const
    {
        Vector3f velocity_ms;
        ekf.getVelNED(-1, velocity_ms);
        return velocity_ms;
    }

    /// Horizontally from START if the filter has an origin, and otherwise from its own zero.
    Vector3f position() const
    {
        Vector2f north_east;
        float down = 0;
        Location origin = START;
        ekf.getPosNE(-1, north_east);
        ekf.getPosD(-1, down);
        ekf.getOriginLLH(-1, origin);
        return {north_east + START.get_distance_NE(origin), down};
    }

    /// In every lane.
    void expect_sound()
    {
        ASSERT_EQ(QX::internalerror().errors(), 0u) << "line " << QX::internalerror().last_error_line();
        for (int8_t lane = 0; started && lane < ekf.activeCores(); lane++) {
            const ekf::Covariance& P = LaneProbe(ekf, lane).covariance();
            for (uint8_t row = 0; row < ekf::STATE_COUNT; row++) {
                ASSERT_GE(P.variance(row), 0) << "lane " << int(lane) << ", state " << int(row);
                for (uint8_t column = 0; column < row; column++) {
                    ASSERT_EQ(P[row][column], P[column][row]);
                }
            }
        }
    }

    /// The external navigation system.
    struct {
        Vector3d datum_m; ///< where its zero is
        test::Duration period = 50ms;
        test::Duration delay = 20ms;
        float angle_error_rad = 0.01f;
        uint32_t reset_time_ms = 0;
        bool reports = true;
        bool velocities = true; ///< false for a system that gives positions alone
    } vision;

    Filter ekf;
    test::MemoryPort port;
    test::Params params;
    test::StatusTexts texts;
    std::function<void()> each_sample;
    bool started = false;
};

/// A row of a filter's parameter table, as storage knows it.
struct StoredParameter {
    uint32_t element;
    const char* name;
    qx_var_type type;
    float default_value;
};

/// Holds each row to its default, and to the index and type under which storage keeps it: storage knows a parameter by
/// those alone, so a renumbered row would lose what every vehicle has saved. Returns how many parameters the filter
/// has.
template <typename Filter>
size_t expect_stored_as(const char* prefix, std::span<const StoredParameter> rows)
{
    constexpr uint16_t KEY = FilterRig<Filter>::STORAGE_KEY;
    Filter ekf;
    test::Params params;
    params.add(prefix, ekf, KEY);
    for (const StoredParameter& row : rows) {
        const std::string name = std::string(prefix) + row.name;
        EXPECT_FLOAT_EQ(params.get(name), row.default_value) << name;
        params.save(name, row.default_value + 1);
        EXPECT_FLOAT_EQ(test::stored_value(KEY, row.element, row.type), row.default_value + 1) << name;
    }
    return params.names().size();
}

inline void expect_attitude_and_depth(const test::WorstErrors& worst)
{
    EXPECT_LT(worst.tilt_deg, 1);
    EXPECT_LT(worst.heading_deg, 3);
    EXPECT_LT(worst.depth_m, 0.05);
}
