#pragma once

#include "estimation/ekf3/core.h"
#include "estimation/ekf3/ekf3.h"
#include "estimation/ekf_common/test/simulated_dive.h"
#include "tests/support/params.h"
#include "tests/support/status_texts.h"

#include <gtest/gtest.h>

/// Reaches into the primary lane.
struct LaneProbe {
    explicit LaneProbe(NavEKF3& filter) : lane(const_cast<NavEKF3_core&>(*filter.lane(-1))) {}

    const ekf::Covariance& covariance() const { return lane.P; }
    Vector3d& velocity() { return lane._states.velocity; }

    void write_flow(const of_elements& flow)
    {
        lane._buffers.storedOF.push(flow);
        lane._flow.flowMeaTime_ms = lane._flow.flowValidMeaTime_ms = lane.now_ms();
    }
    void write_wheel(const ekf3::wheel_odm_elements& wheel) { lane.storedWheelOdm.push(wheel); }

    NavEKF3_core& lane;
};

/// The filter aboard a simulated vehicle, set up as the real one sets it up. At the end of every run it checks that the
/// covariance is sound and that nothing has raised an internal error.
struct Rig : test::SimulatedDive {
    static constexpr uint16_t STORAGE_KEY = 300;

    explicit Rig(const test::Equipment& equipment = {}, test::Params::Settings settings = {}) : SimulatedDive(equipment)
    {
        params.add("EK3_", ekf, STORAGE_KEY);
        params.set({{"EK3_ALT_M_NSE", 0.1f}, {"EK3_SRC1_VELZ", 0}});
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

    void expect_sound()
    {
        ASSERT_EQ(QX::internalerror().errors(), 0u) << "line " << QX::internalerror().last_error_line();
        for (uint8_t row = 0; started && row < ekf::STATE_COUNT; row++) {
            const ekf::Covariance& P = LaneProbe(ekf).covariance();
            ASSERT_GE(P.variance(row), 0) << int(row);
            for (uint8_t column = 0; column < row; column++) {
                ASSERT_EQ(P[row][column], P[column][row]);
            }
        }
    }

    NavEKF3 ekf;
    test::Params params;
    test::StatusTexts texts;
    std::function<void()> each_sample;
    bool started = false;
};
