#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace test {

/// The disk under the log directory, as the filesystem's system calls find it. Only programs that link
/// disk.cpp have it: the logger's tests and every dive.
struct Disk {
    std::function<int64_t()> free_bytes = [] { return int64_t{1} << 32; };
    bool stalled = false;              ///< a sync does not return meanwhile
    int sync_error = 0;                ///< while nonzero, a sync fails with this error, as a worn card's does
    std::vector<int64_t> synced_sizes; ///< the file's size at each sync
};

extern Disk disk;

} // namespace test
