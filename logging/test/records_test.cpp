/*
 * Writes records through the logger and checks what can be read back from them. Tests built on
 * NamedRecords write by name or as ready blocks, and those that look at the result decode it with
 * flushed_log() after their last write. Tests built on CommonRecords call the logger's fixed
 * writers and read the CapturedLog that the fixture holds. Values belong to format letters and
 * labels by position, so the order of arguments is part of what is tested.
 */
#include "core/internal_error/internal_error.h"
#include "logging/test/bench.h"
#include "mavlink/messages/command_int.h"
#include "tests/support/captured_log.h"
#include "tests/support/pins.h"
#include "vehicle/rc/rc.h"

namespace {

using Error = QX_InternalError::error_t;

// The letters are the wrong way round: `f` describes the int32_t and `i` the float. Both take 4
// bytes, so the length of 11 (3 of header, 4 and 4) still fits, and only a comparison of types can
// tell.
struct [[gnu::packed]] SwappedRecord {
    static constexpr LogStructure STRUCTURE{0, 11, "SWAP", "fi", "A,B", "--", "--"};
    int32_t a;
    float b;
};

static_assert(!log_check::members_match<SwappedRecord>(std::make_index_sequence<2>{}));

class NamedRecords : public Bench {
protected:
    void SetUp() override
    {
        start({{"LOG_DISARMED", 1}});
        run(2s);
    }
};

TEST_F(NamedRecords, CarryEveryKindOfField)
{
    int16_t samples[32] = {-7};
    samples[31] = 300;
    // 4'000'000'000 is above the int32_t range and the last two values need more than 32 bits, so
    // a field read with the wrong sign or width shows.
    logger.Write("INTS", "b,B,M,h,H,c,C,i,I,e,E,L,q,Q", "bBMhHcCiIeELqQ", -1, 255, 19, -300, 65535, -2, 2, -70000,
                 4'000'000'000u, -5, 5, -1'800'000'000, -(int64_t{1} << 40), uint64_t{1} << 50);
    // The last two values cross kinds: -2.75 goes into an `i` field and loses its fraction, and
    // the integer 3 goes into an `f` field.
    logger.Write("REST", "f,d,n,N,Z,a,X,Y", "fdnNZaif", 1.5f, 0.1, "too long", "short", "", samples, -2.75, 3);

    const DecodedLog log = flushed_log();

    // A double holds integers exactly up to 2^53, so even 2^50 can be compared for equality.
    const double expected[] = {-1, 255, 19, -300, 65535, -2, 2, -70000, 4e9, -5, 5, -1.8e9, -0x1p40, 0x1p50};
    const LogEntry& integers = log.last("INTS");
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(integers[integers.fields.at(i).label], expected[i]) << integers.fields[i].label;
    }
    const LogEntry& rest = log.last("REST");
    EXPECT_EQ(rest["f"], 1.5);
    EXPECT_EQ(rest["d"], 0.1);
    EXPECT_EQ(rest.text("n"), "too ");
    EXPECT_EQ(rest.text("N"), "short");
    EXPECT_EQ(rest.array("a"), std::vector<int16_t>(samples, samples + 32));
    EXPECT_EQ(rest["X"], -2);
    EXPECT_EQ(rest["Y"], 3);
}

TEST_F(NamedRecords, TakeFreeIdsByTheAddressOfTheNameAndAreDescribedOnce)
{
    // Two named arrays are sure to have different addresses, while two equal literals could be
    // merged into one.
    static const char name[] = "SAME";
    static const char twin[] = "SAME";
    logger.Write(name, "TimeUS,A", "QB", 1, 1);
    logger.Write(name, "TimeUS,A", "QB", 2, 2);
    logger.Write(twin, "TimeUS,A", "-m", "-B", "QB", 3, 3);

    const DecodedLog log = flushed_log();

    const auto records = log.all("SAME");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].id, 254);
    EXPECT_EQ(records[2].id, 252); // the table has 253
    const auto units = log.all("FMTU");
    // Three writes make only two new formats, hence two unit records beyond those of the table.
    ASSERT_EQ(units.size(), logger.structures().size() + 2);
    EXPECT_EQ(units.end()[-2].text("UnitIds") + units.end()[-2].text("MultIds"), "s?F?");
    EXPECT_EQ(units.back().text("UnitIds") + units.back().text("MultIds"), "-m-B");
}

TEST_F(NamedRecords, AScriptsFormatOutlivesItsTexts)
{
    auto name = std::make_unique<std::string>("SCR");
    auto* format = logger.msg_fmt_for_name(name->c_str(), "V", nullptr, nullptr, "B", true);
    *name = "ZAP"; // the logger must have kept its own copy of "SCR"
    // The name passed here lies at another address than the first one, so the same format comes
    // back only if the texts are compared.
    ASSERT_EQ(logger.msg_fmt_for_name("SCR", "V", nullptr, nullptr, "B", true), format);

    const uint8_t record[] = {0xA3, 0x95, format->msg_type, 42};
    logger.WriteFormattedBlock(*format, record);

    EXPECT_EQ(flushed_log().last("SCR")["V"], 42);
}

TEST_F(NamedRecords, BadFormatsAndValuesWriteNothing)
{
    // In turn: an unknown letter, four texts of 64 characters that make 256 bytes before the
    // header, and too many fields.
    for (const char* format : {"Qx", "ZZZZ", "BBBBBBBBBBBBBBBBB"}) {
        EXPECT_EQ(logger.msg_fmt_for_name("BAD", "A", nullptr, nullptr, format), nullptr) << format;
    }
    EXPECT_EQ(QX::internalerror().errors(), 0u);

    log_write_named({.name = "BAD", .labels = "A,B,C,D", .format = "ZZZZ"}, "a", "b", "c", "d");
    EXPECT_TRUE(QX::internalerror().has(Error::mapfailure));
    // FEW has one value for two fields, and KIND a number where `N` needs a text.
    logger.Write("FEW", "A,B", "ff", 1.0f);
    logger.Write("KIND", "A", "N", 1);
    EXPECT_TRUE(QX::internalerror().has(Error::write_mssfmt));

    const DecodedLog log = flushed_log();
    EXPECT_EQ(log.count("BAD") + log.count("FEW") + log.count("KIND"), 0u);
}

TEST_F(NamedRecords, RunOutOfIdsBefore0)
{
    size_t made = 0;
    // The name is a temporary that is gone after each call, so the logger has to copy it. Each
    // number is a new name and takes a new id.
    while (logger.msg_fmt_for_name(std::to_string(made).c_str(), "A", nullptr, nullptr, "B", true) != nullptr) {
        ++made;
    }
    // Ids run from 254 down to 1, less those that the table holds.
    EXPECT_EQ(made, 254 - logger.structures().size());
}

TEST_F(NamedRecords, ReplayRecordsNeedTheirParameter)
{
    const CountRecord ignored{.count = 1};
    const CountRecord written{.count = 2};
    // Without the parameter the block is dropped, yet the call reports success. The differing
    // counts show below which block was written.
    EXPECT_TRUE(logger.WriteReplayBlock(LOG_DU32_MSG, &ignored, sizeof ignored));
    params.set("LOG_REPLAY", 1);
    EXPECT_TRUE(logger.WriteReplayBlock(LOG_DU32_MSG, &written, sizeof written));
    logger.set_writes_enabled(false);
    EXPECT_FALSE(log_write_replay(ignored));

    const auto records = flushed_log().all("CNT");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["N"], 2);
}

class CommonRecords : public Bench {
protected:
    CapturedLog log;
};

TEST_F(CommonRecords, ExtraRcRecordFollowsFromItsFirstUse)
{
    struct Inputs : RC_Channels {
        RC_Channel* channel(uint8_t index) override { return index < 16 ? &channels[index] : nullptr; }
        uint8_t flight_mode_channel_number() const override { return 0; }
        RC_Channel channels[16];
    } inputs;
    inputs.channels[13].set_radio_in(1400);

    // The passes give 92, then 92 and 93, then 92 and 93 again: once channel 16 has had a value,
    // the second record stays even when it returns to 0.
    for (const int16_t channel16_us : {0, 1600, 0}) {
        inputs.channels[15].set_radio_in(channel16_us);
        logger.Write_RCIN();
    }

    EXPECT_EQ(log.ids(), (std::vector<uint8_t>{92, 92, 93, 92, 93}));
    EXPECT_EQ(log.all("RCIN").back()["C14"], 1400);
    EXPECT_EQ(log.all("RCI2").front()["C16"], 1600);
}

TEST_F(CommonRecords, FieldsLandUnderTheirLabels)
{
    test::pwm().write(13, 1900);
    logger.Write_RCOUT();
    logger.Write_PSCD({.target_pos = 1234, .accel = -50});
    logger.Write_PID(LOG_PIDA_MSG, {.I = 0.25f, .slew_rate = 8, .limit = true});
    logger.Write_Command({.command = 400, .param2 = 21196, .y = -9}, 4, true);
    // The text has 63 + 3 = 66 characters and is cut to 64, which keeps the 7 and loses the 8 and
    // 9.
    logger.Write_MessageF("%s%d", std::string(63, 'a').c_str(), 789);

    EXPECT_EQ(log.all("RCOU").at(0)["C14"], 1900);
    EXPECT_NEAR(log.all("PSCD").at(0)["TPD"], 12.34, 1e-5);
    EXPECT_EQ(log.all("PSCD").at(0)["AD"], -0.5);
    const LogEntry pid = log.all("PIDA").at(0);
    EXPECT_EQ(std::vector({pid["I"], pid["SRate"], pid["Limit"]}), std::vector({0.25, 8.0, 1.0}));
    const LogEntry command = log.all("MAVC").at(0);
    EXPECT_EQ(std::vector({command["Cmd"], command["P2"], command["Y"], command["Res"], command["WL"]}),
              std::vector<double>({400, 21196, -9, 4, 1}));
    EXPECT_EQ(log.messages().at(0), std::string(63, 'a') + "7");
}

} // namespace
