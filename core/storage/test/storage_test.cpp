/*
 * Checks the storage layout through the public accessors and then looks at the raw bytes beneath
 * them. The cases cover the size and separation of the types, values that cross a seam or the end,
 * and copies between areas of unequal size.
 */
#include "core/storage/storage.h"
#include "tests/support/platform.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using enum StorageManager::StorageType;

TEST(Storage, TheTypesFillTheirOwnBytesAndNoOthers)
{
    const size_t sizes[] = {3840, 672, 750, 9842, 64, 56, 1024, 0};
    for (uint8_t type = 0; type < 8; ++type) {
        const StorageAccess area{StorageManager::StorageType(type)};
        // One byte longer than the area, so the write must report false and still fill all of it.
        // Marks start at 1 to differ from erased bytes; an overlap would leave an earlier type's
        // count short.
        const std::vector<uint8_t> mark(sizes[type] + 1, type + 1);
        EXPECT_EQ(area.size(), sizes[type]);
        EXPECT_FALSE(area.write_block(0, mark.data(), mark.size()));
    }
    const auto& bytes = test::storage().bytes;
    for (uint8_t type = 0; type < 8; ++type) {
        EXPECT_EQ(size_t(std::count(bytes.begin(), bytes.end(), type + 1)), sizes[type]);
    }
    // The first and last bytes of the two gaps that no area covers, 8184 to 8191 and 16256 to
    // 16383.
    EXPECT_EQ(bytes[8184] | bytes[8191] | bytes[16256] | bytes[16383], 0);

    StorageManager::erase();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 16384);
}

TEST(Storage, ValuesStraddleSeamsAndAreCutAtTheEnd)
{
    const StorageAccess parameters(StorageArea_Parameters);
    const auto& bytes = test::storage().bytes;
    parameters.write_uint32(1278, 0x44332211);
    EXPECT_EQ((std::array{bytes[1278], bytes[1279], bytes[4096], bytes[4097]}),
              (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(parameters.read_uint16(1279), 0x3322);

    parameters.write_uint32(3838, 0x44332211);
    // Starts as all ones, so the upper half proves that the missing bytes are zeroed.
    uint32_t word = ~0U;
    EXPECT_FALSE(parameters.read_block(&word, 3838, 4));
    EXPECT_EQ(word, 0x2211u);
}

TEST(Storage, CopiesAsMuchAsFits)
{
    const StorageAccess rally(StorageArea_Rally);
    const StorageAccess fence(StorageArea_Fence);
    // Offset 668 is the last float that fits in the 672 bytes of fence.
    rally.write_float(668, 1.5f);
    EXPECT_TRUE(fence.copy_area(rally));
    EXPECT_EQ(fence.read_float(668), 1.5f);
    EXPECT_TRUE(fence.copy_area(StorageAccess(StorageArea_ParametersBackup)));
    EXPECT_EQ(fence.read_float(668), 1.5f);
}

} // namespace
