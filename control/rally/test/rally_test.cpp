#include "control/rally/rally.h"

#include "tests/support/bytes.h"
#include "tests/support/params.h"
#include "tests/support/scripted_position.h"

#include <gtest/gtest.h>

namespace {

using test::ScriptedPosition;

RallyLocation point_at(double north_m, int16_t alt_m = 0)
{
    const Location location = ScriptedPosition::at(north_m, 0);
    return {location.lat, location.lng, alt_m};
}

TEST(Rally, StoresFiftyPointsInTheirLayout)
{
    QX_Rally rally;
    const RallyLocation point{0x04030201, -2, -3, 4, 35999, 5};
    for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(rally.append(i == 1 ? point : RallyLocation{}));
    }
    EXPECT_FALSE(rally.append(point));
    EXPECT_EQ(rally.get_rally_total(), 50);

    test::Bytes record(15);
    StorageAccess(StorageManager::StorageArea_Rally).read_block(record.data(), 15, 15);
    EXPECT_EQ(record, (test::Bytes{1, 2, 3, 4, 0xFE, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF, 4, 0, 0x9F, 0x8C, 5}));

    RallyLocation read;
    EXPECT_FALSE(rally.get_rally_point_with_index(0, read)) << "empty";
    EXPECT_TRUE(rally.get_rally_point_with_index(1, read) && read == point);
    rally.truncate(1);
    EXPECT_FALSE(rally.get_rally_point_with_index(1, read));
    EXPECT_FALSE(rally.set_rally_point_with_index(1, point));
}

TEST(Rally, FindsTheNearestValidPointWithinTheLimit)
{
    struct AfloatOnly : QX_Rally {
        bool is_valid(const Location& location) const override { return location.alt >= 0; }
    } rally;
    ScriptedPosition ahrs;
    test::Params params("RALLY_", rally);
    RallyLocation found;
    EXPECT_FALSE(rally.find_nearest_rally_point(ScriptedPosition::HOME, found));

    for (const RallyLocation& point : {point_at(4000), point_at(2500, 1), point_at(2500, 2), point_at(10, -5)}) {
        rally.append(point);
    }
    ASSERT_TRUE(rally.find_nearest_rally_point(ScriptedPosition::HOME, found));
    EXPECT_EQ(found, point_at(2500, 1));
    params.set("RALLY_LIMIT_KM", 2);
    EXPECT_FALSE(rally.find_nearest_rally_point(ScriptedPosition::HOME, found));
}

} // namespace
