/*
 * Exercises the growing text buffer, the timestamp correction, the version record and the
 * zero-filling allocator. The buffer tests pin down exact capacities and what survives a failed
 * growth, using a utility driver that refuses large blocks. The timing tests feed made-up clock
 * pairs with known delays.
 */
#include "core/common/expanding_string.h"
#include "core/common/firmware_version.h"
#include "core/common/jitter_correction.h"
#include "tests/support/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

TEST(ExpandingString, GrowsInStepsAndKeepsItsText)
{
    ExpandingString text;
    const std::string filler(510, 'x');
    text.printf("%s", filler.c_str());
    EXPECT_EQ(text.get_capacity(), 512u);
    // Fills the buffer to exactly 512, which must not grow it, as the terminator has a byte of its
    // own.
    text.printf("%u", 12u);
    EXPECT_EQ(text.get_capacity(), 512u);
    text.printf("%u", 345u);
    EXPECT_EQ(text.get_capacity(), 1152u);
    // 1530 more characters exceed one growth step, so the formatter has to grow to the requested
    // size and run again.
    text.printf("%s%s%s", filler.c_str(), filler.c_str(), filler.c_str());
    EXPECT_EQ(text.get_string(), filler + "12345" + filler + filler + filler);
}

TEST(ExpandingString, RefusesEverythingAfterMemoryRanOut)
{
    static struct : test::FakeUtil {
        // The first growth asks for 513 bytes and succeeds; the next asks for 1153 and is refused.
        void* std_realloc(void* old, size_t size) override { return size > 1000 ? nullptr : std::realloc(old, size); }
    } tight;
    test::drivers().util = &tight;

    ExpandingString text;
    EXPECT_TRUE(text.write_at(2, "b", 1));
    EXPECT_TRUE(text.write_at(0, "a", 1));
    // The end of this write would wrap past 32 bits. It is refused without marking the allocation
    // as failed.
    EXPECT_FALSE(text.write_at(UINT32_MAX, "cd", 2));
    text.printf("%s", std::string(600, 'x').c_str());
    EXPECT_TRUE(text.has_failed_allocation());
    EXPECT_FALSE(text.append("y", 1));
    // Reads one byte past the length, where an 'x' would show if the abandoned formatting had not
    // been wiped.
    EXPECT_EQ(std::string(text.get_string(), text.get_length() + 1), std::string("a\0b\0", 4));
}

TEST(JitterCorrection, RemovesDelayBeyondTheFastestDeliveryUpToTheMaximumLag)
{
    JitterCorrection jitter(500, 100);
    const struct {
        uint32_t sent_ms, arrived_ms, estimate_ms;
    } samples[] = {
        {90000, 1020, 1020}, {90100, 1150, 1120}, {90200, 1210, 1210}, {90300, 1320, 1310}, {90400, 2400, 1900},
    };
    for (const auto& each : samples) {
        EXPECT_EQ(jitter.correct_offboard_timestamp_msec(each.sent_ms, each.arrived_ms), each.estimate_ms);
    }
    EXPECT_EQ(jitter.correct_offboard_timestamp_usec(3ULL << 62, 5000000), 4500000u) << "a wild stamp stays bounded";
}

TEST(JitterCorrection, FollowsASlowClock)
{
    JitterCorrection jitter(500, 100);
    uint64_t lag_us = 0;
    for (uint64_t sample = 1; sample <= 1000; ++sample) {
        const uint64_t local_us = sample * 10100;
        lag_us = std::max(lag_us, local_us - jitter.correct_offboard_timestamp_usec(sample * 10000, local_us));
    }
    // The drift is 100 us a sample and the offset dates from the start of the previous window, so
    // the lag peaks at 199 * 100 = 19900 us.
    EXPECT_LT(lag_us, 20000u) << "two windows of drift; uncorrected it would reach 100 ms";
}

TEST(FirmwareVersion, NamesTheReleaseAndTheCommit)
{
    const QX_FWVersion& version = QX::fwversion();
    EXPECT_EQ(std::memcmp(&version, "\xFBrevwfxq", 8), 0);
    EXPECT_EQ(std::strspn(version.fw_hash_str, "0123456789abcdef"), 8u);
    EXPECT_EQ(version.fw_string, std::string("Kelvrin V4.1.1 BETA4 (") + version.fw_hash_str + ")");
}

TEST(Allocation, ReusedMemoryIsZeroFilled)
{
    for (int round = 0; round < 3; ++round) {
        auto* block = new uint8_t[200];
        EXPECT_EQ(std::count(block, block + 200, 0), 200);
        // Dirties the block before freeing it, so that a later round can catch reuse without
        // clearing.
        std::memset(block, 0xAA, 200);
        delete[] block;
    }
}

} // namespace
