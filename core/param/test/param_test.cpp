/*
 * Drives the parameter system from start to storage and back, and compares values, stored bytes,
 * announcements and messages. The fixture's boot() builds a new Rig on the storage that the last
 * one left, applies defaults and then loads the records, so a value that must have been stored is
 * checked after another boot(). Saves are mostly queued: let_saves_finish(), a flush or a
 * shut-down has to come before a look at the storage. Byte-level cases go in through lay_down()
 * and come out through file_start().
 */
#include "core/param/defaults.h"
#include "core/param/listener.h"
#include "core/param/test/rig.h"
#include "core/storage/storage.h"
#include "tests/support/clock.h"
#include "tests/support/platform.h"
#include "tests/support/serial_port.h"
#include "tests/support/status_texts.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Names = std::vector<std::string>;
using test::Bytes;

// The fixture's listener adds a name for each announcement; a test that cares only about later
// ones clears it first.
Names announced;

// Walks with a token, as a vector's three components share one parameter object and only the token
// tells them apart when the name is made.
Names listed()
{
    Names names;
    QX_Param::ParamToken token;
    for (QX_Param* param = QX_Param::first(&token, nullptr); param; param = QX_Param::next_scalar(&token, nullptr)) {
        // Sixteen characters and the closing null.
        char name[17];
        param->copy_name_token(token, name, sizeof(name));
        names.push_back(name);
    }
    return names;
}

// Counts from byte 0 of the whole storage, which is also where the parameter area begins, so the
// header comes first.
Bytes file_start(size_t length)
{
    return {test::storage().bytes.begin(), test::storage().bytes.begin() + length};
}

/// Puts records in an otherwise fresh parameter area.
void lay_down(Bytes records)
{
    // The four header bytes go in front and a sentinel behind, so callers pass only records. One
    // record of 5 bytes puts the sentinel at offset 4 + 5 = 9.
    records.insert(records.begin(), {0x50, 0x41, 6, 0});
    records.insert(records.end(), {0xFF, 0xFF, 0x3F, 0x00});
    StorageAccess(StorageManager::StorageArea_Parameters).write_block(0, records.data(), records.size());
}

class Param : public testing::Test {
protected:
    Param()
    {
        // Set before boot(), so that no announcement can come before there is a listener.
        set_param_listener([](const char* name, qx_var_type, float) { announced.push_back(name); });
        boot();
    }

    /// Starts the vehicle afresh on the same storage.
    bool boot()
    {
        // Ends the old Rig and builds the new one in the same place inside the optional. The
        // addresses of its parameters therefore stay the same, and a value check that was not
        // dropped still applies after a boot.
        rig.emplace();
        // Defaults go in before the records are loaded, so a stored value has the last word. The
        // result is that of load_all(), false when the chain of records has no end.
        QX_Param::setup_sketch_defaults();
        return QX_Param::load_all();
    }

    // Moves the test's clock on by 40 ms, in which the queued saves are written and announced.
    static void let_saves_finish() { test::run_for(40ms); }

    std::optional<Rig> rig;
    test::TempFolder folder;
};

TEST_F(Param, ListsWhatIsPresentAndEnabledInTableOrder)
{
    ASSERT_TRUE(QX_Param::check_var_info());
    // Three things are left out: the rows after WIN_ENABLE while it is 0, the brake behind a null
    // pointer, and MAG_CEILING, whose frame flags are not set. WIN_PIN stands before the switch
    // and so stays. The vector counts as three.
    EXPECT_EQ(listed(), (Names{"SYSID", "WIN_PIN", "WIN_ENABLE", "MAG_OFS_X", "MAG_OFS_Y", "MAG_OFS_Z", "MAG_ID",
                               "GAIN", "MODE"}));
    EXPECT_EQ(QX_Param::count_parameters(), 9);
    EXPECT_EQ(QX_Param::find_by_name("WIN_RAT_P", nullptr, nullptr), nullptr);

    rig->winch.enabled.set_and_save(1);
    let_saves_finish();
    // The switch brings in the two rows of the rate group: 9 + 2 = 11.
    EXPECT_EQ(QX_Param::count_parameters(), 11);

    Gains brake;
    rig->winch.brake = &brake;
    // Adds MAG_CEILING, and the brake adds two rows: 11 + 2 + 1 = 14.
    QX_Param::set_frame_type_flags(0x02);
    const Names all{"SYSID",     "WIN_PIN",   "WIN_ENABLE", "WIN_RAT_P", "WIN_RAT_LIM", "WIN_BRK_P", "WIN_BRK_LIM",
                    "MAG_OFS_X", "MAG_OFS_Y", "MAG_OFS_Z",  "MAG_ID",    "MAG_CEILING", "GAIN",      "MODE"};
    EXPECT_EQ(listed(), all);
    EXPECT_EQ(QX_Param::count_parameters(), all.size());
    // A ground station asks by index, so index, name and list order must agree for all rows.
    for (size_t i = 0; i < all.size(); ++i) {
        QX_Param* param = QX_Param::find(all[i].c_str(), nullptr);
        EXPECT_EQ(QX_Param::find_by_index(i, nullptr, nullptr), param) << all[i];
        EXPECT_EQ(QX_Param::find_by_name(all[i].c_str(), nullptr, nullptr), param) << all[i];
    }
    EXPECT_EQ(QX_Param::find_by_index(all.size(), nullptr, nullptr), nullptr);
}

TEST_F(Param, FindsNamesByTheirCaseRules)
{
    // The prefix of a group in the top-level table must match in case, while the rest of a
    // scalar's name need not. A vector component is stricter: MAG_ofs_Y is not found. find() also
    // reaches WIN_RAT_P behind a switch that is 0, but not a group with a null pointer or a row
    // for another frame type.
    const struct {
        const char* name;
        const QX_Param* param;
        qx_var_type type;
    } cases[] = {
        {"sysid", &rig->system_id, VarType_Int16},
        {"WIN_rat_p", &rig->winch.rate.p, VarType_Float},
        {"WIN_PIN", &rig->winch.pin, VarType_Int8},
        {"MAG_OFS", &rig->magnet.offsets, VarType_Vector3f},
        {"MAG_OFS_Y", &rig->magnet.offsets.element(1), VarType_Float},
        {"win_RAT_P", nullptr, VarType_None},
        {"MAG_ofs_Y", nullptr, VarType_None},
        {"WIN_BRK_P", nullptr, VarType_None},
        {"MAG_CEILING", nullptr, VarType_None},
        {"", nullptr, VarType_None},
    };
    for (const auto& each : cases) {
        qx_var_type type = VarType_None;
        EXPECT_EQ(QX_Param::find(each.name, &type), each.param) << each.name;
        EXPECT_EQ(type, each.type) << each.name;
    }

    uint16_t key = 0;
    // A nested group gives the key of the top-level row that it lies under, here 300 for WIN_. The
    // stricter call below accepts only an object that has a top-level row itself.
    EXPECT_TRUE(QX_Param::find_key_by_pointer(&rig->winch.rate, key));
    EXPECT_EQ(key, 300);
    EXPECT_FALSE(QX_Param::find_top_level_key_by_pointer(&rig->winch.rate, key));
    EXPECT_TRUE(QX_Param::find_top_level_key_by_pointer(&rig->magnet, key));
    EXPECT_EQ(key, 31);
}

TEST_F(Param, SetFloatForgivesRoundingAndSaturates)
{
    // A float a hair short of a whole number counts as that number, so 2.996 gives 3 and -1.995
    // gives -2, but 2.9 loses its fraction and gives 2. Values beyond the type stop at its ends,
    // and NAN ends at the lower one.
    const std::pair<float, int> narrow[] = {{2.996f, 3}, {-1.995f, -2}, {2.9f, 2},
                                            {300, 127},  {-1e9f, -128}, {NAN, -128}};
    for (const auto& [given, expected] : narrow) {
        rig->mode.set_float(given, VarType_Int8);
        EXPECT_EQ(rig->mode, expected) << given;
    }
    // This is 2^31, one more than an int32_t holds. No float equals INT32_MAX, so a limit compared
    // as a float has to catch this value as well.
    rig->magnet.id.set_float(2147483648.0f, VarType_Int32);
    EXPECT_EQ(rig->magnet.id, INT32_MAX);
    // A float parameter has no end to stop at, so a value that is not finite is left out and 0.5
    // stays.
    rig->gain.set_float(INFINITY, VarType_Float);
    EXPECT_EQ(rig->gain, 0.5f);
}

TEST_F(Param, IntegersSetByNameAreHeldWithinTheirType)
{
    // By name the fraction is dropped towards zero: -2.9 gives -2. The MAG_ID limits are compared
    // as floats, where 2147483647 rounds to 2147483648.
    const struct {
        const char* name;
        float given;
        float expected;
    } cases[] = {
        {"MODE", 200, 127},
        {"MODE", -130, -128},
        {"MODE", -2.9f, -2},
        {"SYSID", 40000, 32767},
        {"SYSID", -40000, -32768},
        {"MAG_ID", 3e9f, 2147483647.0f},
        {"MAG_ID", -3e9f, -2147483648.0f},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << each.name << " " << each.given);
        float value = 0;
        EXPECT_TRUE(QX_Param::set_by_name(each.name, each.given));
        EXPECT_TRUE(QX_Param::get(each.name, value));
        EXPECT_EQ(value, each.expected);

        // Clears the value set above, so that what is read next can only come from the saving call
        // and, after boot(), from its record.
        QX_Param::set_by_name(each.name, 0);
        EXPECT_TRUE(QX_Param::set_and_save_by_name(each.name, each.given));
        let_saves_finish();
        boot();
        EXPECT_TRUE(QX_Param::get(each.name, value));
        EXPECT_EQ(value, each.expected) << "as stored";
    }
}

TEST_F(Param, AValueCheckAskedForAgainTakesNoMoreRoom)
{
    const QX_Param::ValueCheck within_100 = [](float value) { return std::fabs(value) <= 100; };
    // A second request for the same parameter must reuse its place. The table holds fewer than
    // 1000 checks, so a place for each request would run out within this loop.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(QX_Param::set_value_check(rig->magnet.offsets.element(0), within_100)) << "asked " << i + 1;
    }
    ASSERT_TRUE(QX_Param::set_value_check(rig->magnet.offsets.element(1), within_100));
    EXPECT_FALSE(QX_Param::set_by_name("MAG_OFS_Y", 101));
}

TEST_F(Param, AValueCheckStandsOnEveryRouteFromOutside)
{
    QX_Param& x = rig->magnet.offsets.element(0);
    // NAN is refused without a rule of its own, because every comparison with it is false.
    ASSERT_TRUE(QX_Param::set_value_check(x, [](float value) { return std::fabs(value) <= 100; }));
    const auto x_value = [&] { return rig->magnet.offsets.get().x; };
    const std::function<bool(float)> routes[] = {
        [](float value) { return QX_Param::set_by_name("MAG_OFS_X", value); },
        [](float value) { return QX_Param::set_and_save_by_name("MAG_OFS_X", value); },
        [&](float value) { return x.set_float(value, VarType_Float); },
    };
    for (const auto& route : routes) {
        // The owner's write puts the value back to 0, so each route has to bring -100 in by
        // itself; the refused values after it must leave -100 standing.
        rig->magnet.offsets.set({});
        EXPECT_TRUE(route(-100));
        EXPECT_FALSE(route(100.5f));
        EXPECT_FALSE(route(NAN));
        EXPECT_EQ(x_value(), -100);
    }
    EXPECT_FALSE(QX_Param::set_default_by_name("MAG_OFS_X", 3e38f));
    EXPECT_EQ(x_value(), -100);
    // The queued saves have to be out before the owner's write, and that write before erase_all(),
    // or a late one would put a record back into the erased area.
    let_saves_finish();

    rig->magnet.offsets.set_and_save({3e38f, 0, 0});
    EXPECT_EQ(x_value(), 3e38f) << "the owner's own writes are not checked";
    let_saves_finish();
    QX_Param::erase_all();

    // Both components get the same line but only X has a check, so X stays 0 and Y becomes 150.
    // The check was set before the boot and holds after it, since the new Rig lies at the same
    // address.
    test::util().defaults_file = folder.write("a", "MAG_OFS_X 150\nMAG_OFS_Y 150\n");
    testing::internal::CaptureStdout();
    boot();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Ignored param MAG_OFS_X with bad value '150'"),
              std::string::npos);
    EXPECT_EQ(rig->magnet.offsets.get(), Vector3f(0, 150, 0));
}

TEST_F(Param, AValueCheckEndsWithTheObjectThatHoldsItsParameter)
{
    const auto refuse = [](float) { return false; };
    QX_Param& winch_gain = rig->winch.rate.p;
    ASSERT_TRUE(QX_Param::set_value_check(rig->magnet.offsets.element(0), refuse));
    ASSERT_TRUE(QX_Param::set_value_check(rig->magnet.ceiling, refuse));
    ASSERT_TRUE(QX_Param::set_value_check(winch_gain, refuse));
    // More than the table can hold, so the loop below ends because a check is refused and not
    // because the fillers run out.
    std::vector<QX_ParamInt8> fillers(1000);
    size_t added = 0;
    while (added < fillers.size() && QX_Param::set_value_check(fillers[added], refuse)) {
        added++;
    }
    ASSERT_LT(added, fillers.size()) << "the room runs out";
    ASSERT_FALSE(QX_Param::set_value_check(rig->magnet.id, refuse));

    // Checks are found by address: those of parameters that lie within the given bytes go, which
    // takes in the vector component inside the magnet. This frees two places.
    QX_Param::drop_value_checks(&rig->magnet, sizeof(rig->magnet));
    EXPECT_TRUE(rig->magnet.offsets.element(0).accepts(1));
    EXPECT_TRUE(rig->magnet.ceiling.accepts(1));
    // Its check was turned down above for want of room, so it accepts anything until the next
    // request succeeds.
    EXPECT_TRUE(rig->magnet.id.accepts(1));
    EXPECT_FALSE(winch_gain.accepts(1)) << "another object's check stays";
    EXPECT_TRUE(QX_Param::set_value_check(rig->magnet.id, refuse)) << "the room is free again";
    // The table outlives the test's objects. A check left behind would fall on whatever parameter
    // is later built at the same address.
    QX_Param::drop_value_checks(fillers.data(), fillers.size() * sizeof(QX_ParamInt8));
    QX_Param::drop_value_checks(&*rig, sizeof(Rig));
}

TEST_F(Param, ACheckThatAnotherObjectDropsMeanwhileIsNeverMissed)
{
    // Checks stand in the table in the order they were asked for; the winch's lie after the magnet's, which come and go
    // as an object that ends and its successor do, while another thread judges a winch gain that its check refuses.
    const auto refuse = [](float) { return false; };
    // These come first so that they stand in the table before the winch gain's check, and dropping
    // them disturbs the part that a search passes on its way there.
    std::vector<QX_ParamInt8> early(64);
    for (QX_ParamInt8& param : early) {
        ASSERT_TRUE(QX_Param::set_value_check(param, refuse));
    }
    QX_Param& gain = rig->winch.rate.p;
    ASSERT_TRUE(QX_Param::set_value_check(gain, refuse));
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread judge([&] {
        while (!done.load()) {
            // Adds 1 for each time the value is accepted, so a single search that missed the check
            // leaves a count above 0.
            taken += gain.accepts(1);
        }
    });
    // Many rounds, as the two threads must meet in the middle of a change for the test to mean
    // anything.
    for (int round = 0; round < 20000; ++round) {
        QX_Param::drop_value_checks(early.data(), early.size() * sizeof(QX_ParamInt8));
        for (QX_ParamInt8& param : early) {
            QX_Param::set_value_check(param, refuse);
        }
    }
    done = true;
    // The count is final only once the thread has ended, and the thread uses `gain`, which belongs
    // to the Rig.
    judge.join();
    EXPECT_EQ(taken.load(), 0);
    QX_Param::drop_value_checks(early.data(), early.size() * sizeof(QX_ParamInt8));
    QX_Param::drop_value_checks(&*rig, sizeof(Rig));
}

TEST_F(Param, ADefaultsSourceIsJudgedByTheValuesThatItBrings)
{
    // The winch's gain may not pass its limit, as an output's function may not pass the ends that suit it; the lines
    // stand in the order of their names, the gain before the limit that makes it right.
    static const Rig* bounds = nullptr;
    bounds = &*rig;
    QX_Param::set_value_check(rig->winch.rate.p, [](float value) { return value <= bounds->winch.rate.limit; });
    QX_Param::set_value_check(rig->winch.rate.limit, [](float value) { return value <= 1000; });
    struct Case {
        // In the first row the limit of 2000 is refused (over 1000), so 300 stays and the gain of
        // 350 is over it. In the second the limit becomes 200 and the gain is again too high. In
        // the third the first file's 2 gives way to 400, and 350 fits; judged line by line, it
        // would have met the 2 and been refused.
        const char* why;
        const char* first;
        const char* second;
        float gain;
        int16_t limit;
    } cases[] = {
        {"a gain within a limit that is refused", "", "WIN_RAT_P 350\nWIN_RAT_LIM 2000\n", 0.25f, 300},
        {"a gain beyond the limit that the source leaves", "", "WIN_RAT_P 350\nWIN_RAT_LIM 200\n", 0.25f, 200},
        {"a limit that a later file raises", "WIN_RAT_LIM 2\n", "WIN_RAT_P 350\nWIN_RAT_LIM 400\n", 350, 400},
    };
    // Each start here is the same process, where the last start's defaults are those of objects built anew: the
    // rows go from fewer defaults to more.
    for (const Case& row : cases) {
        test::util().defaults_file = folder.write("a", row.first) + "," + folder.write("b", row.second);
        testing::internal::CaptureStdout();
        boot();
        // Ends the capture and drops the text; a new capture may not begin while one is still
        // running.
        testing::internal::GetCapturedStdout();
        bounds = &*rig;
        EXPECT_EQ(rig->winch.rate.p, row.gain) << row.why;
        EXPECT_EQ(rig->winch.rate.limit, row.limit) << row.why;
    }
    // The gain's check reads `bounds`, which points into this Rig, so it must not be called once
    // the Rig is gone.
    QX_Param::drop_value_checks(&*rig, sizeof(Rig));
}

TEST(ParamTables, MalformedOnesAreRefused)
{
    using Row = QX_ParamRow;
    // These three wrap one table in another, and the case that uses them adds two more levels
    // above, which is deeper than a record's element can describe.
    const Row leaf[] = {{VarType_Int8, 1, "A"}, {}};
    const Row nested[] = {{.type = VarType_Group, .index = 1, .table = leaf}, {}};
    const Row twice_nested[] = {{.type = VarType_Group, .index = 1, .table = nested}, {}};
    // In a nested group index 0 is stored as 63 unless the row says otherwise, so these two rows
    // would share one record.
    const Row zero_and_63[] = {{VarType_Int8, 0, "A"}, {VarType_Int8, 63, "B"}, {}};
    const struct {
        // Rows that a case does not fill are of type VarType_None, and the first of them ends the
        // table.
        Row rows[3];
        const char* complaint;
    } cases[] = {
        {{{VarType_Int8, 64, "A"}}, "idx too large (64) in A"},
        {{{VarType_Int8, 5, "A"}, {VarType_Float, 5, "B"}}, "Duplicate group idx 5 for B"},
        {{{.type = VarType_Group, .table = zero_and_63}}, "Duplicate group idx 63 for B"},
        {{{.type = VarType_Group, .table = twice_nested}}, "double group nesting"},
        {{{VarType_Int8, 1, "THIRTEEN_LONG"}}, "suffix is too long in THIRTEEN_LONG"},
        {{{qx_var_type(9), 1, "A"}}, "invalid type in A"},
    };
    for (const auto& each : cases) {
        // Opens with a scalar, as a group in first place would be refused before the rows under
        // test are reached. The prefix counts towards the name: GRP_ and THIRTEEN_LONG make 4 + 13
        // = 17 characters, too many.
        const Row top[] = {
            {VarType_Int8, 0, "V"}, {.type = VarType_Group, .index = 1, .name = "GRP_", .table = each.rows}, {}};
        // Building this object makes `top` the top-level table that check_var_info() walks.
        const QX_Param registry(top, nullptr);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(QX_Param::check_var_info());
        EXPECT_NE(testing::internal::GetCapturedStdout().find(each.complaint), std::string::npos) << each.complaint;
    }
    const Row repeated_key[] = {{VarType_Int8, 3, "A"}, {VarType_Int8, 3, "B"}, {}};
    const QX_Param registry(repeated_key, nullptr);
    EXPECT_FALSE(QX_Param::check_var_info());
}

TEST_F(Param, RecordsHaveTheStoredLayout)
{
    // A fresh area is the header and, right behind it, the sentinel.
    EXPECT_EQ(file_start(12), (Bytes{0x50, 0x41, 6, 0, 0xFF, 0xFF, 0x3F, 0, 0, 0, 0, 0}));

    rig->system_id.set_and_save(0x1234);
    rig->winch.rate.p.set_and_save(1.0f);
    rig->winch.pin.set_and_save(27);
    // One component is saved but the record holds the whole vector, with zeros for the other two.
    // The announcement still names only MAG_OFS_Z.
    rig->magnet.offsets.element(2).set_and_save(-2.0f);
    let_saves_finish();

    // clang-format off
    const Bytes expected{
        0x50, 0x41, 6, 0,
        14,   0x02, 0x00, 0x00,  0x34, 0x12,
        0x2C, 0x64, 0xF0, 0x03,  0, 0, 0x80, 0x3F,                      // key 300, element 1 + (63 << 6)
        0x2C, 0xA1, 0x00, 0x00,  27,                                    // key 300, element 2 + (0 << 6)
        31,   0x45, 0x00, 0x00,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, // the whole vector
        0xFF, 0xFF, 0x3F, 0x00,
    };
    // clang-format on
    EXPECT_EQ(file_start(expected.size()), expected);
    // Counts up to the sentinel and leaves its 4 bytes out. Header and records take 4 + 6 + 8 + 5
    // + 16 = 39 bytes.
    EXPECT_EQ(QX_Param::storage_used(), expected.size() - 4);
    EXPECT_EQ(announced, (Names{"SYSID", "WIN_RAT_P", "WIN_PIN", "MAG_OFS_Z"}));

    ASSERT_TRUE(boot());
    EXPECT_EQ(rig->system_id, 0x1234);
    EXPECT_EQ(rig->winch.rate.p, 1.0f);
    EXPECT_EQ(rig->winch.pin, 27);
    EXPECT_EQ(rig->magnet.offsets.get().z, -2.0f);
    EXPECT_EQ(rig->gain, 0.5f);
}

TEST_F(Param, DefaultsGetNoRecordUnlessForced)
{
    // A float this close to its default gets no record, while an integer one step away from it
    // does. MODE is saved at its default and gets none either. SYSID gets one, as set_and_save()
    // is given the value that it already holds.
    rig->gain.set_and_save(0.50001f);
    rig->magnet.id.set_and_save(100001);
    rig->mode.save();
    rig->system_id.set_and_save(1);
    let_saves_finish();
    EXPECT_FALSE(rig->gain.configured());
    EXPECT_TRUE(rig->magnet.id.configured());
    EXPECT_FALSE(rig->mode.configured());
    EXPECT_TRUE(rig->system_id.configured());
    // All four are announced, whether or not a record was written.
    EXPECT_EQ(announced.size(), 4u);

    const uint16_t used = QX_Param::storage_used();
    // Back to the default, but a record exists by now. It is overwritten in place, so the space
    // used does not change.
    rig->magnet.id.set_and_save(100000);
    let_saves_finish();
    boot();
    EXPECT_EQ(rig->magnet.id, 100000);
    EXPECT_EQ(QX_Param::storage_used(), used);
}

TEST_F(Param, ASaveByNameOutlivesTheVehiclesOwnDefault)
{
    // A vehicle replaces the table's default of MODE, 2, at every start; a script then asks for 2 again.
    EXPECT_TRUE(QX_Param::set_default_by_name("MODE", 4));
    // 2 is the table's default, yet it needs a record: without one the next start would leave MODE
    // open to the vehicle's 4.
    EXPECT_TRUE(QX_Param::set_and_save_by_name("MODE", 2));
    let_saves_finish();
    boot();
    EXPECT_TRUE(QX_Param::set_default_by_name("MODE", 4));
    EXPECT_EQ(rig->mode, 2);
}

TEST_F(Param, LoadGivesTheStoredValueOrElseTheDefault)
{
    rig->magnet.offsets.set_and_save({1, 2, 3});
    let_saves_finish();
    EXPECT_EQ(announced, (Names{"MAG_OFS_X", "MAG_OFS_Y", "MAG_OFS_Z"}));
    // Changes only the values in memory, so that load() has something to restore.
    rig->magnet.offsets.set({});
    rig->gain.set(9);

    // A component has no record of its own, so loading it brings back the whole vector, z
    // included.
    EXPECT_TRUE(rig->magnet.offsets.element(1).load());
    EXPECT_EQ(rig->magnet.offsets.get().z, 3);
    // No record: the result is false and the default takes the place of the 9.
    EXPECT_FALSE(rig->gain.load());
    EXPECT_EQ(rig->gain, 0.5f);
}

TEST_F(Param, AStoredFloatThatIsNotFiniteLeavesTheDefaultAndItsRecord)
{
    // clang-format off
    const Bytes records{
        14,   0x02, 0x00, 0x00,  0x34, 0x12,
        0x2C, 0x64, 0xF0, 0x03,  0x00, 0x00, 0xC0, 0x7F,                       // WIN_RAT_P, not a number
        31,   0x45, 0x00, 0x00,  0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x7F, 0, 0, 0, 0, // MAG_OFS, y infinite
    };
    // clang-format on
    lay_down(records);
    // Header, records and sentinel as laid down, kept to show that neither the start nor a load
    // rewrites them.
    const Bytes stored = file_start(4 + records.size() + 4);
    ASSERT_TRUE(boot());
    EXPECT_EQ(test::console().take_text(),
              "Param WIN_RAT_P stored not finite, default kept\nParam MAG_OFS stored not finite, default kept\n");
    EXPECT_EQ(rig->system_id, 0x1234);
    EXPECT_EQ(rig->winch.rate.p, 0.25f);
    // One infinite component rules out the whole vector, so the finite x of 1 is not taken either.
    EXPECT_EQ(rig->magnet.offsets.get(), Vector3f());

    // load() must put the default back, not merely leave the value that is there.
    rig->winch.rate.p.set(2);
    EXPECT_FALSE(rig->winch.rate.p.load());
    EXPECT_EQ(rig->winch.rate.p, 0.25f);
    EXPECT_FALSE(rig->magnet.offsets.element(0).load());
    let_saves_finish();
    EXPECT_EQ(file_start(stored.size()), stored) << "the records stay as they were stored";

    // The bad record does not block its parameter: a finite value saved later replaces it.
    rig->winch.rate.p.set_and_save(1);
    let_saves_finish();
    ASSERT_TRUE(boot());
    EXPECT_EQ(rig->winch.rate.p, 1.0f);
}

TEST_F(Param, ASaveStillQueuedAtShutDownIsKept)
{
    rig->mode.set_and_save(5);
    // The save is still in the queue here, so the value can survive only if the shut-down writes
    // it out.
    ASSERT_FALSE(rig->mode.configured());
    test::shut_down();
    boot();
    EXPECT_EQ(rig->mode, 5);
}

TEST_F(Param, APowerLossDuringAnAppendLeavesTheOldChain)
{
    // Lets a set number of writes through and silently drops the rest, as when the power goes
    // between two of them.
    struct FailingStorage : test::MemoryStorage {
        unsigned writes_left = 0;
        void write_block(uint16_t offset, const void* source, size_t length) override
        {
            if (writes_left > 0) {
                --writes_left;
                MemoryStorage::write_block(offset, source, length);
            }
        }
    };
    // Static, since the driver table keeps the pointer after the test has returned.
    static FailingStorage storage;
    test::drivers().storage = &storage;
    // An append takes three writes. After none, one or two of them the old chain must still read
    // as before, with SYSID at its default 1; only the third brings in 42.
    for (unsigned writes = 0; writes <= 3; ++writes) {
        // A filler other than zero shows up a record that is linked in before its value is
        // written: SYSID would load as 0x1111.
        storage.bytes.fill(0x11);
        // lay_down() writes its records as one block and needs this one write.
        storage.writes_left = 1;
        lay_down({8, 1, 0, 0, 77});
        storage.writes_left = writes;
        rig->system_id.set(42);
        // Writes at once instead of through the queue, so the writes counted are those of this
        // append.
        rig->system_id.save_sync(false, false);

        EXPECT_TRUE(boot());
        EXPECT_EQ(rig->mode, 77);
        EXPECT_EQ(rig->system_id, writes == 3 ? 42 : 1) << writes;
    }
}

TEST_F(Param, AFullAreaSaysSoAndKeepsWhatItHas)
{
    // Records of a retired key, up to a sentinel at 3828.
    Bytes records{8, 1, 0, 0, 77, 99, 1, 0, 0, 0, 99, 2, 0, 0, 0, 0};
    while (records.size() < 3824) {
        records.insert(records.end(), {99, 3, 0, 0, 1, 2, 3, 4});
    }
    lay_down(records);
    ASSERT_TRUE(boot());
    ASSERT_EQ(QX_Param::storage_used(), 3828);

    const test::StatusTexts texts;
    // GAIN needs 4 bytes of header and 4 of value, with the new sentinel ending at 3840, and that
    // no longer fits. MODE has a record to overwrite. SYSID's value is 2 bytes shorter than
    // GAIN's, ends at 3838 and still fits.
    rig->gain.set_and_save(3);
    rig->mode.set_and_save(78);
    rig->system_id.set_and_save(9);
    let_saves_finish();
    EXPECT_EQ(test::console().take_text(), "EEPROM full\n");
    EXPECT_EQ(announced, (Names{"GAIN", "MODE", "SYSID"})) << "the value in force, stored or not";
    EXPECT_EQ(texts.all(), (Names{"Param not saved, storage full (GAIN)"}));
    EXPECT_EQ(rig->gain, 3);
    // The direct save reports the lack of room to its caller, while one into an existing record
    // still succeeds.
    EXPECT_FALSE(rig->gain.save_sync(true, false));
    EXPECT_TRUE(rig->mode.save_sync(true, false));

    ASSERT_TRUE(boot());
    EXPECT_EQ(rig->gain, 0.5f);
    EXPECT_EQ(rig->mode, 78);
    EXPECT_EQ(rig->system_id, 9);
}

TEST_F(Param, DamagedAreasAreSurvived)
{
    // Four bytes of 0xFF also end the chain. The SYSID record behind them is never reached, so
    // SYSID stays 1 and the used space ends at 4 + 5 = 9.
    lay_down({8, 1, 0, 0, 77, 0xFF, 0xFF, 0xFF, 0xFF, 14, 2, 0, 0, 5, 0});
    EXPECT_TRUE(boot());
    EXPECT_EQ(rig->system_id, 1);
    EXPECT_EQ(QX_Param::storage_used(), 9);

    // Bytes of 3 read as record after record of key 3 with a 4-byte value, until the area ends
    // without a sentinel.
    Bytes endless{8, 1, 0, 0, 77};
    endless.resize(3836, 0x03);
    lay_down(endless);
    const auto before = test::storage().bytes;
    // The start reports the broken chain but keeps what it read before the end, here MODE.
    EXPECT_FALSE(boot());
    EXPECT_EQ(rig->mode, 77);
    const test::StatusTexts texts;
    announced.clear();
    rig->gain.set_and_save(3);
    let_saves_finish();
    // With no known end there is no place to append, so nothing is written. The value stays in
    // force and is announced all the same.
    EXPECT_TRUE(test::storage().bytes == before);
    EXPECT_EQ(announced, (Names{"GAIN"}));
    EXPECT_EQ(texts.all(), (Names{"Param not saved, bad storage (GAIN)"}));

    // Spoils the third header byte, which should be 6. Without the right header the area starts
    // afresh, and MODE is back at 2.
    test::storage().bytes[2] = 5;
    EXPECT_TRUE(boot());
    EXPECT_EQ(rig->mode, 2);
}

TEST_F(Param, AFullQueueHoldsUpOnlyADisarmedMainThread)
{
    // Thirty requests fill the queue. The first is GAIN's, so that a later save of GAIN finds
    // itself as the oldest one waiting.
    const auto fill_queue = [&] {
        rig->gain.save();
        for (int i = 0; i < 29; ++i) {
            rig->system_id.save();
        }
    };
    // The queue must be empty first, or fewer than thirty requests would fill it.
    let_saves_finish();
    hal.util->set_soft_armed(true);
    const auto start = test::now();
    fill_queue();
    const test::StatusTexts texts;
    announced.clear();
    rig->mode.set(3);
    // While armed a save may not wait for room: it fails at once, and the test's clock has not
    // moved.
    EXPECT_FALSE(rig->mode.save());
    EXPECT_TRUE(rig->gain.save()) << "the oldest request takes it in";
    EXPECT_EQ(test::now(), start);
    EXPECT_EQ(announced, (Names{"MODE"})) << "the value in force";
    EXPECT_EQ(texts.all(), (Names{"Param not saved, queue full (MODE)"}));
    // try_save() also fails but announces nothing and sends no text, unlike save().
    EXPECT_FALSE(rig->system_id.try_save(true));
    EXPECT_EQ(announced.size(), 1u) << "a caller that saves again later tells whom it needs";
    let_saves_finish();
    EXPECT_FALSE(rig->mode.configured());
    EXPECT_EQ(rig->mode, 3);

    hal.util->set_soft_armed(false);
    fill_queue();
    // Disarmed, the same full queue makes the caller wait for room, so this save gets in and the
    // flush writes it.
    rig->mode.set_and_save(4);
    QX_Param::flush();
    EXPECT_TRUE(rig->mode.configured());
}

TEST_F(Param, ALateDriverLoadsItsOwnValues)
{
    lay_down({0x2C, 0x22, 0x11, 0x00, 0xF4, 0x01}); // key 300, element 4 + (1 << 6)
    // No driver exists yet, so its record finds no parameter and is passed over.
    boot();
    Gains driver;
    // The values' key and element come from the object's place in the tree. Nothing points to this
    // driver yet, so there is no place to look under.
    QX_Param::load_object_from_eeprom(&driver, Gains::var_info);
    EXPECT_EQ(test::console().take_text(), "ERROR: Unable to find param pointer\n");

    rig->winch.enabled.set(1);
    // Both are needed: the pointer leads to the object, and the table variable tells which rows it
    // has.
    rig->winch.driver = &driver;
    Winch::driver_table = Gains::var_info;
    QX_Param::load_object_from_eeprom(&driver, Gains::var_info);
    EXPECT_EQ(driver.limit, 500);
    EXPECT_EQ(driver.p, 0.25f);
    // The 9 of a bare Rig, 2 for the rate group behind the switch and 2 for the driver.
    EXPECT_EQ(QX_Param::count_parameters(), 13);
}

TEST_F(Param, DefaultsFilesOverrideTablesButNotStoredValues)
{
    lay_down({8, 1, 0, 0, 77});
    test::util().defaults_file =
        folder.write(
            "a", "#GAIN 9\nSYSID 7\nMODE,5,@READONLY\nWIN_PIN = 3 @readonly\nNO_SUCH 1\nWIN_RAT_P\nMAG_OFS_Y\t4\r\n") +
        "," + folder.write("b", "SYSID 8");
    boot();

    // The later file wins. MODE keeps its stored 77 against the file's 5 but still takes the
    // read-only mark, which counts only in capitals.
    EXPECT_EQ(rig->system_id, 8);
    EXPECT_EQ(rig->gain, 0.5f);
    EXPECT_EQ(rig->winch.rate.p, 0.25f);
    EXPECT_EQ(rig->mode, 77);
    EXPECT_TRUE(rig->mode.is_read_only());
    EXPECT_EQ(rig->winch.pin, 3);
    EXPECT_FALSE(rig->winch.pin.is_read_only());
    EXPECT_EQ(rig->magnet.offsets.get().y, 4);
    EXPECT_TRUE(rig->magnet.offsets.configured());

    // True although SYSID keeps its 8: a default from a file outranks one set by the program.
    // GAIN's line is commented out, so GAIN does take the new default.
    EXPECT_TRUE(QX_Param::set_default_by_name("SYSID", 1));
    EXPECT_TRUE(QX_Param::set_default_by_name("GAIN", 2));
    EXPECT_EQ(rig->system_id, 8);
    EXPECT_EQ(rig->gain, 2);

    // The last line is now the default, so only the other values need a record.
    rig->system_id.save_sync(false, false);
    EXPECT_FALSE(rig->system_id.configured_in_storage());
    // 7 differs from the file's 8 and so gets a record, which beats the file at the next start.
    EXPECT_TRUE(QX_Param::set_and_save_by_name("SYSID", 7));
    let_saves_finish();
    boot();
    EXPECT_EQ(rig->system_id, 7);
}

TEST_F(Param, ADefaultsLineWithoutANumberIsLeftOutAndNamed)
{
    // The whole value must be a finite number that a float can hold: trailing letters, an empty
    // value, nan, -inf and 1e50 are left out. Hexadecimal is read, 1.9 loses its fraction in an
    // integer, and 300 stops at 127.
    const struct {
        const char* name;
        const char* value;
        std::function<float()> result;
        float expected;
        bool reported;
    } cases[] = {
        {"GAIN", "abc @READONLY", [&] { return float(rig->gain); }, 0.5f, true},
        {"MODE", "1.5x", [&] { return float(rig->mode); }, 2, true},
        {"SYSID", "", [&] { return float(rig->system_id); }, 1, true},
        {"MAG_ID", "nan", [&] { return float(rig->magnet.id); }, 100000, true},
        {"MAG_OFS_X", "-inf", [&] { return rig->magnet.offsets.get().x; }, 0, true},
        {"WIN_RAT_P", "1e50", [&] { return rig->winch.rate.p.get(); }, 0.25f, true},
        {"WIN_RAT_LIM", "0x40", [&] { return float(rig->winch.rate.limit); }, 64, false},
        {"WIN_ENABLE", "1.9", [&] { return float(rig->winch.enabled); }, 1, false},
        {"WIN_PIN", "300", [&] { return float(rig->winch.pin); }, 127, false},
        {"MAG_OFS_Z", "-2.5e1", [&] { return rig->magnet.offsets.get().z; }, -25, false},
    };
    std::string text;
    for (const auto& row : cases) {
        text += std::string(row.name) + "=" + row.value + "\n";
    }
    test::util().defaults_file = folder.write("a", text);
    testing::internal::CaptureStdout();
    boot();
    const std::string output = testing::internal::GetCapturedStdout();

    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.result(), row.expected);
        // The message quotes the value without the mark behind it. With no space in the text,
        // find() gives npos and substr() keeps it all.
        const std::string value = std::string(row.value).substr(0, std::string(row.value).find(' '));
        const std::string message = std::string("Ignored param ") + row.name + " with bad value '" + value +
                                    "' in defaults file " + test::util().defaults_file + "\n";
        // Works both ways: a good line must not be reported.
        EXPECT_EQ(output.find(message) != std::string::npos, row.reported) << output;
    }
    // A line that is left out has no effect at all: it sets no read-only mark and does not stand
    // in the way of a later default.
    EXPECT_FALSE(rig->gain.configured());
    EXPECT_FALSE(rig->gain.is_read_only());
    EXPECT_TRUE(QX_Param::set_default_by_name("GAIN", 2));
    EXPECT_EQ(rig->gain, 2);

    const std::string embedded = "SYSID 7x\nMODE 9\n";
    std::memcpy(param_defaults_data.data, embedded.data(), embedded.size());
    param_defaults_data.length = embedded.size();
    testing::internal::CaptureStdout();
    boot();
    // The offset is the one just past the line: SYSID 7x and its line feed make 9 bytes.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Ignored param SYSID with bad value '7x' from embedded region (offset=9)\n");
    EXPECT_EQ(rig->system_id, 1);
    EXPECT_EQ(rig->mode, 9);
}

TEST_F(Param, AnUnreadableDefaultsFileStopsTheStart)
{
    test::util().defaults_file = folder.write("a", "SYSID 7\n") + "," + folder.path("missing");
    // The list is taken as a whole. The first file can be read, but SYSID does not get its 7
    // because the second is missing.
    EXPECT_FALSE(QX_Param::load_defaults_file(test::util().defaults_file.c_str(), false));
    EXPECT_EQ(rig->system_id, 1);
    // boot() ends the process here, so the macro runs it in a child process and checks the exit
    // code and the message.
    EXPECT_EXIT(boot(), testing::ExitedWithCode(1), "Failed to load defaults from");
}

TEST_F(Param, EmbeddedDefaultsReplaceTheFiles)
{
    const std::string text = "SYSID 7 @READONLY\nODD 1\nMODE 9";
    std::memcpy(param_defaults_data.data, text.data(), text.size());
    param_defaults_data.length = text.size();
    // A file that would stop the start if it were read, which shows that the embedded text takes
    // its place.
    test::util().defaults_file = folder.path("missing");
    boot();
    EXPECT_EQ(rig->system_id, 7);
    EXPECT_TRUE(rig->system_id.is_read_only());
    EXPECT_EQ(rig->mode, 2) << "its line has no line feed";

    // With true, unknown names are reported. The first line is 18 bytes and ODD's is 6, so the
    // offset after it is 24.
    QX_Param::load_embedded_param_defaults(true);
    EXPECT_EQ(test::console().take_text(), "Ignored unknown param ODD from embedded region (offset=24)\n");
}

TEST_F(Param, RetiredValuesAreConverted)
{
    const struct {
        int8_t old;
        const char* name;
        float scale;
        uint8_t flags;
        float expected;
    } cases[] = {
        {5, "MODE", 1, 0, 5},
        {2, "MODE", 1, 0, 2},
        {5, "GAIN", 0.5f, 0, 2.5f},
        {2, "MODE", 10, 0, 20},
        {-1, "MODE", 1, QX_Param::CONVERT_REVERSE, 1},
        {1, "MODE", 1, QX_Param::CONVERT_REVERSE, 0},
        {5, "SYSID", 1, 0, 40},
        {5, "SYSID", 1, QX_Param::CONVERT_FORCE, 5},
    };
    for (const auto& each : cases) {
        // An 8-bit record of key 99, element 1, and behind it SYSID's own record with 40.
        lay_down({99, 0x41, 0, 0, uint8_t(each.old), 14, 2, 0, 0, 40, 0});
        boot();
        const QX_Param::ConversionInfo info{99, 1, VarType_Int8, each.name};
        QX_Param::convert_old_parameter(&info, each.scale, each.flags);
        QX_Param::flush();
        // Starts again so that the value must come from the new record and not from memory.
        boot();
        float value = 0;
        EXPECT_TRUE(QX_Param::get(each.name, value));
        EXPECT_EQ(value, each.expected) << each.name << " from " << int(each.old);
        EXPECT_TRUE(QX_Param::find(each.name, nullptr)->configured_in_storage()) << "a later default would replace it";
    }

    // The third has an unknown name too but causes no message, because there is no record of key
    // 98 to convert.
    const QX_Param::ConversionInfo bad[] = {
        {99, 1, VarType_Int8, "GONE"}, {99, 1, VarType_Int8, "MAG_OFS"}, {98, 1, VarType_Int8, "GONE"}};
    QX_Param::convert_old_parameters(bad, 3);
    EXPECT_EQ(test::console().take_text(), "Unknown conversion 'GONE'\nBad conversion type 'MAG_OFS'\n");
    QX_ParamInt8 old;
    EXPECT_TRUE(QX_Param::find_old_parameter(&bad[0], &old));
    // The old record is still readable after its conversion.
    EXPECT_EQ(old, 5);
}

TEST_F(Param, AConvertedValueThatEqualsTheDefaultIsStillStored)
{
    // The defaults of MODE and SYSID are 2 and 1, and a vehicle's own default must not replace what was stored.
    const struct {
        uint8_t old;
        const char* name;
        float scale;
    } cases[] = {{2, "MODE", 1}, {2, "SYSID", 0.5f}};
    for (const auto& each : cases) {
        lay_down({99, 0x41, 0, 0, each.old});
        boot();
        const QX_Param::ConversionInfo info{99, 1, VarType_Int8, each.name};
        QX_Param::convert_old_parameter(&info, each.scale);
        QX_Param::flush();
        boot();
        // Only a parameter with a record withstands this. The converted values, 2 * 1 and 2 * 0.5,
        // equal the table's defaults, so a save that skips defaults would have let the 40 in.
        EXPECT_TRUE(QX_Param::set_default_by_name(each.name, 40));
        float value = 0;
        EXPECT_TRUE(QX_Param::get(each.name, value));
        EXPECT_EQ(value, each.old * each.scale) << each.name;
    }
}

TEST_F(Param, AWidenedParameterTakesOverItsOldRecordOnce)
{
    // SYSID's key, but with the 8-bit type. The type is part of what identifies a record, so a
    // normal load does not find it and SYSID starts at 1.
    lay_down({14, 1, 0, 0, uint8_t(-7)});
    boot();
    EXPECT_EQ(rig->system_id, 1);
    EXPECT_TRUE(rig->system_id.convert_parameter_width(VarType_Int8));
    let_saves_finish();
    boot();
    EXPECT_EQ(rig->system_id, -7);
    // The 16-bit record now exists, so the old one must not be taken over again, or it would undo
    // later changes.
    EXPECT_FALSE(rig->system_id.convert_parameter_width(VarType_Int8));
}

TEST_F(Param, SetAndNotifyAnnouncesOnlyChanges)
{
    // MODE already is 2, so neither of its calls does anything. GAIN changes and is announced but
    // not saved, and the area still holds only its 4-byte header before the sentinel.
    rig->mode.set_and_notify(2);
    rig->gain.set_and_notify(1);
    rig->mode.set_and_save_ifchanged(2);
    let_saves_finish();
    EXPECT_EQ(announced, Names{"GAIN"});
    EXPECT_EQ(QX_Param::storage_used(), 4);
}

} // namespace
