/*
 * Drives a logger through a test and reads back what it wrote. start() sets it up and must come
 * before the runs, which call its periodic tasks at fixed steps. run_counting() offers records
 * with rising numbers, and expect_unbroken_count() finds a lost one as a gap in the decoded log.
 * DescriptorsTaken stands apart: it uses up the process's file descriptors for as long as it
 * lives.
 */
#include "logging/test/bench.h"

#include "logging/common_structures.h"
#include "platform/hal/system.h"
#include "tests/support/platform.h"

#include <fcntl.h>
#include <unistd.h>

void Bench::start(test::Params::Settings settings)
{
    static std::vector<LogStructure> table(std::begin(LOGGER_STRUCTURES), std::end(LOGGER_STRUCTURES));
    table.push_back(log_structure_of<CountRecord>());
    table.push_back(reserved_log_structure(static_cast<LogMessages>(253), "RSVD"));

    if (test::util().log_directory.empty()) {
        test::util().log_directory = folder.path();
    }
    bitmask.set(0x05);
    params.set(settings);
    test::run_for(1ms);
    logger.Init(table.data(), table.size());
}

void Bench::run(test::Duration duration, const std::function<void()>& step)
{
    // A step every 2.5 ms makes 400 in a second, and what a step writes is there before the
    // periodic tasks run.
    test::run_for(duration, 2500us, [&] {
        if (step) {
            step();
        }
        logger.periodic_tasks();
    });
}

void Bench::run_counting(test::Duration duration)
{
    // The number rises even if the logger refuses the record, so a loss shows in the log.
    run(duration, [this] { log_write(CountRecord{QX_HAL::micros64(), records_offered++}); });
}

void Bench::arm()
{
    logger.PrepForArming();
    logger.set_vehicle_armed(true);
    hal.util->set_soft_armed(true);
}

void Bench::disarm()
{
    logger.set_vehicle_armed(false);
    hal.util->set_soft_armed(false);
}

std::string Bench::name_of(int number)
{
    const std::string digits = std::to_string(number);
    // 7 becomes 00000007.BIN; the number may have at most eight digits.
    return std::string(8 - digits.size(), '0') + digits + ".BIN";
}

DecodedLog Bench::read_log(int number) const
{
    DecodedLog log = DecodedLog::from_file(test::util().log_directory + "/" + name_of(number));
    EXPECT_EQ(log.error(), "");
    return log;
}

DecodedLog Bench::flushed_log()
{
    run(7s);
    return read_log(1);
}

void Bench::store_logs(std::initializer_list<int> numbers)
{
    for (const int number : numbers) {
        folder.write(name_of(number), "log " + std::to_string(number));
        folder.write("LASTLOG.TXT", std::to_string(number) + "\r\n");
    }
}

// Reports only the first gap. A log with one record or none passes, so the caller has to look at
// the count.
size_t expect_unbroken_count(const DecodedLog& log)
{
    const std::vector<LogEntry> records = log.all("CNT");
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i]["N"] != records[i - 1]["N"] + 1) {
            ADD_FAILURE() << "record " << records[i]["N"] << " follows " << records[i - 1]["N"];
            break;
        }
    }
    return records.size();
}

DescriptorsTaken::DescriptorsTaken(int spare)
{
    // A lower limit makes them quick to take.
    constexpr rlim_t FEW = 256;
    getrlimit(RLIMIT_NOFILE, &_limit);
    // Only the soft limit is lowered, so the destructor can raise it again without privileges.
    const rlimit few{.rlim_cur = std::min(_limit.rlim_cur, FEW), .rlim_max = _limit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &few);
    for (int fd = 0; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        _taken.push_back(fd);
    }
    // The loop above ran until open() failed, so each descriptor closed here leaves room for one
    // more.
    for (; spare > 0 && !_taken.empty(); --spare) {
        close(_taken.back());
        _taken.pop_back();
    }
}

DescriptorsTaken::~DescriptorsTaken()
{
    for (const int fd : _taken) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &_limit);
}
