#include "core/nmea/nmea_parser.h"
#include "core/nmea/nmea_printf.h"
#include "tests/support/serial_port.h"

#include <gtest/gtest.h>

namespace {

const std::string FIX = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";

int count_sentences(NmeaParser& parser, const std::string& text)
{
    int count = 0;
    for (const char character : text) {
        count += parser.feed(uint8_t(character));
    }
    return count;
}

TEST(NmeaParser, SplitsASentenceThatFollowsABrokenOne)
{
    NmeaParser parser;
    ASSERT_EQ(count_sentences(parser, "\xFF,*\r\n$GPRMC,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15" + FIX), 1);
    EXPECT_TRUE(parser.is("GGA"));
    EXPECT_FALSE(parser.is("GG"));
    EXPECT_STREQ(parser.term(2), "4807.038");
    EXPECT_EQ(parser.number(9), 545.4f);
    EXPECT_FALSE(parser.has(13));
    EXPECT_FALSE(parser.has(15));
    EXPECT_EQ(parser.length(), FIX.size() - 1);
}

TEST(NmeaParser, AcceptsOnlyACorrectChecksum)
{
    const std::pair<const char*, int> cases[] = {
        {"$J*4A\r\n", 1}, {"$J*4a\n", 1},       {"$J*4B\r\n", 0}, {"$J*4\r\n", 0},
        {"$J*4G\r\n", 0}, {"$J\r\n*4A\r\n", 0}, {"J*4A\r\n", 0},
    };
    for (const auto& [text, sentences] : cases) {
        NmeaParser parser;
        EXPECT_EQ(count_sentences(parser, text), sentences) << text;
    }
}

TEST(NmeaParser, CutsWhatIsTooLongAndFindsNoNumberInOtherText)
{
    NmeaParser parser;
    const std::string text = "$gpMTW,nan,1e99,0123456789abcdefgh" + std::string(30, ',') + "late";
    ASSERT_EQ(count_sentences(parser, nmea_format("%s", text.c_str()).text.data()), 1);
    EXPECT_FALSE(parser.is("MTW"));
    EXPECT_EQ(parser.number(1), std::nullopt);
    EXPECT_EQ(parser.number(2), std::nullopt);
    EXPECT_STREQ(parser.term(3), "0123456789abcd");
    EXPECT_EQ(parser.number(3), std::nullopt);
    EXPECT_EQ(parser.number(4), std::nullopt) << "an empty term";
    EXPECT_FALSE(parser.has(NmeaParser::MAX_TERMS - 1));
}

TEST(NmeaPrintf, WritesAWholeSentenceOrNothing)
{
    test::MemoryPort port;
    const auto send_fix = [&] {
        return nmea_printf(&port, "$GPGGA,%d,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", 123519);
    };
    port.limit_tx(FIX.size() - 1);
    EXPECT_FALSE(send_fix());
    port.limit_tx(FIX.size());
    EXPECT_TRUE(send_fix());
    EXPECT_EQ(port.take_text(), FIX);

    port.limit_tx({});
    EXPECT_FALSE(nmea_printf(&port, "%s", ""));
    EXPECT_FALSE(nmea_printf(&port, "$%s", std::string(NmeaSentence::CAPACITY - 6, 'x').c_str()));
    EXPECT_EQ(port.take_text(), "");
}

} // namespace
