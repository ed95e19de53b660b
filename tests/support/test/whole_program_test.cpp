// A developer runs a test program whole, with GoogleTest's filters and repeats, and each case still runs in a process
// of its own: whole_program_cases holds cases that pass only so, beside cases that fail, crash and hang.

#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

/// The limit that ends the hung case. Every case here is given it, so it lies far beyond what a run of the others takes
/// on a loaded machine: the start of a fresh process, under a second with the sanitizers and every core busy.
constexpr int CASE_LIMIT_S = 10;

struct WholeRun {
    int status = -1;
    std::string output;
};

/// The program run whole with `arguments`, its variables set as `variables` says (NAME=value ...).
WholeRun run_whole(const std::string& arguments, const std::string& variables = "")
{
    // A bound of its own, in case a hung case is never ended.
    const std::string command = "env " + variables + " timeout -k 5 120 " WHOLE_PROGRAM_CASES " " + arguments + " 2>&1";
    WholeRun run;
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, count);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

/// Ended, as a process that is gone or a zombie whose parent has not yet taken its status.
bool has_ended(const std::string& pid)
{
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const size_t end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && line.compare(end_of_name + 2, 1, "Z") == 0;
}

} // namespace

TEST(WholeProgram, RunsEachCaseInAProcessOfItsOwn)
{
    const test::TempFolder folder;
    const WholeRun run = run_whole("", "KELVRIN_TEST_CASE_LIMIT_S=" + std::to_string(CASE_LIMIT_S) +
                                           " HELPER_FILE=" + folder.path("helper"));

    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("[==========] 7 tests from 2 test suites ran."), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 3 tests.\n"
                              "[  SKIPPED ] 1 test, listed below:\n"
                              "[  SKIPPED ] Apart.Skipped\n"
                              "[  FAILED  ] 3 tests, listed below:\n"
                              "[  FAILED  ] Faults.Fails\n"
                              "[  FAILED  ] Faults.Aborts\n"
                              "[  FAILED  ] Faults.HangsWithAHelper\n"
                              "\n 3 FAILED TESTS\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("[  FAILED  ] Faults.Aborts (ended by signal 6 (Aborted))\n"), std::string::npos);
    EXPECT_NE(run.output.find("[  FAILED  ] Faults.HangsWithAHelper (still running after " +
                              std::to_string(CASE_LIMIT_S) + " s, so ended)\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(count_of(run.output, "an earlier case ran in this process"), 0U) << run.output;

    // What a hung case started ends with it.
    ASSERT_TRUE(folder.contains("helper"));
    const std::string helper = folder.read("helper");
    for (int look = 0; look < 50 && !has_ended(helper); look++) {
        usleep(100000);
    }
    EXPECT_TRUE(has_ended(helper)) << helper;
}

TEST(WholeProgram, RepeatsAndFiltersAsGoogleTestDoes)
{
    struct Row {
        const char* arguments;
        const char* variables;
        const char* summary;
        size_t summaries;
    };
    const Row rows[] = {
        {"--gtest_filter=Apart.First:Apart.Second --gtest_repeat=3", "", "[  PASSED  ] 2 tests.\n", 3},
        {"--gtest_filter=Apart.First --gtest_repeat=2", "", "[  PASSED  ] 1 test.\n", 2},
        {"--gtest_filter=Apart.*-Apart.Skipped", "", "[  PASSED  ] 3 tests.\n", 1},
        {"--gtest_filter=Apart.*-Apart.Skipped", "GTEST_DEATH_TEST_STYLE=threadsafe", "[  PASSED  ] 3 tests.\n", 1},
        {"--gtest_filter=Apart.*-Apart.Skipped --gtest_brief=1", "", "[  PASSED  ] 3 tests.\n", 1},
    };
    for (const Row& row : rows) {
        const WholeRun run = run_whole(row.arguments, row.variables);
        EXPECT_EQ(run.status, 0) << row.arguments << "\n" << run.output;
        EXPECT_EQ(count_of(run.output, row.summary), row.summaries) << row.arguments << "\n" << run.output;
    }
}

TEST(WholeProgram, WritesOneReportOfAllItsCases)
{
    const test::TempFolder folder;
    for (const char* format : {"xml", "json"}) {
        const std::string file = folder.path(std::string("report.") + format);
        const WholeRun run = run_whole(
            "--gtest_filter=Apart.First:Apart.Second:Faults.Aborts --gtest_output=" + std::string(format) + ":" + file);
        EXPECT_EQ(run.status, 1) << run.output;

        ASSERT_TRUE(folder.contains(std::string("report.") + format)) << format;
        const std::string report = folder.read(std::string("report.") + format);
        for (const char* part : {"First", "Second", "Aborts", "ended by signal 6 (Aborted)"}) {
            EXPECT_NE(report.find(part), std::string::npos) << format << " " << part << "\n" << report;
        }
        const bool json = std::string(format) == "json";
        EXPECT_NE(report.find(json ? "\"tests\": 3,\n  \"failures\": 1," : "tests=\"3\" failures=\"1\""),
                  std::string::npos)
            << report;
    }
}
