/*
 * Exercises the packed parameter file, @PARAM/param.pck, in both directions through plain file
 * calls. What download fetches, unpack turns back into names and values, to be compared with
 * expected_listing; what entry and pack build, upload sends, returning the result of close. An
 * upload takes effect as a whole or not at all, so after a refusal the tests look at the values in
 * force and often at the storage as well. A malformed file is expected to give EINVAL, a value
 * that may not be set EACCES.
 */
#include "core/board_config/board_config.h"
#include "core/filesystem/filesystem.h"
#include "core/param/listener.h"
#include "core/param/test/rig.h"
#include "core/serial_manager/serial_manager.h"
#include "tests/support/bytes.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/platform.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

using test::Bytes;
using Listing = std::vector<std::pair<std::string, double>>;

QX_Filesystem& fs = QX::FS();

Bytes read_block(int fd, size_t size)
{
    Bytes block(size);
    block.resize(std::max(fs.read(fd, block.data(), size), 0));
    return block;
}

Bytes download(const std::string& query, size_t block_size)
{
    const int fd = fs.open(("@PARAM/param.pck" + query).c_str(), O_RDONLY);
    Bytes file;
    for (Bytes block; !(block = read_block(fd, block_size)).empty();) {
        file.insert(file.end(), block.begin(), block.end());
    }
    fs.close(fd);
    return file;
}

// Checks the last byte of the value with at() and then steps back to its first, so a value cut off
// by the end of the file throws instead of being read past it. Copying also copes with unaligned
// offsets.
template <typename T>
T field(const Bytes& file, size_t at)
{
    T value;
    std::memcpy(&value, &file.at(at + sizeof(T) - 1) - (sizeof(T) - 1), sizeof(T));
    return value;
}

/// Decodes as a ground station would.
Listing unpack(const Bytes& file, size_t block_size)
{
    EXPECT_EQ(field<uint16_t>(file, 0), 0x671B);
    Listing listing;
    std::string name;
    for (size_t at = 6; at < file.size();) {
        const int type = file[at++];
        // Zeros pad the file so that no value is split between blocks; they belong to no entry.
        if (type == 0) {
            continue;
        }
        // The low four bits say how many characters the name shares with the one before, the high
        // four how many follow, less one. After SERIAL1_PROTOCOL, 0x38 keeps SERIAL1_ and takes
        // four more, such as BAUD.
        const int lengths = file.at(at++);
        name.resize(lengths % 16);
        for (int i = 0; i <= lengths / 16; ++i) {
            name += char(file.at(at++));
        }
        const double value = type == 1   ? field<int8_t>(file, at)
                             : type == 2 ? field<int16_t>(file, at)
                             : type == 3 ? double(field<int32_t>(file, at))
                                         : field<float>(file, at);
        const size_t size = type < 3 ? type : 4;
        EXPECT_EQ(at / block_size, (at + size - 1) / block_size) << name << " straddles two blocks";
        at += size;
        listing.emplace_back(name, value);
    }
    EXPECT_EQ(field<uint16_t>(file, 2), listing.size());
    return listing;
}

// The inverse of one step of unpack. Shared characters are not stored, and the caller must see to
// it that they match the entry before. The stored part needs 1 to 16 characters, as its length
// less one goes into four bits.
template <typename T>
Bytes entry(int type, int shared, const std::string& stored, T value)
{
    Bytes bytes{uint8_t(type), uint8_t(shared | (stored.size() - 1) << 4)};
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    bytes.resize(bytes.size() + sizeof(T));
    std::memcpy(&bytes[bytes.size() - sizeof(T)], &value, sizeof(T));
    return bytes;
}

Bytes pack(const std::vector<Bytes>& entries)
{
    Bytes file{0x1B, 0x67, uint8_t(entries.size()), uint8_t(entries.size() >> 8), 0, 0};
    for (const Bytes& each : entries) {
        file.insert(file.end(), each.begin(), each.end());
    }
    // In an upload the third word is the file's length in bytes, whereas a download carries the
    // number of all parameters there.
    file[4] = uint8_t(file.size());
    file[5] = uint8_t(file.size() >> 8);
    return file;
}

/// Sends the second half first, as after a lost packet. Returns the result of the close.
int upload(const Bytes& file)
{
    const int fd = fs.open("@PARAM/param.pck", O_WRONLY | O_CREAT | O_TRUNC);
    const size_t half = file.size() / 2;
    fs.lseek(fd, half, SEEK_SET);
    fs.write(fd, file.data() + half, file.size() - half);
    fs.lseek(fd, 0, SEEK_SET);
    fs.write(fd, file.data(), half);
    return fs.close(fd);
}

class ParamFile : public testing::Test {
protected:
    ParamFile()
    {
        params.add("SERIAL", serial);
        params.add("WIN_", winch);
        params.add("MAG_", magnet);
        params.add("BRD_", board);
        params.add("PID_", gains);
        params.add("PID_PI", actuator);
        params.add("PID_", shorter);
        magnet.offsets.set({1.5f, -2, 3});
    }

    Listing expected_listing() const
    {
        Listing listing{{"FORMAT_VERSION", 0}};
        for (const std::string& name : params.names()) {
            listing.emplace_back(name, params.get(name));
        }
        return listing;
    }

    QX_SerialManager serial;
    Winch winch;
    Magnet magnet;
    QX_BoardConfig board;
    Gains gains;
    Actuator actuator;
    struct Shorter {
        QX_HAS_PARAMS(Shorter);
        QX_ParamInt8 value;
    } shorter;
    test::Params params;
};

/// "PID_PI" follows "PID_PIPIN", which leaves it no characters of its own.
QX_PARAM_TABLE(ParamFile::Shorter) = {QX_PARAM(1, "PI", value, 0), QX_PARAM_END};

TEST_F(ParamFile, DecodesToTheParameterListAtAnyBlockSize)
{
    // Four bytes is the least that can hold the widest value unsplit, and it already splits the
    // six-byte header.
    for (const size_t block_size : {4, 5, 7, 16, 110, 239, 4096}) {
        EXPECT_EQ(unpack(download("", block_size), block_size), expected_listing()) << block_size;
    }
}

TEST_F(ParamFile, AQuerySelectsARange)
{
    const Listing all = expected_listing();
    // The unknown key is passed over. The first entry of the range spells its name in full, since
    // the reader has seen none before it, and the second shares eight characters with it.
    const Bytes range = download("?start=3&other&count=2", 239);
    EXPECT_EQ(field<uint16_t>(range, 4), all.size());
    EXPECT_EQ(Bytes(range.begin() + 6, range.end()), [] {
        const Bytes file = pack({entry(1, 0, "SERIAL1_PROTOCOL", int8_t(2)), entry(3, 8, "BAUD", 57)});
        return Bytes(file.begin() + 6, file.end());
    }());
    EXPECT_EQ(unpack(download("?count=500&start=30", 239), 239), Listing(all.begin() + 30, all.end()));

    // A start at the end of the list yields no bytes, not even a header, while a count beyond 16
    // bits already fails at open.
    EXPECT_EQ(download("?start=" + std::to_string(all.size()), 239), Bytes{});
    EXPECT_EQ(fs.open("@PARAM/param.pck?count=70000", O_RDONLY), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fs.open("@PARAM/param.pck2", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ParamFile, BlocksCanBeFetchedAgainInAnyOrder)
{
    constexpr size_t BLOCK = 37;
    const Bytes file = download("", BLOCK);
    const int fd = fs.open("@PARAM/param.pck", O_RDONLY);
    // Repeats and steps back are what a client does after losing blocks. Block 1000 lies past the
    // end, where begin is clamped to the file's size and an empty block is expected.
    for (const size_t block : {5, 5, 2, 9, 3, 0, 1000, 10, 1}) {
        const size_t begin = std::min(block * BLOCK, file.size());
        fs.lseek(fd, block * BLOCK, SEEK_SET);
        EXPECT_EQ(read_block(fd, BLOCK),
                  Bytes(file.begin() + begin, file.begin() + std::min(begin + BLOCK, file.size())))
            << block;
    }
    uint8_t byte = 0;
    EXPECT_EQ(fs.read(fd, &byte, 1), -1) << "the padding suits one block size only";
    EXPECT_EQ(fs.lseek(fd, -1, SEEK_SET), -1);
}

TEST_F(ParamFile, ADownloadThatAGroupSwitchOvertakesFailsRatherThanMixTwoLists)
{
    constexpr size_t BLOCK = 16;
    Gains brake;
    for (const bool switch_on : {true, false}) {
        const int fd = fs.open("@PARAM/param.pck", O_RDONLY);
        ASSERT_EQ(read_block(fd, BLOCK).size(), BLOCK);
        winch.enabled.set(switch_on);
        winch.brake = switch_on ? &brake : nullptr;
        QX_Param::invalidate_count();
        uint8_t block[BLOCK];
        EXPECT_EQ(fs.read(fd, block, BLOCK), -1) << switch_on;
        EXPECT_EQ(errno, EINVAL);
        fs.close(fd);
        // The next download is the list as it now is, under its own count.
        EXPECT_EQ(unpack(download("", BLOCK), BLOCK), expected_listing()) << switch_on;
    }
}

TEST_F(ParamFile, AnUploadSetsAndStoresWhatChanged)
{
    // The 300 in the file thus differs from the value in force and has to be stored, while PID_P
    // already is 0.25 and must not be.
    gains.limit.set(7); // as a vehicle default would
    // 16777217 is 2^24 + 1, which a float cannot hold, so it survives only if integers are not
    // passed through one. GONE names no parameter and is skipped without failing the rest.
    ASSERT_EQ(upload(pack({entry(3, 0, "SERIAL1_BAUD", 16777217), entry(4, 8, "PROTOCOL", 4.996f),
                           entry(2, 0, "GONE", int16_t(1)), entry(4, 0, "MAG_OFS_Y", 8.0f), entry(4, 0, "PID_P", 0.25f),
                           entry(2, 4, "LIM", int16_t(300))})),
              0);
    // Overwrites the values in memory, so that what load brings back must have come from storage.
    params.set({{"SERIAL1_BAUD", 0}, {"SERIAL1_PROTOCOL", 0}, {"MAG_OFS_Y", 0}});
    params.load();
    EXPECT_EQ(serial.find_baudrate(QX_SerialManager::SerialProtocol_GPS, 0), 16777217u);
    EXPECT_EQ(params.get("MAG_OFS_Y"), 8);
    EXPECT_FALSE(params.stored("PID_P"));
    EXPECT_TRUE(params.stored("PID_LIM"));
}

TEST_F(ParamFile, AnUploadThatWouldChangeAValueThatItMayNotIsRefusedWhole)
{
    const test::TempFolder folder;
    test::util().defaults_file = folder.write("defaults", "WIN_PIN 4 @READONLY\n");
    params.load();
    QX_Param::set_value_check(gains.p, [](float value) { return value < 1; });
    const Bytes good = entry(2, 0, "PID_LIM", int16_t(200));
    const std::pair<const char*, Bytes> refused[] = {
        {"read-only", entry(1, 0, "WIN_PIN", int8_t(9))},
        {"guarded", entry(3, 0, "MAG_ID", 5)},
        {"refused by its owner", entry(4, 0, "PID_P", 3.0f)},
        {"not a number", entry(4, 0, "PID_P", NAN)},
        {"infinite, for an integer", entry(4, 0, "SERIAL1_BAUD", INFINITY)},
        {"of a type that is no number", entry(5, 0, "PID_P", 0.5f)},
    };
    const auto in_force = [&] {
        return std::tuple(gains.limit.get(), gains.p.get(), winch.pin.get(), magnet.id.get());
    };
    const auto stored_before = test::storage().bytes;
    for (const auto& [why, refused_entry] : refused) {
        // With the good entry first, applying entry by entry would already have set PID_LIM to 200
        // when the refusal comes.
        for (const Bytes& file : {pack({good, refused_entry}), pack({refused_entry, good})}) {
            EXPECT_EQ(upload(file), -1) << why;
            EXPECT_EQ(errno, EACCES) << why;
            EXPECT_EQ(in_force(), std::tuple(300, 0.25f, 4, 100000)) << why;
        }
    }
    EXPECT_TRUE(test::storage().bytes == stored_before);

    // A parameter that may not change may be given the value that it has.
    EXPECT_EQ(upload(pack({entry(1, 0, "WIN_PIN", int8_t(4)), entry(3, 0, "MAG_ID", 100000), good})), 0);
    EXPECT_EQ(in_force(), std::tuple(200, 0.25f, 4, 100000));
    params.set("BRD_OPTIONS", 4);
    EXPECT_EQ(upload(pack({entry(3, 0, "MAG_ID", 5)})), 0) << "guarded parameters allowed";
    params.load();
    EXPECT_EQ(in_force(), std::tuple(200, 0.25f, 4, 5));
}

TEST_F(ParamFile, AnUploadWhoseValuesRefuseEachOtherIsRefusedWhole)
{
    // PID_LIM bounds PID_P here, as COMPASS_OFFS_MAX bounds the offsets, and the file lowers it below its own PID_P.
    static const Gains* bounds = nullptr;
    bounds = &gains;
    QX_Param::set_value_check(gains.p, [](float value) { return value <= bounds->limit; });
    // 3 is within the old bound of 300 but not the new one of 2. Judged in file order, PID_P would
    // pass when it stands first, so the check must see the limit that the file leaves.
    const Bytes lower = entry(2, 0, "PID_LIM", int16_t(2)), beyond = entry(4, 0, "PID_P", 3.0f);
    for (const Bytes& file : {pack({lower, beyond}), pack({beyond, lower})}) {
        EXPECT_EQ(upload(file), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(std::tuple(gains.limit.get(), gains.p.get()), std::tuple(300, 0.25f));
    }
    params.load();
    EXPECT_EQ(std::tuple(gains.limit.get(), gains.p.get()), std::tuple(300, 0.25f)) << "after a restart";
}

TEST_F(ParamFile, AnUploadThatRaisesABoundTakesTheValuesWithinItWhereverTheyStand)
{
    // As a vehicle's own file raises COMPASS_OFFS_MAX for the offsets that its compass was calibrated with.
    static const Gains* bounds = nullptr;
    bounds = &gains;
    QX_Param::set_value_check(gains.p, [](float value) { return value <= bounds->limit; });
    const Bytes raise = entry(2, 0, "PID_LIM", int16_t(400)), within = entry(4, 0, "PID_P", 350.0f);
    for (const Bytes& file : {pack({raise, within}), pack({within, raise})}) {
        // Without this the second pass would start from a bound of 400 and accept 350 in either
        // order.
        params.set({{"PID_LIM", 300}, {"PID_P", 0.25f}});
        EXPECT_EQ(upload(file), 0);
        EXPECT_EQ(std::tuple(gains.limit.get(), gains.p.get()), std::tuple(400, 350.0f));
    }
    params.set({{"PID_LIM", 300}, {"PID_P", 0.25f}});
    params.load();
    EXPECT_EQ(std::tuple(gains.limit.get(), gains.p.get()), std::tuple(400, 350.0f)) << "after a restart";
}

TEST_F(ParamFile, ARefusedUploadIsSeenByNoOneWhileItIsJudged)
{
    // The file raises PID_LIM, within its bound, and gives PID_P a value that is refused. Another thread reads and
    // saves PID_LIM all the while, as a script and the I/O thread do, and every value announced is heard.
    static std::atomic<int> announced_limit{0};
    set_param_listener([](const char* name, qx_var_type, float value) {
        if (std::strcmp(name, "PID_LIM") == 0 && value == 250) {
            ++announced_limit;
        }
    });
    QX_Param::set_value_check(gains.p, [](float value) { return value < 1; });
    const Bytes file = pack({entry(2, 0, "PID_LIM", int16_t(250)), entry(4, 4, "P", 3.0f)});
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            // A value put in force for just a moment is counted here and saved below, where the
            // final load would reveal it.
            seen += gains.limit == 250;
            gains.limit.save_sync(true, true);
        }
    });
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(upload(file), -1);
        EXPECT_EQ(errno, EACCES);
    }
    // The thread must end before the locals it refers to go out of scope, and joining it makes the
    // counts final.
    done = true;
    reader.join();
    EXPECT_EQ(seen.load(), 0);
    EXPECT_EQ(announced_limit.load(), 0);
    params.load();
    EXPECT_EQ(gains.limit, 300) << "as stored";
}

TEST_F(ParamFile, AnUploadThatNamesAParameterTwiceOrMoreThanTheVehicleHasIsRefused)
{
    std::vector<Bytes> too_many;
    // Makes nine entries more than the listing has. The last is then replaced by a real parameter,
    // which would show if it were set.
    for (size_t i = 0; i <= expected_listing().size() + 8; ++i) {
        too_many.push_back(entry(1, 0, "NO_SUCH_" + std::to_string(i), int8_t(1)));
    }
    too_many.back() = entry(2, 0, "PID_LIM", int16_t(200));
    // An unknown name is skipped when it stands once, but twice it is refused like a known one,
    // and names that differ only in case count as the same.
    const std::pair<const char*, Bytes> cases[] = {
        {"twice", pack({entry(2, 0, "PID_LIM", int16_t(200)), entry(2, 4, "LIM", int16_t(200))})},
        {"in another case", pack({entry(2, 0, "PID_LIM", int16_t(200)), entry(2, 0, "PID_lim", int16_t(200))})},
        {"a name that the vehicle lacks",
         pack({entry(1, 0, "GONE", int8_t(1)), entry(2, 0, "PID_LIM", int16_t(200)), entry(1, 0, "GONE", int8_t(1))})},
        {"more than there are", pack(too_many)},
    };
    for (const auto& [why, file] : cases) {
        EXPECT_EQ(upload(file), -1) << why;
        EXPECT_EQ(errno, EINVAL) << why;
        EXPECT_EQ(gains.limit, 300) << why;
    }
}

TEST_F(ParamFile, AnUploadRefusedInAGroupThatItSwitchesOnLeavesTheGroupOff)
{
    Gains brake;
    QX_Param::set_value_check(brake.p, [](float value) { return value < 1; });
    // Plays the vehicle, attaching the group once its switch is on. Until then WIN_BRK_P cannot be
    // found, so its value can be judged only after the switch has been tried, which must then be
    // undone.
    test::spawn([&] { winch.brake = winch.enabled ? &brake : nullptr; });
    const auto stored_before = test::storage().bytes;
    EXPECT_EQ(upload(pack({entry(2, 0, "PID_LIM", int16_t(200)), entry(4, 0, "WIN_BRK_P", 3.0f),
                           entry(1, 4, "ENABLE", int8_t(1))})),
              -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(std::tuple(winch.enabled.get(), brake.p.get(), gains.limit.get()), std::tuple(0, 0.25f, 300));
    EXPECT_TRUE(test::storage().bytes == stored_before);
}

TEST_F(ParamFile, AnUploadReachesAGroupThatItSwitchesOn)
{
    Gains brake;
    test::spawn([&] { winch.brake = winch.enabled ? &brake : nullptr; });
    // The value stands before its switch in the file, so a name not found at first must be looked
    // up again once the switch is on.
    EXPECT_EQ(upload(pack({entry(4, 0, "WIN_BRK_P", 3.0f), entry(1, 4, "ENABLE", int8_t(1))})), 0);
    EXPECT_EQ(brake.p, 3);
}

TEST_F(ParamFile, ABadUploadChangesNothing)
{
    // Stands first where entries are combined, so that WIN_PIN would move from -1 if anything were
    // applied before the fault is found.
    const Bytes good_entry = entry(1, 0, "WIN_PIN", int8_t(9));
    const auto altered = [&](size_t at, uint8_t value) {
        Bytes file = pack({good_entry});
        file[at] = value;
        return file;
    };
    Bytes cut_short = pack({good_entry, entry(4, 0, "PID_P", 3.0f)});
    cut_short.pop_back();
    // After WIN_PIN, 7 shared and 10 stored characters make a name of 17, one more than
    // SERIAL1_PROTOCOL has, and 9 cannot be shared with a name of 7. Zeros, mere padding in a
    // download, are refused here, as a lost block would leave such a gap.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"magic", altered(0, 0x1C)},
        {"count", altered(2, 200)},
        {"length", altered(4, 15)},
        {"cut short", cut_short},
        {"flags", pack({good_entry, entry(0x11, 0, "PID_P", 3.0f)})},
        {"long name", pack({good_entry, entry(1, 7, "0123456789", int8_t(1))})},
        {"shares too much", pack({good_entry, entry(1, 9, "X", int8_t(1))})},
        {"short value", pack({good_entry, entry(4, 0, "PID_P", int16_t(1))})},
        {"lost block", pack({good_entry, Bytes(7, 0)})},
    };
    const auto stored_before = test::storage().bytes;
    for (const auto& [fault, file] : cases) {
        EXPECT_EQ(upload(file), -1) << fault;
        EXPECT_EQ(errno, EINVAL) << fault;
        EXPECT_EQ(winch.pin, -1) << fault;
    }
    EXPECT_TRUE(test::storage().bytes == stored_before);

    const int fd = fs.open("@PARAM/param.pck", O_WRONLY);
    // Two bytes from 65534 end at 65536, more than the 16-bit length can state; from 0xFFFFFFFF
    // the end would wrap to 1 in 32 bits.
    for (const off_t offset : {off_t{65534}, off_t{0xFFFFFFFF}}) {
        fs.lseek(fd, offset, SEEK_SET);
        EXPECT_EQ(fs.write(fd, "ab", 2), -1);
    }
}

} // namespace
