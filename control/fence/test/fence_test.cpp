/*
 * Exercises the geofence end to end against scripted doubles for position, clock, parameters and
 * serial port. Most tests build a Rig, store or send fence data, call update() to load it, move
 * the vehicle and compare the breach bits that check() returns. In those bits 1 is the ceiling, 2
 * the distance from home, 4 the stored polygons and circles, and 8 the floor. The storage area
 * outlives a Rig, so some tests fill it first and then build a Rig to see what start-up makes of
 * it. The last tests drive the same store through the legacy point messages.
 */
#include "control/fence/fence.h"

#include "gcs/wire.h"
#include "mavlink/messages/fence_fetch_point.h"
#include "mavlink/messages/fence_point.h"
#include "tests/support/captured_log.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/scripted_position.h"
#include "tests/support/serial_port.h"
#include "tests/support/status_texts.h"

#include <gtest/gtest.h>

namespace {

using enum JQ_PolyFenceType;
using Items = std::vector<JQ_PolyFenceItem>;
using test::Bytes;
using test::ScriptedPosition;

// Joins item lists so that a fence reads as a sum. The order of the operands is the order of the
// items, which matters because a polygon is a run of consecutive vertices.
Items operator+(Items first, const Items& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Builds a list of one item from metres north and east. The conversion to 1e-7 degrees rounds, so
// tests that need exact coordinates write the integers themselves.
Items single(JQ_PolyFenceType type, double north_m, double east_m, float radius_m = 0, uint8_t vertex_count = 0)
{
    const Location location = ScriptedPosition::at(north_m, east_m);
    return {{type, location.lat, location.lng, vertex_count, radius_m}};
}

Items square(JQ_PolyFenceType type, double north_m, double half_side_m)
{
    // Each corner carries the vertex count 4, since every vertex of a polygon must state the
    // length of its run.
    const auto corner = [&](int n, int e) { return single(type, north_m + n * half_side_m, e * half_side_m, 0, 4); };
    // The corners go round the square in turn; swapping two neighbours would make the edges cross.
    return corner(-1, -1) + corner(-1, 1) + corner(1, 1) + corner(1, -1);
}

constexpr StorageAccess AREA(StorageManager::StorageArea_Fence);

// Reads raw bytes past the loader, so that the layout itself can be compared.
Bytes stored(size_t length)
{
    Bytes bytes(length);
    AREA.read_block(bytes.data(), 0, length);
    return bytes;
}

struct Rig {
    explicit Rig(test::Params::Settings settings = {})
    {
        // Settings go in before init(), because start-up may depend on them: converting the older
        // storage format needs FENCE_TOTAL.
        params.set(settings);
        fence.init();
        fence.update();
    }

    // Only stores the list. The breach test sees it after the next fence.update().
    bool write(const Items& items) { return store.write_fence(items.data(), uint16_t(items.size())); }

    Items read()
    {
        Items items(store.num_stored_items());
        for (uint16_t seq = 0; seq < items.size(); seq++) {
            EXPECT_TRUE(store.get_item(seq, items[seq]));
        }
        return items;
    }

    // Moves the vehicle along the north axis and returns only the breaches that are new in this
    // check; get_breaches() holds those that persist.
    int check_at(float north_m, float up_m = 0)
    {
        ahrs.position_neu_m = {north_m, 0, up_m};
        return fence.check();
    }

    // Also checks that the verdict and the text agree. The message starts as null and is
    // dereferenced after the call, so pre_arm_check() has to set it, to an empty string, even when
    // it passes.
    std::string pre_arm()
    {
        const char* message = nullptr;
        const bool passed = fence.pre_arm_check(message);
        EXPECT_EQ(passed, *message == '\0');
        return message;
    }

    void send_point(uint8_t index, uint8_t count, float lat, float lng)
    {
        store.handle_msg(MAVLINK_COMM_0, mavlink::as_received(mavlink_fence_point_t{1, 1, index, count, lat, lng}));
    }

    // Members are built in this order: the store reference and the parameters both use the fence,
    // so they must follow it.
    ScriptedPosition ahrs;
    test::StatusTexts texts;
    JQ_Fence fence;
    JQ_PolyFence_loader& store = fence.polyfence();
    test::Params params{"FENCE_", fence};
};

TEST(Fence, CountsABreachOfEachLimitAndAnotherTwentyMetresFurtherOut)
{
    const struct {
        uint8_t kind;
        float north, up, limit_m;
    } cases[] = {{1, 0, 1, 100}, {2, 1, 0, 300}, {8, 0, -1, 10}};

    for (const auto& [kind, north, up, limit_m] : cases) {
        Rig rig({{"FENCE_TYPE", 15}});
        rig.fence.enable(true);
        // Metres beyond the limit, with the bits expected as new. The breach at 1 m sets the next
        // report 20 m further out, at 21 m, so 20.9 m gives nothing. Coming back to 5 m is still a
        // breach but not a new one, which leaves a count of 2 and a distance of 5.
        const std::pair<float, int> walk[] = {{-0.1, 0}, {1, kind}, {20.9, 0}, {21, kind}, {5, 0}};
        for (const auto& [beyond_m, new_breaches] : walk) {
            EXPECT_EQ(rig.check_at(north * (limit_m + beyond_m), up * (limit_m + beyond_m)), new_breaches) << beyond_m;
        }
        EXPECT_EQ(rig.fence.get_breaches(), kind);
        EXPECT_EQ(rig.fence.get_breach_count(), 2);
        EXPECT_FLOAT_EQ(rig.fence.get_breach_distance(kind), 5);
        EXPECT_TRUE(rig.fence.sys_status_failed());

        const auto target = [&, north = north, up = up](float m) { return ScriptedPosition::at(north * m, 0, up * m); };
        EXPECT_TRUE(rig.fence.check_destination_within_fence(target(limit_m - 1)));
        EXPECT_FALSE(rig.fence.check_destination_within_fence(target(limit_m + 1)));

        rig.check_at(0);
        EXPECT_EQ(rig.fence.get_breaches(), 0);
    }
}

TEST(Fence, HasAFloorOnlyOnceSwitchedOnAndForgetsBreachesWhenSwitchedOff)
{
    CapturedLog log;
    // Type 10 is 2 + 8, distance and floor. Enabling by parameter leaves the floor off, so 50 m
    // below home reports only the distance breach until enable(true) is called.
    Rig rig({{"FENCE_TYPE", 10}, {"FENCE_ENABLE", 1}});
    EXPECT_EQ(rig.check_at(400, -50), 2);
    rig.fence.enable(true);
    // Only the floor is new here: the distance breach was already reported at the same 400 m.
    EXPECT_EQ(rig.check_at(400, -50), 8);
    rig.fence.disable_floor();
    EXPECT_EQ(rig.fence.get_breaches(), 2);
    rig.fence.enable(false);
    EXPECT_EQ(rig.check_at(400, -50) | rig.fence.get_breaches(), 0);
    rig.fence.enable(true);

    // The comparison covers order and number, so an event logged twice would fail it too. The next
    // line checks that switching at run time does not save the parameter.
    EXPECT_EQ(log.events(), (std::vector{LogEvent(80), LogEvent(81), LogEvent(42), LogEvent(41), LogEvent(80)}));
    EXPECT_FALSE(rig.params.stored("FENCE_ENABLE"));
}

TEST(Fence, LeavesThePilotTenSecondsToRecoverFromABreach)
{
    Rig rig({{"FENCE_ENABLE", 1}});
    // Without a breach there is nothing to recover from, so this call must not hide the breach
    // that follows.
    rig.fence.manual_recovery_start();
    EXPECT_EQ(rig.check_at(301), 2);
    rig.fence.manual_recovery_start();
    test::run_for(9999ms);
    // At 400 m the vehicle is far past the 20 m step from 301 m, so only the recovery period keeps
    // this at 0. One millisecond later the ten seconds are over and the breach is reported.
    EXPECT_EQ(rig.check_at(400), 0);
    test::run_for(1ms);
    EXPECT_EQ(rig.check_at(400), 2);
}

TEST(Fence, RefusesArmingWithSettingsThatMakeNoSense)
{
    // The settings under test are applied after start-up, so pre_arm_check() has to read the
    // parameters as they are now.
    const auto verdict = [](test::Params::Settings settings) {
        Rig rig({{"FENCE_ENABLE", 1}});
        rig.params.set(settings);
        return rig.pre_arm();
    };
    EXPECT_EQ(verdict({}), "");
    // A disabled fence is not validated, so the bad radius goes unnoticed.
    EXPECT_EQ(verdict({{"FENCE_ENABLE", 0}, {"FENCE_RADIUS", -1}}), "");
    EXPECT_EQ(verdict({{"FENCE_TYPE", 4}}), "Fences enabled, but none selected");
    EXPECT_EQ(verdict({{"FENCE_RADIUS", -1}}), "Invalid FENCE_RADIUS value");
    EXPECT_EQ(verdict({{"FENCE_RADIUS", 1}}), "FENCE_MARGIN is less than FENCE_RADIUS");
    EXPECT_EQ(verdict({{"FENCE_ALT_MAX", -1}}), "Invalid FENCE_ALT_MAX value");
    EXPECT_EQ(verdict({{"FENCE_ALT_MIN", -101}}), "Invalid FENCE_ALT_MIN value");
    EXPECT_EQ(verdict({{"FENCE_MARGIN", -1}}), "Invalid FENCE_MARGIN value");
    EXPECT_EQ(verdict({{"FENCE_ALT_MIN", 101}}), "FENCE_ALT_MAX < FENCE_ALT_MIN");
    // Each altitude is acceptable by itself; it is the 4 m between them that is too little for the
    // margin.
    EXPECT_EQ(verdict({{"FENCE_ALT_MAX", 3}, {"FENCE_ALT_MIN", -1}}), "FENCE_MARGIN too big");
}

TEST(Fence, AllowsArmingOnlyWithAPositionInsideIt)
{
    Rig rig({{"FENCE_TYPE", 15}});
    rig.fence.enable(true);
    rig.write(single(CIRCLE_INCLUSION, 0, 0, 1.5));
    rig.fence.update();
    EXPECT_EQ(rig.pre_arm(), "Margin is less than inclusion circle radius");

    rig.write(single(CIRCLE_INCLUSION, 0, 0, 50));
    rig.fence.update();
    EXPECT_EQ(rig.check_at(400, -20), 2 | 4 | 8);
    rig.ahrs.position_neu_m = {100, 0, 0};
    EXPECT_EQ(rig.pre_arm(), "vehicle outside fence");
    // No check() runs after the one at 400 m, so the breaches it recorded are out of date. Arming
    // must be judged by the present position instead.
    rig.ahrs.position_neu_m = {};
    EXPECT_EQ(rig.pre_arm(), "") << "hauled back in while disarmed";
    rig.ahrs.has_position = false;
    EXPECT_EQ(rig.pre_arm(), "Fence requires position");
}

TEST(FenceStore, ReloadsEveryKindOfFenceAndDetectsItsBreach)
{
    // Along the north axis the edges lie at 100 for the inclusion square, 25 for the exclusion
    // square, -70 for the inclusion circle (50 - 120) and -24.5 for the exclusion circle (-30 +
    // 5.5). Each pair below straddles one of them. At 100.1 the vehicle is still inside the
    // inclusion circle, and at -70.1 inside the inclusion square, so leaving any one inclusion
    // fence is a breach.
    const Items items = single(RETURN_POINT, 1, 2) + square(POLYGON_INCLUSION, 0, 100) +
                        square(POLYGON_EXCLUSION, 30, 5) + single(CIRCLE_INCLUSION, 50, 0, 120) +
                        single(CIRCLE_EXCLUSION, -30, 0, 5.5);
    // The temporary Rig is gone after this line, so the next one can know the fence only from
    // storage.
    ASSERT_TRUE(Rig().write(items));

    Rig rig({{"FENCE_ENABLE", 1}, {"FENCE_TYPE", 4}});
    EXPECT_EQ(rig.read(), items);
    const std::pair<float, float> inside_then_outside[] = {{99.9, 100.1}, {24.9, 25.1}, {-69.9, -70.1}, {-24.4, -24.6}};
    for (const auto& [inside_m, outside_m] : inside_then_outside) {
        EXPECT_EQ(rig.check_at(inside_m) | rig.fence.get_breaches(), 0) << inside_m;
        EXPECT_EQ(rig.check_at(outside_m), 4) << outside_m;
        EXPECT_EQ(rig.check_at(outside_m), 0) << "no longer new";
        EXPECT_FALSE(rig.fence.check_destination_within_fence(ScriptedPosition::at(outside_m, 0)));
    }
}

TEST(FenceStore, KeepsItsRecordLayout)
{
    Rig rig;
    EXPECT_EQ(stored(5), (Bytes{235, 0, 0, 0, 99}));

    // The whole radius 30 is stored as an integer under type 94, while 30.5 keeps type 93 and its
    // float bytes. The sizes add up to 4 + 13 + 13 + 9 + 26 + 1 = 66 bytes.
    ASSERT_TRUE(rig.write({{CIRCLE_INCLUSION, 1, -1, 0, 30},
                           {CIRCLE_EXCLUSION, 2, 3, 0, 30.5},
                           {RETURN_POINT, 4, 5},
                           {POLYGON_EXCLUSION, 6, 7, 3},
                           {POLYGON_EXCLUSION, 8, 9, 3},
                           {POLYGON_EXCLUSION, 10, 11, 3}}));
    // clang-format off
    EXPECT_EQ(stored(66), (Bytes{235, 0, 0, 0,
                                 94, 1, 0, 0, 0, 255, 255, 255, 255, 30, 0, 0, 0,
                                 93, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0xF4, 0x41,
                                 95, 4, 0, 0, 0, 5, 0, 0, 0,
                                 97, 3, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0,
                                 99}));
    // clang-format on
    EXPECT_EQ(rig.params.get("FENCE_TOTAL"), 7);
}

TEST(FenceStore, RefusesABadListAndKeepsWhatItHas)
{
    // A lone vertex that promises three, so whatever follows it is judged as the second vertex.
    const Items corner = single(POLYGON_INCLUSION, 0, 0, 0, 3);
    const Items circle = single(CIRCLE_INCLUSION, 0, 0, 10);
    const auto polygon = [](uint8_t count) { return Items(count, {POLYGON_INCLUSION, 1, 1, count}); };
    const std::pair<Items, const char*> cases[] = {
        {polygon(2), "Invalid vertex count (2)"},
        {corner + single(POLYGON_EXCLUSION, 0, 0, 0, 3), "Received incorrect vertex type (want=98 got=97)"},
        {corner + polygon(4), "Unexpected vertex count want=3 got=4"},
        {corner + circle, "Received incorrect type (want=98 got=92)"},
        {corner + corner, "Incorrect item count"},
        {single(CIRCLE_INCLUSION, 0, 0, 0), "Non-positive circle radius"},
        {single(CIRCLE_INCLUSION, 0, 0, NAN), "Non-positive circle radius"},
        {single(CIRCLE_EXCLUSION, 0, 0, INFINITY), "Non-positive circle radius"},
        {single(RETURN_POINT, 0, 0) + single(RETURN_POINT, 0, 0), "Multiple return points"},
        {{{RETURN_POINT, 900'000'001, 0}}, "Bad lat or lon"},
        {polygon(80) + circle + circle, "Fence exceeds storage size"}, // by one byte
    };
    // Fills the area to the last byte: 4 + (2 + 82 * 8) + 9 + 1 = 672. The oversized case above
    // needs 4 + 642 + 13 + 13 + 1 = 673.
    const Items exactly_full = polygon(82) + single(RETURN_POINT, 0, 0);
    Rig rig;
    ASSERT_TRUE(rig.write(exactly_full));
    for (const auto& [items, reason] : cases) {
        // Several cases share a reason, so an earlier text must not satisfy a later case.
        rig.texts.clear();
        EXPECT_FALSE(rig.write(items));
        EXPECT_TRUE(rig.texts.heard(reason)) << reason;
        EXPECT_EQ(rig.read(), exactly_full);
    }
}

TEST(FenceStore, IsErasedByTheOperatorsZeroTotalButNotByItsOwn)
{
    Rig rig;
    rig.write(square(POLYGON_INCLUSION, 0, 10));
    rig.fence.update();
    // Writing this circle sets FENCE_TOTAL to 0 by itself, and update() must not take that for the
    // operator's request to erase.
    const Items tiny_circle = single(CIRCLE_EXCLUSION, 0, 0, 0.0005f);
    rig.write(tiny_circle);
    EXPECT_EQ(rig.params.get("FENCE_TOTAL"), 0);
    rig.fence.update();
    EXPECT_EQ(rig.read(), tiny_circle);
    EXPECT_EQ(rig.store.total_fence_count(), 1u);

    rig.write(square(POLYGON_INCLUSION, 0, 10));
    // No update() runs between the write and this change, and the last one saw 0 as well. The
    // erasure is therefore noticed only if the write has recorded its own total.
    rig.params.set("FENCE_TOTAL", 0);
    rig.fence.update();
    EXPECT_EQ(rig.read(), Items{});
    EXPECT_EQ(rig.store.total_fence_count(), 0u);
}

TEST(FenceStore, ReportsDamagedStorageAndBlocksArming)
{
    // The first two cannot be walked as records: 7 is no type, and 255 vertices would end at byte
    // 4 + 2 + 255 * 8 = 2046 of 672. The other three are complete records whose contents are
    // refused.
    const std::pair<Bytes, const char*> cases[] = {
        {{7}, "Fence corrupt"},
        {{98, 255}, "Fence corrupt"},
        {{98, 0, 99}, "JQ_Fence: invalid polygon vertex count"},
        {{94, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99}, "JQ_Fence: non-positive circle radius"},
        {{95, 0, 0, 0, 0, 0, 0, 0, 0, 95, 0, 0, 0, 0, 0, 0, 0, 0, 99}, "PolyFence: Multiple return points found"},
    };
    for (const auto& [records, text] : cases) {
        AREA.write_uint32(0, 235);
        AREA.write_block(4, records.data(), records.size());
        Rig rig({{"FENCE_ENABLE", 1}});
        // A second update() after the one in the constructor: the exact list of texts below shows
        // that the damage is reported once, not on every pass.
        rig.fence.update();
        EXPECT_EQ(rig.texts.all(), std::vector<std::string>{text});
        EXPECT_EQ(rig.pre_arm(), "Fences invalid");
    }
}

TEST(FenceStore, LoadsOnceThereIsAnOrigin)
{
    Rig rig;
    rig.ahrs.has_position = false;
    rig.write(single(CIRCLE_EXCLUSION, 30, -40, 5));
    rig.fence.update();
    Vector2f centre_cm;
    float radius_m = 0;
    EXPECT_FALSE(rig.store.get_exclusion_circle(0, centre_cm, radius_m));

    rig.ahrs.has_position = true;
    // Nothing was written since the failed attempt, so update() has to retry by itself once a
    // position exists.
    rig.fence.update();
    ASSERT_TRUE(rig.store.get_exclusion_circle(0, centre_cm, radius_m));
    // One storage step of 1e-7 degrees is about 1.1 cm of latitude, hence a tolerance of 2 cm
    // instead of equality.
    EXPECT_LT((centre_cm - Vector2f(3000, -4000)).length(), 2);
}

TEST(LegacyFence, ConvertsTheOlderStorageFormat)
{
    // The older format has no mark and starts at byte 0: the return point, three vertices and a
    // copy of the first vertex. FENCE_TOTAL counts all five, and the closing copy is dropped in
    // the conversion.
    const int32_t points[] = {1, 2, 3, 4, 5, 6, 7, -8, 3, 4};
    AREA.write_block(0, points, sizeof points);
    Rig rig({{"FENCE_TOTAL", 5}});
    EXPECT_EQ(rig.read(), (Items{{RETURN_POINT, 1, 2},
                                 {POLYGON_INCLUSION, 3, 4, 3},
                                 {POLYGON_INCLUSION, 5, 6, 3},
                                 {POLYGON_INCLUSION, 7, -8, 3}}));
}

TEST(LegacyFence, TakesPointsInAnyOrderOverAnyFenceAndGivesThemBack)
{
    using Point = std::pair<float, float>;
    // Indexed as the protocol does: 0 is the return point, 1 to 3 are the vertices and 4 repeats
    // vertex 1.
    const Point points[] = {{10.5, 20.5}, {10, 20}, {12, 20}, {10, 23}, {10, 20}};
    Rig rig;
    mavlink_wire(MAVLINK_COMM_0).open(test::serial(1));
    const auto fetch = [&](uint8_t index) {
        rig.store.handle_msg(MAVLINK_COMM_0, mavlink::as_received(mavlink_fence_fetch_point_t{1, 1, index}));
        const Bytes frame = test::serial(1).take_sent();
        Point point{};
        // A MAVLink 2 header takes 10 bytes, and the two floats lead the payload. Without a reply
        // the point stays at (0, 0), which the test reads as a refusal.
        if (!frame.empty()) {
            std::memcpy(&point.first, &frame.at(10), 4);
            std::memcpy(&point.second, &frame.at(14), 4);
        }
        return point;
    };

    rig.write(square(POLYGON_EXCLUSION, 0, 10));
    EXPECT_EQ(fetch(1), Point());
    EXPECT_TRUE(rig.texts.heard("Vehicle contains advanced fences"));

    // Must come before the points, because a point whose count differs from FENCE_TOTAL is
    // refused.
    rig.params.set("FENCE_TOTAL", 5);
    for (const uint8_t index : {3, 1, 4, 2}) {
        rig.send_point(index, 5, points[index].first, points[index].second);
    }
    // The middle is that of the bounding box, (10 + 12) / 2 and (20 + 23) / 2. The mean of the
    // vertices would give about (10.67, 21).
    EXPECT_EQ(fetch(0), Point(11, 21.5)) << "the middle stands in for a missing return point";
    rig.send_point(0, 5, points[0].first, points[0].second);
    for (uint8_t index = 0; index < 5; index++) {
        EXPECT_EQ(fetch(index), points[index]);
    }
    EXPECT_EQ(fetch(5), Point());
    EXPECT_EQ(rig.texts.last(), "Invalid fence point, index past total(5 >= 5)");
}

TEST(LegacyFence, HoldsEightyFourPointsAndRefusesBadOnes)
{
    Rig rig;
    rig.params.set("FENCE_TOTAL", 84);
    for (uint8_t index = 0; index < 84; index++) {
        rig.send_point(index, 84, 1, index);
    }
    const Items full = rig.read();
    // Of the 84 points, index 0 is the return point, 1 to 82 are vertices and 83 is the closing
    // point, which is not stored. The last item is therefore vertex 82, at 82 degrees.
    ASSERT_EQ(full.size(), 83u);
    EXPECT_EQ(full.back().lng, 820'000'000);

    // Total, index, count, latitude and the expected text. The valid totals run from 5, a triangle
    // with its two extra points, to 84, which is 672 / 8.
    const std::tuple<float, uint8_t, uint8_t, float, const char*> cases[] = {
        {85, 83, 85, 1, "Invalid FENCE_TOTAL"},
        {4, 1, 4, 1, "Invalid FENCE_TOTAL"},
        {6, 1, 5, 1, "Invalid fence point, bad count (5 vs 6)"},
        {6, 6, 6, 1, "Invalid fence point, index past total (6 >= 6)"},
        {6, 1, 6, NAN, "Invalid fence point, bad lat or lng"},
    };
    for (const auto& [total, index, count, lat, text] : cases) {
        rig.params.set("FENCE_TOTAL", total);
        rig.send_point(index, count, lat, 1);
        EXPECT_EQ(rig.texts.last(), text);
        // Changing FENCE_TOTAL and sending a refused point must both leave the stored fence alone.
        EXPECT_EQ(rig.read(), full);
    }
}

} // namespace
