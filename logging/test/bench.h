#pragma once

#include "logging/logger.h"
#include "tests/support/clock.h"
#include "tests/support/disk.h"
#include "tests/support/log_decoder.h"
#include "tests/support/params.h"
#include "tests/support/status_texts.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <vector>

using test::disk;

struct [[gnu::packed]] CountRecord {
    static constexpr LogStructure STRUCTURE{LOG_DU32_MSG, 15, "CNT", "QI", "TimeUS,N", "s-", "F-"};
    uint64_t time_us;
    uint32_t count;
};

/// A logger on a fresh directory, run as the vehicle runs it.
class Bench : public testing::Test {
protected:
    void start(test::Params::Settings settings = {});
    /// Runs the logger's task, and `step` before each pass of it.
    void run(test::Duration duration, const std::function<void()>& step = {});
    /// Writes a numbered record at each pass.
    void run_counting(test::Duration duration);
    void arm();
    void disarm();

    static std::string name_of(int number);
    DecodedLog read_log(int number) const;
    /// Lets the file backend write out what it holds back, then decodes log 1.
    DecodedLog flushed_log();
    /// Each log holds "log N", and the last one listed is the newest.
    void store_logs(std::initializer_list<int> numbers);

    test::TempFolder folder;
    test::StatusTexts texts;
    QX_ParamInt32 bitmask;
    QX_Logger& logger = *new QX_Logger(bitmask); // lasts as long as its thread
    test::Params params{"LOG", logger};
    uint32_t records_offered = 0;
};

/// While it stands, the process has only `spare` descriptors free, as one near its limit: a service's, or one whose
/// scripts hold files. The undefined-behaviour sanitizer checks a call through a pointer with a pipe of its own, which
/// it cannot open then, and takes the object for a bad one: a test that takes them all is for the other builds.
#ifdef KELVRIN_SANITIZE_UNDEFINED
#define SKIP_IF_THE_SANITIZER_NEEDS_DESCRIPTORS()                                                                      \
    GTEST_SKIP() << "the undefined-behaviour sanitizer needs a free descriptor for its checks"
#else
#define SKIP_IF_THE_SANITIZER_NEEDS_DESCRIPTORS()
#endif
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(int spare = 0);
    ~DescriptorsTaken();
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

private:
    rlimit _limit{};
    std::vector<int> _taken;
};

/// Fails unless the CNT records count up without a gap. Returns how many there are.
size_t expect_unbroken_count(const DecodedLog& log);
