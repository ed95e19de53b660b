// Cases that pass only in processes of their own, as the vehicle's do: each claims what a process has once, as a
// singleton does. whole_program_test runs this program whole, as a developer does, and judges what it prints. CTest
// does not run it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

bool claimed = false;

void claim_the_process()
{
    ASSERT_FALSE(claimed) << "an earlier case ran in this process";
    claimed = true;
}

} // namespace

TEST(Apart, First)
{
    claim_the_process();
}

TEST(Apart, Second)
{
    claim_the_process();
}

/// Skips by design: whole_program_test judges that the summary lists a skipped case as GoogleTest's own does.
TEST(Apart, Skipped)
{
    claim_the_process();
    GTEST_SKIP() << "as it asks";
}

TEST(Apart, DiesAsItShould)
{
    claim_the_process();
    EXPECT_EXIT(std::exit(3), testing::ExitedWithCode(3), "");
}

TEST(Faults, Fails)
{
    claim_the_process();
    ADD_FAILURE() << "as it must";
}

TEST(Faults, Aborts)
{
    claim_the_process();
    std::abort();
}

/// Starts a helper, names it in the file that HELPER_FILE names, and waits for ever, as does the helper.
TEST(Faults, HangsWithAHelper)
{
    claim_the_process();
    const pid_t helper = fork();
    if (helper == 0) {
        pause();
        _exit(0);
    }
    if (const char* const file = getenv("HELPER_FILE")) {
        std::ofstream(file) << helper;
    }
    pause();
}
