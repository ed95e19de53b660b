#pragma once

#include <cstdint>

namespace test {

/// Whose work is being done. The vehicle and its surroundings share one process, and a count of instructions or of
/// allocations must tell them apart.
enum class Worker : uint8_t {
    SIMULATION, ///< the test, the hull, the chips, and what stands in for the kernel
    MAIN_THREAD,
    OTHER_THREAD,
};

Worker current_worker();

/// Has `observer` called whenever the worker is set. Null ends that.
void observe_workers(void (*observer)(Worker));

/// Sets the worker for the life of a block. Threads change over only inside such a block, so each finds its own worker
/// again when it resumes.
class WorkScope {
public:
    explicit WorkScope(Worker worker);
    ~WorkScope();
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

private:
    const Worker _outer = current_worker();
};

} // namespace test
