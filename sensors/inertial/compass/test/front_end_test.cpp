/*
 * Runs the compass front end on a bench that feeds it MSP samples, sets parameters and advances
 * the clock, then checks the fields, parameters, complaints and log records that come out. Tests
 * about stored state first run an earlier boot, whose saved parameters the next bench finds.
 * Samples go in with feed and reach the field at the next read; measure does both in one call.
 * Many expectations build on the steps before them in the same test, so the order of statements
 * matters.
 */
#include "logging/log_records.h"
#include "logging/logger.h"
#include "sensors/inertial/compass/test/bench.h"
#include "sensors/positioning/external_ahrs/sensor_data.h"
#include "tests/support/captured_log.h"

using namespace test;

namespace {

/// Leaves calibrated compasses in the storage, in this order. Each has its MSP instance plus one as its x offset.
void calibrated_earlier(std::initializer_list<uint8_t> instances, Params::Settings then_saved = {})
{
    earlier_boot([&] {
        CompassBench bench;
        bench.start(instances);
        EXPECT_EQ(bench.complaint(), "Compass not calibrated");
        for (uint8_t slot = 0; slot < instances.size(); slot++) {
            // The offset marks the device: instance 2 gets 3 whatever its slot, so a later boot
            // can tell whose calibration it sees.
            bench.compass.set_and_save_offsets(slot, {instances.begin()[slot] + 1.0f, 0, 0});
        }
        EXPECT_EQ(bench.complaint(), "");
        // Saved last, so that these values replace what the compass stored for itself during the
        // calibration above.
        for (const auto& [name, value] : then_saved) {
            bench.params.save(name, value);
        }
    });
}

TEST(CompassSlots, ACalibrationFollowsItsDeviceToANewPriority)
{
    // The stored order is now an empty place, device 2, device 0. The empty place closes up and
    // device 1, which the list no longer names, goes last, giving 2, 0, 1.
    calibrated_earlier({0, 1, 2},
                       {{"COMPASS_PRIO1_ID", 0}, {"COMPASS_PRIO2_ID", msp_id(2)}, {"COMPASS_PRIO3_ID", msp_id(0)}});
    CompassBench bench;
    bench.start({0, 1, 2});

    EXPECT_EQ(bench.params.get("COMPASS_PRIO1_ID"), msp_id(2));
    EXPECT_EQ(bench.params.get("COMPASS_PRIO3_ID"), msp_id(1));
    // Offsets 3, 1 and 2 are the instances 2, 0 and 1 plus one, so each record has moved along
    // with its device.
    EXPECT_EQ(bench.params.get("COMPASS_OFS_X"), 3);
    EXPECT_EQ(bench.params.get("COMPASS_OFS2_X"), 1);
    EXPECT_EQ(bench.params.get("COMPASS_OFS3_X"), 2);
    EXPECT_EQ(bench.complaint(), "");
    bench.feed(2, {100, 0, 0});
    EXPECT_TRUE(bench.compass.read());
    // Device 2 is the primary now, and its own offset of 3 is added to the 100.
    EXPECT_TRUE(near(bench.compass.get_field(), {103, 0, 0}, 0));

    // A new order is not applied to a running compass; it only raises the complaint until the next
    // start.
    bench.params.set("COMPASS_PRIO2_ID", msp_id(7));
    EXPECT_EQ(bench.complaint(), "Compass order change requires reboot");
}

TEST(CompassSlots, ANewcomerLeavesAloneTheRecordOfACompassThatIsFoundLater)
{
    calibrated_earlier({3, 4, 5}, {{"COMPASS_PRIO3_ID", 0}});
    CompassBench bench;
    // Device 0 is found first, while 3 and 4 have yet to turn up. It has to take the third record,
    // whose device 5 has lost its priority, and not one that a later device will claim.
    bench.start({0, 3, 4});
    bench.feed(0, {100, 0, 0});
    bench.feed(3, {200, 0, 0});
    bench.compass.read();

    // Device 3 kept the first slot and its offset of 4, although it was found second.
    EXPECT_TRUE(near(bench.compass.get_field(0), {204, 0, 0}, 0));
    EXPECT_EQ(bench.params.get("COMPASS_DEV_ID3"), msp_id(0));
    // The newcomer works, but the third record still holds the x offset of 6 that was saved for
    // device 5, hence healthy and uncalibrated at once.
    EXPECT_TRUE(bench.compass.healthy(2));
    EXPECT_EQ(bench.complaint(), "Compass not calibrated") << "the offsets are another device's";
    // Accepts the present offsets for the devices now in the slots, so the complaint ends without
    // a calibration run.
    bench.compass.force_save_calibration();
    EXPECT_EQ(bench.complaint(), "");
}

TEST(CompassSlots, AMissingCompassKeepsItsSlotUntilACalibrationForgetsIt)
{
    calibrated_earlier({0, 1});
    earlier_boot([] {
        CompassBench bench;
        bench.start({1});
        bench.feed(1, HOME_FIELD);
        // Device 1 delivers, yet the read fails, because the absent compass still holds the first
        // slot and with it the role of primary.
        EXPECT_FALSE(bench.compass.read());
        EXPECT_EQ(bench.complaint(), "Compass 0 not Found");

        // Taking the first slot out of use hands the primary role to slot 1, but the missing
        // device keeps its place.
        bench.params.set("COMPASS_USE", 0);
        EXPECT_TRUE(bench.compass.read());
        EXPECT_EQ(bench.compass.get_first_usable(), 1);
        EXPECT_EQ(bench.complaint(), "");

        // The calibration is what gives up the missing device. The removal is stored, so the next
        // boot counts one compass and has no complaint.
        EXPECT_EQ(bench.compass.mag_cal_fixed_yaw(10, 0, 50, 0), MAV_RESULT_ACCEPTED);
        EXPECT_TRUE(bench.texts.heard(MAV_SEVERITY_ALERT, "Mag: Compass #0 with DEVID 5 removed"));
    });
    CompassBench bench;
    bench.start({1});
    EXPECT_EQ(bench.compass.get_count(), 1);
    EXPECT_EQ(bench.complaint(), "");
}

TEST(CompassSlots, CompassesBeyondThreeAreListedAndNeverRead)
{
    CompassBench bench;
    bench.vehicle.ahrs_port = 2;
    bench.start({0, 1, 2, 3, 4, 5, 6, 7, 200});
    // The external AHRS compass comes ahead of the MSP ones, with an id made from its port: 2 * 8
    // + 6 = 22.
    EXPECT_EQ(bench.params.get("COMPASS_PRIO1_ID"), 2 * 8 + 6);
    // With the external compass in the first record, MSP instance n has record n + 2: instance 2
    // is in the fourth and instance 6 in the eighth.
    EXPECT_EQ(bench.params.get("COMPASS_DEV_ID4"), msp_id(2));
    EXPECT_EQ(bench.params.get("COMPASS_DEV_ID8"), msp_id(6));

    run_for(1s);
    // Instance 2 is the fourth compass, so this sample must not appear in any slot.
    bench.feed(2, HOME_FIELD);
    bench.compass.handle_external({.field = {1, 2, 3}});
    bench.compass.read();
    EXPECT_TRUE(near(bench.compass.get_field(0), {1, 2, 3}, 0));
    // Slots 1 and 2 have compasses that were fed nothing; 3 and 200 lie past the last slot and
    // must still answer with false and a zero field.
    for (const uint8_t slot : {1, 2, 3, 200}) {
        EXPECT_FALSE(bench.compass.healthy(slot));
        EXPECT_TRUE(bench.compass.get_field(slot).is_zero());
    }
}

/// The compass group as it was when a parameter named the primary.
struct OldCompass {
    QX_HAS_PARAMS(OldCompass);
    QX_ParamInt8 primary;
    QX_ParamInt32 second_id;
};
// Registered below under the compass's own key with indexes 12 and 16, so that the present group
// finds what this one saved.
QX_PARAM_TABLE(OldCompass) = {QX_PARAM(12, "PRIMARY", primary, 0), QX_PARAM(16, "DEV_ID2", second_id, 0), QX_PARAM_END};

TEST(CompassSlots, TheRetiredPrimarySelectorBecomesTheFirstPriority)
{
    earlier_boot([] {
        OldCompass old;
        Params params;
        params.add("COMPASS_", old, CompassBench::PARAMETER_KEY);
        // The selector counts from 0, so 1 names the second compass, whose id is that of device 4.
        // Device 4 must therefore lead in the next boot, although device 0 is started before it.
        params.save("COMPASS_PRIMARY", 1);
        params.save("COMPASS_DEV_ID2", msp_id(4));
    });
    CompassBench bench;
    bench.start({0, 4});
    EXPECT_EQ(bench.params.get("COMPASS_PRIO1_ID"), msp_id(4));
    EXPECT_EQ(bench.params.get("COMPASS_PRIO2_ID"), msp_id(0));
}

TEST(CompassHealth, LastsHalfASecondFromTheLastSample)
{
    CompassBench bench;
    bench.start({0});
    // The clock wraps 200 ms into the 499 ms wait, so the age of the sample has to come out right
    // across the wrap.
    start_before_wrap(200ms);
    bench.measure(HOME_FIELD);
    run_for(499ms);
    EXPECT_TRUE(bench.compass.read());
    EXPECT_TRUE(bench.compass.use_for_yaw());
    // The limit is exclusive: at 499 ms the compass is still healthy, at 500 ms it is not.
    run_for(1ms);
    EXPECT_FALSE(bench.compass.read());
    EXPECT_FALSE(bench.compass.use_for_yaw());
}

TEST(CompassHealth, EndsHalfASecondAfterTheLastSampleThatWasTaken)
{
    CompassBench bench({{"COMPASS_FLTR_RNG", 20}});
    bench.start({0});
    start_before_wrap(200ms);
    bench.measure({500, 0, 0});
    // Four dropped samples 100 ms apart bring the age of the one accepted sample to 400 ms; the 99
    // ms below make it 499.
    for (int i = 0; i < 4; i++) {
        run_for(100ms);
        EXPECT_EQ(bench.measure({5000, 0, 0}).x, 500) << "too far from the mean";
    }
    run_for(99ms);
    EXPECT_TRUE(bench.compass.read());
    run_for(1ms);
    // A sample arrives right at the limit, but the range filter drops it, so it must not renew the
    // health.
    bench.feed(0, {5000, 0, 0});
    EXPECT_FALSE(bench.compass.read());
    EXPECT_FALSE(bench.compass.use_for_yaw());
}

TEST(CompassCorrection, AppliesOrientationOffsetsScaleSoftIronAndMotorsInThatOrder)
{
    CompassBench bench({{"COMPASS_ORIENT", 100}, {"COMPASS_CUS_YAW", 90}, {"COMPASS_SCALE", 1.51f}});
    bench.start({0});
    bench.compass.set_board_orientation(Rotation::ROLL_180);
    const auto corrected = [&] { return bench.measure({100, 0, 200}); };
    // The custom yaw of 90 degrees turns (100, 0, 200) into (0, 100, 200). The scale of 1.51 has
    // no effect, nor has the board's roll, which would have flipped y and z.
    EXPECT_TRUE(near(corrected(), {0, 100, 200}, 1e-3f));

    set_vector(bench.params, "COMPASS_OFS", {20, 0, -100});
    set_vector(bench.params, "COMPASS_DIA", {1, 2, 1});
    set_vector(bench.params, "COMPASS_ODI", {0.1f, 0, 0.2f});
    // The offsets give (20, 100, 100) first. Then x = 20 + 0.1 * 100 = 30, y = 0.1 * 20 + 2 * 100
    // + 0.2 * 100 = 222 and z = 0.2 * 100 + 100 = 120; ODI holds the xy, xz and yz terms.
    EXPECT_TRUE(near(corrected(), {30, 222, 120}, 1e-3f));
    Vector3f raw;
    // The uncorrected field is already turned to the vehicle's axes, but has no offset, scale or
    // soft iron in it.
    ASSERT_TRUE(bench.compass.get_uncorrected_field(0, raw));
    EXPECT_TRUE(near(raw, {0, 100, 200}, 1e-3f));

    bench.params.set({{"COMPASS_SCALE", 1.5f}, {"COMPASS_MOT_X", 10}, {"COMPASS_MOTCT", 1}});
    bench.compass.set_throttle(0.5f);
    // A scale of 1.5 does count, and before the soft iron: (30, 150, 150) becomes (45, 333, 180).
    // The motor term comes last, 10 * 0.5 of throttle, and makes x 50.
    EXPECT_TRUE(near(corrected(), {50, 333, 180}, 1e-3f));

    bench.params.set("COMPASS_MOTCT", 2);
    EXPECT_TRUE(near(corrected(), {45, 333, 180}, 1e-3f)) << "no current is known";
    bench.vehicle.current_a = 12;
    // The current is picked up by a read, so one is needed before the sample that it is to
    // correct. 12 A * 10 adds 120 to the 45.
    bench.compass.read();
    EXPECT_TRUE(near(corrected(), {165, 333, 180}, 1e-3f));
}

TEST(CompassCorrection, PerMotorCompensationNeedsAllFourMotorsAndServesTheFirstRecordOnly)
{
    CompassBench bench(
        {{"COMPASS_PMOT_EN", 1}, {"COMPASS_PMOT_EXP", 0}, {"COMPASS_PMOT1_X", 3}, {"COMPASS_PMOT4_Y", 5}});
    bench.vehicle.motors = 3;
    bench.start({0, 1});
    // With three motors there is no compensation at all, not even from the first motor's own
    // setting.
    EXPECT_TRUE(bench.measure({}).is_zero());

    bench.vehicle.motors = 4;
    bench.compass.read();
    bench.feed(1, {});
    // An exponent of 0 makes each motor's output count as 1, so the vectors simply add up: (3, 0,
    // 0) + (0, 5, 0).
    EXPECT_TRUE(near(bench.measure({}), {3, 5, 0}, 0));
    EXPECT_TRUE(bench.compass.get_field(1).is_zero());
}

TEST(CompassCorrection, ACorrectionThatIsNoNumberIsLeftOut)
{
    // Every motor at rest is an output of 0, and 0 to the power of -0.5 is infinite.
    CompassBench bench({{"COMPASS_PMOT_EN", 1}, {"COMPASS_PMOT_EXP", -0.5f}, {"COMPASS_PMOT1_X", 3}});
    bench.vehicle.motors = 4;
    bench.start({0});
    // Works out the motor term at rest: 3 times infinity is infinite and 0 times infinity is not a
    // number, so no axis of it can be used.
    bench.compass.read();
    EXPECT_EQ(bench.measure({203, 0, 440}), Vector3f(203, 0, 440));
    EXPECT_EQ(bench.measure({-100, 180, 440}), Vector3f(-100, 180, 440)) << "it follows the hull round";
    EXPECT_TRUE(bench.compass.get_motor_offsets(0).is_zero());
    EXPECT_TRUE(bench.compass.healthy(0));
}

TEST(CompassCorrection, AFieldTooStrongToMeasureIsDroppedAndSpoilsNeitherTheMeanNorTheAverage)
{
    CompassBench bench({{"COMPASS_FLTR_RNG", 20}});
    bench.start({0});
    bench.measure({500, 0, 0});
    // As a calibration stored by an earlier version might be.
    bench.compass.set_offsets(0, {3e38f, 3e38f, 0});
    // The square of 3e38 overflows a float, so the length of the corrected field is infinite. The
    // sample is dropped and the last good field stays.
    EXPECT_EQ(bench.measure({500, 0, 0}), Vector3f(500, 0, 0));
    // With the range filter off, the strength alone has to get the sample dropped. Two are sent,
    // so that the average of unread samples is tried as well.
    bench.params.set("COMPASS_FLTR_RNG", 0);
    bench.feed(0, {500, 0, 0});
    EXPECT_EQ(bench.measure({500, 0, 0}), Vector3f(500, 0, 0));

    bench.compass.set_offsets(0, {});
    bench.params.set("COMPASS_FLTR_RNG", 20);
    // Exactly 550 also shows that none of the dropped samples is left in the average.
    EXPECT_EQ(bench.measure({550, 0, 0}), Vector3f(550, 0, 0)) << "the mean is still 500";
}

TEST(CompassCorrection, TheRangeFilterDropsASpikeButFollowsALastingChange)
{
    CompassBench bench({{"COMPASS_FLTR_RNG", 20}});
    bench.start({0});
    bench.measure({500, 0, 0});
    // A dropped sample still pulls the mean a little, here by 12 of the 200, so that a change that
    // lasts is accepted in the end.
    EXPECT_EQ(bench.measure({700, 0, 0}).x, 500);
    EXPECT_EQ(bench.measure({626, 0, 0}).x, 500) << "the mean has moved to 512";
    for (int i = 0; i < 10; i++) {
        bench.measure({700, 0, 0});
    }
    EXPECT_EQ(bench.compass.get_field().x, 700);
}

TEST(CompassCorrection, UnreadSamplesFade)
{
    CompassBench bench;
    bench.start({0});
    for (int i = 0; i < 10; i++) {
        bench.feed(0, {100, 0, 0});
    }
    // The ten unread samples weigh as much as five: (5 * 100 + 700) / 6 = 200. A plain mean of all
    // eleven would be about 155.
    EXPECT_FLOAT_EQ(bench.measure({700, 0, 0}).x, 200);
}

TEST(CompassOffsets, AreTakenFromOutsideOnlyWhileDisarmedAndWithinTheLimit)
{
    CompassBench bench({{"COMPASS_OFFS_MAX", 1000}});
    bench.start({0, 1, 2});
    const struct {
        const char* name;
        float value;
        bool armed;
        bool taken;
    } cases[] = {
        {"COMPASS_OFS_X", 600, false, true},       {"COMPASS_OFS2_Y", -1000, false, true},
        {"COMPASS_OFS3_Z", 1000.5f, false, false}, {"COMPASS_OFS_Z", 2000, false, false},
        {"COMPASS_OFS_Y", -3.4e38f, false, false}, {"COMPASS_OFS_X", 60, true, false},
        {"COMPASS_OFS3_X", 0, true, false},
    };
    // The cases share one bench and run in order, so a value taken in one is still there in the
    // next. The 600 survives the later 60, which is refused while armed.
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << each.name << " " << each.value << (each.armed ? " armed" : ""));
        hal.util->set_soft_armed(each.armed);
        const float before = bench.params.get(each.name);
        const float expected = each.taken ? each.value : before;
        EXPECT_EQ(QX_Param::set_by_name(each.name, each.value), each.taken);
        EXPECT_EQ(bench.params.get(each.name), expected);
        // Setting with a save must follow the same rule as setting alone.
        EXPECT_EQ(QX_Param::set_and_save_by_name(each.name, each.value), each.taken);
        EXPECT_EQ(bench.params.get(each.name), expected);
    }
    EXPECT_EQ(bench.compass.get_offsets(0), Vector3f(600, 0, 0));

    // What the vehicle learns for itself is another matter.
    hal.util->set_soft_armed(true);
    // A direct call is bound neither by the arming state nor by the limit of 1000.
    bench.compass.set_offsets(0, {1500, 0, 0});
    EXPECT_EQ(bench.compass.get_offsets(0).x, 1500);
    hal.util->set_soft_armed(false);
    // The limit is looked up at each attempt: the 2000 that was refused above passes once the
    // limit is 2500.
    bench.params.set("COMPASS_OFFS_MAX", 2500);
    EXPECT_TRUE(QX_Param::set_by_name("COMPASS_OFS_Z", 2000));
}

TEST(CompassCalibration, IsTakenFromOutsideOnlyWhileDisarmedAndAsACalibrationGivesIt)
{
    CompassBench bench({{"COMPASS_OFFS_MAX", 1000}});
    bench.start({0, 1, 2});
    const struct {
        const char* name;
        float value;
        bool armed;
        bool taken;
    } cases[] = {
        {"COMPASS_DIA_X", 1.2f, false, true},     {"COMPASS_DIA2_Y", 0, false, true},
        {"COMPASS_DIA3_Z", 5, false, false},      {"COMPASS_DIA_Y", 0.2f, false, false},
        {"COMPASS_DIA_Z", 3.4e38f, false, false}, {"COMPASS_DIA_X", 1.1f, true, false},
        {"COMPASS_ODI_X", 0.5f, false, true},     {"COMPASS_ODI2_Z", -0.99f, false, true},
        {"COMPASS_ODI3_Y", 1, false, false},      {"COMPASS_ODI_Y", -3.4e38f, false, false},
        {"COMPASS_ODI_X", 0.1f, true, false},     {"COMPASS_SCALE", 1.2f, false, true},
        {"COMPASS_SCALE2", 0, false, true},       {"COMPASS_SCALE3", 1.6f, false, false},
        {"COMPASS_SCALE", 1.1f, true, false},     {"COMPASS_MOT_X", 900, false, true},
        {"COMPASS_MOT2_Y", -1001, false, false},  {"COMPASS_MOT3_Z", 10, true, false},
        {"COMPASS_MOTCT", 1, true, false},        {"COMPASS_MOTCT", 1, false, true},
        {"COMPASS_PMOT1_X", -500, false, true},   {"COMPASS_PMOT4_Z", 1e6f, false, false},
        {"COMPASS_PMOT2_Y", 5, true, false},      {"COMPASS_PMOT_EXP", 0.5f, true, false},
        {"COMPASS_PMOT_EN", 1, true, false},      {"COMPASS_PMOT_EN", 1, false, true},
        {"COMPASS_DEC", 0.2f, false, true},       {"COMPASS_DEC", -3.2f, false, false},
        {"COMPASS_DEC", 0.1f, true, false},
    };
    // MOTCT and PMOT_EN are tried with the same value armed and disarmed, so only the arming
    // decides. Zero passes for DIA and SCALE, although a DIA of 0.2 is too small; ODI has to stay
    // inside 1, and DEC inside half a turn, which -3.2 rad exceeds.
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << each.name << " " << each.value << (each.armed ? " armed" : ""));
        hal.util->set_soft_armed(each.armed);
        const float before = bench.params.get(each.name);
        EXPECT_EQ(QX_Param::set_by_name(each.name, each.value), each.taken);
        EXPECT_EQ(bench.params.get(each.name), each.taken ? each.value : before);
    }

    // The calibrations and the learning write while armed as before.
    hal.util->set_soft_armed(true);
    bench.compass.set_and_save_diagonals(0, {0.9f, 1, 1});
    bench.compass.set_and_save_scale_factor(0, 0);
    EXPECT_EQ(bench.params.get("COMPASS_DIA_X"), 0.9f);
    EXPECT_EQ(bench.params.get("COMPASS_SCALE"), 0);
    hal.util->set_soft_armed(false);
}

TEST(CompassHeading, IsTrueWhateverTheTilt)
{
    CompassBench bench({{"COMPASS_DEC", 0.1f}});
    bench.start({0});
    // A field that points 14 degrees east of true north, to match the declination set further
    // down.
    const Vector3f earth = from_euler_deg(0, 0, 14) * Vector3f(2000, 0, 4000);
    bench.compass.read();
    // As long as no position is known, the parameter's own value stands.
    EXPECT_EQ(bench.compass.get_declination(), 0.1f);

    // Seattle, where the needle points 15 degrees east. Only the first position counts.
    for (const Location& place : {Location{476'000'000, -1'223'000'000, 0, Location::AltFrame::ABSOLUTE}, HOME}) {
        bench.vehicle.ahrs_position = place;
        bench.compass.read();
        EXPECT_NEAR(degrees(bench.compass.get_declination()), 15.3, 0.7);
    }
    QX_Param::save_io_handler();
    // The declination found from the position replaces the value in use but is not stored, even
    // after the pending saves are written.
    EXPECT_FALSE(bench.params.stored("COMPASS_DEC"));

    bench.params.set("COMPASS_DEC", radians(14.0f));
    for (const auto [roll, pitch, yaw] : {Vector3f(0, 0, 90), {40, -30, -170}, {-120, 60, 179}}) {
        const Matrix3f attitude = from_euler_deg(roll, pitch, yaw);
        // The transpose turns the earth's field into the axes of the tilted vehicle, which is what
        // its compass would measure; the heading must undo both tilt and declination.
        bench.measure(attitude.mul_transpose(earth));
        EXPECT_NEAR(degrees(bench.compass.calculate_heading(attitude, 0)), yaw, 0.1);
    }
}

TEST(CompassConsistency, ComparesEveryCompassInUseWithThePrimary)
{
    CompassBench bench;
    bench.start({0, 1});
    const struct {
        Vector3f primary, other;
        bool consistent;
    } cases[] = {
        {{200, 0, 400}, {103, 171, 400}, true}, // 59 degrees
        {{150, 0, 400}, {73, 131, 400}, false}, // 61 degrees
        {{200, 0, 400}, {401, 0, 400}, false},  // 201 milligauss
        {{200, 0, 400}, {200, 0, -101}, false}, // just over a right angle
        {{200, 0, 400}, {0, 0, 400}, false},    {{0, 0, 400}, {0, 0, 400}, false},
    };
    // The 61 degree case uses a horizontal 150, since at 200 the fields would be 203 apart and
    // fail on distance too; here they are 152 apart. The last two have a field without a
    // horizontal direction and fail, even when both compasses agree.
    for (const auto& c : cases) {
        bench.feed(1, c.other);
        bench.measure(c.primary);
        EXPECT_EQ(bench.compass.consistent(), c.consistent) << &c - cases;
    }
    // The other compass still holds its last field, (0, 0, 400), but once out of use it is no
    // longer compared.
    bench.params.set("COMPASS_USE2", 0);
    bench.measure(HOME_FIELD);
    EXPECT_TRUE(bench.compass.consistent());
}

TEST(CompassLog, HasARecordForEachSlotWhenItsBitIsSet)
{
    QX_ParamInt32 bitmask;
    QX_Logger logger(bitmask);
    CapturedLog log;
    CompassBench bench({{"COMPASS_OFS_Y", -7.9f}});
    bench.start({0, 1, 2});
    run_for(1s);
    bench.measure({100, 0, 0});
    // Without a log bit the samples leave no record.
    EXPECT_EQ(log.count(LOG_MAG_MSG), 0U);

    bench.compass.set_log_bit(8192);
    bench.measure({100, 0, 0});
    const auto records = log.all<CompassRecord>();
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0]["MagX"], 100);
    // The fraction is cut off, not rounded: -7.9 is logged as -7.
    EXPECT_EQ(records[0]["OfsY"], -7);
    EXPECT_EQ(records[0]["Health"], 1);
    EXPECT_EQ(records[2]["I"], 2);
    // Only the first compass was fed, yet the silent ones get a record too, marked unhealthy and
    // with the same time stamp.
    EXPECT_EQ(records[2]["Health"], 0);
    EXPECT_EQ(records[2]["TimeUS"], records[0]["TimeUS"]);
}

} // namespace
