/*
 * Checks the byte reader and writer against one shared record, and the text helpers against tables
 * of accepted and refused input. The writer has to produce RECORD byte for byte and the reader has
 * to take the same bytes apart, so a mistake common to both cannot cancel out. The overrun tests
 * show that one field too many puts a reader or writer out of use.
 */
#include "core/bytes/byte_reader.h"
#include "core/bytes/byte_writer.h"
#include "core/bytes/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <vector>

namespace {

// 1.5f is 0x3FC00000, stored low byte first as 00 00 C0 3F; -2.5 is 0xC004000000000000, stored
// high byte first.
const std::vector<uint8_t> RECORD = {
    0xFE, 0x34, 0x12, 0x12, 0x34, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 0x80, 0, 0, 0, 8, 7,   6,   5,
    4,    3,    2,    1,    0,    0,    0xC0, 0x3F, 0xC0, 0x04, 0,    0,    0, 0, 0, 0, 'a', 'b', 0,
};

TEST(ByteWriter, LaysFieldsOutInEitherOrder)
{
    // The filler differs from the record's zeros, so a byte the writer skipped would show.
    std::vector<uint8_t> buffer(RECORD.size(), 0x55);
    ByteWriter out(buffer);
    out.i8(-2);
    out.u16_le(0x1234);
    out.u16_be(0x1234);
    out.i24_le(-2);
    out.i24_be(0x7F0001);
    out.i32_be(INT32_MIN);
    out.u64_le(0x0102030405060708);
    out.f32_le(1.5f);
    out.f64_be(-2.5);
    out.text("ab", 3);
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(buffer, RECORD);
}

TEST(ByteReader, ReadsFieldsInEitherOrder)
{
    ByteReader in(RECORD);
    EXPECT_EQ(in.i8(), -2);
    EXPECT_EQ(in.u16_le(), 0x1234);
    EXPECT_EQ(in.u16_be(), 0x1234);
    EXPECT_EQ(in.i24_le(), -2);
    EXPECT_EQ(in.i24_be(), 0x7F0001);
    EXPECT_EQ(in.i32_be(), INT32_MIN);
    EXPECT_EQ(in.u64_le(), 0x0102030405060708U);
    EXPECT_EQ(in.f32_le(), 1.5f);
    EXPECT_EQ(in.f64_be(), -2.5);
    EXPECT_EQ(in.rest().size(), 3U);
    EXPECT_EQ(in.seek(1).skip(1).u8(), 0x12);
    EXPECT_TRUE(in.ok());
}

TEST(ByteReader, StaysFailedAfterAnOverrun)
{
    ByteReader in(RECORD.data(), 3);
    EXPECT_EQ(in.u32_le(), 0U);
    // Offset 0 is in range and holds 0xFE, yet the earlier failure still makes this read give 0.
    EXPECT_EQ(in.seek(0).u8(), 0);
    EXPECT_FALSE(in.ok());

    // 1 + SIZE_MAX wraps to 0, so a bounds check that adds first would let this skip pass.
    EXPECT_FALSE(ByteReader(RECORD).skip(1).skip(SIZE_MAX).ok());
    EXPECT_FALSE(ByteReader(RECORD).seek(RECORD.size() + 1).ok());
}

TEST(ByteWriter, DropsEverythingFromAFieldThatDoesNotFit)
{
    std::vector<uint8_t> buffer(3);
    ByteWriter out(buffer);
    out.u8(1);
    out.u32_le(0xFFFFFFFF);
    // This byte would fit in the two left, but the field that failed before it has closed the
    // writer.
    out.u8(2);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.written().size(), 1U);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 0, 0}));
}

TEST(Text, FieldGetsATerminatorOnlyIfItFits)
{
    char field[] = "#####";
    EXPECT_STREQ(strncpy_noterm(field, "abc", 3), "abc##");
    // The terminator lands at index 3 and ends the copy, so index 4 keeps its '#' where strncpy
    // would have zeroed it.
    EXPECT_STREQ(strncpy_noterm(field, "abc", 5), "abc");
    EXPECT_EQ(field[4], '#');
}

TEST(Text, ReadsOnlyWhatIsWrittenAsADecimalNumber)
{
    // The long row of nines is well formed but exceeds a float's largest value, about 3.4e38.
    const std::pair<const char*, std::optional<float>> cases[] = {
        {"12.34", 12.34f}, {"-0.5", -0.5f},
        {"+7", 7.0f},      {"007", 7.0f},
        {".5", 0.5f},      {"5.", 5.0f},
        {"", {}},          {"-", {}},
        {".", {}},         {"-.", {}},
        {"nan", {}},       {"-inf", {}},
        {"1e9", {}},       {"0x1A", {}},
        {"12.3x", {}},     {" 4.2", {}},
        {"4.2 ", {}},      {"1.2.3", {}},
        {"--1", {}},       {"1-2", {}},
        {"+-1", {}},       {"9999999999999999999999999999999999999999", {}},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(parse_decimal(text), value) << '"' << text << '"';
    }
}

TEST(Text, ReadsOnlyDigitsAsAnUnsignedNumber)
{
    const std::tuple<const char*, uint8_t, std::optional<uint32_t>> cases[] = {
        {"0042", 10, 42},
        {"4294967295", 10, UINT32_MAX},
        {"99999999999", 10, UINT32_MAX},
        {"1f", 16, 0x1F},
        {"0x1F", 16, 0x1F},
        {"FBEDC460", 16, 0xFBEDC460},
        {"", 10, {}},
        {"0x", 16, {}},
        {"1f", 10, {}},
        {"0x1F", 10, {}},
        {"-1", 10, {}},
        {"+1", 10, {}},
        {" 1", 10, {}},
        {"1 ", 10, {}},
        {"2.0", 10, {}},
        {"1g", 16, {}},
    };
    for (const auto& [text, base, value] : cases) {
        // The base is cast because a uint8_t would print as a character.
        EXPECT_EQ(parse_unsigned(text, base), value) << '"' << text << "\" in base " << int(base);
    }
}

} // namespace
