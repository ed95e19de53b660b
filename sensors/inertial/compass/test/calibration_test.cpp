/*
 * Turns a simulated vehicle through many attitudes, feeds the compass front end what a distorted
 * sensor would read there, and checks the offsets, scale and orientation that come out. Each step
 * of Dance sets a new attitude, derives the readings from it and lets simulated time pass, so a
 * calibration gets on only while a test keeps turning. The later tests do without Dance: they give
 * one reading and a known yaw, or let the offsets be learned under way. Where a result has to
 * last, the calibration runs inside earlier_boot, and a newly built bench then checks what was
 * stored.
 */
#include "accessories/notify/flags.h"
#include "mavlink/enums/mav_cmd.h"
#include "mavlink/messages/command_long.h"
#include "mavlink/messages/mag_cal_progress.h"
#include "mavlink/messages/mag_cal_report.h"
#include "sensors/inertial/compass/calibrator.h"
#include "sensors/inertial/compass/test/bench.h"
#include "tests/support/captured_log.h"
#include "tests/support/simulated_board.h"

#include <bit>

using namespace test;

namespace {

using Status = CompassCalibrator::Status;

// In milligauss, like HOME_FIELD. Its length is about 151 and its largest part is 120. Offsets are
// added to a reading, so a correct calibration ends at the negative of this vector.
constexpr Vector3f HARD_IRON{120, -80, 45};
// Symmetric with a diagonal near one, so it stretches the field without turning it and cannot pass
// for a different mounting.
constexpr Matrix3f SOFT_IRON(1.1f, 0.05f, -0.03f, 0.05f, 0.92f, 0.04f, -0.03f, 0.04f, 1.0f);

struct StartOptions {
    // One bit for each compass slot; 0 asks for all that can be used.
    float mask = 0;
    bool retry = false;
    bool autosave = false;
    float delay_s = 0;
    bool autoreboot = false;
};

/// An operator who turns the vehicle every way, with a ground station.
class Dance : public CompassBench {
public:
    using CompassBench::CompassBench;

    // The 200 ms are 20 steps with two reads, so the front end has data before the test goes on.
    // Instances other than 0 and 1 get no reading after the first one.
    void begin(std::initializer_list<uint8_t> msp_instances = {0})
    {
        start(msp_instances);
        turn_for(200ms);
    }

    MAV_RESULT command(uint16_t id, float mask = 0)
    {
        return compass.handle_mag_cal_command({.command = id, .param1 = mask});
    }

    // The parameters of the command are floats, so the flags travel as 0 or 1.
    MAV_RESULT start_calibration(const StartOptions& o = {})
    {
        return compass.handle_mag_cal_command({.command = MAV_CMD_DO_START_MAG_CAL,
                                               .param1 = o.mask,
                                               .param2 = static_cast<float>(o.retry),
                                               .param3 = static_cast<float>(o.autosave),
                                               .param4 = o.delay_s,
                                               .param5 = static_cast<float>(o.autoreboot)});
    }

    // Stops early at a reboot, since nothing after it belongs to this boot. A test can therefore
    // give a generous duration and still count exactly one reboot.
    void turn_for(Duration duration)
    {
        for (const Duration end = now() + duration; now() < end && scheduler().reboots == 0;) {
            step();
        }
    }

    /// Returns the reports.
    std::vector<mavlink_mag_cal_report_t> turn_until_done()
    {
        // The limit is simulated time. A calibration that never ends shows up in the caller's
        // checks instead of hanging the test.
        for (const Duration end = now() + 3min; compass.is_calibrating() && now() < end;) {
            step();
        }
        // The calibration may have ended inside run_for, after this step's cal_update. One more
        // step lets cal_update see the result before the reports are requested.
        step();
        EXPECT_TRUE(compass.send_mag_cal_report(Station::LINK));
        return station.take<mavlink_mag_cal_report_t>();
    }

    // Saves unless told otherwise. at() throws if no report came, which fails the test instead of
    // reading past the end.
    mavlink_mag_cal_report_t calibrate(const StartOptions& options = {.autosave = true})
    {
        EXPECT_EQ(start_calibration(options), MAV_RESULT_ACCEPTED);
        return turn_until_done().at(0);
    }

    // Taking the messages removes them from the station, so the next call sees only newer ones.
    std::vector<mavlink_mag_cal_progress_t> progress()
    {
        EXPECT_TRUE(compass.send_mag_cal_progress(Station::LINK));
        return station.take<mavlink_mag_cal_progress_t>();
    }

    // The transpose of a rotation matrix is its inverse, so this brings the field from the earth
    // frame into the body frame.
    Vector3f true_field() const { return vehicle.attitude.mul_transpose(HOME_FIELD); }

    /// The largest error of the first compass over many attitudes.
    float worst_error()
    {
        float worst = 0;
        // At 101, 37 and 23 degrees a second, the vehicle turns by 50.5, 18.5 and 11.5 degrees
        // between two samples.
        for (int i = 0; i < 20; i++) {
            turn_for(500ms);
            // Uses up the readings fed at earlier attitudes since the last read, so that they
            // cannot mix into the one measured next.
            compass.read();
            worst = std::max(worst, (measure(sensor(true_field())) - true_field()).length());
        }
        return worst;
    }

    Station station;
    // Makes the raw reading of MSP compass 0 out of the true body-frame field. step() looks it up
    // each time, so a test may swap it in the middle of a calibration.
    std::function<Vector3f(const Vector3f&)> sensor = [](const Vector3f& field) { return field + HARD_IRON; };
    // Not owned. When set, its hull follows the same angles as the vehicle.
    SimulatedBoard* board = nullptr;
    // Factor on the turning rates. At 0 the vehicle stands still while time and readings go on.
    float speed = 1;

private:
    /// Ten milliseconds. The three rates share no period, so the field wanders over the whole sphere.
    void step()
    {
        _time_s += 0.01f * speed;
        const Vector3f deg = Vector3f(101, 37, 23) * _time_s;
        vehicle.attitude = from_euler_deg(deg.x, deg.y, deg.z);
        if (board != nullptr) {
            board->hull().orient(deg.x, deg.y, deg.z);
        }
        // Comes before this step's readings, so whatever finishes during run_for is dealt with one
        // step later.
        compass.cal_update();
        feed(0, sensor(true_field()));
        // The opposite hard iron of compass 0, so that a result which lands in the wrong slot is
        // noticed.
        feed(1, true_field() - HARD_IRON);
        run_for(10ms);
        // Every tenth step makes one read per 100 ms, the same pace as CompassBench::run.
        if (++_steps % 10 == 0) {
            compass.read();
        }
    }

    float _time_s = 0;
    unsigned _steps = 0;
};

// The MAVLink messages carry the status as a plain byte, so the expected value is converted for
// comparison.
uint8_t code(Status status)
{
    return static_cast<uint8_t>(status);
}

/// A compass that needs this rotation to read in the body frame.
auto mounted(Rotation rotation)
{
    // The hard iron is added after the turn and so stays fixed to the sensor's own axes, whatever
    // the mounting.
    return [rotation](Vector3f field) {
        field.rotate_inverse(rotation);
        return field + HARD_IRON;
    };
}

TEST(CompassCalibration, FindsTheHardIronAtBothBoardCompassesForGood)
{
    // Used for both boots: the first calibrates, the second only looks at what it finds in
    // storage. The checks at the end hold for both.
    const auto boot = [](bool calibrate) {
        SimulatedBoard board;
        board.hull().set_held(true);
        // HARD_IRON in gauss. These compasses are read through their drivers, so the distortion
        // belongs in the simulated world and not in the sensor function.
        board.world.hard_iron_gauss = {0.120, -0.080, 0.045};
        Dance dance;
        dance.board = &board;
        dance.begin({});
        if (calibrate) {
            dance.start_calibration();
            const auto reports = dance.turn_until_done();
            // An assertion that leaves the lambda, because the lines below index into the reports.
            ASSERT_EQ(reports.size(), 2U);
            EXPECT_EQ(reports[0].cal_mask, 0b11);
            EXPECT_FALSE(reports[0].autosaved);
            EXPECT_LT(reports[0].fitness, 3);
            EXPECT_EQ(dance.texts.count("good orientation: 0"), 2U);
            // Without autosave a successful run changes nothing yet; the offsets wait for the
            // accept command.
            EXPECT_EQ(dance.complaint(), "Compass not calibrated");

            // Accepting while armed has to fail and leave the offsets at zero. The armed state
            // must be cleared again, or the second accept would be refused as well.
            hal.util->set_soft_armed(true);
            EXPECT_EQ(dance.command(MAV_CMD_DO_ACCEPT_MAG_CAL), MAV_RESULT_FAILED);
            EXPECT_EQ(dance.texts.last(), "Disarm to allow compass calibration");
            EXPECT_TRUE(dance.compass.get_offsets(0).is_zero());
            hal.util->set_soft_armed(false);
            EXPECT_EQ(dance.command(MAV_CMD_DO_ACCEPT_MAG_CAL), MAV_RESULT_ACCEPTED);
            // Once accepted, the calibrators have nothing left to report.
            EXPECT_TRUE(dance.turn_until_done().empty());
            EXPECT_TRUE(QX_Notify::events.is_set(NotifyEvent::compass_cal_saved));
        }
        // Only the boot that saved new offsets asks for a reboot; the next one starts with them in
        // force.
        EXPECT_EQ(dance.compass.compass_cal_requires_reboot(), calibrate);
        EXPECT_EQ(dance.complaint(), "");
        EXPECT_TRUE(near(dance.compass.get_offsets(0), -HARD_IRON, 3));
        EXPECT_TRUE(near(dance.compass.get_offsets(1), -HARD_IRON, 3));
    };
    // Leaving the first boot destroys its bench, whose destructor writes out pending parameter
    // saves.
    earlier_boot([&] { boot(true); });
    boot(false);
}

TEST(CompassCalibration, RemovesSoftIronAndGainOnATurnedBoardForGood)
{
    // Both boots need the same sensor and board orientation, as these are set up by the test and
    // not taken from the calibration.
    const auto prepare = [](Dance& dance) {
        const Matrix3f board = from_euler_deg(30, 10, 100);
        dance.sensor = [board](const Vector3f& field) {
            // The field is turned into the board's frame first, then distorted and weakened to
            // 0.8, which takes a scale factor of about 1.25 to undo. The hard iron comes last and
            // is not scaled.
            return SOFT_IRON * board.mul_transpose(field) * 0.8f + HARD_IRON;
        };
        dance.start({0});
        dance.params.set("COMPASS_EXTERNAL", 0);
        dance.compass.set_board_orientation(Rotation::CUSTOM, &board);
        dance.turn_for(200ms);
    };
    earlier_boot([&] {
        Dance dance({{"COMPASS_LEARN", 2}});
        // With a position the expected strength of the field is known, about 484 here, and the
        // gain can be told from the radius that was found.
        dance.vehicle.fix = HOME;
        prepare(dance);
        // Shows that the distortion is really there beforehand, so the small error in the second
        // boot has to come from the calibration.
        EXPECT_GT(dance.worst_error(), 150);
        const auto report = dance.calibrate();
        EXPECT_EQ(report.cal_status, code(Status::SUCCESS));
        EXPECT_TRUE(report.autosaved);
        EXPECT_EQ(dance.params.get("COMPASS_LEARN"), 0);
    });
    Dance dance;
    prepare(dance);
    EXPECT_LT(dance.worst_error(), 2);
    EXPECT_TRUE(dance.compass.have_scale_factor(0));
}

TEST(CompassCalibration, CorrectsTheOrientationOfAnExternalCompassForGood)
{
    earlier_boot([] {
        // A wrong orientation to begin with. ROLL_90_YAW_135 is number 19, which the calibration
        // has to find by itself.
        Dance dance({{"COMPASS_ORIENT", 4}});
        dance.sensor = mounted(Rotation::ROLL_90_YAW_135);
        dance.begin();
        const auto report = dance.calibrate();
        EXPECT_TRUE(dance.texts.heard(MAV_SEVERITY_INFO, "Mag(0) new orientation: 19 was 4"));
        EXPECT_EQ(report.old_orientation, 4);
        EXPECT_EQ(report.new_orientation, 19);
        EXPECT_GT(report.orientation_confidence, 10);
    });
    // Given no orientation here, so it can only come from storage.
    Dance dance;
    dance.sensor = mounted(Rotation::ROLL_90_YAW_135);
    dance.begin();
    EXPECT_LT(dance.worst_error(), 2);
}

TEST(CompassCalibration, KeepsAnOrientationThatItDidNotCheckOrThatHasTwoNumbers)
{
    Dance dance({{"COMPASS_ORIENT", 100}, {"COMPASS_CUS_YAW", 90}, {"COMPASS_AUTO_ROT", 1}});
    dance.begin();
    // A pitch of 180 with a yaw of 90 is the same turn as a roll of 180 with a yaw of 270. The
    // calibration must succeed although another number describes this mounting equally well.
    dance.params.set("COMPASS_ORIENT", 26);
    dance.sensor = mounted(Rotation::PITCH_180_YAW_90);
    EXPECT_EQ(dance.calibrate().cal_status, code(Status::SUCCESS));

    // Orientation 100 with a custom yaw of 90 is the same turn as YAW_90. The match must not make
    // the calibration replace 100 with the standard number.
    dance.params.set({{"COMPASS_ORIENT", 100}, {"COMPASS_AUTO_ROT", 2}});
    dance.sensor = mounted(Rotation::YAW_90);
    EXPECT_TRUE(dance.calibrate().autosaved);
    EXPECT_EQ(dance.params.get("COMPASS_ORIENT"), 100);
    EXPECT_LT(dance.worst_error(), 2);
}

struct BadCase {
    const char* name;
    // Called after begin(), so it overrides what the start has set.
    void (*spoil)(Dance&);
    Status status;
    // Null when the failure has to come without any status text.
    const char* text = nullptr;
};

// FieldTooStrong gives a radius of about 967. OffsetTooLarge allows 115, less than the 120 on the
// x axis. NoEllipsoid jumps between about 508 and 459 from one octant to the next, which no
// ellipsoid fits. BetweenTwoOrientations yaws by 67 degrees, 22 away from 45 and 23 away from 90,
// so neither is a clear winner.
const BadCase BAD_CASES[] = {
    {"FieldTooStrong", [](Dance& d) { d.sensor = [](const Vector3f& f) { return f * 2.0f; }; }, Status::FAILED},
    {"OffsetTooLarge", [](Dance& d) { d.params.set("COMPASS_OFFS_MAX", 115); }, Status::FAILED},
    {"NoEllipsoid",
     [](Dance& d) { d.sensor = [](const Vector3f& f) { return f * (f.x * f.y * f.z > 0 ? 1.05f : 0.95f); }; },
     Status::FAILED},
    {"WeakerThanTheWorldModel",
     [](Dance& d) {
         d.vehicle.fix = HOME;
         // Scales the radius from about 484 down to 300. The fit itself is perfect, and only the
         // comparison with the model at the fix can reject it.
         d.sensor = [](const Vector3f& f) { return f * (300 / HOME_FIELD.length()); };
     },
     Status::BAD_RADIUS, "Mag(0) bad radius 300 expected 484"},
    {"InternalAndTurned",
     [](Dance& d) {
         // The orientation of an internal compass is reported but not corrected, so the mismatch
         // ends the calibration.
         d.params.set("COMPASS_EXTERNAL", 0);
         d.sensor = mounted(Rotation::YAW_90);
     },
     Status::BAD_ORIENTATION, "Mag(0) internal bad orientation: 2"},
    {"BetweenTwoOrientations",
     [](Dance& d) { d.sensor = [](const Vector3f& f) { return from_euler_deg(0, 0, 67).mul_transpose(f); }; },
     Status::BAD_ORIENTATION, "Mag(0) bad orientation: "},
};

class BadCompass : public testing::TestWithParam<BadCase> {};

TEST_P(BadCompass, FailsAndSavesNothing)
{
    Dance dance;
    dance.begin();
    GetParam().spoil(dance);
    EXPECT_EQ(dance.calibrate().cal_status, code(GetParam().status));
    EXPECT_TRUE(GetParam().text == nullptr ? dance.texts.empty() : dance.texts.heard(GetParam().text));
    EXPECT_TRUE(QX_Notify::events.is_set(NotifyEvent::compass_cal_failed));
    // A failed calibration leaves nothing to accept, even though autosave had been requested.
    EXPECT_EQ(dance.command(MAV_CMD_DO_ACCEPT_MAG_CAL), MAV_RESULT_FAILED);
    EXPECT_TRUE(dance.compass.get_offsets(0).is_zero());
}

// The name of each row becomes part of the test name, so it must be unique and consist of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(, BadCompass, testing::ValuesIn(BAD_CASES), [](const auto& row) { return row.param.name; });

TEST(CompassCalibration, ARetryStartsFromTheOrientationThatIsReallyInForce)
{
    // With 1 a wrong orientation is a failure and is not corrected, as if the compass were
    // internal.
    Dance dance({{"COMPASS_AUTO_ROT", 1}});
    dance.sensor = mounted(Rotation::YAW_90);
    dance.begin();
    dance.start_calibration({.retry = true});
    // Steps of 10 ms catch the failure at once, so the sensor is changed before the second attempt
    // has gathered much.
    while (!dance.texts.heard("internal bad orientation") && now() < 3min) {
        dance.turn_for(10ms);
    }
    // Now the reading fits orientation 0. Had the retry kept the yaw of 90 found by the first
    // attempt, it would not.
    dance.sensor = mounted(Rotation::NONE);
    EXPECT_EQ(dance.progress().at(0).attempt, 2);
    EXPECT_EQ(dance.turn_until_done().at(0).cal_status, code(Status::SUCCESS));
    EXPECT_TRUE(dance.texts.heard("Mag(0) good orientation: 0"));
}

TEST(CompassCalibration, ReportsProgressOnlyAsTheVehicleTurns)
{
    Dance dance;
    dance.begin();
    dance.speed = 0;
    dance.start_calibration({.delay_s = 2});
    EXPECT_TRUE(QX_Notify::events.is_set(NotifyEvent::compass_cal_started));
    // Just short of the two seconds of delay.
    dance.turn_for(1900ms);
    EXPECT_EQ(dance.progress().at(0).cal_status, code(Status::WAITING_TO_START));
    // Ten seconds of readings at one attitude add nothing to the completion.
    dance.turn_for(10s);
    EXPECT_EQ(dance.progress().at(0).cal_status, code(Status::RUNNING_STEP_ONE));
    EXPECT_EQ(dance.progress().at(0).completion_pct, 0);
    EXPECT_TRUE(QX_Notify::flags.compass_calibrating);

    dance.speed = 1;
    mavlink_mag_cal_progress_t last;
    while (last.completion_pct < 90) {
        dance.turn_for(100ms);
        const auto next = dance.progress().at(0);
        EXPECT_GE(next.completion_pct, last.completion_pct);
        // The first step accounts for at most a third of the completion.
        EXPECT_TRUE(next.cal_status == code(Status::RUNNING_STEP_TWO) || next.completion_pct <= 33);
        last = next;
    }
    int sections = 0;
    // One bit for each section of the sphere, 80 bits in ten bytes. At 90 percent more than 60 of
    // them must have been visited.
    for (const uint8_t byte : last.completion_mask) {
        sections += std::popcount(byte);
    }
    EXPECT_GT(sections, 60);

    EXPECT_EQ(dance.command(MAV_CMD_DO_CANCEL_MAG_CAL), MAV_RESULT_ACCEPTED);
    dance.turn_for(20ms);
    EXPECT_TRUE(dance.progress().empty());
    EXPECT_TRUE(QX_Notify::events.is_set(NotifyEvent::compass_cal_cancelled));
    EXPECT_FALSE(QX_Notify::flags.compass_calibrating);
}

TEST(CompassCalibration, TheSlotsTakeTurnsOnATightLink)
{
    Dance dance;
    dance.begin({0, 1});
    dance.start_calibration();
    // The payload of one progress message is 27 bytes, so with its framing one fits into 60 bytes
    // and two do not. The call returns false because a slot is left over, and that slot goes first
    // next time.
    dance.station.port.limit_tx(60);
    std::vector<int> order;
    for (int i = 0; i < 4; i++) {
        EXPECT_FALSE(dance.compass.send_mag_cal_progress(Station::LINK));
        order.push_back(dance.station.take<mavlink_mag_cal_progress_t>().at(0).compass_id);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 0, 1, 0}));
}

TEST(CompassCalibration, ASecondRunSavesItsOwnResultAndOnlyThenReboots)
{
    Dance dance;
    dance.begin();
    dance.calibrate();

    // Slot 2 holds no compass. The success of the run before must not be taken for the end of this
    // one and cause a reboot.
    dance.start_calibration({.mask = 0b100, .autoreboot = true});
    dance.turn_for(2s);
    // The opposite hard iron tells the new result, +HARD_IRON, from the earlier one, -HARD_IRON.
    dance.sensor = [](const Vector3f& field) { return field - HARD_IRON; };
    dance.start_calibration({.autosave = true, .autoreboot = true});
    dance.turn_for(2s);
    EXPECT_EQ(scheduler().reboots, 0U);

    dance.turn_for(3min);
    EXPECT_EQ(scheduler().reboots, 1U);
    EXPECT_TRUE(near(dance.compass.get_offsets(0), HARD_IRON, 2));
}

TEST(CompassCalibration, RefusesToStartWhenItCannot)
{
    Dance dance;
    // Instance 5 gets a single reading at the start and none from step(), so a second later it is
    // unhealthy.
    dance.begin({0, 5});
    dance.turn_for(1s);
    const auto refused = [&](float mask) {
        dance.texts.clear();
        EXPECT_EQ(dance.start_calibration({.mask = mask}), MAV_RESULT_FAILED);
        EXPECT_FALSE(dance.compass.is_calibrating());
        return dance.texts.last();
    };

    scheduler().refuse_threads = true;
    EXPECT_EQ(refused(0), "CompassCalibrator: Cannot start compass thread.");
    scheduler().refuse_threads = false;
    // The first three do not fit into a mask of eight bits. 3 names both slots, and the silent
    // compass in the second makes an explicit request fail.
    for (const float mask : {-1.0f, 256.0f, NAN, 3.0f}) {
        EXPECT_EQ(refused(mask), "");
    }
    hal.util->set_soft_armed(true);
    EXPECT_EQ(refused(0), "Disarm to allow compass calibration");
    hal.util->set_soft_armed(false);
    // This option demands a position, which the vehicle does not have yet.
    dance.params.set("COMPASS_OPTIONS", 1);
    EXPECT_EQ(refused(0), "Compass cal requires GPS lock");
    dance.vehicle.fix = HOME;
    // Instance 5 has the ID 5 * 256 + 5 = 1285, which no longer matches the compass that sits in
    // the first slot.
    dance.params.set("COMPASS_PRIO1_ID", msp_id(5));
    EXPECT_EQ(refused(1), "Compass cal requires reboot after priority change");

    dance.params.set("COMPASS_PRIO1_ID", msp_id(0));
    EXPECT_EQ(dance.start_calibration(), MAV_RESULT_ACCEPTED) << "one healthy compass is enough";
}

TEST(CompassCalibration, TakesOverFromLearningButLeavesOutAnUnusedCompass)
{
    // LEARN 3 is learning in flight. A refused start must leave it on; only an accepted one turns
    // it off.
    Dance dance({{"COMPASS_LEARN", 3}, {"COMPASS_USE", 0}});
    dance.begin();
    EXPECT_EQ(dance.start_calibration(), MAV_RESULT_FAILED);
    EXPECT_EQ(dance.compass.get_learn_type(), Compass::LearnType::INFLIGHT);

    dance.params.set("COMPASS_USE", 1);
    EXPECT_EQ(dance.start_calibration(), MAV_RESULT_ACCEPTED);
    EXPECT_TRUE(dance.compass.is_calibrating());
    EXPECT_EQ(dance.compass.get_learn_type(), Compass::LearnType::NONE);
}

TEST(FixedYawCalibration, SetsTheOffsetsOfEveryCompassFromOneReadingForGood)
{
    earlier_boot([] {
        CompassBench bench;
        // Values left from before, which the new result has to replace and not add to.
        set_vector(bench.params, "COMPASS_OFS", {50, 50, 50});
        set_vector(bench.params, "COMPASS_DIA", {1.2f, 1, 0.9f});
        bench.start({0, 1});
        bench.vehicle.fix = HOME;
        // The vehicle knows its roll and pitch but believes in a yaw of 0. The true yaw of 130
        // comes with the command, and latitude and longitude of 0 make it use the fix.
        bench.vehicle.attitude = from_euler_deg(10, -20, 0);
        const Vector3f field = from_euler_deg(10, -20, 130).mul_transpose(HOME_FIELD);
        // Fed first, because measure() does the read that takes up both compasses.
        bench.feed(1, field - HARD_IRON);
        bench.measure(field + HARD_IRON);
        EXPECT_EQ(bench.compass.mag_cal_fixed_yaw(130, 0, 0, 0), MAV_RESULT_ACCEPTED);
    });
    CompassBench bench;
    bench.start({0, 1});
    // Also shows that the old diagonals are gone: 1.2 would turn 203 on the x axis into 244.
    EXPECT_TRUE(near(bench.measure(HOME_FIELD + HARD_IRON), HOME_FIELD, 2));
    EXPECT_TRUE(near(bench.compass.get_offsets(1), HARD_IRON, 2));
    EXPECT_EQ(bench.complaint(), "");
}

TEST(FixedYawCalibration, AllowsForTheScaleFactorOfAnEarlierCalibration)
{
    CompassBench bench({{"COMPASS_SCALE", 1.25f}});
    set_vector(bench.params, "COMPASS_OFS", {50, 50, 50});
    bench.start({0});
    const auto reading_at = [](float yaw_deg) {
        // The scale factor applies to the sum of reading and offset. On the z axis 438.9 / 1.25 +
        // 45 = 396.1, so the offset must be -45; without regard to the scale it would come out as
        // 42.8.
        return from_euler_deg(0, 0, yaw_deg).mul_transpose(HOME_FIELD) / 1.25f + HARD_IRON;
    };
    bench.measure(reading_at(130));

    EXPECT_EQ(bench.compass.mag_cal_fixed_yaw(130, 0, 50, 0), MAV_RESULT_ACCEPTED);
    EXPECT_TRUE(near(bench.measure(reading_at(0)), HOME_FIELD, 2));
}

TEST(FixedYawCalibration, RefusesWhatItCannotUse)
{
    CompassBench bench;
    bench.start({0});
    const struct {
        float yaw, latitude, longitude;
        const char* text;
    } cases[] = {
        {NAN, 50, 0, ""},
        {0, 1000, 0, ""},
        {0, 50, -181, ""},
        {0, NAN, 0, ""},
        {0, 0, 0, "Mag: no position available"},
        {0, 90, 0, "Mag: WMM table error"},
    };
    for (const auto& c : cases) {
        bench.texts.clear();
        // A fresh reading keeps the compass healthy, so each refusal is due to the case itself.
        bench.measure(HARD_IRON);
        EXPECT_EQ(bench.compass.mag_cal_fixed_yaw(c.yaw, 0, c.latitude, c.longitude), MAV_RESULT_FAILED);
        EXPECT_EQ(bench.texts.last(), c.text);
    }
    bench.params.set("COMPASS_USE", 0);
    EXPECT_EQ(bench.compass.mag_cal_fixed_yaw(0, 0, 50, 0), MAV_RESULT_FAILED) << "nothing was calibrated";
    bench.params.set("COMPASS_USE", 1);

    const auto refusal = [&] {
        bench.texts.clear();
        bench.measure(HARD_IRON);
        EXPECT_EQ(bench.compass.mag_cal_fixed_yaw(0, 0, 50, 0), MAV_RESULT_FAILED);
        return bench.texts.last();
    };
    hal.util->set_soft_armed(true);
    EXPECT_EQ(refusal(), "Disarm to allow compass calibration");
    hal.util->set_soft_armed(false);
    // The reading is the bare hard iron, so the offsets would have to supply the whole field, far
    // more than 10.
    bench.params.set("COMPASS_OFFS_MAX", 10);
    EXPECT_EQ(refusal(), "Mag[0]: offsets too large");
    bench.params.set("COMPASS_OFFS_MAX", 1800);

    // Reads for a second without feeding anything, so the last reading goes stale.
    bench.run(1s);
    EXPECT_EQ(bench.compass.mag_cal_fixed_yaw(0, 0, 50, 0), MAV_RESULT_FAILED);
    EXPECT_EQ(bench.texts.last(), "Mag[0]: unhealthy\n");
    EXPECT_TRUE(bench.compass.get_offsets(0).is_zero());
}

TEST(CompassLearning, FindsTheOffsetsUnderWayThoughTheHeadingIsWrong)
{
    earlier_boot([] {
        CapturedLog log;
        // The readings below carry no gain error, so the scale factor of 1.2 is wrong for them.
        CompassBench bench({{"COMPASS_LEARN", 3}, {"COMPASS_SCALE", 1.2f}});
        bench.vehicle.ahrs_position = HOME;
        bench.start({0, 1});
        const auto manoeuvre = [&] {
            const float t = std::chrono::duration<float>(now()).count();
            const Matrix3f attitude = from_euler_deg(30 * std::sin(t), 25 * std::sin(1.7f * t), 70 * t);
            // The vehicle's heading is 40 degrees off while the readings come from the true
            // attitude, so the learning cannot rely on the yaw.
            bench.vehicle.attitude = from_euler_deg(0, 0, -40) * attitude;
            bench.feed(1, attitude.mul_transpose(HOME_FIELD) - HARD_IRON);
            bench.measure(attitude.mul_transpose(HOME_FIELD) + HARD_IRON);
            return bench.texts.heard("CompassLearn: finished");
        };

        // Disarmed for ten seconds and armed for 2.9, the learning has only announced itself and
        // the compass is not used for yaw.
        run_for(10s, 100ms, manoeuvre);
        hal.util->set_soft_armed(true);
        run_for(2900ms, 100ms, manoeuvre);
        EXPECT_EQ(bench.texts.all(), std::vector<std::string>{"CompassLearn: Initialised"});
        EXPECT_FALSE(bench.compass.use_for_yaw());

        // The manoeuvre returns true once the end is announced, which has to happen within a
        // minute.
        ASSERT_TRUE(run_until(manoeuvre, 60s, 100ms));
        EXPECT_TRUE(bench.texts.heard("%"));
        EXPECT_GT(log.all("COFS").back()["N"], 30);
        EXPECT_TRUE(bench.compass.use_for_yaw());
    });
    CompassBench bench;
    bench.start({0, 1});
    EXPECT_TRUE(near(bench.compass.get_offsets(0), -HARD_IRON, 5));
    EXPECT_TRUE(near(bench.compass.get_offsets(1), HARD_IRON, 5));
    EXPECT_EQ(bench.complaint(), "");
}

} // namespace
