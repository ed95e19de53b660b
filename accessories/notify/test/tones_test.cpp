/*
 * Plays tunes and raises flags and events on a simulated board with a buzzer, then compares the
 * recorded tones with the expected note numbers, lengths and times. Tests move time on through
 * listen(), which also takes the recorded tones away, so each call sees only what came after the
 * last one. The first tests check the tune interpreter, the later ones which tune answers which
 * change.
 */
#include "accessories/notify/test/bench.h"
#include "mavlink/message.h"
#include "mavlink/messages/play_tune.h"
#include "tests/support/platform.h"

#include <cmath>

namespace {

using Notes = std::vector<int>;

/// Note numbers count semitones: 46 is the A of 880 Hz.
class Tones : public NotifyBench {
protected:
    void SetUp() override
    {
        test::util().has_buzzer = true;
        start();
        // Takes the start-up tune out of the record, or its notes would turn up in a test's first
        // listen().
        start_up_notes = listen(3s);
    }

    /// The notes that began since the last call, and for this much longer.
    Notes listen(test::Duration duration)
    {
        run(duration);
        heard = std::exchange(test::util().tones, {});
        // Silence is recorded as a tone of 0 Hz, whose logarithm would give no note number.
        std::erase_if(heard, [](const auto& tone) { return tone.frequency_hz == 0; });
        Notes notes;
        for (const auto& tone : heard) {
            // Doubling the frequency adds 12: 1760 Hz gives 46 + 12 * 1 = 58, the A of the default
            // octave.
            notes.push_back(std::lround(46 + 12 * std::log2(tone.frequency_hz / 880)));
        }
        return notes;
    }

    bool hears(int note, test::Duration duration) { return std::ranges::count(listen(duration), note) > 0; }

    Notes start_up_notes;
    std::vector<test::FakeUtil::Tone> heard;
};

TEST_F(Tones, InterpreterFindsThePitches)
{
    // Octave n begins at note 12n + 1, so the default octave 4 has its C at 49. Octaves and notes
    // out of range are held at the limits: O9 plays as O6, C- in octave 0 stays 1, B# in octave 6
    // stays 84. N85, T20, L0 and unknown characters end the tune instead.
    const std::pair<const char*, Notes> cases[] = {
        {"CDEFGAB", {49, 51, 53, 54, 56, 58, 60}},
        {" c # d+ e- ", {50, 52, 52}},
        {"O9C>C O0C<C- O6B#", {73, 73, 1, 1, 84}},
        {"O C O256C", {1, 73}},
        {"N1N84N0N85C", {1, 84}},
        {"CT20C", {49}},
        {"CT99999999999C", {49, 49}},
        {"CL0C", {49}},
        {"CMXC", {49}},
        {"CM", {49}},
        {"C?C", {49}},
        {"MB", {}},
    };
    for (const auto& [tune, notes] : cases) {
        notify.play_tune(tune);
        EXPECT_EQ(listen(5s), notes) << tune;
    }
}

TEST_F(Tones, InterpreterKeepsTime)
{
    // Without a T, a quarter lasts 500 ms. Unless MS or ML is given, 7/8 of a note sounds: at T200
    // a quarter is 300 ms, of which 262 sound. Two dots stretch the eighth of 250 ms by 7/4, to
    // 437.
    const struct {
        const char* tune;
        uint32_t sounding_ms, next_note_ms;
    } cases[] = {
        {"MFT200L4<B#C", 262, 300}, {"MLCC", 500, 500},   {"MSC2C", 750, 1000},   {"MLL8C..C", 437, 437},
        {"MLCP4.C", 500, 1250},     {"MLCRC", 500, 2500}, {"MLCN0 8C", 500, 750}, {"MLMBC", 500, 500},
    };
    for (const auto& row : cases) {
        // Ends the previous row's tune, so that heard[0] is the first note of this one.
        notify.play_tune("");
        listen(20ms);
        notify.play_tune(row.tune);
        listen(3s);
        ASSERT_GE(heard.size(), 2u) << row.tune;
        EXPECT_EQ(heard[0].duration_ms, row.sounding_ms) << row.tune;
        // Rests are already dropped, so heard[1] is the next note that sounds; in the MB row it is
        // the repetition.
        EXPECT_NEAR(heard[1].start_ms - heard[0].start_ms, row.next_note_ms + 1, 1) << row.tune;
    }
}

TEST_F(Tones, GroundStationsTuneJoinsItsTwoFieldsAndObeysTheVolume)
{
    params.set("NTF_BUZZ_VOLUME", 50);
    notify.play_tune(std::string(200, 'A').c_str());
    test::util().tones.clear();
    mavlink_play_tune_t message;
    mavlink::set_text(message.tune, "MFT100V51                    L"); // fills its field
    mavlink::set_text(message.tune2, "8CDE");

    notify.handle_play_tune(mavlink::as_received(message));

    EXPECT_EQ(listen(3s), (Notes{49, 51, 53}));
    // V51 is a fifth of 255, and the parameter's 50 % halves that to 0.1.
    EXPECT_NEAR(heard.at(0).volume, 0.1, 1e-6);
}

TEST_F(Tones, ChangesAndEventsAreEachAnnouncedOnce)
{
    EXPECT_EQ(start_up_notes.size(), 17u);
    const auto event = [](NotifyEvent which) { return [which] { QX_Notify::events.set(which); }; };
    // The rows build on each other: mission_finished is silent while disarmed, and has a tune once
    // a later row has armed the vehicle.
    const std::pair<std::function<void()>, Notes> story[] = {
        {event(NotifyEvent::arming_failed), {25, 23}},
        {event(NotifyEvent::mission_finished), {}},
        {[&] { flags.gcs_failsafe = true; }, {25, 23}},
        {[&] { flags.gcs_failsafe = false; }, {47, 49}},
        {[&] { flags.prearm_passed = true; }, {45, 47, 49}},
        {[&] { flags.armed = true; }, {32}},
        {event(NotifyEvent::waypoint_reached), {56, 61}},
        {event(NotifyEvent::mission_finished), {69, 71, 73}},
        {event(NotifyEvent::failsafe_changed_mode), {71, 71, 71, 71}},
        {[&] { flags.radio_failsafe = true; }, {}},
        {[&] { flags.radio_failsafe = false; }, {71, 73}},
        {[&] { QX_Notify::events.set_beep_count(3); }, {72, 72, 72}},
        {[&] { flags.armed = false; }, {49}},
        {[&] { flags.prearm_passed = false; }, {49, 47, 45}},
    };
    for (const auto& [change, notes] : story) {
        change();
        EXPECT_EQ(listen(4s), notes) << "at " << test::now().count();
    }
}

TEST_F(Tones, DisarmingEndsABatteryAlarmButNotALeakAlarm)
{
    constexpr int BATTERY_NOTE = 71;
    constexpr int LEAK_NOTE = 69;
    flags.armed = flags.battery_failsafe = true;
    listen(10s);
    EXPECT_TRUE(hears(BATTERY_NOTE, 5s));
    flags.armed = false;
    listen(1s);
    EXPECT_EQ(listen(5s), Notes{});

    flags.armed = flags.leak_detected = true;
    listen(1s);
    flags.armed = false;
    listen(20ms);
    // Only the disarming notice has sounded, within the 20 ms before. The alarm returns more than
    // 2 s after that notice began, and its third note, the 69, follows about 235 ms later.
    EXPECT_EQ(listen(2s), Notes{});
    EXPECT_TRUE(hears(LEAK_NOTE, 400ms));

    flags.leak_detected = false;
    listen(20ms);
    EXPECT_EQ(listen(5s), Notes{});
}

TEST_F(Tones, CalibrationAndPoweringOffSilenceEverythingElse)
{
    constexpr int CALIBRATING_NOTE = 37;
    flags.compass_calibrating = true;
    QX_Notify::events.set(NotifyEvent::compass_cal_started);
    EXPECT_EQ(listen(1s).back(), 49);

    QX_Notify::events.set(NotifyEvent::arming_failed);
    // The refused arming is not announced during calibration; only the calibrating tone comes
    // back.
    EXPECT_EQ(listen(4s), Notes{CALIBRATING_NOTE});

    flags.compass_calibrating = false;
    QX_Notify::events.set(NotifyEvent::compass_cal_saved);
    EXPECT_EQ(listen(8s), (Notes{45, 47, 49}));

    flags.powering_off = true;
    EXPECT_EQ(listen(3s).size(), 16u);
    flags.armed = true;
    EXPECT_EQ(listen(1s), Notes{});
}

TEST_F(NotifyBench, BoardWithoutABuzzerHasNoTonePlayer)
{
    start({{"NTF_LED_TYPES", 0}});
    EXPECT_EQ(notify.num_devices(), 0);
}

} // namespace
