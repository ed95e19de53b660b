/*
 * Plays three seeded random inputs to each target, and uses a target made for the purpose to check
 * that Runner reports crashes and internal errors and keeps the vehicle away from outside files.
 * Every test first needs a confinement that the system allows.
 */
#include "core/filesystem/filesystem.h"
#include "core/internal_error/internal_error.h"
#include "tests/fuzz/runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>

namespace fuzz {

// Has to be in the namespace of Target, outside the anonymous one, for GoogleTest to find it.
void PrintTo(const Target& target, std::ostream* out)
{
    *out << target.name;
}

namespace {

class Fuzz : public testing::TestWithParam<Target> {
    void SetUp() override
    {
        ASSERT_TRUE(Runner::can_confine())
            << "needs root, user namespaces or Landlock, to keep the vehicle to a folder";
    }
};

TEST_P(Fuzz, SurvivesSeededInputs)
{
    constexpr unsigned SEEDS = 3;
    constexpr size_t INPUT_BYTES = 4096;
    Runner runner(GetParam());
    for (unsigned seed = 1; seed <= SEEDS; seed++) {
        Bytes input(INPUT_BYTES);
        // The generator's output is fixed by the standard, so a seed gives the same bytes
        // everywhere.
        std::generate(input.begin(), input.end(), std::mt19937(seed));
        EXPECT_EQ(runner.play(input).value_or(""), "") << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(, Fuzz, testing::ValuesIn(all_targets()), [](const auto& info) { return info.param.name; });

using FuzzRunner = Fuzz;

TEST_F(FuzzRunner, ReportsFailuresAndKeepsTheVehicleFromOurFiles)
{
    enum Deed : uint8_t { TOUCH_FILES, CRASH, RAISE_INTERNAL_ERROR };
    test::TempFolder ours;
    const std::string precious = ours.write("precious", "kept");
    const auto play = [&](Input& in) {
        switch (in.byte()) {
        case TOUCH_FILES:
            QX::FS().unlink(precious.c_str());
            QX::FS().open(("../../../../.." + precious).c_str(), O_WRONLY | O_TRUNC);
            // Refused calls are no failure in themselves, so this input passes.
            return;
        case CRASH:
            std::abort();
        case RAISE_INTERNAL_ERROR:
            QX_INTERNAL_ERROR(flow_of_ctrl);
        }
    };
    Runner runner({.play = play});

    // Under each confinement that the system allows.
    const std::vector<Runner::Confinement> confinements = Runner::confinements();
    ASSERT_FALSE(confinements.empty());
    for (const Runner::Confinement kind : confinements) {
        SCOPED_TRACE(testing::Message() << "confinement " << int(kind));
        Runner::confine_only_by(kind);
        EXPECT_TRUE(runner.play(Bytes{CRASH}));
        // fail() exits by itself, so no signal name follows the text.
        EXPECT_EQ(runner.play(Bytes{RAISE_INTERNAL_ERROR}), "Internal error: flow_of_ctrl\n");
        EXPECT_FALSE(runner.play(Bytes{TOUCH_FILES}));
        EXPECT_EQ(ours.read("precious"), "kept");
    }
    // The choice is shared by the whole process and would bind later tests.
    Runner::confine_only_by(std::nullopt);
}

} // namespace
} // namespace fuzz
