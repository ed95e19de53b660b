#pragma once

#include <cstddef>

namespace test {

/// A stack and the place where its code was suspended. Switching is explicit, and the sanitizers are told of it.
class Fiber {
public:
    using Entry = void (*)();

    /// The fiber of the calling thread, on the stack that it already has.
    Fiber();

    /// A fiber that calls `entry` when first resumed. `entry` must not return.
    explicit Fiber(Entry entry);

    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    /// Suspends this fiber, which must be the running one, until some fiber switches back to it.
    void switch_to(Fiber& next);

private:
    struct Context;

    static void start();
    void finish_switch();

    Context* _context = nullptr;
    Entry _entry = nullptr;
    void* _mapping = nullptr;
    const void* _stack_bottom = nullptr;
    [[maybe_unused]] size_t _stack_size = 0;
    [[maybe_unused]] void* _sanitizer_state = nullptr;
};

} // namespace test
