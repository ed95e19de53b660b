/*
 * Checks the boundary on cells filled by hand, then the front end with a fake driver. `see` marks
 * one cell as valid and gives it distances but no boundary point, so the test that needs geometry
 * sets the points itself. `obstacles_of` tries each possible number to show which obstacles exist.
 */
#include "mavlink/message.h"
#include "sensors/positioning/proximity/backend.h"
#include "tests/support/params.h"

#include <gtest/gtest.h>

namespace {

using Boundary = QX_Proximity_Boundary_3D;

void see(Boundary& boundary, uint8_t layer, uint8_t sector, float distance_m)
{
    Boundary::Cell& cell = boundary.cell(layer, sector);
    cell.valid = true;
    // Adding the layer lets an angle identify its cell: sector 2 of layer 3 gives 45 * 2 + 3 = 93.
    cell.angle_deg = 45.0f * sector + layer;
    cell.distance_m = distance_m;
    // The filter starts half a metre off the raw distance, so a mix-up of the two shows.
    cell.filtered_distance_m.reset(distance_m + 0.5f);
}

std::vector<int> obstacles_of(const Boundary& boundary)
{
    std::vector<int> present;
    // The counter is an int because a `uint8_t` would wrap after 255 and the loop would not end.
    for (int obstacle = 0; obstacle <= UINT8_MAX; obstacle++) {
        if (Vector3f nearest; boundary.get_obstacle(obstacle, nearest)) {
            present.push_back(obstacle);
        }
    }
    return present;
}

TEST(ProximityBoundary, ASectorMakesThreeObstaclesWithinItsLayer)
{
    Boundary boundary;
    see(boundary, 2, 2, 1);
    // Layer 2 starts at 2 * 8 = 16. Sector 2 is obstacle 18's own sector, 17's next and 16's next
    // but one.
    EXPECT_EQ(obstacles_of(boundary), (std::vector{16, 17, 18}));
    see(boundary, 4, 0, 1);
    // Sector 0 wraps round to obstacles 38 and 39 of its own layer and adds nothing to layer 3.
    EXPECT_EQ(obstacles_of(boundary), (std::vector{16, 17, 18, 32, 38, 39}));
}

TEST(ProximityBoundary, AWallAheadIsMetOnlyByAPathThatReachesIt)
{
    Boundary boundary;
    // Only sector 0 is valid, which is enough for obstacle 23: it starts at sector 7 and has
    // sector 0 as its next.
    see(boundary, 2, 0, 4);
    boundary.cell(2, 7).boundary_point_m = {4, -2, 0};
    boundary.cell(2, 0).boundary_point_m = {4, 2, 0};

    Vector3f point;
    ASSERT_TRUE(boundary.get_obstacle(23, point));
    EXPECT_EQ(point, Vector3f(4, 0, 0));
    // The wall stands at x = 4, so a path ending at x = 3 stops short. The one to (8, 2) meets it
    // halfway, at y = 1.
    EXPECT_FALSE(boundary.closest_point_from_segment_to_obstacle(23, {}, {3, 0, 0}, point));
    EXPECT_TRUE(boundary.closest_point_from_segment_to_obstacle(23, {}, {8, 2, 0}, point));
    EXPECT_EQ(point, Vector3f(4, 1, 0));
    // Obstacle 20 depends on sectors 4, 5 and 6, none of which is valid.
    EXPECT_FALSE(boundary.closest_point_from_segment_to_obstacle(20, {}, {8, 2, 0}, point));
}

TEST(ProximityBoundary, TheClosestObjectIsTheFirstNearestOneThatIsNotBelow)
{
    Boundary boundary;
    float angle_deg = 0, distance_m = 0;
    // Layer 1 is below the horizontal, so even an echo at 1 m does not count.
    see(boundary, 1, 0, 1);
    EXPECT_FALSE(boundary.get_closest_object(angle_deg, distance_m));

    see(boundary, 2, 0, 5);
    see(boundary, 3, 2, 3);
    see(boundary, 4, 1, 3);
    ASSERT_TRUE(boundary.get_closest_object(angle_deg, distance_m));
    EXPECT_EQ(std::pair(angle_deg, distance_m), std::pair(93.0f, 3.0f));

    QX_Proximity::Proximity_Distance_Array raw, filtered;
    // Layer 0 exists but sees nothing, while layer 5 is past the last one.
    EXPECT_FALSE(boundary.get_layer_distances(0, 20, raw, filtered));
    EXPECT_FALSE(boundary.get_layer_distances(5, 20, raw, filtered));
    ASSERT_TRUE(boundary.get_layer_distances(3, 20, raw, filtered));
    EXPECT_EQ(filtered.distance, (std::array<float, 8>{20, 20, 3.5, 20, 20, 20, 20, 20}));
    EXPECT_EQ(filtered.valid_mask, 0x04);
}

struct Sensor : QX_Proximity_Backend {
    // The base class is constructed first, so `_boundary` is ready to be filled here.
    Sensor() { see(_boundary, 2, 1, 3); }

    QX_Proximity::Status status() const override { return QX_Proximity::Status::Good; }
    float distance_max() const override { return 9; }
    float distance_min() const override { return 1; }
    void handle_msg(const mavlink_message_t&) override { messages++; }

    int messages = 0;
};

TEST(Proximity, AnswersOnlyWithBothADriverAndAType)
{
    Sensor sensor;
    // The pairs lack first the driver, then the type, then nothing. `messages` is not reset
    // between them, so an early message getting through would also spoil the later counts.
    for (const auto& [driver, type] : {std::pair<Sensor*, float>(nullptr, 1), {&sensor, 0}, {&sensor, 1}}) {
        QX_Proximity proximity(driver);
        test::Params params("PRX", proximity, {{"PRX_TYPE", type}, {"PRX_IGN_WID6", 10}});
        const bool active = driver != nullptr && type != 0;

        proximity.handle_msg({});
        EXPECT_EQ(sensor.messages, active ? 1 : 0);
        EXPECT_EQ(int(proximity.get_status()), active ? 2 : 0);
        EXPECT_EQ(proximity.get_object_count(), active ? 8 : 0);
        EXPECT_EQ(proximity.get_obstacle_count(), active ? 40 : 0);

        float angle_deg = 0, distance_m = 0;
        EXPECT_EQ(proximity.get_closest_object(angle_deg, distance_m), active);
        // Object 8 is past the last sector and must be refused. Object 1 then gives the filtered
        // 3.5, replacing the raw 3 from the call before.
        EXPECT_FALSE(proximity.get_object_angle_and_distance(8, angle_deg, distance_m));
        EXPECT_EQ(proximity.get_object_angle_and_distance(1, angle_deg, distance_m), active);
        EXPECT_EQ(distance_m, active ? 3.5f : 0);

        QX_Proximity::Proximity_Distance_Array sectors;
        EXPECT_EQ(proximity.get_horizontal_distances(sectors), active);
        // Sector 0 sees nothing and gets the fake's maximum range of 9. An inactive front end
        // leaves the array at its initial zeros.
        EXPECT_EQ(std::pair(sectors.distance[0], sectors.distance[1]),
                  active ? std::pair(9.0f, 3.0f) : std::pair(0.0f, 0.0f));
    }
}

} // namespace
