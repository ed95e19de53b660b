/*
 * Checks the avoidance code on a scripted position, with single passes and with a closed loop. Rig
 * holds the position, the fence and the object under test; adjusted() makes one pass, and drive()
 * feeds each adjusted velocity back into the position until the vehicle settles. The expected
 * numbers follow from the margins, the braking gains and the parameter defaults, so changing any
 * of these moves them.
 */
#include "control/avoidance/avoidance.h"

#include "control/avoidance/log_records.h"
#include "control/fence/fence.h"
#include "sensors/positioning/minor/beacon.h"
#include "sensors/positioning/proximity/backend.h"
#include "tests/support/captured_log.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/scripted_position.h"

#include <gtest/gtest.h>

namespace {

using enum JQ_PolyFenceType;
using test::ScriptedPosition;

// This must equal the 20 ms step in drive(), or the distance moved would not fit the simulated
// time.
constexpr float DT_S = 0.02f;

/// Fences have a margin of 2 m.
struct Rig {
    Rig()
    {
        params.add("FENCE_", fence);
        params.set("FENCE_ENABLE", 1);
        fence.init();
    }

    // The number of points goes into every item, so a circle passes its centre as the one point.
    // An empty list writes a store without items.
    void store(JQ_PolyFenceType type, const std::vector<Vector2f>& points_m, float radius_m = 0)
    {
        std::vector<JQ_PolyFenceItem> items;
        for (const Vector2f& point : points_m) {
            const Location location = ScriptedPosition::at(point.x, point.y);
            items.push_back({type, location.lat, location.lng, uint8_t(points_m.size()), radius_m});
        }
        ASSERT_TRUE(fence.polyfence().write_fence(items.data(), uint16_t(items.size())));
        fence.update();
    }

    Vector3f adjusted(Vector3f velocity_cms)
    {
        // With a gain of 1 and 100 cm/s/s on both axes, 50 cm of room allows 50 cm/s.
        avoidance.adjust_velocity(velocity_cms, backing_up, 1, 100, 1, 100, DT_S);
        return velocity_cms;
    }

    /// Where a vehicle that keeps asking for this velocity ends up.
    Vector3f drive(const Vector3f& desired_cms, test::Duration duration = 40s)
    {
        // Dividing by 100 turns cm/s into metres: a pass at 150 cm/s moves the vehicle by 0.03 m.
        test::run_for(duration, 20ms, [&] { ahrs.position_neu_m += adjusted(desired_cms) * (DT_S / 100); });
        return ahrs.position_neu_m;
    }

    ScriptedPosition ahrs;
    JQ_Fence fence;
    JQ_Avoid avoidance;
    test::Params params{"AVOID_", avoidance};
    bool backing_up = false;
};

void expect_at(const Vector3f& position_m, float north_m, float east_m)
{
    EXPECT_NEAR(position_m.x, north_m, 0.05);
    EXPECT_NEAR(position_m.y, east_m, 0.05);
}

// The box is long from east to west, so that on a drive north only the wall at 10 m matters.
const std::vector<Vector2f> BOX = {{-10, -100}, {-10, 100}, {10, 100}, {10, -100}};

TEST(Avoidance, StopsAtTheMarginOfEveryKindOfFence)
{
    // Each fence has its nearest edge 10 m north of the start, for instance a circle centred 20 m
    // south with a radius of 30 m. Less the margin of 2 m, every drive should end at 8 m.
    const std::function<void(Rig&)> fences_ten_metres_north[] = {
        [](Rig& rig) { rig.store(POLYGON_INCLUSION, BOX); },
        [](Rig& rig) {
            rig.store(POLYGON_EXCLUSION, {{10, -5}, {10, 5}, {20, 0}});
        },
        [](Rig& rig) {
            rig.store(CIRCLE_INCLUSION, {{-20, 0}}, 30);
        },
        [](Rig& rig) {
            rig.store(CIRCLE_EXCLUSION, {{15, 0}}, 5);
        },
        [](Rig& rig) { rig.store(RETURN_POINT, {}), rig.params.set("FENCE_RADIUS", 10); },
    };
    for (const auto& put_up : fences_ten_metres_north) {
        Rig rig;
        put_up(rig);
        expect_at(rig.drive({150, 0, 0}), 8, 0);

        rig.params.set("FENCE_ENABLE", 0);
        EXPECT_EQ(rig.adjusted({150, 0, 0}), Vector3f(150, 0, 0));
    }
}

TEST(Avoidance, SlidesAlongAWallOrStopsAtIt)
{
    Rig rig;
    rig.store(POLYGON_INCLUSION, BOX);
    // Sliding keeps the 50 cm/s east for all 40 s, which makes 20 m.
    expect_at(rig.drive({100, 50, 0}), 8, 20);

    rig.ahrs.position_neu_m = {};
    rig.params.set("AVOID_BEHAVIOUR", 1);
    // Stopping scales both axes together, so the path keeps its slope of 2 to 1 and ends 4 m east
    // when it is 8 m north.
    expect_at(rig.drive({100, 50, 0}), 8, 4);
}

TEST(Avoidance, DoesNotSlideOutThroughASharpCorner)
{
    Rig rig;
    rig.params.set("AVOID_BACK_SPEED", 0);
    rig.store(POLYGON_INCLUSION, {{-10, -10}, {-10, 10}, {30, 0}});
    const Vector3f end_m = rig.drive({150, 0, 0}, 120s);
    // The two long walls satisfy north + 4 * |east| = 30, and dividing by the length of (1, 4)
    // gives the distance to the nearer one.
    const float to_nearer_wall_m = (30 - end_m.x - 4 * std::fabs(end_m.y)) / std::sqrt(17.0f);
    EXPECT_NEAR(to_nearer_wall_m, 2, 0.05);
}

TEST(Avoidance, BacksOutOfTheMarginAndLetsAVehicleReturnFromOutside)
{
    Rig rig;
    // Without the limit on acceleration, a single pass shows the full correction.
    rig.params.set("AVOID_ACCEL_MAX", 0);
    rig.store(POLYGON_INCLUSION, BOX);

    rig.ahrs.position_neu_m = {9.5, 0, 0};
    // The vehicle is 1.5 m into the margin, and its push is cut to the default back speed of 0.5
    // m/s.
    EXPECT_NEAR(rig.adjusted({100, 0, 0}).x, -50, 0.1);
    EXPECT_TRUE(rig.backing_up);
    // The pilot already retreats faster than the push, so the velocity stands.
    EXPECT_NEAR(rig.adjusted({-80, 0, 0}).x, -80, 0.1);
    // Backing away ends at the dead zone of 0.1 m, short of the margin's edge at 8 m.
    expect_at(rig.drive({}), 8.1f, 0);

    rig.ahrs.position_neu_m = {11, 0, 0};
    // Beyond the wall the inclusion fence is on the wrong side and sets no limit, which leaves the
    // way back open.
    EXPECT_EQ(rig.adjusted({-100, 0, 0}), Vector3f(-100, 0, 0));
}

TEST(Avoidance, KeepsWithinTheBeacons)
{
    Rig rig;
    const Vector2f boundary_cm[] = {{-900, -900}, {-900, 900}, {900, 900}, {900, -900}};
    const QX_Beacon::Backend backend{.vehicle_position_m = {0, 6.5, 0}, .beacons = {}, .boundary_cm = boundary_cm};
    QX_Beacon beacon({.type = 1}, &backend);
    rig.params.set({{"AVOID_ENABLE", 4}, {"AVOID_ACCEL_MAX", 0}});
    // From 6.5 m to the boundary at 9 m, less the fence margin of 2 m, 0.5 m of room is left,
    // which allows 50 cm/s.
    EXPECT_NEAR(rig.adjusted({0, 200, 0}).y, 50, 0.1);
}

TEST(Avoidance, SlowsForAWallAheadAndARoofAbove)
{
    struct Sonar : QX_Proximity_Backend {
        Sonar()
        {
            for (uint8_t sector = 0; sector < 8; sector++) {
                _boundary.cell(2, sector).boundary_point_m = {1.5, sector == 0 ? -5.0f : 5.0f, 0};
            }
            _boundary.cell(2, 0).valid = true;
        }
        QX_Proximity::Status status() const override { return QX_Proximity::Status::Good; }
        float distance_max() const override { return 30; }
        float distance_min() const override { return 0; }
        bool get_upward_distance(float& distance_m) const override { return distance_m = 1.2f, true; }
    } sonar;
    QX_Proximity proximity(&sonar);
    Rig rig;
    rig.params.add("PRX", proximity);
    rig.params.set({{"PRX_TYPE", 1}, {"AVOID_ACCEL_MAX", 0}});

    // The wall is 1.5 m ahead and the roof 1.2 m above. Less the default margin of 1 m, that
    // allows 50 cm/s north and 20 cm/s up, while the speed along the wall is kept.
    EXPECT_LT((rig.adjusted({200, 10, 100}) - Vector3f(50, 10, 20)).length(), 0.1);
    rig.avoidance.proximity_avoidance_enable(false);
    EXPECT_EQ(rig.adjusted({200, 10, 100}), Vector3f(200, 10, 100));
}

TEST(Avoidance, ChangesTheVelocityGraduallyAndLogsWhileItDoes)
{
    CapturedLog log;
    Rig rig;
    rig.store(POLYGON_INCLUSION, BOX);
    rig.ahrs.position_neu_m = {8, 0, 0};
    // The vehicle stands at the margin's edge, where no approach is allowed, but the output may
    // change by just 4 cm/s a pass.
    EXPECT_NEAR(rig.adjusted({100, 0, 0}).x, 96, 0.01);
    EXPECT_NEAR(rig.adjusted({100, 0, 0}).x, 92, 0.01);
    EXPECT_TRUE(rig.avoidance.limits_active());

    // Asking for no velocity changes nothing, so the last change ages. Active records fall at 0,
    // 100, 200, 300 and 400 ms, and the closing one follows at 500 ms.
    rig.drive({}, 2s);
    EXPECT_FALSE(rig.avoidance.limits_active());
    const auto records = log.all<AvoidanceRecord>();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_NEAR(records[0]["MVelX"], 0.96, 1e-4);
    EXPECT_EQ(records[4]["State"], 1);
    EXPECT_EQ(records[5]["State"], 0);
}

} // namespace
