/*
 * Checks which records the replay log writes, in what order and with what contents. The fixture
 * changes a snapshot, passes it through start_frame, and reads the ids back from a captured log.
 * One QX_DAL_ReplayLog lives through a whole test, so each expected list depends on the frames
 * before it. In those lists 129 is a frame start and 130 the end of the frame before.
 */
#include "estimation/dal/replay_log.h"

#include "tests/support/captured_log.h"

#include <gtest/gtest.h>

namespace {

using Ids = std::vector<uint8_t>;
using enum QX_DAL::EKFType;

class ReplayLog : public testing::Test {
protected:
    ReplayLog() { log.replay = true; }

    /// The ids of what one more frame writes.
    Ids next_frame()
    {
        // Drops earlier records, so the result holds this call's writes, including the end record
        // of the previous frame.
        log.clear();
        replay.start_frame(QX_DAL::FrameType::UpdateFilterEKF3, frame);
        return log.ids();
    }

    /// The record's fields as numbers, in their order.
    template <typename Record>
    std::vector<double> values(size_t index = 0) const
    {
        // Throws when fewer than index + 1 records of this type were written, which fails the
        // test.
        const LogEntry entry = log.all<Record>().at(index);
        std::vector<double> numbers;
        for (const LogEntry::Field& field : entry.fields) {
            numbers.push_back(entry[field.label]);
        }
        return numbers;
    }

    CapturedLog log;
    QX_DAL::Snapshot frame;
    QX_DAL_ReplayLog replay;
};

TEST_F(ReplayLog, WritesAWholeFrameAtTheStartOfEachLogAndThenOnlyChanges)
{
    frame.baro.count = 2;
    frame.compass.count = 1;
    frame.airspeed.emplace();
    frame.rangefinder.emplace().count = 1;
    frame.beacon.emplace();
    frame.visualodom.emplace();
    // Counted sensors show their count, such as two 142 for the barometers. The inertial, GPS,
    // airspeed and beacon slots all appear, though their counts are zero.
    Ids whole{129, 138, 139, 140, 140, 140, 141, 142, 142, 145, 146, 147, 146, 147, 146,
              147, 153, 154, 148, 149, 149, 143, 144, 150, 151, 151, 151, 151, 152};
    EXPECT_EQ(next_frame(), whole);
    EXPECT_EQ(next_frame(), (Ids{130, 129}));

    // One changed instance brings one record; the header and the other barometer stay out.
    frame.baro.instances[1].altitude_m = -2;
    EXPECT_EQ(next_frame(), (Ids{130, 129, 142}));

    log.ekf_may_start = false;
    EXPECT_EQ(next_frame(), Ids{});
    log.ekf_may_start = true;
    // The frame passed while logging was off still opened, so its end record comes first.
    whole.insert(whole.begin(), 130);
    EXPECT_EQ(next_frame(), whole);
}

TEST_F(ReplayLog, RepeatsARecordThatWasRefused)
{
    next_frame();
    frame.vehicle.armed = true;
    log.full = true;
    next_frame();
    log.full = false;
    // The vehicle record returns although it has not changed since the refusal. The refused frame
    // start and end are not repeated.
    EXPECT_EQ(next_frame(), (Ids{130, 129, 138}));
    EXPECT_EQ(next_frame(), (Ids{130, 129}));
}

TEST_F(ReplayLog, ClosesTheFrameBeforeWhatComesBetweenFrames)
{
    next_frame();
    log.clear();
    replay.record_origin(EKF2, Location(1, 2, 3, Location::AltFrame::ABSOLUTE));
    replay.record_event(EKF3, QX_DAL::Event::requestYawReset);
    replay.record_event(EKF2, QX_DAL::Event::requestYawReset);
    // The origin, 132, precedes the frame end. The second event finds the frame already closed and
    // adds no other 130.
    EXPECT_EQ(log.ids(), (Ids{132, 130, 134, 131}));
    EXPECT_EQ(next_frame(), (Ids{129}));

    log.clear();
    // Distinct numbers expose swapped fields: the delay, 12, comes before the reset time, 11, in
    // the source but after it in the record.
    replay.record_pose({{1, 2, 3}, {4, 5, 6, 7}, 8, 9, 10, 12, 11});
    replay.record_velocity({{1, 2, 3}, 4, 5, 6});
    replay.record_odometry({1, {2, 3, 4}, {5, 6, 7}, 8, 9, 13, {10, 11, 12}});
    EXPECT_EQ(log.ids(), (Ids{130, 156, 157, 159}));
    EXPECT_EQ(values<replay::ExternalPose>(), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(values<replay::ExternalVelocity>(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(values<replay::BodyOdometry>(), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST_F(ReplayLog, PutsFlagsAndFieldsWhereAReplayToolLooks)
{
    frame.vehicle.home = Location(-1, 2, 3, Location::AltFrame::ABSOLUTE);
    frame.vehicle.fly_forward = frame.vehicle.takeoff_expected = true;
    frame.gps.instances[2] = {3, 9, 80, 1000, -10, 20, 30, {1, 2, 3}, {4, 5, 6}, 0.25f, 7, 8, 9, 90, 5, 900};
    frame.gps.instances[2].has_lag = frame.gps.instances[2].has_yaw = true;
    next_frame();

    EXPECT_EQ(values<replay::VehicleState>(),
              (std::vector<double>{0xFFFFFFFF, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0b0100'0110}));
    EXPECT_EQ(values<replay::GpsStatus>(2), (std::vector<double>{4, 5, 6, 0.25, 0b10'1000, 3, 9, 2}));
    EXPECT_EQ(values<replay::GpsFix>(2), (std::vector<double>{1000, 1, 2, 3, 7, 90, 5, 900, -10, 20, 30, 8, 9, 80, 2}));

    // For each table row, the length computed from the format must equal the declared message
    // length, and there must be one label per format character.
    for (const LogStructure& row : REPLAY_STRUCTURES) {
        EXPECT_EQ(log_record_length(row.format), row.msg_len) << row.name;
        EXPECT_EQ(log_check::label_count(row.labels), strlen(row.format)) << row.name;
    }
}

} // namespace
