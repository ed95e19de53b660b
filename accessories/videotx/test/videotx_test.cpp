/*
 * Runs the settings store and the SmartAudio driver against a simulated transmitter on an
 * in-memory serial port, and checks the bytes sent, the parameters that result and the texts
 * announced. A test prepares parameters or the transmitter's traits, calls `start`, then uses
 * `change` to alter parameters and collect the requests that follow. Expected requests hold the
 * command as it goes on the wire, doubled plus one, so SET_POWER, 2, reads 0x05, and then the
 * payload.
 */
#include "accessories/telemetry/test/peers.h"
#include "accessories/videotx/smart_audio.h"
#include "accessories/videotx/videotx.h"
#include "core/serial_manager/serial_manager.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/platform.h"
#include "tests/support/status_texts.h"

using namespace test;

namespace {

struct VideoTx : testing::Test {
    VideoTx()
    {
        params.add("SERIAL", ports);
        params.add("VTX_", vtx);
        params.set({{"SERIAL2_PROTOCOL", 37}, {"VTX_ENABLE", 1}});
    }

    void start(Duration duration = 2s)
    {
        // `init` copies the configured values, so a test that needs a saved value from the outset
        // sets it before `start`.
        vtx.init();
        ASSERT_TRUE(driver.init());
        run_for(duration);
    }

    /// What the transmitter is asked to do after the operator's change.
    std::vector<Bytes> change(Params::Settings settings)
    {
        transmitter.changes.clear();
        params.set(settings);
        run_for(2s);
        return transmitter.changes;
    }

    std::array<float, 4> tuning_and_power() const
    {
        return {params.get("VTX_BAND"), params.get("VTX_CHANNEL"), params.get("VTX_FREQ"), params.get("VTX_POWER")};
    }

    QX_SerialManager ports;
    QX_VideoTX vtx;
    QX_SmartAudio driver;
    Params params;
    StatusTexts texts;
    MemoryPort& port = serial(2);
    // Declared after `port`, because members are built in order of declaration and this one takes
    // that reference.
    Transmitter transmitter{port};
};

using Requests = std::vector<Bytes>;

TEST_F(VideoTx, AdoptsWhatWasNeverSetAndImposesTheRest)
{
    params.save("VTX_POWER", 300);
    start();
    EXPECT_EQ(slice(port.sent(), 0, 5), (Bytes{0xAA, 0x55, 0x03, 0x00, 0x9F}));
    EXPECT_EQ(port.stop_bits, 2);
    // 300 mW lies between the levels of 200 and 500, so level 2 is asked for and the parameter
    // ends at 500.
    EXPECT_EQ(transmitter.changes, (Requests{{0x05, 2}}));
    EXPECT_EQ(tuning_and_power(), (std::array<float, 4>{3, 3, 5800, 500}));
    EXPECT_EQ(texts.all(), (std::vector<std::string>{"VTX: F4 5800MHz, PWR: 300mW", "VTX: F4 5800MHz, PWR: 500mW"}));
}

TEST_F(VideoTx, TunesByEitherParameterAndIgnoresNonsense)
{
    start();
    // Band 4 with the adopted channel 3 is index 4 * 8 + 3 = 35.
    EXPECT_EQ(change({{"VTX_BAND", 4}}), (Requests{{0x07, 35}}));
    EXPECT_EQ(params.get("VTX_FREQ"), 5769);
    EXPECT_EQ(change({{"VTX_FREQ", 5362}}), (Requests{{0x07, 47}}));
    // 5801 is in no band, so VTX_FREQ goes back to the 5362 of band 5, channel 7.
    EXPECT_EQ(change({{"VTX_FREQ", 5801}}), Requests{});
    EXPECT_EQ(tuning_and_power(), (std::array<float, 4>{5, 7, 5362, 200}));

    EXPECT_EQ(change({{"VTX_BAND", 6}}), Requests{});
    EXPECT_EQ(change({{"VTX_BAND", -1}, {"VTX_CHANNEL", 8}, {"VTX_POWER", 25}}), (Requests{{0x05, 0}}));
    EXPECT_EQ(texts.last(), "VTX: L8 5362MHz, PWR: 25mW");
}

TEST_F(VideoTx, SpeaksVersion1ByFrequency)
{
    transmitter.version = 1;
    transmitter.mode = 0;
    transmitter.power = 25;
    start();
    EXPECT_EQ(params.get("VTX_POWER"), 500);
    // Tuning goes by frequency here: 0x16 * 256 + 0x89 = 5769.
    EXPECT_EQ(change({{"VTX_BAND", 4}, {"VTX_POWER", 800}}), (Requests{{0x09, 0x16, 0x89}, {0x05, 40}}));
}

TEST_F(VideoTx, SpeaksVersion21AndFollowsArmingWithPitMode)
{
    transmitter.version = 17;
    transmitter.power = 14;
    start();
    // 300 mW is 24.8 dBm, sent as 25 with the top bit set; 25 dBm comes back as 316 mW.
    EXPECT_EQ(change({{"VTX_POWER", 300}}), (Requests{{0x05, 0x80 | 25}}));
    EXPECT_EQ(params.get("VTX_POWER"), 316);
    EXPECT_EQ(change({{"VTX_POWER", -5}}), (Requests{{0x05, 0x80}}));

    params.set("VTX_OPTIONS", 2 | 4 | 8 | 16);
    // Empties the record, so that the slice below begins with the next request and its leading
    // zero.
    port.take_sent();
    vtx.update();
    EXPECT_EQ(change({}), (Requests{{0x0B, 0x21}}));
    EXPECT_EQ(slice(port.sent(), 0, 2), (Bytes{0x00, 0xAA}));
    EXPECT_EQ(texts.last(), "VTX: F4 5800MHz, PWR: 0mW");
    util().set_soft_armed(true);
    vtx.update();
    EXPECT_EQ(change({}), (Requests{{0x0B, 0x24}}));
}

TEST_F(VideoTx, TakesNothingFromAnUnfitResponse)
{
    Bytes damaged = Transmitter::response(9, {27, 1, 1, 0x16, 0xA8});
    damaged.back() ^= 1;
    // The valid settings would be index 27 and 0x16A8, 5800 MHz.
    const Bytes unfit = damaged + Transmitter::response(9, {27, 1, 1, 0x16}) +
                        Transmitter::response(17, {27, 1, 1, 0x16, 0xA8}) + Transmitter::response(2, {}) +
                        Transmitter::response(4, {0x16}) + Transmitter::response(9, Bytes(28, 1)) +
                        Transmitter::response(3, {48});
    port.on_write = [&](auto) { port.feed(unfit); };
    start();
    EXPECT_EQ(tuning_and_power(), (std::array<float, 4>{}));
    EXPECT_TRUE(texts.empty());

    port.on_write = [&](auto) { port.feed(Transmitter::response(9, {255, 1, 1, 0x16, 0xA8})); };
    run_for(2s);
    EXPECT_EQ(tuning_and_power(), (std::array<float, 4>{3, 3, 5800, 200})) << "the band comes from the frequency";
}

TEST_F(VideoTx, HuntsForASilentTransmittersBaudRate)
{
    std::vector<uint32_t> rates;
    port.on_write = [&](auto) { rates.push_back(port.baud); };
    start(30s);
    std::vector<uint32_t> expected(10, 4800);
    expected.insert(expected.end(), {4860, 4920, 4980, 5040, 4980, 4920, 4860, 4800, 4740, 4680, 4620, 4560, 4620});
    // Drops what the 30 seconds add beyond the pattern; too few requests would leave zeros and
    // fail.
    rates.resize(expected.size());
    EXPECT_EQ(rates, expected);
}

} // namespace
