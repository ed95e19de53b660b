/*
 * Replaces the C library's statvfs and fsync, so that free space, stalls and sync errors come from
 * the shared `test::disk` and not from the host.
 */
#include "tests/support/disk.h"

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

test::Disk test::disk;

// These two take the place of the C library's.

int statvfs(const char* path, struct statvfs* result) noexcept
{
    *result = {
        .f_frsize = 1000, .f_blocks = 8'000'000, .f_bavail = static_cast<fsblkcnt_t>(test::disk.free_bytes() / 1000)};
    return access(path, F_OK);
}

int fsync(int fd)
{
    // Waiting through the scheduler lets other threads run, and one of them can end the stall.
    while (test::disk.stalled) {
        hal.scheduler->delay(1);
    }
    if (const int error = test::disk.sync_error; error != 0) {
        errno = error;
        return -1;
    }
    struct stat info {};
    const int result = fstat(fd, &info);
    test::disk.synced_sizes.push_back(info.st_size);
    return result;
}
