/*
 * Checks, on the test clock, how long init waits and when config_error repeats its report. The
 * second test runs in a child process, because config_error ends only with its process.
 */
#include "core/board_config/board_config.h"
#include "tests/support/clock.h"
#include "tests/support/params.h"
#include "tests/support/platform.h"
#include "tests/support/status_texts.h"

#include <gtest/gtest.h>

namespace {

TEST(BoardConfig, TheBootDelayIsCutShortAfterAResetUnderWay)
{
    QX_BoardConfig board;
    test::Params params("BRD_", board, {{"BRD_BOOT_DELAY", 3000}, {"BRD_RTC_TYPES", 7}});
    board.init();
    EXPECT_EQ(test::now(), 3000ms);
    EXPECT_EQ(QX::rtc().get_source_type(), QX_RTC::SOURCE_NONE) << "the board's hardware clock reads 0";

    test::util().watchdog_reset = true;
    test::util().persistent_data.armed = true;
    // The clock runs on from 3000 ms, so this start adds only 200 ms.
    board.init();
    EXPECT_EQ(test::now(), 3200ms);
}

/// Stands in for the link, and for an operator who stops the process after twelve seconds.
struct Operator {
    test::StatusTexts texts;

    void serve()
    {
        // Twelve seconds take in the reports at 5 s and 10 s but not one at 15 s. The exit check
        // follows in the same pass, so the texts are printed once.
        if (test::now() >= 12s && QX_BoardConfig::in_config_error()) {
            for (const auto& entry : texts.entries()) {
                std::fprintf(stderr, "%u %d %s;", unsigned(entry.time_ms), entry.severity, entry.text.c_str());
            }
            test::scheduler().exit_requested = true;
        }
    }
};

TEST(BoardConfig, AConfigurationErrorRepeatsUntilTheProcessIsStopped)
{
    Operator pilot;
    QX_BoardConfig::set_link_service(Functor<void>::bind<&Operator::serve>(&pilot));
    // The percent sign in the argument must come through as plain text.
    EXPECT_EXIT(QX_BoardConfig::config_error("no %s", "100% gyro"), testing::ExitedWithCode(0),
                "^5000 2 Config error: no 100% gyro;10000 2 Config error: no 100% gyro;$");
}

} // namespace
