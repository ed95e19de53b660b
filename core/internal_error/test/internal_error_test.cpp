/*
 * Checks the fault registry, its persistent copy and its text form in one sequence, since the
 * registry is global and each step builds on the faults recorded before it.
 */
#include "core/internal_error/internal_error.h"
#include "tests/support/platform.h"

#include <gtest/gtest.h>

TEST(InternalError, CountsEveryReportAndNamesEachKindOnce)
{
    char text[40] = "stale";
    QX::internalerror().errors_as_string(text, sizeof(text));
    EXPECT_STREQ(text, "");

    QX_INTERNAL_ERROR(invalid_arguments);
    QX_INTERNAL_ERROR(cnstring_nan);
    QX::internalerror().error(QX_InternalError::error_t::cnstring_nan, 123);

    const auto& persistent = test::util().persistent_data;
    // The repeated fault adds to the count but not to the mask.
    EXPECT_EQ(persistent.internal_errors, 1u << 29 | 1u << 10);
    EXPECT_EQ(persistent.internal_error_count, 3);
    EXPECT_EQ(persistent.internal_error_last_line, 123);
    QX::internalerror().errors_as_string(text, sizeof(text));
    EXPECT_STREQ(text, "cnstring_nan,invalid arguments");
    // Size 6 has room for five characters and the terminator.
    QX::internalerror().errors_as_string(text, 6);
    EXPECT_STREQ(text, "cnstr");
}
