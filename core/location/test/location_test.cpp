/*
 * Checks that Location converts altitudes between frames, measures and moves positions across the
 * antimeridian and a pole, and rejects coordinates out of range. Conversions find home, origin and
 * ground through static pointers in Location, so tests that need them build a World, whose
 * constructor registers it as both providers. Emptying one of its optionals makes that lookup
 * fail.
 */
#include "core/location/location.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using Frame = Location::AltFrame;

Location at(int32_t lat, int32_t lng, int32_t alt_cm = 0, Frame frame = Frame::ABSOLUTE)
{
    return {lat, lng, alt_cm, frame};
}

struct World final : Location::References, Location::Terrain {
    World()
    {
        Location::set_references(this);
        Location::set_terrain(this);
    }

    template <typename T>
    static bool give(const std::optional<T>& known, T& out)
    {
        // Writes the old value back when nothing is known, so a failed lookup leaves the output as
        // it was.
        out = known.value_or(out);
        return known.has_value();
    }
    bool get_home_alt_cm(int32_t& alt_cm) const override { return give(home_cm, alt_cm); }
    bool get_origin(Location& location) const override { return give(origin, location); }
    bool height_amsl(const Location&, float& height_m, bool) override { return give(ground_m, height_m); }

    std::optional<int32_t> home_cm = 1000;
    std::optional<Location> origin = at(600'000'000, 1'799'999'000, 300);
    std::optional<float> ground_m = -20;
};

// One height, 500 cm above sea level, as World's values give it in each frame: 500 - 1000 from
// home, 500 - 300 from the origin and 500 + 2000 from ground at -20 m. Change the two together.
const std::pair<Frame, int32_t> SAME_HEIGHT[] = {
    {Frame::ABSOLUTE, 500}, {Frame::ABOVE_HOME, -500}, {Frame::ABOVE_ORIGIN, 200}, {Frame::ABOVE_TERRAIN, 2500}};

TEST(Location, AltitudeConvertsBetweenAllFrames)
{
    World world;
    for (const auto& [from, from_cm] : SAME_HEIGHT) {
        for (const auto& [to, to_cm] : SAME_HEIGHT) {
            Location location = at(1, 2, from_cm, from);
            // This flag lies beside the frame flags that a conversion rewrites, and has to survive
            // it.
            location.loiter_xtrack = true;
            ASSERT_TRUE(location.change_alt_frame(to));
            EXPECT_EQ(location.alt, to_cm);
            EXPECT_EQ(location.get_alt_frame(), to);
            EXPECT_TRUE(location.loiter_xtrack);
        }
    }
    EXPECT_FALSE(at(1, 2).change_alt_frame(Frame(4)));
}

TEST(Location, WithoutReferencesOnlyTheStoredFrameIsKnown)
{
    const auto check = [] {
        for (const auto& [from, from_cm] : SAME_HEIGHT) {
            for (const auto& [to, to_cm] : SAME_HEIGHT) {
                // A failed conversion must leave this 7 in place; one to the stored frame needs no
                // lookup and must succeed.
                int32_t alt_cm = 7;
                EXPECT_EQ(at(1, 2, from_cm, from).get_alt_cm(to, alt_cm), from == to);
                EXPECT_EQ(alt_cm, from == to ? to_cm : 7);
            }
        }
        Vector3f neu_cm;
        EXPECT_FALSE(at(1, 2).get_vector_from_origin_NEU(neu_cm));
        // Without an origin the horizontal offset is dropped, and -7.9 cm is cut towards zero to
        // -7, not rounded to -8.
        EXPECT_EQ(Location({100, 100, -7.9f}, Frame::ABOVE_HOME), at(0, 0, -7, Frame::ABOVE_HOME));
    };
    check();

    World world;
    world.home_cm.reset();
    world.origin.reset();
    world.ground_m.reset();
    check();
}

TEST(Location, OffsetFromTheOriginComesBackAcrossTheAntimeridian)
{
    World world;
    const Vector3f offset_cm(-20000, 30000, -450);
    const Location location(offset_cm, Frame::ABOVE_ORIGIN);
    // The origin is 1000 units short of 180 degrees, about 5.6 m at this latitude, so 300 m east
    // has to wrap.
    EXPECT_LT(location.lng, 0);

    Vector3f neu_cm;
    ASSERT_TRUE(location.get_vector_from_origin_NEU(neu_cm));
    EXPECT_LT((neu_cm - offset_cm).length(), 2);
}

TEST(Location, DistancesShrinkWithLatitude)
{
    // A thousandth of a degree is 111.32 m, and half of that along the 60th parallel.
    const Location here = at(599'995'000, 1'799'995'000, 300),
                   there = at(600'005'000, -1'799'995'000, 100, Frame::ABOVE_HOME);
    EXPECT_LT((here.get_distance_NED(there) - Vector3f(111.319f, 55.659f, 2)).length(), 0.002);
    EXPECT_NEAR(there.get_distance(here), 124.458, 0.002);
    EXPECT_NEAR(here.get_bearing_to(there), 2656, 1);

    // The plain difference, 3,599,999,998, does not fit in 32 bits; less a full turn of
    // 3,600,000,000 it is -2.
    EXPECT_EQ(Location::diff_longitude(1'799'999'999, -1'799'999'999), -2);
    EXPECT_EQ(Location::diff_longitude(-1'799'999'999, 1'799'999'999), 2);
}

TEST(Location, BearingsRunClockwiseFromNorth)
{
    const Location here = at(-350'000'000, 1'490'000'000);
    for (const int bearing_deg : {0, 90, 180, 270, 315}) {
        Location there = here;
        there.offset_bearing(bearing_deg, 1000);
        EXPECT_NEAR(here.get_bearing_to(there), bearing_deg * 100, 1);
        EXPECT_NEAR(here.get_distance(there), 1000, 0.02);
        EXPECT_NEAR(get_bearing_cd({}, here.get_distance_NED(there)), bearing_deg * 100, 1);
    }
    EXPECT_EQ(here.get_bearing_to(here), 9000);
}

TEST(Location, AnyMoveEndsInRange)
{
    Location location = at(899'999'000, 123);
    location.offset(1000, 0);
    // 1000 m is 89,832 units, which overshoots the pole, so the latitude folds back to 899,911,168
    // while the longitude stays.
    EXPECT_EQ(location, at(1'800'000'000 - (899'999'000 + 89'832), 123));

    for (const double distance_m : {1e7, -3e7, 1e30, double(NAN)}) {
        location.offset(distance_m, distance_m);
        EXPECT_TRUE(location.check_latlng()) << distance_m;
    }
    EXPECT_FALSE(at(900'000'001, 0).check_latlng());
    // INT32_MIN has no positive counterpart in 32 bits, so a range check that took its absolute
    // value would overflow.
    EXPECT_FALSE(at(0, INT32_MIN).check_latlng());
    EXPECT_TRUE(check_latlng(-90.0f, 180.0f));
    EXPECT_FALSE(check_latlng(0.0f, NAN));
}

} // namespace
