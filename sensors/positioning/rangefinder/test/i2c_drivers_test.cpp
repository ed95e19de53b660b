/*
 * Runs the I2C drivers against simulated chips that answer register reads or commands. A chip has
 * to be attached and given its answers before the Bench is built, because the driver probes and
 * sets it up there. Tests then change an answer or make transfers fail, poll, and compare what a
 * consumer sees; many also check the exact commands that the chip was sent. Distances for a lost
 * echo follow from the limits, such as 800 cm for the default MAX_CM of 700.
 */
#include "core/math/crc.h"
#include "sensors/positioning/rangefinder/test/bench.h"
#include "tests/support/buses.h"
#include "tests/support/status_texts.h"

#include <algorithm>
#include <deque>

namespace {

using Writes = std::vector<test::RegisterMap::Write>;

// High byte first: 321 becomes 0x01, 0x41.
Bytes word(uint16_t value)
{
    return {uint8_t(value >> 8), uint8_t(value)};
}

/// A chip that takes commands, and whose every read starts at the beginning of its current answer.
struct Responder : sim::Chip {
    explicit Responder(uint8_t address) { test::attach_i2c(1, address, *this); }

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        // A failed transfer leaves no trace, so the chip's current answer stays that of the last
        // command it really received.
        if (!send.empty() && !failing) {
            sent.emplace_back(send.begin(), send.end());
        }
        // A command without an entry gets an empty answer, which the driver reads as zeros.
        const Bytes answer = sent.empty() ? Bytes{} : answers[sent.back()];
        std::ranges::fill(receive, 0);
        std::copy_n(answer.begin(), std::min(answer.size(), receive.size()), receive.begin());
        return !failing;
    }

    std::map<Bytes, Bytes> answers;
    std::vector<Bytes> sent;
    bool failing = false;
};

// The address is set for every type because some have no default and would be turned down before
// they touched a bus.
TEST(I2cSensors, AreNotDetectedOnEmptyBuses)
{
    for (const int type : {2, 3, 7, 14, 15, 16, 21, 25, 28}) {
        EXPECT_FALSE(Bench(type, {{"RNGFND1_ADDR", 0x30}}).detected()) << type;
    }
}

// Both chips sit at 0x70, the default address, on buses 2 and 15. The one on bus 2 must be taken
// without the other receiving a single byte. With the address set to 0x22 only the chip on bus 15
// is left to find.
TEST(I2cSensors, TheLowestBusWinsAndAMissingOneIsSkipped)
{
    test::RegisterMap second, third;
    second.reply(0x51, word(200));
    third.reply(0x51, word(300));
    test::remove_i2c_bus(0);
    test::attach_i2c(2, 0xE0 >> 1, second);
    test::attach_i2c(15, 0xE0 >> 1, third);
    EXPECT_EQ(Bench(2).run(200ms), good(200));
    EXPECT_TRUE(third.sent.empty());

    test::attach_i2c(15, 0x22, third);
    EXPECT_EQ(Bench(2, {{"RNGFND1_ADDR", 0x22}}).run(200ms), good(300));
}

TEST(MaxsonarI2c, PingsAfterEachReadAndLapsesAfter300Ms)
{
    Responder chip(0x70);
    chip.answers[{0x51}] = word(321);
    Bench bench(2);
    EXPECT_EQ(bench.poll(100ms), good(321));
    // One ping starts the first measurement, and one follows each of the two reads, that of the
    // probe and that of the 100 ms since.
    EXPECT_EQ(chip.sent, std::vector(3, Bytes{0x51}));

    chip.failing = true;
    EXPECT_EQ(bench.poll(300ms), good(321));
    EXPECT_EQ(bench.poll(1ms).status, Status::NoData);
    chip.failing = false;
    EXPECT_EQ(bench.poll(100ms), good(321));
}

struct LidarLite : test::RegisterMap {
    explicit LidarLite(uint8_t hardware_version) : RegisterMap(0x7F)
    {
        (*this)[0x41] = hardware_version;
        (*this)[0x4F] = 1;
        set(0x0F, word(300));
        test::attach_i2c(1, 0x62, *this);
    }
};

TEST(LidarLite, EachHardwareGetsItsSettingsAndItsTriggers)
{
    // The last write sets the sensor running by itself, so no triggers follow for it.
    const Writes v2 = {{0x45, 0x28}, {0x11, 0xFF}, {0x00, 0x04}};
    // Type 3 looks at the hardware version: 0x14 is triggered at every second sample, while 0x15
    // gets the same settings as type 15. Type 21 is triggered at every sample. Samples are 20 ms
    // apart, so 160 ms hold eight.
    const struct {
        int type;
        uint8_t hardware_version;
        Writes settings;
        size_t triggers_in_8_samples;
    } cases[] = {{3, 0x14, {{0x00, 0x00}}, 4}, {3, 0x15, v2, 0}, {15, 0, v2, 0}, {21, 0, {{0x02, 0x80}}, 8}};
    for (const auto& [type, version, settings, triggers] : cases) {
        SCOPED_TRACE(type);
        LidarLite chip(version);
        Bench bench(type);
        // Empties the list as it compares, so that only the triggers are counted below.
        EXPECT_EQ(std::exchange(chip.writes, {}), settings);
        EXPECT_EQ(bench.poll(160ms), good(300));
        EXPECT_EQ(chip.writes, Writes(triggers, {0x00, 0x04}));
    }

    // Types 15 and 21 accept a version of 0, but type 3 needs it to choose its settings.
    LidarLite unversioned(0);
    EXPECT_FALSE(Bench(3).detected());
}

TEST(LidarLite, BelievesAJumpOnlyOnceConfirmedAndSurvivesAReset)
{
    LidarLite chip(0x15);
    Bench bench(3);
    EXPECT_EQ(bench.poll(40ms), good(300));
    // A change of 100 cm or more waits for a second reading near it: 450 after 300 is held back
    // until 452 confirms it. 551 is only 99 away and passes at once, whereas 451 is 100 away and
    // waits.
    for (const auto& [raw, expected] : {std::pair(450, 300), {452, 452}, {551, 551}, {451, 551}}) {
        chip.set(0x0F, word(raw));
        EXPECT_EQ(bench.poll(20ms), good(expected)) << raw;
    }

    chip.failing = true;
    EXPECT_EQ(bench.poll(20ms).status, Status::NoData);
    chip.failing = false;
    // Zeroed settings look like a chip that has restarted. The driver has to notice and write them
    // again, and by then repeated readings have confirmed 451.
    chip[0x45] = chip[0x00] = 0;
    EXPECT_EQ(bench.poll(60ms), good(451));
    EXPECT_EQ(chip[0x45], 0x28);
    EXPECT_EQ(chip[0x00], 0x04);
}

TEST(LightWareI2c, SpeaksTextToAnSf20)
{
    // The order matters, since the test compares the whole sequence of requests. The last one asks
    // for a distance, and its answer is what the readings below replace.
    const std::vector<std::pair<std::string, std::string>> dialogue = {
        {"?P", "p:SF20,1.2"}, {"#CT,0", ""},           {"#SC,0", ""},     {"#LC,20", "lc:20"}, {"#LO,0.00", "lo:0.00"},
        {"#LM,7", "lm:7"},    {"#LB,0.00", "lb:0.00"}, {"#SU,1", "su:1"}, {"#LF,1", "lf:1"},   {"$1ldl,1", ""}};
    Responder chip(0x66);
    std::vector<Bytes> requests;
    for (const auto& [request, answer] : dialogue) {
        // The new element of requests also serves as the key, so the list and the answers cannot
        // differ.
        chip.answers[requests.emplace_back(text(request + "\r\n"))] = text(answer);
    }
    Bench bench(7, {{"RNGFND1_ADDR", 0x66}, {"RNGFND1_MAX_CM", 5000}});
    EXPECT_EQ(chip.sent, requests);
    EXPECT_EQ(test::console().take_text(), "SF20 not found\nSF20 Lidar version SF20,1.2\nFound SF20 native Lidar\n");

    // The number must fill the rest of the line, apart from a line end, and follow the exact
    // prefix. A negative one means a lost echo and reads as MAX_CM plus 100, here 5100. An answer
    // that cannot be read gives NoData and leaves that 5100 in place.
    const std::pair<const char*, Seen> readings[] = {{"ldl,1:12.34\r\n", good(1234)},
                                                     {"ldl,1:.5", good(50)},
                                                     {"ldl,1:7", good(700)},
                                                     {"ldl,1:1.239", good(123)},
                                                     {"ldl,1:999999999", too_far(32767)},
                                                     {"ldl,1:-1.00", too_far(5100)},
                                                     {"ldl,1:x", {Status::NoData, 5100}},
                                                     {"ldl,1:.\r\n", {Status::NoData, 5100}},
                                                     {"ldl,1:1.5x", {Status::NoData, 5100}},
                                                     {"ldl,1:1.5.2", {Status::NoData, 5100}},
                                                     {"ldl,1:1e9", {Status::NoData, 5100}},
                                                     {"ldf,1:2.00", {Status::NoData, 5100}}};
    for (const auto& [answer, expected] : readings) {
        chip.answers[requests.back()] = text(answer);
        EXPECT_EQ(bench.poll(), expected) << answer;
    }
    // Six of the twelve answers hold a number, and only those lead to a new request.
    EXPECT_EQ(chip.sent.size(), requests.size() + 6) << "each reading asks for the next";
}

// The text requests have no answers here and read as zeros, which sends the driver on to the
// registers.
TEST(LightWareI2c, FallsBackOnTheRegistersOfAnOlderModel)
{
    Responder chip(0x66);
    chip.answers[{0x00}] = word(456);
    const Bytes set_lost_signal_count = {23, 0x00, 0x14};
    {
        Bench bench(7, {{"RNGFND1_ADDR", 0x66}});
        EXPECT_GE(test::now(), 6500ms) << "the sensor is given time to boot";
        EXPECT_EQ(chip.sent.back(), set_lost_signal_count);
        EXPECT_EQ(bench.poll(), good(456));
        // As a signed number this is -32767, and a negative distance stands for a lost echo.
        chip.answers[{0x00}] = word(0x8001);
        EXPECT_EQ(bench.poll(), too_far(800));
        chip.failing = true;
        EXPECT_EQ(bench.poll().status, Status::NoData);
    }

    chip.failing = false;
    // Register 22 now reports 20, the value that command 23 wrote above as 0x14, so the driver has
    // nothing to write and its last command remains the query.
    chip.answers[{22}] = word(20);
    test::util().watchdog_reset = test::util().persistent_data.armed = true;
    // Allows for the five seconds that Bench itself lets pass, so what is measured is the probe.
    // After a watchdog reset while armed it must not wait for the sensor to boot.
    const test::Duration start = test::now() + 5s;
    Bench bench(7, {{"RNGFND1_ADDR", 0x66}});
    EXPECT_LT(test::now() - start, 500ms);
    EXPECT_EQ(chip.sent.back(), Bytes{22});
}

TEST(TeraRanger, AveragesCheckedMillimetres)
{
    const auto result = [](uint16_t raw) { return word(raw) + Bytes{crc_crc8(word(raw))}; };
    Responder chip(0x31);
    // A std::map keeps references to its elements valid while others are added, so assigning to
    // this one changes what the chip answers next.
    Bytes& answer = chip.answers[{0x00}] = result(1234);
    chip.answers[{0x01}] = {0xA2};
    EXPECT_FALSE(Bench(14, {{"RNGFND1_ADDR", 0x31}}).detected());

    chip.answers[{0x01}] = {0xA1};
    Bench bench(14, {{"RNGFND1_ADDR", 0x31}});
    // The raw values 0xFFFF and 1 both mean that no echo came back, while 0 means too near.
    for (const auto& [raw, expected] :
         {std::pair(1234, good(123)), {0xFFFF, too_far(800)}, {1, too_far(800)}, {0, too_near(0)}}) {
        answer = result(raw);
        EXPECT_EQ(bench.poll(), expected) << raw;
    }

    // The sensor is read every 10 ms, so the update finds one sample of 100 cm and one of 201,
    // whose mean of 150.5 is cut to 150.
    answer = result(1000);
    test::run_for(10ms);
    answer = result(2010);
    EXPECT_EQ(bench.poll(10ms), good(150));

    // One flipped bit spoils the checksum. Such samples are dropped, so the old distance holds for
    // 200 ms and then lapses.
    answer.back() ^= 1;
    EXPECT_EQ(bench.poll(200ms), good(150));
    EXPECT_EQ(bench.poll(1ms).status, Status::NoData);
}

TEST(I2cSensors, ALostEchoIsTooFarWhateverTheLimits)
{
    // The latest result counts for the one, and the mean of what came since the last update for the other.
    Responder lightware(0x66), teraranger(0x31);
    lightware.answers[{0x00}] = word(0x8001);
    teraranger.answers[{0x01}] = {0xA1};
    teraranger.answers[{0x00}] = word(0xFFFF) + Bytes{crc_crc8(word(0xFFFF))};
    for (const auto& [type, address] : {std::pair(7, 0x66), {14, 0x31}}) {
        for (const auto& [min_cm, max_cm] : ODD_AND_EXTREME_LIMITS_CM) {
            Bench bench(type, {{"RNGFND1_ADDR", address}, {"RNGFND1_MIN_CM", min_cm}, {"RNGFND1_MAX_CM", max_cm}});
            EXPECT_TRUE(reads_as_lost_echo(bench.poll(), max_cm))
                << "type " << type << ", " << min_cm << " to " << max_cm << " cm";
        }
    }
}

// The version arrives with its last part first: 2, 0, 2 is 2.0.2 and is refused, while 3, 0, 2 is
// 2.0.3 and is just recent enough.
TEST(TFMiniPlus, NeedsRecentFirmwareAndAStrongEcho)
{
    const Bytes read_version = summed({0x5A, 4, 1});
    test::StatusTexts texts;
    Responder chip(0x10);
    chip.answers[read_version] = summed({0x5A, 7, 1, 2, 0, 2});
    EXPECT_FALSE(Bench(25, {{"RNGFND1_ADDR", 0x10}}).detected());
    EXPECT_TRUE(texts.heard(MAV_SEVERITY_ERROR, "TFMini: FW ver 2.0.2 (need>=2.0.3)"));

    chip.answers[read_version] = summed({0x5A, 7, 1, 3, 0, 2});
    // Drops the commands of the refused attempt, so that the list below holds one complete set-up.
    chip.sent.clear();
    Bench bench(25, {{"RNGFND1_ADDR", 0x10}});
    EXPECT_EQ(chip.sent, (std::vector{read_version, summed({0x5A, 5, 5, 1}), summed({0x5A, 6, 3, 250, 0}),
                                      summed({0x5A, 5, 7, 1}), summed({0x5A, 4, 0x11}), summed({0x5A, 4, 4})}));

    Bytes& frame = chip.answers[summed({0x5A, 5, 0, 7})];
    // A strength of 100 is enough; 99 and 65535 turn the same 300 cm into a lost echo at 1200.
    // Distances are brought within 10 to 1200, so 3 becomes 10 and is still below the default
    // minimum.
    const std::tuple<uint16_t, uint16_t, Seen> readings[] = {{300, 100, good(300)},
                                                             {300, 99, too_far(1200)},
                                                             {3, 500, too_near(10)},
                                                             {300, 65535, too_far(1200)},
                                                             {1201, 500, too_far(1200)}};
    for (const auto& [cm, strength, expected] : readings) {
        // Distance and strength go low byte first: 300 is 0x2C, 0x01.
        frame =
            summed({0x59, 0x59, uint8_t(cm), uint8_t(cm >> 8), uint8_t(strength), uint8_t(strength >> 8), 1, 2, 3, 4});
        EXPECT_EQ(bench.poll(), expected) << cm << " at " << strength;
    }
    frame.back() ^= 1;
    EXPECT_EQ(bench.poll(201ms).status, Status::NoData);
}

/// A sensor that answers its commands, and gives one result of a batch for each read after `result_command`; once
/// the batch is spent such a read fails.
struct BatchSensor : sim::Chip {
    BatchSensor(uint8_t address, Bytes command) : result_command(std::move(command))
    {
        test::attach_i2c(1, address, *this);
    }

    // The last command is remembered, so a read may come in the same transfer or in a later one.
    // Results leave the queue one at a time, and a read fails once it is empty; the driver can
    // then neither count a result twice nor add one of its own to the mean.
    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        if (!send.empty()) {
            last_sent.assign(send.begin(), send.end());
        }
        if (receive.empty()) {
            return true;
        }
        if (last_sent != result_command) {
            const Bytes& answer = answers[last_sent];
            std::ranges::fill(receive, 0);
            std::copy_n(answer.begin(), std::min(answer.size(), receive.size()), receive.begin());
            return true;
        }
        if (results.empty()) {
            return false;
        }
        std::copy_n(results.front().begin(), std::min(results.front().size(), receive.size()), receive.begin());
        results.pop_front();
        return true;
    }

    const Bytes result_command;
    Bytes last_sent;
    std::map<Bytes, Bytes> answers;
    std::deque<Bytes> results;
};

TEST(I2cSensors, AverageOnlyTheEchoesOfABatch)
{
    const struct {
        const char* name;
        int type;
        uint8_t address;
        Bytes result_command;
        std::map<Bytes, Bytes> answers;
        std::function<Bytes(std::optional<uint16_t> cm)> result;
    } sensors[] = {
        {"TeraRanger",
         14,
         0x31,
         {0x00},
         {{{0x01}, {0xA1}}},
         [](std::optional<uint16_t> cm) {
             const Bytes raw = word(cm ? *cm * 10 : 0xFFFF);
             return raw + Bytes{crc_crc8(raw)};
         }},
        {"TFMiniPlus",
         25,
         0x10,
         summed({0x5A, 5, 0, 7}),
         {{summed({0x5A, 4, 1}), summed({0x5A, 7, 1, 3, 0, 2})}},
         [](std::optional<uint16_t> cm) {
             // A lost echo still carries a believable 300 cm, with a strength one below the limit.
             // A driver that averaged it with eight echoes of 200 would get 211.
             const uint16_t strength = cm ? 500 : 99;
             const uint16_t distance_cm = cm.value_or(300);
             return summed({0x59, 0x59, uint8_t(distance_cm), uint8_t(distance_cm >> 8), uint8_t(strength),
                            uint8_t(strength >> 8), 0, 0, 0, 0});
         }},
    };
    for (const auto& [name, type, address, result_command, answers, result] : sensors) {
        for (const BatchCase& batch : BOTTOM_BATCHES) {
            BatchSensor chip(address, result_command);
            chip.answers = answers;
            chip.results.push_back(result(200)); // taken while the sensor is probed
            Bench bench(type, {{"RNGFND1_ADDR", address}, {"RNGFND1_MAX_CM", batch.max_cm}});
            ASSERT_TRUE(bench.detected()) << name;
            // Removes the probe's result if it is still there, so that the batch alone makes up
            // the mean.
            chip.results.clear();
            for (const std::optional<uint16_t> cm : batch.readings_cm) {
                chip.results.push_back(result(cm));
            }
            // Long enough for the slower sensor to be read ten times.
            EXPECT_TRUE(reads_as(bench.poll(199ms), batch))
                << name << ": " << batch.what << ", MAX_CM " << batch.max_cm;
            EXPECT_TRUE(chip.results.empty()) << name << ": the batch spans two updates";
        }
    }
}

/// Keeps its pages apart, since the set-up writes the same register numbers on several.
struct VL53L0X : sim::Chip {
    VL53L0X()
    {
        test::attach_i2c(1, 0x29, *this);
        registers.set(0xC0, {0xEE, 0xAA});
        registers.set(0xB0, Bytes(6, 0xF7));
        registers.set(0x70, {0x04, 0x01, 0xFE});
        registers[0x13] = 0x04;
        pages[1][0x91] = 0x3C;
        pages[7][0x92] = 0x85; // five aperture diodes
        // Sets the strobe register again before each read, so whatever the driver writes there
        // cannot end the wait for it. The handler holds the chip's address, so the chip must not
        // be copied or moved.
        pages[7].on_read = [this](uint8_t) { pages[7][0x83] = strobes; };
    }

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        // Counts from 1 and includes page changes, so a failing_transfer of 0 makes none fail.
        if (++transfers == failing_transfer) {
            return false;
        }
        if (send.size() == 2 && send[0] == 0xFF) {
            page = send[1];
            return true;
        }
        return pages[page].transfer(send, receive);
    }

    std::map<uint8_t, test::RegisterMap> pages;
    test::RegisterMap& registers = pages[0];
    uint8_t page = 0;
    bool strobes = true;
    int transfers = 0;
    int failing_transfer = 0;
};

TEST(VL53L0X, IsSetUpAndThenRangesContinuously)
{
    VL53L0X chip;
    Bench bench(16, {{"RNGFND1_ADDR", 0x29}, {"RNGFND1_MAX_CM", 900}});
    ASSERT_TRUE(bench.detected());
    EXPECT_TRUE(std::ranges::count(chip.registers.sent, Bytes{0xB0, 0x00, 0xF0, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(chip.pages[1].was_written(0x91, 0x3C));
    EXPECT_EQ(chip.registers[0x01], 0xE8);
    EXPECT_EQ(chip.registers.writes.back(), (test::RegisterMap::Write{0x00, 0x02}));

    // The tuned budget is 33971 us. Without the centre check its final range gets 16904 us: 443 clocks of 38.131 us,
    // after 151 of pre-range.
    EXPECT_EQ(chip.registers[0x71] << 8 | chip.registers[0x72], 2 << 8 | (443 + 151 - 1) / 4);

    chip.registers.set(0x1E, word(7999));
    EXPECT_EQ(bench.poll(), good(799));
    // From 8 m the result is discarded altogether instead of being reported as too far.
    chip.registers.set(0x1E, word(8000));
    EXPECT_EQ(bench.poll().status, Status::NoData);

    // Register 0x13 now says that no result is ready, and the start register is zeroed so that a
    // restart shows. None may come within 100 ms, but one must have come 50 ms later.
    chip.registers[0x13] = chip.registers[0x00] = 0;
    bench.poll(100ms);
    EXPECT_EQ(chip.registers[0x00], 0);
    bench.poll(50ms);
    EXPECT_EQ(chip.registers[0x00], 0x02) << "a sensor without results is restarted";
}

/// Has 16-bit register numbers.
struct VL53L1X : sim::Chip {
    VL53L1X()
    {
        test::attach_i2c(1, 0x29, *this);
        set(0x010F, 0xEACC);
        set(0x0006, 0xBCCC);
        set(0x00DE, 500);
        set(0x0022, 9);
        set(0x005E, 0x01CC);
        registers[0x0060] = 0x0B;
    }

    bool transfer(std::span<const uint8_t> send, std::span<uint8_t> receive) override
    {
        // A register number of one byte is refused before the counter moves, so only transfers
        // with a full 16-bit number are counted and can be chosen to fail.
        if (send.size() < 2 || ++transfers == failing_transfer) {
            return false;
        }
        const size_t first = send[0] << 8 | send[1];
        std::ranges::copy(send.subspan(2), registers.begin() + first);
        std::copy_n(registers.begin() + first, receive.size(), receive.begin());
        return true;
    }

    void set(size_t reg, uint16_t value) { std::ranges::copy(word(value), registers.begin() + reg); }
    int get(size_t reg) const { return registers[reg] << 8 | registers[reg + 1]; }

    // Slightly larger than the 16-bit register space, so that a transfer of up to five bytes at
    // the very last number stays inside.
    Bytes registers = Bytes(0x10004);
    int transfers = 0;
    int failing_transfer = 0;
};

TEST(VL53L1X, GetsTheModeOfItsTypeAndA40MsBudget)
{
    // A clock lasts 3.0515 us for each laser period unit, and each of the two phases gets 17736 us.
    const struct {
        int type;
        Bytes mode;
        int timeout_a, timeout_b, phase_calibration;
    } cases[] = {
        {28, {0x07, 0x05, 0x38, 0x07, 0x05, 0x06, 0x06}, 1 << 8 | (363 - 1) / 2, 1 << 8 | (484 - 1) / 2, 20},
        {16, {0x0F, 0x0D, 0xB8, 0x0F, 0x0D, 0x0E, 0x0E}, 182 - 1, 208 - 1, 10},
    };
    for (const auto& [type, mode, timeout_a, timeout_b, phase_calibration] : cases) {
        VL53L1X chip;
        ASSERT_TRUE(Bench(type, {{"RNGFND1_ADDR", 0x29}}).detected());
        const Bytes& r = chip.registers;
        EXPECT_EQ((Bytes{r[0x60], r[0x63], r[0x69], r[0x78], r[0x79], r[0x7A], r[0x7B]}), mode);
        EXPECT_EQ(chip.get(0x5E), timeout_a);
        EXPECT_EQ(chip.get(0x61), timeout_b);
        EXPECT_EQ(r[0x4B], phase_calibration);
        // Both depend on what the chip was built with: 36 is four times the 9 at 0x22, and the
        // product below uses the 500 at 0xDE.
        EXPECT_EQ(chip.get(0x1E), 36);
        EXPECT_EQ(chip.get(0x6C) << 16 | chip.get(0x6E), 53 * 500);
        EXPECT_EQ(r[0x87], 0x40);
    }
}

TEST(VL53L1X, CalibratesOnItsFirstValidRangeAndCorrectsTheGain)
{
    VL53L1X chip;
    Bench bench(16, {{"RNGFND1_ADDR", 0x29}});
    chip.set(0x0096, 1000);
    chip.registers[0x0B] = 0xA1;
    chip.registers[0x08] = 0x81;
    chip.registers[0xD8] = 0x0B;
    // With status 4 the range is refused; 9 marks a valid one.
    chip.registers[0x89] = 4;
    EXPECT_EQ(bench.poll().status, Status::NoData);

    chip.registers[0x89] = 9;
    // The gain is about 0.982, so 1000 raw is 982 mm.
    EXPECT_EQ(bench.poll(), good(98));
    const Bytes& r = chip.registers;
    // 0xA1 loses its top bit and becomes 0x21, 0x81 keeps its low bits and gains 12 to make 13,
    // and the 0x0B from 0xD8 is copied to 0x47.
    EXPECT_EQ((Bytes{r[0x0B], r[0x08], r[0x4D], r[0x47]}), (Bytes{0x21, 13, 1, 0x0B}));

    chip.set(0x0096, 4075); // 4001 mm
    // Runs long enough for the 98 cm to lapse. Ranges above 4000 mm are refused, and 4074 raw is
    // the largest that still passes.
    EXPECT_EQ(bench.run(250ms).status, Status::NoData);
    chip.set(0x0096, 4074);
    chip.registers[0x31] = 1;
    EXPECT_EQ(bench.run(100ms).status, Status::NoData) << "while it is busy";
    chip.registers[0x31] = 0;
    EXPECT_EQ(bench.run(100ms), good(400));
}

// The fault is put in after the chip is built and before the Bench probes it. Chip has to be named
// by the caller, since it cannot be deduced from a lambda.
template <typename Chip>
bool detected_with(const std::function<void(Chip&)>& fault)
{
    Chip chip;
    fault(chip);
    return Bench(16, {{"RNGFND1_ADDR", 0x29}}).detected();
}

// A run without faults shows how many transfers the set-up takes; each is then made to fail in a
// run of its own. This catches a driver that ignores the result of any one of them.
template <typename Chip>
void expect_every_transfer_to_matter()
{
    Chip sound;
    ASSERT_TRUE(Bench(16, {{"RNGFND1_ADDR", 0x29}}).detected());
    for (int transfer = 1; transfer <= sound.transfers; transfer++) {
        EXPECT_FALSE(detected_with<Chip>([&](Chip& chip) { chip.failing_transfer = transfer; })) << transfer;
    }
}

TEST(VL53, ASensorThatMisbehavesDuringSetUpIsNotDetected)
{
    expect_every_transfer_to_matter<VL53L0X>();
    expect_every_transfer_to_matter<VL53L1X>();

    // The strobe never comes, so the driver has to give up waiting for it.
    EXPECT_FALSE(detected_with<VL53L0X>([](auto& chip) { chip.strobes = false; }));
    EXPECT_FALSE(detected_with<VL53L0X>([](auto& chip) { chip.registers[0x13] = 0; }));
    EXPECT_FALSE(detected_with<VL53L1X>([](auto& chip) { chip.set(0x0006, 0); }));
    // In the timeout format this is a shift of 24, which the driver must refuse.
    EXPECT_FALSE(detected_with<VL53L1X>([](auto& chip) { chip.set(0x005E, 24 << 8); }));

    // After a watchdog reset while armed even a chip without any fault is left undetected.
    test::util().watchdog_reset = test::util().persistent_data.armed = true;
    EXPECT_FALSE(detected_with<VL53L1X>([](auto&) {}));
}

} // namespace
