/*
 * Runs the module loader on real shared objects copied into temporary folders. What it did is
 * judged by the text it and the reporting module print, and by asking the dynamic linker which
 * files are still loaded. Hooks loaded by one test stay in the lists for the rest of the process.
 */
#include "accessories/modules/module.h"
#include "tests/support/clock.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>

namespace test {
namespace {

std::string printed_by(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

TEST(Modules, OnlySharedObjectsWithHooksStayLoaded)
{
    TempFolder folder;
    // Only "a.so" has the right ending, although all three are copies of the same working module.
    for (const char* name : {"a.so", "b.so.1", "c.txt"}) {
        std::filesystem::copy(REPORTING_MODULE, folder.path(name));
    }
    std::filesystem::copy(HOOKLESS_MODULE, folder.path("d.so"));

    EXPECT_EQ(printed_by([&] { QX_Module::init(folder.path("absent").c_str()); }), "");
    EXPECT_EQ(printed_by([&] { QX_Module::init(folder.path().c_str()); }),
              "QX_Module: Loaded 5 hooks from " + folder.path("a.so") + "\n");
    // RTLD_NOLOAD gives a handle only for a library already in memory, so null shows that the
    // hookless one was closed again.
    EXPECT_EQ(dlopen(folder.path("d.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(Modules, NothingThatOthersCanChangeIsLoaded)
{
    using std::filesystem::perms;
    TempFolder folder;
    std::filesystem::copy(REPORTING_MODULE, folder.path("shared.so"));
    std::filesystem::permissions(folder.path("shared.so"), perms::group_write, std::filesystem::perm_options::add);
    EXPECT_EQ(printed_by([&] { QX_Module::init(folder.path().c_str()); }),
              "QX_Module: " + folder.path("shared.so") + " may be changed by others, not loaded\n");
    EXPECT_EQ(dlopen(folder.path("shared.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);

    // The file is put right before the directory is opened up, so the second refusal can come only
    // from the directory.
    std::filesystem::permissions(folder.path("shared.so"), perms::group_write, std::filesystem::perm_options::remove);
    std::filesystem::permissions(folder.path(), perms::others_write, std::filesystem::perm_options::add);
    EXPECT_EQ(printed_by([&] { QX_Module::init(folder.path().c_str()); }),
              "QX_Module: " + folder.path() + " may be changed by others, no modules loaded\n");
    EXPECT_EQ(dlopen(folder.path("shared.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(Modules, TheNewestIsCalledFirstWithTheSamples)
{
    TempFolder folders[2];
    for (const TempFolder& folder : folders) {
        // Two separate files are loaded as two libraries, each with its own sample counters, so
        // both report their first sample.
        std::filesystem::copy(REPORTING_MODULE, folder.path("m.so"));
        QX_Module::init(folder.path().c_str());
    }
    const auto from_both = [&](const std::string& text) {
        return "\n" + folders[1].path("m.so: ") + text + "\n\n" + folders[0].path("m.so: ") + text + "\n";
    };
    // 5000 s is 5,000,000,000 microseconds, more than 32 bits can hold, so a shortened time would
    // show.
    jump_to(5000s);
    EXPECT_EQ(printed_by(QX_Module::call_hook_setup_start), from_both("setup_start 5000000000"));
    EXPECT_EQ(printed_by([] {
                  // Printed as version 1, instance 1, 0.25 s and the third axis, 3.
                  QX_Module::call_hook_gyro_sample(1, 0.25f, {1, 2, 3});
              }),
              from_both("gyro_sample 1 1 0.25 3"));
    EXPECT_EQ(printed_by([] {
                  // Printed as version 2, instance 2, the third axis, 6, and the flag as 1.
                  QX_Module::call_hook_accel_sample(2, 0.25f, {4, 5, 6}, true);
              }),
              from_both("accel_sample 2 2 6 1"));
}

} // namespace
} // namespace test
