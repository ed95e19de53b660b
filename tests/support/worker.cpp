/*
 * Keeps one worker value for the whole process, which a `WorkScope` sets on entry and puts back on
 * exit, telling the observer both times.
 */
#include "tests/support/worker.h"

namespace test {
namespace {

Worker current = Worker::SIMULATION;
void (*on_change)(Worker) = nullptr;

void set_worker(Worker worker)
{
    current = worker;
    if (on_change != nullptr) {
        on_change(worker);
    }
}

} // namespace

Worker current_worker()
{
    return current;
}

void observe_workers(void (*observer)(Worker))
{
    on_change = observer;
}

WorkScope::WorkScope(Worker worker)
{
    // `_outer` has already saved the previous worker, as members are initialised before this body
    // runs.
    set_worker(worker);
}

WorkScope::~WorkScope()
{
    set_worker(_outer);
}

} // namespace test
