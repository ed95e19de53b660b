/*
 * Checks the CRSF telemetry against frames written out byte by byte. Link plays the receiver's
 * side on top of the bench: a test either asks one slot for its frame at once or runs the weighted
 * scheduler for a while and sorts what it sends by frame type. Each Link is made with
 * Bench::keep(), so it is never destroyed.
 */
#include "accessories/osd/osd.h"
#include "accessories/telemetry/crsf/crsf.h"
#include "accessories/telemetry/rc_protocol.h"
#include "accessories/telemetry/telemetry.h"
#include "accessories/telemetry/test/bench.h"
#include "accessories/videotx/videotx.h"
#include "core/common/firmware_version.h"
#include "vehicle/rc/rc.h"

using namespace test;

namespace {

using Slot = QX_CRSF_Telem::Slot;

/// Plays the receiver's decoder.
struct Link : Bench, QX_RCProtocol_CRSF {
    explicit Link(int rc_options = 0) : Bench(23)
    {
        params.add("RC", channels);
        params.add("VTX_", vtx);
        params.set("RC_OPTIONS", float(rc_options));
        telem = QX::crsf_telem();
        telem->set_telemetry_enabled(true);
    }

    QX_HAL::UARTDriver* get_port() const override { return &port; }
    uint8_t get_rf_mode() const override { return rf_mode; }

    /// The type and then the payload; empty without a frame.
    Bytes take()
    {
        const auto frame = telem->take_frame();
        return frame ? Bytes{uint8_t(frame->type)} + Bytes(frame->payload().begin(), frame->payload().end()) : Bytes{};
    }

    Bytes frame(Slot slot)
    {
        telem->process_scheduler_entry(slot);
        return take();
    }

    /// Runs the slots at 50 Hz, and gives the frames by type.
    std::map<int, std::vector<Bytes>> listen(Duration duration)
    {
        std::map<int, std::vector<Bytes>> frames;
        run_for(duration, 20ms, [&] {
            // A turn of the scheduler may yield no frame. The first byte of the others is the
            // type, which becomes the key and is cut from the payload.
            telem->run_wfq_scheduler(true);
            if (const Bytes sent = take(); !sent.empty()) {
                frames[sent[0]].push_back(slice(sent, 1));
            }
        });
        return frames;
    }

    Bytes read_parameter(uint8_t number, uint8_t chunk = 0)
    {
        telem->request_parameter(0xEA, number, chunk);
        // Cuts off the type and the two addresses, so the result begins with the parameter's
        // number. An unanswered request gives an empty result.
        return slice(frame(Slot::PARAMETERS), 3);
    }

    RC_Channels_Dovra channels;
    QX_VideoTX vtx;
    QX_CRSF_Telem* telem = nullptr;
    uint8_t rf_mode = 2;
};

TEST(Crsf, IsNotMadeWhileArmedAndIdlesWithoutAPort)
{
    Bench bench(-1);
    util().set_soft_armed(true);
    EXPECT_EQ(QX::crsf_telem(), nullptr);
    util().set_soft_armed(false);
    QX::crsf_telem()->set_telemetry_enabled(true);
    EXPECT_EQ(QX::crsf_telem()->run_wfq_scheduler(false), 255);
}

TEST(Crsf, BuildsTheStandardFrames)
{
    Link& link = Bench::keep<Link>();
    link.ports.init();
    EXPECT_EQ(QX::RC().port(), &link.port);

    EXPECT_EQ(link.frame(Slot::HEARTBEAT), (Bytes{0x0B, 0xC8}));
    // The unit is a ten-thousandth of a radian, in the order pitch, roll, yaw: 5 degrees is
    // 0.08727 rad, so 873.
    EXPECT_EQ(link.frame(Slot::ATTITUDE), Bytes{0x1E} + big(2, {873, -1745, -15621}));
    EXPECT_EQ(link.frame(Slot::BATTERY), Bytes{0x08} + big(2, {166, 125}) + big(3, {2500}) + Bytes{75});
    EXPECT_EQ(link.frame(Slot::GNSS),
              Bytes{0x02} + big(4, {-351'234'560, 1'492'500'000}) + big(2, {56, 9000, 1000}) + Bytes{12});
    EXPECT_EQ(link.frame(Slot::FLIGHT_MODE), Bytes{0x21} + Bytes(16));

    const QX_FWVersion& fw = QX::fwversion();
    link.telem->request_device_info(0xEA);
    EXPECT_EQ(link.frame(Slot::PARAMETERS),
              (Bytes{0x29, 0xEA, 0xC8} + ascii(fw.fw_short_string) +
               Bytes{0, fw.major, fw.minor, fw.patch, fw.fw_type, fw.vehicle_type, fw.board_type} +
               big(2, {fw.board_subtype}) + big(4, {fw.os_sw_version}) + Bytes{18, 0}));

    telemetry::queue_status_text(MAV_SEVERITY_CRITICAL, "unwanted");
    link.params.set("RC_OPTIONS", 256);
    // The option is not enough by itself: until the custom telemetry has been set up, as happens
    // during listen() in the custom-frame test, a queued text yields no frame.
    EXPECT_EQ(link.frame(Slot::STATUS_TEXT), Bytes{});
    link.telem->set_telemetry_enabled(false);
    EXPECT_EQ(link.frame(Slot::ATTITUDE), Bytes{});
}

TEST(Crsf, GivesUpOnAReceiverThatIgnoresThePing)
{
    Link& link = Bench::keep<Link>();
    EXPECT_EQ(link.listen(20s)[0x28], std::vector<Bytes>(51, {0xEC, 0xC8}));
    EXPECT_EQ(link.texts.count("CRSF: RX device ping failed"), 1U);
    EXPECT_EQ(link.texts.count("CRSF: running on non-DMA serial port"), 1U);
    EXPECT_TRUE(link.texts.heard("CRSF: RF mode 2, rate is 5"));
}

TEST(Crsf, JudgesTheLinksSpeedByItsRateWhenTheReceiverDoesNotSay)
{
    Link& link = Bench::keep<Link>();
    // False as the last value has the mode judged from the scheduler's rate, so rf_mode, which
    // stays 2, does not decide the reports below.
    link.telem->set_receiver({4, 6, false});
    const auto reported_mode_at = [&](Duration period) {
        link.texts.clear();
        run_for(12s, period, [&] { link.telem->run_wfq_scheduler(true); });
        const std::vector<std::string> texts = link.texts.all();
        const auto report = std::find_if(texts.rbegin(), texts.rend(),
                                         [](const std::string& text) { return text.starts_with("CRSF: RF mode "); });
        // The prefix has 14 characters, so 15 keep the mode's digit and cut the rate. The search
        // runs from the back because the latest report is the one that counts.
        return report == texts.rend() ? std::string() : report->substr(0, 15);
    };
    EXPECT_EQ(reported_mode_at(40ms), "CRSF: RF mode 1") << "25 Hz is a slow link";
    EXPECT_EQ(reported_mode_at(6ms), "CRSF: RF mode 2") << "160 Hz is a fast one";
    EXPECT_EQ(reported_mode_at(10ms), "CRSF: RF mode 1") << "100 Hz is the slow mode of a link that was faster";
}

TEST(Crsf, FitsTheCustomFramesToTheLinksSpeed)
{
    Link& link = Bench::keep<Link>(256);
    link.telem->set_receiver({4, 6, true});
    const auto fast = link.listen(8s).at(0x80);
    EXPECT_TRUE(link.texts.heard("CRSF: custom telem init done, fw 4.06"));
    // Word 0x5006 with its low byte first, then roll and pitch in steps of 0.2 degrees from -180
    // and -90: (-10 + 180) / 0.2 = 850 and (5 + 90) / 0.2 = 475.
    EXPECT_NE(std::find(fast.begin(), fast.end(), Bytes{0xF0, 0x06, 0x50} + little(4, {850 | 475 << 11})), fast.end());
    telemetry::queue_status_text(MAV_SEVERITY_INFO, std::string(60, 'A').c_str());
    // Sixty characters are cut to 49 and a terminator, 50 bytes in all; the 6 is the severity
    // INFO.
    EXPECT_EQ(link.frame(Slot::STATUS_TEXT), (Bytes{0x80, 0xF1, 6} + Bytes(49, 'A') + Bytes{0}));

    link.rf_mode = 1;
    link.telem->set_receiver({4, 5, true});
    link.listen(6s);
    const Bytes words = link.frame(Slot::PASSTHROUGH);
    EXPECT_EQ(slice(words, 0, 3), (Bytes{0x7F, 0xF2, 7})) << "each word once, and neither text nor position";
    // Seven words of 6 bytes and the 3 bytes before them need 45, yet the frame has 57, room for
    // nine words.
    EXPECT_EQ(words.size(), 57U);
    telemetry::queue_status_text(MAV_SEVERITY_NOTICE, "skipped");
    telemetry::queue_status_text(MAV_SEVERITY_WARNING, "Leak");
    EXPECT_EQ(link.frame(Slot::STATUS_TEXT), (Bytes{0x7F, 0xF1, 4} + ascii("Leak") + Bytes(46)));
}

TEST(Crsf, CommandsTheVideoTransmitter)
{
    Link& link = Bench::keep<Link>();
    const auto expect_command = [&](const Bytes& command) {
        const Bytes covered = Bytes{0x32, 0xCE, 0xC8, 0x08} + command;
        EXPECT_EQ(link.frame(Slot::VTX_COMMAND), covered + Bytes{crc8(covered, 0xBA)});
    };
    link.vtx.set_enabled(true);
    link.vtx.set_defaults();
    EXPECT_EQ(link.frame(Slot::VTX_COMMAND), Bytes{});

    link.params.set({{"VTX_OPTIONS", 1}, {"VTX_BAND", 4}, {"VTX_CHANNEL", 3}, {"VTX_POWER", 350}});
    expect_command({4, 1});
    link.vtx.set_options(1);
    // Band 4 and channel 3 make index 4 x 8 + 3 = 35. Nothing is reported between this call and
    // the next, which asks for the same channel by its frequency. Power follows the same way,
    // first as level 2 and then as 26 dBm.
    expect_command({1, 35});
    expect_command(Bytes{2} + big(2, {5769}));
    link.vtx.set_channel(*QX_VideoTX::Channel::from_index(35));
    link.vtx.set_frequency_mhz(5769);
    expect_command({3, 2});
    expect_command({8, 26});
    link.vtx.set_power_dbm(26);
    EXPECT_EQ(link.frame(Slot::VTX_COMMAND), Bytes{});
}

TEST(Crsf, DescribesTheDisplaysParameters)
{
    Link& link = Bench::keep<Link>();
    Bytes children(18);
    std::iota(children.begin(), children.end(), 1);
    link.telem->request_parameter(0xEA, 0, 0);
    EXPECT_EQ(link.frame(Slot::PARAMETERS),
              (Bytes{0x2B, 0xEA, 0xC8, 0, 0, 0, 0x0B} + ascii("root") + Bytes{0} + children + Bytes{0xFF}));
    EXPECT_EQ(link.read_parameter(1), Bytes{});

    QX_OSD osd;
    const auto entry = [&](const char* name, uint8_t type, float minimum, float maximum, float increment) {
        // Setting 8 of screen 1 is parameter 18, the last one: nine settings to a screen give 1 x
        // 9 + 8 + 1.
        EXPECT_TRUE(osd.param_screens[1].get_setting(8)->set_by_name(name, type, minimum, maximum, increment));
        return link.read_parameter(18);
    };
    const auto heading = [](uint8_t type, const char* name) { return Bytes{18, 0, 0, type} + ascii(name) + Bytes{0}; };
    EXPECT_EQ(entry("GPS_TYPE", 0, 0, 0, 0), heading(1, "GpsType") + big(1, {19, -1, 127, 0}));
    EXPECT_EQ(entry("GPS_RATE_MS", 0, 50, 1000, 10), heading(3, "GpsRateMs") + big(2, {200, 50, 1000, 0}));
    EXPECT_EQ(entry("BATT_CAPACITY", 0, 0, 0, 0),
              heading(8, "BattCapacity") + big(4, {10000, -1, 1000000, 0}) + Bytes{0} + big(4, {1}));
    // A float goes out as an integer with a count of decimals: with two, 10 becomes 1000 and the
    // step of 0.05 becomes 5.
    EXPECT_EQ(entry("BATT_VOLT_MULT", 0, -1, 20, 0.05f),
              heading(8, "BattVoltMult") + big(4, {1000, -100, 2000, 0}) + Bytes{2} + big(4, {5}));
    EXPECT_EQ(link.read_parameter(17), Bytes{});
    EXPECT_EQ(link.read_parameter(19), Bytes{});

    const std::string long_name(50, 'n');
    const char* const names[] = {"", long_name.c_str(), "last"};
    QX_OSD_ParamSetting::metadata_table[1] = {0, 2, 1, names};
    const Bytes whole =
        Bytes{0, 9} + ascii("GpsType") + Bytes{0} + ascii("---;" + long_name + ";last") + Bytes{0, 2, 0, 3, 0, 0};
    // The description has 75 bytes, so it takes two chunks, 56 and then 19. The byte after the
    // number counts the chunks still to come.
    EXPECT_EQ(entry("GPS_TYPE", 1, 0, 0, 0), (Bytes{18, 1}) + slice(whole, 0, 56));
    EXPECT_EQ(link.read_parameter(18, 1), (Bytes{18, 0}) + slice(whole, 56));
    EXPECT_EQ(link.read_parameter(18, 2), Bytes{});
}

TEST(Crsf, LeavesTheLinkToTheParametersForAWhile)
{
    Link& link = Bench::keep<Link>();
    link.telem->set_receiver({4, 6, true});
    link.listen(10s);
    link.telem->request_parameter(0xEA, 0, 0);
    auto frames = link.listen(4900ms);
    // Just the heartbeat, at about 5 a second, and the answer to the request. The size is checked
    // first, since operator[] would add a missing key.
    EXPECT_EQ(frames.size(), 2U);
    EXPECT_NEAR(frames[0x0B].size(), 24, 1);
    EXPECT_TRUE(link.listen(1s).contains(0x1E));

    // While armed, a request does not hold the other frames back.
    util().set_soft_armed(true);
    link.telem->request_parameter(0xEA, 0, 0);
    EXPECT_TRUE(link.listen(1s).contains(0x1E));
}

} // namespace
