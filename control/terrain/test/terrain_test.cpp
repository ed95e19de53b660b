/*
 * Checks terrain heights against a made-up sea bed that is a tilted plane, so that expected values
 * can be worked out by hand. The fixture's fill plays the data source: it asks for the block round
 * a place, marks every square as present and writes the heights. The tests then cover
 * interpolation, eviction, heights relative to home and altitudes given above terrain.
 */
#include "control/terrain/terrain.h"

#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/scripted_position.h"

#include <gtest/gtest.h>

namespace {

using test::ScriptedPosition;

struct Terrain : testing::Test {
    /// Gives the block round a place a sea bed that rises 2 m with each point north, and falls 1 m with each east.
    QX_Terrain::GridBlock& fill(const Location& location)
    {
        // Leaves the grid position in `info`, which the first test reads back.
        terrain.calculate_grid_info(location, info);
        QX_Terrain::GridBlock& block = *terrain.find_grid_cache(info);
        block.bitmap = UINT64_MAX;
        for (int x = 0; x < 28; x++) {
            for (int y = 0; y < 32; y++) {
                block.height_m[x][y] = int16_t(-100 + 2 * x - y);
            }
        }
        return block;
    }

    /// Metres from the corner of the degree square at 34 S, 151 E.
    static Location from_corner(double north_m, double east_m)
    {
        Location location(-340'000'000, 1'510'000'000, 0, Location::AltFrame::ABSOLUTE);
        location.offset(north_m, east_m);
        return location;
    }

    ScriptedPosition ahrs;
    QX_Terrain terrain;
    test::Params params{"TERRAIN_", terrain};
    QX_Terrain::GridInfo info;
    float height_m = 0;
};

TEST_F(Terrain, InterpolatesBetweenFourPointsThatMustAllBePresent)
{
    const Location place = from_corner(2 * 2400 + 325, 2800 + 750);
    // This miss already claims an empty block, which fill then finds and completes.
    EXPECT_FALSE(terrain.height_amsl(place, height_m, false));

    QX_Terrain::GridBlock& block = fill(place);
    EXPECT_EQ(std::tuple(info.place.lat_degrees, info.place.lng_degrees), std::tuple(-34, 151));
    // At 100 m spacing the place is 51.25 points north and 35.5 east. Steps of 24 and 28 make that
    // block (2, 1), point (3, 7).
    EXPECT_EQ(std::tuple(info.place.index_north, info.place.index_east, info.x, info.y), std::tuple(2, 1, 3, 7));
    EXPECT_EQ(info.place.corner_lat, from_corner(4800, 2800).lat);
    ASSERT_TRUE(terrain.height_amsl(place, height_m, false));
    EXPECT_NEAR(height_m, -100 + 2 * 3.25 - 7.5, 0.01);

    // The four points round the place, (3, 7) to (4, 8), fall in four different squares, numbered
    // eight to a row.
    for (const int square : {1, 2, 9, 10}) {
        block.bitmap = ~(uint64_t{1} << square);
        EXPECT_FALSE(terrain.height_amsl(place, height_m, false)) << square;
    }
    block.bitmap = UINT64_MAX;
    params.set("TERRAIN_ENABLE", 0);
    EXPECT_FALSE(terrain.height_amsl(place, height_m, false));
}

TEST_F(Terrain, DropsTheBlockThatWasUsedLongestAgo)
{
    const auto in_block = [](int n) { return from_corner(n * 2400 + 50, 50); };
    for (int n = 0; n < 12; n++) {
        fill(in_block(n));
    }
    // Moves the clock on, so that the blocks read below become newer than block 5, the one left
    // out.
    test::run_for(1s);
    for (const int n : {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}) {
        EXPECT_TRUE(terrain.height_amsl(in_block(n), height_m, false));
    }
    fill(in_block(12));
    EXPECT_TRUE(terrain.height_amsl(in_block(0), height_m, false));
    EXPECT_FALSE(terrain.height_amsl(in_block(5), height_m, false));
}

TEST_F(Terrain, MeasuresFromHomeAndBridgesAGapOnRequest)
{
    EXPECT_FALSE(terrain.height_above_terrain(height_m, true));
    fill(ScriptedPosition::HOME);
    ahrs.position_neu_m = {100, 0, 7};

    ASSERT_TRUE(terrain.height_amsl(ScriptedPosition::at(100, 0), height_m, true));
    EXPECT_NEAR(height_m, 2, 0.01);
    ASSERT_TRUE(terrain.height_above_terrain(height_m, false));
    EXPECT_NEAR(height_m, 5, 0.01);

    // A place 10 km north lies outside the filled block. The ground height kept from the last
    // successful call, 2 m above home's, turns 8 m into 6 m.
    ahrs.position_neu_m = {10000, 0, 8};
    EXPECT_FALSE(terrain.height_above_terrain(height_m, false));
    ASSERT_TRUE(terrain.height_above_terrain(height_m, true));
    EXPECT_NEAR(height_m, 6, 0.01);
}

TEST_F(Terrain, GivesAltitudesAboveTheBedTheirMeaning)
{
    Location above_bed = ScriptedPosition::at(100, 0);
    // The conversion needs the terrain object that registered itself with Location when the
    // fixture was built.
    above_bed.set_alt_cm(300, Location::AltFrame::ABOVE_TERRAIN);
    int32_t alt_cm = 0;
    EXPECT_FALSE(above_bed.get_alt_cm(Location::AltFrame::ABOVE_HOME, alt_cm)) << "no data yet";

    fill(ScriptedPosition::HOME);
    ASSERT_TRUE(above_bed.get_alt_cm(Location::AltFrame::ABOVE_HOME, alt_cm));
    EXPECT_NEAR(alt_cm, 500, 1) << "the bed there is 2 m above the bed at home";
}

} // namespace
